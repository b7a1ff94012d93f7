#include "host/persistent/command_queue.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

namespace qz_stream::persistent_capture {

qz_base::Error command_queue_error(std::string_view message, std::string_view kind, std::size_t free_slots) {
  return qz_base::Error(
      fmt::format("{} command_kind={} producer_pid={} available_capacity={}", message, kind, ::getpid(), free_slots),
      qz_base::Error(std::string(message)));
}

boost::asio::awaitable<CommandSlot> reserve_input_command(const CommandSender& commands, qz_base::Clock& clock,
                                                           qz_base::Instant deadline) {
  constexpr std::string_view kStalled = "persistent input command queue stalled";
  for (;;) {
    const auto now = clock.now();
    if (now >= deadline) throw command_queue_error(kStalled, "input", commands.free_slots());
    // Counted and taken in one step: a slot is held only when three stay free beside it, so a
    // stop or a leave sent at any moment finds its room.
    auto got = commands.try_reserve(kInputReserve);
    if (got.status == qz_base::SendStatus::Closed) {
      throw command_queue_error("persistent command queue closed", "input", commands.free_slots());
    }
    if (got.status == qz_base::SendStatus::Sent) co_return std::move(*got.reservation);
    co_await qz_base::sleep_until(clock, std::min(deadline, now + std::chrono::milliseconds(1)));
  }
}

}  // namespace qz_stream::persistent_capture
