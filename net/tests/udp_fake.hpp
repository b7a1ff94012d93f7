// A scripted UDP peer on loopback for the blocking STUN and TURN exchanges: a thread that reads
// each datagram sent to it and answers with whatever the test's script returns, from its own port
// or from a second socket on another port (to play a foreign source).
#pragma once

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "base/thread.hpp"

namespace qz_net::testing {

using Endpoint = boost::asio::ip::udp::endpoint;
using Bytes = std::vector<std::uint8_t>;

// A bound blocking UDP descriptor on 127.0.0.1 (or ::1), closed on destruction.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(bool v6 = false) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    Endpoint ep(v6 ? boost::asio::ip::address(boost::asio::ip::address_v6::loopback())
                   : boost::asio::ip::address(boost::asio::ip::address_v4::loopback()),
                0);
    if (::bind(fd_, ep.data(), static_cast<socklen_t>(ep.size())) != 0) throw std::runtime_error("bind");
  }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  ~LoopbackSocket() { ::close(fd_); }

  int fd() const { return fd_; }
  Endpoint local() const {
    Endpoint ep;
    socklen_t len = static_cast<socklen_t>(ep.capacity());
    ::getsockname(fd_, ep.data(), &len);
    ep.resize(len);
    return ep;
  }
  void send(const Bytes& data, const Endpoint& to) const {
    ::sendto(fd_, data.data(), data.size(), 0, to.data(), static_cast<socklen_t>(to.size()));
  }

 private:
  int fd_ = -1;
};

class UdpFake {
 public:
  struct Reply {
    Bytes bytes;
    bool from_other_port = false;
  };
  // Called on the fake's thread with each datagram and its source; returns the replies to send
  // back to the source, in order.
  using Script = std::function<std::vector<Reply>(const Bytes& request, const Endpoint& from)>;

  explicit UdpFake(Script script) : script_(std::move(script)) {
    thread_ = qz_base::Thread("qz-udp-fake", [this] { run(); });
  }
  UdpFake(const UdpFake&) = delete;
  UdpFake& operator=(const UdpFake&) = delete;
  ~UdpFake() {
    stop_ = true;
    // Wake the blocked receive with a datagram from the fake's own second socket.
    other_.send(Bytes{0}, main_.local());
    thread_.join();
  }

  Endpoint endpoint() const { return main_.local(); }
  Endpoint other_endpoint() const { return other_.local(); }
  // Every request received so far.
  std::vector<Bytes> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void run() {
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
      Endpoint from;
      socklen_t len = static_cast<socklen_t>(from.capacity());
      ssize_t n = ::recvfrom(main_.fd(), buffer.data(), buffer.size(), 0, from.data(), &len);
      if (stop_) return;
      if (n < 0) continue;
      from.resize(len);
      Bytes request(buffer.begin(), buffer.begin() + n);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      for (const auto& reply : script_(request, from)) {
        (reply.from_other_port ? other_ : main_).send(reply.bytes, from);
      }
    }
  }

  Script script_;
  LoopbackSocket main_;
  LoopbackSocket other_;
  mutable std::mutex mutex_;
  std::vector<Bytes> requests_;
  std::atomic<bool> stop_{false};
  qz_base::Thread thread_;
};

}  // namespace qz_net::testing
