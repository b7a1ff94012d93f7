#include "client/input/dispatch.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/log.hpp"

namespace qz_stream::input_dispatch {

namespace in = qz_proto::input;
using K = InputError::Kind;

namespace {

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

const char* text_of(K kind) {
  switch (kind) {
    case K::Faulted: return "input session faulted after queue overflow";
    case K::Suspended: return "input session suspended";
    case K::Replaced: return "input session replaced";
    case K::TimedOut: return "input stream write timed out";
    case K::FrameTooLong: return "input frame length exceeds u16";
    case K::BatchSize: return "input batch size must be positive";
    case K::ModeMismatch: return "input writer mode does not match session";
    case K::InvalidEpoch: return "invalid capture epoch";
    case K::HostStopped:
    case K::Io: break;
  }
  return "input stream I/O failed";
}

}  // namespace

InputError InputError::of(Kind kind) { return InputError(kind, text_of(kind)); }

// -----------------------------------------------------------------------------------------------
// Held state and merging

void HeldState::observe(const InputMsg& msg) {
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, in::MouseMoveAbs>) {
          pointer = std::make_pair(m.x, m.y);
        } else if constexpr (std::is_same_v<M, in::MouseMoveRel>) {
          pointer.reset();
        } else if constexpr (std::is_same_v<M, in::MouseButton>) {
          pointer = std::make_pair(m.x, m.y);
          if (m.pressed) {
            buttons.insert_or_assign(m.button, std::make_tuple(m.x, m.y, m.t_us));
          } else {
            buttons.erase(m.button);
          }
        } else if constexpr (std::is_same_v<M, in::Pen>) {
          if (m.tip || m.in_range) {
            pen = m;
          } else {
            pen.reset();
          }
        } else if constexpr (std::is_same_v<M, in::Key>) {
          if (m.pressed) {
            keys.insert_or_assign(m.hid_usage, m.t_us);
          } else {
            keys.erase(m.hid_usage);
          }
        } else if constexpr (std::is_same_v<M, in::GamepadConnect> || std::is_same_v<M, in::GamepadConnectTyped> ||
                             std::is_same_v<M, in::GamepadReport>) {
          if (m.slot < 4) pads[m.slot] = m.t_us;
        } else if constexpr (std::is_same_v<M, in::GamepadDisconnect>) {
          if (m.slot < 4) pads[m.slot].reset();
        }
      },
      msg);
}

std::vector<InputMsg> HeldState::releases() const {
  std::vector<InputMsg> out;
  for (const auto& [usage, t] : keys) out.push_back(in::Key{usage, false, 0});
  for (const auto& [button, press] : buttons) {
    const auto [x, y] = pointer.value_or(std::make_pair(std::get<0>(press), std::get<1>(press)));
    out.push_back(in::MouseButton{button, false, x, y, 0});
  }
  if (pen) {
    in::Pen p;
    p.x = pen->x, p.y = pen->y, p.tilt_x = pen->tilt_x, p.tilt_y = pen->tilt_y, p.rotation = pen->rotation;
    out.push_back(p);
  }
  for (std::uint8_t slot = 0; slot < 4; ++slot) {
    if (pads[slot]) out.push_back(in::GamepadReport{slot, 0, 0, 0, 0, 0, 0, 0, 0});
  }
  return out;
}

bool compact_adjacent(QueuedInput& earlier, const QueuedInput& later) {
  if (earlier.epoch != later.epoch) return false;
  auto fits = [](int v) { return v >= std::numeric_limits<std::int16_t>::min() && v <= std::numeric_limits<std::int16_t>::max(); };
  bool merged = std::visit(
      [&](auto& a) -> bool {
        using A = std::decay_t<decltype(a)>;
        const A* b = std::get_if<A>(&later.msg);
        if (b == nullptr) return false;
        if constexpr (std::is_same_v<A, in::MouseMoveAbs>) {
          a = *b;
          return true;
        } else if constexpr (std::is_same_v<A, in::MouseMoveRel> || std::is_same_v<A, in::MouseWheel>) {
          const int dx = a.dx + b->dx, dy = a.dy + b->dy;
          if (!fits(dx) || !fits(dy)) return false;
          a.dx = static_cast<std::int16_t>(dx), a.dy = static_cast<std::int16_t>(dy), a.t_us = b->t_us;
          return true;
        } else if constexpr (std::is_same_v<A, in::Pen>) {
          if (a.tip != b->tip || a.in_range != b->in_range || a.barrel != b->barrel || a.barrel2 != b->barrel2 ||
              a.eraser != b->eraser) {
            return false;
          }
          a = *b;
          return true;
        } else if constexpr (std::is_same_v<A, in::GamepadReport>) {
          if (a.slot != b->slot || a.buttons != b->buttons || (a.lt == 0) != (b->lt == 0) || (a.rt == 0) != (b->rt == 0)) {
            return false;
          }
          a = *b;
          return true;
        } else {
          return false;  // buttons, keys, connects: never merged or dropped
        }
      },
      earlier.msg);
  if (merged) earlier.sequence = later.sequence;
  return merged;
}

bool compact_for_room(std::deque<QueuedInput>& queue, std::size_t capacity, std::size_t need) {
  if (capacity >= queue.size() && capacity - queue.size() >= need) return true;
  for (;;) {
    bool found = false;
    for (std::size_t i = 0; i + 1 < queue.size(); ++i) {
      if (compact_adjacent(queue[i], queue[i + 1])) {
        queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(i + 1));
        found = true;
        break;
      }
    }
    if (!found) return false;
    if (capacity >= queue.size() && capacity - queue.size() >= need) return true;
  }
}

// -----------------------------------------------------------------------------------------------
// The shared state

namespace detail {

struct SessionState {
  std::optional<Token> activation;
  std::optional<std::uint64_t> capture_epoch;
  std::deque<QueuedInput> queue;
  Token token = 0;
  HeldState held;
  std::uint64_t generation = 0;
  std::uint64_t sequence = 0;
  bool kinds_known = false;
  std::uint8_t kinds = 0;
  bool warned = false;
  Phase phase = Phase::Pending;

  void clear() {
    queue.clear();
    held = HeldState{};
  }
};

struct Core {
  Core() : notify(qz_base::watch_channel<std::uint64_t>(0)) {}
  mutable std::mutex mutex;
  std::pair<qz_base::WatchSender<std::uint64_t>, qz_base::WatchReceiver<std::uint64_t>> notify;
  std::optional<SessionState> session;
  Token session_counter = 0;
  Token activation_counter = 0;
  GamepadKind requested = GamepadKind::Xbox360;

  void wake() const {
    notify.first.modify([](std::uint64_t& v) { ++v; });
  }
  SessionState* matching(std::uint64_t generation) {
    return session && session->generation == generation ? &*session : nullptr;
  }
  Token next_activation() {
    if (activation_counter == std::numeric_limits<Token>::max()) fatal("input activation token exhausted");
    return ++activation_counter;
  }
  void number(SessionState& s, QueuedInput& q) {
    if (s.sequence == std::numeric_limits<std::uint64_t>::max()) fatal("input sequence exhausted");
    q.sequence = ++s.sequence;
    q.epoch = s.capture_epoch.value_or(0);
  }
  void fault(SessionState& s) {
    s.clear();
    s.phase = Phase::Faulted;
  }
};

}  // namespace detail

// -----------------------------------------------------------------------------------------------
// Dispatcher

InputDispatcher::InputDispatcher() : core_(std::make_shared<detail::Core>()) {}

void InputDispatcher::set_requested_gamepad_kind(GamepadKind kind) {
  std::lock_guard lock(core_->mutex);
  core_->requested = kind;
}

InputSession InputDispatcher::begin_session(std::uint64_t generation) {
  Token token;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->session_counter == std::numeric_limits<Token>::max()) fatal("input session token exhausted");
    token = ++core_->session_counter;
    detail::SessionState s;
    s.token = token;
    s.generation = generation;
    core_->session = std::move(s);
  }
  core_->wake();
  return InputSession(core_, token, generation);
}

std::variant<SendOutcome, InputError> InputDispatcher::send(const InputMsg& msg) const { return send_checked(false, 0, msg); }

std::variant<SendOutcome, InputError> InputDispatcher::send_for_active_epoch(Token activation, const InputMsg& msg) const {
  return send_checked(true, activation, msg);
}

std::variant<SendOutcome, InputError> InputDispatcher::send_checked(bool check, Token activation,
                                                                    const InputMsg& msg_in) const {
  std::unique_lock lock(core_->mutex);
  if (!core_->session) return SendOutcome::Dropped;
  detail::SessionState& s = *core_->session;
  if (check && (s.phase != Phase::Active || s.activation != activation)) return SendOutcome::Dropped;

  InputMsg msg = msg_in;
  // Pads of the kind the user asked for pass only where the host makes them.
  const bool ds4 = core_->requested == GamepadKind::DualShock4;
  const bool ds4_ok = s.kinds_known && (s.kinds & 2) != 0;
  if (const auto* t = std::get_if<in::GamepadConnectTyped>(&msg)) {
    const bool bit = (s.kinds & (1u << static_cast<unsigned>(t->kind))) != 0;
    if (t->kind != core_->requested || !s.kinds_known || !bit) return SendOutcome::Dropped;
  } else if (ds4 && (std::holds_alternative<in::GamepadReport>(msg) || std::holds_alternative<in::GamepadDisconnect>(msg))) {
    if (!ds4_ok) return SendOutcome::Dropped;
  } else if (const auto* c = std::get_if<in::GamepadConnect>(&msg); c && ds4) {
    if (!ds4_ok) return SendOutcome::Dropped;
    msg = in::GamepadConnectTyped{c->slot, GamepadKind::DualShock4, c->t_us};
  }

  switch (s.phase) {
    case Phase::Pending:
    case Phase::Suspended: return SendOutcome::Dropped;
    case Phase::Faulted: return InputError::of(K::Faulted);
    case Phase::Paused: {
      const auto* d = std::get_if<in::GamepadDisconnect>(&msg);
      if (d == nullptr || d->slot >= 4) return SendOutcome::Dropped;
      break;
    }
    case Phase::Active: break;
  }

  QueuedInput q{msg, 0, 0};
  core_->number(s, q);
  if (s.queue.size() < kQueueCapacity) {
    s.queue.push_back(q);
    s.held.observe(q.msg);
    lock.unlock();
    core_->wake();
    return SendOutcome::Queued;
  }
  if (compact_adjacent(s.queue.back(), q)) {
    s.held.observe(q.msg);
    return SendOutcome::Coalesced;
  }
  if (compact_for_room(s.queue, kQueueCapacity, 1)) {
    s.queue.push_back(q);
    s.held.observe(q.msg);
    lock.unlock();
    core_->wake();
    return SendOutcome::Coalesced;
  }
  core_->fault(s);
  lock.unlock();
  core_->wake();
  return InputError::of(K::Faulted);
}

std::optional<Token> InputDispatcher::active_epoch() const {
  std::lock_guard lock(core_->mutex);
  if (!core_->session || core_->session->phase != Phase::Active) return std::nullopt;
  return core_->session->activation;
}

bool InputDispatcher::activate(std::uint64_t generation) const {
  {
    std::lock_guard lock(core_->mutex);
    auto* s = core_->matching(generation);
    if (s == nullptr) return false;
    if (s->phase != Phase::Active) {
      if ((s->phase != Phase::Pending && s->phase != Phase::Paused) || s->capture_epoch) return false;
      s->activation = core_->next_activation();
      s->phase = Phase::Active;
    }
  }
  core_->wake();
  return true;
}

bool InputDispatcher::fence_capture_epoch(std::uint64_t generation, std::uint64_t epoch) const {
  if (epoch == 0) throw InputError::of(K::InvalidEpoch);
  {
    std::lock_guard lock(core_->mutex);
    auto* s = core_->matching(generation);
    if (s == nullptr) return false;
    if (s->phase == Phase::Suspended) throw InputError::of(K::Suspended);
    if (s->phase == Phase::Faulted) throw InputError::of(K::Faulted);
    if (s->capture_epoch && epoch <= *s->capture_epoch) throw InputError::of(K::InvalidEpoch);
    s->capture_epoch = epoch;
    s->phase = Phase::Pending;
    s->activation.reset();
    s->clear();
    s->sequence = 0;
  }
  core_->wake();
  return true;
}

bool InputDispatcher::activate_capture_epoch(std::uint64_t generation, std::uint64_t epoch) const {
  {
    std::lock_guard lock(core_->mutex);
    auto* s = core_->matching(generation);
    if (s == nullptr || s->capture_epoch != epoch || (s->phase != Phase::Pending && s->phase != Phase::Paused)) {
      return false;
    }
    s->activation = core_->next_activation();
    s->phase = Phase::Active;
  }
  core_->wake();
  return true;
}

bool InputDispatcher::pause_and_release(std::uint64_t generation) const {
  {
    std::lock_guard lock(core_->mutex);
    auto* s = core_->matching(generation);
    if (s == nullptr) return false;
    if (s->phase == Phase::Paused) return true;
    if (s->phase == Phase::Suspended) throw InputError::of(K::Suspended);
    if (s->phase == Phase::Faulted) throw InputError::of(K::Faulted);
    auto releases = s->held.releases();
    if (!compact_for_room(s->queue, kQueueCapacity, releases.size())) {
      core_->fault(*s);
      core_->wake();
      throw InputError::of(K::Faulted);
    }
    for (auto& r : releases) {
      QueuedInput q{std::move(r), 0, 0};
      core_->number(*s, q);
      s->queue.push_back(std::move(q));
    }
    s->held = HeldState{};
    s->phase = Phase::Paused;
  }
  core_->wake();
  return true;
}

bool InputDispatcher::suspend(std::uint64_t generation) const {
  {
    std::lock_guard lock(core_->mutex);
    auto* s = core_->matching(generation);
    if (s == nullptr || s->phase == Phase::Suspended || s->phase == Phase::Faulted) return false;
    s->phase = Phase::Suspended;
    s->clear();
  }
  core_->wake();
  return true;
}

void InputDispatcher::set_gamepad_types(std::uint64_t generation, std::uint8_t mask) const {
  std::lock_guard lock(core_->mutex);
  auto* s = core_->matching(generation);
  if (s == nullptr) return;
  const bool known_before = s->kinds_known;
  s->kinds_known = true;
  s->kinds = mask & 3;
  if (core_->requested != GamepadKind::DualShock4) return;
  if ((mask & 2) != 0) {
    s->warned = false;
    if (!known_before && s->phase == Phase::Active) s->activation = core_->next_activation();
  } else if (!s->warned) {
    qz_base::log::warn("gamepad: host does not support DualShock 4 virtual pads; no controller input will be sent");
    s->warned = true;
  }
}

void InputDispatcher::gamepad_capability_timeout(std::uint64_t generation) const {
  std::lock_guard lock(core_->mutex);
  auto* s = core_->matching(generation);
  if (core_->requested != GamepadKind::DualShock4 || s == nullptr || s->kinds_known || s->warned) return;
  qz_base::log::warn("gamepad: host did not advertise DualShock 4 support; no controller input will be sent");
  s->warned = true;
}

std::optional<std::string> InputDispatcher::gamepad_status() const {
  std::lock_guard lock(core_->mutex);
  if (core_->requested != GamepadKind::DualShock4 || !core_->session || !core_->session->warned) return std::nullopt;
  return "DualShock 4 unavailable on this host. Controller input is disabled.";
}

std::optional<Phase> InputDispatcher::phase() const {
  std::lock_guard lock(core_->mutex);
  if (!core_->session) return std::nullopt;
  return core_->session->phase;
}

bool InputDispatcher::suspended() const {
  auto p = phase();
  return !p || *p == Phase::Suspended;
}

std::uint64_t InputDispatcher::generation() const {
  std::lock_guard lock(core_->mutex);
  return core_->session ? core_->session->generation : 0;
}

std::uint64_t InputDispatcher::fenced_epoch() const {
  std::lock_guard lock(core_->mutex);
  return core_->session ? core_->session->capture_epoch.value_or(0) : 0;
}

std::size_t InputDispatcher::queued() const {
  std::lock_guard lock(core_->mutex);
  return core_->session ? core_->session->queue.size() : 0;
}

// -----------------------------------------------------------------------------------------------
// Session handle

InputSession::InputSession(InputSession&& other) noexcept
    : core_(std::move(other.core_)), token_(other.token_), generation_(other.generation_) {}

InputSession::~InputSession() {
  if (core_) suspend();
}

std::optional<std::uint64_t> InputSession::capture_epoch() const {
  std::lock_guard lock(core_->mutex);
  auto& s = core_->session;
  if (!s || s->token != token_ || s->generation != generation_) throw InputError::of(K::Replaced);
  return s->capture_epoch;
}

bool InputSession::suspend() const {
  {
    std::lock_guard lock(core_->mutex);
    auto& s = core_->session;
    if (!s || s->token != token_ || s->generation != generation_) return false;
    if (s->phase == Phase::Suspended || s->phase == Phase::Faulted) return false;
    s->phase = Phase::Suspended;
    s->clear();
  }
  core_->wake();
  return true;
}

boost::asio::awaitable<std::vector<QueuedInput>> InputSession::next_queued_batch(std::size_t max,
                                                                                 bool epoch_mode) const {
  if (max == 0) throw InputError::of(K::BatchSize);
  const std::size_t limit = std::min(max, qz_proto::input::kMaxBatchItems);
  for (;;) {
    auto waiter = core_->notify.first.subscribe();  // registered before the look
    {
      std::lock_guard lock(core_->mutex);
      auto& s = core_->session;
      if (!s || s->token != token_ || s->generation != generation_) throw InputError::of(K::Replaced);
      if (s->capture_epoch.has_value() != epoch_mode) throw InputError::of(K::ModeMismatch);
      if (s->phase == Phase::Suspended) throw InputError::of(K::Suspended);
      if (s->phase == Phase::Faulted) throw InputError::of(K::Faulted);
      if ((s->phase == Phase::Active || s->phase == Phase::Paused) && !s->queue.empty()) {
        std::vector<QueuedInput> out;
        const std::size_t n = std::min(limit, s->queue.size());
        out.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
          out.push_back(std::move(s->queue.front()));
          s->queue.pop_front();
        }
        co_return out;
      }
    }
    co_await waiter.changed();
  }
}

boost::asio::awaitable<InputError> InputSession::wait_stopped() const {
  for (;;) {
    auto waiter = core_->notify.first.subscribe();
    {
      std::lock_guard lock(core_->mutex);
      auto& s = core_->session;
      if (!s || s->token != token_ || s->generation != generation_) co_return InputError::of(K::Replaced);
      if (s->phase == Phase::Suspended) co_return InputError::of(K::Suspended);
      if (s->phase == Phase::Faulted) co_return InputError::of(K::Faulted);
    }
    co_await waiter.changed();
  }
}

}  // namespace qz_stream::input_dispatch
