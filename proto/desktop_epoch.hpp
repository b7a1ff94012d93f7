// Capture-epoch records of the persistent host.
//
//   HostCaptureEpoch (control stream, 20 bytes): "ZE" v1, phase, u64 epoch, u64 frame floor
//   EpochMediaFrame  (around a frame payload):    "QZEM" v1, u64 epoch, u32 length, payload
//   EpochInputBatch  (viewer to host, input):     "ZE" v1, u64 epoch, u64 last sequence,
//                                                 u16 length, one input batch
//
// The viewer starts a new assembler for each capture epoch and keeps only frames of its current
// epoch. The epoch input batch shares the "ZE" magic in the other direction.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "proto/control.hpp"

namespace qz_proto::desktop_epoch {

using control::CaptureEpochPhase;

inline constexpr std::uint16_t kEpochMagic = 0x455A;
inline constexpr std::size_t kMaxEpochPayload = 8'388'608;

struct HostCaptureEpoch {
  std::uint64_t epoch = 0;  // nonzero
  CaptureEpochPhase phase = CaptureEpochPhase::Pending;
  std::uint64_t frame_floor = 0;  // nonzero exactly when Ready

  // Nullopt for epoch 0 or a floor that does not fit the phase.
  std::optional<std::vector<std::uint8_t>> encode() const;
  // Exactly 20 bytes, magic, version 1, phase 0 or 1, nonzero epoch, floor agreeing with phase.
  static std::optional<HostCaptureEpoch> parse(std::span<const std::uint8_t> bytes);

  friend bool operator==(const HostCaptureEpoch&, const HostCaptureEpoch&) = default;
};

enum class EpochFrameError { Invalid, TooLarge };

struct EpochMediaFrame {
  std::uint64_t epoch = 0;
  std::span<const std::uint8_t> payload;  // views the decoded buffer

  // Invalid (epoch 0, payload under 3 bytes) is checked before too large (over 8 MiB).
  static std::variant<std::vector<std::uint8_t>, EpochFrameError> encode(std::uint64_t epoch,
                                                                          std::span<const std::uint8_t> payload);
  // Too large when the length field exceeds 8 MiB (even if the input is short); invalid for
  // anything else that is not magic, version 1, nonzero epoch, length at least 3 and a total of
  // exactly 17 + length.
  static std::variant<EpochMediaFrame, EpochFrameError> decode(std::span<const std::uint8_t> bytes);
};

enum class EpochBatchError { Invalid, TooLarge };

inline constexpr std::size_t kMaxEpochInputBatch = 8192;

// One input batch bound to the capture epoch it was made for and the sequence number of its
// last event. The persistent host takes a batch only for its current epoch and only with a
// sequence number above the last one it took.
struct EpochInputBatch {
  std::span<const std::uint8_t> batch;  // views the decoded record
  std::uint64_t epoch = 0;              // nonzero
  std::uint64_t last_sequence = 0;      // nonzero

  // Too large when the declared inner length exceeds 8192 (even if the record is shorter);
  // invalid for anything else that is not magic, version 1, a record of exactly 21 + length
  // bytes holding at least an inner header, nonzero epoch and sequence, and an inner input
  // batch whose counted items fill it exactly and which the input batch reader accepts.
  static std::variant<EpochInputBatch, EpochBatchError> decode(std::span<const std::uint8_t> bytes);

  // Empties `out` and writes the record; the inner batch must hold what decode accepts (too
  // large over 8192 bytes, which is checked first; invalid otherwise). On failure `out` is left
  // as it was.
  std::optional<EpochBatchError> encode(std::vector<std::uint8_t>& out) const;

 private:
  // Nonzero epoch and sequence, and an inner batch of at least one item whose counted items
  // fill it exactly and which the input batch reader accepts.
  bool well_formed() const;
};

}  // namespace qz_proto::desktop_epoch
