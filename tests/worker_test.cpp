// The desktop-session worker as the root supervisor starts it: a private Xvfb per test, the
// worker's two sockets held by the test as the broker, the worker's frames decoded and compared
// with the painted screen, and its input checked in an X test window that records what reaches it.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "client/decode/decoder.hpp"
#include "host/capture/start.hpp"
#include "tests/harness/test_pattern.hpp"
#include "tests/harness/x11_recorder.hpp"
#include "tests/harness/xvfb.hpp"
#include "tests/supervisor/broker.hpp"

namespace {

namespace wm = qz_stream::windows_media_ipc;
using namespace std::chrono_literals;
using qz_test::WorkerProcess;

constexpr std::uint64_t kEpoch = 1;

#define SKIP_WITHOUT_XVFB()                                          \
  do {                                                               \
    if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;   \
  } while (0)

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A worker under the test's Xvfb with its standard error in a log file.
struct Harness {
  qz_test::TempDir dir{"qz-worker"};
  std::string log = (dir.path() / "worker.log").string();
  std::unique_ptr<WorkerProcess> worker;

  explicit Harness(qz_test::WorkerOptions o = {}) {
    if (o.program.empty()) o.program = QZ_HOST_BIN;
    o.log = log;
    // The worker runs as another uid when the test runs as root: it needs the log and nothing else.
    ::chmod(dir.path().c_str(), 0777);
    worker = std::make_unique<WorkerProcess>(o);
  }
  wm::LinuxUserPrincipal principal(std::uint64_t route = 7) const { return {worker->uid(), route}; }
  void configure(wm::WorkerConfig c = qz_test::default_config()) {
    worker->send(wm::Configure{kEpoch, c, principal()});
  }
  std::string stderr_text() const { return read_file(log); }

  // The next event that is not an encode-statistics sample, within `limit` in all: a worker
  // that goes on encoding but says nothing else must not keep a test waiting.
  std::optional<wm::WorkerEvent> event(std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (const auto left = left_until(end)) {
      auto e = worker->event(*left);
      if (!e || !std::holds_alternative<wm::EncodeStats>(*e)) return e;
    }
    return std::nullopt;
  }
  // The Stopped event, within `limit` of now whatever comes before it.
  std::optional<wm::Stopped> stopped(std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (const auto left = left_until(end)) {
      auto e = event(*left);
      if (!e) break;
      if (auto* s = std::get_if<wm::Stopped>(&*e)) return *s;
    }
    return std::nullopt;
  }
  // The time left until `end`; none once it has come.
  static std::optional<std::chrono::milliseconds> left_until(std::chrono::steady_clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    return left;
  }
};

// Waits until the worker has blocked SIGTERM (it then takes the signal through its own
// descriptor); a signal sent before that would end it as the default action does.
bool wait_signals_blocked(pid_t pid) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("SigBlk:", 0) == 0 && (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGTERM - 1)))) {
        return true;
      }
    }
    // The worker's start-up has no event to wait on: its mask is read again.
    std::this_thread::yield();
  }
  return false;
}

// Renews a 1000 ms permit every 250 ms from a thread of its own until stopped. Each permit goes
// once the worker has read everything sent before it (the Configure first): a permit that waited
// in the socket while the worker was still starting would be out of date when read, and the
// worker ends on an out-of-date permit.
class Renewer {
 public:
  Renewer(WorkerProcess& w, bool control, std::function<void()> extra = nullptr) : w_(w) {
    thread_ = std::thread([this, control, extra] {
      while (!stop_) {
        {
          std::unique_lock lock(m_);
          while (!stop_ && unread(w_) > 0) cv_.wait_for(lock, 2ms, [&] { return stop_.load(); });
        }
        if (stop_) return;
        try {
          w_.send(qz_test::permit_now(kEpoch, control));
          if (extra) extra();
        } catch (...) {
          return;
        }
        std::unique_lock lock(m_);
        cv_.wait_for(lock, 250ms, [&] { return stop_.load(); });
      }
    });
  }
  ~Renewer() { stop(); }
  void stop() {
    stop_ = true;
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  WorkerProcess& w_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::condition_variable cv_;
  std::thread thread_;
};

// Ready, within a minute of the Configure (a sanitizer build beside a full test run starts slowly).
std::optional<wm::Ready> wait_ready(Harness& h) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (const auto left = Harness::left_until(end)) {
    auto e = h.event(*left);
    if (!e) break;
    // Taken here, the Stopped is not there for the test's own wait: its reason is said now.
    if (const auto* s = std::get_if<wm::Stopped>(&*e)) {
      ADD_FAILURE() << "the worker stopped (reason " << int(s->reason) << ") before it was ready";
      break;
    }
    if (auto* r = std::get_if<wm::Ready>(&*e)) return *r;
  }
  return std::nullopt;
}

TEST(SessionWorker, ReadyThenFramesOfThePaintedScreen) {
  SKIP_WITHOUT_XVFB();
  constexpr int kW = 640, kH = 480;
  qz_test::Xvfb x("640x480x24");
  qz_test::XClient client;
  const auto painted = client.paint([](int px, int py) { return qz_test::bands(px, py, kW, kH); });
  Harness h;
  h.configure();
  Renewer renew(*h.worker, true);
  auto ready = wait_ready(h);
  ASSERT_TRUE(ready) << h.stderr_text();
  EXPECT_EQ(ready->route, 7u);
  EXPECT_EQ(ready->session_kind, 1);
  EXPECT_EQ(ready->geometry, (wm::CaptureGeometry{kW, kH, kW, kH, kW, kH}));
  auto first = h.worker->packet(10s);
  ASSERT_TRUE(first);
  auto* key = std::get_if<wm::ConfiguredKeyframe>(&*first);
  ASSERT_NE(key, nullptr) << qz_test::describe(*first);
  EXPECT_EQ(key->frame_id, 1u);
  auto parsed = qz_proto::frame_payload::parse(key->payload);
  ASSERT_TRUE(parsed && parsed->config);
  auto decoder = qz_client::linux::Decode::open(qz_client::linux::build_config(*parsed->config), "software");
  std::optional<qz_codec_core::DecodedFrame> picture = decoder.decode(parsed->access_unit);
  std::uint64_t last_id = 1;
  for (int i = 0; i < 30 && !picture; ++i) {
    auto p = h.worker->packet(10s);
    ASSERT_TRUE(p);
    if (auto* v = std::get_if<wm::VideoFrame>(&*p)) {
      EXPECT_EQ(v->frame_id, last_id + 1);
      last_id = v->frame_id;
      if (auto f = qz_proto::frame_payload::parse(v->payload)) picture = decoder.decode(f->access_unit);
    }
  }
  ASSERT_TRUE(picture);
  const double near = qz_test::luma_error(*picture, painted, kW, kH);
  const double far = qz_test::luma_error(*picture, qz_test::mirrored(painted, kW, kH), kW, kH);
  EXPECT_LT(near, 6.0);
  EXPECT_GT(far, 4 * near + 10);
  renew.stop();
  h.worker->send(wm::Stop{kEpoch});
  auto stopped = h.stopped();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->reason, 1);
  EXPECT_EQ(h.worker->wait(), 0);
  const auto text = h.stderr_text();
  EXPECT_NE(text.find("Linux session worker serve finished; exit_code=0"), std::string::npos) << text;
  EXPECT_NE(text.find("Linux session worker runtime shutdown finished; exit_code=0"), std::string::npos) << text;
}

TEST(SessionCapture, PreparedOnAThreadOfItsOwn) {
  SKIP_WITHOUT_XVFB();
  qz_test::Xvfb x("320x240x24");
  auto pending = qz_host::linux::capture::start_session_capture(0, 30);
  auto result = pending.result.recv_blocking();
  pending.thread.join();
  ASSERT_TRUE(result);
  auto* prepared = std::get_if<qz_host::linux::capture::PreparedSessionCapture>(&*result);
  ASSERT_NE(prepared, nullptr) << std::get<1>(*result)->chain();
  ASSERT_EQ(prepared->displays.size(), 1u);
  EXPECT_EQ(prepared->index, 0u);
  EXPECT_EQ(prepared->capture->sizes().width, 320u);
  EXPECT_EQ(prepared->capture->sizes().height, 240u);
}

TEST(SessionCapture, AnUnreachableDisplayIsTheServicesError) {
  ::setenv("DISPLAY", ":98765", 1);
  auto pending = qz_host::linux::capture::start_session_capture(0, 30);
  auto result = pending.result.recv_blocking();
  pending.thread.join();
  ASSERT_TRUE(result);
  auto* error = std::get_if<std::shared_ptr<const qz_base::Error>>(&*result);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ((*error)->message(), "Linux session service cannot start assigned X11 capture");
}

// Sends key presses and releases for the letters of `word`.
void type(WorkerProcess& w, std::uint64_t& seq, const std::string& word) {
  for (char c : word) {
    const auto usage = static_cast<std::uint16_t>(4 + (c - 'a'));
    w.send(wm::Input{kEpoch, ++seq, wm::InputEvent::key(usage, true)});
    w.send(wm::Input{kEpoch, ++seq, wm::InputEvent::key(usage, false)});
  }
}

std::string typed_text(qz_test::XRecorder& r) {
  std::string s;
  for (auto sym : r.typed()) s += static_cast<char>(sym);
  return s;
}

TEST(SessionWorker, TypesIntoTheTestWindowUntilThePermitLapses) {
  SKIP_WITHOUT_XVFB();
  qz_test::Xvfb x("320x240x24", {"-r"});  // no autorepeat: every key event is an injection
  qz_test::XRecorder recorder;
  Harness h;
  h.configure(qz_test::default_config(320, 240));
  auto renew = std::make_unique<Renewer>(*h.worker, true);
  ASSERT_TRUE(wait_ready(h)) << h.stderr_text();
  std::uint64_t seq = 0;
  type(*h.worker, seq, "word");
  EXPECT_TRUE(recorder.wait_for([&](const auto&) { return typed_text(recorder) == "word"; }))
      << typed_text(recorder);
  // The permits stop: the one in force runs out within a second, and what comes later is never
  // typed: the session ends with reason 2.
  renew->stop();
  auto stopped = h.stopped();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->reason, 2);
  try {
    type(*h.worker, seq, "late");
  } catch (...) {
    // The worker may be gone already.
  }
  EXPECT_EQ(h.worker->wait(), 0);
  EXPECT_EQ(typed_text(recorder), "word");
}

TEST(SessionWorker, StopReleasesHeldButtons) {
  SKIP_WITHOUT_XVFB();
  qz_test::Xvfb x("320x240x24", {"-r"});  // no autorepeat: every key event is an injection
  qz_test::XRecorder recorder;
  Harness h;
  h.configure(qz_test::default_config(320, 240));
  Renewer renew(*h.worker, true);
  ASSERT_TRUE(wait_ready(h)) << h.stderr_text();
  std::uint64_t seq = 0;
  h.worker->send(wm::Input{kEpoch, ++seq, wm::InputEvent::pointer(40, 30)});
  h.worker->send(wm::Input{kEpoch, ++seq, wm::InputEvent::button_event(1, true)});
  ASSERT_TRUE(recorder.wait_for([&](const auto&) { return recorder.count(qz_test::XEventRecord::ButtonDown) == 1; }))
      << h.stderr_text();
  h.worker->send(wm::Stop{kEpoch});
  ASSERT_TRUE(h.stopped()) << "no Stopped within 10 s of the Stop\n" << h.stderr_text();
  EXPECT_TRUE(recorder.wait_for([&](const auto&) { return recorder.count(qz_test::XEventRecord::ButtonUp) == 1; }));
  const auto& records = recorder.drain();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().x, 40);
  EXPECT_EQ(records.front().y, 30);
  EXPECT_EQ(h.worker->wait(), 0);
}

TEST(SessionWorker, GroupSharesHeldKeysAndAnswersRevocations) {
  SKIP_WITHOUT_XVFB();
  qz_test::Xvfb x("320x240x24", {"-r"});  // no autorepeat: every key event is an injection
  qz_test::XRecorder recorder;
  Harness h;
  const wm::ParticipantKey a{5, 9, 1}, b{5, 9, 2};
  h.worker->send(wm::ConfigureGroup{kEpoch, 5, 9, qz_test::default_config(320, 240), h.principal()});
  h.worker->send(wm::RegisterParticipant{a, kEpoch, 1});
  h.worker->send(wm::RegisterParticipant{b, kEpoch, 1});
  Renewer renew(*h.worker, false, [&] {
    h.worker->send(qz_test::participant_permit_now(a, kEpoch, 1, true));
    h.worker->send(qz_test::participant_permit_now(b, kEpoch, 1, true));
  });
  ASSERT_TRUE(wait_ready(h)) << h.stderr_text();
  const std::uint16_t kA = 4;  // the letter a
  std::uint64_t sa = 0, sb = 0;
  h.worker->send(wm::ParticipantInput{a, kEpoch, 1, ++sa, wm::InputEvent::key(kA, true)});
  h.worker->send(wm::ParticipantInput{b, kEpoch, 1, ++sb, wm::InputEvent::key(kA, true)});
  h.worker->send(wm::ParticipantInput{a, kEpoch, 1, ++sa, wm::InputEvent::key(kA, false)});
  // The first release is swallowed while b still holds the key; b's release lets it go.
  ASSERT_TRUE(recorder.wait_for([&](const auto&) { return recorder.count(qz_test::XEventRecord::KeyDown) == 1; }));
  h.worker->send(wm::ParticipantInput{b, kEpoch, 1, ++sb, wm::InputEvent::key(kA, false)});
  ASSERT_TRUE(recorder.wait_for([&](const auto&) { return recorder.count(qz_test::XEventRecord::KeyUp) == 1; }));
  h.worker->send(wm::RevokeParticipant{b, kEpoch, 0});
  std::optional<wm::RevokeReceipt> receipt;
  while (auto e = h.event()) {
    if (auto* r = std::get_if<wm::RevokeReceipt>(&*e)) {
      receipt = *r;
      break;
    }
  }
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->key, b);
  EXPECT_EQ(receipt->stream, 0u);
  EXPECT_EQ(recorder.count(qz_test::XEventRecord::KeyDown), 1u);
  EXPECT_EQ(recorder.count(qz_test::XEventRecord::KeyUp), 1u);
  h.worker->send(wm::Stop{kEpoch});
  ASSERT_TRUE(h.stopped());
  EXPECT_EQ(h.worker->wait(), 0);
}

TEST(SessionWorker, GroupEndWithoutStopAbandonsHeldKeys) {
  SKIP_WITHOUT_XVFB();
  qz_test::Xvfb x("320x240x24", {"-r"});  // no autorepeat: every key event is an injection
  qz_test::XRecorder recorder;
  Harness h;
  const wm::ParticipantKey a{5, 9, 1};
  h.worker->send(wm::ConfigureGroup{kEpoch, 5, 9, qz_test::default_config(320, 240), h.principal()});
  h.worker->send(wm::RegisterParticipant{a, kEpoch, 1});
  auto renew = std::make_unique<Renewer>(*h.worker, false,
                                         [&] { h.worker->send(qz_test::participant_permit_now(a, kEpoch, 1, true)); });
  ASSERT_TRUE(wait_ready(h)) << h.stderr_text();
  h.worker->send(wm::ParticipantInput{a, kEpoch, 1, 1, wm::InputEvent::key(4, true)});
  ASSERT_TRUE(recorder.wait_for([&](const auto&) { return recorder.count(qz_test::XEventRecord::KeyDown) == 1; }));
  // Authority ends without an orderly Stop: nothing is injected on its behalf any more.
  renew->stop();
  auto stopped = h.stopped();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->reason, 2);
  EXPECT_EQ(h.worker->wait(), 0);
  recorder.drain();
  EXPECT_EQ(recorder.count(qz_test::XEventRecord::KeyUp), 0u);
  EXPECT_TRUE(recorder.keys_down().count(recorder.keycode_of('a')));
}

// The persistent host's last viewer leaves while it holds a key or a button: the broker retires it
// and stops the group in one breath. The Stop stops the gate at once, usually before the loop has
// handed the retirement to the input thread; the orderly stop still lets go of what is held.
TEST(SessionWorker, GroupStopRightAfterARetirementReleasesHeldInput) {
  SKIP_WITHOUT_XVFB();
  qz_test::Xvfb x("320x240x24", {"-r"});  // no autorepeat: every key event is an injection
  struct Case {
    const char* name;
    std::vector<wm::InputEvent> press;
    qz_test::XEventRecord::Kind down, up;
  };
  const Case cases[] = {
      {"a held key", {wm::InputEvent::key(4, true)}, qz_test::XEventRecord::KeyDown, qz_test::XEventRecord::KeyUp},
      {"a drag",
       {wm::InputEvent::pointer(40, 30), wm::InputEvent::button_event(1, true)},
       qz_test::XEventRecord::ButtonDown,
       qz_test::XEventRecord::ButtonUp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qz_test::XRecorder recorder;
    Harness h;
    const wm::ParticipantKey a{5, 9, 1};
    h.worker->send(wm::ConfigureGroup{kEpoch, 5, 9, qz_test::default_config(320, 240), h.principal()});
    h.worker->send(wm::RegisterParticipant{a, kEpoch, 1});
    Renewer renew(*h.worker, false, [&] { h.worker->send(qz_test::participant_permit_now(a, kEpoch, 1, true)); });
    ASSERT_TRUE(wait_ready(h)) << h.stderr_text();
    std::uint64_t seq = 0;
    for (const auto& e : c.press) h.worker->send(wm::ParticipantInput{a, kEpoch, 1, ++seq, e});
    ASSERT_TRUE(recorder.wait_for([&](const auto&) { return recorder.count(c.down) == 1; }))
        << "the press never reached the desktop\n"
        << h.stderr_text();
    // One write: the worker reads the Stop while the retirement still waits in its loop.
    auto both = wm::encode_worker_command_frame(wm::RevokeParticipant{a, kEpoch, 0});
    const auto stop = wm::encode_worker_command_frame(wm::Stop{kEpoch});
    both.insert(both.end(), stop.begin(), stop.end());
    h.worker->send_raw(both);
    auto stopped = h.stopped();
    ASSERT_TRUE(stopped) << "no Stopped within 10 s of the Stop\n" << h.stderr_text();
    EXPECT_EQ(stopped->reason, 1);
    EXPECT_EQ(h.worker->wait(), 0);
    EXPECT_TRUE(recorder.wait_for([&](const auto&) { return recorder.count(c.up) >= 1; }))
        << "nothing was released after the orderly stop\n"
        << h.stderr_text();
    recorder.drain();
    EXPECT_EQ(recorder.count(c.up), 1u) << "one release, not one from the retirement and one from the end";
    EXPECT_TRUE(recorder.keys_down().empty());
  }
}

TEST(SessionWorker, StopReasons) {
  SKIP_WITHOUT_XVFB();
  qz_test::Xvfb x("160x120x24");
  struct Case {
    const char* name;
    std::function<void(Harness&)> drive;
    std::uint8_t reason;
    // The permit renewed as a supervisor renews it until the Stopped, each permit made once the
    // worker has read what came before: the worker judges a permit against the clock when it
    // reads it, so one made before the worker started (a slow start on a loaded machine, the
    // sanitizer build) has lapsed by then, and the worker ends on the lapse (reason 2) before the
    // step the case is about.
    bool renewed = false;
  };
  const Case cases[] = {
      {"no permit within 1 s", [](Harness&) {}, 2},
      {"refused permit",
       [](Harness& h) {
         auto p = qz_test::permit_now(kEpoch, true);
         h.worker->send(p);
         p.window.begin -= 1;  // earlier than the one in force
         h.worker->send(p);
       },
       2},
      {"Stop of another epoch", [](Harness& h) { h.worker->send(wm::Stop{kEpoch + 1}); }, 4, true},
      {"SIGTERM", [](Harness& h) { h.worker->signal(SIGTERM); }, 1, true},
      {"Permit with control in a group",
       [](Harness& h) { h.worker->send(qz_test::permit_now(kEpoch, true)); },
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    if (std::string(c.name) == "Permit with control in a group") {
      h.worker->send(wm::ConfigureGroup{kEpoch, 1, 2, qz_test::default_config(160, 120), h.principal()});
    } else {
      h.configure(qz_test::default_config(160, 120));
    }
    std::optional<Renewer> renew;
    if (c.renewed) {
      renew.emplace(*h.worker, true);
      ASSERT_TRUE(wait_ready(h)) << h.stderr_text();
    }
    c.drive(h);
    auto stopped = h.stopped(20s);
    ASSERT_TRUE(stopped) << h.stderr_text();
    EXPECT_EQ(stopped->reason, c.reason) << h.stderr_text();
    renew.reset();
    EXPECT_EQ(h.worker->wait(), 0);
  }
}

TEST(SessionWorker, StartUpRefusals) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::function<void(Harness&)> first;  // none: no command
    int status;
    std::string message;
  };
  const std::string unset = "\x01unset";
  const Case cases[] = {
      {"no route", {{"QZ_LINUX_ROUTE", unset}}, nullptr, 1, "Error: missing assigned Linux route"},
      {"route 0", {{"QZ_LINUX_ROUTE", "0"}}, nullptr, 1, "Error: invalid assigned Linux route"},
      {"route -7", {{"QZ_LINUX_ROUTE", "-7"}}, nullptr, 1, "Error: invalid digit found in string"},
      {"route 21 digits", {{"QZ_LINUX_ROUTE", "123456789012345678901"}}, nullptr, 1,
       "Error: number too large to fit in target type"},
      {"kind User", {{"QZ_LINUX_SESSION_KIND", "User"}}, nullptr, 1, "Error: invalid assigned Linux session kind"},
      {"no XAUTHORITY", {{"XAUTHORITY", unset}, {"DISPLAY", ":99"}}, nullptr, 1, "Error: X11 route is not sealed"},
      {"one descriptor twice", {{"QZ_LINUX_WORKER_MEDIA_FD", "10"}}, nullptr, 1,
       "Error: inherited descriptor already consumed"},
      {"descriptor 2", {{"QZ_LINUX_WORKER_CONTROL_FD", "2"}}, nullptr, 1, "Error: invalid inherited descriptor"},
      {"Permit first", {{"DISPLAY", ":99"}},
       [](Harness& h) { h.worker->send(qz_test::permit_now(kEpoch, true)); }, 1,
       "Error: Linux worker requires Configure first"},
      {"another route", {{"DISPLAY", ":99"}},
       [](Harness& h) { h.worker->send(wm::Configure{kEpoch, qz_test::default_config(), h.principal(8)}); }, 1,
       "Error: Linux worker Configure principal or epoch mismatch"},
      {"frame rate 61", {{"DISPLAY", ":99"}},
       [](Harness& h) {
         auto c = qz_test::default_config();
         c.frame_rate = 61;
         h.worker->send(wm::Configure{kEpoch, c, h.principal()});
       },
       1, "Error: unsupported Linux worker configuration"},
      {"codec 2", {{"DISPLAY", ":99"}},
       [](Harness& h) {
         auto c = qz_test::default_config();
         c.codec = 2;
         h.worker->send(wm::Configure{kEpoch, c, h.principal()});
       },
       1, "Error: unsupported Linux worker codec"},
      {"group epoch at the end", {{"DISPLAY", ":99"}},
       [](Harness& h) {
         h.worker->send(wm::ConfigureGroup{~0ull, 1, 2, qz_test::default_config(), h.principal()});
       },
       1, "Error: Linux group worker epoch cannot advance"},
      {"SIGTERM before any command", {{"DISPLAY", ":99"}},
       [](Harness& h) {
         ASSERT_TRUE(wait_signals_blocked(h.worker->pid()));
         h.worker->signal(SIGTERM);
       },
       0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qz_test::WorkerOptions o;
    o.env = c.env;
    if (!o.env.count("DISPLAY")) o.env["DISPLAY"] = ":99";
    Harness h(o);
    if (c.first) c.first(h);
    EXPECT_EQ(h.worker->wait(), c.status) << h.stderr_text();
    // Nothing is ever written on the control socket before a capture starts.
    EXPECT_FALSE(h.worker->event(100ms));
    const auto text = h.stderr_text();
    if (!c.message.empty()) {
      EXPECT_NE(text.find(c.message + "\n"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find("Error:"), std::string::npos) << text;
    }
  }
}

// The pids the harness would have signalled, while a test of the harness records them.
std::vector<pid_t> signalled_pids;
int record_signal(pid_t pid, int sig) {
  signalled_pids.push_back(pid);
  return pid > 0 ? ::kill(pid, sig) : 0;
}

// A worker once reaped has no pid: a signal to it sends nothing (to -1 it would reach every
// process on the machine), and a second wait gives the same status without reaping another
// child of the test in its place.
TEST(SessionWorker, AReapedWorkerIsNeitherSignalledNorReapedAgain) {
  qz_test::WorkerOptions o;
  o.env = {{"DISPLAY", ":99"}, {"QZ_LINUX_ROUTE", "0"}};
  Harness h(o);
  ASSERT_EQ(h.worker->wait(), 1) << h.stderr_text();

  signalled_pids.clear();
  qz_test::send_signal = record_signal;
  h.worker->signal(SIGTERM);
  qz_test::send_signal = ::kill;
  EXPECT_TRUE(signalled_pids.empty()) << "signalled pid " << signalled_pids.front() << " after the worker was reaped";

  // Another child of the test that has ended and is not yet reaped.
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) ::_exit(3);
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, other, 0));
  ASSERT_GE(fd, 0) << std::strerror(errno);
  pollfd ended{fd, POLLIN, 0};
  const int ready = ::poll(&ended, 1, static_cast<int>(std::chrono::milliseconds(qz_base::kWaitBound).count()));
  ::close(fd);
  ASSERT_EQ(ready, 1) << "waited " << qz_base::kWaitBound.count() << " s for a child that exits at once to end; poll gave "
                      << ready;

  EXPECT_EQ(h.worker->wait(100ms), 1) << "the second wait of a reaped worker";
  int status = 0;
  EXPECT_EQ(::waitpid(other, &status, WNOHANG), other) << "the other child was reaped by the worker's second wait";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
}

// The same for any child the harness started and has waited for.
TEST(SessionWorker, AChildOfTheHarnessOnceWaitedForIsNotSignalled) {
  auto child = qz_test::Child::spawn({"/bin/sh", "-c", "exit 4"});
  ASSERT_EQ(child.wait(), 4);
  signalled_pids.clear();
  qz_test::send_signal = record_signal;
  child.signal(SIGTERM);
  qz_test::send_signal = ::kill;
  EXPECT_TRUE(signalled_pids.empty()) << "signalled pid " << signalled_pids.front() << " after the child was reaped";
}

// The root supervisor's link against the probe, which attaches as the test uid and prints the
// route state after every change and the number of sockets it holds.
std::vector<std::string> route_lines(const std::string& name) {
  qz_test::TempDir dir("qz-route");
  const auto out = dir.path() / "out";
  qz_test::Child c = qz_test::Child::spawn({QZ_SUPERVISOR_BIN, "route", "--case", name}, {}, {}, out);
  EXPECT_EQ(c.wait(), 0) << name;
  std::vector<std::string> lines;
  std::ifstream f(out);
  for (std::string l; std::getline(f, l);) lines.push_back(l);
  return lines;
}

std::size_t fds_of(const std::string& line) { return std::stoul(line.substr(line.rfind("fds=") + 4)); }

TEST(RootLink, StateTableAcceptedInOrder) {
  if (::geteuid() != 0) GTEST_SKIP() << "the root link needs credentials of uid 0 (run as root)";
  const auto lines = route_lines("table");
  ASSERT_EQ(lines.size(), 10u) << fmt::format("{}", fmt::join(lines, "\n"));
  const std::size_t base = fds_of(lines[0]);
  const char* expected[] = {
      "state serial=1 route=1 worker=0 previous=0 lease=0 expired=0 streams=0",
      "state serial=2 route=1 worker=4242 previous=0 lease=",
      "state serial=3 route=1 worker=4242 previous=0 lease=",
      "state serial=4 route=1 worker=4242 previous=0 lease=",
      "state serial=5 route=2 worker=0 previous=4242 lease=0 expired=0 streams=0",
      "state serial=6 route=2 worker=0 previous=0 lease=0 expired=0 streams=0",
      "state serial=7 route=2 worker=4343 previous=0 lease=",
      "state serial=8 route=2 worker=4343 previous=0 lease=",
  };
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(lines[i + 1].rfind(expected[i], 0), 0u) << lines[i + 1];
  EXPECT_EQ(fds_of(lines[2]), base + 2) << "the worker's two streams are held";
  EXPECT_EQ(fds_of(lines[5]), base) << "a new route closes them";
  EXPECT_EQ(lines[9].rfind("closed serial=9 end=root link ended", 0), 0u) << lines[9];
  EXPECT_EQ(fds_of(lines[9]), base - 1) << "the socket and every descriptor are closed at the end";
}

TEST(RootLink, EveryViolationEndsTheLinkAndClosesItsDescriptors) {
  if (::geteuid() != 0) GTEST_SKIP() << "the root link needs credentials of uid 0 (run as root)";
  const std::map<std::string, std::string> cases = {
      {"issued-later-than-now", "invalid root route timestamp"},
      {"window-1001", "invalid root route timestamp"},
      {"pending-same-route", "invalid pending route"},
      {"lease-older", "invalid worker lease"},
      {"reaped-old-route", "invalid reaped worker"},
      {"worker-one-descriptor", "invalid worker attachment"},
      {"worker-three-descriptors", "invalid root ancillary data"},
      {"worker-datagram-sockets", "invalid worker streams"},
      {"lease-with-descriptor", "invalid worker lease identity"},
      {"credential-uid", "root sender changed"},
      {"extra-field", "invalid root control JSON: unknown field `x`"},
      {"duplicate-key", "invalid root control JSON: duplicate field `route`"},
  };
  for (const auto& [name, message] : cases) {
    const auto lines = route_lines(name);
    ASSERT_GE(lines.size(), 2u) << name;
    const auto& last = lines.back();
    EXPECT_EQ(last.find("closed"), 0u) << name << ": " << last;
    EXPECT_NE(last.find("end=" + message), std::string::npos) << name << ": " << last;
    EXPECT_EQ(fds_of(last), fds_of(lines[0]) - 1) << name << ": every descriptor it carried is closed";
  }
}

}  // namespace
