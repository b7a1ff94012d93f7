// The VA-API encoders: H.264 and HEVC Main on one DRM render node, both written on the thin libva
// interface (codec/vaapi_va.hpp) with our own parameter buffers and our own packed headers
// (codec/h264_headers, codec/hevc_headers). The driver writes slice data only.
//
// Both streams are built for latency: one slice per picture, one reference (the previous
// picture), no reordering, constant bitrate without frame skipping, one picture in flight and a
// synchronous wait for it. Surfaces and the coded buffer are made per frame.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "codec/core.hpp"
#include "codec/h264_headers.hpp"
#include "codec/hevc_headers.hpp"
#include "codec/vaapi_va.hpp"

namespace qz_codec_vaapi {

using Bytes = std::vector<std::uint8_t>;

// Every VA object made for one picture, released when the picture is done (also on failure).
class FrameObjects {
 public:
  explicit FrameObjects(VaApi& va) : va_(va) {}
  ~FrameObjects();
  FrameObjects(const FrameObjects&) = delete;
  FrameObjects& operator=(const FrameObjects&) = delete;
  void surface(VASurfaceID s) { surfaces_.push_back(s); }
  void buffer(VABufferID b) { buffers_.push_back(b); }
  // Keeps `s` out of the release (it becomes the next reference).
  void keep(VASurfaceID s);

 private:
  VaApi& va_;
  std::vector<VASurfaceID> surfaces_;
  std::vector<VABufferID> buffers_;
};

// One NV12 surface of the given size with the encoder usage hint: of several, the last is kept
// and the others destroyed. `none` is the text for an empty answer.
VASurfaceID create_nv12_surface(VaApi& va, std::uint32_t width, std::uint32_t height, const char* none);

// Creates a buffer on `context` or throws Error("{what}: {status text}") (or the bare status text
// when `what` is empty).
VABufferID create_buffer(VaApi& va, VAContextID context, VABufferType type, const void* data, std::size_t size,
                         const char* what);
template <class T>
VABufferID create_param(VaApi& va, VAContextID context, VABufferType type, const T& value, const char* what) {
  return create_buffer(va, context, type, &value, sizeof value, what);
}
// A VAEncMiscParameterBuffer of `type` whose payload is `payload`.
template <class T>
VABufferID create_misc(VaApi& va, VAContextID context, VAEncMiscParameterType type, const T& payload,
                       const char* what) {
  std::vector<std::uint8_t> raw(sizeof(VAEncMiscParameterBuffer) + sizeof(T), 0);
  auto* misc = reinterpret_cast<VAEncMiscParameterBuffer*>(raw.data());
  misc->type = type;
  std::memcpy(raw.data() + sizeof(VAEncMiscParameterBuffer), &payload, sizeof(T));
  return create_buffer(va, context, VAEncMiscParameterBufferType, raw.data(), raw.size(), what);
}

// The coded segments of a mapped coded buffer, appended to `out`; a segment with slice overflow
// or a bad bitstream fails with "{prefix} coded buffer reported status {:#x}", one with a bit
// offset with "{prefix} coded segment has a nonzero bit offset". The buffer is unmapped on
// every path.
void read_coded_buffer(VaApi& va, VABufferID coded, const char* prefix, Bytes& out);

namespace hevc {

// general_level_idc of HEVC Main tier for the coded size, fps and bitrate; throws Error "{}x{} at
// {} FPS / {} bps exceeds supported HEVC Main-tier limits".
std::uint8_t hevc_level_idc(std::uint32_t coded_width, std::uint32_t coded_height, std::uint32_t fps,
                            std::uint32_t bitrate);

class HevcEncoder {
 public:
  // Throws Error: libva status texts, "HEVC Main encode entrypoint unavailable", "HEVC Main
  // encoder does not accept YUV420 render targets", "... does not support CBR rate control",
  // "... lacks required sequence/picture/slice packed headers", "HEVC coded width exceeds u16",
  // "HEVC coded height exceeds u16", the level message.
  HevcEncoder(std::shared_ptr<VaApi> va, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
              std::uint32_t bitrate);
  ~HevcEncoder();
  HevcEncoder(const HevcEncoder&) = delete;
  HevcEncoder& operator=(const HevcEncoder&) = delete;

  // (frame number, Annex B bytes: the packed headers, then the driver's slice data).
  std::pair<std::uint64_t, Bytes> encode(std::span<const std::uint8_t> nv12, bool force_keyframe);
  // The owner's bitrate change: a different level makes the next picture an IDR picture.
  void set_rate(std::uint8_t level, std::uint32_t bitrate);

  std::uint32_t coded_width() const { return coded_width_; }
  std::uint32_t coded_height() const { return coded_height_; }
  std::uint8_t level() const { return level_; }
  bool low_delay_b() const { return low_delay_b_; }
  std::int32_t frames_since_idr() const { return frames_since_idr_; }
  std::uint64_t frame_number() const { return frame_number_; }
  std::optional<VASurfaceID> reference() const { return reference_; }

 private:
  hevc_headers::HeaderConfig header_config() const;

  std::uint64_t frame_number_ = 0;
  std::optional<VASurfaceID> reference_;
  std::shared_ptr<VaApi> va_;
  VAContextID context_ = VA_INVALID_ID;
  std::uint32_t width_, height_, coded_width_ = 0, coded_height_ = 0, fps_, bitrate_;
  std::int32_t frames_since_idr_ = 0;
  std::uint8_t level_ = 0;
  bool level_changed_ = false;
  bool low_delay_b_ = false;
};

}  // namespace hevc

namespace h264 {

// The input geometry handed over with every frame: NV12, modifier 0, two planes in buffer 0.
struct FrameLayout {
  std::uint32_t fourcc = VA_FOURCC_NV12;
  std::uint64_t modifier = 0;
  std::uint32_t width = 0, height = 0;
  struct Plane {
    std::uint32_t buffer = 0, offset = 0, stride = 0;
  } planes[2];
  static FrameLayout nv12(std::uint32_t width, std::uint32_t height);
};

// One frame as the H.264 stream takes it: an owned copy of the NV12 bytes.
struct CpuNv12Frame {
  Bytes data;
  std::uint32_t width = 0, height = 0;
  // A new NV12 surface holding the frame; throws Error ("H.264 input surface allocation returned
  // none", or the upload's error in displayed form). The caller owns the surface.
  VASurfaceID surface(VaApi& va) const;
};

struct FrameMeta {
  FrameLayout layout;
  std::uint64_t timestamp = 0;
  bool force_keyframe = false;
};

struct RateControl {
  std::uint32_t bitrate = 0;
  std::uint32_t fps = 0;
  std::uint32_t min_quality = 0;
  std::uint32_t max_quality = 4294967295u;
};

struct StreamConfig {
  std::uint32_t width = 0, height = 0;
  H264Level level = H264Level::L4;
  RateControl rate;
  std::uint32_t frame_limit = 32768;  // low delay: the frame count wraps here (an IDR picture)
  bool low_power = false;
};

// The stateless H.264 Main stream: IDR on frame count 0 or on request, else a P picture on the
// previous one. Submitting encodes at once (blocking mode); outputs wait to be polled.
class H264Stream {
 public:
  // Throws Error with libva's status texts.
  H264Stream(std::shared_ptr<VaApi> va, const StreamConfig& config);
  ~H264Stream();
  H264Stream(const H264Stream&) = delete;
  H264Stream& operator=(const H264Stream&) = delete;

  void submit(const CpuNv12Frame& frame, const FrameMeta& meta);
  void drain() {}
  // The next finished output (timestamp, Annex B bytes), without blocking.
  std::optional<std::pair<std::uint64_t, Bytes>> poll();
  void tune(const RateControl& rate) { config_.rate = rate; }

  const StreamConfig& config() const { return config_; }
  std::uint32_t frame_count() const { return frame_count_; }

 private:
  h264_headers::HeaderConfig header_config() const;

  std::shared_ptr<VaApi> va_;
  StreamConfig config_;
  VAContextID context_ = VA_INVALID_ID;
  std::uint32_t coded_width_ = 0, coded_height_ = 0;
  std::optional<VASurfaceID> reference_;
  std::uint32_t frame_count_ = 0;      // modulo the frame limit
  std::uint32_t since_idr_ = 0;        // frame_num and POC / 2 of the next picture
  std::uint32_t idr_pic_id_ = 0;
  std::vector<std::pair<std::uint64_t, Bytes>> outputs_;
};

}  // namespace h264

// BT.709 limited range BGRA to NV12 (integer arithmetic); `bgra` is width x height x 4 bytes.
void bgra_to_nv12(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height, Bytes& nv12);

class Encoder {
 public:
  // Opens the render node and its VA display. Throws Error.
  static Encoder new_on_device(const std::filesystem::path& path, bool hevc, bool non_420_8bit, std::uint32_t width,
                               std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate);
  // The same on an already opened display (tests give a recording fake).
  static Encoder new_on_display(std::shared_ptr<VaApi> va, std::filesystem::path path, bool hevc, bool non_420_8bit,
                                std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate);
  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) noexcept;
  ~Encoder();

  std::vector<qz_codec_core::EncodedFrame> encode_bgra(std::span<const std::uint8_t> bgra, bool force_keyframe);
  void set_bitrate(std::uint32_t bitrate);
  qz_codec_core::EncodedFrame package(std::uint64_t timestamp, std::span<const std::uint8_t> annexb);

  std::uint64_t frame_counter() const { return frame_counter_; }
  std::uint32_t bitrate() const { return bitrate_; }
  H264Level signalled_level() const { return signalled_level_; }
  const std::filesystem::path& device_path() const { return device_path_; }
  // The inner encoder of the stream's codec; null for the other one.
  h264::H264Stream* h264_stream() {
    auto* p = std::get_if<std::unique_ptr<h264::H264Stream>>(&inner_);
    return p != nullptr ? p->get() : nullptr;
  }
  hevc::HevcEncoder* hevc_encoder() {
    auto* p = std::get_if<std::unique_ptr<hevc::HevcEncoder>>(&inner_);
    return p != nullptr ? p->get() : nullptr;
  }

  struct Owner;  // the opened node and display, released after the inner encoder

 private:
  Encoder() = default;

  // Declared first so that they go last: the inner encoder releases its VA objects before the
  // display is terminated and the node closed.
  std::shared_ptr<Owner> owner_;
  std::shared_ptr<VaApi> va_;
  h264::FrameLayout layout_;
  Bytes staging_;
  qz_codec_core::ParameterSets sets_;
  std::filesystem::path device_path_;
  std::variant<std::unique_ptr<h264::H264Stream>, std::unique_ptr<hevc::HevcEncoder>> inner_;
  std::uint64_t frame_counter_ = 0;
  std::uint32_t width_ = 0, height_ = 0, fps_ = 0, bitrate_ = 0;
  bool hevc_ = false;
  bool config_sent_ = false;
  H264Level signalled_level_ = H264Level::L5_2;
};

}  // namespace qz_codec_vaapi
