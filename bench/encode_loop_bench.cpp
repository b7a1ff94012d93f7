// The host's encode pipeline in one process: the synthetic picture at 60 fps and 12 Mbit/s,
// encoded by the software encoder and sent through a viewer's real packetizer and paced sender
// into an in-memory connection. Reports capture-to-last-datagram latency (median and 99th
// percentile) and the frame rate sustained.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "base/clock.hpp"
#include "proto/packet.hpp"
#include "host/encode/loop.hpp"

namespace {

namespace vs = qz_stream::viewer_send;
using qz_base::Instant;

// Stands in for the network: it keeps no payload, only the time at which each frame's latest
// datagram arrived. Each datagram overwrites its frame's entry, so once sending has ended the
// entry is the time of the last one. Datagrams without a valid shard header are ignored.
class MemoryLink : public vs::MediaLink {
 public:
  void send_datagram(std::span<const std::uint8_t> d) override {
    auto h = qz_proto::packet::ShardHeader::parse(d);
    if (!h) return;
    std::lock_guard l(mutex);
    last[h->frame_id] = qz_base::default_clock().now();
  }
  // A constant 1 MiB of free space means the link never reports itself full, so the figures
  // contain no waiting for a congested connection.
  std::size_t datagram_free_space() override { return 1 << 20; }
  vs::Duration rtt() override { return std::chrono::milliseconds(1); }
  std::optional<std::string> close_reason() override { return std::nullopt; }
  // Frames handed to the reliable path are dropped without a timestamp, so they count neither in
  // the latency figures nor in "delivered".
  void start_reliable(vs::FrameToSend, std::shared_ptr<std::atomic<std::uint64_t>>) override {}

  std::mutex mutex;
  std::map<std::uint64_t, Instant> last;
};

class OpenConnection : public qz_host::linux::ViewerConnection {
 public:
  std::optional<std::string> close_reason() override { return std::nullopt; }
  void close(std::uint32_t, std::string) override {}
};

void encode_loop(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  auto link = std::make_shared<MemoryLink>();
  auto list = std::make_shared<qz_host::linux::ViewerList>();
  auto viewer = std::make_shared<qz_host::linux::Viewer>();
  auto ch = vs::channel();
  viewer->connection = std::make_shared<OpenConnection>();
  viewer->frames = ch.sender;
  viewer->in_flight = ch.in_flight;
  // The cells get the same in_flight object as the viewer and the channel, so all of them see one
  // count.
  viewer->cells = vs::Cells::make(12, ch.in_flight);
  viewer->feedback->formats = std::vector<qz_codec_core::SessionFormat>{{}};
  list->viewers.push_back(viewer);
  vs::SendSettings settings;
  // Rate and frame rate are set twice, here for the sender and in opt for the encoder. Change them
  // together, or the pacing no longer matches the stream.
  settings.target_mbps = 12;
  settings.fps = 60;
  vs::spawn_with_pacing_observed(link, std::move(ch.receiver), settings, viewer->cells, [] { return vs::FeedbackTake{}; });

  qz_host::linux::capture::Source source = qz_host::linux::capture::SyntheticBgra(w, h);
  qz_host::linux::encoder::Options opt;
  opt.width = w;
  opt.height = h;
  opt.fps = 60;
  opt.mbps = 12;
  opt.encoder_kind = qz_host::linux::codec::EncoderKind::Software;
  qz_host::linux::encoder::Env env;
  env.log = [](qz_host::linux::LogStream, std::string_view) {};
  auto life = std::make_shared<qz_host::linux::EncoderLifecycle>();
  qz_host::linux::encoder::EncodeLoop loop(opt, list, source, life, env);
  if (!loop.start()) {
    state.SkipWithError("no encoder");
    return;
  }
  std::map<std::uint64_t, Instant> captured;
  auto& clock = qz_base::default_clock();
  const Instant begin = clock.now();
  std::uint64_t frames = 0;
  for (auto _ : state) {
    // Taken before turn(), so the latency includes capture and encoding as well as packetizing and
    // pacing.
    const Instant t = clock.now();
    const std::uint64_t before = loop.frame_counter();
    loop.turn();
    // Every frame numbered during this turn gets the turn's start time: if the counter goes from
    // 10 to 11, frame 11 is stamped t. A turn that produces no frame records nothing.
    for (std::uint64_t id = before + 1; id <= loop.frame_counter(); ++id) captured[id] = t;
    frames += loop.frame_counter() - before;
    const Instant now = clock.now();
    // The wait for the next deadline is inside the timed loop, so the Time column shows the frame
    // period rather than the cost of encoding; read the counters for that.
    if (loop.deadline() > now) vs::spin_sleep(loop.deadline() - now);
  }
  // Read before the drain below, so those 50 ms do not lower the fps figure.
  const double secs = std::chrono::duration<double>(clock.now() - begin).count();
  vs::spin_sleep(std::chrono::milliseconds(50));  // the last frames leave the pacer
  std::vector<double> lat;
  {
    // The sender may still be delivering, so the map is read under the lock that send_datagram
    // takes.
    std::lock_guard l(link->mutex);
    for (const auto& [id, t] : captured) {
      // A frame with no recorded datagram is left out of the percentiles; "delivered" shows how
      // many samples they rest on.
      auto it = link->last.find(id);
      if (it != link->last.end()) lat.push_back(std::chrono::duration<double, std::milli>(it->second - t).count());
    }
  }
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) {
    // With 600 samples the sorted indexes are 300 for the median and 594 for the 99th percentile.
    state.counters["latency_p50_ms"] = lat[lat.size() / 2];
    state.counters["latency_p99_ms"] = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  }
  state.counters["delivered"] = static_cast<double>(lat.size());
  state.counters["fps"] = static_cast<double>(frames) / secs;
  { std::lock_guard l(list->mutex); list->viewers.clear(); }
}

// The fixed count gives both sizes the same number of turns, about ten seconds at one frame per
// turn. Wall time is used because the loop is paced by deadlines.
BENCHMARK(encode_loop)->Args({1280, 720})->Args({1920, 1080})->Iterations(600)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
