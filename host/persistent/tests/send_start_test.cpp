#include "host/persistent/send_start.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/harness/quic_pair.hpp"

namespace {

namespace pp = qz_host::linux_persistent::persistent;
namespace vs = qz_stream::viewer_send;
using Settings = qz_host::linux_persistent::PersistentHostSettings;

TEST(PersistentWorkerConfig, BoundsTheViewersSettingsForTheWorker) {
  struct Row {
    const char* what;
    Settings settings;
    std::uint32_t height, bitrate;
    std::uint16_t rate;
    bool selection;
  };
  auto with = [](auto change) {
    Settings s;
    change(s);
    return s;
  };
  const std::vector<Row> rows = {
      {"defaults", Settings{}, 8192, 12'000'000, 60, true},
      {"fps 0", with([](Settings& s) { s.fps = 0; }), 8192, 12'000'000, 1, true},
      {"mbps 0", with([](Settings& s) { s.mbps = 0; }), 8192, 250'000, 60, true},
      {"mbps 5000", with([](Settings& s) { s.mbps = 5000; }), 8192, 100'000'000, 60, true},
      {"mbps past 32 bits", with([](Settings& s) { s.mbps = 4'000'000'000u; }), 8192, 100'000'000, 60, true},
      {"height 1", with([](Settings& s) { s.encode_height = 1; }), 2, 12'000'000, 60, false},
      {"height 9000", with([](Settings& s) { s.encode_height = 9000; }), 8192, 12'000'000, 60, false},
      {"software encoder", with([](Settings& s) { s.encoder = 4; }), 8192, 12'000'000, 60, false},
  };
  for (const auto& r : rows) {
    auto c = pp::worker_config(r.settings, {1, 0});
    EXPECT_EQ(c.viewport_width, 8192u) << r.what;
    EXPECT_EQ(c.viewport_height, r.height) << r.what;
    EXPECT_EQ(c.bitrate, r.bitrate) << r.what;
    EXPECT_EQ(c.frame_rate, r.rate) << r.what;
    EXPECT_EQ(c.selection, r.selection) << r.what;
    EXPECT_EQ(c.codec, 1) << r.what;
    EXPECT_EQ(c.encoder_preference, r.settings.encoder) << r.what;
  }
  // The worker encodes at most 60 frames a second: a higher rate is refused before "start".
  for (std::uint32_t fps : {61u, 90u, 500u}) {
    try {
      pp::worker_config(with([fps](Settings& s) { s.fps = fps; }), {0, 0});
      ADD_FAILURE() << fps << " accepted";
    } catch (const qz_base::Error& e) {
      EXPECT_STREQ(e.what(), "unsupported Linux worker configuration") << fps;
    }
  }
}

TEST(PersistentViewerSend, StartsTheSenderAtTheConfiguredTargetRate) {
  // The sender's threads are detached and let go of the connection some time after their queue
  // closes; the connection's last handle must find its runtime still there, so this one stays
  // for the whole test program.
  static qz_base::Runtime& rt = *new qz_base::Runtime(qz_base::Runtime::multi_thread({.name = "qz-test", .workers = 2}));
  static qz_test::QuicPair& pair = *new qz_test::QuicPair;
  pair.open(rt);
  auto feedback = std::make_shared<vs::Feedback>();
  auto send = pp::start_viewer_send(pair.host, feedback, 0, 1, 12, 60, rt.handle());
  EXPECT_EQ(send.target_rate->load(), 12'000'000u);
  EXPECT_EQ(send.worker_rate(), 12'000'000u);
  send.parity->store(50);  // heavy loss: the parity beyond the lowest leaves the worker less
  EXPECT_EQ(send.worker_rate(), 8'400'000u);
  EXPECT_EQ(send.in_flight->load(), 0u);
  EXPECT_EQ(send.frames.capacity(), 2u);
  for (auto [fec, congestion, message] : {std::tuple{3, 1, "invalid FEC mode 3"}, {0, 3, "invalid congestion profile 3"}}) {
    try {
      pp::start_viewer_send(pair.host, feedback, fec, congestion, 12, 60, rt.handle());
      ADD_FAILURE() << message;
    } catch (const qz_base::Error& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
  send.frames.close();  // the sender's threads end with their queue
}

}  // namespace
