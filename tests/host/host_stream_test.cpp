// A loopback test receiver against a running qz-host: it reassembles the shard datagrams,
// decodes the frames with the viewer's software decoder, reports what it received on the
// control stream like a viewer, and after a loss it induces itself waits for the key frame that
// lets it decode again.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/bounded_wait.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "base/thread.hpp"
#include "proto/assembler.hpp"
#include "proto/control.hpp"
#include "proto/frame_payload.hpp"
#include "client/decode/decoder.hpp"
#include "tests/harness/test_pattern.hpp"
#include "tests/harness/xvfb.hpp"
#include "tests/host/host_process.hpp"
#include "tests/host/viewer_client.hpp"

// g++ 12 mistakes the coroutine frame's own delete for a mismatched one in the receive loop.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

namespace asio = boost::asio;
namespace control = qz_proto::control;

struct Received {
  std::vector<std::uint64_t> ids;    // every frame the assembler handed out, in order
  std::vector<bool> keys;
  std::uint64_t decoded = 0;         // pictures the decoder produced
  std::uint32_t width = 0, height = 0;
  std::optional<std::uint64_t> loss_from;       // the first id delivered after the induced loss
  std::optional<std::uint64_t> key_after_loss;  // the key frame that ended the wait
  std::uint64_t skipped_waiting = 0;            // frames not decoded while waiting for it
  std::vector<control::HostLinkStats> link_stats;  // the host's once-a-second records
  std::optional<qz_codec_core::DecodedFrame> last;  // the last picture decoded
};

// The host's half of the control stream as a viewer reads it: geometry and identity first, then
// the link-statistics records.
struct HostRecords {
  std::mutex mutex;
  std::vector<control::HostLinkStats> stats;
  bool repaired() {
    std::lock_guard lock(mutex);
    for (const auto& s : stats) {
      if (s.rfi_resyncs + s.idr_frames > 0) return true;
    }
    return false;
  }
};

asio::awaitable<void> read_host_records(qz_net::quic::RecvStream recv, std::shared_ptr<HostRecords> out) {
  try {
    for (;;) {
      const std::vector<std::uint8_t> record = co_await qz_test::read_host_record(recv);
      if (record[1] != 'S') continue;
      auto stats = control::HostLinkStats::parse(record);
      if (!stats) qz_base::fail("malformed link-statistics record");
      std::lock_guard lock(out->mutex);
      out->stats.push_back(*stats);
    }
  } catch (const std::exception&) {
    // The stream ends with the connection.
  }
}

// Receives until `wanted` pictures are decoded; after `loss_after` of them (when given) it drops
// `drop` datagrams on the floor and then also waits for the host to count the repair.
asio::awaitable<Received> receive(qz_test::Banner banner, std::uint64_t wanted,
                                  std::optional<std::uint64_t> loss_after, std::size_t drop) {
  Received got;
  auto v = co_await qz_test::connect_viewer(banner);
  auto [csend, crecv] = co_await qz_test::open_control(v);
  auto records = std::make_shared<HostRecords>();
  auto rt = co_await qz_base::current_runtime();
  rt.spawn("qz-test-records", read_host_records(std::move(crecv), records)).detach();
  qz_proto::assembler::Assembler assembler(8);
  std::optional<qz_client::linux::Decode> decoder;
  bool waiting_for_key = false;
  bool dropped = false;
  std::size_t to_drop = 0;
  // After the wanted pictures, frames go on until a link-statistics record counts the repair
  // of the induced loss (records come once a second), for at most 300 more frames.
  std::uint64_t extra = 0;
  // What the receiver saw, for a run that ends before it got what it waited for: a stream that
  // stopped, or a loss the host never repaired.
  std::uint64_t datagrams = 0, frames_since_loss = 0, keys_since_loss = 0, recovery_requests = 0;
  const auto seen = [&] {
    return fmt::format("{} of {} pictures decoded, {} datagrams, {} frames since the loss ({} of them key frames, {} "
                       "skipped while waiting for one), {} recovery requests sent, the host's records repaired: {}",
                       got.decoded, wanted, datagrams, frames_since_loss, keys_since_loss, got.skipped_waiting,
                       recovery_requests, records->repaired());
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(200);
  while (got.decoded < wanted || (loss_after && !records->repaired() && extra < 300)) {
    if (got.decoded >= wanted) ++extra;
    const auto left = give_up - std::chrono::steady_clock::now();
    if (left <= std::chrono::seconds::zero()) qz_base::fail("the receiver ran out of time: {}", seen());
    std::vector<std::uint8_t> datagram;
    try {
      datagram = co_await qz_base::timeout(qz_base::default_clock(),
                                            std::chrono::duration_cast<qz_base::Duration>(left),
                                            v.connection.read_datagram());
    } catch (const qz_base::TimedOut&) {
      qz_base::fail("no datagram came for the rest of the receiver's time: {}", seen());
    }
    ++datagrams;
    if (loss_after && !dropped && got.decoded == *loss_after) {
      dropped = true;
      to_drop = drop;
      waiting_for_key = true;
    }
    if (to_drop > 0) {
      --to_drop;
      continue;
    }
    auto result = assembler.ingest(datagram);
    // What a viewer reports: each finished frame, and the frames it gave up.
    std::vector<control::ControlMsg> items;
    for (const auto& r : assembler.take_reports()) {
      const auto [received, total] = r.wire_counts();
      items.push_back(control::FrameReport{r.id, received, total, r.completed});
    }
    for (std::uint64_t lost : assembler.take_lost()) {
      items.push_back(control::RecoveryRequest{lost, lost});
      ++recovery_requests;
    }
    if (!items.empty()) co_await csend.write_all(qz_test::control_batch(items));
    auto* frames = std::get_if<std::vector<qz_proto::assembler::Frame>>(&result);
    if (!frames) continue;
    for (const auto& f : *frames) {
      got.ids.push_back(f.id);
      auto payload = qz_proto::frame_payload::parse(f.data);
      if (!payload) qz_base::fail("frame {} is no frame payload", f.id);
      got.keys.push_back(payload->keyframe);
      if (dropped && !got.loss_from) got.loss_from = f.id;
      if (dropped) {
        ++frames_since_loss;
        if (payload->keyframe) ++keys_since_loss;
      }
      if (payload->config) {
        decoder.emplace(
            qz_client::linux::Decode::open(qz_client::linux::build_config(*payload->config), "software"));
      }
      if (waiting_for_key) {
        if (!payload->keyframe) {
          ++got.skipped_waiting;
          continue;
        }
        waiting_for_key = false;
        got.key_after_loss = f.id;
      }
      if (!decoder) qz_base::fail("frame {} came before any decoder configuration", f.id);
      auto picture = decoder->decode(payload->access_unit);
      if (picture && got.decoded < wanted) {
        ++got.decoded;
        got.width = picture->width;
        got.height = picture->height;
        got.last = std::move(*picture);
      }
    }
  }
  {
    std::lock_guard lock(records->mutex);
    got.link_stats = records->stats;
  }
  v.connection.close(0, "done");
  v.endpoint.close(0, "done");
  co_return got;
}

TEST(HostStream, ReceiverReassemblesAndDecodesConsecutiveFramesAndRecoversFromLoss) {
  struct Case {
    std::uint32_t width, height;
    std::uint64_t frames;
  };
  // The sanitizer build checks memory, not throughput: there the encoder runs some ten times
  // slower, so it streams a smaller picture for fewer frames with the same checks.
#if defined(__SANITIZE_ADDRESS__)
  const Case cases[] = {{640, 360, 150}};
#else
  const Case cases[] = {{1920, 1080, 600}};
#endif
  for (const auto& c : cases) {
    qz_test::HostProcess host({"--width", std::to_string(c.width), "--height", std::to_string(c.height), "--encoder",
                               "sw", "--port", "0"});
    auto listening = host.line("O qz-host listening on ");
    auto fp = host.line("O fingerprint: ");
    ASSERT_TRUE(listening && fp) << host.all();
    const auto banner = qz_test::parse_banner("qz-host listening on " + *listening, *fp);

    auto rt = qz_base::Runtime::multi_thread({.name = "qz-viewer", .workers = 2});
    // Hundreds of frames encoded in software: half a minute here alone, far more on a busy machine.
    const qz_base::LongStep whole_stream(std::chrono::seconds(220));
    const Received got = rt.block_on(receive(banner, c.frames, c.frames / 5, 400));
    rt.shutdown(std::chrono::seconds(5));

    ASSERT_FALSE(got.ids.empty());
    EXPECT_EQ(got.ids.front(), 1u);
    EXPECT_TRUE(got.keys.front()) << "the first frame is a key frame";
    for (std::size_t i = 1; i < got.ids.size(); ++i) ASSERT_LT(got.ids[i - 1], got.ids[i]) << "in order";
    // Up to the loss every id follows the one before.
    for (std::size_t i = 1; i < got.ids.size() && got.ids[i] < got.loss_from.value_or(0); ++i) {
      EXPECT_EQ(got.ids[i], got.ids[i - 1] + 1);
    }
    ASSERT_TRUE(got.loss_from);
    EXPECT_GT(*got.loss_from, got.ids[c.frames / 5 - 1]) << "the dropped datagrams cost frames";
    ASSERT_TRUE(got.key_after_loss) << "a key frame after the loss";
    EXPECT_EQ(got.decoded, c.frames);
    EXPECT_EQ(got.width, c.width);
    EXPECT_EQ(got.height, c.height);
    // What the viewer's status display reads: the repair of the loss is counted, the rate and the
    // encode time are those of a running stream, and the synthetic picture has no capture age.
    ASSERT_FALSE(got.link_stats.empty());
    const auto& last = got.link_stats.back();
    EXPECT_GE(last.rfi_resyncs + last.idr_frames, 1u) << "the induced loss was repaired";
    EXPECT_GT(last.frames, 0);
    EXPECT_GT(last.sent_kbps, 0u);
    EXPECT_GT(last.encode_us, 0u);
    EXPECT_EQ(last.frame_age_us, 0u);
    EXPECT_EQ(last.codec, qz_codec_core::code(qz_codec_core::Codec::H264));
    for (std::size_t i = 1; i < got.link_stats.size(); ++i) {
      EXPECT_GE(got.link_stats[i].idr_frames, got.link_stats[i - 1].idr_frames) << "a running total";
      EXPECT_GE(got.link_stats[i].bwe_backoffs, got.link_stats[i - 1].bwe_backoffs) << "a running total";
    }
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(), 0);
    // The host's own figures of the run, for the log.
    while (auto line = host.line("O fps ")) std::cout << "host: fps " << *line << "\n";
  }
}

constexpr int kW = 640, kH = 360;

TEST(HostStream, CapturingHostShowsThisUsersViewerThePaintedScreen) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  qz_test::Xvfb xvfb(std::to_string(kW) + "x" + std::to_string(kH) + "x24");
  std::vector<std::uint8_t> painted;
  {
    qz_test::XClient x;
    painted = x.paint([](int px, int py) { return qz_test::bands(px, py, kW, kH); });
  }
  const auto mirror = qz_test::mirrored(painted, kW, kH);
  // A capture sends what changed: the screen is drawn again and again (the same picture) so
  // frames keep coming.
  std::atomic<bool> stop{false};
  qz_base::Thread painter("qz-test-paint", [&] {
    qz_test::XClient x;
    while (!stop) {
      x.put(0, 0, kW, kH, painted);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    qz_base::Thread& t;
    ~Join() {
      stop = true;
      t.join();
    }
  } join{stop, painter};

  qz_test::HostProcess host({"--capture", "--encoder", "sw", "--port", "0"}, {{"DISPLAY", xvfb.display()}});
  auto listening = host.line("O qz-host listening on ");
  auto fp = host.line("O fingerprint: ");
  ASSERT_TRUE(listening && fp) << host.all();
  const auto banner = qz_test::parse_banner("qz-host listening on " + *listening, *fp);

  auto rt = qz_base::Runtime::multi_thread({.name = "qz-viewer", .workers = 2});
  const Received got = rt.block_on(receive(banner, 20, std::nullopt, 0));
  rt.shutdown(std::chrono::seconds(5));

  EXPECT_TRUE(host.line("O viewer 127.0.0.1:")) << host.all();
  ASSERT_EQ(got.decoded, 20u);
  ASSERT_TRUE(got.last);
  EXPECT_EQ(got.ids.front(), 1u);
  EXPECT_TRUE(got.keys.front()) << "the first frame is a key frame";
  ASSERT_EQ(got.last->width, static_cast<std::uint32_t>(kW));
  ASSERT_EQ(got.last->height, static_cast<std::uint32_t>(kH));
  const double near = qz_test::luma_error(*got.last, painted, kW, kH);
  const double far = qz_test::luma_error(*got.last, mirror, kW, kH);
  std::cout << "mean luma error: " << near << " against the painted screen, " << far << " against its mirror\n";
  EXPECT_LT(near, 4.0) << "the decoded picture is not the painted screen";
  EXPECT_GT(far, 40.0) << "the comparison cannot tell pictures apart";
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0);
}

}  // namespace
