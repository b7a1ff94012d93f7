/*
 * Lists the machine's encoder devices by tier, turns a session request into an ordered list of
 * candidates, and settles on one by building it and encoding the captured frame. Control runs from
 * select_and_probe_encoder through build_linux_candidates to probe_candidates, which works through
 * LoopTarget; that reaches the factory by way of build_candidate_encoder. A candidate refers to
 * its device by tier and index, so listing and building have to use the same inventory. Small
 * backend classes put the codec libraries behind one interface, and HostEncoder adds release
 * handling and a single error type on top.
 */
#include "host/encode/codec.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/parse.hpp"
#include "codec/nvenc.hpp"
#include "codec/openh264.hpp"
#include "codec/vaapi.hpp"
#include "proto/scale.hpp"
#include "host/encode/scale_bgra.hpp"

namespace qz_host::linux {

LogSink default_log() {
  return [](LogStream s, std::string_view line) {
    std::FILE* f = s == LogStream::Out ? stdout : stderr;
    // A string_view need not end in a zero byte, so the length is passed explicitly. The flush
    // below makes the line appear at once even when the stream is a buffered pipe.
    std::fwrite(line.data(), 1, line.size(), f);
    std::fputc('\n', f);
    std::fflush(f);
  };
}

}  // namespace qz_host::linux

namespace qz_host::linux::codec {

namespace sel = qz_codec_core::selection;

std::string_view to_string(GpuTier tier) {
  switch (tier) {
    case GpuTier::Discrete: return "Discrete";
    case GpuTier::Integrated: return "Integrated";
    case GpuTier::Unknown: return "Unknown";
    case GpuTier::Cpu: return "Cpu";
  }
  // Reached just for a number outside the enumerators, which the casts from raw tier values
  // elsewhere in the code could produce.
  return "Cpu";
}

EncoderKind encoder_kind_from_str(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    // Lower-casing by hand touches ASCII letters alone and does not depend on the locale. The
    // error below therefore quotes the lower-cased text.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "auto") return EncoderKind::Auto;
  if (lower == "nvenc") return EncoderKind::Nvenc;
  if (lower == "sw" || lower == "cpu" || lower == "software" || lower == "openh264") return EncoderKind::Software;
  throw qz_base::Error(fmt::format("unknown encoder {} (expected auto, nvenc or sw)", qz_codec_core::debug_quote(lower)));
}

DiscoverySources DiscoverySources::system() {
  DiscoverySources s;
  s.cuda = [] { return qz_codec_nvenc::available_devices(); };
  s.render_nodes = [] { return qz_codec_vaapi::devices::ranked_render_devices(); };
  return s;
}

EncoderInventory EncoderInventory::discover() { return discover(DiscoverySources::system(), default_log()); }

EncoderInventory EncoderInventory::discover(const DiscoverySources& sources, const LogSink& log) {
  auto say = [&](const std::string& line) {
    if (log) log(LogStream::Err, line);
  };
  EncoderInventory inv;
  std::vector<qz_codec_nvenc::DeviceInfo> cuda;
  bool cuda_ok = true;
  // A CUDA failure is logged and skips just the CUDA entries; the render nodes are still asked for
  // afterwards.
  try {
    if (sources.cuda) cuda = sources.cuda();
  } catch (const std::exception& e) {
    say(fmt::format("CUDA encoder discovery unavailable: {}", e.what()));
    cuda_ok = false;
  }
  if (cuda_ok) {
    // CUDA devices enter each tier list in ordinal order, and they go in before the render nodes.
    // Within a tier, candidates therefore try CUDA first.
    std::stable_sort(cuda.begin(), cuda.end(), [](const auto& a, const auto& b) { return a.ordinal < b.ordinal; });
    for (const auto& d : cuda) {
      // The integrated flag is optional: unset gives Unknown, true gives Integrated, false gives
      // Discrete.
      const GpuTier tier = !d.integrated ? GpuTier::Unknown : *d.integrated ? GpuTier::Integrated : GpuTier::Discrete;
      say(fmt::format("encoder device: CUDA {} {} {}", d.ordinal, qz_codec_core::debug_quote(d.name), to_string(tier)));
      inv.push(tier, {InventoryDevice::Kind::Cuda, d.name, static_cast<std::uint32_t>(d.ordinal)});
    }
  }
  if (sources.render_nodes) {
    for (const auto& node : sources.render_nodes()) {
      // The tier crosses over by its number, so the render node's enum has to count as GpuTier
      // does. A value of 3 would be Cpu and make push throw.
      const auto tier = static_cast<GpuTier>(static_cast<std::uint8_t>(node.tier));
      say(fmt::format("encoder device: VA-API {} {}", node.path.string(), to_string(tier)));
      inv.push(tier, {InventoryDevice::Kind::Vaapi, node.path.string(), 0});
    }
  }
  return inv;
}

void EncoderInventory::push(GpuTier tier, InventoryDevice device) {
  // tiers_ has three lists, indexed by the enum values 0 to 2. Cpu is 3 and would index past the
  // end, so it is refused before the access.
  if (tier == GpuTier::Cpu) throw std::logic_error("encoder inventory has no CPU tier");
  tiers_[static_cast<int>(tier)].push_back(std::move(device));
}

const std::vector<InventoryDevice>& EncoderInventory::tier(GpuTier tier) const {
  // Static, so that the returned reference stays valid after the call. Asking for the Cpu tier is
  // allowed here and gives an empty list, unlike in push.
  static const std::vector<InventoryDevice> none;
  if (tier == GpuTier::Cpu) return none;
  return tiers_[static_cast<int>(tier)];
}

void HostEncoder::set_bitrate(std::uint32_t bits_per_second) {
  if (!backend_) throw HostEncoderError("encoder has been released for recovery");
  // Any standard exception from the backend is rethrown as HostEncoderError with its text kept, so
  // callers handle one type whichever encoder is running. The encoder is not released by a
  // failure.
  try {
    backend_->set_bitrate(bits_per_second);
  } catch (const std::exception& e) {
    throw HostEncoderError(e.what());
  }
}

std::vector<EncodedFrame> HostEncoder::encode_bgra_ltr(ByteView bgra, bool force_keyframe, LtrRequest ltr) {
  if (!backend_) throw HostEncoderError("encoder has been released for recovery");
  try {
    return backend_->encode_bgra_ltr(bgra, force_keyframe, ltr);
  } catch (const std::exception& e) {
    throw HostEncoderError(e.what());
  }
}

namespace {

class SoftwareBackend final : public EncoderBackend {
 public:
  explicit SoftwareBackend(qz_codec_openh264::Encoder enc) : enc_(std::move(enc)) {}
  void set_bitrate(std::uint32_t bps) override { enc_.set_bitrate(bps); }
  // The software encoder has no long-term references: the request is ignored.
  std::vector<EncodedFrame> encode_bgra_ltr(ByteView bgra, bool key, LtrRequest) override {
    return enc_.encode_bgra(bgra, key);
  }

 private:
  qz_codec_openh264::Encoder enc_;
};

class VaapiBackend final : public EncoderBackend {
 public:
  explicit VaapiBackend(qz_codec_vaapi::Encoder enc) : enc_(std::move(enc)) {}
  void set_bitrate(std::uint32_t bps) override { enc_.set_bitrate(bps); }
  // VA-API keeps no long-term references: the request is ignored.
  std::vector<EncodedFrame> encode_bgra_ltr(ByteView bgra, bool key, LtrRequest) override {
    return enc_.encode_bgra(bgra, key);
  }

 private:
  qz_codec_vaapi::Encoder enc_;
};

class NvencBackend final : public EncoderBackend {
 public:
  NvencBackend(std::unique_ptr<qz_codec_nvenc::Encoder> enc, bool h264) : enc_(std::move(enc)), h264_(h264) {}
  void set_bitrate(std::uint32_t bps) override { enc_->set_bitrate(bps); }
  std::vector<EncodedFrame> encode_bgra_ltr(ByteView bgra, bool key, LtrRequest ltr) override {
    // The value is passed on unchanged because its meaning, slot index or slot mask, follows from
    // the mode set next to it.
    qz_codec_nvenc::LtrMode mode;
    mode.value = ltr.value;
    mode.mode = ltr.mode == LtrRequest::Mode::Mark        ? qz_codec_nvenc::LtrMode::Mark
                : ltr.mode == LtrRequest::Mode::Reference ? qz_codec_nvenc::LtrMode::Use
                                                          : qz_codec_nvenc::LtrMode::None;
    return enc_->encode_bgra_ltr(bgra, key, mode);
  }
  // The flag is fixed at construction from the codec in the candidate key. It just reports the
  // capability: encode_bgra_ltr forwards the request whatever the flag says.
  bool long_term_references() const override { return h264_; }

 private:
  std::unique_ptr<qz_codec_nvenc::Encoder> enc_;
  bool h264_;
};

// "cuda:{ordinal}:{name}" -> (ordinal, name).
std::pair<std::int32_t, std::string> cuda_device(const std::string& device) {
  // The search starts at 5, the length of "cuda:". For "cuda:0:Card A" it finds the colon at 6, so
  // substr(5, 1) gives ordinal 0 and the rest from 7 gives "Card A". Taking the first colon after
  // the ordinal keeps a name that itself contains colons whole. A shorter string gives npos and is
  // rejected below.
  const auto second = device.find(':', 5);
  if (device.rfind("cuda:", 0) != 0 || second == std::string::npos) {
    throw qz_base::Error(fmt::format("not a CUDA device key: {}", device));
  }
  return {qz_base::parse_int<std::int32_t>(device.substr(5, second - 5)), device.substr(second + 1)};
}

using Backend = CandidateDevice;

// Carries out the selector's steps for one selection: build an encoder, run the trial frame, drop
// it, report a rejection. It keeps references to the request, the environment and the offered
// list, so all three must outlive it. live_ and key_ are public because select_and_probe_encoder
// takes the winner from them.
class LoopTarget final : public sel::ProbeTarget {
 public:
  LoopTarget(const SelectRequest& req, ByteView bgra, const SelectEnv& env, const std::vector<LinuxCandidate>& offered)
      : req_(req), bgra_(bgra), env_(env), offered_(offered) {}

  void build(const sel::Candidate& candidate) override {
    // The previous encoder goes first, so that two never hold device resources at once. If the
    // build then throws, live_ stays empty and no stale encoder can be probed.
    live_.reset();
    const auto found = std::find_if(offered_.begin(), offered_.end(),
                                    [&](const LinuxCandidate& c) { return c.key == candidate.key; });
    // Not a build failure of one candidate: the selector and this list disagree, so selection
    // ends.
    if (found == offered_.end()) throw sel::SelectionFailed("encoder selector returned an unknown Linux candidate");
    live_ = build_candidate_encoder(*found, *env_.inventory, *env_.factory, req_.fps, req_.bitrate);
    // Set after the build has succeeded, so whenever live_ holds an encoder, key_ describes it.
    key_ = candidate.key;
    const auto& k = candidate.key;
    const auto tier = to_string(static_cast<GpuTier>(candidate.tier));
    if (k.backend == "openh264") {
      log(LogStream::Out, "encoder: openh264 (software)");
    } else if (k.backend == "nvenc") {
      const auto [ordinal, name] = cuda_device(k.device);
      log(LogStream::Out, fmt::format("encoder: NVENC CUDA {} {} ({}, {}/{})", ordinal, qz_codec_core::debug_quote(name),
                                      tier, qz_codec_core::to_string(k.codec), qz_codec_core::to_string(k.chroma)));
    } else if (k.backend == "vaapi") {
      log(LogStream::Out,
          fmt::format("encoder: VA-API {} ({}, {} 4:2:0)", k.device, tier, qz_codec_core::to_string(k.codec)));
    }
  }
  std::vector<EncodedFrame> encode_probe() override {
    if (!live_) throw qz_base::Error("encoder selector requested input without an encoder");
    ByteView frame = bgra_;
    // The key's size is the size to encode at. A 1280 by 720 candidate for a 1920 by 1080 capture
    // gets a scaled copy, made from the original capture each time, so losses do not add up from
    // one candidate to the next. The view points into scratch_, a member, which keeps the pixels
    // alive during the encode call.
    if (key_.width != req_.capture_width || key_.height != req_.capture_height) {
      qz_stream::scale_bgra::scale_bgra_into(bgra_, req_.capture_width, req_.capture_height, key_.width, key_.height,
                                             scratch_);
      frame = scratch_;
    }
    return live_->encode_bgra_ltr(frame, true, {});
  }
  void drop() override { live_.reset(); }
  void rejected(const sel::Candidate&, sel::FailureReason reason, const qz_base::Error& error) override {
    // These three reasons mean that no usable encoder came into being. Other reasons are logged as
    // a failure of the first output.
    if (reason == sel::FailureReason::ConstructorFailed || reason == sel::FailureReason::BackendUnavailable ||
        reason == sel::FailureReason::DeviceUnavailable) {
      log(LogStream::Err, fmt::format("encoder candidate constructor failed: {}", error.what()));
    } else {
      log(LogStream::Err, fmt::format("encoder candidate first output failed: {}", error.what()));
    }
  }

  std::optional<HostEncoder> live_;
  CandidateKey key_;

 private:
  void log(LogStream s, std::string_view line) {
    if (env_.log) env_.log(s, line);
  }
  const SelectRequest& req_;
  ByteView bgra_;
  const SelectEnv& env_;
  const std::vector<LinuxCandidate>& offered_;
  std::vector<std::uint8_t> scratch_;
};

// Tells which formats a backend may be offered. It mirrors the format checks in
// build_candidate_encoder and DefaultEncoderFactory::build, so a candidate those would reject is
// not listed; change them together.
bool takes(Backend::Kind kind, const SessionFormat& f) {
  switch (kind) {
    case Backend::Kind::Nvenc: return true;
    case Backend::Kind::Vaapi: return f.chroma == Chroma::Yuv420_8;
    case Backend::Kind::Software: return f.codec == Codec::H264 && f.chroma == Chroma::Yuv420_8;
  }
  return false;
}

}  // namespace

std::unique_ptr<EncoderBackend> make_software_encoder(Codec codec, Chroma chroma, std::uint32_t width,
                                                      std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate) {
  return std::make_unique<SoftwareBackend>(
      qz_codec_openh264::Encoder::new_with_chroma(codec, chroma, width, height, fps, bitrate));
}

HostEncoder DefaultEncoderFactory::build(const CandidateKey& key, std::uint32_t fps, std::uint32_t bitrate) {
  if (key.backend == "openh264") {
    // Checked again here because a factory can be called with a key that did not come through
    // build_candidate_encoder.
    if (key.codec != Codec::H264 || key.chroma != Chroma::Yuv420_8) {
      throw qz_base::Error("the software encoder produces H.264 4:2:0 8-bit only");
    }
    return HostEncoder(make_software_encoder(key.codec, key.chroma, key.width, key.height, fps, bitrate));
  }
  if (key.backend == "vaapi") {
    if (key.chroma != Chroma::Yuv420_8) throw qz_base::Error("VA-API supports H.264/HEVC 4:2:0 in this host path");
    return HostEncoder(std::make_unique<VaapiBackend>(qz_codec_vaapi::Encoder::new_on_device(
        key.device, key.codec == Codec::Hevc, false, key.width, key.height, fps, bitrate)));
  }
  if (key.backend == "nvenc") {
    // The ordinal alone picks the device; the name in the key is not compared with anything here.
    // A malformed key throws and fails the build.
    const auto [ordinal, name] = cuda_device(key.device);
    return HostEncoder(std::make_unique<NvencBackend>(
        qz_codec_nvenc::Encoder::new_with_chroma_on_device(key.codec, key.chroma, key.width, key.height, fps, bitrate,
                                                           ordinal),
        key.codec == Codec::H264));
  }
  throw qz_base::Error(fmt::format("unknown encoder backend {}", key.backend));
}

std::vector<qz_proto::scale::Size> planned_sizes(const SelectRequest& req) {
  if (req.use_ladder) return qz_proto::scale::candidate_sizes(req.capture_width, req.capture_height, {});
  // The capture size plays no part without the ladder. If it differs from the target, the trial
  // frame is scaled in LoopTarget::encode_probe.
  return {{req.target_width, req.target_height}};
}

HostEncoder build_candidate_encoder(const LinuxCandidate& candidate, const EncoderInventory& inventory,
                                    EncoderFactory& factory, std::uint32_t fps, std::uint32_t bitrate) {
  const CandidateKey& key = candidate.key;
  const CandidateDevice& device = candidate.backend;
  // The index is tested before the list is read, so a list that has become shorter gives false
  // instead of an access past its end. The kind test catches a different sort of device at the
  // same position.
  auto entry = [&](InventoryDevice::Kind kind) {
    const auto& list = inventory.tier(device.tier);
    return device.index < list.size() && list[device.index].kind == kind;
  };
  switch (device.kind) {
    case CandidateDevice::Kind::Nvenc:
      if (device.tier == GpuTier::Cpu || !entry(InventoryDevice::Kind::Cuda)) {
        throw qz_base::Error("NVENC device inventory changed");
      }
      break;
    case CandidateDevice::Kind::Vaapi:
      if (key.chroma != Chroma::Yuv420_8) throw qz_base::Error("VA-API supports H.264/HEVC 4:2:0 in this host path");
      if (device.tier == GpuTier::Cpu || !entry(InventoryDevice::Kind::Vaapi)) {
        throw qz_base::Error("VA-API device inventory changed");
      }
      break;
    case CandidateDevice::Kind::Software:
      if (key.codec != Codec::H264 || key.chroma != Chroma::Yuv420_8) {
        throw qz_base::Error("the software encoder produces H.264 4:2:0 8-bit only");
      }
      break;
  }
  return factory.build(key, fps, bitrate);
}

CandidateList build_linux_candidates(const SelectRequest& req, const EncoderInventory& inventory) {
  // Formats in order of preference: negotiate again and again, each time excluding what was found.
  std::vector<SessionFormat> formats;
  // Each pass adds one new format to the exclusions, and the loop ends when negotiation throws or
  // returns a format already found. That second test prevents an endless loop. If the very first
  // negotiation throws, the formats stay empty and so does the candidate list; the error itself is
  // not passed on.
  for (;;) {
    SessionFormat f;
    try {
      f = qz_codec_core::session_format::negotiate_session_format(req.codec, req.chroma, req.viewer_formats, formats,
                                                                  !req.codec_automatic);
    } catch (const qz_base::Error&) {
      break;
    }
    if (std::find(formats.begin(), formats.end(), f) != formats.end()) break;
    formats.push_back(f);
  }
  const std::vector<qz_proto::scale::Size> sizes = planned_sizes(req);
  std::vector<Backend> backends;
  if (req.kind == EncoderKind::Software) {
    backends.push_back({Backend::Kind::Software, GpuTier::Cpu, 0});
  } else {
    // Known discrete devices come first, then integrated ones, then those whose tier is unknown.
    // The index i is stored along with the tier so that the entry can be found again at build
    // time.
    for (GpuTier t : {GpuTier::Discrete, GpuTier::Integrated, GpuTier::Unknown}) {
      const auto& list = inventory.tier(t);
      for (std::size_t i = 0; i < list.size(); ++i) {
        bool cuda = list[i].kind == InventoryDevice::Kind::Cuda;
        if (req.kind == EncoderKind::Nvenc && !cuda) continue;
        backends.push_back({cuda ? Backend::Kind::Nvenc : Backend::Kind::Vaapi, t, i});
      }
    }
    // Software comes last, as the fallback for Auto. A request for Nvenc gets no software
    // candidate, so it fails when no CUDA device works.
    if (req.kind == EncoderKind::Auto) backends.push_back({Backend::Kind::Software, GpuTier::Cpu, 0});
  }
  CandidateList out;
  // Size is the outer loop, so every backend and format is listed at a larger size before a
  // smaller one. With two sizes, an NVENC device, the software encoder and three formats including
  // H.264 4:2:0 8-bit, each size yields 3 + 1 candidates, 8 in all.
  for (const auto& size : sizes) {
    for (std::size_t b = 0; b < backends.size(); ++b) {
      const Backend& be = backends[b];
      for (const auto& f : formats) {
        if (!takes(be.kind, f)) continue;
        CandidateKey key;
        switch (be.kind) {
          case Backend::Kind::Nvenc: {
            const auto& d = inventory.tier(be.tier)[be.index];
            key.device = fmt::format("cuda:{}:{}", d.ordinal, d.name);
            key.backend = "nvenc";
            break;
          }
          case Backend::Kind::Vaapi:
            key.device = inventory.tier(be.tier)[be.index].name;
            key.backend = "vaapi";
            break;
          case Backend::Kind::Software:
            key.device = "cpu";
            key.backend = "openh264";
            break;
        }
        key.device_scope = "session";
        key.input_kind = "authorized-bgra";
        // Input and encode size are equal because scaling happens before the frame reaches the
        // encoder.
        key.width = key.input_width = size.width;
        key.height = key.input_height = size.height;
        key.frame_rate = req.fps;
        key.codec = f.codec;
        key.chroma = f.chroma;
        // The key must be completely filled in before this comparison. Skipping before both pushes
        // keeps the two output lists in step.
        if (std::find(req.excluded.begin(), req.excluded.end(), key) != req.excluded.end()) continue;
        // The key is copied here and moved from just below, so this push has to stay first.
        out.offered.push_back(LinuxCandidate{key, be});
        sel::Candidate c;
        c.key = std::move(key);
        // The preference is the backend's position in the list, the same for all sizes and
        // formats: with one NVENC device and the software encoder they are 0 and 1.
        c.preference = static_cast<std::uint32_t>(b);
        c.eligibility = 1;
        c.tier = static_cast<std::uint8_t>(be.tier);
        out.candidates.push_back(std::move(c));
      }
    }
  }
  return out;
}

// Codec and chroma are turned into their numeric codes; the parameter sets and the NAL length size
// are carried over as they are.
qz_proto::frame_payload::ConfigBytes payload_config(const qz_codec_core::CodecConfig& config) {
  qz_proto::frame_payload::ConfigBytes c;
  c.vps = config.vps;
  c.sps = config.sps;
  c.pps = config.pps;
  c.codec = qz_codec_core::code(config.codec);
  c.chroma = qz_codec_core::code(config.chroma);
  c.nal_length_size = config.nal_length_size;
  return c;
}

// Checks the frame against the capture geometry, runs the selection and hands over the winning
// encoder. env.inventory and env.factory must be set; a null clock means the default one, and an
// empty log sink means no lines.
ProbedEncoder select_and_probe_encoder(const SelectRequest& req, ByteView bgra, const SelectEnv& env) {
  const std::uint64_t px = std::uint64_t{req.capture_width} * req.capture_height;
  // Two 32-bit factors cannot overflow the 64-bit product, but four bytes per pixel could. Below
  // 2^62 pixels, px * 4 stays under 2^64. A 1920 by 1080 capture has 2073600 pixels and needs
  // exactly 8294400 bytes.
  if (px >= (std::uint64_t{1} << 62)) throw qz_base::Error("authorized capture dimensions overflow BGRA length");
  if (bgra.size() != px * 4) throw qz_base::Error("authorized capture BGRA length does not match capture geometry");
  CandidateList list = build_linux_candidates(req, *env.inventory);
  LoopTarget target(req, bgra, env, list.offered);
  qz_base::Clock& clock = env.clock ? *env.clock : qz_base::default_clock();
  // Only the candidates are moved out. The target still refers to list.offered to turn keys back
  // into devices, so that list has to stay intact until the probe is over.
  auto result = qz_codec_core::selection::probe_candidates(std::move(list.candidates), {}, {}, target, clock);
  // Guards against handing out an encoder that does not belong to the reported winner: it must
  // still be alive and have been built for the selected key.
  if (!target.live_ || !(target.key_ == result.selected.candidate.key)) {
    throw qz_base::Error("selected encoder attempt is stale");
  }
  ProbedEncoder out;
  // This is the same encoder that took the trial frame, not a second one built from the key, so
  // the frames returned with it are its own output.
  out.encoder = std::move(*target.live_);
  out.key = result.selected.candidate.key;
  out.frames = std::move(result.frames);
  out.width = out.key.width;
  out.height = out.key.height;
  out.codec = out.key.codec;
  out.chroma = out.key.chroma;
  return out;
}

}  // namespace qz_host::linux::codec
