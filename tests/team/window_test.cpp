// A Team viewer's window on a private Xvfb against a real qz-host --require-managed-host
// --require-local-approval: the window says it waits for the person at the host and shows no
// picture until they approve; then it shows the host's picture. A denial ends the session.
#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tests/fakes/approval_launcher.hpp"
#include "tests/harness/xvfb.hpp"
#include "tests/support/window_shot.hpp"
#include "tests/support/window_viewer.hpp"
#include "tests/team/program.hpp"

using namespace std::chrono_literals;
namespace shot = qz_test::shot;

namespace {

constexpr std::uint32_t kWidth = 640, kHeight = 360;
constexpr std::uint32_t kBar = 52;  // the viewer's own title bar above the picture
const std::string kWaiting = "Quenzel — Waiting for host approval…";

class TeamApprovalWindow : public qz_test::team::ManagedViewerProgram {
 protected:
  void SetUp() override {
    if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
    xvfb_.emplace("1280x800x24");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ASSERT_NO_FATAL_FAILURE(start_host({"--require-local-approval"}, kWidth, kHeight));
    ASSERT_TRUE(host_->line("O local approval: each Team viewer waits")) << host_->all();
    register_viewer();
    viewer_ = start_viewer({"--no-input", "--no-overlay", "--window", fmt::format("{}x{}", kWidth, kHeight + kBar)});
    x_.emplace();
    waiting_ = shot::wait_window(*x_, kWaiting, 60s);
    if (!waiting_) {
      const std::string seen = names();
      viewer_->signal(SIGTERM);
      viewer_->wait();
      const std::string out = viewer_->all();
      if (out.find("could not start") != std::string::npos ||
          out.find("window system unavailable") != std::string::npos) {
        GTEST_SKIP() << "no Vulkan presentation here (install mesa-vulkan-drivers)\n" << out;
      }
      FAIL() << "the window never waited for approval; windows: " << seen << "\n" << out << host_->all();
    }
  }

  // The names of the top-level windows, for a failure's message.
  std::string names() {
    std::string all;
    auto* tree = xcb_query_tree_reply(x_->get(), xcb_query_tree(x_->get(), x_->root()), nullptr);
    if (!tree) return all;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
      all += "[" + shot::window_name(*x_, children[i]) + "] ";
    }
    std::free(tree);
    return all;
  }

  bool answer(bool approve) {
    return qz_test::approval::answer_first_request(host_profile_.runtime() / "approval-actions",
                                                   static_cast<std::uint32_t>(host_->pid()), approve);
  }

  std::optional<qz_test::Xvfb> xvfb_;
  std::optional<shot::Connection> x_;
  std::unique_ptr<qz_test::HostProcess> viewer_;
  std::optional<xcb_window_t> waiting_;
};

TEST_F(TeamApprovalWindow, WaitsForThePersonAtTheHostThenShowsThePicture) {
  // While the person at the host has not decided, the window shows no part of the host's picture.
  const shot::Image before = shot::grab(*x_, *waiting_);
  const auto blank = shot::match_synthetic(before, kWidth, kHeight);
  ASSERT_GT(blank.checked, 100);
  EXPECT_LT(blank.matching * 2, blank.checked) << "the picture shows before approval";
  EXPECT_EQ(fake_.requests("/v2/host/session-grants/consume").size(), 1u);

  ASSERT_TRUE(answer(true)) << host_->all();
  ASSERT_TRUE(qz_test::wait_presented(*viewer_)) << viewer_->all() << host_->all();
  const auto window = shot::find_window(*x_, "Quenzel");
  ASSERT_TRUE(window);
  EXPECT_EQ(shot::window_name(*x_, *window), "Quenzel");
  // The viewer says it presented before the X server need show it: the window is read until the
  // host's picture is on it, within a bound, and what it showed last is said otherwise.
  auto m = shot::match_synthetic(shot::grab(*x_, *window), kWidth, kHeight);
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (m.matching * 10 < m.checked * 9 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    m = shot::match_synthetic(shot::grab(*x_, *window), kWidth, kHeight);
  }
  ASSERT_GT(m.checked, 100);
  EXPECT_GE(m.matching * 10, m.checked * 9)
      << "the host's picture on the window within 30 s: " << m.matching << " of " << m.checked << "; " << m.first_miss;

  viewer_->signal(SIGTERM);
  EXPECT_EQ(viewer_->wait(), 0) << viewer_->all();
}

TEST_F(TeamApprovalWindow, ADenialEndsTheViewer) {
  ASSERT_TRUE(answer(false)) << host_->all();
  // The window keeps the outcome up until the person at the viewer closes it.
  EXPECT_TRUE(shot::wait_window(*x_, "Quenzel — Host denied this connection", 30s)) << viewer_->all();
  viewer_->signal(SIGTERM);
  EXPECT_EQ(viewer_->wait(), 1) << viewer_->all();
  const std::string out = viewer_->all();
  EXPECT_NE(out.find("host denied local approval"), std::string::npos) << out;
  // One request, one answer: a denial is not asked again.
  EXPECT_EQ(fake_.requests("/v2/session-grants").size(), 1u) << out;
  EXPECT_EQ(out.find("displayed "), std::string::npos) << out;
}

// Nobody at the host answers: the host's own wait ends first (its gate gives up before the
// viewer's), and its close says so. The window names that as a time-out, not as an approval that
// merely ended.
TEST_F(TeamApprovalWindow, AnApprovalTheHostGaveUpOnIsShownAsTimedOut) {
  const auto timed_out = shot::wait_window(*x_, "Quenzel — Host approval timed out", 90s);
  EXPECT_TRUE(timed_out) << "waited 90 s for the host's approval gate to run out; windows: " << names() << "\n"
                         << viewer_->all() << host_->all();
  viewer_->signal(SIGTERM);
  EXPECT_EQ(viewer_->wait(), 1) << viewer_->all();
  const std::string out = viewer_->all();
  EXPECT_NE(out.find("host approval timed out"), std::string::npos) << out;
  EXPECT_EQ(out.find("displayed "), std::string::npos) << out;
}

}  // namespace
