#include "host/persistent/command_queue.hpp"

#include <unistd.h>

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
    if (clock.now() >= deadline) throw command_queue_error(kStalled, "input", commands.free_slots());
    auto got = co_await commands.reserve_until(clock, deadline);
    if (got.status == qz_base::SendStatus::Closed) {
      throw command_queue_error("persistent command queue closed", "input", commands.free_slots());
    }
    if (got.status == qz_base::SendStatus::Full || clock.now() >= deadline) {
      if (got.reservation) got.reservation->give_back();
      throw command_queue_error(kStalled, "input", commands.free_slots());
    }
    if (commands.free_slots() >= kInputReserve) co_return std::move(*got.reservation);
    // Taking this slot would eat into what other commands keep; try again shortly.
    got.reservation->give_back();
    co_await qz_base::sleep_for(clock, std::chrono::milliseconds(1));
  }
}

}  // namespace qz_stream::persistent_capture
