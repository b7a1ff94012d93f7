/*
 * Turns one length-prefixed HEVC access unit at a time into a P210 picture in host memory. decode
 * converts the unit to Annex B in scratch_, and decode_inner sends it as a numbered packet, drains
 * the codec, has check_frame verify the hardware frame and passes it to read_back. read_back tries
 * the mapped copy of try_stream unless the environment disables it, and otherwise falls to
 * verified_transfer. discover_hardware_422 drives the same path with the probe stream to find a
 * usable render node. An exception out of decode_inner sets failed_, after which decode refuses
 * further input.
 */
#include "codec/ffmpeg_vaapi.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
}

#include <immintrin.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>

#include <fmt/core.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "codec/annexb.hpp"

namespace qz_codec_ffmpeg::vaapi {

using qz_codec_core::Chroma;
using qz_codec_core::Codec;
using qz_codec_core::DecodedFrame;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void fail_text(std::string text) { throw qz_base::Error(std::move(text)); }

// Only the exact string "1" switches an option on; unset, empty, "true" or "01" all count as off.
bool env_is_one(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// Shared by all decoders in the process, so the profiling limit is per process and not per
// decoder. Atomic because separate decoders may run on separate threads.
std::atomic<std::uint64_t> g_profile_records{0};

// av_frame_free also drops the frame's buffer references. For a frame filled by av_hwframe_map
// this is what ends the mapping, which try_stream relies on when it resets its pointer.
struct FrameFree {
  void operator()(AVFrame* f) const noexcept { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
struct PacketFree {
  void operator()(AVPacket* p) const noexcept { av_packet_free(&p); }
};

// The three layouts that hold 4:2:2 10-bit samples without loss: planar, packed, and luma plus
// interleaved chroma. check_frame applies the test to the surface's format and readback_format to
// the driver's transfer formats; verified_transfer has one branch for each, so a format added here
// needs a branch there.
bool lossless_422(int f) { return f == AV_PIX_FMT_YUV422P10LE || f == AV_PIX_FMT_Y210LE || f == AV_PIX_FMT_P210LE; }

std::string av_name(int f) { return "AV_PIX_FMT_" + pix_fmt_upper(f); }

// Width must be even because 4:2:2 shares one chroma pair between two horizontal pixels. Height
// may be odd, since chroma keeps full vertical resolution: 128x127 passes, 127x128 does not.
bool valid_422_size(int w, int h) { return w % 2 == 0 && w >= 1 && w <= 8192 && h >= 1 && h <= 8192; }

enum AVPixelFormat get_format_cb(AVCodecContext*, const enum AVPixelFormat* offered) {
  // The offered list is read through an int pointer below, which works only while the enum has the
  // size of an int.
  static_assert(sizeof(AVPixelFormat) == sizeof(int));
  return static_cast<AVPixelFormat>(vaapi_only(reinterpret_cast<const int*>(offered)));
}

// The bytes and stride of one plane of a transferred frame.
struct Plane {
  std::span<const std::uint8_t> bytes;
  std::size_t stride;
};

// Finds one plane of a software frame and proves that its bytes lie inside the buffer that backs
// it. `row` is the used bytes per row and `rows` must be at least 1. The returned span borrows the
// frame's memory, so the frame must outlive it.
Plane plane(const AVFrame& frame, int index, std::size_t row, std::size_t rows) {
  const int ls = frame.linesize[index];
  if (ls < 0) fail_text("negative VAAPI readback stride");
  const std::size_t stride = static_cast<std::size_t>(ls);
  if (rows > 0 && stride > (std::numeric_limits<std::size_t>::max() - row) / rows) {
    fail_text("VAAPI readback size overflow");
  }
  // The last row counts without its stride padding, as a buffer may end right after the last
  // sample. With stride 320, row 256 and 128 rows this is 320 * 127 + 256 = 40896 bytes.
  const std::size_t size = stride * (rows - 1) + row;
  AVBufferRef* buf = av_frame_get_plane_buffer(const_cast<AVFrame*>(&frame), index);
  const std::uint8_t* data = frame.data[index];
  if (buf == nullptr || data == nullptr || stride < row) fail_text("invalid VAAPI readback plane");
  if (data < buf->data) fail_text("invalid VAAPI plane offset");
  const std::size_t offset = static_cast<std::size_t>(data - buf->data);
  // Testing the offset first keeps the subtraction from wrapping, and comparing against the
  // remainder avoids an overflowing offset + size.
  if (offset > buf->size || size > buf->size - offset) fail_text("truncated VAAPI readback plane");
  return {{data, size}, stride};
}

}  // namespace

bool have_sse41() { return __builtin_cpu_supports("sse4.1"); }

double elapsed_ms(const std::optional<Clock::time_point>& start) {
  if (!start) return 0.0;
  return std::chrono::duration<double, std::milli>(Clock::now() - *start).count();
}

bool render_node_name(std::string_view path) {
  constexpr std::string_view prefix = "/dev/dri/renderD";
  if (path.size() <= prefix.size() || path.substr(0, prefix.size()) != prefix) return false;
  std::uint64_t n = 0;
  for (char c : path.substr(prefix.size())) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so n is at most 4294967295 before the next multiplication by 10
    // and the 64-bit value cannot wrap, however long the digit string is.
    if (n > std::numeric_limits<std::uint32_t>::max()) return false;
  }
  return n >= 128;
}

// Walks the list up to its AV_PIX_FMT_NONE terminator; a null list counts as empty. Software
// formats in the list are passed over, so FFmpeg cannot quietly fall back to decoding on the CPU.
int vaapi_only(const int* offered) {
  for (const int* p = offered; p != nullptr && *p != AV_PIX_FMT_NONE; ++p) {
    if (*p == AV_PIX_FMT_VAAPI) return AV_PIX_FMT_VAAPI;
  }
  return AV_PIX_FMT_NONE;
}

ReadbackMode readback_mode() {
  const bool require = env_is_one("QUENZEL_VAAPI_REQUIRE_STREAM_READBACK");
  const bool disable = env_is_one("QUENZEL_VAAPI_DISABLE_STREAM_READBACK");
  // Tested before either flag takes effect, so contradictory settings raise an error instead of
  // one silently winning. During a decode this exception also marks the decoder failed.
  if (require && disable) fail_text("VAAPI stream readback is both required and disabled");
  if (disable) return ReadbackMode::Transfer;
  return require ? ReadbackMode::StreamRequired : ReadbackMode::Stream;
}

bool take_profile_slot() {
  if (!env_is_one("QUENZEL_VAAPI_PROFILE_READBACK")) return false;
  // fetch_add returns the count before the increment, so the values 0 to 63 give 64 profiled
  // pictures. The counter moves only while profiling is switched on.
  return g_profile_records.fetch_add(1) <= 63;
}

void stream16_layout(std::uintptr_t address, std::int64_t stride, std::size_t row, std::size_t rows) {
  if (stride < 0) fail_text("negative mapped stride");
  const auto s = static_cast<std::uint64_t>(stride);
  // The streaming load faults on an address that is not 16-byte aligned. An aligned start plus a
  // stride that is a multiple of 16 keeps the start of every row aligned. The row length itself
  // need not be a multiple of 16, because the copy handles the tail separately.
  if (address == 0 || address % 16 != 0 || s % 16 != 0 || rows == 0 || row < 16 || s < row) {
    fail_text("mapped plane requires positive, 16-byte-aligned rows");
  }
  const std::uint64_t max = std::numeric_limits<std::uintptr_t>::max();
  // The limit is tested by division so that the product in the next step cannot wrap. For a row of
  // 3840 bytes, stride 4096 and 1080 rows the span is 4096 * 1079 + 3840 = 4423424 bytes.
  if (rows - 1 > 0 && s > (max - row) / (rows - 1)) fail_text("mapped plane address overflow");
  const std::uint64_t span = s * (rows - 1) + row;
  if (span > max - address) fail_text("mapped plane address overflow");
}

// Built for SSE4.1 by the attribute, whatever the rest of the program targets, so it may run only
// after have_sse41() returned true. It checks nothing itself: alignment, stride and destination
// size are the duty of stream16_copy.
__attribute__((target("sse4.1"))) static void stream16_copy_sse41(const std::uint8_t* src, std::size_t stride,
                                                                   std::size_t row, std::size_t rows,
                                                                   std::uint8_t* dst) {
  // Streaming loads from write-combined memory are weakly ordered. The fences before and after the
  // loop keep them from being reordered with the memory accesses around the copy.
  _mm_mfence();
  const std::size_t blocks = row / 16;
  for (std::size_t r = 0; r < rows; ++r) {
    const std::uint8_t* s = src + r * stride;
    std::uint8_t* d = dst + r * row;
    for (std::size_t b = 0; b < blocks; ++b) {
      __m128i v = _mm_stream_load_si128(reinterpret_cast<__m128i*>(const_cast<std::uint8_t*>(s + 16 * b)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16 * b), v);
    }
    // Copies the bytes left over after the whole 16-byte blocks. A P210 row of width 130 has 260
    // bytes: 16 blocks cover 256 and this copies the last 4. For a multiple of 16 the length is 0.
    std::memcpy(d + blocks * 16, s + blocks * 16, row - blocks * 16);
  }
  _mm_mfence();
}

void stream16_copy(const std::uint8_t* src, std::int64_t stride, std::size_t row, std::size_t rows,
                   std::span<std::uint8_t> dst) {
  // Throws on zero rows, which also keeps the division by `rows` in the next check valid.
  stream16_layout(reinterpret_cast<std::uintptr_t>(src), stride, row, rows);
  if (row > std::numeric_limits<std::size_t>::max() / rows) fail_text("stream destination size overflow");
  if (dst.size() < row * rows || !have_sse41()) fail_text("stream destination truncated or SSE4.1 unavailable");
  stream16_copy_sse41(src, static_cast<std::size_t>(stride), row, rows, dst.data());
}

DecodedFrame pack_readback(std::uint32_t width, std::uint32_t height, bool y210, std::span<const std::uint8_t> plane0,
                           std::size_t stride0, std::optional<std::span<const std::uint8_t>> plane1,
                           std::size_t stride1) {
  if (!valid_422_size(static_cast<int>(width), static_cast<int>(height)) || width > 8192) {
    fail_text("invalid HEVC 4:2:2 dimensions");
  }
  const std::size_t w = width;
  const std::size_t h = height;
  // Checks that a plane holds h rows of `row` bytes at the given stride, with no padding required
  // after the last row. Dividing by h - 1 is skipped for a single row.
  auto check = [&](std::size_t stride, std::size_t row, std::size_t have) {
    if (h > 1 && stride > (std::numeric_limits<std::size_t>::max() - row) / (h - 1)) {
      fail_text("VAAPI plane size overflow");
    }
    if (stride < row || have < stride * (h - 1) + row) fail_text("truncated VAAPI readback plane");
  };
  DecodedFrame f;
  f.width = width;
  f.height = height;
  f.format = DecodedFrame::kP210;
  // Both output planes are tightly packed with w * 2 bytes per row: luma has w 16-bit samples,
  // chroma has w / 2 pairs of U and V. A width of 128 gives a stride of 256.
  f.y_stride = f.uv_stride = static_cast<std::uint32_t>(w * 2);
  f.y.resize(w * 2 * h);
  f.uv.resize(w * 2 * h);
  if (y210) {
    check(stride0, w * 4, plane0.size());
    // Collects the low six bits of every sample. Samples keep their 10 bits at the top of a
    // little-endian 16-bit word, so 0x3FF is stored as C0 FF and contributes nothing here. Testing
    // the sum of bits once after the loops keeps a branch out of the inner loop.
    std::uint16_t low = 0;
    std::uint8_t* yo = f.y.data();
    std::uint8_t* co = f.uv.data();
    for (std::size_t r = 0; r < h; ++r) {
      const std::uint8_t* p = plane0.data() + r * stride0;
      // One 8-byte group carries two pixels, so w / 2 groups make up a row of w * 4 bytes. The low
      // bytes of its four samples sit at offsets 0, 2, 4 and 6.
      for (std::size_t g = 0; g < w / 2; ++g, p += 8) {
        for (int k = 0; k < 8; k += 2) low |= static_cast<std::uint16_t>(p[k] & 0x3f);
        // Y0 U Y1 V
        yo[0] = p[0], yo[1] = p[1], yo[2] = p[4], yo[3] = p[5];
        co[0] = p[2], co[1] = p[3], co[2] = p[6], co[3] = p[7];
        yo += 4;
        co += 4;
      }
    }
    if (low != 0) fail_text("VAAPI readback has invalid 10-bit sample packing");
    return f;
  }
  if (!plane1) fail_text("missing P210 chroma plane");
  const std::size_t row = w * 2;
  check(stride0, row, plane0.size());
  check(stride1, row, plane1->size());
  for (std::size_t r = 0; r < h; ++r) {
    const std::uint8_t* yr = plane0.data() + r * stride0;
    const std::uint8_t* cr = plane1->data() + r * stride1;
    for (std::size_t i = 0; i < row; i += 2) {
      // The same padding-bit rule as for Y210, tested on the low byte of each luma and chroma
      // sample before the row is copied.
      if ((yr[i] & 0x3f) != 0 || (cr[i] & 0x3f) != 0) fail_text("VAAPI readback has invalid 10-bit sample packing");
    }
    std::memcpy(f.y.data() + r * row, yr, row);
    std::memcpy(f.uv.data() + r * row, cr, row);
  }
  return f;
}

VaapiDecoder VaapiDecoder::create(const qz_codec_core::CodecConfig& config, const std::string& render_node) {
  if (config.codec != Codec::Hevc || config.chroma != Chroma::Yuv422_10) {
    fail_text("VAAPI backend requires HEVC 4:2:2 10-bit");
  }
  if (config.vps.empty() || config.sps.empty() || config.pps.empty()) fail_text("missing HEVC parameter sets");
  if (!render_node_name(render_node)) {
    fail_text("VAAPI device must be an explicit /dev/dri/renderD<number> render node");
  }
  std::error_code ec;
  const std::filesystem::path given(render_node);
  const auto canonical = std::filesystem::canonical(given, ec);
  if (ec) fail_text(fmt::format("VAAPI render node: {}", qz_base::IoError(ec).message()));
  // canonical resolves links, so any difference between the two paths, compared component by
  // component, means that a link was involved. The stat call below then confirms that the path
  // names a character device.
  if (!std::equal(canonical.begin(), canonical.end(), given.begin(), given.end())) {
    fail_text("VAAPI device must be a DRM render character device, without symlinks");
  }
  struct stat st {};
  if (::stat(render_node.c_str(), &st) != 0) {
    fail_text(fmt::format("VAAPI render node: {}", qz_base::IoError::last().message()));
  }
  if (!S_ISCHR(st.st_mode)) fail_text("VAAPI device must be a DRM render character device, without symlinks");
  // FFmpeg 5 registers its codecs statically; there is no library initialisation step to fail.
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
  if (codec == nullptr) fail_text("FFmpeg HEVC decoder unavailable");
  bool backend = false;
  // avcodec_get_hw_config returns null past the last entry, which ends the search. The entry must
  // support a caller-supplied device context, because that is how the device is handed over below.
  for (int i = 0;; ++i) {
    const AVCodecHWConfig* hw = avcodec_get_hw_config(codec, i);
    if (hw == nullptr) break;
    if (hw->pix_fmt == AV_PIX_FMT_VAAPI && hw->device_type == AV_HWDEVICE_TYPE_VAAPI &&
        (hw->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) != 0) {
      backend = true;
      break;
    }
  }
  if (!backend) fail_text("linked FFmpeg HEVC decoder has no VAAPI device backend");
  CodecContextPtr context(avcodec_alloc_context3(codec));
  if (!context) fail_text("FFmpeg codec context allocation failed");
  // Frame threading would hold pictures back for later packets. One thread and low delay let a
  // picture come out for the packet just sent, which check_frame demands through the pts
  // comparison.
  context->thread_count = 1;
  context->thread_type = 0;
  context->flags = AV_CODEC_FLAG_LOW_DELAY;
  context->get_format = get_format_cb;
  if (render_node.find('\0') != std::string::npos) fail_text("invalid VAAPI render node");
  // The device reference is written straight into the context, which owns it from here on and
  // releases it with itself. Device and format callback are both in place before the codec is
  // opened.
  if (int rc = av_hwdevice_ctx_create(&context->hw_device_ctx, AV_HWDEVICE_TYPE_VAAPI, render_node.c_str(), nullptr, 0);
      rc < 0) {
    fail_text(fmt::format("FFmpeg VAAPI device creation: {}", av_error_text(rc)));
  }
  if (int rc = avcodec_open2(context.get(), codec, nullptr); rc < 0) {
    fail_text(fmt::format("FFmpeg VAAPI HEVC open: {}", av_error_text(rc)));
  }
  return VaapiDecoder(config, std::move(context));
}

std::optional<DecodedFrame> VaapiDecoder::decode(qz_codec_core::ByteView access_unit) {
  if (failed_) fail_text("VAAPI decoder failed; create a new decoder for the next epoch");
  scratch_.clear();
  // Parameter sets go in front of the first access unit, in the same packet. The flag is cleared
  // only once FFmpeg has accepted a packet, so a unit that fails conversion leaves them due for
  // the next call.
  if (send_parameter_sets_) qz_codec_core::config_to_annexb(config_, scratch_);
  qz_codec_core::avcc_to_annexb(access_unit, config_.nal_length_size, scratch_);  // does not set failed
  // From here on the codec's state may have changed, so any exception is final for this decoder.
  // The conversion above stays outside the block because nothing has reached the codec yet.
  try {
    return decode_inner(access_unit);
  } catch (...) {
    failed_ = true;
    throw;
  }
}

namespace {

// Checks of a received hardware frame, in order.
void check_frame(const AVFrame& f, std::int64_t serial, const AVCodecContext& ctx, bool second) {
  // Each packet may yield at most one picture, and its pts must be the serial of the packet just
  // sent. A delayed or reordered picture carries an older serial and fails here.
  if (second || f.pts == AV_NOPTS_VALUE || f.pts != serial || f.pict_type == AV_PICTURE_TYPE_B) {
    fail_text("HEVC stream violates the single-picture, no-reorder desktop contract");
  }
  if (!valid_422_size(f.width, f.height)) fail_text("invalid HEVC 4:2:2 dimensions");
  if (f.decode_error_flags != 0 || (f.flags & AV_FRAME_FLAG_CORRUPT) != 0) {
    fail_text("VAAPI decoder returned a corrupt picture");
  }
  if (f.format != AV_PIX_FMT_VAAPI || f.hw_frames_ctx == nullptr) {
    fail_text("VAAPI hardware decoder returned a software frame");
  }
  if (f.hw_frames_ctx->data == nullptr || f.hw_frames_ctx->size < sizeof(AVHWFramesContext)) {
    fail_text("invalid VAAPI hardware frame context");
  }
  const auto* frames = reinterpret_cast<const AVHWFramesContext*>(f.hw_frames_ctx->data);
  // The surface must belong to the very device this decoder opened, compared by pointer. The test
  // of sw_format rejects surfaces with 4:2:0 chroma or 8-bit samples, whose content could not fill
  // a P210 frame without conversion.
  const bool ok = frames->format == AV_PIX_FMT_VAAPI && frames->device_ctx != nullptr &&
                  ctx.hw_device_ctx != nullptr && ctx.hw_device_ctx->data != nullptr &&
                  reinterpret_cast<const AVHWDeviceContext*>(ctx.hw_device_ctx->data) == frames->device_ctx &&
                  frames->device_ctx->type == AV_HWDEVICE_TYPE_VAAPI && lossless_422(frames->sw_format);
  if (!ok) fail_text("VAAPI surface has an unexpected device, chroma, or bit depth");
}

// The readback format: the driver's first lossless 4:2:2 10-bit format.
int readback_format(const AVFrame& f) {
  AVPixelFormat* formats = nullptr;
  if (int rc = av_hwframe_transfer_get_formats(f.hw_frames_ctx, AV_HWFRAME_TRANSFER_DIRECTION_FROM, &formats, 0);
      rc < 0) {
    fail_text(fmt::format("VAAPI readback formats: {}", av_error_text(rc)));
  }
  if (formats == nullptr) fail_text("VAAPI returned no readback formats");
  int chosen = AV_PIX_FMT_NONE;
  for (AVPixelFormat* p = formats; *p != AV_PIX_FMT_NONE; ++p) {
    if (lossless_422(*p)) {
      chosen = *p;
      break;
    }
  }
  // The list is allocated by FFmpeg and owned here; it is freed before the check that may throw.
  av_free(formats);
  if (chosen == AV_PIX_FMT_NONE) fail_text("VAAPI offers no lossless 4:2:2 10-bit readback format");
  return chosen;
}

// The fast path. Nullopt with `reason` set when it cannot be used.
std::optional<StreamReadback> try_stream(const AVFrame& f, int format, bool profiled, std::string& reason) {
  // Sets the reason and returns the empty result in one step. In Stream mode the caller then falls
  // back to the transfer, in StreamRequired mode it puts the reason into its error.
  auto unusable = [&](std::string why) -> std::optional<StreamReadback> {
    reason = std::move(why);
    return std::nullopt;
  };
  if (!have_sse41() || (format != AV_PIX_FMT_P210LE && format != AV_PIX_FMT_Y210LE)) {
    return unusable("SSE4.1 or native packed 4:2:2 format unavailable");
  }
  if (!valid_422_size(f.width, f.height)) return unusable("invalid HEVC 4:2:2 dimensions");
  StreamReadback out;
  auto t0 = Clock::now();
  FramePtr mapped(av_frame_alloc());
  if (!mapped) return unusable("direct map: frame allocation failed");
  mapped->format = format;
  // The direct flag makes FFmpeg fail rather than hand back a mapping made through a copy. The
  // format set just before is the one requested, and the result is compared with it afterwards.
  if (int rc = av_hwframe_map(mapped.get(), &f, AV_HWFRAME_MAP_READ | AV_HWFRAME_MAP_DIRECT); rc < 0) {
    return unusable(fmt::format("direct map: {}", av_error_text(rc)));
  }
  if (profiled) out.map_ms = elapsed_ms(t0);
  if (mapped->format != format || mapped->width != f.width || mapped->height != f.height) {
    return unusable("direct map changed format or dimensions");
  }
  const std::size_t w = static_cast<std::size_t>(f.width);
  const std::size_t h = static_cast<std::size_t>(f.height);
  const bool y210 = format == AV_PIX_FMT_Y210LE;
  const std::size_t row0 = y210 ? w * 4 : w * 2;
  try {
    // Both planes are checked before either is copied, so an unsuitable chroma plane does not cost
    // a full luma copy first.
    stream16_layout(reinterpret_cast<std::uintptr_t>(mapped->data[0]), mapped->linesize[0], row0, h);
    if (!y210) stream16_layout(reinterpret_cast<std::uintptr_t>(mapped->data[1]), mapped->linesize[1], w * 2, h);
    auto t1 = Clock::now();
    out.plane0.assign(row0 * h, 0);
    stream16_copy(mapped->data[0], mapped->linesize[0], row0, h, out.plane0);
    if (!y210) {
      out.plane1.assign(w * 2 * h, 0);
      stream16_copy(mapped->data[1], mapped->linesize[1], w * 2, h, out.plane1);
    }
    if (profiled) out.copy_ms = elapsed_ms(t1);
  } catch (const qz_base::Error& e) {
    return unusable(e.message());
  }
  out.plane0_row = row0;
  // Kept for the profile line only. A streamed plane is 16-byte aligned, so its value is 0 or 16.
  out.mod32[0] = reinterpret_cast<std::uintptr_t>(mapped->data[0]) % 32;
  out.mod32[1] = reinterpret_cast<std::uintptr_t>(mapped->data[1]) % 32;
  auto t2 = Clock::now();
  // Ends the mapping before packing starts; from here on only the host copies are used, and the
  // unmap can be timed separately.
  mapped.reset();
  if (profiled) out.unmap_ms = elapsed_ms(t2);
  return out;
}

// The path without a fallback: every failure here throws and so fails the decoder. FFmpeg copies
// the surface into a software frame, whose planes are bounds-checked by plane() before they are
// packed.
DecodedFrame verified_transfer(const AVFrame& f, int format, bool profiled,
                               const std::optional<Clock::time_point>& start) {
  auto t0 = Clock::now();
  FramePtr sw(av_frame_alloc());
  if (!sw) fail_text("VAAPI readback: frame allocation failed");
  sw->format = format;
  if (int rc = av_hwframe_transfer_data(sw.get(), &f, 0); rc < 0) {
    fail_text(fmt::format("VAAPI readback: {}", av_error_text(rc)));
  }
  const double transfer_ms = profiled ? elapsed_ms(t0) : 0.0;
  if (sw->format != format || sw->width != f.width || sw->height != f.height) {
    fail_text("VAAPI readback changed format or dimensions");
  }
  if (!valid_422_size(sw->width, sw->height)) fail_text("invalid HEVC 4:2:2 dimensions");
  const auto w = static_cast<std::uint32_t>(sw->width);
  const auto h = static_cast<std::uint32_t>(sw->height);
  auto t1 = Clock::now();
  DecodedFrame out;
  if (format == AV_PIX_FMT_YUV422P10LE) {
    Plane y = plane(*sw, 0, std::size_t{w} * 2, h);
    // Planar chroma has w / 2 samples of two bytes, so a row takes w bytes, half of a luma row.
    Plane u = plane(*sw, 1, w, h);
    Plane v = plane(*sw, 2, w, h);
    out = pack_p210(w, h, y.bytes, u.bytes, v.bytes, y.stride, u.stride, v.stride);
  } else if (format == AV_PIX_FMT_Y210LE) {
    Plane p = plane(*sw, 0, std::size_t{w} * 4, h);
    out = pack_readback(w, h, true, p.bytes, p.stride, std::nullopt, 0);
  } else {
    Plane p0 = plane(*sw, 0, std::size_t{w} * 2, h);
    Plane p1 = plane(*sw, 1, std::size_t{w} * 2, h);
    out = pack_readback(w, h, false, p0.bytes, p0.stride, p1.bytes, p1.stride);
  }
  if (profiled) {
    qz_base::log::warn(
        "VAAPI readback path=verified_transfer format={} transfer_ms_including_sync={:.3f} validate_pack_ms={:.3f} "
        "total_readback_ms={:.3f}",
        av_name(format), transfer_ms, elapsed_ms(t1), elapsed_ms(start));
  }
  return out;
}

DecodedFrame read_back(const AVFrame& f) {
  const int format = readback_format(f);
  const ReadbackMode mode = readback_mode();
  // Taken once per picture, before a path is chosen, so a picture that falls back still uses a
  // single slot. Its total time then includes the failed streaming attempt.
  const bool profiled = take_profile_slot();
  std::optional<Clock::time_point> start;
  if (profiled) start = Clock::now();
  if (mode != ReadbackMode::Transfer) {
    std::string reason;
    if (auto copied = try_stream(f, format, profiled, reason)) {
      const bool y210 = format == AV_PIX_FMT_Y210LE;
      auto t = Clock::now();
      const auto w = static_cast<std::uint32_t>(f.width);
      const auto h = static_cast<std::uint32_t>(f.height);
      std::optional<std::span<const std::uint8_t>> p1;
      if (!y210) p1 = std::span<const std::uint8_t>(copied->plane1);
      // The copies have no row padding, so the row lengths serve as strides. An error thrown here
      // is not caught: bad sample packing fails the decode and does not lead to the transfer path.
      DecodedFrame out = pack_readback(w, h, y210, copied->plane0, copied->plane0_row, p1, std::size_t{w} * 2);
      if (profiled) {
        qz_base::log::warn(
            "VAAPI readback path=sse41_stream16 format={} source_mod32=[{}, {}] sync_map_ms={:.3f} copy_ms={:.3f} "
            "unmap_ms={:.3f} validate_pack_ms={:.3f} total_readback_ms={:.3f}",
            av_name(format), copied->mod32[0], copied->mod32[1], copied->map_ms, copied->copy_ms, copied->unmap_ms,
            elapsed_ms(t), elapsed_ms(start));
      }
      return out;
    }
    if (profiled) qz_base::log::warn("VAAPI stream16 unavailable: {}", reason);
    if (mode == ReadbackMode::StreamRequired) fail_text(fmt::format("required VAAPI stream16 readback unavailable: {}", reason));
  }
  return verified_transfer(f, format, profiled, start);
}

}  // namespace

// Works on scratch_, which decode has just filled; the access unit argument is not used.
std::optional<DecodedFrame> VaapiDecoder::decode_inner(qz_codec_core::ByteView) {
  if (serial_ == std::numeric_limits<std::int64_t>::max()) fail_text("HEVC packet serial exhausted");
  // Incremented before use, so the first packet has serial 1. check_frame compares the returned
  // pts with this value.
  ++serial_;
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  // av_new_packet adds the zeroed padding that FFmpeg's bitstream readers may read past the end of
  // the data; pointing the packet at scratch_ directly would not provide it.
  if (!packet || av_new_packet(packet.get(), static_cast<int>(scratch_.size())) < 0) {
    fail_text("FFmpeg VAAPI HEVC send: packet allocation failed");
  }
  std::copy(scratch_.begin(), scratch_.end(), packet->data);
  packet->pts = serial_;
  if (int rc = avcodec_send_packet(context_.get(), packet.get()); rc < 0) {
    fail_text(fmt::format("FFmpeg VAAPI HEVC send: {}", av_error_text(rc)));
  }
  send_parameter_sets_ = false;
  FramePtr frame(av_frame_alloc());
  if (!frame) fail_text("FFmpeg VAAPI HEVC receive: frame allocation failed");
  std::optional<DecodedFrame> picture;
  // Receives until the codec wants more input. A second picture from the same packet reaches
  // check_frame with `second` set and throws. If none arrives, the result is nullopt, which is not
  // a failure.
  for (;;) {
    const int rc = avcodec_receive_frame(context_.get(), frame.get());
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
    if (rc < 0) fail_text(fmt::format("FFmpeg VAAPI HEVC receive: {}", av_error_text(rc)));
    // Releases the surface at the end of each pass, also when a check or the readback throws.
    struct Unref {
      AVFrame* f;
      ~Unref() { av_frame_unref(f); }
    } unref{frame.get()};
    check_frame(*frame, serial_, *context_, picture.has_value());
    picture = read_back(*frame);
  }
  if (picture) ++pictures_returned_;
  return picture;
}

VerifiedDevice probe_render_node(const std::string& path) {
  qz_codec_core::CodecConfig config;
  config.codec = Codec::Hevc;
  config.chroma = Chroma::Yuv422_10;
  config.nal_length_size = 4;
  std::vector<qz_codec_core::Bytes> units;
  for (auto nal : qz_codec_core::split_annexb(probe_stream())) {
    if (nal.empty()) continue;
    // The HEVC NAL type is bits 1 to 6 of the first byte: 0x40 gives 32, a VPS, 0x42 gives 33, an
    // SPS, and 0x44 gives 34, a PPS. Types below 32 carry slice data, and higher ones are ignored.
    const int type = (nal[0] >> 1) & 0x3f;
    qz_codec_core::Bytes bytes(nal.begin(), nal.end());
    if (type == 32) {
      config.vps = bytes;
    } else if (type == 33) {
      config.sps = bytes;
    } else if (type == 34) {
      config.pps = bytes;
    } else if (type < 32) {
      const auto n = static_cast<std::uint32_t>(bytes.size());
      // Rebuilds the 4-byte big-endian length prefix that matches nal_length_size above: 300 bytes
      // become 00 00 01 2C. Each slice NAL is treated as an access unit of its own, so the stream
      // must have one slice per picture.
      qz_codec_core::Bytes au = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                 static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
      au.insert(au.end(), bytes.begin(), bytes.end());
      units.push_back(std::move(au));
    }
  }
  if (units.size() != 2) fail_text("invalid owned VAAPI probe stream");
  VaapiDecoder dec = VaapiDecoder::create(config, path);
  for (const auto& au : units) {
    auto pic = dec.decode(au);
    if (!pic) fail_text("VAAPI probe did not immediately decode its picture");
    // For 128x128, each plane has 128 * 2 = 256 bytes per row and 256 * 128 = 32768 bytes in
    // total. Only the layout is compared here, not the sample values.
    if (pic->format != DecodedFrame::kP210 || pic->width != 128 || pic->height != 128 || pic->y_stride != 256 ||
        pic->uv_stride != 256 || pic->y.size() != 32768 || pic->uv.size() != 32768) {
      fail_text("VAAPI probe returned an unexpected 4:2:2 10-bit layout");
    }
  }
  if (dec.pictures_returned() != 2 || dec.failed()) fail_text("VAAPI probe did not produce two verified hardware surfaces");
  return {path, 2, 128, 128};
}

std::optional<VerifiedDevice> discover_hardware_422() {
  // A function-local static is initialised once, with other threads waiting. A result of nullopt
  // is kept as well, so a device that appears later is not found by this process.
  static const std::optional<VerifiedDevice> discovery = []() -> std::optional<VerifiedDevice> {
    std::error_code ec;
    std::filesystem::directory_iterator it("/dev/dri", ec);
    if (ec) return std::nullopt;
    std::vector<std::pair<std::uint32_t, std::string>> nodes;
    std::size_t seen = 0;
    for (; it != std::filesystem::directory_iterator() && seen < 256; it.increment(ec), ++seen) {
      if (ec) break;
      std::error_code sec;
      // This test follows links, so a link to a device gets this far; VaapiDecoder::create rejects
      // it during the probe.
      if (!it->is_character_file(sec) || sec) continue;
      const std::string path = it->path().string();
      const std::string name = it->path().filename().string();
      if (!render_node_name(path) || name.rfind("renderD", 0) != 0) continue;
      // Skips the 7 characters of "renderD". render_node_name has already limited the number to 32
      // bits, so neither the parse nor the cast can overflow.
      nodes.emplace_back(static_cast<std::uint32_t>(std::stoul(name.substr(7))), path);
    }
    // Pairs sort by number first, which makes the choice independent of directory order:
    // renderD129 comes before renderD1000, where sorting by name would reverse them.
    std::sort(nodes.begin(), nodes.end());
    for (std::size_t i = 0; i < nodes.size() && i < 32; ++i) {
      try {
        return probe_render_node(nodes[i].second);
      } catch (const qz_base::Error&) {
        // A node that cannot decode the probe is skipped without a message.
      }
    }
    return std::nullopt;
  }();
  return discovery;
}

}  // namespace qz_codec_ffmpeg::vaapi
