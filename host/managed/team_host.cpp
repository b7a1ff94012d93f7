#include "host/managed/team_host.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <mutex>

#include "base/utf8.hpp"
#include "stream/hostconf.hpp"
#include "stream/hostlock.hpp"

namespace qz_stream::team_host {

namespace {

// Kept in the program's read-only data as one piece; nothing reads it but the launcher's search.
[[gnu::used]] const char* const kGateTable[] = {kBuildMarker, "--managed-host-capabilities", "--require-managed-host",
                                  "--require-personal-host", kCapabilityToken.data(), nullptr};

std::optional<std::filesystem::path> session_dir_of(const RuntimePaths& paths) {
  return paths.session_dir ? paths.session_dir : hostlock::session_dir();
}

// The capture lock lies in the ordinary session directory, also under a profile override; a
// test that gives its own session directory finds it there.
std::filesystem::path capture_lock_of(const RuntimePaths& paths) {
  if (paths.session_dir) return *paths.session_dir / kCaptureLockName;
  const auto path = hostlock::lock_path();
  if (!path) qz_base::fail("capture lock path is unavailable");
  return *path;
}

managed_session::PolicyRef load_policy(const RuntimePaths& paths) {
  return paths.load_policy ? paths.load_policy() : managed_session::load_host_policy();
}

std::mutex g_runtime_mutex;
std::unique_ptr<ManagedHostRuntime> g_runtime;

}  // namespace

const char* const* build_gate_table() { return kGateTable; }

ManagedHostRuntime load_managed_runtime(bool required, const RuntimePaths& paths) {
  if (!load_policy(paths)) {
    qz_base::fail("{}", required ? "this launch requires an enrolled managed host" : "managed host policy is missing");
  }
  ManagedHostRunGuard guard = ManagedHostRunGuard::acquire(paths.session_dir);
  // Read again under the lock: an enrollment that was running has finished or not begun.
  managed_session::PolicyRef policy = load_policy(paths);
  if (!policy) qz_base::fail("managed host policy disappeared during startup");
  // The identity is read from the session directory as it stands now, which the lock's look at
  // it does not vouch for.
  const auto identity_dir = session_dir_of(paths);
  if (!identity_dir) qz_base::fail("managed host identity directory is unavailable");
  const auto path = *identity_dir / "host-identity.pem";
  std::string pem = read_regular_bounded(path, 65536, 2);
  qz_base::WipeOnExit wipe(pem);
  if (!qz_base::utf8::is_valid(pem)) qz_base::fail("managed host identity is not UTF-8 PEM");
  std::optional<qz_net::Identity> identity;
  try {
    identity.emplace(qz_net::Identity::from_pem(pem));
  } catch (const qz_base::Error& e) {
    throw qz_base::Error(fmt::format("parse managed host identity {}", path.string()), e);
  }
  policy->verify_local_identity(identity->fingerprint());
  ensure_capture_lock_clear_at(capture_lock_of(paths));
  return ManagedHostRuntime{std::move(*identity), std::move(policy), std::move(guard)};
}

std::optional<ManagedHostRuntime> load_optional_managed_runtime(bool required, const RuntimePaths& paths) {
  if (!load_policy(paths)) {
    if (required) qz_base::fail("this launch requires an enrolled managed host");
    return std::nullopt;
  }
  return load_managed_runtime(required, paths);
}

HostDispatch dispatch_host_args(std::vector<std::string> args, const RuntimePaths& paths) {
  if (args.empty()) return Run{};
  auto count = [&](std::string_view option) { return std::count(args.begin(), args.end(), option); };
  if (count("--managed-host-capabilities") > 0) {
    if (args.size() == 1) return PrintCapabilities{};
    qz_base::fail("--managed-host-capabilities must be the only argument");
  }
  const auto personal = count("--require-personal-host");
  const auto managed = count("--require-managed-host");
  if (personal > 1) qz_base::fail("--require-personal-host may be specified only once");
  if (personal == 1) {
    if (managed > 0) qz_base::fail("Personal and managed Host modes conflict");
    ManagedHostRunGuard guard = ManagedHostRunGuard::acquire(paths.session_dir);
    if (load_policy(paths)) qz_base::fail("Personal Host refuses a managed policy");
    ensure_capture_lock_clear_at(capture_lock_of(paths));
    std::erase(args, std::string("--require-personal-host"));
    return Personal{std::move(args), std::move(guard)};
  }
  if (managed > 1) qz_base::fail("--require-managed-host may be specified only once");
  if (managed == 1) {
    std::vector<std::string> run = paths.saved_args ? paths.saved_args() : hostconf::as_args();
    for (auto& a : args) {
      if (a != "--require-managed-host") run.push_back(std::move(a));
    }
    ManagedHostRuntime runtime = load_managed_runtime(true, paths);
    return Run{std::move(run), std::move(runtime)};
  }
  return Run{std::move(args), std::nullopt};
}

void print_capabilities() {
  // One write under the stream's lock, so that nothing interleaves with the line.
  ::flockfile(stdout);
  const int wrote = std::fprintf(stdout, "%s\n", kCapabilityToken.data());
  const int flushed = std::fflush(stdout);
  ::funlockfile(stdout);
  if (wrote < 0 || flushed != 0) qz_base::fail("write the managed host capabilities");
}

void install_runtime(ManagedHostRuntime runtime) {
  std::lock_guard lock(g_runtime_mutex);
  g_runtime = std::make_unique<ManagedHostRuntime>(std::move(runtime));
}

const ManagedHostRuntime* installed_runtime() {
  std::lock_guard lock(g_runtime_mutex);
  return g_runtime.get();
}

}  // namespace qz_stream::team_host
