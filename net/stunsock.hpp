// The shared media UDP socket and its binder.
//
// StunSocket is the UDP socket under every media QUIC endpoint. QUIC packets, STUN Binding
// replies, TURN replies and indications and authenticated rendezvous packets share its one port:
// on the way in it takes every rendezvous and STUN/TURN datagram out of what it hands to QUIC
// (and unwraps QUIC packets that arrive through the TURN relay as Data indications); on the way
// out it wraps packets for peers that reach it through the relay into Send indications. The
// socket's rendezvous registry answers rendezvous packets inline, straight to their source.
//
// bind_with_turn_to_mode binds the socket, learns its public address with STUN and allocates a
// TURN relay while the socket is still blocking and private to it, then wraps it for the QUIC
// endpoint and starts the refresher, which keeps the public address, the relay and its
// permissions alive. It hands out Reflexive (the public address) and TurnHandle (the relayed
// address, peer permissions, fresh credentials). The refresher ends once nobody holds either.
//
// What is believed: STUN and TURN replies only from the server they were sent to; success
// responses to authenticated requests only with a valid MESSAGE-INTEGRITY; Data indications only
// from the relay server and only for peers that were permitted (or already reached us that way).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "net/quic/socket.hpp"
#include "net/rendezvous.hpp"
#include "net/stun.hpp"
#include "net/turn.hpp"

namespace qz_net::stunsock {

using Endpoint = boost::asio::ip::udp::endpoint;
using IpAddress = boost::asio::ip::address;
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// A public socket address as STUN reported it, and the local IP the reply arrived on when the
// runtime told it (this socket does not ask for it, so it stays absent).
struct ReflexiveObservation {
  Endpoint addr;
  std::optional<IpAddress> local_ip;
  bool operator==(const ReflexiveObservation&) const = default;
};

// Credentials and the current challenge of the relay allocation. The password is wiped when the
// value is released.
struct TurnRefresh {
  std::string username;
  std::string credential;
  std::string realm;
  std::string nonce;

  TurnRefresh() = default;
  TurnRefresh(std::string username, std::string credential, std::string realm, std::string nonce);
  TurnRefresh(const TurnRefresh&) = default;
  TurnRefresh(TurnRefresh&&) noexcept = default;
  TurnRefresh& operator=(const TurnRefresh&) = default;
  TurnRefresh& operator=(TurnRefresh&&) noexcept = default;
  ~TurnRefresh();
};

// One STUN/TURN datagram handed to the refresher.
struct StunReply {
  Endpoint source;
  std::optional<IpAddress> local_ip;
  Bytes bytes;
};

// Where fresh relay settings come from when the allocation must be authenticated anew. Called on
// a blocking worker thread.
using CredentialSource = std::shared_ptr<const std::function<std::optional<turn::TurnConfig>()>>;

inline constexpr std::size_t kReplyCapacity = 64;
// A Data indication from a peer whose permission is older than this is not delivered (unless
// the peer already reached us through the relay).
inline constexpr std::chrono::seconds kPermissionLifetime{300};
// A CreatePermission for an IP is not repeated within this.
inline constexpr std::chrono::seconds kPermissionResend{60};

// Whether an address is publicly routable (worth a TURN permission or an announcement).
bool is_public_ip(const IpAddress& ip);
// Whether an address may be offered to, or accepted from, a peer as a hole-punch candidate.
bool is_punch_ip(const IpAddress& ip);

class StunSocket final : public quic::DatagramSocket, public rendezvous::Carrier {
 public:
  // Made by the binder. `inner` is open, bound and non-blocking, on a strand. `runtime` runs the
  // rendezvous probe tasks; without it arming a rendezvous on this socket fails.
  StunSocket(boost::asio::ip::udp::socket inner, std::optional<Endpoint> turn_target,
             qz_base::Sender<StunReply> replies, std::optional<TurnRefresh> turn_refresh, qz_base::Clock& clock,
             std::optional<qz_base::RuntimeHandle> runtime = std::nullopt);
  ~StunSocket() override;
  StunSocket(const StunSocket&) = delete;
  StunSocket& operator=(const StunSocket&) = delete;

  // The QUIC endpoint takes its socket by unique ownership; this one stays shared with the
  // handles and the refresher, so the endpoint gets a forwarder that holds a reference.
  static std::unique_ptr<quic::DatagramSocket> for_endpoint(std::shared_ptr<StunSocket> socket);

  // quic::DatagramSocket.
  boost::asio::any_io_executor get_executor() override;
  Endpoint local_endpoint() const override;
  std::size_t try_receive(std::span<quic::RecvSlot> slots) override;
  void async_wait_receive(std::function<void(boost::system::error_code)> handler) override;
  std::size_t try_send(std::span<const quic::SendItem> items) override;
  void async_wait_send(std::function<void(boost::system::error_code)> handler) override;
  // Stops receiving and sending for the endpoint. The descriptor itself stays open until the
  // last holder (handles, refresher) lets go, so its number is never reused under them.
  void close() override;

  // Most datagrams per transmit: 1 while a relay is held (each is wrapped whole).
  std::size_t max_transmit_segments() const;

  // Sends a CreatePermission for `peer` to the relay server unless there is no relay, no
  // credentials, or one was sent less than 60 s ago. True when sent; throws the send's IoError.
  bool create_permission(const IpAddress& peer);
  // create_permission for every recorded IP; send errors are printed and skipped.
  void refresh_permissions();
  // One datagram straight through the socket (no relay wrapping).
  boost::system::error_code send_to(const Endpoint& to, ByteView bytes);

  const std::optional<Endpoint>& turn_target() const { return turn_target_; }
  // "StunSocket { inner: ..., turn_target: ..., .. }"
  std::string describe() const;

  // The refresher's side.
  void set_stun_server(std::optional<Endpoint> server);
  std::optional<Endpoint> stun_server() const;
  std::optional<TurnRefresh> turn_refresh() const;
  void set_turn_refresh(std::optional<TurnRefresh> value);
  // A new realm and nonce for the current credentials (when any are held).
  void update_challenge(const std::string& realm, const std::string& nonce);
  void set_credential_source(CredentialSource source);
  CredentialSource credential_source() const;
  std::vector<Endpoint> relayed_peers() const;
  // The recorded permission IPs; the record is emptied.
  std::vector<IpAddress> take_permissions();
  // A datagram to the relay server, from the socket that holds the allocation.
  boost::system::error_code send_to_relay_server(ByteView bytes);
  // Moves all relay traffic to `socket` (open, bound, non-blocking, on this socket's executor):
  // used when the allocation had to be made from a fresh local port.
  void use_relay_socket(std::shared_ptr<boost::asio::ip::udp::socket> socket);
  // Waits until the media socket takes a datagram (for the refresher's STUN sends).
  boost::asio::awaitable<void> wait_writable();
  qz_base::Clock& clock() const { return clock_; }
  boost::asio::ip::udp::socket& inner() { return inner_; }

  // rendezvous::Carrier: the registry under its own lock, direct sends (never through the
  // relay), the socket's clock and runtime.
  std::mutex& rendezvous_lock() override { return rendezvous_mutex_; }
  rendezvous::Registry& rendezvous_registry() override { return rendezvous_; }
  void send_direct(const Endpoint& to, ByteView bytes) override;
  qz_base::Clock& clock() override { return clock_; }
  qz_base::RuntimeHandle runtime() override;

 private:
  struct ReceiveWait;

  // Classifies one received datagram in `slot`: true to keep it for QUIC (possibly rewritten).
  bool classify(quic::RecvSlot& slot);
  std::size_t receive_from(int fd, std::span<quic::RecvSlot> slots, std::size_t& budget, bool& more);
  std::shared_ptr<boost::asio::ip::udp::socket> relay_socket() const;
  void arm_relay_wait(const std::shared_ptr<ReceiveWait>& wait,
                      const std::shared_ptr<boost::asio::ip::udp::socket>& relay);
  bool is_relayed_peer(const Endpoint& peer) const;
  // A connection's datagram goes the way its peer's last accepted packet came; any other goes
  // through the relay when its destination reaches us that way.
  bool answer_via_relay(const quic::SendItem& item) const;
  int relay_fd() const;

  boost::asio::ip::udp::socket inner_;
  const std::optional<Endpoint> turn_target_;
  qz_base::Sender<StunReply> replies_;
  qz_base::Clock& clock_;
  Endpoint local_;

  mutable std::mutex relay_socket_mutex_;
  std::shared_ptr<boost::asio::ip::udp::socket> relay_socket_;

  mutable std::mutex stun_server_mutex_;
  std::optional<Endpoint> stun_server_;

  mutable std::mutex relayed_peers_mutex_;
  std::set<Endpoint> relayed_peers_;

  mutable std::mutex permissions_mutex_;
  std::map<IpAddress, qz_base::Instant> permissions_;

  mutable std::mutex turn_refresh_mutex_;
  std::optional<TurnRefresh> turn_refresh_;

  mutable std::mutex credential_source_mutex_;
  CredentialSource credential_source_;

  // Guards only the registry, and only for in-memory work: never held across a send.
  std::mutex rendezvous_mutex_;
  rendezvous::Registry rendezvous_;
  // Weak: the runtime's pending work holds this socket (through the endpoint), so a strong
  // reference here would keep both alive for ever.
  const std::optional<qz_base::WeakRuntimeHandle> runtime_;

  std::shared_ptr<ReceiveWait> receive_wait_;
  std::atomic<bool> send_blocked_on_relay_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> logged_data_{false};
  std::atomic<bool> logged_send_{false};
};

namespace detail {
// Kept by every handle; when the last one goes the refresher ends.
struct Holders;
}  // namespace detail

// Watches the relayed address.
class Relayed {
 public:
  Relayed(qz_base::WatchReceiver<std::optional<Endpoint>> rx, std::shared_ptr<detail::Holders> holders)
      : rx_(std::move(rx)), holders_(std::move(holders)) {}
  // Waits for a relayed address this receiver has not seen and returns it; absent at once, every
  // time, once the refresher has gone and nothing unseen is left.
  boost::asio::awaitable<std::optional<Endpoint>> changed();
  std::optional<Endpoint> current() const { return rx_.get(); }

 private:
  qz_base::WatchReceiver<std::optional<Endpoint>> rx_;
  std::shared_ptr<detail::Holders> holders_;
};

// The socket's public address as STUN last observed it.
class Reflexive {
 public:
  Reflexive(qz_base::WatchReceiver<std::optional<ReflexiveObservation>> observations,
            std::shared_ptr<StunSocket> socket, std::shared_ptr<detail::Holders> holders)
      : observations_(std::move(observations)), socket_(std::move(socket)), holders_(std::move(holders)) {}
  std::optional<Endpoint> current() const;
  std::optional<ReflexiveObservation> observation() const { return observations_.get(); }
  // Waits for an observation this holder has not seen (false once the refresher has gone).
  boost::asio::awaitable<bool> changed() { return observations_.changed(); }
  Endpoint local_addr() const;
  const std::shared_ptr<StunSocket>& socket() const { return socket_; }
  // Arms an authenticated rendezvous for a punch grant on this socket; every expected peer IP
  // must be a hole-punch candidate (see rendezvous::start for the rest).
  rendezvous::RendezvousSession rendezvous(std::string_view token, std::uint8_t role,
                                           std::vector<IpAddress> expected, std::vector<Endpoint> targets,
                                           qz_base::Duration ttl) const;

 private:
  qz_base::WatchReceiver<std::optional<ReflexiveObservation>> observations_;
  std::shared_ptr<StunSocket> socket_;
  std::shared_ptr<detail::Holders> holders_;
};

// The relay allocation of a socket.
class TurnHandle {
 public:
  TurnHandle(std::shared_ptr<StunSocket> socket, Relayed relayed)
      : socket_(std::move(socket)), relayed(std::move(relayed)) {}
  std::optional<Endpoint> current() const { return relayed.current(); }
  // Permits a public peer IP on the relay; private and special addresses are skipped. Errors
  // are printed, not returned.
  void create_permission(const IpAddress& peer) const;
  // Installs the source of fresh relay settings the refresher uses when refreshing keeps
  // failing; the last one installed wins.
  void renew_credentials_with(std::function<std::optional<turn::TurnConfig>()> source) const;
  const std::shared_ptr<StunSocket>& socket() const { return socket_; }

 private:
  std::shared_ptr<StunSocket> socket_;

 public:
  Relayed relayed;
};

struct Bound {
  std::shared_ptr<StunSocket> socket;
  Reflexive reflexive;
  TurnHandle turn;
};

// Binds a media socket (see the header comment). Blocks the caller during the STUN and TURN
// exchanges; fails only when the socket cannot be created, bound or registered. The refresher
// runs on `runtime` and times its schedule on `clock`, which must outlive the socket.
Bound bind_with_turn_to_mode(const qz_base::RuntimeHandle& runtime, const Endpoint& bind_address,
                             std::optional<std::string> stun_server, std::optional<turn::TurnConfig> relay,
                             bool defer_stun, qz_base::Clock& clock = qz_base::default_clock());

// The viewer's form: STUN only, no relay, no deferral.
std::pair<std::shared_ptr<StunSocket>, Reflexive> bind(const qz_base::RuntimeHandle& runtime,
                                                       const Endpoint& bind_address, std::string stun_server,
                                                       qz_base::Clock& clock = qz_base::default_clock());

// The refresher's inputs (see bind_with_turn_to_mode).
struct TurnState {
  Endpoint server;
  TurnRefresh refresh;
};
struct RefresherInputs {
  std::shared_ptr<StunSocket> socket;
  qz_base::Receiver<StunReply> replies;
  std::optional<std::string> stun_server;
  std::optional<TurnState> turn;
  qz_base::WatchSender<std::optional<ReflexiveObservation>> observations;
  qz_base::WatchSender<std::optional<Endpoint>> relayed;
  // Ready (closed) once no handle is left.
  qz_base::OneshotReceiver<int> holders_gone;
};

// Spawns the refresher on `runtime` and returns at once; the task is detached.
void spawn_refresher(const qz_base::RuntimeHandle& runtime, RefresherInputs inputs);

// Refresher timing.
inline constexpr std::chrono::seconds kRefreshPeriod{25};
inline constexpr std::chrono::seconds kRefreshAnswerWait{2};
inline constexpr std::chrono::seconds kReallocateWait{3};
inline constexpr std::chrono::seconds kResolveLimit{2};
inline constexpr std::chrono::seconds kStunWait{2};
inline constexpr std::size_t kStunTargetsPerCycle = 4;
inline constexpr std::uint32_t kFailedRefreshesBeforeReallocation = 3;
inline constexpr std::uint32_t kFailedStunCyclesBeforeWithdrawal = 2;

}  // namespace qz_net::stunsock
