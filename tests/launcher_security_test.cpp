// The launcher's Security page against the host's own code in this process: the approval gate
// that holds a viewer until the person decides, and the local-actions server that lists the
// connected viewers and disconnects them. The page is drawn headless and clicked as a person
// would; the host side is real, in private temporary directories.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/bounded_wait.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "host/managed/actions.hpp"
#include "host/session/approval.hpp"
#include "host/session/tests/test_peer.hpp"
#include "launcher/settings/security_view.hpp"
#include "launcher/shell/app.hpp"
#include "launcher/shell/harness.hpp"
#include "stream/private_files.hpp"
#include "tests/harness/process.hpp"
#include "tests/support/private_profile.hpp"

namespace {

namespace fs = std::filesystem;
namespace sv = qz_launcher::security_view;
namespace ha = qz_stream::host_approval;
namespace hx = qz_stream::host_actions;
using namespace std::chrono_literals;
using qz_launcher::Action;

const qz_test::PrivateProfile kProfile("qz-lsecurity");

// A private directory for one channel, as the host keeps it.
fs::path private_dir(const qz_test::TempDir& root, const char* name) {
  const fs::path dir = root.path() / name;
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  return dir;
}

// Counts the passes of a host thread, so that a test waits for the host instead of the time.
struct Passes {
  std::mutex mutex;
  std::condition_variable cv;
  int count = 0;
  std::function<void()> hook() {
    return [this] {
      {
        std::lock_guard lock(mutex);
        ++count;
      }
      cv.notify_all();
    };
  }
  // Two more passes: the second began after this call.
  void wait() {
    std::unique_lock lock(mutex);
    const int target = count + 2;
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return count >= target; }));
  }
};

// The page at the cursor of a headless frame, with its action.
struct Page {
  // Tall enough for every card without scrolling.
  qz_launcher::kit::Harness h{qz_launcher::i18n::kEnglish, 1.0f, ImVec2(1160, 2400)};
  sv::State state;
  sv::Channels channels;
  qz_base::Clock* clock = nullptr;
  std::optional<std::uint64_t> now_ms;
  std::optional<Action> action;

  void draw() {
    sv::refresh(state, channels, *clock);
    sv::Inputs in;
    in.now_ms = now_ms;
    if (auto a = sv::draw(state, in, channels, *clock)) action = std::move(a);
  }
  void frame() {
    h.frame([&] { draw(); });
  }
  // Clicks the last button drawn under `label`; false when none was drawn.
  bool click(const std::string& label) {
    h.kit().button_centres.clear();
    frame();
    frame();
    const auto it = h.kit().button_centres.find(label);
    if (it == h.kit().button_centres.end()) return false;
    h.click(it->second, [&] { draw(); });
    return true;
  }
};

// "Approve connection" and "Reject" in the launcher's window frame become the application's
// decision, which the host's gate consumes: the waiting viewer gets its answer, and a request
// that arrived after the page showed the list stays waiting.
TEST(LauncherSecurity, ADecisionOnTheShownRequestReachesTheGate) {
  for (const bool approve : {true, false}) {
    SCOPED_TRACE(approve ? "Approve connection" : "Reject");
    qz_test::TempDir root("qz-lsecurity-gate");
    const fs::path dir = root.path() / "approval-actions";
    qz_base::ManualClock clock;
    Passes passes;
    ha::GateOptions options;
    options.dir = dir;
    options.clock = &clock;
    options.on_pass = passes.hook();
    auto gate = ha::Gate::start(std::move(options));
    auto rt = qz_base::Runtime::multi_thread({.name = "qz-lsecurity", .workers = 2});
    auto first = std::make_shared<qz_test::TestPeer>();
    auto answer = rt.spawn("qz-ask", gate->request(first, "ada@example.test", "control", true));
    qz_base::poll_bounded("1 approval pending", [&] { return gate->pending_count() == 1; },
                          [&] { return fmt::format("{} pending", gate->pending_count()); });
    clock.advance(500ms);
    passes.wait();

    // The page's own clock: the gate's moves on without making the page read the list again.
    qz_base::ManualClock page_clock;
    qz_launcher::kit::Harness h;
    qz_launcher::App app;
    app.first_run.complete = true;
    app.clock = &page_clock;
    app.tab = std::uint8_t(qz_launcher::Tab::Security);
    app.security_channels.approval = {[&] { return std::optional<std::int32_t>(std::int32_t(gate->pid())); },
                                      [&] { return dir; }, [&] { return std::uint64_t(clock.unix_ms()); }};
    app.security_channels.actions = {[] { return std::optional<std::int32_t>(); }, [&] { return dir; },
                                     [&] { return std::uint64_t(clock.unix_ms()); }};
    std::optional<Action> action;
    const auto frame = [&] {
      qz_launcher::FrameRequests r;
      app.draw_frame(r);
      if (auto a = app.finish_frame(std::move(r))) action = std::move(a);
    };
    h.frame(frame);
    h.frame(frame);
    ASSERT_TRUE(app.security.approvals.has_value());
    ASSERT_EQ(app.security.approvals->pending.size(), 1u);

    // A second viewer asks after the page read the list.
    auto second = std::make_shared<qz_test::TestPeer>();
    auto later = rt.spawn("qz-ask-later", gate->request(second, "bob@example.test", "view", false));
    qz_base::poll_bounded("2 approvals pending", [&] { return gate->pending_count() == 2; },
                          [&] { return fmt::format("{} pending", gate->pending_count()); });
    clock.advance(500ms);
    passes.wait();

    const std::string label = approve ? "Approve connection" : "Reject";
    h.kit().button_centres.clear();
    // The page keeps its list until 500 ms have passed: the click decides on what it showed.
    h.frame(frame);
    const auto at = h.kit().button_centres.find(label);
    ASSERT_NE(at, h.kit().button_centres.end());
    h.click(at->second, frame);
    ASSERT_TRUE(action.has_value());
    ASSERT_EQ(action->kind, Action::Kind::DecideApproval);
    ASSERT_EQ(action->shown_requests->pending.size(), 1u);
    app.apply(*action);
    EXPECT_EQ(app.security.notice, "Decision sent for this request. Waiting for the host to refresh.");
    EXPECT_FALSE(app.security.refreshed_at.has_value());

    EXPECT_EQ(rt.block_on(answer.join()), approve);
    EXPECT_EQ(gate->pending_count(), 1u) << "the later request stays waiting";
    EXPECT_FALSE(second->is_closed());
    gate.reset();
    (void)rt.block_on(later.join());
  }
}

// A decision on a snapshot the host no longer shows is refused with the gate's reason.
TEST(LauncherSecurity, ADecisionOnAStaleSnapshotSaysWhyItWasNotSent) {
  qz_test::TempDir root("qz-lsecurity-stale");
  const fs::path dir = root.path() / "approval-actions";
  qz_base::ManualClock clock;
  sv::State state;
  sv::Channels channels;
  channels.approval = {[] { return std::optional<std::int32_t>(); }, [&] { return dir; },
                       [&] { return std::uint64_t(clock.unix_ms()); }};
  ha::Status shown;
  shown.pid = 4242;
  shown.nonce = std::string(32, 'a');
  sv::decide(state, shown, std::string(32, 'b'), true, channels);
  EXPECT_EQ(state.notice, "Decision was not sent: no live host");
}

// The host's viewers in the page: "Disconnect all viewers" with three listed asks about those
// three; a fourth that joins before "Disconnect" is pressed stays connected, and the host's
// answer becomes the page's notice.
TEST(LauncherSecurity, DisconnectAllLeavesAViewerThatJoinedLater) {
  qz_test::TempDir root("qz-lsecurity-actions");
  Passes passes;
  std::mutex mutex;
  std::vector<hx::ListedViewer> viewers;
  std::uint64_t keys = 0;
  const auto add_viewer = [&](std::string name) {
    auto peer = std::make_shared<qz_test::TestPeer>();
    std::lock_guard lock(mutex);
    viewers.push_back({peer, ++keys, std::move(name), hx::ViewerAccess::from_admission(nullptr, true, false, true)});
    return peer;
  };
  hx::ServerOptions options;
  options.dir = private_dir(root, "local-actions");
  options.on_pass = passes.hook();
  auto server = hx::Server::start_with_access_and_policy(
      [&] {
        std::lock_guard lock(mutex);
        return viewers;
      },
      hx::RuntimePolicy{true, true, false, std::nullopt}, std::move(options));
  std::vector<std::shared_ptr<qz_test::TestPeer>> three{add_viewer("Desk"), add_viewer("Laptop"), add_viewer("Phone")};

  qz_base::ManualClock clock;
  Page page;
  page.clock = &clock;
  page.channels.approval = {[] { return std::optional<std::int32_t>(); }, [&] { return server->dir(); },
                            [] { return hx::now_ms(); }};
  page.channels.actions = {[&] { return std::optional<std::int32_t>(std::int32_t(server->pid())); },
                           [&] { return server->dir(); }, [] { return hx::now_ms(); }};
  const auto listed = [&](std::size_t n) {
    for (int i = 0; i < 100; ++i) {
      page.state.refreshed_at.reset();
      page.frame();
      if (page.state.actions && page.state.actions->viewers.size() == n) return true;
      passes.wait();
    }
    return false;
  };
  ASSERT_TRUE(listed(3));

  ASSERT_TRUE(page.click("Disconnect all viewers"));
  ASSERT_TRUE(page.state.confirm.has_value());
  EXPECT_EQ(page.state.confirm->shown.viewers.size(), 3u);
  EXPECT_FALSE(page.state.confirm->target.has_value());

  auto fourth = add_viewer("Tablet");
  passes.wait();
  // The dialog's "Disconnect" is the last button of that label in the frame.
  ASSERT_TRUE(page.click("Disconnect"));
  EXPECT_FALSE(page.state.confirm.has_value());
  ASSERT_TRUE(page.state.ticket.has_value()) << page.state.notice.value_or("");
  EXPECT_EQ(page.state.notice, "Disconnect requested; waiting for the host to confirm.");

  for (int i = 0; i < 100 && page.state.ticket; ++i) {
    passes.wait();
    page.frame();
  }
  EXPECT_EQ(page.state.notice, "Host confirmed: 3 connection(s) disconnected.");
  for (const auto& peer : three) EXPECT_TRUE(peer->is_closed());
  EXPECT_FALSE(fourth->is_closed());
  server.reset();
}

// A disconnect the host never answers: still waiting at exactly 8 s of the page's clock, given
// up as "not confirmed" after it; the host's status is written by hand and nothing answers.
TEST(LauncherSecurity, AnUnansweredDisconnectIsNotConfirmedAfterEightSeconds) {
  qz_test::TempDir root("qz-lsecurity-silent");
  const fs::path dir = private_dir(root, "local-actions");
  const std::uint64_t now = 1'700'000'000'000;
  hx::ActionStatus status;
  status.pid = 4242;
  status.nonce = std::string(32, 'a');
  status.updated_ms = now;
  status.viewers = {{std::string(32, 'c'), "Desk", {}}};
  hx::write_private_json(dir, hx::status_name(4242), status, hx::kStatusLimit);

  qz_base::ManualClock clock;
  Page page;
  page.clock = &clock;
  page.channels.approval = {[] { return std::optional<std::int32_t>(); }, [&] { return dir; }, [&] { return now; }};
  page.channels.actions = {[] { return std::optional<std::int32_t>(4242); }, [&] { return dir; }, [&] { return now; }};
  page.frame();
  ASSERT_TRUE(page.state.actions.has_value());
  ASSERT_TRUE(page.click("Disconnect"));
  ASSERT_TRUE(page.state.confirm.has_value());
  EXPECT_EQ(page.state.confirm->target, std::string(32, 'c'));
  ASSERT_TRUE(page.click("Disconnect"));
  ASSERT_TRUE(page.state.ticket.has_value()) << page.state.notice.value_or("");
  EXPECT_TRUE(fs::exists(hx::request_path(dir, 4242)));

  clock.advance(8s);
  page.frame();
  EXPECT_TRUE(page.state.ticket.has_value()) << "exactly 8 s is not yet more";
  EXPECT_EQ(page.state.notice, "Disconnect requested; waiting for the host to confirm.");
  clock.advance(500ms);
  page.frame();
  EXPECT_FALSE(page.state.ticket.has_value());
  EXPECT_EQ(page.state.notice,
            "Disconnect result not confirmed. Check the refreshed connection list before trying again.");
}

}  // namespace
