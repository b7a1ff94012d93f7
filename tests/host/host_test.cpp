// qz-host as a program: exit statuses and messages, start-up, the control records a loopback
// viewer receives, refused viewers with their close codes, and the end on SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <iostream>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/bounded_wait.hpp"
#include "base/runtime.hpp"
#include "proto/cursor.hpp"
#include "stream/private_files.hpp"
#include "tests/fakes/approval_launcher.hpp"
#include "tests/harness/spare_port.hpp"
#include "tests/harness/xvfb.hpp"
#include "tests/host/first_picture.hpp"
#include "tests/host/host_process.hpp"
#include "tests/host/viewer_client.hpp"

namespace {

using qz_test::HostProcess;
namespace asio = boost::asio;
namespace control = qz_proto::control;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(HostProgram, ArgumentListsAgainstExitStatusAndMessage) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string err;  // a line of standard error
  };
  // A shared folder reached through a link.
  qz_test::TempDir folders("qz-file-root");
  std::filesystem::create_directory(folders.path() / "real");
  std::filesystem::create_directory_symlink(folders.path() / "real", folders.path() / "link");
  const std::string through_link = (folders.path() / "link").string();
  const Case cases[] = {
      {{}, {}, 2,
       "qz-host (linux): nothing to do. Pass --capture for the real screen or --width/--height for the synthetic test "
       "source. See mac's usage block; flags are the same."},
      {{"--port", "70000"}, {}, 1, "Error: number too large to fit in target type"},
      {{"--fps", "-1"}, {}, 1, "Error: invalid digit found in string"},
      {{"--width"}, {}, 1, "Error: missing value"},
      {{"--linux-session-host", "--port", "7000"}, {}, 1,
       "Error: Linux persistent service roles require exactly one argument"},
      {{"--linux-session-host"}, {{"DISPLAY", ""}}, 1, "Error: persistent Linux host requires a network-only environment"},
      {{"--lab-loopback"}, {}, 1, "Error: lab modes are currently supported only by the macOS host"},
      {{"--lab-loopback", "--capture"}, {}, 1, "Error: --capture is not allowed in lab mode"},
      {{"--chroma", "422"}, {}, 1,
       "Error: the Linux NVENC host does not encode 4:2:2; use --chroma 420, 420-10, 444, or 444-10"},
      {{"--require-local-approval", "--port", "0"}, {}, 1, "Error: --require-local-approval requires a managed Team host"},
      {{"--kick-on-owner-disconnect", "--port", "0"}, {}, 1,
       "Error: --kick-on-owner-disconnect requires a managed Team host"},
      {{"--support-host-stdin", "--support-host-stdin"}, {}, 1, "Error: invalid support host role"},
      {{"--linux-session-worker"}, {}, 1, "Error: missing assigned Linux route"},
      {{"--managed-host-capabilities", "--capture"}, {}, 1, "Error: --managed-host-capabilities must be the only argument"},
      {{"--login", "--port", "0"}, {}, 1,
       "Error: --login 에는 --signal wss://directory.quenzel.net 이 필요합니다"},
      // Picture sizes no encoder can take are refused before the host binds or prints a banner.
      {{"--width", "0", "--port", "0"}, {}, 1, "Error: --width 0: the host takes picture sides of 1 to 16384 pixels"},
      {{"--mbps", "0", "--port", "0"}, {}, 1,
       "Error: --mbps 0: the host takes at least 1 Mbit/s (its encoder and sender cannot start from 0)"},
      {{"--mbps", "1000", "--port", "0"}, {}, 1,
       "Error: --mbps 1000: the host takes at most 600 Mbit/s (its sender estimates from a tenth of it up to 60 Mbit/s)"},
      {{"--width", "4294967295", "--port", "0"}, {}, 1,
       "Error: --width 4294967295: the host takes picture sides of 1 to 16384 pixels"},
      {{"--height", "8", "--port", "0"}, {}, 1,
       "Error: --height 8: the software encoder cannot take it (picture 1280x8 is smaller than 16x16)"},
      {{"--width", "16384", "--port", "0", "--encoder", "sw"}, {}, 1,
       "Error: --width 16384: the software encoder cannot take it (picture 16384x720 is larger than 3840x2160)"},
      // The shared folder is checked once at start, before anything is captured or bound.
      {{"--file-root", "/tmp", "--port", "0"}, {}, 1, "Error: file sharing requires a real desktop capture session"},
      {{"--capture", "--virtual-displays", "--no-input", "--file-root", "/tmp", "--port", "0"}, {}, 1,
       "Error: file sharing requires a real desktop capture session"},
      {{"--capture", "--file-root", "shared", "--port", "0"}, {}, 1,
       "Error: --file-root requires an absolute shared-folder path"},
      {{"--capture", "--file-root", "/", "--port", "0"}, {}, 1, "Error: a filesystem root cannot be shared"},
      {{"--capture", "--file-root", through_link, "--port", "0"}, {}, 1, "Error: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    auto env = c.env;
    if (!env.count("DISPLAY")) env["DISPLAY"] = "\x01unset";
    HostProcess host(c.args, env);
    const std::string label = c.args.empty() ? "(none)" : c.args.front();
    EXPECT_EQ(host.wait(), c.status) << label << "\n" << host.all();
    EXPECT_EQ(host.line("E ").value_or("(nothing)"), c.err) << label;
    EXPECT_EQ(host.line("E "), std::nullopt) << label << ": one line only";
    EXPECT_EQ(host.all().find("qz-host listening"), std::string::npos) << label << ": no banner";
  }
}

// With no arguments the host takes host.conf's settings, its file-root last: checked as one
// given on the command line.
TEST(HostProgram, AFileRootFromHostConfIsCheckedLikeAnArgument) {
  struct C {
    std::string conf;
    std::string err;
  };
  const std::vector<C> cases = {
      {"port = 0\nfile-root = /tmp\n", "Error: file sharing requires a real desktop capture session"},
      {"file-root = shared\ncapture =\nport = 0\n", "Error: --file-root requires an absolute shared-folder path"},
      {"capture =\nfile-root = /\nport = 0\n", "Error: a filesystem root cannot be shared"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf);
    qz_test::TempDir profile("qz-host-conf");
    std::filesystem::create_directories(profile.path() / "config");
    std::ofstream(profile.path() / "config/host.conf") << c.conf;
    HostProcess host({}, {{"QUENZEL_PROFILE_DIR", profile.path().string()}, {"DISPLAY", "\x01unset"}});
    EXPECT_EQ(host.wait(), 1) << host.all();
    EXPECT_EQ(host.line("E ").value_or("(nothing)"), c.err) << host.all();
  }
}

struct Running {
  std::unique_ptr<HostProcess> host;
  qz_test::Banner banner;
};

Running start_host(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  Running r;
  r.host = std::make_unique<HostProcess>(args, env);
  auto listening = r.host->line("O qz-host listening on ");
  auto fp = r.host->line("O fingerprint: ");
  if (!listening || !fp) throw std::runtime_error("qz-host did not start:\n" + r.host->all());
  r.banner = qz_test::parse_banner("qz-host listening on " + *listening, *fp);
  return r;
}

// Runs `body` on a fresh runtime until it finishes.
template <class T>
T on_runtime(asio::awaitable<T> body) {
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-viewer", .workers = 2});
  T out = rt.block_on(std::move(body));
  rt.shutdown(std::chrono::seconds(5));
  return out;
}

struct ControlView {
  control::HostGeometry geometry;
  std::string identity;
  std::size_t first_stats_len = 0;
  std::size_t later_stats_len = 0;
  std::vector<std::uint8_t> input_records;
  qz_net::quic::ConnectionError closed{qz_net::quic::CloseKind::LocallyClosed, 0, ""};
};

asio::awaitable<ControlView> watch_control(qz_test::Banner banner) {
  ControlView view;
  auto v = co_await qz_test::connect_viewer(banner);
  auto [send, recv] = co_await v.connection.open_bi();
  const std::vector<std::uint8_t> control_tag(1, 1);
  co_await send.write_all(control_tag);
  auto g = co_await qz_test::read_host_record(recv);
  view.geometry = control::HostGeometry::parse(g).value();
  auto id = co_await qz_test::read_host_record(recv);
  view.identity.assign(id.begin() + 4, id.end());
  // The first statistics come in the legacy form; after the feature flag, in the full one.
  auto stats = co_await qz_test::read_host_record(recv);
  view.first_stats_len = stats.size();
  std::vector<control::ControlMsg> hello;
  hello.emplace_back(control::Capabilities{4});
  hello.emplace_back(control::ViewerName{"Test Viewer"});
  const auto hello_batch = qz_test::control_batch(hello);
  co_await send.write_all(hello_batch);
  for (int i = 0; i < 3 && view.later_stats_len != 48; ++i) {
    stats = co_await qz_test::read_host_record(recv);
    view.later_stats_len = stats.size();
  }
  // An input stream: no injector here, so one input-state record of 0 and the end.
  auto [isend, irecv] = co_await v.connection.open_bi();
  const std::vector<std::uint8_t> input_tag(1, 2);
  co_await isend.write_all(input_tag);
  view.input_records = co_await irecv.read_to_end(1024);
  // An unknown tag is reported and ignored.
  auto [usend, urecv] = co_await v.connection.open_bi();
  const std::vector<std::uint8_t> unknown_tag(1, 4);
  co_await usend.write_all(unknown_tag);
  v.connection.close(0, "done");
  v.endpoint.close(0, "done");
  co_return view;
}

TEST(HostProgram, ServesTheControlRecordsAndEndsOnSigterm) {
  auto r = start_host({"--width", "1280", "--height", "720", "--port", "0", "--encoder", "sw"});
  const auto file = r.host->data_dir() / ("session-" + std::to_string(r.banner.port) + ".json");
  const std::string text = read_file(file);
  EXPECT_NE(text.find("\"port\": " + std::to_string(r.banner.port) + ","), std::string::npos) << text;
  EXPECT_NE(text.find("\"source\": \"synthetic\""), std::string::npos);
  EXPECT_NE(text.find("\"pid\": " + std::to_string(r.host->pid()) + "\n"), std::string::npos);

  ControlView view;
  try {
    view = on_runtime(watch_control(r.banner));
  } catch (const std::exception& e) {
    FAIL() << e.what() << "\n" << r.host->all();
  }
  EXPECT_EQ(view.geometry.width_px, 1280u);
  EXPECT_EQ(view.geometry.height_px, 720u);
  EXPECT_EQ(view.first_stats_len, control::HostLinkStats::kLegacyLen);
  EXPECT_EQ(view.later_stats_len, control::HostLinkStats::kFullLen);
  std::vector<std::uint8_t> expected;
  qz_proto::cursor::encode(qz_proto::cursor::Mode{0}, expected);
  EXPECT_EQ(view.input_records, expected);
  EXPECT_TRUE(r.host->line("O client connected: 127.0.0.1:"));
  EXPECT_TRUE(r.host->line("O viewer display name (unverified): Test Viewer"));
  EXPECT_TRUE(r.host->line("E unknown stream tag 4, ignoring"));
  EXPECT_TRUE(r.host->line("O waiting for next client"));

  r.host->signal(SIGTERM);
  EXPECT_EQ(r.host->wait(), 0) << r.host->all();
  // The session file names a running host: it goes with the host.
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(r.host->data_dir() / "capture.lock"));
}

// SIGTERM and SIGINT each remove the host's session file. A host killed outright leaves its
// file; the next host's start clears it (its process is gone, or its number now names another
// program or another user's process) and leaves a live host's alone.
TEST(HostProgram, NoSessionFileOutlivesItsHost) {
  const std::vector<std::string> args = {"--width", "64", "--height", "64", "--port", "0", "--encoder", "sw"};
  const auto session_file_in = [](const std::filesystem::path& dir, const Running& r) {
    return dir / ("session-" + std::to_string(r.banner.port) + ".json");
  };
  const auto session_file = [&](const Running& r) { return session_file_in(r.host->data_dir(), r); };
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    auto r = start_host(args);
    const auto file = session_file(r);
    ASSERT_TRUE(std::filesystem::exists(file)) << r.host->all();
    r.host->signal(sig);
    EXPECT_EQ(r.host->wait(), 0) << r.host->all();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file))) << r.host->all();
  }
  auto live = start_host(args);
  const std::map<std::string, std::string> same_home = {
      {"HOME", live.host->home().string()},
      {"XDG_DATA_HOME", (live.host->home() / "data").string()},
      {"XDG_CONFIG_HOME", (live.host->home() / "config").string()}};
  // Hosts started with the live one's places write beside its file.
  const auto dir = live.host->data_dir();
  // The killed host names a port below the kernel's range for port 0: one it let go of could
  // otherwise be handed to the next host, whose own file would then stand under the killed one's
  // name.
  const std::uint16_t killed_port = qz_test::spare_udp_port();
  ASSERT_NE(killed_port, 0) << "no spare UDP port below the kernel's range for port 0";
  auto killed_args = args;
  killed_args[5] = std::to_string(killed_port);
  auto killed = start_host(killed_args, same_home);
  const auto killed_file = session_file_in(dir, killed);
  killed.host->signal(SIGKILL);
  EXPECT_EQ(killed.host->wait(), 128 + SIGKILL);
  ASSERT_TRUE(std::filesystem::exists(killed_file));
  // Files of hosts killed outright whose numbers other processes took since: another program of
  // this user, another user's process. Neither names a host.
  const auto plant = [&](std::uint16_t port, pid_t pid) {
    const auto file = dir / ("session-" + std::to_string(port) + ".json");
    std::ofstream(file) << "{\n  \"port\": " << port << ",\n  \"pid\": " << pid << "\n}\n";
    return file;
  };
  qz_test::Child other_program = qz_test::Child::spawn({"/bin/sleep", "600"});
  std::vector<std::filesystem::path> reused{plant(1, other_program.pid())};
  std::optional<qz_test::Child> other_user;
  if (::geteuid() == 0) {
    other_user.emplace(qz_test::Child::spawn(
        {"setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", "/bin/sleep", "600"}));
    reused.push_back(plant(2, other_user->pid()));
  }
  auto next = start_host(args, same_home);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(killed_file)))
      << "the file of host " << killed.host->pid() << ", killed outright, still stands after the next host ("
      << next.host->pid() << ") started: " << read_file(killed_file) << "\n"
      << next.host->all();
  for (const auto& file : reused) EXPECT_FALSE(std::filesystem::exists(file)) << file << next.host->all();
  EXPECT_TRUE(std::filesystem::exists(session_file(live)));
  EXPECT_TRUE(std::filesystem::exists(session_file_in(dir, next)));
  for (auto* r : {&live, &next}) {
    r->host->signal(SIGTERM);
    EXPECT_EQ(r->host->wait(), 0) << r->host->all();
  }
  EXPECT_FALSE(std::filesystem::exists(session_file(live)));
}

asio::awaitable<qz_net::quic::ConnectionError> refused_viewer(qz_test::Banner banner, std::optional<std::uint8_t> tag,
                                                                std::optional<uid_t> socket_owner = std::nullopt) {
  auto v = co_await qz_test::connect_viewer(banner, socket_owner);
  std::optional<qz_net::quic::BiStream> stream;
  if (tag) {
    stream = co_await v.connection.open_bi();
    const std::vector<std::uint8_t> first_tag(1, *tag);
    co_await stream->first.write_all(first_tag);
  }
  auto why = co_await v.connection.closed();
  v.endpoint.close(0, "done");
  co_return why;
}

TEST(HostProgram, RefusedViewersGetTheirCloseCodes) {
  auto r = start_host({"--width", "640", "--height", "360", "--port", "0", "--encoder", "sw"});
  struct Case {
    std::optional<std::uint8_t> tag;
    std::uint64_t code;
    std::string reason;
  };
  const Case cases[] = {
      {std::nullopt, 0, "no streams"},
      {5, 0, "independent recovery unsupported"},
  };
  for (const auto& c : cases) {
    const auto why = on_runtime(refused_viewer(r.banner, c.tag));
    EXPECT_EQ(why.kind(), qz_net::quic::CloseKind::ApplicationClosed) << c.reason;
    EXPECT_EQ(why.code(), c.code);
    EXPECT_EQ(why.reason(), c.reason);
  }
  EXPECT_TRUE(r.host->line("O client opened no stream before admission timeout; treating as a probe"));
  EXPECT_TRUE(r.host->line("E independent recovery rejected: unsupported on Linux host"));
  r.host->signal(SIGTERM);
  EXPECT_EQ(r.host->wait(), 0);
}

TEST(HostProgram, RealDesktopRefusesAnotherUsersViewerTheLocalUserDeniesAndReleasesItsLock) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  if (::geteuid() != 0) GTEST_SKIP() << "a socket of another user needs root";
  qz_test::Xvfb x("640x480x24");
  auto r = start_host({"--capture", "--port", "0", "--encoder", "sw"}, {{"DISPLAY", x.display()}});
  EXPECT_TRUE(r.host->line("O capturing display 0: 640x480 [session lock held]")) << r.host->all();
  const auto lock = r.host->data_dir() / "capture.lock";
  EXPECT_EQ(read_file(lock), std::to_string(r.host->pid()));  // the id alone, no line feed
  // Another user's viewer on this machine is no more this user's than a remote one: it waits for
  // the person at the desktop, who refuses it here.
  auto viewer = std::async(std::launch::async, [&] { return on_runtime(refused_viewer(r.banner, std::uint8_t{1}, uid_t{65534})); });
  const auto dir = r.host->data_dir() / "approval-actions";
  const auto pid = static_cast<std::uint32_t>(r.host->pid());
  std::optional<qz_test::approval::Snapshot> s;
  qz_base::poll_bounded(
      "a pending approval in the status file",
      [&] { return (s = qz_test::approval::read_status(dir, pid)) && !s->pending.empty(); },
      [&] { return std::string(s ? "none pending" : "no status file"); });
  qz_test::approval::write_decision(dir, *s, {.approve = false, .ids = {s->pending[0].id},
                                              .issued_ms = qz_stream::host_actions::now_ms()});
  const auto why = qz_base::or_end_program([&] { return qz_base::get_bounded(viewer, "the refused viewer's close"); });
  EXPECT_EQ(why.code(), 3u);
  EXPECT_EQ(why.reason(), "host denied local approval");
  EXPECT_TRUE(r.host->line("E viewer 127.0.0.1:")) << r.host->all();
  r.host->signal(SIGTERM);
  EXPECT_EQ(r.host->wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(lock));
  EXPECT_FALSE(std::filesystem::exists(dir / fmt::format("status-{}.json", pid))) << "the gate removes its status file";
}

// A capturing host whose approval folder cannot be used ends with the reason and status 1
// before it captures or publishes anything (it used to crash without a line).
TEST(HostProgram, AnUnusableApprovalFolderEndsACapturingHost) {
  struct C {
    const char* what;
    std::function<void(const std::filesystem::path&)> plant;
    std::string error;
    bool foreign;
  };
  const std::vector<C> cases = {
      {"a plain file", [](const std::filesystem::path& p) { std::ofstream(p) << "x"; },
       "Error: start the local approval gate: unsafe runtime directory", false},
      {"another user's folder",
       [](const std::filesystem::path& p) {
         std::filesystem::create_directory(p);
         ::chmod(p.c_str(), 0700);
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       "Error: start the local approval gate: runtime directory is not private and owned", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.foreign && ::geteuid() != 0) {
      std::cerr << "skipped without root: " << c.what << "\n";
      continue;
    }
    qz_test::TempDir root("qz-approval-dir");
    const auto runtime = root.path() / "runtime";
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    c.plant(runtime / "approval-actions");
    // No display: the host must end before it would try one.
    HostProcess host({"--capture", "--port", "0", "--encoder", "sw"},
                     {{"QUENZEL_PROFILE_DIR", root.path().string()}, {"DISPLAY", ":999"}});
    EXPECT_EQ(host.wait(), 1) << host.all();
    // (Before it, the owner's host without a Downloads configuration says it shares no folder.)
    EXPECT_EQ("Error: " + host.line("E Error: ").value_or("(nothing)"), c.error) << host.all();
    EXPECT_EQ(host.line("O qz-host listening on "), std::nullopt) << host.all();
    EXPECT_FALSE(std::filesystem::exists(host.data_dir() / "capture.lock"));
  }
}

// Without a logind inhibitor (here its program cannot run, in a mount namespace of the test's
// own) the host says that nothing stops a suspend and serves its viewers all the same.
// The machine is held awake only while its screen is shared, so the host captures a private X
// server's screen here.
TEST(HostProgram, StayAwakeWithoutAnInhibitorWarnsAndServes) {
  if (::geteuid() != 0) GTEST_SKIP() << "hiding the inhibitor needs a mount namespace (root)";
  if (!qz_test::find_program("unshare")) GTEST_SKIP() << "unshare is not installed (package util-linux)";
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  qz_test::Xvfb x("640x360x24");
  HostProcess host({"--mount", "--propagation", "private", "/bin/sh", "-c",
                    "mount --bind /dev/null /usr/bin/systemd-inhibit && exec \"$0\" \"$@\"", QZ_HOST_BIN,
                    "--capture", "--encoder", "sw", "--port", "0", "--no-audio", "--stay-awake"},
                   {{"DISPLAY", x.display()}, {"WAYLAND_DISPLAY", "\x01unset"}}, "/usr/bin/unshare");
  const auto banner = qz_test::read_banner(host);
  ASSERT_TRUE(banner) << host.all();
  EXPECT_EQ(host.line_within("E stay-awake: ", std::chrono::seconds(60)),
            "could not take a logind inhibitor, so nothing is stopping a suspend; the "
            "screen is still kept from blanking")
      << host.all();
  const auto got = on_runtime(qz_test::first_picture(*banner));
  EXPECT_EQ(got.width, 640u);
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0) << host.all();
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The host session directory and the session file: a planted link is replaced, never written
// through; the file's mode is 0644 whatever the umask; the directory (it holds the private key)
// is a private directory of this user; an unusable profile override is reported once, and the
// host says that its identity is temporary.
TEST(HostProgram, SessionDirectoryAndFileAreWrittenSafely) {
  // Named before the start, so that a case can plant a file under the name the host's session
  // file will take; every case's host binds it in turn.
  const std::uint16_t port = qz_test::spare_udp_port();
  ASSERT_NE(port, 0) << "no spare UDP port below the kernel's range for port 0";
  const std::string session = "session-" + std::to_string(port) + ".json";
  struct Case {
    std::string name;
    // Prepares the profile root (QUENZEL_PROFILE_DIR, when the case sets it) before the start.
    std::function<void(const std::filesystem::path& root)> plant;
    std::optional<std::string> profile_dir;  // the variable's value; none: a root of the test
    int status;                              // 0: the host runs and is stopped by the test
    std::vector<std::string> err;            // lines of standard error, in this order
    std::function<void(const std::filesystem::path& root)> check;
    bool foreign = false;                    // needs root
  };
  const auto runtime = [](const std::filesystem::path& root) { return root / "runtime"; };
  const Case cases[] = {
      {"a link planted at the session file",
       [&](const auto& root) {
         std::filesystem::create_directories(runtime(root));
         ::chmod(runtime(root).c_str(), 0700);
         std::ofstream(root / "victim") << "precious\n";
         std::filesystem::create_symlink(root / "victim", runtime(root) / session);
       },
       std::nullopt, 0, {},
       [&](const auto& root) {
         EXPECT_EQ(read_file(root / "victim"), "precious\n");
         EXPECT_FALSE(std::filesystem::is_symlink(runtime(root) / session));
         EXPECT_NE(read_file(runtime(root) / session).find("\"port\": " + std::to_string(port) + ","), std::string::npos);
         EXPECT_EQ(mode_of(runtime(root) / session), 0644u);
         // No temporary is left beside it.
         std::size_t entries = 0;
         for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(runtime(root))) ++entries;
         EXPECT_EQ(entries, 2u) << "the session file and the identity";
       }},
      {"a directory anyone may write",
       [&](const auto& root) {
         std::filesystem::create_directories(runtime(root));
         ::chmod(runtime(root).c_str(), 0777);
       },
       std::nullopt, 0, {"host session directory {runtime} had mode 0777; set to 0700, since it holds the host's private key"},
       [&](const auto& root) {
         EXPECT_EQ(mode_of(runtime(root)), 0700u);
         EXPECT_EQ(mode_of(runtime(root) / "host-identity.pem"), 0600u);
         EXPECT_EQ(mode_of(runtime(root) / session), 0644u);
       }},
      {"a directory that is a link",
       [&](const auto& root) {
         std::filesystem::create_directories(root / "elsewhere");
         std::filesystem::create_directory_symlink(root / "elsewhere", runtime(root));
       },
       std::nullopt, 1, {"Error: host session directory {runtime} is a symlink"},
       [&](const auto& root) { EXPECT_TRUE(std::filesystem::is_empty(root / "elsewhere")); }},
      {"another user's directory",
       [&](const auto& root) {
         std::filesystem::create_directories(runtime(root));
         ASSERT_EQ(::chown(runtime(root).c_str(), 65534, 65534), 0);
       },
       std::nullopt, 1, {"Error: host session directory {runtime} is owned by another user"},
       [&](const auto& root) { EXPECT_TRUE(std::filesystem::is_empty(runtime(root))); }, true},
      {"an empty profile override", nullptr, "", 0,
       {"QUENZEL_PROFILE_DIR must not be empty",
        "host identity is temporary: there is no host session directory, so the fingerprint changes at every start"},
       nullptr},
      {"a relative profile override", nullptr, "profiles/test", 0,
       {"QUENZEL_PROFILE_DIR must be an absolute path, got profiles/test",
        "host identity is temporary: there is no host session directory, so the fingerprint changes at every start"},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.foreign && ::geteuid() != 0) {
      std::cerr << "skipped without root: " << c.name << "\n";
      continue;
    }
    qz_test::TempDir root("qz-session-dir");
    if (c.plant) c.plant(root.path());
    std::map<std::string, std::string> env{{"QUENZEL_PROFILE_DIR", c.profile_dir.value_or(root.path().string())}};
    // A umask that would leave every file writable by anyone.
    const mode_t before = ::umask(0);
    HostProcess host({"--width", "640", "--height", "360", "--port", std::to_string(port), "--encoder", "sw"}, env);
    ::umask(before);
    if (c.status == 0) {
      EXPECT_TRUE(host.line("O qz-host listening on ")) << host.all();
      // While the host runs: its session file goes with it.
      if (c.check) c.check(root.path());
      host.signal(SIGTERM);
    }
    EXPECT_EQ(host.wait(), c.status) << host.all();
    const std::string all = host.all();
    for (std::string line : c.err) {
      if (auto at = line.find("{runtime}"); at != std::string::npos) line.replace(at, 9, runtime(root.path()).string());
      EXPECT_TRUE(host.line("E " + line)) << line << "\n" << all;
      // Once, not at every use of the directory.
      EXPECT_EQ(all.find(line, all.find(line) + 1), std::string::npos) << line << "\n" << all;
    }
    if (c.check && c.status != 0) c.check(root.path());
  }
}

// With DISPLAY set the host tries X11 first and the portal after it; when both fail, the host's
// line and the viewer's notice name both reasons, the X server's first (here no server on :999,
// and no portal on the test's session bus).
TEST(HostProgram, CaptureThatCannotStartTellsViewersWhy) {
  auto r = start_host({"--capture", "--port", "0"}, {{"DISPLAY", ":999"}});
  const auto line = r.host->line("E cannot start capture (");
  ASSERT_TRUE(line) << r.host->all();
  const std::string x11_reason = "X11 capture failed (connect to X server ($DISPLAY)";
  const std::string portal = ") and so did the portal: ";
  EXPECT_EQ(line->rfind(x11_reason, 0), 0u) << *line;
  EXPECT_NE(line->find(portal), std::string::npos) << *line;
  const auto why = on_runtime(refused_viewer(r.banner, std::nullopt));
  EXPECT_EQ(why.code(), 1u);
  const std::string notice = "호스트가 화면을 잡지 못하고 있습니다: ";
  EXPECT_EQ(why.reason().rfind(notice + x11_reason, 0), 0u) << why.reason();
  EXPECT_NE(why.reason().find(portal), std::string::npos) << why.reason();
  r.host->signal(SIGTERM);
  EXPECT_EQ(r.host->wait(), 0);
}

}  // namespace
