// The Settings tab's "Initial setup" and "My space · Personal hosting" cards in the launcher's
// own frame: drawn from the application's state, their buttons applied as the window applies a
// frame's action, and what that did drawn in the next frame.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "launcher/host/personal_host.hpp"
#include "launcher/shell/app.hpp"
#include "launcher/shell/harness.hpp"
#include "launcher/shell/i18n.hpp"
#include "launcher/shell/tests/child_doubles.hpp"
#include "launcher/shell/tests/settings_frame.hpp"
#include "launcher/shell/tests/signed_in.hpp"
#include "stream/account_store.hpp"

namespace {

using namespace qz_launcher;
using qz_launcher_test::SettingsFrame;

// The directory's account API for the Personal Host as a test double: the Viewer credential and
// the saved Host registration ("dev-1") are known while it answers; once it stops answering,
// every request fails, so a registration asked for then ends with nothing started.
struct PersonalDirectory {
  std::atomic<bool> answering{true};
  static constexpr const char* kUnreachable = "the directory could not be reached";
  static qz_stream::personal_host::Directory of(std::shared_ptr<PersonalDirectory> fake) {
    using qz_signal::login::CredentialKind;
    qz_stream::personal_host::Directory d;
    d.identity = [fake](const std::string&, const std::string& credential) {
      if (!fake->answering) qz_base::fail("{}", kUnreachable);
      if (credential == "viewer-cred") return qz_signal::login::DeviceIdentity{"viewer-1", "org-1", CredentialKind::Viewer};
      if (credential == "host-cred") return qz_signal::login::DeviceIdentity{"dev-1", "org-1", CredentialKind::Host};
      qz_base::fail("unknown credential");
    };
    d.request_code = [](const std::string&, const std::string&) -> qz_signal::login::DeviceCode {
      qz_base::fail("{}", kUnreachable);
    };
    d.approve = [](const std::string&, const std::string&, const std::string&) -> qz_signal::login::IssuedDevice {
      qz_base::fail("{}", kUnreachable);
    };
    return d;
  }
};

TEST(SettingsCards, PersonalHostingFollowsThePersonalHost) {
  // Every case opens the launcher as main opens it on its own profile; a signed-in one on a
  // loopback directory where nothing listens (the streams and the list fetch its start opens are
  // refused there), its profile answered by the directory listing this computer as "dev-1".
  struct Case {
    const char* what;
    bool signed_in;
    const char* settings;  // viewer settings lines, as the Settings page saves them
    bool registered;       // a Personal Host registration saved
    // The start started the saved registration's host (automatic hosting on) and the user
    // stopped it from the card: the launcher learnt this computer's place in the inventory.
    bool stopped_from_the_card;
    std::vector<std::string> shown;  // in the card before the click
    std::string button;              // empty: no card
    std::string after;               // the status line the next frame shows
  } cases[] = {
      {"signed out", false, "", false, false, {}, "", ""},
      {"signed in, not registered: register", true, "automatic-team-host-disabled = true\n", false, false,
       {"Not yet enabled"}, "호스팅 켜기", "Registering this computer with your account…"},
      {"registered and off: register", true, "automatic-team-host-disabled = true\n", true, false, {"Hosting off"},
       "호스팅 켜기", "Registering this computer with your account…"},
      {"known to the account's inventory", true, "auto-host = true\n", true, true,
       {"Hosting off", "Account inventory: online"}, "호스팅 켜기", "Registering this computer with your account…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SettingsFrame f;
    std::optional<qz_launcher_test::ConsentedProfile> signed_out;
    std::optional<qz_launcher_test::SignedInProfile> signed_in;
    const auto fake = std::make_shared<PersonalDirectory>();
    f.app.effects.personal_directory = PersonalDirectory::of(fake);
    f.app.effects.default_device_name = [] { return std::string("desk"); };
    f.app.effects.launch_personal_host = [](const std::vector<std::string>&) {
      return qz_stream::team_host::ManagedHostChild(qz_launcher_test::spawn_sh("exec sleep 600"));
    };
    if (!c.signed_in) {
      signed_out.emplace();
      qz_launcher_test::start_as_main(f.app);
      ASSERT_FALSE(f.app.account_key) << "the start found no account";
    } else {
      signed_in.emplace("wss://127.0.0.1:9", "viewer-cred", c.settings);
      if (c.registered) (void)qz_stream::account::save_token_for(qz_stream::account::Role::Host, "host-cred");
      // The company directory's answer for an account without a company, to the workspace
      // refresh the start asks for.
      f.app.effects.refresh_team_workspaces = [&app = f.app] {
        using account_effects::TeamUpdate;
        ++app.team_generation;
        app.team_refreshing = true;
        (void)app.team.tx.send(
            TeamUpdate{TeamUpdate::Workspaces{std::nullopt, TeamUpdate::NoWorkspace{}, app.team_generation}});
      };
      qz_signal::login::AccountProfile account;
      account.registered_hosts = std::vector<qz_signal::login::RegisteredHost>{{"dev-1", "desk"}};
      account.registered_hosts->front().online = true;
      qz_launcher_test::answer_profile_refresh(f.app, account);
      ASSERT_TRUE(qz_launcher_test::sign_in_as_the_launcher_opens(f.app));
      ASSERT_EQ(f.app.host_token_present, c.registered) << "the start read the saved Personal Host registration";
    }
    if (c.stopped_from_the_card) {
      ASSERT_TRUE(qz_launcher_test::personal_host_settled(f.app, true)) << "the start started the host: " << f.app.personal_host_status;
      f.frame();
      f.click("호스팅 중지");
      ASSERT_TRUE(qz_launcher_test::personal_host_settled(f.app, false)) << "the host stopped: " << f.app.personal_host_status;
    }
    // From here on the directory does not answer: the click's registration ends refused.
    fake->answering = false;
    f.frame();
    EXPECT_EQ(f.shows("My space · Personal hosting"), !c.button.empty());
    if (c.button.empty()) {
      EXPECT_FALSE(f.has_button("호스팅 켜기"));
      continue;
    }
    for (const auto& t : c.shown) EXPECT_TRUE(f.shows(t)) << t;
    f.click(c.button);
    EXPECT_TRUE(f.shows(c.after));
    // The registration's worker reports the directory's refusal, and nothing was started.
    ASSERT_TRUE(qz_launcher_test::personal_host_settled(f.app, false)) << f.app.personal_host_status;
    f.frame();
    EXPECT_TRUE(f.shows(PersonalDirectory::kUnreachable));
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
