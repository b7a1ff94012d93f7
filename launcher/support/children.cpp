#include "launcher/support/children.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/secret.hpp"
#include "base/utf8.hpp"
#include "launcher/host/child.hpp"
#include "launcher/host/marker.hpp"
#include "launcher/host/program.hpp"
#include "stream/child.hpp"
#include "stream/hostlock.hpp"
#include "stream/managed/capture_lock.hpp"
#include "stream/managed/policy.hpp"
#include "stream/private_files.hpp"
#include "stream/support/broker.hpp"
#include "stream/support/labels.hpp"
#include "stream/support/recent.hpp"

namespace qz_launcher::support {

namespace th = qz_stream::team_host;

namespace {

constexpr std::string_view kEventPrefix = "QUENZEL_SUPPORT_EVENT ";
constexpr std::size_t kMaxEventLine = 16384;
constexpr std::size_t kReadBuffer = 8192;
constexpr std::size_t kMaxDrain = 1 << 20;
constexpr std::uint64_t kMaxProgram = 1ULL << 30;
constexpr std::string_view kUpdateNeeded =
    "Quenzel 업데이트가 필요합니다. 일회성 접속을 지원하지 않는 실행 파일입니다.";
constexpr std::string_view kTeamSupportRefused = "팀 장비의 외부 지원은 아직 허용되지 않았습니다.";

std::mutex g_sink_mutex;
LifecycleSink g_sink;

void audit(const rt::LifecycleRecord& record) noexcept {
  LifecycleSink sink;
  {
    std::lock_guard lock(g_sink_mutex);
    sink = g_sink;
  }
  try {
    if (sink) sink(record);
    else rt::viewer_lifecycle_audit(record);
  } catch (...) {
    // An audit line that cannot be written changes nothing about the child.
  }
}

// A start-up phase of a traced viewer; its line is written once, when it ends either way.
class PhaseTrace {
 public:
  PhaseTrace(bool on, rt::StartupPhase phase) : on_(on), phase_(phase) {}
  PhaseTrace(const PhaseTrace&) = delete;
  PhaseTrace& operator=(const PhaseTrace&) = delete;
  ~PhaseTrace() { finish(false); }
  void finish(bool completed) noexcept {
    if (!on_) return;
    on_ = false;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
    audit(rt::AuditStartupPhase{qz_stream::host_actions::now_ms(), static_cast<std::uint32_t>(::getpid()), phase_,
                                static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count())), completed});
  }

 private:
  bool on_;
  rt::StartupPhase phase_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

bool is_hex64(const std::optional<std::string>& token) {
  return token && token->size() == 64 && std::all_of(token->begin(), token->end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Writes all of `bytes`; a reader that has gone gives EPIPE here instead of ending the launcher
// with SIGPIPE.
void write_all(int fd, const std::uint8_t* bytes, std::size_t size) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  int error = 0;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (error == EPIPE) {
    // Take the pending SIGPIPE this write raised before the mask is restored.
    const struct timespec zero {};
    while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (error != 0) throw qz_base::IoError::from_errno(error);
}

// Polls without blocking, the caller holding the mutex: the status once exited.
std::optional<int> poll_locked(SharedProcess& p) {
  if (!p.status) p.status = th::poll_child(p.pid);
  return p.status;
}

void kill_and_wait_locked(SharedProcess& p) {
  if (!p.status) p.status = th::kill_and_reap(p.pid);
}

// Writes the exit line when both the exit and the end of the events are known, once.
void audit_if_complete_locked(ViewerLifecycle& record) {
  if (!record.raw_status || !record.events_ended || record.exit_audited) return;
  record.exit_audited = true;
  audit(exit_record(record, qz_stream::host_actions::now_ms(), std::chrono::steady_clock::now()));
}

void record_exit(const std::shared_ptr<SharedLifecycle>& lifecycle, int raw_status, bool stop_requested) {
  if (!lifecycle) return;
  std::lock_guard lock(lifecycle->mutex);
  auto& r = lifecycle->record;
  if (!r.raw_status) r.raw_status = raw_status;
  if (stop_requested) r.stop_requested = true;
  audit_if_complete_locked(r);
}

// One thread per child: the output, line by line, turned into events, until the output ends or
// the handle asks it to finish through `stop` (an event counter). Asked to finish, it takes what
// the pipe already holds (a child that was just reaped wrote all it will write) and ends, so the
// handle can join it and nothing of it outlives the handle.
void read_events(int fd, std::shared_ptr<qz_base::Fd> stop, qz_base::UnboundedSender<rt::SupportEvent> tx,
                 std::shared_ptr<SharedLifecycle> lifecycle) {
  qz_base::Fd out(fd);
  std::string line;
  bool overlong = false;  // inside a line longer than one piece: none of its pieces is an event
  char buf[kReadBuffer];
  bool going = true;
  bool stopping = false;
  bool ended_output = false;
  std::size_t drained = 0;
  auto take = [&](std::string_view piece, bool ended) {
    if (!qz_base::utf8::is_valid(piece)) return false;
    const bool was_overlong = overlong;
    overlong = !ended;
    if (was_overlong || !ended) return true;
    const auto event = event_from_line(piece);
    if (!event) return true;
    if (lifecycle) {
      std::lock_guard lock(lifecycle->mutex);
      note_event(lifecycle->record, *event);
    }
    return tx.send(*event);
  };
  while (going) {
    if (!stopping) {
      pollfd fds[2] = {{out.get(), POLLIN, 0}, {stop->get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if ((fds[1].revents & POLLIN) != 0) {
        stopping = true;
        const int flags = ::fcntl(out.get(), F_GETFL);
        if (flags < 0 || ::fcntl(out.get(), F_SETFL, flags | O_NONBLOCK) != 0) break;
      } else if (fds[0].revents == 0) {
        continue;
      }
    }
    const ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) ended_output = true;
    if (n <= 0) break;
    // A writer that never pauses (a descendant holding the pipe) does not keep a finish waiting.
    drained += stopping ? std::size_t(n) : 0;
    if (drained > kMaxDrain) going = false;
    for (ssize_t i = 0; i < n && going; ++i) {
      line.push_back(buf[i]);
      const bool ended = buf[i] == '\n';
      if (ended || line.size() == kMaxEventLine) {
        going = take(line, ended);
        line.clear();
      }
    }
  }
  // The last line without its line feed counts only when the output itself ended there.
  if (going && ended_output && !line.empty()) (void)take(line, true);
  if (lifecycle) {
    std::lock_guard lock(lifecycle->mutex);
    lifecycle->record.events_ended = true;
    audit_if_complete_locked(lifecycle->record);
  }
}

void check_launch(const rt::LaunchConfig& config, bool host) {
  (void)qz_stream::support_runtime::authority(config.authority);
  if (host) {
    if (config.relay_only) qz_base::fail("relay-only support is viewer-only");
    if (config.viewer_token) qz_base::fail("host cannot carry viewer sign-in");
    return;
  }
  if (!config.public_id) qz_base::fail("support target required");
  if (!is_hex64(config.viewer_token)) qz_base::fail("sign in to connect with an ID and password");
}

}  // namespace

bool startup_trace_enabled() {
  const char* v = std::getenv("QZ_STARTUP_TRACE");
  return v != nullptr && std::string_view(v) == "1";
}

void set_lifecycle_sink_for_tests(LifecycleSink sink) {
  std::lock_guard lock(g_sink_mutex);
  g_sink = std::move(sink);
}

void check_support_marker(const std::filesystem::path& program) {
  qz_base::Fd file(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) throw qz_base::IoError::last();
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) throw qz_base::IoError::last();
  if (static_cast<std::uint64_t>(st.st_size) > kMaxProgram) qz_base::fail("support executable too large");
  const std::string_view text = qz_stream::support_auth::labels::kLauncherMarker;
  // The marker with the zero byte that ends it in the children's read-only data.
  const std::string marker(text.data(), text.size() + 1);
  switch (th::scan_for_marker(file.get(), marker, kMaxProgram)) {
    case th::MarkerScan::found:
      return;
    case th::MarkerScan::too_long:
      qz_base::fail("support executable too large");
    case th::MarkerScan::missing:
      qz_base::fail("{}", kUpdateNeeded);
  }
}

std::optional<rt::SupportEvent> event_from_line(std::string_view line) {
  if (line.size() < kEventPrefix.size() || !line.starts_with(kEventPrefix)) return std::nullopt;
  return rt::decode_event(line.substr(kEventPrefix.size()));
}

void note_event(ViewerLifecycle& r, const rt::SupportEvent& event) {
  using Kind = rt::ViewerTerminal::Kind;
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, rt::EventConnected>) {
          r.connected_seen = true;
        } else if constexpr (std::is_same_v<E, rt::EventStopped>) {
          if (!r.terminal) r.terminal = rt::ViewerTerminal{Kind::stopped, {}, {}};
        } else if constexpr (std::is_same_v<E, rt::EventFailed>) {
          if (!r.terminal || r.terminal->kind == Kind::stopped || r.terminal->kind == Kind::failed) {
            r.terminal = rt::ViewerTerminal{Kind::failed, {}, {}};
          }
        } else if constexpr (std::is_same_v<E, rt::EventStartupFailed>) {
          r.terminal = rt::ViewerTerminal{Kind::startup_failed, {}, e.code};
        } else if constexpr (std::is_same_v<E, rt::EventRuntimeFailed>) {
          r.terminal = rt::ViewerTerminal{Kind::runtime_failed, e.phase, e.code};
        }
      },
      event);
}

rt::AuditViewerExit exit_record(const ViewerLifecycle& r, std::uint64_t now_ms, std::chrono::steady_clock::time_point now) {
  rt::AuditViewerExit out;
  out.at_ms = now_ms;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - r.started).count();
  out.elapsed_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed));
  if (r.raw_status) {
    const int status = *r.raw_status;
    out.success = status == 0;
    const int low = status & 0x7f;
    if (low == 0) out.exit_code = (status >> 8) & 0xff;
    else if (low >= 1 && low <= 126) out.signal = low;
  }
  out.stop_requested = r.stop_requested;
  out.stop_reason = r.stop_reason;
  out.connected_seen = r.connected_seen;
  out.terminal = r.terminal;
  return out;
}

HostChildren& password_host_children() {
  static HostChildren registry;
  return registry;
}

bool stop_account_host(pid_t pid, std::chrono::milliseconds limit,
                       const std::function<bool(pid_t, std::chrono::milliseconds)>& stop_expected) {
  // The registry stays locked to the end: a support host started meanwhile is either seen here
  // or not yet running.
  auto& registry = password_host_children();
  try {
    std::lock_guard lock(registry.mutex);
    std::erase_if(registry.children, [](const std::weak_ptr<SharedProcess>& w) { return w.expired(); });
    for (const auto& weak : registry.children) {
      const auto process = weak.lock();
      if (!process) continue;
      std::lock_guard child_lock(process->mutex);
      if (process->pid == pid && !poll_locked(*process)) return true;
    }
    return stop_expected ? stop_expected(pid, limit) : qz_stream::hostlock::stop_expected_pid(pid, limit);
  } catch (const std::exception&) {
    return false;
  }
}

SupportChild::SupportChild(std::shared_ptr<SharedProcess> process, std::shared_ptr<SharedLifecycle> lifecycle,
                           qz_base::Receiver<rt::SupportEvent> events, int input, bool host, std::thread reader,
                           std::shared_ptr<qz_base::Fd> reader_stop)
    : process_(std::move(process)),
      lifecycle_(std::move(lifecycle)),
      events_(std::move(events)),
      input_(input),
      host_(host),
      reader_(std::move(reader)),
      reader_stop_(std::move(reader_stop)) {}

SupportChild::SupportChild(SupportChild&& other) noexcept
    : retain(std::move(other.retain)),
      released(other.released),
      process_(std::move(other.process_)),
      lifecycle_(std::move(other.lifecycle_)),
      events_(std::move(other.events_)),
      input_(std::exchange(other.input_, -1)),
      host_(other.host_),
      reader_(std::move(other.reader_)),
      reader_stop_(std::move(other.reader_stop_)) {}

void SupportChild::close_input() noexcept {
  if (input_ >= 0) ::close(std::exchange(input_, -1));
}

void SupportChild::release_for_enrollment() {
  if (!host_) qz_base::fail("not an owned support host");
  {
    std::lock_guard lock(process_->mutex);
    (void)poll_locked(*process_);
  }
  released = true;
  close_input();
}

std::optional<int> SupportChild::try_wait() {
  std::optional<int> status;
  {
    std::lock_guard lock(process_->mutex);
    status = poll_locked(*process_);
  }
  if (status) record_exit(lifecycle_, *status, false);
  return status;
}

void SupportChild::stop_for(rt::ViewerStopReason reason) {
  close_input();
  bool requested = false;
  std::optional<int> status;
  {
    std::lock_guard lock(process_->mutex);
    std::optional<int> polled;
    try {
      polled = poll_locked(*process_);
    } catch (const qz_base::Error&) {
    }
    if (polled) {
      status = polled;
    } else {
      if (lifecycle_) {
        std::lock_guard l(lifecycle_->mutex);
        if (!lifecycle_->record.stop_reason) lifecycle_->record.stop_reason = reason;
      }
      kill_and_wait_locked(*process_);
      status = process_->status;
      requested = true;
    }
  }
  if (status) record_exit(lifecycle_, *status, requested);
}

void SupportChild::leave_running() noexcept {
  close_input();
  std::shared_ptr<SharedProcess> process = process_;
  auto reap = [process] {
    for (;;) {
      {
        std::lock_guard lock(process->mutex);
        try {
          if (poll_locked(*process)) return;
        } catch (...) {
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  };
  try {
    std::thread(reap).detach();
  } catch (...) {
    // No thread to wait in the background: rather than leave a process nobody reaps, it ends.
    std::lock_guard lock(process->mutex);
    kill_and_wait_locked(*process);
  }
}

void SupportChild::finish_reader(bool keep) noexcept {
  if (!reader_.joinable()) return;
  if (keep) {
    // A host that runs on after its handle keeps writing its events: they are read (and, with
    // nobody to receive them, the reader ends at the next one) as before. A host records no
    // lifecycle, so this reader touches nothing that goes away with the launcher.
    reader_.detach();
    return;
  }
  const std::uint64_t one = 1;
  while (::write(reader_stop_->get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  reader_.join();
}

SupportChild::~SupportChild() {
  if (!process_) return;
  const bool keep = released || (retain && retain->load());
  if (keep) leave_running();
  else stop_for(rt::ViewerStopReason::owner_dropped);
  close_input();
  // The child is reaped (or runs on): its reader ends here, the exit line written, before
  // anything it uses can go.
  finish_reader(keep);
}

SupportChild spawn(const rt::LaunchConfig& config, bool host) {
  check_launch(config, host);
  const std::filesystem::path launcher = th::launcher_executable();
  const std::filesystem::path program =
      host ? th::support_host_executable(launcher) : launcher.parent_path() / "qz-client";
  const bool trace = !host && startup_trace_enabled();
  {
    PhaseTrace verification(trace, rt::StartupPhase::binary_verification);
    check_support_marker(program);
    verification.finish(true);
  }
  if (host) {
    if (qz_stream::managed_session::load_host_policy()) qz_base::fail("{}", kTeamSupportRefused);
    th::ensure_capture_lock_clear();
  }
  std::vector<std::string> argv{program.string()};
  if (host) {
    argv.insert(argv.end(), {"--support-host-stdin", "--capture", "--no-clipboard"});
  } else {
    argv.emplace_back("--support-viewer-stdin");
  }
  qz_stream::child::Options options;
  options.in = qz_stream::child::Stream::pipe;
  options.out = qz_stream::child::Stream::pipe;
  options.err = qz_stream::child::Stream::null;

  auto& registry = password_host_children();
  std::unique_lock<std::mutex> registered;
  if (host) registered = std::unique_lock(registry.mutex);
  PhaseTrace piping(trace, rt::StartupPhase::spawn_and_config_pipe);
  const qz_stream::child::Child started = qz_stream::child::spawn(argv, options);
  qz_base::Fd input(started.in);
  qz_base::Fd output(started.out);
  auto process = std::make_shared<SharedProcess>();
  process->pid = started.pid;
  // From here every failure kills and reaps what was started.
  auto abandon = [&] {
    std::lock_guard lock(process->mutex);
    kill_and_wait_locked(*process);
  };
  if (input.get() < 0) {
    abandon();
    qz_base::fail("support pipe unavailable");
  }
  if (host) {
    std::erase_if(registry.children, [](const std::weak_ptr<SharedProcess>& w) { return w.expired(); });
    registry.children.push_back(process);
    registered.unlock();
  }
  try {
    const qz_base::SecretBytes line = rt::launch_line(config);
    write_all(input.get(), line.data(), line.size());
  } catch (...) {
    abandon();
    throw;
  }
  piping.finish(true);
  if (output.get() < 0) {
    abandon();
    qz_base::fail("support events unavailable");
  }
  auto [tx, rx] = qz_base::unbounded_channel<rt::SupportEvent>();
  std::shared_ptr<SharedLifecycle> lifecycle = host ? nullptr : std::make_shared<SharedLifecycle>();
  std::thread reader;
  std::shared_ptr<qz_base::Fd> reader_stop;
  try {
    reader_stop = std::make_shared<qz_base::Fd>(::eventfd(0, EFD_CLOEXEC));
    if (reader_stop->get() < 0) throw qz_base::IoError::last();
    reader = std::thread(read_events, output.get(), reader_stop, std::move(tx), lifecycle);
    (void)output.release();
  } catch (...) {
    abandon();
    throw;
  }
  return SupportChild(std::move(process), std::move(lifecycle), std::move(rx), input.release(), host, std::move(reader),
                      std::move(reader_stop));
}

SupportChild spawn_viewer(const rt::LaunchConfig& config) { return spawn(config, false); }

}  // namespace qz_launcher::support
