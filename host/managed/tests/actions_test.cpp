#include "host/managed/actions.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>

#include <gtest/gtest.h>

#include "stream/private_files.hpp"
#include "host/session/tests/test_peer.hpp"

namespace ha = qz_stream::host_actions;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

ha::ActionRequest request(std::string action, std::uint64_t issued) {
  ha::ActionRequest r;
  r.version = 1;
  r.pid = 7;
  r.nonce = "n";
  r.request_id = ha::random_id();
  r.issued_ms = issued;
  r.action = std::move(action);
  return r;
}

TEST(LocalActionRequests, Checks) {
  const std::uint64_t now = 1'000'000;
  const std::string id = std::string(32, 'a');
  std::vector<std::string> many;
  for (int i = 0; i < 33; ++i) many.push_back(fmt::format("{:032x}", i));
  struct Case {
    const char* name;
    std::function<void(ha::ActionRequest&)> change;
    bool accepted;
  } cases[] = {
      {"kick all", [](auto&) {}, true},
      {"issued 5000 ms ago", [&](auto& r) { r.issued_ms = now - 5000; }, true},
      {"issued 5001 ms ago", [&](auto& r) { r.issued_ms = now - 5001; }, false},
      {"issued 1 ms ahead", [&](auto& r) { r.issued_ms = now + 1; }, false},
      {"other pid", [](auto& r) { r.pid = 8; }, false},
      {"other nonce", [](auto& r) { r.nonce = "old"; }, false},
      {"version 2", [](auto& r) { r.version = 2; }, false},
      {"short request id", [](auto& r) { r.request_id = "abc"; }, false},
      {"unknown action", [](auto& r) { r.action = "kick_some"; }, false},
      {"kick one", [&](auto& r) { r.action = "kick_one"; r.target_id = id; }, true},
      {"kick one without target", [](auto& r) { r.action = "kick_one"; }, false},
      {"kick all with a target", [&](auto& r) { r.target_id = id; }, false},
      {"kick selected", [&](auto& r) { r.action = "kick_selected"; r.target_ids = {id}; }, true},
      {"kick selected with 33", [&](auto& r) { r.action = "kick_selected"; r.target_ids = many; }, false},
      {"kick selected repeated", [&](auto& r) { r.action = "kick_selected"; r.target_ids = {id, id}; }, false},
      {"kick selected with target_id", [&](auto& r) { r.action = "kick_selected"; r.target_ids = {id}; r.target_id = id; },
       false},
  };
  for (const auto& c : cases) {
    ha::RequestMemory memory;
    auto r = request("kick_all", now);
    c.change(r);
    EXPECT_EQ(ha::accept_request(memory, r, 7, "n", now), c.accepted) << c.name;
  }
  // A replay within five seconds is dropped; after them the id is forgotten.
  ha::RequestMemory memory;
  const auto r = request("kick_all", now);
  EXPECT_TRUE(ha::accept_request(memory, r, 7, "n", now));
  EXPECT_FALSE(ha::accept_request(memory, r, 7, "n", now + 10));
  auto later = r;
  later.issued_ms = now + 6000;
  EXPECT_TRUE(ha::accept_request(memory, later, 7, "n", now + 6000));
}

class LocalActionServer : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / fmt::format("qz-actions-{}-{}", ::getpid(), serial_++);
    fs::create_directories(base_);
    fs::permissions(base_, fs::perms::owner_all, fs::perm_options::replace);
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(base_);
  }

  void start() {
    ha::ServerOptions o;
    o.dir = base_ / "local-actions";
    o.on_pass = [this] {
      {
        std::lock_guard lock(mutex_);
        ++passes_;
      }
      cv_.notify_all();
    };
    server_ = ha::Server::start_with_access_and_policy(
        [this] {
          std::lock_guard lock(mutex_);
          return viewers_;
        },
        ha::RuntimePolicy{false, true, true, false}, std::move(o));
  }
  std::shared_ptr<qz_test::TestPeer> add_viewer(std::optional<std::string> user) {
    auto peer = std::make_shared<qz_test::TestPeer>();
    std::lock_guard lock(mutex_);
    qz_stream::managed_session::ManagedLease lease;
    if (user) lease.user_id = *user;
    viewers_.push_back({peer, ++keys_, std::string("Viewer\x01 one"),
                        ha::ViewerAccess::from_admission(user ? &lease : nullptr, true, true, std::nullopt)});
    return peer;
  }
  // Waits for two more passes of the server thread (the second began after this call).
  void passes() {
    std::unique_lock lock(mutex_);
    const auto target = passes_ + 2;
    ASSERT_TRUE(cv_.wait_for(lock, 20s, [&] { return passes_ >= target; }));
  }
  ha::ActionStatus status() {
    return ha::read_private_json<ha::ActionStatus>(server_->dir() / fmt::format("status-{}.json", server_->pid()),
                                                   ha::kStatusLimit);
  }
  // Waits until the status lists `n` viewers.
  ha::ActionStatus status_with(std::size_t n) {
    for (int i = 0; i < 100; ++i) {
      auto s = status();
      if (s.viewers.size() == n) return s;
      passes();
    }
    ADD_FAILURE() << "the status never listed " << n << " viewers";
    return status();
  }
  void drop_request(const std::string& json, mode_t mode = 0600) {
    const auto temp = server_->dir() / ".launcher.tmp";
    std::ofstream(temp, std::ios::binary) << json;
    ::chmod(temp.c_str(), mode);
    fs::rename(temp, server_->dir() / fmt::format("request-{}.json", server_->pid()));
  }
  std::string kick_json(const std::string& action, const std::string& extra = "", std::string id = "") {
    if (id.empty()) id = ha::random_id();
    return fmt::format(R"({{"version":1,"pid":{},"nonce":"{}","request_id":"{}","issued_ms":{},"action":"{}"{}}})",
                       server_->pid(), server_->nonce(), id, ha::now_ms(), action, extra);
  }

  static inline int serial_ = 0;
  fs::path base_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t passes_ = 0;
  std::uint64_t keys_ = 0;
  std::vector<ha::ListedViewer> viewers_;
  std::unique_ptr<ha::Server> server_;
};

TEST_F(LocalActionServer, ListsViewersWithTheirLeaseUserAndKicksOne) {
  start();
  auto team = add_viewer("user-7");
  auto plain = add_viewer(std::nullopt);
  const auto s = status_with(2);
  EXPECT_EQ(s.runtime_policy->input_enabled, true);
  EXPECT_EQ(s.viewers[0].access.account_id, "user-7");
  EXPECT_EQ(s.viewers[1].access.account_id, std::nullopt);
  EXPECT_EQ(s.viewers[0].display_name, "Viewer one");
  EXPECT_EQ(s.result, std::nullopt);

  const std::string id = ha::random_id();
  drop_request(kick_json("kick_one", fmt::format(R"(,"target_id":"{}")", s.viewers[0].target_id), id));
  passes();
  EXPECT_EQ(team->closed_with(), std::make_pair(std::uint64_t{0}, std::string("kicked by local host")));
  EXPECT_FALSE(plain->is_closed());
  const auto after = status();
  ASSERT_TRUE(after.result);
  EXPECT_EQ(after.result->request_id, id);
  EXPECT_EQ(after.result->outcome.disconnected, 1u);
  EXPECT_FALSE(after.result->outcome.target_gone);
  // The same request again is a replay: nothing happens, the receipt stays.
  drop_request(kick_json("kick_all", "", id));
  passes();
  EXPECT_FALSE(plain->is_closed());
}

TEST_F(LocalActionServer, OutcomesOfTargetsGoneAndKickAll) {
  start();
  drop_request(kick_json("kick_all"));
  passes();
  ASSERT_TRUE(status().result);
  EXPECT_EQ(status().result->outcome.disconnected, 0u);
  EXPECT_FALSE(status().result->outcome.target_gone);
  drop_request(kick_json("kick_one", fmt::format(R"(,"target_id":"{}")", std::string(32, 'f'))));
  passes();
  EXPECT_EQ(status().result->outcome.disconnected, 0u);
  EXPECT_TRUE(status().result->outcome.target_gone);
}

TEST_F(LocalActionServer, UnsafeRequestFilesAreDeletedWithoutEffect) {
  start();
  auto viewer = add_viewer("u");
  (void)status_with(1);
  const auto request_path = server_->dir() / fmt::format("request-{}.json", server_->pid());
  struct Case {
    const char* name;
    std::function<void()> drop;
  } cases[] = {
      {"group readable", [&] { drop_request(kick_json("kick_all"), 0640); }},
      {"over 2048 bytes", [&] { drop_request(kick_json("kick_all") + std::string(2049, ' ')); }},
      {"a link",
       [&] {
         const auto real = base_ / "real.json";
         std::ofstream(real) << kick_json("kick_all");
         ::chmod(real.c_str(), 0600);
         fs::create_symlink(real, request_path);
       }},
      {"stale", [&] {
         drop_request(fmt::format(R"({{"version":1,"pid":{},"nonce":"{}","request_id":"{}","issued_ms":{},"action":"kick_all"}})",
                                  server_->pid(), server_->nonce(), ha::random_id(), ha::now_ms() - 60'000));
       }},
      {"foreign nonce", [&] {
         drop_request(fmt::format(R"({{"version":1,"pid":{},"nonce":"{}","request_id":"{}","issued_ms":{},"action":"kick_all"}})",
                                  server_->pid(), std::string(32, '0'), ha::random_id(), ha::now_ms()));
       }},
  };
  for (const auto& c : cases) {
    c.drop();
    passes();
    EXPECT_FALSE(fs::exists(fs::symlink_status(request_path))) << c.name;
    EXPECT_FALSE(viewer->is_closed()) << c.name;
    EXPECT_EQ(status().result, std::nullopt) << c.name;
  }
}

TEST_F(LocalActionServer, ListsAtMostThirtyTwo) {
  start();
  for (int i = 0; i < 33; ++i) add_viewer("u");
  EXPECT_EQ(status_with(32).viewers.size(), 32u);
}

TEST_F(LocalActionServer, ANewerServerTakesOverAndKeepsItsStatusFile) {
  start();
  auto first = std::move(server_);
  start();
  const auto second_status = server_->dir() / fmt::format("status-{}.json", server_->pid());
  first.reset();  // its thread has ended at its generation check; the file is the second's
  EXPECT_TRUE(fs::exists(second_status));
  EXPECT_EQ(status().nonce, server_->nonce());
  server_.reset();
  EXPECT_FALSE(fs::exists(second_status));
}

}  // namespace

// ---- the launcher's client against this host code -----------------------------------------------

namespace {

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const qz_base::Error& e) {
    return e.message();
  }
  return "accepted";
}

}  // namespace

// The launcher's kick of one viewer and its checked kick-all are consumed by the host and their
// results read back; after a restart (a new nonce) the old snapshot and ticket are refused.
TEST_F(LocalActionServer, TheLaunchersRequestsAreConsumedAndTheirResultsReadBack) {
  start();
  auto first = add_viewer("user-7");
  auto second = add_viewer(std::nullopt);
  (void)status_with(2);
  const ha::Channel channel{[this] { return std::optional<std::int32_t>(static_cast<std::int32_t>(server_->pid())); },
                            [this] { return server_->dir(); }, [] { return ha::now_ms(); }};
  const auto snapshot = ha::read_latest(channel);
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->viewers.size(), 2u);

  const auto one = ha::request_kick_one(*snapshot, snapshot->viewers[0].target_id, channel);
  std::optional<ha::ActionResult> result;
  for (int i = 0; i < 100 && !(result = ha::read_result(one, channel)); ++i) passes();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->disconnected, 1u);
  EXPECT_TRUE(first->is_closed());
  EXPECT_FALSE(second->is_closed());

  // The snapshot still lists the first viewer; the checked kick-all reaches only who is left.
  const auto all = ha::request_kick_all_checked(*snapshot, channel);
  result.reset();
  for (int i = 0; i < 100 && !(result = ha::read_result(all, channel)); ++i) passes();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->disconnected, 1u);
  EXPECT_TRUE(second->is_closed());
  EXPECT_EQ(error_of([&] { (void)ha::request_kick_one(*snapshot, snapshot->viewers[0].target_id, channel); }),
            "selected viewer is no longer connected");

  server_.reset();
  start();
  passes();
  EXPECT_NE(status().nonce, snapshot->nonce);
  EXPECT_EQ(error_of([&] { (void)ha::request_kick_all_checked(*snapshot, channel); }), "host session changed");
  EXPECT_EQ(error_of([&] { (void)ha::read_result(all, channel); }), "host session changed");
}

// A status is acted on only while it is this host's, of this run, fresh and well formed; the
// requests check the snapshot the user saw before anything is written.
TEST(LocalActionClient, StaleOrMalformedStatusesAndBadSnapshotsAreRefused) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("qz-actions-client-{}", ::getpid());
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  const std::uint64_t now = 1'700'000'000'000;
  const std::uint32_t pid = 4242;
  const ha::Channel channel{[] { return std::optional<std::int32_t>(4242); }, [&] { return dir; }, [&] { return now; }};
  auto viewer = [](int i) { return ha::StatusViewer{fmt::format("{:032x}", i), std::nullopt, {}}; };
  auto base = [&] {
    ha::ActionStatus s;
    s.pid = pid;
    s.nonce = std::string(32, 'a');
    s.updated_ms = now;
    s.viewers = {viewer(1), viewer(2)};
    return s;
  };
  const std::string stale = "host action channel is stale";
  struct Case {
    const char* name;
    std::function<void(ha::ActionStatus&)> change;
    std::string expected;
  };
  const Case cases[] = {
      {"fresh", [](auto&) {}, "accepted"},
      {"3000 ms old", [&](auto& s) { s.updated_ms = now - 3000; }, "accepted"},
      {"3001 ms old", [&](auto& s) { s.updated_ms = now - 3001; }, stale},
      {"1 ms ahead", [&](auto& s) { s.updated_ms = now + 1; }, stale},
      {"another process", [](auto& s) { s.pid = 4243; }, stale},
      {"version 2", [](auto& s) { s.version = 2; }, stale},
      {"short nonce", [](auto& s) { s.nonce = "abc"; }, stale},
      {"33 viewers", [&](auto& s) { for (int i = 3; i <= 33; ++i) s.viewers.push_back(viewer(i)); }, stale},
      {"viewers without the list", [](auto& s) { s.supports_viewer_list = false; }, stale},
      {"a repeated viewer", [&](auto& s) { s.viewers[1] = viewer(1); }, stale},
      {"a name the host would clean", [](auto& s) { s.viewers[0].display_name = " padded"; }, stale},
      {"a clean name", [](auto& s) { s.viewers[0].display_name = "Desk"; }, "accepted"},
      {"a result after the status", [&](auto& s) { s.result = ha::Receipt{std::string(32, 'b'), now + 1, {}}; }, stale},
      {"4097 disconnected", [&](auto& s) { s.result = ha::Receipt{std::string(32, 'b'), now, {4097, false}}; }, stale},
      {"a count and gone", [&](auto& s) { s.result = ha::Receipt{std::string(32, 'b'), now, {1, true}}; }, stale},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ha::ActionStatus s = base();
    c.change(s);
    ha::write_private_json(dir, ha::status_name(pid), s, ha::kStatusLimit);
    EXPECT_EQ(error_of([&] { (void)ha::live_status(channel); }), c.expected);
  }
  EXPECT_EQ(error_of([&] { (void)ha::live_status({[] { return std::nullopt; }, [&] { return dir; }, [&] { return now; }}); }),
            "no live host");

  ha::write_private_json(dir, ha::status_name(pid), base(), ha::kStatusLimit);
  const auto snapshot = ha::read_latest(channel);
  ASSERT_TRUE(snapshot);
  auto empty = *snapshot;
  empty.viewers.clear();
  auto unlisted = *snapshot;
  unlisted.supports_viewer_list = false;
  EXPECT_EQ(error_of([&] { (void)ha::request_kick_all_checked(empty, channel); }), "invalid connection snapshot");
  EXPECT_EQ(error_of([&] { (void)ha::request_kick_one(*snapshot, std::string(32, 'f'), channel); }),
            "selected viewer is no longer connected");
  EXPECT_EQ(error_of([&] { (void)ha::request_kick_one(unlisted, snapshot->viewers[0].target_id, channel); }),
            "this host does not support individual connection controls");
  EXPECT_FALSE(fs::exists(ha::request_path(dir, pid))) << "nothing written for a refused request";
  // The request's members, in their order.
  const auto ticket = ha::request_kick_one(*snapshot, snapshot->viewers[1].target_id, channel);
  std::ifstream in(ha::request_path(dir, pid));
  const std::string written((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(written, fmt::format(R"({{"version":1,"pid":4242,"nonce":"{}","request_id":"{}","issued_ms":{},)"
                                 R"("action":"kick_one","target_id":"{}","target_ids":[]}})",
                                 std::string(32, 'a'), ticket.request_id, now, snapshot->viewers[1].target_id));
  // A result older than 5000 ms is no result.
  ha::ActionStatus answered = base();
  answered.result = ha::Receipt{ticket.request_id, now - 5001, {1, false}};
  ha::write_private_json(dir, ha::status_name(pid), answered, ha::kStatusLimit);
  EXPECT_EQ(ha::read_result(ticket, channel), std::nullopt);
  answered.result->completed_ms = now - 5000;
  ha::write_private_json(dir, ha::status_name(pid), answered, ha::kStatusLimit);
  ASSERT_TRUE(ha::read_result(ticket, channel));
  fs::remove_all(dir);
}
