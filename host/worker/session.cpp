#include "host/worker/session.hpp"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/error.hpp"
#include "host/files/file_box.hpp"
#include "host/overlay/handle.hpp"
#include "host/tools/bridge.hpp"
#include "host/worker/route.hpp"
#include "proto/frame_payload.hpp"
#include "stream/clipboard_x11.hpp"

namespace qz_host::linux::linux_session_worker {

namespace ipc = qz_stream::linux_session_ipc;
namespace lst = qz_stream::linux_session_tools;
using Steady = qz_base::Instant;

namespace {

constexpr auto kTick = std::chrono::milliseconds(20);
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

Steady mono() { return qz_base::default_clock().now(); }

// A duration in whole milliseconds, rounded down, never below 0.
std::uint64_t whole_ms(qz_base::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms <= 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// A command or the read error that ended the control reader.
using CommandItem = std::variant<WorkerCommand, std::shared_ptr<const qz_base::Error>>;

class PendingInput {
 public:
  void send(InputHandle& handle, InputEnvelope item, Steady now) {
    if (!items_.empty()) {
      if (items_.size() > 20) qz_base::fail("Linux worker pending input limit exceeded");
      append(std::move(item), now);
      return;
    }
    switch (handle.sender->try_send(item)) {
      case Offer::Sent:
        return;
      case Offer::Closed:
        qz_base::fail("Linux worker input queue stopped");
      case Offer::Full:
        append(std::move(item), now);
        return;
    }
  }
  void flush(InputHandle& handle, Steady now) {
    if (stall_ && now >= *stall_) qz_base::fail("Linux worker input queue stalled");
    while (!items_.empty()) {
      switch (handle.sender->try_send(items_.front())) {
        case Offer::Sent:
          items_.pop_front();
          break;
        case Offer::Closed:
          qz_base::fail("Linux worker input queue stopped");
        case Offer::Full:
          return;
      }
    }
    stall_.reset();
  }
  void clear() {
    items_.clear();
    stall_.reset();
  }
  bool empty() const { return items_.empty(); }

 private:
  void append(InputEnvelope item, Steady now) {
    items_.push_back(std::move(item));
    if (!stall_) stall_ = now + std::chrono::seconds(2);
  }
  std::deque<InputEnvelope> items_;
  std::optional<Steady> stall_;
};

enum class Step { Continue, End };

// A finished tool dispatch: the participant, its tool host to cache again, and the reply.
struct ToolDone {
  ParticipantKey key;
  std::shared_ptr<qz_stream::session_tools_linux::ToolHost> host;
  ToolReply reply;
};

namespace hw = qz_stream::linux_host_wing;

// What the host-controls panel may show now. The panel asks from its own thread and must never
// wait on the worker, so there every lock is only tried: a busy one answers busy, which tells the
// panel nothing of who is there (it keeps what it shows).
// The worker's loop, checking that a confirmed stop is still what is shown, waits for the locks
// (`wait`): a lock the capture thread held for a moment must not drop the user's stop.
struct WingScope {
  std::shared_ptr<SharedGate> gate;
  std::shared_ptr<SharedParticipantGate> participants;
  std::shared_ptr<std::mutex> purposes_mutex;
  std::shared_ptr<std::map<ParticipantKey, std::uint8_t>> purposes;
  WorkerAssignment assignment;
  // Told when a waiting snapshot finds a lock held elsewhere, before it waits for it.
  std::function<void()> lock_busy;

  // The session while this desktop's own user, on a routed user session, shares a live capture:
  // its generation (the epoch) and captured rectangle, and in a group the participants shown on
  // the desktop (display purpose 1 or 3) in the permit gate's order; a single viewer has no list.
  std::optional<hw::Snapshot> snapshot(bool wait = false) const { return answer(wait).snapshot; }

  hw::SnapshotAnswer answer(bool wait = false) const {
    const std::uint32_t euid = ::geteuid();
    if (euid == 0 || euid != assignment.uid || assignment.route == 0 || assignment.session_kind != 1) {
      return std::nullopt;
    }
    const auto clocks = read_clocks();
    if (!clocks) return std::nullopt;
    const auto [b, u] = *clocks;
    const auto take = [this, wait](std::mutex& m) {
      std::unique_lock lock(m, std::defer_lock);
      if (!lock.try_lock() && wait) {
        if (lock_busy) lock_busy();
        lock.lock();
      }
      return lock;
    };
    auto g = take(gate->mutex);
    if (!g.owns_lock()) return hw::SnapshotAnswer::held();
    const Gate& gt = gate->gate;
    if (!gt.active || gt.stopped || !gt.live_at(b, u) || !gt.bounds) return std::nullopt;
    const auto bounds = hw::Bounds::from_capture(gt.bounds->x, gt.bounds->y, gt.bounds->width, gt.bounds->height);
    if (!bounds) return std::nullopt;
    hw::Snapshot snapshot{std::nullopt, gt.epoch, *bounds};
    if (participants) {
      auto p = take(participants->mutex);
      if (!p.owns_lock()) return hw::SnapshotAnswer::held();
      auto d = take(*purposes_mutex);
      if (!d.owns_lock()) return hw::SnapshotAnswer::held();
      if (participants->gate.epoch() != gt.epoch) return std::nullopt;
      std::vector<hw::ParticipantKey> keys;
      for (const auto& shown : participants->gate.display_participants(b, u)) {
        if (shown.epoch != gt.epoch) continue;
        const auto it = purposes->find(shown.key);
        if (it == purposes->end() || (it->second != 1 && it->second != 3)) continue;
        keys.push_back({shown.key.machine_generation, shown.key.group_generation, shown.key.participant_generation});
      }
      snapshot.participants = std::move(keys);
    }
    if (!snapshot.valid()) return std::nullopt;
    return snapshot;
  }
};

// What decides whether a participant's session tool may run now: the same state, and whether the
// session still runs.
struct ToolScope : WingScope {
  std::shared_ptr<std::atomic<bool>> running;

  // Locks the gate, the participant gate and the display purposes, in that order.
  bool allowed(const ParticipantKey& key, std::uint64_t epoch) const {
    if (!running->load()) return false;
    const auto clocks = read_clocks();
    if (!clocks) return false;
    const auto [b, u] = *clocks;
    const std::uint32_t euid = ::geteuid();
    std::lock_guard g(gate->mutex);
    const Gate& gt = gate->gate;
    if (euid == 0 || euid != assignment.uid || epoch == 0 || assignment.session_kind != 1 || epoch != gt.epoch ||
        !gt.active || gt.stopped || !gt.live_at(b, u)) {
      return false;
    }
    if (participants) {
      std::lock_guard p(participants->mutex);
      std::lock_guard d(*purposes_mutex);
      auto it = purposes->find(key);
      if (it == purposes->end() || it->second != 1) return false;
      return participants->gate.participant_live(key, epoch, b, u);
    }
    return key == ParticipantKey{1, 1, 1} && gt.control_allowed;
  }
};

}  // namespace

std::optional<WorkerEvent> local_stop_event(const hw::Snapshot& confirmed, const std::optional<hw::Snapshot>& current,
                                            bool group) {
  if (!current || !hw::Snapshot::still_current(confirmed, *current)) return std::nullopt;
  if (group) {
    if (!confirmed.participants) return std::nullopt;
    LocalStopParticipants stop{confirmed.generation, {}};
    for (const auto& k : *confirmed.participants) stop.keys.push_back({k.scope, k.generation, k.id});
    return stop;
  }
  if (confirmed.participants) return std::nullopt;
  return LocalStop{confirmed.generation};
}

namespace {

// The threads a capture session starts beside its loop (capture, cursor, a tool dispatch). Each
// holds a ticket from before it starts until its body has ended; the end of the session waits a
// short while for the tickets to come back, so that what the worker reports as its result is not
// still at work on the desktop.
class SessionThreads {
 public:
  class Ticket {
   public:
    Ticket(std::shared_ptr<SessionThreads> owner, std::string name) : owner_(std::move(owner)), name_(std::move(name)) {
      std::lock_guard lock(owner_->mutex_);
      owner_->live_.push_back(name_);
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() {
      {
        std::lock_guard lock(owner_->mutex_);
        auto& live = owner_->live_;
        live.erase(std::find(live.begin(), live.end(), name_));
      }
      owner_->ended_.notify_all();
    }

   private:
    std::shared_ptr<SessionThreads> owner_;
    std::string name_;
  };

  static std::shared_ptr<Ticket> ticket(const std::shared_ptr<SessionThreads>& owner, std::string name) {
    return std::make_shared<Ticket>(owner, std::move(name));
  }
  // The names of the threads still running once all have ended or `bound` has passed.
  std::vector<std::string> wait_for(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    ended_.wait_for(lock, bound, [&] { return live_.empty(); });
    return live_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  std::vector<std::string> live_;
};

struct Session {
  CaptureStart s;
  // Shared with every thread of the session: a thread still at work when the session has ended
  // keeps what it calls.
  std::shared_ptr<const WorkerEnv> env;
  std::shared_ptr<SessionThreads> threads = std::make_shared<SessionThreads>();
  std::uint8_t stop_reason = 1;
  bool ready = false;
  std::uint64_t frame_id = 0;
  Steady first_permit_deadline{};
  PendingInput pending;
  std::optional<InputHandle> input_thread;
  std::unique_ptr<qz_stream::clipboard_x11::Clipboard> clipboard;
  std::vector<ParticipantKey> participants;
  // Display purposes, shared with the tool authority (locked after the gate and participant gate).
  std::shared_ptr<std::mutex> purposes_mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::map<ParticipantKey, std::uint8_t>> purposes =
      std::make_shared<std::map<ParticipantKey, std::uint8_t>>();
  std::map<ParticipantKey, std::shared_ptr<qz_stream::session_tools_linux::ToolHost>> tool_hosts;
  bool tool_busy = false;
  // The request being dispatched: its id, when it arrived, and whether its stages are timed.
  struct InFlight {
    std::uint64_t request_id;
    Steady arrival;
    bool timed;
  };
  std::optional<InFlight> tool_in_flight;
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> reader_stopped = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> stop_notified = std::make_shared<std::atomic<bool>>(false);
  Bounds capture_rectangle;
  std::shared_ptr<Doorbell> bell = std::make_shared<Doorbell>();
  std::shared_ptr<Queue<CommandItem>> commands = std::make_shared<Queue<CommandItem>>(72, bell);
  std::shared_ptr<Queue<media::Output>> media_out = std::make_shared<Queue<media::Output>>(2, bell);
  std::shared_ptr<Queue<WorkerEvent>> input_events = std::make_shared<Queue<WorkerEvent>>(24, bell);
  std::shared_ptr<Queue<ToolDone>> tool_replies = std::make_shared<Queue<ToolDone>>(1, bell);
  // What the desktop's user confirmed stopping in the host-controls panel.
  std::shared_ptr<Queue<hw::Snapshot>> wing_snapshots = std::make_shared<Queue<hw::Snapshot>>(4, bell);
  // Participants whose tool host was made (or tried) ahead of their first request.
  std::set<ParticipantKey> prewarm_tried;

  bool group() const { return s.participant_gate != nullptr; }
  static std::uint64_t tool_now(const WorkerEnv& e) { return e.tool_boot_ms ? e.tool_boot_ms() : ipc::boot_ms(); }
  std::pair<std::uint64_t, std::uint64_t> clocks() const { return {ipc::boot_ms(), ipc::unix_ms()}; }
  bool gate_live() {
    auto [b, u] = clocks();
    std::lock_guard lock(s.gate->mutex);
    return s.gate->gate.live_at(b, u);
  }
  Step end_with(std::uint8_t reason) {
    stop_reason = reason;
    return Step::End;
  }
  void event(const WorkerEvent& e) { write_event(*s.writer, e); }
  void media(const MediaPacket& p) { write_media(*s.gate, s.media_fd, p); }
  std::uint64_t next_frame_id() {
    if (frame_id == kU64Max) qz_base::fail("worker frame id overflow");
    return ++frame_id;
  }
  void stop_input_thread() {
    pending.clear();
    stop_input(input_thread);
  }

  WingScope wing_scope() const { return {s.gate, s.participant_gate, purposes_mutex, purposes, s.assignment}; }
  void wing_snapshot(const hw::Snapshot& confirmed);
  void prewarm();
  void start_reader();
  std::shared_ptr<const qz_stream::whiteboard_x11::AreaSource> area_source() const;
  bool signalled();
  Step tick(Steady now);
  Step command(WorkerCommand& c);
  Step group_command(WorkerCommand& c);
  Step output(media::Output& o);
  qz_stream::session_tools_linux::Authority authority(const ParticipantKey& key, std::uint64_t epoch) const;
  void tool_request(ToolRequest& t);
  void tool_done(ToolDone& d);
  void clear_tool_hosts();
  Step ready_output(media::ReadyOut& r);
  Step recovered_output(media::RecoveredOut& r);
  Step run();
};

// The shared output's rectangle while the capture session's epoch is live and active: where a
// participant's whiteboard lies over the desktop.
std::shared_ptr<const qz_stream::whiteboard_x11::AreaSource> Session::area_source() const {
  return std::make_shared<const qz_stream::whiteboard_x11::AreaSource>(
      [gate = s.gate, epoch = s.epoch]() -> std::optional<qz_stream::whiteboard_x11::Area> {
        std::lock_guard lock(gate->mutex);
        const Gate& g = gate->gate;
        if (g.epoch != epoch || !g.active || g.stopped || !g.bounds) return std::nullopt;
        const Bounds& b = *g.bounds;
        if (b.width < 1 || b.height < 1) return std::nullopt;
        return qz_stream::whiteboard_x11::Area{static_cast<std::int32_t>(b.x), static_cast<std::int32_t>(b.y),
                                               static_cast<std::uint32_t>(b.width), static_cast<std::uint32_t>(b.height)};
      });
}

void Session::start_reader() {
  const std::uint64_t epoch = s.epoch;
  qz_base::Thread reader("qz-worker-reader", [fd = s.control_fd, epoch, gate = s.gate, group = group(),
                                               revoker = s.revoker, commands = commands, running = running,
                                               reader_stopped = reader_stopped, stop = stop_notified, bell = bell] {
    auto fence = [&] {
      if (revoker) (void)revoker->begin_epoch(epoch == kU64Max ? kU64Max : epoch + 1);
    };
    for (;;) {
      CommandItem item;
      try {
        item = qz_stream::windows_media_ipc::read_worker_command(fd);
      } catch (const qz_base::Error& e) {
        item = e.clone();
      } catch (const std::exception& e) {
        item = std::make_shared<qz_base::Error>(e.what());
      }
      const bool failed = std::holds_alternative<std::shared_ptr<const qz_base::Error>>(item);
      if (!failed) {
        auto& c = std::get<WorkerCommand>(item);
        if (auto* stop_cmd = std::get_if<Stop>(&c); stop_cmd && stop_cmd->epoch == epoch) {
          running->store(false);
          {
            // Said under the gate's lock with the stopped flag, so that whoever finds the gate
            // stopped also finds that the broker asked for it.
            std::lock_guard lock(gate->mutex);
            if (gate->gate.epoch == epoch) {
              gate->gate.stopped = true;
              if (group) gate->gate.group_stop = true;
            }
            stop->store(true);
          }
          bell->ring();
        }
        if (group) {
          if (std::holds_alternative<Stop>(c) || std::holds_alternative<Configure>(c) ||
              std::holds_alternative<qz_stream::windows_media_ipc::Input>(c) || std::holds_alternative<WorkerNonce>(c) ||
              std::holds_alternative<ConfigureGroup>(c)) {
            fence();
          } else if (auto* r = std::get_if<RevokeParticipant>(&c); r && revoker) {
            (void)revoker->revoke(r->key, r->epoch, r->stream);
          }
        }
      } else {
        if (group) fence();
        running->store(false);
        {
          std::lock_guard lock(gate->mutex);
          gate->gate.stopped = true;
          reader_stopped->store(true);
        }
      }
      if (!commands->send_blocking(std::move(item)) || failed) return;
    }
  });
  reader.detach();
}

bool Session::signalled() {
  pollfd p{s.signal_fd, POLLIN, 0};
  if (s.signal_fd < 0 || ::poll(&p, 1, 0) <= 0) return false;
  signalfd_siginfo info{};
  (void)!::read(s.signal_fd, &info, sizeof info);
  return true;
}

Step Session::tick(Steady now) {
  if (reader_stopped->load()) qz_base::fail("Linux worker control channel stopped");
  if (input_thread && input_thread->failed->load()) qz_base::fail("Linux worker input thread failed");
  {
    std::lock_guard lock(s.gate->mutex);
    const auto& d = s.gate->gate.capture_deadline;
    if (d && now >= *d) return end_with(3);
  }
  auto [b, u] = clocks();
  bool is_live = false, active = false, present = false, stopped_as_asked = false, reader_ended = false;
  {
    std::lock_guard lock(s.gate->mutex);
    is_live = s.gate->gate.live_at(b, u);
    active = s.gate->gate.active;
    present = s.gate->gate.permit_present;
    stopped_as_asked = s.gate->gate.stopped && stop_notified->load();
    reader_ended = s.gate->gate.stopped && reader_stopped->load();
  }
  // The control reader stops the gate before its Stop (or its end) reaches this loop: a gate
  // stopped so is the broker's stop or the channel's end, not a permit that lapsed.
  if (stopped_as_asked) return Step::End;
  if (reader_ended) qz_base::fail("Linux worker control channel stopped");
  if (!present && now >= first_permit_deadline) return end_with(2);
  if (present && !is_live) return end_with(2);
  if (active) {
    if (input_thread) pending.flush(*input_thread, now);
  } else {
    stop_input_thread();
  }
  if (is_live && active && clipboard) {
    if (auto text = clipboard->poll()) event(ClipboardChanged{s.epoch, std::move(*text)});
  }
  if (is_live && active && ready && !tool_busy) prewarm();
  return Step::Continue;
}

// A participant's first whiteboard or File box request should not wait for its tool host to be
// made: one shown participant's is made ahead per tick, each tried once per capture session.
void Session::prewarm() {
  const auto shown = wing_scope().snapshot();
  if (!shown || !shown->participants) return;
  std::optional<ParticipantKey> next;
  {
    std::lock_guard lock(*purposes_mutex);
    for (const auto& k : *shown->participants) {
      const ParticipantKey key{k.scope, k.generation, k.id};
      const auto it = purposes->find(key);
      if (it == purposes->end() || it->second != 1) continue;
      if (tool_hosts.count(key) != 0 || prewarm_tried.count(key) != 0) continue;
      next = key;
      break;
    }
  }
  if (!next) return;
  prewarm_tried.insert(*next);
  auto auth = authority(*next, s.epoch);
  if (!auth()) return;
  try {
    if (auto host = env->make_tool_host(*next, s.epoch, auth, area_source())) tool_hosts[*next] = std::move(host);
  } catch (const std::exception&) {
    // The participant's first request makes it instead.
  }
}

// The broker decides what a local stop ends; the worker only passes on what the user confirmed,
// and only while it is still what the panel shows.
void Session::wing_snapshot(const hw::Snapshot& confirmed) {
  using Check = WorkerEnv::StopCheck;
  WingScope scope = wing_scope();
  const auto tell = [this](Check at) {
    if (env->stop_check) env->stop_check(at, s.gate->mutex);
  };
  scope.lock_busy = [&tell] { tell(Check::Waiting); };
  tell(Check::Begin);
  struct Done {
    const std::function<void(Check)> at_end;
    ~Done() { at_end(Check::End); }
  } done{tell};
  if (auto stop = local_stop_event(confirmed, scope.snapshot(/*wait=*/true), group())) event(*stop);
}

Step Session::command(WorkerCommand& c) {
  const auto now = mono();
  if (auto* p = std::get_if<Permit>(&c)) {
    if (group() && p->control) return end_with(4);
    auto [b, u] = clocks();
    bool accepted = false;
    {
      std::lock_guard lock(s.gate->mutex);
      accepted = s.gate->gate.permit(p->epoch, p->window, p->control, b, u);
    }
    if (!accepted) return end_with(2);
    if (!p->control && !group()) stop_input_thread();
    return Step::Continue;
  }
  if (auto* in = std::get_if<qz_stream::windows_media_ipc::Input>(&c)) {
    if (group()) return end_with(4);
    auto [b, u] = clocks();
    bool admitted = false;
    {
      std::lock_guard lock(s.gate->mutex);
      admitted = s.gate->gate.admit_input(in->epoch, in->sequence, b, u);
    }
    if (!admitted || !ready) return Step::Continue;
    if (!input_thread) {
      auto factory = [env = env, rect = capture_rectangle] { return env->injector(rect); };
      input_thread = start_input(s.gate, factory);
    }
    if (!gate_live()) qz_base::fail("permit expired before X11 input");
    pending.send(*input_thread, LegacyInput{in->sequence, in->event}, now);
    return Step::Continue;
  }
  if (auto* f = std::get_if<Feedback>(&c)) {
    auto [b, u] = clocks();
    std::lock_guard lock(s.gate->mutex);
    Gate& g = s.gate->gate;
    if (f->bitrate < 1 || f->bitrate > 100'000'000 || f->epoch != s.epoch || !g.live_at(b, u)) {
      qz_base::fail("stale Linux worker feedback");
    }
    g.feedback_bitrate = f->bitrate;
    // A pending keyframe request stays until the capture thread takes it.
    g.feedback_keyframe = (g.feedback_keyframe == 1 || f->keyframe == 1) ? 1 : 0;
    return Step::Continue;
  }
  if (auto* st = std::get_if<Stop>(&c)) {
    if (st->epoch != s.epoch) return end_with(4);
    if (group()) {
      std::lock_guard lock(s.gate->mutex);
      s.gate->gate.group_stop = true;
    }
    return Step::End;
  }
  if (auto* cs = std::get_if<ClipboardStart>(&c)) {
    bool active = false;
    {
      std::lock_guard lock(s.gate->mutex);
      active = s.gate->gate.active;
    }
    if (cs->epoch == s.epoch && ready && s.assignment.session_kind == 1 && gate_live() && active && !clipboard) {
      try {
        clipboard = std::make_unique<qz_stream::clipboard_x11::Clipboard>();
      } catch (const std::exception&) {
        clipboard.reset();
      }
    }
    return Step::Continue;
  }
  if (auto* set = std::get_if<ClipboardSet>(&c)) {
    bool active = false;
    {
      std::lock_guard lock(s.gate->mutex);
      active = s.gate->gate.active;
    }
    if (set->epoch == s.epoch && ready && s.assignment.session_kind == 1 && gate_live() && active && clipboard) {
      clipboard->set(std::move(set->text));
    }
    return Step::Continue;
  }
  if (auto* t = std::get_if<ToolRequest>(&c)) {
    tool_request(*t);
    return Step::Continue;
  }
  if (std::holds_alternative<Configure>(c) || std::holds_alternative<ConfigureGroup>(c) ||
      std::holds_alternative<WorkerNonce>(c)) {
    return end_with(4);
  }
  return group_command(c);
}

Step Session::group_command(WorkerCommand& c) {
  if (!group()) return end_with(4);
  const auto now = mono();
  auto [b, u] = clocks();
  auto& pg = *s.participant_gate;
  if (auto* pp = std::get_if<ParticipantPermit>(&c)) {
    std::vector<permits::StreamKey> expired;
    {
      std::lock_guard lock(pg.mutex);
      expired = pg.gate.expired_current_streams(b, u);
      const bool registered =
          std::find(participants.begin(), participants.end(), pp->key) != participants.end();
      if (registered) {
        (void)pg.gate.install(pp->key, pp->epoch, pp->stream,
                              permits::PermitWindow{pp->window.begin, pp->window.end, pp->window.expiry}, pp->control,
                              b, u);
      }
    }
    if (input_thread) {
      for (const auto& e : expired) pending.send(*input_thread, ExpiredEnvelope{e}, now);
    }
    return Step::Continue;
  }
  if (auto* pi = std::get_if<ParticipantInput>(&c)) {
    std::optional<permits::InputPermit> permit;
    {
      std::lock_guard lock(pg.mutex);
      permit = pg.gate.authorize_input(pi->key, pi->epoch, pi->stream, pi->sequence, b, u);
    }
    if (!permit) return Step::Continue;
    bool active = false;
    {
      std::lock_guard lock(s.gate->mutex);
      active = s.gate->gate.active;
    }
    if (!ready || !active || !gate_live()) return Step::Continue;
    if (!input_thread) {
      if (!s.group_scope) qz_base::fail("group scope missing");
      GroupInputContext ctx;
      ctx.gate = s.gate;
      ctx.participants = s.participant_gate;
      ctx.identity = s.assignment;
      ctx.generation1 = s.group_scope->first;
      ctx.generation2 = s.group_scope->second;
      ctx.registered = participants;
      ctx.epoch = s.epoch;
      ctx.events = input_events;
      ctx.injector = [env = env, rect = capture_rectangle] { return env->injector(rect); };
      input_thread = start_group_input(std::move(ctx));
    }
    pending.send(*input_thread, GroupInput{std::move(*permit), pi->event}, now);
    return Step::Continue;
  }
  if (auto* rp = std::get_if<RevokeParticipant>(&c)) {
    if (!s.revoker) qz_base::fail("Linux group revoker missing");
    (void)s.revoker->revoke(rp->key, rp->epoch, rp->stream);  // already fenced by the reader
    bool revoked = false;
    {
      std::lock_guard lock(pg.mutex);
      revoked = pg.gate.revoke(rp->key, rp->epoch, rp->stream);
    }
    if (!revoked) return Step::Continue;
    if (rp->stream == 0) {
      participants.erase(std::remove(participants.begin(), participants.end(), rp->key), participants.end());
      {
        std::lock_guard lock(*purposes_mutex);
        purposes->erase(rp->key);
      }
      if (auto it = tool_hosts.find(rp->key); it != tool_hosts.end()) {
        it->second->clear();
        tool_hosts.erase(it);
      }
    }
    if (!input_thread) {
      event(RevokeReceipt{rp->key, rp->epoch, rp->stream});
    } else {
      pending.send(*input_thread, RevokedEnvelope{rp->key, rp->epoch, rp->stream}, now);
    }
    return Step::Continue;
  }
  if (auto* rg = std::get_if<RegisterParticipant>(&c)) {
    bool ok = false;
    {
      std::lock_guard lock(pg.mutex);
      ok = pg.gate.register_at(rg->key, rg->epoch);
    }
    if (!ok) qz_base::fail("invalid Linux worker participant registration");
    {
      std::lock_guard lock(*purposes_mutex);
      auto it = purposes->find(rg->key);
      if (it != purposes->end() && it->second != rg->purpose) {
        qz_base::fail("Linux worker participant display purpose changed");
      }
      (*purposes)[rg->key] = rg->purpose;
    }
    if (std::find(participants.begin(), participants.end(), rg->key) == participants.end()) {
      participants.push_back(rg->key);
    }
    if (input_thread) pending.send(*input_thread, RegisteredEnvelope{rg->key}, now);
    return Step::Continue;
  }
  return end_with(4);
}

qz_stream::session_tools_linux::Authority Session::authority(const ParticipantKey& key, std::uint64_t epoch) const {
  ToolScope scope{wing_scope(), running};
  return [scope, key, epoch] { return scope.allowed(key, epoch); };
}

void Session::tool_request(ToolRequest& t) {
  const auto& records = qz_stream::session_tools::tool_records();
  const auto arrival = mono();
  const std::uint64_t b = tool_now(*env);
  const bool allowed = authority(t.key, t.epoch)();
  const std::uint64_t horizon = b > kU64Max - 250 ? kU64Max : b + 250;
  // Only whiteboard strokes are timed along their way to the desktop.
  const bool timed = records.request_action(t.json) == "whiteboard_v2";
  if (tool_busy || !allowed || b >= t.deadline || t.deadline > horizon) {
    if (timed) {
      lst::whiteboard_diagnostic(
          fmt::format("stage=worker_reject busy={} allowed={} fresh={}", tool_busy, allowed, b < t.deadline));
    }
    event(ToolReply{t.request_id, t.key, t.epoch, records.error_reply("session tool unavailable or stale")});
    return;
  }
  std::shared_ptr<qz_stream::session_tools_linux::ToolHost> host;
  if (auto it = tool_hosts.find(t.key); it != tool_hosts.end()) {
    host = it->second;
    tool_hosts.erase(it);
  }
  tool_busy = true;
  tool_in_flight = InFlight{t.request_id, arrival, timed};
  if (timed) {
    lst::whiteboard_diagnostic(
        fmt::format("stage=worker_receive deadline_remaining_ms={}", t.deadline > b ? t.deadline - b : 0));
  }
  auto auth = authority(t.key, t.epoch);
  qz_base::Thread dispatch("qz-worker-tool", [req = std::move(t), host, auth = std::move(auth), replies = tool_replies,
                                              env = env, area = area_source(),
                                              ticket = SessionThreads::ticket(threads, "qz-worker-tool"), arrival,
                                              timed]() mutable {
    const auto& rec = qz_stream::session_tools::tool_records();
    const auto started = mono();
    std::string reply;
    try {
      bool fresh = false;
      try {
        fresh = tool_now(*env) < req.deadline;
      } catch (...) {
      }
      if (!fresh || !auth()) {
        reply = rec.error_reply("session tool dispatch expired");
      } else {
        if (!host) host = env->make_tool_host(req.key, req.epoch, auth, area);
        reply = host->execute(req.json, auth);
      }
    } catch (const std::exception& e) {
      try {
        reply = rec.error_reply(e.what());
      } catch (const std::exception&) {
        reply.clear();
      }
    }
    if (timed) {
      lst::whiteboard_diagnostic(fmt::format("stage=worker_execute spawn_wait_ms={} execute_ms={} ok={}",
                                             whole_ms(started - arrival), whole_ms(mono() - started),
                                             rec.reply_succeeded(reply)));
    }
    // A session that ended meanwhile takes no reply: its tool host then clears here, as the
    // session's end cleared those it held.
    if (!replies->send_blocking(ToolDone{req.key, host, ToolReply{req.request_id, req.key, req.epoch, reply}}) && host) {
      host->clear();
    }
  });
  dispatch.detach();
}

void Session::tool_done(ToolDone& d) {
  tool_busy = false;
  const auto in_flight = std::exchange(tool_in_flight, std::nullopt);
  if (authority(d.reply.key, d.reply.epoch)()) {
    if (d.host) tool_hosts[d.reply.key] = d.host;
  } else {
    if (d.host) d.host->clear();
    d.reply.json = qz_stream::session_tools::tool_records().error_reply("session tool authority revoked");
  }
  event(d.reply);
  if (in_flight && in_flight->timed && in_flight->request_id == d.reply.request_id) {
    lst::whiteboard_diagnostic(fmt::format("stage=worker_reply total_ms={}", whole_ms(mono() - in_flight->arrival)));
  }
}

void Session::clear_tool_hosts() {
  for (auto& [_, host] : tool_hosts) host->clear();
  tool_hosts.clear();
}

Step Session::ready_output(media::ReadyOut& r) {
  if (ready) qz_base::fail("duplicate Linux worker Ready");
  {
    std::lock_guard lock(s.gate->mutex);
    const auto& d = s.gate->gate.capture_deadline;
    if (d && mono() >= *d) return end_with(3);
  }
  event(Ready{s.epoch, 0, s.assignment.route, s.assignment.session_kind, r.geometry, r.codec, r.chroma});
  for (auto& p : r.payloads) {
    const std::uint64_t id = next_frame_id();
    if (id == 1) {
      media(ConfiguredKeyframe{s.epoch, id, r.geometry, std::move(p)});
    } else {
      media(VideoFrame{s.epoch, id, std::move(p)});
    }
  }
  {
    std::lock_guard lock(s.gate->mutex);
    Gate& g = s.gate->gate;
    if (!g.capture_deadline || mono() >= *g.capture_deadline) return end_with(3);
    g.capture_deadline.reset();
    g.active = true;
    g.bounds = r.rectangle;
  }
  capture_rectangle = r.rectangle;
  ready = true;
  bool ack = true;
  (void)r.ack->try_send(ack);
  return Step::Continue;
}

Step Session::recovered_output(media::RecoveredOut& r) {
  if (!ready) return end_with(4);
  stop_input_thread();
  {
    std::lock_guard lock(s.gate->mutex);
    const auto& d = s.gate->gate.capture_deadline;
    if (d && mono() >= *d) return end_with(3);
  }
  auto parsed = qz_proto::frame_payload::parse(r.payload);
  if (!parsed) qz_base::fail("recovered X11 frame payload invalid");
  if (!parsed->config || !parsed->keyframe) qz_base::fail("recovered X11 frame lacks configured IDR");
  media(VideoFrame{s.epoch, next_frame_id(), std::move(r.payload)});
  {
    std::lock_guard lock(s.gate->mutex);
    Gate& g = s.gate->gate;
    if (!g.capture_deadline || mono() >= *g.capture_deadline) return end_with(3);
    g.capture_deadline.reset();
    g.active = true;
  }
  bool ack = true;
  (void)r.ack->try_send(ack);
  return Step::Continue;
}

Step Session::output(media::Output& o) {
  if (std::holds_alternative<media::FailedOut>(o)) return end_with(3);
  if (auto* r = std::get_if<media::ReadyOut>(&o)) return ready_output(*r);
  if (auto* r = std::get_if<media::RecoveredOut>(&o)) return recovered_output(*r);
  if (!ready) return end_with(4);
  bool active = false;
  {
    std::lock_guard lock(s.gate->mutex);
    active = s.gate->gate.active;
  }
  if (!active) return Step::Continue;
  if (auto* f = std::get_if<media::FrameOut>(&o)) {
    media(VideoFrame{s.epoch, next_frame_id(), std::move(f->payload)});
  } else if (auto* c = std::get_if<media::CursorOut>(&o)) {
    media(CursorPacket{s.epoch, std::move(c->record)});
  }
  return Step::Continue;
}

Step Session::run() {
  auto next_tick = mono();
  first_permit_deadline = mono() + std::chrono::seconds(1);
  for (;;) {
    const auto seen = bell->count();
    if (s.writer->stopped()) qz_base::fail("Linux worker event writer stopped");
    if (signalled()) return Step::End;
    if (stop_notified->load()) return Step::End;
    const auto now = mono();
    if (now >= next_tick) {
      next_tick = now + kTick;
      if (tick(now) == Step::End) return Step::End;
      continue;
    }
    if (auto done = tool_replies->try_recv(); done.status == Queue<ToolDone>::Status::Value) {
      tool_done(*done.value);
      continue;
    }
    if (auto confirmed = wing_snapshots->try_recv(); confirmed.status == Queue<hw::Snapshot>::Status::Value) {
      wing_snapshot(*confirmed.value);
      continue;
    }
    if (pending.empty()) {
      auto r = commands->try_recv();
      if (r.status == Queue<CommandItem>::Status::Closed) return end_with(4);
      if (r.status == Queue<CommandItem>::Status::Value) {
        if (std::holds_alternative<std::shared_ptr<const qz_base::Error>>(*r.value)) return end_with(4);
        if (command(std::get<WorkerCommand>(*r.value)) == Step::End) return Step::End;
        continue;
      }
    }
    if (group()) {
      auto r = input_events->try_recv();
      if (r.status == Queue<WorkerEvent>::Status::Value) {
        event(*r.value);
        continue;
      }
    }
    auto m = media_out->try_recv();
    if (m.status == Queue<media::Output>::Status::Closed) {
      // The media thread ends when it finds the gate stopped, which the broker's Stop may have
      // done before this loop has seen that Stop.
      if (stop_notified->load()) return Step::End;
      return end_with(gate_live() ? 3 : 2);
    }
    if (m.status == Queue<media::Output>::Status::Value) {
      if (output(*m.value) == Step::End) return Step::End;
      continue;
    }
    // A signal is seen within one tick: the wait never outlasts the next one.
    bell->wait(seen, next_tick);
  }
}

}  // namespace

void write_event(qz_stream::linux_encode_stats::ControlWriter& writer, const WorkerEvent& event) {
  const auto limit = std::holds_alternative<ClipboardChanged>(event) ? std::chrono::milliseconds(2000)
                                                                      : std::chrono::milliseconds(100);
  try {
    writer.send(qz_stream::windows_media_ipc::encode_worker_event_frame(event), limit);
  } catch (const qz_base::Error& e) {
    throw qz_base::Error("Linux worker event pipe stalled", e);
  }
}

void write_media(SharedGate& gate, int media_fd, const MediaPacket& packet) {
  const auto left = remaining(gate);
  const auto deadline = mono() + std::min<std::chrono::milliseconds>(left, std::chrono::milliseconds(100));
  try {
    qz_stream::windows_media_ipc::write_media_packet(media_fd, packet, deadline);
  } catch (const qz_base::TimedOut& e) {
    throw qz_base::Error("Linux worker media pipe stalled", e);
  }
  if (!live(gate)) qz_base::fail("permit expired during Linux media write");
}

namespace {

// The local user's control panel beside the shared screen. Its stop hands the snapshot the user
// confirmed to the loop without waiting (a full queue answers false: the panel tries again on its
// next turns).
std::optional<hw::HostWing> company_wing(const WingScope& scope, std::shared_ptr<Queue<hw::Snapshot>> confirmed,
                                         const WorkerEnv& env) {
  if (!env.wing) return std::nullopt;
  auto source = [scope] { return scope.answer(); };
  auto disconnect = [confirmed](const hw::Snapshot& requested) {
    hw::Snapshot copy = requested;
    return confirmed->try_send(copy) == Offer::Sent;
  };
  bool tools = false;
  try {
    tools = qz_stream::linux_file_box::configured_root().has_value();
  } catch (const qz_base::Error&) {
    // An unusable shared folder leaves the panel without file sharing.
  }
  try {
    return env.wing(std::move(source), std::move(disconnect), tools);
  } catch (const qz_base::Error&) {
    std::fputs("Linux company controls could not start\n", stderr);
    return std::nullopt;
  }
}

}  // namespace

void serve_with_capture(CaptureStart start, const WorkerEnv& env) {
  Session session{std::move(start), std::make_shared<const WorkerEnv>(env)};
  Session& ss = session;
  if (env.gate_begun) env.gate_begun(ss.s.gate);
  // The local user's control panel; a greeter session has nobody to show it to. It may take up
  // to 3 s to start (its window waits for the display), so it starts beside the command reader:
  // the broker's permit renewals must be read meanwhile, or the session would end on a lapsed
  // permit before it began. Declared after the panel, the starter is joined before the panel goes.
  std::optional<qz_stream::linux_host_wing::HostWing> wing;
  qz_base::Thread wing_start;
  if (ss.s.assignment.session_kind == 1 && ::geteuid() != 0) {
    wing_start = qz_base::Thread("qz-linux-session-wing",
                                 [&wing, &env, scope = ss.wing_scope(), snapshots = ss.wing_snapshots] {
                                   wing = company_wing(scope, snapshots, env);
                                 });
  }
  ss.start_reader();
  {
    QueueSender<media::Output> out(ss.media_out);
    qz_base::Thread capture("qz-linux-session-capture",
                            [config = ss.s.config, gate = ss.s.gate, out, env = ss.env,
                             ticket = SessionThreads::ticket(ss.threads, "qz-linux-session-capture")] {
                              media::capture_thread(config, gate, out, env->media);
                            });
    capture.detach();
    qz_base::Thread cursor("qz-linux-session-cursor",
                           [gate = ss.s.gate, out, env = ss.env,
                            ticket = SessionThreads::ticket(ss.threads, "qz-linux-session-cursor")] {
                             media::cursor_thread(gate, out, env->media);
                           });
    cursor.detach();
  }
  std::shared_ptr<const qz_base::Error> loop_error;
  try {
    (void)ss.run();
  } catch (const qz_base::Error& e) {
    loop_error = e.clone();
  } catch (const std::exception& e) {
    loop_error = std::make_shared<qz_base::Error>(e.what());
  }
  if (loop_error && ss.stop_notified->load()) {
    // The broker's Stop stopped the gate while a write was under way, which then found no live
    // permit: the session ended as the broker asked.
    loop_error.reset();
    ss.stop_reason = 1;
  }
  if (loop_error) {
    ss.stop_reason = 4;
    std::fprintf(stderr, "Linux session worker capture ended: %s\n", loop_error->chain().c_str());
  }
  ss.running->store(false);
  qz_stream::linux_encode_stats::StatsPublisher stats;
  {
    std::lock_guard lock(ss.s.gate->mutex);
    ss.s.gate->gate.stopped = true;
    stats = ss.s.gate->gate.statistics;
  }
  stats.publish(std::nullopt);
  ss.clear_tool_hosts();
  std::shared_ptr<const qz_base::Error> input_error;
  try {
    stop_input(ss.input_thread);
  } catch (const qz_base::Error& e) {
    input_error = e.clone();
  }
  try {
    ss.event(Stopped{ss.s.epoch, ss.stop_reason});
  } catch (const qz_base::Error&) {
    // The broker learns of the end from the closed sockets.
  }
  ss.media_out->drop_receiver();
  ss.commands->drop_receiver();
  ss.tool_replies->drop_receiver();
  // The stopped gate ends the capture and cursor threads within one 20 ms step, unless one is
  // inside a capture, encoder or tool call; what they use stays theirs if one takes longer.
  const auto still = ss.threads->wait_for(std::chrono::seconds(1));
  if (!still.empty()) {
    std::string names;
    for (const auto& n : still) names += (names.empty() ? "" : " ") + n;
    std::fprintf(stderr, "Linux session worker threads still running at its end: %s\n", names.c_str());
  }
  ::close(ss.s.media_fd);
  if (loop_error) throw qz_base::Error(loop_error->message(), loop_error->source_ptr());
  if (input_error) throw qz_base::Error(input_error->message(), input_error->source_ptr());
}

}  // namespace qz_host::linux::linux_session_worker
