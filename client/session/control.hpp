// The viewer's control batches as stream frames: a u16 big-endian length and one batch.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "proto/control.hpp"

namespace qz_stream::client_control {

using ControlFrame = std::vector<std::uint8_t>;

inline constexpr std::size_t kMaxItemsPerBatch = 255;
inline constexpr std::size_t kMaxItems = 2040;

// One frame for at most 255 items; "control batch is too large: {} bytes" when the batch reaches
// 65,536 bytes. Rule breaks of the batch writer are passed on.
ControlFrame encode_chunk(std::span<const qz_proto::control::ControlMsg> items);

// Runs of at most 255 items, one frame each. "empty control batch" for no items,
// "control batch has too many messages: {} (maximum 2040)" above 2,040.
std::vector<ControlFrame> encode_frames(std::span<const qz_proto::control::ControlMsg> items);

}  // namespace qz_stream::client_control
