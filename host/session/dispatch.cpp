#include "host/session/dispatch.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "host/persistent/run.hpp"
#include "host/session/run.hpp"
#include "host/session/usage.hpp"
#include "host/support/child.hpp"
#include "host/worker/worker.hpp"
#include "stream/hostconf.hpp"
#include "stream/settings.hpp"
#include "stream/support/events.hpp"

namespace qz_host {

namespace {

bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

bool any_starts_with(const Args& args, std::string_view prefix) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return starts_with(a, prefix); });
}

constexpr std::string_view kCapabilities = "--managed-host-capabilities";
constexpr std::string_view kSupportHost = "--support-host-stdin";

}  // namespace

DispatchServices process_dispatch_services() {
  DispatchServices s;
  s.print_capabilities = [] { qz_stream::team_host::print_capabilities(); };
  s.init_host_from_stdin = [] { qz_stream::support_runtime::init_host_from_stdin(); };
  s.authentication_required = [] { return qz_stream::support_runtime::host_authentication_required(); };
  s.dispatch_host_args = [](Args args) { return qz_stream::team_host::dispatch_host_args(std::move(args)); };
  s.run_host = [](Args args, std::optional<qz_stream::team_host::ManagedHostRuntime> runtime) {
    return qz_stream::support_runtime::report_host_start_result(
        [&] { return linux::main(std::move(args), std::move(runtime)); });
  };
  return s;
}

int dispatch_args(Args args) { return dispatch_args(std::move(args), process_dispatch_services()); }

int dispatch_args(Args args, const DispatchServices& services) {
  // 1. The launcher's capability probe, before anything is read or started.
  if (any_starts_with(args, kCapabilities)) {
    if (args.size() != 1 || args[0] != kCapabilities) qz_base::fail("--managed-host-capabilities must be the only argument");
    services.print_capabilities();
    return 0;
  }
  // 2. The support role: asked for exactly once, nothing appended.
  if (any_starts_with(args, kSupportHost)) {
    if (std::count(args.begin(), args.end(), kSupportHost) != 1 ||
        std::any_of(args.begin(), args.end(), [](const std::string& a) { return starts_with(a, kSupportHost) && a != kSupportHost; })) {
      qz_base::fail("invalid support host role");
    }
    std::erase(args, std::string(kSupportHost));
  }
  // 3. The support child's start runs for every role: it reads the launch record when the
  // support role was asked for, and turns the ordinary host away from an installation that
  // hosted authenticated support. A support child that fails here tells its launcher.
  try {
    services.init_host_from_stdin();
  } catch (const qz_base::Error& e) {
    qz_stream::support_runtime::report_host_start_failure(e, qz_stream::support_runtime::host_enabled());
    throw;
  }
  // 4. Such an installation hosts no browser viewers.
  if (services.authentication_required() && std::find(args.begin(), args.end(), "--browser-host") != args.end()) {
    qz_base::fail("browser hosting is unavailable in anonymous support mode");
  }
  // 5. Lab modes.
  check_lab_options(args);
  // 6. The Team role arguments.
  auto dispatched = services.dispatch_host_args(std::move(args));
  if (std::holds_alternative<qz_stream::team_host::PrintCapabilities>(dispatched)) {
    services.print_capabilities();
    return 0;
  }
  // 7. The interactive host; a Personal Host holds the run lock until it returns.
  if (auto* personal = std::get_if<qz_stream::team_host::Personal>(&dispatched)) {
    const qz_stream::team_host::ManagedHostRunGuard held = std::move(personal->guard);
    return services.run_host(std::move(personal->args), std::nullopt);
  }
  auto& run = std::get<qz_stream::team_host::Run>(dispatched);
  return services.run_host(std::move(run.args), std::move(run.runtime));
}

int main(Args args) {
  // Keeps the role table in the program file, where the launcher looks for its marker.
  (void)qz_stream::team_host::build_gate_table();
  if (linux::asks_for_help(args)) {
    std::string where = "host.conf in the profile directory";
    try {
      where = qz_stream::settings::host_path().string();
    } catch (const std::exception&) {
    }
    std::fputs(linux::usage_text(where).c_str(), stdout);
    return 0;
  }
  Role role = decide_role(std::move(args));
  switch (role.kind) {
    case RoleKind::PersistentHost:
      if (std::getenv("DISPLAY") || std::getenv("XAUTHORITY") || std::getenv("WAYLAND_DISPLAY")) {
        qz_base::fail("persistent Linux host requires a network-only environment");
      }
      // Its settings are the saved host settings; the command line carries only the role.
      qz_host::linux_persistent::run(qz_host::linux_persistent::settings_from_args(qz_stream::hostconf::as_args()),
                                     true);
      return 0;
    case RoleKind::SessionWorker:
      linux::linux_session_worker::run();
      return 0;
    case RoleKind::SessionService:
      // Set before anything else runs: the option checks and every start-up step read it.
      linux::SESSION_SERVICE = true;
      return dispatch_args(std::move(role.args));
    case RoleKind::Dispatch:
      break;
  }
  return dispatch_args(std::move(role.args));
}

}  // namespace qz_host
