// The network side of a support exchange: the host's addresses for the descriptor, a TURN
// permission on the standing relay and punches from every media socket towards a viewer's public
// address, and a dedicated relay per admitted viewer, allocated with the credentials the broker
// hands out for that request and installed beside the media endpoints.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "stream/support/broker.hpp"
#include "host/support/conversation.hpp"
#include "host/support/relay.hpp"
#include "net/identity.hpp"
#include "net/reach.hpp"
#include "net/stunsock.hpp"

namespace qz_stream::support_runtime {

inline constexpr unsigned kPunchCount = 4;
inline constexpr qz_base::Duration kPunchGap = std::chrono::milliseconds(250);
inline constexpr std::size_t kMaxPunchPayload = 1200;

// "refusing unsafe punch destination {}" unless the destination may be punched (a globally
// routable address, port 1024 or higher); "punch payload must be 1..=1200 bytes".
void check_punch(const boost::asio::ip::udp::endpoint& destination, std::size_t payload_size);

// Sends `payload` from `socket` to `destination` 4 times, 250 ms apart (the first at once),
// waiting for writability when a send would block. Its end and its errors are not reported:
// a punch is a favour to the path, nobody waits for it.
boost::asio::awaitable<void> punch_task(std::shared_ptr<qz_net::stunsock::StunSocket> socket,
                                        boost::asio::ip::udp::endpoint destination, std::vector<std::uint8_t> payload,
                                        qz_base::Clock* clock);

// One window's dedicated relay: the relay endpoint's installation and its allocation.
struct RelayResource {
  std::shared_ptr<const support_auth::HostWindow> window;
  std::optional<qz_net::reach::HostUdpRelayLease> lease;
  std::optional<qz_net::stunsock::TurnHandle> turn;
};

// The slot of a flavour's relay resource. Replacing or clearing it releases what it held (the
// endpoint is withdrawn, the allocation lapses once its refresher has no holder).
class RelaySlot {
 public:
  void replace(RelayResource resource);
  // Empties the slot when it belongs to `window`; otherwise leaves it.
  void clear_for(const support_auth::HostWindow& window);
  bool holds(const support_auth::HostWindow& window) const;

 private:
  mutable std::mutex mutex_;
  std::optional<RelayResource> current_;
};

// The standalone support host's slot.
RelaySlot& relay_resource();

struct NetworkPathsOptions {
  qz_base::RuntimeHandle runtime;
  qz_net::reach::HostEndpoints endpoints;
  std::vector<qz_net::stunsock::Reflexive> reflexive;
  std::optional<qz_net::stunsock::TurnHandle> standing_relay;
  std::optional<qz_net::Identity> identity;
  std::shared_ptr<Api> api;
  std::string public_id;
  std::string epoch;
  std::weak_ptr<support_auth::HostWindow> window;
  // Whether the flavour's window slot still holds this window (object and generation); taken
  // together with the relay slot, in that order.
  std::function<bool(const support_auth::HostWindow&)> window_current;
  RelaySlot* relays = &relay_resource();
  qz_base::Clock* clock = &qz_base::default_clock();
  // Where a dedicated relay is allocated from; the wildcard on an ephemeral port by default.
  boost::asio::ip::udp::endpoint relay_bind{boost::asio::ip::address_v4::any(), 0};
};

std::shared_ptr<ExchangePaths> network_paths(NetworkPathsOptions options);

// Every interface address on a media endpoint of its family (what `local` lists).
std::vector<boost::asio::ip::udp::endpoint> interface_direct_addresses(
    const std::vector<boost::asio::ip::udp::endpoint>& local);

}  // namespace qz_stream::support_runtime
