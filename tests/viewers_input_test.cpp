// Two viewers of one session type on the host's desktop: qz-host shares an Xvfb on which a
// recording client of the tests holds the focus; two loopback viewers send key records on their
// input streams. A key stays down while any viewer holds it. And what a further viewer of the
// session may do, with its lines: its input, its microphone, its idle kick; and the still frames
// of a resting desktop to viewers that take them slowly, never show them, show them, or stop them.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/bounded_wait.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "proto/cursor.hpp"
#include "proto/input.hpp"
#include "proto/lossless.hpp"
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


// Still frames to viewers that cannot take them. On a desktop that does not change the host sends
// a whole BGRA picture on a reliable stream, and again every 5 s while a viewer has not shown it.
// Four viewers of one session: one that reads its still streams slowly, a page a second of the
// host's clock, so that one copy takes it well over 30 s; one that reads every still frame whole
// and never says it showed one; one that reads the first and acknowledges it; and one that reads
// the header of each still stream and then stops the stream with code 7.
namespace pl = qz_proto::lossless;
namespace ctl = qz_proto::control;

constexpr int kWidth = 1280, kHeight = 720;
// What one copy of the picture costs the host: its BGRA pixels, held once as the copy and again
// in the stream's send buffer while it goes out.
constexpr std::uint64_t kCopyBytes = std::uint64_t{kWidth} * kHeight * 4;
// The stream receive window of the viewers that never show the picture: after the host opens a
// newer still stream, no more than this of an older one can still reach the viewer, unless the
// host is still sending it.
constexpr std::size_t kSmallWindow = 64 * 1024;
// The slow viewer's window holds more than a page, so that each page it reads is there whole.
constexpr std::size_t kSlowWindow = 256 * 1024;
// What the slow viewer reads of its still stream per statistics record (one a second of the
// host's clock): a copy takes it some 38 records, more than 30 s however fast the machine.
constexpr std::size_t kSlowPage = 96 * 1024;
// The records a copy must take the slow viewer at least: where a delivery was given up after a
// fixed 30 s, no copy ever reached it.
constexpr int kOverHalfAMinute = 31;
// The observation: this many statistics records after every viewer has its first copy, a minute
// of the host's clock and a little more (the slow viewer's first copy ends well inside it).
constexpr int kMinute = 65;
constexpr auto kMinuteBound = std::chrono::seconds(150);

enum class Reads { slowly, whole, whole_and_acknowledges, stops_with_7 };
// The code with which the stopping viewer ends each still stream it is sent.
constexpr std::uint64_t kStopCode = 7;

// One still stream as a viewer saw it.
struct StillCopy {
  std::uint64_t frame = 0;
  std::uint64_t payload = 0;  // the header's payload length
  std::uint64_t got = 0;      // payload bytes read
  int came_at = 0;            // the observation's statistics records when its header came
  int ended_at = 0;           // and when it ended
  bool ended = false;
  bool stopped = false;       // the viewer stopped it with kStopCode after its header
  bool whole = false;                 // the stream ended after the whole payload
  std::optional<std::uint64_t> reset;  // the host reset it with this code
  std::string failure;                 // another end
  // A newer still stream came while this one had not ended: its reader then takes what is left
  // at once, and counts what it gets after that.
  bool newer_came = false;
  std::uint64_t after_newer = 0;
};

struct ViewerSeen {
  std::string who;
  std::vector<StillCopy> copies;
  std::optional<std::size_t> copies_when_acked;  // copies it had when it acknowledged one
  std::vector<std::string> other_streams;
};

// What the three viewers saw, and the host's memory for its anonymous pages at each statistics
// record of the acknowledging viewer (the clock of the observation).
struct Observation {
  explicit Observation(pid_t host_pid) : host(host_pid) {}
  const pid_t host;
  std::mutex mutex;
  std::condition_variable cv;
  std::array<ViewerSeen, 4> viewers;
  int records = 0;                 // the clock's records since it connected
  std::optional<int> start;        // the record at which every viewer had its first copy
  std::optional<long> start_kib;   // the host's RssAnon then
  long most_kib = 0;               // the largest RssAnon after it
  long last_kib = 0;
  std::vector<int> states;         // the still state of each record after the start
  std::vector<long> kib;           // the host's RssAnon at each record after the start
  bool minute_over() const { return start && records - *start >= kMinute; }
  bool all_have_a_copy() const {
    return std::all_of(viewers.begin(), viewers.end(), [](const ViewerSeen& v) { return !v.copies.empty(); }) &&
           viewers[1].copies.front().whole && viewers[2].copies_when_acked;
  }
  std::string text() const {
    std::string out = fmt::format("{} records, start {}, RssAnon {} kB at the start, {} kB most, {} kB last\n", records,
                                  start ? std::to_string(*start) : "none", start_kib.value_or(-1), most_kib, last_kib);
    out += fmt::format("  RssAnon kB by record: {}\n", fmt::join(kib, " "));
    for (const auto& v : viewers) {
      out += fmt::format("  {}: {} copies{}\n", v.who, v.copies.size(),
                         v.copies_when_acked ? fmt::format(", acknowledged at copy {}", *v.copies_when_acked) : "");
      for (const auto& c : v.copies) {
        out += fmt::format("    frame {} came at record {}: {} of {} bytes, {}{}\n", c.frame, c.came_at, c.got,
                           c.payload,
                           !c.ended    ? std::string("open")
                           : c.stopped ? fmt::format("stopped by the viewer at record {}", c.ended_at)
                           : c.whole   ? fmt::format("whole at record {}", c.ended_at)
                           : c.reset   ? fmt::format("reset with code {}", *c.reset)
                                       : c.failure,
                           c.newer_came ? fmt::format(", {} bytes after a newer copy came", c.after_newer) : "");
      }
      for (const auto& o : v.other_streams) out += "    other stream: " + o + "\n";
    }
    return out;
  }
};

// The host's resident anonymous memory in kB, from its /proc status.
long host_anon_kib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

struct StillViewer {
  int index = 0;
  Reads reads = Reads::whole;
  qz_test::ViewerLink link;
  qz_net::quic::BiStream control;
  // Bumped at each statistics record and when a newer still stream comes: the slow reader reads
  // a page each time.
  qz_base::WatchSender<std::uint64_t> wake_tx;
  qz_base::WatchReceiver<std::uint64_t> wake_rx;
  std::uint64_t wakes = 0;  // under the observation's mutex
  std::shared_ptr<Observation> obs;
};

// A viewer that asks for lossless still frames (capability bits 0 and 1) and the full link
// statistics (bit 2), as the test's still-frame viewers do, its still streams with `window`.
asio::awaitable<std::shared_ptr<StillViewer>> still_viewer(qz_test::Banner banner, int index, Reads reads,
                                                           std::uint64_t window, std::shared_ptr<Observation> obs) {
  auto v = std::make_shared<StillViewer>();
  v->index = index;
  v->reads = reads;
  v->obs = std::move(obs);
  auto [tx, rx] = qz_base::watch_channel<std::uint64_t>(0);
  v->wake_tx = std::move(tx);
  v->wake_rx = std::move(rx);
  auto transport = qz_net::transport_config();
  transport.stream_receive_window = window;
  v->link = co_await qz_test::connect_viewer(banner, std::nullopt, transport);
  v->control = co_await open_tagged(v->link.connection, 1);
  const auto caps = qz_test::control_batch({ctl::Capabilities{7}});
  co_await v->control.first.write_all(caps);
  co_return v;
}

void wake(StillViewer& v) {
  // Called with the observation's mutex held.
  (void)v.wake_tx.send(++v.wakes);
}

// The host's records on the viewer's control stream; each statistics record wakes the slow
// reader, and the acknowledging viewer's records are the observation's clock.
asio::awaitable<void> read_records(std::shared_ptr<StillViewer> v) {
  Observation& o = *v->obs;
  try {
    for (;;) {
      const auto record = co_await qz_test::read_host_record(v->control.second);
      if (record[1] != 'S') continue;
      const auto stats = ctl::HostLinkStats::parse(record);
      std::lock_guard lock(o.mutex);
      wake(*v);
      if (v->reads != Reads::whole_and_acknowledges) continue;
      ++o.records;
      const long kib = host_anon_kib(o.host);
      o.last_kib = kib;
      if (!o.start && o.all_have_a_copy()) {
        o.start = o.records;
        o.start_kib = kib;
      } else if (o.start) {
        o.most_kib = std::max(o.most_kib, kib);
        o.states.push_back(stats ? stats->lossless_state : -1);
        o.kib.push_back(kib);
      }
      o.cv.notify_all();
    }
  } catch (const std::exception&) {
    // The test closed the connection.
  }
}

// One still stream: its header, then its payload at the viewer's pace to its end.
asio::awaitable<void> read_still(std::shared_ptr<StillViewer> v, qz_net::quic::RecvStream stream) {
  Observation& o = *v->obs;
  ViewerSeen& seen = o.viewers[v->index];
  std::size_t at = 0;
  try {
    std::vector<std::uint8_t> head(1 + pl::kHeaderLen);
    co_await stream.read_exact(head);
    const auto h = head[0] == pl::kStreamTag ? pl::Header::decode(std::span(head).subspan(1)) : std::nullopt;
    std::lock_guard lock(o.mutex);
    if (!h) {
      seen.other_streams.push_back(fmt::format("tag {}", head[0]));
      co_return;
    }
    for (auto& older : seen.copies) {
      if (older.ended) continue;
      older.newer_came = true;
    }
    at = seen.copies.size();
    StillCopy copy;
    copy.frame = h->frame_id;
    copy.payload = h->payload_len;
    copy.came_at = o.records;
    if (v->reads == Reads::stops_with_7) {
      stream.stop(kStopCode);
      copy.ended = copy.stopped = true;
      copy.ended_at = o.records;
    }
    seen.copies.push_back(copy);
    wake(*v);
    o.cv.notify_all();
    if (v->reads == Reads::stops_with_7) co_return;
  } catch (const std::exception& e) {
    std::lock_guard lock(o.mutex);
    seen.other_streams.push_back(fmt::format("no header: {}", e.what()));
    co_return;
  }
  auto woken = v->wake_rx;
  const std::size_t page = v->reads == Reads::slowly ? kSlowPage : 256 * 1024;
  std::optional<std::uint64_t> shown;
  try {
    for (;;) {
      bool hurry = v->reads != Reads::slowly;
      {
        std::lock_guard lock(o.mutex);
        hurry = hurry || seen.copies[at].newer_came;
      }
      if (!hurry) (void)co_await woken.changed();
      auto bytes = co_await stream.read_some(page);
      std::lock_guard lock(o.mutex);
      StillCopy& c = seen.copies[at];
      if (!bytes) {
        c.ended = true;
        c.ended_at = o.records;
        c.whole = c.got == c.payload;
        if (!c.whole) c.failure = "ended short";
        if (c.whole && v->reads == Reads::whole_and_acknowledges) shown = c.frame;
        o.cv.notify_all();
        break;
      }
      c.got += bytes->size();
      if (c.newer_came) c.after_newer += bytes->size();
    }
  } catch (const qz_net::quic::StreamError& e) {
    std::lock_guard lock(o.mutex);
    StillCopy& c = seen.copies[at];
    c.ended = true;
    c.ended_at = o.records;
    if (e.kind() == qz_net::quic::StreamErrorKind::Reset) {
      c.reset = e.code();
    } else {
      c.failure = e.what();
    }
    o.cv.notify_all();
  } catch (const std::exception& e) {
    std::lock_guard lock(o.mutex);
    seen.copies[at].ended = true;
    seen.copies[at].failure = e.what();
  }
  if (!shown) co_return;
  // The viewer decoded and shows the picture: it says so as a viewer does.
  try {
    const auto ack = qz_test::control_batch({ctl::FrameAck{*shown}});
    co_await v->control.first.write_all(ack);
    std::lock_guard lock(o.mutex);
    seen.copies_when_acked = seen.copies.size();
    o.cv.notify_all();
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> accept_stills(std::shared_ptr<StillViewer> v) {
  auto rt = co_await qz_base::current_runtime();
  try {
    for (;;) {
      auto stream = co_await v->link.connection.accept_uni();
      rt.spawn("qz-still-copy", read_still(v, std::move(stream))).detach();
    }
  } catch (const std::exception&) {
    // The test closed the connection.
  }
}

// Still frames are bounded per viewer, through the host: over a minute of the host's clock a
// viewer that reads slowly and one that never acknowledges each have at most one still stream
// being delivered at a time (when a newer one comes, the host sends nothing more of the older),
// the slow viewer gets its copy whole though it takes well over 30 s, and no copy of the same
// picture starts again behind it; the viewer that never acknowledges keeps getting whole copies,
// the viewer that acknowledged gets none after its acknowledgement, each stop of the viewer that
// stops its still streams is a failure the host counts and names with the viewer's code at once
// (that viewer is sent every copy the host makes), and the host's memory stays within a few copies
// of where it was when every viewer had its first copy.
TEST(ViewersStill, ASlowAndASilentViewerHoldOneStillDeliveryEachAndOneThatShowedItGetsNoMore) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  qz_test::Xvfb x(fmt::format("{}x{}x24", kWidth, kHeight));
  // Every block of a picture's size gets a mapping of its own, given back when it is freed, so
  // that the host's resident memory counts the copies it holds. Left to itself, the allocator
  // keeps a freed copy cached in each thread's arena, and the host's memory would climb by a copy
  // whenever another thread made one, whether or not anything held it.
  // Under the address checker a freed block waits in its quarantine (256 MB) before it goes back:
  // without one, the host's memory counts what it holds there too.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asan_options =
      std::string(asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
      "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
  qz_test::HostProcess host({"--capture", "--port", "0", "--encoder", "sw", "--no-input", "--no-audio"},
                            {{"DISPLAY", x.display()},
                             {"MALLOC_MMAP_THRESHOLD_", "1048576"},
                             {"ASAN_OPTIONS", asan_options}});
  auto seen = [&host](const std::string& prefix) { return host.line_within(prefix, kPatience); };
  const auto banner = qz_test::read_banner(host);
  ASSERT_TRUE(banner) << host.all();
  auto obs = std::make_shared<Observation>(host.pid());
  struct Kind {
    const char* who;
    Reads reads;
    std::uint64_t window;
  };
  // The order is the observation's: the acknowledging viewer's records are its clock.
  const std::array<Kind, 4> kinds = {{{"the slow reader", Reads::slowly, kSlowWindow},
                                      {"the viewer that never acknowledges", Reads::whole, kSmallWindow},
                                      {"the viewer that acknowledges", Reads::whole_and_acknowledges, 4u << 20},
                                      {"the viewer that stops its still streams", Reads::stops_with_7, kSmallWindow}}};
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-still-viewers", .workers = 3});
  std::vector<std::shared_ptr<StillViewer>> viewers;
  std::optional<std::string> joined;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    obs->viewers[i].who = kinds[i].who;
    viewers.push_back(within(rt, still_viewer(*banner, static_cast<int>(i), kinds[i].reads, kinds[i].window, obs)));
    rt.spawn("qz-still-records", read_records(viewers.back())).detach();
    rt.spawn("qz-still-accept", accept_stills(viewers.back())).detach();
    if (i == 0) continue;  // the first is the session's own viewer; "+" marks each further one
    joined = seen("O viewer + 127.0.0.1:");
    ASSERT_TRUE(joined) << host.all();
  }
  EXPECT_NE(joined->find(fmt::format("(now {} connections)", kinds.size())), std::string::npos) << *joined;
  ASSERT_TRUE(seen("O build-to-lossless: still for 2s; sent BGRA 4:4:4:4 frame ")) << host.all();
  std::string observed;
  Observation at_end(host.pid());
  {
    std::unique_lock lock(obs->mutex);
    qz_base::wait_bounded(
        obs->cv, lock,
        fmt::format("{} statistics records of the host after every viewer had its first still frame", kMinute),
        [&] { return obs->minute_over(); }, [&] { return obs->text(); }, kMinuteBound);
    observed = obs->text();
    at_end.viewers = obs->viewers;
    at_end.start = obs->start;
    at_end.start_kib = obs->start_kib;
    at_end.most_kib = obs->most_kib;
    at_end.states = obs->states;
  }
  std::cout << observed;
  for (const auto& v : viewers) {
    v->link.connection.close(0, "done");
    v->link.endpoint.close(0, "done");
    // The slow reader waits for its next page: its read then ends with the connection.
    std::lock_guard lock(obs->mutex);
    wake(*v);
  }
  rt.shutdown(std::chrono::seconds(5));
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0) << host.all();

  // The host stayed in still mode the whole minute, the picture never shown by every viewer.
  EXPECT_TRUE(std::all_of(at_end.states.begin(), at_end.states.end(), [](int s) { return s == 2; }))
      << fmt::format("still states {}\n", fmt::join(at_end.states, " ")) << observed;
  // The two that read and never show it: one delivery at a time. When a newer copy came, the
  // older one had ended, or ended with no more than the window the viewer had left open for it.
  for (int i : {0, 1}) {
    const ViewerSeen& v = at_end.viewers[i];
    SCOPED_TRACE(v.who);
    EXPECT_TRUE(v.other_streams.empty()) << observed;
    for (std::size_t k = 0; k + 1 < v.copies.size(); ++k) {
      const StillCopy& c = v.copies[k];
      EXPECT_TRUE(c.ended) << "frame " << c.frame << "\n" << observed;
      EXPECT_LE(c.after_newer, kinds[i].window) << "the host went on sending frame " << c.frame
                                                << " after it opened frame " << v.copies[k + 1].frame << "\n"
                                                << observed;
    }
  }
  // The slow reader: its first copy reached it whole, though it took more than 30 s, and every
  // copy before its last did; a copy made while one was on its way did not start it again.
  const ViewerSeen& slow = at_end.viewers[0];
  ASSERT_GE(slow.copies.size(), 1u) << observed;
  EXPECT_TRUE(slow.copies[0].ended && slow.copies[0].whole) << "the slow reader's first copy\n" << observed;
  if (slow.copies[0].whole) {
    EXPECT_GE(slow.copies[0].ended_at - slow.copies[0].came_at, kOverHalfAMinute)
        << "the slow reader read its copy faster than the test means it to\n" << observed;
  }
  for (std::size_t k = 0; k + 1 < slow.copies.size(); ++k) {
    EXPECT_TRUE(slow.copies[k].whole) << "frame " << slow.copies[k].frame << "\n" << observed;
    EXPECT_GE(slow.copies[k + 1].came_at, slow.copies[k].ended_at) << observed;
  }
  // The viewer that never acknowledges keeps getting whole copies, about one every 5 s.
  const ViewerSeen& silent = at_end.viewers[1];
  EXPECT_GE(silent.copies.size(), 10u) << observed;
  for (std::size_t k = 0; k + 1 < silent.copies.size(); ++k) EXPECT_TRUE(silent.copies[k].whole) << observed;
  // The viewer that showed the picture: one copy, whole, and none after its acknowledgement.
  const ViewerSeen& shown = at_end.viewers[2];
  ASSERT_TRUE(shown.copies_when_acked) << observed;
  EXPECT_EQ(shown.copies.size(), *shown.copies_when_acked) << observed;
  EXPECT_EQ(shown.copies.size(), 1u) << observed;
  // The viewer that stops each still stream: every stop is one failure of its delivery, named
  // with the viewer's code, and it ends the delivery at once, so that each copy the host makes,
  // one every 5 s, goes to that viewer (from the observation's start, when the session rests,
  // their frame numbers follow one another). A stop waited out behind anything else would hold
  // the copies after it back, to leave only the newest.
  const ViewerSeen& stopper = at_end.viewers[3];
  EXPECT_TRUE(stopper.other_streams.empty()) << observed;
  EXPECT_GE(stopper.copies.size(), 10u) << observed;
  ASSERT_TRUE(at_end.start) << observed;
  const std::string lines = host.all();
  std::uint64_t failure_lines = 0;
  for (std::size_t k = 0; k < stopper.copies.size(); ++k) {
    const StillCopy& c = stopper.copies[k];
    EXPECT_TRUE(c.stopped) << observed;
    if (k + 1 < stopper.copies.size() && c.came_at >= *at_end.start) {
      EXPECT_EQ(stopper.copies[k + 1].frame, c.frame + 1) << "the copy after frame " << c.frame << "\n" << observed;
    }
    // The frame's number is every viewer's: only this viewer stops it.
    const std::string want =
        fmt::format("E reliable lossless frame {} failed: receiver stopped stream with code {}\n", c.frame, kStopCode);
    const auto at = lines.find(want);
    if (at != std::string::npos) ++failure_lines;
    // The last stop may meet the end of the session.
    if (k + 1 == stopper.copies.size()) continue;
    ASSERT_NE(at, std::string::npos) << "no failure named with the viewer's code for frame " << c.frame << "\n"
                                     << lines;
    EXPECT_EQ(lines.find(want, at + 1), std::string::npos) << "frame " << c.frame << " failed twice\n" << lines;
  }
  // The failures are counted: the statistics' running total holds at least each of them.
  std::uint64_t total = 0;
  static const std::regex dropped(R"(frames dropped or shards refused this second \((\d+) total\))");
  for (std::sregex_iterator it(lines.begin(), lines.end(), dropped), end; it != end; ++it) {
    total = std::max<std::uint64_t>(total, std::stoull((*it)[1].str()));
  }
  EXPECT_GE(total + 1, failure_lines) << lines;
  // The host's memory for them: at the start it holds the picture and the slow reader's copy on
  // its connection (in the stream's buffer too); later a copy waiting behind that one, a copy on
  // its way to the viewer that never acknowledges, a new copy made while the older waits and a
  // capture may come on top, five copies at most. A copy kept for each resend would be a dozen
  // and more over the minute, two dozen with the stream buffers of the slow reader's deliveries.
  ASSERT_TRUE(at_end.start_kib) << observed;
  EXPECT_LE(at_end.most_kib - *at_end.start_kib, static_cast<long>(5 * kCopyBytes / 1024)) << observed;
}

}  // namespace
