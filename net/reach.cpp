#include "net/reach.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/error.hpp"

namespace qz_net {

namespace asio = boost::asio;
using asio::ip::udp;

std::tuple<quic::Endpoint, stunsock::Reflexive, std::optional<stunsock::TurnHandle>> host_endpoint_with_turn_mode(
    const qz_base::RuntimeHandle& runtime, const udp::endpoint& bind_address, const Identity& identity,
    std::optional<std::string> stun_server, std::optional<turn::TurnConfig> turn, bool defer_stun,
    qz_base::Clock& clock) {
  ensure_crypto_provider();
  if (defer_stun && turn) qz_base::fail("deferred STUN does not change TURN startup");
  const bool want_turn = turn.has_value();
  stunsock::Bound bound =
      stunsock::bind_with_turn_to_mode(runtime, bind_address, std::move(stun_server), std::move(turn), defer_stun, clock);
  std::optional<stunsock::TurnHandle> relay;
  if (want_turn && bound.turn.current()) relay.emplace(bound.turn);
  try {
    auto server = identity.server_config(transport_config());
    auto endpoint = quic::Endpoint::open(stunsock::StunSocket::for_endpoint(bound.socket), std::move(server));
    return {std::move(endpoint), std::move(bound.reflexive), std::move(relay)};
  } catch (...) {
    bound.socket->close();
    throw;
  }
}

std::tuple<quic::Endpoint, stunsock::Reflexive, std::optional<stunsock::TurnHandle>> host_endpoint_with_turn(
    const qz_base::RuntimeHandle& runtime, const udp::endpoint& bind_address, const Identity& identity,
    std::optional<std::string> stun_server, std::optional<turn::TurnConfig> turn, qz_base::Clock& clock) {
  return host_endpoint_with_turn_mode(runtime, bind_address, identity, std::move(stun_server), std::move(turn), false,
                                      clock);
}

}  // namespace qz_net

namespace qz_net::reach {

namespace asio = boost::asio;
using asio::ip::udp;

std::atomic<std::uint64_t> NEXT_RELAY_ID{1};

namespace detail {

RelaySlot::RelaySlot() : changes(qz_base::watch_channel<std::uint64_t>(0).first) {}

void RelaySlot::notify() {
  std::uint64_t v;
  {
    std::unique_lock lock(mutex);
    v = ++version;
  }
  changes.send(v);
}

}  // namespace detail

// Every endpoint of the set has one accept pump. Each attempt's handshake runs in a task of its
// own, side by side with the others (the endpoint bounds how many run at once), so an attempt
// that never finishes costs its own slot until its time-out and nobody waits for it. Attempts
// whose handshake completed go into one queue, bounded like the endpoint's handshakes, that every
// accept call takes from, oldest first; when it is full the newest attempt is closed. Nothing
// handed out is lost when a waiting accept is abandoned (the queue keeps it), and each attempt
// goes to exactly one caller.
struct AcceptHub {
  static constexpr std::size_t kWaiting = 64;
  static constexpr std::uint64_t kFullCode = 2;
  static constexpr std::string_view kFullReason = "too many connections waiting";

  struct Item {
    quic::Connection connection;
    bool via_relay = false;
  };
  // The hub keeps an executor, not the runtime: a runtime handle here would keep the runtime
  // alive from inside its own pending work.
  explicit AcceptHub(const qz_base::RuntimeHandle& rt) : executor(rt.executor()) {
    auto [tx, rx] = qz_base::bounded_channel<Item>(kWaiting);
    sender.emplace(std::move(tx));
    receiver = std::make_shared<qz_base::Receiver<Item>>(std::move(rx));
  }

  // Starts the pump of `endpoint`. False when the set accepts nothing any more.
  bool start(quic::Endpoint endpoint, bool via_relay) {
    std::optional<qz_base::Sender<Item>> tx;
    {
      std::lock_guard lock(mutex);
      if (!sender) return false;
      tx.emplace(*sender);
      ++pumps;
    }
    asio::co_spawn(executor, pump(this_ptr(), std::move(endpoint), std::move(*tx), via_relay), asio::detached);
    return true;
  }

  static asio::awaitable<void> pump(std::shared_ptr<AcceptHub> hub, quic::Endpoint endpoint,
                                    qz_base::Sender<Item> tx, bool via_relay) {
    try {
      for (;;) {
        std::optional<quic::Connection> next = co_await endpoint.accept();
        if (!next) break;
        asio::co_spawn(hub->executor, handshake(hub, std::move(*next), tx, via_relay), asio::detached);
      }
    } catch (const std::exception&) {
      // A closed endpoint (or a stopping runtime) ends its pump; the queue is unaffected.
    }
    hub->pump_ended();
  }

  static asio::awaitable<void> handshake(std::shared_ptr<AcceptHub> hub, quic::Connection connection,
                                         qz_base::Sender<Item> tx, bool via_relay) {
    try {
      co_await connection.handshake();
    } catch (const quic::ConnectionError& e) {
      hub->failed(e);
      co_return;
    } catch (const std::exception&) {
      co_return;  // the runtime is stopping
    }
    auto queued = tx.try_send(Item{connection, via_relay});
    if (queued.status == qz_base::SendStatus::Full) connection.close(kFullCode, kFullReason);
  }

  void failed(const quic::ConnectionError& e) {
    std::function<void(const quic::ConnectionError&)> report;
    {
      std::lock_guard lock(mutex);
      report = on_failure;
    }
    if (report) report(e);
  }

  void pump_ended() {
    std::optional<qz_base::Sender<Item>> last;
    std::lock_guard lock(mutex);
    // When no endpoint is left to feed it, the queue ends once drained (and once the handshakes
    // still running have ended): accept returns none.
    if (--pumps == 0) last = std::move(sender), sender.reset();
  }

  std::shared_ptr<AcceptHub> this_ptr() { return self.lock(); }

  asio::any_io_executor executor;
  std::mutex mutex;
  std::optional<qz_base::Sender<Item>> sender;
  std::size_t pumps = 0;
  std::function<void(const quic::ConnectionError&)> on_failure;
  std::shared_ptr<qz_base::Receiver<Item>> receiver;
  std::weak_ptr<AcceptHub> self;
};

namespace {

bool special_v4(const asio::ip::address_v4& a) {
  const auto b = a.to_bytes();
  if (b[0] == 192 && b[1] == 0) return true;                  // 192.0.0.0/16
  if (b[0] == 192 && b[1] == 88 && b[2] == 99) return true;   // 192.88.99.0/24
  return false;
}

}  // namespace

bool defer_v6_stun(bool have_stun_server, const std::optional<udp::endpoint>& v4_public) {
  if (!have_stun_server || !v4_public) return false;
  const auto ip = v4_public->address();
  if (!ip.is_v4() || v4_public->port() == 0) return false;
  if (!stunsock::is_public_ip(ip)) return false;
  return !special_v4(ip.to_v4());
}

HostUdpRelayLease& HostUdpRelayLease::operator=(HostUdpRelayLease&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = std::move(other.slot_);
    id_ = other.id_;
  }
  return *this;
}

void HostUdpRelayLease::release() noexcept {
  auto slot = std::move(slot_);
  slot_.reset();
  if (!slot) return;
  std::optional<quic::Endpoint> withdrawn;
  {
    std::unique_lock lock(slot->mutex);
    if (!slot->current || slot->current->first != id_) return;
    withdrawn = std::move(slot->current->second);
    slot->current.reset();
  }
  try {
    withdrawn->close(3, "support relay stopped");
  } catch (...) {
  }
  slot->notify();
}

HostEndpoints::Bound HostEndpoints::bind(const qz_base::RuntimeHandle& runtime, std::uint16_t port,
                                         const Identity& identity, std::optional<std::string> stun_server,
                                         std::optional<turn::TurnConfig> turn, qz_base::Clock& clock) {
  return bind_on(runtime, udp::endpoint(asio::ip::address_v4::any(), port), asio::ip::address_v6::any(), identity,
                 std::move(stun_server), std::move(turn), clock);
}

HostEndpoints::Bound HostEndpoints::bind_on(const qz_base::RuntimeHandle& runtime, const udp::endpoint& v4,
                                            std::optional<asio::ip::address_v6> v6, const Identity& identity,
                                            std::optional<std::string> stun_server,
                                            std::optional<turn::TurnConfig> turn, qz_base::Clock& clock) {
  auto [ep4, reflexive4, relay] = host_endpoint_with_turn(runtime, v4, identity, stun_server, std::move(turn), clock);
  udp::endpoint local4;
  try {
    local4 = ep4.local_address();
  } catch (...) {
    ep4.close(0, "");
    throw;
  }
  const std::uint16_t media_port = local4.port();

  std::vector<stunsock::Reflexive> trackers;
  trackers.push_back(reflexive4);
  std::optional<quic::Endpoint> ep6;
  if (v6) {
    const bool defer = defer_v6_stun(stun_server.has_value(), trackers.front().current());
    try {
      auto built = host_endpoint_with_turn_mode(runtime, udp::endpoint(*v6, media_port), identity, stun_server,
                                                std::nullopt, defer, clock);
      ep6 = std::move(std::get<0>(built));
      trackers.push_back(std::move(std::get<1>(built)));
      qz_base::log::info(fmt::format("IPv6 media listening on [::]:{}", media_port));
    } catch (const qz_base::Error& e) {
      qz_base::log::warn(fmt::format("IPv6 media unavailable: {}", e.chain()));
    } catch (const std::exception& e) {
      qz_base::log::warn(fmt::format("IPv6 media unavailable: {}", e.what()));
    }
  }

  auto slot = std::make_shared<detail::RelaySlot>();
  slot->hub = std::make_shared<AcceptHub>(runtime);
  slot->hub->self = slot->hub;
  slot->hub->start(ep4, false);
  if (ep6) slot->hub->start(*ep6, false);
  // g++ 12 at -O2 takes the moved-from optional's handle for uninitialised here (a known false
  // warning about std::optional of a type holding a shared_ptr).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  HostEndpoints endpoints(std::move(ep4), std::move(ep6), slot);
  return Bound{std::move(trackers), std::move(endpoints), std::move(relay)};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
}

namespace {

// The waits copy what they need, so a temporary handle may start them.
asio::awaitable<std::optional<ScopedAttempt>> accept_from(std::shared_ptr<qz_base::Receiver<AcceptHub::Item>> receiver) {
  for (;;) {
    std::optional<AcceptHub::Item> item = co_await receiver->recv();
    if (!item) co_return std::nullopt;
    // An attempt queued before its endpoint closed is no attempt any more.
    if (item->connection.close_reason()) continue;
    co_return ScopedAttempt{std::move(item->connection), item->via_relay};
  }
}

asio::awaitable<std::optional<quic::Connection>> accept_plain(std::shared_ptr<qz_base::Receiver<AcceptHub::Item>> receiver) {
  std::optional<ScopedAttempt> got = co_await accept_from(std::move(receiver));
  if (!got) co_return std::nullopt;
  co_return std::move(got->connection);
}

}  // namespace

asio::awaitable<std::optional<ScopedAttempt>> HostEndpoints::accept_scoped() const {
  return accept_from(slot_->hub->receiver);
}

asio::awaitable<std::optional<quic::Connection>> HostEndpoints::accept() const {
  return accept_plain(slot_->hub->receiver);
}

std::vector<udp::endpoint> HostEndpoints::local_addrs() const {
  std::vector<udp::endpoint> out;
  try {
    out.push_back(v4_.local_address());
  } catch (...) {
  }
  if (v6_) {
    try {
      out.push_back(v6_->local_address());
    } catch (...) {
    }
  }
  return out;
}

void HostEndpoints::on_handshake_failure(std::function<void(const quic::ConnectionError&)> report) const {
  std::lock_guard lock(slot_->hub->mutex);
  slot_->hub->on_failure = std::move(report);
}

std::uint16_t HostEndpoints::media_port() const {
  auto addrs = local_addrs();
  if (addrs.empty()) qz_base::fail("the media endpoints have no local address");
  return addrs.front().port();
}

void HostEndpoints::close(std::uint64_t code, std::string_view reason) const {
  v4_.close(code, reason);
  if (v6_) v6_->close(code, reason);
  if (auto relay = relay_endpoint()) relay->second.close(code, reason);
  // Attempts nobody took are dropped now, while their endpoints still run.
  for (;;) {
    auto r = slot_->hub->receiver->try_recv();
    if (r.status != qz_base::RecvStatus::Value) break;
  }
}

namespace {
asio::awaitable<void> idle_all(std::vector<quic::Endpoint> all) {
  for (const auto& e : all) co_await e.wait_idle();
}
}  // namespace

asio::awaitable<void> HostEndpoints::wait_idle() const {
  std::vector<quic::Endpoint> all{v4_};
  if (v6_) all.push_back(*v6_);
  if (auto relay = relay_endpoint()) all.push_back(relay->second);
  return idle_all(std::move(all));
}

HostUdpRelayLease HostEndpoints::install_udp_relay_endpoint(quic::Endpoint endpoint) const {
  const std::uint64_t id = NEXT_RELAY_ID.fetch_add(1);
  std::optional<quic::Endpoint> previous;
  {
    std::unique_lock lock(slot_->mutex);
    if (slot_->current) previous = std::move(slot_->current->second);
    slot_->current.emplace(id, endpoint);
  }
  slot_->hub->start(endpoint, true);
  slot_->notify();
  if (previous) previous->close(3, "support relay replaced");
  return HostUdpRelayLease(slot_, id);
}

std::optional<std::pair<std::uint64_t, quic::Endpoint>> HostEndpoints::relay_endpoint() const {
  std::shared_lock lock(slot_->mutex);
  return slot_->current;
}

}  // namespace qz_net::reach
