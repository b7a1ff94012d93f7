/*
 * Keeps the state of one capture group and decides what passes between its viewers and the single
 * backend they share. Viewers move from attach through their Start, a join sent to the backend and
 * the backend's answer; the first admitted one starts the group, and the departure of the last
 * active one stops it. Backend events set the epoch and the codec, and until both are known media
 * is held back, then copied to the viewers and tracked until each reports it done. Trouble with
 * one viewer goes through fail_with_diagnostics and removes that viewer, while trouble with the
 * backend or the shared stream throws to the caller. The state has no lock, so calls must come one
 * at a time, with tick repeated to enforce the time limits.
 */
#include "host/persistent/group_actor.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/secret.hpp"
#include "proto/frame_payload.hpp"

namespace qz_stream::persistent_group {

namespace hc = windows_media_ipc::host_command;
namespace se = windows_media_ipc::session_event;
namespace wm = windows_media_ipc;

namespace {

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Bindings and session ids are secrets of the connection: never let timing tell how much matched.
  return qz_base::constant_time_equal(std::string_view(reinterpret_cast<const char*>(a.data()), a.size()),
                                      std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

std::uint64_t packet_epoch(const MediaPacket& p) {
  return std::visit([](const auto& m) { return m.epoch; }, p);
}

// Names a command for the deferral log line in send_mapped. Input events other than the four
// listed types share one label, and a command that matches no test is logged as feedback.
std::string_view log_kind(const HostCommand& mapped) {
  if (const auto* in = std::get_if<hc::ParticipantInput>(&mapped)) {
    switch (in->event.type) {
      case wm::InputEvent::Type::Key: return "key";
      case wm::InputEvent::Type::Pointer: return "pointer";
      case wm::InputEvent::Type::Button: return "button";
      case wm::InputEvent::Type::Wheel: return "wheel";
      default: return "input_secure_attention";
    }
  }
  if (std::holds_alternative<hc::EnableParticipantInput>(mapped)) return "enable_input";
  if (std::holds_alternative<hc::ParticipantSecureAttention>(mapped)) return "secure_attention";
  return "feedback";
}

// Reads the epoch of whichever command is held; the compile-time test lets commands without such a
// field give 0.
std::uint64_t mapped_epoch(const HostCommand& mapped) {
  return std::visit(
      [](const auto& c) -> std::uint64_t {
        if constexpr (requires { c.epoch; }) {
          return c.epoch;
        } else {
          return 0;
        }
      },
      mapped);
}

// Gives a default key for commands that carry none, which mapped_current then compares with the
// participant's own key.
ParticipantKey mapped_key(const HostCommand& mapped) {
  return std::visit(
      [](const auto& c) -> ParticipantKey {
        if constexpr (requires { c.key; }) {
          return c.key;
        } else {
          return {};
        }
      },
      mapped);
}

}  // namespace

// Returns the code of the first difference, or 0 when the two configurations can share one
// encoder. With equal codec and chroma but a different frame rate and encoder preference the
// answer is 9, not 10. Viewport and bitrate are not compared, so viewers may differ in them. The
// codes continue those of start_rejection, which passes them on.
std::uint32_t profile_mismatch(const wm::WorkerConfig& group, const wm::WorkerConfig& start) {
  if (group.codec != start.codec) return 7;
  if (group.chroma != start.chroma) return 8;
  if (group.frame_rate != start.frame_rate) return 9;
  if (group.encoder_preference != start.encoder_preference) return 10;
  if (group.selection != start.selection) return 11;
  if (group.exclusions != start.exclusions) return 12;
  return 0;
}

GroupActorCore::GroupActorCore(Setup setup)
    : setup_(std::move(setup)), clock_(setup_.clock ? *setup_.clock : qz_base::default_clock()) {
  // The pair is read once and then names this group for good: attach compares new keys with it,
  // and the start and stop commands carry it.
  std::tie(machine_generation_, group_generation_) = setup_.owners.generations();
}

// ---- participants ----

ParticipantHandle GroupActorCore::attach(GroupRegistration registration) {
  // The refusals up to the binding check come before the lease joins, so they have nothing to
  // undo.
  if (stopping_) qz_base::fail("capture group stopping");
  if (participants_.size() >= kMaxParticipants) qz_base::fail("capture group full");
  if (!registration.connection) qz_base::fail("registration connection binding mismatch");
  const auto exported = registration.connection->exported_binding();
  if (!same_bytes(exported, registration.binding)) qz_base::fail("registration connection binding mismatch");
  const ParticipantKey key = setup_.owners.join(registration.lease);
  // The lease set may have moved to another generation since the constructor read it. The key has
  // already joined by now, so it must be removed again before the refusal.
  if (key.machine_generation != machine_generation_ || key.group_generation != group_generation_) {
    setup_.owners.remove(key);
    qz_base::fail("capture group scope changed");
  }
  // Each channel is split here: the entry keeps the sending end and the returned handle carries
  // the receiving end. The queues are bounded, so a slow viewer shows up as a full queue instead
  // of growing memory.
  auto [events_tx, events_rx] = qz_base::bounded_channel<SessionEvent>(wm::kParticipantEventQueue);
  auto [media_tx, media_rx] = qz_base::bounded_channel<SharedMedia>(kParticipantMediaQueue);
  auto [revoked_tx, revoked_rx] = qz_base::watch_channel<bool>(false);
  // Shared by the handle and the entry: the viewer's side can record its decoder choice here until
  // start() seals it.
  auto compat = std::make_shared<std::atomic<std::uint8_t>>(0);
  Entry e;
  e.session_id = std::move(registration.session_id);
  e.attached_at = now();
  e.connection = std::move(registration.connection);
  e.events = std::move(events_tx);
  e.media = std::move(media_tx);
  e.revoked = std::move(revoked_tx);
  e.decoder_compat = compat;
  e.binding = registration.binding;
  ParticipantHandle handle{key, std::move(events_rx), std::move(media_rx), std::move(revoked_rx), std::move(compat)};
  // The clipboard channels exist only when the backend offers a clipboard. Their epoch starts at
  // 0, which means closed, until refresh_clipboard_epochs publishes a real one.
  if (has_clipboard()) {
    auto [packets_tx, packets_rx] = qz_base::bounded_channel<persistent_capture::ClipboardPacket>(kParticipantClipboardQueue);
    auto [epoch_tx, epoch_rx] = qz_base::watch_channel<std::uint64_t>(0);
    e.clipboard_packets.emplace(std::move(packets_tx));
    e.clipboard_epoch.emplace(std::move(epoch_tx));
    handle.clipboard_packets.emplace(std::move(packets_rx));
    handle.clipboard_epoch.emplace(std::move(epoch_rx));
  }
  participants_.emplace(key, std::move(e));
  return handle;
}

bool GroupActorCore::live(const ParticipantKey& key) const {
  auto it = participants_.find(key);
  return it != participants_.end() && live(key, it->second);
}

// A viewer is live once the backend has admitted it and its Start was accepted, and only while its
// connection and lease still hold. The last two can end at any moment, so callers ask again before
// each use instead of keeping the answer.
bool GroupActorCore::live(const ParticipantKey& key, const Entry& e) const {
  return !e.leaving && e.admitted && e.profile && !e.connection->has_close_reason() &&
         setup_.owners.matches_binding(key, e.session_id, e.binding);
}

void GroupActorCore::send_backend(HostCommand command) {
  // The backend's queue is never waited on: a full one means the backend stopped keeping up.
  const auto kind = wm::kind_name(command);
  // Either failure throws, because a lost command would leave the backend and this state
  // disagreeing about who has joined or what was enabled.
  auto sent = setup_.backend.try_send(std::move(command));
  if (sent.status == qz_base::SendStatus::Full) qz_base::fail("group backend command queue full ({})", kind);
  if (sent.status == qz_base::SendStatus::Closed) qz_base::fail("group backend gone ({})", kind);
}

// A viewer that does not drain its events loses its place, with reason 11 for a full queue and 14
// for a closed one; the others are unaffected. Failing it may erase its entry, so callers must not
// hold iterators or references to it across this call.
void GroupActorCore::emit(const ParticipantKey& key, const SessionEvent& event) {
  auto it = participants_.find(key);
  if (it == participants_.end() || !live(key, it->second)) return;
  auto sent = it->second.events.try_send(event);
  if (sent.status == qz_base::SendStatus::Full) fail_with_diagnostics(key, 11, true, it->second.events.free_slots());
  if (sent.status == qz_base::SendStatus::Closed) fail_with_diagnostics(key, 14, true, 0);
}

void GroupActorCore::broadcast(const SessionEvent& event) {
  // Only the first four alternatives of SessionEvent may go to everyone. Any other throws if at
  // least one viewer is live and is dropped if none is.
  if (event.index() > 3) {
    for (const auto& [key, e] : participants_) {
      if (live(key, e)) qz_base::fail("non-broadcast group event");
    }
    return;
  }
  // The keys are copied first because emit can erase a participant, which would break a loop
  // running over the map itself.
  std::vector<ParticipantKey> keys;
  for (const auto& [key, e] : participants_) keys.push_back(key);
  for (const auto& key : keys) emit(key, event);
}

// Removes one viewer with notice and logs why. The key must not be a reference into participants_:
// leave may erase the entry, and the log line still reads the key afterwards. A viewer already
// leaving is skipped, so only its first reason is logged.
void GroupActorCore::fail_with_diagnostics(const ParticipantKey& key, std::uint32_t reason, bool observed,
                                           std::uint64_t value, std::uint32_t start_rejection) {
  auto it = participants_.find(key);
  if (it == participants_.end() || it->second.leaving) return;
  // leave can throw when the backend takes no more commands. The exception is kept until the line
  // is logged, then thrown on, so the viewer's reason is not lost when the whole group fails.
  std::exception_ptr left;
  try {
    leave(key, true);
  } catch (...) {
    left = std::current_exception();
  }
  std::string line = fmt::format(
      "persistent_group_failure stage=401 reason={} machine_generation={} group_generation={} "
      "participant_generation={} epoch={} queue_observed={} queue_available={}",
      reason, key.machine_generation, key.group_generation, key.participant_generation, epoch_, observed ? 1 : 0,
      observed ? std::min<std::uint64_t>(value, 64) : 0);
  if (start_rejection != 0) line += fmt::format(", start_rejection_observed=1 start_rejection={}", start_rejection);
  qz_base::log::warn(line);
  if (left) std::rethrow_exception(left);
}

void GroupActorCore::send_stop_group() {
  // Set before the send, so that leave and request_stop see the stop as begun and do not send a
  // second one.
  stopping_ = true;
  send_backend(hc::StopGroup{{machine_generation_, group_generation_}});
}

// Takes a viewer out of the group; notify tells it that this was a failure. A joined viewer keeps
// its entry until the backend confirms with ParticipantLeft, while one that never joined is
// released at once.
void GroupActorCore::leave(const ParticipantKey& key, bool notify) {
  auto it = participants_.find(key);
  if (it == participants_.end() || it->second.leaving) return;
  Entry& e = it->second;
  // Marked first, so that a repeated call for the same key returns early and live() is false for
  // the rest of the work.
  e.leaving = true;
  e.deferred.reset();
  e.input_enabled = false;
  e.backpressure_since.reset();
  if (notify) {
    e.revoked.send(true);
    (void)e.events.try_send(se::Failed{});
    e.connection->close(kCloseCode, "persistent participant unavailable");
  }
  setup_.owners.remove(key);
  // Frames must not go on waiting for a viewer that will send no more reports. Without this its
  // records would stay at the front and fill the retirement horizon.
  for (auto& r : retirements_) r.pending.erase(key);
  if (e.joined) {
    send_backend(hc::LeaveParticipant{key});
  } else {
    e.released = true;
  }
  // While others remain, a released entry can go now. If this was the last active viewer, the
  // group stops instead and the entry stays, so that finish() can send its Stopped.
  const bool any_active =
      std::any_of(participants_.begin(), participants_.end(), [](const auto& p) { return !p.second.leaving; });
  if (any_active && e.released) {
    (void)e.events.try_send(se::Stopped{});
    participants_.erase(it);
  } else if (!any_active && !stopping_) {
    send_stop_group();
  }
  // The erased reports may have completed the oldest frames, and the departed viewer may have been
  // the one holding back later joins, so both are tried again.
  advance_retirements();
  flush_joins();
}

void GroupActorCore::request_stop() {
  if (stopping_) return;
  std::vector<ParticipantKey> keys;
  for (const auto& [key, e] : participants_) keys.push_back(key);
  for (const auto& key : keys) leave(key, false);
  // The last leave in the loop normally sends the group stop itself. This covers a group that has
  // no participants, where the loop does nothing.
  if (!stopping_ && std::none_of(participants_.begin(), participants_.end(),
                                 [](const auto& p) { return !p.second.leaving; })) {
    send_stop_group();
  }
}

// Sends the joins that are due. If key 1 has not sent its Start but key 2 has, nothing is sent
// until key 1 starts or leaves; then key 2 goes out, in the same pass if key 1 started.
void GroupActorCore::flush_joins() {
  if (stopping_) return;
  for (auto& [key, e] : participants_) {
    if (e.joined || e.leaving) continue;
    // A participant without its start holds back every later key: joins go strictly in key order.
    if (!e.profile) return;
    // From here on a departure has to be confirmed by the backend, because leave chooses its path
    // by this flag.
    e.joined = true;
    send_backend(hc::JoinParticipant{key, e.session_id, e.binding});
  }
}

// The group has ended properly only when a stop was sent, the backend acknowledged it for these
// generations, and every remaining participant is released. With no participants left, the first
// two are enough.
bool GroupActorCore::stop_barrier() const {
  return stopping_ && stop_acknowledged_ &&
         std::all_of(participants_.begin(), participants_.end(), [](const auto& p) { return p.second.released; });
}

// Ends the group in good order. Entries kept through the stop get their Stopped here, before they
// are cleared and the leases are closed.
void GroupActorCore::finish() {
  if (!stop_barrier()) qz_base::fail("capture ended without its exact group stop barrier");
  for (auto& [key, e] : participants_) (void)e.events.try_send(se::Stopped{});
  participants_.clear();
  setup_.owners.close();
}

// The way out after an error: leases close first, so live() can no longer match a binding, and
// then each viewer is told, revoked and disconnected. It does not wait for the stop barrier.
void GroupActorCore::fail_closed() {
  setup_.owners.close();
  for (auto& [key, e] : participants_) {
    (void)e.events.try_send(se::Failed{});
    e.revoked.send(true);
    e.connection->close(kCloseCode, "persistent capture unavailable");
  }
}

// ---- backend events ----

void GroupActorCore::event(const SessionEvent& event) {
  std::visit(
      [&](const auto& ev) {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, se::Notice>) {
          broadcast(ev);
        } else if constexpr (std::is_same_v<T, se::Epoch>) {
          epoch_event(ev.epoch);
        } else if constexpr (std::is_same_v<T, se::Ready>) {
          ready_event(ev);
        } else if constexpr (std::is_same_v<T, se::EpochEnded>) {
          // The end of an older epoch arrives too late to matter. For the current one the codec is
          // forgotten, so further media is held back until another Ready.
          if (ev.epoch < epoch_) return;
          ready_codec_.reset();
          reset_participants_for_epoch(false);
          broadcast(ev);
        } else if constexpr (std::is_same_v<T, se::Failed>) {
          qz_base::fail("real capture authorization revoked");
        } else if constexpr (std::is_same_v<T, se::Stopped>) {
          // A group's stop must name its generations through GroupStopped; a plain Stopped cannot
          // show which group it answers, so it counts as an error.
          qz_base::fail("unscoped group stop acknowledgement");
        } else if constexpr (std::is_same_v<T, se::ParticipantJoined>) {
          participant_joined(ev.key);
        } else if constexpr (std::is_same_v<T, se::ParticipantLeft>) {
          participant_left(ev.key);
        } else if constexpr (std::is_same_v<T, se::ParticipantFailed>) {
          fail_with_diagnostics(ev.key, 10, false, 0);
        } else if constexpr (std::is_same_v<T, se::GroupStopped>) {
          // An acknowledgement that nobody asked for, or that names other generations, is ignored
          // and does not help the barrier.
          if (stopping_ && ev.generations == wm::GenerationPair{machine_generation_, group_generation_}) {
            stop_acknowledged_ = true;
          }
        }
      },
      event);
}

void GroupActorCore::reset_participants_for_epoch(bool clear_input_progress) {
  for (auto& [key, e] : participants_) {
    e.deferred.reset();
    if (clear_input_progress) {
      e.last_input_sequence = e.offer_anchor = e.completion_observed = e.completion_accepted = 0;
    }
    // Frames before a break cannot serve as references after it, so each viewer has to wait for a
    // key frame, and its input stays off until it is enabled again.
    e.awaiting_key_frame = true;
    e.input_enabled = false;
    e.backpressure_since.reset();
    if (e.clipboard_epoch) (void)e.clipboard_epoch->send(0);
  }
}

void GroupActorCore::epoch_event(std::uint64_t e) {
  if (stopping_) return;
  // Epochs must strictly rise, and none may come before StartGroup was sent. After epoch 3, a
  // second 3 throws just as a 2 does.
  if (e <= epoch_ || !group_started_) qz_base::fail("invalid group capture epoch");
  epoch_ = e;
  ready_codec_.reset();
  retirements_.clear();
  last_sequence_ = 0;
  // Media can arrive ahead of its epoch event. On moving from 3 to 4, held packets of epoch 3 are
  // dropped and those of 4 stay for flush_preready.
  std::erase_if(preready_, [&](const SharedMedia& p) { return packet_epoch(*p) < e; });
  reset_participants_for_epoch(true);
  broadcast(se::Epoch{e});
}

void GroupActorCore::ready_event(const se::Ready& ready) {
  if (ready.epoch != epoch_ || !group_started_) return;
  if (ready.chroma != 0) qz_base::fail("group worker profile changed");
  // Codec 1 is accepted only if the group's profile asked for it and each started viewer had
  // accepted it and sealed that choice. One viewer without both bits is enough to throw.
  if (ready.codec != 0) {
    bool ok = ready.codec == 1 && profile_ && profile_->config.codec == 1;
    for (const auto& [key, e] : participants_) {
      if (e.leaving || !e.profile) continue;
      const auto bits = e.decoder_compat->load();
      ok = ok && (bits & kHevcAccepted) && (bits & kCompatSealed);
    }
    if (!ok) qz_base::fail("group worker profile changed");
  }
  // A repeated Ready within an epoch may change the geometry but not the codec.
  if (ready_codec_ && *ready_codec_ != ready.codec) qz_base::fail("group worker profile changed");
  if (!profile_) qz_base::fail("group profile missing at Ready");
  if (ready.epoch == 0 || profile_->config.chroma != 0 || (ready.codec == 1 && profile_->config.codec == 0)) {
    qz_base::fail("unexpected protected Ready format");
  }
  profile_->config.codec = ready.codec;
  profile_->config.chroma = 0;
  // The worker may fall back from codec 1 to 0. Recording this in the group and in each viewer's
  // profile lets a later Start that asks for 1 be lowered to 0 instead of being refused as a
  // mismatch.
  if (ready.codec == 0) {
    for (auto& [key, e] : participants_) {
      if (e.profile) e.profile->config.codec = 0;
    }
  }
  ready_format_ = ready.geometry;
  ready_codec_ = ready.codec;
  std::vector<ParticipantKey> small;
  for (const auto& [key, e] : participants_) {
    // The encoded picture must fit each viewer's viewport in both directions: a 1280 by 720
    // viewport fails against a 1920 by 1080 picture. The keys are gathered first because failing a
    // viewer changes the map.
    if (e.profile && (e.profile->config.viewport_width < ready.geometry.encoded_width ||
                      e.profile->config.viewport_height < ready.geometry.encoded_height)) {
      small.push_back(key);
    }
  }
  for (const auto& key : small) fail_with_diagnostics(key, 13, false, 0);
  refresh_clipboard_epochs();
  // Sent after the misfits are gone, so they get no Ready, and before the held media is handed
  // out, so a viewer's Ready is queued ahead of those frames.
  broadcast(ready);
  flush_preready();
}

// ---- clipboard ----

bool GroupActorCore::clipboard_allowed(const ParticipantKey& key, const Entry& e) const {
  // Permission is asked of the lease set on each call, so a right that is withdrawn takes effect
  // at the next packet, command or refresh.
  if (!e.admitted || e.leaving) return false;
  const auto access = setup_.owners.participant_access(key, true, true);
  return access && access->clipboard;
}

void GroupActorCore::clipboard_packet(const persistent_capture::ClipboardPacket& packet) {
  if (packet.epoch != epoch_) return;
  for (auto& [key, e] : participants_) {
    if (!e.clipboard_packets || !clipboard_allowed(key, e)) continue;
    // A clipboard is a latest value: a viewer that reads late must still end with the desktop's
    // newest text, so a full queue gives up its oldest.
    (void)e.clipboard_packets->send_displacing_oldest(packet);
  }
}

void GroupActorCore::clipboard_command(const ParticipantKey& key, persistent_capture::ClipboardCommand command) {
  // Epoch 0 stands for a closed clipboard and is refused even while the group itself is still at
  // 0.
  if (!setup_.clipboard_commands || command.epoch == 0 || command.epoch != epoch_) return;
  auto it = participants_.find(key);
  if (it == participants_.end() || !live(key, it->second) || !clipboard_allowed(key, it->second)) return;
  // The viewer's newest text wins over older ones the backend has not taken yet.
  (void)setup_.clipboard_commands->send_displacing_oldest(std::move(command));
}

void GroupActorCore::drop_clipboard() {
  setup_.clipboard_commands.reset();
  setup_.clipboard_epoch.reset();
  refresh_clipboard_epochs();
}

void GroupActorCore::refresh_clipboard_epochs() {
  // The clipboard is open only when the backend's clipboard epoch equals the group's and the group
  // is ready. With the backend still at 4 and the group at 5, all viewers see 0; otherwise each
  // sees the epoch if it is allowed, and 0 if not.
  const std::uint64_t open = setup_.clipboard_commands && setup_.clipboard_epoch ? setup_.clipboard_epoch->get() : 0;
  const bool current = open != 0 && open == epoch_ && ready();
  for (auto& [key, e] : participants_) {
    if (!e.clipboard_epoch) continue;
    (void)e.clipboard_epoch->send(current && clipboard_allowed(key, e) ? open : 0);
  }
}

void GroupActorCore::participant_joined(const ParticipantKey& key) {
  auto it = participants_.find(key);
  if (it == participants_.end() || it->second.leaving || !it->second.joined) return;
  Entry& e = it->second;
  // The lease may have ended or changed while the join was with the backend, so it is checked
  // again before the viewer is admitted.
  if (!setup_.owners.matches_binding(key, e.session_id, e.binding)) {
    fail_with_diagnostics(key, 8, false, 0);
    return;
  }
  e.admitted = true;
  // A late viewer missed the broadcasts and gets Epoch and Ready from the stored values. Between
  // StartGroup and the first epoch neither branch runs: the viewer is now admitted and will
  // receive the coming broadcast.
  if (group_started_ && epoch_ != 0) {
    emit(key, se::Epoch{epoch_});
    if (ready_codec_) {
      emit(key, se::Ready{*ready_codec_, 0, epoch_, ready_format_});
      // The last argument asks for a key frame, since a viewer that joins in mid-stream cannot
      // begin decoding from any other frame.
      send_backend(hc::ParticipantFeedback{key, epoch_, profile_ ? profile_->config.bitrate : 0, true});
      // A viewer joining a ready group hears its Ready here, not from the backend: its clipboard
      // opens with it, or it would stay closed until the next epoch.
      refresh_clipboard_epochs();
    }
  } else if (!group_started_) {
    if (!profile_) qz_base::fail("group profile missing");
    // The first admitted viewer starts the backend, using the profile fixed by the first accepted
    // Start. The flag is set only after the command was queued.
    send_backend(hc::StartGroup{{machine_generation_, group_generation_}, *profile_});
    group_started_ = true;
  }
}

void GroupActorCore::participant_left(const ParticipantKey& key) {
  auto it = participants_.find(key);
  if (it == participants_.end()) return;
  // The backend dropped a viewer that had not been asked to leave, which is treated as a failure
  // of that viewer.
  if (!it->second.leaving) {
    fail_with_diagnostics(key, 9, false, 0);
    return;
  }
  it->second.released = true;
  // During a stop the entry stays with its released mark, because stop_barrier counts it and
  // finish sends its Stopped.
  if (!stopping_) {
    (void)it->second.events.try_send(se::Stopped{});
    participants_.erase(it);
  }
}

// ---- participant commands ----

void GroupActorCore::command(const ParticipantKey& key, HostCommand command) {
  auto it = participants_.find(key);
  if (it == participants_.end() || it->second.leaving) return;
  Entry& e = it->second;
  // Start and Stop are handled before the live check, since a viewer is not live until its Start
  // was accepted and the backend has admitted it.
  if (const auto* s = std::get_if<hc::Start>(&command)) return start(key, e, s->profile);
  if (std::holds_alternative<hc::Stop>(command)) return leave(key, false);
  const bool is_live = live(key, e);
  const bool ready = ready_codec_.has_value();
  if (auto* in = std::get_if<hc::Input>(&command)) {
    // Stale or repeated input is dropped without an error. With 7 as the last sequence, another 7
    // is ignored and 9 is taken; gaps are allowed.
    if (!is_live || in->epoch != epoch_ || in->sequence == 0 || !e.input_enabled ||
        in->sequence <= e.last_input_sequence) {
      return;
    }
    // Recorded even if the command is then deferred. mapped_current compares against it, so a
    // waiting input becomes outdated when a newer one arrives.
    e.last_input_sequence = in->sequence;
    return send_mapped(key, hc::ParticipantInput{key, epoch_, kGroupInputStream, in->sequence, in->event});
  }
  if (const auto* f = std::get_if<hc::Feedback>(&command)) {
    if (!is_live || f->epoch != epoch_) return;
    return send_mapped(key, hc::ParticipantFeedback{key, epoch_, f->target_bitrate, f->keyframe_request});
  }
  if (const auto* sa = std::get_if<hc::SecureAttention>(&command)) {
    if (!is_live || sa->epoch != epoch_ || !e.input_enabled) return;
    return send_mapped(key, hc::ParticipantSecureAttention{key, epoch_});
  }
  if (const auto* v = std::get_if<hc::VirtualEnableInput>(&command)) {
    // Input opens only on a frame this viewer has been offered: the floor must equal the anchor
    // and must not lie beyond the newest offer. With anchor 12 and newest offer 15, floor 12
    // passes and 13 does not.
    if (!is_live || v->epoch != epoch_ || !ready || v->floor_sequence == 0 || e.awaiting_key_frame ||
        v->floor_sequence != e.offer_anchor || e.offered_sequence < v->floor_sequence) {
      return;
    }
    return send_mapped(key, hc::EnableParticipantInput{key, epoch_, v->floor_sequence});
  }
  if (const auto* o = std::get_if<hc::VirtualFrameOffered>(&command)) {
    if (!is_live || o->epoch != epoch_ || !ready || e.awaiting_key_frame) return;
    // The first offer sets the anchor and later ones must repeat it. From zero, sequence 5 with
    // anchor 5 sets both; sequence 6 with anchor 5 moves only the newest offer; sequence 7 with
    // anchor 7 is ignored.
    if (e.offered_sequence < o->sequence && o->anchor >= 1 && o->anchor <= o->sequence &&
        (o->anchor == e.offer_anchor || (e.offer_anchor == 0 && e.offered_sequence < o->anchor))) {
      e.offer_anchor = o->anchor;
      e.offered_sequence = o->sequence;
    }
    return;
  }
  if (!is_live) return;
  // A command of any other kind from a live viewer breaks the protocol and costs it its place,
  // whereas one from a viewer that is not live is simply ignored.
  fail_with_diagnostics(key, 6, false, 0);
}

// Returns 0 to accept, or the code of the first failed check. It changes no group state; codec
// receives the codec the viewer will really use, which can be lower than the one it asked for.
std::uint32_t GroupActorCore::start_rejection(const ParticipantKey& key, const Entry& e, const CaptureProfile& start,
                                              std::uint8_t compat_before, std::uint8_t& codec) const {
  const auto& c = start.config;
  codec = c.codec;
  if (c.chroma != 0) return 6;
  // Codec 1 needs both bits to have been set before this Start. The seal that start() itself adds
  // does not count.
  if (c.codec > 1 || (c.codec == 1 && (compat_before & (kHevcAccepted | kCompatSealed)) !=
                                          (kHevcAccepted | kCompatSealed))) {
    return 5;
  }
  if (profile_) {
    // The group already runs on codec 0, so a viewer that can also take 1 is lowered before the
    // comparison; otherwise it would be refused with 7.
    if (codec == 1 && profile_->config.codec == 0) codec = 0;
    wm::WorkerConfig adjusted = c;
    adjusted.codec = codec;
    if (const auto m = profile_mismatch(profile_->config, adjusted); m != 0) return m;
  }
  if (e.profile) return 1;
  const auto& sid = start.controller.session_id;
  if (!qz_base::constant_time_equal(sid, e.session_id)) return 2;
  if (!same_bytes(start.controller.channel_binding, e.binding)) return 3;
  if (!setup_.owners.matches_binding(key, sid, start.controller.channel_binding)) return 4;
  return 0;
}

void GroupActorCore::start(const ParticipantKey& key, Entry& e, const CaptureProfile& profile) {
  // Sealing and reading are one atomic step: the viewer's side may touch these bits at the same
  // time, and the decision rests on the value from before the seal. A refused Start leaves the
  // seal in place.
  const std::uint8_t before = e.decoder_compat->fetch_or(kCompatSealed);
  std::uint8_t codec = 0;
  if (const auto why = start_rejection(key, e, profile, before, codec); why != 0) {
    fail_with_diagnostics(key, 5, false, 0, why);
    return;
  }
  // The first accepted Start fixes the profile for the group, and later ones are measured against
  // it.
  if (!profile_) profile_ = profile;
  e.profile = profile;
  e.profile->config.codec = codec;
  flush_joins();
}

// Queues a viewer's command at once while the backend has enough free slots; below that reserve it
// is parked in the entry for flush_deferred. The reserve keeps room for joins, leaves and stops,
// for which a full queue ends the group.
void GroupActorCore::send_mapped(const ParticipantKey& key, HostCommand mapped) {
  auto it = participants_.find(key);
  if (it == participants_.end() || !live(key, it->second)) return;
  const std::size_t free = setup_.backend.free_slots();
  if (free >= kDeferralFreeSlots) return enqueue_mapped(key, std::move(mapped));
  qz_base::log::warn(
      "persistent_group_command_deferred kind={} machine_generation={} group_generation={} participant_generation={} "
      "epoch={} queue_available={} queue_capacity={}",
      log_kind(mapped), key.machine_generation, key.group_generation, key.participant_generation, epoch_, free,
      setup_.backend.capacity());
  // Each participant task waits for its command's answer, so a second deferral is a broken task.
  if (it->second.deferred) qz_base::fail("participant has multiple deferred commands");
  it->second.deferred = Deferred{std::move(mapped), now() + kDeferredDeadline};
}

void GroupActorCore::enqueue_mapped(const ParticipantKey& key, HostCommand mapped) {
  if (!mapped_current(key, mapped)) return;
  const bool enables = std::holds_alternative<hc::EnableParticipantInput>(mapped);
  send_backend(std::move(mapped));
  // Set only after the enabling command is in the backend's queue, so no input of this viewer can
  // get ahead of it.
  if (enables) participants_.at(key).input_enabled = true;
}

// Decides whether a command still makes sense now. One that was parked may have outlived its
// epoch, its viewer's right to send input or the anchor it names, so the conditions from command()
// are tested again just before sending.
bool GroupActorCore::mapped_current(const ParticipantKey& key, const HostCommand& mapped) const {
  auto it = participants_.find(key);
  if (stopping_ || it == participants_.end() || !live(key, it->second) || mapped_key(mapped) != key) return false;
  const Entry& e = it->second;
  if (mapped_epoch(mapped) != epoch_) return false;
  if (const auto* en = std::get_if<hc::EnableParticipantInput>(&mapped)) {
    return ready_codec_ && !e.awaiting_key_frame && en->sequence != 0 && en->sequence == e.offer_anchor &&
           e.offered_sequence >= en->sequence;
  }
  if (const auto* in = std::get_if<hc::ParticipantInput>(&mapped)) {
    // A newer input supersedes an older deferred one.
    return e.input_enabled && in->sequence != 0 && in->sequence == e.last_input_sequence;
  }
  if (std::holds_alternative<hc::ParticipantSecureAttention>(mapped)) return e.input_enabled;
  return true;
}

void GroupActorCore::flush_deferred() {
  std::vector<std::pair<qz_base::Instant, ParticipantKey>> due;
  for (const auto& [key, e] : participants_) {
    if (e.deferred) due.emplace_back(e.deferred->deadline, key);
  }
  // Sorted by deadline, so the command closest to expiring gets the first free slot; equal
  // deadlines go by key.
  std::sort(due.begin(), due.end());
  for (const auto& [deadline, key] : due) {
    auto it = participants_.find(key);
    if (it == participants_.end() || !it->second.deferred) continue;
    // Outdated commands are dropped before the deadline is looked at, so a viewer is not failed
    // over a command that no longer matters.
    if (!mapped_current(key, it->second.deferred->command)) {
      it->second.deferred.reset();
    } else if (now() >= deadline) {
      fail_with_diagnostics(key, 7, true, setup_.backend.free_slots());
    } else if (setup_.backend.free_slots() >= kDeferralFreeSlots) {
      HostCommand c = std::move(it->second.deferred->command);
      it->second.deferred.reset();
      enqueue_mapped(key, std::move(c));
    }
  }
}

// ---- media ----

void GroupActorCore::media(SharedMedia shared) {
  const std::uint64_t e = packet_epoch(*shared);
  if (stopping_ || e < epoch_) return;
  // Media for a coming epoch, or for this one before its Ready, waits in order. The bound throws,
  // since a backend that sends this much without a Ready would otherwise fill memory.
  if (e > epoch_ || !ready_codec_) {
    if (preready_.size() >= kPrereadyBound) qz_base::fail("group preready media bound exceeded");
    preready_.push_back(std::move(shared));
    return;
  }
  distribute(shared);
}

// Checks one packet and offers it to each live viewer. Frames are tracked until the viewers report
// them done; cursor shapes are not tracked and may be missed.
void GroupActorCore::distribute(const SharedMedia& packet) {
  bool tracked = false, key_frame = false;
  std::uint64_t sequence = 0;
  if (const auto* cursor = std::get_if<wm::CursorPacket>(&*packet)) {
    if (cursor->record.size() > kMaxGroupCursor) qz_base::fail("invalid group cursor size");
  } else {
    const auto& payload = std::visit(
        [](const auto& m) -> const std::vector<std::uint8_t>& {
          if constexpr (requires { m.payload; }) {
            return m.payload;
          } else {
            return m.record;
          }
        },
        *packet);
    if (payload.empty() || payload.size() > kMaxGroupFrame) qz_base::fail("invalid group media size");
    const auto parsed = qz_proto::frame_payload::parse(payload);
    if (!parsed) qz_base::fail("invalid group encoded frame");
    // The format can be checked only on frames that carry a configuration, and only those count as
    // key frames here.
    if (parsed->config) {
      if (parsed->config->codec != *ready_codec_ || parsed->config->chroma != 0) {
        qz_base::fail("group frame format changed");
      }
      key_frame = parsed->keyframe;
    }
    sequence = std::visit(
        [](const auto& m) -> std::uint64_t {
          if constexpr (requires { m.frame_id; }) {
            return m.frame_id;
          } else {
            return 0;
          }
        },
        *packet);
    // Frame numbers must rise strictly within an epoch, because retired() clears everything up to
    // a reported number. A packet without a frame number reads as 0 and is refused here.
    if (sequence <= last_sequence_) qz_base::fail("nonmonotonic group local frame");
    last_sequence_ = sequence;
    tracked = true;
  }

  Retirement retirement{{}, epoch_, sequence, now()};
  // The keys first: a failed send may remove its participant while the others are served.
  KeySet keys;
  for (const auto& [key, e] : participants_) keys.insert(key);
  for (const auto& key : keys) {
    auto it = participants_.find(key);
    if (it == participants_.end() || !live(key, it->second)) continue;
    Entry& e = it->second;
    // A viewer waiting for a key frame skips cursor shapes as well, since key_frame stays false
    // for them.
    if (e.awaiting_key_frame && !key_frame) continue;
    auto sent = e.media.try_send(packet);
    if (sent.sent()) {
      e.backpressure_since.reset();
      if (tracked) {
        e.awaiting_key_frame = false;
        retirement.pending.insert(key);
      }
    } else if (sent.status == qz_base::SendStatus::Full) {
      // A full queue misses a cursor shape harmlessly; a missed frame would break its decoder.
      if (tracked) fail_with_diagnostics(key, 12, true, e.media.free_slots());
    } else {
      fail_with_diagnostics(key, 15, true, 0);
    }
  }
  if (!tracked) return;
  retirements_.push_back(std::move(retirement));
  // Finished frames leave before the size is checked, so the horizon counts only from the oldest
  // frame that some viewer still owes.
  advance_retirements();
  if (retirements_.size() > kRetirementHorizon) qz_base::fail("group worker retirement horizon exceeded");
}

void GroupActorCore::flush_preready() {
  if (!ready_codec_) return;
  while (!preready_.empty()) {
    const std::uint64_t e = packet_epoch(*preready_.front());
    if (e < epoch_) {
      preready_.pop_front();
      continue;
    }
    // Media of a later epoch stays until that epoch begins. Without credit the loop stops too, and
    // the next tick tries again with the order unchanged.
    if (e > epoch_ || !media_credit_ready()) return;
    SharedMedia next = std::move(preready_.front());
    preready_.pop_front();
    distribute(next);
  }
}

// Tells whether one more frame can be handed out without costing a viewer its place. One live
// viewer with a full queue is enough to hold back the whole group for the moment.
bool GroupActorCore::media_credit_ready() const {
  for (const auto& [key, e] : participants_) {
    if (e.leaving) continue;
    if (live(key, e) && e.media.free_slots() == 0) return false;
    // A participant's retirement report travels through its own task; holding credit back once
    // it owes the horizon's worth keeps that trip from pushing the group past the horizon. One
    // that stopped being live (its viewer hung up, its lease ended) keeps the frames it owes
    // until the next tick drops it: a frame handed out past it meanwhile would be one more the
    // group cannot clear, and that would end the group for everybody.
    const auto owed = std::count_if(retirements_.begin(), retirements_.end(),
                                    [&key = key](const Retirement& r) { return r.pending.contains(key); });
    if (static_cast<std::size_t>(owed) >= kRetirementHorizon) return false;
  }
  return true;
}

void GroupActorCore::check_media_backpressure(bool backend_media_waiting) {
  // A full queue is a problem only if something waits behind it, either at the backend or among
  // the held packets of the current epoch.
  const bool waits = backend_media_waiting || (ready_codec_ && std::any_of(preready_.begin(), preready_.end(),
                                                 [&](const SharedMedia& p) { return packet_epoch(*p) == epoch_; }));
  std::vector<std::pair<ParticipantKey, std::uint32_t>> failures;
  for (auto& [key, e] : participants_) {
    if (!live(key, e)) continue;
    if (e.media.is_closed()) {
      failures.emplace_back(key, 15);
    } else if (!waits || e.media.free_slots() > 0) {
      // The clock measures one unbroken stall: a single free slot, or nothing left waiting, at the
      // time of a check starts it afresh.
      e.backpressure_since.reset();
    } else if (!e.backpressure_since) {
      e.backpressure_since = now();
    } else if (now() - *e.backpressure_since >= kBackpressureLimit) {
      failures.emplace_back(key, 12);
    }
  }
  for (const auto& [key, reason] : failures) {
    auto it = participants_.find(key);
    fail_with_diagnostics(key, reason, true, it == participants_.end() ? 0 : it->second.media.free_slots());
  }
}

// Takes a viewer's report that it is done with all frames up to this number. A report of 7 clears
// 5, 6 and 7 together, so skipped reports do no harm. Reports from another epoch are ignored,
// because their numbers belong to a different count.
void GroupActorCore::retired(const ParticipantKey& key, std::uint64_t epoch, std::uint64_t sequence) {
  auto it = participants_.find(key);
  if (epoch != epoch_ || it == participants_.end()) return;
  Entry& e = it->second;
  // The highest number reported is kept even when it clears nothing. The accepted number moves
  // only when a frame was really owed, and the timeout log shows both, which tells missing reports
  // from useless ones.
  e.completion_observed = std::max(e.completion_observed, sequence);
  const bool waits = std::any_of(retirements_.begin(), retirements_.end(), [&](const Retirement& r) {
    return r.epoch == epoch && r.sequence <= sequence && r.pending.contains(key);
  });
  if (!waits) return;
  e.completion_accepted = sequence;
  for (auto& r : retirements_) {
    if (r.epoch == epoch && r.sequence <= sequence) r.pending.erase(key);
  }
  advance_retirements();
}

// Only the front is removed, which keeps the records in frame order. If frame 5 is still owed and
// 6 is finished, both stay and count towards the horizon until 5 is cleared.
void GroupActorCore::advance_retirements() {
  while (!retirements_.empty() && retirements_.front().pending.empty()) retirements_.pop_front();
}

void GroupActorCore::check_retirement_timeouts() {
  const auto t = now();
  // A set, because a viewer may owe several overdue frames but must be failed once.
  std::set<ParticipantKey> late;
  for (const auto& r : retirements_) {
    if (r.created + kRetirementDeadline <= t) late.insert(r.pending.begin(), r.pending.end());
  }
  for (const auto& key : late) {
    auto it = participants_.find(key);
    // Searched anew for each key, since failing the previous viewer may have removed records from
    // the front.
    auto oldest = std::find_if(retirements_.begin(), retirements_.end(),
                               [&](const Retirement& r) { return r.pending.contains(key); });
    if (it == participants_.end() || oldest == retirements_.end()) continue;
    const Entry& e = it->second;
    const auto pending = std::count_if(retirements_.begin(), retirements_.end(),
                                       [&](const Retirement& r) { return r.pending.contains(key); });
    qz_base::log::warn(
        "persistent_group_retirement machine_generation={} group_generation={} participant_generation={} epoch={} "
        "oldest_frame={} age_ms={} deadline_ms={} pending_frames={} last_completion_observed={} "
        "last_completion_accepted={} media_available={}",
        key.machine_generation, key.group_generation, key.participant_generation, oldest->epoch, oldest->sequence,
        std::chrono::duration_cast<std::chrono::milliseconds>(t - oldest->created).count(),
        kRetirementDeadline.count(), pending, e.completion_observed, e.completion_accepted, e.media.free_slots());
    // A viewer whose queue was also stalled is failed with the reason for backpressure; otherwise
    // the missing report is the cause, with reason 4.
    if (e.backpressure_since) {
      fail_with_diagnostics(key, 12, true, e.media.free_slots());
    } else {
      fail_with_diagnostics(key, 4, false, 0);
    }
  }
}

// The periodic upkeep. backend_media_waiting tells whether the backend has media that nobody has
// taken yet, which check_media_backpressure needs to judge a full queue.
void GroupActorCore::tick(bool backend_media_waiting) {
  const auto t = now();
  std::vector<std::pair<ParticipantKey, std::uint32_t>> failures;
  for (const auto& [key, e] : participants_) {
    if (e.leaving) continue;
    // The first matching reason is used: a closed connection, then no Start within the limit, then
    // a lease that no longer matches. These checks also cover viewers that are not live yet.
    if (e.connection->has_close_reason()) {
      failures.emplace_back(key, 1);
    } else if (!e.profile && t - e.attached_at >= kStartLimit) {
      failures.emplace_back(key, 2);
    } else if (!setup_.owners.matches_binding(key, e.session_id, e.binding)) {
      failures.emplace_back(key, 3);
    }
  }
  // Dead viewers go first. Until they do, the frames they owe can keep media_credit_ready false
  // and stall flush_preready for everyone else.
  for (const auto& [key, reason] : failures) fail_with_diagnostics(key, reason, false, 0);
  flush_deferred();
  check_media_backpressure(backend_media_waiting);
  flush_preready();
  check_retirement_timeouts();
  advance_retirements();
}

}  // namespace qz_stream::persistent_group
