// The worker's bounded queues between its plain threads. The loop waits on several of them at
// once, so every queue rings one shared doorbell when a value arrives or the queue ends, and the
// input threads wait on theirs with a time-out (20 ms) to re-check their permit; base/'s channels
// have neither a timed blocking receive nor a shared wake-up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace qz_host::linux::linux_session_worker {

class Doorbell {
 public:
  void ring() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    cv_.notify_all();
  }
  std::uint64_t count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  // Waits until the count differs from `seen` or `deadline` passes.
  void wait(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    cv_.wait_until(lock, deadline, [&] { return count_ != seen; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t count_ = 0;
};

enum class Offer { Sent, Full, Closed };

template <class T>
class Queue {
 public:
  Queue(std::size_t capacity, std::shared_ptr<Doorbell> bell = nullptr) : capacity_(capacity), bell_(std::move(bell)) {}

  Offer try_send(T& value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || receiver_gone_) return Offer::Closed;
      if (items_.size() >= capacity_) return Offer::Full;
      items_.push_back(std::move(value));
    }
    notify();
    return Offer::Sent;
  }
  // Waits for room; false when the queue is closed or its receiver gone.
  bool send_blocking(T value) {
    {
      std::unique_lock lock(mutex_);
      room_.wait(lock, [&] { return closed_ || receiver_gone_ || items_.size() < capacity_; });
      if (closed_ || receiver_gone_) return false;
      items_.push_back(std::move(value));
    }
    notify();
    return true;
  }
  enum class Status { Value, Empty, Closed };
  struct Received {
    Status status = Status::Empty;
    std::optional<T> value;
  };
  Received try_recv() {
    std::lock_guard lock(mutex_);
    return take_locked();
  }
  Received recv_for(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_; });
    return take_locked();
  }
  // No more values; what is queued can still be received.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    room_.notify_all();
    notify();
  }
  // The receiver is gone: senders fail from now on.
  void drop_receiver() {
    {
      std::lock_guard lock(mutex_);
      receiver_gone_ = true;
      items_.clear();
    }
    room_.notify_all();
  }
  bool receiver_gone() const {
    std::lock_guard lock(mutex_);
    return receiver_gone_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  Received take_locked() {
    Received r;
    if (!items_.empty()) {
      r.status = Status::Value;
      r.value.emplace(std::move(items_.front()));
      items_.pop_front();
      room_.notify_all();
      return r;
    }
    r.status = closed_ ? Status::Closed : Status::Empty;
    return r;
  }
  void notify() {
    ready_.notify_all();
    if (bell_) bell_->ring();
  }

  const std::size_t capacity_;
  std::shared_ptr<Doorbell> bell_;
  mutable std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<T> items_;
  bool closed_ = false;
  bool receiver_gone_ = false;
};

// A counted sending side: the queue closes when the last copy goes.
template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<Queue<T>> q)
      : q_(q), closer_(static_cast<void*>(nullptr), [q](void*) { q->close(); }) {}
  Queue<T>* operator->() const { return q_.get(); }
  explicit operator bool() const { return q_ != nullptr; }
  void reset() {
    closer_.reset();
    q_.reset();
  }

 private:
  std::shared_ptr<Queue<T>> q_;
  std::shared_ptr<void> closer_;
};

}  // namespace qz_host::linux::linux_session_worker
