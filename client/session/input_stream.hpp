// The viewer's input stream for one input session: the writer on the viewer's half, and the
// host feedback reader on the host's half (pointer shapes and state for the window, rumble for
// the gamepad reader, the host's pad kinds for the dispatcher).
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "client/input/dispatch.hpp"
#include "client/input/gamepad.hpp"
#include "client/session/capture_epoch.hpp"
#include "net/quic/endpoint.hpp"
#include "proto/cursor.hpp"

namespace qz_client::linux {

// What the window is told about the host's pointer.
using PointerUpdate = std::variant<qz_proto::cursor::Shape, qz_proto::cursor::Hidden, qz_proto::cursor::Kind4>;

// The window's cursor sink: the newest shape (or hidden pointer) wins, and so does the newest
// pointer-mode record, each on its own (drawing them is the window's).
class CursorSink {
 public:
  struct Item {
    std::uint64_t generation = 0, epoch = 0;
    PointerUpdate update;
  };
  void put(Item item);
  std::optional<Item> take();

 private:
  std::mutex mutex_;
  std::optional<Item> newest_;
  std::optional<Item> mode_;
};

// The shapes the host sent in full, by identifier, so that a later reference can be shown. The
// host fills it, so it is bounded: at most 64 shapes and 16 MiB of pixels, the least recently
// used going first; an identifier that went reads as unknown.
class ShapeCache {
 public:
  static constexpr std::size_t kMaxShapes = 64;
  static constexpr std::size_t kMaxBytes = 16u << 20;
  void put(const qz_proto::cursor::Shape& shape);
  std::optional<qz_proto::cursor::Shape> get(std::uint64_t id);
  std::size_t size() const { return order_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  std::list<qz_proto::cursor::Shape> order_;  // most recently used first
  std::unordered_map<std::uint64_t, std::list<qz_proto::cursor::Shape>::iterator> by_id_;
  std::size_t bytes_ = 0;
};

inline constexpr std::size_t kMaxFeedbackBody = 262'160;

struct FeedbackContext {
  bool epoch_mode = false;
  SharedCaptureEpoch epoch;
  std::uint64_t generation = 0;
  qz_stream::input_dispatch::InputDispatcher dispatcher;
  std::shared_ptr<CursorSink> cursor;
  std::shared_ptr<qz_stream::gamepad_in::RumbleHandle> rumble;  // none: rumble is not played
};

// Reads the host's half until it ends (quietly); an undecodable record is skipped, a body over
// 262,160 bytes ends the reader before it is read.
boost::asio::awaitable<void> read_feedback(qz_net::quic::RecvStream recv, FeedbackContext ctx);
// The decisions for one decoded record (tests call this directly).
void apply_feedback(FeedbackContext& ctx, ShapeCache& cache, std::uint64_t message_epoch,
                    const qz_proto::cursor::CursorMsg& msg);

struct InputStreamInputs {
  qz_stream::input_dispatch::InputSession session;
  qz_stream::input_dispatch::InputDispatcher dispatcher;
  SharedCaptureEpoch epoch;
  qz_base::WatchReceiver<std::uint64_t> notices;
  qz_net::quic::Connection connection;
  std::shared_ptr<CursorSink> cursor;
  std::uint64_t generation = 0;
  std::shared_ptr<qz_stream::gamepad_in::RumbleHandle> rumble;
};

// Waits for the stream mode, opens the stream, starts the feedback reader and writes the
// session's input until something ends it ("input stream stopped: {}" unless the session
// stopped it).
boost::asio::awaitable<void> input_stream_task(InputStreamInputs in);

// Three seconds after a session begins: the dispatcher may warn once about DualShock 4 pads.
boost::asio::awaitable<void> gamepad_capability_timer(qz_stream::input_dispatch::InputDispatcher dispatcher,
                                                      std::uint64_t generation, qz_base::Clock& clock);

}  // namespace qz_client::linux
