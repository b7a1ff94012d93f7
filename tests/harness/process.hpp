// Child processes of a test: started by the test, ended by their own pid only.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bounded_wait.hpp"

extern char** environ;

namespace qz_test {

// How long a test gives a program it started to end: a whole run (a retry window of 30 s among
// them), not one event, so twice the bound of one wait.
inline constexpr std::chrono::seconds kExitBound = 2 * qz_base::kWaitBound;

// Reads `fd` (a pipe from a child, say) into `out` until its end, waiting at most `bound` in all:
// false when the end has not come by then (`out` keeps what was read).
inline bool read_to_end_within(int fd, std::string& out, std::chrono::seconds bound) {
  char buf[4096];
  const auto give_up = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    pollfd readable{fd, POLLIN, 0};
    const int ready = left.count() > 0 ? ::poll(&readable, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// The same for a test that expects the end: what was read, or WaitExpired naming `what` and the
// last of what came.
inline std::string read_to_end_bounded(int fd, std::string_view what, std::chrono::seconds bound = qz_base::kWaitBound) {
  std::string out;
  if (read_to_end_within(fd, out, bound)) return out;
  const std::size_t keep = 200;
  throw qz_base::WaitExpired(what,
                             fmt::format("{} bytes and no end{}{}", out.size(), out.empty() ? "" : ", the last: ",
                                         out.size() > keep ? out.substr(out.size() - keep) : out),
                             bound);
}

// How the harness sends a signal: ::kill, unless a test of the harness itself puts a recorder
// here to see which pids a helper would have signalled.
inline int (*send_signal)(pid_t, int) = ::kill;

// Sends `sig` to child `pid`; false when there is none to send it to. A pid of 0 or below is
// what a reaped or never-started child leaves behind, and to kill it names the caller's whole
// process group (0) or every process the caller may signal (-1; as root, the whole machine).
inline bool signal_child(pid_t pid, int sig) {
  if (pid <= 0) return false;
  return send_signal(pid, sig) == 0;
}

// Reaps child `pid` once it has ended, waiting at most `bound` for that: its wait status, or
// none while it still runs after the bound (it is then not reaped). A pid of 0 or below is
// refused: waitpid would take any child of ours (or of our group), not the one meant.
inline std::optional<int> reap_within(pid_t pid, std::chrono::seconds bound) {
  if (pid <= 0) throw std::invalid_argument(fmt::format("no child to reap (pid {})", static_cast<int>(pid)));
  int status = 0;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd ready{fd, POLLIN, 0};
    const auto ms = static_cast<int>(std::chrono::milliseconds(bound).count());
    int n = 0;
    while ((n = ::poll(&ready, 1, ms)) < 0 && errno == EINTR) {
    }
    ::close(fd);
    if (n == 0) return std::nullopt;
  }
  // Ended (or not to be watched: then this waits as before, which only a pid already reaped
  // elsewhere reaches, and that returns at once).
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Reaps child `pid`, which the test expects to end by itself: its wait status. Still running
// after `bound`, it is killed and reaped, and the test fails with WaitExpired naming `what`.
inline int reap_bounded(pid_t pid, std::string_view what, std::chrono::seconds bound = kExitBound) {
  if (auto status = reap_within(pid, bound)) return *status;
  signal_child(pid, SIGKILL);
  reap_within(pid, bound);
  throw qz_base::WaitExpired(what, fmt::format("process {} still running", static_cast<int>(pid)), bound);
}

// Reaps child `pid` after `signal`, sending SIGKILL when it has not ended within `bound`: for a
// destructor, which must end the child whatever it does and may not throw. No child (a pid of 0
// or below) is a quiet 0.
inline int end_child(pid_t pid, int signal, std::chrono::seconds bound = qz_base::kWaitBound) {
  if (pid <= 0) return 0;
  signal_child(pid, signal);
  if (auto status = reap_within(pid, bound)) return *status;
  std::fprintf(stderr, "process %d did not end within %lld s of signal %d: killed\n", static_cast<int>(pid),
               static_cast<long long>(bound.count()), signal);
  signal_child(pid, SIGKILL);
  return reap_within(pid, bound).value_or(0);
}

// In a forked child, before exec (async-signal-safe calls only): gives the child our descriptor
// `from` of each pair as its number `to`, whatever numbers ours happen to have. A plain dup2 in
// turn goes wrong when one of ours already is the number of an earlier target (placing that
// target closes it first), or is its own target (dup2 then does nothing and the descriptor keeps
// its close-on-exec flag, so the program finds it closed). So each is first copied above every
// target, close-on-exec, and placed from there. False when a copy could not be made.
inline bool place_fds(std::span<const std::pair<int, int>> pairs) {
  int above = 0;
  for (const auto& [from, to] : pairs) above = std::max(above, to + 1);
  int copies[16];
  std::size_t n = 0;
  for (const auto& [from, to] : pairs) {
    if (n == std::size(copies)) return false;
    copies[n] = ::fcntl(from, F_DUPFD_CLOEXEC, above);
    if (copies[n++] < 0) return false;
  }
  n = 0;
  for (const auto& [from, to] : pairs) {
    if (::dup2(copies[n++], to) < 0) return false;
  }
  return true;
}
inline bool place_fds(std::initializer_list<std::pair<int, int>> pairs) {
  return place_fds(std::span<const std::pair<int, int>>(pairs.begin(), pairs.size()));
}

// The first of `names` found on PATH, or none.
inline std::optional<std::filesystem::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// One spawned child. The destructor sends SIGTERM to that pid and reaps it.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)), command_(std::move(other.command_)) {}
  Child& operator=(Child&& other) noexcept {
    if (this != &other) {
      stop();
      pid_ = std::exchange(other.pid_, -1);
      command_ = std::move(other.command_);
    }
    return *this;
  }
  ~Child() { stop(); }

  // `env` entries replace or add variables of this process's environment; `keep_fds` maps a
  // descriptor of ours to the number it gets in the child. Standard output and error go to
  // `log` when given, else stay ours.
  static Child spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                     const std::vector<std::pair<int, int>>& keep_fds = {},
                     const std::optional<std::filesystem::path>& log = std::nullopt) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      auto eq = entry.find('=');
      if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : env) merged[k] = v;
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& s : args) argp.push_back(s.data());
    argp.push_back(nullptr);

    // fork and exec rather than posix_spawn: the child asks for SIGTERM when this thread dies,
    // so a test that crashes leaves no server behind. Only async-signal-safe calls after fork.
    int log_fd = -1;
    if (log) log_fd = ::open(log->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork for " + argv[0]);
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      if (!place_fds(keep_fds)) ::_exit(127);
      if (log_fd >= 0) {
        ::dup2(log_fd, 1);
        ::dup2(log_fd, 2);
      }
      ::execvpe(argp[0], argp.data(), envp.data());
      ::_exit(127);
    }
    if (log_fd >= 0) ::close(log_fd);
    Child child;
    child.pid_ = pid;
    for (const auto& a : argv) child.command_ += (child.command_.empty() ? "" : " ") + a;
    if (child.command_.size() > 160) child.command_ = child.command_.substr(0, 160) + "…";
    return child;
  }

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

  // True when the child has already ended (it is then reaped).
  bool exited() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    return false;
  }

  // Waits for the child to end by itself; returns its exit code (-1 when a signal ended it).
  // The pid is forgotten once reaped, so nothing is ever sent to a number the system reused.
  // WaitExpired when it runs on past kExitBound.
  int wait() {
    if (pid_ <= 0) return -1;
    const auto status = reap_within(pid_, kExitBound);
    if (!status) {
      throw qz_base::WaitExpired(fmt::format("process {} ({}) to end", pid_, command_), "it still running", kExitBound);
    }
    pid_ = -1;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }

  // Nothing once the child has been reaped (or never started).
  void signal(int sig) { signal_child(pid_, sig); }

  void stop() {
    if (pid_ <= 0) return;
    (void)end_child(pid_, SIGTERM);
    pid_ = -1;
  }

  // The command line it was started with, as failures name it.
  const std::string& command() const { return command_; }

 private:
  pid_t pid_ = -1;
  std::string command_;
};

// A private temporary directory, removed with its contents when it goes.
class TempDir {
 public:
  // Below `base`, or below the temporary folder when that is empty.
  explicit TempDir(const std::string& prefix = "qz-test", const std::filesystem::path& base = {}) {
    const auto parent = base.empty() ? std::filesystem::temp_directory_path() : base;
    std::string templ = (parent / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// This process's threads whose names start with `prefix`, as the kernel still lists them ("name
// (tid)"): a thread is listed until it has wholly ended, its runtime's own teardown included.
inline std::vector<std::string> threads_named(std::string_view prefix) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    if (std::getline(in, name) && name.starts_with(prefix)) found.push_back(name + " (" + task.path().filename().string() + ")");
  }
  return found;
}

// Waits at most `bound` for this process to be down to the calling thread; "" then, else the
// threads still running. A fork beside a thread that is starting or ending can give the child a
// lock that thread held, which the child then waits on for ever (the address sanitizer's thread
// registry among them), so a test that forks after its own threads waits for them first.
inline std::string wait_for_one_thread(std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto left = threads_named("");
    if (left.size() <= 1) return "";
    if (std::chrono::steady_clock::now() >= until) {
      std::string names;
      for (const auto& n : left) names += (names.empty() ? "" : ", ") + n;
      return "threads still running before the fork: " + names;
    }
    ::poll(nullptr, 0, 10);
  }
}

// Runs `body` in a forked child and gives the text it returned, or what it threw: for work that
// must not touch the test process (another user id, a mount namespace of its own).
inline std::string in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string result;
    try {
      result = body();
    } catch (const std::exception& e) {
      result = e.what();
    }
    (void)!::write(fds[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  if (!read_to_end_within(fds[0], out, qz_base::kWaitBound)) {
    out = fmt::format("the child did not finish within {} s", qz_base::kWaitBound.count());
  }
  ::close(fds[0]);
  // It has written its result and is on its way out, or is ended here.
  (void)end_child(pid, SIGKILL);
  return out;
}

// The same as user and group `uid` (root only); "cannot change user" when the switch fails.
inline std::string as_user(uid_t uid, const std::function<std::string()>& body) {
  return in_child([&] {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
      return std::string("cannot change user");
    }
    return body();
  });
}

}  // namespace qz_test
