// The capture group's broker task: one coroutine between the group and at most one session
// worker. It waits on its sources in a fixed order (a route change before a tick before the
// group's tool calls, commands, the worker's events, room for media and the worker's media) and
// hands each arrival to the task core. The worker's two sockets are read by one thread each,
// which only send into the task's small worker queues; dropping the worker shuts its sockets
// down and joins both.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "host/worker/capture_group.hpp"

namespace qz_stream::linux_session_ipc::group {

using windows_media_ipc::SharedMedia;

inline constexpr auto kWorkerWriteLimit = std::chrono::milliseconds(100);
inline constexpr std::size_t kWorkerQueue = 2;

struct GroupTaskSetup {
  qz_base::WatchReceiver<std::uint64_t> route_serial;
  GenerationPair group;
  Routes routes;
  OwnerLeaseSetView owners;
  qz_base::Receiver<HostCommand> commands;
  qz_base::Sender<SessionEvent> events;
  qz_base::Sender<SharedMedia> media;  // one allocation per packet, shared onward
  qz_base::Receiver<linux_session_tools::ToolCall> tools;
  int root_pid = 0;
  std::uint32_t host_uid = 0;
  qz_base::Clock* clock = nullptr;  // the machine's when null
  // The capture statistics of the group's live worker; none: the group carries none.
  std::optional<qz_base::WatchSender<std::optional<persistent_capture::CaptureStatistics>>> statistics;
  // The clipboard bridge's desktop side, when the group asked for one (all three, or none).
  std::optional<qz_base::Receiver<persistent_capture::ClipboardCommand>> clipboard_commands;
  std::optional<qz_base::Sender<persistent_capture::ClipboardPacket>> clipboard_packets;
  std::optional<qz_base::WatchSender<std::uint64_t>> clipboard_epoch;
};

// Runs until an error ends it ("group command channel closed" when the group lets go before
// the stop barrier). A group that lets go after GroupStopped ends it with success: the group
// waits for that end as its proof that the backend is finished.
boost::asio::awaitable<void> group_task(GroupTaskSetup setup);

}  // namespace qz_stream::linux_session_ipc::group
