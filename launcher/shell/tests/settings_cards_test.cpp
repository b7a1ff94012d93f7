// The Settings tab's "Initial setup" and "My space · Personal hosting" cards in the launcher's
// own frame: drawn from the application's state, their buttons applied as the window applies a
// frame's action, and what that did drawn in the next frame.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "launcher/shell/app.hpp"
#include "launcher/shell/harness.hpp"
#include "launcher/shell/i18n.hpp"
#include "launcher/shell/tests/child_doubles.hpp"
#include "launcher/shell/tests/settings_frame.hpp"
#include "launcher/shell/tests/signed_in.hpp"

namespace {

using namespace qz_launcher;
using qz_launcher_test::SettingsFrame;

TEST(SettingsCards, PersonalHostingFollowsThePersonalHost) {
  struct Case {
    const char* what;
    std::function<void(App&)> given;
    std::vector<std::string> shown;  // in the card before the click
    std::string button;              // empty: no card
    std::string after;               // the status line the next frame shows
  } cases[] = {
      {"signed out", [](App&) {}, {}, "", ""},
      {"signed in, not registered: register", [](App&) {}, {"Not yet enabled"}, "호스팅 켜기",
       "Sign in to register a Personal Host."},
      {"registered and off: register", [](App& a) { a.host_token_present = true; }, {"Hosting off"}, "호스팅 켜기",
       "Sign in to register a Personal Host."},
      {"known to the account's inventory",
       [](App& a) {
         a.host_token_present = true;
         a.personal_host_id = "dev-1";
         a.account_profile = qz_signal::login::AccountProfile{};
         a.account_profile->registered_hosts = std::vector<qz_signal::login::RegisteredHost>{{"dev-1", "desk"}};
         a.account_profile->registered_hosts->front().online = true;
       },
       {"Hosting off", "Account inventory: online"}, "호스팅 켜기", "Sign in to register a Personal Host."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SettingsFrame f;
    if (!c.button.empty()) f.app.account_key = account_effects::AccountKey{"wss://directory.quenzel.net/v1/registry", 7};
    c.given(f.app);
    f.frame();
    EXPECT_EQ(f.shows("My space · Personal hosting"), !c.button.empty());
    if (c.button.empty()) {
      EXPECT_FALSE(f.has_button("호스팅 켜기"));
      continue;
    }
    for (const auto& t : c.shown) EXPECT_TRUE(f.shows(t)) << t;
    f.click(c.button);
    EXPECT_TRUE(f.shows(c.after));
  }
}

TEST(SettingsCards, StopPersonalHostStopsTheRunningHost) {
  SettingsFrame f;
  // Opened as main opens it, signed in on a loopback directory where nothing listens (the
  // streams and the list fetch its start opens are refused there), with a Personal Host
  // registration saved and automatic hosting switched off: the running host is the case's own.
  qz_launcher_test::SignedInProfile saved("wss://127.0.0.1:9", "viewer-cred", "automatic-team-host-disabled = true\n");
  (void)qz_stream::account::save_token_for(qz_stream::account::Role::Host, "host-cred");
  f.app.effects.refresh_team_workspaces = [] {};
  qz_launcher_test::answer_profile_refresh(f.app, qz_signal::login::AccountProfile{});
  ASSERT_TRUE(qz_launcher_test::sign_in_as_the_launcher_opens(f.app));
  ASSERT_TRUE(f.app.host_token_present) << "the start read the saved Personal Host registration";
  const pid_t pid = qz_launcher_test::spawn_sh("exec sleep 600");
  ASSERT_GT(pid, 0);
  const int fd = int(::syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(fd, 0);
  f.app.personal_host_child.emplace(pid);
  f.frame();
  EXPECT_TRUE(f.shows("Host process running locally"));
  f.click("호스팅 중지");
  // In flight: only the disabled in-progress button, then the status line.
  EXPECT_TRUE(f.has_button("처리 중…"));
  EXPECT_FALSE(f.has_button("호스팅 켜기"));
  EXPECT_TRUE(f.shows("Stopping Personal Host…"));
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 30'000), 1) << "the host process ends";
  ::close(fd);
  // The stop worker's report ends the operation.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (f.app.personal_host_busy && std::chrono::steady_clock::now() < give_up) f.app.process_background();
  ASSERT_FALSE(f.app.personal_host_busy) << "the stop was reported";
  f.frame();
  EXPECT_TRUE(f.shows("Personal Host stopped."));
  EXPECT_TRUE(f.shows("Hosting off"));
  EXPECT_TRUE(f.has_button("호스팅 켜기"));
}

TEST(SettingsCards, ChangeInitialSetupBringsTheChooserBack) {
  SettingsFrame f;
  f.app.settings_section = 0;  // General
  f.frame();
  EXPECT_TRUE(f.shows("Initial setup"));
  f.click("Change initial setup");
  EXPECT_EQ(f.app.setup_prompt, 3);
  EXPECT_TRUE(f.has_button("Connect to another computer")) << "the first-use chooser is drawn";
}

}  // namespace
