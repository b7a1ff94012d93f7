/*
 * Splits the work between two processes: the constructor prepares files and a cgroup while still
 * in the parent, and enter() runs in the forked child, where it moves that process into the cgroup
 * and mounts the files over the system paths. The two halves meet only in the stored paths, so the
 * object has to be complete before the fork and outlive the child's use of it. Setup failures
 * throw in the parent, whereas enter() reports them as false.
 */
#include "tests/supervisor/installed.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

namespace qz_test::host_mode {

namespace {

namespace fs = std::filesystem;

// An existing folder is accepted, and the chmod gives the exact mode because mkdir's is cut by the
// umask.
void make_dir(const fs::path& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    throw std::runtime_error(fmt::format("cannot make {}: {}", path.string(), std::strerror(errno)));
  }
  ::chmod(path.c_str(), mode);
}

// A root-owned file of `mode` with `text`.
void write_file(const fs::path& path, const std::string& text, mode_t mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
  ::chmod(path.c_str(), mode);
}

// A file that cannot be opened reads as empty, with no error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Moves the calling process, so it has to run in the child itself; a short write counts as
// failure.
bool write_pid(const std::string& cgroup) {
  const int fd = ::open((cgroup + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string pid = std::to_string(::getpid());
  const bool ok = ::write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
  ::close(fd);
  return ok;
}

// The first cgroup hierarchy in which this run may make its own cgroup and the service's below.
std::string make_cgroup() {
  for (const char* hierarchy : {"/sys/fs/cgroup/unified", "/sys/fs/cgroup/systemd", "/sys/fs/cgroup"}) {
    if (::access(fmt::format("{}/cgroup.procs", hierarchy).c_str(), W_OK) != 0) continue;
    const std::string root = fmt::format("{}/qz-supervisor-{}", hierarchy, ::getpid());
    // A root that cannot be made, a leftover of the same pid included, passes on to the next
    // hierarchy.
    if (::mkdir(root.c_str(), 0755) != 0) continue;
    if (::mkdir((root + "/system.slice").c_str(), 0755) == 0 &&
        ::mkdir((root + "/system.slice/quenzel-session.service").c_str(), 0755) == 0) {
      return root;
    }
    ::rmdir((root + "/system.slice").c_str());
    ::rmdir(root.c_str());
  }
  throw std::runtime_error("no writable cgroup hierarchy for the service's cgroup");
}

}  // namespace

InstalledService::InstalledService(const std::string& program, std::uint32_t uid, const std::string& home)
    : program_(program) {
  std::string scratch = "/tmp/qz-installed-XXXXXX";
  if (!::mkdtemp(scratch.data())) throw std::runtime_error("mkdtemp " + scratch);
  scratch_ = scratch;
  // The destructor does not run for a constructor that throws, so the scratch folder is removed
  // here.
  try {
    // Root's alone and readable by all: the test user's desktop query looks for the lock file.
    ::chmod(scratch_.c_str(), 0755);
    const fs::path s = scratch_;
    // Each overlay needs an upper and a work folder on the same filesystem, hence the pairs side
    // by side in scratch.
    for (const char* dir : {"etc-up", "etc-work", "lib-up", "lib-work"}) make_dir(s / dir, 0755);
    make_dir(s / "etc-up" / "quenzel", 0755);
    make_dir(s / "lib-up" / "quenzel", 0755);
    const std::string user = fmt::format("qz-test-{}", uid);
    // Doubled braces are literal ones to fmt: uid 1234 gives "user":"qz-test-1234" inside a single
    // pair.
    write_file(s / "etc-up" / "quenzel" / "session-host.json",
               fmt::format(R"({{"user":"{}","seat":"seat0","executable":"{}"}})", user, kProgram), 0644);
    std::string passwd = read_file("/etc/passwd");
    // The upper passwd hides the real one whole, so its entries are copied; without a final
    // newline the new entry would run into the last one.
    if (!passwd.empty() && passwd.back() != '\n') passwd += '\n';
    passwd += fmt::format("{}:x:{}:{}:Quenzel test user:{}:/usr/sbin/nologin\n", user, uid, uid, home);
    write_file(s / "etc-up" / "passwd", passwd, 0644);
    write_file(s / "lib-up" / "quenzel" / "qz-host", "", 0755);
    lock_file_ = (s / "desktop-locked").string();
    // The answers of an unlocked local GDM X11 session of the test user on seat0.
    write_file(s / "loginctl",
               fmt::format("#!/bin/sh\n"
                           "case \"$1\" in\n"
                           "show-seat) echo ActiveSession=c7 ;;\n"
                           "show-session)\n"
                           "  printf 'User={}\\nActive=yes\\nRemote=no\\nClass=user\\nType=x11\\nSeat=seat0\\n'\n"
                           "  if [ -e '{}' ]; then echo LockedHint=yes; else echo LockedHint=no; fi\n"
                           "  echo Service=gdm-password ;;\n"
                           "*) exit 1 ;;\n"
                           "esac\n",
                           uid, lock_file_),
               0755);
    // Last, so that a failure in any step leaves no cgroup for the catch block to undo.
    cgroup_root_ = make_cgroup();
  } catch (...) {
    std::error_code ec;
    fs::remove_all(scratch_, ec);
    throw;
  }
}

InstalledService::~InstalledService() {
  // Innermost first: a cgroup can be removed only when it has no children and no processes.
  if (!cgroup_root_.empty()) {
    ::rmdir((cgroup_root_ + "/system.slice/quenzel-session.service").c_str());
    ::rmdir((cgroup_root_ + "/system.slice").c_str());
    ::rmdir(cgroup_root_.c_str());
  }
  std::error_code ec;
  fs::remove_all(scratch_, ec);
}

bool InstalledService::enter() const {
  // The cgroup namespace is rooted at the run's cgroup, so the host sees itself in
  // /system.slice/quenzel-session.service.
  if (!write_pid(cgroup_root_) || ::unshare(CLONE_NEWCGROUP) != 0 ||
      !write_pid(cgroup_root_ + "/system.slice/quenzel-session.service")) {
    return false;
  }
  // Private propagation keeps the mounts below from reaching the parent's namespace.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  const std::string etc = fmt::format("lowerdir=/etc,upperdir={0}/etc-up,workdir={0}/etc-work", scratch_);
  const std::string lib = fmt::format("lowerdir=/usr/lib,upperdir={0}/lib-up,workdir={0}/lib-work", scratch_);
  // The overlays come first because the target at kProgram comes from lib-up.
  return ::mount("overlay", "/etc", "overlay", 0, etc.c_str()) == 0 &&
         ::mount("overlay", "/usr/lib", "overlay", 0, lib.c_str()) == 0 &&
         ::mount(program_.c_str(), kProgram, nullptr, MS_BIND, nullptr) == 0 &&
         ::mount((scratch_ + "/loginctl").c_str(), "/usr/bin/loginctl", nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace qz_test::host_mode
