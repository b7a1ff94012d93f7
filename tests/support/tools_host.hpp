// The interactive host's session tools on loopback for the viewer's and the host's tests: the
// per-viewer bridge with the real executor behind a tools server, and a whiteboard that records
// what it was given instead of drawing on a screen.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "host/session/foreground_tools.hpp"
#include "host/tools/whiteboard.hpp"
#include "tests/support/tools_peer.hpp"

namespace qz_test {

struct RecordingBoard final : qz_stream::whiteboard_x11::Whiteboard {
  std::mutex mutex;
  std::vector<std::pair<bool, std::size_t>> applied;  // visible, strokes + texts
  std::atomic<int> clears{0};
  bool covers = true;
  void apply(bool visible, const std::vector<qz_stream::session_tools::Stroke>& strokes,
             const std::vector<qz_stream::session_tools::BoardText>& texts,
             const qz_stream::whiteboard_x11::Authority&) override {
    std::lock_guard lock(mutex);
    applied.emplace_back(visible, strokes.size() + texts.size());
  }
  void clear() override { ++clears; }
  bool supports(const qz_stream::whiteboard_x11::Area&) override { return covers; }
};

// One viewer's tools bridge, serving every tools stream that reaches the server; `allowed` is
// the viewer's authority.
struct ToolsHost {
  explicit ToolsHost(qz_host::linux::tools::ToolsSetup setup)
      : tools(std::make_shared<qz_host::linux::tools::ForegroundTools>(
            "ordinary:1", [this] { return allowed.load(); }, participants, std::move(setup))),
        server([this](qz_net::quic::Connection, qz_net::quic::BiStream s) -> boost::asio::awaitable<void> {
          tools->serve(server.runtime(), std::move(s));
          co_return;
        }) {}
  std::atomic<bool> allowed{true};
  std::shared_ptr<qz_host::linux::tools::Participants> participants =
      std::make_shared<qz_host::linux::tools::Participants>();
  std::shared_ptr<qz_host::linux::tools::ForegroundTools> tools;
  ToolsServer server;
};

}  // namespace qz_test
