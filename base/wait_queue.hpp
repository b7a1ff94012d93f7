// The waiting half of the clock and channels: coroutines and plain threads parked until a state
// they share changes.
//
// Asio's experimental channels cannot report how many slots are free, and its timers know only
// the real clock, so the channels and the manual clock do their own waiting. A coroutine's wait is
// an Asio asynchronous operation: it completes on the waiter's associated executor, keeps that
// executor's work count up while it is parked (so io_context::run does not return under it), and
// honours per-operation cancellation (a `||` that another branch wins removes it). A plain thread
// waits on a condition variable.
//
// A wake only says "look again": the waiter re-checks the shared state itself. So nothing is ever
// handed to a waiter that might be cancelled on its way back, and a value is never lost in a race
// between a wake and a cancellation.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "base/thread.hpp"
#include "base/wait_expired.hpp"

namespace qz_base::detail {

// A parked handler with its executor, type-erased. The handler's own executor type is kept (not
// any_completion_executor, which cannot post), and tracked so that its context stays busy.
class Completion {
 public:
  virtual ~Completion() = default;
  // Posts the handler to its executor with `ec`; never runs it inline.
  virtual void complete(boost::system::error_code ec) = 0;
};

template <class Handler>
class CompletionFor final : public Completion {
 public:
  explicit CompletionFor(Handler handler)
      : handler_(std::move(handler)),
        work_(boost::asio::prefer(boost::asio::get_associated_executor(handler_, boost::asio::system_executor()),
                                  boost::asio::execution::outstanding_work.tracked)) {}

  void complete(boost::system::error_code ec) override {
    boost::asio::post(work_, [handler = std::move(handler_), ec]() mutable {
      boost::asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)(ec);
    });
  }

 private:
  using Executor = boost::asio::associated_executor_t<Handler, boost::asio::system_executor>;
  using Work = std::decay_t<decltype(boost::asio::prefer(
      std::declval<Executor>(), boost::asio::execution::outstanding_work.tracked))>;

  Handler handler_;
  Work work_;
};

class WaitQueue {
 public:
  // `mutex` guards the state the waiters look at; every member but the constructor, the
  // destructor and wait() expects the caller to hold it.
  explicit WaitQueue(std::mutex& mutex) : mutex_(&mutex) {}
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;
  // Waiters still parked complete with operation_aborted.
  ~WaitQueue() {
    std::deque<Node> nodes;
    {
      std::lock_guard lock(*mutex_);
      nodes.swap(nodes_);
    }
    for (auto& node : nodes) complete(std::move(node), boost::asio::error::operation_aborted);
  }

  // An asynchronous wait on `queue` (an aliasing pointer into the object that owns it; the
  // cancellation hook holds it weakly, so a late cancellation of a gone owner does nothing). Under the mutex, `ready()` is
  // checked first: when it holds, the wait completes at once (through a post); otherwise the
  // waiter parks with `key` until a wake or a cancellation. The check and the parking are one
  // step under the mutex, so a wake cannot slip between them.
  template <class Ready, class Token>
  static auto wait(std::shared_ptr<WaitQueue> queue, Ready ready, std::int64_t key, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [](auto handler, std::shared_ptr<WaitQueue> queue, Ready ready, std::int64_t key) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          queue->park(std::make_unique<CompletionFor<decltype(handler)>>(std::move(handler)), slot, ready, key,
                      queue);
        },
        token, std::move(queue), std::move(ready), key);
  }

  // Blocks the calling thread until `ready()` holds; `lock` holds the mutex. Like a coroutine,
  // the thread is a waiter only while it is parked: a wake that reaches it (see wake_if for
  // `key`) takes it off the count at once, before it has run again, and it counts again only if
  // it finds `ready()` still false and parks anew.
  // Under the calling thread's blocking-wait bound (see blocking_wait_bound) the thread gives up
  // after it with WaitExpired naming `what`.
  template <class Ready>
  void block(std::unique_lock<std::mutex>& lock, Ready ready, std::int64_t key = 0,
             std::string_view what = "a blocked thread's wake") {
    const auto bound = blocking_wait_bound();
    const auto give_up = std::chrono::steady_clock::now() + bound.value_or(std::chrono::seconds(0));
    while (!ready()) {
      Blocked self{key};
      blocked_.push_back(&self);
      if (on_park_) on_park_();
      if (!bound) {
        cv_.wait(lock, [&] { return self.released; });
      } else if (!cv_.wait_until(lock, give_up, [&] { return self.released; })) {
        std::erase(blocked_, &self);
        throw WaitExpired(what, "no wake", *bound);
      }
    }
  }

  // Wakes every waiter.
  void wake_all() {
    while (!nodes_.empty()) {
      Node node = std::move(nodes_.front());
      nodes_.pop_front();
      complete(std::move(node), {});
    }
    release_blocked([](std::int64_t) { return true; });
  }

  // Wakes the coroutines and the blocked threads whose key passes `pred`.
  template <class Pred>
  void wake_if(Pred pred) {
    for (auto it = nodes_.begin(); it != nodes_.end();) {
      if (pred(it->key)) {
        Node node = std::move(*it);
        it = nodes_.erase(it);
        complete(std::move(node), {});
      } else {
        ++it;
      }
    }
    release_blocked(pred);
  }

  // Completes every parked coroutine with operation_aborted and wakes every blocked thread.
  void abort_all() {
    while (!nodes_.empty()) {
      Node node = std::move(nodes_.front());
      nodes_.pop_front();
      complete(std::move(node), boost::asio::error::operation_aborted);
    }
    release_blocked([](std::int64_t) { return true; });
  }

  std::size_t parked() const { return nodes_.size(); }
  std::size_t blocked() const { return blocked_.size(); }
  std::size_t waiters() const { return nodes_.size() + blocked_.size(); }

  // The smallest key of a parked coroutine.
  std::optional<std::int64_t> min_key() const {
    std::optional<std::int64_t> best;
    for (const auto& node : nodes_) {
      if (!best || node.key < *best) best = node.key;
    }
    return best;
  }

  // Called (under the mutex) whenever a coroutine parks or a thread blocks.
  void on_park(std::function<void()> hook) { on_park_ = std::move(hook); }

 private:
  struct Node {
    std::uint64_t id;
    std::int64_t key;
    std::unique_ptr<Completion> completion;
  };

  // A thread parked in block(), on its own stack.
  struct Blocked {
    std::int64_t key;
    bool released = false;
  };

  template <class Pred>
  void release_blocked(const Pred& pred) {
    bool any = false;
    for (auto it = blocked_.begin(); it != blocked_.end();) {
      if (pred((*it)->key)) {
        (*it)->released = true;
        it = blocked_.erase(it);
        any = true;
      } else {
        ++it;
      }
    }
    if (any) cv_.notify_all();
  }

  template <class Slot, class Ready>
  void park(std::unique_ptr<Completion> completion, Slot slot, Ready& ready, std::int64_t key,
            const std::shared_ptr<WaitQueue>& self) {
    std::unique_lock lock(*mutex_);
    if (ready()) {
      lock.unlock();
      completion->complete({});
      return;
    }
    std::uint64_t id = ++next_id_;
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<WaitQueue>(self), id](boost::asio::cancellation_type type) {
        if (type == boost::asio::cancellation_type::none) return;
        if (auto queue = weak.lock()) queue->cancel(id);
      });
    }
    nodes_.push_back(Node{id, key, std::move(completion)});
    if (on_park_) on_park_();
  }

  void cancel(std::uint64_t id) {
    std::unique_lock lock(*mutex_);
    for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
      if (it->id == id) {
        Node node = std::move(*it);
        nodes_.erase(it);
        lock.unlock();
        complete(std::move(node), boost::asio::error::operation_aborted);
        return;
      }
    }
  }

  static void complete(Node node, boost::system::error_code ec) { node.completion->complete(ec); }

  std::mutex* mutex_;
  std::deque<Node> nodes_;
  std::condition_variable cv_;
  std::vector<Blocked*> blocked_;
  std::uint64_t next_id_ = 0;
  std::function<void()> on_park_;
};

// After a wake, a coroutine that was cancelled meanwhile must not consume anything: the other
// branch of a `||` has already won and whatever it took here would be thrown away.
inline boost::asio::awaitable<void> throw_if_cancelled() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

}  // namespace qz_base::detail
