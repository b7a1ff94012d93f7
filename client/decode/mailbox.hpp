// The newest-frame mailbox from the network thread, where the session retires decode results,
// to the window thread, which takes the newest picture once per loop turn.
//
// One slot and no queue: a picture the window has not taken yet is replaced by the next one, so
// the window always shows the newest picture and never works through a backlog. The receiver
// may leave a wake-up with the mailbox: it runs when the empty slot gets a message and when the
// last sender goes, so a window thread that waits for events learns of both at once. Every
// operation is one constant-time swap under the mutex; a replaced message is destroyed after
// the lock is released, so freeing a large picture never holds up the other side.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "codec/decoded_frame.hpp"

namespace qz_client::decoded_mailbox {

template <class T>
struct State {
  std::mutex mutex;
  std::optional<T> slot;
  bool receiver_alive = true;
  std::size_t senders = 1;
  // Runs under `mutex`, so it must be short and must not take a lock the receiver holds while
  // it uses the mailbox (posting an event to the window shell's queue is such a call).
  std::function<void()> wake;
};

template <class T>
class Receiver;

// Moves the content of `from` into the empty `to`, leaving `from` empty (no assignment of T).
template <class T>
void take(std::optional<T>& from, std::optional<T>& to) {
  if (!from) return;
  to.emplace(std::move(*from));
  from.reset();
}

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<State<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender&) = delete;
  Sender& operator=(Sender&&) = delete;
  ~Sender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0 && state_->wake) state_->wake();
  }

  // Replaces whatever is pending with `message`. Nullopt on success; the message given back when
  // the receiver is gone.
  std::optional<T> send(T message) const {
    std::optional<T> old;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return std::optional<T>(std::move(message));
      take(state_->slot, old);
      state_->slot.emplace(std::move(message));
      // A replaced message already woke the receiver, which has not taken it yet.
      if (!old && state_->wake) state_->wake();
    }
    return std::nullopt;  // `old` goes here, outside the lock
  }

 private:
  std::shared_ptr<State<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<State<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver& operator=(Receiver&&) = delete;
  ~Receiver() {
    if (!state_) return;
    std::optional<T> dropped;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    take(state_->slot, dropped);
  }

  struct Taken {
    std::optional<T> message;
    bool closed = false;  // no sender is left
  };

  // The pending message, if any, and whether every sender is gone; the slot is empty after.
  Taken take_latest() {
    Taken out;
    std::lock_guard lock(state_->mutex);
    take(state_->slot, out.message);
    out.closed = state_->senders == 0;
    return out;
  }

  // Leaves `wake` with the mailbox (empty: none). Once this returns, an earlier wake-up no
  // longer runs, so its owner may go away.
  void set_wake(std::function<void()> wake) {
    std::function<void()> previous;
    std::lock_guard lock(state_->mutex);
    previous = std::exchange(state_->wake, std::move(wake));
  }

  bool is_empty() const {
    std::lock_guard lock(state_->mutex);
    return !state_->slot.has_value();
  }

 private:
  std::shared_ptr<State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<State<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace qz_client::decoded_mailbox

namespace qz_client::linux {

// What the mailbox carries: a presentable picture of one connection generation and capture
// epoch, with the instant its decode completed (the window's receive instant) and the decode
// latency for the statistics log.
struct FrameMsg {
  qz_codec_core::DecodedFrame frame;
  std::uint64_t generation = 0;
  std::uint64_t capture_epoch = 0;
  std::uint64_t frame_number = 0;
  std::chrono::steady_clock::time_point decoded_at{};
  std::chrono::nanoseconds decode_latency{0};
};

}  // namespace qz_client::linux
