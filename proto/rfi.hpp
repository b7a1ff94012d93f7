// Reference-frame recovery for one encoded stream: when a viewer loses a frame, repair from a
// long-term reference it is known to hold ("recover") while that reference is recent enough,
// otherwise with a key frame. Frame numbers are the session's 64-bit counter; they only grow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace qz_proto::rfi {

struct RecoverNone {
  friend bool operator==(const RecoverNone&, const RecoverNone&) = default;
};
// Predict from an acknowledged long-term reference; frames first_lost..last_sent are not to be
// referenced.
struct Recover {
  std::uint64_t first_lost = 0;
  std::uint64_t last_sent = 0;
  friend bool operator==(const Recover&, const Recover&) = default;
};
struct Idr {
  friend bool operator==(const Idr&, const Idr&) = default;
};
using RecoveryDecision = std::variant<RecoverNone, Recover, Idr>;

class HostFrameTracker {
 public:
  // A window of 0 is taken as 1; the encode loop uses 16.
  explicit HostFrameTracker(std::uint64_t window);

  void on_sent(std::uint64_t frame);
  void on_ack(std::uint64_t frame);
  void on_loss(std::uint64_t frame);
  // Stops the program with "recovery frame must follow emitted frames" once the counter is spent.
  RecoveryDecision decide();

  std::optional<std::uint64_t> last_acked() const { return last_acked_; }
  std::optional<std::uint64_t> pending_loss() const { return pending_loss_; }
  std::optional<std::uint64_t> recovery_from() const { return recovery_from_; }
  std::uint64_t repaired_through() const { return repaired_through_; }
  std::uint64_t recoveries() const { return recoveries_; }
  std::uint64_t idrs() const { return idrs_; }

 private:
  std::optional<std::uint64_t> last_acked_;
  std::optional<std::uint64_t> pending_loss_;
  std::optional<std::uint64_t> recovery_from_;
  std::uint64_t last_sent_ = 0;
  std::uint64_t repaired_through_ = 0;
  std::uint64_t window_;
  std::uint64_t recoveries_ = 0;
  std::uint64_t idrs_ = 0;
};

// Which frames sit in the encoder's long-term-reference slots (round robin).
class LtrSlots {
 public:
  explicit LtrSlots(std::size_t count);  // 0 is taken as 1
  std::size_t mark(std::uint64_t frame);
  // Mask 1 << index of the slot with the greatest frame at most `acked` (lowest index on ties).
  std::optional<std::uint32_t> best_acked(std::optional<std::uint64_t> acked) const;

 private:
  std::vector<std::optional<std::uint64_t>> slots_;
  std::size_t next_ = 0;
};

}  // namespace qz_proto::rfi
