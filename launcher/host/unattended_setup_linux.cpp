/*
 * Tells whether the remote sign-in service is installed and whose it is, remembers this user's
 * setup choice in a private file, and starts the privileged helper through pkexec. Questions to
 * systemctl and loginctl go through one bounded probe, which limits time, output and environment.
 * Status reports most doubts as Unavailable, whereas the preference and launch paths throw a text
 * for the user. Paths and identity come from a System value, so the same logic can run against
 * another root directory. A launch checks the packaging first, then, for enabling only, the
 * desktop session.
 */
#include "launcher/host/unattended_setup_linux.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "stream/configdir.hpp"
#include "stream/trust.hpp"

extern char** environ;

namespace qz_launcher::unattended_setup_linux {
namespace {

constexpr std::string_view kStateFile = "linux-session-setup-state";
constexpr std::string_view kEnrollment = "/etc/quenzel/session-host.json";
constexpr std::string_view kUnit = "/etc/systemd/system/quenzel-session.service";
constexpr std::string_view kSystemctl = "/usr/bin/systemctl";
constexpr std::string_view kLoginctl = "/usr/bin/loginctl";
constexpr std::string_view kPkexec = "/usr/bin/pkexec";
constexpr std::string_view kHelper = "/usr/libexec/quenzel/qz-seat-helper";
constexpr std::string_view kLauncher = "/usr/bin/qz-launcher";
constexpr std::string_view kServiceHost = "/usr/lib/quenzel/qz-host";
// More than any report a caller accepts, so that an oversized one is still seen as too long.
constexpr std::size_t kOutputKept = 4097;

[[noreturn]] void refuse(std::string_view text) { throw qz_base::Error(std::string(text)); }

// Sole owner of a descriptor. A negative value is allowed, so the result of a failed open can be
// wrapped first and tested afterwards.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// The session service's enrollment as the setup judges it: three members, and the group
// validation that the setup program may add as a fourth.
struct SessionEnrollment {
  // Optional raw values let service_status count which members are present, and let is_string
  // treat a missing member and one of another type alike, as a mismatch.
  std::optional<qz_base::json::Value> user;
  std::optional<qz_base::json::Value> seat;
  std::optional<qz_base::json::Value> executable;
  std::optional<qz_base::json::Value> persistent_group_validation;
};
QZ_JSON_RECORD_DENY_UNKNOWN(SessionEnrollment, user, seat, executable, persistent_group_validation)

bool is_string(const std::optional<qz_base::json::Value>& v, std::string_view want) {
  const std::string* s = v ? v->if_string() : nullptr;
  return s != nullptr && *s == want;
}

bool executable_root_file(const System& system, const std::filesystem::path& path) {
  struct stat st {};
  // The trust check comes first; stat then follows links, so the mode is that of the file that
  // would run. One execute bit of the three is enough.
  return trusted_root_file(system, path) && ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0111) != 0;
}

// Up to 4096 bytes of a file that must not be a link; none when it cannot be read or is longer.
std::optional<std::string> read_small(const std::filesystem::path& path) {
  Fd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (f.fd < 0) return std::nullopt;
  // One byte more than is accepted: a file of 4096 bytes ends with got at 4096, while a longer one
  // reaches 4097 and is refused instead of being cut.
  std::string text(4097, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(f.fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += std::size_t(n);
  }
  if (got > 4096) return std::nullopt;
  text.resize(got);
  return text;
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  // SIGKILL only requests the end; without this wait the child would stay behind as a zombie. A
  // signal that interrupts the wait must not end it early.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::filesystem::path System::at(std::string_view absolute) const {
  // Joining an absolute path would discard root, so the leading slash is dropped first: root
  // /tmp/r and /usr/bin/pkexec give /tmp/r/usr/bin/pkexec.
  return root / std::filesystem::path(absolute).relative_path();
}

System System::real() {
  System s;
  // The same protected-file check the attended service makes of its own places, so that the
  // launcher trusts a setup helper or unit exactly when the service would.
  s.root_path = [](const std::filesystem::path& path) {
    qz_stream::linux_service_attended::trust::Checks::system().root_path(path);
  };
  s.ids = [] { return std::pair<uid_t, uid_t>(::getuid(), ::geteuid()); };
  s.login_name = [](uid_t uid) -> std::optional<std::string> {
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buffer[4096];
    // A missing account and a failed lookup, such as an entry too large for the buffer, both give
    // no name, which real_user refuses.
    if (::getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) != 0 || found == nullptr) return std::nullopt;
    return std::string(pw.pw_name);
  };
  s.executable = []() -> std::optional<std::filesystem::path> {
    std::error_code ec;
    // Linux appends " (deleted)" to this link once the running file has been unlinked, so a
    // launcher replaced by an upgrade no longer equals the packaged path in helper_available.
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return path;
  };
  s.isolated_profile = [] { return !qz_stream::configdir::profile_root().is_none(); };
  s.config_dir = [] { return qz_stream::configdir::dir(); };
  return s;
}

RealUser real_user(const System& system) {
  const auto [real, effective] = system.ids();
  // Uids below 1000, root among them, and processes whose real and effective ids differ get no
  // name lookup and end in the refusal below.
  const auto name = real >= 1000 && real == effective ? system.login_name(real) : std::nullopt;
  if (!name || name->empty() || !qz_base::utf8::is_valid(*name)) {
    refuse("Remote sign-in setup requires an ordinary desktop user.");
  }
  return RealUser{real, *name};
}

bool trusted_root_file(const System& system, const std::filesystem::path& path) {
  if (!path.is_absolute()) return false;
  // root_path reports an untrusted file by throwing; here that becomes a plain false, so callers
  // can combine it with other conditions.
  try {
    system.root_path(path);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<std::string> systemctl_states(std::string_view report, std::string_view property) {
  // The equals sign belongs to the prefix, so asking for Active does not match a line
  // ActiveState=active. The first matching line wins, and "ActiveSession=" yields an empty string,
  // which differs from a property that is absent.
  const std::string prefix = std::string(property) + "=";
  while (!report.empty()) {
    const auto end = report.find('\n');
    std::string_view line = report.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, prefix.size()) == prefix) return std::string(line.substr(prefix.size()));
    if (end == std::string_view::npos) break;
    report.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::filesystem::path state_path(const System& system) {
  // Checked before the directory is asked for, so an isolated profile neither reads nor writes
  // this setting.
  if (system.isolated_profile()) refuse("Remote sign-in settings are unavailable in an isolated profile.");
  const auto dir = system.config_dir();
  if (!dir) refuse("Could not find private Quenzel settings.");
  return *dir / kStateFile;
}

Preference preference(const System& system) {
  const auto path = state_path(system);
  struct stat st {};
  // lstat judges a link itself, which then fails the regular-file test. The mask refuses any
  // access for group or others: 0600 passes, 0640 leaves 040 and does not.
  if (::lstat(path.c_str(), &st) == 0) {
    const RealUser user = real_user(system);
    if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != user.uid) {
      refuse("The saved remote sign-in setting is unsafe.");
    }
  } else if (errno == ENOENT) {
    return Preference::None;
  }
  Fd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // The file may vanish between the lstat and the open; that still means that nothing was saved.
  if (f.fd < 0 && errno == ENOENT) return Preference::None;
  if (f.fd < 0) refuse("Could not read the remote sign-in setting.");
  std::string text(64, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(f.fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) refuse("Could not read the remote sign-in setting.");
    if (n == 0) break;
    got += std::size_t(n);
  }
  text.resize(got);
  const std::string_view value = qz_base::utf8::trim(text);
  if (value == "disabled") return Preference::Disabled;
  if (value == "attempted") return Preference::Attempted;
  // Unknown or empty content is an error rather than None, so a damaged file is not mistaken for a
  // fresh setup.
  refuse("The saved remote sign-in setting is invalid.");
}

// Replaces the setting in one step: the text goes to a temporary file, is flushed, and is renamed
// over the old one, so a reader sees either the old value or the new one whole.
void save_preference(const System& system, Preference value) {
  static std::atomic<std::uint64_t> counter{0};
  const auto path = state_path(system);
  const auto dir = path.parent_path();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) refuse("Private settings directory is unavailable.");
  const RealUser user = real_user(system);
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != user.uid) {
    refuse("Private settings directory is unsafe.");
  }
  // None is represented by the absence of the file, so there is no text to write for it.
  if (value == Preference::None) refuse("Cannot save a fresh setup state.");
  const std::string content = value == Preference::Disabled ? "disabled\n" : "attempted\n";
  // The name lies in the same directory because rename cannot cross file systems. The pid
  // separates processes and the counter separates calls within one, as in
  // .linux-session-setup-state.4242.0.
  const auto temp = dir / fmt::format(".{}.{}.{}", kStateFile, ::getpid(), counter.fetch_add(1));
  {
    // O_EXCL refuses a name that already exists, so a leftover file or a planted link is never
    // written through.
    Fd f(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (f.fd < 0) refuse("Could not save the remote sign-in setting.");
    std::size_t put = 0;
    bool ok = true;
    while (ok && put < content.size()) {
      const ssize_t n = ::write(f.fd, content.data() + put, content.size() - put);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) put += std::size_t(n);
    }
    // The data is flushed before the rename; in the other order a crash could leave the final name
    // on an empty file.
    ok = ok && ::fsync(f.fd) == 0;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
      ::unlink(temp.c_str());
      refuse("Could not save the remote sign-in setting.");
    }
  }
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Flushing the directory makes the rename itself durable. A failure here is reported although
  // the new value is already in place.
  if (d.fd < 0 || ::fsync(d.fd) != 0) refuse("Could not finish saving the remote sign-in setting.");
}

// Runs a program to its end and returns its wait status with the start of its standard output; the
// caller judges both. Spawn trouble, a lost child and the time limit are thrown, and the latter
// two kill the child first.
Output bounded_output(const System& system, const std::filesystem::path& program,
                      const std::vector<std::string>& args) {
  if (!executable_root_file(system, program)) refuse("The Linux service probe executable is unavailable or untrusted.");
  int pipe_fds[2];
  // Close-on-exec keeps both ends out of other children. The copy that dup2 makes on standard
  // output does not carry the flag, so the probe still has its pipe.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    refuse(fmt::format("Could not start the Linux service probe: {}", std::strerror(errno)));
  }
  Fd read_end(pipe_fds[0]);
  pid_t pid = -1;
  {
    // This scope closes the parent's write end right after the spawn. Left open, it would keep the
    // pipe alive and the reader would never see its end.
    Fd write_end(pipe_fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.fd, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    std::string argv0 = program.string();
    argv.push_back(argv0.data());
    // posix_spawn wants mutable strings, so the arguments are copied. The pointers in argv refer
    // into this vector, which must not change or go away before the spawn.
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string path_env = "PATH=/usr/bin:/bin";
    // The probe gets PATH and nothing else, so the launcher's locale, pager or loader variables
    // cannot alter its report.
    char* envp[] = {path_env.data(), nullptr};
    const int rc = ::posix_spawn(&pid, argv0.c_str(), &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number, so the message is built from rc and not from errno.
    if (rc != 0) refuse(fmt::format("Could not start the Linux service probe: {}", std::strerror(rc)));
  }
  ::fcntl(read_end.fd, F_SETFL, O_NONBLOCK);
  Output out;
  bool open_pipe = true;
  // Empties the pipe without blocking. Bytes past the kept limit are read and dropped, since a
  // child facing a full pipe would stall until the deadline.
  auto drain = [&] {
    char buffer[1024];
    for (;;) {
      const ssize_t n = ::read(read_end.fd, buffer, sizeof buffer);
      if (n > 0) {
        // With 4000 bytes kept and 1024 just read, room is 97 and the text stops at 4097; from
        // then on room is 0.
        const std::size_t room = kOutputKept - std::min(kOutputKept, out.text.size());
        out.text.append(buffer, std::min<std::size_t>(room, std::size_t(n)));
        continue;
      }
      // A read of 0 means that the writers have closed. An error such as EAGAIN leaves open_pipe
      // set, and the outer loop polls again.
      if (n == 0) open_pipe = false;
      return;
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + system.probe_limit;
  for (;;) {
    // Wait up to 10 ms for output, then look at the child.
    struct pollfd p {read_end.fd, POLLIN, 0};
    if (open_pipe) {
      ::poll(&p, 1, 10);
      drain();
    } else {
      ::poll(nullptr, 0, 10);
    }
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      // The child may exit with output still in the pipe, so what is left is collected before
      // returning.
      while (open_pipe) {
        struct pollfd q {read_end.fd, POLLIN, 0};
        // A grandchild that keeps the pipe open must not hold the probe past its limit.
        if (::poll(&q, 1, 10) <= 0 && std::chrono::steady_clock::now() >= deadline) break;
        drain();
      }
      out.wait_status = status;
      return out;
    }
    if (done < 0 && errno != EINTR) {
      // Saved first, because the system calls in kill_and_reap may overwrite errno.
      const int err = errno;
      kill_and_reap(pid);
      refuse(fmt::format("Could not read the Linux service probe: {}", std::strerror(err)));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill_and_reap(pid);
      refuse("The Linux service probe timed out.");
    }
  }
}

// The order of the questions decides the answer: nothing installed, then trust in both files, then
// this user, then the enrollment's contents and owner, and last the unit's state.
Status service_status(const System& system) {
  const auto enrollment = system.at(kEnrollment);
  const auto unit = system.at(kUnit);
  struct stat st {};
  // Only ENOENT counts as absent. A path that cannot be examined, for instance for lack of
  // permission, counts as present, so the result is not NotInstalled.
  const bool has_enrollment = ::lstat(enrollment.c_str(), &st) == 0 || errno != ENOENT;
  const bool has_unit = ::lstat(unit.c_str(), &st) == 0 || errno != ENOENT;
  if (!has_enrollment && !has_unit) return Status::NotInstalled;
  if (!trusted_root_file(system, enrollment) || !trusted_root_file(system, unit)) return Status::Unavailable;
  RealUser user;
  try {
    user = real_user(system);
  } catch (const std::exception&) {
    return Status::Unavailable;
  }
  const auto raw = read_small(enrollment);
  if (!raw) return Status::Unavailable;

  // A failed probe leaves both states empty instead of returning at once, so an enrollment of
  // another user is still reported as OtherUser when systemctl gives no answer.
  std::optional<std::string> unit_state, active_state;
  try {
    const Output out = bounded_output(
        system, system.at(kSystemctl),
        {"show", "quenzel-session.service", "-p", "UnitFileState", "-p", "ActiveState", "--no-pager"});
    if (WIFEXITED(out.wait_status) && WEXITSTATUS(out.wait_status) == 0 && out.text.size() <= 256 &&
        qz_base::utf8::is_valid(out.text)) {
      unit_state = systemctl_states(out.text, "UnitFileState");
      active_state = systemctl_states(out.text, "ActiveState");
      // Both states are kept or neither, which is why testing unit_state alone below also covers
      // reading active_state.
      if (!unit_state || !active_state) unit_state.reset(), active_state.reset();
    }
  } catch (const std::exception&) {
  }

  SessionEnrollment record;
  try {
    record = qz_base::json::decode<SessionEnrollment>(std::string_view(*raw));
  } catch (const std::exception&) {
    return Status::Unavailable;
  }
  const std::size_t members = std::size_t(record.user.has_value()) + record.seat.has_value() +
                              record.executable.has_value() + record.persistent_group_validation.has_value();
  // Three members are required, or four with the group validation. Without a seat but with the
  // validation the count is 3 against 4, so the optional member cannot stand in for a required
  // one.
  if (members != 3u + record.persistent_group_validation.has_value() || !is_string(record.seat, "seat0") ||
      !is_string(record.executable, kServiceHost)) {
    return Status::Unavailable;
  }
  if (!is_string(record.user, user.name)) return Status::OtherUser;
  if (!unit_state) return Status::Unavailable;
  // Either sign is enough: a unit that is disabled but still active is Owned. Disabled needs both
  // inactive and disabled, so a failed unit that is not enabled falls through to Unavailable.
  if (*unit_state == "enabled" || *active_state == "active") return Status::Owned;
  if (*active_state == "inactive" && *unit_state == "disabled") return Status::Disabled;
  return Status::Unavailable;
}

// Returns normally only when setup can be offered; each obstacle is thrown with its own text for
// the user.
void helper_available(const System& system) {
  if (system.isolated_profile()) refuse("Remote sign-in setup is unavailable in an isolated profile.");
  const auto exe = system.executable();
  // The running program must be the installed launcher itself; a copy started from another
  // directory is refused even when the package is present.
  if (!exe || *exe != system.at(kLauncher)) refuse("Install and open the packaged Quenzel app to set up remote sign-in.");
  if (!executable_root_file(system, system.at(kHelper))) {
    refuse("The protected setup helper is missing or untrusted. Reinstall Quenzel.");
  }
  if (!executable_root_file(system, system.at(kPkexec))) refuse("Administrator approval is unavailable on this desktop.");
}

std::string loginctl(const System& system, const std::vector<std::string>& args) {
  Output out;
  try {
    out = bounded_output(system, system.at(kLoginctl), args);
  } catch (const std::exception&) {
    refuse("Could not check the active Linux desktop session.");
  }
  // An output of 4097 bytes means that the report was longer than accepted and may be cut, so it
  // is not searched for properties.
  if (!WIFEXITED(out.wait_status) || WEXITSTATUS(out.wait_status) != 0 || out.text.size() > 4096) {
    refuse("Could not check the active Linux desktop session.");
  }
  if (!qz_base::utf8::is_valid(out.text)) refuse("The Linux desktop session report is invalid.");
  return out.text;
}

// Asks the seat for its active session first, then that session for its properties, and accepts
// only a local one that belongs to the calling user.
void supported_desktop(const System& system) {
  const RealUser user = real_user(system);
  const std::string seat = loginctl(system, {"show-seat", "seat0", "-p", "ActiveSession"});
  const std::string session(qz_base::utf8::trim(systemctl_states(seat, "ActiveSession").value_or("")));
  bool id_ok = !session.empty();
  // The id becomes an argument of the next command, so it is limited to ASCII letters, digits,
  // hyphen and underscore. A seat without an active session gives an empty id and is refused.
  for (char c : session) {
    id_ok = id_ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
  }
  if (!id_ok) refuse("Remote sign-in requires the active seat0 desktop.");
  static constexpr std::string_view kKeys[] = {"Active", "Class", "Type", "Remote", "Name", "User", "Seat", "Service"};
  std::vector<std::string> args = {"show-session", session};
  for (auto key : kKeys) args.insert(args.end(), {"-p", std::string(key)});
  const std::string report = loginctl(system, args);
  // A property missing from the report compares unequal to every wanted value, so it fails the
  // test like a wrong one.
  auto is = [&](std::string_view key, std::string_view want) { return systemctl_states(report, key) == want; };
  const auto service = systemctl_states(report, "Service");
  if (!is("Active", "yes") || !is("Class", "user") || !is("Type", "x11") || !is("Remote", "no") ||
      !is("Seat", "seat0") || !is("Name", user.name) || !is("User", std::to_string(user.uid)) || !service ||
      service->rfind("gdm-", 0) != 0) {
    refuse("Remote sign-in currently requires your active GDM X11 seat0 session.");
  }
}

qz_stream::team_host::ManagedHostChild launch(const System& system, bool enable) {
  helper_available(system);
  // Only enabling depends on the desktop, so the service can still be turned off from a session
  // that could not turn it on.
  if (enable) supported_desktop(system);
  const std::string pkexec = system.at(kPkexec).string();
  std::string helper = system.at(kHelper).string();
  std::string flag = enable ? "--enable" : "--disable";
  std::string argv0 = pkexec;
  char* argv[] = {argv0.data(), helper.data(), flag.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // Unlike the probes, pkexec inherits the launcher's environment.
  const int rc = ::posix_spawn(&pid, pkexec.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) refuse(fmt::format("Could not request administrator approval: {}", std::strerror(rc)));
  // The child is still running at this point. A successful spawn says nothing about whether the
  // administrator approved; that shows only in how the child ends.
  return qz_stream::team_host::ManagedHostChild(pid);
}

}  // namespace qz_launcher::unattended_setup_linux
