// The host's view of its encoders: the device inventory, one wrapper over whichever encoder was
// chosen, and choice by trial (build a candidate, encode the session's own captured frame as a
// forced key frame, keep the first whose output validates).
//
// Encoders are made by an EncoderFactory, so the hardware encoders plug in beside the software
// one and tests plug in encoders that fail on purpose.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "codec/core.hpp"
#include "codec/nvenc_devices.hpp"
#include "codec/select.hpp"
#include "codec/vaapi_devices.hpp"
#include "proto/frame_payload.hpp"
#include "proto/scale.hpp"

namespace qz_base {
class Clock;
}

namespace qz_host::linux {

// Where a status line goes: standard output or standard error.
enum class LogStream { Out, Err };
using LogSink = std::function<void(LogStream, std::string_view)>;
// Prints each line with a newline to stdout or stderr.
LogSink default_log();

}  // namespace qz_host::linux

namespace qz_host::linux::codec {

using qz_codec_core::ByteView;
using qz_codec_core::Chroma;
using qz_codec_core::Codec;
using qz_codec_core::EncodedFrame;
using qz_codec_core::FormatList;
using qz_codec_core::SessionFormat;
using qz_codec_core::selection::CandidateKey;

enum class GpuTier : std::uint8_t { Discrete = 0, Integrated = 1, Unknown = 2, Cpu = 3 };
std::string_view to_string(GpuTier tier);

enum class EncoderKind { Auto, Nvenc, Software };
// "auto"; "nvenc"; "sw", "cpu", "software", "openh264" (ASCII case-insensitive). Otherwise
// qz_base::Error "unknown encoder \"{}\" (expected auto, nvenc or sw)" with the lower-cased text.
EncoderKind encoder_kind_from_str(std::string_view text);

struct InventoryDevice {
  enum class Kind { Cuda, Vaapi } kind = Kind::Vaapi;
  std::string name;           // CUDA device name, or the render node path
  std::uint32_t ordinal = 0;  // CUDA ordinal
};

// Where discovery asks: the CUDA devices that can carry NVENC and the ranked render nodes.
struct DiscoverySources {
  std::function<std::vector<qz_codec_nvenc::DeviceInfo>()> cuda;         // throws to fail
  std::function<std::vector<qz_codec_vaapi::devices::RenderDevice>()> render_nodes;
  // The machine's own drivers: the CUDA driver by name and the render nodes under /dev/dri.
  static DiscoverySources system();
};

class EncoderInventory {
 public:
  // The CUDA devices (by ordinal, tier from the integrated flag), then the render nodes in their
  // ranked order, each printed to standard error. Never fails: a CUDA driver that cannot be used
  // gives one "CUDA encoder discovery unavailable: {}" line and no CUDA entries.
  static EncoderInventory discover();
  static EncoderInventory discover(const DiscoverySources& sources, const LogSink& log);
  // A Cpu tier is an internal error (std::logic_error).
  void push(GpuTier tier, InventoryDevice device);
  const std::vector<InventoryDevice>& tier(GpuTier tier) const;

 private:
  std::vector<InventoryDevice> tiers_[3];
};

// What the encoder is asked about long-term references with each frame.
struct LtrRequest {
  enum class Mode { None, Mark, Reference } mode = Mode::None;
  std::uint32_t value = 0;  // slot index to mark, or mask of slots to reference
  friend bool operator==(const LtrRequest&, const LtrRequest&) = default;
};

// One encoder implementation as the wrapper drives it.
class EncoderBackend {
 public:
  virtual ~EncoderBackend() = default;
  virtual void set_bitrate(std::uint32_t bits_per_second) = 0;
  virtual std::vector<EncodedFrame> encode_bgra_ltr(ByteView bgra, bool force_keyframe, LtrRequest ltr) = 0;
  // NVENC producing H.264 can predict from long-term references.
  virtual bool long_term_references() const { return false; }
};

// An encoder error as the host reports it: the encoder's own text.
class HostEncoderError : public qz_base::ErrorType<HostEncoderError> {
 public:
  using ErrorType::ErrorType;
};

class HostEncoder {
 public:
  HostEncoder() = default;  // Released
  explicit HostEncoder(std::unique_ptr<EncoderBackend> backend) : backend_(std::move(backend)) {}

  // Throws HostEncoderError; "encoder has been released for recovery" once released.
  void set_bitrate(std::uint32_t bits_per_second);
  std::vector<EncodedFrame> encode_bgra_ltr(ByteView bgra, bool force_keyframe, LtrRequest ltr);
  // Drops the encoder so its resources are free before a replacement is built.
  void release() { backend_.reset(); }
  bool released() const { return !backend_; }
  bool long_term_references() const { return backend_ && backend_->long_term_references(); }

 private:
  std::unique_ptr<EncoderBackend> backend_;
};

// The software encoder behind the wrapper.
std::unique_ptr<EncoderBackend> make_software_encoder(Codec codec, Chroma chroma, std::uint32_t width,
                                                      std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate);

// Builds the encoder of a candidate key (backend "openh264", "vaapi" or "nvenc"). Throws to fail.
class EncoderFactory {
 public:
  virtual ~EncoderFactory() = default;
  virtual HostEncoder build(const CandidateKey& key, std::uint32_t fps, std::uint32_t bitrate) = 0;
};

// The three encoders: "nvenc" (device "cuda:{ordinal}:{name}"), "vaapi" (device = render node
// path) and "openh264".
class DefaultEncoderFactory final : public EncoderFactory {
 public:
  HostEncoder build(const CandidateKey& key, std::uint32_t fps, std::uint32_t bitrate) override;
};

struct ProbedEncoder {
  HostEncoder encoder;
  CandidateKey key;
  std::vector<EncodedFrame> frames;  // the validated first output, then the rest of that call
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Codec codec = Codec::H264;
  Chroma chroma = Chroma::Yuv420_8;
};

struct SelectRequest {
  EncoderKind kind = EncoderKind::Auto;
  Codec codec = Codec::H264;
  Chroma chroma = Chroma::Yuv420_8;
  std::vector<FormatList> viewer_formats;
  bool codec_automatic = true;
  std::uint32_t target_width = 0;
  std::uint32_t target_height = 0;
  std::uint32_t capture_width = 0;
  std::uint32_t capture_height = 0;
  bool use_ladder = false;
  std::uint32_t fps = 60;
  std::uint32_t bitrate = 0;  // bits per second
  std::vector<CandidateKey> excluded;
};

struct SelectEnv {
  const EncoderInventory* inventory = nullptr;
  EncoderFactory* factory = nullptr;
  qz_base::Clock* clock = nullptr;
  LogSink log;
};

// The encode sizes a request tries, largest first: the ladder's sizes for the capture, or the
// target size alone.
std::vector<qz_proto::scale::Size> planned_sizes(const SelectRequest& req);

// The device a candidate was made for: an NVENC or VA-API entry of the inventory (its tier and
// its index in that tier's list), or the software encoder.
struct CandidateDevice {
  enum class Kind { Nvenc, Vaapi, Software } kind = Kind::Software;
  GpuTier tier = GpuTier::Cpu;
  std::size_t index = 0;
  friend bool operator==(const CandidateDevice&, const CandidateDevice&) = default;
};

// One candidate offered to the selector with the device it was made for, so that the selector's
// choice is turned back into a device when the encoder is built.
struct LinuxCandidate {
  CandidateKey key;
  CandidateDevice backend;
};

struct CandidateList {
  std::vector<qz_codec_core::selection::Candidate> candidates;
  std::vector<LinuxCandidate> offered;  // the same candidates, in the same order
};

// The candidate list in selection order (sizes, then backends by tier, then formats).
CandidateList build_linux_candidates(const SelectRequest& req, const EncoderInventory& inventory);

// The build step of one candidate: the candidate's device must still be in the inventory with
// the kind it had ("NVENC device inventory changed", "VA-API device inventory changed") and
// take the format, then the factory builds it. Throws to fail the build.
HostEncoder build_candidate_encoder(const LinuxCandidate& candidate, const EncoderInventory& inventory,
                                    EncoderFactory& factory, std::uint32_t fps, std::uint32_t bitrate);

// An encoder's decoder configuration as the frame payload carries it.
qz_proto::frame_payload::ConfigBytes payload_config(const qz_codec_core::CodecConfig& config);

// Throws qz_base::Error: "authorized capture dimensions overflow BGRA length", "authorized
// capture BGRA length does not match capture geometry", or SelectionFailed ("encoder selection
// failed: {}").
ProbedEncoder select_and_probe_encoder(const SelectRequest& req, ByteView bgra, const SelectEnv& env);

}  // namespace qz_host::linux::codec
