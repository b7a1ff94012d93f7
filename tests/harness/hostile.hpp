// Traffic an attacker on the same network can send a host or a viewer, for the tests and the
// benchmarks: raw datagrams from a plain UDP socket, garbage QUIC Initials (a valid long header
// over random bytes), and real Initials of connections that never go on (each a fresh client
// handshake with its own connection ids, captured before it leaves and sent by a socket that
// never answers), which hold a handshake slot until it times out. Also the resident memory and
// the thread count of a process.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "net/identity.hpp"
#include "net/quic/endpoint.hpp"

namespace qz_test {

using Datagram = std::vector<std::uint8_t>;

// Whether this machine has IPv6 loopback (a socket can bind ::1).
inline bool ipv6_loopback() {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A plain UDP socket of the attacker, bound to the wildcard of its family on a port of the
// system's choice. It never reads what comes back.
class RawSender {
 public:
  explicit RawSender(bool v6 = false) : v6_(v6) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("udp socket");
  }
  RawSender(const RawSender&) = delete;
  RawSender& operator=(const RawSender&) = delete;
  ~RawSender() { ::close(fd_); }

  // Sends `bytes` (empty is a datagram of no bytes) to the loopback address of the family.
  void send(std::uint16_t port, const Datagram& bytes) {
    ssize_t n;
    if (v6_) {
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_port = htons(port);
      to.sin6_addr = in6addr_loopback;
      n = ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    } else {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      n = ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    if (n != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("sendto");
  }
  // Takes every datagram that came back so far, without waiting; returns how many.
  std::size_t drain() {
    std::size_t n = 0;
    std::uint8_t buf[2048];
    while (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) >= 0) ++n;
    return n;
  }
  // Calls `seen` with every datagram that came back so far, without waiting; returns how many.
  template <class F>
  std::size_t drain(F&& seen) {
    std::size_t n = 0;
    std::uint8_t buf[2048];
    for (;;) {
      const ssize_t got = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (got < 0) return n;
      seen(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(got)));
      ++n;
    }
  }
  // The next datagram that comes back, waiting up to `limit` for it.
  std::optional<Datagram> receive(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    Datagram d(2048);
    const ssize_t got = ::recv(fd_, d.data(), d.size(), MSG_DONTWAIT);
    if (got < 0) return std::nullopt;
    d.resize(static_cast<std::size_t>(got));
    return d;
  }

 private:
  bool v6_;
  int fd_ = -1;
};

// A client Initial of QUIC version 1 with random connection ids (8 bytes each, the least a
// server takes), no token, and `size` bytes in all of which everything after the header is
// random: the header passes every check a server makes before decrypting, the payload fails
// decryption.
inline Datagram garbage_initial(std::mt19937_64& rng, std::size_t size = 1200) {
  Datagram d(size);
  for (auto& b : d) b = static_cast<std::uint8_t>(rng());
  std::size_t at = 0;
  d[at++] = 0xc3;  // long header, fixed bit, Initial, 4-byte packet number
  d[at++] = 0;
  d[at++] = 0;
  d[at++] = 0;
  d[at++] = 1;
  d[at++] = 8;  // destination id length; its 8 random bytes follow
  at += 8;
  d[at++] = 8;  // source id length
  at += 8;
  d[at++] = 0;  // token length
  const std::size_t rest = size - at - 2;
  d[at++] = static_cast<std::uint8_t>(0x40 | (rest >> 8));
  d[at++] = static_cast<std::uint8_t>(rest);
  return d;
}

// Whether `d` is a QUIC version 1 Retry packet (by its header only: long form, type 3; the fixed
// bit may be greased).
inline bool is_retry(std::span<const std::uint8_t> d) {
  return d.size() >= 7 && (d[0] & 0xb0) == 0xb0 && d[1] == 0 && d[2] == 0 && d[3] == 0 && d[4] == 1;
}

// The destination connection id of a long-header packet (for a server's reply: the source id of
// the client Initial it answers); empty when the header is cut short.
inline Datagram long_header_dcid(std::span<const std::uint8_t> d) {
  if (d.size() < 6 || (d[0] & 0x80) == 0 || d.size() < 6 + std::size_t{d[5]}) return {};
  return Datagram(d.begin() + 6, d.begin() + 6 + d[5]);
}

// The source connection id of a long-header packet; empty when the header is cut short.
inline Datagram long_header_scid(std::span<const std::uint8_t> d) {
  if (d.size() < 6 || (d[0] & 0x80) == 0) return {};
  const std::size_t at = 6 + std::size_t{d[5]};
  if (d.size() < at + 1 || d.size() < at + 1 + d[at]) return {};
  return Datagram(d.begin() + static_cast<std::ptrdiff_t>(at + 1),
                  d.begin() + static_cast<std::ptrdiff_t>(at + 1 + d[at]));
}

namespace detail {

// The socket of a client that only ever says its first word: it keeps what the endpoint sends
// and hears nothing.
class CaptureSocket final : public qz_net::quic::DatagramSocket {
 public:
  CaptureSocket(boost::asio::any_io_executor ex, std::shared_ptr<std::vector<Datagram>> out)
      : ex_(std::move(ex)), out_(std::move(out)) {}
  boost::asio::any_io_executor get_executor() override { return ex_; }
  boost::asio::ip::udp::endpoint local_endpoint() const override {
    return {boost::asio::ip::address_v4::loopback(), 9};
  }
  std::size_t try_receive(std::span<qz_net::quic::RecvSlot>) override { return 0; }
  // Nothing ever arrives: the wait is dropped at once (kept, it would hold the endpoint that
  // owns this socket).
  void async_wait_receive(std::function<void(boost::system::error_code)>) override {}
  std::size_t try_send(std::span<const qz_net::quic::SendItem> items) override {
    for (const auto& item : items) out_->emplace_back(item.data.begin(), item.data.end());
    return items.size();
  }
  void async_wait_send(std::function<void(boost::system::error_code)> handler) override {
    boost::asio::post(ex_, [h = std::move(handler)] { h({}); });
  }
  void close() override {}

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<std::vector<Datagram>> out_;
};

}  // namespace detail

// `count` first datagrams of real client handshakes towards a host with `fingerprint` (each with
// connection ids of its own, encrypted as a viewer's are), made without sending anything.
inline std::vector<Datagram> real_initials(const qz_net::Fingerprint& fingerprint, std::size_t count) {
  auto config = qz_net::client_config(fingerprint, qz_net::transport_config());
  auto sent = std::make_shared<std::vector<Datagram>>();
  std::vector<Datagram> out;
  {
    boost::asio::io_context io;
    auto endpoint = qz_net::quic::Endpoint::open(
        std::make_unique<detail::CaptureSocket>(boost::asio::make_strand(io.get_executor()), sent), nullptr);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t before = sent->size();
      boost::asio::co_spawn(
          io,
          [endpoint, config]() -> boost::asio::awaitable<void> {
            try {
              (void)co_await endpoint.connect_with(config, {boost::asio::ip::address_v4::loopback(), 9});
            } catch (const std::exception&) {
            }
          },
          boost::asio::detached);
      while (sent->size() == before && io.run_one() > 0) {
      }
      if (sent->size() == before) throw std::runtime_error("the client sent no Initial");
      out.push_back((*sent)[before]);
    }
    // The handshakes end here: the waits fail and their tasks finish; the closing periods are
    // not waited for (the context goes without running its timers, which releases the rest).
    endpoint.close(0, "");
    io.poll();
    endpoint = {};
    io.poll();
    io.stop();
  }
  return out;
}

// The resident set of process `pid` in KiB (VmRSS), 0 when it cannot be read.
inline std::uint64_t rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// The number of threads of process `pid` named `name` (as the kernel keeps it, its first 15
// bytes), 0 when none can be read.
inline std::uint64_t threads_named(pid_t pid, std::string_view name) {
  std::uint64_t n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "comm");
    std::string comm;
    if (std::getline(in, comm) && comm == name.substr(0, 15)) ++n;
  }
  return n;
}

}  // namespace qz_test
