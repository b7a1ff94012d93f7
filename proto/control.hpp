// Records of the control stream, both directions.
//
// Host to viewer, back to back without framing, each self-delimiting:
//   HostGeometry  "ZG" v1, four u32 sizes, display index, display count, count x four u16
//   HostIdentity  "ZI" v1, length byte, up to 64 bytes of the host's name
//   HostLinkStats "ZS" v1, length byte (48 full, 36 legacy), statistics
// Viewer to host, each behind a 2-byte big-endian length: the control batch "ZC" v1 with a count
// and that many (type, length, value) items, decoded into ControlMsg.
//
// Where the two sides of a record were described differently, the writer's layout is the one
// both use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace qz_proto::control {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t kGeometryMagic = 0x475A;
inline constexpr std::uint16_t kIdentityMagic = 0x495A;
inline constexpr std::uint16_t kLinkStatsMagic = 0x535A;
inline constexpr std::uint16_t kBatchMagic = 0x435A;

// A geometry whose display list is neither empty nor display_count entries long; refused when
// writing, as the reader refuses it.
class GeometryMismatch : public qz_base::ErrorType<GeometryMismatch> {
 public:
  GeometryMismatch(std::size_t entries, std::uint8_t count);
};

struct HostGeometry {
  std::uint32_t width_px = 0;
  std::uint32_t height_px = 0;
  std::uint32_t width_pt = 0;
  std::uint32_t height_pt = 0;
  std::uint8_t display_index = 0;
  std::uint8_t display_count = 0;
  std::vector<std::array<std::uint16_t, 4>> display_sizes;  // empty, or display_count entries

  static constexpr std::size_t kHeadLen = 21;

  // 21 + 8 x entries bytes. Throws GeometryMismatch when the entries disagree with the count.
  Bytes encode() const;
  // More than 20 bytes, magic, version 1, four nonzero sizes; exactly 21 bytes gives an empty
  // list, otherwise the rest must be 8 x display count.
  static std::optional<HostGeometry> parse(std::span<const std::uint8_t> bytes);
  // The second step of reading: replaces the list when `entries` is exactly 8 x display count.
  static bool fill_sizes(HostGeometry& geometry, std::span<const std::uint8_t> entries);
  // The length of the record whose 21-byte head this is.
  static std::size_t record_len(std::span<const std::uint8_t> head) { return kHeadLen + 8 * std::size_t{head[20]}; }

  friend bool operator==(const HostGeometry&, const HostGeometry&) = default;
};

struct HostIdentity {
  std::string name;
  // 4 + L bytes; L is the name's length cut to 64 bytes (by bytes, not characters).
  Bytes encode() const;
  // Exactly 4 + L bytes with the magic and version 1.
  static std::optional<HostIdentity> parse(std::span<const std::uint8_t> bytes);
};

struct HostLinkStats {
  std::uint32_t encode_us = 0;
  std::uint32_t frame_age_us = 0;
  std::uint32_t sent_kbps = 0;
  std::uint32_t target_kbps = 0;
  std::uint32_t rfi_resyncs = 0;
  std::uint32_t idr_frames = 0;
  std::uint32_t bwe_backoffs = 0;
  std::uint16_t frames = 0;
  std::uint16_t slow = 0;
  std::uint8_t codec = 255;  // 255: not reported
  std::uint8_t chroma = 255;
  std::uint8_t lossless_state = 255;
  std::uint32_t lossless_age_ms = 0;
  std::uint32_t lossless_bytes = 0;

  static constexpr std::size_t kFullLen = 48;
  static constexpr std::size_t kLegacyLen = 36;

  std::array<std::uint8_t, kFullLen> encode() const;
  std::array<std::uint8_t, kLegacyLen> encode_legacy() const;
  // The magic, version 1, and a length byte of 0 or 36 with exactly 36 bytes, or 48 with exactly
  // 48. The short form reads codec, chroma and lossless state as 255 and the last two fields 0.
  static std::optional<HostLinkStats> parse(std::span<const std::uint8_t> bytes);

  // Field helpers for the statistics writer: frames saturate at 65535, and an interval is slow
  // when either mean reaches 15001 microseconds.
  static std::uint16_t frames_field(std::uint64_t frames);
  static std::uint16_t slow_field(std::uint32_t encode_us, std::uint32_t frame_age_us);

  friend bool operator==(const HostLinkStats&, const HostLinkStats&) = default;
};

enum class CaptureEpochPhase : std::uint8_t { Pending = 0, Ready = 1 };
std::string_view to_string(CaptureEpochPhase phase);

// The items of a viewer control batch, by type code.
struct FrameAck {  // 1: the viewer decoded this frame
  std::uint64_t frame = 0;
  friend bool operator==(const FrameAck&, const FrameAck&) = default;
};
struct FrameReport {  // 2: one finished frame; completed false asks for recovery
  std::uint64_t frame = 0;
  std::uint8_t received = 0;
  std::uint8_t total = 0;
  bool completed = false;
  friend bool operator==(const FrameReport&, const FrameReport&) = default;
};
struct RecoveryRequest {  // 3: lost frames first .. second (the viewer sends first = last)
  std::uint64_t frame = 0;
  std::uint64_t second = 0;
  friend bool operator==(const RecoveryRequest&, const RecoveryRequest&) = default;
};
struct KeyframeRequest {  // 4
  friend bool operator==(const KeyframeRequest&, const KeyframeRequest&) = default;
};
struct Kind5 {  // 5: not produced by the viewer
  std::uint32_t a = 0;
  std::uint64_t b = 0;
  friend bool operator==(const Kind5&, const Kind5&) = default;
};
struct Kind6 {  // 6: not produced by the viewer
  std::uint32_t a = 0;
  std::uint64_t b = 0;
  friend bool operator==(const Kind6&, const Kind6&) = default;
};
struct Kind7 {  // 7: the host reads it as a timing report (frame, receive span us, received bytes)
  std::uint64_t a = 0;
  std::uint32_t b = 0;
  std::uint32_t c = 0;
  friend bool operator==(const Kind7&, const Kind7&) = default;
};
struct Kind8 {  // 8: the viewer's video area (width, height)
  std::uint16_t a = 0;
  std::uint16_t b = 0;
  friend bool operator==(const Kind8&, const Kind8&) = default;
};
struct DisplayChoice {  // 9
  std::uint8_t index = 0;
  friend bool operator==(const DisplayChoice&, const DisplayChoice&) = default;
};
struct VideoFormats {  // 10: (codec code, chroma code) pairs, at most 16
  std::vector<std::pair<std::uint8_t, std::uint8_t>> formats;
  friend bool operator==(const VideoFormats&, const VideoFormats&) = default;
};
struct Kind11 {  // 11: the viewer's display description
  std::array<std::uint16_t, 5> values{};
  friend bool operator==(const Kind11&, const Kind11&) = default;
};
struct Capabilities {  // 12: bit 2 = reads the 48-byte link statistics
  std::uint32_t flags = 0;
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};
struct Kind13 {  // 13: not produced by the viewer
  std::uint8_t a = 0, b = 0, c = 0;
  std::uint32_t d = 0;
  std::uint64_t e = 0;
  std::uint8_t f = 0;
  friend bool operator==(const Kind13&, const Kind13&) = default;
};
struct ViewerName {  // 14
  std::string name;
  friend bool operator==(const ViewerName&, const ViewerName&) = default;
};
struct Kind15 {  // 15: the opening switch, 0 or 1
  std::uint8_t flag = 0;
  friend bool operator==(const Kind15&, const Kind15&) = default;
};
struct CaptureEpochState {  // 16
  std::uint64_t epoch = 0;
  CaptureEpochPhase phase = CaptureEpochPhase::Pending;
  std::uint64_t frame_floor = 0;
  friend bool operator==(const CaptureEpochState&, const CaptureEpochState&) = default;
};
struct CaptureEpochAck {  // 17
  std::uint64_t epoch = 0;
  std::uint64_t frame_floor = 0;
  friend bool operator==(const CaptureEpochAck&, const CaptureEpochAck&) = default;
};

using ControlMsg = std::variant<FrameAck, FrameReport, RecoveryRequest, KeyframeRequest, Kind5, Kind6, Kind7, Kind8,
                                DisplayChoice, VideoFormats, Kind11, Capabilities, Kind13, ViewerName, Kind15,
                                CaptureEpochState, CaptureEpochAck>;

// The item's type code on the wire (1 to 17).
std::uint8_t type_code(const ControlMsg& msg);

// The host's reading of a batch: nullopt refuses the whole batch (short, bad magic or version,
// an item that does not fit, a malformed epoch item); malformed ordinary items are skipped.
std::optional<std::vector<ControlMsg>> decode_batch(std::span<const std::uint8_t> batch);

// The viewer's writer: clears `out` and writes one batch. Throws qz_base::Error with the broken
// rule ("batch too large", "invalid viewer name", "capture epoch must be nonzero",
// "invalid capture epoch phase/frame floor", "invalid capture epoch ack") and leaves `out` empty.
// Format lists longer than 16 are cut to their first 16 pairs.
void encode_batch(std::span<const ControlMsg> items, Bytes& out);

// UTF-8 of 1 to 64 bytes without leading or trailing white space (Unicode White_Space) and
// without characters below U+0020 or from U+007F to U+009F.
bool valid_viewer_name(std::span<const std::uint8_t> bytes);
inline bool valid_viewer_name(std::string_view s) {
  return valid_viewer_name(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

}  // namespace qz_proto::control
