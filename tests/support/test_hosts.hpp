// Loopback test hosts for the viewer's connection set-up, and a capture of the console lines.
//
// A TestHost listens on 127.0.0.1 with the media transport settings and behaves as one of four
// kinds: it serves (keeps every connection it accepts), presents another certificate than the one
// the viewer pins, closes every connection with the "desktop unavailable" code right after the
// handshake, or stays silent (a bound socket that never answers).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "net/identity.hpp"
#include "net/quic/endpoint.hpp"
#include "net/stun.hpp"
#include "net/stunsock.hpp"

namespace qz_test {

// Refuses: closes every viewer right after the handshake with code 2 (a busy host).
enum class HostKind { Serves, WrongCertificate, DesktopUnavailable, Refuses, Silent };

class TestHost {
 public:
  TestHost(const qz_base::Runtime& runtime, HostKind kind, const qz_net::Identity& expected)
      : kind_(kind), identity_(kind == HostKind::WrongCertificate ? qz_net::Identity::generate() : expected) {
    const boost::asio::ip::udp::endpoint any(boost::asio::ip::make_address("127.0.0.1"), 0);
    if (kind == HostKind::Silent) {
      silent_ = std::make_unique<boost::asio::ip::udp::socket>(runtime.executor(), any);
      address_ = silent_->local_endpoint();
      return;
    }
    endpoint_ = qz_net::quic::Endpoint::bind(runtime.executor(), any,
                                             identity_.server_config(qz_net::transport_config()));
    address_ = endpoint_.local_address();
    boost::asio::co_spawn(runtime.executor(), serve(endpoint_, kind_, state_), boost::asio::detached);
  }
  ~TestHost() {
    {
      std::lock_guard lock(state_->mutex);
      for (auto& c : state_->kept) c.close(0, "test over");
      state_->kept.clear();
    }
    if (endpoint_) endpoint_.close(0, "test over");
  }
  TestHost(const TestHost&) = delete;

  // Closes every connection and waits until none is left, closing ones included.
  void shut_down(qz_base::Runtime& runtime) {
    {
      std::lock_guard lock(state_->mutex);
      for (auto& c : state_->kept) c.close(0, "test over");
      state_->kept.clear();
    }
    if (!endpoint_) return;
    endpoint_.close(0, "test over");
    runtime.block_on(endpoint_.wait_idle());
  }

  std::string text() const { return qz_net::stun::to_text(address_); }
  boost::asio::ip::udp::endpoint address() const { return address_; }
  // Connections whose handshake completed here.
  std::size_t handshakes() const { return state_->handshakes.load(); }
  std::vector<qz_net::quic::Connection> kept() const {
    std::lock_guard lock(state_->mutex);
    return state_->kept;
  }

 private:
  struct State {
    std::atomic<std::size_t> handshakes{0};
    mutable std::mutex mutex;
    std::vector<qz_net::quic::Connection> kept;
  };

  static boost::asio::awaitable<void> serve(qz_net::quic::Endpoint ep, HostKind kind, std::shared_ptr<State> state) {
    for (;;) {
      std::optional<qz_net::quic::Connection> c;
      try {
        c = co_await ep.accept();
      } catch (...) {
        co_return;
      }
      if (!c) co_return;
      boost::asio::co_spawn(co_await boost::asio::this_coro::executor, one(*c, kind, state), boost::asio::detached);
    }
  }
  static boost::asio::awaitable<void> one(qz_net::quic::Connection c, HostKind kind, std::shared_ptr<State> state) {
    try {
      co_await c.handshake();
    } catch (...) {
      co_return;
    }
    state->handshakes++;
    if (kind == HostKind::DesktopUnavailable) {
      c.close(77, "host desktop unavailable");
      co_return;
    }
    if (kind == HostKind::Refuses) {
      c.close(2, "host busy with another session");
      co_return;
    }
    std::lock_guard lock(state->mutex);
    state->kept.push_back(c);
  }

  HostKind kind_;
  qz_net::Identity identity_;
  qz_net::quic::Endpoint endpoint_;
  std::unique_ptr<boost::asio::ip::udp::socket> silent_;
  boost::asio::ip::udp::endpoint address_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Lets handlers already posted by released QUIC endpoints and media sockets run before the
// runtime goes: an endpoint lets go of its socket (and the socket of the endpoint's parked
// receive handler) in posted steps, and a runtime that stops first leaves the pair holding each
// other. `strands` are the media sockets' strands; each round queues behind what they hold.
inline void drain(qz_base::Runtime& runtime, const std::vector<boost::asio::any_io_executor>& strands) {
  for (int round = 0; round < 8; ++round) {
    runtime.block_on([](std::vector<boost::asio::any_io_executor> strands, boost::asio::any_io_executor general)
                         -> boost::asio::awaitable<void> {
      for (auto& s : strands) co_await boost::asio::post(s, boost::asio::use_awaitable);
      co_await boost::asio::post(general, boost::asio::use_awaitable);
    }(strands, runtime.executor()));
  }
}

// Closes a set of viewer endpoints, waits until their connections are gone and returns their
// media sockets' strands (for drain).
template <class Endpoints>
std::vector<boost::asio::any_io_executor> close_viewer(qz_base::Runtime& runtime, const Endpoints& eps) {
  std::vector<boost::asio::any_io_executor> out;
  if (!eps) return out;
  for (const auto& e : eps->endpoints()) {
    out.push_back(e.tracker.socket()->get_executor());
    e.endpoint.close(0, "test over");
    runtime.block_on(e.endpoint.wait_idle());
  }
  return out;
}

// The toolkit's console lines, "O " (standard output) or "E " (standard error) first.
class Lines {
 public:
  Lines() {
    qz_base::log::set_sink([this](bool error, const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back((error ? "E " : "O ") + line);
    });
  }
  ~Lines() { qz_base::log::set_sink(nullptr); }
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : all()) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace qz_test
