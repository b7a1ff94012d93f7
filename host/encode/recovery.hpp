// Spacing of recovery key frames: a key frame asked for by a viewer or a loss repair waits until
// 200 ms have passed since the last one, so a burst of requests yields one key frame.
#pragma once

#include <chrono>
#include <optional>

#include "base/clock.hpp"

namespace qz_stream {

class RecoveryIdrLimiter {
 public:
  static constexpr std::chrono::milliseconds kSpacing{200};

  // True when no key frame was sent yet or 200 ms have passed (an earlier `now` counts as 0 ms).
  bool ready(qz_base::Instant now) const { return !last_ || (now > *last_ && now - *last_ >= kSpacing); }
  // Grants a pending request once ready and clears it; otherwise leaves it pending.
  bool take_ready_request(bool& pending, qz_base::Instant now) const {
    if (!pending || !ready(now)) return false;
    pending = false;
    return true;
  }
  void key_sent(qz_base::Instant now) { last_ = now; }
  std::optional<qz_base::Instant> last() const { return last_; }

 private:
  std::optional<qz_base::Instant> last_;
};

}  // namespace qz_stream
