#include "client/decode/decoder.hpp"

#include <cstdio>

#include <fmt/core.h>

#include "base/error.hpp"

namespace qz_client::linux {

using qz_codec_core::Chroma;
using qz_codec_core::Codec;

qz_codec_core::CodecConfig build_config(const qz_proto::frame_payload::ConfigBytes& bytes) {
  qz_codec_core::CodecConfig c;
  if (bytes.codec == 0) {
    if (bytes.chroma != 0) qz_base::fail("unsupported chroma id {}", bytes.chroma);
    c.codec = Codec::H264;
    c.chroma = Chroma::Yuv420_8;
  } else if (bytes.codec == 1) {
    if (bytes.chroma > 1) qz_base::fail("unsupported chroma id {}", bytes.chroma);
    c.codec = Codec::Hevc;
    c.chroma = bytes.chroma == 0 ? Chroma::Yuv420_8 : Chroma::Yuv422_10;
  } else {
    qz_base::fail("unknown codec id {}; host is newer than this client", bytes.codec);
  }
  c.vps = bytes.vps;
  c.sps = bytes.sps;
  c.pps = bytes.pps;
  c.nal_length_size = bytes.nal_length_size;
  return c;
}

const DecoderSystem& DecoderSystem::machine() {
  static const DecoderSystem system{
      [](const qz_codec_core::CodecConfig& c) { return qz_codec_nvenc::decoder::Decoder::new_realtime(c); },
      [] { return qz_codec_ffmpeg::vaapi::discover_hardware_422(); },
      [](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
      },
      [](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fputc('\n', stderr);
      },
  };
  return system;
}

Decode Decode::open(const qz_codec_core::CodecConfig& config, std::string_view preference, const DecoderSystem& sys) {
  const bool software = preference == "software";
  const bool hardware = preference == "hardware";
  if (config.codec == Codec::Hevc && config.chroma == Chroma::Yuv422_10) {
    if (software) {
      auto d = qz_codec_ffmpeg::native::Decoder::create(config);
      sys.out("decoder: FFmpeg HEVC 4:2:2 (software, explicitly selected)");
      return Decode(std::move(d));
    }
    auto device = sys.verified_422_device();
    if (!device) {
      qz_base::fail(
          "HEVC 4:2:2 10-bit requires a verified VAAPI hardware decoder; select Software explicitly for CPU 4:2:2");
    }
    try {
      auto d = qz_codec_ffmpeg::vaapi::VaapiDecoder::create(config, device->path);
      sys.out(fmt::format("decoder: VAAPI HEVC 4:2:2 (verified hardware device {})", device->path));
      return Decode(std::move(d));
    } catch (const qz_base::Error& e) {
      qz_base::fail("VAAPI HEVC 4:2:2 hardware decoder initialization failed: {}", e.what());
    }
  }
  if (config.codec == Codec::Hevc && config.chroma != Chroma::Yuv420_8) {
    // build_config admits only the two chroma formats above; anything else is not ours to open.
    qz_base::fail("unsupported chroma {} for the viewer's decoders", qz_codec_core::to_string(config.chroma));
  }
  if (software) {
    if (config.codec == Codec::Hevc) {
      auto d = qz_codec_ffmpeg::native::Decoder::create(config);
      sys.out("decoder: FFmpeg HEVC (software)");
      return Decode(std::move(d));
    }
    return Decode(qz_codec_openh264::Decoder(config));
  }
  std::string nvdec_error;
  try {
    auto d = sys.open_nvdec(config);
    sys.out(fmt::format("decoder: NVDEC (hardware, {})", qz_codec_core::to_string(config.codec)));
    return Decode(std::move(d));
  } catch (const qz_base::Error& e) {
    nvdec_error = e.what();
  }
  if (hardware) qz_base::fail("NVDEC unavailable: {}", nvdec_error);
  sys.err(fmt::format("NVDEC unavailable ({}); falling back to software decode", nvdec_error));
  if (config.codec == Codec::Hevc) {
    auto d = qz_codec_ffmpeg::native::Decoder::create(config);
    sys.out("decoder: FFmpeg HEVC (software)");
    return Decode(std::move(d));
  }
  auto d = qz_codec_openh264::Decoder(config);
  sys.out("decoder: openh264 (software)");
  return Decode(std::move(d));
}

std::optional<qz_codec_core::DecodedFrame> Decode::decode(qz_codec_core::ByteView au) {
  if (auto* v = std::get_if<qz_codec_ffmpeg::vaapi::VaapiDecoder>(&decoder_)) {
    try {
      return v->decode(au);
    } catch (const qz_base::Error& e) {
      qz_base::fail("VAAPI HEVC 4:2:2 hardware decode failed: {}", e.what());
    }
  }
  return std::visit([&](auto& d) { return d.decode(au); }, decoder_);
}

bool Decode::reference_lost() const {
  const auto* d = std::get_if<qz_codec_openh264::Decoder>(&decoder_);
  return d != nullptr && d->reference_lost();
}

Decode::Kind Decode::kind() const { return static_cast<Kind>(decoder_.index()); }

std::uint8_t Decode::hardware() const {
  switch (kind()) {
    case Kind::Nvdec: return 1;
    case Kind::VaapiHevc422: {
      const auto& v = std::get<qz_codec_ffmpeg::vaapi::VaapiDecoder>(decoder_);
      return v.pictures_returned() > 0 && !v.failed() ? 1 : 0;
    }
    default: return 0;
  }
}

}  // namespace qz_client::linux
