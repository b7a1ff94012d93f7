/*
 * Carries queued viewer input to the desktop on a thread of its own. The thread body takes one
 * envelope at a time, consults the shared gate before acting on it, and passes events through an
 * Input, which remembers the pressed buttons and the last pointer position. In a capture group,
 * PersistentInputOwners sits in front of that Input and supplies the releases due when a stream
 * lapses or is revoked. Destroying the Input at the end of the body lifts whatever is still down,
 * unless it was told to abandon it first. The completion signal follows that destruction, and
 * stop_input waits for it.
 */
#include "host/worker/input.hpp"

#include <unistd.h>

#include <cstdio>

#include "base/error.hpp"
#include "host/worker/route.hpp"

namespace qz_host::linux::linux_session_worker {

namespace ipc = qz_stream::linux_session_ipc;
namespace in = qz_proto::input;
using qz_stream::persistent_input_owners::InputOwnerStatus;
using qz_stream::persistent_input_owners::PersistentInputOwners;
using qz_stream::persistent_input_owners::Releases;

namespace {

class X11Sink final : public InjectSink {
 public:
  explicit X11Sink(const Bounds& capture)
      // A target 65535 wide maps the record's 0..65535 positions one to one onto pixels from the
      // capture's corner, so the worker's pixel positions pass through unscaled.
      : injector_(qz_stream::inject_x11::Injector::create({capture.x, capture.y, 65535, 65535})) {}
  void handle(const in::InputMsg& msg) override { injector_.handle(msg); }
  void release_keys() override { injector_.release_keys(); }
  void abandon_held_state() override { injector_.abandon_held_state(); }

 private:
  qz_stream::inject_x11::Injector injector_;
};

// The worker's frames carry the viewer's 16-bit pointer positions (0 to 65535 across the desktop)
// in signed fields: the bits are the position, so the right and bottom halves of the desktop
// read negative here and must not be cut to 0.
std::uint16_t to_record(std::int16_t v) { return static_cast<std::uint16_t>(v); }

std::optional<std::pair<std::uint64_t, std::uint64_t>> clocks() { return read_clocks(); }

// Control must be allowed, a permit present and the gate not stopped before live() is asked. The
// inner braces let go of the mutex ahead of that call.
bool legacy_may_inject(SharedGate& shared) {
  {
    std::lock_guard lock(shared.mutex);
    const Gate& g = shared.gate;
    if (!g.control_allowed || !g.permit_present || g.stopped) return false;
  }
  return live(shared);
}

// An Outcome holds either the wanted value or a refusal. A refusal becomes an exception with the
// caller's message, which ends the input thread as failed.
template <class T>
T take_or(const qz_stream::persistent_input_owners::Outcome<T>& o, const char* message) {
  if (const auto* v = std::get_if<T>(&o)) return *v;
  qz_base::fail("{}", message);
}

}  // namespace

std::unique_ptr<InjectSink> open_x11_injector(const Bounds& capture) { return std::make_unique<X11Sink>(capture); }

// Lifts the held buttons at the last known position, then the keys, so that ending the thread
// leaves nothing pressed. After abandon_held_state, or without a sink, it injects nothing. Errors
// are swallowed because an exception leaving a destructor would terminate the process.
Input::~Input() {
  if (abandoned_ || !sink_) return;
  try {
    for (auto b : held_buttons_) {
      sink_->handle(in::MouseButton{static_cast<std::uint8_t>(b - 1), false, to_record(x_), to_record(y_)});
    }
    held_buttons_.clear();
    sink_->release_keys();
  } catch (...) {
  }
}

void Input::apply(const InputEvent& e) {
  switch (e.type) {
    case InputEvent::Type::SecureAttention:
      qz_base::fail("secure attention forbidden in Linux worker");
    case InputEvent::Type::Pointer:
      // Button events are injected at this remembered position, not at one of their own. Before
      // the first pointer event it is 32767, the middle of the 0 to 65535 range.
      x_ = e.x;
      y_ = e.y;
      sink_->handle(in::MouseMoveAbs{to_record(e.x), to_record(e.y)});
      return;
    case InputEvent::Type::Button:
      // Checked before the button is recorded or converted: the worker counts buttons from 1 and
      // the sink from 0, so 3 is injected as 2, and a 0 would wrap to 255.
      if (e.button < 1 || e.button > 3) qz_base::fail("invalid Linux worker button");
      if (e.down) {
        // Recorded before the injection, so that the destructor still sends a release if the sink
        // throws halfway through the press.
        held_buttons_.insert(e.button);
      } else {
        held_buttons_.erase(e.button);
      }
      sink_->handle(in::MouseButton{static_cast<std::uint8_t>(e.button - 1), e.down, to_record(x_), to_record(y_)});
      return;
    case InputEvent::Type::Wheel:
      sink_->handle(in::MouseWheel{0, e.delta});
      return;
    case InputEvent::Type::Key:
      sink_->handle(in::Key{e.usage, e.down});
      return;
  }
}

// One-way: nothing sets abandoned_ back, so from here on the destructor leaves the desktop as it
// is instead of releasing buttons and keys.
void Input::abandon_held_state() {
  held_buttons_.clear();
  if (sink_) sink_->abandon_held_state();
  abandoned_ = true;
}

// Returning, whether because the gate closed or the queue did, destroys the local Input and so
// releases what the viewer still held.
void input_worker(Queue<InputEnvelope>& queue, SharedGate& gate, const InjectorFactory& injector) {
  Input input(injector());
  for (;;) {
    if (!legacy_may_inject(gate)) return;
    auto r = queue.recv_for(std::chrono::milliseconds(20));
    if (r.status == Queue<InputEnvelope>::Status::Empty) continue;
    if (r.status == Queue<InputEnvelope>::Status::Closed) return;
    const auto* legacy = std::get_if<LegacyInput>(&*r.value);
    if (!legacy) qz_base::fail("group input reached legacy Linux worker");
    // The wait above can last 20 ms, long enough for the permit to lapse, so the gate is asked
    // again before the event reaches the desktop.
    if (!legacy_may_inject(gate)) return;
    input.apply(legacy->event);
  }
}

namespace {

// The group thread's state besides the queue.
struct GroupInputRun {
  const GroupInputContext& ctx;
  Input input;
  PersistentInputOwners owners;
  // The stream each participant last injected under. An entry is made by the first input of a
  // stream and goes with its revocation; a lapsed permit leaves it in place.
  std::map<ParticipantKey, std::uint64_t> held_streams;

  void inject(const Releases& releases) {
    for (const auto& r : releases) input.apply(r);
  }

  // Caller holds the gate (and the participant gate where it says so).
  bool may_go_on_locked(std::uint64_t b, std::uint64_t u) const {
    const Gate& g = ctx.gate->gate;
    return ::geteuid() == ctx.identity.uid && g.active && !g.stopped && g.permit_present && g.live_at(b, u);
  }

  // A lapse means the broker's renewals stopped reaching the worker for longer than a permit
  // lasts (a broker gone or a machine stalled): what the participant held is released, and the
  // log says why a key or button came up that nobody let go of.
  void expire_if_held(const permits::StreamKey& s, const char* refusal) {
    auto it = held_streams.find(s.key);
    // A lapse is acted on only for the stream recorded here. One that was not opened on this
    // thread, or has been replaced since, is passed over.
    if (it == held_streams.end() || it->second != s.stream) return;
    const Releases releases = take_or(owners.expire_held(s.key, s.epoch, s.stream), refusal);
    std::fprintf(stderr, "Linux group input: the input permit of participant %llu lapsed; %zu held released\n",
                 static_cast<unsigned long long>(s.key.participant_generation), releases.size());
    inject(releases);
  }

  void participant(const permits::InputPermit& permit, const InputEvent& event) {
    // The first input of a stream opens it with the owners. Another stream number for the same
    // participant is an error until the old one is revoked: with 5 recorded, input for 6 ends the
    // thread. The epoch is then presented, and the owners judge the event last; an accepted event
    // may come back empty, and then nothing is injected.
    auto it = held_streams.find(permit.key);
    if (it != held_streams.end()) {
      if (it->second != permit.stream) qz_base::fail("old participant stream not revoked");
    } else {
      (void)take_or(owners.open_stream(permit.key, permit.stream), "worker participant stream rejected");
      held_streams[permit.key] = permit.stream;
    }
    if (owners.presented(permit.key, permit.epoch, true) != InputOwnerStatus::Accepted) {
      qz_base::fail("worker participant presentation rejected");
    }
    auto judged = owners.apply(permit.key, permit.stream, permit.epoch, permit.seq, event);
    if (std::holds_alternative<InputOwnerStatus>(judged)) qz_base::fail("worker participant input rejected");
    if (auto ev = std::get<std::optional<InputEvent>>(judged)) input.apply(*ev);
  }

  // Whether held input may still be released, the gate locked: while the permit is live, and after
  // an orderly group stop (the broker's Stop once its last viewer left, which stops the gate in the
  // same step) while its window lasts. Any other stopped gate abandons what is held.
  bool may_release_locked() const {
    const Gate& g = ctx.gate->gate;
    auto c = clocks();
    if (!c || ::geteuid() != ctx.identity.uid) return false;
    return g.group_stop ? g.window_live_at(c->first, c->second) : g.live_at(c->first, c->second);
  }

  // Returns false when the thread ends normally.
  bool revoked(const RevokedEnvelope& r) {
    // The gate stays locked from the verdict to the last release, so a stop made under that lock
    // cannot fall between deciding that releasing is allowed and doing it.
    bool was_live = false;
    {
      std::lock_guard lock(ctx.gate->mutex);
      was_live = may_release_locked();
      Releases releases;
      auto it = held_streams.find(r.key);
      // A nonzero stream closes just that stream; zero retires the participant as a whole. With
      // stream 7 recorded, a revocation of 6 changes nothing and releases nothing, yet still gets
      // its receipt below.
      if (r.stream != 0) {
        if (it != held_streams.end() && it->second == r.stream) {
          held_streams.erase(it);
          releases = take_or(owners.close_stream(r.key, r.stream), "worker participant stream retirement rejected");
        }
      } else {
        if (it != held_streams.end()) held_streams.erase(it);
        releases = take_or(owners.remove(r.key), "worker participant retirement rejected");
      }
      if (was_live) {
        inject(releases);
      } else {
        input.abandon_held_state();
      }
    }
    // Sent after the cleanup and outside the lock, whether the input was released or abandoned, so
    // a receipt means the stream has been dealt with. A queue that cannot take it at once ends the
    // thread.
    WorkerEvent receipt = RevokeReceipt{r.key, r.epoch, r.stream};
    if (ctx.events->try_send(receipt) != Offer::Sent) qz_base::fail("Linux worker cleanup receipt queue full");
    // False ends the group loop: the permit was gone, and the held input has been abandoned.
    return was_live;
  }

  // The end rule: held input is released only while authority is still there.
  void end() {
    bool may_release = false;
    {
      std::lock_guard lock(ctx.gate->mutex);
      const Gate& g = ctx.gate->gate;
      // This merely decides; the releasing itself is done by Input's destructor. It takes a
      // nonzero route, a permit that still allows releases, and either an orderly group stop or a
      // gate no longer active. An error while the gate is active therefore abandons what is held.
      may_release = ctx.identity.route != 0 && may_release_locked() && (g.group_stop || !g.active);
    }
    if (!may_release) input.abandon_held_state();
  }
};

void group_loop(Queue<InputEnvelope>& queue, GroupInputRun& run) {
  const auto& ctx = run.ctx;
  for (const auto& k : ctx.registered) {
    if (run.owners.register_participant(k) != InputOwnerStatus::Accepted) qz_base::fail("worker input identity rejected");
  }
  if (std::holds_alternative<InputOwnerStatus>(run.owners.begin_epoch(ctx.epoch))) {
    qz_base::fail("worker input epoch rejected");
  }
  for (;;) {
    {
      // The gate's mutex comes before the participants' wherever both are taken; the reverse order
      // could deadlock. The sweep runs on each pass, before the wait for an envelope, so a lapsed
      // participant's keys come up even when no more input arrives.
      std::lock_guard g(ctx.gate->mutex);
      std::lock_guard p(ctx.participants->mutex);
      auto c = clocks();
      if (!c || !run.may_go_on_locked(c->first, c->second)) return;
      for (const auto& s : ctx.participants->gate.expired_current_streams(c->first, c->second)) {
        run.expire_if_held(s, "worker participant expiry cleanup rejected");
      }
    }
    auto r = queue.recv_for(std::chrono::milliseconds(20));
    if (r.status == Queue<InputEnvelope>::Status::Empty) continue;
    if (r.status == Queue<InputEnvelope>::Status::Closed) return;
    InputEnvelope& env = *r.value;
    if (std::holds_alternative<LegacyInput>(env)) qz_base::fail("legacy input reached group Linux worker");
    if (auto* reg = std::get_if<RegisteredEnvelope>(&env)) {
      if (run.owners.register_participant(reg->key) != InputOwnerStatus::Accepted) {
        qz_base::fail("worker input identity rejected");
      }
    } else if (auto* gi = std::get_if<GroupInput>(&env)) {
      // Both locks are held until the event is injected, so a stop made under the gate's lock
      // falls before the event or after it, not in between.
      std::lock_guard g(ctx.gate->mutex);
      std::lock_guard p(ctx.participants->mutex);
      auto c = clocks();
      if (!c || !run.may_go_on_locked(c->first, c->second)) return;
      const InputEvent event = gi->event;
      ctx.participants->gate.dispatch(std::move(gi->permit), c->first, c->second,
                                      [&](const permits::InputPermit& permit) { run.participant(permit, event); });
    } else if (auto* ex = std::get_if<ExpiredEnvelope>(&env)) {
      // Releasing asks less of the gate than injecting: neither active nor permit_present is
      // looked at. The participant gate is not consulted, so its mutex is not needed.
      std::lock_guard g(ctx.gate->mutex);
      auto c = clocks();
      const Gate& gate = ctx.gate->gate;
      if (!c || ::geteuid() != ctx.identity.uid || gate.stopped || !gate.live_at(c->first, c->second)) return;
      run.expire_if_held(ex->stream, "worker queued expiry cleanup rejected");
    } else if (auto* rv = std::get_if<RevokedEnvelope>(&env)) {
      if (!run.revoked(*rv)) return;
    }
  }
}

void thread_wrapper(const char* prefix, const std::shared_ptr<std::atomic<bool>>& failed,
                    const std::shared_ptr<Queue<bool>>& completion, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    // Set before the completion is sent, so that whoever receives the completion can rely on the
    // flag. The body has returned by then, and its Input with the final releases is already gone.
    failed->store(true);
    std::fprintf(stderr, "%s%s\n", prefix, e.what());
  }
  bool done = true;
  (void)completion->try_send(done);
}

}  // namespace

void group_input_worker(Queue<InputEnvelope>& queue, const GroupInputContext& ctx) {
  auto sink = ctx.injector();
  auto owners = PersistentInputOwners::create(ctx.generation1, ctx.generation2);
  if (!owners) qz_base::fail("invalid Linux worker group scope");
  GroupInputRun run{ctx, Input(std::move(sink)), std::move(*owners), {}};
  try {
    group_loop(queue, run);
  } catch (...) {
    // Has to run while the Input still exists, on the failing path as on the normal one, because
    // it settles what the destructor of run will do with held input.
    run.end();
    throw;
  }
  run.end();
}

InputHandle start_input(std::shared_ptr<SharedGate> gate, InjectorFactory injector) {
  InputHandle h;
  h.queue = std::make_shared<Queue<InputEnvelope>>(32);
  h.sender = QueueSender<InputEnvelope>(h.queue);
  // One slot is enough for the single completion signal, so the ending thread can leave it there
  // even if nobody is waiting yet.
  h.completion = std::make_shared<Queue<bool>>(1);
  h.failed = std::make_shared<std::atomic<bool>>(false);
  // The shared pointers are captured by value: stop_input may detach a stalled thread, which then
  // goes on using the queue, the gate and the flags after the handle is gone.
  h.thread = qz_base::Thread("qz-linux-session-input", [q = h.queue, c = h.completion, f = h.failed, gate, injector] {
    thread_wrapper("Linux session input stopped: ", f, c, [&] { input_worker(*q, *gate, injector); });
    q->drop_receiver();
  });
  return h;
}

InputHandle start_group_input(GroupInputContext ctx) {
  InputHandle h;
  h.queue = std::make_shared<Queue<InputEnvelope>>(112);
  h.sender = QueueSender<InputEnvelope>(h.queue);
  h.completion = std::make_shared<Queue<bool>>(1);
  h.failed = std::make_shared<std::atomic<bool>>(false);
  h.thread = qz_base::Thread("qz-linux-session-group-input",
                             [q = h.queue, c = h.completion, f = h.failed, ctx = std::move(ctx)] {
                               thread_wrapper("Linux group input stopped: ", f, c, [&] { group_input_worker(*q, ctx); });
                               q->drop_receiver();
                             });
  return h;
}

void stop_input(std::optional<InputHandle>& handle) {
  if (!handle) return;
  InputHandle h = std::move(*handle);
  // Emptied before anything below can throw, so a second stop finds no handle and returns at once.
  handle.reset();
  h.sender.reset();
  h.queue->close();
  auto r = h.completion->recv_for(std::chrono::milliseconds(100));
  if (r.status != Queue<bool>::Status::Value) {
    // Joining would wait for the stalled thread without limit, so it is let go and the caller gets
    // an error instead.
    h.thread.detach();
    qz_base::fail("Linux worker input release stalled");
  }
  h.thread.join();
  if (h.failed->load()) qz_base::fail("Linux worker input failed");
}

}  // namespace qz_host::linux::linux_session_worker
