// Two viewers of one session type on the host's desktop: qz-host shares an Xvfb on which a
// recording client of the tests holds the focus; two loopback viewers send key records on their
// input streams. A key stays down while any viewer holds it. And what a further viewer of the
// session may do, with its lines: its input, its microphone, its idle kick.
#include <gtest/gtest.h>

#include <signal.h>

#include <regex>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "proto/cursor.hpp"
#include "proto/input.hpp"
#include "tests/harness/x11_cursor.hpp"
#include "tests/harness/x11_recorder.hpp"
#include "tests/harness/xvfb.hpp"
#include "tests/host/host_process.hpp"
#include "tests/host/viewer_client.hpp"

namespace {

namespace asio = boost::asio;
namespace pi = qz_proto::input;
using R = qz_test::XEventRecord;

constexpr std::uint16_t kShift = 0xE1, kA = 0x04, kZ = 0x1D;

// A viewer with its control and input streams open.
struct Typist {
  qz_test::ViewerLink link;
  qz_net::quic::BiStream control;
  qz_net::quic::BiStream input;
};

asio::awaitable<Typist> typist(qz_test::Banner banner) {
  Typist t;
  t.link = co_await qz_test::connect_viewer(banner);
  t.control = co_await t.link.connection.open_bi();
  const std::vector<std::uint8_t> control_tag(1, 1);
  co_await t.control.first.write_all(control_tag);
  t.input = co_await t.link.connection.open_bi();
  const std::vector<std::uint8_t> input_tag(1, 2);
  co_await t.input.first.write_all(input_tag);
  co_return t;
}

asio::awaitable<void> key(Typist& t, std::uint16_t usage, bool pressed) {
  const auto frame = qz_test::input_frame({pi::Key{usage, pressed, 0}});
  co_await t.input.first.write_all(frame);
}

TEST(ViewersInput, TwoViewersTypeAndAKeyStaysDownWhileEitherHoldsIt) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  qz_test::Xvfb x("640x480x24");
  qz_test::XRecorder rec(x.display());
  qz_test::HostProcess host({"--capture", "--encoder", "sw", "--port", "0", "--fps", "30"}, {{"DISPLAY", x.display()}});
  const auto banner = qz_test::read_banner(host);
  ASSERT_TRUE(banner) << host.all();
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-typists", .workers = 2});
  Typist a = rt.block_on(typist(*banner));
  ASSERT_TRUE(host.line("O input enabled: injecting into ")) << host.all();
  Typist b = rt.block_on(typist(*banner));
  auto joined = host.line("O viewer + 127.0.0.1:");
  ASSERT_TRUE(joined) << host.all();
  EXPECT_NE(joined->find("(now 2 connections)"), std::string::npos);

  auto typed_count = [&](std::size_t n) {
    return rec.wait_for([&](const auto&) { return rec.count(R::KeyUp) >= n; });
  };
  // A holds Shift; B's "a" comes out as "A".
  rt.block_on(key(a, kShift, true));
  ASSERT_TRUE(rec.wait_for([&](const auto&) { return rec.count(R::KeyDown) >= 1; })) << host.all();
  rt.block_on(key(b, kA, true));
  rt.block_on(key(b, kA, false));
  ASSERT_TRUE(typed_count(1)) << host.all();
  // B holds Shift too (its own "a" after it shows that it arrived), A lets go: Shift stays
  // down, so A's "z" is "Z". Each viewer's records keep their order; the two streams need not.
  rt.block_on(key(b, kShift, true));
  rt.block_on(key(b, kA, true));
  rt.block_on(key(b, kA, false));
  ASSERT_TRUE(typed_count(2)) << host.all();
  rt.block_on(key(a, kShift, false));
  rt.block_on(key(a, kZ, true));
  rt.block_on(key(a, kZ, false));
  ASSERT_TRUE(typed_count(3)) << host.all();
  // B lets go: nothing stays down.
  rt.block_on(key(b, kShift, false));
  ASSERT_TRUE(rec.wait_for([&](const auto&) { return rec.keys_down().empty(); })) << host.all();
  // The letters show the merged Shift; how often the desktop saw Shift pressed is the arbiter's.
  std::vector<std::uint32_t> letters;
  for (auto sym : rec.typed()) {
    if (sym != 0xFFE1) letters.push_back(sym);
  }
  EXPECT_EQ(letters, (std::vector<std::uint32_t>{'A', 'A', 'Z'}));
  EXPECT_EQ(rec.count(R::KeyUp), 4u) << "Shift came up once, when the last viewer let go";
  EXPECT_TRUE(rec.keys_down().empty());

  a.link.connection.close(0, "done");
  b.link.connection.close(0, "done");
  a.link.endpoint.close(0, "done");
  b.link.endpoint.close(0, "done");
  rt.shutdown(std::chrono::seconds(5));
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0);
}

namespace pc = qz_proto::cursor;

// Every wait on the host below is bounded by this, far beyond what any of them takes.
constexpr auto kPatience = std::chrono::seconds(30);

template <class T>
T within(qz_base::Runtime& rt, asio::awaitable<T> op) {
  return rt.block_on(qz_base::timeout(qz_base::default_clock(), kPatience, std::move(op)));
}

// A viewer with its control stream (and the capability list a current viewer sends).
struct Watcher {
  qz_test::ViewerLink link;
  qz_net::quic::BiStream control;
};

asio::awaitable<Watcher> watcher(qz_test::Banner banner) {
  Watcher w;
  w.link = co_await qz_test::connect_viewer(banner);
  w.control = co_await qz_test::open_control(w.link);
  co_return w;
}

using qz_test::next_cursor;
using qz_test::open_tagged;

// The microphone answer (version, status) of a stream with tag 8, sending the hello first when
// `hello` (a viewer that may not use the microphone is answered before its hello).
asio::awaitable<std::vector<std::uint8_t>> microphone_answer(qz_net::quic::Connection c, bool hello) {
  auto stream = co_await open_tagged(c, 8);
  if (hello) {
    const std::vector<std::uint8_t> version(1, 1);
    co_await stream.first.write_all(version);
  }
  std::vector<std::uint8_t> answer(2);
  co_await stream.second.read_exact(answer);
  co_return answer;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A further viewer's rights follow the host's switches like the first viewer's, except that its
// microphone also needs input; its input streams say where they come from and it does not repeat
// the desktop's cursor mode line.
TEST(ViewersInput, AFurtherViewersRightsAndLines) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  struct C {
    const char* what;
    std::vector<std::string> args;
    bool input;
  };
  const std::vector<C> cases = {
      {"input and microphone allowed", {"--allow-microphone", "--idle-kick-time", "5"}, true},
      {"no input, microphone allowed", {"--no-input", "--allow-microphone", "--idle-kick-time", "5"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qz_test::Xvfb x("640x480x24");
    std::vector<std::string> args = {"--capture", "--encoder", "sw", "--port", "0", "--fps", "30"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    qz_test::HostProcess host(args, {{"DISPLAY", x.display()}});
    // A line that should come; waiting for it ends once it is clearly not coming.
    auto seen = [&host](const std::string& prefix) { return host.line_within(prefix, kPatience); };
    const auto banner = qz_test::read_banner(host);
    ASSERT_TRUE(banner) << host.all();
    auto rt = qz_base::Runtime::multi_thread({.name = "qz-viewers", .workers = 2});
    Watcher first = within(rt, watcher(*banner));
    auto first_input = within(rt, open_tagged(first.link.connection, 2));
    EXPECT_EQ(within(rt, next_cursor(first_input.second)), pc::CursorMsg(pc::Mode{static_cast<std::uint8_t>(c.input ? 1 : 0)}));
    Watcher further = within(rt, watcher(*banner));
    ASSERT_TRUE(seen("O viewer + 127.0.0.1:")) << host.all();
    // Each viewer's idle kick follows its own input right.
    const std::string kick = c.input ? "O idle-kick-timer: armed at 5 minutes without input"
                                     : "E idle-kick-timer: ignored, because this host does not accept input";
    ASSERT_TRUE(seen(kick)) << host.all();
    ASSERT_TRUE(seen(kick)) << "the further viewer's\n" << host.all();

    auto input = within(rt, open_tagged(further.link.connection, 2));
    EXPECT_TRUE(seen("O viewer input attached at 127.0.0.1:")) << host.all();
    EXPECT_EQ(within(rt, next_cursor(input.second)), pc::CursorMsg(pc::Mode{static_cast<std::uint8_t>(c.input ? 1 : 0)}));
    if (c.input) {
      // The desktop hides its cursor: both writers send the relative mode, one line says so.
      qz_test::XClient xc;
      qz_test::set_root_cursor(xc, 4, 4, 0, 0, std::vector<std::uint32_t>(16, 0));
      EXPECT_TRUE(seen("O cursor mode: relative=true")) << host.all();
      for (;;) {
        const auto record = within(rt, next_cursor(input.second));
        if (std::holds_alternative<pc::Kind4>(record)) break;
      }
      EXPECT_EQ(within(rt, next_cursor(input.second)), pc::CursorMsg(pc::Hidden{}));
      // The first press of each input stream is reported, once.
      namespace pi = qz_proto::input;
      auto send_batch = [&](qz_net::quic::SendStream& send, std::vector<pi::InputMsg> msgs) {
        auto frame = qz_test::input_frame(msgs);
        within(rt, [](qz_net::quic::SendStream& s, std::vector<std::uint8_t> f) -> asio::awaitable<bool> {
          co_await s.write_all(f);
          co_return true;
        }(send, std::move(frame)));
      };
      send_batch(input.first, {pi::Key{kA, true, 0}, pi::Key{kA, false, 0}});
      send_batch(input.first, {pi::MouseButton{1, true, 20, 20, 0}, pi::MouseButton{1, false, 20, 20, 0},
                               pi::MouseButton{1, true, 20, 20, 0}, pi::MouseButton{1, false, 20, 20, 0}});
      EXPECT_TRUE(seen("O viewer input click from 127.0.0.1:")) << host.all();
      // The lines come in order: what the cursor change made the host print is read by now.
      EXPECT_EQ(occurrences(host.all(), "cursor mode: relative="), 1u) << host.all();
      auto again = within(rt, open_tagged(further.link.connection, 2));
      EXPECT_TRUE(seen("O viewer input attached at 127.0.0.1:")) << host.all();
      send_batch(again.first, {pi::MouseButton{3, true, 20, 20, 0}, pi::MouseButton{3, false, 20, 20, 0}});
      EXPECT_TRUE(seen("O viewer input click from 127.0.0.1:")) << host.all();
      EXPECT_EQ(occurrences(host.all(), "viewer input click from"), 2u) << host.all();
    } else {
      EXPECT_TRUE(seen("E input stream refused: --no-input")) << host.all();
      EXPECT_TRUE(seen("E input stream refused: --no-input")) << "the further viewer's\n" << host.all();
    }
    // The further viewer's microphone needs input; without it the answer is "disabled" (status
    // 2) before any hello. The first viewer's right is the switch's alone.
    if (c.input) {
      EXPECT_NE(within(rt, microphone_answer(further.link.connection, true))[1], 2u);
    } else {
      EXPECT_EQ(within(rt, microphone_answer(further.link.connection, false)), (std::vector<std::uint8_t>{1, 2}));
      EXPECT_NE(within(rt, microphone_answer(first.link.connection, true))[1], 2u);
    }
    for (auto* v : {&first, &further}) {
      v->link.connection.close(0, "done");
      v->link.endpoint.close(0, "done");
    }
    rt.shutdown(std::chrono::seconds(5));
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(), 0) << host.all();
  }
}

// A viewer's control stream asking for lossless still frames (capability bits 0 and 1) and the
// full link statistics (bit 4).
asio::awaitable<Watcher> still_watcher(qz_test::Banner banner) {
  Watcher w;
  w.link = co_await qz_test::connect_viewer(banner);
  w.control = co_await open_tagged(w.link.connection, 1);
  const auto caps = qz_test::control_batch({qz_proto::control::Capabilities{7}});
  co_await w.control.first.write_all(caps);
  co_return w;
}

// Moves the pointer each time a picture datagram arrives, as a user following the screen would,
// until `stop`; one move first, since a still frame on screen sends none.
asio::awaitable<int> follow_pictures(qz_net::quic::Connection c, qz_net::quic::SendStream& input,
                                     std::shared_ptr<std::atomic<bool>> stop) {
  int moves = 0;
  try {
    for (;;) {
      const auto x = static_cast<std::uint16_t>(1000 + moves % 2 * 1000);
      const std::vector<pi::InputMsg> msgs = {pi::MouseMoveAbs{x, 500, 0}};
      const auto frame = qz_test::input_frame(msgs);
      co_await input.write_all(frame);
      ++moves;
      if (stop->load()) co_return moves;
      (void)co_await c.read_datagram();
    }
  } catch (const std::exception&) {
  }
  co_return moves;
}

// The user's input reaches the encode loop: a still frame shown on a resting desktop gives way
// to the realtime stream as soon as a further viewer moves the pointer, captures are asked for
// while the user is active (the desktop itself does not change), and the host reports the
// input-to-encode latency of the pictures made meanwhile.
TEST(ViewersInput, AFurtherViewersInputEndsTheStillFrameAndIsTimedToTheEncoder) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  qz_test::Xvfb x("640x360x24");
  qz_test::HostProcess host({"--capture", "--encoder", "sw", "--port", "0", "--fps", "30", "--no-audio"},
                            {{"DISPLAY", x.display()}});
  auto seen = [&host](const std::string& prefix) { return host.line_within(prefix, kPatience); };
  const auto banner = qz_test::read_banner(host);
  ASSERT_TRUE(banner) << host.all();
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-viewers", .workers = 2});
  Watcher first = within(rt, still_watcher(*banner));
  Watcher further = within(rt, still_watcher(*banner));
  ASSERT_TRUE(seen("O viewer + 127.0.0.1:")) << host.all();
  ASSERT_TRUE(seen("O build-to-lossless: still for 2s; sent BGRA 4:4:4:4 frame ")) << host.all();
  auto input = within(rt, open_tagged(further.link.connection, 2));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto mover = rt.spawn("qz-mover", follow_pictures(further.link.connection, input.first, stop));
  EXPECT_TRUE(seen("O build-to-lossless: input detected; returning to realtime HEVC")) << host.all();
  EXPECT_TRUE(seen("O      in->enc: p50 ")) << host.all();
  // The report lines of the periods with input show the captures asked for.
  const std::string all = host.all();
  EXPECT_TRUE(std::regex_search(all, std::regex(R"(\| forced [1-9])"))) << all;
  // The mover ends at its next picture, or when its connection closes.
  stop->store(true);
  further.link.connection.close(0, "done");
  EXPECT_GT(within(rt, mover.join()), 0);
  for (auto* v : {&first, &further}) {
    v->link.connection.close(0, "done");
    v->link.endpoint.close(0, "done");
  }
  rt.shutdown(std::chrono::seconds(5));
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0) << host.all();
}

}  // namespace
