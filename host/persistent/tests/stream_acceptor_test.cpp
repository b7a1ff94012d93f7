// The persistent viewer's streams by their tag against a real QUIC connection on loopback.
#include "host/persistent/stream_acceptor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "host/persistent/streams.hpp"
#include "net/quic/error.hpp"
#include "stream/session_tools/exchange.hpp"
#include "tests/harness/quic_pair.hpp"

namespace {

namespace asio = boost::asio;
namespace pp = qz_host::linux_persistent::persistent;
namespace st = qz_stream::session_tools;
namespace lst = qz_stream::linux_session_tools;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

Bytes framed(const Bytes& body) {
  Bytes out = {static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes clip(const std::string& text) {
  Bytes out = {1, 0, 0, static_cast<std::uint8_t>(text.size() >> 8), static_cast<std::uint8_t>(text.size())};
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// The capture's side of the clipboard streams the acceptor hands over (the serve loop's own
// also writes the desktop's text back): each stream's text is read until it ends, then the busy
// flag is freed for the next.
asio::awaitable<void> read_clipboard_streams(qz_base::Receiver<qz_net::quic::BiStream> streams,
                                             std::shared_ptr<std::atomic<bool>> busy,
                                             qz_base::WatchReceiver<std::uint64_t> epoch,
                                             qz_base::Sender<pp::ClipboardCommand> commands) {
  while (auto stream = co_await streams.recv()) {
    co_await pp::serve_clip_stream(std::move(stream->second), epoch, commands);
    busy->store(false);
  }
}

struct Rig {
  qz_base::Runtime rt = qz_base::Runtime::multi_thread({.name = "qz-streams-test", .workers = 2});
  qz_base::ManualClock clock;
  qz_test::QuicPair pair;
  qz_base::WatchSender<bool> revoked;
  qz_base::WatchSender<pp::CursorNote> cursor;
  qz_base::WatchSender<std::uint64_t> clip_epoch;
  qz_base::Receiver<Bytes> input;
  qz_base::Receiver<pp::NetworkEvent> events;
  qz_base::Receiver<pp::ClipboardCommand> clip_commands;
  std::optional<qz_base::JoinHandle<void>> acceptor, clip_task;

  // `with_clipboard`: the capture has a clipboard bridge; `tools`: its session-tools bridge.
  explicit Rig(bool with_clipboard = false, std::optional<lst::LinuxToolBridge> tools = std::nullopt) {
    pair.open(rt);
    pp::StreamSetup s;
    s.runtime = rt.handle();
    s.connection = pair.host;
    s.tools = std::move(tools);
    auto [rev_tx, rev_rx] = qz_base::watch_channel<bool>(false);
    revoked = std::move(rev_tx);
    s.revoked = rev_rx;
    auto [cur_tx, cur_rx] = qz_base::watch_channel<pp::CursorNote>({});
    cursor = std::move(cur_tx);
    s.cursor = cur_rx;
    auto [in_tx, in_rx] = qz_base::bounded_channel<Bytes>(1);
    input = std::move(in_rx);
    s.epoch_input = in_tx;
    auto [ev_tx, ev_rx] = qz_base::bounded_channel<pp::NetworkEvent>(32);
    events = std::move(ev_rx);
    s.events = ev_tx;
    s.clock = &clock;
    if (with_clipboard) {
      auto [streams_tx, streams_rx] = qz_base::bounded_channel<qz_net::quic::BiStream>(1);
      auto busy = std::make_shared<std::atomic<bool>>(false);
      s.clipboard = pp::ClipboardStreams{streams_tx, busy};
      auto [ep_tx, ep_rx] = qz_base::watch_channel<std::uint64_t>(1);
      clip_epoch = std::move(ep_tx);
      auto [cmd_tx, cmd_rx] = qz_base::bounded_channel<pp::ClipboardCommand>(8);
      clip_commands = std::move(cmd_rx);
      clip_task = rt.spawn("clip", read_clipboard_streams(std::move(streams_rx), busy, ep_rx, cmd_tx));
    }
    acceptor = rt.spawn("acceptor", pp::run_stream_acceptor(std::move(s)));
  }
  ~Rig() {
    acceptor->abort();
    if (clip_task) clip_task->abort();
    pair.close();
    rt.shutdown(2s);
  }

  // A viewer stream that starts with `bytes` (its tag first).
  qz_net::quic::BiStream open(Bytes bytes) {
    return rt.block_on([](qz_net::quic::Connection c, Bytes b) -> asio::awaitable<qz_net::quic::BiStream> {
      auto s = co_await c.open_bi();
      co_await s.first.write_all(std::span<const std::uint8_t>(b));
      co_return s;
    }(pair.viewer, std::move(bytes)));
  }
  void write(qz_net::quic::BiStream& s, Bytes bytes) { rt.block_on(s.first.write_all(std::move(bytes))); }

  // How the viewer's side of `s` ends: "reset 0", "end", or the bytes' count.
  std::string outcome(qz_net::quic::BiStream& s) {
    try {
      auto got = rt.block_on(s.second.read_some(64));
      return got ? std::to_string(got->size()) + " bytes" : "end";
    } catch (const qz_net::quic::StreamError& e) {
      return e.what();
    }
  }
  std::string closed() { return rt.block_on(pair.viewer.closed()).what(); }
};

TEST(PersistentStreams, InputWithoutAnEpochOrASecondEpochStreamClosesTheConnection) {
  struct Row {
    const char* what;
    std::vector<Bytes> streams;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"ordinary input", {{2}}, "persistent epoch input required"},
      {"a second epoch input stream", {{6}, {6}}, "duplicate persistent input stream"},
  };
  for (const auto& r : rows) {
    Rig rig;
    std::vector<qz_net::quic::BiStream> open;
    for (const auto& s : r.streams) open.push_back(rig.open(s));
    const std::string closed = rig.closed();
    EXPECT_NE(closed.find("code 3"), std::string::npos) << r.what << ": " << closed;
    EXPECT_NE(closed.find(r.reason), std::string::npos) << r.what << ": " << closed;
  }
}

TEST(PersistentStreams, EpochInputReachesTheBodyAndCursorShapesGoBack) {
  Rig rig;
  auto s = rig.open({6});
  rig.write(s, framed({1, 2, 3}));
  auto first = rig.input.recv_blocking();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (Bytes{1, 2, 3}));

  rig.cursor.send({0, qz_proto::cursor::Hidden{}});  // no epoch yet: nothing is written
  rig.cursor.send({5, qz_proto::cursor::Hidden{}});
  Bytes shape;
  qz_proto::cursor::encode(qz_proto::cursor::Hidden{}, shape);
  Bytes expected = {5, 0, 0, 0, 0, 0, 0, 0};
  expected.insert(expected.end(), shape.begin(), shape.end());
  Bytes got(expected.size());
  rig.rt.block_on(s.second.read_exact(std::span<std::uint8_t>(got)));
  EXPECT_EQ(got, expected);

  // An oversized frame ends the reader and tells the body; the connection itself stays.
  rig.write(s, framed(Bytes(8214, 0)));
  auto event = rig.events.recv_blocking();
  ASSERT_TRUE(event);
  EXPECT_TRUE(event->failed());
  EXPECT_FALSE(rig.pair.host.close_reason());
}

TEST(PersistentStreams, RefusedStreamsAreResetAlone) {
  Rig rig;  // no clipboard bridge
  for (std::uint8_t tag : {3, 9, 200}) {
    auto s = rig.open({tag, 0});
    EXPECT_EQ(rig.outcome(s), "stream reset by peer with code 0") << int(tag);
  }
  // A stream that ends before its tag is dropped; the next one is read.
  auto empty = rig.rt.block_on(rig.pair.viewer.open_bi());
  rig.rt.block_on(empty.first.finish());
  auto next = rig.open({9});
  EXPECT_EQ(rig.outcome(next), "stream reset by peer with code 0");
  EXPECT_FALSE(rig.pair.host.close_reason());
}

TEST(PersistentStreams, ASecondClipboardStreamIsRefusedWhileTheFirstIsServed) {
  Rig rig(true);
  auto first = rig.open({3});
  rig.write(first, clip("one"));
  auto one = rig.clip_commands.recv_blocking();
  ASSERT_TRUE(one);
  EXPECT_EQ(one->text, "one");
  auto second = rig.open({3});
  EXPECT_EQ(rig.outcome(second), "stream reset by peer with code 0");
  rig.write(first, clip("two"));
  auto two = rig.clip_commands.recv_blocking();
  ASSERT_TRUE(two);
  EXPECT_EQ(two->text, "two");
  EXPECT_EQ(two->epoch, 1u);
}

TEST(PersistentStreams, SessionToolsAnswerThroughTheBridgeWithFourStreamsAtMost) {
  {
    Rig rig;  // no bridge: refused with the bridge's own answer
    try {
      rig.rt.block_on(st::request(rig.pair.viewer, st::action::Inspect{}));
      ADD_FAILURE() << "served without a bridge";
    } catch (const qz_base::Error& e) {
      EXPECT_STREQ(e.what(), lst::kNeedsOwner);  // the host's error reply, as the viewer reports it
    }
  }
  // A bridge whose worker never answers holds its four streams; a fifth is reset.
  auto [calls_tx, calls_rx] = qz_base::bounded_channel<lst::ToolCall>(8);
  lst::LinuxToolBridge bridge;
  bridge.queue = calls_tx;
  bridge.participant = qz_stream::windows_media_ipc::ParticipantKey{1, 1, 1};
  Rig rig(false, bridge);
  std::vector<qz_base::JoinHandle<st::Reply>> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(rig.rt.spawn("tool", st::request(rig.pair.viewer, st::action::Inspect{})));
  }
  std::vector<lst::ToolCall> held;  // unanswered: their streams stay busy
  for (int i = 0; i < 4; ++i) {
    auto call = calls_rx.recv_blocking();
    ASSERT_TRUE(call);
    held.push_back(std::move(*call));
  }
  auto fifth = rig.open({11});
  EXPECT_EQ(rig.outcome(fifth), "stream reset by peer with code 0");
  for (auto& w : waiting) w.abort();
}

}  // namespace
