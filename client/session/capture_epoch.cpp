#include "client/session/capture_epoch.hpp"

#include <fmt/core.h>

#include "base/error.hpp"
#include "base/log.hpp"

namespace qz_client::linux {

namespace de = qz_proto::desktop_epoch;
namespace pc = qz_proto::control;

void ViewerCaptureEpoch::revoke(std::uint64_t gen) {
  if (generation != gen) return;
  mode = CaptureMode::None;
  ack_queued = false;
  frame_floor = 0;
  writer.reset();
}

linux_decode::Identity ViewerCaptureEpoch::identity() const {
  linux_decode::Identity id;
  id.generation = generation;
  if (mode == CaptureMode::Plain) {
    id.phase = linux_decode::Phase::Pending;
  } else if (mode == CaptureMode::Epoch) {
    id.epoch = epoch;
    id.floor = frame_floor;
    id.phase = state == EpochState::Pending ? linux_decode::Phase::Pending : linux_decode::Phase::Ready;
  }
  return id;
}

ViewerCaptureEpoch::Unwrapped ViewerCaptureEpoch::unwrap_frame(std::uint64_t gen, std::vector<std::uint8_t>& bytes,
                                                               std::uint64_t frame_index) {
  const bool wrapped = bytes.size() >= 4 && bytes[0] == 'Q' && bytes[1] == 'Z' && bytes[2] == 'E' && bytes[3] == 'M';
  if (wrapped) {
    auto decoded = de::EpochMediaFrame::decode(bytes);
    const auto* frame = std::get_if<de::EpochMediaFrame>(&decoded);
    if (frame == nullptr) return {};
    if (mode != CaptureMode::Epoch || generation != gen || frame_floor == 0 || frame_index < frame_floor ||
        frame->epoch != epoch) {
      return {};
    }
    const std::uint64_t e = frame->epoch;
    std::vector<std::uint8_t> payload(frame->payload.begin(), frame->payload.end());
    bytes = std::move(payload);
    return {true, e};
  }
  if (mode == CaptureMode::Plain && generation == gen) return {true, 0};
  return {};
}

void ViewerCaptureEpoch::presented(std::uint64_t gen, std::uint64_t shown_epoch, std::uint64_t frame) {
  if (mode != CaptureMode::Epoch || generation != gen || frame_floor == 0 || frame < frame_floor ||
      shown_epoch != epoch || (state != EpochState::Ready && state != EpochState::Acknowledged) ||
      frame < epoch_floor || frame <= last_presented) {
    return;
  }
  last_presented = frame;
  if (state == EpochState::Acknowledged || ack_queued) return;
  if (!writer) qz_base::fail("capture control writer missing");
  if (!writer->try_send(pc::CaptureEpochAck{epoch, frame_floor}).sent()) qz_base::fail("capture ACK queue unavailable");
  ack_queued = true;
  qz_base::log::warn("capture first present: generation={} epoch={} frame={} floor={}",
                     static_cast<unsigned long long>(gen), static_cast<unsigned long long>(epoch),
                     static_cast<unsigned long long>(frame), static_cast<unsigned long long>(frame_floor));
}

std::string_view to_string(EpochError error) {
  switch (error) {
    case EpochError::InvalidEpoch: return "InvalidEpoch";
    case EpochError::StaleEpoch: return "StaleEpoch";
    case EpochError::WrongPhase: return "WrongPhase";
    case EpochError::InvalidFrameFloor: return "InvalidFrameFloor";
    case EpochError::PlainMode: return "PlainMode";
    case EpochError::Fence: return "Fence";
    case EpochError::Queue: return "Queue";
  }
  return "Unknown";
}

std::optional<EpochError> ViewerCaptureEpoch::apply(const de::HostCaptureEpoch& record,
                                                    qz_stream::input_dispatch::InputDispatcher& input,
                                                    std::uint64_t gen) {
  if (mode == CaptureMode::Plain) return EpochError::PlainMode;
  const std::uint64_t e = record.epoch;
  if (record.phase == pc::CaptureEpochPhase::Pending) {
    if (record.frame_floor != 0) return EpochError::InvalidFrameFloor;
    if (e == 0) return EpochError::InvalidEpoch;
    if (e <= epoch) return EpochError::StaleEpoch;
    epoch = e;
    state = EpochState::Pending;
    epoch_floor = 0;
    mode = CaptureMode::Epoch;
    ack_queued = false;
    frame_floor = 0;
    try {
      input.fence_capture_epoch(gen, e);
    } catch (const qz_base::Error&) {
      return EpochError::Fence;
    }
    return std::nullopt;
  }
  const std::uint64_t floor = record.frame_floor;
  if (e == 0 || e != epoch) return EpochError::StaleEpoch;
  if (state != EpochState::Pending) return EpochError::WrongPhase;
  if (floor == 0 || floor <= last_presented) return EpochError::InvalidFrameFloor;
  epoch_floor = floor;
  state = EpochState::Ready;
  mode = CaptureMode::Epoch;
  frame_floor = floor;
  if (!writer || !writer->try_send(pc::KeyframeRequest{}).sent()) return EpochError::Queue;
  return std::nullopt;
}

std::vector<HostRecord> HostRecordReader::feed(std::span<const std::uint8_t> bytes) {
  std::vector<HostRecord> out;
  if (stopped_) return out;
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  std::size_t pos = 0;
  auto bad = [&](std::string why) {
    out.emplace_back(host_record::Bad{std::move(why)});
    stopped_ = true;
    pending_.clear();
  };
  while (pending_.size() - pos >= 2) {
    const std::span<const std::uint8_t> rest(pending_.data() + pos, pending_.size() - pos);
    if (rest[0] != 'Z') {
      bad("unknown host record");
      return out;
    }
    const char kind = static_cast<char>(rest[1]);
    if (kind == 'E') {
      if (rest.size() < 20) break;
      auto rec = de::HostCaptureEpoch::parse(rest.first(20));
      if (!rec) {
        bad("invalid capture epoch record");
        return out;
      }
      out.emplace_back(host_record::Epoch{*rec});
      pos += 20;
    } else if (kind == 'G') {
      if (rest.size() < pc::HostGeometry::kHeadLen) break;
      auto head = pc::HostGeometry::parse(rest.first(pc::HostGeometry::kHeadLen));
      if (!head) {
        bad("invalid geometry record");
        return out;
      }
      const std::size_t len = pc::HostGeometry::record_len(rest.first(pc::HostGeometry::kHeadLen));
      if (rest.size() < len) break;
      if (!pc::HostGeometry::fill_sizes(*head, rest.subspan(pc::HostGeometry::kHeadLen, len - pc::HostGeometry::kHeadLen))) {
        bad("invalid geometry displays");
        return out;
      }
      out.emplace_back(host_record::Geometry{std::move(*head)});
      pos += len;
    } else if (kind == 'I') {
      if (rest.size() < 4) break;
      if (rest[2] != 1 || rest[3] > 64) {
        bad("invalid identity record");
        return out;
      }
      const std::size_t len = 4 + std::size_t{rest[3]};
      if (rest.size() < len) break;
      out.emplace_back(host_record::Identity{});
      pos += len;
    } else if (kind == 'S') {
      if (rest.size() < 4) break;
      std::size_t len = 0;
      if (rest[2] == 1 && (rest[3] == 0 || rest[3] == 36)) len = pc::HostLinkStats::kLegacyLen;
      if (rest[2] == 1 && rest[3] == 48) len = pc::HostLinkStats::kFullLen;
      if (len == 0) {
        bad("invalid link statistics record");
        return out;
      }
      if (rest.size() < len) break;
      auto stats = pc::HostLinkStats::parse(rest.first(len));
      if (!stats) {
        bad("invalid link statistics record");
        return out;
      }
      out.emplace_back(host_record::LinkStats{*stats});
      pos += len;
    } else {
      bad("unknown host record");
      return out;
    }
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
  return out;
}

bool reset_assembler_for_epoch(std::unique_ptr<qz_proto::assembler::Assembler>& assembler, std::uint64_t old_epoch,
                               std::uint64_t new_epoch) {
  if (old_epoch == new_epoch) return false;
  assembler = std::make_unique<qz_proto::assembler::Assembler>(8);
  return true;
}

}  // namespace qz_client::linux
