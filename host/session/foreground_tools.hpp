// The per-viewer bridge between tag-11 streams and the host's session tools: at most two
// requests of a viewer at once (a third stream is reset), each request checked against the
// viewer's live Team owner control, answered with an error reply when it cannot be carried out.
//
// The participants and video-format requests are answered here; every other request runs on the
// viewer's HostTools on a blocking thread, under 10 s (20 s for the six slow kinds). A Team
// viewer's lease and its view come from managed admission; without a lease the authority refuses
// every request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "host/capture/frame.hpp"
#include "host/session/helpers.hpp"
#include "host/session/video_format.hpp"
#include "host/tools/host_tools.hpp"
#include "net/quic/endpoint.hpp"
#include "stream/session_tools/records.hpp"

namespace qz_host::linux::tools {

// A Team lease as the bridge reads it.
struct Lease {
  std::string permission;
  std::optional<bool> team_owner;
};

// The lease's live view: its remaining time, or an error once it has ended.
class LeaseView {
 public:
  virtual ~LeaseView() = default;
  virtual std::chrono::milliseconds remaining() const = 0;
};

using Authority = std::function<bool()>;

// Allowed only for a viewer with input, outside support mode, whose lease makes it a Team owner
// with control, while its connection is open and its lease view still answers.
Authority session_tools_authority(bool input, bool support_mode, std::optional<Lease> lease,
                                  std::shared_ptr<LeaseView> view, std::function<bool()> connection_open);

// The participants list of the session: (connection open?, role) in order.
struct Participants {
  std::mutex mutex;
  std::vector<std::pair<std::function<bool()>, std::string>> entries;
};

// The whiteboard's rectangle, each call: the origin of the display the session's geometry has
// chosen (with two or more displays choice 0 is all of them, c > 0 display c - 1; with one or
// none the choice is the display's number), or the smallest x and y over all displays when the
// choice names none; the geometry's point size. Nothing when not enabled (the capture source
// cannot be parked).
std::shared_ptr<const qz_stream::whiteboard_x11::AreaSource> whiteboard_bounds(
    std::shared_ptr<qz_stream::host_session::GeometryCell> geometry, std::vector<qz_stream::capture_x11::DisplayInfo> displays,
    bool enabled);

// {"result":"error","value":text}
std::string error_reply(std::string_view text);

// What a viewer's tools run on besides its authority: the area the whiteboard covers, the
// session's shared folder when this viewer has file access, the session's video-format control,
// and how the whiteboard overlay is made (a recording fake in tests).
struct ToolsSetup {
  std::shared_ptr<const qz_stream::whiteboard_x11::AreaSource> whiteboard_bounds;
  std::shared_ptr<const qz_stream::file_transfer_fs::FileRoot> file_root;
  std::shared_ptr<qz_stream::host_video_format::Control> video_format;
  qz_stream::whiteboard_x11::Factory whiteboard_factory = qz_stream::whiteboard_x11::Whiteboard::create;
  qz_base::Clock* clock = nullptr;  // the system clock when null
};

class ForegroundTools : public std::enable_shared_from_this<ForegroundTools> {
 public:
  ForegroundTools(std::string session_key, Authority authority, std::shared_ptr<Participants> participants,
                  ToolsSetup setup = {});
  // Serves one request on the stream in its own task; a third concurrent stream is reset and
  // stopped with code 0.
  void serve(const qz_base::RuntimeHandle& rt, qz_net::quic::BiStream stream);
  const std::string& session_key() const { return session_key_; }

  // The reply to one request that was read and checked; a failure is thrown.
  boost::asio::awaitable<qz_stream::session_tools::Reply> handle(qz_stream::session_tools::Request request);

 private:
  // `work_done` gives the stream's permit back once the reply is made, before it is written.
  boost::asio::awaitable<void> run(qz_net::quic::BiStream stream, std::function<void()> work_done);
  qz_stream::session_tools::Reply participants_reply();
  // The host tools, made on first use and kept; the error of their making is kept instead.
  std::shared_ptr<qz_stream::session_tools_linux::HostTools> host_tools();

  std::string session_key_;
  Authority authority_;
  std::shared_ptr<Participants> participants_;
  ToolsSetup setup_;
  std::atomic<int> permits_{2};
  std::mutex host_tools_mutex_;
  std::shared_ptr<qz_stream::session_tools_linux::HostTools> host_tools_;
  std::optional<std::string> host_tools_error_;
};

}  // namespace qz_host::linux::tools
