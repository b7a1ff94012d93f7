#include "client/session/control.hpp"

#include <algorithm>

#include "base/error.hpp"

namespace qz_stream::client_control {

ControlFrame encode_chunk(std::span<const qz_proto::control::ControlMsg> items) {
  std::vector<std::uint8_t> batch;
  qz_proto::control::encode_batch(items, batch);
  if (batch.size() >= 65536) qz_base::fail("control batch is too large: {} bytes", batch.size());
  ControlFrame frame;
  frame.reserve(2 + batch.size());
  frame.push_back(static_cast<std::uint8_t>(batch.size() >> 8));
  frame.push_back(static_cast<std::uint8_t>(batch.size()));
  frame.insert(frame.end(), batch.begin(), batch.end());
  return frame;
}

std::vector<ControlFrame> encode_frames(std::span<const qz_proto::control::ControlMsg> items) {
  if (items.empty()) qz_base::fail("empty control batch");
  if (items.size() > kMaxItems) {
    qz_base::fail("control batch has too many messages: {} (maximum {})", items.size(), kMaxItems);
  }
  std::vector<ControlFrame> frames;
  for (std::size_t at = 0; at < items.size(); at += kMaxItemsPerBatch) {
    std::size_t n = std::min(kMaxItemsPerBatch, items.size() - at);
    frames.push_back(encode_chunk(items.subspan(at, n)));
  }
  return frames;
}

}  // namespace qz_stream::client_control
