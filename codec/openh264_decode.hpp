// The viewer's software H.264 decoder through OpenH264.
//
// The parameter sets go in front of the first access unit only; every access unit is decoded
// with no delay, and a picture the library holds back is flushed out in the same call, so one
// access unit gives at most one picture. No failure changes the decoder's state.
//
// One thread at a time (the lane's decoder thread).
#pragma once

#include <cstdint>
#include <optional>

#include "codec/core.hpp"
#include "codec/decoded_frame.hpp"
#include "codec/openh264.hpp"

class ISVCDecoder;

namespace qz_codec_openh264 {

class Decoder {
 public:
  // Throws Error "this decoder handles H.264 only, not {} (NVDEC covers HEVC)" for HEVC, or the
  // failing library step.
  explicit Decoder(const qz_codec_core::CodecConfig& config);
  Decoder(Decoder&& other) noexcept;
  Decoder& operator=(Decoder&& other) noexcept;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder();

  // An NV12 picture, or nullopt when the access unit produced none (parameter sets only, or a
  // picture whose reference the decoder does not hold: see reference_lost). Throws Error with
  // the library's return code or the conversion's text.
  std::optional<qz_codec_core::DecodedFrame> decode(qz_codec_core::ByteView access_unit);
  // True when the last decode produced no picture because the unit refers to a picture this
  // decoder never had (a frame lost before it): the caller skips it and asks for recovery.
  bool reference_lost() const { return reference_lost_; }

 private:
  qz_codec_core::Bytes parameter_sets_;
  qz_codec_core::Bytes scratch_;
  ISVCDecoder* decoder_ = nullptr;
  bool primed_ = false;
  bool reference_lost_ = false;
  std::uint8_t nal_length_size_ = 4;
};

}  // namespace qz_codec_openh264
