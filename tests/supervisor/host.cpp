#include "tests/supervisor/host.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/thread.hpp"
#include "tests/supervisor/broker.hpp"
#include "tests/supervisor/installed.hpp"
#include "tests/supervisor/route.hpp"

namespace qz_test::host_mode {

namespace {

using namespace std::chrono_literals;
using route_mode::RootMessage;

volatile sig_atomic_t g_stop = 0;
void on_stop(int) { g_stop = 1; }

void say(const std::string& line) {
  std::printf("supervisor: %s\n", line.c_str());
  std::fflush(stdout);
}

// A home that only root's folders lie above: a 0755 root folder under /run (or /tmp), and in it
// the home, owned by the test user.
std::string make_home(std::uint32_t uid) {
  std::string base = ::access("/run", W_OK) == 0 ? "/run/qz-supervisor-XXXXXX" : "/tmp/qz-supervisor-XXXXXX";
  if (!::mkdtemp(base.data())) throw std::runtime_error("mkdtemp " + base);
  ::chmod(base.c_str(), 0755);
  const std::string home = base + "/home";
  if (::mkdir(home.c_str(), 0700) != 0 || ::chown(home.c_str(), uid, uid) != 0) {
    throw std::runtime_error("cannot make the test user's home " + home);
  }
  return home;
}

// The enrolled profile belongs to the user the host runs as, as enrollment by that user leaves it.
void give_profile(const std::string& profile, std::uint32_t uid) {
  if (::chown(profile.c_str(), uid, uid) != 0) throw std::runtime_error("cannot give " + profile + " to the test user");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(profile)) {
    if (::lchown(entry.path().c_str(), uid, uid) != 0) {
      throw std::runtime_error("cannot give " + entry.path().string() + " to the test user");
    }
  }
}

// The host, started as `uid` with the link's other end as descriptor 10 and a network-only
// environment: no display, no public STUN server, and no port mapping unless the supervisor's
// own QUENZEL_UPNP is 1 (a test behind a router in namespaces of its own).
pid_t start_host(const Options& o, int link, std::uint32_t uid, const std::string& home,
                 const InstalledService& installed) {
  const char* upnp = std::getenv("QUENZEL_UPNP");
  const std::string port_mapping = upnp != nullptr && std::string_view(upnp) == "1" ? "1" : "0";
  std::vector<std::string> env = {"HOME=" + home, "QZ_LINUX_BROKER_FD=10", "QUENZEL_UPNP=" + port_mapping,
                                  "QUENZEL_STUN_SERVER=none", "PATH=/usr/local/bin:/usr/bin:/bin"};
  if (!o.profile.empty()) env.push_back("QUENZEL_PROFILE_DIR=" + o.profile);
  for (const char* keep : {"LANG", "QZ_WHITEBOARD_DIAGNOSTICS", "QUENZEL_TEAM_DIRECTORY", "QZ_TEST_RUN"}) {
    if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string prog = InstalledService::kProgram, role = "--linux-session-host";
  char* argv[] = {prog.data(), role.data(), nullptr};
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    if (!o.leave_after) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
    }
    if (!qz_test::place_fds({{link, 10}})) ::_exit(127);
    if (!installed.enter()) ::_exit(125);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(126);
    if (::chdir(home.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  return pid;
}

// The host's exit status (128 + signal), once it has ended.
std::optional<int> host_status(pid_t pid, bool wait) {
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, wait ? 0 : WNOHANG);
  if (r != pid) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class Supervisor {
 public:
  Supervisor(const Options& o, int link, std::uint32_t uid) : o_(o), link_(link), uid_(uid), route_(o.route) {
    // The lease cadence runs on a thread of its own, as a real supervisor's does: starting,
    // stopping and reaping workers never hold a renewal back.
    leaser_ = qz_base::Thread("qz-sup-lease", [this] { lease_loop(); });
  }
  ~Supervisor() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    leaser_.join();
  }

  void attach_first() {
    {
      std::lock_guard lock(mutex_);
      send({"pending", route_});
    }
    start_worker();
  }

  // The new route fences the old worker before it is stopped; its reaping is reported under the
  // new route, then the new worker is handed over.
  void change_route() {
    {
      std::lock_guard lock(mutex_);
      ++route_;
      leased_pid_ = 0;
      send({"pending", route_});
    }
    const std::uint32_t old = stop_worker();
    {
      std::lock_guard lock(mutex_);
      send({"reaped", route_, old});
    }
    start_worker();
  }

  // A worker that ended by itself (the host stopped its capture) is reaped as a real supervisor
  // reaps it, and the desktop gets a new worker under a new route. True when that happened.
  // While the host stops, the ended worker is only reaped: nothing new is started.
  bool replace_ended_worker(bool start_new = true) {
    if (!worker_) return false;
    const auto pid = static_cast<std::uint32_t>(worker_->pid());
    const auto status = worker_->wait(0ms);
    if (!status) return false;
    say(fmt::format("worker pid={} ended status={}", pid, *status));
    worker_.reset();
    {
      std::lock_guard lock(mutex_);
      leased_pid_ = 0;
      ++route_;
      send({"pending", route_});
      send({"reaped", route_, pid});
    }
    if (start_new) start_worker();
    return true;
  }

  // Stops and reaps the current worker (no longer leased once it is being stopped); its pid (0
  // for none).
  std::uint32_t stop_worker() {
    if (!worker_) return 0;
    const auto pid = static_cast<std::uint32_t>(worker_->pid());
    {
      std::lock_guard lock(mutex_);
      if (leased_pid_ == pid) leased_pid_ = 0;
    }
    worker_->signal(SIGTERM);
    auto status = worker_->wait(5s);
    if (!status) {
      worker_->signal(SIGKILL);
      status = worker_->wait(5s);
    }
    say(fmt::format("worker pid={} reaped status={}", pid, status ? std::to_string(*status) : "unknown"));
    worker_.reset();
    return pid;
  }

 private:
  // Callers hold mutex_: the lease thread and the main thread share the link.
  void send(const RootMessage& m, bool loud = true) {
    route_mode::send_root_message(link_, m, uid_);
    if (loud) say(fmt::format("sent {} route={} pid={} fds={}", m.op, m.route, m.pid, m.fds.size()));
  }

  // A 1000 ms lease of the handed-over worker; the next one is due 250 ms later. Callers hold
  // mutex_.
  void renew() {
    RootMessage lease{"lease", route_, leased_pid_};
    lease.issued = 0;
    lease.deadline = 1000;
    send(lease, false);
    next_lease_ = std::chrono::steady_clock::now() + 250ms;
  }

  void lease_loop() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      if (changed_.wait_until(lock, next_lease_, [&] { return stop_; })) return;
      if (std::chrono::steady_clock::now() < next_lease_) continue;  // a hand-over renewed meanwhile
      if (leased_pid_ == 0) {
        next_lease_ = std::chrono::steady_clock::now() + 250ms;
        continue;
      }
      try {
        renew();
      } catch (const std::exception& e) {
        // A host that went away takes the link with it; the main loop sees the host's end.
        say(fmt::format("root link: {}", e.what()));
        leased_pid_ = 0;
        return;
      }
    }
  }

  // True once the host has read every datagram sent so far: a Unix datagram stays charged to
  // its sender until the receiver takes it.
  bool host_read_everything() const {
    int unread = 0;
    return ::ioctl(link_, SIOCOUTQ, &unread) == 0 && unread == 0;
  }

  // A message's window runs from when it is sent. A hand-over that waited in the link behind
  // datagrams the host has not read yet (a host still starting, as a sanitizer build's is for a
  // while) would reach it already expired, so the worker goes over once the host is reading;
  // its first lease goes with it.
  void start_worker() {
    WorkerOptions wo;
    wo.program = o_.worker;
    wo.route = route_;
    wo.env["DISPLAY"] = o_.display;
    if (!o_.worker_log.empty()) wo.log = o_.worker_log;
    worker_ = std::make_unique<WorkerProcess>(wo);
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (!host_read_everything()) {
      if (std::chrono::steady_clock::now() >= limit) {
        say("the host has not read the root link for 60 s");
        break;
      }
      ::poll(nullptr, 0, 5);  // the link has no event for "the peer took a datagram"
    }
    const auto pid = static_cast<std::uint32_t>(worker_->pid());
    {
      std::lock_guard lock(mutex_);
      RootMessage handover{"worker", route_, pid};
      handover.issued = 0;
      handover.deadline = 1000;
      handover.fds = {worker_->control(), worker_->media()};
      send(handover);
      leased_pid_ = pid;
      renew();
    }
    changed_.notify_all();
    worker_->close_sockets();
  }

  const Options& o_;
  int link_;
  std::uint32_t uid_;
  std::unique_ptr<WorkerProcess> worker_;  // the main thread's alone
  std::mutex mutex_;                       // the link, the route and the leased worker
  std::condition_variable changed_;
  std::uint64_t route_;
  std::uint32_t leased_pid_ = 0;  // the handed-over worker the lease names; 0 for none
  std::chrono::steady_clock::time_point next_lease_ = std::chrono::steady_clock::now() + 250ms;
  bool stop_ = false;
  qz_base::Thread leaser_;  // last: it starts once everything it uses is there
};

// An absolute path: the host starts in its home, not in our folder.
std::string absolute(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) throw std::runtime_error("no program " + path);
  std::string out = real;
  std::free(real);
  return out;
}

}  // namespace

int run(const Options& given) {
  Options o = given;
  o.program = absolute(o.program);
  o.worker = absolute(o.worker);
  if (::geteuid() != 0) {
    std::fputs("qz-test-supervisor: host mode needs root (the root link carries credentials of uid 0)\n", stderr);
    return 2;
  }
  if (o.display.empty()) {
    std::fputs("qz-test-supervisor: host mode needs --display (the desktop's X server)\n", stderr);
    return 2;
  }
  const std::uint32_t uid = worker_uid();
  const std::string home = o.home.empty() ? make_home(uid) : o.home;
  if (!o.profile.empty()) give_profile(o.profile, uid);
  // A home made here goes with the run (the folder above it is ours too).
  struct Cleanup {
    std::string made;
    ~Cleanup() {
      std::error_code ec;
      if (!made.empty()) std::filesystem::remove_all(std::filesystem::path(made).parent_path(), ec);
    }
  } cleanup{o.home.empty() ? home : std::string()};
  std::optional<InstalledService> installed;
  try {
    installed.emplace(o.program, uid, home);
  } catch (const std::exception& e) {
    say(fmt::format("no installed-service environment: {}", e.what()));
    return 77;
  }
  say(fmt::format("desktop lock file {}", installed->lock_file()));
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
  const int one = 1;
  ::setsockopt(pair[1], SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
  struct sigaction sa{};
  sa.sa_handler = on_stop;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  const pid_t host = start_host(o, pair[1], uid, home, *installed);
  ::close(pair[1]);
  say(fmt::format("host pid={} uid={} home={}", host, uid, home));

  Supervisor supervisor(o, pair[0], uid);
  std::optional<int> status;
  try {
    supervisor.attach_first();
    const auto start = std::chrono::steady_clock::now();
    bool changed = false;
    while (!g_stop && !(status = host_status(host, false))) {
      (void)supervisor.replace_ended_worker();
      if (o.leave_after && std::chrono::steady_clock::now() - start >= std::chrono::seconds(*o.leave_after)) {
        // The root supervisor goes away under a running host: its worker first, then itself.
        supervisor.stop_worker();
        say(fmt::format("leaving host pid={} behind", host));
        ::close(pair[0]);
        return 0;
      }
      if (o.route_change_after && !changed && std::chrono::steady_clock::now() - start >= std::chrono::seconds(*o.route_change_after)) {
        changed = true;
        supervisor.change_route();
      }
      std::this_thread::sleep_for(250ms);  // how often an ended worker is looked for
    }
    // SIGTERM goes on to the host; the link stays as it was meanwhile, so that the worker the
    // host stops on its way out is reaped and its capture group completes its stop.
    if (!status) {
      ::kill(host, SIGTERM);
      const auto limit = std::chrono::steady_clock::now() + 30s;
      while (!(status = host_status(host, false)) && std::chrono::steady_clock::now() < limit) {
        (void)supervisor.replace_ended_worker(false);
        std::this_thread::sleep_for(250ms);  // how often an ended worker is looked for
      }
    }
  } catch (const std::exception& e) {
    // A host that went away takes the link with it; the end is reported below.
    say(fmt::format("root link: {}", e.what()));
  }
  if (!status) {
    ::kill(host, SIGTERM);
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!(status = host_status(host, false)) && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(20ms);  // waitpid has no time-out of its own
    }
    if (!status) {
      say("host did not stop within 30 s; killing it");
      ::kill(host, SIGKILL);
      status = host_status(host, true);
    }
  }
  ::close(pair[0]);
  supervisor.stop_worker();
  say(fmt::format("host exit status {}", status ? std::to_string(*status) : "unknown"));
  return status ? *status : 1;
}

}  // namespace qz_test::host_mode
