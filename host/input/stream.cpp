/*
 * Serves one viewer input stream with two detached coroutines. cursor_writer sends the input mode,
 * cursor changes and queued feedback on the send half, while read_input takes length-prefixed
 * batches from the receive half and hands their records to the stream's owner. serve_input_stream
 * starts the writer first, then opens the owner, registers the feedback sender with it and starts
 * the reader. With input off, only the writer runs, and it ends after its opening records.
 */
#include "host/input/stream.hpp"

#include <array>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "host/capture/cursor_x11.hpp"

namespace qz_host::linux {

namespace asio = boost::asio;
namespace cursor = qz_proto::cursor;
namespace hi = qz_stream::host_input;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Callers name the record first: g++ 12 destroys a temporary of an awaited expression twice.
asio::awaitable<void> write_record(qz_net::quic::SendStream& send, const cursor::CursorMsg& msg) {
  std::vector<std::uint8_t> out;
  cursor::encode(msg, out);
  co_await send.write_all(std::move(out));
}

asio::awaitable<void> cursor_writer(qz_net::quic::Connection connection, qz_net::quic::SendStream send,
                                    qz_base::Receiver<cursor::CursorMsg> feedback, bool takes_input, bool bake,
                                    bool report_mode, qz_base::Clock* clock) {
  qz_base::Clock& c = clock ? *clock : qz_base::default_clock();
  try {
    const cursor::CursorMsg state = cursor::Mode{static_cast<std::uint8_t>(takes_input ? 1 : 0)};
    co_await write_record(send, state);
    const cursor::CursorMsg hidden_record = cursor::Hidden{};
    if (bake) co_await write_record(send, hidden_record);
    // Without input the stream carries just that (the feedback queue has no sender).
    if (!takes_input) co_return;
    // If the watcher cannot connect, the loop still runs and forwards feedback records, just
    // without shapes.
    std::optional<qz_stream::cursor_x11::CursorWatcher> watcher;
    try {
      watcher.emplace(qz_stream::cursor_x11::CursorWatcher::connect());
    } catch (const qz_base::Error& e) {
      qz_base::log::warn(fmt::format("cursor shapes disabled: {}", e.chain()));
    }
    // Starting at false means that a pointer visible from the outset sends no relative-mode
    // record; only a change of visibility does.
    bool hidden_sent = false;
    for (;;) {
      if (connection.close_reason()) co_return;
      if (watcher) {
        if (auto change = watcher->poll()) {
          const bool hidden = std::holds_alternative<cursor::Hidden>(*change);
          if (hidden != hidden_sent) {
            hidden_sent = hidden;
            const cursor::CursorMsg relative = cursor::Kind4{hidden, 0, 0};
            co_await write_record(send, relative);
            if (report_mode) qz_base::log::info(fmt::format("cursor mode: relative={}", hidden));
          }
          // With the cursor drawn into the video, any change is sent as the hidden record, so the
          // viewer does not show a second pointer.
          co_await write_record(send, bake ? hidden_record : *change);
        }
      }
      // Index 0 is the timer and index 1 the feedback queue. The timer bounds the wait at 100 ms,
      // so a closed connection or a new cursor shape is noticed even when no feedback comes.
      auto r = co_await (qz_base::sleep_for(c, 100ms) || feedback.readable());
      if (r.index() == 1) {
        auto next = feedback.try_recv();
        if (next.status == qz_base::RecvStatus::Closed) co_return;
        if (next.value) co_await write_record(send, *next.value);
      }
    }
  } catch (const std::exception&) {
    // A failed write ends the writer.
  }
}

}  // namespace

asio::awaitable<void> read_input(qz_net::quic::RecvStream recv, hi::InputOwner owner, std::function<void()> on_input,
                                 std::function<void()> on_first_press) {
  std::vector<std::uint8_t> batch;
  for (;;) {
    std::array<std::uint8_t, 2> len{};
    try {
      co_await recv.read_exact(len);
      // The length is big-endian: bytes 0x01 0x2C announce 300 bytes. A zero length skips the
      // second read but still counts as activity.
      batch.assign(static_cast<std::size_t>(len[0]) << 8 | len[1], 0);
      if (!batch.empty()) co_await recv.read_exact(batch);
    } catch (const std::exception&) {
      co_return;  // the stream ended or failed
    }
    // Activity is the batch's arrival, whatever it holds.
    if (on_input) on_input();
    auto records = qz_proto::input::decode_batch(batch);
    // The whole batch has already been read, so skipping it leaves the stream at the next length
    // prefix.
    if (!records) continue;
    for (auto& r : *records) {
      // This check comes before the send because the send moves the record away. Clearing the
      // callback makes it fire once per stream.
      if (on_first_press) {
        if (const auto* b = std::get_if<qz_proto::input::MouseButton>(&r); b && b->pressed) {
          on_first_press();
          on_first_press = nullptr;
        }
      }
      // This failure is raised outside the try block above, so it leaves the coroutine and reaches
      // the caller.
      if (!owner.send(std::move(r))) qz_base::fail("input injector stopped");
    }
  }
}

asio::awaitable<void> serve_input_stream(qz_net::quic::Connection connection, qz_net::quic::BiStream stream,
                                         InputStreamSettings settings) {
  auto rt = co_await qz_base::current_runtime();
  auto [feedback_tx, feedback_rx] = qz_base::bounded_channel<cursor::CursorMsg>(kFeedbackQueue);
  if (settings.further_viewer) qz_base::log::info(fmt::format("viewer input attached at {}", *settings.further_viewer));
  // Started before the check for commands, so a viewer whose input is refused is still told so by
  // the mode record. The writer outlives this coroutine and keeps the raw clock pointer, so the
  // clock must outlive the writer.
  rt.spawn("qz-cursor", cursor_writer(connection, std::move(stream.first), std::move(feedback_rx),
                                      settings.commands.has_value(), settings.bake_cursor,
                                      !settings.further_viewer.has_value(), settings.clock))
      .detach();
  if (!settings.commands) {
    qz_base::log::warn(fmt::format("input stream refused: {}", settings.refused));
    co_return;  // the writer ends once it finds no sender left
  }
  std::optional<hi::InputOwner> owner;
  try {
    owner.emplace(settings.participant ? settings.participant->new_stream()
                                       : hi::InputOwner::create(*settings.commands));
  } catch (const qz_base::Error& e) {
    qz_base::log::warn(fmt::format("input stream refused: {}", e.chain()));
    co_return;
  }
  // Registered before the reader starts, so the sender is queued ahead of the stream's first
  // input. If registration is refused, no reader is started.
  if (!owner->register_feedback(std::move(feedback_tx))) co_return;
  std::function<void()> on_first_press;
  if (settings.further_viewer) {
    // The address is copied into the callback because the reader goes on after settings is gone.
    on_first_press = [address = *settings.further_viewer] {
      qz_base::log::info(fmt::format("viewer input click from {}", address));
    };
  }
  // The lambda captures nothing and takes all it needs by value: the closure is destroyed when
  // this function returns, while the parameters live on in the running coroutine's frame.
  auto reader = [](qz_net::quic::RecvStream recv, hi::InputOwner o, std::function<void()> on_input,
                   std::function<void()> on_first_press) -> asio::awaitable<void> {
    try {
      co_await read_input(std::move(recv), std::move(o), std::move(on_input), std::move(on_first_press));
    } catch (const std::exception&) {
      // "input injector stopped": the session runs on without injection; nothing to print.
    }
  };
  rt.spawn("qz-input", reader(std::move(stream.second), std::move(*owner), std::move(settings.on_input),
                              std::move(on_first_press)))
      .detach();
}

}  // namespace qz_host::linux
