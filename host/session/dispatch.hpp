// The role dispatch of qz-host: every role that is not one of the persistent service's, from the
// capability probe through the support child's start to the interactive host.
#pragma once

#include <functional>
#include <optional>

#include "host/managed/team_host.hpp"
#include "host/session/options.hpp"

namespace qz_host {

// What the dispatch calls out to, so that its order can be followed without starting a host.
struct DispatchServices {
  std::function<void()> print_capabilities;
  // Looks at the process's own arguments; sets up the support child when they ask for it.
  std::function<void()> init_host_from_stdin;
  std::function<bool()> authentication_required;
  std::function<qz_stream::team_host::HostDispatch(Args)> dispatch_host_args;
  // The interactive host; a failure is told to a support child's launcher first.
  std::function<int(Args, std::optional<qz_stream::team_host::ManagedHostRuntime>)> run_host;
};

// This process's own services.
DispatchServices process_dispatch_services();

// The capability report, the support role, the support child's start, the installation's
// authentication demand, the lab options, the Team role arguments and the interactive host, in
// this order; every refusal is thrown as qz_base::Error with its fixed text. Returns the process
// status of the role that ran.
int dispatch_args(Args args, const DispatchServices& services);
int dispatch_args(Args args);

}  // namespace qz_host
