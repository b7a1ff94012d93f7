// The frame payload: one encoded access unit with its key flag and an optional decoder
// configuration. It is what the encode loop hands to each viewer's sender, what session workers
// pass to their broker, and what the viewer decodes after reassembly.
//
//   0      key flag (readers use bit 0)
//   1..2   u16 LE configuration length C (0: none)
//   3..    C bytes of configuration: codec id, chroma id, NAL length size, then the video,
//          sequence and picture parameter sets, each behind a u16 LE length
//   3+C..  the access unit, possibly empty
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qz_proto::frame_payload {

// Codec id 3 with chroma id 3 marks the lossless BGRA still frame; no compressed stream has it.
inline constexpr std::uint8_t kLosslessCodec = 3;
inline constexpr std::uint8_t kLosslessChroma = 3;

struct ConfigBytes {
  std::vector<std::uint8_t> vps;
  std::vector<std::uint8_t> sps;
  std::vector<std::uint8_t> pps;
  std::uint8_t codec = 0;
  std::uint8_t chroma = 0;
  std::uint8_t nal_length_size = 4;
  friend bool operator==(const ConfigBytes&, const ConfigBytes&) = default;
};

// A parsed payload. `access_unit` views the buffer that was parsed.
struct FramePayload {
  std::optional<ConfigBytes> config;
  std::span<const std::uint8_t> access_unit;
  bool keyframe = false;
};

// Callers keep each parameter set and the whole configuration within 65535 bytes (the session
// worker refuses larger ones before this is reached).
std::vector<std::uint8_t> encode(std::uint8_t key_flag, const std::optional<ConfigBytes>& config,
                                 std::span<const std::uint8_t> access_unit);

// Nullopt when the payload is shorter than 3 bytes or its configuration does not fit in order
// within C bytes. Bytes of the configuration after the third set are ignored.
std::optional<FramePayload> parse(std::span<const std::uint8_t> payload);

}  // namespace qz_proto::frame_payload
