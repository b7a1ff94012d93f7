/*
 * Folds the viewers' decode reports into one acknowledgement, stopping at the first viewer still
 * behind.
 */
#include "host/managed/decoded_ack.hpp"

#include <algorithm>
#include <mutex>

namespace qz_stream::managed_session {

std::pair<bool, std::uint64_t> shared_decoded_ack(std::span<const std::shared_ptr<qz_host::linux::Feedback>> participants,
                                                  std::uint64_t threshold) {
  // Without this, an empty list would skip the loop and acknowledge frame UINT64_MAX.
  if (participants.empty()) return {false, 0};
  std::uint64_t smallest = UINT64_MAX;
  for (const auto& p : participants) {
    std::optional<std::uint64_t> decoded;
    {
      std::lock_guard lock(p->mutex);
      decoded = p->highest_decoded;
    }
    // At threshold 10, reports of 12 and 11 give (true, 11); 12 and 9 give (false, 0).
    if (!decoded || *decoded < threshold) return {false, 0};
    smallest = std::min(smallest, *decoded);
  }
  return {true, smallest};
}

}  // namespace qz_stream::managed_session
