// Several viewers of one qz-host: a second viewer joins the running session, a viewer that lost
// its connection comes back into it, further connections that do not open a session properly
// are closed with their reasons, and on a real desktop every viewer that is not the host user's
// own waits for the local user's decision.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/bounded_wait.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "host/session/participants.hpp"
#include "stream/host_actions.hpp"
#include "stream/private_files.hpp"
#include "tests/fakes/approval_launcher.hpp"
#include "tests/harness/process.hpp"
#include "tests/harness/thread.hpp"
#include "tests/harness/xvfb.hpp"
#include "tests/host/first_picture.hpp"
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

// Waits until a viewer has decoded `target` pictures; false when a generous minute passed first.
bool wait_at_least(const std::atomic<int>& n, int target) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (n.load() < target) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

// Keeps the X desktop changing, so that pictures keep coming.
class Painter {
 public:
  Painter()
      : thread_("the desktop's painter", [this] {
          qz_test::XClient xc;
          std::vector<std::uint8_t> block(64 * 64 * 4);
          for (std::uint8_t shade = 0; painting_.load(); ++shade) {
            std::fill(block.begin(), block.end(), shade);
            xc.put(static_cast<std::int16_t>(shade % 8 * 64), 100, 64, 64, block);
          }
        }) {}
  ~Painter() {
    painting_.store(false);
    thread_.join();
  }

 private:
  std::atomic<bool> painting_{true};
  qz_test::TestThread thread_;
};

// The approval requests the host lists, once `n` are pending; a failure, and what is listed
// then, when that takes longer than a generous 30 s.
qz_test::approval::Snapshot pending_n(const std::filesystem::path& dir, std::uint32_t pid, std::size_t n) {
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    auto s = qz_test::approval::read_status(dir, pid);
    if (s && s->pending.size() == n) return *s;
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "not " << n << " approval requests pending: " << (s ? s->pending.size() : 0);
      return s.value_or(qz_test::approval::Snapshot{});
    }
    std::this_thread::yield();
  }
}

// A viewer of another user (uid 65534): it asks for video and decodes `n` pictures, or tells how
// the host closed it.
struct StrangerEnd {
  int pictures = 0;
  std::optional<qz_net::quic::ConnectionError> closed;
};
asio::awaitable<StrangerEnd> stranger(qz_test::Banner banner, int n) {
  auto v = co_await qz_test::connect_viewer(banner, uid_t{65534});
  StrangerEnd end;
  bool failed = false;
  try {
    // A viewer the host refuses at once (an address refused a moment ago) can be closed before
    // its control stream is open: that is the host's answer too.
    auto control = co_await qz_test::open_control(v);
    end.pictures = co_await qz_test::decode_pictures(v, n);
  } catch (const std::exception&) {
    failed = true;
  }
  if (failed) end.closed = co_await v.connection.closed();
  v.connection.close(0, "done");
  v.endpoint.close(0, "done");
  co_return end;
}

TEST(HostViewers, ASecondViewerJoinsAndKeepsItsPictureWhenTheFirstLeaves) {
  auto r = start_host({"--width", "640", "--height", "360", "--port", "0", "--encoder", "sw", "--fps", "30"});
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-viewers", .workers = 4});
  std::atomic<int> first{0}, second{0};
  auto a = rt.spawn("qz-first", watch(r.banner, 20, &first));
  ASSERT_TRUE(wait_at_least(first, 3)) << "no 3 pictures within a minute";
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

// --lock-desktop locks once the desktop is no longer shown: not when the session restarts for
// the viewer that came back alone, only when that viewer has left too. (This machine has no
// logind, so each lock shows as its failure line.)
TEST(HostViewers, TheDesktopIsNotLockedWhenTheSessionRestartsForAViewerComingBack) {
  // The real lock would lock the desktop of whoever runs the tests: in a mount namespace of the
  // test's own, a stand-in that fails with a line of its own takes its place, so every lock the
  // host asks for shows as one "lock-desktop: " line.
  if (::geteuid() != 0) GTEST_SKIP() << "a stand-in for the desktop lock needs a mount namespace (root)";
  if (!qz_test::find_program("unshare")) GTEST_SKIP() << "unshare is not installed (package util-linux)";
  if (!std::filesystem::exists("/usr/bin/loginctl")) GTEST_SKIP() << "no /usr/bin/loginctl to stand in for (package systemd)";
  const auto fake = std::filesystem::temp_directory_path() / ("qz-fake-loginctl-" + std::to_string(::getpid()));
  {
    std::ofstream f(fake);
    f << "#!/bin/sh\necho locked by the test stand-in >&2\nexit 1\n";
  }
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
  Running r;
  r.host = std::make_unique<HostProcess>(
      std::vector<std::string>{"--mount", "--propagation", "private", "/bin/sh", "-c",
                               "mount --bind '" + fake.string() + "' /usr/bin/loginctl && exec \"$0\" \"$@\"",
                               QZ_HOST_BIN, "--width", "640", "--height", "360", "--port", "0", "--encoder", "sw",
                               "--fps", "30", "--lock-desktop"},
      std::map<std::string, std::string>{}, "/usr/bin/unshare");
  const auto banner = qz_test::read_banner(*r.host);
  std::filesystem::remove(fake);
  ASSERT_TRUE(banner) << r.host->all();
  r.banner = *banner;
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-viewers", .workers = 4});
  EXPECT_EQ(rt.block_on(watch(r.banner, 10, nullptr)), 10);
  ASSERT_TRUE(r.host->line("O connection closed: ")) << r.host->all();
  // Back alone within the grace: the session restarts for it.
  EXPECT_EQ(rt.block_on(watch(r.banner, 10, nullptr)), 10);
  EXPECT_TRUE(r.host->line("O replacement client at 127.0.0.1:")) << r.host->all();
  ASSERT_TRUE(r.host->line("O waiting for next client")) << r.host->all();
  // The lock at the end of the session comes after the line above; the restart came before it.
  ASSERT_TRUE(r.host->line("E lock-desktop: ")) << r.host->all();
  const std::string all = r.host->all();
  std::size_t locks = 0;
  for (auto at = all.find("lock-desktop: "); at != std::string::npos; at = all.find("lock-desktop: ", at + 1)) ++locks;
  EXPECT_EQ(locks, 1u) << all;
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
  ASSERT_TRUE(wait_at_least(held, 2)) << "no 2 pictures within a minute";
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
  // The held session still gets pictures.
  qz_base::poll_bounded("5 more pictures at the held session", [&] { return held.load() >= before + 5; },
                        [&] { return fmt::format("{} more", held.load() - before); });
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

// A viewer that gives its display name on its control stream; a tools-only one opens its first
// stream with tag 9 and is sent no pictures, a media viewer has seen its first picture.
struct NamedViewer {
  qz_test::ViewerLink link;
  qz_net::quic::BiStream control;
  std::optional<qz_net::quic::BiStream> first;
};
asio::awaitable<NamedViewer> named_viewer(qz_test::Banner banner, std::string name, bool tools_only) {
  NamedViewer v;
  v.link = co_await qz_test::connect_viewer(banner);
  if (tools_only) v.first = co_await qz_test::open_tagged(v.link.connection, 9);
  v.control = co_await qz_test::open_control(v.link);
  const std::vector<std::uint8_t> batch = qz_test::control_batch({qz_proto::control::ViewerName{name}});
  co_await v.control.first.write_all(batch);
  if (!tools_only) (void)co_await qz_test::decode_pictures(v.link, 1);
  co_return v;
}

// "{code} {reason}" of how the host closed `c`.
asio::awaitable<std::string> closed_with(qz_net::quic::Connection c) {
  const auto why = co_await c.closed();
  co_return std::to_string(why.code()) + " " + why.reason();
}

// The display names the participants file lists, sorted; empty while there is no such file.
std::vector<std::string> participant_names(const std::filesystem::path& path) {
  std::vector<std::string> names;
  try {
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const auto& p : qz_base::json::decode<qz_stream::host_participants::Status>(text).viewers) {
      names.push_back(p.display_name.value_or("(none)"));
    }
  } catch (const std::exception&) {
    return {};
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Whether `done` comes to hold, looked at on every change in `dir` for at most the bound of one
// wait: the host rewrites its files there twice a second, so a plain wait for the next change
// would go on for ever.
bool holds_within_bound(const std::filesystem::path& dir, const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + qz_base::kWaitBound;
  bool held = false;
  (void)qz_test::approval::watch_until(dir, [&] {
    held = done();
    return held || std::chrono::steady_clock::now() > give_up;
  });
  return held;
}

// A viewer whose first stream is tagged 9 is sent no pictures, yet it is a viewer of the session
// with streams of its own: the participants file and the launcher's list show it beside the
// media viewer, and the launcher's disconnect of it closes it while the media viewer stays.
TEST(HostViewers, AToolsOnlyViewerIsListedAndTheLocalUserCanDisconnectIt) {
  namespace ha = qz_stream::host_actions;
  auto r = start_host({"--width", "640", "--height", "360", "--port", "0", "--encoder", "sw", "--fps", "30",
                       "--no-audio"});
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-viewers", .workers = 4});
  const auto pid = static_cast<std::uint32_t>(r.host->pid());
  NamedViewer media = rt.block_on(qz_base::bounded(named_viewer(r.banner, "media", false), "the media viewer's picture"));
  NamedViewer tools = rt.block_on(qz_base::bounded(named_viewer(r.banner, "tools", true), "the tools-only viewer"));

  const auto participants = r.host->data_dir() / fmt::format("host-participants-{}.json", pid);
  std::vector<std::string> names;
  EXPECT_TRUE(holds_within_bound(r.host->data_dir(), [&] {
    names = participant_names(participants);
    return names == std::vector<std::string>{"media", "tools"};
  })) << "participants: " << fmt::format("{}", fmt::join(names, ", ")) << "\n" << r.host->all();

  // The launcher's list, read and acted on as the launcher does.
  const auto dir = r.host->data_dir() / "local-actions";
  const ha::Channel channel{[pid] { return std::optional<std::int32_t>(static_cast<std::int32_t>(pid)); },
                            [dir] { return dir; }, [] { return ha::now_ms(); }};
  std::optional<ha::Snapshot> listed;
  auto listing = [&](std::vector<std::string> want) {
    return holds_within_bound(dir, [&] {
      listed = ha::read_latest(channel);
      if (!listed) return false;
      std::vector<std::string> got;
      for (const auto& v : listed->viewers) got.push_back(v.display_name.value_or("(none)"));
      std::sort(got.begin(), got.end());
      return got == want;
    });
  };
  ASSERT_TRUE(listing({"media", "tools"})) << r.host->all();
  const auto target = std::find_if(listed->viewers.begin(), listed->viewers.end(),
                                   [](const auto& v) { return v.display_name == "tools"; });
  ASSERT_NE(target, listed->viewers.end());
  const ha::RequestTicket ticket = ha::request_kick_one(*listed, target->target_id, channel);
  std::optional<ha::ActionResult> result;
  ASSERT_TRUE(holds_within_bound(dir, [&] {
    result = ha::read_result(ticket, channel);
    return result.has_value();
  })) << "no result for the disconnect\n" << r.host->all();
  EXPECT_EQ(result->disconnected, 1u);
  EXPECT_FALSE(result->target_gone);
  EXPECT_EQ(rt.block_on(qz_base::bounded(closed_with(tools.link.connection), "the tools-only viewer's close")),
            "0 kicked by local host");

  // The media viewer stays, alone on both lists, and its pictures go on.
  EXPECT_TRUE(listing({"media"})) << r.host->all();
  EXPECT_TRUE(holds_within_bound(r.host->data_dir(), [&] {
    names = participant_names(participants);
    return names == std::vector<std::string>{"media"};
  })) << "participants: " << fmt::format("{}", fmt::join(names, ", "));
  // A decoder started now needs a key frame to begin with.
  const std::vector<std::uint8_t> key = qz_test::control_batch({qz_proto::control::KeyframeRequest{}});
  rt.block_on(qz_base::bounded(media.control.first.write_all(key), "the key frame request"));
  EXPECT_EQ(rt.block_on(qz_base::bounded(qz_test::decode_pictures(media.link, 5), "the media viewer's pictures")), 5);
  for (auto* v : {&media.link, &tools.link}) {
    v->connection.close(0, "done");
    v->endpoint.close(0, "done");
  }
  rt.shutdown(5s);
  r.host->signal(SIGTERM);
  EXPECT_EQ(r.host->wait(), 0);
}

// Viewers sent no pictures (first stream tagged 9) keep the session for as long as they stay:
// whoever comes next joins it, where an encoder that stopped for want of media viewers would have
// them closed with "encoder stopped" and serve the newcomer alone. Each case's arrivals come
// before a last media viewer, which joins and is shown pictures from a key frame of its own.
TEST(HostViewers, ToolsOnlyViewersKeepTheSessionForWhoeverComesNext) {
  enum class Step { tools_only, media, media_leaves };
  struct C {
    const char* what;
    std::vector<Step> before;
  };
  const std::vector<C> cases = {
      {"a tools-only first viewer", {Step::tools_only}},
      {"the last media viewer leaves a tools-only one behind", {Step::media, Step::tools_only, Step::media_leaves}},
      {"two tools-only viewers", {Step::tools_only, Step::tools_only}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = start_host({"--width", "320", "--height", "240", "--port", "0", "--encoder", "sw", "--fps", "30",
                         "--no-audio"});
    auto rt = qz_base::Runtime::multi_thread({.name = "qz-viewers", .workers = 4});
    std::vector<NamedViewer> tools;
    std::optional<NamedViewer> media;
    std::size_t connected = 0;  // the viewers the session holds
    const auto participants = r.host->data_dir() / fmt::format("host-participants-{}.json", r.host->pid());
    // The closes of the tools-only viewers so far, "" while every one is open.
    auto tools_closed = [&tools] {
      std::string closed;
      for (const auto& t : tools) {
        if (auto why = t.link.connection.close_reason()) closed += std::to_string(why->code()) + " " + why->reason() + "; ";
      }
      return closed;
    };
    // A viewer that came: the first one is the session's; a further one joins it (the host's
    // line names the count), unless the host closed the ones before instead. False when not.
    auto arrived = [&] {
      ++connected;
      if (connected == 1) {
        // The next one comes once the session's encoder runs (which it would stop at once with
        // nobody to send pictures to).
        const bool started = r.host->line("O client connected: 127.0.0.1:") && r.host->line("O encoder built in ");
        EXPECT_TRUE(started) << r.host->all();
        return started;
      }
      std::optional<std::string> joined;
      qz_base::poll_bounded(
          "a further viewer joining the session",
          [&] {
            joined = r.host->line_within("O viewer + 127.0.0.1:", 0s);
            return joined || !tools_closed().empty();
          },
          [&] { return "tools-only viewers closed: " + tools_closed() + "\n" + r.host->all(); });
      EXPECT_EQ(tools_closed(), "") << r.host->all();
      if (!joined) return false;
      EXPECT_NE(joined->find(fmt::format(" (now {} connections)", connected)), std::string::npos) << *joined;
      return true;
    };
    bool going = true;
    for (const Step step : c.before) {
      if (step == Step::tools_only) {
        tools.push_back(rt.block_on(qz_base::bounded(
            named_viewer(r.banner, "tools " + std::to_string(tools.size() + 1), true), "a tools-only viewer")));
        going = arrived();
      } else if (step == Step::media) {
        media = rt.block_on(qz_base::bounded(named_viewer(r.banner, "media", false), "the media viewer's picture"));
        going = arrived();
      } else {
        // The participants the host lists (rewritten twice a second, while its encoder looks at
        // its viewers every frame): first every viewer so far, each registered in the session,
        // then, once the media viewer has gone, the tools-only ones alone.
        std::vector<std::string> want, names;
        for (std::size_t i = 1; i <= tools.size(); ++i) want.push_back("tools " + std::to_string(i));
        auto listed = [&](std::vector<std::string> expected) {
          std::sort(expected.begin(), expected.end());
          const bool held = holds_within_bound(r.host->data_dir(), [&] {
            names = participant_names(participants);
            return names == expected;
          });
          EXPECT_TRUE(held) << "participants: " << fmt::format("{}", fmt::join(names, ", ")) << "; closed: "
                            << tools_closed() << "\n" << r.host->all();
          return held;
        };
        auto with_media = want;
        with_media.push_back("media");
        going = listed(with_media);
        media->link.connection.close(0, "done");
        media->link.endpoint.close(0, "done");
        media.reset();
        --connected;
        going = going && listed(want);
      }
      if (!going) break;
    }
    if (going) {
      qz_test::ViewerLink last = rt.block_on(qz_base::bounded(qz_test::connect_viewer(r.banner), "the last viewer"));
      auto control = rt.block_on(qz_base::bounded(qz_test::open_control(last), "the last viewer's control stream"));
      // A decoder that starts now begins at a key frame, which the session sends it unasked.
      if (arrived()) {
        EXPECT_EQ(rt.block_on(qz_base::bounded(qz_test::decode_pictures(last, 5), "the last viewer's pictures")), 5);
      }
      EXPECT_EQ(tools_closed(), "") << r.host->all();
      last.connection.close(0, "done");
      last.endpoint.close(0, "done");
    }
    if (media) {
      media->link.connection.close(0, "done");
      media->link.endpoint.close(0, "done");
    }
    for (auto& t : tools) {
      t.link.connection.close(0, "done");
      t.link.endpoint.close(0, "done");
    }
    rt.shutdown(5s);
    r.host->signal(SIGTERM);
    EXPECT_EQ(r.host->wait(), 0) << r.host->all();
  }
}

// A viewer's control stream that has announced the formats it decodes (codec, chroma codes).
asio::awaitable<NamedViewer> viewer_decoding(qz_test::Banner banner,
                                             std::vector<std::pair<std::uint8_t, std::uint8_t>> formats) {
  NamedViewer v;
  v.link = co_await qz_test::connect_viewer(banner);
  v.control = co_await qz_test::open_control(v.link);
  const std::vector<std::uint8_t> batch = qz_test::control_batch({qz_proto::control::VideoFormats{std::move(formats)}});
  co_await v.control.first.write_all(batch);
  co_return v;
}

// The link-statistics records of a control stream until one reports `codec` and `chroma`, at most
// `at_most` of them (about a second each); the last one read.
asio::awaitable<qz_proto::control::HostLinkStats> stats_until(qz_net::quic::RecvStream& recv, std::uint8_t codec,
                                                              std::uint8_t chroma, int at_most) {
  qz_proto::control::HostLinkStats last;
  for (int seen = 0; seen < at_most;) {
    const auto record = co_await qz_test::read_host_record(recv);
    if (record[1] != 'S') continue;
    const auto stats = qz_proto::control::HostLinkStats::parse(record);
    if (!stats) qz_base::fail("a link-statistics record that does not parse");
    last = *stats;
    ++seen;
    if (last.codec == codec && last.chroma == chroma) break;
  }
  co_return last;
}

// The statistics every viewer is sent are the session's: once its first viewer has left and the
// session's format has changed for the viewer that stays, the reports carry the new format and
// the session's bitrate. (The hardware encoder is the test's stand-in driver, which makes HEVC
// and H.264; the software one makes only H.264.)
TEST(HostViewers, TheStatisticsFollowTheSessionAfterItsFirstViewerLeft) {
  const std::string fakes = QZ_HWENC_FAKES_DIR;
  if (!std::filesystem::exists(fakes + "/libnvidia-encode.so.1")) GTEST_SKIP() << "no stand-in encoder driver in " << fakes;
  auto r = start_host({"--width", "640", "--height", "360", "--port", "0", "--encoder", "nvenc", "--fps", "30",
                       "--no-audio"},
                      {{"LD_LIBRARY_PATH", fakes}});
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-viewers", .workers = 4});
  constexpr std::uint8_t kH264 = 0, kHevc = 1, k420 = 0;
  // A wait that runs out shows what the host said meanwhile.
  auto stats_within = [&](NamedViewer& v, std::uint8_t codec, const char* what) {
    try {
      return rt.block_on(qz_base::bounded(stats_until(v.control.second, codec, k420, 10), what));
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << "\n" << r.host->all();
      throw;
    }
  };
  NamedViewer first = rt.block_on(viewer_decoding(r.banner, {{kHevc, k420}, {kH264, k420}}));
  auto seen = stats_within(first, kHevc, "HEVC statistics");
  ASSERT_EQ(seen.codec, kHevc) << r.host->all();
  NamedViewer second = rt.block_on(viewer_decoding(r.banner, {{kHevc, k420}, {kH264, k420}}));
  seen = stats_within(second, kHevc, "the second's statistics");
  ASSERT_EQ(seen.codec, kHevc) << r.host->all();

  first.link.connection.close(0, "done");
  ASSERT_TRUE(r.host->line("O connection closed: ")) << r.host->all();
  // The viewer that stays now decodes H.264 only: the session switches for it.
  const std::vector<std::uint8_t> h264_only = qz_test::control_batch({qz_proto::control::VideoFormats{{{kH264, k420}}}});
  rt.block_on(qz_base::bounded(second.control.first.write_all(h264_only), "the new format list"));
  ASSERT_TRUE(r.host->line("O encoder format Hevc/Yuv420_8 -> H264/Yuv420_8")) << r.host->all();
  seen = stats_within(second, kH264, "H.264 statistics");
  EXPECT_EQ(seen.codec, kH264) << "the report froze with the viewer that left\n" << r.host->all();
  EXPECT_EQ(seen.chroma, k420);
  EXPECT_GT(seen.target_kbps, 0u);
  for (auto* v : {&first.link, &second.link}) {
    v->connection.close(0, "done");
    v->endpoint.close(0, "done");
  }
  rt.shutdown(5s);
  r.host->signal(SIGTERM);
  EXPECT_EQ(r.host->wait(), 0);
}

// A host sharing a painted test desktop, and the folder where its approval gate publishes the
// viewers that wait.
struct CapturingHost {
  qz_test::Xvfb x{"640x480x24"};
  Running r = start_host({"--capture", "--port", "0", "--encoder", "sw", "--fps", "30"}, {{"DISPLAY", x.display()}});
  Painter painter;
  std::filesystem::path dir = r.host->data_dir() / "approval-actions";
  std::uint32_t pid = static_cast<std::uint32_t>(r.host->pid());
};

// The person at a captured desktop decides about every viewer that is not their own: another
// user's viewer waits until the launcher's decision, and gets the picture or code 3.
TEST(HostViewers, AnotherUsersViewerWaitsForTheLocalDecision) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  if (::geteuid() != 0) GTEST_SKIP() << "a viewer socket of another user needs root";
  CapturingHost h;
  auto& r = h.r;
  const auto& dir = h.dir;
  const auto pid = h.pid;
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-viewers", .workers = 4});
  // The host user's own viewer is not asked.
  std::atomic<int> own{0};
  auto mine = rt.spawn("qz-own", watch(r.banner, 1'000'000, &own));
  ASSERT_TRUE(wait_at_least(own, 3)) << "no 3 pictures within a minute";
  EXPECT_TRUE(r.host->line("O viewer 127.0.0.1:")) << r.host->all();
  auto snapshot = qz_test::approval::read_status(dir, pid);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_TRUE(snapshot->pending.empty());

  // Waits for a snapshot whose one pending request is a new one: the host rewrites its status
  // file on its own time, so a request already decided can still be listed for a while.
  std::vector<std::string> decided;
  auto pending_one = [&] {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    std::optional<qz_test::approval::Snapshot> s;
    for (;;) {
      s = qz_test::approval::read_status(dir, pid);
      if (s && s->pending.size() == 1 &&
          std::find(decided.begin(), decided.end(), s->pending[0].id) == decided.end()) {
        decided.push_back(s->pending[0].id);
        return *s;
      }
      if (std::chrono::steady_clock::now() > give_up) break;
      std::this_thread::yield();
    }
    ADD_FAILURE() << "no new approval request pending within 30 s: " << (s ? s->pending.size() : 0) << " listed";
    return s.value_or(qz_test::approval::Snapshot{});
  };
  // Approved: it joins the session and decodes.
  std::atomic<int> theirs{0};
  auto other = rt.spawn("qz-other", watch(r.banner, 20, &theirs, uid_t{65534}));
  auto s = pending_one();
  ASSERT_EQ(s.pending.size(), 1u);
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
  ASSERT_EQ(s.pending.size(), 1u);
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

// Strangers waiting for the local decision keep nobody out: while two wait, the host user's own
// viewer gets its picture at once; a third from their address is closed at once; after the
// person refuses one, a new one from that address is closed without a prompt; the other waiting
// one, approved, is served.
TEST(HostViewers, StrangersWaitingForApprovalKeepNobodyOut) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  if (::geteuid() != 0) GTEST_SKIP() << "a viewer socket of another user needs root";
  CapturingHost h;
  auto& r = h.r;
  const auto& dir = h.dir;
  const auto pid = h.pid;
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-viewers", .workers = 4});
  auto first = rt.spawn("qz-stranger-1", stranger(r.banner, 10));
  (void)pending_n(dir, pid, 1);
  auto second = rt.spawn("qz-stranger-2", stranger(r.banner, 10));
  const auto both = pending_n(dir, pid, 2);
  ASSERT_EQ(both.pending.size(), 2u) << r.host->all();

  // The host user's own viewer, while both wait.
  const auto own = rt.block_on(qz_test::first_picture(r.banner));
  const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::cout << fmt::format("own viewer while two strangers wait: handshake {:.0f} ms, first picture {:.0f} ms after it\n",
                           ms(own.connect), ms(own.picture));
  ::testing::Test::RecordProperty("own_first_picture_ms", static_cast<int>(ms(own.picture)));
  EXPECT_EQ(own.width, 640u);
  EXPECT_EQ(qz_test::approval::read_status(dir, pid).value_or(qz_test::approval::Snapshot{}).pending.size(), 2u)
      << "the strangers still wait";

  // A third from their address: closed at once, never put before the person.
  const auto third = rt.block_on(stranger(r.banner, 1));
  ASSERT_TRUE(third.closed);
  EXPECT_EQ(third.closed->code(), 2u);
  EXPECT_EQ(third.closed->reason(), "too many connections waiting");
  auto line = r.host->line("E viewer 127.0.0.1:");
  ASSERT_TRUE(line) << r.host->all();
  EXPECT_NE(line->find(" refused: too many connections waiting"), std::string::npos) << *line;

  // Refused: that address is not asked about again for 30 s.
  qz_test::approval::write_decision(dir, both, {.approve = false, .ids = {both.pending[0].id},
                                                .issued_ms = qz_stream::host_actions::now_ms()});
  const auto remaining = pending_n(dir, pid, 1);
  ASSERT_EQ(remaining.pending.size(), 1u) << r.host->all();
  auto again = rt.block_on(stranger(r.banner, 1));
  ASSERT_TRUE(again.closed);
  EXPECT_EQ(again.closed->code(), 3u);
  EXPECT_EQ(again.closed->reason(), "host denied local approval");
  EXPECT_EQ(qz_test::approval::read_status(dir, pid).value_or(qz_test::approval::Snapshot{}).pending.size(), 1u)
      << "no prompt for it";

  // The one still waiting, approved, gets its pictures.
  qz_test::approval::write_decision(dir, remaining, {.approve = true, .ids = {remaining.pending[0].id},
                                                     .issued_ms = qz_stream::host_actions::now_ms()});
  auto a = rt.block_on(first.join());
  auto b = rt.block_on(second.join());
  const StrangerEnd& refused = a.closed ? a : b;
  const StrangerEnd& approved = a.closed ? b : a;
  ASSERT_TRUE(refused.closed);
  EXPECT_EQ(refused.closed->code(), 3u);
  EXPECT_EQ(refused.closed->reason(), "host denied local approval");
  EXPECT_EQ(approved.pictures, 10) << r.host->all();
  EXPECT_FALSE(approved.closed);
  rt.shutdown(5s);
  r.host->signal(SIGTERM);
  EXPECT_EQ(r.host->wait(), 0);
}

}  // namespace
