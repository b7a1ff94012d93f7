// The viewer's network side and the qz-client program against a loopback host.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <array>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/bounded_wait.hpp"
#include "base/error.hpp"
#include "base/parse.hpp"
#include "base/thread.hpp"
#include "net/identity.hpp"
#include "client/session/driver.hpp"
#include "client/decode/support.hpp"
#include "client/tools/quality_preferences.hpp"
#include "client/tools/video_format_preferences.hpp"
#include "tests/host/host_process.hpp"
#include "tests/host/viewer_client.hpp"
#include "tests/support/loopback_host.hpp"

namespace {

using namespace qz_client::linux;
using qz_test::LoopbackHost;
using qz_test::LoopbackHostOptions;

struct ViewerRun {
  std::optional<std::string> error;
  std::optional<std::string> label;
  std::uint64_t pictures = 0;
  // The host keys the session published, as seen when its first picture came.
  std::optional<std::string> quality_key;
  std::optional<std::string> video_format_key;
  std::vector<HudEvent> hud;  // what the window's status strip would have been told
};

// Runs the network thread body against `address` and plays the window side: every picture is
// taken from the mailbox and marked shown, as the window does after drawing it.
// `renderer_answers`: false leaves the renderer's answer to the caller, as a window does whose
// renderer starts late (or never answers).
ViewerRun run_viewer(const std::string& address, const std::string& fp, ClientOptions options = {},
                     bool window_closed_first = false, bool renderer_answers = true) {
  options.connect = address;
  options.fp = fp;
  options.no_audio = true;
  if (renderer_answers) qz_client::viewer_decode_support::readiness::renderer_ready(false);
  auto [mailbox_tx, mailbox_rx] = qz_client::decoded_mailbox::channel<FrameMsg>();
  ViewerShared shared;
  shared.slot->window_closed.store(window_closed_first);
  auto [hud_tx, hud_rx] = qz_base::bounded_channel<HudEvent>(qz_client::linux::hud::kHudCapacity);
  auto [geometry_tx, geometry_rx] = qz_base::unbounded_channel<GeometryItem>();
  NetworkQueues queues;
  queues.hud = hud_tx;
  queues.geometry = geometry_tx;
  SessionControls controls(false, false);
  NetworkInputs inputs{options, false, "test viewer", mailbox_tx, controls, shared, queues};
  std::atomic<bool> done{false};
  ViewerRun run;
  qz_base::Thread net("qz-test-net", [&] {
    try {
      network_thread_body(std::move(inputs));
    } catch (const qz_base::Error& e) {
      run.error = e.chain();
    }
    done.store(true);
  });
  // The network thread is joined on the way out whatever happens, so a run that never ends ends
  // the program.
  const auto give_up = std::chrono::steady_clock::now() + 2 * qz_base::kWaitBound;
  for (;;) {
    if (std::chrono::steady_clock::now() > give_up) {
      qz_base::or_end_program([&] {
        throw qz_base::WaitExpired("the viewer's run to end", fmt::format("{} pictures", run.pictures),
                                   2 * qz_base::kWaitBound);
      });
    }
    for (auto event = hud_rx.try_recv(); event.status == qz_base::RecvStatus::Value; event = hud_rx.try_recv()) {
      run.hud.push_back(*event.value);
    }
    auto taken = mailbox_rx.take_latest();
    if (taken.message) {
      if (run.pictures++ == 0) {
        std::scoped_lock keys(controls.quality_key->mutex, controls.video_format_key->mutex);
        run.quality_key = controls.quality_key->key;
        run.video_format_key = controls.video_format_key->key;
      }
      std::lock_guard lock(shared.epoch->mutex);
      try {
        shared.epoch->record.presented(taken.message->generation, taken.message->capture_epoch,
                                       taken.message->frame_number);
      } catch (const qz_base::Error&) {
      }
      continue;
    }
    if (done.load()) break;
    std::this_thread::yield();
  }
  net.join();
  std::lock_guard lock(shared.failure_label->first);
  run.label = shared.failure_label->second;
  return run;
}

TEST(ClientSession, PlainHostFramesAreDecodedAcknowledgedAndTimed) {
  LoopbackHost host({.frames = 40});
  const ViewerRun run = run_viewer(host.address(), host.fingerprint_hex());
  const auto report = host.wait();
  EXPECT_FALSE(run.error) << *run.error;
  EXPECT_FALSE(run.label);
  EXPECT_GT(run.pictures, 0u);
  EXPECT_GT(report.frame_acks, 0u);
  // Every completed frame gets a timing report, so the host can raise its estimate.
  EXPECT_GE(report.timing_reports, report.frame_acks);
  EXPECT_EQ(report.viewer_name, "test viewer");
  EXPECT_EQ(report.capabilities, 132u);
  ASSERT_FALSE(report.formats.empty());
  EXPECT_EQ(report.formats.front(), std::make_pair(std::uint8_t{0}, std::uint8_t{0}));
  // The keys of the saved preferences: a direct target and the pinned certificate.
  qz_net::Fingerprint fp{};
  qz_base::parse_hex_into(host.fingerprint_hex(), fp);
  const std::vector<std::string> parts = {"direct", host.address()};
  EXPECT_EQ(run.quality_key, qz_stream::quality_preferences::HostKey::authenticated(parts, fp).text);
  EXPECT_EQ(run.video_format_key, qz_stream::video_format_preferences::HostKey::authenticated(parts, fp).text);
}

// A still desktop whose first picture overtakes the records that say how to take it: the viewer
// cannot show that picture, and asks for a key frame once it knows the session, instead of
// waiting for a picture that a still desktop never sends.
TEST(ClientSession, APictureThatOvertakesTheHostsRecordsIsAskedForAgain) {
  LoopbackHost host({.records_late = std::chrono::milliseconds(300), .still = true});
  ClientOptions options;
  // The run's end: with a picture an orderly one, without "no picture arrived within 5s".
  options.seconds = 5;
  const ViewerRun run = run_viewer(host.address(), host.fingerprint_hex(), options);
  const auto report = host.wait();
  EXPECT_FALSE(run.error) << *run.error;
  EXPECT_GT(run.pictures, 0u);
  EXPECT_GE(report.keyframe_requests, 1u);
}

TEST(ClientSession, HostStatisticsReachTheStatusStripAndItsWarning) {
  qz_proto::control::HostLinkStats first;
  first.encode_us = 2000;
  first.sent_kbps = 8000;
  first.frames = 30;
  first.bwe_backoffs = 5;
  first.codec = 0;
  first.chroma = 0;
  auto second = first;
  second.bwe_backoffs = 6;
  LoopbackHost host({.frames = 60, .link_stats = {{10, first}, {40, second}}});
  const ViewerRun run = run_viewer(host.address(), host.fingerprint_hex());
  host.wait();
  ASSERT_FALSE(run.error) << *run.error;

  std::vector<const qz_client::linux::hud::HostStats*> samples;
  for (const auto& e : run.hud) {
    if (const auto* h = std::get_if<qz_client::linux::hud::HostStats>(&e)) samples.push_back(h);
  }
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[1]->figures.congestion, 6u);
  // The window's figures, fed in the order the session sent them, on the session's own instants.
  qz_client::linux::HudFeed feed;
  const qz_client::linux::HudFeed::Link link{samples[0]->scope, 0};
  feed.sync_scope(link);
  for (const auto& e : run.hud) feed.handle(e, link);
  const auto at = samples[1]->at;
  const auto fields = feed.strip(at, link.scope.epoch, true).fields();
  EXPECT_EQ(fields[1], "Encode 2.00ms");
  EXPECT_EQ(fields[3], "Bitrate 8.00Mbps");
  EXPECT_EQ(fields[4], "FPS 30.0");
  EXPECT_NE(fields[5].find("⚠ Network congestion"), std::string::npos) << fields[5];
  EXPECT_EQ(feed.strip(at + std::chrono::milliseconds(2500), link.scope.epoch, true).fields()[5].find("⚠"),
            std::string::npos);
  EXPECT_GT(feed.snapshot().recv_mbps, 0.0f) << "the viewer's own figures";
}

TEST(ClientSession, RunTimeLimitClosesWithItsReason) {
  LoopbackHost host({});
  ClientOptions options;
  options.seconds = 1;
  const ViewerRun run = run_viewer(host.address(), host.fingerprint_hex(), options);
  const auto report = host.wait();
  EXPECT_FALSE(run.error) << *run.error;
  EXPECT_NE(report.close_seen.find("\"seconds\""), std::string::npos) << report.close_seen;
}

// A real qz-host gives a viewer 2 s from its connection to its first stream. The viewer's own
// waits (its decoder probe, and in it the wait of up to 2 s for the window's renderer) come
// before it connects, so a renderer that starts late never costs the session: `answer_after`
// is when the renderer answers after the viewer starts, none when it never does. The renderer's
// answer is kept once per process, so each row is a test of its own.
void served_with_a_late_renderer(std::optional<std::chrono::milliseconds> answer_after) {
  namespace readiness = qz_client::viewer_decode_support::readiness;
  if (readiness::get()) GTEST_SKIP() << "this process's renderer has answered already (run the test on its own)";
  qz_test::HostProcess host({"--width", "320", "--height", "240", "--port", "0", "--encoder", "sw", "--no-audio"});
  const auto banner = qz_test::read_banner(host);
  ASSERT_TRUE(banner) << host.all();
  std::mutex mutex;
  std::condition_variable over;
  bool done = false;
  // The window's renderer: it answers after its start-up delay (a stimulus of the test, not a
  // wait for anything), or when the run is over at the latest.
  std::thread renderer([&] {
    std::unique_lock lock(mutex);
    if (answer_after) {
      over.wait_for(lock, *answer_after, [&] { return done; });
    } else if (!over.wait_for(lock, qz_base::kWaitBound, [&] { return done; })) {
      ADD_FAILURE() << "waited " << qz_base::kWaitBound.count() << " s for the viewer's run to end; saw it still running";
    }
    readiness::renderer_ready(true);
  });
  ClientOptions options;
  options.seconds = 2;
  const ViewerRun run =
      run_viewer("127.0.0.1:" + std::to_string(banner->port), qz_base::to_hex(banner->fingerprint), options, false,
                 false);
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  over.notify_all();
  renderer.join();
  EXPECT_FALSE(run.error) << *run.error << "\n" << host.all();
  EXPECT_GT(run.pictures, 0u) << host.all();
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0) << host.all();
  EXPECT_EQ(host.all().find("treating as a probe"), std::string::npos) << host.all();
}

TEST(ClientSession, ARendererThatAnswersLateLeavesTheHostsTwoSecondsToTheSession) {
  served_with_a_late_renderer(std::chrono::milliseconds(1800));
}

TEST(ClientSession, ARendererThatNeverAnswersLeavesTheHostsTwoSecondsToTheSession) {
  served_with_a_late_renderer(std::nullopt);
}

TEST(ClientSession, AClosedWindowEndsTheSessionBeforeItDials) {
  LoopbackHost host({});
  const ViewerRun run = run_viewer(host.address(), host.fingerprint_hex(), {}, true);
  EXPECT_FALSE(run.error) << *run.error;
  EXPECT_FALSE(run.label);
  EXPECT_EQ(run.pictures, 0u);
}

// A host that closes with a failure code after its pictures ends the session as that failure,
// with the host's reason. Code 77 (no desktop to show) outside a desktop-recovery window is the
// unavailable desktop itself, not a lost connection, and is labelled as such.
TEST(ClientSession, HostFailureClosesEndTheSessionAsFailures) {
  const std::string failed = "Connection failed \u2014 check host status and try again";
  struct Case {
    std::uint64_t code;
    const char* meaning;
    std::string label;
    bool desktop_unavailable;
  };
  for (const Case& c : {Case{1, "capture unavailable", failed, false}, Case{2, "session limits reached", failed, false},
                        Case{3, "authorization refused", failed, false},
                        Case{77, "desktop unavailable",
                             "Host desktop unavailable (refused by test) \u2014 sign in to a desktop session on the "
                             "host, then reconnect",
                             true}}) {
    SCOPED_TRACE(c.code);
    LoopbackHost host({.frames = 5, .close_code = c.code, .close_reason = "refused by test"});
    const ViewerRun run = run_viewer(host.address(), host.fingerprint_hex());
    host.wait();
    ASSERT_TRUE(run.error);
    EXPECT_NE(run.error->find(std::string("code ") + std::to_string(c.code) + " (" + c.meaning + ")"), std::string::npos)
        << *run.error;
    EXPECT_NE(run.error->find("refused by test"), std::string::npos) << "the host's reason: " << *run.error;
    EXPECT_EQ(run.error->find("connection lost"), std::string::npos) << *run.error;
    EXPECT_EQ(run.error->find("the Windows host desktop is unavailable") != std::string::npos, c.desktop_unavailable)
        << *run.error;
    ASSERT_TRUE(run.label);
    EXPECT_EQ(*run.label, c.label);
  }
}

TEST(ClientSession, AHostWithAnotherCertificateIsRefused) {
  LoopbackHost host({.frames = 5});
  const ViewerRun run = run_viewer(host.address(), qz_net::Identity::generate().fingerprint_hex());
  ASSERT_TRUE(run.error);
  EXPECT_NE(run.error->find("direct connection failed"), std::string::npos) << *run.error;
  EXPECT_NE(run.error->find("certificate fingerprint mismatch"), std::string::npos) << *run.error;
  // A pinned certificate that does not match is a refused secure handshake, not a lost path: the
  // person is told to reconnect on purpose, and no relay route is tried in its place.
  EXPECT_EQ(*run.label, "Secure connection rejected \u2014 reconnect explicitly");
  EXPECT_EQ(run.pictures, 0u);
}

TEST(ClientSession, CaptureEpochIsAcknowledgedAfterItsFirstShownPicture) {
  LoopbackHost host({.frames = 40, .epoch_mode = true});
  const ViewerRun run = run_viewer(host.address(), host.fingerprint_hex());
  const auto report = host.wait();
  EXPECT_FALSE(run.error) << *run.error;
  EXPECT_GT(run.pictures, 0u);
  EXPECT_EQ(report.epoch_acks, 1u);
}

TEST(ClientSession, BitrateRecoversAfterSimulatedLoss) {
  LoopbackHost host({.width = 640, .height = 480, .fps = 60, .frames = 180, .parity_pct = 10});
  ClientOptions options;
  options.drop = 0.1;
  options.burst = 3;
  const ViewerRun run = run_viewer(host.address(), host.fingerprint_hex(), options);
  const auto report = host.wait();
  EXPECT_FALSE(run.error) << *run.error;
  EXPECT_GT(report.backoffs, 0u);
  EXPECT_TRUE(report.recovered_after_backoff) << "start " << report.start_bps << " lowest " << report.lowest_bps
                                              << " final " << report.final_bps;
}

// The program: its progress lines, the summary and the four shutdown lines in order.
TEST(ClientProgram, RunsForSecondsAndShutsDownInFourStages) {
  LoopbackHost host({});
  const std::string command = std::string(QZ_CLIENT_BIN) + " --connect " + host.address() + " --fp " +
                              host.fingerprint_hex() + " --seconds 2 --no-audio --drop 0.1 --burst 3 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) output.append(buf.data(), n);
  const int status = ::pclose(pipe);
  host.wait();
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  for (const char* line : {"connected in", "decode formats announced: [(H264, Yuv420_8)", "remote display: 320x240 pixels",
                           "=== client summary ===", "packets: seen ", "assembler: delivered "}) {
    EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
  }
  std::size_t at = 0;
  for (int stage = 1; stage <= 4; ++stage) {
    const auto found = output.find("stage=" + std::to_string(stage), at);
    ASSERT_NE(found, std::string::npos) << stage << "\n" << output;
    at = found;
  }
}

TEST(ClientProgram, UsageErrorsExitWithStatusOne) {
  const std::string command = std::string(QZ_CLIENT_BIN) + " --connect 127.0.0.1:9 --fp abc 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) output.append(buf.data(), n);
  const int status = ::pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(output.rfind("Error: usage: qz-client --host <name>", 0), 0u) << output;
  EXPECT_EQ(output.find("linux_viewer_shutdown"), std::string::npos) << output;
}

// A start-up that fails before any window runs ends the program with its error at once, while
// the network thread is still looking a named host up in a directory that never answers (a
// loopback port held by a socket that reads nothing, so no refusal comes back either).
TEST(ClientProgram, StartUpFailureEndsAtOnceWhileTheLookupRunsOn) {
  struct Socket {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ~Socket() {
      if (fd >= 0) ::close(fd);
    }
  } held;
  const int silent = held.fd;
  ASSERT_GE(silent, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&at), &len), 0);
  const std::string directory = "127.0.0.1:" + std::to_string(ntohs(at.sin_port));
  qz_test::TempDir dir("qz-client-startup-failure");
  const auto taken = dir.path() / "taken.jsonl";
  std::ofstream(taken) << "";
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    const char* error;
  };
  const Case cases[] = {
      {"the window cannot start", {}, "Error: window system unavailable: "},
      {"the statistics log cannot be made", {"--stats-log", taken.string()}, "Error: create stats log "},
  };
  // Well inside the lookup's own time limit, and wide enough for a loaded or sanitized start.
  constexpr auto kBound = std::chrono::seconds(10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"--host",      "desk", "--signal", directory, "--signal-fp", std::string(64, 'a'),
                                  "--no-audio"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // A display is named, but the window system the window would use does not exist; no bus
    // for the tray either.
    qz_test::HostProcess client(args,
                                {{"DISPLAY", ":97"},
                                 {"WAYLAND_DISPLAY", "\x01unset"},
                                 {"SDL_VIDEODRIVER", "qz-no-such-driver"},
                                 {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string()},
                                 {"XDG_RUNTIME_DIR", dir.path().string()}},
                                QZ_CLIENT_BIN);
    const auto error = client.line_within("E Error: ", kBound);
    ASSERT_TRUE(error) << "waited " << kBound.count() << " s for qz-client to end with \"" << c.error
                       << "\"; it printed:\n"
                       << client.all();
    EXPECT_EQ(("Error: " + *error).rfind(c.error, 0), 0u) << client.all();
    EXPECT_EQ(client.wait(), 1) << client.all();
    EXPECT_EQ(client.all().find("linux_viewer_shutdown"), std::string::npos)
        << "start-up ended before a window ran: no shutdown stages\n"
        << client.all();
  }
}

}  // namespace
