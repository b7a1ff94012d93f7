/*
 * Decodes HEVC access units with FFmpeg and copies each picture into a DecodedFrame.
 * Decoder::create checks the configuration and opens the codec; decode then rewrites the access
 * unit as Annex B, sends it as one packet and drains the decoder before returning. 4:2:0 output
 * goes through DecodedFrame::from_i420 and 10-bit 4:2:2 through pack_p210, so nothing returned
 * points into FFmpeg's buffers. The serial number, the scratch buffer and the parameter-set flag
 * carry over between calls.
 */
#include "codec/ffmpeg.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include <cctype>
#include <limits>

#include <fmt/core.h>

#include "base/error.hpp"
#include "codec/annexb.hpp"

namespace qz_codec_ffmpeg {

using qz_codec_core::Chroma;
using qz_codec_core::Codec;
using qz_codec_core::DecodedFrame;

std::string av_error_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  // av_strerror returns a negative value when it knows no description for the code; the number is
  // then shown instead.
  if (av_strerror(code, buf, sizeof buf) < 0) return fmt::format("error {}", code);
  return buf;
}

std::string pix_fmt_upper(int format) {
  const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(format));
  if (name == nullptr) return fmt::format("{}", format);
  std::string out(name);
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

void CodecContextDeleter::operator()(AVCodecContext* context) const noexcept {
  avcodec_free_context(&context);
}

namespace {

// Checks one plane of a planar picture and returns the bytes its rows span.
std::size_t plane_span(std::size_t stride, std::size_t row, std::size_t rows, std::size_t have) {
  // Dividing first tests the size without doing the multiplication that could wrap.
  if (rows > 0 && stride > (std::numeric_limits<std::size_t>::max() - row) / rows) {
    throw qz_base::Error("HEVC plane size overflow");
  }
  // The last row needs only its samples, not the padding after them: stride 24, row 16 and 3 rows
  // need 24 * 2 + 16 = 64 bytes. rows must be at least 1 or the subtraction would wrap; pack_p210
  // refuses a height of 0 before calling.
  const std::size_t need = stride * (rows - 1) + row;
  if (stride < row || have < need) throw qz_base::Error("truncated HEVC 4:2:2 plane");
  return need;
}

inline std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

inline std::uint8_t* put_shifted(std::uint8_t* out, std::uint16_t value) {
  // Ten bits end at 1023. A larger value would lose its top bits in the shift, so it is refused.
  // 1023 becomes 65472, written as 0xC0, 0xFF, and luma black 64 becomes 4096.
  if (value > 1023) throw qz_base::Error("invalid HEVC 10-bit sample");
  const std::uint16_t s = static_cast<std::uint16_t>(value << 6);
  out[0] = static_cast<std::uint8_t>(s & 0xFF);
  out[1] = static_cast<std::uint8_t>(s >> 8);
  return out + 2;
}

struct PacketFree {
  void operator()(AVPacket* p) const noexcept { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const noexcept { av_frame_free(&f); }
};

// The bytes of plane `i` of a planar frame: stride x rows (the whole buffer FFmpeg gave).
std::span<const std::uint8_t> frame_plane(const AVFrame& frame, int i, int rows) {
  // FFmpeg permits negative line sizes for pictures stored bottom-up; the span below runs forward
  // from data, so only positive ones are accepted.
  if (frame.data[i] == nullptr || frame.linesize[i] <= 0 || rows <= 0) {
    throw qz_base::Error("FFmpeg returned a picture without its planes");
  }
  return {frame.data[i], static_cast<std::size_t>(frame.linesize[i]) * static_cast<std::size_t>(rows)};
}

}  // namespace

DecodedFrame pack_p210(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> y,
                       std::span<const std::uint8_t> u, std::span<const std::uint8_t> v, std::size_t y_stride,
                       std::size_t u_stride, std::size_t v_stride) {
  // A width of 0 passes the parity test and is caught by the lower bound. The upper bounds keep
  // each output plane to at most 8192 * 2 * 8192 bytes, 128 MiB.
  if (width % 2 != 0 || width < 1 || width > 8192 || height < 1 || height > 8192) {
    throw qz_base::Error("invalid HEVC 4:2:2 dimensions");
  }
  const std::size_t w = width;
  const std::size_t h = height;
  plane_span(y_stride, w * 2, h, y.size());
  // A chroma row holds w / 2 samples of 2 bytes, hence w bytes, and 4:2:2 has as many chroma rows
  // as luma rows.
  plane_span(u_stride, w, h, u.size());
  plane_span(v_stride, w, h, v.size());
  DecodedFrame f;
  f.width = width;
  f.height = height;
  f.y_stride = static_cast<std::uint32_t>(w * 2);
  f.uv_stride = static_cast<std::uint32_t>(w * 2);
  f.format = DecodedFrame::kP210;
  // put_shifted advances without a bounds check, so these sizes must match the loops exactly: w
  // luma samples, or w / 2 pairs of chroma samples, at 2 bytes each for every row.
  f.y.resize(w * 2 * h);
  f.uv.resize(w * 2 * h);
  std::uint8_t* yo = f.y.data();
  std::uint8_t* co = f.uv.data();
  for (std::size_t r = 0; r < h; ++r) {
    // Input rows are found by stride, which skips their padding, while the output pointers just
    // run on because the packed rows have none.
    const std::uint8_t* yr = y.data() + r * y_stride;
    for (std::size_t i = 0; i < w; ++i) yo = put_shifted(yo, le16(yr + 2 * i));
    const std::uint8_t* ur = u.data() + r * u_stride;
    const std::uint8_t* vr = v.data() + r * v_stride;
    for (std::size_t i = 0; i < w / 2; ++i) {
      co = put_shifted(co, le16(ur + 2 * i));
      co = put_shifted(co, le16(vr + 2 * i));
    }
  }
  return f;
}

namespace native {

CodecContextPtr Decoder::open() {
  // FFmpeg 5 registers its codecs statically; there is no library initialisation step to fail.
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
  if (codec == nullptr) throw qz_base::Error("FFmpeg HEVC decoder unavailable");
  CodecContextPtr context(avcodec_alloc_context3(codec));
  if (!context) throw qz_base::Error("FFmpeg codec context allocation failed");
  // Frame threading would hold pictures back by some packets, and decode expects the picture of
  // the packet it has just sent.
  context->thread_count = 1;
  context->thread_type = 0;
  context->flags = AV_CODEC_FLAG_LOW_DELAY;
  if (int rc = avcodec_open2(context.get(), codec, nullptr); rc < 0) {
    throw qz_base::Error(fmt::format("FFmpeg HEVC decoder open: {}", av_error_text(rc)));
  }
  return context;
}

bool Decoder::available() noexcept {
  try {
    // The opened context is a temporary and is freed at once; only whether opening threw matters.
    open();
    return true;
  } catch (...) {
    return false;
  }
}

Decoder::Decoder(qz_codec_core::CodecConfig config, CodecContextPtr context)
    : config_(std::move(config)), context_(std::move(context)) {}

Decoder Decoder::create(const qz_codec_core::CodecConfig& config) {
  // decode relies on this check: it treats every chroma other than Yuv420_8 as 10-bit 4:2:2.
  if (config.codec != Codec::Hevc || (config.chroma != Chroma::Yuv420_8 && config.chroma != Chroma::Yuv422_10)) {
    throw qz_base::Error("FFmpeg viewer backend accepts HEVC 4:2:0 8-bit or 4:2:2 10-bit");
  }
  if (config.vps.empty() || config.sps.empty() || config.pps.empty()) {
    throw qz_base::Error("missing HEVC parameter sets");
  }
  return Decoder(config, open());
}

std::optional<DecodedFrame> Decoder::decode(qz_codec_core::ByteView access_unit) {
  scratch_.clear();
  // The parameter sets go in front of the access unit in the same packet, until a packet has been
  // accepted.
  if (send_parameter_sets_) qz_codec_core::config_to_annexb(config_, scratch_);
  qz_codec_core::avcc_to_annexb(access_unit, config_.nal_length_size, scratch_);
  // Tested before the increment because signed overflow is undefined.
  if (serial_ == std::numeric_limits<std::int64_t>::max()) throw qz_base::Error("HEVC packet serial exhausted");
  ++serial_;

  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  // av_new_packet also allocates the zeroed padding that FFmpeg's bitstream readers may run into
  // past the payload, which scratch_ does not provide.
  if (!packet || av_new_packet(packet.get(), static_cast<int>(scratch_.size())) < 0) {
    throw qz_base::Error("FFmpeg HEVC send: packet allocation failed");
  }
  std::copy(scratch_.begin(), scratch_.end(), packet->data);
  packet->pts = serial_;
  if (int rc = avcodec_send_packet(context_.get(), packet.get()); rc < 0) {
    throw qz_base::Error(fmt::format("FFmpeg HEVC send: {}", av_error_text(rc)));
  }
  // Cleared only after the send succeeded, so a first packet that fails has its parameter sets
  // repeated with the next one.
  send_parameter_sets_ = false;

  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  if (!frame) throw qz_base::Error("FFmpeg HEVC receive: frame allocation failed");
  std::optional<DecodedFrame> picture;
  // Runs until FFmpeg asks for more input. Normally the first pass takes the picture and the
  // second ends with EAGAIN; a second picture is refused below.
  for (;;) {
    const int rc = avcodec_receive_frame(context_.get(), frame.get());
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
    if (rc < 0) throw qz_base::Error(fmt::format("FFmpeg HEVC receive: {}", av_error_text(rc)));
    // Releases the frame's buffers at the end of each pass, including when a check throws. The
    // pixels have been copied by then.
    struct Unref {
      AVFrame* f;
      ~Unref() { av_frame_unref(f); }
    } unref{frame.get()};
    const AVFrame& f = *frame;
    if (picture || f.pts == AV_NOPTS_VALUE || f.pts != serial_ || f.pict_type == AV_PICTURE_TYPE_B) {
      throw qz_base::Error("HEVC stream violates the single-picture, no-reorder desktop contract");
    }
    if (f.width < 1 || f.width > 8192 || f.height < 1 || f.height > 8192) {
      throw qz_base::Error("HEVC decoded dimensions exceed the viewer limit");
    }
    // The stream's real format can differ from the configured one, and the copying below assumes
    // this exact sample size and chroma layout.
    const int want = config_.chroma == Chroma::Yuv420_8 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUV422P10LE;
    if (f.format != want) {
      throw qz_base::Error(fmt::format("unexpected FFmpeg HEVC output {} for {}", pix_fmt_upper(f.format),
                                       qz_codec_core::to_string(config_.chroma)));
    }
    const auto w = static_cast<std::uint32_t>(f.width);
    const auto h = static_cast<std::uint32_t>(f.height);
    if (config_.chroma == Chroma::Yuv420_8) {
      // from_i420 would silently drop an odd last chroma column or row, so odd sizes stop here.
      if (w % 2 != 0 || h % 2 != 0) throw qz_base::Error("invalid HEVC 4:2:0 dimensions");
      // from_i420 takes a single stride for U and V, so the two must agree; pack_p210 takes one
      // for each.
      if (f.linesize[1] != f.linesize[2]) throw qz_base::Error("FFmpeg returned chroma planes of different strides");
      picture = DecodedFrame::from_i420(w, h, frame_plane(f, 0, f.height), frame_plane(f, 1, f.height / 2),
                                        frame_plane(f, 2, f.height / 2), static_cast<std::uint32_t>(f.linesize[0]),
                                        static_cast<std::uint32_t>(f.linesize[1]));
    } else {
      // 4:2:2 halves the chroma only horizontally, so all three planes span the full height,
      // unlike the height / 2 used above.
      picture = pack_p210(w, h, frame_plane(f, 0, f.height), frame_plane(f, 1, f.height), frame_plane(f, 2, f.height),
                          static_cast<std::size_t>(f.linesize[0]), static_cast<std::size_t>(f.linesize[1]),
                          static_cast<std::size_t>(f.linesize[2]));
    }
  }
  // Still empty when FFmpeg took the packet but gave no picture for it, which is not an error.
  return picture;
}

}  // namespace native

}  // namespace qz_codec_ffmpeg
