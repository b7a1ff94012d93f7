// What a persistent viewer's connection sets up before it sends "start": the worker
// configuration its settings and negotiated format give, and the paced media sender of the
// viewer. The frame hand-off holds two frames; the connection offers frames without waiting and
// retries, so a slow viewer never holds up the capture group.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/runtime.hpp"
#include "host/persistent/epoch_input.hpp"
#include "host/persistent/settings.hpp"
#include "host/send/pipeline.hpp"
#include "host/worker/frame.hpp"
#include "net/quic/endpoint.hpp"

namespace qz_host::linux_persistent::persistent {

inline constexpr std::uint32_t kMaxViewport = 8192;
// The desktop-session worker encodes at most 60 frames a second.
inline constexpr std::uint32_t kMaxWorkerFrameRate = 60;

// The worker configuration for one viewer. Throws "unsupported Linux worker configuration" for a
// frame rate the worker would refuse, so the viewer learns it before "start".
qz_stream::windows_media_ipc::WorkerConfig worker_config(const PersistentHostSettings& settings, VideoChoice format);

struct ViewerSend {
  qz_stream::viewer_send::FrameSender frames;
  qz_stream::viewer_send::InFlight in_flight;
  std::shared_ptr<std::atomic<std::uint64_t>> target_rate;  // bits per second
  qz_stream::viewer_send::ParityCell parity;                // percent on this viewer's frames

  // The bitrate to ask of the worker: the estimate, less the parity beyond the lowest.
  std::uint64_t worker_rate() const;
};

// Starts the viewer's paced sender on its own threads, over `connection` on `runtime`. Throws
// "invalid FEC mode {}" or "invalid congestion profile {}" for option bytes out of range.
ViewerSend start_viewer_send(const qz_net::quic::Connection& connection,
                             std::shared_ptr<qz_stream::viewer_send::Feedback> feedback, std::uint8_t fec,
                             std::uint8_t congestion, std::uint32_t mbps, std::uint32_t fps,
                             const qz_base::RuntimeHandle& runtime);

// The cells start_viewer_send shares with the sender: the target rate at mbps x 10^6, parity 5.
qz_stream::viewer_send::Cells viewer_cells(std::uint32_t mbps, qz_stream::viewer_send::InFlight in_flight);

}  // namespace qz_host::linux_persistent::persistent
