// The host's role arguments and its managed runtime.
//
// Before any platform start-up `qz-host` decides whether it runs as a managed Team host, as a
// Personal Host, or only answers the launcher's capability probe. A managed host holds its
// runtime (policy, certificate identity, the managed run lock) for its whole life; a Personal
// Host holds the run lock, so that no managed host or enrollment starts meanwhile. Both refuse to
// start while another live host owns the capture lock.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "stream/managed/policy.hpp"
#include "net/identity.hpp"
#include "stream/managed/capture_lock.hpp"
#include "stream/managed/run_guard.hpp"

namespace qz_stream::team_host {

struct ManagedHostRuntime {
  qz_net::Identity identity;
  managed_session::PolicyRef policy;
  ManagedHostRunGuard guard;
};

struct Run {
  std::vector<std::string> args;
  std::optional<ManagedHostRuntime> runtime;
};
struct Personal {
  std::vector<std::string> args;
  ManagedHostRunGuard guard;
};
struct PrintCapabilities {};
using HostDispatch = std::variant<Run, Personal, PrintCapabilities>;

// Where the runtime's files live; the defaults are the host session directory and the profile.
struct RuntimePaths {
  std::optional<std::filesystem::path> session_dir;
  std::function<managed_session::PolicyRef()> load_policy;
  std::function<std::vector<std::string>()> saved_args;
};

HostDispatch dispatch_host_args(std::vector<std::string> args, const RuntimePaths& paths = {});
// The token and a line feed on standard output, flushed.
void print_capabilities();
ManagedHostRuntime load_managed_runtime(bool required, const RuntimePaths& paths = {});
std::optional<ManagedHostRuntime> load_optional_managed_runtime(bool required, const RuntimePaths& paths = {});

// The runtime of this process once the role arguments brought one (the serving code reads it).
void install_runtime(ManagedHostRuntime runtime);
const ManagedHostRuntime* installed_runtime();

// The static table the host program carries: the marker, the three role options, the token.
const char* const* build_gate_table();

}  // namespace qz_stream::team_host
