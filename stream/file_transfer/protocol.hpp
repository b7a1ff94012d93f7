// The file-transfer protocol between a viewer and a host: its records, its control frames and
// the relative-path rules both ends apply to every path they send or receive.
//
// Every operation runs on a bidirectional stream of its own that the viewer opens (tag 10): one
// request frame, then for "put" the content and its SHA-256; the host answers with one response
// frame, for "get" followed by the content and its SHA-256, for "put" by a second frame after
// the content. A control frame is a 4-byte big-endian length and that many bytes of compact JSON.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "net/quic/endpoint.hpp"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace qz_stream::file_transfer_fs {

// Names beginning with this are the temporary files of transfers in progress: no path may name
// them and no listing shows them.
inline constexpr std::string_view kUploadPrefix = ".quenzel-upload-";

// One entry of a listing.
struct Entry {
  std::string name;
  bool directory = false;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified_unix_secs;
  std::optional<std::string> delete_token;
  friend bool operator==(const Entry&, const Entry&) = default;
};
constexpr auto qz_json_describe(const Entry*) {
  using namespace qz_base::json;
  return record<Entry>("Entry", ignore_unknown, field("name", &Entry::name), field("directory", &Entry::directory),
                       field("size", &Entry::size),
                       field("modified_unix_secs", &Entry::modified_unix_secs).write_null(),
                       field("delete_token", &Entry::delete_token).write_null());
}

// The pieces of a relative path below a shared folder, or IoError (invalid input) "invalid
// relative file path": no leading "/", no NUL or backslash, no empty, "." or ".." piece and no
// piece that begins with the temporary prefix. The empty path (the folder itself) only when
// `allow_empty`.
std::vector<std::string_view> components(std::string_view path, bool allow_empty);

// The error of a refused path.
[[noreturn]] void invalid_path();

}  // namespace qz_stream::file_transfer_fs

namespace qz_stream::file_transfer {

inline constexpr std::uint8_t kStreamTag = 10;
inline constexpr std::uint8_t kVersion = 1;
// Control frames hold 1 to 65536 bytes of JSON, except a frame that carries a listing: a full
// folder of long names, escaped, needs more (see kListingFrameMax).
inline constexpr std::size_t kFrameMax = 65'536;
// 4096 entries of 255-byte names written as six-byte escapes, their tokens and the echoed path.
inline constexpr std::size_t kListingFrameMax = 8'388'608;
inline constexpr std::uint64_t kTransferLimit = 68'719'476'736;  // 64 GiB
inline constexpr std::size_t kChunk = 65'536;
inline constexpr std::size_t kDigestSize = 32;
inline constexpr std::size_t kMaxEntries = 4096;
inline constexpr qz_base::Duration kStepTimeout = std::chrono::seconds(30);

struct List {
  std::string path;
  friend bool operator==(const List&, const List&) = default;
};
struct Get {
  std::string path;
  friend bool operator==(const Get&, const Get&) = default;
};
struct Put {
  std::string path;
  std::uint64_t size = 0;
  friend bool operator==(const Put&, const Put&) = default;
};
struct Mkdir {
  std::string path;
  friend bool operator==(const Mkdir&, const Mkdir&) = default;
};
struct Delete {
  std::string path;
  std::string expected_token;
  friend bool operator==(const Delete&, const Delete&) = default;
};
QZ_JSON_RECORD(List, path)
QZ_JSON_RECORD(Get, path)
QZ_JSON_RECORD(Put, path, size)
QZ_JSON_RECORD(Mkdir, path)
QZ_JSON_RECORD(Delete, path, expected_token)

using Request = std::variant<List, Get, Put, Mkdir, Delete>;
constexpr auto qz_json_describe(const Request*) {
  using namespace qz_base::json;
  return internally_tagged<Request>("Request", "type", alt<List>("list"), alt<Get>("get"), alt<Put>("put"),
                                    alt<Mkdir>("mkdir"), alt<Delete>("delete"));
}

struct Listing {
  std::string path;
  std::vector<qz_stream::file_transfer_fs::Entry> entries;
  bool delete_supported = false;
  friend bool operator==(const Listing&, const Listing&) = default;
};
constexpr auto qz_json_describe(const Listing*) {
  using namespace qz_base::json;
  return record<Listing>("Listing", ignore_unknown, field("path", &Listing::path),
                         field("entries", &Listing::entries),
                         field("delete_supported", &Listing::delete_supported).defaulted());
}

struct ListingResponse {
  Listing listing;
  friend bool operator==(const ListingResponse&, const ListingResponse&) = default;
};
struct Ready {
  std::uint64_t size = 0;
  friend bool operator==(const Ready&, const Ready&) = default;
};
struct Done {
  friend bool operator==(const Done&, const Done&) = default;
};
struct ErrorResponse {
  std::string message;
  friend bool operator==(const ErrorResponse&, const ErrorResponse&) = default;
};
QZ_JSON_RECORD(ListingResponse, listing)
QZ_JSON_RECORD(Ready, size)
QZ_JSON_RECORD(Done)
QZ_JSON_RECORD(ErrorResponse, message)

using Response = std::variant<ListingResponse, Ready, Done, ErrorResponse>;
constexpr auto qz_json_describe(const Response*) {
  using namespace qz_base::json;
  return internally_tagged<Response>("Response", "type", alt<ListingResponse>("listing"), alt<Ready>("ready"),
                                     alt<Done>("done"), alt<ErrorResponse>("error"));
}

struct RequestFrame {
  std::uint8_t version = kVersion;
  Request request;
  friend bool operator==(const RequestFrame&, const RequestFrame&) = default;
};
struct ResponseFrame {
  std::uint8_t version = kVersion;
  Response response;
  friend bool operator==(const ResponseFrame&, const ResponseFrame&) = default;
};
QZ_JSON_RECORD(RequestFrame, version, request)
QZ_JSON_RECORD(ResponseFrame, version, response)

// The largest body of a frame carrying `response`.
std::size_t frame_limit(const Response& response);

// The length prefix and compact JSON of a frame; "file transfer control frame too large" when
// the JSON exceeds `limit` (nothing is produced).
std::vector<std::uint8_t> encode_frame(const RequestFrame& frame);
std::vector<std::uint8_t> encode_frame(const ResponseFrame& frame);

// The body length a frame's prefix declares; "invalid file transfer control frame length"
// unless it lies between 1 and `limit`.
std::size_t frame_length(std::span<const std::uint8_t, 4> prefix, std::size_t limit);

// A frame's body as a record; "invalid file transfer control frame" over the reader's own
// description of the fault.
RequestFrame decode_request(std::span<const std::uint8_t> body);
ResponseFrame decode_response(std::span<const std::uint8_t> body, std::size_t limit = kListingFrameMax);

// "file transfer timed out" over the elapsed limit.
qz_base::Error step_timed_out(const qz_base::TimedOut& elapsed);

// One stream step under its own limit on `clock`, which ends at `deadline`.
template <class T>
boost::asio::awaitable<T> step_until(qz_base::Clock& clock, qz_base::Instant deadline, boost::asio::awaitable<T> op) {
  try {
    co_return co_await qz_base::timeout_at(clock, deadline, std::move(op));
  } catch (const qz_base::TimedOut& elapsed) {
    throw step_timed_out(elapsed);
  }
}

// One stream step under its own 30 s limit on `clock`, counted from the moment it begins.
template <class T>
boost::asio::awaitable<T> step(qz_base::Clock& clock, boost::asio::awaitable<T> op) {
  co_return co_await step_until(clock, clock.now() + kStepTimeout, std::move(op));
}

// SHA-256 computed as the content passes.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void add(std::span<const std::uint8_t> bytes);
  std::array<std::uint8_t, kDigestSize> finish();

 private:
  ::evp_md_ctx_st* ctx_;
};

// The most content a transfer hands between its blocking thread and the runtime at once: 16
// chunks, so one hand-over (and one file read or write) serves 1 MiB while every chunk still
// moves on the stream as its own step under its own limit.
inline constexpr std::size_t kBatch = 16 * kChunk;

// Two batch buffers used in turn, for a transfer that works on one batch while the other moves:
// `next` gives the buffer for the next batch, `filled` takes back the oldest one handed out,
// each sized as the smaller of the bytes still due at that point and kBatch.
class BatchBuffers {
 public:
  std::span<std::uint8_t> next(std::uint64_t remaining) { return take(fill_, remaining); }
  std::span<std::uint8_t> filled(std::uint64_t remaining) { return take(drain_, remaining); }

 private:
  std::span<std::uint8_t> take(unsigned& turn, std::uint64_t remaining) {
    auto& buffer = buffers_[turn++ & 1U];
    return {buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kBatch))};
  }
  std::array<std::vector<std::uint8_t>, 2> buffers_{std::vector<std::uint8_t>(kBatch),
                                                    std::vector<std::uint8_t>(kBatch)};
  unsigned fill_ = 0, drain_ = 0;
};

// Runs `step(chunk)` for each chunk of `bytes` in turn: chunks of at most kChunk bytes, each its
// own stream step with the limit `step` gives it.
template <class Bytes, class Step>
boost::asio::awaitable<void> each_chunk(Bytes bytes, Step step) {
  while (!bytes.empty()) {
    const auto chunk = bytes.first(std::min(bytes.size(), kChunk));
    co_await step(chunk);
    bytes = bytes.subspan(chunk.size());
  }
}

// One asynchronous step started on `rt` from a blocking thread and waited for later: the thread
// hashes and stores one batch while the runtime moves the next, so a transfer costs the slower
// of its stream and its file work rather than their sum. A step dropped unwaited is still waited
// for (never abandoned mid-write), so the buffer it uses outlives it; every stream step has its
// own time limit, so that wait is bounded.
template <class T>
class StartedStep {
 public:
  StartedStep(const qz_base::RuntimeHandle& rt, boost::asio::awaitable<T> op) {
    std::promise<T> promise;
    result_ = promise.get_future();
    auto body = [](boost::asio::awaitable<T> op, std::promise<T> done) -> boost::asio::awaitable<void> {
      try {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(op);
          done.set_value();
        } else {
          done.set_value(co_await std::move(op));
        }
      } catch (...) {
        done.set_exception(std::current_exception());
      }
    };
    rt.spawn("qz-file-io", body(std::move(op), std::move(promise))).detach();
  }
  StartedStep(StartedStep&&) noexcept = default;
  StartedStep& operator=(StartedStep&&) = delete;
  StartedStep(const StartedStep&) = delete;
  ~StartedStep() {
    if (result_.valid()) result_.wait();
  }
  // The step's result, or its failure rethrown.
  T wait() { return result_.get(); }

 private:
  std::future<T> result_;
};

// Runs one asynchronous step on `rt` and waits for it on this blocking thread: file work blocks
// only the transfer's own thread while the stream's I/O is served by the runtime.
template <class T>
T drive(const qz_base::RuntimeHandle& rt, boost::asio::awaitable<T> op) {
  return StartedStep<T>(rt, std::move(op)).wait();
}

// Stream steps, each under its own limit on `clock` ("file transfer timed out").
boost::asio::awaitable<void> write_bytes(qz_net::quic::SendStream& send, qz_base::Clock& clock,
                                         std::span<const std::uint8_t> bytes);
// A read's limit ends at `deadline` when one is given (a caller that says when it ends before
// it begins), else 30 s after the read begins.
boost::asio::awaitable<void> read_bytes(qz_net::quic::RecvStream& recv, qz_base::Clock& clock,
                                        std::span<std::uint8_t> out,
                                        std::optional<qz_base::Instant> deadline = std::nullopt);
// One frame's body: the prefix, checked against `limit`, then the body.
boost::asio::awaitable<std::vector<std::uint8_t>> read_frame(qz_net::quic::RecvStream& recv, qz_base::Clock& clock,
                                                             std::size_t limit);

}  // namespace qz_stream::file_transfer
