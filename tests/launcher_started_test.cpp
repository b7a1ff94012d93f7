// The launcher started as its `main` starts it, on a private profile of this program, and driven
// as the window's loop drives it: a background pass, then a frame whose one action goes to
// App::apply, with keys and clicks fed into the toolkit's slots as the SDL backend feeds them.
// Only files are prepared beforehand (the consent receipt by the product's own acceptance).
#include <SDL_scancode.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <cfloat>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/wait_expired.hpp"
#include "launcher/enrollment/team.hpp"
#include "launcher/remote/viewer_launch.hpp"
#include "launcher/settings/connections.hpp"
#include "launcher/shell/app.hpp"
#include "launcher/shell/first_run.hpp"
#include "launcher/shell/fonts.hpp"
#include "launcher/shell/harness.hpp"
#include "launcher/shell/i18n.hpp"
#include "launcher/support/page_state.hpp"
#include "net/identity.hpp"
#include "net/quic/endpoint.hpp"
#include "signal/login.hpp"
#include "signal/message.hpp"
#include "signal/transport.hpp"
#include "signal/tls_trust.hpp"
#include "stream/account_store.hpp"
#include "stream/configdir.hpp"
#include "stream/settings.hpp"
#include "stream/team/directory.hpp"
#include "tests/fakes/account_api.hpp"
#include "tests/fakes/directory.hpp"
#include "tests/fakes/directory_tls.hpp"
#include "tests/fakes/hosted_service.hpp"
#include "tests/fakes/inventory_events.hpp"
#include "tests/fakes/team_controller.hpp"
#include "tests/fakes/team_enroll.hpp"
#include "tests/support/drawn_text.hpp"
#include "tests/support/private_profile.hpp"
#include "tests/support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qz_launcher;
using K = Action::Kind;

const qz_test::PrivateProfile kProfile("qz-lstarted", qz_test::PrivateProfile::DataHome::Own);

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<std::string> value_in(const fs::path& file, const char* key) {
  const auto v = qz_stream::settings::Conf::load(file).get(key);
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

struct Started {
  kit::Harness h{i18n::kEnglish, 1.0f, ImVec2(1160, 3200)};
  std::unique_ptr<App> app;
  fs::path config;
  std::string texts;  // what the last logged frame rendered, as the toolkit's log captures it

  // `files` are written into the profile first; with `consent` the receipt is saved as the
  // welcome screen's accept button saves it. `before_start` runs just before main's steps, on the
  // App main has made: a saved credential, or the clock the App's waits follow.
  // `window` is the window's size: tall enough by default for every page to fit unscrolled.
  explicit Started(const std::map<std::string, std::string>& files, bool consent = true, bool marketing = false,
                   std::function<void(App&)> before_start = {}, ImVec2 window = ImVec2(1160, 3200))
      : h(i18n::kEnglish, 1.0f, window) {
    config = *qz_stream::configdir::dir();
    for (const auto& e : fs::directory_iterator(kProfile.path)) {
      if (e.path().filename() != "data") fs::remove_all(e.path());
    }
    fs::create_directories(config);
    ::chmod(config.c_str(), 0700);
    // No support host is started for this profile's Remote connection tab.
    std::ofstream(config / "launcher.conf") << "attended-enabled = false\n";
    for (const auto& [name, text] : files) std::ofstream(config / name, std::ios::binary) << text;
    i18n::save_language(i18n::kEnglish);
    if (consent) {
      first_run::State accept;
      accept.eula_checked = accept.privacy_checked = true;
      accept.marketing = marketing;
      accept.start();
    }
    start_as_main(before_start);
  }

  // `main`'s steps from the profile on, without the window shell.
  void start_as_main(const std::function<void(App&)>& before_start = {}) {
    app = std::make_unique<App>();
    if (before_start) before_start(*app);
    app->live_host_pid = [] {
      const auto live = viewer_launch::running_host();
      const auto* pid = std::get_if<std::optional<std::uint32_t>>(&live);
      return pid ? *pid : std::nullopt;
    };
    i18n::set_language(i18n::load_language());
    // Not in the background; the profile override is in use, so main opens on this computer's
    // connection settings.
    app->start_up(false, true, support_view::launcher_services());
  }

  // One pass of the loop's body: the background pass, then the frame and its action.
  void pass() {
    app->process_background();
    FrameRequests r;
    app->draw_frame(r);
    if (auto a = app->finish_frame(std::move(r))) app->apply(*a);
  }
  // Two frames with the pointer off the window, the second logged: what a click changed shows in
  // the frame after it, and no tooltip ends the toolkit's log (closing any window that is not a
  // child ends it).
  void frame() {
    h.move_mouse(ImVec2(-FLT_MAX, -FLT_MAX));
    h.frame([&] { pass(); });
    texts = h.logged_frame([&] { pass(); });
  }
  bool shows(const std::string& text) const { return texts.find(text) != std::string::npos; }
  ImVec2 at(const std::string& name) {
    const auto it = h.kit().button_centres.find(name);
    if (it == h.kit().button_centres.end()) {
      std::string drawn;
      for (const auto& [n, p] : h.kit().button_centres) drawn += " [" + n + "]";
      ADD_FAILURE() << name << " was not drawn; drawn:" << drawn;
      return ImVec2(-100, -100);
    }
    return it->second;
  }
  // Frames until `name` is drawn (a page part that waits for a check the page started, such as
  // the company registration card's name row while the saved registration is checked).
  ImVec2 wait_drawn(const std::string& name) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (h.kit().button_centres.count(name) == 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
      frame();
    }
    EXPECT_EQ(h.kit().button_centres.count(name), 1u) << "waited 30 s for " << name << " to be drawn\n" << texts;
    return at(name);
  }
  void click_at(ImVec2 where) {
    h.click(where, [&] { pass(); });
    frame();
  }
  void click(const std::string& name) { click_at(at(name)); }
  void press(ImGuiKey key) {
    h.key(key, true);
    h.frame([&] { pass(); });
    h.key(key, false);
    frame();
  }
  // Ctrl+A in the field being edited, then the text, key by key.
  void replace_text(const std::string& text) {
    ImGui::GetIO().KeyCtrl = true;
    h.key(ImGuiKey_A, true);
    h.frame([&] { pass(); });
    h.key(ImGuiKey_A, false);
    h.frame([&] { pass(); });
    ImGui::GetIO().KeyCtrl = false;
    h.type(text, [&] { pass(); });
    frame();
  }
  void show_settings_section(const char* section) {
    app->apply(Action(K::OpenThisComputerSettings));
    frame();
    click(section);
  }
};

// At start the launcher fetches the remote list of its directory once, beside the live streams
// it starts, and shows what it gives; a start with no directory to ask says nothing about it.
TEST(StartedLauncher, TheRemoteListIsFetchedAtStart) {
  {
    SCOPED_TRACE("a directory");
    qz_test::FakeDirectory directory(qz_test::DirectoryCarrier::Quic);
    Started s({{"config", "signal = " + directory.address() + "\nsignal-fp = " + directory.fingerprint() + "\n"}});
    EXPECT_TRUE(s.app->personal_refresh_started) << "no list fetch started with the launcher";
    const auto give_up = std::chrono::steady_clock::now() + qz_base::kWaitBound;
    while (s.app->notice != "No hosts registered in the directory" && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
      s.frame();
    }
    EXPECT_EQ(s.app->notice, "No hosts registered in the directory") << "waited for the directory's list";
  }
  SCOPED_TRACE("no directory");
  Started s({});
  EXPECT_FALSE(s.app->personal_refresh_started);
  s.frame();
  EXPECT_EQ(s.app->notice.find("No directory configured"), std::string::npos) << s.app->notice;
}

// A self-hosted directory may announce any text as a host's name. Opening such a host from its
// row starts the viewer as for any host, but a name with line breaks is never stamped into the
// saved connections, where it would plant a section of its own (here a "Payroll" that dials an
// address with its certificate pinned); the notice says why the list was not updated.
TEST(StartedLauncher, AnnouncedHostNamesWithLineBreaksAreNotStampedIntoTheSavedConnections) {
  const std::string planted =
      "a]\n[Payroll]\naddress = 203.0.113.5:7000\nfingerprint = " + std::string(64, 'c');
  qz_test::FakeDirectory directory(qz_test::DirectoryCarrier::Quic);
  qz_base::Runtime rt = qz_base::Runtime::multi_thread({.name = "qz-ls-host", .workers = 1});
  // The announcing host stays connected for the whole test, so the directory keeps listing it.
  auto [host_tx, host_rx] = rt.block_on(qz_signal::transport::connect(directory.address(), directory.fingerprint(), std::nullopt));
  qz_signal::HostAnnounce announce;
  announce.name = planted;
  announce.fingerprint = std::string(64, 'b');
  announce.media_port = 9000;
  announce.width = 1920;
  announce.height = 1080;
  announce.fps = 60;
  announce.source = "x11";
  rt.block_on(host_tx.send(qz_signal::Request{announce}));
  const auto registered = rt.block_on(host_rx.recv());
  ASSERT_TRUE(registered && std::holds_alternative<qz_signal::Registered>(*registered))
      << (registered ? qz_signal::debug(*registered) : "the directory closed");
  // The viewer that the row starts: a stand-in that ends at once.
  qz_test::TempFolder folder{"qz-ls-named"};
  const fs::path viewer = folder.path / "qz-client";
  std::ofstream(viewer) << "#!/bin/sh\nexit 0\n";
  ::chmod(viewer.c_str(), 0755);
  Started s({{"config", "signal = " + directory.address() + "\nsignal-fp = " + directory.fingerprint() + "\n"}}, true,
            false, [&](App& app) { app.viewer_program = [viewer] { return std::optional<fs::path>(viewer); }; });
  std::optional<qz_stream::launcher::Row> row;
  const auto give_up = std::chrono::steady_clock::now() + qz_base::kWaitBound;
  while (!row && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
    s.frame();
    for (const auto& r : s.app->personal_rows()) {
      if (r.name == planted && r.dial) row = r;
    }
  }
  ASSERT_TRUE(row) << "waited for the directory's host to be listed; the notice says: " << s.app->notice;

  // The row's double-click, as the frame hands it on.
  Action open(K::Launch);
  open.name = row->name;
  open.target = row->dial;
  s.app->apply(open);
  EXPECT_NE(s.app->notice.find("The saved connections were not updated: refusing to save a line break or control "
                               "character in the name of a connection"),
            std::string::npos)
      << s.app->notice;
  for (const auto& c : qz_stream::connections::File(s.config / "connections").load()) {
    EXPECT_NE(c.name, "Payroll") << read_file(s.config / "connections");
    EXPECT_NE(c.address, "203.0.113.5:7000") << read_file(s.config / "connections");
  }
  s.frame();
  rt.block_on(host_tx.close());
}

// A list answer speaks for the list: it replaces what the list said before, but not what the
// launcher said since (here Kick All's outcome), which stays the notice.
TEST(StartedLauncher, AListAnswerKeepsTheLaunchersOwnNotice) {
  qz_test::FakeDirectory directory(qz_test::DirectoryCarrier::Quic);
  Started s({{"config", "signal = " + directory.address() + "\nsignal-fp = " + directory.fingerprint() + "\n"}});
  const auto until = [&](const char* what, const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + qz_base::kWaitBound;
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
      s.frame();
    }
    return done() ? ::testing::AssertionSuccess()
                  : ::testing::AssertionFailure() << "waited for " << what << "; the notice is \"" << s.app->notice << "\"";
  };
  const std::string empty = "No hosts registered in the directory";
  ASSERT_TRUE(until("the start's list", [&] { return s.app->notice == empty && !s.app->personal_source.in_flight; }));
  s.app->apply(Action(K::KickAll));
  const std::string said = s.app->notice;
  ASSERT_TRUE(said.starts_with("Kick All")) << said;
  s.app->apply(Action(K::RefreshAll));
  ASSERT_TRUE(s.app->personal_source.in_flight) << "the list is asked for again";
  ASSERT_TRUE(until("the list's answer", [&] { return !s.app->personal_source.in_flight; }));
  EXPECT_EQ(s.app->notice, said);
  EXPECT_TRUE(s.shows(said)) << s.texts;
}

// A settings text row keeps what was typed (a K included) as an unsaved edit until the edit is
// left (Enter, a click beside the field), which saves it, or discarded with Escape, which
// restores the saved value; on the `signal` row, whose two files differ, leaving the field
// saves the shown value to both, and Escape writes neither.
TEST(StartedLauncher, ASettingsTextEditIsSavedWhenLeftAndDiscardedByEscape) {
  enum class End { Escape, ClickBeside, Enter };
  struct Case {
    const char* what;
    const char* section;
    const char* key;
    std::string typed;  // empty: nothing typed
    End end;
    std::string client, host;  // the files' values afterwards
  };
  const std::string one = "wss://127.0.0.1:9/v1/registry", two = "wss://127.0.0.1:19/v1/registry";
  const Case cases[] = {
      {"name, Escape", "Host", "name", "kitchen", End::Escape, "", "desk"},
      {"name, a click beside", "Host", "name", "kitchen", End::ClickBeside, "", "kitchen"},
      {"name, Enter", "Host", "name", "kitchen", End::Enter, "", "kitchen"},
      {"signal differing, Escape", "Advanced", "signal", "", End::Escape, one, two},
      {"signal differing, a click beside", "Advanced", "signal", "", End::ClickBeside, one, one},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Started s({{"config", "signal = " + one + "\n"}, {"host.conf", "name = desk\nsignal = " + two + "\n"}});
    s.show_settings_section(c.section);
    const bool differing = std::string(c.key) == "signal";
    if (differing) {
      ASSERT_TRUE(s.shows("The saved host value is " + two)) << s.texts;
    }
    const ImVec2 field = s.wait_drawn(std::string("field:") + c.key);
    s.click_at(field);
    if (!c.typed.empty()) {
      s.replace_text(c.typed);
      EXPECT_TRUE(s.shows("Unsaved edit: Enter or leaving this field saves; Escape discards.")) << s.texts;
      EXPECT_TRUE(s.shows(c.typed)) << s.texts;
      EXPECT_EQ(value_in(s.config / "host.conf", c.key), "desk") << "nothing is saved while typing";
    }
    switch (c.end) {
      case End::Escape: s.press(ImGuiKey_Escape); break;
      case End::Enter: s.press(ImGuiKey_Enter); break;
      case End::ClickBeside: s.click_at(ImVec2(field.x - 420, field.y)); break;
    }
    s.frame();
    EXPECT_FALSE(s.shows("Unsaved edit")) << s.texts;
    EXPECT_EQ(value_in(s.config / "config", c.key).value_or(""), c.client);
    EXPECT_EQ(value_in(s.config / "host.conf", c.key).value_or(""), c.host);
    if (c.end == End::Escape) {
      EXPECT_TRUE(s.shows(differing ? one : "desk")) << "the saved value shows again\n" << s.texts;
    }
    EXPECT_EQ(s.shows("The saved host value is"), c.client != c.host && differing) << s.texts;
  }
}

// The Settings tab after consent: the four documents, the drafts line, the stored review
// record, the marketing preference and its withdrawal, the failure line, and a document opened
// again from the card.
TEST(StartedLauncher, TheSettingsTabShowsTheConsentRecordAndTheDocuments) {
  Started s({{"host.conf", "name = desk\n"}}, true, true);
  const fs::path receipt = s.config / "first-run-review.conf";
  const auto stored = [&](const char* key) { return value_in(receipt, key).value_or("(none)"); };
  s.app->apply(Action(K::OpenThisComputerSettings));
  s.frame();
  for (const char* title : {"End User License Agreement", "Privacy Policy", "Data Processing Agreement", "Marketing messages"}) {
    EXPECT_NE(s.at(title).x, -100) << title;
  }
  EXPECT_TRUE(s.shows("Review drafts · preferences are stored on this device only, without account, server or "
                      "delivery-channel sync."))
      << s.texts;
  EXPECT_TRUE(s.shows("Marketing preference: agreed")) << s.texts;
  EXPECT_FALSE(s.shows("QZ EULA 20261108 DRAFT 02")) << "the record starts closed";
  s.click("This device’s draft review record");
  const std::string stamp = stored("eula-reviewed-at-unix-ms");
  EXPECT_TRUE(s.shows("QZ EULA 20261108 DRAFT 02 · en · Unix ms: " + stamp)) << s.texts;
  EXPECT_TRUE(s.shows("QZ PRIVACY 20261108 DRAFT 04 · en · Unix ms: " + stamp)) << s.texts;
  EXPECT_TRUE(s.shows("Marketing messages · en · Unix ms: " + stamp)) << s.texts;
  EXPECT_TRUE(s.shows("Review draft · effective date not set")) << s.texts;
  EXPECT_FALSE(s.shows("Withdrawn")) << s.texts;

  s.click("Withdraw this device’s marketing preference");
  EXPECT_TRUE(s.shows("Marketing preference: off")) << s.texts;
  EXPECT_EQ(s.h.kit().button_centres.count("Withdraw this device’s marketing preference"), 0u);
  EXPECT_EQ(stored("marketing-local-preference"), "false");
  EXPECT_EQ(stored("marketing-withdrawn-at-unix-ms"), stored("marketing-changed-at-unix-ms"));
  EXPECT_TRUE(s.shows("Withdrawn · Unix ms: " + stored("marketing-withdrawn-at-unix-ms"))) << s.texts;

  // A document again, from the card: its view is drawn (the toolkit's log ends with the view's
  // window, so its controls' places show it).
  s.click("Privacy Policy");
  EXPECT_EQ(s.app->first_run.open_document, 1);
  s.app->first_run.targets = {};
  s.frame();
  EXPECT_GT(s.app->first_run.targets.close[0], 0) << "the document view was not drawn";
  EXPECT_GT(s.app->first_run.targets.document_height, 0) << "the document view holds nothing";
  const auto& close = s.app->first_run.targets.close;
  s.click_at(ImVec2(close[0], close[1]));
  EXPECT_EQ(s.app->first_run.open_document, 4);
}

TEST(StartedLauncher, AWithdrawalThatFailsSaysWhyOnTheCard) {
  Started s({{"host.conf", "name = desk\n"}}, true, true);
  // Another program left the receipt unusable after this launcher read it.
  std::ofstream(s.config / "first-run-review.conf") << "schema = something-else\n";
  s.app->apply(Action(K::OpenThisComputerSettings));
  s.frame();
  s.click("Withdraw this device’s marketing preference");
  EXPECT_TRUE(s.shows("review receipt is missing or invalid")) << s.texts;
  EXPECT_TRUE(s.shows("Marketing preference: agreed")) << s.texts;
}

// The Settings page shows the files as they are: the directory the set-up chooser wrote, and
// what another program saved while nothing was being edited here. An edit in progress is not
// overwritten by a reload.
TEST(StartedLauncher, TheSettingsPageFollowsTheFilesOnDisk) {
  Started s({});
  ASSERT_EQ(s.app->setup_prompt, 3) << "a fresh profile is offered the chooser";
  // The chooser stands in for every page but the Remote connection tab.
  s.app->apply(Action(K::ShowComputers));
  s.frame();
  s.click("Set up as a company computer");
  ASSERT_TRUE(value_in(s.config / "config", "signal")) << "the chooser wrote the directory";
  const std::string directory = *value_in(s.config / "config", "signal");
  EXPECT_EQ(s.app->tab, 4);
  s.click("Advanced");
  EXPECT_TRUE(s.shows(directory)) << "Directory Address shows what the chooser wrote\n" << s.texts;

  std::ofstream(s.config / "host.conf") << "name = written-elsewhere\n";
  s.click("Host");
  const ImVec2 name = s.wait_drawn("field:name");
  EXPECT_TRUE(s.shows("written-elsewhere")) << s.texts;

  // While a field holds an unsaved edit, the files are not read over it.
  s.click_at(name);
  s.replace_text("mine");
  std::ofstream(s.config / "host.conf") << "name = again-elsewhere\n";
  s.frame();
  EXPECT_TRUE(s.shows("Unsaved edit")) << s.texts;
  EXPECT_EQ(s.app->settings.drafts.size(), 1u);
  EXPECT_FALSE(s.shows("again-elsewhere")) << s.texts;
}

TEST(StartedLauncher, TheConfigurationFilesPanelNamesFourFiles) {
  Started s(std::map<std::string, std::string>{{"config", "fps = 30\n"}});
  s.show_settings_section("Advanced");
  s.click("Configuration files");
  const std::pair<const char*, fs::path> rows[] = {{"Client", s.config / "config"},
                                                   {"Host", s.config / "host.conf"},
                                                   {"Connections", s.config / "connections"},
                                                   {"Keymap", s.config / "keymap"}};
  for (const auto& [label, path] : rows) {
    EXPECT_TRUE(s.shows(std::string(label) + " " + path.string())) << label << "\n" << s.texts;
  }
}

// A link's page the browser could not open is said on the page; one it opened changes nothing.
TEST(StartedLauncher, ALinkThatTheBrowserCouldNotOpenIsSaid) {
  for (const int status : {0, 3}) {
    SCOPED_TRACE(status);
    Started s({});
    const fs::path bin = kProfile.path / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << (bin / "opened").string() << "\nexit "
                                    << status << "\n";
    ::chmod((bin / "xdg-open").c_str(), 0755);
    const std::string path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
    s.app->notice = "";
    Action open(K::OpenUrl);
    open.url = "https://quenzel.example/help";
    s.app->apply(open);
    // The opener's outcome as its waiting thread sends it, handed back for the next pass.
    std::optional<account_effects::BrowserOpenUpdate> outcome;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!outcome && std::chrono::steady_clock::now() < give_up) {
      auto r = s.app->browser_open.rx.try_recv();
      if (r.status == qz_base::RecvStatus::Value) outcome = std::move(*r.value);
      std::this_thread::yield();
    }
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_TRUE(outcome) << "waited 30 s for the opener's outcome";
    EXPECT_EQ(outcome->failed, status != 0);
    EXPECT_EQ(read_file(bin / "opened"), "https://quenzel.example/help\n");
    ASSERT_TRUE(s.app->browser_open.tx.send(std::move(*outcome)));
    s.frame();
    EXPECT_EQ(s.app->notice, status == 0 ? "" : "The browser could not open that page.");
  }
}

// Each sign-in action ends a Team enrollment that waits for its approval: the form goes back to
// idle at once, and the old attempt, answered afterwards, saves no company access.
TEST(StartedLauncher, EverySignInEndsATeamEnrollmentUnderWay) {
  qz_signal::tls_trust::add_extra_root(qz_test::TestAuthority::get().root_pem);
  // The account service of the sign-ins is a loopback fake that answers nothing it knows.
  qz_test::FakeAccountApi account{false};
  const std::string account_origin = "http://127.0.0.1:" + std::to_string(account.port());
  qz_signal::login::set_hosted_origins({.web = account_origin, .dashboard = account_origin});
  struct OriginsBack {
    ~OriginsBack() { qz_signal::login::set_hosted_origins({}); }
  } origins_back;
  const std::pair<const char*, K> actions[] = {
      {"e-mail", K::SignInWithEmail}, {"company e-mail", K::CompanySignInWithEmail}, {"Google", K::SignInWithGoogle}};
  for (const auto& [what, kind] : actions) {
    SCOPED_TRACE(what);
    qz_test::FakeTeamService team{true};
    team.script("/v2/launcher/login/email", {{.status = 201, .code_expires_in_ms = 600'000}});
    team.script("/v2/enrollment/token", {{.status = 200, .held = true, .echo_approval = true}});
    Started s({{"config", "signal = wss://" + team.origin().substr(8) + "/v1/registry\n"}});
    Action enroll(K::StartTeamEnrollment);
    enroll.url = team.origin() + "/";
    enroll.name = "ann@example.com";
    enroll.dial = "desk";
    s.app->apply(enroll);
    ASSERT_EQ(s.app->team_enrollment_state.state, enrollment::Sending) << s.app->team_enrollment_state.message.value_or("");
    const auto polling = [&] {
      return team.count("/v2/enrollment/token") > 0 && s.app->team_enrollment_state.state == enrollment::LinkSent;
    };
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!polling() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
      s.frame();
    }
    ASSERT_TRUE(polling()) << "waited 30 s for the link to be reported and the approval poll to come; saw "
                           << team.count("/v2/enrollment/token") << " polls, phase "
                           << int(s.app->team_enrollment_state.state);
    const auto attempt = s.app->team_enrollment_state.attempt;

    s.app->apply(Action(kind));
    EXPECT_TRUE(s.app->login_running) << s.app->notice;
    EXPECT_EQ(s.app->team_enrollment_state.state, enrollment::Idle);
    EXPECT_GT(s.app->team_enrollment_state.attempt, attempt);
    EXPECT_FALSE(s.app->team_enrollment_state.message);
    EXPECT_FALSE(s.app->team_enrollment_cancel);
    s.frame();
    EXPECT_EQ(s.app->team_enrollment_state.state, enrollment::Idle);
    EXPECT_FALSE(s.shows("Confirmation link sent.")) << s.texts;

    // The held poll is answered now with an approval; the App, when it goes, waits for the old
    // attempt's thread, which must not have saved anything.
    s.app->apply(Action(K::CancelSignIn));
    team.release();
    s.app.reset();
    EXPECT_FALSE(fs::exists(s.config / "managed-viewer.json"));
  }
}

// Frames until the start's check of the saved company host registration has answered that there
// is none, as the registration card waits for it before it offers a registration.
void wait_no_company_host_registration(Started& s) {
  const auto done = [&] { return s.app->company_host_registration == enrollment::CompanyHostRegistration::NotRegistered; };
  const auto give_up = std::chrono::steady_clock::now() + qz_base::kWaitBound;
  while (!done() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
    s.frame();
  }
  ASSERT_TRUE(done()) << "waited for the check of the saved company host registration to find none; saw state "
                      << int(s.app->company_host_registration);
}

// Sign out, or "Remove company access", while an enrollment waits on the service: the enrollment
// is abandoned first, and the saved access is removed once its worker has let go of the
// enrollment lock, without the window waiting for it and without a notice of an incomplete
// sign-out; the abandoned run saves nothing when its held poll is answered after all.
TEST(StartedLauncher, SignOutAndRemovingCompanyAccessEndAnEnrollmentUnderWayFirst) {
  qz_signal::tls_trust::add_extra_root(qz_test::TestAuthority::get().root_pem);
  enum class Start { TeamEmail, CompanyRegistration };
  struct Case {
    const char* what;
    Start start;
    K action;
    std::string expected;  // what the window says once the removal is over
  };
  const Case cases[] = {
      {"sign-out during a Team e-mail enrollment held at its link", Start::TeamEmail, K::SignOut,
       "Signed out — sign in to browse hosted devices"},
      {"sign-out during a company registration awaiting approval", Start::CompanyRegistration, K::SignOut,
       "Signed out — sign in to browse hosted devices"},
      {"removing company access during a company registration awaiting approval", Start::CompanyRegistration,
       K::RemoveCompanyAccess, "Company access removed from this device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qz_test::FakeTeamService team{true};
    team.script("/v2/launcher/login/email", {{.status = 201, .code_expires_in_ms = 600'000}});
    team.script("/v2/enrollment/code", {{.status = 201, .code_expires_in_ms = 600'000}});
    team.script("/v2/enrollment/token", {{.status = 200, .held = true, .echo_approval = true}});
    Started s({{"config", "signal = wss://" + team.origin().substr(8) + "/v1/registry\n"}, {"host.conf", "name = desk\n"}});
    if (c.start == Start::TeamEmail) {
      Action enroll(K::StartTeamEnrollment);
      enroll.url = team.origin() + "/";
      enroll.name = "ann@example.com";
      enroll.dial = "desk";
      s.app->apply(enroll);
    } else {
      wait_no_company_host_registration(s);
      Action enroll(K::StartCompanyHostEnrollment);
      enroll.url = team.origin() + "/";
      enroll.name = "desk";
      s.app->apply(enroll);
    }
    const auto held = [&] {
      if (team.count("/v2/enrollment/token") == 0) return false;
      return c.start == Start::TeamEmail ? s.app->team_enrollment_state.state == enrollment::LinkSent
                                         : s.app->company_host.phase() == enrollment::AttemptPhase::AwaitingApproval;
    };
    const auto give_up = std::chrono::steady_clock::now() + qz_base::kWaitBound;
    while (!held() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
      s.frame();
    }
    ASSERT_TRUE(held()) << "waited for the enrollment to wait on its approval poll; saw "
                        << team.count("/v2/enrollment/token") << " polls, Team phase "
                        << int(s.app->team_enrollment_state.state) << ", registration phase "
                        << int(s.app->company_host.phase()) << "; the card says "
                        << s.app->company_host.message.value_or(s.app->team_enrollment_state.message.value_or("nothing"));

    s.app->apply(Action(c.action));
    EXPECT_FALSE(s.app->sign_out_notice) << *s.app->sign_out_notice;
    EXPECT_EQ(s.app->team_enrollment_state.state, enrollment::Idle);
    EXPECT_EQ(s.app->company_host.phase(), enrollment::AttemptPhase::Idle);
    s.frame();
    EXPECT_FALSE(s.shows("Sign-out incomplete")) << s.texts;

    // The held poll is answered now, with an approval the abandoned run must not save.
    team.release();
    const auto said = [&] {
      const std::string shown = c.action == K::SignOut ? s.app->notice : s.app->company_message.value_or("");
      return !s.app->company_removal_pending && shown == c.expected;
    };
    const auto removal_bound = std::chrono::steady_clock::now() + qz_base::kWaitBound;
    while (!said() && std::chrono::steady_clock::now() < removal_bound) {
      std::this_thread::yield();
      s.frame();
    }
    EXPECT_TRUE(said()) << "waited for the removal to finish and say \"" << c.expected << "\"; the notice says \""
                        << s.app->notice << "\", the company message \""
                        << s.app->company_message.value_or("(none)") << "\"";
    EXPECT_FALSE(s.app->sign_out_notice) << *s.app->sign_out_notice;
    // The App, when it goes, waits for the abandoned run's thread.
    s.app.reset();
    EXPECT_FALSE(fs::exists(s.config / "managed-viewer.json"));
    EXPECT_FALSE(fs::exists(s.config / "managed-host.json"));
  }
}

// The e-mail sign-in page through a code send that the service answers late: from the click
// until the first step the page says it is preparing, with its form disabled and the address
// kept; then it asks for the code that was mailed to that address.
TEST(StartedLauncher, TheEmailSignInPageWaitsForTheCodeSend) {
  qz_test::FakeAccountApi account{false};
  qz_test::HostedService service(account);
  const std::string origin = "http://127.0.0.1:" + std::to_string(account.port());
  service.set_dashboard(origin);
  qz_signal::login::set_hosted_origins({.web = origin, .dashboard = origin});
  struct Back {
    qz_test::HostedService& service;
    ~Back() {
      service.release_code_sends();
      qz_signal::login::set_hosted_origins({});
    }
  } back{service};
  service.hold_code_sends();
  Started s({{"config", "signal = " + account.directory_url() + "\n"}});
  s.app->apply(Action(K::ShowSignIn));
  s.frame();
  s.click("##login-email");
  s.replace_text("ada@example.test");
  s.click("Send verification code");
  ASSERT_TRUE(s.app->login_running) << s.app->notice;

  const auto until = [&](const char* what, const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
      s.frame();
    }
    EXPECT_TRUE(done()) << "waited 30 s for " << what << "; the page showed:\n" << s.texts;
    return done();
  };
  ASSERT_TRUE(until("the code send to reach the service", [&] { return service.held_code_sends() == 1; }));
  // What the worker said before the send (its device code came first) is on the page by now.
  s.frame();
  EXPECT_TRUE(s.shows("Preparing email sign-in…")) << s.texts;
  EXPECT_FALSE(s.shows("Enter your email address")) << s.texts;
  EXPECT_TRUE(s.app->email_login.busy) << "the form stays disabled while the code is sent";
  EXPECT_EQ(s.app->email_login.input, "ada@example.test");

  service.release_code_sends();
  ASSERT_TRUE(until("the code step", [&] { return s.shows("Enter the six-digit code sent to your email"); }));
  EXPECT_FALSE(s.app->email_login.busy);
  EXPECT_EQ(s.app->notice, "") << "the one address sent got its code";
  EXPECT_TRUE(service.mailbox("ada@example.test"));
  EXPECT_EQ(s.h.kit().button_centres.count("##step-code"), 1u);
  s.app->apply(Action(K::CancelSignIn));
}

// A hosted directory that keeps a quiet event stream alive with WebSocket ping frames alone and
// answers none of the launcher's own pings: each frame is a sign of life, so the stream the
// launcher starts stays live past the 75 s silence limit, on its one connection, instead of
// being ended and dialled again. The App's waits follow a manual clock the test moves by 30 s
// after each frame.
TEST(StartedLauncher, AQuietDirectoryStreamKeptAliveWithPingFramesStaysLive) {
  qz_test::FakeInventoryEvents events{false};
  events.accept_credential("viewer-cred");
  events.answer_pings(false);
  qz_base::ManualClock clock;
  // The fake's "http://127.0.0.1:P" names a hosted-form directory whose events are on loopback.
  Started s({{"config", "signal = ws://" + events.base().substr(7) + "/v1/registry\n"}}, true, false, [&](App& app) {
    app.clock = &clock;
    (void)qz_stream::account::save_token_for(qz_stream::account::Role::Viewer, "viewer-cred");
  });
  // The launcher's own "ping" texts, none of them answered.
  const auto pings = [&] {
    const auto texts = events.received();
    return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), "ping"));
  };
  const auto until = [&](const std::string& what, const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + qz_base::kWaitBound;
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
      s.app->process_background();
    }
    return done() ? ::testing::AssertionSuccess()
                  : ::testing::AssertionFailure() << "waited for " << what << "; saw " << pings() << " pings, "
                                                  << events.pong_frames() << " pong frames, "
                                                  << events.streams() << " streams opened";
  };
  // Live, and the first ping at once.
  ASSERT_TRUE(until("the stream live and its first ping", [&] { return s.app->personal_source.live && pings() >= 1; }));
  for (std::size_t frame = 1; frame <= 4; ++frame) {
    SCOPED_TRACE(::testing::Message() << "after frame " << frame << ", " << frame * 30 << " s live");
    events.ping_frame();
    ASSERT_TRUE(until("the frame read (its pong frame)", [&] { return events.pong_frames() >= frame; }));
    clock.advance(std::chrono::seconds(30));
    // The tick after each 30 s pings again; a stream that took the silence for a dead one ends
    // instead (at 90 s, without a sign of life since it went live).
    ASSERT_TRUE(until("the next ping of a stream still live", [&] { return pings() >= frame + 1; }));
  }
  EXPECT_EQ(events.streams(), 1u) << "the stream was dialled again";
  s.app->process_background();
  EXPECT_TRUE(s.app->personal_source.live);
}

// Flipping Open at Login on a profile whose desktop entry the launcher may not change saves the
// preference, and the General section then says why the entry did not follow: in the frame
// after the flip and in the frames after it, through the page's reloads before each frame.
TEST(StartedLauncher, AnOpenAtLoginChangeThatFailsSaysWhy) {
  const std::string why =
      "Open at Login could not be updated: Open at Login cannot be changed from an isolated test profile.";
  const struct Case {
    const char* what;
    std::string config;
    bool on_after;
  } cases[] = {
      {"switched on", "", true},
      {"switched off", "auto-start = true\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Started s({{"config", c.config}});
    s.show_settings_section("General");
    EXPECT_FALSE(s.shows(why)) << s.texts;
    s.click_at(s.wait_drawn("switch:auto-start"));
    EXPECT_EQ(value_in(s.config / "config", "auto-start").has_value(), c.on_after) << "the preference was saved";
    for (int frame = 1; frame <= 2; ++frame) {
      SCOPED_TRACE(::testing::Message() << "frame pair " << frame << " after the flip");
      EXPECT_TRUE(s.shows(why)) << s.texts;
      EXPECT_TRUE(s.shows("Unavailable")) << "the status under OPEN AT LOGIN STATUS\n" << s.texts;
      s.frame();
    }
  }
}

// The lowest of `places` on the page.
qz_test::drawn::Place lowest(const std::vector<qz_test::drawn::Place>& places) {
  return *std::max_element(places.begin(), places.end(), [](const auto& a, const auto& b) { return a.min.y < b.min.y; });
}

// On the Remote connection tab: the wheel over the page until the page stops moving (its end,
// where the "Direct connection" card is), then "127.0.0.1" and `port` typed into the card's
// fields and its Connect clicked. The Connect button's place, or none when the card's fields
// did not show (said as a failure).
std::optional<qz_test::drawn::Place> connect_on_direct_card(Started& s, const std::string& port) {
  const std::string lead = "Enter a hostname or IP address to connect directly.";
  std::optional<float> seen;
  const auto give_up = std::chrono::steady_clock::now() + qz_base::kWaitBound;
  while (std::chrono::steady_clock::now() < give_up) {
    s.h.move_mouse(ImVec2(700, 300));
    ImGui::GetIO().MouseWheel = -3;
    s.h.frame([&] { s.pass(); });
    const auto at = qz_test::drawn::places(lead);
    const std::optional<float> now = at.empty() ? std::nullopt : std::optional<float>(at.front().min.y);
    if (now && now == seen) break;
    seen = now;
  }
  s.frame();
  const auto fields = qz_test::drawn::visible_places("Hostname or IP address");
  const auto ports = qz_test::drawn::visible_places("Port");
  if (fields.size() != 2u || ports.size() != 2u) {
    ADD_FAILURE() << "the captions and the empty fields of the direct card show at the page's end: "
                  << fields.size() << " host and " << ports.size() << " port texts show";
    return std::nullopt;
  }
  const qz_test::drawn::Place host = lowest(fields), port_field = lowest(ports);
  s.click_at(ImVec2((host.min.x + host.max.x) / 2, (host.min.y + host.max.y) / 2));
  s.h.type("127.0.0.1", [&] { s.pass(); });
  s.click_at(ImVec2((port_field.min.x + port_field.max.x) / 2, (port_field.min.y + port_field.max.y) / 2));
  s.h.type(port, [&] { s.pass(); });
  s.frame();
  const auto connects = qz_test::drawn::visible_places("Connect");
  if (connects.empty()) {
    ADD_FAILURE() << "the card's Connect button does not show";
    return std::nullopt;
  }
  const qz_test::drawn::Place connect = lowest(connects);
  s.click_at(ImVec2((connect.min.x + connect.max.x) / 2, (connect.min.y + connect.max.y) / 2));
  return connect;
}

// Frames until `outcome` is drawn under `connect` (adding the characters new to the atlas
// between frames, as the window's draw does); whether it was, said as a failure if not.
::testing::AssertionResult drawn_under(Started& s, const std::string& outcome, const qz_test::drawn::Place& connect) {
  const auto under = [&] {
    for (const auto& p : qz_test::drawn::visible_places(outcome)) {
      if (p.min.y > connect.max.y) return true;
    }
    return false;
  };
  const auto until = std::chrono::steady_clock::now() + qz_base::kWaitBound;
  while (!under() && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
    if (fonts::needs_rebuild()) fonts::install_fonts(ImGui::GetIO(), i18n::resolved(), 1.0f);
    s.frame();
  }
  if (under()) return ::testing::AssertionSuccess();
  std::string where;
  for (const auto& p : qz_test::drawn::places(outcome)) {
    where += " (" + std::to_string(p.min.x) + ", " + std::to_string(p.min.y) + (p.visible ? ")" : ", hidden)");
  }
  return ::testing::AssertionFailure() << "waited for \"" << outcome << "\" under the fields (Connect ends at y "
                                       << connect.max.y << "); the card's line is \"" << s.app->direct_status
                                       << "\", the notice \"" << s.app->notice << "\"; drawn at"
                                       << (where.empty() ? " no place" : where);
}

// The Remote connection page scrolled down to its last card, "Direct connection": an address
// typed there and sent with Connect has its outcome drawn under the card's fields, in view,
// the immediate refusal of a malformed address and the probe's answer from a worker alike; the
// line is not repeated above the page.
TEST(StartedLauncher, TheDirectCardShowsTheOutcomeOfItsConnectUnderItsFields) {
  // A loopback port that takes datagrams and never answers them: the probe gives up.
  const int quiet = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(quiet, 0);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof bound;
  ASSERT_EQ(::bind(quiet, reinterpret_cast<const sockaddr*>(&bound), sizeof bound), 0);
  ASSERT_EQ(::getsockname(quiet, reinterpret_cast<sockaddr*>(&bound), &length), 0);
  const std::string port = std::to_string(ntohs(bound.sin_port));
  const struct Case {
    const char* what;
    std::string port;
    std::string outcome;  // the line's start
  } cases[] = {
      {"a port that is no number", "x7", "'127.0.0.1:x7' is not ip:port"},
      {"a port where nothing answers", port, "Could not reach 127.0.0.1:" + port + ". "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Started s({}, true, false, {}, ImVec2(1160, 640));
    s.frame();
    s.click_at(s.app->tab_centres[0]);
    ASSERT_EQ(s.app->tab, 0) << "the Remote connection tab";
    ASSERT_TRUE(qz_test::drawn::visible_places("Port").empty()) << "the direct card's fields show unscrolled";
    const auto connect = connect_on_direct_card(s, c.port);
    ASSERT_TRUE(connect);
    ASSERT_TRUE(drawn_under(s, c.outcome, *connect));
    EXPECT_EQ(qz_test::drawn::places(c.outcome).size(), 1u) << "drawn once";
    // All of it (a failed probe's reason after a blank line included) on the card's one line,
    // once the atlas has the reason's characters.
    std::vector<qz_test::drawn::Place> whole;
    const auto until = std::chrono::steady_clock::now() + qz_base::kWaitBound;
    while ((whole = qz_test::drawn::visible_places(s.app->direct_status)).empty() &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
      if (fonts::needs_rebuild()) fonts::install_fonts(ImGui::GetIO(), i18n::resolved(), 1.0f);
      s.frame();
    }
    ASSERT_EQ(whole.size(), 1u) << "the whole line \"" << s.app->direct_status << "\" shows once";
    EXPECT_LT(whole.front().max.y - whole.front().min.y, 16.0f)
        << "the line spreads from y " << whole.front().min.y << " to " << whole.front().max.y;
  }
  ::close(quiet);
}

// In the launcher's own window size, on the Remote connection tab: what the launcher says (here
// the Kick All chord's outcome) shows above the page, in view and whole, while the direct card
// at the page's end keeps its line for its own check, whose outcome shows there once.
TEST(StartedLauncher, TheRemoteConnectionTabKeepsTheNoticeInViewAndTheCardsCheckOnTheCard) {
  // Kick All's chord saved in the viewer settings (which also take the profile past the set-up
  // chooser, which would keep the keys from the chords).
  Started s({{"config", "hotkey-kick-all = Ctrl+F3\n"}}, true, false, {}, ImVec2(1160, 760));
  s.frame();
  s.click_at(s.app->tab_centres[0]);
  ASSERT_EQ(s.app->tab, 0) << "the Remote connection tab";
  // The chord, as the SDL backend feeds it.
  ImGui::GetIO().KeyCtrl = true;
  s.h.scancode(SDL_SCANCODE_F3, true);
  s.h.frame([&] { s.pass(); });
  s.h.scancode(SDL_SCANCODE_F3, false);
  ImGui::GetIO().KeyCtrl = false;
  s.frame();
  ASSERT_TRUE(s.app->notice.starts_with("Kick All")) << "the chord's outcome: \"" << s.app->notice << "\"";
  const std::string said = i18n::text(s.app->notice);
  const auto shown = qz_test::drawn::visible_places(said);
  std::string where;
  for (const auto& p : qz_test::drawn::places(said)) {
    where += " (" + std::to_string(p.min.x) + ", " + std::to_string(p.min.y) + (p.visible ? ")" : ", hidden)");
  }
  ASSERT_EQ(shown.size(), 1u) << "\"" << said << "\" shows whole, once; drawn at" << (where.empty() ? " no place" : where);
  EXPECT_LE(shown.front().max.y, 760.0f) << "inside the window";

  const auto connect = connect_on_direct_card(s, "x7");
  ASSERT_TRUE(connect);
  const std::string outcome = "'127.0.0.1:x7' is not ip:port";
  ASSERT_TRUE(drawn_under(s, outcome, *connect));
  EXPECT_EQ(qz_test::drawn::places(outcome).size(), 1u) << "drawn once, on the card";
  EXPECT_TRUE(s.app->notice.starts_with("Kick All")) << "the notice stays the launcher's: \"" << s.app->notice << "\"";
}

// A company-only computer (a saved company registration, no personal sign-in) on the hosted
// directory, whose company directory holds its first workspace list until the test lets it go:
// the sidebar's "Sign in", clicked meanwhile, opens the Account tab, which then follows the
// access the list gives: the company's page with its "Remove company access". Hosts that then
// refuse the registration as unverified leave it saved; the sidebar's "Sign in" opens the
// sign-in page, whose "Guest sign-in" says there why it does not start.
TEST(StartedLauncher, TheAccountTabFollowsCompanyAccessAfterTheSidebarsSignIn) {
  const std::string token(64, 'e');
  const std::string refusal = "Company access is already saved. Sign out before using another company sign-in.";
  const std::string workspaces =
      R"({"version":1,"email":"ada@example.test","teams":[{"id":"t1","name":"Ops","role":"member"}],)"
      R"("workspaces":[{"id":"ws-1","name":"Office"}]})";
  const std::string hosts = R"({"version":1,"workspace_id":"ws-1","hosts":[{"id":"h-1","name":"desk",)"
                            R"("permission":"control","clipboard":true,"status":"online","public_id":"012345678901"}]})";
  const struct Case {
    const char* what;
    qz_test::ControllerReply hosts;
    bool company_page;  // the company's page stays; else its hosts refuse it afterwards
  } cases[] = {
      {"the workspace answers", {.body = hosts}, true},
      {"the hosts refuse the registration", {.status = 404, .body = R"({"code":"not_found"})"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The first list waits for the test (60 s at most, so that a failed test still ends).
    std::promise<void> go;
    const std::shared_future<void> let_go = go.get_future().share();
    bool released = false;
    const auto release = [&] {
      if (!std::exchange(released, true)) go.set_value();
    };
    qz_test::FakeTeamController team;
    team.script_http("/v2/viewer/workspaces?",
                     {{.body = workspaces, .before_answer = [let_go] { (void)let_go.wait_for(std::chrono::seconds(60)); }},
                      {.body = workspaces}});
    team.script_http("/v2/viewer/workspaces/ws-1/hosts", {c.hosts});
    const std::string registration =
        R"({"version":2,"authority":")" + team.http_address() + R"(","viewer_token":")" + token + R"("})";
    const std::string origin = team.http_address().substr(0, team.http_address().size() - 1);
    Started s({{"config", "signal = ws://" + origin.substr(7) + "/v1/registry\n"}, {"managed-viewer.json", registration}},
              true, false, [](App&) { ::chmod((*qz_stream::configdir::dir() / "managed-viewer.json").c_str(), 0600); });
    struct LetGo {
      std::function<void()> release;
      ~LetGo() { release(); }
    } let_go_at_end{release};
    ASSERT_TRUE(team.wait_requests("/v2/viewer/workspaces?", 1, std::chrono::seconds(30)))
        << "waited 30 s for the start's company list";
    s.frame();
    EXPECT_EQ(s.app->company_access, 2) << "the access is not verified while the list is held";
    s.click_at(s.app->account_button_centre);
    ASSERT_EQ(s.app->tab, 2) << "the sidebar's button opens the Account tab";
    release();
    s.wait_drawn("Remove company access");
    EXPECT_EQ(s.h.kit().button_centres.count("Guest sign-in"), 0u) << s.texts;
    if (c.company_page) continue;
    // The hosts' refusal leaves the registration unverified: the page says so, and the sidebar
    // offers to sign in again, which opens the sign-in page.
    const std::string unverified = "Company access could not be verified.";
    const auto give_up = std::chrono::steady_clock::now() + qz_base::kWaitBound;
    while (!s.shows(unverified) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
      s.frame();
    }
    ASSERT_TRUE(s.shows(unverified)) << "waited for the hosts' refusal\n" << s.texts;
    s.click_at(s.app->account_button_centre);
    s.wait_drawn("Guest sign-in");
    EXPECT_FALSE(s.shows(refusal)) << s.texts;
    s.click("Guest sign-in");
    EXPECT_FALSE(s.app->login_running) << "no guest sign-in beside the saved registration";
    EXPECT_TRUE(s.shows(refusal)) << "the refusal, on the sign-in page\n" << s.texts;
    EXPECT_EQ(s.h.kit().button_centres.count("Guest sign-in"), 1u) << "the sign-in page stays\n" << s.texts;
  }
}

// A company-only computer (a saved company registration, no personal sign-in) on the hosted
// directory, whose company directory is `team`.
struct CompanyOnly {
  static constexpr const char* kWorkspaces =
      R"({"version":1,"email":"ada@example.test","teams":[{"id":"t1","name":"Ops","role":"member"}],)"
      R"("workspaces":[{"id":"ws-1","name":"Office"}]})";
  static constexpr const char* kHosts =
      R"({"version":1,"workspace_id":"ws-1","hosts":[{"id":"h-1","name":"desk-under-test",)"
      R"("permission":"control","clipboard":true,"status":"online","public_id":"012345678901"}]})";

  // The files of the profile: the directory's address and the registration.
  static std::map<std::string, std::string> files(const qz_test::FakeTeamController& team) {
    const std::string registration = R"({"version":2,"authority":")" + team.http_address() +
                                     R"(","viewer_token":")" + std::string(64, 'e') + R"("})";
    const std::string origin = team.http_address().substr(0, team.http_address().size() - 1);
    return {{"config", "signal = ws://" + origin.substr(7) + "/v1/registry\n"}, {"managed-viewer.json", registration}};
  }
  static void private_registration(App&) {
    ::chmod((*qz_stream::configdir::dir() / "managed-viewer.json").c_str(), 0600);
  }
};

// Frames until `done`, within the common bound; the failure names what was awaited and the frame.
::testing::AssertionResult frames_until(Started& s, const std::string& what, const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + qz_base::kWaitBound;
  while (!done() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
    s.frame();
  }
  if (done()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "waited for " << what << "; the company message is \""
                                       << s.app->company_message.value_or("(none)") << "\"; the frame showed:\n"
                                       << s.texts;
}

// A company host list asked for while the company's live event stream drops (as a failing
// stream does at each reconnect) is still applied when it answers: the company rows it brings
// show, and the refresh ends by that answer. The App's waits follow a manual clock that the test
// never moves, so the stream reports its drop once and stays down.
//
// The list held is the one the stream's first announcement asks for, so the stream is live when
// it is asked; the fake drops the stream as the request comes in. The hold then spans only the
// drop's report, well inside the directory's own limit on a request even on a loaded machine.
TEST(StartedLauncher, ACompanyHostListAnswersThoughTheCompanyStreamDroppedMeanwhile) {
  std::promise<void> go;
  const std::shared_future<void> let_go = go.get_future().share();
  bool released = false;
  const auto release = [&] {
    if (!std::exchange(released, true)) go.set_value();
  };
  qz_test::FakeTeamController team;
  team.script({R"({"version":1,"type":"ready"})"});
  team.script_http("/v2/viewer/workspaces?", {{.body = CompanyOnly::kWorkspaces}, {.body = CompanyOnly::kWorkspaces}});
  const std::string later_hosts =
      R"({"version":1,"workspace_id":"ws-1","hosts":[{"id":"h-2","name":"desk-added-later",)"
      R"("permission":"control","clipboard":true,"status":"online","public_id":"123456789012"}]})";
  // The second list drops the stream and waits for the test (60 s at most, so that a failed test
  // still ends).
  std::atomic<std::int64_t> held_at_ns{0};
  team.script_http("/v2/viewer/workspaces/ws-1/hosts",
                   {{.body = CompanyOnly::kHosts},
                    {.body = later_hosts, .before_answer = [&team, &held_at_ns, let_go] {
                       held_at_ns = std::chrono::steady_clock::now().time_since_epoch().count();
                       team.close_all();
                       (void)let_go.wait_for(std::chrono::seconds(60));
                     }}});
  qz_base::ManualClock clock;
  Started s(CompanyOnly::files(team), true, false, [&](App& app) {
    app.clock = &clock;
    CompanyOnly::private_registration(app);
  });
  struct LetGo {
    std::function<void()> release;
    ~LetGo() { release(); }
  } let_go_at_end{release};
  s.frame();
  s.click_at(s.app->tab_centres[1]);
  ASSERT_EQ(s.app->tab, 1) << "the Computers tab";
  ASSERT_TRUE(frames_until(s, "the first company row and the announcement's host list", [&] {
    return s.shows("012 345 678 901") && held_at_ns != 0;
  }));
  ASSERT_TRUE(frames_until(s, "the stream's report", [&] { return !s.app->team_source.live; }));
  EXPECT_TRUE(s.app->team_refreshing) << "the host list is still under way";
  EXPECT_TRUE(s.app->team_rows_stale) << "the rows shown are marked stale";
  const auto held = std::chrono::steady_clock::now() - std::chrono::steady_clock::time_point(
                                                          std::chrono::steady_clock::duration(held_at_ns.load()));
  release();
  const auto held_ms = std::chrono::duration_cast<std::chrono::milliseconds>(held).count();
  EXPECT_TRUE(frames_until(s, "the later company row", [&] { return s.shows("123 456 789 012"); }))
      << "the host list was held " << held_ms << " ms; the directory gives a request "
      << qz_stream::team_directory::kGetTimeout.count() << " ms";
  EXPECT_TRUE(s.app->team_hosts_loaded);
  EXPECT_FALSE(s.app->team_rows_stale) << "the answer is the rows' own";
  EXPECT_FALSE(s.app->team_refreshing) << "the answer ends the refresh";
  EXPECT_EQ(team.requests("/v2/viewer/workspaces/ws-1/hosts").size(), 2u) << "no list after the drop";
}

// "Remove company access" on a company-only computer leaves no account card: its outcome is
// still drawn on the Account page the user is on.
TEST(StartedLauncher, RemovingTheOnlyCompanyAccessSaysSoOnTheAccountPage) {
  qz_test::FakeTeamController team;
  team.script_http("/v2/viewer/workspaces?", {{.body = CompanyOnly::kWorkspaces}, {.body = CompanyOnly::kWorkspaces}});
  team.script_http("/v2/viewer/workspaces/ws-1/hosts", {{.body = CompanyOnly::kHosts}});
  Started s(CompanyOnly::files(team), true, false, CompanyOnly::private_registration);
  s.frame();
  s.click_at(s.app->tab_centres[2]);
  ASSERT_EQ(s.app->tab, 2) << "the Account tab";
  s.click_at(s.wait_drawn("Remove company access"));
  const std::string outcome = "Company access removed from this device";
  EXPECT_TRUE(frames_until(s, "the removal's outcome on the page", [&] { return s.shows(outcome); }));
  EXPECT_FALSE(fs::exists(s.config / "managed-viewer.json"));
}

// A loopback host that answers a probe's handshake with a certificate of its own, behind a
// relay that keeps what the prober sends until the test lets it through (never, for a host
// that stays silent).
class HeldHost {
 public:
  HeldHost() {
    rt_.block_on(open());
    (void)rt_.spawn("accept", accept_all());
    front_ = bound_socket();
    back_ = bound_socket();
    sockaddr_in to = loopback(server_->local_address().port());
    if (::connect(back_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) throw std::runtime_error("connect");
    relay_ = std::thread([this] { relay(); });
  }
  ~HeldHost() {
    stop_ = true;
    relay_.join();
    ::close(front_);
    ::close(back_);
    rt_.block_on(close());
    rt_.shutdown(std::chrono::seconds(5));
  }
  HeldHost(const HeldHost&) = delete;
  HeldHost& operator=(const HeldHost&) = delete;

  std::string address() const {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(front_, reinterpret_cast<sockaddr*>(&a), &n);
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  void release() { held_ = false; }
  // Datagrams the prober sent so far.
  std::size_t received() const { return received_; }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }
  static int bound_socket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in a = loopback(0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    return fd;
  }
  boost::asio::awaitable<void> open() {
    auto ex = co_await boost::asio::this_coro::executor;
    server_.emplace(qz_net::quic::Endpoint::bind(ex, {boost::asio::ip::address_v4::loopback(), 0},
                                                 identity_.server_config(qz_net::control_transport_config())));
  }
  boost::asio::awaitable<void> accept_all() {
    for (;;) {
      auto c = co_await server_->accept();
      if (!c) co_return;
      accepted_.push_back(std::move(*c));
    }
  }
  boost::asio::awaitable<void> close() {
    for (auto& c : accepted_) c.close(0, "done");
    server_->close(0, "done");
    co_return;
  }
  // The prober's datagrams go to the host once released (those kept first); the host's come
  // back to the prober.
  void relay() {
    sockaddr_in prober{};
    std::vector<std::string> kept;
    std::string buffer(65536, '\0');
    while (!stop_) {
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      // A short bound so that a release or the end is seen soon; not a wait for an event.
      (void)::poll(fds, 2, 20);
      if (!held_) {
        for (const auto& d : kept) (void)::send(back_, d.data(), d.size(), 0);
        kept.clear();
      }
      if (fds[0].revents & POLLIN) {
        socklen_t n = sizeof prober;
        const auto got = ::recvfrom(front_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&prober), &n);
        if (got > 0) {
          ++received_;
          if (held_) {
            kept.emplace_back(buffer.data(), std::size_t(got));
          } else {
            (void)::send(back_, buffer.data(), std::size_t(got), 0);
          }
        }
      }
      if (fds[1].revents & POLLIN) {
        const auto got = ::recv(back_, buffer.data(), buffer.size(), 0);
        if (got > 0) {
          (void)::sendto(front_, buffer.data(), std::size_t(got), 0, reinterpret_cast<const sockaddr*>(&prober),
                         sizeof prober);
        }
      }
    }
  }

  qz_base::Runtime rt_ = qz_base::Runtime::multi_thread({.name = "qz-t-held", .workers = 1});
  qz_net::Identity identity_ = qz_net::Identity::generate();
  std::optional<qz_net::quic::Endpoint> server_;
  std::vector<qz_net::quic::Connection> accepted_;
  int front_ = -1, back_ = -1;
  std::atomic<bool> held_{true}, stop_{false};
  std::atomic<std::size_t> received_{0};
  std::thread relay_;
};

// Signed in on a hosted directory whose list cannot be had, a typed address probed while the
// live event stream drops (as a failing stream does at each of its reconnects) still gets its
// answer: the silent address's "Could not reach …", a host's trust dialog when it answers after
// the stream's report. The App's waits follow a manual clock that the test never moves, so the
// stream reports its drop once and stays down.
TEST(StartedLauncher, AProbeIsAnsweredThoughTheLiveStreamDroppedMeanwhile) {
  const struct Case {
    const char* what;
    bool answers;
  } cases[] = {{"a silent address", false}, {"a host that answers after the report", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qz_test::FakeInventoryEvents events{false};
    events.accept_credential("viewer-cred");
    qz_base::ManualClock clock;
    HeldHost host;
    Started s({{"config", "signal = ws://" + events.base().substr(7) + "/v1/registry\n"}}, true, false, [&](App& app) {
      app.clock = &clock;
      (void)qz_stream::account::save_token_for(qz_stream::account::Role::Viewer, "viewer-cred");
    });
    const auto until = [&](const std::string& what, const std::function<bool()>& done) {
      const auto give_up = std::chrono::steady_clock::now() + qz_base::kWaitBound;
      while (!done() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::yield();
        if (fonts::needs_rebuild()) fonts::install_fonts(ImGui::GetIO(), i18n::resolved(), 1.0f);
        s.frame();
      }
      return done() ? ::testing::AssertionSuccess()
                    : ::testing::AssertionFailure() << "waited for " << what << "; the notice is \"" << s.app->notice
                                                    << "\", the prober sent " << host.received()
                                                    << " datagrams; the frame showed:\n"
                                                    << s.texts;
    };
    // Until the report, background passes alone (no frame drawn): the probe's 5 s run meanwhile.
    const auto passes_until = [&](const std::string& what, const std::function<bool()>& done) {
      const auto give_up = std::chrono::steady_clock::now() + qz_base::kWaitBound;
      while (!done() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::yield();
        s.app->process_background();
      }
      return done() ? ::testing::AssertionSuccess()
                    : ::testing::AssertionFailure() << "waited for " << what << "; the notice is \"" << s.app->notice
                                                    << "\", the prober sent " << host.received() << " datagrams";
    };
    ASSERT_TRUE(until("the live stream", [&] { return s.app->personal_source.live; }));
    Action probe(K::Probe);
    probe.name = host.address();
    s.app->apply(probe);
    ASSERT_TRUE(passes_until("the prober's first datagram", [&] { return host.received() > 0; }));
    events.close_streams();
    // The report takes the stream down for good (the manual clock never brings its reconnect).
    ASSERT_TRUE(passes_until("the stream's report", [&] { return !s.app->personal_source.live; }));
    if (!c.answers) {
      EXPECT_TRUE(until("the probe's answer", [&] { return s.shows("Could not reach " + host.address() + "."); }));
      EXPECT_FALSE(s.app->unapproved);
      continue;
    }
    host.release();
    // The dialog is a modal window, whose text the frame's draw lists hold.
    EXPECT_TRUE(until("the trust dialog",
                      [&] { return !qz_test::drawn::visible_places("Trust this certificate?").empty(); }));
    ASSERT_TRUE(s.app->unapproved);
    EXPECT_EQ(s.app->unapproved->address, host.address());
  }
}

}  // namespace
