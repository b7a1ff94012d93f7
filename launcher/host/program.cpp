#include "launcher/host/program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "launcher/host/marker.hpp"
#include "stream/child.hpp"
#include "stream/managed/capture_lock.hpp"
#include "stream/managed/policy.hpp"

namespace qz_stream::team_host {

namespace {

constexpr std::string_view kMarkerMissing =
    "the bundled host does not support fail-closed managed startup; update Quenzel";
constexpr std::string_view kInvalidResponse = "the bundled host returned an invalid managed capability response";
constexpr std::size_t kMaxProbeOut = 256;
constexpr std::size_t kMaxProbeErr = 16384;
constexpr auto kProbeTime = std::chrono::seconds(2);

[[noreturn]] void fail_os(std::string context) { throw qz_base::Error(std::move(context), qz_base::IoError::last()); }

std::mutex g_launcher_mutex;
std::optional<std::filesystem::path> g_launcher_override;

// Reads what `fd` has now, until it would block or ends: true at its end. More than `limit`
// collected in all: "managed host capability response was too large".
bool drain(int fd, std::string& into, std::size_t limit) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      fail_os("read capability pipe");
    }
    if (n == 0) return true;
    into.append(buf, static_cast<std::size_t>(n));
    if (into.size() > limit) qz_base::fail("managed host capability response was too large");
  }
}

// Starts `program` with the probe's argument and collects its answer within 2 seconds.
std::pair<std::string, int> run_probe(const std::filesystem::path& program) {
  child::Options options;
  options.in = child::Stream::null;
  options.out = child::Stream::pipe;
  // The helper gives no pipe for standard error: what the probe writes there would be thrown
  // away unread anyway, so the null device takes it.
  options.err = child::Stream::null;
  const child::Child started = child::spawn({program.string(), "--managed-host-capabilities"}, options);
  run_bounded::Probe probe(started.pid);
  if (started.out < 0) qz_base::fail("capture child output");
  qz_base::Fd out(started.out);
  const int flags = ::fcntl(out.get(), F_GETFL);
  if (flags < 0 || ::fcntl(out.get(), F_SETFL, flags | O_NONBLOCK) != 0) fail_os("configure capability pipe");
  std::string collected;
  bool out_ended = false;
  std::optional<int> status;
  const auto deadline = std::chrono::steady_clock::now() + kProbeTime;
  for (;;) {
    if (!out_ended) out_ended = drain(out.get(), collected, kMaxProbeOut);
    if (!status) status = probe.poll();
    if (out_ended && status) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) qz_base::fail("managed host capability query timed out");
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(10)));
  }
  return {std::move(collected), *status};
}

void ensure_no_policy(std::string_view refusal) {
  if (managed_session::load_host_policy()) qz_base::fail("{}", refusal);
}

ManagedHostChild start_host(const std::filesystem::path& program, std::vector<std::string> argv, std::string_view what) {
  argv.insert(argv.begin(), program.string());
  child::Options options;
  options.in = child::Stream::null;
  options.out = child::Stream::inherit;
  options.err = child::Stream::inherit;
  try {
    return ManagedHostChild(child::spawn(argv, options).pid);
  } catch (const qz_base::Error& e) {
    throw qz_base::Error(fmt::format("start {} {}", what, program.string()), e);
  }
}

}  // namespace

namespace run_bounded {

Probe::~Probe() {
  if (!status_ && pid_ > 0) (void)kill_and_reap(pid_);
}

std::optional<int> Probe::poll() {
  if (status_) return status_;
  try {
    status_ = poll_child(pid_);
  } catch (const qz_base::IoError&) {
    // Not ours to wait for any more, so not ours to kill either.
    pid_ = -1;
    throw;
  }
  return status_;
}

}  // namespace run_bounded

ExecutableIdentity executable_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) fail_os(fmt::format("inspect managed host executable {}", path.string()));
  if (!S_ISREG(st.st_mode) || st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > kMaxHostProgram) {
    qz_base::fail("managed host executable must be a bounded regular file");
  }
  if ((st.st_mode & 0111) == 0) qz_base::fail("managed host executable is not executable");
  return ExecutableIdentity{static_cast<std::uint64_t>(st.st_size), st.st_dev, st.st_ino,
                            std::pair<std::int64_t, std::int64_t>(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
}

void verify_host_compatibility(const std::filesystem::path& path) {
  {
    // The bounded read of the whole file, as a stream: the 1 GiB bound holds, the memory stays
    // one piece.
    qz_base::Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) fail_os(fmt::format("open {}", path.string()));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) fail_os(fmt::format("inspect {}", path.string()));
    validate_regular(st.st_mode, st.st_uid, path, 0);
    if (static_cast<std::uint64_t>(st.st_size) > kMaxHostProgram) qz_base::fail("{} is too large", path.string());
    const std::string_view marker(kBuildMarker, sizeof kBuildMarker);
    switch (scan_for_marker(file.get(), marker, kMaxHostProgram)) {
      case MarkerScan::found:
        break;
      case MarkerScan::too_long:
        qz_base::fail("{} is too large", path.string());
      case MarkerScan::missing:
        qz_base::fail("{}", kMarkerMissing);
    }
  }
  const auto [out, status] = run_probe(path);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out != std::string(kCapabilityToken) + "\n") {
    qz_base::fail("{}", kInvalidResponse);
  }
}

std::filesystem::path checked_host_program(const std::filesystem::path& launcher, HostStart start) {
  const auto dir = launcher.parent_path();
  if (dir.empty() || !launcher.has_filename()) qz_base::fail("the running launcher has no parent directory");
  const auto program = dir / "qz-host";
  const ExecutableIdentity before = executable_identity(program);
  verify_host_compatibility(program);
  if (executable_identity(program) != before) {
    qz_base::fail("{}", start == HostStart::managed ? "managed host executable changed during validation"
                                                    : "Host executable changed during validation");
  }
  return program;
}

std::filesystem::path support_host_executable(const std::filesystem::path& launcher) {
  return checked_host_program(launcher, HostStart::support);
}

std::filesystem::path launcher_executable() {
  {
    std::lock_guard lock(g_launcher_mutex);
    if (g_launcher_override) return *g_launcher_override;
  }
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw qz_base::Error("locate the running launcher", qz_base::IoError(ec));
  return path;
}

void set_launcher_executable_for_tests(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(g_launcher_mutex);
  g_launcher_override = std::move(path);
}

ManagedHostChild launch_managed_host() {
  const auto launcher = launcher_executable();
  if (!managed_session::load_host_policy()) qz_base::fail("this machine is not enrolled as a managed host");
  ensure_capture_lock_clear();
  const auto program = checked_host_program(launcher, HostStart::managed);
  ensure_capture_lock_clear();
  return start_host(program, {"--require-managed-host", "--capture"}, "managed host");
}

ManagedHostChild launch_personal_host_from(const std::filesystem::path& launcher, const std::vector<std::string>& args) {
  ensure_no_policy("this computer has a managed Host policy; remove it with the company controls first");
  ensure_capture_lock_clear();
  const auto program = checked_host_program(launcher, HostStart::personal);
  ensure_capture_lock_clear();
  std::vector<std::string> argv = args;
  argv.emplace_back("--require-personal-host");
  argv.emplace_back("--capture");
  return start_host(program, std::move(argv), "Personal Host");
}

ManagedHostChild launch_personal_host_with_args(const std::vector<std::string>& args) {
  return launch_personal_host_from(launcher_executable(), args);
}

}  // namespace qz_stream::team_host
