// Stand-ins for the session-tools records and the desktop's tool host, as the desktop-session
// worker uses them, until the session-tools work builds them.
//
// The records sit behind one narrow interface: what a request's JSON asks for (parsed and
// validated), whether a reply's JSON parses, and the JSON of an error reply. The records in force
// refuse every request and reply, so the worker frames that carry them never decode. The tool
// host answers every request with "session tools are not available in this build".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qz_stream::session_tools {

struct ToolRecords {
  virtual ~ToolRecords() = default;
  // The request's action when `json` parses as a session-tool request that passes its own
  // validation; none otherwise.
  virtual std::optional<std::string> request_action(std::string_view json) const;
  // True when `json` parses as a session-tool reply.
  virtual bool reply_parses(std::string_view json) const;
  // The JSON of an error reply with `message`.
  virtual std::string error_reply(std::string_view message) const;
};
// The records in force: the refusing ones unless a test set others.
const ToolRecords& tool_records();
void set_tool_records(const ToolRecords* records);  // null: the refusing ones again

}  // namespace qz_stream::session_tools

namespace qz_stream::session_tools_linux {

// Whether a call still acts for its participant.
using Authority = std::function<bool()>;

class HostTools {
 public:
  virtual ~HostTools() = default;
  // Runs one request (its JSON) on the desktop and returns the reply's JSON; it may wait.
  virtual std::string execute(std::string_view request_json, const Authority& authority);
  // Clears the whiteboard overlay.
  virtual void clear() {}
};

}  // namespace qz_stream::session_tools_linux
