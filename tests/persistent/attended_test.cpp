// Attended support windows of the persistent host under the test supervisor (root): the host
// runs as the test user from the installed service's places, its attended control socket takes a
// launcher double's request, the window is enrolled at the fake support broker and authorised by
// the fake Team controller, and a support viewer that proved the password through the broker's
// mailbox is admitted on tag 8 and attached to the desktop's capture group. The socket's trust
// checks run unchanged; the desktop query answers from the supervisor's lock file.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "host/persistent/control.hpp"
#include "stream/support/attended_frames.hpp"
#include "host/support/tests/launcher_double.hpp"
#include "tests/fakes/support_broker.hpp"
#include "tests/harness/xvfb.hpp"
#include "tests/persistent/chain.hpp"
#include "tests/support/support_viewer.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = qz_stream::support_runtime;
namespace sa = qz_stream::support_auth;
using namespace std::chrono_literals;

// The launcher's end of the attended control socket, with its events read by type.
class Launcher : public qz_test::LauncherDouble {
 public:
  using LauncherDouble::LauncherDouble;
  // The next event's type of the accepted generation ("eof" once the host closed the stream).
  std::string next_event(std::string* json = nullptr) {
    const std::string frame = read();
    if (frame == "eof") return frame;
    if (json) *json = frame;
    const auto at = frame.find(R"("type":")");
    return at == std::string::npos ? frame : frame.substr(at + 8, frame.find('"', at + 8) - at - 8);
  }
};

std::string challenge_of(const std::string& hello) {
  return qz_base::json::decode<rt::AttendedHello>(
             std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()))
      .challenge;
}

std::string activate_json(const std::string& challenge, const std::string& authority) {
  const auto now = static_cast<std::uint64_t>(qz_base::default_clock().unix_ms());
  return fmt::format(R"({{"challenge":"{}","issued_ms":{},"config":{{"authority":"{}","password":"{}",)"
                     R"("require_approval":false}}}})",
                     challenge, now, authority, qz_test::kSupportPassword);
}

// The viewer's first control batch: byte 1, the formats it decodes and the desktop transitions.
std::vector<std::uint8_t> control_start() {
  namespace ctl = qz_proto::control;
  auto batch = qz_test::control_batch(
      {ctl::VideoFormats{{{0, 0}}}, ctl::Capabilities{qz_host::linux_persistent::persistent::kDesktopTransitions}});
  batch.insert(batch.begin(), 1);
  return batch;
}

// The support viewer on loopback: the admission proof on tag 8, the host's reply checked, then
// the control stream with its first batch. The link stays open until the viewer hangs up.
struct AdmittedViewer {
  qz_test::ViewerLink link;
  qz_net::quic::BiStream control;
};
asio::awaitable<AdmittedViewer> support_viewer(std::uint16_t port, qz_net::Fingerprint fingerprint,
                                               const qz_test::SupportViewer& viewer) {
  AdmittedViewer out;
  out.link = co_await qz_test::connect_viewer(qz_test::Banner{port, fingerprint});
  auto& connection = out.link.connection;
  const sa::Key32 exporter = co_await sa::exporter(connection);
  const std::string json = qz_base::json::encode(viewer.proof(fingerprint, exporter));
  std::vector<std::uint8_t> bytes(5 + json.size());
  bytes[0] = sa::kAuthenticationTag;
  const auto n = static_cast<std::uint32_t>(json.size());
  for (int i = 0; i < 4; ++i) bytes[1 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  std::copy(json.begin(), json.end(), bytes.begin() + 5);
  auto first = co_await connection.open_bi();
  co_await first.first.write_all(std::move(bytes));
  co_await first.first.finish();
  const auto reply = co_await sa::read_frame(first.second);
  viewer.check_reply(fingerprint, exporter, qz_base::json::decode<sa::Key32>(std::span<const std::uint8_t>(reply)));
  out.control = co_await connection.open_bi();
  co_await out.control.first.write_all(control_start());
  co_return out;
}

// A tag-8 viewer's first bytes, then the wait for the host to close the connection.
asio::awaitable<void> knock(std::uint16_t port, qz_net::Fingerprint fingerprint) {
  auto link = co_await qz_test::connect_viewer(qz_test::Banner{port, fingerprint});
  auto first = co_await link.connection.open_bi();
  // Filled in place: g++ cannot keep an initializer list in a coroutine frame.
  std::vector<std::uint8_t> bytes(7, 0);
  bytes[0] = sa::kAuthenticationTag;
  bytes[4] = 2;
  bytes[5] = '{';
  bytes[6] = '}';
  co_await first.first.write_all(std::move(bytes));
  (void)co_await link.connection.closed();
  link.endpoint.close(0, "done");
}

asio::awaitable<void> hang_up(qz_test::ViewerLink link) {
  link.connection.close(0, "done");
  (void)co_await link.connection.closed();
  link.endpoint.close(0, "done");
}

class PersistentAttended : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the root link needs credentials of uid 0 (run as root)";
    if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
    desktop_.emplace("320x240x24");
    const std::string enrolled = R"({"public_id":"123456789012","install_id":"inst-1","generation":1})";
    broker_.script("enroll", std::vector<qz_test::AccountApiReply>(4, {200, enrolled}));
    broker_.script("heartbeat", {{200, "{}"}});
    broker_.script("poll", {{200, R"({"events":[]})"}});
    broker_.script("respond", {{200, "{}"}});
    broker_.script("window/close", {{200, "{}"}});
    broker_.script("session/report", {{200, "{}"}});
    const auto ready = chain_.start(desktop_->display(), {}, {{"QUENZEL_TEAM_DIRECTORY", chain_.fake.http_address()}});
    if (auto why = chain_.no_installed_service()) GTEST_SKIP() << *why;
    ASSERT_TRUE(ready) << chain_.supervisor->all();
    const auto started = chain_.supervisor->line("O supervisor: host pid=");
    ASSERT_TRUE(started);
    uid_ = static_cast<uid_t>(std::stoul(started->substr(started->find("uid=") + 4)));
    home_ = started->substr(started->find("home=") + 5);
    lock_file_ = chain_.supervisor->all().substr(chain_.supervisor->all().find("desktop lock file ") + 18);
    lock_file_ = lock_file_.substr(0, lock_file_.find('\n'));
  }
  void TearDown() override {
    if (!chain_.supervisor) return;
    chain_.supervisor->signal(SIGTERM);
    EXPECT_EQ(chain_.supervisor->wait(), 0) << chain_.supervisor->all();
  }

  std::filesystem::path socket_path() const { return home_ / ".quenzel" / "service-control" / "attended.sock"; }
  // A launcher that connected, was greeted and asked for a window: its generation's first
  // event after Accepted.
  // `first_body`, when given, gets that event's whole message (a failed start says why there).
  std::unique_ptr<Launcher> open_window(std::string& first_event, std::string* first_body = nullptr) {
    auto launcher = std::make_unique<Launcher>(socket_path(), uid_);
    const std::string hello = launcher->read();
    if (hello == "eof") return nullptr;
    launcher->send(activate_json(challenge_of(hello), broker_.authority()));
    const std::string accepted = launcher->read();
    if (accepted.find(R"("generation":)") == std::string::npos) return nullptr;
    first_event = launcher->next_event(first_body);
    return launcher;
  }

  std::optional<qz_test::Xvfb> desktop_;
  qz_test::FakeSupportBroker broker_;
  qz_test::persistent::Chain chain_;
  uid_t uid_ = 0;
  std::filesystem::path home_;
  std::string lock_file_;
};

TEST_F(PersistentAttended, ASupportViewerIsAdmittedThroughTheLaunchersWindow) {
  auto& supervisor = *chain_.supervisor;
  std::string event;
  auto launcher = open_window(event);
  ASSERT_TRUE(launcher) << supervisor.all();
  EXPECT_EQ(event, "identity");
  std::string ready;
  ASSERT_EQ(launcher->next_event(&ready), "ready") << ready << supervisor.all();
  EXPECT_NE(ready.find(R"("public_id":"123456789012")"), std::string::npos) << ready;
  // The organisation authorised the window in place of the broker opening one.
  const auto authorized = chain_.fake.requests("/v2/host/attended-support/authorize");
  ASSERT_EQ(authorized.size(), 1u);
  const std::string epoch = nlohmann::json::parse(authorized[0].body).at("window_id");

  qz_test::SupportViewer viewer(std::string(qz_test::kSupportPassword), "attempt-1");
  ASSERT_TRUE(qz_test::prove_through_mailbox(broker_, viewer, {"192.168.77.2:40000"}, 0, 60s, epoch))
      << supervisor.all();
  const auto& fp = chain_.host_profile.identity().fingerprint();
  auto runtime = qz_base::Runtime::multi_thread({.name = "support-viewer", .workers = 2});
  AdmittedViewer admitted = runtime.block_on(support_viewer(chain_.port, fp, viewer));
  EXPECT_EQ(launcher->next_event(), "connected") << supervisor.all();
  // Attached to the desktop's capture group.
  EXPECT_TRUE(supervisor.line_within("E persistent capture pending epoch=", 30s)) << supervisor.all();
  EXPECT_TRUE(supervisor.line_within("E persistent first frame offered epoch=1", 15s)) << supervisor.all();
  runtime.block_on(hang_up(std::move(admitted.link)));
  (void)runtime.shutdown(std::chrono::seconds(5));
  // The broker heard of the session.
  EXPECT_TRUE(broker_.wait_for("session/report", 2, 20s)) << supervisor.all();
  EXPECT_EQ(supervisor.all().find(qz_test::kSupportPassword), std::string::npos);

  // The launcher going away ends its window; the next request is a new generation's.
  launcher->close();
  std::string body;
  launcher = open_window(event, &body);
  ASSERT_TRUE(launcher) << supervisor.all();
  EXPECT_EQ(event, "identity") << body << "\n" << supervisor.all();
}

// What the socket refuses, each against the same running host.
TEST_F(PersistentAttended, TheControlSocketRefusesWhatItCannotTrust) {
  auto& supervisor = *chain_.supervisor;
  {
    // A support viewer while no window is open is refused before anything is read from it.
    auto runtime = qz_base::Runtime::multi_thread({.name = "support-viewer", .workers = 1});
    runtime.block_on(knock(chain_.port, chain_.host_profile.identity().fingerprint()));
    EXPECT_TRUE(supervisor.line_within("E persistent Linux viewer ended: attended window unavailable", 20s))
        << supervisor.all();
  }
  {
    // Another user's process (root here) is closed before Hello.
    Launcher stranger(socket_path(), 0);
    EXPECT_EQ(stranger.read(), "eof");
  }
  {
    // A stale challenge gets no generation.
    Launcher launcher(socket_path(), uid_);
    ASSERT_NE(launcher.read(), "eof");
    launcher.send(activate_json(std::string(32, '0'), broker_.authority()));
    EXPECT_EQ(launcher.read(), "eof");
  }
  {
    // A desktop locked mid-window ends the window's connection.
    std::string event;
    auto launcher = open_window(event);
    ASSERT_TRUE(launcher) << supervisor.all();
    ASSERT_EQ(launcher->next_event(), "ready") << supervisor.all();
    std::ofstream(lock_file_) << "locked";
    EXPECT_EQ(launcher->next_event(), "eof");
    std::filesystem::remove(lock_file_);
  }
  {
    // A locked desktop turns a launcher away before Hello.
    std::ofstream(lock_file_) << "locked";
    Launcher launcher(socket_path(), uid_);
    EXPECT_EQ(launcher.read(), "eof");
    std::filesystem::remove(lock_file_);
  }
}

}  // namespace
