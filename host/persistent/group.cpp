#include "host/persistent/group.hpp"

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/select.hpp"

namespace qz_stream::persistent_group {

namespace pc = persistent_capture;
namespace se = windows_media_ipc::session_event;

namespace {

using AttachOutcome = std::variant<PersistentCapture, std::exception_ptr>;

// A latest-value cell as a wait source: wins when it changed, or once its sender went (`closed`
// tells which). The cell's own wait marks a change seen, so a change the wait took is kept in
// `woke` for the poll that follows.
struct WatchWake {
  bool woke = false;
  bool closed = false;
};
template <class T>
qz_base::WaitSource watch_source(qz_base::WatchReceiver<T>& rx, WatchWake& state, bool enabled = true) {
  return qz_base::WaitSource{
      enabled,
      [&rx, &state] {
        if (state.woke || rx.has_changed()) {
          state.woke = false;
          (void)rx.get_and_update();
          return true;
        }
        state.closed = rx.is_closed();
        return state.closed;
      },
      [&rx, &state]() -> boost::asio::awaitable<void> { state.woke = co_await rx.changed(); },
  };
}

// Every message is built in a named local before it is sent: g++ 12 may destroy an aggregate
// temporary inside a co_await twice.
// Carries one viewer's commands and progress into the mailbox. A command is forwarded only after
// the previous one's answer, so at most one of this viewer's commands is inside the actor; the
// rest wait in the viewer's own queue.
// Its clipboard text goes to the mailbox as it comes (none without the group's clipboard); the
// task keeps a sender of that queue, so the viewer letting go of it never looks like an end.
struct ParticipantClipboard {
  qz_base::Receiver<pc::ClipboardCommand> commands;
  qz_base::Sender<pc::ClipboardCommand> keep_open;
};

boost::asio::awaitable<void> forward_participant(ParticipantKey key, qz_base::Receiver<HostCommand> commands,
                                                 qz_base::WatchReceiver<pc::FrameOffered> offered,
                                                 qz_base::WatchReceiver<pc::FrameRetired> retired,
                                                 qz_base::Sender<Message> mailbox,
                                                 qz_base::UnboundedSender<ParticipantKey> leaves,
                                                 std::optional<ParticipantClipboard> clipboard) {
  // Without a clipboard the loop waits on an idle source instead: never ready, never closed.
  auto [idle_clip_tx, idle_clip] = qz_base::bounded_channel<pc::ClipboardCommand>(1);
  std::optional<qz_base::OneshotReceiver<std::monostate>> ack;
  WatchWake offered_wake, retired_wake;
  // What became of the pending command's answer; a wait that receives it keeps it here, since a
  // one-shot value can be taken only once.
  qz_base::RecvStatus answer = qz_base::RecvStatus::Empty;
  for (bool running = true; running;) {
    qz_base::RecvResult<HostCommand> command;
    qz_base::RecvResult<pc::ClipboardCommand> clip;
    std::vector<qz_base::WaitSource> sources{
        watch_source(offered, offered_wake),
        qz_base::WaitSource{ack.has_value(),
                            [&] {
                              if (answer == qz_base::RecvStatus::Empty) answer = ack->try_recv().status;
                              return answer != qz_base::RecvStatus::Empty;
                            },
                            [&]() -> boost::asio::awaitable<void> {
                              auto got = co_await ack->recv();
                              answer = got ? qz_base::RecvStatus::Value : qz_base::RecvStatus::Closed;
                            }},
        qz_base::receive_source(commands, command, !ack.has_value()),
        watch_source(retired, retired_wake),
        qz_base::receive_source(clipboard ? clipboard->commands : idle_clip, clip, clipboard.has_value()),
    };
    switch (co_await qz_base::biased_wait(sources)) {
      case 0: {
        if (offered_wake.closed) {
          running = false;
          break;
        }
        const auto o = offered.get();
        Message note = message::FrameOffered{key, o.epoch, o.sequence, o.anchor};
        running = co_await mailbox.send(std::move(note));
        break;
      }
      case 1:
        // An answered command lets the next one go; an ack the actor dropped means it is gone.
        ack.reset();
        running = answer == qz_base::RecvStatus::Value;
        answer = qz_base::RecvStatus::Empty;
        break;
      case 2: {
        if (!command.value) {
          running = false;
          break;
        }
        auto [ack_tx, ack_rx] = qz_base::oneshot_channel<std::monostate>();
        ack.emplace(std::move(ack_rx));
        Message forwarded = message::Command{key, std::move(*command.value), std::move(ack_tx)};
        running = co_await mailbox.send(std::move(forwarded));
        break;
      }
      case 3: {
        if (retired_wake.closed) {
          running = false;
          break;
        }
        const auto r = retired.get();
        Message note = message::Retired{key, r.epoch, r.sequence};
        running = co_await mailbox.send(std::move(note));
        break;
      }
      case 4: {
        if (!clip.value) break;  // cannot happen while the task keeps its sender
        Message text = message::ClipboardCommand{key, std::move(*clip.value)};
        running = co_await mailbox.send(std::move(text));
        break;
      }
    }
  }
  (void)leaves.send(key);
}

class Actor {
 public:
  struct Setup {
    PersistentCapture capture;
    OwnerLeaseSetView owners;
    qz_base::Receiver<Message> mailbox;
    qz_base::Sender<Message> mailbox_tx;
    qz_base::Receiver<ParticipantKey> leaves;
    qz_base::UnboundedSender<ParticipantKey> leaves_tx;
    qz_base::WatchReceiver<bool> stop;
    qz_base::RuntimeHandle runtime;
    qz_base::Clock& clock;
  };

  explicit Actor(Setup setup) : s_(std::move(setup)), core_(core_setup(s_)) {
    if (s_.capture.clipboard) clipboard_packets_.emplace(std::move(s_.capture.clipboard->packets));
    s_.capture.clipboard.reset();
  }

  boost::asio::awaitable<void> run() {
    std::exception_ptr failure;
    try {
      co_await loop();
    } catch (...) {
      failure = std::current_exception();
    }
    s_.owners.close();
    if (!failure) co_return;
    try {
      co_await s_.capture.abort_and_join(s_.clock);
    } catch (const std::exception&) {
      // The group has failed already; a backend that will not end changes nothing for it.
    }
    core_.fail_closed();
    settle_acks();
    std::rethrow_exception(failure);
  }

 private:
  // The core takes the backend clipboard bridge's command queue and epoch; its packets are
  // read by the loop.
  static GroupActorCore::Setup core_setup(Setup& s) {
    GroupActorCore::Setup out{s.owners, s.capture.commands, &s.clock};
    if (s.capture.clipboard) {
      out.clipboard_commands = s.capture.clipboard->commands;
      out.clipboard_epoch = s.capture.clipboard->epoch;
    }
    return out;
  }

  boost::asio::awaitable<void> loop() {
    qz_base::Instant next_tick = s_.clock.now();
    // Once there is no bridge the loop waits on an idle source instead: never ready, never closed.
    auto [idle_clip_tx, idle_clip] = qz_base::bounded_channel<pc::ClipboardPacket>(1);
    WatchWake stop_wake, revoked_wake;
    for (;;) {
      qz_base::RecvResult<ParticipantKey> left;
      qz_base::RecvResult<SessionEvent> event;
      qz_base::RecvResult<Message> mail;
      qz_base::RecvResult<SharedMedia> media;
      qz_base::RecvResult<pc::ClipboardPacket> clip;
      std::vector<qz_base::WaitSource> sources{
          qz_base::receive_source(s_.leaves, left),
          watch_source(s_.stop, stop_wake, !core_.stopping()),
          watch_source(s_.capture.revoked, revoked_wake),
          qz_base::receive_source(s_.capture.events, event),
          qz_base::deadline_source(s_.clock, next_tick),
          qz_base::receive_source(s_.mailbox, mail),
          qz_base::receive_source(clipboard_packets_ ? *clipboard_packets_ : idle_clip, clip,
                                  clipboard_packets_.has_value()),
          qz_base::receive_source(s_.capture.media, media, core_.preready_room() && core_.media_credit_ready()),
      };
      switch (co_await qz_base::biased_wait(sources)) {
        case 0:
          if (left.value) core_.leave(*left.value, false);
          break;
        case 1:
          if (stop_wake.closed || s_.stop.get()) core_.request_stop();
          break;
        case 2:
          if (revoked_wake.closed || s_.capture.revoked.get()) validate_terminal_drain();
          break;
        case 3:
          if (!event.value) {
            validate_terminal_drain();
          } else {
            core_.event(*event.value);
          }
          break;
        case 4: {
          // Missed ticks are skipped, not bunched.
          const auto now = s_.clock.now();
          while (next_tick <= now) next_tick += kActorTick;
          core_.tick(s_.capture.media.size() > 0);
          break;
        }
        case 5:
          if (!mail.value) qz_base::fail("capture group mailbox ended");
          dispatch(std::move(*mail.value));
          break;
        case 6:
          if (clip.value) {
            core_.clipboard_packet(*clip.value);
          } else {
            clipboard_packets_.reset();
            core_.drop_clipboard();
          }
          break;
        case 7:
          if (!media.value) {
            validate_terminal_drain();
          } else {
            core_.media(std::move(*media.value));
          }
          break;
      }
      settle_acks();
      if (core_.stop_barrier()) {
        // The broker's task ends once its group lets go of the command queue after the barrier.
        s_.capture.commands.close();
        co_await s_.capture.wait_group_completion(s_.clock);
        validate_terminal_drain();
        core_.finish();
        co_return;
      }
    }
  }

  void validate_terminal_drain() {
    for (;;) {
      auto next = s_.capture.events.try_recv();
      if (next.status != qz_base::RecvStatus::Value) break;
      core_.event(*next.value);
    }
    if (!core_.stop_barrier()) qz_base::fail("capture ended without its exact group stop barrier");
  }

  void dispatch(Message mail) {
    if (auto* a = std::get_if<message::Attach>(&mail)) {
      AttachOutcome outcome = attach(std::move(a->registration));
      // A requester that has gone drops the handle, which closes itself.
      (void)a->reply.send(std::move(outcome));
    } else if (auto* c = std::get_if<message::Command>(&mail)) {
      core_.command(c->key, std::move(c->command));
      if (core_.holds_deferred(c->key)) {
        // The answer waits until the deferred command is sent or dropped.
        if (acks_.contains(c->key)) qz_base::fail("participant has multiple deferred commands");
        acks_.emplace(c->key, std::move(c->ack));
      } else {
        (void)c->ack.send(std::monostate{});
      }
    } else if (auto* r = std::get_if<message::Retired>(&mail)) {
      core_.retired(r->key, r->epoch, r->sequence);
    } else if (auto* o = std::get_if<message::FrameOffered>(&mail)) {
      core_.command(o->key, windows_media_ipc::host_command::VirtualFrameOffered{o->epoch, o->offered, o->anchor});
    } else if (auto* t = std::get_if<message::ClipboardCommand>(&mail)) {
      core_.clipboard_command(t->key, std::move(t->command));
    }
  }

  // Answers every stored ack whose deferred command has been sent or dropped.
  void settle_acks() {
    for (auto it = acks_.begin(); it != acks_.end();) {
      if (core_.holds_deferred(it->first)) {
        ++it;
        continue;
      }
      (void)it->second.send(std::monostate{});
      it = acks_.erase(it);
    }
  }

  AttachOutcome attach(GroupRegistration registration) {
    try {
      const bool tools_wanted = s_.capture.tools.has_value();
      ParticipantHandle joined = core_.attach(std::move(registration));
      const ParticipantKey key = joined.key;
      auto [commands_tx, commands_rx] = qz_base::bounded_channel<HostCommand>(windows_media_ipc::kVirtualCommandQueue);
      auto [offered_tx, offered_rx] = qz_base::watch_channel<pc::FrameOffered>({});
      auto [retired_tx, retired_rx] = qz_base::watch_channel<pc::FrameRetired>({});
      std::optional<ParticipantClipboard> clipboard;
      std::optional<pc::MacClipboardBridge> bridge;
      if (joined.clipboard_packets && joined.clipboard_epoch) {
        auto [clip_tx, clip_rx] = qz_base::bounded_channel<pc::ClipboardCommand>(kParticipantClipboardQueue);
        clipboard = ParticipantClipboard{std::move(clip_rx), clip_tx};
        bridge = pc::MacClipboardBridge{std::move(clip_tx), std::move(*joined.clipboard_packets),
                                        std::move(*joined.clipboard_epoch)};
      }
      auto task = s_.runtime.spawn(
          "qz-participant", forward_participant(key, std::move(commands_rx), std::move(offered_rx),
                                                std::move(retired_rx), s_.mailbox_tx, s_.leaves_tx,
                                                std::move(clipboard)));
      auto capture = PersistentCapture::from_virtual_parts(std::move(commands_tx), std::move(joined.events),
                                                           std::move(joined.media), std::move(joined.revoked),
                                                           std::move(task), key, s_.leaves_tx, std::move(bridge));
      capture.frame_offered.emplace(std::move(offered_tx));
      capture.frame_retired.emplace(std::move(retired_tx));
      capture.decoder_compat = std::move(joined.decoder_compat);
      if (tools_wanted && s_.owners.participant_tools_allowed(key)) {
        capture.tools = s_.capture.tools;
        capture.tools->participant = key;
      }
      if (s_.capture.statistics) capture.statistics = s_.capture.statistics;
      return capture;
    } catch (...) {
      return std::current_exception();
    }
  }

  Setup s_;
  GroupActorCore core_;
  std::optional<qz_base::Receiver<pc::ClipboardPacket>> clipboard_packets_;
  std::map<ParticipantKey, qz_base::OneshotSender<std::monostate>> acks_;
};

}  // namespace

PersistentGroup::PersistentGroup(qz_base::Sender<Message> mailbox, qz_base::WatchSender<bool> stop,
                                 OwnerLeaseSetView owners, qz_base::JoinHandle<void> task, qz_base::Clock& clock)
    : mailbox_(std::move(mailbox)),
      stop_(std::move(stop)),
      owners_(std::move(owners)),
      task_(std::move(task)),
      clock_(&clock) {}

PersistentGroup::PersistentGroup(PersistentGroup&& other) noexcept
    : mailbox_(std::exchange(other.mailbox_, std::nullopt)),
      stop_(std::exchange(other.stop_, std::nullopt)),
      owners_(other.owners_),
      task_(std::exchange(other.task_, std::nullopt)),
      clock_(other.clock_) {}

PersistentGroup::~PersistentGroup() {
  if (stop_) (void)stop_->send(true);
}

PersistentGroup PersistentGroup::create(PersistentCapture capture, OwnerLeaseSetView owners,
                                        qz_base::RuntimeHandle runtime, qz_base::Clock* clock) {
  if (!capture.is_group()) qz_base::fail("group backend must expose its completion outcome");
  qz_base::Clock& c = clock ? *clock : qz_base::default_clock();
  (void)owners.generations();  // a poisoned set refuses here, before anything starts
  auto [mail_tx, mail_rx] = qz_base::bounded_channel<Message>(kMailbox);
  auto [leave_tx, leave_rx] = qz_base::unbounded_channel<ParticipantKey>();
  auto [stop_tx, stop_rx] = qz_base::watch_channel<bool>(false);
  auto actor = std::make_shared<Actor>(Actor::Setup{std::move(capture), owners, std::move(mail_rx), mail_tx,
                                                    std::move(leave_rx), std::move(leave_tx), std::move(stop_rx),
                                                    runtime, c});
  auto task = runtime.spawn("qz-group-actor",
                            [](std::shared_ptr<Actor> a) -> boost::asio::awaitable<void> { co_await a->run(); }(actor));
  return PersistentGroup(std::move(mail_tx), std::move(stop_tx), std::move(owners), std::move(task), c);
}

boost::asio::awaitable<PersistentCapture> PersistentGroup::attach(GroupRegistration registration) const {
  if (!mailbox_) qz_base::fail("capture group ended");
  auto [reply_tx, reply_rx] = qz_base::oneshot_channel<AttachOutcome>();
  // Built outside the co_await: g++ 12 may destroy an aggregate temporary there twice.
  Message request = message::Attach{std::move(registration), std::move(reply_tx)};
  if (!co_await mailbox_->send(std::move(request))) {
    qz_base::fail("capture group ended");
  }
  auto reply = co_await reply_rx.recv();
  if (!reply) qz_base::fail("capture group admission ended");
  if (auto* error = std::get_if<std::exception_ptr>(&*reply)) std::rethrow_exception(*error);
  co_return std::move(std::get<PersistentCapture>(*reply));
}

boost::asio::awaitable<void> PersistentGroup::shutdown(PersistentGroup group) {
  if (group.stop_) (void)group.stop_->send(true);
  if (!group.task_) qz_base::fail("capture group task missing");
  auto task = std::move(*group.task_);
  group.task_.reset();
  std::exception_ptr outcome;
  bool timed_out = false;
  try {
    outcome = co_await qz_base::timeout(*group.clock_, kShutdownLimit, pc::outcome_of(task.join()));
  } catch (const qz_base::TimedOut&) {
    timed_out = true;
  }
  if (timed_out) {
    task.abort();
    qz_base::fail("capture group stop barrier timed out");
  }
  if (outcome) pc::rethrow_task_failure(outcome, "capture group task failed");
}

bool PersistentGroup::is_closed() const {
  return owners_.is_closed() || (task_ && task_->is_finished());
}

}  // namespace qz_stream::persistent_group
