// Shared pieces of the QUIC tests: running a coroutine to its end on an io_context, a loopback
// server with a fresh identity, and a socket wrapper that can drop traffic.
#pragma once

#include "tests/fakes/netns_join.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "net/identity.hpp"
#include "net/quic/endpoint.hpp"
#include "net/quic/socket.hpp"

namespace qz_net::testing {

namespace asio = boost::asio;
using asio::ip::udp;

// Runs `body` on a fresh io_context until it finishes and every endpoint it made has shut down
// (so leaks and stuck closes show up); rethrows its failure. A limit of 30 s turns a hang into a
// failure instead of a stuck test run.
inline void run(std::function<asio::awaitable<void>(asio::any_io_executor)> body) {
  asio::io_context ctx;
  std::exception_ptr failure;
  bool finished = false;
  asio::co_spawn(ctx, body(ctx.get_executor()), [&](std::exception_ptr e) {
    finished = true;
    failure = e;
  });
  ctx.run_until(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  if (failure) std::rethrow_exception(failure);
  if (!finished) throw std::runtime_error("test did not finish within 30 s");
  if (!ctx.stopped()) throw std::runtime_error("endpoints did not shut down after the test");
}

inline const Identity& test_identity() {
  static const Identity id = Identity::generate();
  return id;
}

inline udp::endpoint loopback(unsigned short port = 0) { return {asio::ip::address_v4::loopback(), port}; }

// Wraps a UdpSocket; drops everything received while `deaf` is set, everything sent while
// `deaf` or `mute` is, and the next `drop_sends` packets sent. With `heal_at` set (a point of
// the steady clock the QUIC layer runs on, in nanoseconds since its epoch), the silence ends
// with the first packet offered to the socket at or after it, which then goes through: an outage
// of a given length that ends by the traffic itself, never by a timer of the test.
class DroppingSocket final : public quic::DatagramSocket {
 public:
  DroppingSocket(asio::any_io_executor ex, const udp::endpoint& local, quic::OtherDatagramHandler other = {})
      : inner_(ex, local, std::move(other)) {}
  std::shared_ptr<std::atomic<bool>> deaf = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> mute = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> drop_sends = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<std::int64_t>> heal_at = std::make_shared<std::atomic<std::int64_t>>(0);

  asio::any_io_executor get_executor() override { return inner_.get_executor(); }
  udp::endpoint local_endpoint() const override { return inner_.local_endpoint(); }
  std::size_t try_receive(std::span<quic::RecvSlot> slots) override {
    for (;;) {
      const std::size_t n = inner_.try_receive(slots);
      if (n > 0) heal_if_due();
      if (n == 0 || !*deaf) return n;
    }
  }
  void async_wait_receive(std::function<void(boost::system::error_code)> h) override {
    inner_.async_wait_receive(std::move(h));
  }
  std::size_t try_send(std::span<const quic::SendItem> items) override {
    if (!items.empty()) heal_if_due();
    if (*deaf || *mute) return items.size();
    std::size_t dropped = 0;
    while (dropped < items.size() && drop_sends->load() > 0) {
      drop_sends->fetch_sub(1);
      ++dropped;
    }
    if (dropped == items.size()) return dropped;
    return dropped + inner_.try_send(items.subspan(dropped));
  }
  void async_wait_send(std::function<void(boost::system::error_code)> h) override { inner_.async_wait_send(std::move(h)); }
  void close() override { inner_.close(); }

 private:
  void heal_if_due() {
    const std::int64_t at = heal_at->load();
    if (at == 0 || std::chrono::steady_clock::now().time_since_epoch() < std::chrono::nanoseconds(at)) return;
    heal_at->store(0);
    deaf->store(false);
    mute->store(false);
  }

  quic::UdpSocket inner_;
};

// A UDP socket inside the network namespace `ns` (made by the test's set-up script under
// /var/run/netns). Only the creating thread joins the namespace; the socket stays there.
inline std::unique_ptr<quic::UdpSocket> socket_in_netns(const std::string& ns, asio::any_io_executor ex,
                                                        const udp::endpoint& local) {
  return qz_test::netns::in_netns(ns, [&] { return std::make_unique<quic::UdpSocket>(ex, local); });
}

// The namespaces and server address the netns set-up script exports, or nullopt outside it.
struct NetnsSetup {
  std::string server_ns;
  std::string client_ns;
  udp::endpoint server;
};
inline std::optional<NetnsSetup> netns_setup() {
  const char* s = std::getenv("QZ_NETNS_SERVER");
  const char* c = std::getenv("QZ_NETNS_CLIENT");
  const char* a = std::getenv("QZ_NETNS_SERVER_ADDR");
  if (!s || !c || !a) return std::nullopt;
  return NetnsSetup{s, c, udp::endpoint(asio::ip::make_address(a), 0)};
}

}  // namespace qz_net::testing
