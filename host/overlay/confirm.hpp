// The two-step stop: the first press asks, and only a second press after the question was on
// screen ends the participants that were shown when it was asked, within five seconds and only
// while every one of them is still there.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "base/clock.hpp"
#include "host/overlay/snapshot.hpp"

namespace qz_stream::linux_host_wing {

inline constexpr std::chrono::seconds kConfirmWindow{5};

struct PendingConfirmation {
  // None: stop everyone shown; else end the participant of that row.
  std::optional<std::size_t> participant;
  Snapshot target;
  Snapshot frozen;  // the rows as they were when asked, kept on screen while confirming
  qz_base::Instant deadline;
  bool ready = false;  // the question has been drawn
};

class ConfirmationState {
 public:
  std::optional<PendingConfirmation> pending;
  std::optional<Snapshot> shown;  // the snapshot painted last

  // A pending question is cancelled; else a stop of everyone shown is asked.
  void ask_or_cancel(const std::optional<Snapshot>& current, qz_base::Instant now);
  void ask_participant(std::size_t index, const std::optional<Snapshot>& current, qz_base::Instant now);
  // The target to disconnect, once, when the drawn question is confirmed in time and still holds.
  std::optional<Snapshot> confirm(const std::optional<Snapshot>& current, qz_base::Instant now);
  // Drops a question that ran out or no longer matches the session.
  void expire(const std::optional<Snapshot>& current, qz_base::Instant now);
};

}  // namespace qz_stream::linux_host_wing
