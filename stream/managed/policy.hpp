// The Team host's policy file and its one way of talking to the Team controller.
//
// An enrolled host carries `managed-host.json` in its profile directory, written once by
// enrollment. It is a private file: opened without following links, owned by this user with no
// group or other bits, in a directory nobody else can write, and bounded before it is decoded.
// Every controller request of the host goes through `post_json_typed_with_status`: a JSON POST
// with the host token as a bearer header (never shown, never logged), a 5 s limit, redirects
// never followed, and a 4096-byte bound on the reply read as it arrives. Its failures are a
// `ControllerError`: `Denied` (a 4xx other than 408/429) or `Other` with the stage it stopped at.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "base/secret.hpp"
#include "signal/login.hpp"

namespace qz_stream::host_approval {
class Gate;
}

namespace qz_stream::managed_session {

inline constexpr std::size_t kPolicyMaxBytes = 16384;
inline constexpr std::size_t kControllerReplyMaxBytes = 4096;
inline constexpr std::string_view kPolicyFile = "managed-host.json";

// A file descriptor closed when it goes out of scope.
struct UniqueFd {
  int fd = -1;
  explicit UniqueFd(int f) : fd(f) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int release() { return std::exchange(fd, -1); }
};

// ---- validators and hex --------------------------------------------------------------------

// "unsupported managed configuration version {}" unless 1.
void validate_version(std::uint8_t version);
// "invalid managed {field}" unless 1..128 ASCII letters, digits, '-' or '_'.
void validate_id(std::string_view field, std::string_view value);
// "invalid managed {field}" unless exactly 64 ASCII hexadecimal digits (either case).
void validate_token(std::string_view field, std::string_view value);
// The normalised controller URL (path "/"), or the authority messages.
std::string validate_authority(std::string_view text);
// "invalid hexadecimal value" unless exactly 2N hex digits.
template <std::size_t N>
std::array<std::uint8_t, N> decode_hex(std::string_view text);
std::string hex(const std::uint8_t* data, std::size_t size);
template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& bytes) {
  return hex(bytes.data(), N);
}
// "host_fingerprint must be 64 hexadecimal characters" over "invalid hexadecimal value".
std::array<std::uint8_t, 32> parse_fingerprint(std::string_view text);

// ---- the policy file -----------------------------------------------------------------------

struct HostFile {
  std::uint8_t version = 0;
  std::string authority;
  std::string workspace_id;
  std::string host_id;
  std::string host_token;
  std::string host_fingerprint;
};

constexpr auto qz_json_describe(const HostFile*) {
  using namespace qz_base::json;
  return record<HostFile>("HostFile", deny_unknown, field("version", &HostFile::version),
                          field("authority", &HostFile::authority), field("workspace_id", &HostFile::workspace_id),
                          field("host_id", &HostFile::host_id), field("host_token", &HostFile::host_token).secret(),
                          field("host_fingerprint", &HostFile::host_fingerprint));
}

struct ManagedHostPolicy {
  std::string authority;  // "scheme://host[:port]/"
  std::string workspace_id;
  std::string host_id;
  std::string host_token;  // the bearer of every controller request
  std::array<std::uint8_t, 32> host_fingerprint{};
  std::shared_ptr<host_approval::Gate> approval_gate;

  ManagedHostPolicy() = default;
  ManagedHostPolicy(const ManagedHostPolicy&) = default;
  ManagedHostPolicy& operator=(const ManagedHostPolicy&) = default;
  ~ManagedHostPolicy() { qz_base::wipe(host_token); }

  std::string fingerprint_hex() const { return hex(host_fingerprint); }
  // "managed host fingerprint does not match the loaded host identity".
  void verify_local_identity(const std::array<std::uint8_t, 32>& fingerprint) const;
  // The policy with `gate` attached; a copy, so that holders of this one see no change.
  std::shared_ptr<const ManagedHostPolicy> with_gate(std::shared_ptr<host_approval::Gate> gate) const;
};

using PolicyRef = std::shared_ptr<const ManagedHostPolicy>;

// Absent when the file does not exist; else its bytes (at most 16384) or the private-file
// messages.
std::optional<std::string> read_optional_private(const std::filesystem::path& path);
// The checks of a decoded file, in their order.
PolicyRef policy_from_text(std::string_view text);
// `managed-host.json` at `path`: absent when there is none.
PolicyRef load_host_policy_at(const std::filesystem::path& path);
// `managed-host.json` in the profile directory: absent without a profile directory or file.
PolicyRef load_host_policy();

// ---- controller errors ---------------------------------------------------------------------

// Context on the cause of an `Other` failure: where the request stopped.
class ControllerRequestFailure : public qz_base::ErrorType<ControllerRequestFailure> {
 public:
  ControllerRequestFailure(std::uint32_t stage, std::uint16_t status, const qz_base::Error& cause)
      : ErrorType("controller request stage failed", cause), stage_(stage), status_(status) {}
  std::uint32_t stage() const { return stage_; }
  std::uint16_t status() const { return status_; }

 private:
  std::uint32_t stage_;
  std::uint16_t status_;
};

// The HTTP client could not connect or ran out of time: the retryable transport failures.
class TransportFailure : public qz_base::ErrorType<TransportFailure> {
 public:
  TransportFailure(std::string message, bool retryable) : ErrorType(std::move(message)), retryable_(retryable) {}
  bool retryable() const { return retryable_; }

 private:
  bool retryable_;
};

class ControllerError : public qz_base::ErrorType<ControllerError> {
 public:
  // "controller denied managed session (403 Forbidden)".
  static ControllerError denied(std::uint16_t status);
  // "managed controller request failed" over the cause (the chain shows "...: {cause}").
  static ControllerError other(const qz_base::Error& cause);

  bool is_denied() const { return denied_; }
  std::uint16_t status() const { return status_; }

 private:
  ControllerError(std::string message, bool denied, std::uint16_t status)
      : ErrorType(std::move(message)), denied_(denied), status_(status) {}
  ControllerError(std::string message, const qz_base::Error& cause)
      : ErrorType(std::move(message), cause), denied_(false), status_(0) {}
  bool denied_;
  std::uint16_t status_;
};

// True when an `Other` in the chain has a cause that is a time-out or connection failure.
bool retryable_host_controller_error(const qz_base::Error& error);
// The status of the first `Denied` in the chain.
std::optional<std::uint16_t> broker_denial_status(const qz_base::Error& error);

// "startup trace: managed {label} {ms}ms" on standard error when QZ_STARTUP_TRACE is exactly "1".
void startup_trace(std::string_view label, std::chrono::steady_clock::time_point start);
// The line, or none when the variable's value does not switch it on.
std::optional<std::string> startup_trace_line(const char* env_value, std::string_view label,
                                              std::chrono::nanoseconds elapsed);

// An HTTP status in its standard form ("503 Service Unavailable").
std::string status_text(unsigned status);

// ---- the controller request ----------------------------------------------------------------

struct RawReply {
  std::uint16_t status = 0;
  std::string body;
};

// The POST itself, on the calling (blocking) thread: the status and the 2xx body, or the
// `ControllerError` of every other outcome.
RawReply post_controller_blocking(const ManagedHostPolicy& policy, std::string_view path, std::string json);
// The same for any bearer of the controller (the viewer's credential).
RawReply post_controller_blocking(std::string_view authority, std::string_view bearer, std::string_view path,
                                  std::string json);

template <class Reply>
std::pair<std::uint16_t, Reply> decode_controller_reply(const RawReply& raw) {
  try {
    return {raw.status, qz_base::json::decode<Reply>(raw.body, {.max_bytes = kControllerReplyMaxBytes})};
  } catch (const qz_base::Error& e) {
    throw ControllerError::other(ControllerRequestFailure(10, raw.status, e));
  }
}

// The request on the blocking pool of the calling coroutine's runtime.
template <class Reply, class Request>
boost::asio::awaitable<std::pair<std::uint16_t, Reply>> post_json_typed_with_status(PolicyRef policy,
                                                                                    std::string path,
                                                                                    Request request) {
  std::string json = qz_base::json::encode(request);
  auto work = [&policy, &path, &json] { return post_controller_blocking(*policy, path, std::move(json)); };
  RawReply raw = co_await qz_base::spawn_blocking(std::move(work));
  co_return decode_controller_reply<Reply>(raw);
}

}  // namespace qz_stream::managed_session

namespace qz_stream::diagnostic_output {

// One line on standard error, written whole under the stream's lock; write failures are ignored.
void stderr_line(std::string_view line);

}  // namespace qz_stream::diagnostic_output
