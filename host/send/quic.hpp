// The sender's MediaLink over a real QUIC connection of one viewer.
//
//   auto link = std::make_shared<viewer_send::QuicMediaLink>(conn, runtime.handle());
//   viewer_send::spawn_with_pacing_observed(link, std::move(frames), settings, cells, take);
//
// Datagrams are queued straight from the send thread while the connection's datagram send queue
// has room; only when it is full does the send thread hand the datagram to a task on the runtime
// and block until the connection takes it or refuses it. Reliable frames (the still frames) go
// through the viewer's still deliveries on the same runtime, one at a time. The send thread must
// not be one of the runtime's own threads (it blocks on them).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/runtime.hpp"
#include "net/quic/endpoint.hpp"
#include "host/send/pipeline.hpp"
#include "host/send/still_delivery.hpp"

namespace qz_stream::viewer_send {

class QuicMediaLink final : public MediaLink {
 public:
  // `acks` hears of the viewer's acknowledgements (none: the deliveries know of none) and
  // `clock` times the deliveries (the machine's when null).
  QuicMediaLink(qz_net::quic::Connection conn, qz_base::RuntimeHandle runtime,
                std::shared_ptr<replay_lifecycle::ReplayController> acks = nullptr, qz_base::Clock* clock = nullptr);

  // Throws the QUIC layer's error (DatagramError, ConnectionError) when the connection refuses
  // the datagram, and qz_base::Error when the runtime is shutting down.
  void send_datagram(std::span<const std::uint8_t> datagram) override;
  std::size_t datagram_free_space() override;
  Duration rtt() override;
  // The text of the connection's close reason.
  std::optional<std::string> close_reason() override;
  // A delivery that cannot even be started (the runtime is shutting down) counts as failed.
  void start_reliable(FrameToSend frame, std::shared_ptr<std::atomic<std::uint64_t>> failures) override;
  void realtime_frame(std::uint64_t frame_id) override;

  const qz_net::quic::Connection& connection() const { return conn_; }
  still_delivery::Counts still_counts() const { return stills_->counts(); }

 private:
  qz_net::quic::Connection conn_;
  qz_base::RuntimeHandle runtime_;
  std::shared_ptr<still_delivery::Deliveries> stills_;
};

}  // namespace qz_stream::viewer_send
