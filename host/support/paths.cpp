#include "host/support/paths.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "stream/support/labels.hpp"
#include "net/gateway.hpp"

namespace qz_stream::support_runtime {

namespace {

namespace ip = boost::asio::ip;

qz_base::json::Value request_payload(const std::string& public_id, const std::string& epoch,
                                     const std::string& request_id) {
  qz_base::json::Value payload;
  payload.set("public_id", public_id);
  payload.set("epoch", epoch);
  payload.set("request_id", request_id);
  return payload;
}

class NetworkPaths final : public ExchangePaths {
 public:
  explicit NetworkPaths(NetworkPathsOptions options) : o_(std::move(options)) {}

  std::vector<ip::udp::endpoint> direct_addresses() override {
    std::vector<ip::udp::endpoint> out = interface_direct_addresses(o_.endpoints.local_addrs());
    for (const auto& reflexive : o_.reflexive) {
      if (auto seen = reflexive.current()) out.push_back(*seen);
    }
    return out;
  }

  void open_permission(const ip::address& peer) override {
    if (o_.standing_relay) o_.standing_relay->create_permission(peer);
  }

  void punch(const ip::udp::endpoint& destination) override {
    const std::vector<std::uint8_t> label(support_auth::labels::kPunch.begin(), support_auth::labels::kPunch.end());
    for (const auto& reflexive : o_.reflexive) {
      try {
        o_.runtime.spawn("qz-support-punch", punch_task(reflexive.socket(), destination, label, o_.clock)).detach();
      } catch (const std::exception&) {
        // A runtime that is shutting down punches no more.
      }
    }
  }

  std::optional<ip::udp::endpoint> dedicated_relay(const std::string& request_id,
                                                   const std::vector<ip::udp::endpoint>& public_candidates) override {
    std::optional<Allocation> allocation = allocate(request_id, public_candidates);
    if (!allocation) return std::nullopt;
    // The broker lets the viewer reach the relay only once it is told; without that the relay
    // address would be offered in vain.
    (void)o_.api->post_blocking("transport/allow", request_payload(o_.public_id, o_.epoch, request_id));
    const auto window = o_.window.lock();
    if (!window || window->is_stopped() || (o_.window_current && !o_.window_current(*window))) {
      qz_base::fail("support window changed");
    }
    RelayResource resource;
    resource.window = window;
    resource.lease.emplace(o_.endpoints.install_udp_relay_endpoint(std::move(allocation->endpoint)));
    resource.turn.emplace(std::move(allocation->turn));
    o_.relays->replace(std::move(resource));
    return allocation->address;
  }

  void clear_relay() override {
    if (const auto window = o_.window.lock()) o_.relays->clear_for(*window);
  }

 private:
  struct Allocation {
    qz_net::quic::Endpoint endpoint;
    qz_net::stunsock::TurnHandle turn;
    ip::udp::endpoint address;
  };

  // The relay of this request, with permissions for the viewer's public addresses; none when
  // the broker has no credentials for it or the allocation fails.
  std::optional<Allocation> allocate(const std::string& request_id,
                                     const std::vector<ip::udp::endpoint>& public_candidates) {
    if (!o_.identity) return std::nullopt;
    try {
      const auto answer = o_.api->post_blocking("transport/host", request_payload(o_.public_id, o_.epoch, request_id));
      const RelayConfig config = support_turn(qz_base::json::from_value<TurnResponse>(answer));
      auto [endpoint, reflexive, turn] =
          qz_net::host_endpoint_with_turn(o_.runtime, o_.relay_bind, *o_.identity, std::nullopt, config.turn_config(), *o_.clock);
      (void)reflexive;
      if (!turn) {
        endpoint.close(0, "support relay unavailable");
        return std::nullopt;
      }
      for (const auto& candidate : public_candidates) turn->create_permission(candidate.address());
      const auto address = turn->current();
      if (!address) {
        endpoint.close(0, "support relay unavailable");
        return std::nullopt;
      }
      qz_base::log::info("support relay for the viewer at {}", candidate_text(*address));
      return Allocation{std::move(endpoint), std::move(*turn), *address};
    } catch (const std::exception& e) {
      // The credentials are never shown; the reason is the relay's, not the viewer's.
      qz_base::log::warn("support relay unavailable: {}", e.what());
      return std::nullopt;
    }
  }

  NetworkPathsOptions o_;
};

}  // namespace

void check_punch(const ip::udp::endpoint& destination, std::size_t payload_size) {
  if (!qz_net::stunsock::is_punch_ip(destination.address()) || destination.port() < 1024) {
    qz_base::fail("refusing unsafe punch destination {}", candidate_text(destination));
  }
  if (payload_size == 0 || payload_size > kMaxPunchPayload) qz_base::fail("punch payload must be 1..=1200 bytes");
}

boost::asio::awaitable<void> punch_task(std::shared_ptr<qz_net::stunsock::StunSocket> socket,
                                        ip::udp::endpoint destination, std::vector<std::uint8_t> payload,
                                        qz_base::Clock* clock) {
  try {
    check_punch(destination, payload.size());
    for (unsigned i = 0; i < kPunchCount; ++i) {
      if (i > 0) co_await qz_base::sleep_for(*clock, kPunchGap);
      for (;;) {
        const auto ec = socket->send_to(destination, payload);
        if (!ec) break;
        if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) co_return;
        co_await socket->wait_writable();
      }
    }
  } catch (const std::exception&) {
    // Not reported: see the declaration.
  }
}

void RelaySlot::replace(RelayResource resource) {
  std::optional<RelayResource> old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(current_, std::move(resource));
  }
  // Released outside the lock: withdrawing the endpoint closes its connections.
}

void RelaySlot::clear_for(const support_auth::HostWindow& window) {
  std::optional<RelayResource> old;
  {
    std::lock_guard lock(mutex_);
    if (!current_ || current_->window.get() != &window) return;
    old = std::exchange(current_, std::nullopt);
  }
}

bool RelaySlot::holds(const support_auth::HostWindow& window) const {
  std::lock_guard lock(mutex_);
  return current_ && current_->window.get() == &window;
}

RelaySlot& relay_resource() {
  static RelaySlot slot;
  return slot;
}

std::shared_ptr<ExchangePaths> network_paths(NetworkPathsOptions options) {
  return std::make_shared<NetworkPaths>(std::move(options));
}

std::vector<ip::udp::endpoint> interface_direct_addresses(const std::vector<ip::udp::endpoint>& local) {
  std::vector<ip::udp::endpoint> out;
  std::vector<qz_net::gateway::InterfaceAddress> listed;
  try {
    listed = qz_net::gateway::interface_addresses();
  } catch (const std::exception&) {
    return out;
  }
  for (const auto& entry : listed) {
    for (const auto& endpoint : local) {
      if (endpoint.address().is_v4() == entry.address.is_v4()) {
        out.emplace_back(entry.address, endpoint.port());
        break;
      }
    }
  }
  return out;
}

}  // namespace qz_stream::support_runtime
