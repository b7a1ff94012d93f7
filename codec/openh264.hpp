// Software H.264 through OpenH264: the host's fallback encoder.
//
// It takes BGRA frames of one fixed size, converts them to I420 (BT.601 limited range) into a
// picture buffer it keeps, and returns AVCC access units with the parameter sets kept apart: the
// first output carries a CodecConfig, later ones only when OpenH264 emits a different SPS or PPS.
// Rate control is bitrate mode with no frame skipping by choice and no periodic IDR: an IDR comes
// at the start and whenever the caller forces one. The library is initialised lazily, at the
// first frame.
//
// One thread at a time (the encode thread); no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "codec/core.hpp"

namespace qz_codec_openh264 {

// Prints as "openh264: {}"; detail() is the text inside.
class Error : public qz_base::ErrorType<Error> {
 public:
  explicit Error(std::string detail) : ErrorType("openh264: " + detail), detail_(std::move(detail)) {}
  const std::string& detail() const { return detail_; }

 private:
  std::string detail_;
};

// How the library is driven. The defaults are what the host uses; the benchmark varies them.
// Camera real-time mode is the default: the library's screen-content analysis costs more than
// the coding itself on a desktop picture (about 25 fps at 1080p against about 47 in camera mode
// on an 8-core machine), and the host's latency budget matters more than the bits it saves.
struct Tuning {
  enum class Usage : std::uint8_t { CameraRealTime, ScreenContentRealTime };
  Usage usage = Usage::CameraRealTime;
  // 0: the library picks the number of threads; 1: one thread; n: n threads.
  std::uint16_t threads = 0;
  // 1: one slice per picture; more slices let the library's threads share a picture.
  std::uint16_t slices = 1;
};

// The picture sizes the library takes: at least one macroblock a side (below it the library
// refuses the first frame as unsupported), at most 3840x2160 either way round.
inline constexpr std::uint32_t kMinSide = 16;
inline constexpr std::uint32_t kMaxLongSide = 3840;
inline constexpr std::uint32_t kMaxShortSide = 2160;
// None for a size it takes, else the refusal ("picture {}x{} is smaller than 16x16" or "picture
// {}x{} is larger than 3840x2160").
std::optional<std::string> size_refusal(std::uint32_t width, std::uint32_t height);

class Encoder {
 public:
  // Fails (Error) for a codec other than H.264 ("this encoder only produces H.264 (use --codec
  // h264)"), a chroma other than 4:2:0 8-bit ("this encoder only produces 4:2:0 8-bit (use
  // --chroma 420)"), or a zero or odd size ("bad dimensions {}x{} (must be even)"). fps 0 is
  // taken as 1. Complexity 1 (medium).
  static Encoder new_with_chroma(qz_codec_core::Codec codec, qz_codec_core::Chroma chroma, std::uint32_t width,
                                 std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate);
  static Encoder new_with_chroma_complexity(qz_codec_core::Codec codec, qz_codec_core::Chroma chroma,
                                            std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                            std::uint32_t bitrate, std::uint8_t complexity, Tuning tuning = {});

  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) noexcept;
  ~Encoder();

  // Encodes one BGRA frame (width x height x 4 bytes, rows packed). Returns no frame when the
  // library skipped the picture or produced nothing, else one access unit (keyframe = IDR).
  // A failed call leaves the encoder usable; a frame that reached the library still counts.
  std::vector<qz_codec_core::EncodedFrame> encode_bgra(qz_codec_core::ByteView bgra, bool force_keyframe);

  // Before the first frame the encoder is configured again; afterwards the running encoder's
  // target changes (capped at 2^31 - 1) and its maximums are raised, never lowered, to fit it.
  void set_bitrate(std::uint32_t bitrate);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t fps() const { return fps_; }
  std::uint64_t frames_submitted() const { return frames_submitted_; }

  struct Native;  // the library encoder with its parameter record

 private:
  Encoder(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint8_t complexity, Tuning tuning,
          std::unique_ptr<Native> native);

  // A configured, not yet initialised library encoder.
  static std::unique_ptr<Native> configured_inner(std::uint32_t fps, std::uint32_t bitrate, std::uint8_t complexity,
                                                  const Tuning& tuning);
  void initialise();

  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t fps_;
  std::uint8_t complexity_;
  Tuning tuning_;
  std::unique_ptr<Native> native_;
  std::vector<std::uint8_t> picture_;  // I420: Y, then U, then V
  qz_codec_core::ParameterSets sets_;  // H.264: no VPS
  std::uint64_t frames_submitted_ = 0;
  bool config_sent_ = false;
};

}  // namespace qz_codec_openh264
