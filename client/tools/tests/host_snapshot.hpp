// A host's inspect snapshot with the given capabilities, for the tools' unit tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "client/tools/tools.hpp"

namespace qz_client::linux::linux_session_tools::testing {

inline void apply_host(Tools& tools, std::vector<std::string> caps) {
  qz_stream::session_tools::Snapshot s;
  s.hostname = "h";
  s.platform = "linux";
  s.version = "1";
  s.capabilities = std::move(caps);
  tools.apply_snapshot(std::move(s));
}

}  // namespace qz_client::linux::linux_session_tools::testing
