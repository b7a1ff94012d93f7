// A qz-host started by a test: its standard output and error read line by line as they come,
// its exit status, and its end by its own pid only. It runs on loopback only: no STUN server, no
// port mapping, and a private data folder for its session file and identity (the run's own
// profile root is not passed on).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/harness/process.hpp"
#include "base/bounded_wait.hpp"
#include "base/thread.hpp"

namespace qz_test {

#ifndef QZ_HOST_BIN
#error "QZ_HOST_BIN names the qz-host program under test"
#endif

class HostProcess {
 public:
  // Starts qz-host (or `program`) with `args`; `env` is added to the loopback-only environment.
  // With `piped_stdin` its standard input is a pipe the test writes (write_stdin, close_stdin).
  HostProcess(const std::vector<std::string>& args, std::map<std::string, std::string> env = {},
              const std::string& program = QZ_HOST_BIN, bool piped_stdin = false) {
    env.try_emplace("QUENZEL_UPNP", "0");
    env.try_emplace("QUENZEL_STUN_SERVER", "none");
    env.try_emplace("HOME", home_.path().string());
    env.try_emplace("XDG_DATA_HOME", (home_.path() / "data").string());
    env.try_emplace("XDG_CONFIG_HOME", (home_.path() / "config").string());
    // A profile root named by the run's environment would take the program's runtime folder
    // (session files, identity, markers) there, shared by every program the run starts, instead
    // of under this home; a test that wants one names it.
    env.try_emplace("QUENZEL_PROFILE_DIR", "\x01unset");
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    int in[2] = {-1, -1};
    if (piped_stdin && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // QZ_TEST_HOST_WRAPPER (words split at spaces) runs the host under a debugger or a tracer.
    std::vector<std::string> argv;
    if (const char* w = std::getenv("QZ_TEST_HOST_WRAPPER")) {
      std::string words(w);
      std::size_t at = 0;
      while (at < words.size()) {
        const std::size_t sp = words.find(' ', at);
        const std::size_t end = sp == std::string::npos ? words.size() : sp;
        if (end > at) argv.push_back(words.substr(at, end - at));
        at = end + 1;
      }
    }
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string item(*e);
      const auto key = item.substr(0, item.find('='));
      if (!env.count(key)) env_text.push_back(item);
    }
    for (const auto& [k, v] : env) {
      if (v != "\x01unset") env_text.push_back(k + "=" + v);
    }
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env_text) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      if (piped_stdin) ::dup2(in[0], 0);
      ::execvpe(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (piped_stdin) {
      ::close(in[0]);
      stdin_fd_ = in[1];
    }
    readers_.emplace_back("qz-test-out", [this, fd = out[0]] { read_lines(fd, "O "); });
    readers_.emplace_back("qz-test-err", [this, fd = err[0]] { read_lines(fd, "E "); });
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;
  ~HostProcess() {
    close_stdin();
    if (pid_ > 0 && !status_) status_ = end_child(pid_, SIGKILL);
    // The pipes close with the program, unless a grandchild still holds them: then the readers
    // are told to give up, and the test fails with what kept them.
    {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, qz_base::kWaitBound, [this] { return ended_ == 2; })) {
        abandon_ = true;
        const std::string why = fmt::format(
            "waited {} s for the output of qz-host {} to end after it ended; saw {} of its 2 pipes still open (a "
            "process it started holds them), the last line: {}",
            qz_base::kWaitBound.count(), static_cast<int>(pid_), 2 - ended_,
            seen_.empty() ? std::string("none") : seen_.back());
        // A test fails with it; a benchmark, which has no test to fail, says it.
#ifdef ADD_FAILURE
        ADD_FAILURE() << why;
#else
        std::fprintf(stderr, "%s\n", why.c_str());
#endif
      }
    }
    for (auto& t : readers_) t.join();
  }

  // The first line not yet taken that starts with `prefix` ("O " standard output, "E " standard
  // error, then the text); lines before it are kept for later calls. None once both streams end;
  // WaitExpired when neither comes within the bound of one wait.
  std::optional<std::string> line(const std::string& prefix) {
    std::optional<std::string> found;
    std::unique_lock lock(mutex_);
    auto seen = [&] {
      return fmt::format("{} lines, the last: {}", seen_.size(), seen_.empty() ? std::string("none") : seen_.back());
    };
    qz_base::wait_bounded(cv_, lock, fmt::format("a line of qz-host starting \"{}\"", prefix),
                          [&] { return (found = take(prefix)) || ended_ == 2; }, seen);
    return found;
  }
  // The same, giving up (none) once `limit` has passed, for a program that may run on without
  // ever printing the line.
  std::optional<std::string> line_within(const std::string& prefix, std::chrono::seconds limit) {
    std::optional<std::string> found;
    std::unique_lock lock(mutex_);
    (void)cv_.wait_for(lock, limit, [&] { return (found = take(prefix)) || ended_ == 2; });
    return found;
  }
  // Whether a line printed so far contains `text`, waiting for it within the bound of one wait:
  // the program may have printed it before what the test saw of its work (a stream refused, a
  // path taken), while the reader threads have yet to take it out of the pipe. Taken or not,
  // every line counts.
  bool said(std::string_view text) {
    std::unique_lock lock(mutex_);
    const auto in_seen = [&] {
      return std::any_of(seen_.begin(), seen_.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
    };
    return cv_.wait_for(lock, qz_base::kWaitBound, [&] { return in_seen() || ended_ == 2; }) && in_seen();
  }
  // Takes every line not yet taken that starts with `prefix`, and says how many: a later line()
  // then waits for one printed after this call, as a test does that counts periodic lines from
  // an instant of its own.
  std::size_t skip(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    while (take(prefix)) ++n;
    return n;
  }
  // Everything printed so far.
  std::string all() {
    std::lock_guard lock(mutex_);
    std::string s;
    for (const auto& l : seen_) s += l + "\n";
    return s;
  }

  // Nothing once the program has been reaped: its pid may name another process by now.
  void signal(int sig) {
    if (!status_) signal_child(pid_, sig);
  }
  // A program that has already ended makes the write fail instead of ending the test program
  // with SIGPIPE, so that the test still reports what the program said.
  void write_stdin(const std::string& text) {
    sigset_t pipe_signal, before;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    std::size_t at = 0;
    while (stdin_fd_ >= 0 && at < text.size()) {
      const ssize_t n = ::write(stdin_fd_, text.data() + at, text.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EPIPE) {
        // The signal the write raised for this thread is taken here, while it is still blocked.
        const timespec none{0, 0};
        (void)::sigtimedwait(&pipe_signal, nullptr, &none);
      }
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  void close_stdin() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  // Waits for the exit and gives the status (128 + signal when killed); WaitExpired when the
  // program runs on past kExitBound.
  int wait() {
    if (auto status = wait_within(kExitBound)) return *status;
    throw qz_base::WaitExpired(fmt::format("qz-host {} to end", pid_), "it still running", kExitBound);
  }
  // The same, giving up (none, the program still running) once `limit` has passed, for a test
  // whose point is that the program ends soon.
  std::optional<int> wait_within(std::chrono::seconds limit) {
    if (status_) return *status_;
    const auto st = reap_within(pid_, limit);
    if (!st) return std::nullopt;
    status_ = WIFEXITED(*st) ? WEXITSTATUS(*st) : 128 + WTERMSIG(*st);
    // The exit can be reaped before the reader threads have taken the last lines out of the
    // pipes; a caller reading all() next must see everything the program printed. The bound only
    // covers a grandchild that keeps a pipe open after the program itself has gone.
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(30), [this] { return ended_ == 2; });
    return *status_;
  }
  pid_t pid() const { return pid_; }
  std::filesystem::path data_dir() const { return home_.path() / "data" / "quenzel"; }
  std::filesystem::path home() const { return home_.path(); }

 private:
  void read_lines(int fd, const std::string& tag) {
    std::string pending;
    char buf[4096];
    for (;;) {
      // A short poll, so that a destructor that gives up on a pipe a grandchild holds is heard.
      pollfd readable{fd, POLLIN, 0};
      const int ready = ::poll(&readable, 1, 100);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) {
        if (abandon_) break;
        continue;
      }
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t pos;
      while ((pos = pending.find('\n')) != std::string::npos) {
        push(tag + pending.substr(0, pos));
        pending.erase(0, pos + 1);
      }
    }
    if (!pending.empty()) push(tag + pending);
    ::close(fd);
    std::lock_guard lock(mutex_);
    ++ended_;
    cv_.notify_all();
  }
  // The first line not yet taken that starts with `prefix`, taken (the mutex is held).
  std::optional<std::string> take(const std::string& prefix) {
    for (auto it = lines_.begin(); it != lines_.end(); ++it) {
      if (it->rfind(prefix, 0) == 0) {
        std::string found = it->substr(prefix.size());
        lines_.erase(it);
        return found;
      }
    }
    return std::nullopt;
  }
  void push(std::string l) {
    std::lock_guard lock(mutex_);
    seen_.push_back(l);
    lines_.push_back(std::move(l));
    cv_.notify_all();
  }

  TempDir home_{"qz-host-test"};
  int stdin_fd_ = -1;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  std::vector<std::string> seen_;
  int ended_ = 0;
  std::atomic<bool> abandon_{false};  // the destructor stopped waiting for the pipes' end
  std::vector<qz_base::Thread> readers_;
};

}  // namespace qz_test
