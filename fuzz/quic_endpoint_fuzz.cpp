// fuzz-library: qz_net
// Raw datagrams through the QUIC endpoint's receive path, on both ends: a server endpoint with
// the host's settings and a client endpoint with a handshake under way, each over a socket that
// hands the endpoint what the input says. Any datagram, the empty one and the shortest ones
// included, may reach either; none may stop the endpoint or leak what it allocated.
//
// The server can start under load (more handshakes in progress than the Retry threshold, real
// ones from other ports), so that new Initials meet address validation: Retry packets, and the
// tokens clients come back with.
//
// Input: records of one flags byte, a 2-byte big-endian length and that many bytes (cut short at
// the end of the input).
//   flags bit 0: to the client endpoint (else the server endpoint)
//   flags bit 1: the destination connection id is replaced by the client's own, so that the
//                datagram reaches the client's connection rather than being routed nowhere
//   flags bit 2: from a second peer address
//   flags bit 3: (to the client) the bytes become the token of a Retry correctly sealed for the
//                client's first Initial, so that the client comes back with that token
//   flags bit 4: instead of the bytes, what each endpoint sent the other since the last such
//                record is delivered (a real exchange, which the other records interleave); with
//                bit 2, the client's datagrams reach the server from the second address (a
//                client that moved, with a token made for the first)
//   flags bit 7 of the first record: the server starts under load
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <string_view>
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

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "net/identity.hpp"
#include "net/quic/endpoint.hpp"
#include "tests/harness/hostile.hpp"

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
    for (const auto& item : items) {
      // Bounded: an input can make an endpoint send a lot, and only the last few are passed on.
      if (sent_.size() >= kKeptSent) sent_.pop_front();
      sent_.emplace_back(Datagram(item.data.begin(), item.data.end()), item.to);
    }
    if (!items.empty() && first_sent_.empty()) first_sent_.assign(items.front().data.begin(), items.front().data.end());
    return items.size();
  }
  void async_wait_send(std::function<void(boost::system::error_code)> handler) override {
    asio::post(ex_, [h = std::move(handler)] { h({}); });
  }
  void close() override {
    closed_ = true;
    wake();
  }

  // What the endpoint sent first (the client's Initial, once it has connected).
  const Datagram& first_sent() const { return first_sent_; }
  // What the endpoint sent to `to` since the last call.
  std::vector<Datagram> take_sent_to(const udp::endpoint& to) {
    std::vector<Datagram> out;
    for (auto& [bytes, dest] : sent_) {
      if (dest == to) out.push_back(std::move(bytes));
    }
    sent_.clear();
    return out;
  }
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
  static constexpr std::size_t kKeptSent = 64;
  std::shared_ptr<Wait> wait_;
  std::deque<std::pair<Datagram, udp::endpoint>> sent_;
  Datagram first_sent_;
  bool closed_ = false;
};

// HKDF-Expand-Label of TLS 1.3 with SHA-256 (the library adds the "tls13 " prefix).
void expand_label(std::uint8_t* out, std::size_t len, const std::uint8_t* secret, std::string_view label) {
  ngtcp2_crypto_md md;
  ngtcp2_crypto_md_init(&md, reinterpret_cast<void*>(static_cast<std::intptr_t>(GNUTLS_DIG_SHA256)));
  ngtcp2_crypto_hkdf_expand_label(out, len, &md, secret, 32, reinterpret_cast<const std::uint8_t*>(label.data()),
                                  label.size());
}

// A client Initial of its own ids (numbered `n`) that carries only the first bytes of a client
// hello: the server takes the connection in and waits for the rest of the hello, which never
// comes. So the handshake stays in progress without the key exchange and signature a whole hello
// costs, which would cost every loaded input a millisecond per handshake.
Datagram stalled_initial(std::uint8_t n) {
  static constexpr std::uint8_t kSalt[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                           0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
  constexpr std::size_t kSize = 1200, kTag = 16;
  const std::uint8_t dcid[8] = {0xd0, 0xd1, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, n};
  const std::uint8_t scid[8] = {0xc0, 0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, n};
  ngtcp2_crypto_md md;
  ngtcp2_crypto_md_init(&md, reinterpret_cast<void*>(static_cast<std::intptr_t>(GNUTLS_DIG_SHA256)));
  std::uint8_t initial[32], client[32], key[16], iv[12], hp[16];
  ngtcp2_crypto_hkdf_extract(initial, &md, dcid, sizeof dcid, kSalt, sizeof kSalt);
  expand_label(client, sizeof client, initial, "client in");
  expand_label(key, sizeof key, client, "quic key");
  expand_label(iv, sizeof iv, client, "quic iv");
  expand_label(hp, sizeof hp, client, "quic hp");

  Datagram d = {0xc3, 0, 0, 0, 1, sizeof dcid};
  d.insert(d.end(), dcid, dcid + sizeof dcid);
  d.push_back(sizeof scid);
  d.insert(d.end(), scid, scid + sizeof scid);
  d.push_back(0);  // no token
  const std::size_t length = kSize - d.size() - 2;  // packet number, payload and tag
  d.push_back(static_cast<std::uint8_t>(0x40 | (length >> 8)));
  d.push_back(static_cast<std::uint8_t>(length));
  const std::size_t pn_at = d.size();
  d.insert(d.end(), {0, 0, 0, 0});
  // CRYPTO at offset 0: the header of a 1,000-byte ClientHello and its version; PADDING after it.
  Datagram payload(length - 4 - kTag, 0);
  const std::uint8_t crypto[] = {0x06, 0x00, 0x06, 0x01, 0x00, 0x03, 0xe8, 0x03, 0x03};
  std::copy(std::begin(crypto), std::end(crypto), payload.begin());

  gnutls_aead_cipher_hd_t aead;
  gnutls_datum_t key_datum{key, sizeof key};
  gnutls_aead_cipher_init(&aead, GNUTLS_CIPHER_AES_128_GCM, &key_datum);
  Datagram sealed(payload.size() + kTag);
  std::size_t sealed_len = sealed.size();
  gnutls_aead_cipher_encrypt(aead, iv, sizeof iv, d.data(), d.size(), kTag, payload.data(), payload.size(),
                             sealed.data(), &sealed_len);
  gnutls_aead_cipher_deinit(aead);
  // Header protection: AES of the sample (one block in CBC with a zero IV is ECB).
  gnutls_cipher_hd_t block;
  gnutls_datum_t hp_datum{hp, sizeof hp};
  std::uint8_t zero_iv[16] = {};
  gnutls_datum_t iv_datum{zero_iv, sizeof zero_iv};
  gnutls_cipher_init(&block, GNUTLS_CIPHER_AES_128_CBC, &hp_datum, &iv_datum);
  std::uint8_t mask[16];
  gnutls_cipher_encrypt2(block, sealed.data(), 16, mask, sizeof mask);
  gnutls_cipher_deinit(block);
  d[0] ^= mask[0] & 0x0f;
  for (std::size_t i = 0; i < 4; ++i) d[pn_at + i] ^= mask[1 + i];
  d.insert(d.end(), sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(sealed_len));
  return d;
}

struct Fixed {
  qz_net::Identity identity = qz_net::Identity::generate();
  std::shared_ptr<const qz_net::quic::ServerConfig> server = identity.server_config(qz_net::transport_config());
  std::shared_ptr<const qz_net::quic::ClientConfig> client =
      qz_net::client_config(identity.fingerprint(), qz_net::transport_config());
  // The handshakes that put the server under load, one from each of their own ports.
  std::vector<Datagram> load = [] {
    std::vector<Datagram> out;
    for (std::size_t i = 0; i <= qz_net::quic::kRetryThreshold; ++i) out.push_back(stalled_initial(static_cast<std::uint8_t>(i)));
    return out;
  }();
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

// A Retry to the client of `initial` (its first Initial), sealed for that Initial, carrying
// `token`; empty when the Initial's ids cannot be read or the library refuses the token.
Datagram retry_for(const Datagram& initial, const Datagram& token) {
  const Datagram dcid = qz_test::long_header_dcid(initial), scid = qz_test::long_header_scid(initial);
  if (dcid.empty() || scid.empty() || token.empty()) return {};
  ngtcp2_cid d, s, o;
  ngtcp2_cid_init(&d, scid.data(), scid.size());
  const std::uint8_t server_id[16] = {0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
                                      0x59, 0x5a, 0x5b, 0x5c, 0x5d, 0x5e, 0x5f, 0x60};
  ngtcp2_cid_init(&s, server_id, sizeof server_id);
  ngtcp2_cid_init(&o, dcid.data(), dcid.size());
  Datagram out(kSlot);
  const ngtcp2_ssize n =
      ngtcp2_crypto_write_retry(out.data(), out.size(), NGTCP2_PROTO_VER_V1, &d, &s, &o, token.data(), token.size());
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n));
  return out;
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
    const Datagram first_initial = to_client.first_sent();
    const Datagram id = client_id(first_initial);
    if (size > 0 && (data[0] & 0x80)) {
      for (std::size_t i = 0; i < f.load.size(); ++i) {
        to_server.deliver(f.load[i], udp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(41000 + i)));
      }
      io.poll();
    }

    std::size_t at = 0;
    while (at + 3 <= size) {
      const std::uint8_t flags = data[at];
      const std::size_t len = std::min<std::size_t>((std::size_t{data[at + 1]} << 8) | data[at + 2], size - at - 3);
      Datagram d(data + at + 3, data + at + 3 + len);
      at += 3 + len;
      const udp::endpoint& from = (flags & 4) ? other_addr : ((flags & 1) ? server_addr : client_addr);
      if (flags & 16) {
        const udp::endpoint& client_from = (flags & 4) ? other_addr : client_addr;
        for (auto& sent : to_client.take_sent_to(server_addr)) to_server.deliver(std::move(sent), client_from);
        for (auto& sent : to_server.take_sent_to(client_addr)) to_client.deliver(std::move(sent), server_addr);
      } else if ((flags & 1) && (flags & 8)) {
        to_client.deliver(retry_for(first_initial, d), from);
      } else if (flags & 1) {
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
