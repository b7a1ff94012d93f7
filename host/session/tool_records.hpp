// The session-tools records and the desktop's tool host as the desktop-session worker sees them:
// JSON text in and out, so the worker's frames carry a request or reply without knowing its
// kinds.
//
// The records sit behind one narrow interface (what a request asks for once it parses and passes
// its own checks, whether a reply parses, the JSON of an error reply) so that tests can put
// records of their own in place.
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
  // True when `json` parses as a session-tool reply of another kind than "error".
  virtual bool reply_succeeded(std::string_view json) const;
  // The JSON of an error reply with `message`.
  virtual std::string error_reply(std::string_view message) const;
};
// The records in force: the session-tools records unless a test set others.
const ToolRecords& tool_records();
void set_tool_records(const ToolRecords* records);  // null: the session-tools records again

}  // namespace qz_stream::session_tools

namespace qz_stream::session_tools_linux {

class HostTools;

// Whether a call still acts for its participant.
using Authority = std::function<bool()>;

// One participant's tool host in the worker.
class ToolHost {
 public:
  virtual ~ToolHost() = default;
  // Runs one request (its JSON) on the desktop and returns the reply's JSON; it may wait.
  virtual std::string execute(std::string_view request_json, const Authority& authority) = 0;
  // Clears the whiteboard overlay.
  virtual void clear() {}
};

// A tool host over the host's executor: a request that does not parse, or whose execution fails,
// is answered with an error reply.
std::shared_ptr<ToolHost> executor_tool_host(std::shared_ptr<HostTools> tools);

}  // namespace qz_stream::session_tools_linux
