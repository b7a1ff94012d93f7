#include "codec/openh264_decode.hpp"

#include <wels/codec_api.h>

#include <utility>

#include <fmt/core.h>

#include "codec/annexb.hpp"

namespace qz_codec_openh264 {

namespace {

void destroy(ISVCDecoder* decoder, bool initialised) {
  if (decoder == nullptr) return;
  if (initialised) decoder->Uninitialize();
  WelsDestroyDecoder(decoder);
}

}  // namespace

Decoder::Decoder(const qz_codec_core::CodecConfig& config) {
  if (config.codec != qz_codec_core::Codec::H264) {
    throw Error(fmt::format("this decoder handles H.264 only, not {} (NVDEC covers HEVC)",
                            qz_codec_core::to_string(config.codec)));
  }
  ISVCDecoder* decoder = nullptr;
  if (long rc = WelsCreateDecoder(&decoder); rc != 0 || decoder == nullptr) {
    throw Error(fmt::format("WelsCreateDecoder failed ({})", rc));
  }
  SDecodingParam param{};
  param.pFileNameRestructed = nullptr;
  param.uiCpuLoad = 0;
  param.uiTargetDqLayer = 0;
  param.eEcActiveIdc = ERROR_CON_DISABLE;
  param.bParseOnly = false;
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  param.sVideoProperty.size = 0;
  if (long rc = decoder->Initialize(&param); rc != 0) {
    destroy(decoder, false);
    throw Error(fmt::format("decoder Initialize failed ({})", rc));
  }
  int trace = 0;
  int threads = 0;
  int concealment = 0;
  const std::pair<DECODER_OPTION, int*> options[] = {
      {DECODER_OPTION_TRACE_LEVEL, &trace},
      {DECODER_OPTION_NUM_OF_THREADS, &threads},
      {DECODER_OPTION_ERROR_CON_IDC, &concealment},
  };
  for (auto [option, value] : options) {
    if (long rc = decoder->SetOption(option, value); rc != 0) {
      destroy(decoder, true);
      throw Error(fmt::format("decoder SetOption {} failed ({})", static_cast<int>(option), rc));
    }
  }
  decoder_ = decoder;
  qz_codec_core::config_to_annexb(config, parameter_sets_);
  nal_length_size_ = config.nal_length_size;
}

Decoder::Decoder(Decoder&& other) noexcept
    : parameter_sets_(std::move(other.parameter_sets_)),
      scratch_(std::move(other.scratch_)),
      decoder_(std::exchange(other.decoder_, nullptr)),
      primed_(other.primed_),
      nal_length_size_(other.nal_length_size_) {}

Decoder& Decoder::operator=(Decoder&& other) noexcept {
  if (this != &other) {
    destroy(decoder_, decoder_ != nullptr);
    parameter_sets_ = std::move(other.parameter_sets_);
    scratch_ = std::move(other.scratch_);
    decoder_ = std::exchange(other.decoder_, nullptr);
    primed_ = other.primed_;
    nal_length_size_ = other.nal_length_size_;
  }
  return *this;
}

Decoder::~Decoder() { destroy(decoder_, decoder_ != nullptr); }

namespace {

// A missing reference (or the parameter sets or reference list it would come with), and nothing
// wrong with the bitstream itself: the picture cannot be made until a key frame comes.
bool only_reference_missing(DECODING_STATE state) {
  const int missing = dsRefLost | dsNoParamSets | dsRefListNullPtrs;
  return (state & missing) != 0 && (state & ~(missing | dsFramePending | dsDataErrorConcealed)) == 0;
}

}  // namespace

std::optional<qz_codec_core::DecodedFrame> Decoder::decode(qz_codec_core::ByteView access_unit) {
  if (decoder_ == nullptr) throw Error("decoder was moved away");
  reference_lost_ = false;
  try {
    qz_codec_core::annexb_input(access_unit, nal_length_size_, parameter_sets_, primed_, scratch_);
  } catch (const qz_base::Error& e) {
    throw Error(e.message());
  }
  if (scratch_.empty()) return std::nullopt;
  unsigned char* planes[3] = {nullptr, nullptr, nullptr};
  SBufferInfo info{};
  const DECODING_STATE state =
      decoder_->DecodeFrameNoDelay(scratch_.data(), static_cast<int>(scratch_.size()), planes, &info);
  if (state != dsErrorFree && only_reference_missing(state) && info.iBufferStatus != 1) {
    reference_lost_ = true;
    return std::nullopt;
  }
  if (state != dsErrorFree) throw Error(fmt::format("DecodeFrameNoDelay failed (decoder state {:#x})", static_cast<int>(state)));
  if (info.iBufferStatus != 1) {
    int remaining = 0;
    if (decoder_->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &remaining) == 0 && remaining > 0) {
      info = SBufferInfo{};
      const DECODING_STATE flushed = decoder_->FlushFrame(planes, &info);
      if (flushed != dsErrorFree) throw Error(fmt::format("FlushFrame failed (decoder state {:#x})", static_cast<int>(flushed)));
    }
  }
  if (info.iBufferStatus != 1) return std::nullopt;
  const auto& sys = info.UsrData.sSystemBuffer;
  const auto width = static_cast<std::uint32_t>(sys.iWidth);
  const auto height = static_cast<std::uint32_t>(sys.iHeight);
  const auto y_stride = static_cast<std::uint32_t>(sys.iStride[0]);
  const auto c_stride = static_cast<std::uint32_t>(sys.iStride[1]);
  if (sys.iWidth <= 0 || sys.iHeight <= 0 || sys.iStride[0] < sys.iWidth || sys.iStride[1] < sys.iWidth / 2 ||
      planes[0] == nullptr || planes[1] == nullptr || planes[2] == nullptr) {
    throw Error("decoder returned a picture without valid planes");
  }
  const std::size_t c_bytes = std::size_t{c_stride} * (height / 2);
  return qz_codec_core::DecodedFrame::from_i420(width, height, {planes[0], std::size_t{y_stride} * height},
                                                {planes[1], c_bytes}, {planes[2], c_bytes}, y_stride, c_stride);
}

}  // namespace qz_codec_openh264
