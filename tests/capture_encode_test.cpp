// The capturing host's picture path on an Xvfb of the test's own: the X11 capture feeds the
// encode loop with the software encoder, and what a viewer's frame queue receives decodes to the
// pattern painted on the screen. The loop also records the ages of the live frames it took.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

#include "proto/frame_payload.hpp"
#include "host/capture/x11.hpp"
#include "host/encode/loop.hpp"
#include "client/decode/decoder.hpp"
#include "tests/harness/test_pattern.hpp"
#include "tests/harness/xvfb.hpp"

namespace {

namespace enc = qz_host::linux::encoder;
namespace vs = qz_stream::viewer_send;
using qz_codec_core::DecodedFrame;

constexpr int kW = 640, kH = 360;

std::uint32_t bands(int x, int y) { return qz_test::bands(x, y, kW, kH); }

double luma_error(const DecodedFrame& got, const std::vector<std::uint8_t>& bgrx) {
  return qz_test::luma_error(got, bgrx, kW, kH);
}

TEST(CaptureEncode, ReceivedFramesShowThePaintedScreen) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  qz_test::Xvfb xvfb(std::to_string(kW) + "x" + std::to_string(kH) + "x24");
  qz_test::XClient x;
  const auto painted = x.paint(bands);
  const auto unpainted = qz_test::mirrored(painted, kW, kH);

  qz_host::linux::capture::Source source(
      std::unique_ptr<qz_host::linux::capture::Capture>(
          qz_stream::capture_x11::ScreenCapture::start_with_cursor(std::nullopt, 30, 2, false)));

  auto channel = vs::channel();
  auto viewer = std::make_shared<qz_host::linux::Viewer>();
  struct Open final : qz_host::linux::ViewerConnection {
    std::optional<std::string> close_reason() override { return why; }
    void close(std::uint32_t, std::string reason) override { why = std::move(reason); }
    std::optional<std::string> why;
  };
  auto connection = std::make_shared<Open>();
  viewer->connection = connection;
  viewer->frames = channel.sender;
  viewer->in_flight = channel.in_flight;
  viewer->cells = vs::Cells::make(12, channel.in_flight);
  viewer->feedback->formats = {{qz_codec_core::Codec::H264, qz_codec_core::Chroma::Yuv420_8}};
  auto viewers = std::make_shared<qz_host::linux::ViewerList>();
  viewers->viewers.push_back(viewer);

  enc::Options opt;
  opt.width = kW;
  opt.height = kH;
  opt.fps = 30;
  opt.encoder_kind = qz_host::linux::codec::EncoderKind::Software;
  qz_host::linux::HostSignals signals;
  signals.last_input_ms = -1000000;
  enc::Env env;
  env.signals = &signals;
  env.inventory = qz_host::linux::codec::EncoderInventory{};
  env.log = [](qz_host::linux::LogStream, std::string_view) {};
  enc::EncodeLoop loop(opt, viewers, source, std::make_shared<qz_host::linux::EncoderLifecycle>(), std::move(env));
  ASSERT_TRUE(loop.start());

  std::optional<qz_client::linux::Decode> decoder;
  std::optional<DecodedFrame> last;
  std::uint64_t decoded = 0;
  bool first_key = false;
  // Each turn waits at most two frame intervals for the capture; a few hundred turns bound the
  // test without a timed sleep.
  for (int turn = 0; turn < 400 && decoded < 10; ++turn) {
    if (turn > 0 && turn % 3 == 0) x.paint(bands);  // keep the screen changing a little
    ASSERT_TRUE(loop.turn());
    for (;;) {
      auto r = channel.receiver.try_recv();
      if (r.status != qz_base::RecvStatus::Value) break;
      channel.in_flight->fetch_sub(1);  // taken and done with, as the sender counts it
      auto payload = qz_proto::frame_payload::parse(*r.value->payload);
      ASSERT_TRUE(payload) << "frame " << r.value->frame_id << " is no frame payload";
      if (decoded == 0 && !first_key) {
        ASSERT_TRUE(payload->keyframe) << "the first frame a viewer gets is a key frame";
        first_key = true;
      }
      if (payload->config) {
        decoder.emplace(
            qz_client::linux::Decode::open(qz_client::linux::build_config(*payload->config), "software"));
      }
      ASSERT_TRUE(decoder) << "frame " << r.value->frame_id << " came before any configuration";
      if (auto picture = decoder->decode(payload->access_unit)) {
        last = std::move(*picture);
        ++decoded;
      }
    }
  }
  ASSERT_GE(decoded, 10u) << "the viewer decoded too few pictures";
  ASSERT_EQ(last->width, static_cast<std::uint32_t>(kW));
  ASSERT_EQ(last->height, static_cast<std::uint32_t>(kH));
  const double near = luma_error(*last, painted);
  const double far = luma_error(*last, unpainted);
  std::cout << "mean luma error: " << near << " against the painted screen, " << far << " against another\n";
  EXPECT_LT(near, 4.0) << "the decoded picture is not the painted screen";
  EXPECT_GT(far, 40.0) << "the comparison cannot tell pictures apart";
  // Live frames carry their capture age into the statistics.
  ASSERT_GT(loop.stats().age_count, 0u);
  EXPECT_LT(loop.stats().age_ns / loop.stats().age_count, 1'000'000'000u);
  EXPECT_EQ(connection->why, std::nullopt);
}

}  // namespace
