// A viewer connection that a test closes, or sees closed with a code and a reason.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/channel.hpp"
#include "host/session/peer.hpp"

namespace qz_test {

class TestPeer final : public qz_stream::session_peer::Peer {
 public:
  TestPeer() {
    auto [tx, rx] = qz_base::oneshot_channel<int>();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }
  bool is_closed() const override { return closed_.load(); }
  boost::asio::awaitable<void> wait_closed() override { (void)co_await rx_.recv(); }
  void close(std::uint64_t code, std::string_view reason) override {
    {
      std::lock_guard lock(mutex_);
      if (closed_.load()) return;
      why_ = std::make_pair(code, std::string(reason));
    }
    hang_up();
  }
  // The viewer goes away.
  void hang_up() {
    std::lock_guard lock(send_mutex_);
    if (closed_.exchange(true)) return;
    (void)tx_.send(0);
  }
  std::optional<std::pair<std::uint64_t, std::string>> closed_with() const {
    std::lock_guard lock(mutex_);
    return why_;
  }

 private:
  std::atomic<bool> closed_{false};
  mutable std::mutex mutex_;
  std::mutex send_mutex_;
  std::optional<std::pair<std::uint64_t, std::string>> why_;
  qz_base::OneshotSender<int> tx_;
  qz_base::OneshotReceiver<int> rx_;
};

}  // namespace qz_test
