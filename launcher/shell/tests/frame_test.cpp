// The frame: its one action per frame, the computer search, the sign-out guard, the save of an
// edited connection, and the sidebar driven through the headless harness.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <functional>
#include <map>

#include "launcher/shell/app.hpp"
#include "launcher/shell/frame.hpp"
#include "launcher/shell/harness.hpp"
#include "launcher/shell/i18n.hpp"
#include "tests/harness/process.hpp"
#include "tests/support/file_text.hpp"

namespace {

using namespace qz_launcher;
using K = Action::Kind;

// One frame of `app` as the window loop runs it: the page drawn, then the frame's action taken.
std::function<void()> frame_of(App& app) {
  return [&app] {
    FrameRequests r;
    app.draw_frame(r);
    app.finish_frame(std::move(r));
  };
}

TEST(Frame, OneActionLeavesAFrameByPriority) {
  Action chooser;
  chooser.kind = K::ShowSetupChooser;
  Action main;
  main.kind = K::ShowSecurity;
  struct Case {
    const char* what;
    FrameRequests r;
    std::optional<K> want;
    std::string name;
  };
  auto with = [](auto f) {
    FrameRequests r;
    f(r);
    return r;
  };
  const Case cases[] = {
      {"nothing", {}, std::nullopt, ""},
      {"chooser beats sign-out", with([&](auto& r) { r.chooser = chooser; r.sidebar = true; }), K::ShowSetupChooser, ""},
      {"sign-out beats launch", with([](auto& r) { r.sidebar = true; r.launch = {{"pc", "direct"}}; }), K::SignOut, ""},
      {"sign-out beats main", with([&](auto& r) { r.sidebar = true; r.main = main; }), K::SignOut, ""},
      {"main beats Account tab", with([&](auto& r) { r.sidebar = false; r.main = main; }), K::ShowSecurity, ""},
      {"Account tab beats remove", with([](auto& r) { r.sidebar = false; r.remove = "pc"; }), K::ShowAccount, ""},
      {"remove beats approve", with([](auto& r) { r.remove = "pc"; r.approve = true; }), K::RemoveConnection, "pc"},
      {"approve beats reject", with([](auto& r) { r.approve = true; r.reject = true; }), K::ApproveCertificate, ""},
      {"reject beats probe", with([](auto& r) { r.reject = true; r.probe = "pc"; }), K::RejectCertificate, ""},
      {"probe beats refresh", with([](auto& r) { r.probe = "pc"; r.refresh = true; }), K::Probe, "pc"},
      {"refresh beats launch", with([](auto& r) { r.refresh = true; r.launch = {{"pc", "d"}}; }), K::RefreshAll, ""},
      {"launch alone", with([](auto& r) { r.launch = {{"pc", "d"}}; }), K::Launch, "pc"},
  };
  for (const auto& c : cases) {
    const auto got = choose_action(c.r);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->kind, *c.want) << c.what;
    EXPECT_EQ(got->name, c.name) << c.what;
  }
}

// The Computers page keeps what was typed into its search; signing out empties it, so the list
// drawn after the sign-out (and for the next account) shows every computer again.
TEST(Frame, SignOutEmptiesTheComputersSearch) {
  kit::Harness h;
  qz_test::TempDir dir("qz-search");
  std::ofstream(dir.path() / "connections") << "[nas]\naddress = 10.0.0.2:7000\n[office]\naddress = 10.0.0.5:7000\n";
  App app;
  app.first_run.complete = true;
  app.setup_prompt = 2;
  app.forget_team_registration = [] {};  // the runner's own company registration stays
  app.connections_file = qz_stream::connections::File(dir.path() / "connections");
  app.tab = 1;  // Computers
  const auto listed = [&] {
    auto body = frame_of(app);
    h.frame(body);
    h.frame(body);
    return app.computers.drawn_rows.size();
  };
  ASSERT_EQ(listed(), 2u) << "both saved computers are listed";
  app.computers.search = "nas";
  ASSERT_EQ(listed(), 1u) << "the search filters the list";
  app.apply(Action(K::SignOut));
  EXPECT_EQ(app.computers.search, "");
  app.tab = 1;
  EXPECT_EQ(listed(), 2u) << "the list after the sign-out is still filtered";
}

TEST(Frame, SignOutGuardRefusesNewWorkOnly) {
  const K refused[] = {K::StartTeamEnrollment, K::StartCompanyHostEnrollment, K::StartManagedHost,
                       K::RegisterPersonalHost, K::Launch, K::Probe};
  for (K k : refused) {
    App app;
    app.sign_out_notice = "Saved access remains: remove it first";
    Action a;
    a.kind = k;
    a.name = "pc";
    app.apply(a);
    EXPECT_EQ(app.notice, "Saved access remains: remove it first") << int(k);
  }
  // Everything else still runs under the notice.
  App app;
  app.sign_out_notice = "left behind";
  Action show;
  show.kind = K::ShowComputers;
  app.apply(show);
  EXPECT_EQ(app.tab, 1);
  EXPECT_TRUE(app.notice.empty());
  // Without the notice the same actions are not refused by the guard (a launch without a dial
  // gets its own refusal).
  App free;
  Action launch;
  launch.kind = K::Launch;
  launch.name = "pc";
  free.apply(launch);
  EXPECT_EQ(free.notice, "No address known for pc");
}

TEST(Frame, ShowAccountRemembersWhereItCameFrom) {
  struct Case {
    std::uint8_t from, previous;
  } cases[] = {{0, 0}, {1, 1}, {3, 5}, {4, 5}};
  for (const auto& c : cases) {
    App app;
    app.tab = c.from;
    Action a;
    a.kind = K::ShowAccount;
    app.apply(a);
    EXPECT_EQ(app.tab, 2);
    EXPECT_EQ(app.previous_tab, c.previous) << int(c.from);
  }
}

// A `connections` double in memory whose writes can be made to fail.
class MemoryConnections : public Connections {
 public:
  std::map<std::string, Connection> saved;
  std::optional<std::string> fail_with;
  std::optional<Connection> find(const std::string& name) override {
    auto it = saved.find(name);
    if (it == saved.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> upsert(const Connection& c) override {
    if (fail_with) return fail_with;
    saved[c.name] = c;
    return std::nullopt;
  }
  std::optional<std::string> remove(const std::string& name) override {
    if (fail_with) return fail_with;
    saved.erase(name);
    return std::nullopt;
  }
};

TEST(Frame, SavingAnEditedConnection) {
  i18n::set_language(i18n::kEnglish);
  struct Case {
    const char* what;
    std::optional<std::string> address, seen;
    const char* start_text;
    const char* typed;
    std::optional<std::string> fail;
    std::optional<std::string> want_address;
    const char* want_notice;
  } cases[] = {
      {"new address", "10.0.0.5:7000", std::nullopt, "10.0.0.5:7000", " 10.0.0.6:7000 ", std::nullopt,
       "10.0.0.6:7000", "Saved office"},
      {"blank dials by name", "10.0.0.5", std::nullopt, "10.0.0.5", "   ", std::nullopt, std::nullopt, "Saved office"},
      {"seen address starts the field", std::nullopt, "192.168.1.4", "192.168.1.4", "192.168.1.4", std::nullopt,
       "192.168.1.4", "Saved office"},
      {"failed write", "10.0.0.5", std::nullopt, "10.0.0.5", "10.0.0.9", "disk full", "10.0.0.5",
       "Could not save office: disk full"},
  };
  for (const auto& c : cases) {
    auto store = std::make_unique<MemoryConnections>();
    store->saved["office"] = Connection{"office", c.address, c.seen};
    store->fail_with = c.fail;
    MemoryConnections& s = *store;
    App app;
    app.connections = std::move(store);
    FrameRequests edit;
    edit.edit = "office";
    app.finish_frame(edit);
    ASSERT_TRUE(app.edit_connection) << c.what;
    EXPECT_EQ(app.edit_connection->address, c.start_text) << c.what;
    app.edit_connection->address = c.typed;
    FrameRequests save;
    save.save_edit = true;
    EXPECT_FALSE(app.finish_frame(save)) << c.what;
    EXPECT_FALSE(app.edit_connection) << c.what;
    EXPECT_EQ(s.saved["office"].address, c.want_address) << c.what;
    EXPECT_EQ(app.notice, c.want_notice) << c.what;
  }
}

TEST(Frame, AnEditOfAVanishedConnectionIsDropped) {
  auto store = std::make_unique<MemoryConnections>();
  MemoryConnections& s = *store;
  App app;
  app.connections = std::move(store);
  FrameRequests edit;
  edit.edit = "gone";
  app.finish_frame(edit);
  ASSERT_TRUE(app.edit_connection);
  EXPECT_EQ(app.edit_connection->address, "");
  FrameRequests save;
  save.save_edit = true;
  app.finish_frame(save);
  EXPECT_TRUE(s.saved.empty());  // not recreated
  EXPECT_TRUE(app.notice.empty());
}

TEST(Frame, RemoveReportsItsWriteError) {
  i18n::set_language(i18n::kEnglish);
  for (const bool fail : {false, true}) {
    auto store = std::make_unique<MemoryConnections>();
    store->saved["nas"] = Connection{"nas", "10.0.0.2", std::nullopt};
    if (fail) store->fail_with = "read-only file system";
    App app;
    app.connections = std::move(store);
    Action a;
    a.kind = K::RemoveConnection;
    a.name = "nas";
    app.apply(a);
    EXPECT_EQ(app.notice, fail ? "Could not remove nas: read-only file system" : "Removed nas");
  }
}

// The profile's own connections file, written while this process may write no file of more than
// 64 bytes (a limit that holds for root as well): each change the user asked for then fails,
// says so instead of "Removed", "Saved" or "Added", and leaves the file as it was.
TEST(Frame, ConnectionWritesThatFailSaySo) {
  i18n::set_language(i18n::kEnglish);
  const std::string before = "[nas]\naddress = 10.0.0.2:7000\n";
  struct Case {
    const char* what;
    std::function<void(App&)> ask;
    std::string done;
    std::string refused;  // how the notice begins when the write fails
  } cases[] = {
      {"remove",
       [](App& app) {
         Action a(K::RemoveConnection);
         a.name = "10.0.0.2:7000";
         app.apply(a);
       },
       "Removed 10.0.0.2:7000", "Could not remove 10.0.0.2:7000: could not write "},
      {"edit the address",
       [](App& app) {
         FrameRequests edit;
         edit.edit = "10.0.0.2:7000";
         app.finish_frame(edit);
         app.edit_connection->address = "10.0.0.3:7000";
         FrameRequests save;
         save.save_edit = true;
         app.finish_frame(save);
       },
       "Saved 10.0.0.2:7000", "Could not save 10.0.0.2:7000: could not write "},
      {"approve a certificate",
       [](App& app) {
         app.unapproved = viewer_launch::Unapproved{"10.0.0.2:7000", std::string(64, 'e'), false};
         app.apply(Action(K::ApproveCertificate));
       },
       "Added 10.0.0.2:7000", "Could not save 10.0.0.2:7000: could not write "},
  };
  for (const auto& c : cases) {
    for (const bool limited : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (limited ? ", write refused" : ""));
      qz_test::TempDir dir("qz-connections");
      const auto file = dir.path() / "connections";
      std::ofstream(file) << before;
      App app;
      app.connections_file = qz_stream::connections::File(file);
      rlimit old{};
      ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
      const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
      if (limited) {
        rlimit small = old;
        small.rlim_cur = 64;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
      }
      c.ask(app);
      ::setrlimit(RLIMIT_FSIZE, &old);
      ::signal(SIGXFSZ, old_handler);
      if (limited) {
        EXPECT_EQ(app.notice.rfind(c.refused, 0), 0u) << app.notice;
        EXPECT_EQ(qz_test::file_text(file), before);
        std::size_t left = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) left += e.path() != file;
        EXPECT_EQ(left, 0u) << "a temporary was left behind";
      } else {
        EXPECT_EQ(app.notice, c.done);
        EXPECT_NE(qz_test::file_text(file), before);
      }
    }
  }
}

// The saved registration is asked about again each time the company computer card comes into
// view, not on every frame it stays in view, and not while a check runs.
TEST(Frame, TheCompanyCardComingIntoViewChecksTheRegistrationAgain) {
  kit::Harness h(qz_launcher::i18n::kEnglish, 1.0f, ImVec2(1160, 3000));
  App app;
  app.first_run.complete = true;
  app.effects.check_registration = []() -> std::optional<qz_stream::team_host::CheckedRegistration> {
    return std::nullopt;
  };
  app.company_host_registration = enrollment::CompanyHostRegistration::NotRegistered;
  auto body = frame_of(app);
  app.tab = 4;
  app.settings_section = 2;  // Host
  h.frame(body);
  EXPECT_EQ(app.registration_generation, 1u);
  EXPECT_EQ(app.company_host_registration, enrollment::CompanyHostRegistration::Checking);
  app.company_host_registration = enrollment::CompanyHostRegistration::Accepted;
  h.frame(body);
  EXPECT_EQ(app.registration_generation, 1u) << "still in view";
  app.settings_section = 0;  // General: the card is not drawn
  h.frame(body);
  app.settings_section = 2;
  h.frame(body);
  EXPECT_EQ(app.registration_generation, 2u);
  app.tab = 0;
  h.frame(body);
  app.tab = 4;
  h.frame(body);  // Checking: the running check is not asked again
  EXPECT_EQ(app.registration_generation, 2u);
}

TEST(Frame, SidebarSwitchesPagesOnlyAfterConsent) {
  kit::Harness h;
  App app;
  app.first_run.complete = true;
  std::optional<Action> action;
  auto body = [&] {
    FrameRequests r;
    app.draw_frame(r);
    action = app.finish_frame(std::move(r));
  };
  h.frame(body);
  EXPECT_EQ(app.tab, 0);
  for (std::uint8_t t : {1, 3, 4, 2, 0}) {
    h.click(app.tab_centres[t], body);
    h.frame(body);
    EXPECT_EQ(app.tab, t);
    EXPECT_FALSE(action);  // a tab switch is an edit in place, not an action
  }
  // Before the consent only the welcome screen is drawn: no sidebar, no tab changes.
  App fresh;
  fresh.first_run.complete = false;
  auto fresh_body = frame_of(fresh);
  h.frame(fresh_body);
  EXPECT_EQ(fresh.tab_centres[1].x, 0.0f);
}

// A page redrawn unchanged uploads nothing: every surface a page paints stays in the surface
// caches beside the others, on a high-density display and in a window tall enough for the
// Computers page's panels to reach a million pixels each, as much as in a small window.
TEST(Frame, AnUnchangedPageRasterisesNothingAgain) {
  struct Case {
    float ppp;
    ImVec2 size;
  };
  for (const Case c : {Case{1, ImVec2(1160, 760)}, Case{2, ImVec2(1160, 760)}, Case{1, ImVec2(1160, 3200)}}) {
    kit::Harness h(i18n::kEnglish, c.ppp, c.size);
    App app;
    app.first_run.complete = true;
    auto body = frame_of(app);
    h.frame(body);
    for (std::uint8_t t : {1, 0, 2, 3, 4}) {
      h.click(app.tab_centres[t], body);
      h.frame(body);
      ASSERT_EQ(app.tab, t);
      const std::size_t before = h.textures().created();
      for (int i = 0; i < 3; ++i) h.frame(body);
      EXPECT_EQ(h.textures().created() - before, 0u)
          << "tab " << int(t) << " at " << c.ppp << " pixels a point in a " << c.size.x << " x " << c.size.y
          << " window";
    }
  }
}

}  // namespace
