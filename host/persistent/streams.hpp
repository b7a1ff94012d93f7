// Two tasks of a persistent viewer's connection that move data between the viewer and the
// capture group: the clipboard stream task forwards the viewer's clipboard text while its
// clipboard permission holds, and the control writer is the only writer of the control stream,
// sending the connection's essential records first and the link statistics of the current epoch
// in between.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "host/encode/stats.hpp"
#include "net/quic/endpoint.hpp"
#include "proto/control.hpp"

namespace qz_host::linux_persistent::persistent {

using qz_stream::linux_encode_stats::CaptureStatistics;

// Viewer clipboard text for the desktop, with the clipboard epoch that was in force when the
// message's header arrived; the group refuses it once that epoch has passed.
struct ClipboardCommand {
  std::string text;
  std::uint64_t epoch = 0;
};

// Reads clipboard messages (kind byte, u32 big-endian length, body) until the stream ends or
// fails, or a length over 1 MiB arrives. A message is forwarded only when the clipboard epoch
// is nonzero and unchanged from its header to the moment its command slot is held; malformed
// or out-of-date messages are dropped. Waits for room rather than dropping text; ends when the
// command queue's receiver is gone. Never fails.
boost::asio::awaitable<void> serve_clip_stream(qz_net::quic::RecvStream recv, qz_base::WatchReceiver<std::uint64_t> epoch,
                                               qz_base::Sender<ClipboardCommand> commands);

// Success, or why the write failed.
using WriteOutcome = std::optional<qz_base::Error>;

// One complete control-stream record, with an optional answer for its write.
struct EssentialControlPacket {
  std::vector<std::uint8_t> bytes;
  std::optional<qz_base::OneshotSender<WriteOutcome>> reply;
};

// The newest capture statistics, if any, and the epoch the viewer is on.
struct OptionalControlStats {
  std::uint64_t epoch = 0;
  std::optional<CaptureStatistics> statistics;
};

// The 48-byte link statistics record of a capture's statistics; what the worker cannot measure
// is zero or "not reported".
qz_proto::control::HostLinkStats link_stats_of(const CaptureStatistics& statistics);

// Writes every queued packet as soon as it is queued; only when none waits, a statistics sample
// that is current for the viewer's epoch and not yet written. Each write completes before the
// next starts. Ends when a write fails (the packet's reply gets the error), when the packet
// queue is closed and empty, or when the statistics sender is gone. Never fails.
boost::asio::awaitable<void> run_control_writer(qz_net::quic::SendStream send,
                                                qz_base::Receiver<EssentialControlPacket> packets,
                                                qz_base::WatchReceiver<OptionalControlStats> stats,
                                                qz_base::Clock& clock = qz_base::default_clock());

inline constexpr auto kEssentialControlLimit = std::chrono::seconds(2);

// Queues one record for the control writer and waits, 2 s in all, until it is written. Throws
// the writer's error, "persistent control writer ended" when the writer went without answering,
// or qz_base::TimedOut.
boost::asio::awaitable<void> send_essential_control(std::vector<std::uint8_t> bytes,
                                                    const qz_base::Sender<EssentialControlPacket>& packets,
                                                    qz_base::Clock& clock = qz_base::default_clock());

}  // namespace qz_host::linux_persistent::persistent
