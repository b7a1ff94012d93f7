// The frame's overlays and gates drawn through the headless harness: the host hot keys, the
// approval banner, the certificate dialog and the set-up chooser, with the actions they give.
#include <gtest/gtest.h>

#include <SDL_scancode.h>

#include <fstream>

#include "launcher/shell/app.hpp"
#include "launcher/shell/harness.hpp"
#include "launcher/shell/i18n.hpp"
#include "stream/settings.hpp"
#include "tests/support/temp_folder.hpp"

namespace {

using namespace qz_launcher;
using K = Action::Kind;

host_approval::Snapshot waiting(std::size_t n) {
  host_approval::Snapshot s{41, "nonce", {}};
  for (std::size_t i = 0; i < n; ++i) s.request_ids.push_back("req-" + std::to_string(i));
  return s;
}

TEST(HostHotkeys, WhichChordDoesWhat) {
  struct Case {
    const char* what;
    bool accept, kick;
    std::optional<std::size_t> pending;  // none: the read fails
    std::optional<K> want;
  } cases[] = {
      {"accept all with two waiting", true, false, 2, K::DecideAll},
      {"accept all with none waiting", true, false, 0, std::nullopt},
      {"accept all, unreadable status", true, false, std::nullopt, std::nullopt},
      {"kick all", false, true, 0, K::KickAll},
      {"both at once", true, true, 2, std::nullopt},
      {"neither", false, false, 2, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto read = [&]() -> std::optional<host_approval::Snapshot> {
      if (!c.pending) throw std::runtime_error("status file unreadable");
      return waiting(*c.pending);
    };
    const auto a = host_hotkey_action(c.accept, c.kick, read);
    EXPECT_EQ(a ? std::optional<K>(a->kind) : std::nullopt, c.want) << c.what;
    if (a && a->kind == K::DecideAll) {
      EXPECT_TRUE(a->accept);
      EXPECT_EQ(a->approvals->request_ids.size(), *c.pending);
    }
  }
}

struct Framed {
  kit::Harness h;
  App app;
  std::optional<Action> action;
  int hotkey_asks = 0;
  Framed() {
    i18n::set_language(i18n::kEnglish);
    app.first_run.complete = true;
    app.setup_prompt = 2;
    // The Settings page's Host section checks the company registration on a thread of its own
    // when its card comes into view. The real check reads this machine's files (and may ask the
    // company's service); left running past the test it met the program's exit and crashed it.
    app.effects.check_registration = [] { return std::optional<qz_stream::team_host::CheckedRegistration>(); };
  }
  void frame() {
    h.frame([&] {
      FrameRequests r;
      app.draw_frame(r);
      action = app.finish_frame(std::move(r));
    });
  }
  void click(const std::string& label) {
    const auto& centres = h.kit().button_centres;
    const auto it = centres.find(label);
    ASSERT_NE(it, centres.end()) << label << " was not drawn";
    const ImVec2 at = it->second;
    h.kit().button_centres.clear();
    h.click(at, [&] {
      FrameRequests r;
      app.draw_frame(r);
      auto a = app.finish_frame(std::move(r));
      if (a) action = a;
    });
  }
  bool drawn(const std::string& label) {
    h.kit().button_centres.clear();
    frame();
    return h.kit().button_centres.count(label) != 0;
  }
};

TEST(FrameOverlays, HotKeysAreOffWhileADialogOrTheChooserIsOpen) {
  struct Case {
    const char* what;
    bool editing, certificate, chooser;
    bool asked;
  } cases[] = {
      {"plain page", false, false, false, true},
      {"editing a connection", true, false, false, false},
      {"certificate waiting", false, true, false, false},
      {"set-up chooser due", false, false, true, false},
  };
  for (const auto& c : cases) {
    Framed f;
    f.app.effects.host_hotkey = [&](std::string_view key) {
      ++f.hotkey_asks;
      return key == "hotkey-kick-all";
    };
    if (c.editing) f.app.edit_connection = EditConnection{"office", ""};
    if (c.certificate) f.app.unapproved = viewer_launch::Unapproved{"10.0.0.5:7000", "ab", false};
    if (c.chooser) f.app.setup_prompt = 3;
    f.frame();
    EXPECT_EQ(f.hotkey_asks, c.asked ? 2 : 0) << c.what;
    EXPECT_EQ(f.action.has_value() && f.action->kind == K::KickAll, c.asked) << c.what;
  }
}

// Accept All decides the requests the window shows: the banner's cached list, or the Security
// page's own list on that tab; the live list is never read for it.
TEST(FrameOverlays, AcceptAllDecidesTheShownRequests) {
  for (const bool security_tab : {false, true}) {
    SCOPED_TRACE(security_tab ? "Security tab" : "Computers tab");
    Framed f;
    f.app.effects.host_hotkey = [](std::string_view key) { return key == "hotkey-accept-all"; };
    f.app.effects.read_pending = []() -> std::optional<host_approval::Snapshot> {
      ADD_FAILURE() << "the live list was read";
      return waiting(3);
    };
    f.app.effects.cached_host_pending = [] { return std::optional(waiting(1)); };
    f.app.tab = security_tab ? 3 : 1;
    if (security_tab) {
      // The page read its list a moment ago; the frame keeps it.
      f.app.security_channels.approval.live_pid = [] { return std::optional<std::int32_t>(); };
      f.app.security_channels.actions.live_pid = [] { return std::optional<std::int32_t>(); };
      f.app.security.refreshed_at = f.app.clock->now();
      qz_stream::host_approval::Status shown;
      shown.pid = 41;
      shown.nonce = "nonce";
      shown.pending = {{"req-a", "ada", "control", true, 0}, {"req-b", "bob", "view", false, 0}};
      f.app.security.approvals = shown;
    }
    f.frame();
    ASSERT_TRUE(f.action.has_value());
    ASSERT_EQ(f.action->kind, K::DecideAll);
    const std::vector<std::string> want =
        security_tab ? std::vector<std::string>{"req-a", "req-b"} : std::vector<std::string>{"req-0"};
    EXPECT_EQ(f.action->approvals->request_ids, want);
    EXPECT_EQ(f.action->approvals->nonce, "nonce");
  }
}

// The launcher's own shortcuts as the viewer settings hold them now, not as they were at the
// start: a chord saved since counts once the settings were read again (here by the tray's entry
// for this computer's settings), and the old chord does nothing any more.
TEST(FrameOverlays, AShortcutChangedAfterTheStartCountsFromItsNextPress) {
  qz_test::TempFolder dir("qz-hotkeys");
  const auto config = dir.path / "config";
  std::ofstream(config) << "hotkey-kick-all = Ctrl+F1\n";
  settings_view::Environment env;
  env.client_path = [config] { return config; };
  env.host_path = [p = dir.path / "host.conf"] { return p; };
  env.login_status = [] { return qz_stream::login_item::LoginItemStatus::Disabled; };
  env.reconcile_login = [](bool, bool) { return std::optional<std::string>(); };
  Framed f;
  f.app.settings = settings_view::SettingsState::load(env);
  f.app.effects.cached_host_pending = [] { return std::optional<host_approval::Snapshot>(); };
  // The chord held for one frame and let go in the next: the action the frames gave.
  const auto press = [&](int scancode) {
    f.h.scancode(scancode, true);
    ImGui::GetIO().KeyCtrl = true;
    f.frame();
    const auto given = f.action ? std::optional<K>(f.action->kind) : std::nullopt;
    f.h.scancode(scancode, false);
    ImGui::GetIO().KeyCtrl = false;
    f.frame();
    return given;
  };
  f.frame();
  EXPECT_EQ(press(SDL_SCANCODE_F1), K::KickAll);
  std::ofstream(config) << "hotkey-kick-all = Ctrl+F2\n";
  f.app.apply(Action(K::OpenThisComputerSettings));
  EXPECT_EQ(press(SDL_SCANCODE_F1), std::nullopt) << "the chord of the start still counts";
  EXPECT_EQ(press(SDL_SCANCODE_F2), K::KickAll) << "the saved chord does not count";
}

TEST(FrameOverlays, ApprovalBannerAndItsReview) {
  Framed f;
  std::size_t count = 3;
  f.app.effects.cached_host_pending = [&] { return std::optional(waiting(count)); };
  f.app.tab = 1;
  EXPECT_TRUE(f.drawn(i18n::text("검토")));
  f.click(i18n::text("검토"));
  EXPECT_EQ(f.app.tab, 3) << "the Security page lists the requests";
  EXPECT_FALSE(f.drawn(i18n::text("검토"))) << "not over the host's own approvals";
  f.app.tab = 4;
  f.app.settings_section = 2;
  EXPECT_TRUE(f.drawn(i18n::text("검토"))) << "the Settings page's Host section";
  count = 0;
  EXPECT_FALSE(f.drawn(i18n::text("검토"))) << "nothing waiting";
  // The count is put in after translation.
  i18n::set_language(i18n::kKorean);
  EXPECT_EQ(i18n::format_text("{count} connection(s) awaiting approval", {{"count", "1"}}), "승인을 기다리는 연결 1개");
  i18n::set_language(i18n::kEnglish);
}

TEST(FrameOverlays, CertificateDialogButtons) {
  for (const bool approve : {true, false}) {
    Framed f;
    f.app.unapproved = viewer_launch::Unapproved{"10.0.0.5:7000", "0123456789abcdef", true};
    f.frame();
    f.frame();  // the modal opens on the first frame and takes input from the next
    f.click(approve ? "Approve" : "Cancel");
    ASSERT_TRUE(f.action);
    EXPECT_EQ(f.action->kind, approve ? K::ApproveCertificate : K::RejectCertificate);
    f.app.apply(*f.action);
    EXPECT_FALSE(f.app.unapproved);
    EXPECT_EQ(f.app.notice, approve ? "Could not save 10.0.0.5:7000: there is no profile directory"
                                    : "Certificate not approved; nothing was added");
  }
}

TEST(FrameOverlays, SetUpChooserOnEveryTabButRemote) {
  struct Case {
    std::uint8_t tab;
    bool shown;
  } cases[] = {{0, false}, {1, true}, {2, true}, {3, true}, {4, true}};
  for (const auto& c : cases) {
    Framed f;
    f.app.setup_prompt = 3;
    f.app.tab = c.tab;
    EXPECT_EQ(f.drawn("Connect to another computer"), c.shown) << int(c.tab);
  }
}

TEST(FrameOverlays, SetUpChoiceWritesTheViewerSettingsOnce) {
  struct Case {
    const char* button;
    bool company;
    std::uint8_t tab, prompt;
  } cases[] = {
      {"Connect to another computer", false, 2, 0},
      {"회사 컴퓨터로 설정", true, 4, 1},
  };
  for (const auto& c : cases) {
    qz_test::TempFolder dir("qz-chooser");
    Framed f;
    f.app.client_settings_path = dir.path / "config";
    f.app.setup_prompt = 3;
    f.app.tab = 1;
    f.frame();
    f.click(i18n::text(c.button));
    ASSERT_TRUE(f.action) << c.button;
    ASSERT_EQ(f.action->kind, K::ChooseSetup);
    EXPECT_EQ(f.action->register_computer, c.company);
    f.app.apply(*f.action);
    EXPECT_EQ(f.app.tab, c.tab);
    EXPECT_EQ(f.app.setup_prompt, c.prompt);
    const auto conf = qz_stream::settings::Conf::try_load(f.app.client_settings_path);
    EXPECT_EQ(conf.get("signal"), kDefaultDirectory);
    // An existing file is left as it is.
    std::ofstream(f.app.client_settings_path) << "signal = wss://self.example/v1/registry\n";
    EXPECT_FALSE(initialize_fresh_client_directory(f.app.client_settings_path));
    EXPECT_EQ(qz_stream::settings::Conf::try_load(f.app.client_settings_path).get("signal"),
              "wss://self.example/v1/registry");
  }
}

TEST(FrameOverlays, ASetUpChoiceThatCannotWriteSaysSo) {
  qz_test::TempFolder dir("qz-chooser");
  App app;
  // A file where the profile folder should be: the path cannot even be looked at.
  std::ofstream(dir.path / "not-a-folder") << "x";
  app.client_settings_path = dir.path / "not-a-folder" / "config";
  app.setup_prompt = 3;
  Action a;
  a.kind = K::ChooseSetup;
  app.apply(a);
  EXPECT_EQ(app.setup_prompt, 3);
  EXPECT_EQ(app.notice.rfind("Could not initialize the Quenzel directory: ", 0), 0u) << app.notice;
}

TEST(FrameOverlays, HostDecisionsReportTheirOutcome) {
  struct Case {
    const char* what;
    K kind;
    bool accept;
    std::optional<std::string> error;
    std::string notice;
  } cases[] = {
      {"accept all", K::DecideAll, true, std::nullopt, "Accept All requested for 3 waiting connection(s)."},
      {"reject all fails", K::DecideAll, false, "host gone", "Reject All unavailable: host gone"},
      {"kick all", K::KickAll, false, std::nullopt, "Kick All requested for the active local host."},
      {"kick all, no host", K::KickAll, false, "no local host", "Kick All unavailable: no local host"},
  };
  for (const auto& c : cases) {
    App app;
    app.effects.decide_all = [&](const host_approval::Snapshot&, bool) { return c.error; };
    app.effects.request_kick_all = [&] { return c.error; };
    Action a;
    a.kind = c.kind;
    a.accept = c.accept;
    a.approvals = waiting(3);
    app.apply(a);
    EXPECT_EQ(app.notice, c.notice) << c.what;
  }
}

}  // namespace
