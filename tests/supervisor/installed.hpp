// The installed session service as the host's attended checks look for it, made for the host
// process alone: in a mount namespace of its own the host runs from /usr/lib/quenzel/qz-host
// (the program under test, bind-mounted there), finds its enrollment in
// /etc/quenzel/session-host.json and its test user in /etc/passwd (an overlay on the real /etc),
// asks a desktop query program at /usr/bin/loginctl that answers for an unlocked local desktop
// (locked while the lock file exists), and sits in the service's cgroup as seen from a cgroup
// namespace rooted at a cgroup of this run. Nothing outside the host's namespaces changes but a
// scratch folder and the run's cgroup, both removed afterwards.
#pragma once

#include <cstdint>
#include <string>

namespace qz_test::host_mode {

class InstalledService {
 public:
  // As root, before the host is started; throws with the reason when this machine cannot have
  // it (no overlay mounts, no writable cgroup hierarchy).
  InstalledService(const std::string& program, std::uint32_t uid, const std::string& home);
  ~InstalledService();
  InstalledService(const InstalledService&) = delete;
  InstalledService& operator=(const InstalledService&) = delete;

  // In the host's child process, still as root: the namespaces, the mounts and the cgroup.
  // Returns false when a step failed (the child then ends).
  bool enter() const;

  // The installed program path the child executes.
  static constexpr const char* kProgram = "/usr/lib/quenzel/qz-host";
  // While this file exists the desktop query reports the desktop locked.
  const std::string& lock_file() const { return lock_file_; }

 private:
  std::string program_;
  std::string scratch_;
  std::string cgroup_root_;  // the run's cgroup; the service's lies below it
  std::string lock_file_;
};

}  // namespace qz_test::host_mode
