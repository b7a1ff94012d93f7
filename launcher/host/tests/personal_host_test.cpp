#include "launcher/host/personal_host.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <algorithm>
#include <map>
#include <vector>
#include <string>

#include "base/error.hpp"
#include "launcher/host/personal_start.hpp"
#include "launcher/shell/tests/child_doubles.hpp"
#include "launcher/shell/tests/settings_frame.hpp"
#include "launcher/shell/tests/signed_in.hpp"
#include "stream/account_store.hpp"
#include "stream/configdir.hpp"
#include "tests/harness/error_of.hpp"
#include "tests/harness/process.hpp"
#include "tests/harness/store_reader.hpp"

namespace {

namespace fs = std::filesystem;
namespace ph = qz_stream::personal_host;
using qz_signal::login::CredentialKind;
using qz_signal::login::DeviceIdentity;
using qz_test::error_of;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The profile of this test process: a home of its own. The configuration folder is resolved once
// per process, by whichever test of this program asks first, so the home is set before any test
// runs (a later test would otherwise find the folder of the home the program started with).
qz_test::TempDir& own_home() {
  static qz_test::TempDir dir("qz-personal");
  return dir;
}
[[maybe_unused]] const bool kOwnHome = [] {
  ::setenv("HOME", own_home().path().c_str(), 1);
  ::unsetenv("QUENZEL_PROFILE_DIR");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_RUNTIME_DIR");
  return true;
}();

const fs::path& home() { return own_home().path(); }

const ph::ViewerBinding kBinding{"https://dir.test", "viewer-1", "org-1"};

TEST(PersonalHostPending, IsWrittenPrivatelyAndReusedOnlyForItsViewerWithinItsLifetime) {
  qz_test::TempDir dir("qz-pending");
  const fs::path path = dir.path() / "p" / std::string(ph::kPendingName);
  ph::persist_pending_at(path, kBinding, "code-1", 30, 100);
  EXPECT_EQ(read_file(path), R"({"version":1,"directory":"https://dir.test","viewer_device_id":"viewer-1",)"
                             R"("viewer_org_id":"org-1","device_code":"code-1","expires_at":130})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto pending = ph::load_pending_at(path);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->device_code, "code-1");
  EXPECT_TRUE(ph::pending_matches(*pending, kBinding, 129));
  EXPECT_FALSE(ph::pending_matches(*pending, kBinding, 130)) << "the last second is past";
  EXPECT_FALSE(ph::pending_matches(*pending, {"https://other.test", "viewer-1", "org-1"}, 100));
  EXPECT_FALSE(ph::pending_matches(*pending, {"https://dir.test", "viewer-2", "org-1"}, 100));
  auto v2 = *pending;
  v2.version = 2;
  EXPECT_FALSE(ph::pending_matches(v2, kBinding, 100));
  // The end saturates.
  ph::persist_pending_at(path, kBinding, "code-2", ~0ull, 100);
  EXPECT_EQ(ph::load_pending_at(path)->expires_at, ~0ull);
  // Nothing of the temporary is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

TEST(PersonalHostPending, UnsafeRecordsAndDirectoriesAreRefused) {
  qz_test::TempDir dir("qz-pending");
  const fs::path path = dir.path() / std::string(ph::kPendingName);
  EXPECT_FALSE(ph::load_pending_at(path)) << "no record";
  const std::string valid = R"({"version":1,"directory":"d","viewer_device_id":"v","viewer_org_id":"o",)"
                            R"("device_code":"c","expires_at":5,"later":true})";
  struct Case {
    const char* what;
    std::string content;
    mode_t mode;
    std::string error;  // empty: read
  } cases[] = {
      {"unknown field, any order", valid, 0600, ""},
      {"exactly 8192 bytes", valid + std::string(8192 - valid.size(), ' '), 0600, ""},
      {"8193 bytes", valid + std::string(8193 - valid.size(), ' '), 0600, "Personal Host retry state is unsafe"},
      {"readable by others", valid, 0644, "Personal Host retry state is not private"},
      {"missing field", R"({"version":1,"directory":"d","viewer_device_id":"v","viewer_org_id":"o","device_code":"c"})",
       0600, "missing"},
      {"repeated field",
       R"({"version":1,"version":1,"directory":"d","viewer_device_id":"v","viewer_org_id":"o","device_code":"c","expires_at":5})",
       0600, "duplicate"},
  };
  for (const auto& c : cases) {
    fs::remove(path);
    std::ofstream(path, std::ios::binary) << c.content;
    ::chmod(path.c_str(), c.mode);
    const std::string got = error_of([&] { (void)ph::load_pending_at(path); });
    if (c.error.empty()) {
      EXPECT_EQ(got, "") << c.what;
    } else {
      EXPECT_NE(got.find(c.error), std::string::npos) << c.what << ": " << got;
    }
  }
  fs::remove(path);
  fs::create_symlink(dir.path() / "elsewhere", path);
  EXPECT_NE(error_of([&] { (void)ph::load_pending_at(path); }), "") << "a link is not followed";
  fs::remove(path);

  const fs::path shared = dir.path() / "shared";
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 0775);
  EXPECT_EQ(error_of([&] { ph::persist_pending_at(shared / "x.json", kBinding, "c", 1, 1); }),
            "Personal Host retry directory is not private");
  fs::create_symlink(shared, dir.path() / "link");
  ::chmod(shared.c_str(), 0700);
  EXPECT_EQ(error_of([&] { ph::persist_pending_at(dir.path() / "link" / "x.json", kBinding, "c", 1, 1); }),
            "Personal Host retry directory is unsafe");
}

// The directory's account API as a test double: identities by credential, codes counted.
struct FakeDirectory {
  std::map<std::string, DeviceIdentity> identities{{"viewer-cred", {"viewer-1", "org-1", CredentialKind::Viewer}}};
  int codes = 0;
  int approvals = 0;
  std::function<qz_signal::login::IssuedDevice(const std::string& code)> approve = [](const std::string&) {
    return qz_signal::login::IssuedDevice{"host-cred", qz_signal::login::DeviceInfo{"host-1", "org-1", "desk", CredentialKind::Host}};
  };
  std::string last_code;
  ph::Directory directory() {
    ph::Directory d;
    d.identity = [this](const std::string&, const std::string& credential) {
      const auto it = identities.find(credential);
      if (it == identities.end()) qz_base::fail("unknown credential");
      return it->second;
    };
    d.request_code = [this](const std::string&, const std::string&) {
      ++codes;
      return qz_signal::login::DeviceCode{"code-" + std::to_string(codes), "ABCD-EFGH", "https://dir.test/d", 600, 5};
    };
    d.approve = [this](const std::string&, const std::string&, const std::string& code) {
      ++approvals;
      last_code = code;
      return approve(code);
    };
    return d;
  }
};

void reset_profile() {
  const auto dir = qz_stream::configdir::dir();
  ASSERT_TRUE(dir && *dir == home() / ".quenzel") << "the profile in use is not this test's own";
  fs::remove_all(*dir);
}

TEST(PersonalHostRegistration, NewCodeApprovedCheckedAndSaved) {
  reset_profile();
  FakeDirectory fake;
  fake.identities["host-cred"] = {"host-1", "org-1", CredentialKind::Host};
  const auto registration = ph::register_host(fake.directory(), "https://dir.test", "viewer-cred", "desk");
  EXPECT_EQ(fake.codes, 1);
  EXPECT_EQ(registration.binding, kBinding);
  EXPECT_EQ(registration.token, "host-cred");
  EXPECT_FALSE(registration.previous);
  EXPECT_TRUE(fs::exists(ph::pending_path())) << "kept until the credential is saved";
  ph::commit_registration(registration, kBinding);
  EXPECT_EQ(qz_stream::account::strict_token_for(qz_stream::account::Role::Host), "host-cred");
  EXPECT_FALSE(fs::exists(ph::pending_path()));
  // Registered now: a second registration asks for nothing new.
  const auto again = ph::register_host(fake.directory(), "https://dir.test", "viewer-cred", "desk");
  EXPECT_EQ(fake.codes, 1);
  EXPECT_EQ(fake.approvals, 1);
  EXPECT_EQ(again.token, "host-cred");
  EXPECT_EQ(again.previous, "host-cred");
}

TEST(PersonalHostRegistration, AFailedApprovalReusesItsCode) {
  reset_profile();
  FakeDirectory fake;
  fake.approve = [](const std::string&) -> qz_signal::login::IssuedDevice { qz_base::fail("Personal Host approval returned HTTP 503"); };
  EXPECT_EQ(error_of([&] { (void)ph::register_host(fake.directory(), "https://dir.test", "viewer-cred", "desk"); }),
            "Personal Host approval returned HTTP 503");
  EXPECT_EQ(error_of([&] { (void)ph::register_host(fake.directory(), "https://dir.test", "viewer-cred", "desk"); }),
            "Personal Host approval returned HTTP 503");
  EXPECT_EQ(fake.codes, 1);
  EXPECT_EQ(fake.last_code, "code-1");
  EXPECT_FALSE(qz_stream::account::strict_token_for(qz_stream::account::Role::Host));
}

TEST(PersonalHostRegistration, RefusalsSaveNothing) {
  struct Case {
    const char* what;
    std::function<void(FakeDirectory&)> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"signed in with a host credential",
       [](FakeDirectory& f) { f.identities["viewer-cred"].kind = CredentialKind::Host; },
       "the signed-in credential is not a Viewer"},
      {"no device in the answer",
       [](FakeDirectory& f) { f.approve = [](const std::string&) { return qz_signal::login::IssuedDevice{"host-cred", std::nullopt}; }; },
       "the Personal Host response has no device"},
      {"device of another account",
       [](FakeDirectory& f) {
         f.approve = [](const std::string&) {
           return qz_signal::login::IssuedDevice{"host-cred", qz_signal::login::DeviceInfo{"host-1", "org-2", "desk", CredentialKind::Host}};
         };
       },
       "the issued Host belongs to another account"},
      {"credential of another device",
       [](FakeDirectory& f) { f.identities["host-cred"] = {"host-9", "org-1", CredentialKind::Host}; },
       "the issued Host credential does not match its device description"},
      {"credential that is a viewer's",
       [](FakeDirectory& f) { f.identities["host-cred"] = {"host-1", "org-1", CredentialKind::Viewer}; },
       "the issued Host credential does not match its device description"},
  };
  for (const auto& c : cases) {
    reset_profile();
    FakeDirectory fake;
    fake.identities["host-cred"] = {"host-1", "org-1", CredentialKind::Host};
    c.arrange(fake);
    EXPECT_EQ(error_of([&] { (void)ph::register_host(fake.directory(), "https://dir.test", "viewer-cred", "desk"); }),
              c.error)
        << c.what;
    EXPECT_FALSE(qz_stream::account::strict_token_for(qz_stream::account::Role::Host)) << c.what;
  }
}

TEST(PersonalHostRegistration, ASavedHostOfAnotherAccountAndAChangedAccountAreRefused) {
  reset_profile();
  FakeDirectory fake;
  (void)qz_stream::account::save_token_for(qz_stream::account::Role::Host, "other-host");
  fake.identities["other-host"] = {"host-7", "org-2", CredentialKind::Host};
  EXPECT_EQ(error_of([&] { (void)ph::register_host(fake.directory(), "https://dir.test", "viewer-cred", "desk"); }),
            "a Host credential for another account already exists");
  EXPECT_EQ(fake.codes, 0);

  reset_profile();
  fake.identities["host-cred"] = {"host-1", "org-1", CredentialKind::Host};
  const auto registration = ph::register_host(fake.directory(), "https://dir.test", "viewer-cred", "desk");
  EXPECT_EQ(error_of([&] { ph::commit_registration(registration, {"https://dir.test", "viewer-2", "org-1"}); }),
            "the signed-in account changed during Host registration");
  // Someone saved another Host credential meanwhile: it stays.
  (void)qz_stream::account::save_token_for(qz_stream::account::Role::Host, "meanwhile");
  EXPECT_EQ(error_of([&] { ph::commit_registration(registration, kBinding); }),
            "the role credential changed while registration was in progress");
  EXPECT_EQ(qz_stream::account::strict_token_for(qz_stream::account::Role::Host), "meanwhile");
}

// The start worker's body against the profile of this process: the account and the Host
// credential are checked once more, host.conf gets the start settings, and the host is started
// with the arguments read back from it.
TEST(PersonalHostStart, ChecksTheAccountAndRecordsTheDirectoryBeforeTheLaunch) {
  reset_profile();
  const fs::path config = home() / ".quenzel";
  fs::create_directories(config);
  const fs::path client = config / "config";
  const std::string address = "wss://dir.test";
  std::ofstream(client) << "signal = " << address << "\n";
  (void)qz_stream::account::save_token_for(qz_stream::account::Role::Viewer, "viewer-cred");
  FakeDirectory fake;
  std::vector<std::string> launched;
  qz_launcher::host_effects::PersonalStart start{fake.directory(), address, std::nullopt,
                                                 qz_launcher::account_effects::AccountCredentials(address, "viewer-cred"),
                                                 "desk", client, {}};
  start.launch = [&](const std::vector<std::string>& args) -> qz_stream::team_host::ManagedHostChild {
    launched = args;
    qz_base::fail("launched");
  };
  const auto body = [&] { (void)qz_launcher::host_effects::start_personal_host_body(start); };
  EXPECT_EQ(error_of(body), "Personal Host is not registered");
  (void)qz_stream::account::save_token_for(qz_stream::account::Role::Host, "host-cred");
  fake.identities["host-cred"] = {"host-1", "org-2", CredentialKind::Host};
  EXPECT_EQ(error_of(body), "the saved Personal Host belongs to another account");
  fake.identities["host-cred"] = {"host-1", "org-1", CredentialKind::Host};
  // Signed in as someone else since the start was asked for.
  fake.identities["someone-else"] = {"viewer-2", "org-1", CredentialKind::Viewer};
  start.credentials = qz_launcher::account_effects::AccountCredentials(address, "someone-else");
  EXPECT_EQ(error_of(body), "the signed-in account changed before Personal Host startup");
  start.credentials = qz_launcher::account_effects::AccountCredentials(address, "viewer-cred");
  // host.conf named another directory: the start records its own first.
  std::ofstream(config / "host.conf") << "# mine\nsignal = wss://old.test\n";
  EXPECT_EQ(error_of(body), "launched");
  const auto at = std::find(launched.begin(), launched.end(), "--signal");
  ASSERT_NE(at, launched.end());
  EXPECT_EQ(*std::next(at), address);
  EXPECT_NE(read_file(config / "host.conf").find("# mine"), std::string::npos);
  EXPECT_NE(std::find(launched.begin(), launched.end(), "--capture"), launched.end()) << "capture is on";
}

// The Settings tab's Personal hosting card in the launcher's own frame, against this process's
// profile (signed in with a Viewer credential) and a fake directory; the account's profile lists
// this computer, online or not, and a started host is a child that waits. The launcher opens as
// its main opens it: the account and its profile come from its own start-up.
struct PersonalCard : qz_launcher_test::SettingsFrame {
  const fs::path config = home() / ".quenzel";
  // On loopback, where nothing listens: the directory streams and the list fetch the start
  // opens are refused there; the account's own requests go to the fake directory.
  const std::string address = "wss://127.0.0.1:9";
  FakeDirectory fake;
  std::vector<std::string> launched;
  std::optional<qz_launcher_test::SignedInProfile> profile;
  // `more_settings`: viewer settings lines as the Settings page saves them.
  explicit PersonalCard(bool online, const std::string& more_settings = "") {
    reset_profile();
    profile.emplace(address, "viewer-cred", more_settings);
    fake.identities["host-cred"] = {"host-1", "org-1", CredentialKind::Host};
    app.effects.personal_directory = fake.directory();
    app.effects.default_device_name = [] { return std::string("desk"); };
    app.effects.launch_personal_host = [this](const std::vector<std::string>& args) {
      launched = args;
      return qz_stream::team_host::ManagedHostChild(qz_launcher_test::spawn_sh("exec sleep 600"));
    };
    // The company directory's answer for an account without a company, to the workspace
    // refresh the start asks for.
    app.effects.refresh_team_workspaces = [this] {
      using qz_launcher::account_effects::TeamUpdate;
      ++app.team_generation;
      app.team_refreshing = true;
      (void)app.team.tx.send(
          TeamUpdate{TeamUpdate::Workspaces{std::nullopt, TeamUpdate::NoWorkspace{}, app.team_generation}});
    };
    // The directory's answer to the profile refresh the start asks for.
    qz_signal::login::AccountProfile account;
    account.registered_hosts = std::vector<qz_signal::login::RegisteredHost>{{"host-1", "desk"}};
    account.registered_hosts->front().online = online;
    qz_launcher_test::answer_profile_refresh(app, account);
  }
  bool settled(bool running) { return qz_launcher_test::personal_host_settled(app, running); }
};

// "Start hosting": the computer is registered under the signed-in account, the registration
// saved, the Personal Host started with it, and the card shows it running with this computer's
// place in the account's inventory; "Stop hosting" stops it.
TEST(PersonalHostCard, StartHostingRegistersAndStartsThePersonalHost) {
  PersonalCard f(true);
  ASSERT_TRUE(qz_launcher_test::sign_in_as_the_launcher_opens(f.app));
  f.frame();
  ASSERT_TRUE(f.shows("Not yet enabled"));
  f.click("호스팅 켜기");
  EXPECT_TRUE(f.has_button("처리 중…"));
  EXPECT_TRUE(f.shows("Registering this computer with your account…"));
  ASSERT_TRUE(f.settled(true)) << f.app.personal_host_status;
  EXPECT_EQ(qz_stream::account::strict_token_for(qz_stream::account::Role::Host), "host-cred") << "saved";
  EXPECT_NE(std::find(f.launched.begin(), f.launched.end(), f.address), f.launched.end());
  f.frame();
  EXPECT_TRUE(f.shows("Host process running locally"));
  EXPECT_TRUE(f.shows("Account inventory: online"));
  EXPECT_TRUE(f.shows("Personal Host process is running locally. Online availability has not been confirmed."));
  f.click("호스팅 중지");
  ASSERT_TRUE(f.settled(false));
  f.frame();
  EXPECT_TRUE(f.shows("Personal Host stopped."));
  EXPECT_TRUE(f.shows("Hosting off"));
}

// Another program, or the launcher's own list fetch, reading the store just as hosting is turned
// on: the registration and the start ask the store again, instead of taking the busy store for a
// sign-out ("Sign in to register a Personal Host.", "Sign in again before starting …").
TEST(PersonalHostCard, StartHostingWhileAnotherProgramReadsTheStoreAsksItAgain) {
  PersonalCard f(true);
  ASSERT_TRUE(qz_launcher_test::sign_in_as_the_launcher_opens(f.app));
  f.frame();
  ASSERT_TRUE(f.shows("Not yet enabled"));
  {
    qz_test::StoreReader reader(f.config);
    f.click("호스팅 켜기");
    EXPECT_TRUE(reader.saw_another()) << "the click read the store while it was held";
  }
  ASSERT_TRUE(f.settled(true)) << f.app.personal_host_status;
  EXPECT_EQ(qz_stream::account::strict_token_for(qz_stream::account::Role::Host), "host-cred") << "saved";
  f.frame();
  EXPECT_TRUE(f.shows("Host process running locally"));
}

// A launcher that opens with a Personal Host registration saved and automatic hosting on starts
// it by itself; the card shows it running, with this computer's place in the account's
// inventory learnt from the start.
TEST(PersonalHostCard, ASavedRegistrationStartsAtLaunchAndShowsItsInventory) {
  // Automatic hosting as the Settings page saves it; the launcher's own start reads it, arms
  // the automatic start and asks about the company registration (there is none).
  PersonalCard f(false, "auto-host = true\n");
  (void)qz_stream::account::save_token_for(qz_stream::account::Role::Host, "host-cred");
  auto& app = f.app;
  qz_launcher_test::start_as_main(app);
  ASSERT_TRUE(app.auto_host) << "the start armed the automatic host start";
  EXPECT_TRUE(app.account_key) << "the start read the saved account";
  EXPECT_TRUE(app.host_token_present) << "the start read the saved Personal Host registration";
  ASSERT_TRUE(f.settled(true)) << app.personal_host_status;
  EXPECT_EQ(app.company_host_registration, qz_launcher::enrollment::CompanyHostRegistration::NotRegistered);
  f.frame();
  EXPECT_TRUE(f.shows("Host process running locally"));
  EXPECT_TRUE(f.shows("Account inventory: offline"));
}

}  // namespace
