// The host card's texts per page state, the notices in the user's language, the cards'
// breakpoint and the signed-out mode.
#include <gtest/gtest.h>

#include <functional>

#include "launcher/shell/i18n.hpp"
#include "launcher/support/page_text.hpp"
#include "launcher/support/tests/fake_services.hpp"

namespace {

using namespace qz_launcher_test;
namespace i18n = qz_launcher::i18n;

constexpr std::uint64_t kNow = 1'700'000'000'000;

struct Fresh {
  std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
  sv::State state = sv::State::load(services);
};

// A ready window with a password, nobody connected.
void ready(sv::State& s) {
  s.enabled = true;
  s.ready = true;
  s.expires_at_ms = kNow + 60'000;
  s.host_password = "Ab3dE5gH7k";
  s.host = std::make_unique<FakeHostHandle>(std::make_shared<FakeHost>());
}

TEST(SupportPageText, GroupedId) {
  EXPECT_EQ(sv::grouped_id("123456789012"), "123 456 789 012");
  EXPECT_EQ(sv::grouped_id("12345678901"), "12345678901");
  EXPECT_EQ(sv::grouped_id("12345678901a"), "12345678901a");
}

TEST(SupportPageText, IdRowWithoutAKnownId) {
  struct Case {
    const char* what;
    std::function<void(sv::State&)> arrange;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {"lookup error", [](sv::State& s) { s.lookup_error = "x"; }, "Cannot verify this computer's ID"},
      {"no existing ID", [](sv::State& s) { s.no_existing_id = true; },
       "An ID will be issued when receiving connections is ready"},
      {"looked up, host starting",
       [](sv::State& s) {
         s.lookup_started = true;
         s.host = std::make_unique<FakeHostHandle>(std::make_shared<FakeHost>());
       },
       "Checking this computer's ID…"},
      {"looked up, receiving off",
       [](sv::State& s) {
         s.lookup_started = true;
         s.enabled = false;
       },
       "Cannot verify this computer's ID"},
      {"looked up, ten attempts",
       [](sv::State& s) {
         s.lookup_started = true;
         s.start_attempts = 10;
       },
       "Cannot verify this computer's ID"},
      {"looked up, waiting to retry", [](sv::State& s) { s.lookup_started = true; }, "Checking this computer's ID…"},
      {"not looked up, enabled", [](sv::State&) {}, "Checking this computer's ID…"},
      {"not looked up, off", [](sv::State& s) { s.enabled = false; }, "Enable receiving connections to show the ID"},
  };
  for (const Case& c : cases) {
    Fresh f;
    c.arrange(f.state);
    EXPECT_EQ(sv::id_row_text(f.state), c.want) << c.what;
  }
}

TEST(SupportPageText, PasswordLabelAndRow) {
  const std::string bullets = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
  struct Case {
    const char* what;
    std::function<void(sv::State&)> arrange;
    std::string_view label;
    std::string row;
    bool usable;
  };
  const std::vector<Case> cases = {
      {"ready and shown",
       [](sv::State& s) {
         ready(s);
         s.show_host_password = true;
       },
       "Temporary password", "Ab3dE5gH7k", true},
      {"ready and masked", [](sv::State& s) { ready(s); }, "Temporary password", bullets, true},
      {"expired while the host runs",
       [](sv::State& s) {
         ready(s);
         s.show_host_password = true;
         s.expires_at_ms = kNow;
       },
       "Temporary password", "Preparing to receive connections…", false},
      {"a viewer connected",
       [](sv::State& s) {
         ready(s);
         s.connected = true;
       },
       "Temporary password", "Connected", false},
      {"a retained session with the next password, masked",
       [](sv::State& s) {
         ready(s);
         s.connected = s.session_retained = true;
       },
       "Password for next connection", bullets, true},
      {"receiving off", [](sv::State& s) { s.enabled = false; }, "Temporary password", "Receiving connections is off",
       false},
      {"blocked", [](sv::State& s) { s.blocked = true; }, "Temporary password", "Restricted by company policy", false},
      {"ten failed starts", [](sv::State& s) { s.start_attempts = 10; }, "Temporary password",
       "Could not receive connections", false},
      {"a failed start backing off", [](sv::State& s) { s.notice_is_error = true; }, "Temporary password",
       "Could not receive connections", false},
      {"starting", [](sv::State&) {}, "Temporary password", "Preparing password…", false},
  };
  for (const Case& c : cases) {
    Fresh f;
    c.arrange(f.state);
    EXPECT_EQ(sv::password_label(f.state), c.label) << c.what;
    EXPECT_EQ(sv::password_row_text(f.state, kNow), c.row) << c.what;
    EXPECT_EQ(sv::password_usable(f.state, kNow), c.usable) << c.what;
  }
}

TEST(SupportPageText, RefreshControl) {
  Fresh f;
  EXPECT_FALSE(sv::refresh_enabled(f.state));
  ready(f.state);
  EXPECT_TRUE(sv::refresh_enabled(f.state));
  EXPECT_EQ(sv::refresh_hover(f.state), "Generate new password · Pending requests will be canceled");
  f.state.connected = true;
  EXPECT_EQ(sv::refresh_hover(f.state), "Generate next password · Current connection stays active");
  f.state.notice_is_error = true;
  EXPECT_FALSE(sv::refresh_enabled(f.state));
}

TEST(SupportPageText, NoticesInTheUsersLanguage) {
  i18n::set_language(i18n::kKorean);
  struct Case {
    std::string notice;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Support session connected", "지원 세션이 연결되었습니다"},
      {"Cannot start receiving connections. Diagnostic code: DirectoryDenied { status: 404 }",
       "접속받기를 시작할 수 없습니다. 진단 코드: DirectoryDenied { status: 404 }"},
      {"Receiving connections stopped. Diagnostic code: LeaseMonitor/Preparation",
       "접속받기가 중단되었습니다. 진단 코드: LeaseMonitor/Preparation"},
      {"not a catalogue text", "not a catalogue text"},
  };
  for (const Case& c : cases) EXPECT_EQ(sv::support_notice(c.notice), c.want) << c.notice;
  // In English the stored text comes back as it was stored.
  i18n::set_language(i18n::kEnglish);
  for (const Case& c : cases) EXPECT_EQ(sv::support_notice(c.notice), c.notice) << c.notice;
}

TEST(SupportPageText, CardsStackBelow740Pixels) {
  EXPECT_TRUE(sv::two_columns(740.0f));
  EXPECT_TRUE(sv::two_columns(1100.0f));
  EXPECT_FALSE(sv::two_columns(739.5f));
  EXPECT_FALSE(sv::two_columns(620.0f));
}

TEST(SupportPageText, SigningOutStopsTheViewersAndClearsWhatWasTyped) {
  for (const auto mode : {sv::AccountMode::SignedIn, sv::AccountMode::Busy, sv::AccountMode::SignedOut}) {
    Fresh f;
    auto viewer = std::make_shared<FakeViewer>();
    f.state.viewers.push_back(sv::ViewerChild{std::make_unique<FakeViewerHandle>(viewer)});
    f.state.partner_id = "123456789012";
    f.state.viewer_target = "123456789012";
    f.state.viewer_password = "typed";
    f.state.viewer_status = "Connected";
    sv::apply_account_mode(f.state, mode);
    const bool out = mode == sv::AccountMode::SignedOut;
    EXPECT_EQ(f.state.viewers.empty(), out);
    EXPECT_EQ(f.state.viewer_password.empty(), out);
    EXPECT_EQ(f.state.viewer_target.has_value(), !out);
    EXPECT_EQ(viewer->stopped.has_value(), out);
    if (out) {
      EXPECT_EQ(viewer->stopped, rt::ViewerStopReason::confirmed_credential_absent);
      EXPECT_EQ(f.state.viewer_status, "");
    }
  }
}

}  // namespace
