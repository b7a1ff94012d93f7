// The viewer's HEVC 4:2:2 10-bit hardware decoder: FFmpeg's HEVC decoder with VA-API hardware
// frames, every picture read back into host memory as a P210 DecodedFrame.
//
// A render node is used only after it has decoded the built-in probe stream correctly
// (discover_hardware_422, once per process). Readback has two paths: a streaming copy with
// 16-byte non-temporal loads from a direct mapping of the surface ("sse41_stream16"), which suits
// write-combined GPU memory, and FFmpeg's own transfer ("verified_transfer"). Environment:
//   QUENZEL_VAAPI_REQUIRE_STREAM_READBACK=1   fail instead of falling back to the transfer
//   QUENZEL_VAAPI_DISABLE_STREAM_READBACK=1   always use the transfer
//   QUENZEL_VAAPI_PROFILE_READBACK=1          timing lines for the first 64 pictures
// read again for every picture.
//
// Any failure after an access unit was converted marks the decoder failed for good; the next
// capture epoch makes a new one. One thread at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codec/core.hpp"
#include "codec/decoded_frame.hpp"
#include "codec/ffmpeg.hpp"

namespace qz_codec_ffmpeg::vaapi {

struct VerifiedDevice {
  std::string path;  // "/dev/dri/renderD<n>"
  std::uint64_t pictures = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const VerifiedDevice&, const VerifiedDevice&) = default;
};

// The fast path's copies before packing.
struct StreamReadback {
  std::vector<std::uint8_t> plane0;
  std::vector<std::uint8_t> plane1;  // P210 only
  std::size_t plane0_row = 0;
  std::uint64_t mod32[2] = {0, 0};
  double map_ms = 0, copy_ms = 0, unmap_ms = 0;
};

class VaapiDecoder {
 public:
  // Throws qz_base::Error with the creation texts: "VAAPI backend requires HEVC 4:2:2 10-bit",
  // "missing HEVC parameter sets", "VAAPI device must be an explicit /dev/dri/renderD<number>
  // render node", "VAAPI render node: {}", "VAAPI device must be a DRM render character device,
  // without symlinks", "FFmpeg HEVC decoder unavailable", "linked FFmpeg HEVC decoder has no
  // VAAPI device backend", "FFmpeg codec context allocation failed", "invalid VAAPI render
  // node", "FFmpeg VAAPI device creation: {}", "FFmpeg VAAPI HEVC open: {}".
  static VaapiDecoder create(const qz_codec_core::CodecConfig& config, const std::string& render_node);

  // A P210 picture or nullopt; throws qz_base::Error with the decode texts.
  std::optional<qz_codec_core::DecodedFrame> decode(qz_codec_core::ByteView access_unit);

  std::uint64_t pictures_returned() const { return pictures_returned_; }
  bool failed() const { return failed_; }

 private:
  VaapiDecoder(qz_codec_core::CodecConfig config, CodecContextPtr context)
      : config_(std::move(config)), context_(std::move(context)) {}
  std::optional<qz_codec_core::DecodedFrame> decode_inner(qz_codec_core::ByteView access_unit);

  qz_codec_core::CodecConfig config_;
  CodecContextPtr context_;
  std::int64_t serial_ = 0;
  std::uint64_t pictures_returned_ = 0;
  bool send_parameter_sets_ = true;
  bool failed_ = false;
  qz_codec_core::Bytes scratch_;
};

// "/dev/dri/renderD" and a decimal number from 128 to 4294967295, digits only.
bool render_node_name(std::string_view path);

// The pixel-format choice: VA-API when offered, else none (the decode then fails).
int vaapi_only(const int* offered);

// The first render node (by number, at most 32 probed of the first 256 entries of /dev/dri) that
// decodes the probe stream correctly; computed once per process, others wait for the result.
std::optional<VerifiedDevice> discover_hardware_422();
// Decodes the probe stream on one node; throws qz_base::Error with the failure.
VerifiedDevice probe_render_node(const std::string& path);
// The probe stream's bytes.
std::span<const std::uint8_t> probe_stream();

// How the readback is chosen from the environment (read on every call).
enum class ReadbackMode : std::uint8_t { Stream, StreamRequired, Transfer };
// Throws "VAAPI stream readback is both required and disabled".
ReadbackMode readback_mode();
// True when this picture is profiled (QUENZEL_VAAPI_PROFILE_READBACK=1 and fewer than 64 so far).
bool take_profile_slot();

// P210 from a Y210 (packed Y0 U Y1 V) or P210 readback; throws the packing texts.
qz_codec_core::DecodedFrame pack_readback(std::uint32_t width, std::uint32_t height, bool y210,
                                          std::span<const std::uint8_t> plane0, std::size_t stride0,
                                          std::optional<std::span<const std::uint8_t>> plane1, std::size_t stride1);

// The checks of a mapped plane before it is streamed; throws "negative mapped stride",
// "mapped plane requires positive, 16-byte-aligned rows" or "mapped plane address overflow".
void stream16_layout(std::uintptr_t address, std::int64_t stride, std::size_t row, std::size_t rows);
// Copies `rows` rows of `row` bytes from a mapped plane into `dst`, tightly packed.
void stream16_copy(const std::uint8_t* src, std::int64_t stride, std::size_t row, std::size_t rows,
                   std::span<std::uint8_t> dst);
bool have_sse41();

// Milliseconds since `start`, or 0 without one.
double elapsed_ms(const std::optional<std::chrono::steady_clock::time_point>& start);

}  // namespace qz_codec_ffmpeg::vaapi
