// Moving one file's content between this computer and the host's shared folder.
//
// A download is written into a hidden temporary beside its destination, digested as it arrives,
// and published under its name only once the digest matched and the host ended the stream;
// without the confirmed-overwrite option an existing entry is never replaced. An upload sends the
// file's size first and its SHA-256 after the content; the host publishes it.
//
// The bodies block (file reads and writes, fsync, hashing): `download` and `upload` run them on
// a blocking thread of the caller's runtime and drive each stream step through the runtime
// handle. Local paths are reached through a FileRoot: the folder is opened once and nothing
// below it follows a symbolic link.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "client/files/exchange.hpp"
#include "net/quic/endpoint.hpp"
#include "stream/file_transfer/root.hpp"

namespace qz_stream::file_transfer {

// (bytes done, bytes in total); called on the transfer's thread, so it must be thread-safe.
using Progress = std::function<void(std::uint64_t, std::uint64_t)>;

struct DownloadOptions {
  // Set only after the person confirmed overwriting this destination: an existing regular file
  // is then replaced in one rename by the checked download; anything else there is refused.
  bool replace_confirmed = false;
};

// What a blocking body needs of the runtime: the handle to drive stream steps on and the clock
// of their limits and of the cancel polls.
struct Driver {
  qz_base::RuntimeHandle runtime;
  qz_base::Clock& clock;
  template <class T>
  T run(boost::asio::awaitable<T> op) const {
    return drive(runtime, std::move(op));
  }
};

// Runs a blocking body on a blocking thread of the caller's runtime: the body's own failure comes
// back unchanged, a body that did not return normally as `worker_failed` over what it threw. The
// wait is not cancellable: a transfer runs on until it ends or sees its cancel flag.
template <class Body>
boost::asio::awaitable<void> on_blocking_thread(const char* worker_failed, Body body) {
  std::shared_ptr<const qz_base::Error> failure;
  auto work = [&]() -> std::shared_ptr<const qz_base::Error> {
    try {
      body();
      return nullptr;
    } catch (const qz_base::Error& e) {
      return e.clone();
    }
  };
  try {
    failure = co_await qz_base::spawn_blocking(std::move(work));
  } catch (...) {
    throw qz_base::Error(worker_failed, qz_base::to_error(std::current_exception()));
  }
  if (failure) throw qz_base::Error(*failure);
}

boost::asio::awaitable<void> download(qz_net::quic::Connection connection, std::string destination, std::string remote,
                                      CancelFlag cancel, Progress progress, DownloadOptions options = {},
                                      qz_base::Clock& clock = qz_base::default_clock());
boost::asio::awaitable<void> upload(qz_net::quic::Connection connection, std::string source, std::string remote,
                                    CancelFlag cancel, Progress progress,
                                    qz_base::Clock& clock = qz_base::default_clock());

// A local path split into the folder to open (the working directory for a bare name) and the
// name in it; the messages for a path without either, or with a name that is not UTF-8.
struct LocalPath {
  std::string parent;
  std::string name;
};
LocalPath split_local(const std::string& path, const char* no_parent, const char* no_name, const char* not_utf8);

// The blocking bodies.
void download_inner(const Driver& driver, const qz_net::quic::Connection& connection, const std::string& destination,
                    const std::string& remote, const CancelFlag& cancel, const Progress& progress,
                    DownloadOptions options);
void upload_inner(const Driver& driver, const qz_net::quic::Connection& connection, const std::string& source,
                  const std::string& remote, const CancelFlag& cancel, const Progress& progress);
// One file of a tree (or, with no root, a local destination path). `expected_size` is the size
// a tree plan recorded; another size fails the transfer.
void download_to_root(const Driver& driver, std::optional<std::uint64_t> expected_size,
                      const qz_net::quic::Connection& connection, const std::string& remote,
                      const file_transfer_fs::FileRoot* root, const std::string& destination,
                      const CancelFlag& cancel, const Progress& progress, DownloadOptions options = {});
void upload_from_root(const Driver& driver, std::optional<std::uint64_t> expected_size,
                      const qz_net::quic::Connection& connection, const file_transfer_fs::FileRoot& root,
                      const std::string& source, const std::string& remote, const CancelFlag& cancel,
                      const Progress& progress);

// Fills `out` from the source; "source file changed during upload" when it ends first.
void read_upload_chunk(int fd, std::span<std::uint8_t> out);

// How far a download got, and what kind of failure ended it.
enum class DownloadStage { validation, open, response, payload, digest, commit };
enum class FailureClass { early_eof, timeout, transport, local_io, other };
std::string_view to_string(DownloadStage stage);
std::string_view to_string(FailureClass failure);

FailureClass classify_download_failure(const qz_base::Error& error);

// The process's allowance of download diagnostic lines: 30, within 600 s of the first download.
class DownloadDiagnosticBudget {
 public:
  static constexpr unsigned kLines = 30;
  static constexpr std::chrono::seconds kWindow{600};
  // Records the start instant unless one is recorded.
  void start(const qz_base::Clock& clock);
  // Takes one line if the window and the count allow.
  bool reserve(const qz_base::Clock& clock);

 private:
  static constexpr std::int64_t kUnset = INT64_MIN;
  std::atomic<std::int64_t> start_{kUnset};
  std::atomic<unsigned> lines_{0};
};
DownloadDiagnosticBudget& download_diagnostic_budget();

// Writes at most one diagnostic line for a failed download, within the budget.
void report_download_failure(const qz_base::Error& error, DownloadStage stage, bool ready_seen,
                             std::uint64_t payload_bytes, bool cancel_requested, const qz_base::Clock& clock);

// Where a test sees the diagnostics; empty outside tests (standard error, the process's budget).
struct TransferHooks {
  DownloadDiagnosticBudget* budget = nullptr;
  std::function<void(const std::string&)> diagnostic_line;
};
TransferHooks& transfer_hooks();

}  // namespace qz_stream::file_transfer
