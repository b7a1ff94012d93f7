#include "stream/hostlock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/utf8.hpp"
#include "stream/account.hpp"
#include "stream/managed/policy.hpp"

namespace qz_stream::hostlock {

namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::filesystem::path(v);
}

std::atomic<bool> g_held{false};

// A lock is a handful of digits; anything longer is not one.
constexpr std::size_t kMaxLockBytes = 32;

struct LockRead {
  std::string text;
  struct stat st {};
};

// The bytes of a small file of this user and the identity of the file they came from, or none
// when it is missing, a link, not a regular file of this user, or longer than `max_bytes`.
std::optional<LockRead> read_small(const std::filesystem::path& path, std::size_t max_bytes) {
  qz_base::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  LockRead out;
  if (::fstat(fd.get(), &out.st) != 0 || !S_ISREG(out.st.st_mode) || out.st.st_uid != ::geteuid() ||
      static_cast<std::uint64_t>(out.st.st_size) > max_bytes) {
    return std::nullopt;
  }
  std::string buf(max_bytes + 1, '\0');
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd.get(), buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_bytes) return std::nullopt;
  buf.resize(got);
  out.text = std::move(buf);
  return out;
}

// Removes `path` while it still names the file `read` came from.
void unlink_if_same(const std::filesystem::path& path, const struct stat& read) {
  struct stat now {};
  if (::lstat(path.c_str(), &now) == 0 && now.st_dev == read.st_dev && now.st_ino == read.st_ino) {
    ::unlink(path.c_str());
  }
}

// The session file this process published, for its removal at any ending.
std::mutex g_session_mutex;
std::optional<std::filesystem::path> g_session_path;
dev_t g_session_dev = 0;
ino_t g_session_ino = 0;

// The port of a name "session-{port}.json", or none.
std::optional<std::uint16_t> session_port(std::string_view name) {
  constexpr std::string_view kPrefix = "session-";
  constexpr std::string_view kSuffix = ".json";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  const std::string_view digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  if (digits.empty() || digits.size() > 5 || digits.front() == '0') return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The `"pid": N` line of a session file's text, or none.
std::optional<std::int32_t> session_pid(std::string_view text) {
  constexpr std::string_view kKey = "\n  \"pid\": ";
  const auto at = text.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + kKey.size());
  const auto line_end = rest.find('\n');
  if (line_end == std::string_view::npos) return std::nullopt;
  rest = rest.substr(0, line_end);
  std::int32_t pid = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
  if (ec != std::errc() || end != rest.data() + rest.size() || pid <= 0) return std::nullopt;
  return pid;
}

// The lock's bytes and the identity of the file they came from, or none when it is missing, a
// link, not a regular file of this user, or longer than any process id.
std::optional<LockRead> read_lock(const std::filesystem::path& path) { return read_small(path, kMaxLockBytes); }

// /proc's record of when `pid` started, in seconds since the epoch, or none.
std::optional<long long> process_start_seconds(std::int32_t pid) {
  std::ifstream stat_file(fmt::format("/proc/{}/stat", pid));
  std::string line((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses: the fields start after the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(line).substr(close + 1);
  // Field 22 (start time in clock ticks since boot) is the 20th after the name.
  unsigned long long ticks = 0;
  for (int field = 3; field <= 22; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const auto end = rest.find(' ');
    const std::string_view word = rest.substr(0, end);
    if (word.empty()) return std::nullopt;
    if (field == 22) {
      const auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), ticks);
      if (ec != std::errc() || p != word.data() + word.size()) return std::nullopt;
    }
    rest.remove_prefix(word.size());
  }
  std::ifstream boot("/proc/stat");
  std::string key;
  long long btime = -1;
  while (boot >> key) {
    if (key == "btime") {
      boot >> btime;
      break;
    }
    boot.ignore(1 << 20, '\n');
  }
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (btime < 0 || hz <= 0) return std::nullopt;
  return btime + static_cast<long long>(ticks / static_cast<unsigned long long>(hz));
}

// The state letter and the effective user of process `pid` from /proc/<pid>/status, which
// anyone may read (unlike the owner of /proc/<pid> itself, which shows root for a process that
// is not dumpable); none when there is no such process.
struct ProcessStatus {
  char state = '?';
  std::optional<uid_t> effective_user;
};
std::optional<ProcessStatus> process_status(std::int32_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  if (!in) return std::nullopt;
  ProcessStatus out;
  bool any = false;
  for (std::string line; std::getline(in, line);) {
    any = true;
    if (line.starts_with("State:")) {
      const auto at = line.find_first_not_of(" \t", 6);
      if (at != std::string::npos) out.state = line[at];
    } else if (line.starts_with("Uid:")) {
      // Real, effective, saved and file-system user.
      std::istringstream fields(line.substr(4));
      unsigned long real = 0, effective = 0;
      if (fields >> real >> effective) out.effective_user = static_cast<uid_t>(effective);
    }
  }
  if (!any) return std::nullopt;
  return out;
}

}  // namespace

ProcessCheck check_process(std::int32_t pid) {
  if (pid <= 0) return ProcessCheck::Gone;
  const auto status = process_status(pid);
  // An ended process its parent has not reaped yet is gone as well.
  if (!status || status->state == 'Z' || status->state == 'X') return ProcessCheck::Gone;
  // A process of another user is never this user's host, whatever its program.
  if (!status->effective_user || *status->effective_user != ::geteuid()) return ProcessCheck::NotAHost;
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec).string();
  if (ec) {
    // Unreadable (not dumpable, or started under a wrapper that made it so), unless it ended
    // meanwhile.
    const auto again = process_status(pid);
    if (!again || again->state == 'Z' || again->state == 'X') return ProcessCheck::Gone;
    return ProcessCheck::CannotTell;
  }
  // A program file replaced while it runs (an update) still names the same process.
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  return std::filesystem::path(exe).filename() == "qz-host" ? ProcessCheck::Host : ProcessCheck::NotAHost;
}

bool may_be_host(std::int32_t pid) {
  const ProcessCheck check = check_process(pid);
  return check == ProcessCheck::Host || check == ProcessCheck::CannotTell;
}

namespace {

bool is_host_of_this_user(std::int32_t pid) { return check_process(pid) == ProcessCheck::Host; }

}  // namespace

std::optional<std::filesystem::path> ordinary_dir_for(const std::optional<std::filesystem::path>& xdg_data_home,
                                                      const std::optional<std::filesystem::path>& home) {
  if (xdg_data_home && xdg_data_home->is_absolute()) return *xdg_data_home / "quenzel";
  if (home && home->is_absolute()) return *home / ".local" / "share" / "quenzel";
  return std::nullopt;
}

std::optional<std::filesystem::path> session_dir_for(const configdir::ProfileRoot& root,
                                                     const std::optional<std::filesystem::path>& xdg_data_home,
                                                     const std::optional<std::filesystem::path>& home) {
  if (root.error() != nullptr) return std::nullopt;
  if (const auto* p = root.path()) return *p / "runtime";
  return ordinary_dir_for(xdg_data_home, home);
}

std::optional<std::filesystem::path> session_dir_from(const configdir::ProfileRoot& root) {
  return session_dir_for(root, env_path("XDG_DATA_HOME"), env_path("HOME"));
}

std::optional<std::filesystem::path> session_dir() {
  static const std::optional<std::filesystem::path> dir = session_dir_from(configdir::profile_root());
  return dir;
}

std::optional<std::filesystem::path> session_dir_name() {
  static const std::optional<std::filesystem::path> dir = ordinary_dir_for(env_path("XDG_DATA_HOME"), env_path("HOME"));
  return dir;
}

std::optional<std::filesystem::path> lock_path() {
  const auto dir = session_dir_name();
  if (!dir) return std::nullopt;
  return *dir / kCaptureLockName;
}

std::optional<std::int32_t> parse_lock_pid(std::string_view text) {
  if (!qz_base::utf8::is_valid(text)) return std::nullopt;
  std::string_view digits = qz_base::utf8::trim(text);
  // from_chars takes a '-' but not a '+'; "+-1" stays refused.
  if (digits.size() >= 2 && digits.front() == '+' && digits[1] != '-') digits.remove_prefix(1);
  std::int32_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return pid;
}

void publish_in(const std::filesystem::path& dir, std::string_view name, std::string_view text) {
  const auto path = dir / name;
  const auto tmp = dir / account::temporary_name(name);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw qz_base::IoError::last().context(fmt::format("create {}", tmp.string()));
  std::optional<qz_base::Error> failed;
  while (!failed && !text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = qz_base::IoError::last().context(fmt::format("write {}", tmp.string()));
    else text.remove_prefix(static_cast<std::size_t>(n));
  }
  // Readable by the user's other programs whatever the umask made of the private temporary.
  if (!failed && ::fchmod(fd, 0644) != 0) failed = qz_base::IoError::last().context(fmt::format("chmod {}", tmp.string()));
  if (!failed && ::fsync(fd) != 0) failed = qz_base::IoError::last().context(fmt::format("sync {}", tmp.string()));
  if (::close(fd) != 0 && !failed && errno != EINTR) {
    failed = qz_base::IoError::last().context(fmt::format("write {}", tmp.string()));
  }
  if (!failed && ::rename(tmp.c_str(), path.c_str()) != 0) {
    failed = qz_base::IoError::last().context(fmt::format("rename to {}", path.string()));
  }
  if (failed) {
    ::unlink(tmp.c_str());
    throw *failed;
  }
}

std::string session_file_name(std::uint16_t port) { return fmt::format("session-{}.json", port); }

void publish_session_file(const std::filesystem::path& dir, std::string_view name, std::string_view text) {
  const auto path = dir / name;
  std::lock_guard lock(g_session_mutex);
  publish_in(dir, name, text);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw qz_base::IoError::last().context(fmt::format("stat {}", path.string()));
  g_session_path = path;
  g_session_dev = st.st_dev;
  g_session_ino = st.st_ino;
}

void withdraw_session_file() noexcept {
  std::lock_guard lock(g_session_mutex);
  if (!g_session_path) return;
  struct stat written {};
  written.st_dev = g_session_dev;
  written.st_ino = g_session_ino;
  unlink_if_same(*g_session_path, written);
  g_session_path.reset();
}

std::vector<SessionFileEntry> live_session_files(const std::filesystem::path& dir) {
  std::vector<SessionFileEntry> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto port = session_port(it->path().filename().string());
    if (!port) continue;
    const auto read = read_small(it->path(), kMaxSessionFileBytes);
    if (!read) continue;
    const auto pid = session_pid(read->text);
    if (!pid) continue;
    if (*pid == static_cast<std::int32_t>(::getpid()) || may_be_host(*pid)) {
      out.push_back(SessionFileEntry{*port, *pid, it->path()});
      continue;
    }
    // Its host is gone: the file names nobody, or a process that is certainly no host of ours.
    unlink_if_same(it->path(), read->st);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.port < b.port; });
  return out;
}

void hold_in(const std::filesystem::path& dir, int pid) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw qz_base::Error(fmt::format("create {}: {}", dir.string(), ec.message()));
  publish_in(dir, kCaptureLockName, std::to_string(pid));
}

bool release_in(const std::filesystem::path& dir, int pid) {
  const auto path = dir / kCaptureLockName;
  const auto lock = read_lock(path);
  if (!lock) return false;
  // Another host's lock stays where it is.
  if (parse_lock_pid(lock->text) != pid) return false;
  return ::unlink(path.c_str()) == 0;
}

void hold() {
  const auto path = lock_path();
  if (!path) return;
  // The lock only tells the launcher and other hosts that this one serves; a host that cannot
  // write it serves all the same, and says so once rather than at every capture restart.
  static std::atomic<bool> said{false};
  std::string failure;
  try {
    hold_in(path->parent_path(), static_cast<int>(::getpid()));
    g_held = true;
    return;
  } catch (const qz_base::Error& e) {
    failure = e.chain();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!said.exchange(true)) {
    diagnostic_output::stderr_line(fmt::format("cannot write {} ({}); serving without it", path->string(), failure));
  }
}

void release() noexcept {
  if (!g_held.exchange(false)) return;
  try {
    if (const auto path = lock_path()) (void)release_in(path->parent_path(), static_cast<int>(::getpid()));
  } catch (...) {
  }
}

std::optional<std::int32_t> live_pid_at(const std::filesystem::path& path) {
  const auto lock = read_lock(path);
  if (!lock) return std::nullopt;
  const auto pid = parse_lock_pid(lock->text);
  if (!pid || *pid <= 0 || *pid == static_cast<std::int32_t>(::getpid())) return std::nullopt;
  if (may_be_host(*pid)) return pid;
  // Gone (or its number now names a program that can be read and is another, or another user's
  // process): remove the lock, unless a host has published a new one by rename since it was read.
  unlink_if_same(path, lock->st);
  return std::nullopt;
}

std::optional<std::int32_t> live_pid() {
  const auto path = lock_path();
  if (!path) return std::nullopt;
  return live_pid_at(*path);
}

bool is_lock_owner_host(std::int32_t pid, const std::filesystem::path& path) {
  if (!is_host_of_this_user(pid)) return false;
  struct stat lock {};
  if (::lstat(path.c_str(), &lock) != 0) return false;
  const auto started = process_start_seconds(pid);
  return started && *started <= static_cast<long long>(lock.st_mtim.tv_sec) + 1;
}

bool stop_expected_pid_at(const std::filesystem::path& path, std::int32_t pid, std::chrono::milliseconds timeout) {
  if (pid <= 0) return false;
  if (live_pid_at(path) != pid) return true;
  if (!is_lock_owner_host(pid, path)) return false;
  if (::kill(pid, SIGTERM) == 0) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (live_pid_at(path) != pid) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return live_pid_at(path) != pid;
}

bool stop_expected_pid(std::int32_t pid, std::chrono::milliseconds timeout) {
  const auto path = lock_path();
  if (!path) return pid > 0;
  return stop_expected_pid_at(*path, pid, timeout);
}

}  // namespace qz_stream::hostlock
