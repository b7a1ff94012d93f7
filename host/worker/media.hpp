// The worker's two media threads. "qz-linux-session-capture" waits for the first permit, opens
// the X11 capture of the assigned display, probes an encoder on the first frame, hands the probe's
// frames to the loop as Ready and waits for its acknowledgement, then captures and encodes at the
// configured rate, applies encoder feedback and recovers the capture once if it fails.
// "qz-linux-session-cursor" follows the cursor and sends cursor records. Both take every
// permission from the gate and end by themselves when it stops.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "host/capture/start.hpp"
#include "host/encode/codec.hpp"
#include "host/worker/gate.hpp"
#include "host/worker/queue.hpp"

namespace qz_host::linux::linux_session_worker::media {

using Ack = std::shared_ptr<Queue<bool>>;

struct ReadyOut {
  std::vector<std::vector<std::uint8_t>> payloads;  // the first a keyframe with its configuration
  Ack ack;
  CaptureGeometry geometry;
  std::uint8_t codec = 0, chroma = 0;
  Bounds rectangle;
};
struct FrameOut {
  std::vector<std::uint8_t> payload;
};
struct RecoveredOut {
  std::vector<std::uint8_t> payload;
  Ack ack;
};
struct CursorOut {
  std::vector<std::uint8_t> record;
};
struct FailedOut {};
using Output = std::variant<ReadyOut, FrameOut, RecoveredOut, CursorOut, FailedOut>;

// What the threads open; tests replace them.
struct MediaEnv {
  std::function<capture::PreparedSessionCapture(std::uint32_t fps)> prepare;
  std::function<codec::EncoderInventory()> inventory;
  codec::EncoderFactory* factory = nullptr;  // none: the default encoders
  // A cursor record when the cursor changed (full: whether or not), or none.
  struct CursorSource {
    virtual ~CursorSource() = default;
    virtual std::optional<std::vector<std::uint8_t>> poll_full() = 0;
    virtual std::optional<std::vector<std::uint8_t>> snapshot_full() = 0;
  };
  std::function<std::unique_ptr<CursorSource>()> cursor;

  static MediaEnv production();
};

// (codec, chroma) of a configuration the desktop-session worker accepts; its refusal otherwise:
// "Linux worker does not accept external encoder exclusions", "unsupported Linux worker
// configuration" (frame rate 1-60, bitrate up to 100,000,000, viewport sides 2-8192),
// "unsupported Linux worker codec".
std::pair<std::uint8_t, std::uint8_t> supported(const WorkerConfig& config);

// (width, height) to encode a source in the viewport.
std::pair<std::uint32_t, std::uint32_t> encoded_size(std::uint32_t vw, std::uint32_t vh, std::uint32_t w,
                                                     std::uint32_t h);

// One encoded frame as a frame payload; `config` keeps the newest decoder configuration.
// Errors: "worker keyframe lacks decoder config", "worker decoder config exceeds wire limit",
// "worker frame exceeds media limit".
std::pair<bool, std::vector<std::uint8_t>> payload(const codec::EncodedFrame& frame,
                                                   std::optional<qz_codec_core::CodecConfig>& config);

// The thread bodies. The capture thread prints its error and offers Failed itself.
void capture_thread(const WorkerConfig& config, std::shared_ptr<SharedGate> gate, QueueSender<Output> out,
                    const MediaEnv& env);
void cursor_thread(std::shared_ptr<SharedGate> gate, QueueSender<Output> out, const MediaEnv& env);

}  // namespace qz_host::linux::linux_session_worker::media
