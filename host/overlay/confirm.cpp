/*
 * Carries a stop request from question to confirmation, holding it in `pending` and testing it at
 * each step against the caller's snapshot and time. A new question is not ready, and confirm
 * refuses it until that flag is set.
 */
#include "host/overlay/confirm.hpp"

namespace qz_stream::linux_host_wing {

void ConfirmationState::ask_or_cancel(const std::optional<Snapshot>& current, qz_base::Instant now) {
  if (pending) {
    pending.reset();
    return;
  }
  if (!current || !shown || !Snapshot::still_current(*shown, *current)) return;
  pending = PendingConfirmation{std::nullopt, *shown, *shown, now + kConfirmWindow, false};
}

void ConfirmationState::ask_participant(std::size_t index, const std::optional<Snapshot>& current,
                                        qz_base::Instant now) {
  if (pending || !shown) return;
  Snapshot target = *shown;
  if (shown->participants) {
    if (index >= shown->participants->size()) return;
    // The target narrows to one row while `frozen` keeps them all, and both must still hold.
    target.participants = std::vector<ParticipantKey>{(*shown->participants)[index]};
  } else if (index != 0) {
    return;
  }
  if (!current || !Snapshot::still_current(target, *current) || !Snapshot::still_current(*shown, *current)) return;
  pending = PendingConfirmation{index, std::move(target), *shown, now + kConfirmWindow, false};
}

std::optional<Snapshot> ConfirmationState::confirm(const std::optional<Snapshot>& current, qz_base::Instant now) {
  // The deadline itself is too late: asked at 10 s, a question fails at 15 s. A refusal leaves it
  // pending.
  if (!pending || !pending->ready || !current || now >= pending->deadline) return std::nullopt;
  if (!Snapshot::still_current(pending->target, *current) || !Snapshot::still_current(pending->frozen, *current)) {
    return std::nullopt;
  }
  Snapshot target = std::move(pending->target);
  pending.reset();
  return target;
}

void ConfirmationState::expire(const std::optional<Snapshot>& current, qz_base::Instant now) {
  if (!pending) return;
  if (!current || now >= pending->deadline || !Snapshot::still_current(pending->target, *current) ||
      !Snapshot::still_current(pending->frozen, *current)) {
    pending.reset();
  }
}

}  // namespace qz_stream::linux_host_wing
