/*
 * Decides whether a participant's input may be injected now. The gate keeps a slot per participant
 * with its stream, window, generation and sequence marks, while the token that marks a permit live
 * sits in a RevocationState shared with the revoker. A participant is registered, install grants
 * or renews a window, authorize_input issues a permit for one sequence number, and dispatch checks
 * that permit again before running the action. The shared state is used under its mutex, but the
 * gate's own slots and epoch have no lock, so calls on one gate must not overlap. Once failed_ is
 * set, the gate issues and dispatches nothing more.
 */
#include "host/persistent/permits.hpp"

#include <limits>

#include "base/error.hpp"

namespace qz_stream::persistent_worker_permits {

namespace {
constexpr std::uint64_t kGenMax = std::numeric_limits<std::uint64_t>::max();
}

// The window is half open and at most 1500 ms long: from 1000 to 2500 it holds at 2499 but not at
// 2500, and one ending at 2501 never holds. The order test comes first because the unsigned
// subtraction would wrap if the end lay before the start. The unix deadline must hold as well.
bool PermitWindow::valid_at(std::uint64_t now_boot_ms, std::uint64_t now_unix_ms) const {
  return valid_until_ms >= valid_from_ms && valid_from_ms <= now_boot_ms && now_boot_ms < valid_until_ms &&
         valid_from_ms != valid_until_ms && valid_until_ms - valid_from_ms <= 1500 && deadline_unix_ms != 0 &&
         now_unix_ms < deadline_unix_ms;
}

// A placeholder for a registered participant without a grant, so that later code can read the
// token without a null check.
std::shared_ptr<PermitToken> detail::dead_token() {
  auto t = std::make_shared<PermitToken>();
  t->live.store(false);
  return t;
}

// Repeating the current epoch succeeds and leaves its tokens alone, while a later one kills every
// token. The gate depends on this when the revoker has already moved to the epoch it is about to
// begin.
bool ParticipantPermitRevoker::begin_epoch(std::uint64_t epoch) const {
  std::lock_guard lock(state_->mutex);
  if (state_->poisoned || epoch == 0 || epoch < state_->epoch) return false;
  if (epoch > state_->epoch) {
    for (auto& [_, slot] : state_->tokens) slot.token->live.store(false);
    state_->epoch = epoch;
  }
  return true;
}

bool ParticipantPermitRevoker::revoke(const ParticipantKey& key, std::uint64_t epoch, std::uint64_t stream) const {
  if (key.machine_generation != machine_ || key.group_generation != group_) return false;
  std::lock_guard lock(state_->mutex);
  if (state_->poisoned || epoch == 0 || epoch != state_->epoch) return false;
  auto it = state_->tokens.find(key.participant_generation);
  if (it == state_->tokens.end()) return false;
  // A named stream must be the current one, and only streams up to it are barred. Stream 0 bars
  // the participant as a whole.
  if (stream != 0) {
    if (it->second.stream != stream) return false;
    it->second.revoked_through = std::max(it->second.revoked_through, stream);
  } else {
    it->second.revoked = true;
  }
  // Permits already handed out share this token, so they stop at once, without the gate taking
  // part.
  it->second.token->live.store(false);
  return true;
}

ParticipantPermitGate::ParticipantPermitGate(std::uint64_t machine_generation, std::uint64_t group_generation)
    : revoker_(std::make_shared<detail::RevocationState>(), machine_generation, group_generation),
      machine_(machine_generation),
      group_(group_generation) {
  if (machine_generation == 0 || group_generation == 0) qz_base::fail("invalid worker group generation");
}

// Epochs must rise strictly. If the revoker is already at 7 when the gate begins 6, the two can no
// longer agree and the gate fails for good.
bool ParticipantPermitGate::begin_epoch(std::uint64_t epoch) {
  if (epoch == 0 || failed_ || epoch_ >= epoch) return false;
  epoch_ = epoch;
  if (!revoker_.begin_epoch(epoch)) {
    failed_ = true;
    return false;
  }
  for (auto& [_, slot] : slots_) {
    // Stream and generation are kept on purpose: an older stream stays refused in the new epoch,
    // and the next install still raises the generation.
    slot.installed = false;
    slot.input = false;
    slot.authorized_seq = 0;
    slot.dispatched_seq = 0;
  }
  return true;
}

// Adds the slot and its token entry together under the lock. Registering again is allowed and
// succeeds unless the participant was revoked.
bool ParticipantPermitGate::register_checked(const ParticipantKey& key) {
  if (failed_ || !ours(key)) return false;
  auto& rs = *revoker_.state_;
  std::lock_guard lock(rs.mutex);
  if (rs.poisoned || rs.epoch != epoch_) return false;
  const auto p = key.participant_generation;
  if (slots_.count(p)) {
    auto it = rs.tokens.find(p);
    return it != rs.tokens.end() && !it->second.revoked;
  }
  // Generations must rise, so after 3 an unregistered 2 is refused. This also keeps a participant
  // whose slot was erased by a revocation from coming back.
  if (p <= highest_registered_ || slots_.size() >= kMaxParticipants) return false;
  highest_registered_ = p;
  slots_.emplace(p, PermitSlot{});
  // The token starts dead: registration alone permits nothing until install replaces it.
  rs.tokens[p] = detail::TokenSlot{detail::dead_token(), 0, 0, false};
  return true;
}

bool ParticipantPermitGate::register_at(const ParticipantKey& key, std::uint64_t epoch) {
  if (epoch == 0 || epoch != epoch_) return false;
  return register_checked(key);
}

bool ParticipantPermitGate::install(const ParticipantKey& key, std::uint64_t epoch, std::uint64_t stream,
                                    const PermitWindow& window, bool input, std::uint64_t now_boot_ms,
                                    std::uint64_t now_unix_ms) {
  if (failed_ || !ours(key) || stream == 0 || epoch == 0 || epoch != epoch_ ||
      !window.valid_at(now_boot_ms, now_unix_ms)) {
    return false;
  }
  // Must come before the lock below, because register_checked takes the same mutex. It also
  // guarantees that the slot read further down exists.
  if (!register_checked(key)) return false;
  auto& rs = *revoker_.state_;
  std::lock_guard lock(rs.mutex);
  if (rs.poisoned || rs.epoch != epoch_) return false;
  auto tit = rs.tokens.find(key.participant_generation);
  // The revoker can raise these marks without the gate, so they are checked besides the slot's
  // own.
  if (tit == rs.tokens.end() || tit->second.revoked || stream <= tit->second.revoked_through) return false;
  PermitSlot& slot = slots_.at(key.participant_generation);
  if (stream < slot.stream || stream <= slot.revoked_through) return false;
  // A lapsed grant cannot be renewed in place. The slot stays installed, so installs keep failing
  // until expired_current_streams, a revocation or a new epoch clears it.
  if (slot.installed && !slot.window.valid_at(now_boot_ms, now_unix_ms)) {
    tit->second.token->live.store(false);
    slot.input = false;
    return false;
  }
  if (slot.installed && stream == slot.stream) {
    // On the same stream a window may not start earlier than the current one, and an equal start
    // must be an exact repeat. An overtaken or altered renewal thus cannot replace a newer one.
    if (window.valid_from_ms < slot.window.valid_from_ms) return false;
    if (window.valid_from_ms == slot.window.valid_from_ms && !(window == slot.window)) return false;
  }
  // A plain renewal changes none of these and keeps token and generation, so permits already
  // queued stay usable.
  const bool changes = !slot.installed || stream != slot.stream || input != slot.input;
  if (changes) {
    if (slot.generation == kGenMax) {
      failed_ = true;
      return false;
    }
    ++slot.generation;
    // The old token dies before it is replaced, because queued permits hold it and not the slot.
    // If input is switched off at generation 4, the slot moves to 5 and permits from 4 fail on
    // both counts.
    tit->second.token->live.store(false);
    tit->second.token = std::make_shared<PermitToken>();
    // Sequence numbers restart only with a new stream. Switching input off and on keeps the marks,
    // so numbers already used cannot be used again.
    if (stream != slot.stream) {
      slot.authorized_seq = 0;
      slot.dispatched_seq = 0;
    }
  }
  slot.stream = stream;
  tit->second.stream = stream;
  slot.installed = true;
  slot.window = window;
  slot.input = input;
  return true;
}

std::optional<InputPermit> ParticipantPermitGate::authorize_input(const ParticipantKey& key, std::uint64_t epoch,
                                                                  std::uint64_t stream, std::uint64_t seq,
                                                                  std::uint64_t now_boot_ms,
                                                                  std::uint64_t now_unix_ms) {
  // Permits are refused while gate and revoker stand at different epochs, which is why both are
  // compared here and below.
  if (failed_ || seq == 0 || epoch == 0 || epoch != epoch_ || !ours(key)) return std::nullopt;
  auto sit = slots_.find(key.participant_generation);
  if (sit == slots_.end()) return std::nullopt;
  auto& rs = *revoker_.state_;
  std::lock_guard lock(rs.mutex);
  if (rs.poisoned || rs.epoch != epoch) return std::nullopt;
  auto tit = rs.tokens.find(key.participant_generation);
  if (tit == rs.tokens.end()) return std::nullopt;
  PermitSlot& slot = sit->second;
  if (!slot.installed || !slot.input || stream == 0 || stream != slot.stream || seq <= slot.authorized_seq ||
      !slot.window.valid_at(now_boot_ms, now_unix_ms) || !tit->second.token->live.load()) {
    return std::nullopt;
  }
  // Numbers may skip but not repeat or go back: after 5, 8 is accepted and 7 is then refused.
  slot.authorized_seq = seq;
  return InputPermit{tit->second.token, key, epoch, stream, slot.generation, seq};
}

bool ParticipantPermitGate::dispatch(InputPermit permit, std::uint64_t now_boot_ms, std::uint64_t now_unix_ms,
                                     const std::function<void(const InputPermit&)>& action) {
  // Liveness is read from the token itself: a revoker marks it dead without the gate. The window
  // that held at authorization is not asked again: the broker renews it every tick, and a renewal
  // of the same generation keeps the token, so the slot's current window below is what must hold
  // now. A lapse, a revocation or a changed stream ends the generation or the token instead. Were
  // the old window asked, an input queued longer than one window behind a slow injection would be
  // dropped while the participant keeps its permit, and a dropped release leaves its key down.
  if (failed_ || permit.epoch != epoch_ || !ours(permit.key) || !permit.token || !permit.token->live.load()) {
    return false;
  }
  auto sit = slots_.find(permit.key.participant_generation);
  if (sit == slots_.end()) return false;
  PermitSlot& slot = sit->second;
  // The number must lie above the last dispatched and not above the last authorized: with marks 5
  // and 8, 6 to 8 may run. Once 8 has run, 6 and 7 are refused, so dispatch must follow the order
  // of authorization.
  if (!slot.input || slot.stream != permit.stream || slot.generation != permit.generation ||
      permit.seq <= slot.dispatched_seq || permit.seq > slot.authorized_seq || !slot.installed ||
      !slot.window.valid_at(now_boot_ms, now_unix_ms)) {
    return false;
  }
  // Marked before the action, so a permit is used up even if the action throws or the check below
  // refuses it.
  slot.dispatched_seq = permit.seq;
  // Asked again because another thread may have revoked the token since the first check. The
  // action then runs without the state's lock.
  if (!permit.token->live.load()) return false;
  action(permit);
  return true;
}

// Does not ask for the input right, so a participant who may only watch counts as live too.
bool ParticipantPermitGate::participant_live(const ParticipantKey& key, std::uint64_t epoch, std::uint64_t now_boot_ms,
                                             std::uint64_t now_unix_ms) const {
  if (failed_ || epoch == 0 || epoch != epoch_ || !ours(key)) return false;
  auto sit = slots_.find(key.participant_generation);
  if (sit == slots_.end()) return false;
  const PermitSlot& slot = sit->second;
  if (!slot.installed || slot.stream == 0 || !slot.window.valid_at(now_boot_ms, now_unix_ms)) return false;
  auto& rs = *revoker_.state_;
  std::lock_guard lock(rs.mutex);
  if (rs.poisoned || rs.epoch != epoch) return false;
  auto tit = rs.tokens.find(key.participant_generation);
  return tit != rs.tokens.end() && !tit->second.revoked && tit->second.stream == slot.stream &&
         tit->second.token->live.load();
}

// Clearing installed makes each lapse show up once; a second call reports the stream again only if
// it was installed anew and lapsed. The slot itself stays, so a later install can succeed.
std::vector<StreamKey> ParticipantPermitGate::expired_current_streams(std::uint64_t now_boot_ms,
                                                                      std::uint64_t now_unix_ms) {
  std::vector<StreamKey> out;
  auto& rs = *revoker_.state_;
  std::lock_guard lock(rs.mutex);
  if (rs.poisoned) {
    failed_ = true;
    return out;
  }
  for (auto& [p, slot] : slots_) {
    if (!slot.installed || slot.window.valid_at(now_boot_ms, now_unix_ms)) continue;
    if (auto tit = rs.tokens.find(p); tit != rs.tokens.end()) tit->second.token->live.store(false);
    slot.installed = false;
    slot.input = false;
    out.push_back(StreamKey{ParticipantKey{machine_, group_, p}, epoch_, slot.stream});
  }
  return out;
}

// The revoker locks the state itself, so it is called before this method takes that lock. Its
// result is ignored because the gate's own slot must be cleared either way.
bool ParticipantPermitGate::revoke(const ParticipantKey& key, std::uint64_t epoch, std::uint64_t stream) {
  if (failed_ || epoch == 0 || epoch != epoch_ || !ours(key)) return false;
  (void)revoker_.revoke(key, epoch, stream);
  const auto p = key.participant_generation;
  // Stream 0 removes the participant altogether. The highest registered generation stays, so the
  // same key cannot register again.
  if (stream == 0) {
    const bool removed = slots_.erase(p) != 0;
    std::lock_guard lock(revoker_.state_->mutex);
    revoker_.state_->tokens.erase(p);
    return removed;
  }
  auto sit = slots_.find(p);
  if (sit == slots_.end() || sit->second.stream != stream) return false;
  PermitSlot& slot = sit->second;
  // The slot survives with a mark: after stream 7 is revoked, 7 stays refused while 8 can be
  // installed.
  slot.revoked_through = std::max(slot.revoked_through, stream);
  slot.installed = false;
  slot.input = false;
  if (slot.generation == kGenMax) {
    failed_ = true;
    return false;
  }
  // Permits issued under the old generation now fail in dispatch as well.
  ++slot.generation;
  return true;
}

std::vector<DisplayedParticipant> ParticipantPermitGate::display_participants(std::uint64_t now_boot_ms,
                                                                              std::uint64_t now_unix_ms) const {
  std::vector<DisplayedParticipant> out;
  if (failed_ || epoch_ == 0) return out;
  auto& rs = *revoker_.state_;
  std::lock_guard lock(rs.mutex);
  if (rs.poisoned || rs.epoch != epoch_) return out;
  for (const auto& [p, slot] : slots_) {
    auto tit = rs.tokens.find(p);
    if (tit == rs.tokens.end() || tit->second.revoked) continue;
    // Both revocation marks are compared, since the revoker's copy can be ahead of the gate's.
    if (slot.stream == 0 || slot.stream != tit->second.stream || slot.stream <= slot.revoked_through ||
        slot.stream <= tit->second.revoked_through) {
      continue;
    }
    if (!slot.installed || !slot.window.valid_at(now_boot_ms, now_unix_ms)) continue;
    out.push_back(DisplayedParticipant{ParticipantKey{machine_, group_, p}, epoch_});
  }
  return out;
}

}  // namespace qz_stream::persistent_worker_permits
