// The command queue of a persistent capture, as its producers see it: the error a refused command
// reports, and how an input command obtains a slot before it is built. Input commands never take
// the last three free slots, so a viewer flooding input cannot keep a stop or a leave out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "host/persistent/capture_ipc.hpp"

namespace qz_stream::persistent_capture {

using CommandSender = qz_base::Sender<windows_media_ipc::HostCommand>;
using CommandSlot = qz_base::SlotReservation<windows_media_ipc::HostCommand>;

// Free slots an input command leaves to the other commands.
inline constexpr std::size_t kInputReserve = 3;

// "{message} command_kind={kind} producer_pid={pid} available_capacity={free}", with the plain
// message beneath it as the cause.
qz_base::Error command_queue_error(std::string_view message, std::string_view kind, std::size_t free_slots);

// One slot of `commands` for an input command, given up at `deadline`: fails with the queue error
// of "persistent input command queue stalled" once the deadline passes, or of "persistent command
// queue closed" when the queue's receiver is gone.
boost::asio::awaitable<CommandSlot> reserve_input_command(const CommandSender& commands, qz_base::Clock& clock,
                                                           qz_base::Instant deadline);

}  // namespace qz_stream::persistent_capture
