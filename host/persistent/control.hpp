// The persistent viewer's control and epoch input streams as the host reads them. Every frame
// is bounded by its length field before any body buffer is made.
//
//   control stream:      u16 big-endian length (4..=8192), one control batch ("ZC")
//   epoch input stream:  u16 big-endian length (at most 8213: the epoch record's 21-byte head
//                        and an 8192-byte input batch), one epoch input record
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "host/persistent/epoch_input.hpp"
#include "net/quic/endpoint.hpp"
#include "proto/control.hpp"

namespace qz_host::linux_persistent::persistent {

inline constexpr std::size_t kMinControlSize = 4, kMaxControlSize = 8192;
inline constexpr std::size_t kMaxEpochInputFrame = 21 + qz_proto::desktop_epoch::kMaxEpochInputBatch;
// The viewer follows capture epochs (pending and floor announcements, epoch media frames).
inline constexpr std::uint32_t kDesktopTransitions = 0x80;

// One control batch. Throws "invalid persistent control size", "invalid persistent control
// batch", or the stream's read error.
boost::asio::awaitable<std::vector<qz_proto::control::ControlMsg>> read_controls(qz_net::quic::RecvStream& recv);

inline constexpr auto kFirstBatchLimit = std::chrono::seconds(3);

// The viewer's first control batch, within 3 s of the serving's start (qz_base::TimedOut
// after), checked as first_batch_formats checks it; its format list.
boost::asio::awaitable<FormatList> read_first_batch(qz_net::quic::RecvStream& recv, qz_base::Clock& clock);

// The format list the viewer's first batch ends with (the last list item wins). Throws "viewer
// does not support persistent desktop transitions" when its last capability word lacks the
// transitions bit, or it sent none.
FormatList first_batch_formats(const std::vector<qz_proto::control::ControlMsg>& items);

// One framed epoch input record (0 bytes allowed). Throws "epoch input frame of {} bytes is over
// the 8213-byte limit" before reading the body, or the stream's read error.
boost::asio::awaitable<std::vector<std::uint8_t>> read_epoch_input_frame(qz_net::quic::RecvStream& recv);

// What the stream readers tell the connection body: one batch of control items, or that a
// reader failed (nullopt).
struct NetworkEvent {
  std::optional<std::vector<qz_proto::control::ControlMsg>> control;
  bool failed() const { return !control.has_value(); }
};

// Reads control batches until a read fails, then reports the failure once. Ends silently when
// the body is gone.
boost::asio::awaitable<void> run_control_reader(qz_net::quic::RecvStream recv, qz_base::Sender<NetworkEvent> events);

// Hands epoch input records to the body, at most one ahead of it. A read error or an oversized
// frame is reported as a failure; a body that is gone ends it silently.
boost::asio::awaitable<void> run_epoch_input_reader(qz_net::quic::RecvStream recv,
                                                    qz_base::Sender<std::vector<std::uint8_t>> input,
                                                    qz_base::Sender<NetworkEvent> events);

}  // namespace qz_host::linux_persistent::persistent
