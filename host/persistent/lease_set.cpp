/*
 * Keeps one group's participants in a State that copies of the handle share, guarded by its mutex.
 * A join proves the lease view, prunes dead entries, checks the group's limits and replay sets,
 * and stores the view under a fresh generation. Later queries find the entry by its key and ask
 * the stored view for a new proof, so an answer reflects the lease at that moment and not at the
 * join. Entries leave through remove, close or a prune, and a set that loses its last entry stays
 * closed. An exception that escapes the pruning or storing part of a join poisons the set, after
 * which joins throw and queries answer as if nobody were there.
 */
#include "host/persistent/lease_set.hpp"

#include <array>
#include <limits>

#include "base/error.hpp"
#include "base/parse.hpp"
#include "base/secret.hpp"

namespace qz_stream::persistent_authorization {

namespace {

// Turns a managed lease's proof into the common form, with owner naming the role the caller
// expects. The role is read from the lease's current identity on each call, so a view stops
// proving as soon as its lease no longer fits. Clipboard needs both the owner role and the lease's
// own flag.
ParticipantLeaseProof managed_proof(const managed_session::ManagedLeaseView& lease, bool owner) {
  const managed_session::LiveLeaseProof managed = lease.live_proof();
  const managed_session::LeaseIdentity& id = *managed.identity;
  // The comparison works both ways: an owner lease inside a control view is refused just like a
  // control lease inside an owner view.
  if (id.team_owner != owner || id.permission != "control") {
    qz_base::fail("{}", owner ? "owner control lease required" : "non-owner managed control lease required");
  }
  return ParticipantLeaseProof{
      .session_id = id.session_id,
      .workspace_id = id.workspace_id,
      .host_id = id.host_id,
      .channel_binding = id.channel_binding,
      .user_id = id.user_id,
      .clipboard = owner && id.clipboard,
      .kind = static_cast<std::uint8_t>(owner ? 0 : 1),
      .remaining = managed.remaining,
      .expires_at_ms = managed.expires_at,
  };
}

// Every pair ever used for a set in this process; a pair names one group only.
std::mutex used_scopes_mutex;
// Callers hold used_scopes_mutex while using the reference. Nothing erases pairs, so one stays
// used after its set has closed.
std::set<std::pair<std::uint64_t, std::uint64_t>>& used_scopes() {
  static std::set<std::pair<std::uint64_t, std::uint64_t>> pairs;
  return pairs;
}

// Only qz_base::Error counts as a dead lease. Anything else, such as a failed allocation, passes
// through, so that a passing local failure does not remove a participant.
bool live(const ParticipantLeaseView& view) {
  try {
    (void)view.live_proof();
    return true;
  } catch (const qz_base::Error&) {
    return false;
  }
}

}  // namespace

// ----- participant views

ParticipantLeaseView ParticipantLeaseView::managed_control(managed_session::ManagedLeaseView lease) {
  (void)managed_proof(lease, false);
  // The proof above only decides whether the view may exist. Its result is dropped because
  // live_proof asks the lease again at each use.
  return {TeamControl{std::move(lease)}};
}

// The variant's alternative decides the kind: 0 and 1 come from managed_proof, 2 from the attended
// branch, which carries no user id and never grants the clipboard.
ParticipantLeaseProof ParticipantLeaseView::live_proof() const {
  if (auto* owner = std::get_if<TeamOwner>(&v_)) return managed_proof(owner->lease, true);
  if (auto* control = std::get_if<TeamControl>(&v_)) return managed_proof(control->lease, false);
  auto attended = std::get<Attended>(v_).view.live_proof();
  return ParticipantLeaseProof{
      .session_id = std::move(attended.identifier),
      .workspace_id = std::move(attended.workspace_scope),
      .host_id = std::move(attended.host_scope),
      .channel_binding = std::move(attended.channel_binding),
      .user_id = std::nullopt,
      .clipboard = false,
      .kind = 2,
      .remaining = attended.remaining,
      .expires_at_ms = attended.expires_at_ms,
  };
}

bool ParticipantLeaseView::control_matches(std::string_view session_id,
                                           std::span<const std::uint8_t, 32> binding) const {
  // Asked for every frame of every participant: the binding's text is built on the stack and a
  // Team lease's identity is read in place, so the check allocates nothing.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::array<char, 64> hex{};
  // Two digits per byte, high half first: 0xa7 at index 3 writes 'a' to hex[6] and '7' to hex[7].
  // The 32 bytes fill all 64 places with no terminator, hence the explicit size below.
  for (std::size_t i = 0; i < binding.size(); ++i) {
    hex[2 * i] = kDigits[binding[i] >> 4];
    hex[2 * i + 1] = kDigits[binding[i] & 0x0f];
  }
  const std::string_view binding_hex(hex.data(), hex.size());
  if (const auto* owner = std::get_if<TeamOwner>(&v_)) return owner->lease.owner_control_matches(session_id, binding);
  try {
    if (const auto* control = std::get_if<TeamControl>(&v_)) {
      const auto managed = control->lease.live_proof();
      const auto& id = *managed.identity;
      if (id.team_owner || id.permission != "control") return false;
      return qz_base::constant_time_equal(id.session_id, session_id) &&
             qz_base::constant_time_equal(id.channel_binding, binding_hex);
    }
    // Only attended views get this far, since both Team kinds returned above.
    auto proof = live_proof();
    return qz_base::constant_time_equal(proof.session_id, session_id) &&
           qz_base::constant_time_equal(proof.channel_binding, binding_hex);
  } catch (const qz_base::Error&) {
    return false;
  }
}

// A lease that fails its proof answers false here instead of throwing.
bool ParticipantLeaseView::is_live_team_owner() const {
  try {
    return live_proof().kind == 0;
  } catch (const qz_base::Error&) {
    return false;
  }
}

// ----- the set

OwnerLeaseSetView OwnerLeaseSetView::new_empty(std::uint64_t machine_generation, std::uint64_t group_generation) {
  if (machine_generation == 0 || group_generation == 0) qz_base::fail("invalid owner group generation");
  {
    std::lock_guard lock(used_scopes_mutex);
    // The pair is claimed in the same step that tests it, so two threads cannot both get it. After
    // (5, 1) a second (5, 1) fails, while (5, 2) is still free.
    if (!used_scopes().emplace(machine_generation, group_generation).second) {
      qz_base::fail("owner group generation reused");
    }
  }
  auto state = std::make_shared<State>();
  state->machine_generation = machine_generation;
  state->group_generation = group_generation;
  return OwnerLeaseSetView(std::move(state));
}

// A closed set still answers; only a poisoned one throws.
std::pair<std::uint64_t, std::uint64_t> OwnerLeaseSetView::generations() const {
  std::lock_guard lock(state_->mutex);
  if (state_->poisoned) qz_base::fail("owner group state poisoned");
  return {state_->machine_generation, state_->group_generation};
}

// The caller holds the mutex. Returns the keys of the entries it dropped, in ascending generation.
std::vector<ParticipantKey> OwnerLeaseSetView::prune_locked(State& s) {
  std::vector<ParticipantKey> removed;
  for (auto it = s.participants.begin(); it != s.participants.end();) {
    if (live(it->second.view)) {
      ++it;
      continue;
    }
    removed.push_back({s.machine_generation, s.group_generation, it->first});
    it = s.participants.erase(it);
  }
  // Closes only when this pass removed the last entry. A new set is empty too, and must stay open
  // for its first join.
  if (!removed.empty() && s.participants.empty()) s.closed = true;
  return removed;
}

ParticipantKey OwnerLeaseSetView::join(const ParticipantLeaseView& view_in) {
  ParticipantLeaseView view = view_in;
  // Proved before the lock is taken, so a dead lease fails without touching the set.
  auto proof = view.live_proof();
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.poisoned) qz_base::fail("owner group state poisoned");
  if (s.closed) qz_base::fail("owner group closed");
  try {
    (void)prune_locked(s);
  } catch (...) {
    s.poisoned = true;
    throw;
  }
  // Asked again because the prune may just have closed the set: if its one participant had died,
  // this join is refused and does not revive the group.
  if (s.closed) qz_base::fail("owner group closed");
  // Counted after the prune, so dead participants take no place; with 20 live ones the next join
  // fails.
  if (s.participants.size() >= kMaxParticipants) qz_base::fail("owner group full");
  if (s.scope_workspace && s.scope_host &&
      (proof.workspace_id != *s.scope_workspace || proof.host_id != *s.scope_host)) {
    qz_base::fail("owner lease outside group scope");
  }
  // The seen sets never shrink, so a session or binding stays refused after its participant has
  // left.
  if (s.seen_sessions.contains(proof.session_id)) qz_base::fail("owner session replay");
  if (s.seen_bindings.contains(proof.channel_binding)) qz_base::fail("owner binding replay");
  // Only a liveness re-check: what is stored comes from the first proof.
  (void)view.live_proof();
  if (s.next_participant == std::numeric_limits<std::uint64_t>::max()) {
    qz_base::fail("owner participant generation exhausted");
  }
  // The first participant gets 1, so generation 0 names nobody. The counter moves only after the
  // entry is stored, and a refused join uses up no number.
  const std::uint64_t generation = s.next_participant + 1;
  try {
    if (!s.scope_workspace) s.scope_workspace = proof.workspace_id;
    if (!s.scope_host) s.scope_host = proof.host_id;
    s.seen_sessions.insert(proof.session_id);
    s.seen_bindings.insert(proof.channel_binding);
    s.participants.emplace(generation, Entry{proof.session_id, std::move(view)});
  } catch (...) {
    // Half a join (a replay set filled, no entry) must never be mistaken for a consistent set.
    s.poisoned = true;
    throw;
  }
  s.next_participant = generation;
  return {s.machine_generation, s.group_generation, generation};
}

// False for a foreign or unknown key and for a poisoned set, so a second removal of the same key
// is harmless.
bool OwnerLeaseSetView::remove(const ParticipantKey& key) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.poisoned || key.machine_generation != s.machine_generation || key.group_generation != s.group_generation) {
    return false;
  }
  if (s.participants.erase(key.participant_generation) == 0) return false;
  if (s.participants.empty()) s.closed = true;
  return true;
}

std::vector<ParticipantKey> OwnerLeaseSetView::prune_dead() {
  std::lock_guard lock(state_->mutex);
  if (state_->poisoned) return {};
  return prune_locked(*state_);
}

// Clearing the entries also drops the set's copies of their lease views. Closing twice changes
// nothing.
void OwnerLeaseSetView::close() {
  std::lock_guard lock(state_->mutex);
  if (state_->poisoned) return;
  state_->participants.clear();
  state_->closed = true;
}

bool OwnerLeaseSetView::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->poisoned || state_->closed;
}

// The pointer holds only while the caller keeps the mutex, because a removal or prune on another
// thread destroys the entry.
const OwnerLeaseSetView::Entry* OwnerLeaseSetView::entry_locked(const ParticipantKey& key) const {
  const State& s = *state_;
  if (s.poisoned || s.closed || key.machine_generation != s.machine_generation ||
      key.group_generation != s.group_generation) {
    return nullptr;
  }
  auto it = s.participants.find(key.participant_generation);
  return it == s.participants.end() ? nullptr : &it->second;
}

// The set's lock is held across the proof, so a participant removed by another thread is never
// reported live after its removal returned.
std::optional<ParticipantLeaseProof> OwnerLeaseSetView::live_entry_proof(const ParticipantKey& key) const {
  std::lock_guard lock(state_->mutex);
  const Entry* entry = entry_locked(key);
  if (!entry) return std::nullopt;
  // A failed proof leaves the entry in place; removing it is left to the next prune.
  try {
    return entry->view.live_proof();
  } catch (const qz_base::Error&) {
    return std::nullopt;
  }
}

bool OwnerLeaseSetView::matches_binding(const ParticipantKey& key, std::string_view session_id,
                                        std::span<const std::uint8_t, 32> binding) const {
  std::lock_guard lock(state_->mutex);
  const Entry* entry = entry_locked(key);
  // The session must equal the one stored at the join, and the view must then confirm session and
  // binding against the lease as it is now.
  return entry && qz_base::constant_time_equal(entry->session_id, session_id) &&
         entry->view.control_matches(session_id, binding);
}

std::optional<ParticipantAccess> OwnerLeaseSetView::participant_access(const ParticipantKey& key, bool input,
                                                                       bool clipboard) const {
  auto proof = live_entry_proof(key);
  if (!proof) return std::nullopt;
  // Input is passed on as requested for a live participant, while clipboard also needs the proof's
  // consent: a control lease asked for both gets input only.
  return ParticipantAccess{input, clipboard && proof->clipboard};
}

std::optional<ParticipantRemaining> OwnerLeaseSetView::participant_remaining(const ParticipantKey& key) const {
  auto proof = live_entry_proof(key);
  if (!proof) return std::nullopt;
  return ParticipantRemaining{key, proof->remaining, proof->expires_at_ms};
}

std::uint8_t OwnerLeaseSetView::participant_ui_purpose(const ParticipantKey& key) const {
  auto proof = live_entry_proof(key);
  if (!proof) return kPurposeNone;
  // Kinds and purpose bytes are numbered differently: kind 0 gives 1, kind 1 gives 3 and kind 2
  // gives 2.
  switch (proof->kind) {
    case 0: return kPurposeOwner;
    case 1: return kPurposeControl;
    default: return kPurposeAttended;
  }
}

bool OwnerLeaseSetView::participant_tools_allowed(const ParticipantKey& key) const {
  auto proof = live_entry_proof(key);
  return proof && proof->kind == 0;
}

// Takes the maximum, so the group is measured by its longest lease: with 30 and 90 seconds left it
// reports the 90.
std::optional<ParticipantRemaining> OwnerLeaseSetView::remaining() const {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.poisoned) return std::nullopt;
  (void)prune_locked(s);
  if (s.closed) return std::nullopt;
  std::optional<ParticipantRemaining> best;
  // Strictly greater only: on a tie the earlier participant stays.
  for (const auto& [generation, entry] : s.participants) {
    // A lease can end between the prune and this proof. Its entry is then skipped, and the result
    // may be none although the set is still open.
    try {
      auto proof = entry.view.live_proof();
      if (!best || proof.remaining > best->remaining) {
        best = ParticipantRemaining{{s.machine_generation, s.group_generation, generation}, proof.remaining,
                                    proof.expires_at_ms};
      }
    } catch (const qz_base::Error&) {
    }
  }
  return best;
}

}  // namespace qz_stream::persistent_authorization
