// Helpers for tests that run a StunSocket against coturn: the console lines as a channel, a
// stand-in for the QUIC endpoint's receive loop, and a manual clock moved on only once the code
// under test is parked on the deadline the test expects.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/bounded_wait.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "net/stunsock.hpp"

namespace qz_net::testing {

// The toolkit's console lines, "O " (standard output) or "E " (standard error) first.
class LineLog {
 public:
  LineLog() {
    auto [tx, rx] = qz_base::unbounded_channel<std::string>();
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
    qz_base::log::set_sink(
        [tx = *tx_](bool error, const std::string& line) { (void)tx.send((error ? "E " : "O ") + line); });
  }
  ~LineLog() { qz_base::log::set_sink(nullptr); }

  // The lines up to and including the first that starts with `prefix` (the test hangs, and its
  // time-out names it, when the line never comes).
  std::vector<std::string> until(const std::string& prefix) {
    std::vector<std::string> seen;
    for (;;) {
      auto line = rx_->recv_blocking();
      if (!line) return seen;
      seen.push_back(*line);
      if (line->rfind(prefix, 0) == 0) return seen;
    }
  }
  // Lines printed so far and not yet taken.
  std::vector<std::string> pending() {
    std::vector<std::string> out;
    for (;;) {
      auto r = rx_->try_recv();
      if (r.status != qz_base::RecvStatus::Value) return out;
      out.push_back(*r.value);
    }
  }

 private:
  std::optional<qz_base::UnboundedSender<std::string>> tx_;
  std::optional<qz_base::Receiver<std::string>> rx_;
};

// Plays the QUIC endpoint's receive loop on a StunSocket: waits for readability, takes the
// batch, and queues what would go to QUIC.
class Pump : public std::enable_shared_from_this<Pump> {
 public:
  struct Datagram {
    stunsock::Endpoint from;
    stunsock::Bytes bytes;
  };

  static std::shared_ptr<Pump> start(std::shared_ptr<stunsock::StunSocket> socket) {
    auto pump = std::shared_ptr<Pump>(new Pump(std::move(socket)));
    pump->arm();
    return pump;
  }
  void stop() { socket_->close(); }

  // The next datagram for QUIC, blocking.
  std::optional<Datagram> next() { return rx_->recv_blocking(); }

 private:
  explicit Pump(std::shared_ptr<stunsock::StunSocket> socket) : socket_(std::move(socket)) {
    auto [tx, rx] = qz_base::unbounded_channel<Datagram>();
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }

  void arm() {
    socket_->async_wait_receive([self = shared_from_this()](boost::system::error_code ec) {
      if (ec) return;
      self->drain();
      self->arm();
    });
  }

  void drain() {
    std::vector<std::vector<std::uint8_t>> buffers(16, std::vector<std::uint8_t>(2048));
    std::vector<quic::RecvSlot> slots;
    for (auto& b : buffers) slots.push_back({std::span<std::uint8_t>(b), 0, {}});
    for (;;) {
      std::size_t n = socket_->try_receive(slots);
      for (std::size_t i = 0; i < n; ++i) {
        (void)tx_->send(Datagram{slots[i].from, stunsock::Bytes(slots[i].buffer.begin(),
                                                                 slots[i].buffer.begin() + slots[i].size)});
      }
      if (n < slots.size()) return;
    }
  }

  std::shared_ptr<stunsock::StunSocket> socket_;
  std::optional<qz_base::UnboundedSender<Datagram>> tx_;
  std::optional<qz_base::Receiver<Datagram>> rx_;
};

// Waits until something sleeps on `clock` until exactly now + `d`, then moves the clock on by
// `d`. Sleeps that end earlier (a reply wait answered by the network) come and go meanwhile; the
// wait only looks at the deadline, never at how long anything takes.
inline void advance_when_parked(qz_base::ManualClock& clock, qz_base::Duration d) {
  const auto due = clock.now() + d;
  qz_base::poll_bounded(
      fmt::format("a sleeper due in {} ns", d.count()), [&] { return clock.next_deadline() == due; },
      [&] { return fmt::format("{} sleepers", clock.sleepers()); });
  clock.advance(d);
}

}  // namespace qz_net::testing
