/*
 * Moves one file at a time over a QUIC stream, with blocking bodies that drive each network step
 * through the Driver. The coroutines download and upload only put those bodies on a blocking
 * thread. Each body checks its paths, opens the local side, sends Get or Put, waits for Ready, and
 * then overlaps disk and hash work with network work on two batches. A SHA-256 digest follows the
 * content in both directions. A failing download also leaves its stage and byte count for a
 * rationed diagnostic line, and its error is rethrown unchanged.
 */
#include "client/files/transfer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/utf8.hpp"

namespace qz_stream::file_transfer {

namespace asio = boost::asio;
namespace fs = qz_stream::file_transfer_fs;
namespace quic = qz_net::quic;
using qz_base::Error;
using qz_base::IoError;
using qz_base::IoKind;

LocalPath split_local(const std::string& path, const char* no_parent, const char* no_name, const char* not_utf8) {
  const std::filesystem::path p(path);
  // A bare root such as "/" equals its own root_path and leaves no entry to name inside a parent.
  if (path.empty() || p == p.root_path()) throw Error(no_parent);
  std::string name = p.filename().string();
  // A trailing slash, as in "a/b/", gives an empty filename, so it is refused here and not read as
  // "b".
  if (name.empty() || name == "." || name == "..") throw Error(no_name);
  if (!qz_base::utf8::is_valid(name)) throw Error(not_utf8);
  std::string parent = p.parent_path().string();
  // A bare name lies in the working directory.
  if (parent.empty()) parent = ".";
  return {std::move(parent), std::move(name)};
}

namespace {

// Puts the context over a qz_base::Error and hands the original on as its cause, which
// classify_download_failure looks for along the source chain. Other exceptions pass through
// untouched. With decltype(auto) the same helper serves bodies that return nothing and bodies that
// return an owned handle.
template <class F>
decltype(auto) in_context(const char* context, F&& body) {
  try {
    return body();
  } catch (const Error& e) {
    throw Error(context, e);
  }
}

void write_all(int fd, std::span<const std::uint8_t> bytes) {
  // One write may take only part of the bytes, so the span shrinks by what was taken; a call
  // interrupted by a signal is repeated.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError::last();
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

void call(const Progress& progress, std::uint64_t done, std::uint64_t total) {
  // Progress is optional, and calling an empty std::function would throw.
  if (progress) progress(done, total);
}

// download_steps fills this through a reference, so download_to_root can still read how far it got
// after the steps have thrown.
struct DownloadProgress {
  DownloadStage stage = DownloadStage::validation;
  bool ready_seen = false;
  std::uint64_t received = 0;
};

}  // namespace

std::string_view to_string(DownloadStage stage) {
  switch (stage) {
    case DownloadStage::validation: return "validation";
    case DownloadStage::open: return "open";
    case DownloadStage::response: return "response";
    case DownloadStage::payload: return "payload";
    case DownloadStage::digest: return "digest";
    case DownloadStage::commit: return "commit";
  }
  return "validation";
}

std::string_view to_string(FailureClass failure) {
  switch (failure) {
    case FailureClass::early_eof: return "early_eof";
    case FailureClass::timeout: return "timeout";
    case FailureClass::transport: return "transport";
    case FailureClass::local_io: return "local_io";
    case FailureClass::other: return "other";
  }
  return "other";
}

// Walks from the outermost error down to its causes. An early finish of the stream decides at
// once; the other kinds are only noted, because their rank does not follow their place in the
// chain. A timeout beats a transport error, which beats local I/O, so a StreamError above a
// TimedOut still counts as timeout.
FailureClass classify_download_failure(const Error& error) {
  bool stream_error = false, timed_out = false, io = false, io_eof = false;
  for (const Error* e = &error; e != nullptr; e = e->source()) {
    if (auto* s = dynamic_cast<const quic::StreamError*>(e)) {
      if (s->kind() == quic::StreamErrorKind::FinishedEarly) return FailureClass::early_eof;
      stream_error = true;
    } else if (dynamic_cast<const quic::ConnectionError*>(e)) {
      stream_error = true;
    } else if (dynamic_cast<const qz_base::TimedOut*>(e)) {
      timed_out = true;
    } else if (auto* i = dynamic_cast<const IoError*>(e)) {
      io = true;
      io_eof = io_eof || i->kind() == IoKind::UnexpectedEof;
    }
  }
  if (timed_out) return FailureClass::timeout;
  if (stream_error) return FailureClass::transport;
  // An unexpected end anywhere in the chain makes an I/O failure an early_eof, but only when no
  // timeout or transport error was found.
  if (io) return io_eof ? FailureClass::early_eof : FailureClass::local_io;
  return FailureClass::other;
}

void DownloadDiagnosticBudget::start(const qz_base::Clock& clock) {
  std::int64_t unset = kUnset;
  // The exchange succeeds only while the sentinel is still there, so later or concurrent downloads
  // cannot move the start of the window.
  start_.compare_exchange_strong(unset, clock.now().time_since_epoch().count());
}

bool DownloadDiagnosticBudget::reserve(const qz_base::Clock& clock) {
  const std::int64_t started = start_.load();
  if (started == kUnset) return false;
  const auto since = clock.now() - qz_base::Instant(qz_base::Duration(started));
  // The cast drops fractions: 599.9 s counts as 599 and is still inside, while 600 s is refused.
  if (std::chrono::duration_cast<std::chrono::seconds>(since) >= kWindow) return false;
  unsigned lines = lines_.load();
  while (lines < kLines) {
    // A failed exchange reloads the count, so threads racing for the last line cannot both get it:
    // the step from 29 to 30 succeeds once. The weak form may fail without cause, which the loop
    // absorbs.
    if (lines_.compare_exchange_weak(lines, lines + 1)) return true;
  }
  return false;
}

DownloadDiagnosticBudget& download_diagnostic_budget() {
  static DownloadDiagnosticBudget budget;
  return budget;
}

TransferHooks& transfer_hooks() {
  static TransferHooks hooks;
  return hooks;
}

namespace {

DownloadDiagnosticBudget& budget() {
  auto* b = transfer_hooks().budget;
  return b ? *b : download_diagnostic_budget();
}

}  // namespace

void report_download_failure(const Error& error, DownloadStage stage, bool ready_seen, std::uint64_t payload_bytes,
                             bool cancel_requested, const qz_base::Clock& clock) {
  // The line is taken from the budget before any text is built. The text carries the stage, flags,
  // count and failure class, but neither paths nor the error's message.
  if (!budget().reserve(clock)) return;
  const std::string line =
      fmt::format("file_transfer_download_diagnostic stage={} ready_seen={} payload_bytes={} failure={} "
                  "cancel_requested={}\n",
                  to_string(stage), ready_seen, payload_bytes, to_string(classify_download_failure(error)),
                  cancel_requested);
  if (transfer_hooks().diagnostic_line) {
    transfer_hooks().diagnostic_line(line);
  } else {
    std::fputs(line.c_str(), stderr);
  }
}

namespace {

// The stream of one download: a download that ends before the host's end stops reading, so the
// host learns at once that nobody takes the rest and frees its slot.
struct DownloadStream {
  quic::BiStream halves;
  bool ended = false;
  ~DownloadStream() {
    // The stream may never have been opened, so the half is tested before use.
    if (halves.second && !ended) halves.second.stop(0);
  }
};

void download_steps(const Driver& d, std::optional<std::uint64_t> expected_size, const quic::Connection& connection,
                    const std::string& remote, const fs::FileRoot* root, const std::string& destination,
                    const CancelFlag& cancel, const Progress& progress, DownloadOptions options,
                    DownloadProgress& at) {
  (void)fs::components(remote, false);
  // Holds the folder opened for a local path. The root pointer is aimed at it below, so it has to
  // live at function scope, as long as that pointer is used.
  std::optional<fs::FileRoot> own_root;
  std::optional<LocalPath> local;
  if (root) {
    (void)fs::components(destination, false);
  } else {
    local = split_local(destination, "destination has no parent directory", "destination has no file name",
                        "destination file name is not UTF-8");
  }
  check_cancel(cancel);
  at.stage = DownloadStage::open;
  if (local) {
    own_root.emplace(in_context("open destination directory", [&] { return fs::FileRoot::open(local->parent); }));
    root = &*own_root;
  }
  const std::string& relative = local ? local->name : destination;
  // The temporary is created before the request goes out, so a local refusal ends the download
  // without opening a stream.
  auto pending = in_context("create destination file",
                            [&] { return root->create_pending(relative, options.replace_confirmed); });

  DownloadStream stream;
  stream.halves = d.run(cancellable(cancel, open(connection, Get{remote}, d.clock), d.clock));
  in_context("finish download request", [&] { d.run(stream.halves.first.finish()); });

  at.stage = DownloadStage::response;
  const Response response = d.run(cancellable(cancel, expect_response(stream.halves.second, d.clock), d.clock));
  const auto* ready = std::get_if<Ready>(&response);
  if (!ready) throw Error("unexpected download response");
  at.ready_seen = true;
  const std::uint64_t size = ready->size;
  // The size is the host's word and drives the whole loop below, so it is bounded before any
  // content is read.
  if (size > kTransferLimit) throw Error("unexpected download response");
  if (expected_size && size != *expected_size) throw Error("source file changed during directory download");

  at.stage = DownloadStage::payload;
  Sha256 digest;
  // Two batches: the runtime reads the next one from the stream, chunk by chunk, while this
  // thread hashes and stores the one before. `arrived` counts whole chunks read, for the
  // diagnostic of a batch that fails partway.
  BatchBuffers buffers;
  std::optional<StartedStep<void>> reading;
  // The bytes asked for run ahead of those that arrived, and those ahead of at.received, which
  // grows only when a whole batch is in. The runtime adds to arrived, and this thread reads it
  // only once the wait has ended.
  std::uint64_t requested = 0, arrived = 0;
  auto read_chunk = [&](std::span<std::uint8_t> chunk) -> asio::awaitable<void> {
    co_await read_content(stream.halves.second, chunk, d.clock);
    arrived += chunk.size();
  };
  auto start_read = [&] {
    check_cancel(cancel);
    // The remaining size is passed both here and to filled, and the two figures agree for the same
    // batch: the second starts with requested equal to the first batch's size, as at.received is
    // when it is collected.
    const auto batch = buffers.next(size - requested);
    requested += batch.size();
    // One cancellation watch covers the batch: each chunk's wait still ends within one poll.
    reading.emplace(d.runtime, cancellable(cancel, each_chunk(batch, read_chunk), d.clock));
  };
  call(progress, 0, size);
  if (size > 0) start_read();
  // One read is in flight whenever the loop begins a round. An empty file starts none and goes
  // straight to its digest.
  while (at.received < size) {
    const auto batch = buffers.filled(size - at.received);
    try {
      reading->wait();
    } catch (...) {
      at.received = arrived;
      throw;
    }
    reading.reset();
    at.received += batch.size();
    // The next read starts before this batch is hashed and stored; moved below them, network and
    // disk would take turns instead of overlapping.
    if (requested < size) start_read();
    digest.add(batch);
    write_all(pending.fd(), batch);
    call(progress, at.received, size);
  }

  at.stage = DownloadStage::digest;
  check_cancel(cancel);
  std::array<std::uint8_t, kDigestSize> theirs{};
  d.run(cancellable(cancel, read_content(stream.halves.second, theirs, d.clock), d.clock));
  check_cancel(cancel);
  // Until this comparison passes, the content exists only in the pending file, so a mismatch
  // throws before anything is published.
  if (theirs != digest.finish()) throw Error("download integrity check failed");
  d.run(cancellable(cancel, expect_response_eof(stream.halves.second, kStepTimeout, d.clock), d.clock));
  // Set only after the host's end was seen. If that wait fails, the destructor still stops the
  // stream.
  stream.ended = true;

  check_cancel(cancel);
  at.stage = DownloadStage::commit;
  in_context("publish destination file", [&] {
    // This is the same flag that create_pending was given, so the way of publishing matches the
    // way the temporary was prepared.
    if (options.replace_confirmed) {
      fs::unix::PendingFile::commit_replacing(std::move(pending));
    } else {
      fs::unix::PendingFile::commit(std::move(pending));
    }
  });
}

}  // namespace

void download_to_root(const Driver& d, std::optional<std::uint64_t> expected_size, const quic::Connection& connection,
                      const std::string& remote, const fs::FileRoot* root, const std::string& destination,
                      const CancelFlag& cancel, const Progress& progress, DownloadOptions options) {
  // The window must be open before the first step, because reserve refuses while no start is
  // recorded and a failed path check would then go unreported.
  budget().start(d.clock);
  DownloadProgress at;
  try {
    download_steps(d, expected_size, connection, remote, root, destination, cancel, progress, options, at);
  } catch (const Error& e) {
    // The cancel flag may be null, so it is tested before it is loaded.
    report_download_failure(e, at.stage, at.ready_seen, at.received, cancel && cancel->load(), d.clock);
    throw;
  }
}

void download_inner(const Driver& d, const quic::Connection& connection, const std::string& destination,
                    const std::string& remote, const CancelFlag& cancel, const Progress& progress,
                    DownloadOptions options) {
  download_to_root(d, std::nullopt, connection, remote, nullptr, destination, cancel, progress, options);
}

void read_upload_chunk(int fd, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const ssize_t n = ::read(fd, out.data(), out.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error("read source file for upload", IoError::last());
    }
    // Zero bytes before the span is full means the file became shorter than the size measured at
    // the start.
    if (n == 0) {
      throw Error("source file changed during upload", IoError(IoKind::UnexpectedEof, "failed to fill whole buffer"));
    }
    out = out.subspan(static_cast<std::size_t>(n));
  }
}

namespace {

// The stream of one upload: an upload given up before its digest was sent resets its direction,
// so the host never takes a short file for a whole one and frees its slot at once.
struct UploadStream {
  quic::BiStream halves;
  bool finished = false;
  ~UploadStream() {
    if (halves.first && !finished) halves.first.reset(0);
  }
};

}  // namespace

void upload_from_root(const Driver& d, std::optional<std::uint64_t> expected_size, const quic::Connection& connection,
                      const fs::FileRoot& root, const std::string& source, const std::string& remote,
                      const CancelFlag& cancel, const Progress& progress) {
  (void)fs::components(remote, false);
  check_cancel(cancel);
  const fs::Fd file = in_context("open source file", [&] { return root.open_regular(source); });
  struct stat st {};
  // The size is taken from the open descriptor, not from the path, so it belongs to the very file
  // that is read even if the name is replaced meanwhile.
  if (::fstat(file.get(), &st) != 0) throw IoError::last();
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (expected_size && size != *expected_size) throw Error("source file changed during directory upload");
  if (size > kTransferLimit) throw Error("file exceeds transfer limit");

  UploadStream stream;
  stream.halves = d.run(cancellable(cancel, open(connection, Put{remote, size}, d.clock), d.clock));
  const Response response = d.run(cancellable(cancel, expect_response(stream.halves.second, d.clock), d.clock));
  const auto* ready = std::get_if<Ready>(&response);
  // The host has to repeat the announced size before any content is sent.
  if (!ready || ready->size != size) throw Error("unexpected upload response");

  Sha256 digest;
  // Two batches: this thread reads and hashes the next one while the runtime writes the one
  // before to the stream, chunk by chunk. The file is read a chunk at a time, and progress
  // counts the chunks read, so a file that changes is seen at the next chunk.
  BatchBuffers buffers;
  std::optional<StartedStep<void>> writing;
  auto write_chunk = [&](std::span<const std::uint8_t> chunk) {
    return write_content(stream.halves.first, chunk, d.clock);
  };
  call(progress, 0, size);
  std::uint64_t read = 0;
  // An empty file skips the loop, but its digest is still sent and the host's replies are still
  // awaited.
  while (read < size) {
    const auto batch = buffers.next(size - read);
    for (std::size_t filled = 0; filled < batch.size();) {
      check_cancel(cancel);
      const auto chunk = batch.subspan(filled, std::min(kChunk, batch.size() - filled));
      read_upload_chunk(file.get(), chunk);
      digest.add(chunk);
      filled += chunk.size();
      read += chunk.size();
      call(progress, read, size);
    }
    // The earlier write must end before the next begins, or the batches could mix on the stream.
    // It also surfaces a failed write here, before more is sent.
    if (writing) writing->wait();
    check_cancel(cancel);
    // One cancellation watch covers the batch: each chunk's wait still ends within one poll.
    writing.emplace(d.runtime,
                    cancellable(cancel, each_chunk(std::span<const std::uint8_t>(batch), write_chunk), d.clock));
  }
  if (writing) writing->wait();
  // The last point of cancellation: from here the host holds the whole file.
  check_cancel(cancel);
  const auto sum = digest.finish();
  // From here on the steps are not wrapped in cancellable: a flag raised now does not interrupt
  // them, and the host's reply decides the outcome.
  d.run(write_content(stream.halves.first, sum, d.clock));
  in_context("finish upload request", [&] { d.run(stream.halves.first.finish()); });
  // Set once finish has succeeded; a reset after that could discard data the host has not yet
  // received.
  stream.finished = true;
  const Response final_response = d.run(expect_response(stream.halves.second, d.clock));
  if (!std::holds_alternative<Done>(final_response)) throw Error("unexpected upload completion response");
  d.run(expect_response_eof(stream.halves.second, kStepTimeout, d.clock));
}

void upload_inner(const Driver& d, const quic::Connection& connection, const std::string& source,
                  const std::string& remote, const CancelFlag& cancel, const Progress& progress) {
  (void)fs::components(remote, false);
  check_cancel(cancel);
  auto local = split_local(source, "source has no parent directory", "source has no file name",
                           "source file name is not UTF-8");
  const auto root = in_context("open source directory", [&] { return fs::FileRoot::open(local.parent); });
  upload_from_root(d, std::nullopt, connection, root, local.name, remote, cancel, progress);
}

asio::awaitable<void> download(quic::Connection connection, std::string destination, std::string remote,
                               CancelFlag cancel, Progress progress, DownloadOptions options, qz_base::Clock& clock) {
  auto runtime = co_await qz_base::current_runtime();
  const Driver d{runtime, clock};
  // The body refers to the coroutine's own parameters. They stay alive because the coroutine is
  // suspended until the body has ended; the clock is the caller's and must outlive the transfer.
  auto body = [&] { download_inner(d, connection, destination, remote, cancel, progress, options); };
  co_await on_blocking_thread("download worker failed", std::move(body));
}

asio::awaitable<void> upload(quic::Connection connection, std::string source, std::string remote, CancelFlag cancel,
                             Progress progress, qz_base::Clock& clock) {
  auto runtime = co_await qz_base::current_runtime();
  const Driver d{runtime, clock};
  auto body = [&] { upload_inner(d, connection, source, remote, cancel, progress); };
  co_await on_blocking_thread("upload worker failed", std::move(body));
}

}  // namespace qz_stream::file_transfer
