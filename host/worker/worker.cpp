#include "host/worker/worker.hpp"

#include "host/tools/host_tools.hpp"

#include <fmt/format.h>

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>

#include "base/error.hpp"
#include "base/parse.hpp"
#include "base/utf8.hpp"
#include "host/files/file_box.hpp"
#include "host/worker/fdio.hpp"
#include "host/worker/route.hpp"

namespace qz_host::linux::linux_session_worker {

namespace ipc = qz_stream::linux_session_ipc;

namespace {

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) throw qz_base::Error(fmt::format("environment variable {} not found", name));
  std::string s(v);
  if (!qz_base::utf8::is_valid(s)) throw qz_base::Error(fmt::format("environment variable {} is not valid unicode", name));
  return s;
}

}  // namespace

WorkerAssignment assignment_from_environment() {
  WorkerAssignment a;
  a.uid = ::geteuid();
  if (!std::getenv("QZ_LINUX_ROUTE")) qz_base::fail("missing assigned Linux route");
  a.route = qz_base::parse_int<std::uint64_t>(env_text("QZ_LINUX_ROUTE"));
  if (a.route == 0) qz_base::fail("invalid assigned Linux route");
  const std::string kind = env_text("QZ_LINUX_SESSION_KIND");
  if (kind == "user") {
    a.session_kind = 1;
  } else if (kind == "greeter") {
    a.session_kind = 2;
  } else {
    qz_base::fail("invalid assigned Linux session kind");
  }
  if (!std::getenv("DISPLAY") || !std::getenv("XAUTHORITY")) qz_base::fail("X11 route is not sealed");
  return a;
}

WorkerEnv WorkerEnv::production() {
  WorkerEnv env;
  env.media = media::MediaEnv::production();
  env.injector = [](const Bounds& b) { return open_x11_injector(b); };
  // The executor with a whiteboard over the shared output (none where the overlay cannot be
  // made) and, while the host's settings name a shared folder, a File box over it that holds only
  // while the participant's authority does and the folder is still the one it was.
  env.make_tool_host = [](const ParticipantKey& key, std::uint64_t epoch, qz_stream::session_tools_linux::Authority auth,
                          std::shared_ptr<const qz_stream::whiteboard_x11::AreaSource> area) {
    namespace stl = qz_stream::session_tools_linux;
    namespace fb = qz_stream::linux_file_box;
    auto tools = stl::HostTools::create(std::move(area), true, false);
    std::shared_ptr<const qz_stream::file_transfer_fs::FileRoot> root;
    try {
      root = fb::configured_root().value_or(nullptr);
    } catch (const std::exception&) {
      // An unusable shared folder: the tools go on without a File box.
    }
    if (root) {
      const auto identity = root->identity();
      const std::string name = fmt::format("{}:{}:{}:{}", key.machine_generation, key.group_generation,
                                           key.participant_generation, epoch);
      tools = stl::HostTools::with_files(std::move(tools), name, root,
                                         [auth, identity] { return auth() && fb::configured_root_matches(identity); });
    }
    return stl::executor_tool_host(std::move(tools));
  };
  env.wing = [](qz_stream::linux_host_wing::SnapshotSource source, qz_stream::linux_host_wing::DisconnectAction stop,
                bool tools) -> std::optional<qz_stream::linux_host_wing::HostWing> {
    return qz_stream::linux_host_wing::HostWing::show_with_tools(std::move(source), std::move(stop), tools);
  };
  return env;
}

void serve(int control_fd, int media_fd, int signal_fd, const WorkerAssignment& a, const WorkerEnv& env) {
  qz_host::worker::fdio::set_nonblocking(control_fd);
  qz_host::worker::fdio::set_nonblocking(media_fd);
  // The first command, or a signal first.
  pollfd p[2] = {{control_fd, POLLIN, 0}, {signal_fd, POLLIN, 0}};
  for (;;) {
    const int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw qz_base::IoError::last();
    if (p[1].revents & POLLIN) return;
    break;
  }
  WorkerCommand first = qz_stream::windows_media_ipc::read_worker_command(control_fd);
  const WorkerConfig* config = nullptr;
  const Principal* principal = nullptr;
  std::uint64_t epoch = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> scope;
  if (auto* c = std::get_if<Configure>(&first)) {
    config = &c->config;
    principal = &c->principal;
    epoch = c->epoch;
  } else if (auto* g = std::get_if<ConfigureGroup>(&first)) {
    config = &g->config;
    principal = &g->principal;
    epoch = g->epoch;
    scope = std::make_pair(g->generation1, g->generation2);
  } else {
    qz_base::fail("Linux worker requires Configure first");
  }
  const auto* user = std::get_if<LinuxUserPrincipal>(principal);
  if (!user || user->uid != a.uid || user->route != a.route) {
    qz_base::fail("Linux worker Configure principal or epoch mismatch");
  }
  if (scope && epoch == std::numeric_limits<std::uint64_t>::max()) qz_base::fail("Linux group worker epoch cannot advance");
  (void)media::supported(*config);

  CaptureStart start;
  start.control_fd = control_fd;
  start.media_fd = media_fd;
  start.signal_fd = signal_fd;
  start.gate = std::make_shared<SharedGate>();
  start.gate->gate = Gate::with_capture_deadline(epoch, std::chrono::seconds(10));
  start.writer = qz_stream::linux_encode_stats::ControlWriter::spawn(
      control_fd,
      [](const qz_stream::linux_encode_stats::Sample& s) {
        return qz_stream::windows_media_ipc::encode_worker_event_frame(WorkerEvent{s});
      },
      [] { return ipc::boot_ms(); });
  start.gate->gate.statistics = start.writer->publisher();
  start.epoch = epoch;
  start.config = *config;
  start.assignment = a;
  start.group_scope = scope;
  if (scope) {
    start.participant_gate = std::make_shared<SharedParticipantGate>(scope->first, scope->second);
    if (!start.participant_gate->gate.begin_epoch(epoch)) qz_base::fail("invalid Linux worker group epoch");
    start.revoker = start.participant_gate->gate.revoker();
  }
  serve_with_capture(std::move(start), env);
}

void run() {
  const WorkerAssignment assignment = assignment_from_environment();
  const int control = ipc::take_inherited_stream("QZ_LINUX_WORKER_CONTROL_FD");
  int media = -1;
  try {
    media = ipc::take_inherited_stream("QZ_LINUX_WORKER_MEDIA_FD");
  } catch (...) {
    ::close(control);
    throw;
  }
  // SIGUSR1 and SIGTERM arrive through a descriptor the loop watches; every thread started from
  // here on inherits the blocked mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  const int signal_fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd < 0) {
    ::close(control);
    ::close(media);
    throw qz_base::Error("listen for worker signals", qz_base::IoError::last());
  }
  static std::atomic<int> exit_code{-1};
  qz_base::Thread finalizer("qz-linux-worker-finalizer", [] {
    while (exit_code.load() < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::_Exit(exit_code.load());
  });
  finalizer.detach();
  std::shared_ptr<const qz_base::Error> failure;
  try {
    serve(control, media, signal_fd, assignment, WorkerEnv::production());
  } catch (const qz_base::Error& e) {
    failure = e.clone();
  } catch (const std::exception& e) {
    failure = std::make_shared<qz_base::Error>(e.what());
  }
  const int code = failure ? 1 : 0;
  exit_code.store(code);
  std::fprintf(stderr, "Linux session worker serve finished; exit_code=%d\n", code);
  std::fprintf(stderr, "Linux session worker runtime shutdown finished; exit_code=%d\n", code);
  std::fflush(stderr);
  if (failure) throw qz_base::Error(failure->message(), failure->source_ptr());
}

}  // namespace qz_host::linux::linux_session_worker
