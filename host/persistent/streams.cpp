#include "host/persistent/streams.hpp"

#include <array>
#include <span>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "proto/clipboard.hpp"

namespace qz_host::linux_persistent::persistent {

namespace clip = qz_proto::clipboard;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// One message, or nullopt when the task must stop (stream ended or failed, length over 1 MiB).
struct ClipMessage {
  std::uint8_t kind = 0;
  std::uint64_t snapshot = 0;
  std::string body;
};

boost::asio::awaitable<std::optional<ClipMessage>> read_clip_message(qz_net::quic::RecvStream& recv,
                                                                     const qz_base::WatchReceiver<std::uint64_t>& epoch) {
  try {
    std::array<std::uint8_t, clip::kHeaderLen> head{};
    co_await recv.read_exact(std::span<std::uint8_t>(head.data(), 1));
    ClipMessage msg;
    msg.kind = head[0];
    // The permission that counts is the one in force when the message began.
    msg.snapshot = epoch.get();
    co_await recv.read_exact(std::span<std::uint8_t>(head.data() + 1, 4));
    auto length = clip::body_length(head);
    if (!std::holds_alternative<std::size_t>(length)) co_return std::nullopt;
    msg.body.resize(std::get<std::size_t>(length));
    if (!msg.body.empty()) {
      co_await recv.read_exact(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(msg.body.data()), msg.body.size()));
    }
    co_return msg;
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

}  // namespace

boost::asio::awaitable<void> serve_clip_stream(qz_net::quic::RecvStream recv, qz_base::WatchReceiver<std::uint64_t> epoch,
                                               qz_base::Sender<ClipboardCommand> commands) {
  for (;;) {
    auto msg = co_await read_clip_message(recv, epoch);
    if (!msg) co_return;
    if (msg->snapshot == 0 || epoch.get() != msg->snapshot) continue;
    auto parsed = clip::parse_body(msg->kind, std::move(msg->body));
    auto* text = std::get_if<clip::ClipboardMsg>(&parsed);
    if (!text) continue;
    auto slot = co_await commands.reserve();
    if (!slot) co_return;
    // The permission may have changed while the queue was full.
    if (epoch.get() != msg->snapshot) {
      slot->give_back();
      continue;
    }
    slot->send(ClipboardCommand{std::move(text->text), msg->snapshot});
  }
}

qz_proto::control::HostLinkStats link_stats_of(const CaptureStatistics& s) {
  qz_proto::control::HostLinkStats out;
  out.encode_us = s.encode_us;
  out.frames = s.frames;
  out.slow = s.slow;
  out.codec = s.codec;
  out.chroma = s.chroma;
  out.lossless_state = s.lossless_state;
  return out;
}

namespace {

struct SampleId {
  qz_base::Instant end{};
  std::uint64_t epoch = 0;
  bool operator==(const SampleId&) const = default;
};

boost::asio::awaitable<WriteOutcome> write_record(qz_net::quic::SendStream& send, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) co_return qz_base::Error("control write made no progress");
  try {
    co_await send.write_all(bytes);
  } catch (const qz_base::Error& e) {
    co_return e;
  } catch (const std::exception& e) {
    co_return qz_base::Error(e.what());
  }
  co_return std::nullopt;
}

}  // namespace

boost::asio::awaitable<void> run_control_writer(qz_net::quic::SendStream send,
                                                qz_base::Receiver<EssentialControlPacket> packets,
                                                qz_base::WatchReceiver<OptionalControlStats> stats, qz_base::Clock& clock) {
  std::optional<SampleId> last_written;
  for (;;) {
    // Essential packets first, each written whole.
    for (;;) {
      auto next = packets.try_recv();
      if (next.status == qz_base::RecvStatus::Closed) co_return;
      if (next.status == qz_base::RecvStatus::Empty) break;
      EssentialControlPacket packet = std::move(*next.value);
      WriteOutcome outcome = co_await write_record(send, packet.bytes);
      const bool failed = outcome.has_value();
      if (packet.reply) packet.reply->send(std::move(outcome));
      if (failed) co_return;
    }
    const OptionalControlStats current = stats.get_and_update();
    if (current.statistics && current.statistics->current(current.epoch, clock.now())) {
      const SampleId id{current.statistics->end, current.statistics->epoch};
      if (last_written != id) {
        const auto record = link_stats_of(*current.statistics).encode();
        WriteOutcome outcome = co_await write_record(send, record);
        if (outcome) co_return;
        last_written = id;
        continue;
      }
    }
    auto woke = co_await (packets.readable() || stats.changed());
    if (woke.index() == 1 && !std::get<1>(woke)) co_return;  // the statistics sender is gone
  }
}

boost::asio::awaitable<void> send_essential_control(std::vector<std::uint8_t> bytes,
                                                    const qz_base::Sender<EssentialControlPacket>& packets,
                                                    qz_base::Clock& clock) {
  const qz_base::Instant deadline = clock.now() + kEssentialControlLimit;
  auto [reply, answer] = qz_base::oneshot_channel<WriteOutcome>();
  EssentialControlPacket packet{std::move(bytes), std::move(reply)};
  auto queued = packets.send(std::move(packet));
  if (!co_await qz_base::timeout_at(clock, deadline, std::move(queued))) {
    throw qz_base::Error("persistent control writer ended");
  }
  auto waiting = answer.recv();
  std::optional<WriteOutcome> outcome = co_await qz_base::timeout_at(clock, deadline, std::move(waiting));
  if (!outcome) throw qz_base::Error("persistent control writer ended");
  if (*outcome) throw **outcome;
}

}  // namespace qz_host::linux_persistent::persistent
