#include "net/stunsock.hpp"

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/core.h>

#include "base/log.hpp"

namespace qz_net::stunsock {

namespace asio = boost::asio;
using asio::ip::udp;

// ---------------------------------------------------------------------------------------------
// Address classes

namespace {

bool in_v4(const asio::ip::address_v4& ip, std::uint32_t net, int prefix) {
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (ip.to_uint() & mask) == (net & mask);
}

constexpr std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

bool public_v4(const asio::ip::address_v4& ip) {
  struct Range {
    std::uint32_t net;
    int prefix;
  };
  static constexpr Range kNotPublic[] = {
      {v4(0, 0, 0, 0), 8},      {v4(10, 0, 0, 0), 8},     {v4(100, 64, 0, 0), 10},  {v4(127, 0, 0, 0), 8},
      {v4(169, 254, 0, 0), 16}, {v4(172, 16, 0, 0), 12},  {v4(192, 0, 0, 0), 24},   {v4(192, 0, 2, 0), 24},
      {v4(192, 168, 0, 0), 16}, {v4(198, 18, 0, 0), 15},  {v4(198, 51, 100, 0), 24}, {v4(203, 0, 113, 0), 24},
      {v4(224, 0, 0, 0), 3},
  };
  for (const auto& r : kNotPublic) {
    if (in_v4(ip, r.net, r.prefix)) return false;
  }
  return true;
}

std::uint16_t group(const asio::ip::address_v6::bytes_type& b, int i) {
  return static_cast<std::uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
}

}  // namespace

bool is_public_ip(const IpAddress& ip) {
  if (ip.is_v4()) return public_v4(ip.to_v4());
  const auto v6 = ip.to_v6();
  if (v6.is_v4_mapped()) return public_v4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  const auto b = v6.to_bytes();
  const std::uint16_t g0 = group(b, 0);
  if (v6.is_unspecified() || v6.is_loopback()) return false;
  if ((g0 & 0xFFC0) == 0xFE80) return false;  // fe80::/10
  if ((g0 & 0xFE00) == 0xFC00) return false;  // fc00::/7
  if ((g0 & 0xFF00) == 0xFF00) return false;  // ff00::/8
  if (g0 == 0x2001 && group(b, 1) == 0x0DB8) return false;
  return true;
}

bool is_punch_ip(const IpAddress& ip) {
  if (ip.is_v4()) {
    const auto a = ip.to_v4();
    return public_v4(a) && !in_v4(a, v4(192, 0, 0, 0), 16) && !in_v4(a, v4(192, 88, 99, 0), 24);
  }
  const auto b = ip.to_v6().to_bytes();
  const std::uint16_t g0 = group(b, 0);
  const std::uint16_t g1 = group(b, 1);
  if ((g0 & 0xE000) != 0x2000) return false;
  if (g0 == 0x2001 && g1 < 0x0200) return false;  // 2001::/23
  if (g0 == 0x2001 && g1 == 0x0DB8) return false;
  if (g0 == 0x2002 || g0 == 0x3FFF) return false;
  return true;
}

// ---------------------------------------------------------------------------------------------
// TurnRefresh

TurnRefresh::TurnRefresh(std::string username_, std::string credential_, std::string realm_, std::string nonce_)
    : username(std::move(username_)),
      credential(std::move(credential_)),
      realm(std::move(realm_)),
      nonce(std::move(nonce_)) {}

TurnRefresh::~TurnRefresh() { turn::wipe(credential); }

// ---------------------------------------------------------------------------------------------
// StunSocket

namespace {

constexpr std::size_t kBatch = 64;
// A flood of non-QUIC datagrams must not hold the endpoint in one receive call.
constexpr std::size_t kReceiveBudget = 256;

boost::system::error_code raw_send(int fd, ByteView bytes, const Endpoint& to) {
  for (;;) {
    ssize_t n = ::sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL, to.data(),
                         static_cast<socklen_t>(to.size()));
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    return boost::system::error_code(errno, boost::system::system_category());
  }
}

bool would_block(const boost::system::error_code& ec) {
  return ec.value() == EAGAIN || ec.value() == EWOULDBLOCK;
}

std::optional<std::string> endpoint_text(const std::optional<Endpoint>& ep) {
  if (!ep) return std::nullopt;
  return stun::to_text(*ep);
}

}  // namespace

// The endpoint's receive wait over the media socket and, when the relay moved to a port of its
// own, the relay socket too: whichever is readable first runs the handler, once. A socket's
// wait stays armed until it completes, so a quiet socket never collects waits.
struct StunSocket::ReceiveWait {
  std::mutex mutex;
  std::function<void(boost::system::error_code)> handler;
  bool inner_armed = false;
  std::shared_ptr<udp::socket> relay_armed_on;

  void fire(boost::system::error_code ec) {
    std::function<void(boost::system::error_code)> h;
    {
      std::lock_guard lock(mutex);
      h = std::move(handler);
      handler = nullptr;
    }
    if (h) h(ec);
  }
};

StunSocket::StunSocket(udp::socket inner, std::optional<Endpoint> turn_target, qz_base::Sender<StunReply> replies,
                       std::optional<TurnRefresh> turn_refresh, qz_base::Clock& clock,
                       std::optional<qz_base::RuntimeHandle> runtime)
    : inner_(std::move(inner)),
      turn_target_(std::move(turn_target)),
      replies_(std::move(replies)),
      clock_(clock),
      turn_refresh_(std::move(turn_refresh)),
      runtime_(runtime ? std::optional<qz_base::WeakRuntimeHandle>(qz_base::WeakRuntimeHandle(*runtime))
                       : std::nullopt),
      receive_wait_(std::make_shared<ReceiveWait>()) {
  boost::system::error_code ec;
  local_ = inner_.local_endpoint(ec);
  if (inner_.is_open()) quic::size_media_buffers(inner_.native_handle());
}

StunSocket::~StunSocket() = default;

namespace {
// Hands the endpoint a unique socket that shares the StunSocket.
class Forwarder final : public quic::DatagramSocket {
 public:
  explicit Forwarder(std::shared_ptr<StunSocket> socket) : socket_(std::move(socket)) {}
  asio::any_io_executor get_executor() override { return socket_->get_executor(); }
  Endpoint local_endpoint() const override { return socket_->local_endpoint(); }
  std::size_t try_receive(std::span<quic::RecvSlot> slots) override { return socket_->try_receive(slots); }
  void async_wait_receive(std::function<void(boost::system::error_code)> handler) override {
    socket_->async_wait_receive(std::move(handler));
  }
  std::size_t try_send(std::span<const quic::SendItem> items) override { return socket_->try_send(items); }
  void async_wait_send(std::function<void(boost::system::error_code)> handler) override {
    socket_->async_wait_send(std::move(handler));
  }
  void close() override { socket_->close(); }

 private:
  std::shared_ptr<StunSocket> socket_;
};
}  // namespace

std::unique_ptr<quic::DatagramSocket> StunSocket::for_endpoint(std::shared_ptr<StunSocket> socket) {
  return std::make_unique<Forwarder>(std::move(socket));
}

asio::any_io_executor StunSocket::get_executor() { return inner_.get_executor(); }

Endpoint StunSocket::local_endpoint() const { return local_; }

std::size_t StunSocket::max_transmit_segments() const { return turn_target_ ? 1 : kBatch; }

std::shared_ptr<udp::socket> StunSocket::relay_socket() const {
  std::lock_guard lock(relay_socket_mutex_);
  return relay_socket_;
}

int StunSocket::relay_fd() const {
  auto relay = relay_socket();
  return relay ? relay->native_handle() : const_cast<udp::socket&>(inner_).native_handle();
}

bool StunSocket::is_relayed_peer(const Endpoint& peer) const {
  std::lock_guard lock(relayed_peers_mutex_);
  return relayed_peers_.count(peer) != 0;
}

bool StunSocket::answer_via_relay(const quic::SendItem& item) const {
  if (!turn_target_ || item.to == *turn_target_) return false;
  switch (item.route) {
    case quic::Route::Relayed: return true;
    case quic::Route::Direct: return false;
    case quic::Route::ByAddress: break;
  }
  return is_relayed_peer(item.to);
}

std::size_t StunSocket::receive_from(int fd, std::span<quic::RecvSlot> slots, std::size_t& budget, bool& more) {
  more = false;
  std::size_t kept = 0;
  while (kept < slots.size() && budget > 0) {
    const std::size_t want = std::min({slots.size() - kept, kBatch, budget});
    std::array<mmsghdr, kBatch> msgs{};
    std::array<iovec, kBatch> iov{};
    std::array<sockaddr_storage, kBatch> addrs{};
    for (std::size_t i = 0; i < want; ++i) {
      quic::RecvSlot& slot = slots[kept + i];
      iov[i] = {slot.buffer.data(), slot.buffer.size()};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    }
    const int n = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return kept;
      // Errors queued by ICMP for an earlier send say nothing about what is waiting.
      if (errno == EINTR || errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
      throw qz_base::IoError::last();
    }
    if (n == 0) return kept;
    budget -= static_cast<std::size_t>(n);
    std::size_t out = kept;
    for (int i = 0; i < n; ++i) {
      quic::RecvSlot& slot = slots[kept + static_cast<std::size_t>(i)];
      if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;  // larger than its slot: dropped
      Endpoint from;
      const std::size_t name_len = std::min<std::size_t>(msgs[i].msg_hdr.msg_namelen, from.capacity());
      std::memcpy(from.data(), &addrs[i], name_len);
      from.resize(name_len);
      slot.from = from;
      slot.size = msgs[i].msg_len;
      slot.relayed = false;
      if (!classify(slot)) continue;
      quic::RecvSlot& dest = slots[out];
      if (&dest != &slot) {
        // Consumed datagrams leave gaps; kept ones move forward. In the common case (nothing
        // consumed) no byte moves.
        std::memcpy(dest.buffer.data(), slot.buffer.data(), slot.size);
        dest.size = slot.size;
        dest.from = slot.from;
        dest.relayed = slot.relayed;
      }
      ++out;
    }
    kept = out;
    if (static_cast<std::size_t>(n) < want) return kept;
  }
  more = budget == 0;
  return kept;
}

std::size_t StunSocket::try_receive(std::span<quic::RecvSlot> slots) {
  if (closed_) return 0;
  std::size_t budget = kReceiveBudget;
  bool more = false;
  std::size_t kept = receive_from(inner_.native_handle(), slots, budget, more);
  if (auto relay = relay_socket(); relay && kept < slots.size() && budget > 0) {
    kept += receive_from(relay->native_handle(), slots.subspan(kept), budget, more);
  }
  return kept;
}

void StunSocket::send_direct(const Endpoint& to, ByteView bytes) {
  (void)raw_send(inner_.native_handle(), bytes, to);
}

qz_base::RuntimeHandle StunSocket::runtime() {
  if (!runtime_) throw qz_base::Error("media socket has no runtime for rendezvous tasks");
  auto runtime = runtime_->lock();
  if (!runtime) throw qz_base::Error("media socket's runtime has shut down");
  return *runtime;
}

bool StunSocket::classify(quic::RecvSlot& slot) {
  const ByteView data(slot.buffer.data(), slot.size);

  // Rendezvous packets are answered here, whatever their length, and never reach QUIC. The reply
  // goes straight to the source, after the lock is released.
  if (data.size() >= rendezvous::kMagic.size() &&
      std::equal(rendezvous::kMagic.begin(), rendezvous::kMagic.end(), data.begin())) {
    std::optional<rendezvous::Packet> reply;
    {
      std::lock_guard lock(rendezvous_mutex_);
      reply = rendezvous_.receive(slot.from, data, clock_.now());
    }
    if (reply) send_direct(slot.from, *reply);
    return false;
  }
  const bool from_relay = turn_target_ && slot.from == *turn_target_;

  // QUIC packets from relayed peers arrive as Data indications.
  if (from_relay) {
    if (auto indication = turn::data_indication_from(data)) {
      bool permitted = false;
      {
        std::lock_guard lock(permissions_mutex_);
        auto it = permissions_.find(indication->peer.address());
        permitted = it != permissions_.end() && clock_.now() - it->second < kPermissionLifetime;
      }
      if (!permitted) permitted = is_relayed_peer(indication->peer);
      if (permitted) {
        {
          std::lock_guard lock(relayed_peers_mutex_);
          relayed_peers_.insert(indication->peer);
        }
        if (!logged_data_.exchange(true)) qz_base::log::info("TURN Data from {}", stun::to_text(indication->peer));
        const std::size_t length = indication->payload.size();
        std::memmove(slot.buffer.data(), indication->payload.data(), length);
        slot.size = length;
        slot.from = indication->peer;
        slot.relayed = true;
        return true;
      }
    }
    // ChannelData: no channel is ever bound on this socket, so there is nothing to deliver.
    if (data.size() >= 4) {
      const unsigned channel = (unsigned{data[0]} << 8) | data[1];
      const std::size_t length = (std::size_t{data[2]} << 8) | data[3];
      if (channel >= 0x4000 && channel <= 0x7FFF && 4 + length <= data.size()) return false;
    }
  }

  if (stun::is_stun_message(data)) {
    bool wanted = from_relay;
    if (!wanted) {
      std::lock_guard lock(stun_server_mutex_);
      wanted = stun_server_ && slot.from == *stun_server_;
    }
    // Anything else is consumed unread: a STUN message from a stranger is never believed.
    if (wanted) (void)replies_.try_send(StunReply{slot.from, std::nullopt, Bytes(data.begin(), data.end())});
    return false;
  }
  // A datagram straight from a relayed peer's address proves nothing by itself (anybody can
  // write that source): QUIC moves the peer's connection off the relay only once it accepts a
  // packet of that connection that came this way.
  return true;
}

void StunSocket::async_wait_receive(std::function<void(boost::system::error_code)> handler) {
  if (closed_) {
    asio::post(inner_.get_executor(), [h = std::move(handler)] { h(asio::error::operation_aborted); });
    return;
  }
  auto wait = receive_wait_;
  auto relay = relay_socket();
  bool arm_inner = false;
  bool arm_relay = false;
  {
    std::lock_guard lock(wait->mutex);
    wait->handler = std::move(handler);
    if (!wait->inner_armed) arm_inner = wait->inner_armed = true;
    if (relay && wait->relay_armed_on != relay) {
      wait->relay_armed_on = relay;
      arm_relay = true;
    }
  }
  if (arm_inner) {
    inner_.async_wait(udp::socket::wait_read, [wait](boost::system::error_code ec) {
      {
        std::lock_guard lock(wait->mutex);
        wait->inner_armed = false;
      }
      wait->fire(ec);
    });
  }
  if (arm_relay) arm_relay_wait(wait, relay);
}

void StunSocket::arm_relay_wait(const std::shared_ptr<ReceiveWait>& wait, const std::shared_ptr<udp::socket>& relay) {
  relay->async_wait(udp::socket::wait_read, [wait, relay](boost::system::error_code ec) {
    {
      std::lock_guard lock(wait->mutex);
      if (wait->relay_armed_on == relay) wait->relay_armed_on = nullptr;
    }
    // A relay socket that was replaced is no concern of the endpoint any more.
    if (ec == asio::error::operation_aborted) return;
    wait->fire(ec);
  });
}

std::size_t StunSocket::try_send(std::span<const quic::SendItem> items) {
  if (closed_) return items.size();
  std::size_t taken = 0;
  for (const auto& item : items) {
    boost::system::error_code ec;
    bool via_relay = false;
    if (answer_via_relay(item)) {
      stun::TransactionId id;
      try {
        id = stun::new_transaction_id();
      } catch (const qz_base::Error&) {
        // Without an id there is no indication to send; UDP may lose a datagram anyway.
        ++taken;
        continue;
      }
      const Bytes indication = turn::send_indication(id, item.to, item.data);
      if (!logged_send_.exchange(true)) {
        qz_base::log::info("TURN Send to {} via {}", stun::to_text(item.to), stun::to_text(*turn_target_));
      }
      via_relay = true;
      ec = raw_send(relay_fd(), indication, *turn_target_);
    } else {
      ec = raw_send(inner_.native_handle(), item.data, item.to);
    }
    if (ec && would_block(ec)) {
      send_blocked_on_relay_ = via_relay && relay_socket() != nullptr;
      break;
    }
    // Other refusals (too large, no route) count as taken: UDP may lose the datagram anyway.
    ++taken;
  }
  return taken;
}

void StunSocket::async_wait_send(std::function<void(boost::system::error_code)> handler) {
  if (closed_) {
    asio::post(inner_.get_executor(), [h = std::move(handler)] { h(asio::error::operation_aborted); });
    return;
  }
  if (send_blocked_on_relay_) {
    if (auto relay = relay_socket()) {
      relay->async_wait(udp::socket::wait_write, [relay, h = std::move(handler)](boost::system::error_code ec) { h(ec); });
      return;
    }
  }
  inner_.async_wait(udp::socket::wait_write, std::move(handler));
}

void StunSocket::close() {
  if (closed_.exchange(true)) return;
  boost::system::error_code ec;
  inner_.cancel(ec);
  if (auto relay = relay_socket()) relay->cancel(ec);
  // The endpoint's parked receive handler holds the endpoint, which holds this socket: end it
  // here whatever the cancelled waits do, so that the two never keep each other alive.
  // The handler is taken out now, not in the posted work: a runtime that stops before that work
  // runs destroys it, and with it the handler's hold on the endpoint.
  std::function<void(boost::system::error_code)> parked;
  {
    std::lock_guard lock(receive_wait_->mutex);
    parked = std::move(receive_wait_->handler);
    receive_wait_->handler = nullptr;
  }
  if (parked) asio::post(inner_.get_executor(), [h = std::move(parked)] { h(asio::error::operation_aborted); });
}

bool StunSocket::create_permission(const IpAddress& peer) {
  if (!turn_target_) return false;
  {
    std::lock_guard lock(permissions_mutex_);
    auto it = permissions_.find(peer);
    if (it != permissions_.end() && clock_.now() - it->second < kPermissionResend) return false;
  }
  std::optional<TurnRefresh> creds = turn_refresh();
  if (!creds) return false;
  const stun::TransactionId id = stun::new_transaction_id();
  const Bytes request =
      turn::create_permission_request(id, creds->username, creds->credential, creds->realm, creds->nonce, peer);
  if (auto ec = send_to_relay_server(request)) throw qz_base::IoError(std::error_code(ec.value(), std::system_category()));
  std::lock_guard lock(permissions_mutex_);
  permissions_[peer] = clock_.now();
  return true;
}

void StunSocket::refresh_permissions() {
  std::vector<IpAddress> ips;
  {
    std::lock_guard lock(permissions_mutex_);
    for (const auto& [ip, when] : permissions_) ips.push_back(ip);
  }
  for (const auto& ip : ips) {
    try {
      create_permission(ip);
    } catch (const qz_base::Error& e) {
      qz_base::log::warn("TURN permission renewal send failed: {}", e.what());
    }
  }
}

boost::system::error_code StunSocket::send_to(const Endpoint& to, ByteView bytes) {
  return raw_send(inner_.native_handle(), bytes, to);
}

boost::system::error_code StunSocket::send_to_relay_server(ByteView bytes) {
  if (!turn_target_) return asio::error::not_connected;
  return raw_send(relay_fd(), bytes, *turn_target_);
}

void StunSocket::use_relay_socket(std::shared_ptr<udp::socket> socket) {
  if (socket && socket->is_open()) quic::size_media_buffers(socket->native_handle());
  std::shared_ptr<udp::socket> old;
  {
    std::lock_guard lock(relay_socket_mutex_);
    old = std::exchange(relay_socket_, std::move(socket));
  }
  if (old) {
    boost::system::error_code ec;
    old->cancel(ec);
  }
  // A receive wait already parked covers only the sockets it was armed on: arm the new one too,
  // or its datagrams would wait for an unrelated wake.
  auto relay = relay_socket();
  if (!relay || closed_) return;
  bool arm = false;
  {
    std::lock_guard lock(receive_wait_->mutex);
    if (receive_wait_->handler && receive_wait_->relay_armed_on != relay) {
      receive_wait_->relay_armed_on = relay;
      arm = true;
    }
  }
  if (arm) arm_relay_wait(receive_wait_, relay);
}

asio::awaitable<void> StunSocket::wait_writable() {
  co_await inner_.async_wait(udp::socket::wait_write, asio::use_awaitable);
}

std::string StunSocket::describe() const {
  return fmt::format("StunSocket {{ inner: {}, turn_target: {}, .. }}", stun::to_text(local_),
                     endpoint_text(turn_target_).value_or("none"));
}

void StunSocket::set_stun_server(std::optional<Endpoint> server) {
  std::lock_guard lock(stun_server_mutex_);
  stun_server_ = std::move(server);
}

std::optional<Endpoint> StunSocket::stun_server() const {
  std::lock_guard lock(stun_server_mutex_);
  return stun_server_;
}

std::optional<TurnRefresh> StunSocket::turn_refresh() const {
  std::lock_guard lock(turn_refresh_mutex_);
  return turn_refresh_;
}

void StunSocket::set_turn_refresh(std::optional<TurnRefresh> value) {
  std::lock_guard lock(turn_refresh_mutex_);
  turn_refresh_ = std::move(value);
}

void StunSocket::update_challenge(const std::string& realm, const std::string& nonce) {
  std::lock_guard lock(turn_refresh_mutex_);
  if (!turn_refresh_) return;
  turn_refresh_->realm = realm;
  turn_refresh_->nonce = nonce;
}

void StunSocket::set_credential_source(CredentialSource source) {
  CredentialSource old;
  {
    std::lock_guard lock(credential_source_mutex_);
    old = std::exchange(credential_source_, std::move(source));
  }
  // The earlier source is released here, outside the lock.
}

CredentialSource StunSocket::credential_source() const {
  std::lock_guard lock(credential_source_mutex_);
  return credential_source_;
}

std::vector<Endpoint> StunSocket::relayed_peers() const {
  std::lock_guard lock(relayed_peers_mutex_);
  return {relayed_peers_.begin(), relayed_peers_.end()};
}

std::vector<IpAddress> StunSocket::take_permissions() {
  std::lock_guard lock(permissions_mutex_);
  std::vector<IpAddress> out;
  for (const auto& [ip, when] : permissions_) out.push_back(ip);
  permissions_.clear();
  return out;
}

// ---------------------------------------------------------------------------------------------
// Handles

namespace detail {
struct Holders {
  qz_base::OneshotSender<int> tx;
};
}  // namespace detail

asio::awaitable<std::optional<Endpoint>> Relayed::changed() {
  const bool fresh = co_await rx_.changed();
  std::optional<Endpoint> value;
  if (fresh) value = rx_.get();
  co_return value;
}

std::optional<Endpoint> Reflexive::current() const {
  auto obs = observations_.get();
  if (!obs) return std::nullopt;
  return obs->addr;
}

Endpoint Reflexive::local_addr() const {
  boost::system::error_code ec;
  Endpoint ep = socket_->inner().local_endpoint(ec);
  if (ec) throw qz_base::IoError(std::error_code(ec.value(), std::system_category()));
  return ep;
}

rendezvous::RendezvousSession Reflexive::rendezvous(std::string_view token, std::uint8_t role,
                                                    std::vector<IpAddress> expected, std::vector<Endpoint> targets,
                                                    qz_base::Duration ttl) const {
  return rendezvous::start(socket_, token, role, std::move(expected), std::move(targets), ttl, true);
}

void TurnHandle::create_permission(const IpAddress& peer) const {
  if (!is_public_ip(peer)) return;
  try {
    if (socket_->create_permission(peer)) qz_base::log::info("TURN permission for {}", peer.to_string());
  } catch (const qz_base::Error& e) {
    qz_base::log::warn("TURN CreatePermission {}: {}", peer.to_string(), e.what());
  }
}

void TurnHandle::renew_credentials_with(std::function<std::optional<turn::TurnConfig>()> source) const {
  socket_->set_credential_source(
      std::make_shared<const std::function<std::optional<turn::TurnConfig>()>>(std::move(source)));
}

// ---------------------------------------------------------------------------------------------
// Binding

namespace {

// Owns a descriptor until it is handed to the runtime.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

}  // namespace

Bound bind_with_turn_to_mode(const qz_base::RuntimeHandle& runtime, const Endpoint& bind_address,
                             std::optional<std::string> stun_server, std::optional<turn::TurnConfig> relay,
                             bool defer_stun, qz_base::Clock& clock) {
  Fd fd;
  const bool v6 = bind_address.address().is_v6();
  fd.fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (fd.fd < 0) throw qz_base::IoError::last();
  if (v6) {
    int on = 1;
    if (::setsockopt(fd.fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) throw qz_base::IoError::last();
  }
  if (::bind(fd.fd, bind_address.data(), static_cast<socklen_t>(bind_address.size())) != 0) {
    throw qz_base::IoError::last();
  }

  // STUN, while the socket is still blocking and ours alone.
  std::optional<Endpoint> reflexive;
  if (stun_server && !defer_stun) {
    for (std::string_view text : stun::servers(*stun_server)) {
      try {
        reflexive = stun::reflexive_address(fd.fd, text);
        qz_base::log::info("public address seen by {}: {}", text, stun::to_text(*reflexive));
        break;
      } catch (const qz_base::Error& e) {
        qz_base::log::warn("no reflexive address from {}: {}", text, e.what());
      }
    }
  }

  // TURN: the primary server, then the fallbacks; the first allocation wins.
  std::optional<turn::Allocation> allocation;
  std::optional<Endpoint> turn_server;
  if (relay) {
    std::vector<std::string> texts = {relay->server};
    texts.insert(texts.end(), relay->fallback_servers.begin(), relay->fallback_servers.end());
    for (const auto& text : texts) {
      std::vector<Endpoint> addresses;
      try {
        addresses = turn::resolve_servers(text, stun::local_address(fd.fd));
      } catch (const qz_base::Error& e) {
        qz_base::log::warn("no TURN allocation from {}: {}", text, e.what());
        continue;
      }
      for (const auto& address : addresses) {
        try {
          allocation = turn::allocate_at(fd.fd, *relay, address);
        } catch (const qz_base::Error& e) {
          qz_base::log::warn("TURN Allocate {}: {}", stun::to_text(address), e.what());
          continue;
        }
        qz_base::log::info("TURN relayed {} via {}", stun::to_text(allocation->relayed), stun::to_text(address));
        turn_server = address;
        break;
      }
      if (allocation) break;
    }
  }

  // Hand the descriptor to the runtime, on a strand: the QUIC endpoint works on the socket's
  // executor and needs it serialised.
  boost::system::error_code ec;
  udp::socket socket(asio::make_strand(runtime.executor()));
  const auto local = stun::local_address(fd.fd);
  if (!local) throw qz_base::IoError::last();
  socket.assign(local->protocol(), fd.fd, ec);
  if (ec) throw qz_base::IoError(std::error_code(ec.value(), std::system_category()));
  fd.release();
  socket.non_blocking(true, ec);
  if (ec) throw qz_base::IoError(std::error_code(ec.value(), std::system_category()));

  auto [reply_tx, reply_rx] = qz_base::bounded_channel<StunReply>(kReplyCapacity);
  std::optional<TurnRefresh> refresh;
  if (allocation) refresh = TurnRefresh(relay->username, relay->credential, allocation->realm, allocation->nonce);
  auto shared =
      std::make_shared<StunSocket>(std::move(socket), turn_server, std::move(reply_tx), refresh, clock, runtime);

  std::optional<ReflexiveObservation> first_observation;
  if (reflexive) first_observation = ReflexiveObservation{*reflexive, std::nullopt};
  std::optional<Endpoint> first_relayed;
  if (allocation) first_relayed = allocation->relayed;
  auto [obs_tx, obs_rx] = qz_base::watch_channel<std::optional<ReflexiveObservation>>(first_observation);
  auto [relay_tx, relay_rx] = qz_base::watch_channel<std::optional<Endpoint>>(first_relayed);
  auto [gone_tx, gone_rx] = qz_base::oneshot_channel<int>();
  auto holders = std::make_shared<detail::Holders>(detail::Holders{std::move(gone_tx)});

  if (allocation || stun_server) {
    RefresherInputs inputs{shared,
                           std::move(reply_rx),
                           stun_server,
                           std::nullopt,
                           std::move(obs_tx),
                           std::move(relay_tx),
                           std::move(gone_rx)};
    if (allocation) inputs.turn = TurnState{*turn_server, *refresh};
    spawn_refresher(runtime, std::move(inputs));
  }
  // Without a refresher the publishing sides and the reply receiver are dropped here: the
  // values never change and the socket drops the STUN messages it would forward.

  Reflexive reflexive_handle(std::move(obs_rx), shared, holders);
  TurnHandle turn_handle(shared, Relayed(std::move(relay_rx), holders));
  return Bound{shared, std::move(reflexive_handle), std::move(turn_handle)};
}

std::pair<std::shared_ptr<StunSocket>, Reflexive> bind(const qz_base::RuntimeHandle& runtime,
                                                       const Endpoint& bind_address, std::string stun_server,
                                                       qz_base::Clock& clock) {
  auto bound = bind_with_turn_to_mode(runtime, bind_address, std::move(stun_server), std::nullopt, false, clock);
  return {bound.socket, std::move(bound.reflexive)};
}

}  // namespace qz_net::stunsock
