#include "host/send/quic.hpp"

#include <cstdio>
#include <exception>
#include <future>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"

namespace qz_stream::viewer_send {

namespace {

// Waits on the runtime for room in the datagram send queue and reports the outcome to the
// blocked send thread. If the runtime drops the task unrun, the promise breaks and the send
// thread sees that as a failure.
boost::asio::awaitable<void> send_when_room(qz_net::quic::Connection conn, std::vector<std::uint8_t> bytes,
                                            std::shared_ptr<std::promise<void>> done) {
  try {
    co_await conn.send_datagram(std::move(bytes));
    done->set_value();
  } catch (...) {
    done->set_exception(std::current_exception());
  }
}

}  // namespace

QuicMediaLink::QuicMediaLink(qz_net::quic::Connection conn, qz_base::RuntimeHandle runtime,
                             std::shared_ptr<replay_lifecycle::ReplayController> acks, qz_base::Clock* clock)
    : conn_(std::move(conn)),
      runtime_(std::move(runtime)),
      stills_(still_delivery::Deliveries::make(conn_, runtime_, std::move(acks), clock)) {}

void QuicMediaLink::send_datagram(std::span<const std::uint8_t> datagram) {
  if (conn_.try_send_datagram(datagram)) return;
  auto done = std::make_shared<std::promise<void>>();
  auto result = done->get_future();
  runtime_.spawn("datagram send", send_when_room(conn_, std::vector<std::uint8_t>(datagram.begin(), datagram.end()),
                                                 std::move(done)));
  try {
    result.get();
  } catch (const std::future_error&) {
    throw qz_base::Error("datagram send abandoned: the runtime shut down");
  }
}

std::size_t QuicMediaLink::datagram_free_space() { return conn_.datagram_send_buffer_space(); }

Duration QuicMediaLink::rtt() { return conn_.rtt(); }

std::optional<std::string> QuicMediaLink::close_reason() {
  auto reason = conn_.close_reason();
  if (!reason) return std::nullopt;
  return std::string(reason->what());
}

void QuicMediaLink::start_reliable(FrameToSend frame, std::shared_ptr<std::atomic<std::uint64_t>> failures) {
  stills_->offer(std::move(frame), std::move(failures));
}

void QuicMediaLink::realtime_frame(std::uint64_t frame_id) { stills_->realtime(frame_id); }

}  // namespace qz_stream::viewer_send
