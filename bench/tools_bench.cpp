// The viewer tools' window-thread costs: one turn of Tools::poll while both lanes are busy with
// a stalled host and 128 participants are shown (target: under 50 us a turn), and one eraser step
// across a full board of 256 strokes and 4,096 points (target: under 1 ms).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "client/tools/tools.hpp"
#include "tests/support/tools_peer.hpp"

namespace {

namespace lt = qz_client::linux::linux_session_tools;
namespace st = qz_stream::session_tools;

st::Snapshot snapshot(std::vector<std::string> caps) {
  st::Snapshot s;
  s.hostname = "bench";
  s.platform = "linux";
  s.version = "1";
  s.capabilities = std::move(caps);
  return s;
}

// 256 freehand strokes of 16 points each, in rows over the top nine tenths of the board.
void fill_board(lt::Tools& tools) {
  tools.apply_snapshot(snapshot({"whiteboard_v2", "whiteboard_style_v1"}));
  tools.drawing_active = true;
  tools.choose_tool(lt::BoardTool::pen);
  for (int s = 0; s < 256; ++s) {
    const float x0 = static_cast<float>(s % 16) / 16.0f, y = 0.05f + 0.85f * static_cast<float>(s / 16) / 16.0f;
    tools.board_point({x0, y}, lt::BoardPhase::press);
    for (int i = 1; i < 16; ++i) tools.board_point({x0 + 0.003f * static_cast<float>(i), y}, lt::BoardPhase::move);
    tools.board_point({x0, y}, lt::BoardPhase::release);
  }
}

// The eraser swept across the whole board below the strokes: every stroke segment is tested and
// nothing is removed, the most work one step can take.
void BM_EraseAcrossFullBoard(benchmark::State& state) {
  qz_base::ManualClock clock;
  lt::Tools tools(clock, [](const std::string&) {});
  fill_board(tools);
  if (tools.board().points() != 4096 || tools.board().strokes.size() != 256) {
    state.SkipWithError("the board did not fill");
    return;
  }
  for (auto _ : state) {
    tools.erase_between({0.0f, 0.97f}, {1.0f, 0.97f});
    benchmark::DoNotOptimize(tools.board().strokes.size());
  }
  state.counters["strokes"] = static_cast<double>(tools.board().strokes.size());
}
BENCHMARK(BM_EraseAcrossFullBoard)->Unit(benchmark::kMicrosecond);

// A sweep that removes every stroke; the board is drawn again outside the timing.
void BM_EraseEveryStroke(benchmark::State& state) {
  qz_base::ManualClock clock;
  lt::Tools tools(clock, [](const std::string&) {});
  fill_board(tools);
  for (auto _ : state) {
    for (int row = 0; row < 16; ++row) {
      const float y = 0.05f + 0.85f * static_cast<float>(row) / 16.0f;
      tools.erase_between({0.0f, y}, {1.0f, y});
    }
    state.PauseTiming();
    fill_board(tools);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_EraseEveryStroke)->Unit(benchmark::kMicrosecond);

// A host that answers the inspect and one participants request (200 names, 128 kept), then
// stalls everything: the file lane fills with eight waiting requests and the board send stays in
// flight while the board keeps changing.
void BM_PollWithBusyLanes(benchmark::State& state) {
  std::atomic<bool> stall{false};
  qz_test::ScriptedToolsPeer peer([&stall](const std::string& json) {
    auto request = st::Request::from_json(json);
    if (request.is<st::action::Inspect>()) {
      return qz_test::Script{qz_test::reply_bytes(st::Reply::snapshot(
          snapshot({"whiteboard_v2", "whiteboard", "participants", "file_box", "file_transfer"})))};
    }
    if (!stall && request.is<st::action::Participants>()) {
      std::vector<st::Participant> many;
      for (int i = 0; i < 200; ++i) many.push_back({"viewer " + std::to_string(i), "viewer"});
      return qz_test::Script{qz_test::reply_bytes(st::Reply::participants(std::move(many)))};
    }
    return qz_test::Script{{}, qz_test::Script::Then::stall};
  });
  qz_test::ToolsViewer viewer(peer.address(), peer.fingerprint());
  qz_base::ManualClock clock;
  lt::Tools tools(clock, [](const std::string&) {});
  tools.sync(1, 0, viewer.connection);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto wait = [&](auto done) {
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      tools.poll();
      std::this_thread::yield();
    }
    return true;
  };
  if (!wait([&] { return tools.inspect_schedule().ready; })) return state.SkipWithError("no inspect answer");
  tools.perform(lt::action_code::participants, false);
  if (!wait([&] { return tools.participants().size() == lt::kMaxParticipants; })) {
    return state.SkipWithError("no participants");
  }
  stall = true;
  tools.perform(lt::action_code::whiteboard, true);  // the board send that stalls
  tools.choose_tool(lt::BoardTool::pen);
  tools.board_point({0.1f, 0.1f}, lt::BoardPhase::press);  // dirty behind it
  for (int i = 0; i < 16 && tools.notice() != lt::kBusy; ++i) tools.refresh_participants();
  if (tools.notice() != lt::kBusy) return state.SkipWithError("the file lane did not fill");
  for (auto _ : state) {
    tools.poll();
    benchmark::DoNotOptimize(tools.participants().size());
  }
  state.counters["participants"] = static_cast<double>(tools.participants().size());
}
BENCHMARK(BM_PollWithBusyLanes)->Unit(benchmark::kMicrosecond);

}  // namespace
