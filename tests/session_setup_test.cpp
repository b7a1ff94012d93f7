// Remote access at the Linux sign-in screen through the launcher's system layer, against a
// root-owned tree of scripted systemctl, loginctl and pkexec programs, with the attended
// service's own protected-file check. The tree lives under /var/lib, whose every parent is
// root's and not writable by others; the probes run as the ordinary user 1000 ("alice").
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "stream/trust.hpp"
#include "launcher/host/unattended_setup_linux.hpp"
#include "tests/harness/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace us = qz_launcher::unattended_setup_linux;
namespace tr = qz_stream::linux_service_attended::trust;
using us::Status;

constexpr uid_t kUser = 1000;
const std::string kEnrolled = R"({"user":"alice","seat":"seat0","executable":"/usr/lib/quenzel/qz-host"})";

// A new root-owned file in place of whatever was at `p` (a link, another owner's file).
void write(const fs::path& p, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  fs::remove(p);
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(p.c_str(), mode);
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string error_of(const std::function<void()>& body) {
  try {
    body();
    return "ok";
  } catch (const std::exception& e) {
    return e.what();
  }
}

class SignInServiceSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a root-owned tree of protected programs needs root";
    char tmpl[] = "/var/lib/qz-setup-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::chmod(root_.c_str(), 0755);
    for (const char* d : {"etc/quenzel", "etc/systemd/system", "usr/bin", "usr/libexec/quenzel", "usr/lib/quenzel"}) {
      fs::create_directories(root_ / d);
    }
    for (const auto& entry : fs::recursive_directory_iterator(root_)) ::chmod(entry.path().c_str(), 0755);
    config_ = root_ / "home" / "config";
    fs::create_directories(config_);
    ::chmod((root_ / "home").c_str(), 0755);
    ::chmod(config_.c_str(), 0700);
    ::chown(config_.c_str(), kUser, kUser);

    system_.root = root_;
    system_.root_path = [](const fs::path& p) { tr::Checks(tr::Places{}, tr::Runners{}).root_path(p); };
    system_.ids = [this] { return ids_; };
    system_.login_name = [](uid_t uid) -> std::optional<std::string> {
      if (uid == kUser) return std::string("alice");
      return std::nullopt;
    };
    system_.executable = [this]() -> std::optional<fs::path> { return root_ / "usr/bin/qz-launcher"; };
    system_.isolated_profile = [this] { return isolated_; };
    system_.config_dir = [this]() -> std::optional<fs::path> { return config_; };
    system_.probe_limit = std::chrono::milliseconds(500);
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }
  void install(const std::string& enrollment = kEnrolled) {
    write(root_ / "etc/quenzel/session-host.json", enrollment);
    write(root_ / "etc/systemd/system/quenzel-session.service", "[Unit]\n");
  }
  // A systemctl that prints `report` and exits with `status`.
  void systemctl(const std::string& report, int status = 0) {
    write(root_ / "usr/bin/systemctl", "#!/bin/sh\nprintf '" + report + "'\nexit " + std::to_string(status) + "\n",
          0755);
  }
  // A loginctl that answers show-seat with `seat` and the 18 arguments of show-session with
  // `session`; any other call fails.
  void loginctl(const std::string& seat, const std::string& session, int status = 0) {
    write(root_ / "usr/bin/loginctl",
          "#!/bin/sh\ncase \"$1:$#\" in show-seat:4) printf '" + seat + "';; show-session:18) printf '" + session +
              "';; *) exit 9;; esac\nexit " + std::to_string(status) + "\n",
          0755);
  }
  static std::string session(const std::string& change = "") {
    return change + "Active=yes\\nClass=user\\nType=x11\\nRemote=no\\nName=alice\\nUser=1000\\nSeat=seat0\\n"
                    "Service=gdm-password\\n";
  }
  void helper_programs() {
    write(root_ / "usr/bin/qz-launcher", "", 0755);
    write(root_ / "usr/libexec/quenzel/qz-seat-helper", "#!/bin/sh\nexit 0\n", 0755);
    pkexec(0);
  }
  // A pkexec that records its arguments and exits with `status`.
  void pkexec(int status) {
    write(root_ / "usr/bin/pkexec",
          "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + (root_ / "pkexec.args").string() + "\nexit " +
              std::to_string(status) + "\n",
          0755);
  }

  fs::path root_;
  fs::path config_;
  us::System system_;
  std::pair<uid_t, uid_t> ids_{kUser, kUser};
  bool isolated_ = false;
};

TEST_F(SignInServiceSetup, ServiceStatusFromFilesAndSystemctl) {
  EXPECT_EQ(us::service_status(system_), Status::NotInstalled);

  struct Case {
    const char* name;
    std::string enrollment;
    std::string report;
    int exit_status;
    Status want;
  };
  const std::string fourth =
      R"({"user":"alice","seat":"seat0","executable":"/usr/lib/quenzel/qz-host","persistent_group_validation":{"v":1}})";
  const std::string fifth =
      R"({"user":"alice","seat":"seat0","executable":"/usr/lib/quenzel/qz-host","persistent_group_validation":{},"x":1})";
  const std::vector<Case> cases = {
      {"enabled, inactive", kEnrolled, "UnitFileState=enabled\\nActiveState=inactive\\n", 0, Status::Owned},
      {"disabled, active", kEnrolled, "ActiveState=active\\r\\nUnitFileState=disabled\\r\\n", 0, Status::Owned},
      {"disabled, inactive", kEnrolled, "UnitFileState=disabled\\nActiveState=inactive\\n", 0, Status::Disabled},
      {"static", kEnrolled, "UnitFileState=static\\nActiveState=inactive\\n", 0, Status::Unavailable},
      {"one line missing", kEnrolled, "UnitFileState=enabled\\n", 0, Status::Unavailable},
      {"exit 1", kEnrolled, "UnitFileState=enabled\\nActiveState=active\\n", 1, Status::Unavailable},
      {"over 256 bytes", kEnrolled, "UnitFileState=enabled\\nActiveState=active\\n" + std::string(230, 'x'), 0,
       Status::Unavailable},
      {"not UTF-8", kEnrolled, "UnitFileState=enabled\\nActiveState=active\\n\\377\\n", 0, Status::Unavailable},
      {"another user", R"({"user":"bob","seat":"seat0","executable":"/usr/lib/quenzel/qz-host"})",
       "UnitFileState=enabled\\nActiveState=active\\n", 0, Status::OtherUser},
      {"user not a string", R"({"user":7,"seat":"seat0","executable":"/usr/lib/quenzel/qz-host"})",
       "UnitFileState=enabled\\nActiveState=active\\n", 0, Status::OtherUser},
      {"fourth member", fourth, "UnitFileState=enabled\\nActiveState=active\\n", 0, Status::Owned},
      {"fifth member", fifth, "UnitFileState=enabled\\nActiveState=active\\n", 0, Status::Unavailable},
      {"another seat", R"({"user":"alice","seat":"seat1","executable":"/usr/lib/quenzel/qz-host"})",
       "UnitFileState=enabled\\nActiveState=active\\n", 0, Status::Unavailable},
      {"another executable", R"({"user":"alice","seat":"seat0","executable":"/tmp/qz-host"})",
       "UnitFileState=enabled\\nActiveState=active\\n", 0, Status::Unavailable},
      {"not JSON", "user=alice", "UnitFileState=enabled\\nActiveState=active\\n", 0, Status::Unavailable},
      {"over 4096 bytes", R"({"user":"alice","seat":"seat0","executable":"/usr/lib/quenzel/qz-host"})" +
                              std::string(4040, ' '),
       "UnitFileState=enabled\\nActiveState=active\\n", 0, Status::Unavailable},
  };
  for (const auto& c : cases) {
    install(c.enrollment);
    systemctl(c.report, c.exit_status);
    EXPECT_EQ(us::service_status(system_), c.want) << c.name;
  }
}

TEST_F(SignInServiceSetup, UntrustedPlacesMakeTheStatusUnavailable) {
  const std::string active = "UnitFileState=enabled\\nActiveState=active\\n";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
  };
  const std::vector<Case> cases = {
      {"enrollment not root's", [](const fs::path& r) { ::chown((r / "etc/quenzel/session-host.json").c_str(), kUser, kUser); }},
      {"enrollment group-writable", [](const fs::path& r) { ::chmod((r / "etc/quenzel/session-host.json").c_str(), 0664); }},
      {"group-writable directory", [](const fs::path& r) { ::chmod((r / "etc/quenzel").c_str(), 0775); }},
      {"enrollment a link",
       [](const fs::path& r) {
         fs::rename(r / "etc/quenzel/session-host.json", r / "etc/quenzel/real.json");
         fs::create_symlink(r / "etc/quenzel/real.json", r / "etc/quenzel/session-host.json");
       }},
      {"unit missing", [](const fs::path& r) { fs::remove(r / "etc/systemd/system/quenzel-session.service"); }},
      {"systemctl group-writable", [](const fs::path& r) { ::chmod((r / "usr/bin/systemctl").c_str(), 0775); }},
  };
  for (const auto& c : cases) {
    install();
    systemctl(active);
    ::chmod((root_ / "etc/quenzel").c_str(), 0755);
    ASSERT_EQ(us::service_status(system_), Status::Owned) << c.name;
    c.spoil(root_);
    EXPECT_EQ(us::service_status(system_), Status::Unavailable) << c.name;
    fs::remove(root_ / "etc/quenzel/real.json");
  }
  // A root user, or one whose real and effective ids differ, is not the user the service serves.
  install();
  systemctl(active);
  for (auto ids : {std::pair<uid_t, uid_t>(0, 0), {999, 999}, {kUser, 0}}) {
    ids_ = ids;
    EXPECT_EQ(us::service_status(system_), Status::Unavailable) << ids.first << "/" << ids.second;
    EXPECT_EQ(error_of([&] { us::real_user(system_); }), "Remote sign-in setup requires an ordinary desktop user.");
  }
}

TEST_F(SignInServiceSetup, HangingSystemctlTimesOut) {
  install();
  write(root_ / "usr/bin/systemctl", "#!/bin/sh\nexec sleep 30\n", 0755);
  EXPECT_EQ(us::service_status(system_), Status::Unavailable);
  EXPECT_EQ(error_of([&] { us::bounded_output(system_, root_ / "usr/bin/systemctl", {}); }),
            "The Linux service probe timed out.");
  EXPECT_EQ(error_of([&] { us::bounded_output(system_, root_ / "usr/bin/missing", {}); }),
            "The Linux service probe executable is unavailable or untrusted.");
}

TEST_F(SignInServiceSetup, SupportedDesktop) {
  struct Case {
    const char* name;
    std::string seat;
    std::string session;
    int exit_status;
    std::string want;
  };
  const std::string gdm = "Remote sign-in currently requires your active GDM X11 seat0 session.";
  const std::vector<Case> cases = {
      {"gdm x11", "ActiveSession=c2\\n", session(), 0, "ok"},
      {"wayland", "ActiveSession=c2\\n", session("Type=wayland\\n"), 0, gdm},
      {"remote", "ActiveSession=c2\\n", session("Remote=yes\\n"), 0, gdm},
      {"not gdm", "ActiveSession=c2\\n", session("Service=lightdm\\n"), 0, gdm},
      {"another user's", "ActiveSession=c2\\n", session("User=1001\\n"), 0, gdm},
      {"no session", "ActiveSession=\\n", session(), 0, "Remote sign-in requires the active seat0 desktop."},
      {"odd session id", "ActiveSession=c;2\\n", session(), 0, "Remote sign-in requires the active seat0 desktop."},
      {"loginctl fails", "ActiveSession=c2\\n", session(), 1, "Could not check the active Linux desktop session."},
      {"not UTF-8", "ActiveSession=c2\\n", session("Name=\\377\\n"), 0, "The Linux desktop session report is invalid."},
  };
  for (const auto& c : cases) {
    loginctl(c.seat, c.session, c.exit_status);
    EXPECT_EQ(error_of([&] { us::supported_desktop(system_); }), c.want) << c.name;
  }
}

TEST_F(SignInServiceSetup, HelperAvailability) {
  helper_programs();
  EXPECT_EQ(error_of([&] { us::helper_available(system_); }), "ok");
  const std::string helper = "The protected setup helper is missing or untrusted. Reinstall Quenzel.";
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"isolated profile", [&] { isolated_ = true; }, "Remote sign-in setup is unavailable in an isolated profile."},
      {"launcher elsewhere", [&] { system_.executable = [] { return std::optional<fs::path>("/opt/qz-launcher"); }; },
       "Install and open the packaged Quenzel app to set up remote sign-in."},
      {"helper missing", [&] { fs::remove(root_ / "usr/libexec/quenzel/qz-seat-helper"); }, helper},
      {"helper group-writable dir", [&] { ::chmod((root_ / "usr/libexec/quenzel").c_str(), 0775); }, helper},
      {"helper a link",
       [&] {
         fs::rename(root_ / "usr/libexec/quenzel/qz-seat-helper", root_ / "usr/libexec/quenzel/real");
         fs::create_symlink(root_ / "usr/libexec/quenzel/real", root_ / "usr/libexec/quenzel/qz-seat-helper");
       },
       helper},
      {"helper not executable", [&] { ::chmod((root_ / "usr/libexec/quenzel/qz-seat-helper").c_str(), 0644); }, helper},
      {"pkexec missing", [&] { fs::remove(root_ / "usr/bin/pkexec"); }, "Administrator approval is unavailable on this desktop."},
  };
  const auto executable = system_.executable;
  for (const auto& c : cases) {
    c.spoil();
    EXPECT_EQ(error_of([&] { us::helper_available(system_); }), c.want) << c.name;
    isolated_ = false;
    system_.executable = executable;
    ::chmod((root_ / "usr/libexec/quenzel").c_str(), 0755);
    fs::remove(root_ / "usr/libexec/quenzel/real");
    helper_programs();
  }
}

TEST_F(SignInServiceSetup, LaunchRunsTheHelperThroughTheAdministratorPrompt) {
  helper_programs();
  loginctl("ActiveSession=c2\\n", session());
  for (int status : {0, 1}) {
    pkexec(status);
    auto child = us::launch(system_, true);
    std::optional<int> wait_status;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(wait_status = child.try_wait()) && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    ASSERT_TRUE(wait_status);
    EXPECT_EQ(qz_stream::team_host::exit_success(*wait_status), status == 0);
    EXPECT_EQ(read(root_ / "pkexec.args"), (root_ / "usr/libexec/quenzel/qz-seat-helper").string() + "\n--enable\n");
  }
  // Enabling checks the desktop first; disabling does not.
  loginctl("ActiveSession=c2\\n", session("Type=wayland\\n"));
  fs::remove(root_ / "pkexec.args");
  EXPECT_EQ(error_of([&] { us::launch(system_, true); }),
            "Remote sign-in currently requires your active GDM X11 seat0 session.");
  EXPECT_FALSE(fs::exists(root_ / "pkexec.args"));
}

TEST_F(SignInServiceSetup, PreferenceFile) {
  const fs::path state = config_ / "linux-session-setup-state";
  EXPECT_EQ(us::preference(system_), us::Preference::None);
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    uid_t owner;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"attempted", "attempted\n", 0600, kUser, "attempted"},
      {"disabled, spaces", "  disabled \n", 0600, kUser, "disabled"},
      {"yes", "yes\n", 0600, kUser, "The saved remote sign-in setting is invalid."},
      {"readable by group", "disabled\n", 0640, kUser, "The saved remote sign-in setting is unsafe."},
      {"someone else's", "disabled\n", 0600, 0, "The saved remote sign-in setting is unsafe."},
  };
  for (const auto& c : cases) {
    write(state, c.content, c.mode);
    ::chown(state.c_str(), c.owner, c.owner);
    std::string got;
    try {
      const auto p = us::preference(system_);
      got = p == us::Preference::Attempted ? "attempted" : p == us::Preference::Disabled ? "disabled" : "none";
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  isolated_ = true;
  EXPECT_EQ(error_of([&] { us::preference(system_); }), "Remote sign-in settings are unavailable in an isolated profile.");
  EXPECT_EQ(error_of([&] { us::save_preference(system_, us::Preference::Disabled); }),
            "Remote sign-in settings are unavailable in an isolated profile.");
}

TEST_F(SignInServiceSetup, SavingThePreference) {
  const fs::path state = config_ / "linux-session-setup-state";
  EXPECT_EQ(error_of([&] { us::save_preference(system_, us::Preference::None); }), "Cannot save a fresh setup state.");
  EXPECT_EQ(error_of([&] { us::save_preference(system_, us::Preference::Disabled); }), "ok");
  EXPECT_EQ(read(state), "disabled\n");
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(error_of([&] { us::save_preference(system_, us::Preference::Attempted); }), "ok");
  EXPECT_EQ(read(state), "attempted\n");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(config_)) ++entries;
  EXPECT_EQ(entries, 1u) << "a temporary file was left behind";

  ::chmod(config_.c_str(), 0750);
  EXPECT_EQ(error_of([&] { us::save_preference(system_, us::Preference::Disabled); }),
            "Private settings directory is unsafe.");
  EXPECT_EQ(read(state), "attempted\n");
  fs::remove_all(config_);
  EXPECT_EQ(error_of([&] { us::save_preference(system_, us::Preference::Disabled); }),
            "Private settings directory is unavailable.");
}

// The real places: in a mount namespace of its own, /etc and /usr/bin get overlays that hold
// the service's files and a scripted systemctl (nothing reaches the real tree), and the probe
// runs as the ordinary user 1000 with the password database's name for it.
TEST(SignInServiceAtTheRealPaths, ATrustedTreeForThisUserIsOwned) {
  if (::geteuid() != 0) GTEST_SKIP() << "mount namespaces and another user need root";
  struct passwd* pw = ::getpwuid(kUser);
  if (pw == nullptr) GTEST_SKIP() << "no user 1000 in the password database";
  const std::string user = pw->pw_name;
  qz_test::TempDir dir("qz-setup-ns");
  const std::string result = qz_test::in_child([&]() -> std::string {
    const fs::path ovl = dir.path() / "ovl";
    fs::create_directories(ovl);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", ovl.c_str(), "tmpfs", 0, "mode=0755") != 0) {
      return "skip: no mount namespace";
    }
    for (const char* d : {"etc-up", "etc-work", "bin-up", "bin-work"}) fs::create_directory(ovl / d);
    ::chmod((ovl / "etc-up").c_str(), 0755);
    ::chmod((ovl / "bin-up").c_str(), 0755);
    const std::string etc = "lowerdir=/etc,upperdir=" + (ovl / "etc-up").string() + ",workdir=" + (ovl / "etc-work").string();
    const std::string bin =
        "lowerdir=/usr/bin,upperdir=" + (ovl / "bin-up").string() + ",workdir=" + (ovl / "bin-work").string();
    if (::mount("overlay", "/etc", "overlay", 0, etc.c_str()) != 0 ||
        ::mount("overlay", "/usr/bin", "overlay", 0, bin.c_str()) != 0) {
      return "skip: no overlay mounts";
    }
    fs::create_directories("/etc/quenzel");
    fs::create_directories("/etc/systemd/system");
    write("/etc/quenzel/session-host.json",
          R"({"user":")" + user + R"(","seat":"seat0","executable":"/usr/lib/quenzel/qz-host"})");
    write("/etc/systemd/system/quenzel-session.service", "[Unit]\n");
    write("/usr/bin/systemctl", "#!/bin/sh\nprintf 'UnitFileState=enabled\\nActiveState=active\\n'\n", 0755);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 || ::setresuid(kUser, kUser, kUser) != 0) {
      return "cannot change user";
    }
    us::System system = us::System::real();
    system.root_path = [](const fs::path& p) { tr::Checks(tr::Places{}, tr::Runners{}).root_path(p); };
    const Status status = us::service_status(system);
    return status == Status::Owned ? "owned" : "status " + std::to_string(int(status));
  });
  if (result.starts_with("skip")) GTEST_SKIP() << result;
  EXPECT_EQ(result, "owned");
}

}  // namespace
