#include "host/worker/capture_group.hpp"

#include <unistd.h>

#include <limits>
#include <variant>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "host/persistent/streams.hpp"

namespace qz_stream::linux_session_ipc::group {

namespace wmi = windows_media_ipc;
namespace cmd = windows_media_ipc::host_command;
namespace ev = windows_media_ipc::session_event;

std::optional<StopWorkerTarget> StopWorkerTarget::capture(const RouteState& routes, std::uint64_t route,
                                                          std::uint32_t pid, std::uint32_t uid, SessionClass kind) {
  if (routes.route != route || !routes.worker || !routes.worker_witness) return std::nullopt;
  if (routes.worker->pid != pid || routes.worker->uid != uid || routes.worker->kind != kind) return std::nullopt;
  return StopWorkerTarget{routes.worker_witness, route, pid};
}

bool StopWorkerTarget::proves_coalesced_reap(std::uint64_t old_route, std::uint64_t new_route,
                                             std::uint64_t reap_route, std::uint32_t reap_pid) const {
  return old_route < new_route && old_route == route && new_route == reap_route && reap_pid == pid && witness &&
         witness->retired();
}

CaptureGroupCore::CaptureGroupCore(Setup setup)
    : setup_(std::move(setup)), clock_(setup_.clock ? *setup_.clock : qz_base::default_clock()) {
  participants_.emplace(setup_.owners, setup_.group,
                        GroupParticipants::Links{setup_.routes, setup_.root_pid,
                                                 [this](wmi::WorkerCommand c) { write(std::move(c)); },
                                                 setup_.emit});
  route_ = route_number(setup_.routes);
}

GroupNow CaptureGroupCore::now() const {
  return {worker_ ? &worker_->worker : nullptr, stopping(), epoch_, route_};
}

void CaptureGroupCore::write(wmi::WorkerCommand command) {
  // Participant steps write only with a worker attached; a write without one is a fault here.
  if (!worker_) qz_base::fail("worker missing");
  worker_->write(std::move(command));
}

// ---- commands ----------------------------------------------------------------------------------

void CaptureGroupCore::command(HostCommand command) {
  GroupParticipants& p = *participants_;
  std::visit(
      [&](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, cmd::JoinParticipant>) {
          p.join(c, now());
        } else if constexpr (std::is_same_v<C, cmd::LeaveParticipant>) {
          p.leave(c.key, now());
          maybe_group_stopped();
        } else if constexpr (std::is_same_v<C, cmd::EnableParticipantInput>) {
          p.enable_input(c, now());
        } else if constexpr (std::is_same_v<C, cmd::ParticipantInput>) {
          p.input(c, now());
        } else if constexpr (std::is_same_v<C, cmd::ParticipantSecureAttention>) {
          p.secure_attention(c, now());
        } else if constexpr (std::is_same_v<C, cmd::ParticipantFeedback>) {
          p.feedback(c, now());
        } else if constexpr (std::is_same_v<C, cmd::StartGroup>) {
          start_group(c);
        } else if constexpr (std::is_same_v<C, cmd::StopGroup>) {
          stop_group(c);
        } else {
          qz_base::fail("legacy or unexpected command in Linux group capture");
        }
      },
      command);
}

void CaptureGroupCore::start_group(const cmd::StartGroup& start) {
  if (start.generations != setup_.group) qz_base::fail("group start scope mismatch");
  if (profile_ || participants_->participants().empty() || setup_.owners.is_closed()) {
    qz_base::fail("invalid group start");
  }
  if (start.profile.config.codec > 1 || start.profile.config.chroma != 0) qz_base::fail("unsupported Linux group codec");
  if (!setup_.owners.remaining()) qz_base::fail("group owner proof unavailable");
  profile_ = start.profile;
  epoch_ = 1;
  if (!std::holds_alternative<std::pair<persistent_input_owners::Releases, std::uint64_t>>(
          participants_->input_owners().begin_epoch(1))) {
    qz_base::fail("group input epoch rejected");
  }
  setup_.emit(ev::Epoch{1});
}

void CaptureGroupCore::stop_group(const cmd::StopGroup& stop) {
  if (stop.generations != setup_.group) qz_base::fail("group stop scope mismatch");
  if (worker_) {
    stop_target_pid_ = worker_->worker.pid;
    {
      std::lock_guard lock(*setup_.routes.mutex);
      stop_target_ = StopWorkerTarget::capture(*setup_.routes.state, worker_->worker.route, worker_->worker.pid,
                                               setup_.host_uid, worker_->worker.kind);
    }
    participants_->clear_input();
    write(wmi::Stop{worker_->worker.epoch});
    clear_statistics();
    stopping_since_ = clock_.now();
    return;
  }
  std::optional<std::uint32_t> pid;
  {
    std::lock_guard lock(*setup_.routes.mutex);
    RouteState& s = *setup_.routes.state;
    if (s.route == route_) {
      // Nobody will attach this route's worker now: its sockets are closed here.
      s.worker_streams.reset();
      if (s.worker) {
        pid = s.worker->pid;
        // Never attached, the worker still ends when its sockets close; its reap, reported
        // under the route the supervisor moves on to, is this stop's proof as for an attached one.
        stop_target_ = StopWorkerTarget::capture(s, route_, s.worker->pid, setup_.host_uid, s.worker->kind);
      } else if (s.previous_worker) {
        pid = s.previous_worker->pid;
      }
    }
  }
  clear_statistics();
  stopping_since_ = clock_.now();
  if (pid) {
    stop_target_pid_ = pid;
    return;
  }
  stop_complete_ = true;
  maybe_group_stopped();
}

void CaptureGroupCore::maybe_group_stopped() {
  if (stopping() && stop_complete_ && participants_->announced().empty() && participants_->retiring().empty()) {
    group_stopped_ = true;
    setup_.emit(ev::GroupStopped{setup_.group});
  }
}

// ---- tick --------------------------------------------------------------------------------------

void CaptureGroupCore::tick() {
  participants_->revoke_dead(now());
  if (stopping()) {
    if (clock_.now() - *stopping_since_ >= kStopLimit + std::chrono::seconds(1)) {
      qz_base::fail("worker stop did not complete");
    }
    return;
  }
  if (!profile_) return;
  // A worker attached on this tick has its permits on this tick too, right behind its
  // configuration: it gives up when none comes within a second of its start, and the next tick
  // of a loaded machine may come later than that.
  if (!worker_ && setup_.owners.remaining()) try_attach();
  if (!worker_) return;
  if (participants_->renew_permits(now()) == GroupParticipants::Renewal::Unavailable) {
    fence("the participants' permits could not be renewed");
  }
}

void CaptureGroupCore::try_attach() {
  if (::getppid() != setup_.root_pid) qz_base::fail("root selector exited");
  std::optional<std::pair<OwnedFd, OwnedFd>> streams;
  LiveRoute lease;
  {
    std::lock_guard lock(*setup_.routes.mutex);
    RouteState& s = *setup_.routes.state;
    const std::uint64_t t = boot_ms();
    if (s.route != route_) return;
    try {
      lease = s.live(t);
    } catch (const qz_base::Error&) {
      return;
    }
    if (!s.worker_streams) return;
    streams = std::move(s.worker_streams);
    s.worker_streams.reset();
  }
  if (lease.uid != setup_.host_uid || lease.route != route_) qz_base::fail("worker UID or route mismatch");
  GroupParticipants::Write writer = setup_.attach(std::move(*streams), lease, epoch_);
  worker_.emplace(Attached{GroupWorker{route_, epoch_, lease.pid, lease.kind, false, false}, WorkerStream{},
                           std::move(writer)});
  write(wmi::ConfigureGroup{epoch_, setup_.group.first, setup_.group.second, profile_->config,
                            wmi::LinuxUserPrincipal{setup_.host_uid, route_}});
  for (const auto& [key, joined] : participants_->participants()) {
    const std::uint8_t purpose = setup_.owners.participant_ui_purpose(key);
    if (purpose != persistent_authorization::kPurposeNone) write(wmi::RegisterParticipant{key, epoch_, purpose});
  }
  participants_->announce_all(worker_->worker.target());
}

// ---- epochs --------------------------------------------------------------------------------------

void CaptureGroupCore::drop_worker() {
  pending_media_.reset();
  clear_statistics();
  if (worker_) {
    worker_.reset();
    if (setup_.detach) setup_.detach();
  }
}

void CaptureGroupCore::next_epoch() {
  if (epoch_ == std::numeric_limits<std::uint64_t>::max()) qz_base::fail("capture epoch exhausted");
  ++epoch_;
  // The released keys and buttons go nowhere: there is no worker to inject them.
  if (!std::holds_alternative<std::pair<persistent_input_owners::Releases, std::uint64_t>>(
          participants_->input_owners().begin_epoch(epoch_))) {
    qz_base::fail("input epoch transition failed");
  }
  participants_->clear_input();
  setup_.emit(ev::Epoch{epoch_});
}

void CaptureGroupCore::fence(std::string_view why) {
  pending_media_.reset();
  if (!worker_) return;
  qz_base::log::warn("capture group: worker pid {} of route {} dropped at epoch {}: {}", worker_->worker.pid, route_,
                     epoch_, why);
  drop_worker();
  next_epoch();
}

bool CaptureGroupCore::live_or_fence(bool check_worker) {
  const auto group = group_root_live(setup_.routes, setup_.root_pid, setup_.owners);
  if (!group) {
    fence("the desktop's route is not live");
    return false;
  }
  if (group->route.route != route_) {
    fence(fmt::format("the desktop moved to route {}", group->route.route));
    return false;
  }
  if (check_worker && worker_ && group->route.pid != worker_->worker.pid) {
    fence(fmt::format("the route names pid {}", group->route.pid));
    return false;
  }
  return true;
}

void CaptureGroupCore::route_changed() {
  std::uint64_t new_route = 0;
  bool closed = false;
  std::optional<std::pair<std::uint64_t, std::uint32_t>> reaped;
  std::optional<WorkerIdentity> previous;
  {
    std::lock_guard lock(*setup_.routes.mutex);
    const RouteState& s = *setup_.routes.state;
    new_route = s.route;
    closed = s.closed;
    reaped = s.reaped;
    previous = s.previous_worker;
  }
  if (closed) qz_base::fail("root selector closed");
  if (new_route != route_) {
    // The clipboard closes with the route: the next worker opens it again at its Ready.
    if (clipboard_enabled()) setup_.clipboard_epoch(0);
    if (previous) superseded_[{route_, previous->pid}] = new_route;
    if (reaped && reaped->first == new_route) {
      const std::uint32_t pid = reaped->second;
      auto names_it = [&](const TargetSets& sets) {
        for (const auto& [key, targets] : sets) {
          for (const WorkerTarget& t : targets) {
            if (t.route == route_ && t.pid == pid) return true;
          }
        }
        return false;
      };
      const bool ours = (worker_ && worker_->worker.route == route_ && worker_->worker.pid == pid) ||
                        (stop_target_ && stop_target_->proves_coalesced_reap(route_, new_route, reaped->first, pid)) ||
                        names_it(participants_->announced()) || names_it(participants_->retiring());
      if (ours) superseded_[{route_, pid}] = reaped->first;
    }
  }
  if (reaped) {
    if (stop_target_pid_ == reaped->second) {
      for (const auto& [worker, at] : superseded_) {
        if (worker.second == reaped->second && at == reaped->first && worker.first < at) stop_complete_ = true;
      }
    }
    participants_->worker_reaped(superseded_, reaped->first, reaped->second);
  }
  if (!stopping()) {
    if (new_route != route_) {
      route_ = new_route;
      drop_worker();
      if (profile_) next_epoch();
    }
    return;
  }
  maybe_group_stopped();
}

// ---- worker events and media ------------------------------------------------------------------

void CaptureGroupCore::worker_event(std::uint64_t route, std::uint32_t pid, std::uint64_t epoch,
                                    const std::optional<WorkerEvent>& event) {
  if (route != route_ || epoch != epoch_ || !worker_ || worker_->worker.pid != pid) return;
  if (!stopping() && route_number(setup_.routes) != route_) return;
  if (!event) {
    if (stopping()) {
      drop_worker();
    } else {
      fence("the worker's event stream ended");
    }
    return;
  }
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, wmi::Ready>) {
          accept_ready(e);
        } else if constexpr (std::is_same_v<E, wmi::Stopped>) {
          if (e.epoch != epoch_) qz_base::fail("invalid worker event");
          if (stopping()) {
            drop_worker();
          } else {
            fence(fmt::format("the worker stopped (reason {})", e.reason));
          }
        } else if constexpr (std::is_same_v<E, wmi::RevokeReceipt>) {
          revoke_receipt(e);
        } else if constexpr (std::is_same_v<E, wmi::ToolReply>) {
          tool_reply(e);
        } else if constexpr (std::is_same_v<E, wmi::EncodeStats>) {
          encode_stats(e);
        } else if constexpr (std::is_same_v<E, wmi::ClipboardChanged>) {
          clipboard_changed(e);
        } else if constexpr (std::is_same_v<E, wmi::LocalStopParticipants>) {
          if (e.epoch != epoch_ || stopping() || !now().worker_current() || worker_->worker.kind != SessionClass::User) {
            return;
          }
          const auto group = group_root_live(setup_.routes, setup_.root_pid, setup_.owners);
          if (!group || group->route.route != route_ || group->route.kind != SessionClass::User ||
              group->route.pid != worker_->worker.pid || group->route.uid != ::geteuid()) {
            return;
          }
          (void)retire_local_company_keys(setup_.owners, participants_->participants(), e.keys, setup_.group);
        }
        // Readiness and local stops of a whole session are not the group's.
      },
      *event);
}

void CaptureGroupCore::accept_ready(const wmi::Ready& ready) {
  check_ready_event(ready, epoch_, worker_->worker.route, stopping());
  if (!live_or_fence(false)) return;
  if (!worker_) qz_base::fail("worker missing");
  group::accept_ready(worker_->stream, ready, worker_->worker.kind, profile_ ? &profile_->config : nullptr);
  worker_->worker.ready = true;
  if (clipboard_enabled() && worker_->worker.kind == SessionClass::User) {
    write(wmi::ClipboardStart{epoch_});
    setup_.clipboard_epoch(epoch_);
  }
  setup_.emit(ev::Ready{ready.codec, ready.chroma, epoch_, ready.geometry});
}

void CaptureGroupCore::revoke_receipt(const wmi::RevokeReceipt& receipt) {
  if (receipt.epoch != epoch_ || receipt.key.machine_generation != setup_.group.first ||
      receipt.key.group_generation != setup_.group.second) {
    qz_base::fail("invalid worker event");
  }
  // A receipt for one input stream changes nothing: only stream 0 retires the participant.
  if (receipt.stream != 0) return;
  if (worker_) {
    participants_->worker_retired(receipt.key,
                                  WorkerTarget{worker_->worker.route, receipt.epoch, 0, worker_->worker.pid});
  }
  maybe_group_stopped();
}

// ---- statistics --------------------------------------------------------------------------------

bool CaptureGroupCore::statistics_source_live() {
  if (stopping() || !worker_ || !now().worker_current() || worker_->worker.route != route_) return false;
  const auto group = group_root_live(setup_.routes, setup_.root_pid, setup_.owners);
  return group && group->route.route == route_ && group->route.pid == worker_->worker.pid &&
         group->route.kind == worker_->worker.kind;
}

void CaptureGroupCore::clear_statistics() {
  if (!setup_.statistics || !statistics_published_) return;
  statistics_published_ = false;
  setup_.statistics(std::nullopt);
}

void CaptureGroupCore::check_statistics() {
  if (statistics_published_ && !statistics_source_live()) clear_statistics();
}

void CaptureGroupCore::encode_stats(const wmi::EncodeStats& sample) {
  if (!setup_.statistics || !worker_) return;
  if (!statistics_source_live()) {
    clear_statistics();
    return;
  }
  auto result = stats_receiver_.accept(worker_->worker.route, worker_->worker.pid, epoch_, true, sample,
                                       linux_session_tools::boot_ms(clock_), clock_.now());
  if (result.outcome != linux_encode_stats::Receiver::Outcome::Measured || !result.statistics) return;
  persistent_capture::CaptureStatistics out;
  out.sampled_at = result.statistics->end;
  out.epoch = result.statistics->epoch;
  out.link = qz_host::linux_persistent::persistent::link_stats_of(*result.statistics);
  statistics_published_ = true;
  setup_.statistics(std::move(out));
}

// ---- clipboard ---------------------------------------------------------------------------------

bool CaptureGroupCore::clipboard_live() {
  if (stopping() || !worker_ || !worker_->worker.ready || worker_->worker.epoch != epoch_ ||
      worker_->worker.kind != SessionClass::User) {
    return false;
  }
  const auto group = group_root_live(setup_.routes, setup_.root_pid, setup_.owners);
  return group && group->route.route == route_ && group->route.pid == worker_->worker.pid &&
         group->route.kind == SessionClass::User;
}

void CaptureGroupCore::clipboard_command(const persistent_capture::ClipboardCommand& command) {
  if (!clipboard_enabled() || command.epoch != epoch_ || stopping()) return;
  if (route_number(setup_.routes) != route_ || !clipboard_live()) return;
  write(wmi::ClipboardSet{epoch_, command.text});
}

void CaptureGroupCore::clipboard_changed(const wmi::ClipboardChanged& changed) {
  if (changed.epoch != epoch_) qz_base::fail("invalid worker event");
  if (!clipboard_enabled() || !clipboard_live()) return;
  setup_.clipboard_packet(persistent_capture::ClipboardPacket{changed.epoch, changed.text});
}

// ---- session tools -----------------------------------------------------------------------------

void CaptureGroupCore::tool_call(linux_session_tools::ToolCall call) {
  namespace lst = linux_session_tools;
  const auto taken = clock_.now();
  const bool timed = call.request.is<session_tools::action::WhiteboardV2>();
  auto forward = participants_->tool_call(std::move(call), now());
  if (!forward) return;
  // The participant steps passed only with a current worker attached.
  if (!worker_) qz_base::fail("worker missing");
  auto& pending = worker_->pending_tool;
  if (pending && !pending->reply.is_closed()) {
    if (timed) lst::whiteboard_diagnostic("stage=broker_reject busy=true");
    (void)forward->reply.send(lst::Outcome(qz_base::Error(lst::kWorkerBusy)));
    return;
  }
  pending.reset();  // a caller that has gone is replaced
  if (tool_sequence_ == std::numeric_limits<std::uint64_t>::max()) qz_base::fail("session tool sequence exhausted");
  const std::uint64_t id = ++tool_sequence_;
  const std::uint64_t at = lst::boot_ms(clock_);
  const std::uint64_t deadline =
      at > std::numeric_limits<std::uint64_t>::max() - lst::kFreshnessMs ? std::numeric_limits<std::uint64_t>::max()
                                                                         : at + lst::kFreshnessMs;
  write(wmi::ToolRequest{id, forward->participant, epoch_, deadline, forward->request.to_json()});
  if (timed) {
    const auto written = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - taken).count();
    lst::whiteboard_diagnostic(fmt::format("stage=broker_send id={} ipc_write_ms={}", id, written < 0 ? 0 : written));
  }
  worker_->pending_tool = lst::Pending{std::move(forward->request), std::move(forward->scope), forward->participant,
                                       std::move(forward->reply),   timed ? std::optional(taken) : std::nullopt,
                                       id,                          epoch_};
}

void CaptureGroupCore::tool_reply(const wmi::ToolReply& reply) {
  namespace lst = linux_session_tools;
  if (!worker_ || !worker_->pending_tool || !participants_->tool_reply_allowed(reply.key)) return;
  const lst::Pending& waiting = *worker_->pending_tool;
  if (waiting.id != reply.request_id || waiting.epoch != reply.epoch || !(waiting.participant == reply.key)) return;
  lst::Pending taken = std::move(*worker_->pending_tool);
  worker_->pending_tool.reset();
  session_tools::Reply result;
  try {
    result = session_tools::Reply::from_json(reply.json);
  } catch (const qz_base::Error& e) {
    (void)taken.reply.send(lst::Outcome(qz_base::Error("invalid session tool reply", e)));
    return;
  }
  taken.complete(lst::ToolReply{std::move(result), reply.request_id, reply.key, reply.epoch}, clock_);
}

void CaptureGroupCore::worker_media(std::uint64_t route, std::uint64_t epoch, std::optional<MediaPacket> packet) {
  if (route != route_ || epoch != epoch_) return;
  if (route_number(setup_.routes) != route_) return;
  if (!packet) {
    if (!stopping()) fence("the worker's media stream ended");
    return;
  }
  if (!live_or_fence(false)) return;
  if (!worker_ || !worker_->worker.ready || stopping()) return;
  const std::uint64_t packet_epoch = std::visit([](const auto& p) { return p.epoch; }, *packet);
  if (packet_epoch != epoch_) return;
  accept_media(worker_->stream, *packet);
  worker_->worker.configured_keyframe = worker_->stream.configured_keyframe;
  pending_media_ = std::move(packet);
}

std::optional<MediaPacket> CaptureGroupCore::take_pending_media() {
  if (route_number(setup_.routes) != route_) {
    pending_media_.reset();
    return std::nullopt;
  }
  if (!live_or_fence(false)) return std::nullopt;
  bool leased = false;
  {
    std::lock_guard lock(*setup_.routes.mutex);
    RouteState& s = *setup_.routes.state;
    if (s.route == route_) leased = s.available(boot_ms()).has_value();
  }
  // Fencing sends an event and drops the worker: never under the route lock.
  if (!leased) {
    fence("the route's lease lapsed");
    return std::nullopt;
  }
  if (!pending_media_) qz_base::fail("pending worker media missing");
  return std::exchange(pending_media_, std::nullopt);
}

}  // namespace qz_stream::linux_session_ipc::group
