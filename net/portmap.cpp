#include "net/portmap.hpp"

#include <algorithm>
#include <sstream>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "net/stunsock.hpp"
#include "net/upnp.hpp"

namespace qz_net::portmap {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string endpoint_text(const Endpoint& endpoint) {
  std::ostringstream out;
  out << endpoint;
  return out.str();
}

PortMapping PortMapping::start(const qz_base::RuntimeHandle& runtime, Endpoint media,
                               std::shared_ptr<Environment> env) {
  auto [publisher, rx] = mapping_channel();
  runtime.spawn("port-mapping", worker(media, std::move(publisher), std::move(env))).detach();
  return PortMapping(std::move(rx));
}

asio::awaitable<void> PortMapping::wait_any(std::vector<PortMapping> handles, qz_base::Duration budget,
                                            qz_base::Clock& clock) {
  for (const auto& h : handles) {
    if (h.current()) co_return;
  }
  if (handles.empty()) co_return;
  const auto deadline = clock.now() + budget;
  auto [tx, results] = qz_base::unbounded_channel<bool>();
  // The signals live as long as the last waiter, whose completion handler holds them.
  auto signals = std::make_shared<std::vector<asio::cancellation_signal>>(handles.size());
  auto ex = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < handles.size(); ++i) {
    auto waiter = [](MappingReceiver rx, qz_base::UnboundedSender<bool> tx) -> asio::awaitable<void> {
      bool got = false;
      try {
        got = co_await rx.wait_address();
      } catch (const std::exception&) {
      }
      (void)tx.send(got);
    };
    asio::co_spawn(ex, waiter(handles[i].rx_, tx),
                   asio::bind_cancellation_slot((*signals)[i].slot(), [signals](std::exception_ptr) {}));
  }
  tx = {};
  handles.clear();
  for (std::size_t left = signals->size(); left > 0; --left) {
    std::optional<bool> got;
    try {
      got = co_await qz_base::timeout_at(clock, deadline, results.recv());
    } catch (const qz_base::TimedOut&) {
      break;
    }
    if (got && *got) break;
  }
  for (auto& s : *signals) s.emit(asio::cancellation_type::all);
}

asio::awaitable<void> maintain_gateway_lease(const MappingPublisher& publisher, pcp::Lease lease,
                                             std::shared_ptr<Environment> env) {
  qz_base::Clock& clock = env->clock();
  const auto name = pcp::protocol_name(lease.protocol());
  Endpoint published = lease.grant().external;
  publisher.publish(published);
  qz_base::log::info("{} finite UDP mapping -> {}", name, endpoint_text(published));
  for (;;) {
    const auto delay = std::chrono::seconds(std::clamp<std::uint32_t>(lease.grant().lifetime / 2, 4, 60));
    if (co_await wait_or_closed(publisher, delay, clock)) break;

    const IpAddress any = lease.local().address().is_v4() ? IpAddress(AddressV4::any())
                                                          : IpAddress(boost::asio::ip::address_v6::any());
    std::optional<PreparedRoute> fresh;
    try {
      fresh = co_await env->prepare(Endpoint(any, lease.local().port()));
    } catch (const std::exception&) {
    }
    if (!fresh || !same_route(*fresh, PreparedRoute{lease.server(), lease.local()})) {
      qz_base::log::warn("default route changed; rediscovering port mapping");
      break;
    }
    std::string error;
    try {
      co_await lease.renew(clock);
    } catch (...) {
      error = error_text(std::current_exception());
    }
    if (!error.empty()) {
      qz_base::log::warn("{} renewal failed: {}", name, error);
      break;
    }
    if (lease.grant().external != published) {
      published = lease.grant().external;
      publisher.publish(published);
    }
  }
  publisher.publish(std::nullopt);
  co_await lease.remove(clock);
  qz_base::log::info("{} mapping released (finite lease also expires after {}s)", name, pcp::kRequestedLifetime);
}

// g++ 12 at -O2 takes this coroutine's frame for one made by the global operator new and warns that
// Asio's frame allocator frees it (a false positive of its inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<void> worker(Endpoint media, MappingPublisher publisher, std::shared_ptr<Environment> env) {
  qz_base::Clock& clock = env->clock();
  qz_base::Duration pause = kFirstPause;
  // The pause after a failed step: wait, then grow the next one. True when nobody listens.
  auto back_off = [&]() -> asio::awaitable<bool> {
    if (co_await wait_or_closed(publisher, pause, clock)) co_return true;
    pause = std::min<qz_base::Duration>(pause * 2, kLongestPause);
    co_return false;
  };

  for (;;) {
    if (publisher.is_closed()) break;

    std::string failure;
    bool timed_out = false;
    try {
      (void)co_await qz_base::timeout(clock, kRouteLimit, env->prepare(media));
    } catch (const qz_base::TimedOut&) {
      timed_out = true;
    } catch (...) {
      failure = error_text(std::current_exception());
    }
    if (timed_out || !failure.empty()) {
      if (timed_out) {
        qz_base::log::warn("port mapping route lookup timed out");
      } else {
        qz_base::log::warn("port mapping route unavailable: {}", failure);
      }
      if (co_await back_off()) break;
      continue;
    }
    bool published = false;

    if (media.address().is_v4()) {
      std::optional<Discovery> discovery;
      // Discovery's own waits (the SSDP reply window, the HTTP limits) end in the same TimedOut
      // as the limit around it; only the limit itself is reported as the discovery timing out.
      const auto limit_at = clock.now() + kDiscoveryLimit;
      try {
        discovery.emplace(co_await qz_base::timeout_at(clock, limit_at, gateway_route(media, env)));
      } catch (const qz_base::TimedOut&) {
        if (clock.now() >= limit_at) {
          qz_base::log::warn("UPnP discovery timed out");
        } else {
          qz_base::log::warn("UPnP discovery failed: {}", error_text(std::current_exception()));
        }
      } catch (...) {
        qz_base::log::warn("UPnP discovery failed: {}", error_text(std::current_exception()));
      }
      if (discovery) published = co_await maintain(publisher.clone(), std::move(*discovery), kUpnpCheckInterval, env);
      if (published) pause = kFirstPause;
    }

    if (publisher.is_closed()) break;
    std::optional<PreparedRoute> route;
    timed_out = false;
    failure.clear();
    try {
      route = co_await qz_base::timeout(clock, kRouteLimit, env->prepare(media));
    } catch (const qz_base::TimedOut&) {
      timed_out = true;
    } catch (...) {
      failure = error_text(std::current_exception());
    }
    if (!route) {
      if (timed_out) {
        qz_base::log::warn("port mapping route refresh timed out");
      } else {
        qz_base::log::warn("port mapping route changed or unavailable: {}", failure);
      }
      publisher.publish(std::nullopt);
      if (co_await back_off()) break;
      continue;
    }

    std::optional<pcp::Lease> lease;
    try {
      lease.emplace(co_await pcp::Lease::create(*route, clock));
    } catch (...) {
      failure = error_text(std::current_exception());
    }
    if (!lease) {
      if (publisher.is_closed()) break;
      qz_base::log::warn("automatic port mapping unavailable: {}", failure);
    } else {
      published = true;
      co_await maintain_gateway_lease(publisher, std::move(*lease), env);
    }

    if (publisher.is_closed()) break;
    publisher.publish(std::nullopt);
    if (published) pause = kFirstPause;
    if (co_await wait_or_closed(publisher, pause, clock)) break;
    if (!published) pause = std::min<qz_base::Duration>(pause * 2, kLongestPause);
  }
  publisher.publish(std::nullopt);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace qz_net::portmap
