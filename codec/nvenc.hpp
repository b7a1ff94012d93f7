// The host's NVIDIA hardware encoder: tightly packed BGRA frames of one size in, one AVCC access
// unit out per frame, H.264 or HEVC on a CUDA device, for low-latency streaming: constant
// bitrate, no B-frames, an endless GOP with key frames only on request and, for H.264, long-term
// reference frames that reference-frame recovery marks and uses.
//
// All driver calls go through the NVENC binding (codec/nvenc_session.hpp); the CUDA context
// comes from the CUDA driver opened by name at run time.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codec/core.hpp"
#include "codec/nvenc_devices.hpp"
#include "codec/nvenc_error.hpp"
#include "codec/nvenc_session.hpp"

namespace qz_codec_nvenc {

// Where the encoder finds its drivers: the process-wide NVENC table (null) or a given one, and
// the CUDA driver's names.
struct Platform {
  const EncodeAPI* api = nullptr;
  std::vector<std::string> cuda_names = cuda_driver_names();
};

// A context on the device of `ordinal`. Throws Error "CUDA driver library unavailable" or
// "CUDA device {ordinal}: {driver error}".
CudaContextPtr create_cuda_context(std::span<const std::string> names, int ordinal);

// One input buffer and one output bitstream of the session.
struct Slot {
  binding::Buffer input;
  binding::Bitstream output;
};

struct LtrMode {
  enum Mode : std::uint8_t { None = 0, Mark = 1, Use = 2 } mode = None;
  std::uint32_t value = 0;  // slot index to mark (0-3), or mask of slots to predict from
};

class Encoder {
 public:
  // Throws Error with the texts of the creation steps.
  static std::unique_ptr<Encoder> new_with_chroma_on_device(qz_codec_core::Codec codec, qz_codec_core::Chroma chroma,
                                                            std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                                            std::uint32_t bitrate, std::int32_t ordinal,
                                                            const Platform& platform = {});
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  std::vector<qz_codec_core::EncodedFrame> encode_bgra_ltr(std::span<const std::uint8_t> bgra, bool force_keyframe,
                                                           LtrMode ltr);
  void submit_bgra_ltr(std::span<const std::uint8_t> bgra, bool force_keyframe, LtrMode ltr);
  std::optional<qz_codec_core::EncodedFrame> receive_oldest();
  void set_bitrate(std::uint32_t bitrate);

  std::uint64_t frame_number() const { return frame_number_; }
  std::uint32_t bitrate() const { return bitrate_; }
  std::uint32_t poc() const { return poc_; }
  std::size_t in_flight() const { return in_flight_.size(); }
  const binding::Session& session() const { return *session_; }

 private:
  Encoder() = default;
  struct InFlight {
    std::size_t slot;
    std::uint64_t frame;
    double convert_ms, lock_ms, upload_ms, unlock_ms, submit_ms;
  };
  void account(const InFlight& f, double output_lock_ms, double repack_ms, double receive_ms);

  // Declared first so it goes last: the slots are released before the session.
  std::unique_ptr<binding::Session> session_;
  std::deque<InFlight> in_flight_;
  struct Window {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    double copy = 0, submit = 0, receive = 0, convert = 0, in_lock = 0, upload = 0, in_unlock = 0, out_lock = 0,
           repack = 0;
    std::uint64_t frames = 0;
  } stats_;
  std::vector<Slot> slots_;
  qz_codec_core::ParameterSets sets_;
  std::vector<std::uint8_t> scratch_rgb10_, scratch_444_;
  std::uint64_t frame_number_ = 0;
  std::uint32_t width_ = 0, height_ = 0, bitrate_ = 0, fps_ = 1;
  std::uint32_t poc_ = 0;
  std::uint32_t format_ = 0;
  qz_codec_core::Codec codec_ = qz_codec_core::Codec::H264;
  qz_codec_core::Chroma chroma_ = qz_codec_core::Chroma::Yuv420_8;
  bool single_frame_vbv_ = false;
  bool config_sent_ = false;
};

}  // namespace qz_codec_nvenc
