// qz-host --require-managed-host on an enrolled test profile, against the fake Team controller on
// loopback: a scripted Team viewer with a grant is served (control records and pictures), viewers
// without one are refused, first or further, and with --require-local-approval the person at the
// host decides.
#include <gtest/gtest.h>


#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "client/admission/admission.hpp"
#include "base/channel.hpp"
#include "base/runtime.hpp"
#include "host/managed/actions.hpp"
#include "host/managed/admission.hpp"
#include "host/managed/presence.hpp"
#include "net/quic/error.hpp"
#include "stream/managed/records.hpp"
#include "tests/fakes/approval_launcher.hpp"
#include "tests/fakes/team_controller.hpp"
#include "tests/harness/process.hpp"
#include "tests/harness/xvfb.hpp"
#include "tests/host/host_process.hpp"
#include "tests/host/viewer_client.hpp"
#include "tests/managed/enrollment.hpp"
#include "tests/managed/grant_viewer.hpp"
#include "tests/managed/router_presence.hpp"
#include "tests/managed/team_viewer.hpp"

namespace ms = qz_stream::managed_session;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

using qz_test::team::Enrollment;
using qz_test::approval::watch_until;
using qz_test::team::present_grant;

const std::string kHostToken(64, 'd');

struct Served {
  std::string error;
  std::optional<ms::ManagedLease> ack;
  std::vector<std::uint8_t> first_record;
  bool picture = false;
  std::optional<std::pair<std::uint64_t, std::string>> closed;  // when the host closed instead
  std::optional<std::array<std::uint8_t, 2>> decision;
};

// One Team viewer: the grant frame (a bad token when `grant` is none), the acknowledgement, the
// local approval exchange when asked, then the control stream and the first picture.
asio::awaitable<Served> team_viewer(qz_test::Banner banner, std::optional<qz_test::IssuedGrant> grant,
                                    const qz_test::team::ViewerKey& key, bool approval = false) {
  Served out;
  auto v = co_await qz_test::connect_viewer(banner);
  try {
    auto auth = co_await v.connection.open_bi();
    const std::string binding = co_await ms::channel_binding(v.connection);
    const auto g = grant.value_or(qz_test::IssuedGrant{"grant-none", std::string(64, 'e')});
    ms::AuthFrame frame{1, g.grant_id, g.grant_token,
                        key.sign(qz_test::team::signed_statement(g.grant_id, "host-1", binding))};
    co_await ms::write_frame(auth.first, frame);
    co_await auth.first.finish();
    out.ack = co_await ms::read_viewer_ack(auth.second);
    if (approval) {
      auto stream = co_await v.connection.open_bi();
      co_await stream.first.write_all(std::span<const std::uint8_t>(ms::kApprovalHello));
      std::array<std::uint8_t, 2> pending{}, decision{};
      co_await stream.second.read_exact(pending);
      co_await stream.second.read_exact(decision);
      out.decision = decision;
    }
    auto control = co_await qz_test::open_control(v);
    out.first_record = co_await qz_test::read_host_record(control.second);
    auto datagram = co_await v.connection.read_datagram();
    out.picture = !datagram.empty();
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  if (!out.error.empty()) {
    auto why = co_await v.connection.closed();
    out.closed = std::make_pair(why.code(), why.reason());
  }
  v.connection.close(0, "done");
  v.endpoint.close(0, "done");
  co_return out;
}

// A served Team viewer that stays until the host closes its connection: the code and reason.
asio::awaitable<std::pair<std::uint64_t, std::string>> held_viewer(qz_test::Banner banner, qz_test::IssuedGrant g,
                                                                    const qz_test::team::ViewerKey& key) {
  auto v = co_await qz_test::connect_viewer(banner);
  co_await present_grant(v, g, key);
  auto why = co_await v.connection.closed();
  v.endpoint.close(0, "done");
  co_return std::make_pair(why.code(), why.reason());
}

class ManagedHostProgram : public ::testing::Test {
 protected:
  ManagedHostProgram()
      : enrolled_(fake_.http_address(), kHostToken),
        rt_(qz_base::Runtime::multi_thread({.name = "qz-team-viewer", .workers = 2})) {
    fake_.set_host_token(kHostToken);
    enrolled_.enroll_host();
  }

  void start(std::vector<std::string> extra = {}) {
    start_with({"--require-managed-host", "--width", "320", "--height", "240", "--port", "0", "--encoder", "sw"},
               std::move(extra), {});
  }
  void start_with(std::vector<std::string> args, std::vector<std::string> extra,
                  std::map<std::string, std::string> env) {
    args.insert(args.end(), extra.begin(), extra.end());
    env["QUENZEL_PROFILE_DIR"] = enrolled_.root().string();
    host_.emplace(args, std::move(env));
    auto banner = qz_test::read_banner(*host_);
    ASSERT_TRUE(banner) << host_->all();
    banner_ = *banner;
    EXPECT_EQ(qz_stream::managed_session::hex(banner_.fingerprint), enrolled_.identity().fingerprint_hex());
  }

  qz_test::FakeTeamController fake_;
  Enrollment enrolled_;
  std::optional<qz_test::HostProcess> host_;
  qz_test::Banner banner_;
  qz_base::Runtime rt_;
  qz_test::team::ViewerKey key_;
};

TEST_F(ManagedHostProgram, ServesAViewerWithAGrantAndRefusesOthers) {
  start();
  qz_test::LeaseTerms terms;
  terms.team_owner = true;
  const auto grant = fake_.issue_grant(key_.public_key(), terms);
  const auto served = rt_.block_on(team_viewer(banner_, grant, key_));
  ASSERT_EQ(served.error, "") << host_->all();
  ASSERT_TRUE(served.ack);
  EXPECT_EQ(served.ack->team_owner, std::nullopt);
  EXPECT_EQ(served.first_record.at(0), 'Z');
  EXPECT_TRUE(served.picture);
  EXPECT_TRUE(host_->line("O Team viewer 127.0.0.1:"));
  // It told the controller where it is before it served, with its certificate's fingerprint.
  const auto presence = fake_.requests("/v2/host/presence");
  ASSERT_FALSE(presence.empty());
  const auto published = qz_base::json::decode<ms::PresenceRequest>(presence[0].body);
  EXPECT_EQ(published.host_fingerprint, enrolled_.identity().fingerprint_hex());
  ASSERT_FALSE(published.addresses.empty());
  EXPECT_NE(published.addresses[0].find(fmt::format(":{}", banner_.port)), std::string::npos);
  EXPECT_EQ(published.capabilities, (std::vector<std::string>{"managed-multi-client-v1", "managed-multi-client-20-v1"}));
  EXPECT_EQ(presence[0].authorization, "Bearer " + kHostToken);
  // The controller had no relay for it.
  EXPECT_EQ(host_->line("E managed relay credentials: "),
            "relay unavailable or disabled (HTTP 503 Service Unavailable); continuing direct");

  const auto refused = rt_.block_on(team_viewer(banner_, std::nullopt, key_));
  EXPECT_EQ(refused.closed, std::make_pair(std::uint64_t{3}, std::string("managed authorization required")))
      << refused.error;
  EXPECT_TRUE(host_->line("E managed session authorization rejected: "));
  // The served viewer's lease was ended when it left.
  EXPECT_TRUE(fake_.wait_requests("/v2/host/sessions/", 1));
  host_->signal(SIGTERM);
  EXPECT_EQ(host_->wait(), 0) << host_->all();
}

// A connection that opens no stream is taken for a probe and closed with "no streams", on a
// Team host only after 5 s: a Team viewer's first stream carries the grant it fetched first.
TEST_F(ManagedHostProgram, AViewerHasFiveSecondsForItsFirstStream) {
  start();
  using Clock = std::chrono::steady_clock;
  auto probe = [](qz_test::Banner b) -> asio::awaitable<std::pair<std::string, Clock::duration>> {
    auto v = co_await qz_test::connect_viewer(b);
    const auto connected = Clock::now();
    const auto why = co_await qz_base::timeout(qz_base::default_clock(), 60s, v.connection.closed());
    const auto took = Clock::now() - connected;
    v.endpoint.close(0, "done");
    co_return std::make_pair(std::to_string(why.code()) + " " + why.reason(), took);
  };
  const auto [end, took] = rt_.block_on(probe(banner_));
  EXPECT_EQ(end, "0 no streams") << host_->all();
  EXPECT_GE(took, 4500ms) << "closed after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                          << " ms";
  EXPECT_TRUE(host_->line("O client opened no stream before admission timeout; treating as a probe")) << host_->all();
  host_->signal(SIGTERM);
  EXPECT_EQ(host_->wait(), 0) << host_->all();
}

// Forged grants from one address: the controller hears of only the first few (the ones it can
// deny), a replayed grant not at all, and the host says the refusals in one line.
TEST_F(ManagedHostProgram, ForgedGrantsCostTheControllerLittleAndTheLogOneLine) {
  start();
  auto forged = [](qz_test::Banner b, std::string id,
                   const qz_test::team::ViewerKey& key) -> asio::awaitable<std::pair<std::uint64_t, std::string>> {
    auto v = co_await qz_test::connect_viewer(b);
    auto auth = co_await v.connection.open_bi();
    const std::string binding = co_await ms::channel_binding(v.connection);
    ms::AuthFrame frame{1, id, std::string(64, 'e'), key.sign(qz_test::team::signed_statement(id, "host-1", binding))};
    try {
      co_await ms::write_frame(auth.first, frame);
      co_await auth.first.finish();
    } catch (const qz_net::quic::ConnectionError&) {
      // The host decides on the frame without waiting for the stream's end (a replayed grant or
      // a refused address without even asking the controller), so its close can come before the
      // stream is finished: the close is its answer either way.
    }
    auto why = co_await v.connection.closed();
    v.endpoint.close(0, "done");
    co_return std::make_pair(why.code(), why.reason());
  };
  const auto refused = std::make_pair(std::uint64_t{3}, std::string("managed authorization required"));
  // The same forged grant twice: the second is not taken to the controller.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(rt_.block_on(forged(banner_, "forged-replayed", key_)), refused);
  ASSERT_EQ(fake_.requests("/v2/host/session-grants/consume").size(), 1u);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(rt_.block_on(forged(banner_, "forged-" + std::to_string(i), key_)), refused) << i;
  }
  EXPECT_EQ(fake_.requests("/v2/host/session-grants/consume").size(), ms::kRefusedPerSource);
  std::size_t lines = 0;
  const std::string all = host_->all();
  const std::string line = "E managed session authorization rejected: ";
  for (auto at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << all;
  host_->signal(SIGTERM);
  EXPECT_EQ(host_->wait(), 0) << host_->all();
}

// A Team viewer that is admitted, says so through `ready` and stays connected until `leave`.
asio::awaitable<std::string> held_viewer(qz_test::Banner banner, qz_test::IssuedGrant g,
                                         const qz_test::team::ViewerKey& key,
                                         std::shared_ptr<qz_base::OneshotSender<bool>> ready,
                                         qz_base::OneshotReceiver<bool> leave) {
  auto v = co_await qz_test::connect_viewer(banner);
  co_await present_grant(v, g, key);
  (void)ready->send(true);
  (void)co_await leave.recv();
  v.connection.close(0, "done");
  v.endpoint.close(0, "done");
  co_return std::string();
}

TEST_F(ManagedHostProgram, AFurtherViewerWithoutAGrantIsRefusedWhileOneIsServed) {
  start();
  const auto grant = fake_.issue_grant(key_.public_key());
  // The first viewer stays connected while the second tries.
  auto [ready_tx, ready_rx] = qz_base::oneshot_channel<bool>();
  auto [leave_tx, leave_rx] = qz_base::oneshot_channel<bool>();
  auto task = rt_.spawn("first-viewer", held_viewer(banner_, grant, key_,
                                              std::make_shared<qz_base::OneshotSender<bool>>(std::move(ready_tx)),
                                              std::move(leave_rx)));
  ASSERT_EQ(ready_rx.recv_blocking(), true) << host_->all();
  const auto refused = rt_.block_on(team_viewer(banner_, std::nullopt, key_));
  EXPECT_EQ(refused.closed, std::make_pair(std::uint64_t{3}, std::string("managed authorization required")))
      << refused.error << host_->all();
  (void)leave_tx.send(true);
  (void)rt_.block_on(task.join());
}

// A further Team viewer with its decoder list (none: it sends only its capability flags): the
// host's close, or none when it is served its first picture.
asio::awaitable<std::optional<std::pair<std::uint64_t, std::string>>> formats_viewer(
    qz_test::Banner banner, qz_test::IssuedGrant g, const qz_test::team::ViewerKey& key,
    std::optional<std::vector<std::pair<std::uint8_t, std::uint8_t>>> formats) {
  auto v = co_await qz_test::connect_viewer(banner);
  std::optional<std::pair<std::uint64_t, std::string>> closed;
  bool served = false;
  try {
    auto auth = co_await v.connection.open_bi();
    const std::string binding = co_await ms::channel_binding(v.connection);
    const ms::AuthFrame frame{1, g.grant_id, g.grant_token,
                              key.sign(qz_test::team::signed_statement(g.grant_id, "host-1", binding))};
    co_await ms::write_frame(auth.first, frame);
    co_await auth.first.finish();
    (void)co_await ms::read_viewer_ack(auth.second);
    auto control = co_await v.connection.open_bi();
    const std::vector<std::uint8_t> control_tag(1, 1);
    co_await control.first.write_all(control_tag);
    std::vector<qz_proto::control::ControlMsg> items{qz_proto::control::Capabilities{4}};
    if (formats) items.push_back(qz_proto::control::VideoFormats{*formats});
    const auto batch = qz_test::control_batch(items);
    co_await control.first.write_all(batch);
    (void)co_await qz_test::read_host_record(control.second);
    auto datagram = co_await v.connection.read_datagram();
    served = !datagram.empty();
  } catch (const std::exception&) {
    served = false;
  }
  if (!served) {
    auto why = co_await v.connection.closed();
    closed = std::make_pair(why.code(), why.reason());
  }
  v.connection.close(0, "done");
  v.endpoint.close(0, "done");
  co_return closed;
}

// While a Team viewer is served, further Team viewers join only in a format the host's encoder
// produces for everyone; the software encoder produces H.264 4:2:0 alone.
TEST_F(ManagedHostProgram, AFurtherTeamViewerJoinsOnlyInAFormatEveryViewerTakes) {
  start();
  auto [ready_tx, ready_rx] = qz_base::oneshot_channel<bool>();
  auto [leave_tx, leave_rx] = qz_base::oneshot_channel<bool>();
  auto task = rt_.spawn("first-viewer", held_viewer(banner_, fake_.issue_grant(key_.public_key()), key_,
                                              std::make_shared<qz_base::OneshotSender<bool>>(std::move(ready_tx)),
                                              std::move(leave_rx)));
  ASSERT_EQ(ready_rx.recv_blocking(), true) << host_->all();
  using Formats = std::vector<std::pair<std::uint8_t, std::uint8_t>>;
  struct Case {
    const char* name;
    std::optional<Formats> formats;
    std::optional<std::pair<std::uint64_t, std::string>> closed;
  };
  const Case cases[] = {
      {"no decoder list", std::nullopt, std::make_pair(std::uint64_t{2}, std::string("viewer capabilities not received"))},
      {"HEVC only", Formats{{1, 0}},
       std::make_pair(std::uint64_t{2}, std::string("no common video format for managed viewers"))},
      {"H.264 among its formats", Formats{{1, 0}, {0, 0}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = rt_.block_on(formats_viewer(banner_, fake_.issue_grant(key_.public_key()), key_, c.formats));
    EXPECT_EQ(got, c.closed) << host_->all();
  }
  (void)leave_tx.send(true);
  (void)rt_.block_on(task.join());
}

TEST_F(ManagedHostProgram, TheLocalUserDeniesAViewer) {
  start({"--require-local-approval"});
  EXPECT_TRUE(host_->line("O local approval: each Team viewer waits"));
  const auto grant = fake_.issue_grant(key_.public_key());
  std::thread person([&] {
    // The launcher's part: once the host's status file lists the request, the denial answers it.
    const auto dir = enrolled_.runtime() / "approval-actions";
    const auto pid = static_cast<std::uint32_t>(host_->pid());
    qz_test::approval::answer_first_request(dir, pid, false);
  });
  const auto served = rt_.block_on(team_viewer(banner_, grant, key_, true));
  person.join();
  ASSERT_TRUE(served.ack) << served.error << host_->all();
  EXPECT_EQ(served.ack->local_approval_required, true);
  EXPECT_EQ(served.decision, ms::kApprovalDenied);
  EXPECT_EQ(served.closed, std::make_pair(std::uint64_t{3}, std::string("host denied local approval")));
}

// A Team viewer that the person at the desktop approved keeps its session for the long grace
// when its connection closes (a request can wait a minute for that person), where a host
// without the gate goes back to waiting 2 s after a close. The grace is a span of time, so the
// test lets 5 s pass: a session that ended in them took the short grace.
TEST_F(ManagedHostProgram, AnApprovedViewersCloseKeepsTheSessionForTheLongGrace) {
  start({"--require-local-approval"});
  ASSERT_TRUE(host_->line("O local approval: each Team viewer waits")) << host_->all();
  const auto grant = fake_.issue_grant(key_.public_key());
  std::thread person([&] {
    const auto dir = enrolled_.runtime() / "approval-actions";
    qz_test::approval::answer_first_request(dir, static_cast<std::uint32_t>(host_->pid()), true);
  });
  const auto served = rt_.block_on(team_viewer(banner_, grant, key_, true));
  person.join();
  ASSERT_TRUE(served.picture) << served.error << host_->all();
  EXPECT_EQ(served.decision, ms::kApprovalApproved);
  ASSERT_TRUE(host_->line("O connection closed: ")) << host_->all();
  EXPECT_FALSE(host_->line_within("O waiting for next client", std::chrono::seconds(5)))
      << "the session ended within 5 s of its viewer's close\n"
      << host_->all();
  host_->signal(SIGTERM);
  EXPECT_EQ(host_->wait(), 0) << host_->all();
}

}  // namespace

namespace {

TEST_F(ManagedHostProgram, TheLauncherListsTheViewerWithItsUserAndKicksIt) {
  start();
  qz_test::LeaseTerms terms;
  terms.user_id = "user-42";
  const auto grant = fake_.issue_grant(key_.public_key(), terms);
  auto viewer = rt_.spawn("held-viewer", held_viewer(banner_, grant, key_));

  namespace ha = qz_stream::host_actions;
  const auto dir = enrolled_.runtime() / "local-actions";
  const auto status_path = dir / fmt::format("status-{}.json", host_->pid());
  std::optional<ha::ActionStatus> status;
  auto read = [&] {
    try {
      status = ha::read_private_json<ha::ActionStatus>(status_path, ha::kStatusLimit);
    } catch (const std::exception&) {
      status.reset();
    }
  };
  // local-actions appears with the first session.
  ASSERT_TRUE(watch_until(enrolled_.runtime(), [&] { return std::filesystem::exists(dir); }));
  ASSERT_TRUE(watch_until(dir, [&] {
    read();
    return status && status->viewers.size() == 1;
  })) << host_->all();
  EXPECT_EQ(status->viewers[0].access.account_id, "user-42");

  const std::string request_id = ha::random_id();
  const std::string request = fmt::format(
      R"({{"version":1,"pid":{},"nonce":"{}","request_id":"{}","issued_ms":{},"action":"kick_one","target_id":"{}"}})",
      host_->pid(), status->nonce, request_id, ha::now_ms(), status->viewers[0].target_id);
  Enrollment::write_private(dir / fmt::format("request-{}.json", host_->pid()), request);

  const auto closed = rt_.block_on(viewer.join());
  EXPECT_EQ(closed, std::make_pair(std::uint64_t{0}, std::string("kicked by local host")));
  ASSERT_TRUE(watch_until(dir, [&] {
    read();
    return status && status->result;
  }));
  EXPECT_EQ(status->result->request_id, request_id);
  EXPECT_EQ(status->result->outcome.disconnected, 1u);
}

}  // namespace

namespace {

// One request on a file-transfer stream of an admitted Team viewer: the answer's JSON.
asio::awaitable<std::string> file_answer(qz_test::ViewerLink& v, std::string json) {
  auto [send, recv] = co_await v.connection.open_bi();
  std::vector<std::uint8_t> request{10, 0, 0, static_cast<std::uint8_t>(json.size() >> 8),
                                    static_cast<std::uint8_t>(json.size())};
  request.insert(request.end(), json.begin(), json.end());
  co_await send.write_all(request);
  co_await send.finish();
  const auto answer = co_await recv.read_to_end(65'540);
  co_return answer.size() < 4 ? std::string("<short answer>") : std::string(answer.begin() + 4, answer.end());
}

// A Team viewer with `terms` makes a folder in the host's shared folder, then lists it.
asio::awaitable<std::pair<std::string, std::string>> make_and_list(qz_test::Banner banner, qz_test::IssuedGrant g,
                                                                   const qz_test::team::ViewerKey& key) {
  auto v = co_await qz_test::connect_viewer(banner);
  std::pair<std::string, std::string> out;
  try {
    co_await present_grant(v, g, key);
    out.first = co_await file_answer(v, R"({"version":1,"request":{"type":"mkdir","path":"made"}})");
    out.second = co_await file_answer(v, R"({"version":1,"request":{"type":"list","path":""}})");
  } catch (const std::exception& e) {
    out.first = std::string("failed: ") + e.what();
  }
  v.connection.close(0, "done");
  v.endpoint.close(0, "done");
  co_return out;
}

// The shared folder is a live Team owner's with control, and nobody else's.
TEST_F(ManagedHostProgram, OnlyATeamOwnerWithControlReachesTheSharedFolder) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  qz_test::Xvfb x("640x360x24");
  qz_test::TempDir shared("qz-shared");
  start_with({"--require-managed-host", "--capture", "--port", "0", "--encoder", "sw", "--no-audio"},
             {"--file-root", shared.path().string()}, {{"DISPLAY", x.display()}});
  const std::string denied = R"({"version":1,"response":{"type":"error","message":"file transfer access denied"}})";
  struct Case {
    const char* what;
    std::optional<bool> team_owner;
    std::string permission;
    bool allowed;
  } cases[] = {
      {"a member with control", false, "control", false},
      {"an owner with control", true, "control", true},
  };
  for (const auto& c : cases) {
    qz_test::LeaseTerms terms;
    terms.team_owner = c.team_owner;
    terms.permission = c.permission;
    const auto [made, listed] = rt_.block_on(make_and_list(banner_, fake_.issue_grant(key_.public_key(), terms), key_));
    if (!c.allowed) {
      EXPECT_EQ(made, denied) << c.what << host_->all();
      EXPECT_EQ(listed, denied) << c.what;
      EXPECT_FALSE(std::filesystem::exists(shared.path() / "made")) << c.what;
      continue;
    }
    EXPECT_EQ(made.find("error"), std::string::npos) << c.what << ": " << made << host_->all();
    EXPECT_TRUE(std::filesystem::is_directory(shared.path() / "made")) << c.what;
    EXPECT_NE(listed.find(R"("name":"made")"), std::string::npos) << c.what << ": " << listed;
  }
  host_->signal(SIGTERM);
  EXPECT_EQ(host_->wait(), 0) << host_->all();
}

}  // namespace

namespace {

// The per-desktop session service on an enrolled profile: it captures its display through X11,
// tells the controller it is there without a readiness of its own, serves a Team viewer, and
// once the desktop is to change hands (SIGUSR1) or its display goes away, closes its viewers
// with 75 so that they may come back to the desktop's next host, and ends with status 0.
TEST_F(ManagedHostProgram, TheSessionServiceServesItsDisplayUntilTheDesktopChangesHands) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  struct Case {
    const char* what;
    std::function<void(qz_test::HostProcess&, qz_test::Xvfb&)> end;
    const char* line;  // what the host says on standard error as it closes its viewers
  } cases[] = {
      {"hand-off", [](qz_test::HostProcess& host, qz_test::Xvfb&) { host.signal(SIGUSR1); },
       "E Linux session handoff requested"},
      {"display gone", [](qz_test::HostProcess&, qz_test::Xvfb& x) { x.stop(); }, "E capture session ended: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // This run's publications come after those of the runs before it.
    const std::size_t earlier = fake_.requests("/v2/host/presence").size();
    qz_test::Xvfb x("320x240x24");
    // The service takes the saved settings and adds its own role options after them.
    std::ofstream(enrolled_.config() / "host.conf") << "port = 0\nencoder = sw\nno-audio =\n";
    start_with({"--linux-session-service"}, {}, {{"DISPLAY", x.display()}});
    EXPECT_TRUE(host_->line("O capturing display 0: 320x240 [session lock held]")) << host_->all();

    const auto served = rt_.block_on(team_viewer(banner_, fake_.issue_grant(key_.public_key()), key_));
    ASSERT_EQ(served.error, "") << host_->all();
    EXPECT_TRUE(served.picture);
    const auto presence = fake_.requests("/v2/host/presence");
    ASSERT_GT(presence.size(), earlier);
    EXPECT_EQ(presence[earlier].body.find("desktop_ready"), std::string::npos) << presence[earlier].body;
    const auto published = qz_base::json::decode<ms::PresenceRequest>(presence[earlier].body);
    EXPECT_EQ(published.host_fingerprint, enrolled_.identity().fingerprint_hex());
    EXPECT_EQ(published.capabilities,
              (std::vector<std::string>{"managed-multi-client-v1", "managed-multi-client-20-v1"}));

    // A second viewer is served when the desktop's end comes.
    auto held = [](qz_test::Banner banner, qz_test::IssuedGrant g, const qz_test::team::ViewerKey& key,
                   std::shared_ptr<qz_base::OneshotSender<bool>> ready)
        -> asio::awaitable<std::pair<std::uint64_t, std::string>> {
      auto v = co_await qz_test::connect_viewer(banner);
      co_await present_grant(v, g, key);
      // Served once its pictures come.
      (void)co_await v.connection.read_datagram();
      (void)ready->send(true);
      auto why = co_await v.connection.closed();
      v.endpoint.close(0, "done");
      co_return std::make_pair(why.code(), why.reason());
    };
    auto [ready_tx, ready_rx] = qz_base::oneshot_channel<bool>();
    auto viewer = rt_.spawn("held-viewer", held(banner_, fake_.issue_grant(key_.public_key()), key_,
                                                std::make_shared<qz_base::OneshotSender<bool>>(std::move(ready_tx))));
    ASSERT_EQ(ready_rx.recv_blocking(), true) << host_->all();
    c.end(*host_, x);
    EXPECT_EQ(rt_.block_on(viewer.join()), std::make_pair(std::uint64_t{75}, std::string("Linux desktop changing")));
    EXPECT_EQ(host_->wait(), 0) << host_->all();
    EXPECT_TRUE(host_->line(c.line)) << host_->all();
    host_.reset();
  }
}

}  // namespace

namespace {

// Without a display to capture, the session service does not start: it says why and ends with 1.
TEST_F(ManagedHostProgram, TheSessionServiceWithoutItsDisplayDoesNotStart) {
  std::ofstream(enrolled_.config() / "host.conf") << "port = 0\nencoder = sw\nno-audio =\n";
  qz_test::HostProcess host({"--linux-session-service"},
                            {{"QUENZEL_PROFILE_DIR", enrolled_.root().string()}, {"DISPLAY", "\x01unset"}});
  EXPECT_EQ(host.wait(), 1);
  EXPECT_NE(host.all().find("Linux session service cannot start assigned X11 capture"), std::string::npos)
      << host.all();
  EXPECT_EQ(host.all().find("qz-host listening on"), std::string::npos) << host.all();
}

}  // namespace

namespace {

// The Team host behind the home router of tests/netns/router.sh (it runs this in the LAN
// namespace, miniupnpd answering UPnP): with automatic port mapping on, the host asks the router
// for a port and tells its controller the router's public address first; with it off it asks
// nothing and publishes only its own addresses.
class ManagedHostRouter : public ManagedHostProgram {
 protected:
  void SetUp() override {
    if (std::getenv("QZ_ROUTER_MODE") == nullptr) GTEST_SKIP() << "runs behind the router of tests/netns/router.sh";
  }
};

using qz_test::router::published_until_mapped;

TEST_F(ManagedHostRouter, PresencePublishesTheRoutersMappingFirst) {
  struct Case {
    const char* upnp;
    bool mapped;
  } cases[] = {{"1", true}, {"0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("QUENZEL_UPNP=") + c.upnp);
    const std::size_t earlier = fake_.requests("/v2/host/presence").size();
    start_with({"--require-managed-host", "--width", "320", "--height", "240", "--port", "0", "--encoder", "sw"}, {},
               {{"QUENZEL_UPNP", c.upnp}});
    // A mapping that came after start-up's wait is published by the refresh within seconds.
    const auto published = published_until_mapped(fake_, earlier, std::chrono::seconds(c.mapped ? 30 : 8));
    ASSERT_FALSE(published.empty()) << host_->all();
    const auto& last = published.back();
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(last.front().starts_with("100.128.57.1:"), c.mapped) << last.front() << "\n" << host_->all();
    for (const auto& a : published) {
      for (std::size_t i = c.mapped ? 1 : 0; i < a.size(); ++i) {
        EXPECT_FALSE(a[i].starts_with("100.128.57.1:")) << a[i];
      }
    }
    host_->signal(SIGTERM);
    EXPECT_EQ(host_->wait(), 0) << host_->all();
    host_.reset();
  }
}

}  // namespace
