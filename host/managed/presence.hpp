// Team presence: an enrolled host tells its controller where it can be reached, whether its
// desktop is ready and which multi-viewer features it has. Start-up publishes within a 60 s
// budget (or the host does not start); a task then republishes on every change and every 20 s,
// at most 10 times in any 60 s, honours the controller's Retry-After, and runs the host's Team
// rendezvous channel for as long as presence lives.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "host/directory/registration.hpp"
#include "stream/managed/policy.hpp"

namespace qz_stream::managed_session {

inline constexpr std::size_t kMaxPresenceAddresses = 8;
inline constexpr std::size_t kPresenceBudget = 10;
inline constexpr auto kPresenceWindow = std::chrono::seconds(60);
inline constexpr auto kPresenceRefresh = std::chrono::seconds(20);

struct PresenceRequest {
  std::uint8_t version = 1;
  std::string host_fingerprint;
  std::vector<std::string> addresses;
  std::vector<std::string> relay_addrs;
  std::optional<bool> desktop_ready;
  std::string operating_system = "linux";
  std::vector<std::string> capabilities;
};
constexpr auto qz_json_describe(const PresenceRequest*) {
  using namespace qz_base::json;
  using P = PresenceRequest;
  return record<P>("PresenceRequest", deny_unknown, field("version", &P::version),
                   field("host_fingerprint", &P::host_fingerprint), field("addresses", &P::addresses),
                   field("relay_addrs", &P::relay_addrs), field("desktop_ready", &P::desktop_ready),
                   field("operating_system", &P::operating_system), field("capabilities", &P::capabilities));
}

struct PresenceResponse {
  std::uint8_t version = 0;
  std::int64_t expires_at = 0;
  std::uint64_t refresh_after_ms = 0;
};
QZ_JSON_RECORD(PresenceResponse, version, expires_at, refresh_after_ms)

struct PresenceSnapshot {
  std::vector<std::string> addresses;
  std::vector<std::string> relay_addrs;
  std::optional<bool> desktop_ready;
  friend bool operator==(const PresenceSnapshot&, const PresenceSnapshot&) = default;
};

// "managed Team presence rate limited", with the wait the controller asked for.
class PresenceRateLimited : public qz_base::ErrorType<PresenceRateLimited> {
 public:
  explicit PresenceRateLimited(qz_base::Duration wait) : ErrorType("managed Team presence rate limited"), wait_(wait) {}
  qz_base::Duration wait() const { return wait_; }

 private:
  qz_base::Duration wait_;
};

// "managed controller returned an invalid presence expiration" (the clocks may yet agree).
class PresenceExpirationClockMismatch : public qz_base::ErrorType<PresenceExpirationClockMismatch> {
 public:
  PresenceExpirationClockMismatch() : ErrorType("managed controller returned an invalid presence expiration") {}
};

class PresenceRateBudget {
 public:
  qz_base::Duration delay(qz_base::Instant now);
  void record(qz_base::Instant now) { sent_.push_back(now); }
  void note_error(qz_base::Instant now, const qz_base::Error& error);

 private:
  std::deque<qz_base::Instant> sent_;
  std::optional<qz_base::Instant> retry_not_before_;
};

bool valid_presence_socket(std::string_view text);
// The wait a 429's Retry-After asks for: 60 s unless a plain number (0 means 1 s, at most 60 s).
qz_base::Duration retry_after_wait(const std::optional<std::string>& header);
void validate_presence_response(const PresenceResponse& response, std::int64_t now_ms);
// True when the chain holds a transport failure that is a time-out or a failed connection.
bool retryable_presence_transport(const qz_base::Error& error);
std::vector<std::string> capabilities_for(bool multi_client, bool attended);

struct PresenceInputs {
  PolicyRef policy;
  std::string fingerprint_hex;
  std::uint16_t port = 0;
  signal_client::MediaSockets sockets;
  std::shared_ptr<signal_client::RelaySlot> relay;
  std::optional<qz_base::WatchReceiver<bool>> readiness;
  bool multi_client = true;
  bool attended = false;
  qz_base::Clock* clock = nullptr;  // the machine's when null
  // The host's own candidates (signal_client::host_addresses when empty).
  std::function<std::vector<std::string>(std::uint16_t, const signal_client::MediaSockets&)> own_addresses;
  bool rendezvous = true;  // run the Team rendezvous channel beside presence
  // Router port mappings: start_presence starts one for each socket whose local address is known
  // and publishes their external addresses first, for as long as presence lives.
  bool port_mapping = false;
  // Whether a usable public IPv4 address of a socket lets start-up go on without waiting for a
  // mapping.
  bool reflexive_shortcut = false;
  // Starts the mapping of one local address (the router's port-mapping worker when empty).
  std::function<std::shared_ptr<signal_client::PortMapping>(const signal_client::Endpoint&)> start_mapping;
  // The mappings started (filled by start_presence).
  std::vector<std::shared_ptr<signal_client::PortMapping>> mappings;
};

inline constexpr auto kPresenceMappingWait = std::chrono::seconds(3);

// Whether start-up waits for a first port mapping: unless the shortcut is on and some socket
// reports a public IPv4 address that a peer could punch to.
bool startup_mapping_wait_required(bool reflexive_shortcut, const signal_client::MediaSockets& sockets);

// The published addresses: the mappings' external ones, then the sockets' public ones, then the
// host's own, valid and distinct, at most 8.
std::vector<std::string> presence_addresses(const PresenceInputs& in);
// The one POST of a snapshot.
void publish_presence_blocking(const ManagedHostPolicy& policy, const PresenceRequest& request, std::int64_t now_ms);

// Publishes within the start-up budget and returns the refresh task (abort it to stop presence).
boost::asio::awaitable<qz_base::JoinHandle<void>> start_presence(PresenceInputs in);
// The presence of the per-desktop session service: its desktop is ready whenever it serves (it
// has no readiness to publish, so the request carries no "desktop_ready"), it serves several
// Team viewers at once, and it has no attended support. Otherwise as start_presence.
boost::asio::awaitable<qz_base::JoinHandle<void>> start_linux_session_service_presence(PresenceInputs in);
// The presence the persistent host publishes. "Single client" names the host's one service
// process, not its viewers: the publication offers several Team viewers at once with attended
// support beside them, no readiness of its own, and port mapping as the caller decided (its own
// option and the host's switch).
boost::asio::awaitable<qz_base::JoinHandle<void>> start_single_client_service_presence(PresenceInputs in);

}  // namespace qz_stream::managed_session
