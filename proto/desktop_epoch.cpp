#include "proto/desktop_epoch.hpp"

#include <cstring>

#include "proto/input.hpp"
#include "proto/wire.hpp"

namespace qz_proto::desktop_epoch {

using namespace qz_proto::wire;

namespace {
bool floor_fits(CaptureEpochPhase phase, std::uint64_t floor) {
  return (floor != 0) == (phase == CaptureEpochPhase::Ready);
}
constexpr std::uint8_t kMediaMagic[4] = {'Q', 'Z', 'E', 'M'};
}  // namespace

std::optional<Bytes> HostCaptureEpoch::encode() const {
  auto p = static_cast<std::uint8_t>(phase);
  if (epoch == 0 || p > 1 || !floor_fits(phase, frame_floor)) return std::nullopt;
  Bytes out;
  out.reserve(20);
  put_le(out, kEpochMagic);
  out.push_back(1);
  out.push_back(p);
  put_le(out, epoch);
  put_le(out, frame_floor);
  return out;
}

std::optional<HostCaptureEpoch> HostCaptureEpoch::parse(ByteView b) {
  if (b.size() != 20 || get_le<std::uint16_t>(b, 0) != kEpochMagic || b[2] != 1 || b[3] > 1) return std::nullopt;
  HostCaptureEpoch e{get_le<std::uint64_t>(b, 4), static_cast<CaptureEpochPhase>(b[3]), get_le<std::uint64_t>(b, 12)};
  if (e.epoch == 0 || !floor_fits(e.phase, e.frame_floor)) return std::nullopt;
  return e;
}

std::variant<Bytes, EpochFrameError> EpochMediaFrame::encode(std::uint64_t epoch, ByteView payload) {
  if (epoch == 0 || payload.size() < 3) return EpochFrameError::Invalid;
  if (payload.size() > kMaxEpochPayload) return EpochFrameError::TooLarge;
  Bytes out;
  out.reserve(17 + payload.size());
  out.insert(out.end(), std::begin(kMediaMagic), std::end(kMediaMagic));
  out.push_back(1);
  put_le(out, epoch);
  put_le(out, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::variant<EpochMediaFrame, EpochFrameError> EpochMediaFrame::decode(ByteView b) {
  if (b.size() < 17 || std::memcmp(b.data(), kMediaMagic, 4) != 0 || b[4] != 1) return EpochFrameError::Invalid;
  std::uint64_t epoch = get_le<std::uint64_t>(b, 5);
  std::uint32_t len = get_le<std::uint32_t>(b, 13);
  if (len > kMaxEpochPayload) return EpochFrameError::TooLarge;
  if (epoch == 0 || len < 3 || b.size() != 17 + std::size_t{len}) return EpochFrameError::Invalid;
  return EpochMediaFrame{epoch, b.subspan(17)};
}

std::variant<EpochInputBatch, EpochBatchError> EpochInputBatch::decode(ByteView b) {
  if (b.size() < 21 || get_le<std::uint16_t>(b, 0) != kEpochMagic || b[2] != 1) return EpochBatchError::Invalid;
  const std::size_t len = get_le<std::uint16_t>(b, 19);
  if (len > kMaxEpochInputBatch) return EpochBatchError::TooLarge;
  if (b.size() != 21 + len || b.size() < 25) return EpochBatchError::Invalid;
  EpochInputBatch out{b.subspan(21), get_le<std::uint64_t>(b, 3), get_le<std::uint64_t>(b, 11)};
  if (!out.well_formed()) return EpochBatchError::Invalid;
  return out;
}

bool EpochInputBatch::well_formed() const {
  if (epoch == 0 || last_sequence == 0) return false;
  const ByteView inner = batch;
  if (inner.size() < 4 || get_le<std::uint16_t>(inner, 0) != input::kBatchMagic || inner[2] != 0 || inner[3] == 0) {
    return false;
  }
  // The items must fill the batch exactly: the plain reader ignores trailing bytes, this one
  // does not, so nothing rides along unseen after the counted items.
  std::size_t at = 4;
  for (std::size_t i = 0; i < inner[3]; ++i) {
    if (inner.size() - at < 2) return false;
    const std::size_t item_end = at + 2 + inner[at + 1];
    if (item_end > inner.size()) return false;
    at = item_end;
  }
  return at == inner.size() && input::decode_batch(inner).has_value();
}

std::optional<EpochBatchError> EpochInputBatch::encode(Bytes& out) const {
  if (batch.size() > kMaxEpochInputBatch) return EpochBatchError::TooLarge;
  if (!well_formed()) return EpochBatchError::Invalid;
  out.clear();
  out.reserve(21 + batch.size());
  put_le(out, kEpochMagic);
  out.push_back(1);
  put_le(out, epoch);
  put_le(out, last_sequence);
  put_le(out, static_cast<std::uint16_t>(batch.size()));
  out.insert(out.end(), batch.begin(), batch.end());
  return std::nullopt;
}

}  // namespace qz_proto::desktop_epoch
