// The host's media endpoints: the QUIC server endpoints on which viewers reach the host.
//
// One IPv4 endpoint on the media port, one IPv6 endpoint on the same port number when the machine
// allows it, and at most one support relay endpoint that a support session installs beside them.
// Each endpoint runs over a StunSocket, so one port carries direct, hole-punched and relayed
// viewers. HostEndpoints is a handle: clones share the endpoints and the relay slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "net/identity.hpp"
#include "net/quic/endpoint.hpp"
#include "net/stunsock.hpp"
#include "net/turn.hpp"

namespace qz_net {

// One host endpoint: binds a StunSocket on `bind_address` (STUN query unless deferred, TURN
// allocation when `turn` is given) and runs a QUIC server endpoint presenting `identity` over
// it, with the media transport settings and ALPN "quenzel/0". Blocks during the STUN and TURN
// exchanges: call it where blocking is allowed. Error: "deferred STUN does not change TURN
// startup" when both `defer_stun` and `turn` are given.
std::tuple<quic::Endpoint, stunsock::Reflexive, std::optional<stunsock::TurnHandle>> host_endpoint_with_turn_mode(
    const qz_base::RuntimeHandle& runtime, const boost::asio::ip::udp::endpoint& bind_address, const Identity& identity,
    std::optional<std::string> stun_server, std::optional<turn::TurnConfig> turn, bool defer_stun,
    qz_base::Clock& clock = qz_base::default_clock());

// host_endpoint_with_turn_mode with STUN not deferred.
std::tuple<quic::Endpoint, stunsock::Reflexive, std::optional<stunsock::TurnHandle>> host_endpoint_with_turn(
    const qz_base::RuntimeHandle& runtime, const boost::asio::ip::udp::endpoint& bind_address, const Identity& identity,
    std::optional<std::string> stun_server, std::optional<turn::TurnConfig> turn,
    qz_base::Clock& clock = qz_base::default_clock());

}  // namespace qz_net

namespace qz_net::reach {

// A Team host answered that its desktop cannot be shown now; found by its type in a chain.
class HostDesktopUnavailable : public qz_base::ErrorType<HostDesktopUnavailable> {
 public:
  HostDesktopUnavailable() : ErrorType("the Windows host desktop is unavailable") {}
  // The same, over the close or answer in which the host said so (its reason travels with it).
  explicit HostDesktopUnavailable(const qz_base::Error& cause)
      : ErrorType("the Windows host desktop is unavailable", cause) {}
};

struct AcceptHub;

namespace detail {
// The support relay slot: nothing, or the installed (relay id, endpoint). Readers copy the
// endpoint handle under the read lock; `changes` wakes every subscribed accept.
struct RelaySlot {
  RelaySlot();
  mutable std::shared_mutex mutex;
  std::optional<std::pair<std::uint64_t, quic::Endpoint>> current;
  qz_base::WatchSender<std::uint64_t> changes;
  std::uint64_t version = 0;  // under mutex
  // The queue every endpoint's attempts go into (set once by bind).
  std::shared_ptr<AcceptHub> hub;
  void notify();
};
}  // namespace detail

// Relay ids, process-wide; the first installation gets 1 and no id is used twice.
extern std::atomic<std::uint64_t> NEXT_RELAY_ID;

// The proof of one installation in the support relay slot. Releasing it (destruction) withdraws
// its endpoint, closed with code 3 "support relay stopped", if it is still the installed one.
class HostUdpRelayLease {
 public:
  HostUdpRelayLease(std::shared_ptr<detail::RelaySlot> slot, std::uint64_t id) : slot_(std::move(slot)), id_(id) {}
  HostUdpRelayLease(HostUdpRelayLease&& other) noexcept : slot_(std::move(other.slot_)), id_(other.id_) {}
  HostUdpRelayLease& operator=(HostUdpRelayLease&& other) noexcept;
  HostUdpRelayLease(const HostUdpRelayLease&) = delete;
  HostUdpRelayLease& operator=(const HostUdpRelayLease&) = delete;
  ~HostUdpRelayLease() { release(); }

  std::uint64_t id() const noexcept { return id_; }
  void release() noexcept;

 private:
  std::shared_ptr<detail::RelaySlot> slot_;
  std::uint64_t id_ = 0;
};

// What accept_scoped hands out: an attempt, not yet accepted (await handshake() on it).
struct ScopedAttempt {
  quic::Connection connection;
  bool via_support_relay = false;
};

class HostEndpoints {
 public:
  struct Bound;

  // Binds the IPv4 endpoint on 0.0.0.0:`port` (0: the system picks) with STUN and TURN, then the
  // IPv6 endpoint on [::] and the same port number without TURN. An IPv6 failure is printed
  // ("IPv6 media unavailable: {:#}") and the host runs on IPv4 alone. Blocking.
  static Bound bind(const qz_base::RuntimeHandle& runtime, std::uint16_t port, const Identity& identity,
                    std::optional<std::string> stun_server, std::optional<turn::TurnConfig> turn,
                    qz_base::Clock& clock = qz_base::default_clock());
  // The same on other addresses (a test that has no IPv6 wildcard, a namespace). `v6` may be
  // absent (no IPv6 endpoint is tried).
  static Bound bind_on(const qz_base::RuntimeHandle& runtime, const boost::asio::ip::udp::endpoint& v4,
                       std::optional<boost::asio::ip::address_v6> v6, const Identity& identity,
                       std::optional<std::string> stun_server, std::optional<turn::TurnConfig> turn,
                       qz_base::Clock& clock = qz_base::default_clock());

  // The next incoming attempt on any endpoint, or nullopt once no endpoint can accept any more.
  // Handshakes run inside the set, side by side, so what comes has completed its handshake;
  // the attempts waiting here are bounded (a full queue closes the newest with code 2 "too many
  // connections waiting"). Both may be started on a temporary handle: the wait keeps what it
  // needs.
  boost::asio::awaitable<std::optional<quic::Connection>> accept() const;
  boost::asio::awaitable<std::optional<ScopedAttempt>> accept_scoped() const;

  // `report` hears of every handshake that fails (replacing an earlier one; none by default).
  void on_handshake_failure(std::function<void(const quic::ConnectionError&)> report) const;

  // The IPv4 endpoint's local address, then the IPv6 one's; the relay endpoint is never listed.
  std::vector<boost::asio::ip::udp::endpoint> local_addrs() const;
  // The port of the first local address.
  std::uint16_t media_port() const;
  // Closes the IPv4, IPv6 and current relay endpoints with `code` and `reason`.
  void close(std::uint64_t code, std::string_view reason) const;
  HostEndpoints clone() const { return *this; }
  // Waits until no connection is left on any endpoint (closing ones included), so that a
  // runtime that stops afterwards leaves nothing half-closed behind.
  boost::asio::awaitable<void> wait_idle() const;

  // Makes `endpoint` the support relay endpoint; one installed before is closed with code 3
  // "support relay replaced".
  HostUdpRelayLease install_udp_relay_endpoint(quic::Endpoint endpoint) const;
  // The relay endpoint installed now (a handle), if any.
  std::optional<std::pair<std::uint64_t, quic::Endpoint>> relay_endpoint() const;

  bool has_v6() const noexcept { return v6_.has_value(); }

 private:
  HostEndpoints(quic::Endpoint v4, std::optional<quic::Endpoint> v6, std::shared_ptr<detail::RelaySlot> slot)
      : v4_(std::move(v4)), v6_(std::move(v6)), slot_(std::move(slot)) {}

  quic::Endpoint v4_;
  std::optional<quic::Endpoint> v6_;
  std::shared_ptr<detail::RelaySlot> slot_;
};

struct HostEndpoints::Bound {
  // The IPv4 socket's tracker first, then the IPv6 socket's when that endpoint exists.
  std::vector<stunsock::Reflexive> reflexive;
  HostEndpoints endpoints;
  // The IPv4 socket's relay allocation: present only when TURN was given and allocation worked.
  std::optional<stunsock::TurnHandle> turn;
};

// Whether the IPv6 socket may leave its STUN query to the refresher: the IPv4 answer already
// shows a public IPv4 address with a port, outside 192.0.0.0/16 and 192.88.99.0/24.
bool defer_v6_stun(bool have_stun_server, const std::optional<boost::asio::ip::udp::endpoint>& v4_public);

}  // namespace qz_net::reach
