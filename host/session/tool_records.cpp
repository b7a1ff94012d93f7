#include "host/session/tool_records.hpp"

#include <atomic>
#include <exception>

#include "base/error.hpp"
#include "host/tools/host_tools.hpp"
#include "stream/session_tools/records.hpp"

namespace qz_stream::session_tools {

namespace {
std::atomic<const ToolRecords*> g_records{nullptr};
}

std::optional<std::string> ToolRecords::request_action(std::string_view json) const {
  try {
    const Request request = Request::from_json(json);
    request.validate();
    return std::string(request.action());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool ToolRecords::reply_parses(std::string_view json) const {
  try {
    (void)Reply::from_json(json);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool ToolRecords::reply_succeeded(std::string_view json) const {
  try {
    return Reply::from_json(json).kind() != ReplyKind::error;
  } catch (const std::exception&) {
    return false;
  }
}

std::string ToolRecords::error_reply(std::string_view message) const {
  return Reply::error(std::string(message)).to_json();
}

const ToolRecords& tool_records() {
  static const ToolRecords records;
  const ToolRecords* r = g_records.load();
  return r ? *r : records;
}

void set_tool_records(const ToolRecords* records) { g_records.store(records); }

}  // namespace qz_stream::session_tools

namespace qz_stream::session_tools_linux {

namespace {

class ExecutorToolHost final : public ToolHost {
 public:
  explicit ExecutorToolHost(std::shared_ptr<HostTools> tools) : tools_(std::move(tools)) {}

  std::string execute(std::string_view request_json, const Authority& authority) override {
    try {
      const auto request = session_tools::Request::from_json(request_json);
      request.validate();
      return tools_->execute(request, authority).to_json();
    } catch (const qz_base::Error& e) {
      return session_tools::Reply::error(e.message()).to_json();
    } catch (const std::exception& e) {
      return session_tools::Reply::error(e.what()).to_json();
    }
  }
  void clear() override { tools_->clear(); }

 private:
  std::shared_ptr<HostTools> tools_;
};

}  // namespace

std::shared_ptr<ToolHost> executor_tool_host(std::shared_ptr<HostTools> tools) {
  return std::make_shared<ExecutorToolHost>(std::move(tools));
}

}  // namespace qz_stream::session_tools_linux
