#include "host/persistent/control.hpp"

#include <array>
#include <span>
#include <variant>

#include <fmt/format.h>

#include "base/error.hpp"

namespace qz_host::linux_persistent::persistent {

namespace control = qz_proto::control;

namespace {

boost::asio::awaitable<std::size_t> read_length(qz_net::quic::RecvStream& recv) {
  std::array<std::uint8_t, 2> head{};
  co_await recv.read_exact(std::span<std::uint8_t>(head));
  co_return (std::size_t(head[0]) << 8) | head[1];
}

}  // namespace

boost::asio::awaitable<std::vector<control::ControlMsg>> read_controls(qz_net::quic::RecvStream& recv) {
  const std::size_t size = co_await read_length(recv);
  if (size < kMinControlSize || size > kMaxControlSize) throw qz_base::Error("invalid persistent control size");
  std::vector<std::uint8_t> body(size);
  co_await recv.read_exact(std::span<std::uint8_t>(body));
  auto items = control::decode_batch(body);
  if (!items) throw qz_base::Error("invalid persistent control batch");
  co_return std::move(*items);
}

boost::asio::awaitable<FormatList> read_first_batch(qz_net::quic::RecvStream& recv, qz_base::Clock& clock) {
  auto reading = read_controls(recv);
  const auto items = co_await qz_base::timeout(clock, kFirstBatchLimit, std::move(reading));
  co_return first_batch_formats(items);
}

FormatList first_batch_formats(const std::vector<control::ControlMsg>& items) {
  FormatList formats;
  std::optional<std::uint32_t> capabilities;
  for (const auto& item : items) {
    if (const auto* f = std::get_if<control::VideoFormats>(&item)) formats = f->formats;
    if (const auto* c = std::get_if<control::Capabilities>(&item)) capabilities = c->flags;
  }
  if (!capabilities || (*capabilities & kDesktopTransitions) == 0) {
    throw qz_base::Error("viewer does not support persistent desktop transitions");
  }
  return formats;
}

boost::asio::awaitable<std::vector<std::uint8_t>> read_epoch_input_frame(qz_net::quic::RecvStream& recv) {
  const std::size_t size = co_await read_length(recv);
  if (size > kMaxEpochInputFrame) {
    throw qz_base::Error(fmt::format("epoch input frame of {} bytes is over the {}-byte limit", size, kMaxEpochInputFrame));
  }
  std::vector<std::uint8_t> body(size);
  if (size > 0) co_await recv.read_exact(std::span<std::uint8_t>(body));
  co_return body;
}

boost::asio::awaitable<void> run_control_reader(qz_net::quic::RecvStream recv, qz_base::Sender<NetworkEvent> events) {
  for (;;) {
    std::optional<std::vector<control::ControlMsg>> items;
    try {
      items = co_await read_controls(recv);
    } catch (const std::exception&) {
      // The body only needs to know that the viewer's control side is gone.
    }
    const bool failed = !items;
    NetworkEvent event{std::move(items)};  // named: a temporary inside co_await may be destroyed twice
    if (!co_await events.send(std::move(event)) || failed) co_return;
  }
}

boost::asio::awaitable<void> run_epoch_input_reader(qz_net::quic::RecvStream recv,
                                                    qz_base::Sender<std::vector<std::uint8_t>> input,
                                                    qz_base::Sender<NetworkEvent> events) {
  for (;;) {
    std::optional<std::vector<std::uint8_t>> frame;
    try {
      frame = co_await read_epoch_input_frame(recv);
    } catch (const std::exception&) {
    }
    if (!frame) {
      NetworkEvent failed;
      (void)co_await events.send(std::move(failed));
      co_return;
    }
    if (!co_await input.send(std::move(*frame))) co_return;
  }
}

}  // namespace qz_host::linux_persistent::persistent
