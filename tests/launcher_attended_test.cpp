// The launcher's attended control client against the persistent service's end of the socket:
// a scripted service (for the exchange's edge cases and the live window's ends) and the real
// attended server with recorded windows, both over `attended.sock` in an enrolled desktop's
// control directory, the trust checks running for real on root-owned fixtures as the enrolled
// user. Last, the support page on a computer with the service installed, through the server.
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>

#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "host/support/attended_server.hpp"
#include "launcher/support/attended.hpp"
#include "launcher/support/attended_client.hpp"
#include "launcher/support/page_state.hpp"
#include "launcher/support/page_text.hpp"
#include "launcher/support/tests/fake_services.hpp"
#include "stream/support/attended_frames.hpp"
#include "tests/harness/process.hpp"
#include "tests/support/attended_desktop.hpp"

namespace {

namespace at = qz_stream::linux_service_attended;
namespace rt = qz_stream::support_runtime;
namespace sc = qz_launcher::support;
namespace sv = qz_launcher::support_view;
using qz_test::AttendedDesktop;

constexpr std::uint64_t kNow = 1'700'000'000'000;  // the client's manual clock, in Unix ms
constexpr const char* kId = "123456789012";

void send_frame(int fd, const std::string& json) {
  const auto frame = rt::attended_frame(json);
  (void)!::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
}

// The next frame's body; "eof" when the stream ended.
std::string read_frame(int fd) {
  try {
    const auto body = sc::read_frame_sync(fd);
    return std::string(body.data(), body.data() + body.size());
  } catch (const std::exception&) {
    return "eof";
  }
}

std::string hello(std::uint64_t issued_ms, const std::string& challenge = "c-1") {
  return R"({"challenge":")" + challenge + R"(","issued_ms":)" + std::to_string(issued_ms) + "}";
}
std::string accepted(std::uint64_t generation, const std::string& challenge = "c-1") {
  return R"({"challenge":")" + challenge + R"(","generation":)" + std::to_string(generation) + "}";
}
std::string event(std::uint64_t generation, const rt::SupportEvent& e) {
  return rt::attended_event_json(generation, rt::event_json(e));
}

std::string kind(const rt::SupportEvent& e) {
  static constexpr const char* kNames[] = {"identity", "ready",   "connected",      "active_session",
                                           "stopped",  "failed", "startup_failed", "runtime_failed"};
  return kNames[e.index()];
}

// Every event until the channel ends, by kind.
std::string drain(sc::ClientWindow& w) {
  std::string out;
  while (auto e = w.events().recv_blocking()) out += kind(*e) + ",";
  return out + "end";
}

// One connection served by `script` on a listening attended.sock; what the script logged.
class ScriptedService {
 public:
  using Script = std::function<void(int fd, std::ostringstream& log)>;
  ScriptedService(const AttendedDesktop& desktop, Script script) {
    desktop.make_control_directory();
    const std::string path = desktop.socket_path().string();
    ::unlink(path.c_str());
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 4) != 0) {
      throw std::runtime_error("bind attended.sock");
    }
    ::chmod(path.c_str(), 0600);
    thread_ = std::thread([this, script = std::move(script)] {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      timeval limit{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      script(fd, log_);
      ::close(fd);
    });
  }
  ~ScriptedService() {
    ::shutdown(listen_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listen_);
  }
  // After the client is done: takes no further connection and waits for the script's end.
  std::string log() {
    ::shutdown(listen_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    return log_.str();
  }

 private:
  int listen_ = -1;
  std::thread thread_;
  std::ostringstream log_;
};

class AttendedClient : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "root-owned trust fixtures and the enrolled user's switch need root";
    desktop_.emplace();
  }
  sc::ClientOptions options(qz_base::Clock& clock) const {
    return sc::ClientOptions{desktop_->checks(), qz_stream::configdir::ProfileRoot(), &clock};
  }
  // A host window's launch settings with what the service must never receive.
  static rt::LaunchConfig config() {
    rt::LaunchConfig c;
    c.authority = "https://broker.test";
    c.password = "Ab3dE5gH7k";
    c.public_id = "999999999999";
    c.viewer_token = std::string(64, 'a');
    return c;
  }
  // What the support page hands over.
  static rt::LaunchConfig host_config() {
    rt::LaunchConfig c = config();
    c.public_id.reset();
    c.viewer_token.reset();
    return c;
  }
  std::optional<AttendedDesktop> desktop_;
};

// The exchange up to a live window: each case's Hello and Accepted (empty: none sent), against
// the client's clock at kNow; the outcome is the window's generation or connect's error.
TEST_F(AttendedClient, ExchangeTable) {
  struct Case {
    const char* name;
    std::string hello;  // raw frame body; "" sends nothing (silence)
    std::string accepted;
    std::string outcome;
  };
  // Padded with blanks to exactly 4096 bytes: the challenge comes back in the Activate.
  const std::string full = hello(kNow) + std::string(4096 - hello(kNow).size(), ' ');
  const std::vector<Case> cases = {
      {"fresh", hello(kNow - 1000), accepted(7), "live 7"},
      {"exactly 5000 ms old", hello(kNow - 5000), accepted(7), "live 7"},
      {"5001 ms old", hello(kNow - 5001), "", "stale attended service challenge"},
      {"1 ms ahead", hello(kNow + 1), "", "stale attended service challenge"},
      {"a 4096-byte Hello", full, accepted(3), "live 3"},
      {"generation 0", hello(kNow), accepted(0), "stale attended service response"},
      {"challenge in another case", hello(kNow), accepted(7, "C-1"), "stale attended service response"},
      {"Hello with an extra member", R"({"challenge":"c-1","issued_ms":1,"x":1})", "", "invalid attended frame"},
      {"Hello without issued_ms", R"({"challenge":"c-1"})", "", "invalid attended frame"},
      {"Hello repeating a member", R"({"challenge":"c-1","challenge":"c-2","issued_ms":1})", "",
       "invalid attended frame"},
      {"declared length 4097", "len4097", "", "invalid attended frame size"},
      {"silence", "", "", "Resource temporarily unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string transcript = qz_test::as_user(AttendedDesktop::kUser, [&] {
      desktop_->enter_service(::getpid());
      ScriptedService service(*desktop_, [&](int fd, std::ostringstream& log) {
        if (c.hello.empty()) {
          log << read_frame(fd);  // the client's end, after its 3 s
          return;
        }
        send_frame(fd, c.hello == "len4097" ? hello(kNow) : c.hello);
        const std::string activate = read_frame(fd);
        log << activate;
        if (activate == "eof") return;
        if (c.hello == "len4097") {
          const std::uint8_t head[4] = {0, 0, 0x10, 0x01};
          (void)!::send(fd, head, 4, MSG_NOSIGNAL);
        } else if (!c.accepted.empty()) {
          send_frame(fd, c.accepted);
        }
        (void)read_frame(fd);
      });
      qz_base::ManualClock clock(qz_base::ManualClock::Start{.unix = qz_base::UnixTime(std::chrono::milliseconds(kNow))});
      std::string outcome;
      try {
        auto w = sc::ClientWindow::connect(config(), options(clock));
        outcome = "live " + std::to_string(w->generation());
      } catch (const qz_base::Error& e) {
        outcome = e.message();
      }
      return outcome + "|" + service.log();
    });
    const std::string outcome = transcript.substr(0, transcript.find('|'));
    if (c.name == std::string("silence")) {
      EXPECT_NE(outcome.find(c.outcome), std::string::npos) << transcript;
    } else {
      EXPECT_EQ(outcome, c.outcome) << transcript;
    }
    if (c.outcome.starts_with("live")) {
      // What the service was handed: the host's settings only, never an ID or a sign-in token.
      const std::string log = transcript.substr(transcript.find('|') + 1);
      EXPECT_NE(log.find(R"("issued_ms":1700000000000,"config":{"authority":"https://broker.test","public_id":null,)"
                         R"("password":"Ab3dE5gH7k","require_approval":false,"relay_only":false}})"),
                std::string::npos)
          << log;
      EXPECT_EQ(log.find("viewer_token"), std::string::npos) << log;
    }
  }
}

// Before a Hello is read, the peer and the desktop: each refusal and its text.
TEST_F(AttendedClient, RefusalsBeforeTheExchange) {
  struct Case {
    const char* name;
    std::function<void(const AttendedDesktop&)> arrange;
    bool listen;
    std::string error;
    std::string service_read;  // what a listening service read: nothing when never connected
  };
  const std::vector<Case> cases = {
      {"the peer is not in the service's unit",
       [](const AttendedDesktop& d) { d.enter_service(::getpid(), "/user.slice/user-1000.slice"); }, true,
       "peer is not the installed session service", "eof"},
      {"no service process entry", [](const AttendedDesktop&) {}, true, "No such file or directory (os error 2)", "eof"},
      {"the desktop is locked",
       [](const AttendedDesktop& d) {
         d.enter_service(::getpid());
         d.lock_desktop(true);
       },
       true, "enrolled unlocked GDM X11 desktop required", ""},
      {"no socket",
       [](const AttendedDesktop& d) {
         d.enter_service(::getpid());
         std::filesystem::remove(d.socket_path());
       },
       false, "installed service attended control unavailable; update or restart the service", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string outcome = qz_test::as_user(AttendedDesktop::kUser, [&] {
      c.arrange(*desktop_);
      std::optional<ScriptedService> service;
      if (c.listen) {
        service.emplace(*desktop_, [](int fd, std::ostringstream& log) { log << read_frame(fd); });
      } else {
        desktop_->make_control_directory();
      }
      std::string out;
      try {
        (void)sc::ClientWindow::connect(config(), options(qz_base::default_clock()));
        out = "connected";
      } catch (const qz_base::Error& e) {
        out = e.message();
      }
      // The scripted service heard nothing before the refusal: the connection just ended.
      if (service) out += "|" + service->log();
      return out;
    });
    EXPECT_EQ(outcome, c.error + (c.listen ? "|" + c.service_read : "")) << outcome;
    desktop_->lock_desktop(false);
  }
}

// A live window's ends: what the owner receives, whether it is still active, and what the
// service read after the Accepted.
TEST_F(AttendedClient, LiveWindowTable) {
  struct Case {
    const char* name;
    std::vector<std::string> events;  // sent after the Accepted (generation 7)
    bool half_close;                  // then the service ends its side
    int owner_stops;                  // the owner's stop calls after the first event
    std::string received;
    std::string service_read;
  };
  const std::vector<Case> cases = {
      {"failed then stopped", {event(7, rt::EventReady{kId, 9}), event(7, rt::EventFailed{})}, false, 0,
       "ready,failed,stopped,end", "eof"},
      {"another generation ends it undelivered",
       {event(7, rt::EventReady{kId, 9}), event(8, rt::EventReady{kId, 9})}, false, 0, "ready,stopped,end", "eof"},
      {"a malformed event ends it", {event(7, rt::EventReady{kId, 9}), R"({"generation":7,"event":{"type":"x"}})"},
       false, 0, "ready,stopped,end", "eof"},
      {"the service ends: a later stop writes nothing", {event(7, rt::EventReady{kId, 9})}, true, 1,
       "ready,stopped,end", "eof"},
      {"stop twice writes one Stop", {event(7, rt::EventReady{kId, 9})}, false, 2, "ready,stopped,end",
       R"({"challenge":"c-1","generation":7}|eof)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string transcript = qz_test::as_user(AttendedDesktop::kUser, [&] {
      desktop_->enter_service(::getpid());
      ScriptedService service(*desktop_, [&](int fd, std::ostringstream& log) {
        send_frame(fd, hello(kNow));
        (void)read_frame(fd);
        send_frame(fd, accepted(7));
        for (const auto& e : c.events) send_frame(fd, e);
        if (c.half_close) ::shutdown(fd, SHUT_WR);
        for (std::string s = read_frame(fd);; s = read_frame(fd)) {
          log << s;
          if (s == "eof") break;
          log << "|";
        }
      });
      qz_base::ManualClock clock(qz_base::ManualClock::Start{.unix = qz_base::UnixTime(std::chrono::milliseconds(kNow))});
      std::string out;
      try {
        auto w = sc::ClientWindow::connect(config(), options(clock));
        if (c.owner_stops > 0) {
          const auto first = w->events().recv_blocking();
          out += first ? kind(*first) + "," : "";
          if (c.half_close) {
            // Wait for the reader to see the service's end before stopping.
            const auto next = w->events().recv_blocking();
            out += next ? kind(*next) + "," : "";
          }
          for (int i = 0; i < c.owner_stops; ++i) w->stop();
        }
        out += drain(*w);
        out += w->active()->load() ? " active" : "";
      } catch (const qz_base::Error& e) {
        out = e.message();
      }
      return out + "#" + service.log();
    });
    EXPECT_EQ(transcript, c.received + "#" + c.service_read);
  }
}

// Activations succeed or wait as told; every one and every cancellation is noted.
struct RecordedWindows : at::AttendedWindows {
  boost::asio::awaitable<void> activate(rt::LaunchConfig config, std::uint64_t generation) override {
    std::lock_guard lock(mutex);
    log << "activate:" << generation << (config.public_id || config.viewer_token ? "+id" : "") << " ";
    co_return;
  }
  void cancel(std::uint64_t generation, bool, bool) override {
    std::lock_guard lock(mutex);
    log << "cancel:" << generation << " ";
  }
  std::string take() {
    std::lock_guard lock(mutex);
    std::string out = log.str();
    log.str("");
    return out;
  }
  std::mutex mutex;
  std::ostringstream log;
};

// Waits (generously) until the server has told the windows `want`.
std::string wait_for(RecordedWindows& w, const std::string& want) {
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (seen.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    seen += w.take();
    std::this_thread::yield();
  }
  return seen;
}

struct ServerRun {
  explicit ServerRun(const AttendedDesktop& desktop)
      : runtime(qz_base::Runtime::multi_thread({.name = "attended", .workers = 2})) {
    desktop.enter_service(::getpid());
    auto [tx, rx] = qz_base::unbounded_channel<at::ProtectedAttendedEvent>();
    events = std::move(tx);
    server.emplace(at::Server::start(runtime.handle(), windows, std::move(rx),
                                     at::ServerOptions{desktop.checks(), [] { return ::getpid(); }}));
  }
  qz_base::Runtime runtime;
  std::shared_ptr<RecordedWindows> windows = std::make_shared<RecordedWindows>();
  qz_base::UnboundedSender<at::ProtectedAttendedEvent> events;
  std::optional<at::Server> server;
};

// Against the real server: a window opened through the attended road, its events, its end
// from the owner's side, and a window the service ends.
TEST_F(AttendedClient, RealServerWindows) {
  const std::string transcript = qz_test::as_user(AttendedDesktop::kUser, [&] {
    ServerRun run(*desktop_);
    std::ostringstream out;
    const sc::AttendedRoad road{[] { return true; },
                                [&](const rt::LaunchConfig& c) {
                                  return sc::ClientWindow::connect(c, options(qz_base::default_clock()));
                                }};
    {  // 1: the service's window through the handle: its events, no standalone child.
      auto handle = sc::start_attended_window(host_config(), nullptr, road);
      out << wait_for(*run.windows, "activate:1") << "|";
      (void)run.events.send({rt::EventReady{kId, 99}, 1});
      (void)run.events.send({rt::EventConnected{kId, false}, 1});
      std::string got;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (got.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        for (const auto& e : handle->take_events()) got += kind(e)[0];
        std::this_thread::yield();
      }
      out << got << (handle->is_running() ? " running" : "") << "|";
      out << (handle->standalone_child_id() ? "child" : "no child") << "|";
      try {
        (void)handle->standalone_exited();
      } catch (const qz_base::Error& e) {
        out << e.message() << "|";
      }
      handle->stop();
      out << (handle->is_running() ? "running" : "stopped") << "|";
      out << wait_for(*run.windows, "cancel:1") << "|";
    }
    {  // 2: the service ends the window: its terminal event, then the closing stopped.
      auto w = sc::ClientWindow::connect(config(), options(qz_base::default_clock()));
      out << "generation " << w->generation() << "|";
      (void)run.events.send({rt::EventStartupFailed{}, 2});
      out << drain(*w) << (w->active()->load() ? " active" : "") << "|";
      out << wait_for(*run.windows, "cancel:2") << "|";
    }
    return out.str();
  });
  EXPECT_EQ(transcript,
            "activate:1 |rc running|no child|support host is not an owned standalone child|stopped|cancel:1 |"
            "generation 2|startup_failed,stopped,end|activate:2 cancel:2 |");
}

// The support page on a computer with the service installed: the ID and password the service's
// window publishes, the connected session with the password masked, and no hand-over of the
// capture to enrollment.
TEST_F(AttendedClient, SupportPageThroughTheService) {
  const std::string transcript = qz_test::as_user(AttendedDesktop::kUser, [&] {
    ServerRun run(*desktop_);
    auto services = std::make_shared<qz_launcher_test::FakeServices>();
    services->allowed = false;  // the service's enrollment file is there
    services->real_start = [&](const rt::LaunchConfig& c, std::shared_ptr<std::atomic<bool>> hold) {
      return sc::start_attended_window(c, std::move(hold),
                                       sc::AttendedRoad{[] { return true; }, [&](const rt::LaunchConfig& cc) {
                                                          return sc::ClientWindow::connect(
                                                              cc, options(qz_base::default_clock()));
                                                        }});
    };
    std::ostringstream out;
    {
      auto page = sv::State::load(services);
      page.poll();
      services->run_workers();
      page.poll();
      out << (page.host ? "host" : "no host: " + page.host_status) << "|";
      out << wait_for(*run.windows, "activate:1") << "|";
      const std::uint64_t expires = static_cast<std::uint64_t>(services->manual.unix_ms()) + 600'000;
      (void)run.events.send({rt::EventReady{kId, expires}, 1});
      const auto until = [&](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
          page.poll();
          std::this_thread::yield();
        }
      };
      until([&] { return page.ready; });
      out << page.host_status << " " << page.support_id.value_or("-") << " "
          << (page.host_password == services->start_configs.at(0).password ? "same password" : "other password")
          << (page.show_host_password ? " shown" : " masked") << "|";
      // The host card's rows as drawn: the ID in groups, the password itself.
      const auto now_ms = static_cast<std::uint64_t>(services->manual.unix_ms());
      out << sv::grouped_id(page.support_id.value_or("")) << " "
          << (sv::password_row_text(page, now_ms) == page.host_password ? "password row" : "other row") << "|";
      (void)run.events.send({rt::EventConnected{kId, false}, 1});
      until([&] { return page.connected; });
      out << page.host_status << (page.show_host_password ? " shown" : " masked") << " "
          << sv::password_row_text(page, now_ms) << "|";
      out << "enrollment " << int(page.enrollment_host_state()) << "|";
      page.stop_host();
      out << (page.host ? "host kept" : "host gone") << "|";
      out << wait_for(*run.windows, "cancel:1") << "|";
    }
    services->workers.clear();
    return out.str();
  });
  EXPECT_EQ(transcript,
            "host|activate:1 |Ready to connect 123456789012 same password shown|123 456 789 012 password row|"
            "Support session connected masked Connected|"
            "enrollment 4|host gone|cancel:1 |");
}

// The lines a child writes on `fd` until one begins with `until` (or 20 s pass, or it ends).
std::string lines_until(int fd, const std::string& until) {
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto at = seen.find(until);
    if (at != std::string::npos && seen.find('\n', at) != std::string::npos) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, std::size_t(n));
  }
  return seen;
}

void put(const std::filesystem::path& p, const std::string& text, mode_t mode) {
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(p.c_str(), mode);
}

// The real places and this computer's own checks: in a mount namespace of its own, /etc,
// /usr/bin and /usr/lib get overlays holding the enrollment, a scripted loginctl and a small
// program linking the attended server as the installed qz-host, and /home a fresh tmpfs with the
// enrolled user's home (nothing reaches the real tree). That program runs as user 1000 in the
// service's cgroup of the name=systemd hierarchy; the client, also as user 1000, opens a window
// through it, hears its event, says Stop once and ends with stopped.
TEST(AttendedClientAtTheRealPaths, AWindowThroughTheInstalledService) {
  if (::geteuid() != 0) GTEST_SKIP() << "mount namespaces, the service's cgroup and another user need root";
  const struct passwd* pw = ::getpwuid(AttendedDesktop::kUser);
  if (pw == nullptr) GTEST_SKIP() << "no user 1000 in the password database";
  const std::string user = pw->pw_name;
  const std::filesystem::path unit = "/sys/fs/cgroup/systemd/system.slice/quenzel-session.service";
  std::error_code ec;
  const bool had_slice = std::filesystem::exists(unit.parent_path());
  std::filesystem::create_directories(unit, ec);
  // Only what this test made: another run may still use the slice or the unit.
  const auto remove_made = [&] {
    std::filesystem::remove(unit, ec);
    if (!had_slice) std::filesystem::remove(unit.parent_path(), ec);
  };
  if (ec || !std::filesystem::exists(unit / "cgroup.procs")) {
    remove_made();
    GTEST_SKIP() << "no writable name=systemd cgroup hierarchy at /sys/fs/cgroup/systemd";
  }
  qz_test::TempFolder dir("qz-attended-ns");
  const std::string result = qz_test::in_child([&]() -> std::string {
    const std::filesystem::path ovl = dir.path / "ovl";
    std::filesystem::create_directories(ovl);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", ovl.c_str(), "tmpfs", 0, "mode=0755") != 0) {
      return "skip: no mount namespace";
    }
    for (const std::string tree : {"/etc", "/usr/bin", "/usr/lib"}) {
      const std::string name = tree.substr(tree.rfind('/') + 1);
      std::filesystem::create_directory(ovl / (name + "-up"));
      std::filesystem::create_directory(ovl / (name + "-work"));
      ::chmod((ovl / (name + "-up")).c_str(), 0755);
      const std::string options = "lowerdir=" + tree + ",upperdir=" + (ovl / (name + "-up")).string() +
                                  ",workdir=" + (ovl / (name + "-work")).string();
      if (::mount("overlay", tree.c_str(), "overlay", 0, options.c_str()) != 0) return "skip: no overlay mounts";
    }
    if (::mount("tmpfs", "/home", "tmpfs", 0, "mode=0755") != 0) return "skip: no tmpfs on /home";
    const std::filesystem::path home = std::string("/home/") + user;
    std::filesystem::create_directories(home);
    ::chown(home.c_str(), AttendedDesktop::kUser, AttendedDesktop::kUser);
    std::filesystem::create_directories("/etc/quenzel");
    put("/etc/quenzel/session-host.json",
        R"({"user":")" + user + R"(","seat":"seat0","executable":"/usr/lib/quenzel/qz-host"})", 0644);
    put("/usr/bin/loginctl",
        "#!/bin/sh\ncase \"$1\" in show-seat) printf 'ActiveSession=c1\\n';; show-session) printf "
        "'User=1000\\nActive=yes\\nRemote=no\\nClass=user\\nType=x11\\nSeat=seat0\\nLockedHint=no\\n"
        "Service=gdm-password\\n';; esac\n",
        0755);
    std::filesystem::create_directories("/usr/lib/quenzel");
    std::filesystem::copy_file(QZ_ATTENDED_SERVICE_BIN, "/usr/lib/quenzel/qz-host");
    ::chmod("/usr/lib/quenzel/qz-host", 0755);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return "pipe";
    // The test run's mark (scripts/test looks for processes left over by it).
    const char* run = std::getenv("QZ_TEST_RUN");
    const std::string run_env = std::string("QZ_TEST_RUN=") + (run ? run : "");
    const pid_t service = ::fork();
    if (service < 0) {
      ::close(out[0]);
      ::close(out[1]);
      return "fork";
    }
    if (service == 0) {
      std::ofstream(unit / "cgroup.procs") << ::getpid() << std::flush;
      if (::setgroups(0, nullptr) != 0 || ::setresgid(AttendedDesktop::kUser, AttendedDesktop::kUser,
                                                      AttendedDesktop::kUser) != 0 ||
          ::setresuid(AttendedDesktop::kUser, AttendedDesktop::kUser, AttendedDesktop::kUser) != 0) {
        ::_exit(3);
      }
      ::dup2(out[1], 1);
      const std::string home_env = "HOME=" + home.string();
      char* const argv[] = {const_cast<char*>("/usr/lib/quenzel/qz-host"), nullptr};
      char* const envp[] = {const_cast<char*>(home_env.c_str()), const_cast<char*>("QUENZEL_UPNP=0"),
                            const_cast<char*>("PATH=/usr/bin:/bin"), const_cast<char*>(run_env.c_str()), nullptr};
      ::execve(argv[0], argv, envp);
      ::_exit(4);
    }
    ::close(out[1]);
    std::string transcript = lines_until(out[0], "listening");
    if (transcript.find("listening") != std::string::npos) {
      transcript += qz_test::as_user(AttendedDesktop::kUser, [] {
        std::string seen;
        try {
          rt::LaunchConfig config;
          config.authority = "https://broker.test";
          config.password = "Ab3dE5gH7k";
          config.public_id = "999999999999";
          auto w = sc::ClientWindow::connect(config, sc::ClientOptions{qz_stream::linux_service_attended::trust::Checks::system(),
                                                                     qz_stream::configdir::ProfileRoot(),
                                                                     &qz_base::default_clock()});
          const auto first = w->events().recv_blocking();
          seen = "client:" + (first ? kind(*first) : std::string("none")) + ",";
          w->stop();
          w->stop();
          seen += drain(*w) + "\n";
        } catch (const qz_base::Error& e) {
          seen = "client error: " + e.message() + "\n";
        }
        return seen;
      });
      transcript += lines_until(out[0], "cancel:");
    }
    qz_test::signal_child(service, SIGTERM);
    qz_test::reap_bounded(service, "the service to end on SIGTERM");
    ::close(out[0]);
    return transcript;
  });
  remove_made();
  if (result.starts_with("skip")) GTEST_SKIP() << result;
  // The service's lines after "listening" are read once the client is done.
  EXPECT_EQ(result, "listening\nclient:ready,stopped,end\nactivate:1\ncancel:1\n");
}

}  // namespace
