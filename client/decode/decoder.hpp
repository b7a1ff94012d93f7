// The viewer's open decoder and how it is chosen: the codec configuration of a keyframe's
// payload becomes a CodecConfig, and the decoder is reopened whenever the stream's
// configuration changes. Selection by codec, chroma and the --decoder preference:
//
//   HEVC 4:2:2 10-bit   "software": FFmpeg software HEVC; otherwise VA-API on the verified
//                       render node, or a clear refusal (never NVDEC, never silently the CPU)
//   HEVC 4:2:0 8-bit    "software": FFmpeg software HEVC; "hardware": NVDEC or a refusal;
//                       otherwise NVDEC, falling back to FFmpeg software HEVC
//   H.264               "software": OpenH264; "hardware": NVDEC or a refusal; otherwise NVDEC,
//                       falling back to OpenH264
//
// The chosen decoder is announced on standard output ("decoder: ..."); a fallback from NVDEC is
// announced on standard error. Everything here runs on the decode lane's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "codec/core.hpp"
#include "codec/decoded_frame.hpp"
#include "codec/ffmpeg.hpp"
#include "codec/ffmpeg_vaapi.hpp"
#include "codec/nvdec.hpp"
#include "codec/openh264_decode.hpp"
#include "proto/frame_payload.hpp"

namespace qz_client::linux {

// The configuration of a frame payload as the decoders take it. Throws qz_base::Error
// "unsupported chroma id {}" or "unknown codec id {}; host is newer than this client".
qz_codec_core::CodecConfig build_config(const qz_proto::frame_payload::ConfigBytes& bytes);

// The seams of decoder selection, so that tests can stand in for the machine: whether NVDEC
// opens, which render node discovery verified.
struct DecoderSystem {
  std::function<qz_codec_nvenc::decoder::Decoder(const qz_codec_core::CodecConfig&)> open_nvdec;
  std::function<std::optional<qz_codec_ffmpeg::vaapi::VerifiedDevice>()> verified_422_device;
  // Where the status lines go (standard output and standard error by default).
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;

  // NVDEC through the run-time binding, the process-wide discovery, the real streams.
  static const DecoderSystem& machine();
};

class Decode {
 public:
  enum class Kind : std::uint8_t { Nvdec, OpenH264, FfmpegSoftwareHevc, VaapiHevc422 };

  // Opens the decoder for `config` under `preference` ("software", "hardware", anything else
  // is automatic). Throws qz_base::Error with the failure text.
  static Decode open(const qz_codec_core::CodecConfig& config, std::string_view preference,
                     const DecoderSystem& system = DecoderSystem::machine());

  // The picture of one length-prefixed access unit, or nullopt; throws qz_base::Error with the
  // decoder's display text ("VAAPI HEVC 4:2:2 hardware decode failed: {}" for VA-API).
  std::optional<qz_codec_core::DecodedFrame> decode(qz_codec_core::ByteView access_unit);

  // True when the last decode gave no picture because a reference the unit needs never reached
  // this decoder (the software H.264 decoder says so; the others report it as a failure).
  bool reference_lost() const;

  Kind kind() const;
  // The completion's hardware flag after a picture: 1 NVDEC; 0 OpenH264 and FFmpeg software;
  // VA-API 1 while it has delivered and has not failed.
  std::uint8_t hardware() const;

 private:
  using Variant = std::variant<qz_codec_nvenc::decoder::Decoder, qz_codec_openh264::Decoder,
                               qz_codec_ffmpeg::native::Decoder, qz_codec_ffmpeg::vaapi::VaapiDecoder>;
  explicit Decode(Variant v) : decoder_(std::move(v)) {}
  Variant decoder_;
};

// What the decode lane's thread uses to open and drive decoders: the real selection.
struct DecodeBackend {
  using Decoder = Decode;
  const DecoderSystem* system = &DecoderSystem::machine();

  Decoder open(const qz_codec_core::CodecConfig& config, std::string_view preference) const {
    return Decode::open(config, preference, *system);
  }
  std::optional<qz_codec_core::DecodedFrame> decode(Decoder& d, qz_codec_core::ByteView au) const {
    return d.decode(au);
  }
  std::uint8_t hardware(const Decoder& d) const { return d.hardware(); }
  bool reference_lost(const Decoder& d) const { return d.reference_lost(); }
};

// Reopens `decoder` for `next` unless it is open for an equal configuration. On failure both
// slots are empty and the error (the opener's text) is thrown.
template <class B>
void reconfigure_decoder(std::optional<qz_codec_core::CodecConfig>& current,
                         std::optional<typename B::Decoder>& decoder, const qz_codec_core::CodecConfig& next,
                         std::string_view preference, const B& backend) {
  if (decoder && current && *current == next) return;
  decoder.reset();
  current.reset();
  decoder.emplace(backend.open(next, preference));
  current = next;
}

}  // namespace qz_client::linux
