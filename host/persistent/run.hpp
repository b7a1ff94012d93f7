// The whole life of the persistent host: started by the root supervisor as the enrolled user,
// with no display, it attaches to the supervisor's root link, loads its Team enrollment, binds
// its UDP endpoints, starts the capture-group registry and its Team presence, prints its ready
// line and serves viewers until SIGTERM, the endpoints closing, the root link ending or a
// terminal failure of the capture groups; then it drains and retires everything in order.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/persistent/settings.hpp"

namespace qz_host::linux_persistent {

// The persistent host's settings from the saved host settings' arguments (host.conf), walked
// left to right from the defaults. Settings the persistent host cannot honour are refused by
// name; unknown ones are reported through `warn` (the log by default) and skipped. Throws the
// refusals, the range checks ("persistent host port must be nonzero", "... out of range") and
// the errors of malformed values.
PersistentHostSettings settings_from_args(const std::vector<std::string>& args,
                                          const std::function<void(const std::string&)>& warn);
PersistentHostSettings settings_from_args(const std::vector<std::string>& args);

// Runs the host; the error is its exit reason ("persistent Linux root link ended", "persistent
// Linux connection drain timed out", ...). `group_mode` is always set: the host has no other.
void run(PersistentHostSettings settings, bool group_mode);

}  // namespace qz_host::linux_persistent
