// A loopback test receiver against a running qz-host: it reassembles the shard datagrams,
// decodes the frames with the viewer's software decoder, reports what it received on the
// control stream like a viewer, and after a loss it induces itself waits for the key frame that
// lets it decode again.
#include <gtest/gtest.h>

#include <signal.h>

#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "proto/assembler.hpp"
#include "proto/control.hpp"
#include "proto/frame_payload.hpp"
#include "stream/viewer_decode.hpp"
#include "tests/host/host_process.hpp"
#include "tests/host/viewer_client.hpp"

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
};

// Receives until `wanted` pictures are decoded; after `loss_after` of them it drops `drop`
// datagrams on the floor.
asio::awaitable<Received> receive(qz_test::Banner banner, std::uint64_t wanted, std::uint64_t loss_after,
                                  std::size_t drop) {
  Received got;
  auto v = co_await qz_test::connect_viewer(banner);
  auto [csend, crecv] = co_await v.connection.open_bi();
  const std::vector<std::uint8_t> control_tag(1, 1);
  co_await csend.write_all(control_tag);
  qz_proto::assembler::Assembler assembler(8);
  std::optional<qz_client::linux::Decode> decoder;
  bool waiting_for_key = false;
  bool dropped = false;
  std::size_t to_drop = 0;
  while (got.decoded < wanted) {
    std::vector<std::uint8_t> datagram = co_await v.connection.read_datagram();
    if (!dropped && got.decoded == loss_after) {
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
    for (std::uint64_t lost : assembler.take_lost()) items.push_back(control::RecoveryRequest{lost, lost});
    if (!items.empty()) co_await csend.write_all(qz_test::control_batch(items));
    auto* frames = std::get_if<std::vector<qz_proto::assembler::Frame>>(&result);
    if (!frames) continue;
    for (const auto& f : *frames) {
      got.ids.push_back(f.id);
      auto payload = qz_proto::frame_payload::parse(f.data);
      if (!payload) qz_base::fail("frame {} is no frame payload", f.id);
      got.keys.push_back(payload->keyframe);
      if (dropped && !got.loss_from) got.loss_from = f.id;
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
      if (picture) {
        ++got.decoded;
        got.width = picture->width;
        got.height = picture->height;
      }
    }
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
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(), 0);
    // The host's own figures of the run, for the log.
    while (auto line = host.line("O stats: ")) std::cout << "host stats: " << *line << "\n";
  }
}

}  // namespace
