// Several viewers of one qz-host: a second viewer joins the running session, a viewer that lost
// its connection comes back into it, further connections that do not open a session properly
// are closed with their reasons, and on a real desktop every viewer that is not the host user's
// own waits for the local user's decision.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/runtime.hpp"
#include "host/session/private_files.hpp"
#include "tests/fakes/approval_launcher.hpp"
#include "tests/harness/xvfb.hpp"
#include "tests/host/host_process.hpp"
#include "tests/host/viewer_client.hpp"
#include "tests/host/viewers.hpp"

namespace {

namespace asio = boost::asio;
using qz_test::HostProcess;
using namespace std::chrono_literals;

struct Running {
  std::unique_ptr<HostProcess> host;
  qz_test::Banner banner;
};

Running start_host(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  Running r;
  r.host = std::make_unique<HostProcess>(args, env);
  auto banner = qz_test::read_banner(*r.host);
  if (!banner) throw std::runtime_error("qz-host did not start:\n" + r.host->all());
  r.banner = *banner;
  return r;
}

// A viewer that decodes `n` pictures and then leaves (or stays, with `stay`).
asio::awaitable<int> watch(qz_test::Banner banner, int n, std::atomic<int>* decoded,
                           std::optional<uid_t> owner = std::nullopt) {
  auto v = co_await qz_test::connect_viewer(banner, owner);
  auto control = co_await qz_test::open_control(v);
  const int got = co_await qz_test::decode_pictures(v, n, decoded);
  v.connection.close(0, "done");
  v.endpoint.close(0, "done");
  co_return got;
}

void wait_at_least(const std::atomic<int>& n, int target) {
  while (n.load() < target) std::this_thread::yield();
}

TEST(HostViewers, ASecondViewerJoinsAndKeepsItsPictureWhenTheFirstLeaves) {
  auto r = start_host({"--width", "640", "--height", "360", "--port", "0", "--encoder", "sw", "--fps", "30"});
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-viewers", .workers = 4});
  std::atomic<int> first{0}, second{0};
  auto a = rt.spawn("qz-first", watch(r.banner, 20, &first));
  wait_at_least(first, 3);
  auto b = rt.spawn("qz-second", watch(r.banner, 80, &second));
  EXPECT_EQ(rt.block_on(a.join()), 20);
  // The first viewer left while the second was connected: the second's pictures go on.
  const int at_leave = second.load();
  EXPECT_EQ(rt.block_on(b.join()), 80);
  EXPECT_LT(at_leave, 80);
  auto joined = r.host->line("O viewer + 127.0.0.1:");
  ASSERT_TRUE(joined) << r.host->all();
  EXPECT_NE(joined->find(" (now 2 connections)"), std::string::npos) << *joined;
  EXPECT_TRUE(r.host->line("O connection closed: ")) << r.host->all();
  rt.shutdown(5s);
  r.host->signal(SIGTERM);
  EXPECT_EQ(r.host->wait(), 0);
}

TEST(HostViewers, AViewerReconnectingWithinTheGraceIsTakenAtOnce) {
  auto r = start_host({"--width", "640", "--height", "360", "--port", "0", "--encoder", "sw", "--fps", "30"});
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-viewers", .workers = 4});
  EXPECT_EQ(rt.block_on(watch(r.banner, 10, nullptr)), 10);
  // Straight back: it was alone, so it joins the running encoder or restarts the session.
  EXPECT_EQ(rt.block_on(watch(r.banner, 20, nullptr)), 20);
  EXPECT_TRUE(r.host->line("O connection closed: ")) << r.host->all();
  EXPECT_TRUE(r.host->line("O replacement client at 127.0.0.1:")) << r.host->all();
  rt.shutdown(5s);
  r.host->signal(SIGTERM);
  EXPECT_EQ(r.host->wait(), 0);
}

// What a further connection does wrong, and the close it gets; the running session goes on.
TEST(HostViewers, FurtherConnectionsWithoutASessionAreClosedWithTheirReasons) {
  auto r = start_host({"--width", "640", "--height", "360", "--port", "0", "--encoder", "sw", "--fps", "30"});
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-viewers", .workers = 4});
  std::atomic<int> held{0};
  auto holder = rt.spawn("qz-holder", watch(r.banner, 1'000'000, &held));
  wait_at_least(held, 2);
  enum class Opens { nothing, stream_without_tag, tag5 };
  struct C {
    const char* what;
    Opens opens;
    std::uint64_t code;
    std::string reason;
  };
  const std::vector<C> cases = {
      {"no stream in 2 s", Opens::nothing, 0, "no streams"},
      {"a stream that ends before its tag", Opens::stream_without_tag, 0, "missing stream tag"},
      {"independent recovery", Opens::tag5, 0, "independent recovery unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto closed = rt.block_on([](qz_test::Banner banner, Opens opens) -> asio::awaitable<qz_net::quic::ConnectionError> {
      auto v = co_await qz_test::connect_viewer(banner);
      std::optional<qz_net::quic::BiStream> stream;
      if (opens != Opens::nothing) {
        stream = co_await v.connection.open_bi();
        if (opens == Opens::tag5) {
          const std::vector<std::uint8_t> tag(1, 5);
          co_await stream->first.write_all(tag);
        } else {
          co_await stream->first.finish();  // the stream ends before its tag
        }
      }
      auto why = co_await v.connection.closed();
      v.endpoint.close(0, "done");
      co_return why;
    }(r.banner, c.opens));
    EXPECT_EQ(closed.kind(), qz_net::quic::CloseKind::ApplicationClosed);
    EXPECT_EQ(closed.code(), c.code);
    EXPECT_EQ(closed.reason(), c.reason);
  }
  EXPECT_TRUE(r.host->line("E independent recovery rejected: unsupported on Linux host"));
  const int before = held.load();
  while (held.load() < before + 5) std::this_thread::yield();  // the held session still gets pictures
  holder.abort();
  rt.shutdown(5s);
  r.host->signal(SIGTERM);
  EXPECT_EQ(r.host->wait(), 0);
}

// Session tools of an ordinary viewer: every request is refused with its reason, and a third
// tools stream while two wait for their request is reset at once.
TEST(HostViewers, SessionToolsStreamsOfAnOrdinaryViewer) {
  auto r = start_host({"--width", "640", "--height", "360", "--port", "0", "--encoder", "sw", "--fps", "30"});
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-viewers", .workers = 4});
  struct Seen {
    std::string reply;
    std::string third;
  };
  auto seen = rt.block_on([](qz_test::Banner banner) -> asio::awaitable<Seen> {
    Seen s;
    auto v = co_await qz_test::connect_viewer(banner);
    auto control = co_await qz_test::open_control(v);
    auto tools_stream = [&]() -> asio::awaitable<qz_net::quic::BiStream> {
      auto st = co_await v.connection.open_bi();
      const std::vector<std::uint8_t> head = {11, 1};  // the tag, then the version byte
      co_await st.first.write_all(head);
      co_return st;
    };
    // One request, answered.
    auto asked = co_await tools_stream();
    const std::string json = R"({"action":"participants"})";
    std::vector<std::uint8_t> frame = {0, 0, 0, static_cast<std::uint8_t>(json.size())};
    frame.insert(frame.end(), json.begin(), json.end());
    co_await asked.first.write_all(frame);
    auto answer = co_await asked.second.read_to_end(4096);
    if (answer.size() > 5 && answer[0] == 1) s.reply.assign(answer.begin() + 5, answer.end());
    // Two waiting for their request; the third is reset.
    auto one = co_await tools_stream();
    auto two = co_await tools_stream();
    auto three = co_await tools_stream();
    try {
      auto bytes = co_await three.second.read_to_end(4096);
      s.third = "read " + std::to_string(bytes.size()) + " bytes";
    } catch (const std::exception& e) {
      s.third = e.what();
    }
    v.connection.close(0, "done");
    v.endpoint.close(0, "done");
    co_return s;
  }(r.banner));
  EXPECT_EQ(seen.reply, R"({"result":"error","value":"session tools require live Team owner control"})");
  EXPECT_NE(seen.third.find("reset"), std::string::npos) << seen.third;
  rt.shutdown(5s);
  r.host->signal(SIGTERM);
  EXPECT_EQ(r.host->wait(), 0);
}

// The person at a captured desktop decides about every viewer that is not their own: another
// user's viewer waits until the launcher's decision, and gets the picture or code 3.
TEST(HostViewers, AnotherUsersViewerWaitsForTheLocalDecision) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  if (::geteuid() != 0) GTEST_SKIP() << "a viewer socket of another user needs root";
  qz_test::Xvfb x("640x480x24");
  auto r = start_host({"--capture", "--port", "0", "--encoder", "sw", "--fps", "30"}, {{"DISPLAY", x.display()}});
  // The desktop keeps changing, so that pictures keep coming.
  std::atomic<bool> painting{true};
  std::thread painter([&] {
    qz_test::XClient xc;
    std::vector<std::uint8_t> block(64 * 64 * 4);
    for (std::uint8_t shade = 0; painting.load(); ++shade) {
      std::fill(block.begin(), block.end(), shade);
      xc.put(static_cast<std::int16_t>(shade % 8 * 64), 100, 64, 64, block);
    }
  });
  struct Stop {
    std::atomic<bool>& flag;
    std::thread& thread;
    ~Stop() {
      flag.store(false);
      thread.join();
    }
  } stop{painting, painter};
  const auto dir = r.host->data_dir() / "approval-actions";
  const auto pid = static_cast<std::uint32_t>(r.host->pid());
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-viewers", .workers = 4});
  // The host user's own viewer is not asked.
  std::atomic<int> own{0};
  auto mine = rt.spawn("qz-own", watch(r.banner, 1'000'000, &own));
  wait_at_least(own, 3);
  EXPECT_TRUE(r.host->line("O viewer 127.0.0.1:")) << r.host->all();
  auto snapshot = qz_test::approval::read_status(dir, pid);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_TRUE(snapshot->pending.empty());

  // Waits for the one pending request of a status snapshot.
  auto pending_one = [&] {
    for (;;) {
      auto s = qz_test::approval::read_status(dir, pid);
      if (s && s->pending.size() == 1) return *s;
      std::this_thread::yield();
    }
  };
  // Approved: it joins the session and decodes.
  std::atomic<int> theirs{0};
  auto other = rt.spawn("qz-other", watch(r.banner, 20, &theirs, uid_t{65534}));
  auto s = pending_one();
  EXPECT_EQ(s.pending[0].user_id.rfind("Viewer at 127.0.0.1:", 0), 0u) << s.pending[0].user_id;
  EXPECT_EQ(s.pending[0].permission, "control");
  EXPECT_EQ(theirs.load(), 0) << "no picture before the decision";
  qz_test::approval::write_decision(dir, s, {.approve = true, .ids = {s.pending[0].id},
                                             .issued_ms = qz_stream::host_actions::now_ms()});
  EXPECT_EQ(rt.block_on(other.join()), 20);
  EXPECT_TRUE(r.host->line("O viewer + 127.0.0.1:")) << r.host->all();

  // Refused: closed with code 3.
  auto refused = rt.spawn("qz-refused", [](qz_test::Banner banner) -> asio::awaitable<qz_net::quic::ConnectionError> {
    auto v = co_await qz_test::connect_viewer(banner, uid_t{65534});
    auto control = co_await qz_test::open_control(v);
    auto why = co_await v.connection.closed();
    v.endpoint.close(0, "done");
    co_return why;
  }(r.banner));
  s = pending_one();
  qz_test::approval::write_decision(dir, s, {.approve = false, .ids = {s.pending[0].id},
                                             .issued_ms = qz_stream::host_actions::now_ms()});
  const auto why = rt.block_on(refused.join());
  EXPECT_EQ(why.code(), 3u);
  EXPECT_EQ(why.reason(), "host denied local approval");
  EXPECT_TRUE(r.host->line("E viewer 127.0.0.1:")) << r.host->all();
  mine.abort();
  rt.shutdown(5s);
  r.host->signal(SIGTERM);
  EXPECT_EQ(r.host->wait(), 0);
}

}  // namespace
