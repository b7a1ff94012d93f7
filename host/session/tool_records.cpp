#include "host/session/tool_records.hpp"

#include <atomic>

#include "base/error.hpp"

namespace qz_stream::session_tools {

namespace {
std::atomic<const ToolRecords*> g_records{nullptr};
}

std::optional<std::string> ToolRecords::request_action(std::string_view) const { return std::nullopt; }
bool ToolRecords::reply_parses(std::string_view) const { return false; }
std::string ToolRecords::error_reply(std::string_view) const {
  qz_base::fail("session tools are not available in this build");
}

const ToolRecords& tool_records() {
  static const ToolRecords refusing;
  const ToolRecords* r = g_records.load();
  return r ? *r : refusing;
}

void set_tool_records(const ToolRecords* records) { g_records.store(records); }

}  // namespace qz_stream::session_tools

namespace qz_stream::session_tools_linux {

std::string HostTools::execute(std::string_view, const Authority&) {
  qz_base::fail("session tools are not available in this build");
}

}  // namespace qz_stream::session_tools_linux
