#include "host/session/foreground_tools.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/json_value.hpp"
#include "base/runtime.hpp"

namespace qz_host::linux::tools {

using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kMaxFrame = 262'144;

constexpr std::array<std::string_view, 25> kActions = {
    "inspect",        "note",           "lock",          "log_out",           "restart",
    "force_quit_dialog", "get_clipboard", "paste_text",  "set_wallpaper",     "display_modes",
    "set_display_mode", "windows",      "select_window", "show_desktop",      "set_quality",
    "set_quality_v2", "set_video_format", "set_lock_on_disconnect", "whiteboard", "whiteboard_v2",
    "file_box",       "file_box_list",  "file_box_remove", "participants",    "check_update"};

// The actions whose host-side limit is 20 s; every other one has 10 s.
bool slow(std::string_view action) {
  for (std::string_view s : {"set_display_mode", "select_window", "show_desktop", "set_quality", "set_quality_v2",
                             "set_video_format"}) {
    if (action == s) return true;
  }
  return false;
}

struct Permit {
  std::atomic<int>* permits;
  ~Permit() { permits->fetch_add(1); }
};

}  // namespace

Authority session_tools_authority(bool input, bool support_mode, std::optional<Lease> lease,
                                  std::shared_ptr<LeaseView> view, std::function<bool()> connection_open) {
  const bool allowed = input && !support_mode && lease && lease->team_owner == true && lease->permission == "control";
  return [allowed, view = std::move(view), open = std::move(connection_open)] {
    if (!allowed || !open || !open() || !view) return false;
    try {
      (void)view->remaining();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
}

std::string error_reply(std::string_view text) {
  std::string out = "{\"result\":\"error\",\"value\":";
  out += qz_base::json::encode(std::string(text));
  out += "}";
  return out;
}

boost::asio::awaitable<std::string> read_request(qz_net::quic::RecvStream& recv) {
  std::array<std::uint8_t, 1> version{};
  co_await recv.read_exact(version);
  if (version[0] != 1) throw qz_base::Error("unsupported session tool version");
  std::array<std::uint8_t, 4> len{};
  co_await recv.read_exact(len);
  const std::uint32_t n = std::uint32_t{len[0]} << 24 | std::uint32_t{len[1]} << 16 | std::uint32_t{len[2]} << 8 | len[3];
  if (n == 0 || n > kMaxFrame) throw qz_base::Error("invalid session tool frame size");
  std::vector<std::uint8_t> body(n);
  co_await recv.read_exact(body);
  const auto doc = qz_base::json::Document::parse(std::string_view(reinterpret_cast<const char*>(body.data()), n),
                                                  {.max_bytes = kMaxFrame});
  const auto root = doc.root();
  if (!root.is_object()) throw qz_base::Error("invalid type: expected internally tagged enum Request");
  const auto action = root.find("action");
  if (!action) throw qz_base::Error("missing field `action`");
  const std::string name(action->as_string());
  for (auto a : kActions) {
    if (a == name) co_return name;
  }
  throw qz_base::Error(fmt::format("unknown variant `{}`", name));
}

boost::asio::awaitable<void> write_reply(qz_net::quic::SendStream& send, const std::string& json) {
  if (json.size() > kMaxFrame) throw qz_base::Error("session tool frame too large");
  std::vector<std::uint8_t> out;
  out.reserve(json.size() + 5);
  out.push_back(1);
  const auto n = static_cast<std::uint32_t>(json.size());
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), json.begin(), json.end());
  co_await send.write_all(out);
  co_await send.finish();
}

ForegroundTools::ForegroundTools(std::string session_key, Authority authority,
                                 std::shared_ptr<Participants> participants)
    : session_key_(std::move(session_key)), authority_(std::move(authority)), participants_(std::move(participants)) {}

void ForegroundTools::serve(const qz_base::RuntimeHandle& rt, qz_net::quic::BiStream stream) {
  int free = permits_.load();
  while (free > 0 && !permits_.compare_exchange_weak(free, free - 1)) {
  }
  if (free <= 0) {
    stream.first.reset(0);
    stream.second.stop(0);
    return;
  }
  auto body = [](std::shared_ptr<ForegroundTools> tools, qz_net::quic::BiStream s) -> boost::asio::awaitable<void> {
    Permit permit{&tools->permits_};
    co_await tools->run(std::move(s));
  };
  rt.spawn("qz-tools", body(shared_from_this(), std::move(stream))).detach();
}

boost::asio::awaitable<void> ForegroundTools::run(qz_net::quic::BiStream stream) {
  qz_base::Clock& clock = qz_base::default_clock();
  std::string action;
  try {
    action = co_await qz_base::timeout(clock, 10s, read_request(stream.second));
  } catch (const std::exception&) {
    co_return;  // no request in time, or not a request: dropped without a word
  }
  std::string reply;
  try {
    reply = co_await qz_base::timeout(clock, slow(action) ? 20s : 10s, handle(action));
  } catch (const qz_base::TimedOut&) {
    reply = error_reply(
        "remote action timed out; it may already have executed. Check the remote computer before repeating it");
  } catch (const qz_base::Error& e) {
    reply = error_reply(e.message());
  }
  try {
    co_await qz_base::timeout(clock, 10s, write_reply(stream.first, reply));
  } catch (const std::exception&) {
  }
}

boost::asio::awaitable<std::string> ForegroundTools::handle(const std::string& action) {
  if (!authority_()) throw qz_base::Error("session tools require live Team owner control");
  if (action == "participants") {
    std::string out = "{\"result\":\"participants\",\"value\":[";
    std::lock_guard lock(participants_->mutex);
    auto& entries = participants_->entries;
    entries.erase(std::remove_if(entries.begin(), entries.end(), [](const auto& e) { return !e.first(); }),
                  entries.end());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i != 0) out += ",";
      out += fmt::format("{{\"name\":\"Participant {}\",\"role\":{}}}", i + 1,
                         qz_base::json::encode(entries[i].second));
    }
    out += "]}";
    co_return out;
  }
  if (!authority_()) throw qz_base::Error("session authority expired");
  std::lock_guard lock(host_tools_mutex_);
  // The host's tool execution is not part of this build: its creation fails once, and the
  // failure stays this viewer's answer.
  if (!host_tools_error_) host_tools_error_ = "session tools are not available in this build";
  throw qz_base::Error(*host_tools_error_);
}

}  // namespace qz_host::linux::tools
