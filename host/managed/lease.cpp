#include "host/managed/lease.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/secret.hpp"

namespace qz_stream::managed_session {

using namespace boost::asio::experimental::awaitable_operators;
using qz_base::Duration;
using qz_base::Instant;

namespace {

constexpr std::string_view kExpired = "managed lease expired";

// The wall clock in whole Unix milliseconds, or none when it cannot be read or does not fit.
std::optional<std::int64_t> wall_ms(const qz_base::Clock& clock) {
  const auto since = clock.unix_now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  if (ms < 0) return std::nullopt;
  return static_cast<std::int64_t>(ms);
}

// The elapsed boot time since `anchor`, or none when the clock failed or went backwards.
std::optional<Duration> boot_elapsed(const qz_base::Clock& clock, const ClockSample& anchor) noexcept {
  try {
    return anchor.elapsed(clock).to_duration();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

Duration lease_ttl(std::int64_t server_time, std::int64_t expires_at) {
  std::int64_t difference = 0;
  if (__builtin_sub_overflow(expires_at, server_time, &difference)) qz_base::fail("invalid controller lease time");
  if (difference <= 0) qz_base::fail("controller returned an expired lease");
  return std::min<Duration>(std::chrono::milliseconds(difference), kLeaseCap);
}

bool lease_expired(const qz_base::Clock& clock, const ClockSample& anchor, Duration lifetime,
                   std::int64_t expires_at) {
  const auto elapsed = boot_elapsed(clock, anchor);
  if (!elapsed || *elapsed >= lifetime) return true;
  const auto now = wall_ms(clock);
  return !now || *now >= expires_at;
}

Duration renew_delay(std::uint64_t renew_after_ms, Duration lifetime) {
  const Duration asked = std::chrono::milliseconds(std::min<std::uint64_t>(renew_after_ms, 60'000));
  return asked < lifetime ? asked : lifetime / 2;
}

// ---- view ------------------------------------------------------------------------------------

LiveSample ManagedLeaseView::live_sample() const {
  if (!active_ || !state_) throw qz_base::Error("managed authorization revoked");
  const qz_base::Clock& clock = clock_ != nullptr ? *clock_ : qz_base::default_clock();
  ClockSample anchor;
  Duration lifetime{};
  std::int64_t expires_at = 0;
  {
    std::lock_guard lock(state_->mutex);
    anchor = state_->anchor;
    lifetime = state_->lifetime;
    expires_at = state_->expires_at;
  }
  // A lease past its time says so before anything else: its monitor turns the lease off and
  // closes the connection as it finds it out, and a view asked just after must still tell why.
  if (lease_expired(clock, anchor, lifetime, expires_at)) throw qz_base::Error("managed authorization expired");
  if (!active_->load()) throw qz_base::Error("managed authorization revoked");
  if (!peer_ || peer_->is_closed()) throw qz_base::Error("managed connection closed");
  const Duration elapsed = anchor.elapsed(clock).to_duration();
  if (elapsed >= lifetime) throw qz_base::Error("managed authorization expired");
  const Duration boot_remaining = lifetime - elapsed;
  if (expires_at < 0) throw qz_base::Error("invalid managed lease expiry");
  const auto now = wall_ms(clock);
  if (!now) throw qz_base::Error("managed lease wall clock unavailable");
  if (expires_at <= *now) throw qz_base::Error("managed authorization expired");
  const Duration wall_remaining = std::chrono::milliseconds(expires_at - *now);
  if (!active_->load() || peer_->is_closed()) throw qz_base::Error("managed authorization revoked");
  return LiveSample{std::min(boot_remaining, wall_remaining), expires_at};
}

LiveLeaseProof ManagedLeaseView::live_proof() const {
  if (!identity_) throw qz_base::Error("managed lease has no authenticated identity");
  const LiveSample sample = live_sample();
  return LiveLeaseProof{sample.expires_at, identity_, sample.remaining};
}

bool ManagedLeaseView::owner_control_matches(std::string_view session_id,
                                             std::span<const std::uint8_t, 32> binding) const {
  // Asked for every frame of the owner's connection: the binding's text is built on the stack
  // and the identity is read in place, so the check allocates nothing.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::array<char, 64> binding_hex{};
  for (std::size_t i = 0; i < binding.size(); ++i) {
    binding_hex[2 * i] = kDigits[binding[i] >> 4];
    binding_hex[2 * i + 1] = kDigits[binding[i] & 0x0f];
  }
  try {
    const LiveLeaseProof proof = live_proof();
    const LeaseIdentity& id = *proof.identity;
    return id.team_owner && id.permission == "control" && qz_base::constant_time_equal(id.session_id, session_id) &&
           qz_base::constant_time_equal(id.channel_binding, std::string_view(binding_hex.data(), binding_hex.size()));
  } catch (...) {
    return false;
  }
}

// ---- guard -----------------------------------------------------------------------------------

ManagedLeaseGuard::~ManagedLeaseGuard() {
  if (active_) active_->store(false);
  // A moved-from guard holds a used-up sender, which reports itself closed.
  if (stop_ && !stop_->is_closed()) (void)stop_->send(std::monostate{});
}

void ManagedLeaseGuard::hold_until_closed(ManagedLeaseGuard guard, std::shared_ptr<session_peer::Peer> peer,
                                          const qz_base::RuntimeHandle& runtime) {
  auto hold = [](ManagedLeaseGuard held, std::shared_ptr<session_peer::Peer> p) -> boost::asio::awaitable<void> {
    co_await p->wait_closed();
    (void)held;
  };
  runtime.spawn("qz-lease-hold", hold(std::move(guard), std::move(peer))).detach();
}

// ---- controller requests ---------------------------------------------------------------------

boost::asio::awaitable<ManagedLease> renew_for_broker(PolicyRef policy, std::string session_id, std::string binding) {
  validate_id("session_id", session_id);
  (void)decode_hex<32>(binding);
  RenewRequest request{binding};
  auto [status, lease] = co_await post_json_typed_with_status<ManagedLease>(
      policy, fmt::format("/v2/host/sessions/{}/renew", session_id), std::move(request));
  (void)status;
  co_return lease;
}

boost::asio::awaitable<void> end_for_broker(PolicyRef policy, std::string session_id, std::string binding) {
  validate_id("session_id", session_id);
  (void)decode_hex<32>(binding);
  BindingRequest request{binding};
  auto [status, ack] = co_await post_json_typed_with_status<EndAck>(
      policy, fmt::format("/v2/host/sessions/{}/end", session_id), std::move(request));
  (void)status;
  if (!ack.ok || ack.session_id != session_id || ack.ended_at <= 0) {
    qz_base::fail("controller did not acknowledge this session end");
  }
}

// ---- monitor ---------------------------------------------------------------------------------

namespace {

struct RenewOutcome {
  std::optional<ManagedLease> lease;
  std::shared_ptr<const qz_base::Error> error;
};

// The next tick of the shared 250 ms grid after `now`.
Instant next_tick(Instant now) {
  const auto tick = std::chrono::duration_cast<Duration>(kLeaseTick);
  const auto since = now.time_since_epoch();
  return Instant(since - since % tick + tick);
}

// What the process-wide tick needs of one monitor. The monitor arms it each time it waits; the
// board only ever wakes it, so that every decision (close, renew) stays in the monitor's task.
struct TickEntry {
  TickEntry(SharedLeaseState s, std::function<void()> hook) : state(std::move(s)), on_waiting(std::move(hook)) {}
  const SharedLeaseState state;
  const std::function<void()> on_waiting;

  std::mutex mutex;
  std::optional<qz_base::OneshotSender<std::monostate>> wake;  // set while the monitor waits
  Instant due{};                                               // its deadline or renewal time
  bool renewing = false;
};

// One sleeper per clock and runtime that looks at every waiting monitor's lease on the 250 ms
// grid, and wakes only the monitors that have something to do: a thousand idle connections cost
// one timer wake a tick and a few comparisons each, not a thousand resumed tasks.
class TickBoard : public std::enable_shared_from_this<TickBoard> {
 public:
  TickBoard(qz_base::Clock& clock, boost::asio::any_io_executor key) : clock_(clock), key_(std::move(key)) {}

  static void join(qz_base::Clock& clock, const qz_base::RuntimeHandle& runtime, std::shared_ptr<TickEntry> entry) {
    static std::mutex boards_mutex;
    static std::vector<std::weak_ptr<TickBoard>> boards;
    std::shared_ptr<TickBoard> board;
    {
      std::lock_guard lock(boards_mutex);
      std::erase_if(boards, [](const auto& b) { return b.expired(); });
      for (const auto& weak : boards) {
        auto b = weak.lock();
        if (b && &b->clock_ == &clock && b->key_ == runtime.executor()) board = std::move(b);
        if (board) break;
      }
      if (!board) {
        board = std::make_shared<TickBoard>(clock, runtime.executor());
        boards.push_back(board);
      }
    }
    board->add(std::move(entry), runtime);
  }

 private:
  void add(std::shared_ptr<TickEntry> entry, const qz_base::RuntimeHandle& runtime) {
    {
      std::lock_guard lock(mutex_);
      entries_.push_back(entry);
      if (running_) return;
      running_ = true;
    }
    try {
      // The first tick is fixed now, so that a clock moved on before the loop runs still has it.
      runtime.spawn("qz-lease-tick", run(shared_from_this(), next_tick(clock_.now()))).detach();
    } catch (...) {
      std::lock_guard lock(mutex_);
      running_ = false;
      throw;
    }
  }

  struct LoopExit {
    TickBoard* board;
    bool done = false;
    ~LoopExit() {
      if (done) return;
      std::lock_guard lock(board->mutex_);
      board->running_ = false;
    }
  };

  static boost::asio::awaitable<void> run(std::shared_ptr<TickBoard> self, Instant next) {
    LoopExit exit{self.get()};
    for (;;) {
      co_await qz_base::sleep_until(self->clock_, next);
      const Instant now = self->clock_.now();
      const std::optional<Instant> earliest = self->sweep(now);
      if (!earliest) {
        std::lock_guard lock(self->mutex_);
        if (self->entries_.empty()) {
          self->running_ = false;
          exit.done = true;
          co_return;
        }
      }
      next = std::min(next_tick(now), earliest.value_or(Instant::max()));
    }
  }

  // Looks at every waiting monitor once; the earliest due time among those left waiting, or none
  // when no monitor is left at all.
  std::optional<Instant> sweep(Instant now) {
    scratch_.clear();
    {
      std::lock_guard lock(mutex_);
      std::erase_if(entries_, [this](const std::weak_ptr<TickEntry>& weak) {
        auto e = weak.lock();
        if (!e) return true;  // its monitor has gone
        scratch_.push_back(std::move(e));
        return false;
      });
    }
    if (scratch_.empty()) return std::nullopt;
    // One reading of each clock for the whole tick. A clock that cannot be read wakes everybody:
    // each monitor then finds out for itself.
    std::optional<ClockSample> boot;
    try {
      boot = ClockSample::now(clock_);
    } catch (...) {
    }
    const std::optional<std::int64_t> wall = wall_ms(clock_);
    Instant earliest = Instant::max();
    for (const auto& e : scratch_) {
      bool hook = false;
      {
        std::lock_guard lock(e->mutex);
        if (!e->wake) continue;  // the monitor is busy; it arms again before it waits
        if (now >= e->due || !boot || !wall || expired(*e, *boot, *wall)) {
          (void)e->wake->send(std::monostate{});
          e->wake.reset();
          continue;
        }
        earliest = std::min(earliest, e->due);
        hook = !e->renewing && e->on_waiting;
      }
      if (hook) e->on_waiting();
    }
    scratch_.clear();
    return earliest;
  }

  // `lease_expired` of the entry's current lease against this tick's readings. An anchor taken
  // after the tick's reading (a renewal adopted meanwhile) is younger than the tick, not a clock
  // gone backwards.
  static bool expired(const TickEntry& e, const ClockSample& boot, std::int64_t wall) {
    ClockSample anchor;
    Duration lifetime{};
    std::int64_t expires_at = 0;
    {
      std::lock_guard lock(e.state->mutex);
      anchor = e.state->anchor;
      lifetime = e.state->lifetime;
      expires_at = e.state->expires_at;
    }
    if (wall >= expires_at) return true;
    if (anchor > boot) return false;
    return boot.duration_since(anchor).to_duration() >= lifetime;
  }

  qz_base::Clock& clock_;
  const boost::asio::any_io_executor key_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<TickEntry>> entries_;
  bool running_ = false;
  std::vector<std::shared_ptr<TickEntry>> scratch_;  // the loop's own, kept for its capacity
};

struct Monitor {
  explicit Monitor(qz_base::RuntimeHandle rt) : runtime(std::move(rt)) {}
  MonitorStart start;
  qz_base::Clock* clock = nullptr;
  std::shared_ptr<std::atomic<bool>> active;
  qz_base::RuntimeHandle runtime;
  std::shared_ptr<TickEntry> tick;
  // Set by the finisher before it aborts the watch: an abort, not a failure of the lease.
  std::atomic<bool> stopping{false};
  ManagedLease lease;  // the current one
  ClockSample anchor;
  Duration lifetime{};
  Instant deadline{};
  Instant renew_at{};

  bool expired() const { return lease_expired(*clock, anchor, lifetime, lease.expires_at); }

  // Hands the board a way to wake this monitor at `due`, on expiry, or on the next tick's
  // failed clock reading.
  qz_base::OneshotReceiver<std::monostate> arm(Instant due, bool renewing) {
    auto [tx, rx] = qz_base::oneshot_channel<std::monostate>();
    std::lock_guard lock(tick->mutex);
    tick->wake.emplace(std::move(tx));
    tick->due = due;
    tick->renewing = renewing;
    return std::move(rx);
  }
  void disarm() {
    std::lock_guard lock(tick->mutex);
    tick->wake.reset();
  }
  // Until the board wakes it. A time due before the board's next grid tick may fall between two
  // of its wakes, so that one the monitor also keeps itself.
  boost::asio::awaitable<void> wait(qz_base::OneshotReceiver<std::monostate>& woken, Instant due) {
    if (due < next_tick(clock->now())) {
      (void)co_await (woken.recv() || qz_base::sleep_until(*clock, due));
    } else {
      (void)co_await woken.recv();
    }
    disarm();
  }
};

boost::asio::awaitable<void> renew_task(PolicyRef policy, std::string session_id, std::string binding,
                                        qz_base::OneshotSender<RenewOutcome> done) {
  RenewOutcome out;
  try {
    out.lease = co_await renew_for_broker(std::move(policy), std::move(session_id), std::move(binding));
  } catch (...) {
    out.error = qz_base::to_error(std::current_exception());
  }
  (void)done.send(std::move(out));
}

bool retryable_renew_error(const qz_base::Error& error) {
  for (const qz_base::Error* e = &error; e != nullptr; e = e->source()) {
    if (const auto* c = dynamic_cast<const ControllerError*>(e); c != nullptr && !c->is_denied()) return true;
  }
  return false;
}

// The checks of a renewed lease: the close reason when it is refused, else it is adopted.
std::optional<std::string_view> adopt_renewal(Monitor& m, ManagedLease renewed, const ClockSample& sample,
                                              Instant renew_start) {
  if (m.expired()) return kExpired;
  if (renewed.local_approval_required) return "managed lease changed";
  try {
    validate_lease(renewed, m.start.policy->workspace_id, m.start.policy->host_id);
  } catch (const qz_base::Error&) {
    return "managed lease changed";
  }
  const ManagedLease& old = m.lease;
  if (renewed.session_id != old.session_id || renewed.viewer_id != old.viewer_id || renewed.user_id != old.user_id ||
      renewed.revision != old.revision || renewed.clipboard != old.clipboard || renewed.team_owner != old.team_owner) {
    return "managed lease changed";
  }
  Duration lifetime{};
  try {
    lifetime = lease_ttl(renewed.server_time, renewed.expires_at);
  } catch (const qz_base::Error&) {
    return "managed lease invalid";
  }
  if (lease_expired(*m.clock, sample, lifetime, renewed.expires_at)) return "managed lease elapsed";
  {
    std::lock_guard lock(m.start.state->mutex);
    m.start.state->anchor = sample;
    m.start.state->lifetime = lifetime;
    m.start.state->expires_at = renewed.expires_at;
  }
  m.anchor = sample;
  m.lifetime = lifetime;
  m.deadline = renew_start + lifetime;
  m.renew_at = m.clock->now() + renew_delay(renewed.renew_after_ms, lifetime);
  m.lease = std::move(renewed);
  return std::nullopt;
}

// The renewing phase: the close reason, an empty text to stop quietly, or none to go on waiting.
// The board wakes it when the deadline passes or a tick finds the lease expired.
boost::asio::awaitable<std::optional<std::string>> renewing(Monitor& m) {
  ClockSample sample;
  try {
    sample = ClockSample::now(*m.clock);
  } catch (...) {
    co_return std::string("managed lease clock failed");
  }
  const Instant renew_start = m.clock->now();
  auto [tx, rx] = qz_base::oneshot_channel<RenewOutcome>();
  m.runtime.spawn("qz-lease-renew", renew_task(m.start.policy, m.lease.session_id, m.start.channel_binding,
                                               std::move(tx)))
      .detach();
  for (;;) {
    if (m.clock->now() >= m.deadline) co_return std::string(kExpired);
    auto woken = m.arm(m.deadline, true);
    auto r = co_await (rx.recv() || m.wait(woken, m.deadline));
    if (m.stopping) co_return std::string();
    if (r.index() == 1) {
      if (m.clock->now() >= m.deadline || m.expired()) co_return std::string(kExpired);
      continue;
    }
    m.disarm();
    std::optional<RenewOutcome> outcome = std::move(std::get<0>(r));
    if (!outcome || outcome->error) {
      if (!outcome || retryable_renew_error(*outcome->error)) {
        m.renew_at = std::min(m.clock->now() + std::chrono::seconds(1), m.deadline);
        co_return std::nullopt;
      }
      co_return std::string("managed lease denied");
    }
    const auto refused = adopt_renewal(m, std::move(*outcome->lease), sample, renew_start);
    if (refused) co_return std::string(*refused);
    co_return std::nullopt;
  }
}

// Runs until the lease ends: the close reason, or empty when it stopped without one. Between
// events the monitor is parked on the board, which looks at its lease every tick.
boost::asio::awaitable<std::string> watch(Monitor& m) {
  for (;;) {
    const Instant now = m.clock->now();
    if (now >= m.deadline || m.expired()) co_return std::string(kExpired);
    if (now >= m.renew_at) {
      std::optional<std::string> ended = co_await renewing(m);
      if (ended) co_return std::move(*ended);
      continue;
    }
    const Instant due = std::min(m.deadline, m.renew_at);
    auto woken = m.arm(due, false);
    if (m.start.on_waiting) m.start.on_waiting();
    // Only the board (and the clock, for a time due within this tick): the stop signal and the
    // connection's close are the finisher's, which aborts this wait.
    co_await m.wait(woken, due);
    if (m.stopping) co_return std::string();
  }
}

// The watch: renews and closes; its end (however it comes) tells the finisher.
boost::asio::awaitable<void> run_monitor(std::shared_ptr<Monitor> m, qz_base::OneshotSender<std::monostate> done) {
  std::string reason;
  try {
    reason = co_await watch(*m);
  } catch (...) {
    // A failure of the monitor itself leaves no lease to trust; an abort is the finisher's.
    if (!m->stopping) reason = "managed lease state failed";
  }
  m->disarm();
  if (!reason.empty() && !m->stopping) m->start.peer->close(0, reason);
  m->active->store(false);
  (void)done.send(std::monostate{});
}

// Every way out of the monitor: the stop signal, the connection's close, or the watch's end.
// Then no view holds any more, the watch is stopped, and the lease is ended at the controller.
boost::asio::awaitable<void> finish_monitor(std::shared_ptr<Monitor> m, qz_base::OneshotReceiver<std::monostate> stop,
                                            qz_base::OneshotReceiver<std::monostate> done,
                                            qz_base::JoinHandle<void> watch_task) {
  (void)co_await (stop.recv() || m->start.peer->wait_closed() || done.recv());
  m->stopping = true;
  m->active->store(false);
  watch_task.abort();
  m->disarm();
  try {
    co_await end_for_broker(m->start.policy, m->lease.session_id, m->start.channel_binding);
  } catch (...) {
    // The end request is a courtesy to the controller: its outcome changes nothing here.
  }
}

}  // namespace

ManagedLeaseGuard start_lease_monitor(MonitorStart start, const qz_base::RuntimeHandle& runtime) {
  qz_base::Clock* clock = start.clock != nullptr ? start.clock : &qz_base::default_clock();
  auto identity = std::make_shared<LeaseIdentity>(LeaseIdentity{
      start.lease.session_id, start.lease.workspace_id, start.lease.host_id, start.lease.viewer_id,
      start.lease.user_id, start.lease.permission, start.channel_binding, start.lease.revision,
      start.lease.team_owner.value_or(false), start.lease.clipboard});
  auto active = std::make_shared<std::atomic<bool>>(true);
  auto [tx, rx] = qz_base::oneshot_channel<std::monostate>();
  ManagedLeaseView view(start.state, start.peer, active, identity, clock);

  auto m = std::make_shared<Monitor>(runtime);
  m->tick = std::make_shared<TickEntry>(start.state, start.on_waiting);
  m->start = start;
  m->clock = clock;
  m->active = active;
  m->lease = start.lease;
  m->anchor = start.anchor;
  m->lifetime = start.lifetime;
  m->deadline = start.deadline;
  m->renew_at = clock->now() + renew_delay(start.lease.renew_after_ms, start.lifetime);
  auto [done_tx, done_rx] = qz_base::oneshot_channel<std::monostate>();
  TickBoard::join(*clock, runtime, m->tick);
  auto watch_task = runtime.spawn("qz-lease-monitor", run_monitor(m, std::move(done_tx)));
  runtime.spawn("qz-lease-finish", finish_monitor(m, std::move(rx), std::move(done_rx), std::move(watch_task))).detach();
  return ManagedLeaseGuard(std::move(tx), std::move(view), std::move(active));
}

}  // namespace qz_stream::managed_session
