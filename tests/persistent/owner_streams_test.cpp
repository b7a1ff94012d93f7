// A Team owner's streams on the persistent host under the test supervisor (root). File transfer:
// with the viewer's own file-transfer code, the owner lists, downloads, uploads and makes folders
// in the service folder that host.conf names inside the test user's home; what lands there is the
// test user's and private. Every other viewer, and every folder that is not a safe service folder,
// gets "file transfer access denied", the folder case with one line from the host saying why.
// Session tools, the worker's statistics and the clipboard cross the capture group to the
// desktop's worker and back.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "client/admission/admission.hpp"
#include "base/runtime.hpp"
#include "client/files/operations.hpp"
#include "client/files/transfer.hpp"
#include "host/persistent/control.hpp"
#include "proto/clipboard.hpp"
#include "proto/desktop_epoch.hpp"
#include "stream/file_transfer/tests/helpers.hpp"
#include "stream/managed/records.hpp"
#include "stream/session_tools/exchange.hpp"
#include "tests/harness/process.hpp"
#include "tests/harness/xclip.hpp"
#include "tests/harness/xvfb.hpp"
#include "tests/host/viewer_client.hpp"
#include "tests/managed/team_viewer.hpp"
#include "tests/persistent/chain.hpp"
#include "tests/supervisor/broker.hpp"

namespace {

namespace asio = boost::asio;
namespace ft = qz_stream::file_transfer;
namespace ms = qz_stream::managed_session;
namespace ctl = qz_proto::control;
namespace stdfs = std::filesystem;
namespace st = qz_stream::session_tools;
using namespace std::chrono_literals;
using qz_test::files::read_file;
using qz_test::files::write_file;

// The test user's home below a folder only root may write, as the supervisor would make it.
struct ServiceHome {
  explicit ServiceHome(std::uint32_t uid) : uid(uid) {
    ::chmod(top.path().c_str(), 0755);
    for (const auto& [dir, mode] : {std::pair{home, 0700}, {shared, 0755}, {open, 0775}}) {
      stdfs::create_directories(dir);
      give(dir, mode);
    }
    write_file(shared / "hello.txt", "hello from the desktop\n");
    give(shared / "hello.txt", 0644);
  }
  void give(const stdfs::path& p, mode_t mode) const {
    ::chown(p.c_str(), uid, uid);
    ::chmod(p.c_str(), mode);
  }
  std::uint32_t uid;
  // Every folder above the home is root's and closed to others (the attended runtime checks
  // them): /run, not the world-writable temporary folder.
  qz_test::TempDir top{"qz-persist-home", ::access("/run", W_OK) == 0 ? "/run" : ""};
  stdfs::path home = top.path() / "home";
  stdfs::path shared = home / "Shared";
  stdfs::path open = home / "Open";
};

struct Viewer {
  qz_test::ViewerLink link;
  qz_net::quic::BiStream control;
};

// A Team viewer through the grant and its control stream with the first batch a persistent host
// needs; the host takes the viewer's further streams, in their order, once it serves it.
asio::awaitable<Viewer> admitted(qz_test::Banner banner, qz_test::IssuedGrant g, const qz_test::team::ViewerKey& key) {
  Viewer v;
  v.link = co_await qz_test::connect_viewer(banner);
  auto auth = co_await v.link.connection.open_bi();
  const std::string binding = co_await ms::channel_binding(v.link.connection);
  // A named frame: g++ 12 destroys an aggregate temporary inside a co_await twice.
  const ms::AuthFrame frame{1, g.grant_id, g.grant_token,
                            key.sign(qz_test::team::signed_statement(g.grant_id, "host-1", binding))};
  co_await ms::write_frame(auth.first, frame);
  co_await auth.first.finish();
  (void)co_await ms::read_viewer_ack(auth.second);
  v.control = co_await v.link.connection.open_bi();
  const std::vector<std::uint8_t> tag(1, 1);
  co_await v.control.first.write_all(tag);
  const auto batch = qz_test::control_batch(
      {ctl::VideoFormats{{{0, 0}}}, ctl::Capabilities{qz_host::linux_persistent::persistent::kDesktopTransitions}});
  co_await v.control.first.write_all(batch);
  co_return v;
}

// Reads the host's control records until its capture epoch is ready and acknowledges it as
// presented, as a viewer does once it shows the epoch's first frame: the host then opens the
// viewer's input, and with it its session tools.
asio::awaitable<void> present_first_epoch(Viewer& v) {
  for (;;) {
    const auto record = co_await qz_test::read_host_record(v.control.second);
    const auto epoch = qz_proto::desktop_epoch::HostCaptureEpoch::parse(record);
    if (!epoch || epoch->phase != ctl::CaptureEpochPhase::Ready) continue;
    const auto ack = qz_test::control_batch({ctl::CaptureEpochAck{epoch->epoch, epoch->frame_floor}});
    co_await v.control.first.write_all(ack);
    co_return;
  }
}

std::string failure_of(qz_base::Runtime& rt, asio::awaitable<void> op) {
  try {
    rt.block_on(std::move(op));
  } catch (const qz_base::Error& e) {
    return e.message();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

class PersistentOwner : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the root link needs credentials of uid 0 (run as root)";
    if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
    desktop_.emplace("320x240x24");
    home_.emplace(qz_test::worker_uid());
    chain_.emplace();
    set_file_root(home_->shared.string());
    ready_ = chain_->start(desktop_->display(), {"--home", home_->home.string()});
    ASSERT_TRUE(ready_) << chain_->supervisor->all();
    banner_ = {chain_->port, qz_base::parse_hex_array<32>(chain_->host_profile.identity().fingerprint_hex())};
  }
  void TearDown() override {
    if (chain_ && chain_->supervisor) {
      chain_->supervisor->signal(SIGTERM);
      EXPECT_EQ(chain_->supervisor->wait(), 0) << chain_->supervisor->all();
    }
  }

  // host.conf as the host reads it at each admission: the run's port and `root`.
  void set_file_root(const std::string& root) {
    const auto path = chain_->host_profile.config() / "host.conf";
    qz_test::team::Enrollment::write_private(path,
                                             fmt::format("port = {}\nencoder = sw\nfile-root = {}\n", chain_->port, root));
    ::chown(path.c_str(), home_->uid, home_->uid);
  }

  Viewer viewer(std::optional<bool> team_owner) {
    qz_test::LeaseTerms terms;
    terms.team_owner = team_owner;
    return rt_.block_on(admitted(banner_, chain_->fake.issue_grant(key_.public_key(), terms), key_));
  }

  std::optional<qz_test::Xvfb> desktop_;
  std::optional<ServiceHome> home_;
  std::optional<qz_test::persistent::Chain> chain_;
  std::optional<std::string> ready_;
  qz_test::Banner banner_;
  qz_base::Runtime rt_ = qz_base::Runtime::multi_thread({.name = "qz-persist-viewer", .workers = 2});
  qz_test::team::ViewerKey key_;
  qz_test::TempDir local_{"qz-persist-local"};
};

TEST_F(PersistentOwner, ATeamOwnerWorksInTheServiceFolderAndOthersAreDenied) {
  Viewer owner = viewer(true);
  const auto conn = owner.link.connection;
  rt_.block_on(qz_base::timeout(qz_base::default_clock(), std::chrono::seconds(30), present_first_epoch(owner)));
  const auto listing = rt_.block_on(ft::list(conn, ""));
  std::vector<std::string> names;
  for (const auto& e : listing.entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"hello.txt"}));

  const auto cancel = std::make_shared<std::atomic<bool>>(false);
  const auto down = (local_.path() / "hello.txt").string();
  EXPECT_EQ(failure_of(rt_, ft::download(conn, down, "hello.txt", cancel, nullptr)), "") << chain_->supervisor->all();
  EXPECT_EQ(read_file(down), "hello from the desktop\n");

  EXPECT_EQ(failure_of(rt_, ft::mkdir(conn, "made")), "");
  write_file(local_.path() / "up.bin", std::string(200'000, 'u'));
  EXPECT_EQ(failure_of(rt_, ft::upload(conn, (local_.path() / "up.bin").string(), "made/up.bin", cancel, nullptr)), "");
  // What the viewer puts there is the test user's and nobody else's.
  struct stat made {}, put {};
  ASSERT_EQ(::stat((home_->shared / "made").c_str(), &made), 0);
  ASSERT_EQ(::stat((home_->shared / "made/up.bin").c_str(), &put), 0);
  EXPECT_EQ(made.st_uid, home_->uid);
  EXPECT_EQ(made.st_mode & 07777, 0700u);
  EXPECT_EQ(put.st_uid, home_->uid);
  EXPECT_EQ(put.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(home_->shared / "made/up.bin"), std::string(200'000, 'u'));
  for (const auto& e : stdfs::recursive_directory_iterator(home_->shared)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".quenzel-upload-")) << e.path();
  }
  // Nothing outside the folder is reachable, however the path is put.
  EXPECT_EQ(failure_of(rt_, ft::download(conn, (local_.path() / "x").string(), "../Open", cancel, nullptr)),
            "invalid relative file path");

  // Further viewers while the owner stays: each reads host.conf at its admission.
  struct Row {
    const char* what;
    std::optional<bool> team_owner;
    std::string root;
    const char* line;  // the host's line about the folder, if any
  };
  const std::vector<Row> rows = {
      {"a member with control", false, home_->shared.string(), nullptr},
      {"an owner, the home itself", true, home_->home.string(),
       "Linux file sharing disabled: file root must be a folder inside enrolled home"},
      {"an owner, a folder outside the home", true, home_->top.path().string(),
       "Linux file sharing disabled: file root must be a folder inside enrolled home"},
      {"an owner, a folder others may write", true, home_->open.string(),
       "Linux file sharing disabled: file root has an untrusted directory component"},
  };
  for (const auto& r : rows) {
    set_file_root(r.root);
    Viewer other = viewer(r.team_owner);
    EXPECT_EQ(failure_of(rt_, [&]() -> asio::awaitable<void> { (void)co_await ft::list(other.link.connection, ""); }()),
              "file transfer access denied")
        << r.what;
    EXPECT_EQ(failure_of(rt_, ft::mkdir(other.link.connection, "denied")), "file transfer access denied") << r.what;
    if (r.line) {
      EXPECT_TRUE(chain_->supervisor->line_within(std::string("E ") + r.line, 5s)) << r.what << chain_->supervisor->all();
    }
    other.link.connection.close(0, "done");
    other.link.endpoint.close(0, "done");
  }
  EXPECT_FALSE(stdfs::exists(home_->shared / "denied"));
  EXPECT_FALSE(stdfs::exists(home_->home / "denied"));
  EXPECT_FALSE(stdfs::exists(home_->open / "denied"));

  // The owner's own folder, fixed at its admission, still serves it.
  set_file_root(home_->shared.string());
  EXPECT_EQ(rt_.block_on(ft::list(conn, "made")).entries.size(), 1u);
  owner.link.connection.close(0, "done");
  owner.link.endpoint.close(0, "done");
}

// Session tools reach the desktop's worker through the group: an owner's inspect carries the
// worker's own answer, the protected host's "Video format" fact, and "participants" and
// "file_transfer" once each, the latter only while its file sharing stands.
TEST_F(PersistentOwner, AnOwnersInspectCarriesTheWorkersAnswerThroughTheGroup) {
  struct Row {
    const char* what;
    std::optional<bool> team_owner;
    std::string root;
    bool file_transfer;
    const char* error;  // the whole reply refused
  };
  const std::vector<Row> rows = {
      {"an owner with the service folder", true, home_->shared.string(), true, nullptr},
      {"an owner whose folder is unusable", true, home_->home.string(), false, nullptr},
      {"a member with control", false, home_->shared.string(), false,
       "session tools require an authenticated owner participant"},
  };
  std::vector<Viewer> held;  // each stays, so the group sees several participants
  for (const auto& r : rows) {
    set_file_root(r.root);
    held.push_back(viewer(r.team_owner));
    const auto conn = held.back().link.connection;
    rt_.block_on(qz_base::timeout(qz_base::default_clock(), std::chrono::seconds(30), present_first_epoch(held.back())));
    // The acknowledgement opens the viewer's input in the group on its way through the
    // connection; until the group has it, a tool call hears that its authority is not there yet.
    std::optional<st::Reply> reply;
    std::string error = "session tool authority unavailable";
    for (int attempt = 0; attempt < 200 && error == "session tool authority unavailable"; ++attempt) {
      error.clear();
      try {
        reply = rt_.block_on(st::request(conn, st::Request{st::action::Inspect{}}));
      } catch (const qz_base::Error& e) {
        error = e.message();
      }
    }
    if (r.error) {
      EXPECT_EQ(error, r.error) << r.what;
      continue;
    }
    ASSERT_EQ(error, "") << r.what << chain_->supervisor->all();
    ASSERT_TRUE(reply) << r.what;
    const st::Snapshot* snap = reply->as_snapshot();
    ASSERT_NE(snap, nullptr) << r.what << ": " << reply->to_json();
    EXPECT_EQ(snap->platform, "Linux") << r.what << ": the worker's own answer";
    const auto count = [&](std::string_view name) { return std::count(snap->capabilities.begin(), snap->capabilities.end(), name); };
    EXPECT_EQ(count("participants"), 1) << r.what << ": " << reply->to_json();
    EXPECT_EQ(count("file_transfer"), r.file_transfer ? 1 : 0) << r.what << ": " << reply->to_json();
    const auto fact = std::find_if(snap->facts.begin(), snap->facts.end(), [](const st::Fact& f) { return f.first == "Video format"; });
    EXPECT_NE(fact, snap->facts.end()) << r.what << ": " << reply->to_json();
    EXPECT_TRUE(std::any_of(snap->facts.begin(), snap->facts.end(), [](const st::Fact& f) { return f.first == "Quenzel"; }))
        << r.what << ": the worker's facts stay";
  }
  for (auto& v : held) {
    v.link.connection.close(0, "done");
    v.link.endpoint.close(0, "done");
  }
}

// The worker's encode statistics reach the viewer through the group: link statistics with the
// worker's frame rate and encode time arrive on the control stream.
TEST_F(PersistentOwner, TheWorkersEncodeStatisticsReachTheViewerThroughTheGroup) {
  Viewer owner = viewer(true);
  rt_.block_on(qz_base::timeout(qz_base::default_clock(), std::chrono::seconds(30), present_first_epoch(owner)));
  auto first_stats = [&]() -> asio::awaitable<ctl::HostLinkStats> {
    for (;;) {
      const auto record = co_await qz_test::read_host_record(owner.control.second);
      if (record.size() < 2 || record[0] != 'Z' || record[1] != 'S') continue;
      if (auto stats = ctl::HostLinkStats::parse(record); stats && stats->frames > 0) co_return *stats;
    }
  };
  // The worker closes an interval once a second; the host samples every few hundred ms.
  const auto stats = rt_.block_on(qz_base::timeout(qz_base::default_clock(), std::chrono::seconds(20), first_stats()));
  EXPECT_GT(stats.frames, 0u);
  EXPECT_GT(stats.encode_us, 0u);
  owner.link.connection.close(0, "done");
  owner.link.endpoint.close(0, "done");
}

// Clipboard text crosses the group both ways: the viewer's reaches the desktop's X clipboard
// through the worker, and the desktop's comes back on the viewer's clipboard stream.
TEST_F(PersistentOwner, ClipboardTextCrossesBetweenTheViewerAndTheDesktop) {
  if (auto why = qz_test::Xclip::missing()) GTEST_SKIP() << *why;
  Viewer owner = viewer(true);
  rt_.block_on(qz_base::timeout(qz_base::default_clock(), std::chrono::seconds(30), present_first_epoch(owner)));
  auto clip = rt_.block_on(owner.link.connection.open_bi());
  std::vector<std::uint8_t> record;
  ASSERT_FALSE(qz_proto::clipboard::ClipboardMsg{"from the viewer"}.encode(record));
  record.insert(record.begin(), 3);  // the clipboard stream's tag
  rt_.block_on(clip.first.write_all(record));
  qz_test::TempDir dir("qz-persist-clip");
  EXPECT_TRUE(qz_test::Xclip::wait_for(desktop_->display(), dir, "from the viewer")) << chain_->supervisor->all();

  write_file(dir.path() / "desk.txt", "from the desktop");
  auto offer = qz_test::Xclip::offer(desktop_->display(), dir.path() / "desk.txt");
  auto desktop_text = [&]() -> asio::awaitable<std::string> {
    for (;;) {
      std::array<std::uint8_t, qz_proto::clipboard::kHeaderLen> head{};
      co_await clip.second.read_exact(head);
      const std::size_t n = (std::size_t{head[1]} << 24) | (std::size_t{head[2]} << 16) | (std::size_t{head[3]} << 8) | head[4];
      std::string body(n, '\0');
      if (n > 0) co_await clip.second.read_exact(std::span(reinterpret_cast<std::uint8_t*>(body.data()), n));
      if (head[0] == qz_proto::clipboard::kKindText && body == "from the desktop") co_return body;
    }
  };
  EXPECT_EQ(rt_.block_on(qz_base::timeout(qz_base::default_clock(), std::chrono::seconds(20), desktop_text())),
            "from the desktop");
  offer.wait();
  owner.link.connection.close(0, "done");
  owner.link.endpoint.close(0, "done");
}

// A viewer that hangs up before the desktop's first frame reached it: the group stops its worker
// and the host goes on serving the next viewer, and stops in order afterwards.
TEST_F(PersistentOwner, AViewerThatLeavesBeforeItsFirstFrameLeavesTheHostServing) {
  {
    Viewer early = viewer(true);
    ASSERT_TRUE(chain_->supervisor->line_within("E persistent capture pending epoch=1", std::chrono::seconds(30)))
        << chain_->supervisor->all();
    early.link.connection.close(0, "gone");
  }
  // The group's stop is proved by the worker's reaping; a new worker then waits for the next viewer.
  ASSERT_TRUE(chain_->supervisor->line_within("O supervisor: worker pid=", std::chrono::seconds(30)))
      << chain_->supervisor->all();
  Viewer next = viewer(true);
  rt_.block_on(qz_base::timeout(qz_base::default_clock(), std::chrono::seconds(30), present_first_epoch(next)));
}

}  // namespace
