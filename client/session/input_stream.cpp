/*
 * Runs one input session's bidirectional stream: input_stream_task waits until the shared capture
 * record names a mode for its generation, opens the stream, spawns read_feedback on the receive
 * half and writes the session's input on the send half. The reader decodes host records and hands
 * each to apply_feedback, which feeds the shape cache, the window's cursor sink, the rumble handle
 * or the dispatcher. Cursor updates are checked against the capture record under its mutex before
 * they reach the sink. The mode is read before the stream opens and then fixes both the writer
 * used and the framing the reader expects.
 */
#include "client/session/input_stream.hpp"

#include <array>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "client/input/writer.hpp"

namespace qz_client::linux {

namespace asio = boost::asio;
namespace cursor = qz_proto::cursor;
namespace id = qz_stream::input_dispatch;
using namespace boost::asio::experimental::awaitable_operators;

void CursorSink::put(Item item) {
  std::lock_guard lock(mutex_);
  // The host writes its pointer-mode record just before the shape change that goes with it: the
  // two are kept apart, so the shape does not replace the mode.
  if (std::holds_alternative<qz_proto::cursor::Kind4>(item.update)) {
    mode_ = std::move(item);
  } else {
    newest_ = std::move(item);
  }
}

std::optional<CursorSink::Item> CursorSink::take() {
  std::lock_guard lock(mutex_);
  std::optional<Item> out;
  // A waiting mode record goes out before a shape, which keeps the host's order. One call returns
  // at most one item, so a caller drains the sink by calling until it gets nothing. Swapping with
  // the empty `out` also clears the slot; a plain move would leave the optional engaged.
  if (mode_) {
    out.swap(mode_);
  } else {
    out.swap(newest_);
  }
  return out;
}

void ShapeCache::put(const cursor::Shape& shape) {
  // An identifier sent again replaces its entry. The old pixels leave the count first, so bytes_
  // stays the sum of the pixel sizes in order_.
  if (auto it = by_id_.find(shape.id); it != by_id_.end()) {
    bytes_ -= it->second->pixels.size();
    order_.erase(it->second);
    by_id_.erase(it);
  }
  order_.push_front(shape);
  by_id_[shape.id] = order_.begin();
  bytes_ += shape.pixels.size();
  // Evicts from the back, after the insert: a 65th small shape pushes out one. The index entry
  // goes before pop_back because its key is read from the node.
  while (order_.size() > kMaxShapes || bytes_ > kMaxBytes) {
    bytes_ -= order_.back().pixels.size();
    by_id_.erase(order_.back().id);
    order_.pop_back();
  }
}

std::optional<cursor::Shape> ShapeCache::get(std::uint64_t id) {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return std::nullopt;
  // splice relinks the node without copying it and keeps its iterator valid, so by_id_ needs no
  // update.
  order_.splice(order_.begin(), order_, it->second);
  return *it->second;
}

namespace {

void forward(FeedbackContext& ctx, std::uint64_t message_epoch, PointerUpdate update) {
  {
    // The lock covers only the check and is released before the sink takes its own mutex.
    std::lock_guard lock(ctx.epoch->mutex);
    const auto& r = ctx.epoch->record;
    if (r.generation != ctx.generation || r.mode == CaptureMode::None) return;
    if (r.mode == CaptureMode::Plain && message_epoch != 0) return;
    // With record epoch 5, a message tagged 4 is dropped; a frame_floor of 0 holds back all of
    // them.
    if (r.mode == CaptureMode::Epoch && (r.frame_floor == 0 || message_epoch != r.epoch)) return;
  }
  if (ctx.cursor) ctx.cursor->put({ctx.generation, message_epoch, std::move(update)});
}

}  // namespace

void apply_feedback(FeedbackContext& ctx, ShapeCache& cache, std::uint64_t message_epoch, const cursor::CursorMsg& msg) {
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, cursor::Shape>) {
          // Cached even when forward drops it, so that a later KnownShape can still be resolved.
          cache.put(m);
          forward(ctx, message_epoch, m);
        } else if constexpr (std::is_same_v<M, cursor::KnownShape>) {
          if (auto shape = cache.get(m.id)) forward(ctx, message_epoch, std::move(*shape));
        } else if constexpr (std::is_same_v<M, cursor::Hidden> || std::is_same_v<M, cursor::Kind4>) {
          forward(ctx, message_epoch, m);
        } else if constexpr (std::is_same_v<M, cursor::Kind5>) {
          // Rumble for a pad of this viewer: the gamepad reader plays it (commands it has no room
          // for are lost, so the stream never waits).
          if (ctx.rumble) (void)ctx.rumble->try_send(m.a, m.b, m.c, m.d);
        } else {
          // The host's input state: read as the pad kinds it makes (bit 0: Xbox 360).
          ctx.dispatcher.set_gamepad_types(ctx.generation, m.mode);
        }
      },
      msg);
}

asio::awaitable<void> read_feedback(qz_net::quic::RecvStream recv, FeedbackContext ctx) {
  ShapeCache cache;
  std::vector<std::uint8_t> message;
  try {
    for (;;) {
      std::uint64_t epoch = 0;
      if (ctx.epoch_mode) {
        std::array<std::uint8_t, 8> e{};
        co_await recv.read_exact(e);
        // The prefix is little-endian, so the loop starts at the last byte: 05 01 followed by six
        // zeros gives 0x0105, or 261.
        for (int i = 7; i >= 0; --i) epoch = epoch << 8 | e[static_cast<std::size_t>(i)];
      }
      std::array<std::uint8_t, cursor::kHeaderLen> header{};
      co_await recv.read_exact(header);
      const std::uint32_t len = cursor::body_len(header);
      // Checked before the resize, so the length field cannot grow the buffer beyond the header
      // plus this limit.
      if (len > kMaxFeedbackBody) co_return;
      message.assign(header.begin(), header.end());
      message.resize(cursor::kHeaderLen + len);
      if (len != 0) co_await recv.read_exact(std::span(message).subspan(cursor::kHeaderLen));
      // The whole body has been consumed by now, so skipping an undecodable record leaves the next
      // read at a record boundary.
      if (auto msg = cursor::decode(message)) apply_feedback(ctx, cache, epoch, *msg);
    }
  } catch (const std::exception&) {
    // The stream ended, was reset or the connection closed.
  }
}

asio::awaitable<void> input_stream_task(InputStreamInputs in) {
  std::optional<bool> epoch_mode;
  for (;;) {
    {
      // The record is read before each wait, so a mode that is already set is taken without a
      // notice.
      std::lock_guard lock(in.epoch->mutex);
      const auto& r = in.epoch->record;
      if (r.generation == in.generation && r.mode != CaptureMode::None) epoch_mode = r.mode == CaptureMode::Epoch;
    }
    if (epoch_mode) break;
    auto stopped = in.session.wait_stopped();
    auto changed = in.notices.changed();
    auto r = co_await (std::move(changed) || std::move(stopped));
    if (r.index() == 1 || !std::get<0>(r)) co_return;
  }
  qz_net::quic::BiStream stream;
  try {
    stream = co_await in.connection.open_bi();
  } catch (const std::exception&) {
    co_return;
  }
  auto rt = co_await qz_base::current_runtime();
  FeedbackContext ctx{*epoch_mode, in.epoch, in.generation, in.dispatcher, in.cursor, in.rumble};
  rt.spawn("input-feedback", read_feedback(std::move(stream.second), std::move(ctx))).detach();
  // One co_await per statement: g++ 12 destroys the result of a conditional over two awaits twice.
  std::optional<id::InputError> end;
  if (*epoch_mode) {
    end.emplace(co_await id::write_epoch_session_inner(in.session, stream.first, qz_base::default_clock()));
  } else {
    end.emplace(co_await id::write_session_inner(in.session, stream.first, qz_base::default_clock()));
  }
  in.session.suspend();
  // A session the dispatcher ended is no failure of the stream.
  if (end->kind() == id::InputError::Kind::Suspended || end->kind() == id::InputError::Kind::Replaced) {
    co_return;
  }
  qz_base::log::warn(fmt::format("input stream stopped: {}", end->what()));
  stream.first.reset(0);
}

asio::awaitable<void> gamepad_capability_timer(id::InputDispatcher dispatcher, std::uint64_t generation,
                                               qz_base::Clock& clock) {
  co_await qz_base::sleep_for(clock, std::chrono::seconds(3));
  dispatcher.gamepad_capability_timeout(generation);
}

}  // namespace qz_client::linux
