// The launcher started as `main` starts it (App::start_up in a profile of this program's own),
// against the fakes of the maker's services on loopback: the account API, which also stands at
// the configured directory address, and the company directory. What reaches them before and
// after the first-run consent, the automatic host start armed for the account read at start-up
// (with the credential store free, or held by another program at either of its two reads),
// "Host Automatically" switched off while armed, before and during the registration it starts
// with the account's only company, and a company-only computer's workspaces after a restart.
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "launcher/shell/app.hpp"
#include "launcher/shell/i18n.hpp"
#include "launcher/shell/tests/child_doubles.hpp"
#include "launcher/support/page_state.hpp"
#include "launcher/support/tests/fake_services.hpp"
#include "signal/login.hpp"
#include "stream/account_store.hpp"
#include "stream/configdir.hpp"
#include "stream/settings.hpp"
#include "tests/fakes/account_api.hpp"
#include "tests/fakes/team_controller.hpp"
#include "tests/harness/store_reader.hpp"
#include "tests/support/launcher_frame.hpp"
#include "tests/support/private_profile.hpp"

namespace {

using namespace qz_launcher;
using namespace std::chrono_literals;
using qz_stream::account::Role;

const qz_test::PrivateProfile kProfile("qz-lstart", qz_test::PrivateProfile::DataHome::Own);

const std::string kTeamToken(64, 'e');
constexpr const char* kWorkspaces = "/v2/viewer/workspaces?";
const std::string kOneWorkspace =
    R"({"version":1,"email":"ada@example.test","teams":[{"id":"t1","name":"Ops","role":"member"}],)"
    R"("workspaces":[{"id":"ws-1","name":"Office"}]})";
const std::string kHosts =
    R"({"version":1,"workspace_id":"ws-1","hosts":[{"id":"h-1","name":"desk","permission":"control",)"
    R"("clipboard":true,"status":"online","public_id":"012345678901"}]})";

// Another program that takes the credential store between this thread's two reads of it at an
// account change: it lets the read of the viewer credential through and takes the lock just
// as the thread opens the lock file again, for the Personal Host credential, so that read finds
// the store held; it lets go once that try has failed (the thread closed the lock file). The
// kernel holds each open of the lock file until this reader has answered it (fanotify), so the
// moment is exact; that needs CAP_SYS_ADMIN.
class HeldAtTheSecondRead {
 public:
  // Why it cannot be made here (none: it can).
  static std::optional<std::string> missing() {
    const int fd = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_REPORT_TID, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string("fanotify permission events are unavailable: ") + std::strerror(errno);
    ::close(fd);
    return std::nullopt;
  }
  explicit HeldAtTheSecondRead(const std::filesystem::path& dir)
      : reader_(pid_t(::gettid())),
        lock_path_(dir / ".credential.lock"),
        notify_(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_REPORT_TID, O_RDONLY | O_CLOEXEC)) {
    if (notify_ < 0) qz_base::fail("fanotify_init: {}", std::strerror(errno));
    // The lock file as the store makes it, so that its opens can be watched.
    (void)qz_stream::account::CredentialLock::acquire(dir);
    if (::fanotify_mark(notify_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_CLOSE, AT_FDCWD, lock_path_.c_str()) != 0 ||
        ::fanotify_mark(notify_, FAN_MARK_ADD, FAN_OPEN, AT_FDCWD, (dir / "viewer-token").c_str()) != 0) {
      qz_base::fail("fanotify_mark: {}", std::strerror(errno));
    }
    thread_ = std::thread([this] { answer(); });
  }
  ~HeldAtTheSecondRead() {
    stop_.store(true);
    thread_.join();
    // Opens still waiting for an answer are let through as the group goes.
    ::close(notify_);
    if (held_ >= 0) ::close(held_);
  }
  HeldAtTheSecondRead(const HeldAtTheSecondRead&) = delete;
  HeldAtTheSecondRead& operator=(const HeldAtTheSecondRead&) = delete;
  // The thread found the store held at the read after its viewer credential read, and let go.
  bool met() const { return met_.load(); }

 private:
  void answer() {
    bool viewer_read = false;
    alignas(fanotify_event_metadata) char buffer[4096];
    while (!stop_.load()) {
      pollfd p{notify_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(notify_, buffer, sizeof buffer);
      if (n <= 0) continue;
      auto* e = reinterpret_cast<fanotify_event_metadata*>(buffer);
      for (ssize_t left = n; FAN_EVENT_OK(e, left); e = FAN_EVENT_NEXT(e, left)) {
        const bool ours = e->pid == reader_;
        const int fd = e->fd;
        bool keep = false;
        if (e->mask & FAN_OPEN_PERM) {
          // The thread's next open of the lock after its viewer credential read: the lock is
          // taken (through the descriptor the event carries) before that open goes on.
          if (ours && viewer_read && held_ < 0 && !met_.load() && fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            held_ = fd;
            keep = true;
          }
          const fanotify_response r{fd, FAN_ALLOW};
          (void)::write(notify_, &r, sizeof r);
        } else if (ours && (e->mask & FAN_OPEN)) {
          viewer_read = true;
        } else if (ours && (e->mask & FAN_CLOSE) && held_ >= 0) {
          // Its try at the held lock is over.
          ::close(std::exchange(held_, -1));
          met_.store(true);
        }
        if (fd >= 0 && !keep) ::close(fd);
      }
    }
  }

  pid_t reader_;
  std::filesystem::path lock_path_;
  int notify_;
  int held_ = -1;
  std::atomic<bool> stop_{false}, met_{false};
  std::thread thread_;
};

class LauncherStart : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::set_language(i18n::kEnglish);
    dir = qz_test::made_profile_dir();
    const std::string origin = fmt::format("http://127.0.0.1:{}", api.port());
    qz_signal::login::set_hosted_origins({.web = origin, .dashboard = origin, .team_api = origin});
    // An account without a company, as the account API tells the account link.
    api.script("POST", "/v2/launcher/login/account", {{200, R"({"version":1,"no_team":true})"}});
    api.set_identity("viewer-cred", {200, R"({"id":"viewer-1","org_id":"org-1","kind":"viewer"})"});
    api.set_identity("host-cred", {200, R"({"id":"host-1","org_id":"org-1","kind":"host"})"});
    api.script("GET", "/v1/device/account",
               {{200, R"({"role":"viewer","signed_in":true,"email":"ada@example.test","teams":[]})"}});
  }
  void TearDown() override {
    // The Personal Host child goes with the launcher (SIGTERM and reaped).
    app.reset();
    // The support page's work the fake was handed and never ran holds the fake itself.
    if (services) services->workers.clear();
    services.reset();
    qz_signal::login::set_hosted_origins({});
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) std::filesystem::remove_all(entry.path(), ec);
  }

  // The viewer settings: the fake's directory address and `more` lines.
  void write_settings(const std::string& more = "") {
    std::ofstream(qz_stream::settings::client_path()) << "signal = " << api.directory_url() << "\n" << more;
  }
  void save_team_registration() {
    const auto path = dir / "managed-viewer.json";
    std::ofstream(path) << R"({"version":2,"authority":")" << team.http_address() << R"(","viewer_token":")"
                        << kTeamToken << R"("})";
    ::chmod(path.c_str(), 0600);
  }
  // The receipt an earlier run's welcome screen saved.
  static void consent_saved_earlier() {
    first_run::State s;
    s.eula_checked = s.privacy_checked = true;
    s.start();
  }
  // The launcher's start as `main` makes it, with the support page's services faked (its broker
  // lookup would go to the hosted service) and the Personal Host a child that waits. Without
  // `receiving`, receiving support connections is switched off, so no support host holds the
  // capture that a company registration must first be handed.
  void start(bool receiving = true) {
    app = std::make_unique<App>();
    app->effects.launch_personal_host = [](const std::vector<std::string>&) {
      return qz_stream::team_host::ManagedHostChild(qz_launcher_test::spawn_sh("exec sleep 600"));
    };
    services = std::make_shared<qz_launcher_test::FakeServices>();
    if (!receiving) std::ofstream(services->conf) << "attended-enabled = false\n";
    app->start_up(false, true, services);
  }
  // Background passes until `done` holds, 20 s at most.
  bool passes_until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= give_up) return false;
      std::this_thread::yield();
      app->process_background();
    }
    return true;
  }
  std::vector<std::string> team_requests() const {
    std::vector<std::string> out;
    for (const auto& r : team.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  std::vector<std::string> account_requests() const {
    std::vector<std::string> out;
    for (const auto& r : api.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  qz_test::FakeAccountApi api{false};
  qz_test::FakeTeamController team;
  std::filesystem::path dir;
  std::shared_ptr<qz_launcher_test::FakeServices> services;
  std::unique_ptr<App> app;
};

// A profile with a personal sign-in, a company registration and Host Automatically on, but no
// consent: the welcome screen is all that happens, and nothing reaches a service until the
// consent is given there; the pass after it starts the streams, the profile and the company
// workspaces (and, as the consent is a hosting decision of its own, no automatic host).
TEST_F(LauncherStart, NothingReachesTheServicesBeforeTheConsent) {
  write_settings("auto-host =\n");
  qz_stream::account::save_token_for(Role::Viewer, "viewer-cred");
  qz_stream::account::save_token_for(Role::Host, "host-cred");
  save_team_registration();
  team.script_http(kWorkspaces, {{.body = kOneWorkspace}});
  start();
  ASSERT_FALSE(app->first_run.complete);
  qz_test::LauncherFrame f(*app);
  for (int i = 0; i < 5; ++i) {
    f.h.frame([&] { f.run(); });
    app->process_background();
  }
  EXPECT_FALSE(app->auto_host) << "armed before the consent";
  EXPECT_FALSE(app->account_key) << "the saved account was followed before the consent";
  EXPECT_EQ(account_requests(), std::vector<std::string>{}) << "the directory or the account API was asked";
  EXPECT_TRUE(team.requests().empty()) << "the company directory was asked";
  // Both required reviews ticked and the consent given on the welcome screen.
  const auto& t = app->first_run.targets;
  f.h.click(ImVec2(t.boxes[0][0], t.boxes[0][1]), [&] { f.run(); });
  f.h.click(ImVec2(t.boxes[1][0], t.boxes[1][1]), [&] { f.run(); });
  f.h.click(ImVec2(t.accept[0], t.accept[1]), [&] { f.run(); });
  ASSERT_TRUE(app->first_run.complete) << "the welcome screen did not take the consent";
  const auto asked = [&] {
    const auto requests = api.requests();
    return std::any_of(requests.begin(), requests.end(),
                       [](const auto& r) { return r.authorization == "Bearer viewer-cred"; }) &&
           !team.requests("/v2/viewer/workspaces").empty();
  };
  ASSERT_TRUE(passes_until(asked)) << "waited 20 s for the services to be asked after the consent; the account API saw: "
                                   << fmt::format("{}", fmt::join(account_requests(), ", "));
  EXPECT_EQ(team.requests("/v2/viewer/workspaces").front().authorization, "Bearer " + kTeamToken);
  EXPECT_FALSE(app->auto_host) << "the consent frame decides about hosting itself";
}

// Host Automatically on, a personal sign-in with a Personal Host registration and no company:
// the automatic start is armed for the account read at start-up and starts the Personal Host
// once the profile arrives. With the credential store held by another program at that moment,
// at the read of the viewer credential or between it and the read of the Personal Host
// credential, the start-up reading decides nothing: the next reading names the account (and the
// Host registration) and it starts all the same.
TEST_F(LauncherStart, ThePersonalHostStartsByItselfForTheAccountReadAtStart) {
  enum class Held { No, AtTheViewerRead, AtTheHostRead };
  const struct {
    const char* name;
    Held held;
  } cases[] = {
      {"store free", Held::No},
      {"store held at the viewer credential's read", Held::AtTheViewerRead},
      {"store held at the Personal Host credential's read", Held::AtTheHostRead},
  };
  const auto no_fanotify = HeldAtTheSecondRead::missing();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.held == Held::AtTheHostRead && no_fanotify) continue;
    TearDown();
    SetUp();
    write_settings("auto-host =\n");
    qz_stream::account::save_token_for(Role::Viewer, "viewer-cred");
    qz_stream::account::save_token_for(Role::Host, "host-cred");
    consent_saved_earlier();
    std::optional<qz_test::StoreReader> reader;
    std::optional<HeldAtTheSecondRead> between;
    if (c.held == Held::AtTheViewerRead) reader.emplace(dir);
    if (c.held == Held::AtTheHostRead) between.emplace(dir);
    start();
    ASSERT_TRUE(app->auto_host) << "Host Automatically armed nothing";
    EXPECT_EQ(app->auto_host->pending, c.held != Held::No) << "the start-up reading named an account";
    ASSERT_TRUE(passes_until([&] { return app->personal_host_child.has_value() || (!app->auto_host && !app->personal_host_busy); }))
        << "waited 20 s for the automatic start; status: " << app->personal_host_status;
    EXPECT_TRUE(app->personal_host_child) << app->personal_host_status;
    EXPECT_TRUE(app->host_token_present) << "the saved Personal Host registration was taken for none";
    if (reader) {
      EXPECT_TRUE(reader->saw_another()) << "the store was never read while held";
    }
    if (between) {
      EXPECT_TRUE(between->met()) << "the Personal Host credential was never read while the store was held";
    }
  }
  if (no_fanotify) GTEST_SKIP() << "the case with the store held between the two reads needs " << *no_fanotify;
}

// Host Automatically switched off on the Settings page while the start it armed waits for the
// account's only company (before the workspace list arrives), or while the registration with
// that company it started is running: the next pass ends the automatic start and abandons that
// registration, and the workspace list re-arms nothing and registers nothing. Left on, the
// same list starts the registration (held unanswered at the company directory) and stays armed.
TEST_F(LauncherStart, HostAutomaticallySwitchedOffEndsTheAutomaticStartAtTheNextPass) {
  const qz_stream::settings::SettingField* host_automatically = nullptr;
  for (const auto& field : qz_stream::settings::account_fields()) {
    if (field.key == "auto-host") host_automatically = &field;
  }
  ASSERT_TRUE(host_automatically);
  enum class Off { Never, BeforeTheList, WhileRegistering };
  const struct {
    const char* name;
    Off off;
  } cases[] = {
      {"left on", Off::Never},
      {"switched off before the workspace list", Off::BeforeTheList},
      {"switched off while the registration runs", Off::WhileRegistering},
  };
  // The registration's first request, held unanswered: the registration runs until it is ended.
  constexpr const char* kEnrollments = "/v2/enrollment/code";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    write_settings("auto-host =\n");
    save_team_registration();
    consent_saved_earlier();
    // The account's one company, whose workspace it is: the armed start registers with it.
    team.script_http(kWorkspaces,
                     {{.body = R"({"version":1,"email":"ada@example.test","teams":[{"id":"ws-1","name":"Office",)"
                                R"("role":"member"}],"workspaces":[{"id":"ws-1","name":"Office"}]})"}});
    team.script_http("/v2/viewer/workspaces/ws-1/hosts", {{.body = kHosts}});
    team.script_http(kEnrollments, {{.hang = true}});
    const auto switch_off = [&] {
      ASSERT_TRUE(
          app->settings.write_and_save(*host_automatically, "off", {settings_view::SettingsTarget::Client}).first);
    };
    // The company directory fake serves every case: only this case's registrations count.
    const std::size_t asked_before = team.requests(kEnrollments).size();
    const auto registrations = [&] { return team.requests(kEnrollments).size() - asked_before; };
    start(false);
    ASSERT_TRUE(app->auto_host) << "Host Automatically armed nothing";
    if (c.off == Off::BeforeTheList) {
      switch_off();
      app->process_background();
      EXPECT_FALSE(app->auto_host) << "still armed at the next pass";
    }
    ASSERT_TRUE(passes_until([&] { return !app->team_workspaces.empty() && !app->team_refreshing; }))
        << "waited 20 s for the company workspaces";
    if (c.off == Off::BeforeTheList) {
      for (int i = 0; i < 3; ++i) app->process_background();
      EXPECT_FALSE(app->auto_host) << "re-armed by the workspace list";
      EXPECT_FALSE(app->company_host_enrollment_pending)
          << "a company registration was started: " << app->company_host.message.value_or("(no message)");
      EXPECT_EQ(registrations(), 0u) << "the company was asked to register this computer";
      continue;
    }
    ASSERT_TRUE(passes_until([&] { return registrations() > 0; }))
        << "waited 20 s for the automatic registration with the only company; armed: " << app->auto_host.has_value()
        << ", registration: " << app->company_host.message.value_or("(no message)")
        << "; the company directory saw: " << fmt::format("{}", fmt::join(team_requests(), ", "));
    EXPECT_TRUE(app->company_host_enrollment_pending);
    if (c.off == Off::Never) {
      app->process_background();
      EXPECT_TRUE(app->auto_host) << "the armed start ended with Host Automatically on";
      EXPECT_TRUE(app->company_host_enrollment_pending) << "the registration ended by itself";
      continue;
    }
    switch_off();
    app->process_background();
    EXPECT_FALSE(app->auto_host) << "still armed at the next pass";
    EXPECT_FALSE(app->company_host_enrollment_pending) << "the registration it started was not abandoned";
    EXPECT_EQ(app->company_host.phase(), enrollment::AttemptPhase::Idle);
  }
}

// A computer with only a company registration, started again: the company's workspaces, its
// identity and the first workspace's computers show without a Refresh.
TEST_F(LauncherStart, ARestartWithOnlyACompanyRegistrationListsTheCompanysComputers) {
  write_settings();
  save_team_registration();
  consent_saved_earlier();
  team.script_http(kWorkspaces, {{.body = kOneWorkspace}});
  team.script_http("/v2/viewer/workspaces/ws-1/hosts", {{.body = kHosts}});
  start();
  ASSERT_TRUE(passes_until([&] { return app->team_hosts_loaded && !app->team_refreshing; }))
      << "waited 20 s for the company's computers; company message: " << app->company_message.value_or("(none)");
  EXPECT_EQ(app->team_identity, "ada@example.test");
  EXPECT_EQ(app->selected_workspace, "ws-1");
  ASSERT_EQ(app->team_hosts.size(), 1u);
  EXPECT_EQ(app->team_hosts[0].name, "desk");
  EXPECT_EQ(app->company_access, 1);
}

}  // namespace
