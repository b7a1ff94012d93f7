/*
 * Decides whether the attended service and its client may rely on each other, using file ownership
 * and modes, loginctl output, /proc and socket credentials. Checks::load_config produces a
 * TrustConfig; validate_local loads it afresh and compares, and ControlDirectory::open takes the
 * home and user id from it. A broken rule throws through refuse, while a failed system call mostly
 * throws IoError::last. ControlDirectory keeps its directory open and reaches the lock and the
 * socket relative to that descriptor. For a new socket the order is prepare_socket, then creating
 * it, then restrict_socket.
 */
#include "stream/trust.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "stream/child.hpp"

namespace qz_stream::linux_service_attended::trust {

namespace {

[[noreturn]] void refuse(const char* text) { throw qz_base::Error(text); }

// lstat reports a symbolic link itself and not its target, which lets the callers refuse links.
struct stat lstat_or_throw(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw qz_base::IoError::last();
  return st;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Passes ownership to the caller; the -1 left behind makes the destructor do nothing.
  int release() { return std::exchange(fd, -1); }
};

// A failed lookup and an unknown id both give nullopt. The strings in pw point into buf, so they
// are copied into the Account before buf goes away.
std::optional<Account> passwd_entry(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return Account{pw.pw_name ? pw.pw_name : "", pw.pw_dir ? pw.pw_dir : ""};
}

// Paths compared component by component ("/a//b/" equals "/a/b").
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Drops the root and empty components, so "/a//b/" gives {a, b}. Nothing is resolved on disk:
  // ".." stays a component, and links are not followed.
  auto parts = [](const std::filesystem::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p) {
      if (c.empty() || c == "/" ) continue;
      out.push_back(c.string());
    }
    return out;
  };
  // parts drops the root, so without the first test the relative "a/b" would equal "/a/b".
  return a.is_absolute() == b.is_absolute() && parts(a) == parts(b);
}

// Accepts 1 to 64 ASCII letters, digits, '-' and '_'. validate_local applies it to a session id
// before that id becomes an argument of the next query.
bool safe_id_text(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) {
      return false;
    }
  }
  return true;
}

}  // namespace

Checks::Checks(Places places, Runners runners) : places_(std::move(places)), runners_(std::move(runners)) {
  // Empty runners get the real lookup and the loginctl path. The path is read from places_,
  // because the parameter has already been moved from.
  if (!runners_.account) runners_.account = passwd_entry;
  if (runners_.query_program.empty()) runners_.query_program = places_.loginctl;
}

Checks Checks::system() { return Checks(Places{}, Runners{}); }

void Checks::root_path(const std::filesystem::path& path) const {
  if (!path.is_absolute()) refuse("nonabsolute protected path");
  std::filesystem::path at = "/";
  std::vector<std::filesystem::path> parts;
  for (const auto& c : path.relative_path()) {
    if (!c.empty()) parts.push_back(c);
  }
  // Walks from the top: for /usr/bin/loginctl it examines /usr, /usr/bin and then the file.
  // Parents count as much as the file, since whoever can write to a directory can replace what is
  // in it.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    at /= parts[i];
    const struct stat st = lstat_or_throw(at);
    // 022 is the write permission of group and others.
    if ((st.st_mode & 022) != 0 || st.st_uid != 0 || S_ISLNK(st.st_mode)) refuse("untrusted protected path");
    const bool last = i + 1 == parts.size();
    if (last ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) refuse("invalid protected path");
  }
}

TrustConfig Checks::load_config() const {
  root_path(places_.enrollment);
  Fd f{::open(places_.enrollment.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (f.fd < 0) throw qz_base::IoError::last();
  struct stat st {};
  // The rules are tested again on the open descriptor, because the path could have come to name
  // another file after root_path looked at it.
  if (::fstat(f.fd, &st) != 0) throw qz_base::IoError::last();
  if (!S_ISREG(st.st_mode) || (st.st_mode & 022) != 0 || st.st_uid != 0 || st.st_size > 4096) {
    refuse("untrusted enrollment");
  }
  // One byte more than the limit, so that a file that grew after fstat is noticed: got reaches
  // 4097 and the next test refuses it.
  std::string raw(4097, '\0');
  std::size_t got = 0;
  while (got < raw.size()) {
    const ssize_t n = ::read(f.fd, raw.data() + got, raw.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw qz_base::IoError::last();
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > 4096) refuse("enrollment too large");
  raw.resize(got);
  const auto e = qz_base::json::decode<Enrollment>(raw);
  if (e.seat != "seat0" || e.executable != "/usr/lib/quenzel/qz-host") refuse("unsupported enrollment");
  const uid_t euid = ::geteuid();
  // The real and effective ids must agree, so a process running under a set-uid change is refused.
  if (euid < 1000 || euid == 65534 || euid != ::getuid()) refuse("ordinary enrolled user required");
  const auto account = runners_.account(euid);
  if (!account) refuse("unknown enrolled user");
  // The enrollment holds a user name, not an id, so the id goes through the account lookup before
  // the two can be compared.
  if (!qz_base::utf8::is_valid(account->name) || account->name != e.user) refuse("service belongs to another user");
  const std::filesystem::path home(account->home);
  if (!qz_base::utf8::is_valid(account->home) || !home.is_absolute()) refuse("invalid enrolled home");
  // The home comes from the password database and not from the enrollment. The raw bytes go along
  // for the comparison in validate_local.
  return TrustConfig{home, std::move(raw), euid};
}

std::string Checks::properties(std::string_view kind, std::string_view name,
                               const std::vector<std::string>& keys) const {
  // The path checked is places_.loginctl; the program run is runners_.query_program, which the
  // constructor sets to the same path when it was left empty.
  root_path(places_.loginctl);
  std::vector<std::string> argv = {runners_.query_program.string(), fmt::format("show-{}", kind), std::string(name),
                                   "--no-pager"};
  for (const auto& k : keys) {
    argv.push_back("-p");
    argv.push_back(k);
  }
  child::Options o;
  o.in = child::Stream::null;
  o.out = child::Stream::pipe;
  o.err = child::Stream::null;
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "LC_ALL=C"};
  const auto c = child::spawn(argv, o);
  // Nonblocking, so that drain returns once the pipe is empty and the loop below gets back to its
  // deadline.
  Fd out{c.out};
  ::fcntl(out.fd, F_SETFL, ::fcntl(out.fd, F_GETFL) | O_NONBLOCK);
  std::string text;
  bool over = false;
  // Reads until nothing is waiting. Past the limit it goes on reading but keeps nothing, so the
  // child cannot hang on a full pipe: with 4000 bytes held, a further 200 set over and are
  // dropped.
  auto drain = [&] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(out.fd, buf, sizeof buf);
      if (n <= 0) return;
      if (text.size() + static_cast<std::size_t>(n) > 4096) over = true;
      if (!over) text.append(buf, static_cast<std::size_t>(n));
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int status = 0;
  // Each round empties the pipe before asking for the exit status; a child blocked on a full pipe
  // would never exit.
  for (;;) {
    drain();
    const pid_t done = ::waitpid(c.pid, &status, WNOHANG);
    if (done == c.pid) break;
    // The child is killed and waited for before the refusal leaves this method.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(c.pid, SIGKILL);
      (void)child::wait(c.pid);
      refuse("desktop query timed out");
    }
    // Wakes on output or after 10 ms, so an exit is noticed soon even when the child wrote
    // nothing.
    struct pollfd p {out.fd, POLLIN, 0};
    (void)::poll(&p, 1, 10);
  }
  // The child may have written between the last drain and its exit.
  drain();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || over) refuse("desktop query failed");
  if (!qz_base::utf8::is_valid(text)) throw qz_base::Error("desktop query output is not UTF-8");
  return text;
}

// Counts the matching lines instead of stopping at the first, so that a repeated key can be told
// from a single one.
std::optional<std::string> property(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  int count = 0;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The '=' must follow the key directly, so "Active" does not match "ActiveSession=2". A line
    // "key=" gives an empty string, which differs from an absent key.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      ++count;
      found = std::string(line.substr(key.size() + 1));
    } else if (line.size() == key.size() + 1 && line.substr(0, key.size()) == key && line.back() == '=') {
      ++count;
      found = std::string();
    }
    if (end == text.size()) break;
    at = end + 1;
  }
  if (count != 1) return std::nullopt;
  return found;
}

void Checks::validate_local(const TrustConfig& config) const {
  const TrustConfig now = load_config();
  // The raw bytes must be identical, so even a change of white space in the enrollment counts as a
  // change.
  if (now.uid != config.uid || !same_path(now.home, config.home) || now.raw != config.raw) {
    refuse("service enrollment changed");
  }
  const auto seat = properties("seat", "seat0", {"ActiveSession"});
  const auto active = property(seat, "ActiveSession");
  if (!active) refuse("no active seat0 session");
  // The first query names the session and the second describes it, so the id is checked in
  // between.
  if (!safe_id_text(*active)) refuse("invalid active session");
  const auto s = properties("session", *active,
                            {"User", "Active", "Remote", "Class", "Type", "Seat", "LockedHint", "Service"});
  // An absent or repeated property is nullopt, which equals no string, so it fails the test.
  auto is = [&](std::string_view key, std::string_view want) { return property(s, key) == std::string(want); };
  const auto service = property(s, "Service");
  // rfind from position 0 tests for a prefix: "gdm-password" passes, "xgdm-password" does not.
  const bool ok = is("User", std::to_string(config.uid)) && is("Active", "yes") && is("Remote", "no") &&
                  is("Class", "user") && is("Type", "x11") && is("Seat", "seat0") && is("LockedHint", "no") &&
                  service && service->size() >= 4 && service->rfind("gdm-", 0) == 0;
  if (!ok) refuse("enrolled unlocked GDM X11 desktop required");
}

void Checks::validate_service(pid_t pid, uid_t uid,
                              const std::function<std::optional<std::pair<pid_t, uid_t>>()>& peer_again) const {
  // Also refuses negative ids, before the number becomes part of a path.
  if (pid < 2) refuse("invalid service process");
  root_path(places_.service);
  // One open directory for every read, so that all of them are about the same process.
  Fd dir{::open((places_.proc / std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) throw qz_base::IoError::last();
  struct stat st {};
  if (::fstat(dir.fd, &st) != 0) throw qz_base::IoError::last();
  std::string exe(4096, '\0');
  // readlinkat adds no terminating null, so the returned length sets the string's size. Linux
  // appends " (deleted)" to the target once the running file was unlinked, and such a process
  // fails the path comparison below.
  const ssize_t n = ::readlinkat(dir.fd, "exe", exe.data(), exe.size());
  if (n < 0) throw qz_base::IoError::last();
  exe.resize(static_cast<std::size_t>(n));
  Fd cg{::openat(dir.fd, "cgroup", O_RDONLY | O_CLOEXEC)};
  if (cg.fd < 0) throw qz_base::IoError::last();
  std::string cgroup;
  char buf[4096];
  for (;;) {
    const ssize_t r = ::read(cg.fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw qz_base::IoError::last();
    // The size is tested before appending, so at most 65536 + 4096 bytes are collected.
    if (r == 0 || cgroup.size() > 65536) break;
    cgroup.append(buf, static_cast<std::size_t>(r));
  }
  bool in_unit = false;
  std::size_t at = 0;
  while (at < cgroup.size()) {
    std::size_t end = cgroup.find('\n', at);
    if (end == std::string::npos) end = cgroup.size();
    const std::string_view line(cgroup.data() + at, end - at);
    // A line reads "id:controllers:path". In "0::/system.slice/quenzel-session.service" the colons
    // are at 1 and 2, and the whole rest must equal the unit, so a group nested below it does not
    // match.
    const auto first = line.find(':');
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second != std::string_view::npos && line.substr(second + 1) == places_.service_unit) in_unit = true;
    at = end + 1;
  }
  if (st.st_uid != uid || !same_path(exe, places_.service) || !in_unit) {
    refuse("peer is not the installed session service");
  }
  if (peer_again) {
    const auto again = peer_again();
    if (!again || again->first != pid || again->second != uid) refuse("peer is not the installed session service");
  }
}

// SO_PEERCRED gives the credentials recorded when the connection was set up, not the present ones,
// hence the later checks on the process itself.
PeerCredentials peer(int socket_fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
    refuse("peer credentials unavailable");
  }
  return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

void no_acl(int fd) {
  for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
    // A null buffer of size 0 asks for the attribute's length only. A missing attribute and a file
    // system without support pass; other errors refuse, because the answer is then unknown.
    const ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
    if (size > 0) refuse("control ACL grants access");
    if (size == 0) continue;
    if (errno == ENODATA || errno == ENOTSUP) continue;
    refuse("cannot check control ACL");
  }
}

ControlDirectory ControlDirectory::open(const TrustConfig& config, bool create) {
  std::filesystem::path at = "/";
  for (const auto& c : config.home.relative_path()) {
    if (c.empty()) continue;
    at /= c;
    const struct stat st = lstat_or_throw(at);
    // Each parent may belong to root or to the enrolled user, so a root-owned /home above the
    // user's own directory passes.
    if (!S_ISDIR(st.st_mode) || (st.st_mode & 022) != 0 || (st.st_uid != 0 && st.st_uid != config.uid)) {
      refuse("untrusted enrolled home parent");
    }
  }
  const auto state = config.home / ".quenzel";
  // An existing directory is accepted here, and the owner and mode test below decides whether it
  // may be used.
  if (create && ::mkdir(state.c_str(), 0700) != 0 && errno != EEXIST) throw qz_base::IoError::last();
  const struct stat st = lstat_or_throw(state);
  // The whole mode is compared, so a set-gid directory (02700) is refused as well.
  if (st.st_mode != (S_IFDIR | 0700) || st.st_uid != config.uid) refuse("untrusted local state directory");
  const auto control = state / "service-control";
  if (create && ::mkdir(control.c_str(), 0700) != 0 && errno != EEXIST) throw qz_base::IoError::last();
  const int fd = ::open(control.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw qz_base::IoError::last();
  // The object owns fd before validate runs, so a refusal there still closes it.
  ControlDirectory dir(control, fd, config.uid);
  dir.validate();
  return dir;
}

ControlDirectory::ControlDirectory(ControlDirectory&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), uid_(other.uid_) {}

ControlDirectory::~ControlDirectory() {
  if (fd_ >= 0) ::close(fd_);
}

// Confirms that the path still names the open directory. Inode numbers are unique only within one
// device, so both numbers are compared.
void ControlDirectory::validate() const {
  const struct stat at_path = lstat_or_throw(path_);
  struct stat open_dir {};
  if (::fstat(fd_, &open_dir) != 0) throw qz_base::IoError::last();
  if (!S_ISDIR(at_path.st_mode) || at_path.st_dev != open_dir.st_dev || at_path.st_ino != open_dir.st_ino ||
      (at_path.st_mode & 07777) != 0700 || at_path.st_uid != uid_) {
    refuse("control directory replaced");
  }
  no_acl(fd_);
}

// The caller owns the returned descriptor and must keep it open, since closing it gives up the
// lock.
int ControlDirectory::lock() const {
  Fd f{::openat(fd_, "attended.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (f.fd < 0) refuse("cannot open attended lock");
  struct stat st {};
  // One link only: a hard link to some other file of the user would otherwise pass as the lock
  // file.
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || (st.st_mode & 07777) != 0600 ||
      st.st_uid != uid_) {
    refuse("untrusted attended lock");
  }
  no_acl(f.fd);
  if (::flock(f.fd, LOCK_EX | LOCK_NB) != 0) refuse("attended service already running");
  return f.release();
}

void ControlDirectory::validate_socket() const {
  validate();
  struct stat st {};
  if (::fstatat(fd_, "attended.sock", &st, AT_SYMLINK_NOFOLLOW) != 0) throw qz_base::IoError::last();
  if (st.st_mode != (S_IFSOCK | 0600) || st.st_uid != uid_) refuse("untrusted attended socket");
}

// Clears the name for a new socket, because bind fails on an existing one. An entry that is not
// the user's own 0600 socket makes validate_socket throw and stays in place.
void ControlDirectory::prepare_socket() const {
  validate();
  struct stat st {};
  if (::fstatat(fd_, "attended.sock", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    throw qz_base::IoError::last();
  }
  validate_socket();
  if (::unlinkat(fd_, "attended.sock", 0) != 0) refuse("cannot remove old attended socket");
}

// Needs the socket file to exist already. A new socket's mode depends on the umask, so it is set
// to 0600 and then checked.
void ControlDirectory::restrict_socket() const {
  validate();
  if (::fchmodat(fd_, "attended.sock", 0600, 0) != 0) throw qz_base::IoError::last();
  validate_socket();
}

}  // namespace qz_stream::linux_service_attended::trust
