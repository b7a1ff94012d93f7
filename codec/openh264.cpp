#include "codec/openh264.hpp"

#include <wels/codec_api.h>

#include <algorithm>
#include <climits>
#include <cmath>

#include <fmt/core.h>

#include "codec/colour.hpp"

namespace qz_codec_openh264 {

using qz_codec_core::Chroma;
using qz_codec_core::Codec;

struct Encoder::Native {
  ISVCEncoder* encoder = nullptr;
  SEncParamExt params{};
  std::uint32_t bitrate = 0;  // as requested; the library's field is signed
  bool initialised = false;

  Native() = default;
  Native(const Native&) = delete;
  Native& operator=(const Native&) = delete;
  ~Native() {
    if (encoder == nullptr) return;
    if (initialised) encoder->Uninitialize();
    WelsDestroySVCEncoder(encoder);
  }
};

namespace {

// The library's CM_RETURN codes by name; other values are printed as numbers only.
std::string describe(const char* call, int rc) {
  static constexpr const char* kNames[] = {"Success", "InitParaError", "UnknownReason", "MallocMemeError",
                                           "InitExpected", "UnsupportedData"};
  if (rc >= 0 && rc < static_cast<int>(std::size(kNames))) return fmt::format("{} failed: {} ({})", call, kNames[rc], rc);
  return fmt::format("{} failed ({})", call, rc);
}

}  // namespace

std::optional<std::string> size_refusal(std::uint32_t width, std::uint32_t height) {
  if (std::min(width, height) < kMinSide) {
    return fmt::format("picture {}x{} is smaller than {}x{}", width, height, kMinSide, kMinSide);
  }
  if (std::max(width, height) > kMaxLongSide || std::min(width, height) > kMaxShortSide) {
    return fmt::format("picture {}x{} is larger than {}x{}", width, height, kMaxLongSide, kMaxShortSide);
  }
  return std::nullopt;
}

Encoder::Encoder(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint8_t complexity, Tuning tuning,
                 std::unique_ptr<Native> native)
    : width_(width),
      height_(height),
      fps_(fps),
      complexity_(complexity),
      tuning_(tuning),
      native_(std::move(native)),
      picture_(std::size_t{width} * height * 3 / 2) {}

Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;
Encoder::~Encoder() = default;

Encoder Encoder::new_with_chroma(Codec codec, Chroma chroma, std::uint32_t width, std::uint32_t height,
                                 std::uint32_t fps, std::uint32_t bitrate) {
  return new_with_chroma_complexity(codec, chroma, width, height, fps, bitrate, 1);
}

Encoder Encoder::new_with_chroma_complexity(Codec codec, Chroma chroma, std::uint32_t width, std::uint32_t height,
                                            std::uint32_t fps, std::uint32_t bitrate, std::uint8_t complexity,
                                            Tuning tuning) {
  if (codec != Codec::H264) throw Error("this encoder only produces H.264 (use --codec h264)");
  if (chroma != Chroma::Yuv420_8) throw Error("this encoder only produces 4:2:0 8-bit (use --chroma 420)");
  if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0) {
    throw Error(fmt::format("bad dimensions {}x{} (must be even)", width, height));
  }
  if (fps == 0) fps = 1;
  auto native = configured_inner(fps, bitrate, complexity, tuning);
  return Encoder(width, height, fps, complexity, tuning, std::move(native));
}

std::unique_ptr<Encoder::Native> Encoder::configured_inner(std::uint32_t fps, std::uint32_t bitrate,
                                                           std::uint8_t complexity, const Tuning& tuning) {
  auto native = std::make_unique<Native>();
  if (int rc = WelsCreateSVCEncoder(&native->encoder); rc != 0 || native->encoder == nullptr) {
    native->encoder = nullptr;
    throw Error(describe("WelsCreateSVCEncoder", rc));
  }
  // Quiet from the start: the library logs warnings while it validates parameters.
  int quiet = WELS_LOG_QUIET;
  native->encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);

  SEncParamExt& p = native->params;
  if (int rc = native->encoder->GetDefaultParams(&p); rc != 0) throw Error(describe("GetDefaultParams", rc));
  native->bitrate = bitrate;
  const int signed_rate = static_cast<int>(std::min<std::uint32_t>(bitrate, INT_MAX));
  p.iUsageType = tuning.usage == Tuning::Usage::ScreenContentRealTime ? SCREEN_CONTENT_REAL_TIME : CAMERA_VIDEO_REAL_TIME;
  p.iTargetBitrate = signed_rate;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = static_cast<float>(fps);
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.fFrameRate = static_cast<float>(fps);
  layer.iSpatialBitrate = signed_rate;
  layer.iMaxSpatialBitrate = signed_rate;
  if (tuning.slices > 1) {
    layer.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
    layer.sSliceArgument.uiSliceNum = tuning.slices;
  } else {
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    layer.sSliceArgument.uiSliceNum = 1;
  }
  layer.bVideoSignalTypePresent = false;
  p.iComplexityMode = static_cast<ECOMPLEXITY_MODE>(complexity);
  p.uiIntraPeriod = 0;  // IDR only at the start and on request
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.bEnableFrameSkip = false;
  p.iMaxQp = 51;
  p.iMinQp = 0;
  p.bEnableLongTermReference = false;
  p.iLtrMarkPeriod = 30;
  p.iMultipleThreadIdc = tuning.threads;
  p.iLoopFilterDisableIdc = 0;
  p.bEnableDenoise = false;
  p.bEnableBackgroundDetection = true;
  p.bEnableAdaptiveQuant = true;
  p.bEnableSceneChangeDetect = false;
  return native;
}

void Encoder::initialise() {
  if (auto refused = size_refusal(width_, height_)) throw Error(*refused);
  if (native_->bitrate > static_cast<std::uint32_t>(INT_MAX)) {
    // The library's bitrate fields are signed: such a rate cannot be configured.
    throw Error(fmt::format("bitrate {} bit/s does not fit the encoder's signed bitrate field", native_->bitrate));
  }
  SEncParamExt& p = native_->params;
  p.iPicWidth = static_cast<int>(width_);
  p.iPicHeight = static_cast<int>(height_);
  p.sSpatialLayers[0].iVideoWidth = static_cast<int>(width_);
  p.sSpatialLayers[0].iVideoHeight = static_cast<int>(height_);
  if (int rc = native_->encoder->InitializeExt(&p); rc != 0) throw Error(describe("InitializeExt", rc));
  native_->initialised = true;
  int quiet = WELS_LOG_QUIET;
  native_->encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  int format = videoFormatI420;
  if (int rc = native_->encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format); rc != 0) {
    throw Error(describe("ENCODER_OPTION_DATAFORMAT", rc));
  }
}

std::vector<qz_codec_core::EncodedFrame> Encoder::encode_bgra(qz_codec_core::ByteView bgra, bool force_keyframe) {
  const std::uint64_t expected = std::uint64_t{width_} * height_ * 4;
  if (bgra.size() != expected) {
    throw Error(fmt::format("frame is {} bytes, expected {} ({}x{}x4)", bgra.size(), expected, width_, height_));
  }
  const std::size_t luma = std::size_t{width_} * height_;
  std::span<std::uint8_t> pic(picture_);
  qz_codec_colour::bgra_to_i420(bgra, width_, height_, pic.first(luma), pic.subspan(luma, luma / 4),
                                pic.subspan(luma + luma / 4, luma / 4));

  const long long timestamp_ms = static_cast<long long>(frames_submitted_ * 1000 / fps_);
  ++frames_submitted_;
  const std::uint64_t pts = frames_submitted_ - 1;

  if (!native_->initialised) initialise();
  if (force_keyframe) native_->encoder->ForceIntraFrame(true);

  SSourcePicture source{};
  source.iColorFormat = videoFormatI420;
  source.iPicWidth = static_cast<int>(width_);
  source.iPicHeight = static_cast<int>(height_);
  source.iStride[0] = static_cast<int>(width_);
  source.iStride[1] = static_cast<int>(width_ / 2);
  source.iStride[2] = static_cast<int>(width_ / 2);
  source.pData[0] = picture_.data();
  source.pData[1] = picture_.data() + luma;
  source.pData[2] = picture_.data() + luma + luma / 4;
  source.uiTimeStamp = timestamp_ms;

  SFrameBSInfo info{};
  if (int rc = native_->encoder->EncodeFrame(&source, &info); rc != 0) throw Error(describe("EncodeFrame", rc));

  bool keyframe = false;
  switch (info.eFrameType) {
    case videoFrameTypeIDR:
      keyframe = true;
      break;
    case videoFrameTypeI:
    case videoFrameTypeP:
      break;
    case videoFrameTypeSkip:
      return {};
    case videoFrameTypeInvalid:
      throw Error("unexpected frame type Invalid");
    case videoFrameTypeIPMixed:
      throw Error("unexpected frame type IPMixed");
    default:
      throw Error(fmt::format("unexpected frame type {}", static_cast<int>(info.eFrameType)));
  }

  qz_codec_core::AvccBuilder builder;
  const int layers = std::clamp(info.iLayerNum, 0, MAX_LAYER_NUM_OF_FRAME);
  for (int l = 0; l < layers; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    std::size_t offset = 0;
    for (int n = 0; n < layer.iNalCount; ++n) {
      const std::size_t length = static_cast<std::size_t>(std::max(0, layer.pNalLengthInByte[n]));
      const auto stripped = qz_codec_core::strip_start_code(qz_codec_core::ByteView(layer.pBsBuf + offset, length));
      offset += length;
      if (!stripped) throw Error("NAL without Annex B start code");
      builder.push_h264_nal(*stripped);
    }
  }

  const bool changed = sets_.update(builder);
  if (builder.body.empty()) return {};
  if (sets_.sps.empty() || sets_.pps.empty()) throw Error("bitstream produced no SPS/PPS");

  qz_codec_core::EncodedFrame frame;
  frame.data = std::move(builder.body);
  frame.pts = pts;
  frame.keyframe = keyframe;
  if (!config_sent_ || changed) {
    config_sent_ = true;
    qz_codec_core::CodecConfig config;
    config.sps = sets_.sps;
    config.pps = sets_.pps;
    config.codec = Codec::H264;
    config.chroma = Chroma::Yuv420_8;
    config.nal_length_size = 4;
    frame.config = std::move(config);
  }
  std::vector<qz_codec_core::EncodedFrame> out;
  out.push_back(std::move(frame));
  return out;
}

void Encoder::set_bitrate(std::uint32_t bitrate) {
  if (frames_submitted_ == 0) {
    // Not initialised yet: configure a fresh encoder; keep the old one if that fails.
    native_ = configured_inner(fps_, bitrate, complexity_, tuning_);
    return;
  }
  ISVCEncoder* enc = native_->encoder;
  auto get = [&](ENCODER_OPTION option, LAYER_NUM layer) {
    SBitrateInfo info{layer, 0};
    if (int rc = enc->GetOption(option, &info); rc != 0) throw Error(fmt::format("bitrate GetOption failed ({})", rc));
    return info.iBitrate;
  };
  const int total = get(ENCODER_OPTION_BITRATE, SPATIAL_LAYER_ALL);
  const int layer0 = get(ENCODER_OPTION_BITRATE, SPATIAL_LAYER_0);
  if (total <= 0 || layer0 <= 0) throw Error("native encoder has invalid bitrate state");

  constexpr std::int64_t kCap = INT_MAX;
  const std::int64_t target = std::min<std::int64_t>(bitrate, kCap);
  // The library compares in single precision in places; a maximum below the float-rounded
  // target would be refused, so the maximum also covers the rounded values.
  auto rounded = [&](std::int64_t v) {
    return std::min<std::int64_t>(static_cast<std::int64_t>(static_cast<double>(static_cast<float>(v))), kCap);
  };
  const std::int64_t needed = std::max({target, std::int64_t{total}, std::int64_t{layer0}, rounded(target), rounded(total)});

  for (LAYER_NUM layer : {SPATIAL_LAYER_0, SPATIAL_LAYER_ALL}) {
    if (get(ENCODER_OPTION_MAX_BITRATE, layer) < needed) {
      SBitrateInfo info{layer, static_cast<int>(needed)};
      if (int rc = enc->SetOption(ENCODER_OPTION_MAX_BITRATE, &info); rc != 0) {
        throw Error(fmt::format("ENCODER_OPTION_MAX_BITRATE failed ({})", rc));
      }
    }
  }
  // The library keeps the layer maximum at most at its level's ceiling (288 Mbit/s for level
  // 5.2), whatever was asked. A target above what it kept is refused and leaves layer 0 reading
  // a negative rate, after which no later change would pass the state check above: so the target
  // never exceeds the maximum the library actually holds.
  const std::int64_t target_set = std::min<std::int64_t>(target, get(ENCODER_OPTION_MAX_BITRATE, SPATIAL_LAYER_0));
  SBitrateInfo info{SPATIAL_LAYER_ALL, static_cast<int>(target_set)};
  if (int rc = enc->SetOption(ENCODER_OPTION_BITRATE, &info); rc != 0) {
    // Put the previous target back so that a refused change leaves the encoder as it was.
    SBitrateInfo previous{SPATIAL_LAYER_ALL, total};
    enc->SetOption(ENCODER_OPTION_BITRATE, &previous);
    throw Error(fmt::format("ENCODER_OPTION_BITRATE failed ({})", rc));
  }
  native_->bitrate = static_cast<std::uint32_t>(target_set);
}

}  // namespace qz_codec_openh264
