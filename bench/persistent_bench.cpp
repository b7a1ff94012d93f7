// Persistent viewers' connection bodies at 1080p60: each frame packet written to the viewers'
// capture queues (one shared packet, as the group hands it out) until each body has handed it to
// its viewer's paced sender, for 1, 5 and 20 viewers on loopback QUIC connections. Target:
// median under 2 ms; no viewer ends (a sender that stays full for 2 s would end its viewer).
//
//   qz-bench-persistent    median_ms, p99_ms and ended for 1, 5 and 20 viewers
#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "host/persistent/control.hpp"
#include "host/persistent/serve.hpp"
#include "proto/control.hpp"
#include "proto/frame_payload.hpp"
#include "tests/harness/quic_pair.hpp"

namespace {

namespace asio = boost::asio;
namespace pp = qz_host::linux_persistent::persistent;
namespace pc = qz_stream::persistent_capture;
namespace wm = qz_stream::windows_media_ipc;
namespace se = wm::session_event;
namespace ctl = qz_proto::control;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// A 1080p access unit of a busy desktop at 8 Mbit/s and 60 fps is about 16 KiB.
Bytes payload(bool key) {
  qz_proto::frame_payload::ConfigBytes cfg;
  cfg.sps = {0x67, 0x42};
  cfg.pps = {0x68};
  return qz_proto::frame_payload::encode(key ? 1 : 0, key ? std::optional(cfg) : std::nullopt, Bytes(16 * 1024, 0x5a));
}

Bytes first_batch() {
  Bytes body;
  const std::vector<ctl::ControlMsg> items = {ctl::VideoFormats{{{0, 0}}}, ctl::Capabilities{pp::kDesktopTransitions}};
  ctl::encode_batch(items, body);
  Bytes out(2 + body.size());
  out[0] = static_cast<std::uint8_t>(body.size() >> 8);
  out[1] = static_cast<std::uint8_t>(body.size());
  std::copy(body.begin(), body.end(), out.begin() + 2);
  return out;
}

// Takes the body's commands and answers its "stop" as a capture does.
asio::awaitable<void> answer(qz_base::Receiver<wm::HostCommand> commands, qz_base::Sender<wm::SessionEvent> events) {
  while (auto c = co_await commands.recv()) {
    if (std::holds_alternative<wm::host_command::Stop>(*c)) (void)events.try_send(se::Stopped{});
  }
}

// One viewer: its connection, the capture its body reads, and the watch the body's hand-offs
// show on.
struct Viewer {
  qz_test::QuicPair pair;
  qz_net::quic::BiStream control;
  qz_base::Sender<wm::SessionEvent> events;
  qz_base::Sender<pc::SharedMedia> media;
  qz_base::WatchSender<bool> revoked{qz_base::watch_channel<bool>(false).first};
  qz_base::WatchReceiver<pc::FrameOffered> offered;
  std::optional<pc::PersistentCapture> capture;
  std::optional<qz_base::JoinHandle<void>> serving, commands_task;

  void start(qz_base::Runtime& rt) {
    pair.open(rt);
    auto [cmd_tx, cmd_rx] = qz_base::bounded_channel<wm::HostCommand>(wm::kVirtualCommandQueue);
    auto [ev_tx, ev_rx] = qz_base::bounded_channel<wm::SessionEvent>(wm::kParticipantEventQueue);
    auto [m_tx, m_rx] = qz_base::bounded_channel<pc::SharedMedia>(4);
    events = std::move(ev_tx);
    media = std::move(m_tx);
    auto idle = rt.spawn("idle", [](qz_base::WatchReceiver<bool> r) -> asio::awaitable<void> {
      (void)co_await r.wait_for([](bool v) { return v; });
    }(revoked.subscribe()));
    capture.emplace(pc::PersistentCapture::from_parts(cmd_tx, std::move(ev_rx), std::move(m_rx), revoked.subscribe(),
                                                      std::move(idle)));
    auto [off_tx, off_rx] = qz_base::watch_channel<pc::FrameOffered>({});
    capture->frame_offered.emplace(std::move(off_tx));
    offered = std::move(off_rx);
    rt.block_on([](Viewer& v) -> asio::awaitable<void> {
      v.control = co_await v.pair.viewer.open_bi();
      co_await v.control.first.write_all(first_batch());
    }(*this));
    pp::ServeSetup setup;
    setup.runtime = rt.handle();
    setup.connection = pair.host;
    setup.control = rt.block_on(pair.host.accept_bi());
    setup.control_negotiated = true;
    setup.controller = {"bench", {}};
    setup.machine_model = [] { return std::string("bench"); };
    setup.line = [](const std::string&) {};
    serving = rt.spawn("serve", pp::serve(*capture, std::move(setup)));
    // "start" comes once the body has drained what was queued before: only then may events come.
    if (!cmd_rx.recv_blocking()) throw std::runtime_error("the body ended before start");
    commands_task = rt.spawn("commands", answer(std::move(cmd_rx), events));
    if (!events.send_blocking(se::Epoch{1}) || !events.send_blocking(se::Ready{0, 0, 1, {1920, 1080, 1920, 1080, 1920, 1080}})) {
      throw std::runtime_error("the body ended before its epoch");
    }
  }
  bool ended() const { return serving->is_finished(); }
};

// The viewer sender's threads are detached and let go of their connection some time after their
// queue closes; the connection's last handle must find its runtime still there, so one runtime
// stays for the whole program.
qz_base::Runtime& shared_runtime() {
  static qz_base::Runtime& rt = *new qz_base::Runtime(qz_base::Runtime::multi_thread({.name = "qz-bench-pers", .workers = 4}));
  return rt;
}

void BM_HandOff(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  qz_base::log::ScopedSink quiet([](bool, const std::string&) {});
  qz_base::Runtime& rt = shared_runtime();
  std::vector<std::unique_ptr<Viewer>> viewers;
  for (std::size_t i = 0; i < count; ++i) {
    viewers.push_back(std::make_unique<Viewer>());
    viewers.back()->start(rt);
  }
  std::vector<double> latencies;
  std::uint64_t frame = 0;
  auto next_slot = std::chrono::steady_clock::now();
  for (auto _ : state) {
    ++frame;
    const pc::SharedMedia packet = std::make_shared<const wm::MediaPacket>(wm::VideoFrame{1, frame, payload(frame == 1)});
    const auto t0 = std::chrono::steady_clock::now();
    for (auto& v : viewers) (void)v->media.try_send(packet);
    for (auto& v : viewers) {
      while (v->offered.get().sequence < frame && !v->ended()) (void)v->offered.changed_blocking();
      latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    // 60 frames a second, as the worker sends them.
    next_slot += std::chrono::microseconds(16'667);
    std::this_thread::sleep_until(next_slot);
  }
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](double q) { return latencies.empty() ? 0.0 : latencies[static_cast<std::size_t>(q * (latencies.size() - 1))]; };
  state.counters["median_ms"] = at(0.5);
  state.counters["p99_ms"] = at(0.99);
  state.counters["ended"] = static_cast<double>(std::count_if(viewers.begin(), viewers.end(), [](const auto& v) { return v->ended(); }));
  for (auto& v : viewers) v->pair.viewer.close(0, "done");
  for (auto& v : viewers) {
    try {
      rt.block_on(v->serving->join());
    } catch (const std::exception&) {
    }
    v->commands_task->abort();
  }
  for (auto& v : viewers) v->pair.close();
}

BENCHMARK(BM_HandOff)->Arg(1)->Arg(5)->Arg(20)->Iterations(600)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
