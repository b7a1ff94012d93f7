// The sender's MediaLink over a real QUIC connection of one viewer.
//
//   auto link = std::make_shared<viewer_send::QuicMediaLink>(conn, runtime.handle());
//   viewer_send::spawn_with_pacing_observed(link, std::move(frames), settings, cells, take);
//
// Datagrams are queued straight from the send thread while the connection's datagram send queue
// has room; only when it is full does the send thread hand the datagram to a task on the runtime
// and block until the connection takes it or refuses it. Reliable frames start a detached
// delivery task on the same runtime. The send thread must not be one of the runtime's own threads
// (it blocks on them).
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

namespace qz_stream::viewer_send {

class QuicMediaLink final : public MediaLink {
 public:
  QuicMediaLink(qz_net::quic::Connection conn, qz_base::RuntimeHandle runtime);

  // Throws the QUIC layer's error (DatagramError, ConnectionError) when the connection refuses
  // the datagram, and qz_base::Error when the runtime is shutting down.
  void send_datagram(std::span<const std::uint8_t> datagram) override;
  std::size_t datagram_free_space() override;
  Duration rtt() override;
  // The text of the connection's close reason.
  std::optional<std::string> close_reason() override;
  // A delivery that cannot even be started (the runtime is shutting down) counts as failed.
  void start_reliable(FrameToSend frame, std::shared_ptr<std::atomic<std::uint64_t>> failures) override;

  const qz_net::quic::Connection& connection() const { return conn_; }

 private:
  qz_net::quic::Connection conn_;
  qz_base::RuntimeHandle runtime_;
};

}  // namespace qz_stream::viewer_send
