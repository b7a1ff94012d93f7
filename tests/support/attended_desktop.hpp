// An enrolled desktop for the attended control socket's trust checks, built of root-owned
// fixtures under /var/lib (a temporary folder is not a protected path): the enrollment file, a
// loginctl that answers from a file the enrolled user may change (so a test can lock the desktop),
// the installed program's path and a process table where the enrolled user enters the service
// process (its own process id, as the service runs in the test's process). Needs root; the checks
// themselves then run as the enrolled user (qz_test::as_user).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "stream/trust.hpp"

namespace qz_test {

class AttendedDesktop {
 public:
  static constexpr uid_t kUser = 1000;

  AttendedDesktop() {
    char tmpl[] = "/var/lib/qz-attended-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = tmpl;
    ::chmod(root_.c_str(), 0755);
    places_.enrollment = root_ / "session-host.json";
    places_.loginctl = root_ / "loginctl";
    places_.service = root_ / "qz-host";
    places_.proc = root_ / "proc";
    write(places_.service, "", 0755);
    std::filesystem::create_directories(places_.proc);
    ::chown(places_.proc.c_str(), kUser, kUser);
    home_ = root_ / "home" / "tester";
    std::filesystem::create_directories(home_);
    ::chmod((root_ / "home").c_str(), 0755);
    ::chown(home_.c_str(), kUser, kUser);
    write(places_.enrollment, R"({"user":"tester","seat":"seat0","executable":"/usr/lib/quenzel/qz-host"})");
    locked_ = home_ / "locked";
    write(locked_, "no");
    ::chown(locked_.c_str(), kUser, kUser);
    write(places_.loginctl,
          "#!/bin/sh\ncase \"$1\" in show-seat) printf 'ActiveSession=c1\\n';; show-session) printf "
          "'User=1000\\nActive=yes\\nRemote=no\\nClass=user\\nType=x11\\nSeat=seat0\\nLockedHint=%s\\nService=gdm-"
          "password\\n' \"$(cat " + locked_.string() + ")\";; esac\n",
          0755);
  }
  ~AttendedDesktop() { std::filesystem::remove_all(root_); }
  AttendedDesktop(const AttendedDesktop&) = delete;
  AttendedDesktop& operator=(const AttendedDesktop&) = delete;

  qz_stream::linux_service_attended::trust::Checks checks() const {
    namespace tr = qz_stream::linux_service_attended::trust;
    tr::Runners runners;
    const std::string home = home_.string();
    runners.account = [home](uid_t) { return std::optional<tr::Account>(tr::Account{"tester", home}); };
    return tr::Checks(places_, runners);
  }

  // As the enrolled user: enters process `pid` as the installed service (`unit` its cgroup).
  void enter_service(pid_t pid, const std::string& unit = "/system.slice/quenzel-session.service") const {
    const std::filesystem::path entry = places_.proc / std::to_string(pid);
    std::filesystem::remove_all(entry);
    std::filesystem::create_directories(entry);
    std::filesystem::create_symlink(places_.service, entry / "exe");
    std::ofstream(entry / "cgroup") << "0::" << unit << "\n";
  }

  // As the enrolled user: the control directory the service makes, without the service.
  std::filesystem::path make_control_directory() const {
    const auto state = home_ / ".quenzel";
    ::mkdir(state.c_str(), 0700);
    const auto control = state / "service-control";
    ::mkdir(control.c_str(), 0700);
    return control;
  }

  void lock_desktop(bool locked) const { std::ofstream(locked_) << (locked ? "yes" : "no"); }

  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path socket_path() const { return home_ / ".quenzel" / "service-control" / "attended.sock"; }

 private:
  static void write(const std::filesystem::path& p, const std::string& text, mode_t mode = 0644) {
    {
      std::ofstream out(p, std::ios::binary | std::ios::trunc);
      out << text;
    }
    ::chmod(p.c_str(), mode);
  }

  std::filesystem::path root_, home_, locked_;
  qz_stream::linux_service_attended::trust::Places places_;
};

}  // namespace qz_test
