// The attended control socket against a launcher double speaking its frames on the Unix socket:
// the trust checks run for real on an enrolled desktop's root-owned fixtures, and the attended
// windows are a fake that records its activations and cancellations. Everything runs as the
// enrolled user.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "stream/support/attended_frames.hpp"
#include "host/support/attended_server.hpp"
#include "host/support/tests/launcher_double.hpp"
#include "tests/harness/process.hpp"
#include "tests/support/attended_desktop.hpp"

namespace {

namespace at = qz_stream::linux_service_attended;
namespace rt = qz_stream::support_runtime;
namespace tr = qz_stream::linux_service_attended::trust;
namespace fs = std::filesystem;

constexpr uid_t kUser = 1000;
constexpr pid_t kServicePid = 4321;

// Activations succeed, fail or wait for ever as told; every cancellation is noted.
struct FakeWindows : at::AttendedWindows {
  enum class Mode { succeed, fail, hang };
  boost::asio::awaitable<void> activate(rt::LaunchConfig, std::uint64_t generation) override {
    Mode m;
    {
      std::lock_guard lock(mutex);
      m = mode;
      log << "activate:" << generation << " ";
    }
    if (m == Mode::fail) qz_base::fail("refused");
    if (m == Mode::hang) co_await qz_base::sleep_for(qz_base::default_clock(), std::chrono::hours(1));
  }
  void cancel(std::uint64_t generation, bool stop, bool retire) override {
    std::lock_guard lock(mutex);
    log << "cancel:" << generation << (stop || retire ? "!" : "") << " ";
  }
  std::string take() {
    std::lock_guard lock(mutex);
    std::string out = log.str();
    log.str("");
    return out;
  }
  std::mutex mutex;
  Mode mode = Mode::succeed;
  std::ostringstream log;
};

using Launcher = qz_test::LauncherDouble;

class AttendedServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "root-owned fixtures and a server of another user need root";
    desktop_.emplace();
  }
  tr::Checks checks() const { return desktop_->checks(); }
  fs::path socket_path() const { return desktop_->socket_path(); }

  std::optional<qz_test::AttendedDesktop> desktop_;
};

std::string activate_json(const std::string& hello, const std::string& config_extra = "") {
  const auto parsed = qz_base::json::decode<rt::AttendedHello>(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));
  const auto now = static_cast<std::uint64_t>(qz_base::default_clock().unix_ms());
  return R"({"challenge":")" + parsed.challenge + R"(","issued_ms":)" + std::to_string(now) +
         R"(,"config":{"authority":"https://broker.test","public_id":null,"password":"Ab3dE5gH7k","require_approval":false)" +
         config_extra + "}}";
}

std::string challenge_of(const std::string& hello) {
  return qz_base::json::decode<rt::AttendedHello>(
             std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()))
      .challenge;
}

// One launcher connection after another on one server: what each saw, and what the windows
// were asked, in order.
TEST_F(AttendedServerTest, ConversationsTable) {
  const tr::Checks c = checks();
  const fs::path path = socket_path();
  const qz_test::AttendedDesktop& desktop = *desktop_;
  const std::string transcript = qz_test::as_user(kUser, [&] {
    desktop.enter_service(kServicePid);
    auto runtime = qz_base::Runtime::multi_thread({.name = "attended", .workers = 2});
    auto windows = std::make_shared<FakeWindows>();
    auto [events_tx, events_rx] = qz_base::unbounded_channel<at::ProtectedAttendedEvent>();
    at::ServerOptions options{c, [] { return kServicePid; }};
    auto server = at::Server::start(runtime.handle(), windows, std::move(events_rx), options);
    std::ostringstream out;
    try {
      (void)at::Server::start(runtime.handle(), windows, qz_base::unbounded_channel<at::ProtectedAttendedEvent>().second,
                              options);
      out << "second server started|";
    } catch (const std::exception& e) {
      out << e.what() << "|";
    }
    auto line = [&](const std::string& text) { out << text << "|"; };
    {  // 1: live window, another generation's event skipped, stopped.
      Launcher l(path);
      const std::string hello = l.read();
      l.send(activate_json(hello));
      line(l.read());
      (void)events_tx.send({rt::EventReady{"123456789012", 5}, 7});
      (void)events_tx.send({rt::EventReady{"123456789012", 6}, 1});
      (void)events_tx.send({rt::EventStopped{}, 1});
      line(l.read());
      line(l.read());
      line(l.read());
      line(windows->take());
    }
    {  // 2: the activation fails: a plain "failed".
      windows->mode = FakeWindows::Mode::fail;
      Launcher l(path);
      l.send(activate_json(l.read()));
      line(l.read());
      line(l.read());
      line(l.read());
      line(windows->take());
      windows->mode = FakeWindows::Mode::succeed;
    }
    {  // 3: a Stop of another generation.
      Launcher l(path);
      const std::string hello = l.read();
      l.send(activate_json(hello));
      line(l.read());
      l.send(R"({"challenge":")" + challenge_of(hello) + R"(","generation":2})");
      line(l.read());
      line(windows->take());
    }
    {  // 4: the right Stop.
      Launcher l(path);
      const std::string hello = l.read();
      l.send(activate_json(hello));
      line(l.read());
      l.send(R"({"challenge":")" + challenge_of(hello) + R"(","generation":4})");
      line(l.read());
      line(windows->take());
    }
    {  // 5: a public ID in the config, 6: an extra key, 7: a zero-length frame: no window touched.
      for (const std::string& activate : {std::string("public"), std::string("extra"), std::string("zero")}) {
        Launcher l(path);
        const std::string hello = l.read();
        if (activate == "public") l.send(activate_json(hello, R"(,"viewer_token":"t")"));
        if (activate == "extra") l.send(activate_json(hello).insert(1, R"("x":1,)"));
        if (activate == "zero") l.send_raw(std::string(4, '\0'));
        line(l.read());
      }
      line(windows->take());
    }
    {  // 8: the desktop locked mid-window ends it.
      windows->mode = FakeWindows::Mode::hang;
      Launcher l(path);
      l.send(activate_json(l.read()));
      line(l.read());
      desktop.lock_desktop(true);
      line(l.read());
      line(windows->take());
    }
    {  // 9: a launcher that connects while the desktop is locked gets no Hello.
      Launcher l(path);
      line(l.read());
      line(windows->take());
    }
    return out.str();
  });
  const std::vector<std::string> expected = {
      "attended service already running",
      R"({"challenge":)",  // Accepted 1 (checked below)
      R"({"generation":1,"event":{"type":"ready","public_id":"123456789012","expires_at":6}})",
      R"({"generation":1,"event":{"type":"stopped"}})",
      "eof",
      "activate:1 cancel:1 ",
      R"({"challenge":)",
      R"({"generation":2,"event":{"type":"failed"}})",
      "eof",
      "activate:2 cancel:2 ",
      R"({"challenge":)",
      "eof",
      "activate:3 cancel:3 ",
      R"({"challenge":)",
      "eof",
      "activate:4 cancel:4 ",
      "eof",
      "eof",
      "eof",
      "",
      R"({"challenge":)",
      "eof",
      "activate:8 cancel:8 ",
      "eof",
      "",
  };
  std::vector<std::string> seen;
  std::stringstream in(transcript);
  for (std::string piece; std::getline(in, piece, '|');) seen.push_back(piece);
  ASSERT_EQ(seen.size(), expected.size()) << transcript;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].substr(0, expected[i].size()), expected[i]) << transcript;
    if (expected[i].empty()) {
      EXPECT_EQ(seen[i], "");
    }
  }
  // Each Accepted names its connection's generation.
  EXPECT_NE(seen[1].find(R"("generation":1})"), std::string::npos) << seen[1];
  EXPECT_NE(seen[20].find(R"("generation":8})"), std::string::npos) << seen[20];
}

}  // namespace
