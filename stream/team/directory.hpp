// The viewer's client of the Team directory: the authenticated GET every directory query shares
// (bounded answers, statuses and directory codes turned into the user's messages, each with the
// HTTP status beneath it so callers can classify by status), and the target lookup that turns a
// workspace id and a host id into the host's fingerprint and checked unicast addresses.
//
// Directory addresses may be loopback, private or link-local: they are only ever dialled pinned
// to the fingerprint of the same answer, so a wrong address reaches no other host's session.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "signal/inventory.hpp"
#include "stream/managed/viewer.hpp"

namespace qz_net::reach {
class ViewerEndpoints;
}

namespace qz_stream::team_directory {

using SocketAddress = boost::asio::ip::udp::endpoint;

inline constexpr std::size_t kTargetMaxBytes = 8192;
inline constexpr std::size_t kErrorMaxBytes = 8192;
inline constexpr std::chrono::milliseconds kGetTimeout{15'000};
// What a viewer tells the directory it understands, on every GET; relay permission and the
// introduction leave out the guest access.
inline constexpr std::string_view kGetCapabilities =
    "managed-multi-client-v1, managed-network-v1, host-os-v1, host-public-id-v1, guest-access-v1";
inline constexpr std::string_view kPostCapabilities =
    "managed-multi-client-v1, managed-network-v1, host-os-v1, host-public-id-v1";
inline constexpr std::chrono::milliseconds kPostTimeout{5000};

// The body of an introduction and of a relay permission request: the viewer's candidates (none
// for a relay permission) and a fresh punch token.
struct RendezvousRequest {
  std::vector<std::string> peer_addrs;
  std::string punch_token;
  std::uint8_t version = 1;
};

constexpr auto qz_json_describe(const RendezvousRequest*) {
  using namespace qz_base::json;
  return record<RendezvousRequest>("RendezvousRequest", deny_unknown,
                                   field("peer_addrs", &RendezvousRequest::peer_addrs),
                                   field("punch_token", &RendezvousRequest::punch_token),
                                   field("version", &RendezvousRequest::version));
}

// One HTTP status beneath every message derived from it: "Team directory HTTP 409 Conflict".
class DirectoryHttpStatus : public qz_base::ErrorType<DirectoryHttpStatus> {
 public:
  explicit DirectoryHttpStatus(std::uint16_t status);
  std::uint16_t status() const { return status_; }

 private:
  std::uint16_t status_;
};

// The status beneath `error`, when one is.
std::optional<std::uint16_t> directory_status(const qz_base::Error& error);

struct TargetResponse {
  std::uint8_t version = 0;
  std::string workspace_id;
  std::string host_id;
  std::string host_fingerprint;
  std::vector<std::string> addresses;
  std::vector<std::string> relay_addrs;
};

constexpr auto qz_json_describe(const TargetResponse*) {
  using namespace qz_base::json;
  return record<TargetResponse>("TargetResponse", deny_unknown, field("version", &TargetResponse::version),
                                field("workspace_id", &TargetResponse::workspace_id),
                                field("host_id", &TargetResponse::host_id),
                                field("host_fingerprint", &TargetResponse::host_fingerprint),
                                field("addresses", &TargetResponse::addresses),
                                field("relay_addrs", &TargetResponse::relay_addrs).defaulted());
}

// The refusal body: only "code" is read, other keys are ignored.
struct ErrorResponse {
  std::optional<std::string> code;
};

constexpr auto qz_json_describe(const ErrorResponse*) {
  using namespace qz_base::json;
  return record<ErrorResponse>("ErrorResponse", ignore_unknown, field("code", &ErrorResponse::code));
}

struct ResolvedTarget {
  std::string workspace_id;
  std::string host_id;
  std::vector<SocketAddress> addresses;    // 1..8, the directory's order
  std::vector<SocketAddress> relay_addrs;  // 0..2
  std::array<std::uint8_t, 32> fingerprint{};

  std::string fingerprint_hex() const;
};

// One answer as the HTTP client received it: the status, the body up to the bound, whether the
// bound was passed (declared or while reading), and why reading stopped early, if it did.
struct Response {
  std::uint16_t status = 0;
  std::string body;
  bool overflow = false;
  std::shared_ptr<const qz_base::Error> read_failure;
};

// Lower-case hexadecimal, two digits a byte.
std::string hex(std::span<const std::uint8_t> bytes);
// "invalid Team {label}" unless 1..128 ASCII letters, digits, '_' or '-'.
void validate_id(std::string_view value, std::string_view label);
SocketAddress validate_socket(std::string_view text);
ResolvedTarget validate_target(TargetResponse response, std::string_view workspace_id, std::string_view host_id);
// A connection failure or time-out of the HTTP client anywhere in the chain.
bool retryable_target_transport(const qz_base::Error& error);

// The body checked against `limit` ("Team directory response was too large"), then decoded
// ("Team directory response was malformed"; the decoder's detail is dropped).
void check_bounded(const Response& response, std::size_t limit);
template <class T>
T read_bounded_json(const Response& response, std::size_t limit) {
  check_bounded(response, limit);
  try {
    return qz_base::json::decode<T>(response.body, {.max_bytes = limit});
  } catch (const qz_base::Error&) {
    qz_base::fail("Team directory response was malformed");
  }
}

// Throws the error a refusal (a status other than 200) stands for; `response` is the whole
// answer. A desktop that is unavailable is thrown as its own kind, without a status.
[[noreturn]] void throw_refusal(const Response& response);

// `/v2/viewer/workspaces/{ws}/hosts/{host}/{last}` under `authority` (path "/").
std::string host_url(std::string_view authority, std::string_view workspace_id, std::string_view host_id,
                     std::string_view last);

struct WorkspaceList;
struct HostResponse;
struct InventorySourceKey;

// 16 fresh random bytes as 32 lower-case hex digits.
std::string punch_token();

// What an introduction's answer means: the target of a 200, or the line of a fall-back to the
// looked-up target; the other refusals are thrown.
struct Introduced {
  std::optional<ResolvedTarget> target;
  std::optional<std::string> fallback_line;
};
Introduced judge_introduction(const Response& response, std::string_view workspace_id, std::string_view host_id);

class TeamDirectory {
 public:
  explicit TeamDirectory(managed_session::ViewerCredentials credentials) : credentials_(std::move(credentials)) {}

  // None when the profile holds no viewer registration.
  static std::optional<TeamDirectory> load();

  const managed_session::ViewerCredentials& credentials() const { return credentials_; }

  // The GET on the calling (blocking) thread: a 200 answer read under `limit`, every other
  // outcome its error.
  Response get_blocking(const std::string& url, std::chrono::milliseconds timeout, std::size_t limit) const;

  template <class T>
  boost::asio::awaitable<T> get_json_with_timeout(std::string url, std::chrono::milliseconds timeout,
                                                  std::size_t limit) const {
    auto work = [this, &url, timeout, limit] { return get_blocking(url, timeout, limit); };
    Response response = co_await qz_base::spawn_blocking(std::move(work));
    co_return read_bounded_json<T>(response, limit);
  }
  template <class T>
  boost::asio::awaitable<T> get_json(std::string url, std::size_t limit) const {
    co_return co_await get_json_with_timeout<T>(std::move(url), kGetTimeout, limit);
  }

  boost::asio::awaitable<ResolvedTarget> resolve(std::string workspace_id, std::string host_id) const;
  managed_session::ViewerPolicyRef policy_for(const ResolvedTarget& target) const;

  // A POST of `json` to `url` on the calling (blocking) thread, from `local_ip` when given: the
  // answer whatever its status, or "request failed" over the client's error when none came.
  Response post_blocking(const std::string& url, const std::string& json, std::optional<std::string> local_ip) const;

  // The lookup (repeated up to three times when the directory cannot be reached, 400 ms apart
  // on `clock`), then the direct introduction, waiting for the port mapping.
  boost::asio::awaitable<ResolvedTarget> resolve_initial_with_endpoints(
      std::string workspace_id, std::string host_id, std::shared_ptr<qz_net::reach::ViewerEndpoints> endpoints,
      qz_base::Clock& clock) const;
  // The viewer's own candidates and a fresh armed rendezvous handed to the host through the
  // directory; the looked-up target when the introduction cannot be made.
  boost::asio::awaitable<ResolvedTarget> introduce_target(std::string workspace_id, std::string host_id,
                                                          ResolvedTarget looked_up,
                                                          std::shared_ptr<qz_net::reach::ViewerEndpoints> endpoints,
                                                          bool wait_for_mapping) const;
  // The host's relay addresses, asking the directory for relay permission when it lists some.
  boost::asio::awaitable<std::pair<std::vector<std::string>, std::array<std::uint8_t, 32>>> resolve_relay(
      std::string workspace_id, std::string host_id) const;
  // The launcher's lists (bounded to 131072 bytes, accepted all-or-nothing), and the key that
  // tells whether the registration now names another directory or token.
  boost::asio::awaitable<WorkspaceList> workspaces_with_identity() const;
  boost::asio::awaitable<std::vector<HostResponse>> hosts(std::string workspace_id) const;
  InventorySourceKey inventory_source() const;

  // Removes the saved registration under the enrollment lock: true when a file went, false when
  // there was none (or no profile directory); an unsafe file is refused with its reason and kept.
  static bool logout();
  // The viewer token, for the support sessions of the hosted website only: `web_origin` must be
  // the hosted web origin and the registration the hosted Team service's (each compared in its
  // normalised form, so a final "/" does not matter). None for anything else, a self-hosted
  // directory and text that is no address among them. The caller wipes its copy after use.
  std::optional<std::string> support_token_for(std::string_view web_origin) const;
  // The Team's inventory event stream ("/v2/viewer/events" under the authority, the viewer
  // token as its bearer credential), opened within 15 s on `clock`.
  boost::asio::awaitable<qz_signal::inventory::Opened> inventory_events(
      qz_base::Clock& clock = qz_base::default_clock()) const;

  // Installs the relay fallback and the Team rediscovery on `endpoints` for this host.
  void enable_rediscovery(const std::shared_ptr<qz_net::reach::ViewerEndpoints>& endpoints, std::string workspace_id,
                          std::string host_id) const;

 private:
  managed_session::ViewerCredentials credentials_;
};

}  // namespace qz_stream::team_directory
