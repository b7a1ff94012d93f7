// The worker's capture session in this process over socket pairs, with a scripted capture in
// place of X11: recovery of a lost capture, and a broker that stops reading.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "host/capture/synthetic.hpp"
#include "host/tools/bridge.hpp"
#include "host/worker/fdio.hpp"
#include "host/worker/route.hpp"
#include "host/worker/worker.hpp"
#include "host/overlay/tests/wing_turns.hpp"
#include "proto/frame_payload.hpp"
#include "tests/harness/pixels.hpp"
#include "tests/harness/process.hpp"
#include "tests/harness/thread.hpp"

#include "base/bounded_wait.hpp"

namespace {

namespace wm = qz_stream::windows_media_ipc;
namespace lsw = qz_host::linux::linux_session_worker;
namespace ipc = qz_stream::linux_session_ipc;
using namespace std::chrono_literals;
using qz_host::linux::capture::CapturedFrame;

// A capture of moving synthetic pictures that dies for good after `frames` of them.
class ScriptedCapture final : public qz_host::linux::capture::Capture {
 public:
  ScriptedCapture(std::uint32_t size, int frames) : source_(size, size), left_(frames) {}
  std::optional<CapturedFrame> next_frame(std::chrono::nanoseconds timeout) override {
    if (left_ <= 0) {
      dead_ = true;
      return std::nullopt;
    }
    // One picture a call, paced by the caller's own time-out.
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(timeout, 5ms));
    --left_;
    CapturedFrame f;
    f.pixels = qz_test::pixels_of(source_.next());
    f.width = f.height = source_.width();
    f.captured_at = qz_base::default_clock().now();
    last_ = f;
    return f;
  }
  std::optional<std::string> terminal_error() const override {
    return dead_ ? std::optional<std::string>("scripted capture lost") : std::nullopt;
  }
  void capture_once() override {}
  std::optional<CapturedFrame> last_frame() const override { return dead_ ? std::nullopt : last_; }
  std::uint64_t dropped_frames() const override { return 0; }
  qz_host::linux::capture::Sizes sizes() const override {
    return {source_.width(), source_.height(), source_.width(), source_.height()};
  }

 private:
  qz_host::linux::capture::SyntheticBgra source_;
  int left_;
  bool dead_ = false;
  std::optional<CapturedFrame> last_;
};

struct InProcessWorker {
  int control[2]{-1, -1}, media[2]{-1, -1};
  qz_test::TestThread thread;
  std::atomic<int> opened{0};
  std::atomic<bool> done{false};
  std::atomic<bool> control_allowed{false};  // the renewed permits allow input and tools
  std::mutex m;
  std::condition_variable cv;
  std::mutex send_m;
  qz_test::TestThread renew;

  // Each opening of the capture takes the next entry of `lives` (pictures before it dies; a
  // negative entry fails the opening itself). `adjust` changes the desktop's parts further;
  // with `group` (its two generations) the worker serves a capture group.
  explicit InProcessWorker(std::vector<int> lives, std::uint32_t uid = 1000, std::uint8_t kind = 2,
                           std::shared_ptr<qz_stream::session_tools_linux::ToolHost> tools = nullptr,
                           const std::function<void(lsw::WorkerEnv&)>& adjust = nullptr,
                           std::optional<std::pair<std::uint64_t, std::uint64_t>> group = std::nullopt,
                           std::uint32_t size = 64) {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, control), 0);
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, media), 0);
    lsw::WorkerEnv env;
    env.media.prepare = [this, lives, size](std::uint32_t) {
      const int n = opened++;
      if (n < int(lives.size()) && lives[n] < 0) qz_base::fail("scripted capture cannot start");
      qz_host::linux::capture::PreparedSessionCapture p;
      p.capture = std::make_unique<ScriptedCapture>(size, n < int(lives.size()) ? lives[n] : 0);
      return p;
    };
    env.media.inventory = [] { return qz_host::linux::codec::EncoderInventory(); };
    env.media.cursor = []() -> std::unique_ptr<lsw::media::MediaEnv::CursorSource> { throw qz_base::Error("none"); };
    env.injector = [](const lsw::Bounds&) { return std::make_unique<lsw::NullInjectSink>(); };
    env.make_tool_host = [tools](const wm::ParticipantKey&, std::uint64_t, qz_stream::session_tools_linux::Authority,
                                 std::shared_ptr<const qz_stream::whiteboard_x11::AreaSource>) { return tools; };
    if (adjust) adjust(env);
    thread = qz_test::TestThread(
        "the in-process worker's serve",
        [this, env, uid, kind] {
          try {
            lsw::serve(control[1], media[1], -1, lsw::WorkerAssignment{7, uid, kind}, env);
          } catch (...) {
          }
        },
        qz_test::TestThread::Waits::AsInProgram);
    wm::WorkerConfig c;
    c.viewport_width = c.viewport_height = 64;
    c.frame_rate = 60;
    c.bitrate = 1'000'000;
    c.encoder_preference = 4;
    if (group) {
      send(wm::ConfigureGroup{1, group->first, group->second, c, wm::LinuxUserPrincipal{uid, 7}});
    } else {
      send(wm::Configure{1, c, wm::LinuxUserPrincipal{uid, 7}});
    }
    renew = qz_test::TestThread("the in-process worker's permit renewals", [this] {
      while (!done) {
        try {
          send_permit();
        } catch (...) {
          return;
        }
        std::unique_lock lock(m);
        cv.wait_for(lock, 250ms, [&] { return done.load(); });
      }
    });
  }
  ~InProcessWorker() {
    done = true;
    cv.notify_all();
    renew.join();
    ::shutdown(control[0], SHUT_RDWR);
    ::shutdown(media[0], SHUT_RDWR);
    thread.join();
    // A worker serves one epoch per process, so its command reader is left running when the
    // epoch ends and goes with the process. Here it outlives this worker: the worker's end of the
    // control socket is shut, never closed, or the next worker's socket could take its number and
    // the old reader would take that worker's Configure.
    ::shutdown(control[1], SHUT_RDWR);
    for (int fd : {control[0], media[0]}) ::close(fd);
  }
  // The test's thread and the renewals write to the one socket: a command at a time.
  void send(const wm::WorkerCommand& c) {
    std::lock_guard lock(send_m);
    wm::write_worker_command(control[0], c, qz_base::default_clock().now() + 5s);
  }
  // A renewed permit with the control the test allows now. The flag is read under the send lock,
  // so a renewal cannot carry an older answer past a change that allow_control has sent.
  void send_permit() {
    std::lock_guard lock(send_m);
    write_permit_locked(control_allowed.load());
  }
  // Grants or withdraws control at once, as the next renewal would: the commands sent after this
  // one find it in force. (Setting control_allowed alone waits for the next renewal, a quarter of
  // a second away, and the first renewal may have gone before it.)
  void allow_control(bool allowed) {
    std::lock_guard lock(send_m);
    control_allowed = allowed;
    write_permit_locked(allowed);
  }
  void write_permit_locked(bool allowed) {
    const std::uint64_t b = ipc::boot_ms(), u = ipc::unix_ms();
    wm::write_worker_command(control[0], wm::Permit{1, {b, b + 1000, u + 60'000}, allowed},
                             qz_base::default_clock().now() + 5s);
  }
  // The worker's next event, once it comes within the wait bound; a Stopped is kept for stopped().
  wm::WorkerEvent next_event() {
    pollfd p{control[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, int(std::chrono::milliseconds(qz_base::kWaitBound).count()));
    if (ready == 0) {
      throw qz_base::WaitExpired("the worker's next event", seen_stopped ? "its Stopped before" : "none since the last",
                                 qz_base::kWaitBound);
    }
    auto e = wm::read_worker_event(control[0]);
    if (auto* s = std::get_if<wm::Stopped>(&e)) seen_stopped = *s;
    return e;
  }
  // The worker's Stopped (the one already read, if any); none once its socket ended.
  std::optional<wm::Stopped> stopped() {
    while (!seen_stopped) {
      try {
        (void)next_event();
      } catch (const qz_base::WaitExpired&) {
        throw;
      } catch (...) {
        return std::nullopt;
      }
    }
    return seen_stopped;
  }
  std::optional<wm::Stopped> seen_stopped;
};

TEST(WorkerSession, OneLostCaptureRecoversASecondEndsTheCapture) {
  InProcessWorker w({4, 6});
  std::vector<bool> keyframes;
  for (;;) {
    wm::MediaPacket p;
    try {
      p = wm::read_media_packet(w.media[0]);
    } catch (...) {
      break;
    }
    if (auto* v = std::get_if<wm::VideoFrame>(&p)) {
      auto parsed = qz_proto::frame_payload::parse(v->payload);
      ASSERT_TRUE(parsed);
      keyframes.push_back(parsed->keyframe && parsed->config);
    } else if (std::holds_alternative<wm::ConfiguredKeyframe>(p)) {
      keyframes.push_back(true);
    }
  }
  auto stopped = w.stopped();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->reason, 3);
  EXPECT_EQ(w.opened.load(), 2) << "one reopening, no second";
  ASSERT_GE(keyframes.size(), 3u);
  EXPECT_TRUE(keyframes.front());
  // After the first capture's pictures the recovered stream starts with a configured keyframe.
  const auto recovered = std::find(keyframes.begin() + 1, keyframes.end(), true);
  EXPECT_NE(recovered, keyframes.end());
}

TEST(WorkerSession, StopReasonsOfCommandsAndMedia) {
  struct Case {
    const char* name;
    std::vector<int> lives;
    std::optional<wm::WorkerCommand> after_ready;  // none: nothing more is sent
    std::uint8_t reason;
  };
  wm::WorkerConfig again;
  again.viewport_width = again.viewport_height = 64;
  again.frame_rate = 60;
  again.bitrate = 1'000'000;
  const Case cases[] = {
      {"the capture cannot start", {-1}, std::nullopt, 3},
      {"feedback above 100 Mbit/s", {1'000'000}, wm::Feedback{1, 100'000'001, 0}, 4},
      {"feedback of another epoch", {1'000'000}, wm::Feedback{2, 1'000'000, 0}, 4},
      {"a second Configure", {1'000'000}, wm::Configure{1, again, wm::LinuxUserPrincipal{1000, 7}}, 4},
      {"participant input without a group", {1'000'000},
       wm::ParticipantInput{{1, 1, 1}, 1, 1, 1, wm::InputEvent::pointer(1, 1)}, 4},
      {"Stop of the epoch", {1'000'000}, wm::Stop{1}, 1},
  };
  for (const auto& c : cases) {
    InProcessWorker w(c.lives);
    std::thread drain([&] {
      for (;;) {
        try {
          (void)wm::read_media_packet(w.media[0]);
        } catch (...) {
          return;
        }
      }
    });
    std::optional<wm::Stopped> stopped;
    for (;;) {
      wm::WorkerEvent e;
      try {
        e = w.next_event();
      } catch (...) {
        break;
      }
      if (std::holds_alternative<wm::Ready>(e) && c.after_ready) w.send(*c.after_ready);
      if (auto* s = std::get_if<wm::Stopped>(&e)) {
        stopped = *s;
        break;
      }
    }
    ::shutdown(w.media[0], SHUT_RDWR);
    drain.join();
    ASSERT_TRUE(stopped) << c.name;
    EXPECT_EQ(stopped->reason, c.reason) << c.name;
  }
}

TEST(WorkerSession, ABrokerThatStopsReadingEndsTheCapture) {
  InProcessWorker w({1'000'000});
  const int small = 4096;
  ::setsockopt(w.media[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(w.media[0], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // Nothing is read from the media socket: a write stalls, and the session ends with reason 4.
  auto stopped = w.stopped();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->reason, 4);
}

// Session tools act only for a user session whose worker runs as the assigned, non-root uid: the
// body runs in a child process that has dropped to such a uid.
std::string as_user(const std::function<std::string()>& body) {
  // A thread of an earlier step still ending (a capture let go after its worker stopped) would
  // make the fork unsafe.
  if (auto busy = qz_test::wait_for_one_thread(std::chrono::seconds(20)); !busy.empty()) return busy;
  int p[2];
  if (::pipe(p) != 0) return "pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(p[0]);
    std::string failure;
    if (::geteuid() == 0 && (::setresgid(61000, 61000, 61000) != 0 || ::setresuid(61000, 61000, 61000) != 0)) {
      failure = "could not drop to uid 61000";
    } else {
      try {
        failure = body();
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
    (void)!::write(p[1], failure.data(), failure.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  const bool ended = qz_test::read_to_end_within(p[0], out, qz_base::kWaitBound);
  ::close(p[0]);
  if (!ended) {
    (void)qz_test::end_child(child, SIGKILL);
    return out + fmt::format("; the child said no more within {} s and was ended", qz_base::kWaitBound.count());
  }
  const int status = qz_test::reap_bounded(child, "the session-tools child to end");
  // A child that ended otherwise (a sanitizer's report, a crash) has not said all it found.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return out + "; the child ended with status " + std::to_string(status);
  return out;
}

// Records that read any request as "inspect" and write errors as {"error":"..."}.
struct FakeRecords final : qz_stream::session_tools::ToolRecords {
  std::optional<std::string> request_action(std::string_view) const override { return "inspect"; }
  bool reply_parses(std::string_view) const override { return true; }
  std::string error_reply(std::string_view m) const override { return "{\"error\":\"" + std::string(m) + "\"}"; }
};

// A tool host whose requests wait until the test lets them go.
struct GatedTools final : qz_stream::session_tools_linux::ToolHost {
  std::mutex m;
  std::condition_variable cv;
  bool hold = false, running = false;
  std::string execute(std::string_view json, const qz_stream::session_tools_linux::Authority&) override {
    std::unique_lock lock(m);
    running = true;
    cv.notify_all();
    qz_base::wait_bounded(cv, lock, "the test to let the tool request go", [&] { return !hold; },
                          [] { return std::string("it still held"); });
    return "{\"done\":" + std::string(json) + "}";
  }
};

TEST(WorkerSession, SessionToolsFollowAuthorityDeadlinesAndBusy) {
  const std::string failures = as_user([]() -> std::string {
    FakeRecords records;
    qz_stream::session_tools::set_tool_records(&records);
    auto tools = std::make_shared<GatedTools>();
    // The worker reads tool deadlines on a boot clock that stands still: a request 200 ms ahead is
    // as far ahead when the worker takes it, however long a loaded machine takes to carry it there.
    const std::uint64_t boot_now = ipc::boot_ms();
    InProcessWorker w({1'000'000}, ::geteuid(), 1, tools,
                      [boot_now](lsw::WorkerEnv& env) { env.tool_boot_ms = [boot_now] { return boot_now; }; });
    std::thread drain([&] {
      for (;;) {
        try {
          (void)wm::read_media_packet(w.media[0]);
        } catch (...) {
          return;
        }
      }
    });
    std::string out;
    auto reply = [&]() -> std::string {
      for (;;) {
        auto e = w.next_event();
        if (auto* r = std::get_if<wm::ToolReply>(&e)) return r->json;
        if (std::holds_alternative<wm::Stopped>(e)) return "stopped";
      }
    };
    auto request = [&](std::uint64_t id, std::int64_t ahead_ms) {
      const auto deadline = static_cast<std::uint64_t>(static_cast<std::int64_t>(boot_now) + ahead_ms);
      w.send(wm::ToolRequest{id, {1, 1, 1}, 1, deadline, std::to_string(id)});
    };
    // The worker stopped, its media ended, the tool records let go: what the case found.
    auto finish = [&] {
      w.send(wm::Stop{1});
      (void)reply();
      ::shutdown(w.media[0], SHUT_RDWR);
      drain.join();
      qz_stream::session_tools::set_tool_records(nullptr);
      return out;
    };
    // Tools are refused until the capture is live: wait for the first frame's event first.
    for (;;) {
      auto e = w.next_event();
      if (std::holds_alternative<wm::Ready>(e)) break;
      if (std::holds_alternative<wm::Stopped>(e)) {
        ::shutdown(w.media[0], SHUT_RDWR);
        drain.join();
        return std::string("the capture stopped before its first frame");
      }
    }
    // Control comes with a permit sent now, ahead of the requests (the socket keeps their order),
    // not with whichever renewal comes next.
    w.allow_control(true);
    const std::string stale = R"({"error":"session tool unavailable or stale"})";
    request(1, 200);
    if (auto r = reply(); r != R"({"done":1})") out += "allowed: " + r + "; ";
    request(2, 300);
    if (auto r = reply(); r != stale) out += "300 ms ahead: " + r + "; ";
    request(3, -1);
    if (auto r = reply(); r != stale) out += "past: " + r + "; ";
    {
      std::lock_guard lock(tools->m);
      tools->hold = true;
      tools->running = false;
    }
    request(4, 200);
    {
      std::unique_lock lock(tools->m);
      if (!tools->cv.wait_for(lock, std::chrono::seconds(30), [&] { return tools->running; })) {
        lock.unlock();
        out += "request 4 did not reach the tool host within 30 s: " + reply();
        return finish();
      }
    }
    request(5, 200);
    if (auto r = reply(); r != stale) out += "busy: " + r + "; ";
    // Control is withdrawn while request 4 runs: its reply becomes the revocation.
    w.allow_control(false);
    request(6, 200);
    if (auto r = reply(); r != stale) out += "after control ended: " + r + "; ";
    {
      std::lock_guard lock(tools->m);
      tools->hold = false;
    }
    tools->cv.notify_all();
    if (auto r = reply(); r != R"({"error":"session tool authority revoked"})") out += "revoked mid-run: " + r + "; ";
    return finish();
  });
  EXPECT_EQ(failures, "");
}

}  // namespace

namespace {

namespace hw = qz_stream::linux_host_wing;

TEST(WorkerSession, ALocalStopAsksOnlyForWhatIsStillShown) {
  const hw::Bounds screen{0, 0, 64, 64};
  const hw::ParticipantKey a{5, 6, 1}, b{5, 6, 2};
  const hw::Snapshot single{std::nullopt, 1, screen};
  const hw::Snapshot both{std::vector<hw::ParticipantKey>{a, b}, 1, screen};
  const hw::Snapshot only_a{std::vector<hw::ParticipantKey>{a}, 1, screen};
  struct Case {
    const char* what;
    hw::Snapshot confirmed;
    std::optional<hw::Snapshot> current;
    bool group;
    std::optional<wm::WorkerEvent> asked;
  } cases[] = {
      {"a single viewer", single, single, false, wm::LocalStop{1}},
      {"a group's shown participants", both, both, true, wm::LocalStopParticipants{1, {{5, 6, 1}, {5, 6, 2}}}},
      {"one of the group", only_a, both, true, wm::LocalStopParticipants{1, {{5, 6, 1}}}},
      {"a participant no longer shown", both, only_a, true, std::nullopt},
      {"an earlier capture", hw::Snapshot{std::nullopt, 1, screen}, hw::Snapshot{std::nullopt, 2, screen}, false,
       std::nullopt},
      {"another rectangle", single, hw::Snapshot{std::nullopt, 1, hw::Bounds{0, 0, 32, 32}}, false, std::nullopt},
      {"nothing shown now", single, std::nullopt, false, std::nullopt},
      {"a list in a single-viewer session", only_a, only_a, false, std::nullopt},
      {"no list in a group", single, single, true, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lsw::local_stop_event(c.confirmed, c.current, c.group), c.asked) << c.what;
  }
}

// The panel's two providers as the worker hands them over; no window is opened.
struct CapturedWing {
  std::mutex m;
  hw::SnapshotSource source;
  hw::DisconnectAction stop;

  std::function<void(lsw::WorkerEnv&)> adjust() {
    return [this](lsw::WorkerEnv& env) {
      env.wing = [this](hw::SnapshotSource source, hw::DisconnectAction stop, bool) -> std::optional<hw::HostWing> {
        std::lock_guard lock(m);
        this->source = std::move(source);
        this->stop = std::move(stop);
        return std::nullopt;
      };
    };
  }
  // What the panel shows once it shows something that `fits` (10 s at most: the capture goes
  // live just after its Ready).
  std::optional<hw::Snapshot> shown(const std::function<bool(const hw::Snapshot&)>& fits) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      hw::SnapshotSource s;
      {
        std::lock_guard lock(m);
        s = source;
      }
      if (s) {
        if (auto snap = s().snapshot; snap && fits(*snap)) return snap;
      }
      std::this_thread::yield();
    }
    return std::nullopt;
  }
};

// Media is read and dropped until the socket ends.
std::thread drain_media(InProcessWorker& w) {
  return std::thread([&w] {
    for (;;) {
      try {
        (void)wm::read_media_packet(w.media[0]);
      } catch (...) {
        return;
      }
    }
  });
}

// The broker's Stop, the worker's end, and the end of the media.
void end_session(InProcessWorker& w, std::thread& drain) {
  w.send(wm::Stop{1});
  (void)w.stopped();
  ::shutdown(w.media[0], SHUT_RDWR);
  drain.join();
}

// The next event of a kind, skipping the others; none once the worker stopped.
template <class E>
std::optional<E> next_event(InProcessWorker& w) {
  for (;;) {
    auto e = w.next_event();
    if (auto* want = std::get_if<E>(&e)) return *want;
    if (std::holds_alternative<wm::Stopped>(e)) return std::nullopt;
  }
}

// Holds the gate's lock across the worker's check of a confirmed stop, as the capture thread
// does for a moment while it works: taken on a thread of its own before the check looks, given
// back once the check says it waits for it (or, when it never waits, once the check is over).
class GateHolder {
 public:
  ~GateHolder() { release(); }
  void install(lsw::WorkerEnv& env) {
    env.stop_check = [this](lsw::WorkerEnv::StopCheck at, std::mutex& gate) { told(at, gate); };
  }
  // Until `n` checks have ended; false when they did not within the wait bound.
  bool checked(int n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, qz_base::kWaitBound, [&] { return ended_ >= n; });
  }
  int waited() {
    std::lock_guard lock(m_);
    return waited_;
  }

 private:
  void told(lsw::WorkerEnv::StopCheck at, std::mutex& gate) {
    using Check = lsw::WorkerEnv::StopCheck;
    if (at == Check::Begin) {
      release();
      std::unique_lock lock(m_);
      held_ = give_back_ = false;
      holder_ = std::thread([this, &gate] {
        std::unique_lock held(gate);
        std::unique_lock lock(m_);
        held_ = true;
        cv_.notify_all();
        // Bounded: a check that neither waits nor ends must not keep the gate for ever.
        (void)cv_.wait_for(lock, qz_base::kWaitBound, [&] { return give_back_; });
      });
      (void)cv_.wait_for(lock, qz_base::kWaitBound, [&] { return held_; });
      return;
    }
    std::lock_guard lock(m_);
    if (at == Check::Waiting) ++waited_;
    if (at == Check::End) ++ended_;
    give_back_ = true;
    cv_.notify_all();
  }
  void release() {
    {
      std::lock_guard lock(m_);
      give_back_ = true;
      cv_.notify_all();
    }
    if (holder_.joinable()) holder_.join();
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::thread holder_;
  bool held_ = false, give_back_ = false;
  int waited_ = 0, ended_ = 0;
};

// The local user's confirmed stop reaches the broker even when the gate's lock is held elsewhere
// as the worker checks it: the worker waits for the lock instead of dropping the stop.
TEST(WorkerSession, ThePanelsStopOfASingleViewerReachesTheBroker) {
  const std::string failures = as_user([]() -> std::string {
    CapturedWing wing;
    GateHolder holder;
    auto adjust = [&wing, &holder](lsw::WorkerEnv& env) {
      wing.adjust()(env);
      holder.install(env);
    };
    InProcessWorker w({1'000'000}, ::geteuid(), 1, nullptr, adjust);
    auto drain = drain_media(w);
    std::string out;
    if (!next_event<wm::Ready>(w)) out += "no Ready; ";
    const auto shown = wing.shown([](const hw::Snapshot&) { return true; });
    if (!shown) {
      out += "the panel was never shown the session; ";
    } else {
      if (shown->participants || shown->generation != 1 || !(shown->bounds == hw::Bounds{0, 0, 64, 64})) {
        out += "the panel shows something else than the session; ";
      }
      // One confirmed on an earlier capture is dropped; the current one asks the broker.
      hw::Snapshot earlier = *shown;
      earlier.generation = 7;
      if (!wing.stop(earlier) || !wing.stop(*shown)) out += "the panel's stop was not taken; ";
      if (!holder.checked(2)) out += "the worker did not check both stops; ";
      if (holder.waited() != 2) out += "the gate's lock was not held across each check; ";
    }
    // Whatever the checks sent is on the socket before the broker's Stop.
    w.send(wm::Stop{1});
    std::vector<std::uint64_t> local_stops;
    while (!w.seen_stopped) {
      const auto e = w.next_event();
      if (const auto* stop = std::get_if<wm::LocalStop>(&e)) local_stops.push_back(stop->epoch);
    }
    if (local_stops != std::vector<std::uint64_t>{1}) out += "not one LocalStop of epoch 1; ";
    ::shutdown(w.media[0], SHUT_RDWR);
    drain.join();
    return out;
  });
  EXPECT_EQ(failures, "");
}

// The panel's loop over the worker's own providers while a thread holds the gate's lock for whole
// turns, as the capture and input threads hold it for a moment: the panel stays on screen with its
// question, the host's stroke and open whiteboard, and the confirmed stop reaches the broker.
TEST(WingBusyStop, TheWorkersGateHeldForTurnsKeepsThePanelTheQuestionAndTheBoard) {
  using qz_wing_test::BusyCase;
  const BusyCase cases[] = {
      {"busy for a whole turn between the question and the click", false, 1, false, false},
      {"busy for the whole confirming turn", false, 0, true, false},
      {"busy for a turn with a stroke on the open board", true, 1, false, false},
      {"busy for three turns with a stroke on the open board", true, 3, false, false},
  };
  for (const BusyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string failures = as_user([&c]() -> std::string {
      CapturedWing wing;
      std::mutex gate_m;
      std::shared_ptr<lsw::SharedGate> gate;
      auto adjust = [&](lsw::WorkerEnv& env) {
        wing.adjust()(env);
        env.gate_begun = [&](std::shared_ptr<lsw::SharedGate> g) {
          std::lock_guard lock(gate_m);
          gate = std::move(g);
        };
      };
      // A desktop the panel fits on with its whiteboard open.
      InProcessWorker w({1'000'000}, ::geteuid(), 1, nullptr, adjust, std::nullopt, 600);
      auto drain = drain_media(w);
      std::string out;
      if (!next_event<wm::Ready>(w)) out += "no Ready; ";
      std::shared_ptr<lsw::SharedGate> held;
      hw::SnapshotSource source;
      hw::DisconnectAction stop_action;
      if (wing.shown([](const hw::Snapshot&) { return true; })) {
        std::scoped_lock lock(gate_m, wing.m);
        held = gate;
        source = wing.source;
        stop_action = wing.stop;
      }
      if (!held || !source) {
        end_session(w, drain);
        return out + "the panel was never shown the session; ";
      }
      {
        qz_wing_test::LockHolder holder(held->mutex);
        auto rec = std::make_shared<qz_wing_test::Record>();
        auto pointer = std::make_shared<std::deque<qz_stream::whiteboard_x11::SurfaceEvent>>();
        qz_base::ManualClock clock;
        std::atomic<bool> stop{false};
        hw::WingLoop loop(std::make_unique<qz_wing_test::FakeWindow>(rec), source, stop_action, true, false, clock,
                          hw::FileWingState(hw::FileDialog(), [] {
                            return std::vector<std::shared_ptr<qz_stream::linux_file_box::SessionFiles>>{};
                          }),
                          std::make_unique<qz_wing_test::ScriptedSurface>(pointer), false);
        std::optional<bool> local_stop;
        qz_wing_test::BusySession session;
        session.busy = [&](bool on) {
          if (on) return holder.hold();
          holder.release();
          return true;
        };
        // The worker's loop passes the stop on once it has the gate's lock; it waits for it. The
        // wait is bounded below the child's own bound, so that what went wrong before is told.
        session.stopped = [&] {
          if (local_stop) return *local_stop;
          local_stop = false;
          const auto until = std::chrono::steady_clock::now() + qz_base::kWaitBound / 4;
          for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{w.control[0], POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) break;
            const auto e = w.next_event();
            if (const auto* stop = std::get_if<wm::LocalStop>(&e)) {
              local_stop = stop->epoch == 1;
              break;
            }
            if (std::holds_alternative<wm::Stopped>(e)) break;
          }
          return *local_stop;
        };
        out += qz_wing_test::run_busy_case(c, loop, *rec, clock, *pointer, stop, session);
      }
      end_session(w, drain);
      return out;
    });
    EXPECT_EQ(failures, "");
  }
}

// In a capture group the panel lists the participants shown on the desktop (display purposes 1
// and 3); its stop names them. The tool host of one that may use tools (purpose 1) is made ahead
// of its first request and serves it; one that is only shown (3) gets none.
TEST(WorkerSession, AGroupsPanelListsItsParticipantsAndToolHostsAreMadeAhead) {
  const std::string failures = as_user([]() -> std::string {
    FakeRecords records;
    qz_stream::session_tools::set_tool_records(&records);
    CapturedWing wing;
    std::mutex made_m;
    std::map<wm::ParticipantKey, int> made;
    auto tools = std::make_shared<GatedTools>();
    auto adjust = [&](lsw::WorkerEnv& env) {
      wing.adjust()(env);
      env.make_tool_host = [&, tools](const wm::ParticipantKey& key, std::uint64_t,
                                      qz_stream::session_tools_linux::Authority,
                                      std::shared_ptr<const qz_stream::whiteboard_x11::AreaSource>) {
        std::lock_guard lock(made_m);
        ++made[key];
        return tools;
      };
    };
    InProcessWorker w({1'000'000}, ::geteuid(), 1, nullptr, adjust, std::make_pair(5u, 6u));
    auto drain = drain_media(w);
    std::string out;
    if (!next_event<wm::Ready>(w)) out += "no Ready; ";
    const wm::ParticipantKey tooled{5, 6, 1}, watching{5, 6, 2}, hidden{5, 6, 3};
    const std::pair<wm::ParticipantKey, std::uint8_t> registered[] = {{tooled, 1}, {watching, 3}, {hidden, 2}};
    for (const auto& [key, purpose] : registered) {
      w.send(wm::RegisterParticipant{key, 1, purpose});
      const std::uint64_t b = ipc::boot_ms(), u = ipc::unix_ms();
      w.send(wm::ParticipantPermit{key, 1, 1, {b, b + 1000, u + 60'000}, true});
    }
    const auto shown = wing.shown([](const hw::Snapshot& s) { return s.participants && s.participants->size() == 2; });
    if (!shown) {
      out += "the panel never listed the two shown participants; ";
    } else {
      const std::vector<hw::ParticipantKey> listed{{5, 6, 1}, {5, 6, 2}};
      if (*shown->participants != listed) out += "the panel lists others than those shown; ";
      if (!wing.stop(*shown)) out += "the panel's stop was not taken; ";
      const auto stop = next_event<wm::LocalStopParticipants>(w);
      if (!stop || stop->epoch != 1 || stop->keys != std::vector<wm::ParticipantKey>{tooled, watching}) {
        out += "no LocalStopParticipants naming the two; ";
      }
    }
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      {
        std::lock_guard lock(made_m);
        if (made[tooled] > 0) break;
      }
      if (std::chrono::steady_clock::now() >= until) {
        out += "no tool host was made ahead; ";
        break;
      }
      std::this_thread::yield();
    }
    w.send(wm::ToolRequest{1, tooled, 1, ipc::boot_ms() + 200, "1"});
    const auto reply = next_event<wm::ToolReply>(w);
    if (!reply || reply->json != R"({"done":1})") out += "the request was not served: " + (reply ? reply->json : "") + "; ";
    {
      std::lock_guard lock(made_m);
      if (made[tooled] != 1) out += "the tool host made ahead was not the one used; ";
      if (made[watching] != 0 || made[hidden] != 0) out += "a participant without tools got a tool host; ";
    }
    end_session(w, drain);
    qz_stream::session_tools::set_tool_records(nullptr);
    return out;
  });
  EXPECT_EQ(failures, "");
}

// A call into the desktop that the test holds: it tells when it was entered and then waits for
// the test to let it go. `gone` is set once the worker let go of the environment that made it.
struct HeldCall {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, released = false, gone = false;

  void enter_and_wait() {
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    qz_base::wait_bounded(cv, lock, "the test to release the held call", [&] { return released; },
                          [] { return std::string("it still held"); });
  }
  bool wait_until(bool HeldCall::*flag, std::chrono::seconds bound) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, bound, [&] { return this->*flag; });
  }
  void release() {
    {
      std::lock_guard lock(m);
      released = true;
    }
    cv.notify_all();
  }
};

// Captured beside the held call in the worker's environment; its end tells that the last copy
// of that environment has gone.
struct EnvironmentWitness {
  std::shared_ptr<HeldCall> call;
  explicit EnvironmentWitness(std::shared_ptr<HeldCall> c) : call(std::move(c)) {}
  EnvironmentWitness(const EnvironmentWitness&) = delete;
  EnvironmentWitness& operator=(const EnvironmentWitness&) = delete;
  ~EnvironmentWitness() {
    {
      std::lock_guard lock(call->m);
      call->gone = true;
    }
    call->cv.notify_all();
  }
};

// A worker stopped while a thread of its session is inside a call (a capture's reopening, a
// session tool's start) ends on its own; the thread, let go only afterwards, still finds what it
// calls (the sanitizer build reports any use of a freed environment).
TEST(WorkerSession, AThreadStillInACallWhenTheWorkerStopsKeepsItsEnvironment) {
  // The recovery of a lost capture reopens it: the second opening is held.
  {
    auto call = std::make_shared<HeldCall>();
    std::function<void(lsw::WorkerEnv&)> adjust = [call, witness = std::make_shared<EnvironmentWitness>(call)](lsw::WorkerEnv& env) {
      env.media.prepare = [call, witness, opened = std::make_shared<int>(0)](std::uint32_t) {
        if ((*opened)++ == 1) call->enter_and_wait();
        qz_host::linux::capture::PreparedSessionCapture p;
        p.capture = std::make_unique<ScriptedCapture>(64, *opened == 1 ? 4 : 1'000'000);
        return p;
      };
    };
    auto w = std::make_unique<InProcessWorker>(std::vector<int>{}, 1000, 2, nullptr, adjust);
    adjust = nullptr;
    auto drain = drain_media(*w);
    const bool reopening = call->wait_until(&HeldCall::entered, 20s);
    EXPECT_TRUE(reopening) << "the lost capture was never reopened";
    w->send(wm::Stop{1});
    const auto stopped = w->stopped();
    ::shutdown(w->media[0], SHUT_RDWR);
    drain.join();
    w.reset();
    call->release();
    EXPECT_TRUE(stopped) << "no Stopped while the capture reopened";
    EXPECT_TRUE(call->wait_until(&HeldCall::gone, 20s)) << "the capture thread never let go of its environment";
  }
  // A session tool whose tool host is being made for its first request.
  const std::string failures = as_user([]() -> std::string {
    FakeRecords records;
    qz_stream::session_tools::set_tool_records(&records);
    auto call = std::make_shared<HeldCall>();
    std::string out;
    {
      std::function<void(lsw::WorkerEnv&)> adjust = [call,
                                                     witness = std::make_shared<EnvironmentWitness>(call),
                                                     tools = std::make_shared<GatedTools>()](lsw::WorkerEnv& env) {
        env.make_tool_host = [call, witness, tools](const wm::ParticipantKey&, std::uint64_t,
                                                    qz_stream::session_tools_linux::Authority,
                                                    std::shared_ptr<const qz_stream::whiteboard_x11::AreaSource>) {
          call->enter_and_wait();
          return tools;
        };
      };
      auto w = std::make_unique<InProcessWorker>(std::vector<int>{1'000'000}, ::geteuid(), 1, nullptr, adjust);
      adjust = nullptr;
      w->allow_control(true);
      auto drain = drain_media(*w);
      if (!next_event<wm::Ready>(*w)) out += "no Ready; ";
      // A loaded machine can deliver a request past its 200 ms deadline: a stale one is asked
      // again, a few times.
      bool held = false;
      for (std::uint64_t id = 1; !held && id <= 5; ++id) {
        w->send(wm::ToolRequest{id, {1, 1, 1}, 1, ipc::boot_ms() + 200, std::to_string(id)});
        held = call->wait_until(&HeldCall::entered, 5s);
        if (!held) (void)next_event<wm::ToolReply>(*w);
      }
      if (!held) out += "no request reached its tool host; ";
      w->send(wm::Stop{1});
      if (!w->stopped()) out += "no Stopped while a tool request ran; ";
      ::shutdown(w->media[0], SHUT_RDWR);
      drain.join();
    }
    call->release();
    if (!call->wait_until(&HeldCall::gone, 20s)) out += "the tool dispatch never let go of its environment; ";
    qz_stream::session_tools::set_tool_records(nullptr);
    return out;
  });
  EXPECT_EQ(failures, "");
}

// Records that read every request as a whiteboard stroke; replies other than errors succeed.
struct BoardRecords final : qz_stream::session_tools::ToolRecords {
  std::optional<std::string> request_action(std::string_view) const override { return "whiteboard_v2"; }
  bool reply_parses(std::string_view) const override { return true; }
  bool reply_succeeded(std::string_view json) const override { return json.rfind("{\"error\"", 0) != 0; }
  std::string error_reply(std::string_view m) const override { return "{\"error\":\"" + std::string(m) + "\"}"; }
};

// The timing lines of this process, as they are printed.
struct TimingLines {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> lines;
  qz_stream::linux_session_tools::WhiteboardDiagnostics sink{true, [this](const std::string& l) {
                                                                {
                                                                  std::lock_guard lock(m);
                                                                  lines.push_back(l);
                                                                }
                                                                cv.notify_all();
                                                              }};
  // The first line from `from` on that begins with `prefix` (10 s at most), or "".
  std::string wait_for(std::size_t from, const std::string& prefix) {
    std::unique_lock lock(m);
    std::string found;
    cv.wait_for(lock, 10s, [&] {
      for (std::size_t i = from; i < lines.size(); ++i) {
        if (lines[i].rfind(prefix, 0) == 0) return !(found = lines[i]).empty();
      }
      return false;
    });
    return found;
  }
  std::size_t count() {
    std::lock_guard lock(m);
    return lines.size();
  }
};

// A whiteboard stroke is timed at each of the worker's stages: refused, or received, executed
// and replied to.
TEST(WorkerSession, AWhiteboardRequestIsTimedAtTheWorkersStages) {
  const std::string failures = as_user([]() -> std::string {
    BoardRecords records;
    qz_stream::session_tools::set_tool_records(&records);
    TimingLines timing;
    qz_stream::linux_session_tools::WhiteboardDiagnosticsOverride into(timing.sink);
    InProcessWorker w({1'000'000}, ::geteuid(), 1, std::make_shared<GatedTools>());
    w.allow_control(true);
    auto drain = drain_media(w);
    std::string out;
    if (!next_event<wm::Ready>(w)) out += "no Ready; ";
    const std::string prefix = "Quenzel whiteboard timing stage=";
    w.send(wm::ToolRequest{1, {1, 1, 1}, 1, ipc::boot_ms() - 1, "1"});
    (void)next_event<wm::ToolReply>(w);
    if (auto l = timing.wait_for(0, prefix + "worker_reject"); l != prefix + "worker_reject busy=false allowed=true fresh=false") {
      out += "refused: " + l + "; ";
    }
    // A request 200 ms ahead can reach a loaded worker past its deadline: asked again a few times.
    bool done = false;
    std::size_t from = 0;
    for (std::uint64_t id = 2; !done && id < 7; ++id) {
      from = timing.count();
      w.send(wm::ToolRequest{id, {1, 1, 1}, 1, ipc::boot_ms() + 200, std::to_string(id)});
      const auto reply = next_event<wm::ToolReply>(w);
      done = reply && reply->json == "{\"done\":" + std::to_string(id) + "}";
    }
    if (!done) {
      out += "no request was served; ";
    } else {
      const auto receive = timing.wait_for(from, prefix + "worker_receive");
      const auto execute = timing.wait_for(from, prefix + "worker_execute");
      const auto reply = timing.wait_for(from, prefix + "worker_reply");
      if (receive.rfind(prefix + "worker_receive deadline_remaining_ms=", 0) != 0) out += "received: " + receive + "; ";
      if (execute.rfind(prefix + "worker_execute spawn_wait_ms=", 0) != 0 || execute.find(" execute_ms=") == std::string::npos ||
          execute.size() < 8 || execute.compare(execute.size() - 8, 8, " ok=true") != 0) {
        out += "executed: " + execute + "; ";
      }
      if (reply.rfind(prefix + "worker_reply total_ms=", 0) != 0) out += "replied: " + reply + "; ";
    }
    end_session(w, drain);
    qz_stream::session_tools::set_tool_records(nullptr);
    return out;
  });
  EXPECT_EQ(failures, "");
}

}  // namespace
