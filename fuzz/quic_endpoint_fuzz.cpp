// fuzz-library: qz_net
// Raw datagrams through the QUIC endpoint's receive path, on both ends: a server endpoint with
// the host's settings and a client endpoint with a handshake under way, each over a socket that
// hands the endpoint what the input says. Any datagram, the empty one and the shortest ones
// included, may reach either; none may stop the endpoint or leak what it allocated.
//
// Input: records of one flags byte, a 2-byte big-endian length and that many bytes (cut short at
// the end of the input).
//   flags bit 0: to the client endpoint (else the server endpoint)
//   flags bit 1: the destination connection id is replaced by the client's own, so that the
//                datagram reaches the client's connection rather than being routed nowhere
//   flags bit 2: from a second peer address
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "net/identity.hpp"
#include "net/quic/endpoint.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Datagram = std::vector<std::uint8_t>;

// The largest datagram the endpoint reads (its receive slots); larger ones are dropped by a
// real socket before the endpoint sees them, so here too.
constexpr std::size_t kSlot = 2048;

// The endpoint's pending receive wait, which holds the endpoint. A real socket's wait is held by
// the runtime and dropped with it; this one is held here, where the harness drops it when it ends
// its runtime (the socket may be gone by then).
struct Wait {
  std::function<void(boost::system::error_code)> handler;
};

class FuzzSocket final : public qz_net::quic::DatagramSocket {
 public:
  FuzzSocket(asio::any_io_executor ex, udp::endpoint local, std::shared_ptr<Wait> wait)
      : ex_(std::move(ex)), local_(std::move(local)), wait_(std::move(wait)) {}

  asio::any_io_executor get_executor() override { return ex_; }
  udp::endpoint local_endpoint() const override { return local_; }
  std::size_t try_receive(std::span<qz_net::quic::RecvSlot> slots) override {
    std::size_t n = 0;
    while (n < slots.size() && !incoming_.empty()) {
      auto [bytes, from] = std::move(incoming_.front());
      incoming_.pop_front();
      if (bytes.size() > slots[n].buffer.size()) continue;
      std::copy(bytes.begin(), bytes.end(), slots[n].buffer.begin());
      slots[n].size = bytes.size();
      slots[n].from = from;
      ++n;
    }
    return n;
  }
  void async_wait_receive(std::function<void(boost::system::error_code)> handler) override {
    wait_->handler = std::move(handler);
    if (!incoming_.empty() || closed_) wake();
  }
  std::size_t try_send(std::span<const qz_net::quic::SendItem> items) override {
    if (!items.empty()) last_sent_.assign(items.back().data.begin(), items.back().data.end());
    return items.size();
  }
  void async_wait_send(std::function<void(boost::system::error_code)> handler) override {
    asio::post(ex_, [h = std::move(handler)] { h({}); });
  }
  void close() override {
    closed_ = true;
    wake();
  }

  // What the endpoint sent last (the client's Initial, once it has connected).
  const Datagram& last_sent() const { return last_sent_; }
  void deliver(Datagram bytes, udp::endpoint from) {
    if (bytes.size() > kSlot) return;
    incoming_.emplace_back(std::move(bytes), std::move(from));
    wake();
  }

 private:
  void wake() {
    if (!wait_->handler) return;
    auto h = std::exchange(wait_->handler, nullptr);
    const auto ec = closed_ ? asio::error::operation_aborted : boost::system::error_code{};
    asio::post(ex_, [h = std::move(h), ec] { h(ec); });
  }

  asio::any_io_executor ex_;
  udp::endpoint local_;
  std::deque<std::pair<Datagram, udp::endpoint>> incoming_;
  std::shared_ptr<Wait> wait_;
  Datagram last_sent_;
  bool closed_ = false;
};

struct Fixed {
  qz_net::Identity identity = qz_net::Identity::generate();
  std::shared_ptr<const qz_net::quic::ServerConfig> server = identity.server_config(qz_net::transport_config());
  std::shared_ptr<const qz_net::quic::ClientConfig> client =
      qz_net::client_config(identity.fingerprint(), qz_net::transport_config());
};

const Fixed& fixed() {
  static const Fixed f = [] {
    qz_net::ensure_crypto_provider();
    return Fixed{};
  }();
  return f;
}

// The source connection id of a client Initial: the id the server's packets are sent to.
Datagram client_id(const Datagram& initial) {
  if (initial.size() < 7 || (initial[0] & 0x80) == 0) return {};
  const std::size_t dcid_len = initial[5];
  const std::size_t at = 6 + dcid_len;
  if (at >= initial.size()) return {};
  const std::size_t scid_len = initial[at];
  if (at + 1 + scid_len > initial.size()) return {};
  return Datagram(initial.begin() + static_cast<std::ptrdiff_t>(at + 1),
                  initial.begin() + static_cast<std::ptrdiff_t>(at + 1 + scid_len));
}

// Writes `id` over the datagram's destination id (long or short header), where it fits.
void aim_at(Datagram& d, const Datagram& id) {
  if (d.empty() || id.empty()) return;
  if (d[0] & 0x80) {
    if (d.size() < 6 + id.size()) return;
    d[5] = static_cast<std::uint8_t>(id.size());
    std::copy(id.begin(), id.end(), d.begin() + 6);
  } else {
    if (d.size() < 1 + id.size()) return;
    std::copy(id.begin(), id.end(), d.begin() + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Fixed& f = fixed();
  const udp::endpoint server_addr(asio::ip::address_v4::loopback(), 7000);
  const udp::endpoint client_addr(asio::ip::address_v4::loopback(), 40000);
  const udp::endpoint other_addr(asio::ip::address_v4::loopback(), 40001);
  {
    asio::io_context io;
    auto server_wait = std::make_shared<Wait>();
    auto client_wait = std::make_shared<Wait>();
    auto server_socket = std::make_unique<FuzzSocket>(asio::make_strand(io.get_executor()), server_addr, server_wait);
    auto client_socket = std::make_unique<FuzzSocket>(asio::make_strand(io.get_executor()), client_addr, client_wait);
    FuzzSocket& to_server = *server_socket;
    FuzzSocket& to_client = *client_socket;
    auto server = qz_net::quic::Endpoint::open(std::move(server_socket), f.server);
    auto client = qz_net::quic::Endpoint::open(std::move(client_socket));
    asio::co_spawn(
        io,
        [client, config = f.client, server_addr]() -> asio::awaitable<void> {
          try {
            (void)co_await client.connect_with(config, server_addr);
          } catch (const std::exception&) {
          }
        },
        asio::detached);
    io.poll();
    const Datagram id = client_id(to_client.last_sent());

    std::size_t at = 0;
    while (at + 3 <= size) {
      const std::uint8_t flags = data[at];
      const std::size_t len = std::min<std::size_t>((std::size_t{data[at + 1]} << 8) | data[at + 2], size - at - 3);
      Datagram d(data + at + 3, data + at + 3 + len);
      at += 3 + len;
      const udp::endpoint& from = (flags & 4) ? other_addr : ((flags & 1) ? server_addr : client_addr);
      if (flags & 1) {
        if (flags & 2) aim_at(d, id);
        to_client.deliver(std::move(d), from);
      } else {
        to_server.deliver(std::move(d), from);
      }
      io.poll();
    }
    // Whatever is still open goes the way it does when a program stops: closed, then the
    // runtime ends without waiting for the closing period.
    server.close(0, "");
    client.close(0, "");
    io.poll();
    server = {};
    client = {};
    io.poll();
    io.stop();
    server_wait->handler = nullptr;
    client_wait->handler = nullptr;
  }
  return 0;
}
