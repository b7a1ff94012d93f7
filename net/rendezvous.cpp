#include "net/rendezvous.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/parse.hpp"
#include "net/stunsock.hpp"

namespace qz_net::rendezvous {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Both sides use these; 36 and 29 ASCII bytes.
constexpr std::string_view kAuthLabel = "quenzel rendezvous authentication v1";
constexpr std::string_view kSessionLabel = "quenzel rendezvous session v1";
static_assert(kAuthLabel.size() == 36 && kSessionLabel.size() == 29);

ByteView bytes_of(std::string_view s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

std::string endpoint_text(const Endpoint& e) {
  if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}

bool same_ip(const IpAddress& a, const IpAddress& b) {
  if (a.is_v4() != b.is_v4()) return false;
  if (a.is_v4()) return a.to_v4() == b.to_v4();
  return a.to_v6().to_bytes() == b.to_v6().to_bytes();
}

bool expected_ip(const std::vector<IpAddress>& list, const IpAddress& ip) {
  return std::any_of(list.begin(), list.end(), [&](const IpAddress& e) { return same_ip(e, ip); });
}

}  // namespace

Key mac(ByteView key, ByteView message) {
  Key out{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), out.data(),
           &len) == nullptr ||
      len != out.size()) {
    throw qz_base::Error("HMAC-SHA256 failed");
  }
  return out;
}

Nonce random_nonce() {
  Nonce n{};
  if (RAND_bytes(n.data(), static_cast<int>(n.size())) != 1) throw qz_base::Error("secure randomness unavailable");
  return n;
}

std::array<std::uint8_t, 16> token_bytes(std::string_view token) {
  std::array<std::uint8_t, 16> out{};
  if (token.size() != 2 * out.size()) throw qz_base::Error("rendezvous token must be 128-bit hexadecimal");
  try {
    qz_base::parse_hex_into(token, out);
  } catch (const qz_base::ParseIntError&) {
    throw qz_base::Error("rendezvous token must be 128-bit hexadecimal");
  }
  return out;
}

Keys derive(const std::array<std::uint8_t, 16>& token) {
  Keys k;
  k.auth = mac(token, bytes_of(kAuthLabel));
  const auto session = mac(token, bytes_of(kSessionLabel));
  std::copy_n(session.begin(), 16, k.session.begin());
  return k;
}

Packet packet(const SessionId& session, const Entry& entry, std::uint8_t kind, const Nonce& sender,
              const Nonce& echoed) {
  Packet p{};
  std::copy(kMagic.begin(), kMagic.end(), p.begin());
  p[4] = kVersion;
  p[5] = entry.role;
  p[6] = kind;
  p[7] = 0;
  std::copy(session.begin(), session.end(), p.begin() + 8);
  std::copy(sender.begin(), sender.end(), p.begin() + 24);
  std::copy(echoed.begin(), echoed.end(), p.begin() + 36);
  const auto tag = mac(entry.auth, ByteView(p.data(), 48));
  std::copy(tag.begin(), tag.end(), p.begin() + 48);
  return p;
}

// ---------------------------------------------------------------------------------------------
// Registry

void Registry::expire(qz_base::Instant now) {
  std::erase_if(entries_, [now](const auto& item) { return item.second.deadline <= now; });
}

std::optional<Packet> Registry::receive(const Endpoint& source, ByteView d, qz_base::Instant now) {
  // Cheap checks first: nothing is looked up or hashed for a malformed datagram.
  if (d.size() != 80 || !std::equal(kMagic.begin(), kMagic.end(), d.begin()) || d[4] != kVersion || d[7] != 0 ||
      d[6] < kIntroduction || d[6] > kConfirmation) {
    return std::nullopt;
  }
  expire(now);
  SessionId id;
  std::copy_n(d.begin() + 8, 16, id.begin());
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  Entry& entry = it->second;
  const std::uint8_t peer_role = entry.role == kHostRole ? kViewerRole : kHostRole;
  if (d[5] != peer_role) return std::nullopt;
  if (!expected_ip(entry.expected, source.address()) || source.port() < kLowestPeerPort) return std::nullopt;
  if (entry.accepted >= kMaxAccepted) return std::nullopt;
  const auto tag = mac(entry.auth, d.first(48));
  if (CRYPTO_memcmp(tag.data(), d.data() + 48, 32) != 0) return std::nullopt;

  Nonce n1, n2;
  std::copy_n(d.begin() + 24, 12, n1.begin());
  std::copy_n(d.begin() + 36, 12, n2.begin());
  const std::uint8_t kind = d[6];

  auto path = entry.paths.find(source);
  std::uint8_t reply_kind;
  if (path == entry.paths.end()) {
    if (kind != kIntroduction || entry.paths.size() >= kMaxPaths) return std::nullopt;
    PathState fresh;
    try {
      fresh.nonce = random_nonce();
    } catch (const qz_base::Error&) {
      return std::nullopt;
    }
    qz_base::log::info("direct rendezvous: authenticated introduction from {}", endpoint_text(source));
    path = entry.paths.emplace(source, fresh).first;
    ++entry.accepted;
    reply_kind = kAnswer;
  } else if (kind == kIntroduction) {
    ++entry.accepted;
    reply_kind = kAnswer;
  } else {
    if (n2 != path->second.nonce) return std::nullopt;
    ++entry.accepted;
    if (!path->second.proved) {
      path->second.proved = true;
      qz_base::log::info("direct rendezvous: return path proved for {}", endpoint_text(source));
      auto list = entry.proved.get();
      list.push_back(source);
      entry.proved.send(std::move(list));
    }
    if (kind == kConfirmation) return std::nullopt;
    reply_kind = kConfirmation;
  }

  if (entry.sent >= kMaxSent) return std::nullopt;
  auto& state = path->second;
  if (state.last_reply && now - *state.last_reply < kReplyGap) return std::nullopt;
  state.last_reply = now;
  ++entry.sent;
  return packet(id, entry, reply_kind, state.nonce, n1);
}

std::vector<std::pair<Endpoint, Packet>> Registry::probes(const SessionId& session, qz_base::Instant deadline,
                                                          qz_base::Instant now) {
  expire(now);
  std::vector<std::pair<Endpoint, Packet>> out;
  auto it = entries_.find(session);
  if (it == entries_.end() || it->second.deadline != deadline) return out;
  Entry& entry = it->second;
  for (const auto& target : entry.targets) {
    if (entry.sent >= kMaxSent) break;
    auto path = entry.paths.find(target);
    if (path == entry.paths.end()) continue;
    ++entry.sent;
    out.emplace_back(target, packet(session, entry, kIntroduction, path->second.nonce, Nonce{}));
  }
  return out;
}

void Registry::remove(const SessionId& session, qz_base::Instant deadline) {
  auto it = entries_.find(session);
  if (it != entries_.end() && it->second.deadline == deadline) entries_.erase(it);
}

// ---------------------------------------------------------------------------------------------
// Arming and sessions

bool default_punch_test(const IpAddress& ip) { return stunsock::is_punch_ip(ip); }

namespace {

asio::awaitable<void> probe_task(SessionId id, qz_base::Instant deadline, std::weak_ptr<Carrier> weak) {
  qz_base::Clock* clock;
  {
    auto carrier = weak.lock();
    if (!carrier) co_return;
    clock = &carrier->clock();
  }
  qz_base::Ticker ticker(*clock, kRoundPeriod);
  for (int round = 0; round < kRounds; ++round) {
    auto tick = co_await (ticker.tick() || qz_base::sleep_until(*clock, deadline));
    if (tick.index() == 1) break;
    auto carrier = weak.lock();
    if (!carrier) co_return;
    std::vector<std::pair<Endpoint, Packet>> intros;
    {
      std::lock_guard lock(carrier->rendezvous_lock());
      intros = carrier->rendezvous_registry().probes(id, deadline, clock->now());
    }
    for (const auto& [to, p] : intros) carrier->send_direct(to, p);
  }
  co_await qz_base::sleep_until(*clock, deadline);
  auto carrier = weak.lock();
  if (!carrier) co_return;
  std::lock_guard lock(carrier->rendezvous_lock());
  carrier->rendezvous_registry().remove(id, deadline);
}

}  // namespace

RendezvousSession start(const std::shared_ptr<Carrier>& carrier, std::string_view token, std::uint8_t role,
                        std::vector<IpAddress> expected, std::vector<Endpoint> targets, qz_base::Duration ttl,
                        bool require_public, PunchTest punch) {
  if (ttl <= qz_base::Duration::zero() || ttl > kMaxTimeToLive || targets.size() > kMaxTargets ||
      expected.size() > kMaxPeers) {
    throw qz_base::Error("invalid rendezvous bounds");
  }
  if (expected.empty()) throw qz_base::Error("rendezvous requires expected public peer IPs");
  if (require_public && !std::all_of(expected.begin(), expected.end(), punch)) {
    throw qz_base::Error("rendezvous requires expected public peer IPs");
  }
  for (const auto& t : targets) {
    if (!expected_ip(expected, t.address()) || t.port() < kLowestPeerPort) {
      throw qz_base::Error("rendezvous target outside permitted peer addresses");
    }
  }
  const auto keys = derive(token_bytes(token));
  // Taken before anything is registered, so that a carrier without a runtime adds nothing.
  const qz_base::RuntimeHandle runtime = carrier->runtime();
  qz_base::Clock& clock = carrier->clock();
  const auto deadline = clock.now() + ttl;
  auto [publisher, receiver] = qz_base::watch_channel<std::vector<Endpoint>>({});
  std::map<Endpoint, PathState> prepared;
  for (const auto& t : targets) {
    PathState s;
    s.nonce = random_nonce();
    prepared.emplace(t, s);
  }

  std::optional<Entry> dropped;  // expired entries go after the lock is released
  {
    std::lock_guard lock(carrier->rendezvous_lock());
    Registry& registry = carrier->rendezvous_registry();
    registry.expire(clock.now());
    auto it = registry.entries().find(keys.session);
    if (it != registry.entries().end()) {
      Entry& entry = it->second;
      const bool within = std::all_of(expected.begin(), expected.end(),
                                      [&](const IpAddress& ip) { return expected_ip(entry.expected, ip); });
      if (entry.sessions >= kMaxSessions || entry.role != role || !within) {
        throw qz_base::Error("rendezvous grant scope mismatch");
      }
      std::size_t fresh = 0;
      for (const auto& item : prepared) fresh += entry.paths.count(item.first) == 0;
      if (fresh + entry.paths.size() > kMaxPaths) throw qz_base::Error("rendezvous path limit");
      for (const auto& item : prepared) entry.paths.emplace(item.first, item.second);
      for (const auto& t : targets) {
        if (std::find(entry.targets.begin(), entry.targets.end(), t) == entry.targets.end()) entry.targets.push_back(t);
      }
      ++entry.sessions;
      return RendezvousSession(keys.session, entry.proved.subscribe(), carrier, entry.deadline);
    }
    if (registry.entries().size() >= kMaxEntries) throw qz_base::Error("rendezvous session limit");
    Entry entry;
    entry.expected = std::move(expected);
    entry.targets = targets;
    entry.deadline = deadline;
    entry.paths = std::move(prepared);
    entry.proved = std::move(publisher);
    entry.auth = keys.auth;
    entry.sessions = 1;
    entry.role = role;
    registry.entries().emplace(keys.session, std::move(entry));
  }
  RendezvousSession session(keys.session, std::move(receiver), carrier, deadline);
  auto task = runtime.spawn("rendezvous-probe", probe_task(keys.session, deadline, carrier));
  {
    std::lock_guard lock(carrier->rendezvous_lock());
    auto it = carrier->rendezvous_registry().entries().find(keys.session);
    if (it != carrier->rendezvous_registry().entries().end() && it->second.deadline == deadline) {
      it->second.probe_task = std::move(task);
    }
  }
  return session;
}

RendezvousSession::~RendezvousSession() {
  if (!carrier_) return;
  std::optional<Entry> gone;
  {
    std::lock_guard lock(carrier_->rendezvous_lock());
    auto& entries = carrier_->rendezvous_registry().entries();
    auto it = entries.find(id_);
    if (it == entries.end() || it->second.deadline != deadline_) return;
    if (--it->second.sessions == 0) {
      if (it->second.probe_task) it->second.probe_task->abort();
      gone.emplace(std::move(it->second));
      entries.erase(it);
    }
  }
  // The entry (its publisher and task handle) goes after the lock is released.
}

std::vector<Endpoint> RendezvousSession::candidates() const {
  if (expired()) return {};
  return proved_.get();
}

bool RendezvousSession::expired() const { return carrier_->clock().now() >= deadline_; }

// ---------------------------------------------------------------------------------------------
// UdpCarrier

UdpCarrier::UdpCarrier(const qz_base::RuntimeHandle& runtime, asio::ip::udp::socket socket, qz_base::Clock& clock)
    : runtime_(runtime), socket_(std::make_shared<asio::ip::udp::socket>(std::move(socket))), clock_(&clock) {}

std::shared_ptr<UdpCarrier> UdpCarrier::open(const qz_base::RuntimeHandle& runtime, asio::ip::udp::socket socket,
                                             qz_base::Clock& clock) {
  auto carrier = std::shared_ptr<UdpCarrier>(new UdpCarrier(runtime, std::move(socket), clock));
  carrier->loop_.emplace(runtime.spawn("rendezvous-recv", receive_loop(carrier, carrier->socket_)));
  return carrier;
}

UdpCarrier::~UdpCarrier() { close(); }

void UdpCarrier::close() {
  if (loop_) loop_->abort();
}

Endpoint UdpCarrier::local_endpoint() const { return socket_->local_endpoint(); }

void UdpCarrier::send_direct(const Endpoint& to, ByteView bytes) {
  boost::system::error_code ignored;
  socket_->send_to(asio::buffer(bytes.data(), bytes.size()), to, 0, ignored);
}

asio::awaitable<void> UdpCarrier::receive_loop(std::weak_ptr<UdpCarrier> weak,
                                               std::shared_ptr<asio::ip::udp::socket> socket) {
  std::array<std::uint8_t, 2048> buffer;
  for (;;) {
    Endpoint from;
    const std::size_t n = co_await socket->async_receive_from(asio::buffer(buffer), from, asio::use_awaitable);
    auto self = weak.lock();
    if (!self) co_return;
    if (n < 4 || !std::equal(kMagic.begin(), kMagic.end(), buffer.begin())) continue;
    std::optional<Packet> reply;
    {
      std::lock_guard lock(self->lock_);
      reply = self->registry_.receive(from, ByteView(buffer.data(), n), self->clock_->now());
    }
    if (reply) self->send_direct(from, *reply);
  }
}

}  // namespace qz_net::rendezvous
