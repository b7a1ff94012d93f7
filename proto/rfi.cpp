/*
 * Decides when a lost frame needs a repair and from which reference. on_loss records the earliest
 * loss, decide turns it into one outstanding repair, and on_ack closes that repair once a frame at
 * or past it is acknowledged.
 */
#include "proto/rfi.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "base/log.hpp"

namespace qz_proto::rfi {

HostFrameTracker::HostFrameTracker(std::uint64_t window) : window_(window == 0 ? 1 : window) {}

void HostFrameTracker::on_sent(std::uint64_t frame) { last_sent_ = std::max(last_sent_, frame); }

void HostFrameTracker::on_ack(std::uint64_t frame) {
  if (!last_acked_ || *last_acked_ < frame) last_acked_ = frame;
  if (recovery_from_ && frame >= *recovery_from_) {
    repaired_through_ = std::max(repaired_through_, *recovery_from_);
    recovery_from_.reset();
    pending_loss_.reset();
  }
}

void HostFrameTracker::on_loss(std::uint64_t frame) {
  if (frame <= repaired_through_) return;
  if (recovery_from_) {
    if (frame < *recovery_from_) return;  // the repair already covers it
    recovery_from_.reset();               // the repair itself was hit
  }
  pending_loss_ = pending_loss_ ? std::min(*pending_loss_, frame) : frame;
}

RecoveryDecision HostFrameTracker::decide() {
  if (last_sent_ == std::numeric_limits<std::uint64_t>::max()) {
    qz_base::log::warn("recovery frame must follow emitted frames");
    std::abort();
  }
  const std::uint64_t next = last_sent_ + 1;
  if (recovery_from_ || !pending_loss_) return RecoverNone{};
  // Set for both outcomes, so later calls return RecoverNone until the repair is acknowledged or a
  // loss at or after it is reported.
  recovery_from_ = next;
  // With 20 sent, 10 acknowledged, 12 lost and a window of 16, next is 21 and the distance 11, so
  // the result is Recover{12, 20}.
  if (last_acked_ && *last_acked_ < *pending_loss_ && next - *last_acked_ <= window_) {
    ++recoveries_;
    return Recover{*pending_loss_, last_sent_};
  }
  ++idrs_;
  return Idr{};
}

LtrSlots::LtrSlots(std::size_t count) : slots_(count == 0 ? 1 : count) {}

std::size_t LtrSlots::mark(std::uint64_t frame) {
  std::size_t used = next_;
  slots_[used] = frame;
  next_ = (next_ + 1) % slots_.size();
  return used;
}

std::optional<std::uint32_t> LtrSlots::best_acked(std::optional<std::uint64_t> acked) const {
  if (!acked || slots_.empty()) return std::nullopt;
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i] || *slots_[i] > *acked) continue;
    if (!best || *slots_[i] > *slots_[*best]) best = i;
  }
  // The mask has 32 bits, and shifting by 32 or more would be undefined.
  if (!best || *best >= 32) return std::nullopt;
  return std::uint32_t{1} << *best;
}

}  // namespace qz_proto::rfi
