/*
 * Turns a viewer's settings and negotiated format into the worker's configuration, and wires the
 * paced sender that carries the viewer's frames. The configuration is pure computation, so a
 * caller can have it refused before anything has started. The sender and the returned ViewerSend
 * share the same rate and parity cells, so what the sender changes there shows up in the next
 * worker_rate call.
 */
#include "host/persistent/send_start.hpp"

#include <algorithm>

#include "base/error.hpp"
#include "host/send/quic.hpp"

namespace qz_host::linux_persistent::persistent {

namespace vs = qz_stream::viewer_send;
namespace lp = qz_stream::linkpolicy;

qz_stream::windows_media_ipc::WorkerConfig worker_config(const PersistentHostSettings& settings, VideoChoice format) {
  qz_stream::windows_media_ipc::WorkerConfig config;
  config.codec = format.codec;
  config.chroma = format.chroma;
  config.viewport_width = kMaxViewport;
  config.viewport_height =
      settings.encode_height ? std::clamp<std::uint32_t>(*settings.encode_height, 2, kMaxViewport) : kMaxViewport;
  // The rate is first held to 1 to 120, then refused above 60: 0 becomes 1, 500 becomes 120 and
  // throws, and 90 throws as it is.
  const std::uint32_t rate = std::clamp<std::uint32_t>(settings.fps, 1, 120);
  if (rate > kMaxWorkerFrameRate) throw qz_base::Error("unsupported Linux worker configuration");
  config.frame_rate = static_cast<std::uint16_t>(rate);
  // Multiplied in 64 bits because 5000 Mbps is 5,000,000,000, more than 32 bits hold; the clamp
  // then brings it into the range the cast can keep.
  const std::uint64_t bps = std::uint64_t{settings.mbps} * 1'000'000;
  config.bitrate = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(bps, kMinFeedbackBitrate, kMaxFeedbackBitrate));
  config.encoder_preference = settings.encoder;
  config.selection = !settings.encode_height && settings.encoder == 0;
  return config;
}

vs::Cells viewer_cells(std::uint32_t mbps, vs::InFlight in_flight) { return vs::Cells::make(mbps, std::move(in_flight)); }

std::uint64_t ViewerSend::worker_rate() const {
  // A missing parity cell counts as 0 percent.
  const double share =
      vs::video_share_of_estimate(static_cast<double>(target_rate->load()), parity ? parity->load() : 0);
  return static_cast<std::uint64_t>(share);
}

ViewerSend start_viewer_send(const qz_net::quic::Connection& connection, std::shared_ptr<vs::Feedback> feedback,
                             std::uint8_t fec, std::uint8_t congestion, std::uint32_t mbps, std::uint32_t fps,
                             const qz_base::RuntimeHandle& runtime) {
  // Both bytes are checked before the casts below, so no value past the last enumerator reaches
  // the sender.
  if (fec > static_cast<std::uint8_t>(lp::Fec::Off)) qz_base::fail("invalid FEC mode {}", fec);
  if (congestion > static_cast<std::uint8_t>(lp::Congestion::Aggressive)) {
    qz_base::fail("invalid congestion profile {}", congestion);
  }
  auto channel = vs::channel();
  vs::Cells cells = viewer_cells(mbps, channel.in_flight);
  vs::SendSettings send;
  send.fec = static_cast<lp::Fec>(fec);
  send.congestion = static_cast<lp::Congestion>(congestion);
  send.target_mbps = mbps;
  send.fps = fps;
  auto link = std::make_shared<vs::QuicMediaLink>(connection, runtime);
  auto take = [fb = std::move(feedback)] { return fb->take(); };
  // The handles are copied out before the receiver and cells go to the sender; the caller and the
  // sender then work on the same cells.
  ViewerSend out{channel.sender, channel.in_flight, cells.bitrate, cells.parity};
  vs::spawn_with_pacing_observed(link, std::move(channel.receiver), send, cells, take);
  return out;
}

}  // namespace qz_host::linux_persistent::persistent
