// Authenticated rendezvous: proving a hole-punched UDP path before QUIC is tried.
//
// Both sides derive an authentication key and a session identifier from the punch grant's token
// and exchange 80-byte packets (magic, version, role, kind, session id, two 12-byte nonces and an
// HMAC-SHA256 over the rest) on their media sockets. The host (role 1) introduces itself to the
// viewer addresses it was given; the viewer (role 2) only answers. A path is proved when a peer
// echoes our own nonce from the exact address it was sent to; proved addresses are published to
// every session of the grant.
//
// Everything from the network is checked before any state changes: exact length, magic, version,
// reserved byte and kind first, then the session, the peer's role and address (an expected IP,
// port 1024 or above), the accepted-packet budget and the MAC (compared in constant time). Budgets
// bound each entry's work: 48 packets sent, 64 accepted, 4 paths, one reply per path per 100 ms.
//
// The registry lives in the media socket, under its rendezvous lock; every operation here is
// in-memory work done with that lock held, and datagrams are sent after it is released.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"

namespace qz_net::rendezvous {

using Endpoint = boost::asio::ip::udp::endpoint;
using IpAddress = boost::asio::ip::address;
using ByteView = std::span<const std::uint8_t>;
using SessionId = std::array<std::uint8_t, 16>;
using Nonce = std::array<std::uint8_t, 12>;
using Key = std::array<std::uint8_t, 32>;
using Packet = std::array<std::uint8_t, 80>;

inline constexpr std::array<std::uint8_t, 4> kMagic = {0x00, 'Q', 'Z', 'R'};
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::uint8_t kHostRole = 1;
inline constexpr std::uint8_t kViewerRole = 2;
enum Kind : std::uint8_t { kIntroduction = 1, kAnswer = 2, kConfirmation = 3 };

inline constexpr std::size_t kMaxEntries = 32;
inline constexpr std::size_t kMaxSessions = 4;
inline constexpr std::size_t kMaxPaths = 4;
inline constexpr std::size_t kMaxPeers = 4;
inline constexpr std::size_t kMaxTargets = 4;
inline constexpr std::uint64_t kMaxSent = 48;
inline constexpr std::uint64_t kMaxAccepted = 64;
inline constexpr std::chrono::milliseconds kReplyGap{100};
inline constexpr std::chrono::milliseconds kRoundPeriod{500};
inline constexpr int kRounds = 8;
inline constexpr std::chrono::seconds kMaxTimeToLive{5};
inline constexpr std::uint16_t kLowestPeerPort = 1024;

// HMAC-SHA256 (RFC 2104).
Key mac(ByteView key, ByteView message);
// 12 bytes from the crypto provider's secure generator; "secure randomness unavailable".
Nonce random_nonce();

struct Keys {
  Key auth;
  SessionId session;
};
// The 16 token bytes of a 32-digit hexadecimal grant token; "rendezvous token must be 128-bit
// hexadecimal".
std::array<std::uint8_t, 16> token_bytes(std::string_view token);
Keys derive(const std::array<std::uint8_t, 16>& token);

struct PathState {
  std::optional<qz_base::Instant> last_reply;
  Nonce nonce{};
  bool proved = false;
};

struct Entry {
  std::vector<IpAddress> expected;
  std::vector<Endpoint> targets;
  qz_base::Instant deadline;
  std::map<Endpoint, PathState> paths;
  qz_base::WatchSender<std::vector<Endpoint>> proved;
  Key auth{};
  std::uint64_t sent = 0;
  std::uint64_t accepted = 0;
  std::uint64_t sessions = 0;
  std::optional<qz_base::JoinHandle<void>> probe_task;
  std::uint8_t role = kHostRole;
};

// An 80-byte packet of `entry` for `session`.
Packet packet(const SessionId& session, const Entry& entry, std::uint8_t kind, const Nonce& sender,
              const Nonce& echoed);

class Registry {
 public:
  // The reply to a received datagram, or nothing (every failed check drops it silently).
  std::optional<Packet> receive(const Endpoint& source, ByteView datagram, qz_base::Instant now);
  // One round of introductions of the entry (`session`, `deadline`).
  std::vector<std::pair<Endpoint, Packet>> probes(const SessionId& session, qz_base::Instant deadline,
                                                  qz_base::Instant now);
  // Removes the entry only when its deadline is `deadline`.
  void remove(const SessionId& session, qz_base::Instant deadline);
  // Removes every entry whose deadline is at or before `now`.
  void expire(qz_base::Instant now);

  std::map<SessionId, Entry>& entries() { return entries_; }
  const std::map<SessionId, Entry>& entries() const { return entries_; }

 private:
  std::map<SessionId, Entry> entries_;
};

// What a rendezvous needs from its media socket: the registry under its lock, a direct send that
// never goes through a relay, the socket's clock and the runtime its tasks run on.
class Carrier {
 public:
  virtual ~Carrier() = default;
  virtual std::mutex& rendezvous_lock() = 0;
  virtual Registry& rendezvous_registry() = 0;
  virtual void send_direct(const Endpoint& to, ByteView bytes) = 0;
  virtual qz_base::Clock& clock() = 0;
  virtual qz_base::RuntimeHandle runtime() = 0;
};

// A caller's share of an armed rendezvous. Dropping the last share of a grant ends its entry.
class RendezvousSession {
 public:
  RendezvousSession(SessionId id, qz_base::WatchReceiver<std::vector<Endpoint>> proved,
                    std::shared_ptr<Carrier> carrier, qz_base::Instant deadline)
      : id_(id), proved_(std::move(proved)), carrier_(std::move(carrier)), deadline_(deadline) {}
  RendezvousSession(RendezvousSession&&) noexcept = default;
  RendezvousSession& operator=(RendezvousSession&&) = delete;
  RendezvousSession(const RendezvousSession&) = delete;
  ~RendezvousSession();

  // The proved peer addresses; empty once the deadline has passed.
  std::vector<Endpoint> candidates() const;
  bool expired() const;
  qz_base::Instant deadline() const { return deadline_; }
  const SessionId& id() const { return id_; }
  // For waiting on changes of the proved list.
  qz_base::WatchReceiver<std::vector<Endpoint>>& proved() { return proved_; }

 private:
  SessionId id_;
  qz_base::WatchReceiver<std::vector<Endpoint>> proved_;
  std::shared_ptr<Carrier> carrier_;
  qz_base::Instant deadline_;
};

// Whether an address may be offered to or accepted from a peer as a hole-punch candidate.
using PunchTest = bool (*)(const IpAddress&);
bool default_punch_test(const IpAddress& ip);

// Arms a rendezvous for one grant on `carrier` (see the header comment).
RendezvousSession start(const std::shared_ptr<Carrier>& carrier, std::string_view token, std::uint8_t role,
                        std::vector<IpAddress> expected, std::vector<Endpoint> targets, qz_base::Duration ttl,
                        bool require_public, PunchTest punch = default_punch_test);

// A Carrier over a plain UDP socket: its receive loop hands every datagram that starts with the
// magic to the registry and sends the reply back. The media socket does the same on its own
// receive path.
class UdpCarrier final : public Carrier, public std::enable_shared_from_this<UdpCarrier> {
 public:
  static std::shared_ptr<UdpCarrier> open(const qz_base::RuntimeHandle& runtime, boost::asio::ip::udp::socket socket,
                                          qz_base::Clock& clock);
  ~UdpCarrier() override;

  std::mutex& rendezvous_lock() override { return lock_; }
  Registry& rendezvous_registry() override { return registry_; }
  void send_direct(const Endpoint& to, ByteView bytes) override;
  qz_base::Clock& clock() override { return *clock_; }
  qz_base::RuntimeHandle runtime() override { return runtime_; }
  Endpoint local_endpoint() const;
  // Stops the receive loop.
  void close();

 private:
  UdpCarrier(const qz_base::RuntimeHandle& runtime, boost::asio::ip::udp::socket socket, qz_base::Clock& clock);
  static boost::asio::awaitable<void> receive_loop(std::weak_ptr<UdpCarrier> self,
                                                   std::shared_ptr<boost::asio::ip::udp::socket> socket);

  qz_base::RuntimeHandle runtime_;
  std::shared_ptr<boost::asio::ip::udp::socket> socket_;
  qz_base::Clock* clock_;
  std::mutex lock_;
  Registry registry_;
  std::optional<qz_base::JoinHandle<void>> loop_;
};

}  // namespace qz_net::rendezvous
