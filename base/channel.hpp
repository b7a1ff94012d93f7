// Channels between tasks and threads.
//
// Every channel works from coroutines (awaitable calls, cancellable with Asio's per-operation
// cancellation, so `co_await (rx.recv() || sleep_for(clock, 1s))` works) and from plain threads
// (the *_blocking calls, refused on a runtime thread). All handles are thread-safe. A wait is
// never a busy loop: waiters park until the state they look at changes.
//
//   bounded_channel<T>(n)    many senders, one receiver, at most n queued; send waits for room,
//                            try_send gives the value back when full or closed, free_slots() is
//                            exactly n minus the queued and reserved values at every moment;
//                            reserve() holds one slot back for a value built later, and the
//                            SlotReservation fills it without waiting or gives it back;
//                            send_displacing_oldest keeps the newest values of a full queue.
//   unbounded_channel<T>()   the same shape, and send never waits.
//   oneshot_channel<T>()     one value, once; the receiver learns when the sender went without
//                            sending, the sender whether the receiver is still there.
//   watch_channel<T>(v)      a latest-value cell: receivers read the newest value and await
//                            changes; the sender knows when no receiver is left.
//   broadcast_channel<T>(n)  every receiver gets every value sent after it subscribed; the last n
//                            values are kept, and a receiver that fell further behind is told
//                            how many it lost ("lagged") and goes on with the oldest kept value.
//
//   auto [tx, rx] = qz_base::bounded_channel<Job>(1);
//   if (!co_await tx.send(job)) return;              // false: the receiver is gone
//   while (auto job = rx.recv_blocking()) run(*job); // nullopt: every sender gone, queue drained
//
// A cancelled wait throws boost::system::system_error (operation_aborted) and takes nothing: the
// value it would have received stays in the channel, the value it would have sent is dropped
// with the operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/thread.hpp"
#include "base/wait_queue.hpp"

namespace qz_base {

enum class SendStatus { Sent, Full, Closed };

template <class T>
struct TrySendResult {
  SendStatus status;
  std::optional<T> value;  // the value, given back unless it was sent

  bool sent() const { return status == SendStatus::Sent; }
};

enum class RecvStatus {
  Value,   // `value` holds the next value
  Empty,   // nothing yet (try_recv only)
  Closed,  // nothing more will come
  Lagged,  // broadcast only: `missed` values were lost; the next call gives the oldest kept one
};

template <class T>
struct RecvResult {
  RecvStatus status;
  std::optional<T> value;
  std::uint64_t missed = 0;
};

namespace detail {

// Only the channel factories make handles with a state.
struct ChannelKey {
  explicit ChannelKey() = default;
};

[[noreturn]] inline void empty_handle() { fail("use of an empty channel handle"); }

template <class S>
std::shared_ptr<WaitQueue> waiters_of(const std::shared_ptr<S>& state, WaitQueue S::*member) {
  return std::shared_ptr<WaitQueue>(state, &(state.get()->*member));
}

template <class T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;  // before the wait queues, which lock it when they go
  std::deque<T> items;
  const std::size_t capacity;
  std::size_t reserved = 0;  // slots held by live SlotReservations; they count as taken
  std::size_t senders = 1;
  bool receiver = true;
  bool closed = false;  // no more sends: close() on either side, or the receiver went
  WaitQueue readers{mutex};
  WaitQueue writers{mutex};

  bool has_room() const { return items.size() + reserved < capacity; }
  bool can_send() const { return closed || has_room(); }
  bool can_recv() const { return !items.empty() || closed || senders == 0; }

  void add_sender() {
    std::lock_guard lock(mutex);
    ++senders;
  }
  void drop_sender() {
    std::lock_guard lock(mutex);
    if (--senders == 0) readers.wake_all();
  }
  void close() {
    std::lock_guard lock(mutex);
    closed = true;
    readers.wake_all();
    writers.wake_all();
  }
  // Caller holds the mutex.
  bool push_locked(T& value) {
    if (closed) return false;
    items.push_back(std::move(value));
    readers.wake_all();
    return true;
  }
  // Caller holds the mutex.
  RecvResult<T> take_locked() {
    if (!items.empty()) {
      RecvResult<T> r{RecvStatus::Value, std::move(items.front())};
      items.pop_front();
      writers.wake_all();
      return r;
    }
    if (closed || senders == 0) return {RecvStatus::Closed, std::nullopt};
    return {RecvStatus::Empty, std::nullopt};
  }

  static boost::asio::awaitable<std::optional<T>> recv_on(std::shared_ptr<QueueState> state) {
    auto waiters = waiters_of(state, &QueueState::readers);
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        auto r = state->take_locked();
        if (r.status != RecvStatus::Empty) co_return std::move(r.value);
      }
      co_await WaitQueue::wait(waiters, [s = state.get()] { return s->can_recv(); }, 0,
                               boost::asio::use_awaitable);
      co_await throw_if_cancelled();
    }
  }

  static boost::asio::awaitable<void> readable_on(std::shared_ptr<QueueState> state) {
    auto waiters = waiters_of(state, &QueueState::readers);
    co_await WaitQueue::wait(waiters, [s = state.get()] { return s->can_recv(); }, 0, boost::asio::use_awaitable);
  }

  std::optional<T> recv_blocking() {
    check_may_block("recv_blocking");
    std::unique_lock lock(mutex);
    readers.block(lock, [this] { return can_recv(); }, 0, "a channel's next value (recv_blocking)");
    return take_locked().value;
  }
};

}  // namespace detail

template <class T>
class Receiver;
template <class T>
class Sender;
template <class T>
class UnboundedSender;

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity);
template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel();

// One slot of a bounded channel held for a value built later. While it lives the slot counts as
// taken (free_slots, try_send and other senders see it) and it keeps the channel's sending side
// open like a sender. send() fills the slot without waiting; dropping it or give_back() returns
// the slot and wakes a waiting sender. Move-only.
template <class T>
class SlotReservation {
  using State = detail::QueueState<T>;

 public:
  // The caller holds the channel's mutex and has counted the slot in `reserved`.
  SlotReservation(detail::ChannelKey, std::shared_ptr<State> state) : state_(std::move(state)) {
    ++state_->senders;
  }
  SlotReservation(SlotReservation&& other) noexcept : state_(std::move(other.state_)) {}
  SlotReservation& operator=(SlotReservation other) noexcept {
    state_.swap(other.state_);
    return *this;
  }
  SlotReservation(const SlotReservation&) = delete;
  ~SlotReservation() { give_back(); }

  // Queues `value` in the held slot; false (the value dropped) when the channel was closed or
  // its receiver went meanwhile. The reservation is spent either way.
  bool send(T value) {
    if (!state_) detail::empty_handle();
    auto state = std::move(state_);
    bool sent;
    {
      std::lock_guard lock(state->mutex);
      --state->reserved;
      sent = state->push_locked(value);
      if (!sent) state->writers.wake_all();
    }
    state->drop_sender();
    return sent;
  }
  // Returns the slot unused; nothing when already spent.
  void give_back() {
    if (!state_) return;
    auto state = std::move(state_);
    {
      std::lock_guard lock(state->mutex);
      --state->reserved;
      state->writers.wake_all();
    }
    state->drop_sender();
  }
  bool held() const { return state_ != nullptr; }

 private:
  std::shared_ptr<State> state_;
};

template <class T>
struct ReserveResult {
  SendStatus status;  // Sent: `reservation` holds the slot
  std::optional<SlotReservation<T>> reservation;

  bool reserved() const { return status == SendStatus::Sent; }
};

// The sending side of a bounded channel. Copies are further senders; the receiver sees the end
// once every sender is gone.
template <class T>
class Sender {
  using State = detail::QueueState<T>;

 public:
  Sender() = default;
  Sender(detail::ChannelKey, std::shared_ptr<State> state) : state_(std::move(state)) {}
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    state_.swap(other.state_);
    return *this;
  }
  ~Sender() {
    if (state_) state_->drop_sender();
  }

  // Waits for room, then queues `value`. False when the channel is closed or the receiver is
  // gone (the value is dropped).
  [[nodiscard]] boost::asio::awaitable<bool> send(T value) const { return send_on(state(), std::move(value)); }

  // The same for a plain thread.
  [[nodiscard]] bool send_blocking(T value) const {
    detail::check_may_block("send_blocking");
    State& s = *state();
    std::unique_lock lock(s.mutex);
    s.writers.block(lock, [&] { return s.can_send(); }, 0, "room in a channel (send_blocking)");
    return s.push_locked(value);
  }

  // Queues `value` if there is room now; otherwise gives it back with Full or Closed.
  TrySendResult<T> try_send(T value) const {
    State& s = *state();
    std::lock_guard lock(s.mutex);
    if (s.closed) return {SendStatus::Closed, std::move(value)};
    if (!s.has_room()) return {SendStatus::Full, std::move(value)};
    s.push_locked(value);
    return {SendStatus::Sent, std::nullopt};
  }

  // For queues of latest values: queues `value` now, and when the queue is full gives up its
  // oldest queued value for it, so the receiver always ends with the newest. Full (with `value`
  // given back) only when every slot is held by a reservation; Closed as try_send.
  TrySendResult<T> send_displacing_oldest(T value) const {
    State& s = *state();
    std::lock_guard lock(s.mutex);
    if (s.closed) return {SendStatus::Closed, std::move(value)};
    if (!s.has_room()) {
      if (s.items.empty()) return {SendStatus::Full, std::move(value)};
      s.items.pop_front();
    }
    s.push_locked(value);
    return {SendStatus::Sent, std::nullopt};
  }

  // Capacity minus the values queued and the slots reserved now.
  std::size_t free_slots() const {
    State& s = *state();
    std::lock_guard lock(s.mutex);
    return s.capacity - s.items.size() - s.reserved;
  }

  // Waits for room and holds one slot for a value the caller builds afterwards. Nullopt when the
  // channel is closed or the receiver is gone. A cancelled wait holds nothing.
  [[nodiscard]] boost::asio::awaitable<std::optional<SlotReservation<T>>> reserve() const {
    return reserve_on(state());
  }
  // Holds one slot if there is room now and `leave_free` slots stay free beside it: Sent (with
  // the reservation), Full or Closed. The count and the taking are one step, so a sender that
  // must leave room to others never takes it, even for a moment.
  ReserveResult<T> try_reserve(std::size_t leave_free = 0) const {
    State& s = *state();
    std::lock_guard lock(s.mutex);
    if (s.closed) return {SendStatus::Closed, std::nullopt};
    if (s.items.size() + s.reserved + leave_free >= s.capacity) return {SendStatus::Full, std::nullopt};
    ++s.reserved;
    return {SendStatus::Sent, SlotReservation<T>(detail::ChannelKey{}, state())};
  }
  // Waits until a slot is free or the channel is closed; takes nothing.
  [[nodiscard]] boost::asio::awaitable<void> writable() const {
    auto st = state();
    auto waiters = detail::waiters_of(st, &State::writers);
    co_await detail::WaitQueue::wait(waiters, [s = st.get()] { return s->can_send(); }, 0, boost::asio::use_awaitable);
    co_await detail::throw_if_cancelled();
  }

  std::size_t capacity() const { return state()->capacity; }
  // True once sends fail: closed, or the receiver is gone.
  bool is_closed() const {
    State& s = *state();
    std::lock_guard lock(s.mutex);
    return s.closed;
  }
  // No more sends from any sender; the receiver still gets what is queued.
  void close() const { state()->close(); }

 private:
  const std::shared_ptr<State>& state() const {
    if (!state_) detail::empty_handle();
    return state_;
  }

  static boost::asio::awaitable<bool> send_on(std::shared_ptr<State> state, T value) {
    auto waiters = detail::waiters_of(state, &State::writers);
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (state->closed) co_return false;
        if (state->has_room()) co_return state->push_locked(value);
      }
      co_await detail::WaitQueue::wait(waiters, [s = state.get()] { return s->can_send(); }, 0,
                                       boost::asio::use_awaitable);
      co_await detail::throw_if_cancelled();
    }
  }

  static boost::asio::awaitable<std::optional<SlotReservation<T>>> reserve_on(std::shared_ptr<State> state) {
    auto waiters = detail::waiters_of(state, &State::writers);
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (state->closed) co_return std::nullopt;
        if (state->has_room()) {
          ++state->reserved;
          co_return SlotReservation<T>(detail::ChannelKey{}, state);
        }
      }
      co_await detail::WaitQueue::wait(waiters, [s = state.get()] { return s->can_send(); }, 0,
                                       boost::asio::use_awaitable);
      co_await detail::throw_if_cancelled();
    }
  }

  std::shared_ptr<State> state_;
};

// The sending side of an unbounded channel: send never waits.
template <class T>
class UnboundedSender {
  using State = detail::QueueState<T>;

 public:
  UnboundedSender() = default;
  UnboundedSender(detail::ChannelKey, std::shared_ptr<State> state) : state_(std::move(state)) {}
  UnboundedSender(const UnboundedSender& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  UnboundedSender(UnboundedSender&& other) noexcept = default;
  UnboundedSender& operator=(UnboundedSender other) noexcept {
    state_.swap(other.state_);
    return *this;
  }
  ~UnboundedSender() {
    if (state_) state_->drop_sender();
  }

  // Queues `value`; false when the channel is closed or the receiver is gone.
  [[nodiscard]] bool send(T value) const {
    State& s = *state();
    std::lock_guard lock(s.mutex);
    return s.push_locked(value);
  }
  bool is_closed() const {
    State& s = *state();
    std::lock_guard lock(s.mutex);
    return s.closed;
  }
  void close() const { state()->close(); }

 private:
  const std::shared_ptr<State>& state() const {
    if (!state_) detail::empty_handle();
    return state_;
  }

  std::shared_ptr<State> state_;
};

// The receiving side of a bounded or unbounded channel; there is one.
template <class T>
class Receiver {
  using State = detail::QueueState<T>;

 public:
  Receiver() = default;
  Receiver(detail::ChannelKey, std::shared_ptr<State> state) : state_(std::move(state)) {}
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    state_.swap(other.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  // Senders fail from now on; what was still queued is dropped.
  ~Receiver() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver = false;
      state_->closed = true;
      dropped.swap(state_->items);
      state_->writers.wake_all();
    }
  }

  // The next value; nullopt once the channel is closed (or every sender is gone) and drained.
  boost::asio::awaitable<std::optional<T>> recv() const { return State::recv_on(state()); }
  std::optional<T> recv_blocking() const { return state()->recv_blocking(); }
  // Waits until a value is queued or nothing more can come, and takes nothing. A loop that races
  // its channel against timers in a `||` waits on this and then calls try_recv: recv() can
  // finish taking a value on one thread while another branch wins on another, and the loser's
  // value is then thrown away with it.
  boost::asio::awaitable<void> readable() const { return State::readable_on(state()); }
  // Value, Empty or Closed, without waiting.
  RecvResult<T> try_recv() const {
    State& s = *state();
    std::lock_guard lock(s.mutex);
    return s.take_locked();
  }

  // Values queued now.
  std::size_t size() const {
    State& s = *state();
    std::lock_guard lock(s.mutex);
    return s.items.size();
  }
  // No more sends; what is queued can still be received.
  void close() const { state()->close(); }

 private:
  const std::shared_ptr<State>& state() const {
    if (!state_) detail::empty_handle();
    return state_;
  }

  std::shared_ptr<State> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  if (capacity == 0) fail("a bounded channel needs a capacity of at least 1");
  auto state = std::make_shared<detail::QueueState<T>>(capacity);
  return {Sender<T>(detail::ChannelKey{}, state), Receiver<T>(detail::ChannelKey{}, state)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::QueueState<T>>(std::numeric_limits<std::size_t>::max());
  return {UnboundedSender<T>(detail::ChannelKey{}, state), Receiver<T>(detail::ChannelKey{}, state)};
}

// ---------------------------------------------------------------------------------------------
// One-shot

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender = true;    // may still send
  bool receiver = true;  // still wants the value
  WaitQueue readers{mutex};

  bool can_recv() const { return value.has_value() || !sender; }
  RecvResult<T> take_locked() {
    if (value) {
      RecvResult<T> r{RecvStatus::Value, std::move(value)};
      value.reset();
      return r;
    }
    if (!sender) return {RecvStatus::Closed, std::nullopt};
    return {RecvStatus::Empty, std::nullopt};
  }
};
}  // namespace detail

template <class T>
class OneshotSender {
  using State = detail::OneshotState<T>;

 public:
  OneshotSender() = default;
  OneshotSender(detail::ChannelKey, std::shared_ptr<State> state) : state_(std::move(state)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender other) noexcept {
    state_.swap(other.state_);
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  // Going without sending tells the receiver so.
  ~OneshotSender() { finish(); }

  // Hands over the value; this sender is used up afterwards. False when the receiver is gone
  // (the value is dropped).
  bool send(T value) {
    if (!state_) fail("a one-shot sender sends once");
    auto state = std::exchange(state_, nullptr);
    std::lock_guard lock(state->mutex);
    state->sender = false;
    if (!state->receiver) return false;
    state->value.emplace(std::move(value));
    state->readers.wake_all();
    return true;
  }
  // True when the receiver is gone or closed (also for a used-up sender).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver;
  }

 private:
  void finish() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender = false;
    state_->readers.wake_all();
  }

  std::shared_ptr<State> state_;
};

template <class T>
class OneshotReceiver {
  using State = detail::OneshotState<T>;

 public:
  OneshotReceiver() = default;
  OneshotReceiver(detail::ChannelKey, std::shared_ptr<State> state) : state_(std::move(state)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver other) noexcept {
    state_.swap(other.state_);
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  ~OneshotReceiver() {
    if (!state_) return;
    std::optional<T> dropped;
    std::lock_guard lock(state_->mutex);
    state_->receiver = false;
    dropped.swap(state_->value);
  }

  // The value; nullopt when the sender went without sending (or the value was taken already).
  boost::asio::awaitable<std::optional<T>> recv() const { return recv_on(state()); }
  std::optional<T> recv_blocking() const {
    detail::check_may_block("recv_blocking");
    State& s = *state();
    std::unique_lock lock(s.mutex);
    s.readers.block(lock, [&] { return s.can_recv(); }, 0, "a one-shot value (recv_blocking)");
    return s.take_locked().value;
  }
  RecvResult<T> try_recv() const {
    State& s = *state();
    std::lock_guard lock(s.mutex);
    return s.take_locked();
  }
  // The sender learns that nobody wants the value; one sent already can still be received.
  void close() const {
    State& s = *state();
    std::lock_guard lock(s.mutex);
    s.receiver = false;
  }

 private:
  const std::shared_ptr<State>& state() const {
    if (!state_) detail::empty_handle();
    return state_;
  }

  static boost::asio::awaitable<std::optional<T>> recv_on(std::shared_ptr<State> state) {
    auto waiters = detail::waiters_of(state, &State::readers);
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        auto r = state->take_locked();
        if (r.status != RecvStatus::Empty) co_return std::move(r.value);
      }
      co_await detail::WaitQueue::wait(waiters, [s = state.get()] { return s->can_recv(); }, 0,
                                       boost::asio::use_awaitable);
      co_await detail::throw_if_cancelled();
    }
  }

  std::shared_ptr<State> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot_channel() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(detail::ChannelKey{}, state), OneshotReceiver<T>(detail::ChannelKey{}, state)};
}

// ---------------------------------------------------------------------------------------------
// Latest-value cell

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}

  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  std::size_t receivers = 1;
  bool sender = true;
  WaitQueue changes{mutex};

  void add_receiver() {
    std::lock_guard lock(mutex);
    ++receivers;
  }
  void drop_receiver() {
    std::lock_guard lock(mutex);
    --receivers;
  }
};
}  // namespace detail

template <class T>
class WatchReceiver;

// The one writer of a latest-value cell.
template <class T>
class WatchSender {
  using State = detail::WatchState<T>;

 public:
  WatchSender() = default;
  WatchSender(detail::ChannelKey, std::shared_ptr<State> state) : state_(std::move(state)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender other) noexcept {
    state_.swap(other.state_);
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  // Receivers learn that no value will come any more.
  ~WatchSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender = false;
    state_->changes.wake_all();
  }

  // Stores `value` as the newest and wakes the receivers. The value is kept even when no
  // receiver is left (a later subscribe() sees it); the result says whether any receiver is.
  bool send(T value) const {
    State& s = *state();
    std::unique_lock lock(s.mutex);
    // The old value goes after the lock is released (its destructor may do anything).
    [[maybe_unused]] T old = std::exchange(s.value, std::move(value));
    ++s.version;
    s.changes.wake_all();
    bool any = s.receivers > 0;
    lock.unlock();
    return any;
  }

  // Changes the value in place with `f(T&)` and wakes the receivers. `f` runs under the cell's
  // lock: it must not touch this cell.
  template <class F>
  bool modify(F&& f) const {
    State& s = *state();
    std::lock_guard lock(s.mutex);
    std::forward<F>(f)(s.value);
    ++s.version;
    s.changes.wake_all();
    return s.receivers > 0;
  }

  T get() const {
    State& s = *state();
    std::lock_guard lock(s.mutex);
    return s.value;
  }
  std::size_t receiver_count() const {
    State& s = *state();
    std::lock_guard lock(s.mutex);
    return s.receivers;
  }
  // True when no receiver is left.
  bool is_closed() const { return receiver_count() == 0; }
  // A new receiver, with the current value counted as seen.
  WatchReceiver<T> subscribe() const;

 private:
  const std::shared_ptr<State>& state() const {
    if (!state_) detail::empty_handle();
    return state_;
  }

  std::shared_ptr<State> state_;
};

// A reader of a latest-value cell. Copies are further receivers that have seen what this one
// has. A receiver must stay alive and in place while changed() or wait_for() is awaited.
template <class T>
class WatchReceiver {
  using State = detail::WatchState<T>;

 public:
  WatchReceiver() = default;
  WatchReceiver(detail::ChannelKey, std::shared_ptr<State> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}
  WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) {
    if (state_) state_->add_receiver();
  }
  WatchReceiver(WatchReceiver&& other) noexcept
      : state_(std::move(other.state_)), seen_(other.seen_) {}
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    state_.swap(other.state_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (state_) state_->drop_receiver();
  }

  // The newest value (does not mark it seen).
  T get() const {
    State& s = *state();
    std::lock_guard lock(s.mutex);
    return s.value;
  }
  // The newest value, marked seen.
  T get_and_update() {
    State& s = *state();
    std::lock_guard lock(s.mutex);
    seen_ = s.version;
    return s.value;
  }
  // True when a value newer than the last seen one is stored.
  bool has_changed() const {
    State& s = *state();
    std::lock_guard lock(s.mutex);
    return s.version != seen_;
  }
  // True once the sender is gone.
  bool is_closed() const {
    State& s = *state();
    std::lock_guard lock(s.mutex);
    return !s.sender;
  }

  // Waits for a value newer than the last seen one and marks it seen: true. False when the
  // sender is gone and nothing newer is stored.
  boost::asio::awaitable<bool> changed() { return changed_on(state(), &seen_); }
  bool changed_blocking() {
    detail::check_may_block("changed_blocking");
    State& s = *state();
    std::unique_lock lock(s.mutex);
    s.changes.block(lock, [&] { return s.version != seen_ || !s.sender; }, 0,
                    "a watched value's change (changed_blocking)");
    if (s.version == seen_) return false;
    seen_ = s.version;
    return true;
  }

  // The first value (the current one included) for which `pred(const T&)` holds, marked seen;
  // nullopt when the sender goes first. `pred` runs under the cell's lock.
  template <class Pred>
  boost::asio::awaitable<std::optional<T>> wait_for(Pred pred) {
    return wait_for_on(state(), &seen_, std::move(pred));
  }

 private:
  const std::shared_ptr<State>& state() const {
    if (!state_) detail::empty_handle();
    return state_;
  }

  static boost::asio::awaitable<bool> changed_on(std::shared_ptr<State> state, std::uint64_t* seen) {
    auto waiters = detail::waiters_of(state, &State::changes);
    for (;;) {
      std::uint64_t last = *seen;
      {
        std::lock_guard lock(state->mutex);
        if (state->version != last) {
          *seen = state->version;
          co_return true;
        }
        if (!state->sender) co_return false;
      }
      co_await detail::WaitQueue::wait(
          waiters, [s = state.get(), last] { return s->version != last || !s->sender; }, 0,
          boost::asio::use_awaitable);
      co_await detail::throw_if_cancelled();
    }
  }

  template <class Pred>
  static boost::asio::awaitable<std::optional<T>> wait_for_on(std::shared_ptr<State> state, std::uint64_t* seen,
                                                             Pred pred) {
    auto waiters = detail::waiters_of(state, &State::changes);
    for (;;) {
      std::uint64_t last;
      {
        std::lock_guard lock(state->mutex);
        last = state->version;
        *seen = last;
        if (pred(static_cast<const T&>(state->value))) co_return state->value;
        if (!state->sender) co_return std::nullopt;
      }
      co_await detail::WaitQueue::wait(
          waiters, [s = state.get(), last] { return s->version != last || !s->sender; }, 0,
          boost::asio::use_awaitable);
      co_await detail::throw_if_cancelled();
    }
  }

  std::shared_ptr<State> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  State& s = *state();
  std::lock_guard lock(s.mutex);
  ++s.receivers;
  return WatchReceiver<T>(detail::ChannelKey{}, state_, s.version);
}

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(detail::ChannelKey{}, state), WatchReceiver<T>(detail::ChannelKey{}, state, 0)};
}

// ---------------------------------------------------------------------------------------------
// Broadcast

namespace detail {
template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  std::deque<T> history;    // the last `capacity` values
  std::uint64_t first = 0;  // sequence number of history.front()
  std::uint64_t next = 0;   // sequence number the next value gets
  const std::size_t capacity;
  std::size_t senders = 1;
  std::size_t receivers = 1;
  WaitQueue readers{mutex};

  bool can_recv(std::uint64_t pos) const { return pos < next || senders == 0; }

  // Caller holds the mutex.
  RecvResult<T> take_locked(std::uint64_t& pos) {
    if (pos < first) {
      std::uint64_t missed = first - pos;
      pos = first;
      return {RecvStatus::Lagged, std::nullopt, missed};
    }
    if (pos < next) {
      RecvResult<T> r{RecvStatus::Value, history[static_cast<std::size_t>(pos - first)]};
      ++pos;
      return r;
    }
    if (senders == 0) return {RecvStatus::Closed, std::nullopt};
    return {RecvStatus::Empty, std::nullopt};
  }

  void add_sender() {
    std::lock_guard lock(mutex);
    ++senders;
  }
  void drop_sender() {
    std::lock_guard lock(mutex);
    if (--senders == 0) readers.wake_all();
  }
  void add_receiver() {
    std::lock_guard lock(mutex);
    ++receivers;
  }
  void drop_receiver() {
    std::deque<T> dropped;
    std::lock_guard lock(mutex);
    if (--receivers == 0) {
      // Nobody can read the history any more: a new subscriber starts at the next value.
      dropped.swap(history);
      first = next;
    }
  }
};
}  // namespace detail

template <class T>
class BroadcastReceiver;

// A sender of a broadcast channel; copies are further senders.
template <class T>
class BroadcastSender {
  using State = detail::BroadcastState<T>;

 public:
  BroadcastSender() = default;
  BroadcastSender(detail::ChannelKey, std::shared_ptr<State> state) : state_(std::move(state)) {}
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    state_.swap(other.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (state_) state_->drop_sender();
  }

  // Sends `value` to every current receiver; returns how many there are (0: nobody got it).
  std::size_t send(T value) const {
    State& s = *state();
    std::optional<T> dropped;
    std::lock_guard lock(s.mutex);
    if (s.receivers == 0) return 0;
    s.history.push_back(std::move(value));
    ++s.next;
    if (s.history.size() > s.capacity) {
      dropped.emplace(std::move(s.history.front()));
      s.history.pop_front();
      ++s.first;
    }
    s.readers.wake_all();
    return s.receivers;
  }

  std::size_t receiver_count() const {
    State& s = *state();
    std::lock_guard lock(s.mutex);
    return s.receivers;
  }
  // A receiver that gets the values sent from now on.
  BroadcastReceiver<T> subscribe() const;

 private:
  const std::shared_ptr<State>& state() const {
    if (!state_) detail::empty_handle();
    return state_;
  }

  std::shared_ptr<State> state_;
};

// A receiver of a broadcast channel. A copy is another receiver at the same position.
template <class T>
class BroadcastReceiver {
  using State = detail::BroadcastState<T>;

 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(detail::ChannelKey, std::shared_ptr<State> state, std::uint64_t pos)
      : state_(std::move(state)), pos_(pos) {}
  BroadcastReceiver(const BroadcastReceiver& other) : state_(other.state_) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    pos_ = other.pos_;
  }
  BroadcastReceiver(BroadcastReceiver&& other) noexcept : state_(std::move(other.state_)), pos_(other.pos_) {}
  BroadcastReceiver& operator=(BroadcastReceiver other) noexcept {
    state_.swap(other.state_);
    std::swap(pos_, other.pos_);
    return *this;
  }
  ~BroadcastReceiver() {
    if (state_) state_->drop_receiver();
  }

  // Value, Lagged (with the count lost) or Closed (every sender gone and everything read).
  // The receiver must stay alive and in place while this is awaited.
  boost::asio::awaitable<RecvResult<T>> recv() { return recv_on(state(), &pos_); }
  RecvResult<T> recv_blocking() {
    detail::check_may_block("recv_blocking");
    State& s = *state();
    std::unique_lock lock(s.mutex);
    s.readers.block(lock, [&] { return s.can_recv(pos_); }, 0, "a broadcast's next value (recv_blocking)");
    return s.take_locked(pos_);
  }
  // Value, Empty, Lagged or Closed, without waiting.
  RecvResult<T> try_recv() {
    State& s = *state();
    std::lock_guard lock(s.mutex);
    return s.take_locked(pos_);
  }
  // Waits until try_recv would give something other than Empty, and takes nothing. Two
  // receivers awaited together go through this: a `||` of two recv() whose values are both
  // ready takes both before the first win can cancel the other, and drops the loser's.
  boost::asio::awaitable<void> readable() const { return readable_on(state(), pos_); }

 private:
  const std::shared_ptr<State>& state() const {
    if (!state_) detail::empty_handle();
    return state_;
  }

  static boost::asio::awaitable<void> readable_on(std::shared_ptr<State> state, std::uint64_t pos) {
    auto waiters = detail::waiters_of(state, &State::readers);
    co_await detail::WaitQueue::wait(waiters, [s = state.get(), pos] { return s->can_recv(pos); }, 0,
                                     boost::asio::use_awaitable);
  }

  static boost::asio::awaitable<RecvResult<T>> recv_on(std::shared_ptr<State> state, std::uint64_t* pos) {
    auto waiters = detail::waiters_of(state, &State::readers);
    for (;;) {
      // A receive that was cancelled before it ran takes nothing either.
      co_await detail::throw_if_cancelled();
      std::uint64_t at = *pos;
      {
        std::lock_guard lock(state->mutex);
        auto r = state->take_locked(*pos);
        if (r.status != RecvStatus::Empty) co_return r;
      }
      co_await detail::WaitQueue::wait(waiters, [s = state.get(), at] { return s->can_recv(at); }, 0,
                                       boost::asio::use_awaitable);
    }
  }

  std::shared_ptr<State> state_;
  std::uint64_t pos_ = 0;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  State& s = *state();
  std::lock_guard lock(s.mutex);
  ++s.receivers;
  return BroadcastReceiver<T>(detail::ChannelKey{}, state_, s.next);
}

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(std::size_t capacity) {
  if (capacity == 0) fail("a broadcast channel needs a capacity of at least 1");
  auto state = std::make_shared<detail::BroadcastState<T>>(capacity);
  return {BroadcastSender<T>(detail::ChannelKey{}, state), BroadcastReceiver<T>(detail::ChannelKey{}, state, 0)};
}

}  // namespace qz_base
