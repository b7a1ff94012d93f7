// Test streams made at test time with the ffmpeg command line (libx264, libx265), cut into the
// shape the host sends: a CodecConfig and one length-prefixed access unit per picture. The
// reference planes come from the same command line decoding the same stream to raw video, so a
// decoder's output can be compared plane by plane.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "codec/core.hpp"
#include "codec/decoded_frame.hpp"

namespace qz_codec_test {

struct Fixture {
  qz_codec_core::CodecConfig config;
  std::vector<qz_codec_core::Bytes> access_units;  // 4-byte length prefixes
  std::vector<bool> keyframes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The reference decode: raw planar frames one after another (yuv420p or yuv422p10le).
  std::vector<std::uint8_t> raw;
};

struct FixtureSpec {
  qz_codec_core::Codec codec = qz_codec_core::Codec::H264;
  qz_codec_core::Chroma chroma = qz_codec_core::Chroma::Yuv420_8;
  std::uint32_t width = 160;
  std::uint32_t height = 96;
  std::uint32_t frames = 6;
  std::string source = "testsrc2";  // lavfi source
  std::string extra;                // more encoder options
};

inline bool have_ffmpeg() { return std::system("ffmpeg -hide_banner -loglevel error -version >/dev/null 2>&1") == 0; }

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::filesystem::path fixture_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qz-fixture-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

// Splits an Annex B stream into the configuration and one access unit per picture (the
// streams are made with one slice per picture). Parameter sets keep the last of each kind.
inline void cut(const std::vector<std::uint8_t>& stream, Fixture& fx) {
  const bool hevc = fx.config.codec == qz_codec_core::Codec::Hevc;
  qz_codec_core::Bytes au;
  bool key = false;
  for (auto nal : qz_codec_core::split_annexb(stream)) {
    std::optional<qz_codec_core::ByteView> body = nal;  // split_annexb drops the start codes
    if (body->empty()) continue;
    const std::uint8_t b = (*body)[0];
    const int type = hevc ? (b >> 1) & 0x3f : b & 0x1f;
    qz_codec_core::Bytes bytes(body->begin(), body->end());
    if (hevc ? type == 32 : false) { fx.config.vps = bytes; continue; }
    if (hevc ? type == 33 : type == 7) { fx.config.sps = bytes; continue; }
    if (hevc ? type == 34 : type == 8) { fx.config.pps = bytes; continue; }
    const bool vcl = hevc ? type < 32 : (type >= 1 && type <= 5);
    if (!vcl) continue;  // SEI, delimiters
    const auto n = static_cast<std::uint32_t>(bytes.size());
    au.insert(au.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                         static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    au.insert(au.end(), bytes.begin(), bytes.end());
    key = hevc ? (type >= 16 && type <= 21) : type == 5;
    fx.access_units.push_back(std::move(au));
    fx.keyframes.push_back(key);
    au.clear();
  }
}

// Runs a command; false when it failed.
inline bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Nullopt when the command line cannot make the stream (no ffmpeg, or no such encoder).
inline std::optional<Fixture> make_fixture(const FixtureSpec& spec) {
  using qz_codec_core::Chroma;
  using qz_codec_core::Codec;
  const auto dir = fixture_dir();
  if (dir.empty()) return std::nullopt;
  const bool hevc = spec.codec == Codec::Hevc;
  const bool ten = spec.chroma == Chroma::Yuv422_10;
  const std::string pix = ten ? "yuv422p10le" : "yuv420p";
  const auto stream = dir / (hevc ? "s.hevc" : "s.h264");
  const auto raw = dir / "s.yuv";
  std::string enc;
  if (hevc) {
    enc = "-c:v libx265 -x265-params log-level=error:bframes=0:keyint=1000:min-keyint=1000:scenecut=0:frame-threads=1:"
          "pools=none" +
          std::string(ten ? " -profile:v main422-10" : "") + " -f hevc";
  } else {
    enc = "-c:v libx264 -bf 0 -g 1000 -sc_threshold 0 -threads 1 -x264-params slices=1 -f h264";
  }
  const std::string src = "-f lavfi -i " + spec.source + "=size=" + std::to_string(spec.width) + "x" +
                          std::to_string(spec.height) + ":rate=30";
  const std::string make = "ffmpeg -hide_banner -loglevel error -y " + src + " -frames:v " +
                           std::to_string(spec.frames) + " -pix_fmt " + pix + " " + enc + " " + spec.extra + " " +
                           stream.string();
  const std::string decode =
      "ffmpeg -hide_banner -loglevel error -y -i " + stream.string() + " -f rawvideo -pix_fmt " + pix + " " + raw.string();
  std::optional<Fixture> fx;
  if (run(make) && run(decode)) {
    fx.emplace();
    fx->config.codec = spec.codec;
    fx->config.chroma = spec.chroma;
    fx->config.nal_length_size = 4;
    fx->width = spec.width;
    fx->height = spec.height;
    cut(read_file(stream), *fx);
    fx->raw = read_file(raw);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return fx;
}

// FNV-1a over bytes.
inline std::uint64_t fnv(const std::uint8_t* p, std::size_t n, std::uint64_t h = 1469598103934665603ull) {
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

struct PlaneSums {
  std::uint64_t y = 0;
  std::uint64_t uv = 0;
  friend bool operator==(const PlaneSums&, const PlaneSums&) = default;
};

// Checksums of a decoded frame's visible samples, row by row (strides left out).
inline PlaneSums sums_of(const qz_codec_core::DecodedFrame& f) {
  PlaneSums s{1469598103934665603ull, 1469598103934665603ull};
  const std::size_t bytes = f.format == qz_codec_core::DecodedFrame::kP210 ? 2 : 1;
  const std::size_t rows_uv = f.format == qz_codec_core::DecodedFrame::kP210 ? f.height : f.height / 2;
  for (std::size_t r = 0; r < f.height; ++r) s.y = fnv(f.y.data() + r * f.y_stride, f.width * bytes, s.y);
  for (std::size_t r = 0; r < rows_uv; ++r) s.uv = fnv(f.uv.data() + r * f.uv_stride, (f.width / 2) * 2 * bytes, s.uv);
  return s;
}

// The same checksums of picture `index` of the reference decode, converted the way the viewer
// lays planes out (NV12, or P210 with values shifted to the top bits).
inline PlaneSums reference_sums(const Fixture& fx, std::size_t index) {
  qz_codec_core::DecodedFrame f;
  const std::size_t w = fx.width;
  const std::size_t h = fx.height;
  f.width = fx.width;
  f.height = fx.height;
  if (fx.config.chroma == qz_codec_core::Chroma::Yuv422_10) {
    const std::size_t frame = w * h * 2 * 2;
    const std::uint8_t* base = fx.raw.data() + index * frame;
    const std::uint8_t* u = base + w * h * 2;
    const std::uint8_t* v = u + w * h;
    auto put = [](std::vector<std::uint8_t>& out, const std::uint8_t* p) {
      const std::uint16_t s = static_cast<std::uint16_t>((p[0] | (p[1] << 8)) << 6);
      out.push_back(static_cast<std::uint8_t>(s & 0xff));
      out.push_back(static_cast<std::uint8_t>(s >> 8));
    };
    for (std::size_t i = 0; i < w * h; ++i) put(f.y, base + 2 * i);
    for (std::size_t r = 0; r < h; ++r)
      for (std::size_t i = 0; i < w / 2; ++i) {
        put(f.uv, u + (r * (w / 2) + i) * 2);
        put(f.uv, v + (r * (w / 2) + i) * 2);
      }
    f.format = qz_codec_core::DecodedFrame::kP210;
    f.y_stride = f.uv_stride = static_cast<std::uint32_t>(w * 2);
  } else {
    const std::size_t frame = w * h * 3 / 2;
    const std::uint8_t* base = fx.raw.data() + index * frame;
    f = qz_codec_core::DecodedFrame::from_i420(fx.width, fx.height, {base, w * h}, {base + w * h, w * h / 4},
                                               {base + w * h * 5 / 4, w * h / 4}, fx.width, fx.width / 2);
  }
  return sums_of(f);
}

}  // namespace qz_codec_test
