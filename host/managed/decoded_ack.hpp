// With several viewers on one encoder, a frame counts as decoded only when every viewer has
// decoded it: the encoder's reference-frame tracker is told of the smallest acknowledgement, and
// only when all viewers have reached the threshold.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "host/encode/loop.hpp"

namespace qz_stream::managed_session {

// (true, smallest) when every participant has reported a decoded frame at or above
// `threshold`; (false, 0) otherwise, also for no participants. Each lock is held only to read.
std::pair<bool, std::uint64_t> shared_decoded_ack(std::span<const std::shared_ptr<qz_host::linux::Feedback>> participants,
                                                  std::uint64_t threshold);

}  // namespace qz_stream::managed_session
