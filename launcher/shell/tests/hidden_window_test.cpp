// The launcher while its window sits in the tray: no frame is drawn, yet the background pass
// keeps the support page running (a helper who connects gets the controls window, whose Stop
// ends receiving), and a launcher started with --background counts its window as shown once
// the tray or a second launcher shows it.
#include <gtest/gtest.h>

#include "launcher/shell/app.hpp"
#include "launcher/support/page_state.hpp"
#include "launcher/support/tests/fake_services.hpp"

namespace {

using namespace qz_launcher;
using namespace qz_launcher_test;
using namespace std::chrono_literals;

constexpr const char* kId = "123456789012";

// A launcher that draws no frame, as in the tray, with the support page on fake neighbours.
struct InTray : App {
  std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
  InTray() {
    first_run.complete = true;
    effects.service_status = [] { return std::uint8_t(0); };
    support_page = std::make_unique<support_view::State>(support_view::State::load(services));
  }
  // Background passes (and the page's workers they queue) until `done` holds, at most 100.
  template <class F>
  bool passes_until(F done) {
    for (int i = 0; i < 100 && !done(); ++i) {
      process_background();
      services->run_workers();
    }
    return done();
  }
  FakeHost& host() { return *services->hosts.back(); }
};

TEST(InTheTray, TheSupportPageRunsWithoutFrames) {
  struct Case {
    const char* what;
    bool press_stop;
  } cases[] = {
      {"a helper connects: the controls window opens", false},
      {"Stop in the controls window ends receiving", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InTray app;
    ASSERT_TRUE(app.passes_until([&] { return app.support_page->host != nullptr; })) << "the host window starts";
    // The loop wakes for the page within half a second while nothing is drawn.
    ASSERT_TRUE(app.wait_until);
    EXPECT_LE(*app.wait_until - app.clock->now(), 500ms);
    app.host().events.push_back(rt::EventReady{kId, ~0ull});
    app.host().events.push_back(rt::EventConnected{kId, false});
    ASSERT_TRUE(app.passes_until([&] { return app.services->wing->open == 1; })) << "the controls window shows";
    EXPECT_TRUE(app.support_page->connected);
    EXPECT_EQ(app.support_page->host_status, "Support session connected");
    if (!c.press_stop) continue;
    app.services->wing->stop = true;
    ASSERT_TRUE(app.passes_until([&] { return app.host().stopped; })) << "the helper is disconnected";
    EXPECT_EQ(app.services->wing->open, 0);
    EXPECT_FALSE(app.support_page->enabled);
    EXPECT_EQ(app.support_page->host_status, "Receiving connections is off");
  }
}

// The sign-in access setup is offered only while the window is shown; a background start hides
// it until the tray's Open or a second launcher brings it up.
TEST(InTheTray, AWindowStartedHiddenCountsAsShownOnceShown) {
  struct Case {
    const char* what;
    bool from_tray;
  } cases[] = {
      {"the tray's Open", true},
      {"a second launcher's activation", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qz_base::ManualClock manual;
    App app;
    app.clock = &manual;
    app.first_run.complete = true;
    app.assume_window = true;
    app.start_hidden = true;
    app.company_host_registration = enrollment::CompanyHostRegistration::Accepted;
    app.session_setup_checked_at = manual.now();
    app.effects.service_status = [] { return std::uint8_t(0); };
    app.effects.setup_helper_unavailable = [] { return std::optional<std::string>(); };
    app.effects.unsupported_desktop = [] { return std::optional<std::string>(); };
    auto activation = qz_base::unbounded_channel<MenuAction>();
    app.activation_rx = std::move(activation.second);
    app.process_background();
    EXPECT_FALSE(app.session_setup_at) << "nothing is offered while hidden";
    if (c.from_tray) {
      ASSERT_TRUE(app.menu.tx.send(MenuAction::Open));
    } else {
      ASSERT_TRUE(activation.first.send(MenuAction::Open));
    }
    app.process_background();
    EXPECT_TRUE(app.window_visible());
    app.process_background();
    EXPECT_TRUE(app.session_setup_at) << "the automatic setup is prepared";
    EXPECT_EQ(app.tab, 4);
    EXPECT_EQ(app.session_setup_status,
              "Setting up remote access at the Linux sign-in screen. Approve the administrator prompt to continue.");
    app.service_probe_thread.reset();
  }
}

}  // namespace
