// The control reader's bookkeeping and the host's control records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bounded_wait.hpp"
#include "base/runtime.hpp"
#include "proto/control.hpp"
#include "host/session/run.hpp"
#include "host/session/serve.hpp"
#include "tests/harness/quic_pair.hpp"
#include "tests/host/viewer_client.hpp"

namespace {

namespace control = qz_proto::control;
using qz_host::linux::apply_control;
using qz_host::linux::Feedback;

TEST(ControlReader, ItemsFillTheViewerRecords) {
  Feedback f;
  qz_stream::viewer_send::Feedback send;
  std::vector<std::string> lines;
  auto say = [&](const std::string& l) { lines.push_back(l); };
  std::vector<control::ControlMsg> items{
      control::FrameAck{7},
      control::FrameReport{8, 3, 9, false},
      control::FrameReport{9, 9, 9, true},
      control::RecoveryRequest{10, 10},
      control::KeyframeRequest{},
      control::KeyframeRequest{},
      control::KeyframeRequest{},
      control::Kind7{9, 1500, 20000},
      control::Kind8{1600, 900},
      control::DisplayChoice{2},
      control::VideoFormats{{{0, 0}, {1, 3}, {9, 9}}},
      control::Capabilities{4},
      control::ViewerName{"Ana"},
      control::ViewerName{"Bo"},
      control::Kind15{1},
  };
  apply_control(f, send, items, say);
  EXPECT_EQ(f.acks, (std::vector<std::uint64_t>{7}));
  EXPECT_EQ(f.losses, (std::vector<std::uint64_t>{8, 10}));
  EXPECT_EQ(f.loss_events, 5u);  // one incomplete report, one recovery request, three key-frame requests
  EXPECT_TRUE(f.keyframe_request);
  EXPECT_EQ(f.frame_reports.size(), 2u);
  ASSERT_EQ(f.timings.size(), 1u);
  EXPECT_EQ(f.timings[0].receive_span_us, 1500u);
  EXPECT_EQ(f.viewport, std::make_pair(std::uint16_t{1600}, std::uint16_t{900}));
  EXPECT_EQ(f.display_choice, 2);
  ASSERT_TRUE(f.formats);
  EXPECT_EQ(f.formats->size(), 2u);  // the unknown pair is left out
  EXPECT_EQ(f.capabilities, 4u);
  EXPECT_EQ(f.display_name, "Ana");  // the first name stays
  EXPECT_EQ(lines, (std::vector<std::string>{"viewer display name (unverified): Ana"}));
  EXPECT_TRUE(f.opening_switch);
  const auto taken = send.take();
  EXPECT_EQ(taken.losses.size(), 2u);
  EXPECT_EQ(taken.timings.size(), 1u);
  EXPECT_EQ(taken.recovery_requests, 1u);
}

TEST(ControlReader, ViewerListsStayBounded) {
  Feedback f;
  qz_stream::viewer_send::Feedback send;
  std::vector<control::ControlMsg> items;
  for (std::uint64_t i = 0; i < Feedback::kMaxReports + 10; ++i) items.push_back(control::FrameReport{i, 1, 2, false});
  f.loss_events = 4294967290u;
  apply_control(f, send, items, [](const std::string&) {});
  EXPECT_EQ(f.frame_reports.size(), Feedback::kMaxReports);
  EXPECT_EQ(f.frame_reports.front().frame, 10u);  // the oldest went
  EXPECT_EQ(f.losses.size(), Feedback::kMaxReports);
  EXPECT_EQ(f.loss_events, 4294967295u);  // saturates
}

TEST(HostRecords, LinkStatisticsOfOneSecond) {
  const qz_codec_core::SessionFormat h264{qz_codec_core::Codec::H264, qz_codec_core::Chroma::Yuv420_8};
  qz_host::linux::IntervalStats iv;
  iv.frames = 60;
  iv.bytes = 1'500'000;
  iv.encode_ns = 60ull * 9'000'000;
  iv.age_ns = 30ull * 4'500'000;
  iv.age_count = 30;
  iv.recoveries = 2;
  iv.idrs = 1;
  iv.backoffs = 5;
  iv.span = std::chrono::milliseconds(1016);  // rates are those of the period, not rescaled
  auto s = qz_host::linux::link_stats_record(iv, 12'000'499, h264);
  EXPECT_EQ(s.sent_kbps, 12000u);
  EXPECT_EQ(s.target_kbps, 12000u);
  EXPECT_EQ(s.encode_us, 9000u);
  EXPECT_EQ(s.frame_age_us, 4500u);
  EXPECT_EQ(s.rfi_resyncs, 2u);
  EXPECT_EQ(s.idr_frames, 1u);
  EXPECT_EQ(s.bwe_backoffs, 5u);
  EXPECT_EQ(s.frames, 60);
  EXPECT_EQ(s.slow, 0);
  EXPECT_EQ(s.codec, 0);
  EXPECT_EQ(control::HostLinkStats::parse(s.encode()), s);

  // A period without frames or capture ages divides by one; slow frames and huge totals
  // saturate rather than wrap.
  qz_host::linux::IntervalStats idle;
  idle.encode_ns = 16'000'000;
  idle.recoveries = 1ull << 40;
  idle.backoffs = 4294967296ull;
  s = qz_host::linux::link_stats_record(idle, 0, std::nullopt);
  EXPECT_EQ(s.encode_us, 16000u);
  EXPECT_EQ(s.frame_age_us, 0u);
  EXPECT_EQ(s.slow, 1);
  EXPECT_EQ(s.rfi_resyncs, 4294967295u);
  EXPECT_EQ(s.bwe_backoffs, 4294967295u);
  EXPECT_EQ(s.codec, 255);
}

TEST(HostRecords, StillFrameOnScreenReadsAsTheBgraPair) {
  const qz_codec_core::SessionFormat h264{qz_codec_core::Codec::H264, qz_codec_core::Chroma::Yuv420_8};
  qz_host::linux::IntervalStats iv;
  iv.still = {.state = 3, .shown = true, .age_ms = 2500, .bytes = 8'294'416};
  auto s = qz_host::linux::link_stats_record(iv, 12'000'000, h264);
  EXPECT_EQ(s.codec, 3);
  EXPECT_EQ(s.chroma, 3);
  EXPECT_EQ(s.lossless_state, 3);
  EXPECT_EQ(s.lossless_age_ms, 2500u);
  EXPECT_EQ(s.lossless_bytes, 8'294'416u);
  // Out but not on screen (the user is active): the stream's own pair.
  iv.still = {.state = 2, .shown = false, .age_ms = 10, .bytes = 100};
  s = qz_host::linux::link_stats_record(iv, 12'000'000, h264);
  EXPECT_EQ(s.codec, 0);
  EXPECT_EQ(s.lossless_state, 2);
  // Mode off.
  iv.still = {};
  s = qz_host::linux::link_stats_record(iv, 12'000'000, h264);
  EXPECT_EQ(s.lossless_state, 0);
  EXPECT_EQ(s.lossless_age_ms, 0u);
}

TEST(HostRecords, OnceASecondLogLines) {
  qz_host::linux::IntervalStats iv;
  iv.frames = 60;
  iv.static_turns = 3;
  iv.width = 1920;
  iv.height = 1080;
  iv.bytes = 1'500'000;
  iv.parity = 12;
  iv.age_ns = 2ull * 4'560'000;
  iv.age_count = 2;
  iv.encode_ns = 60ull * 9'125'000;
  iv.forced = 1;
  iv.recoveries = 4;
  iv.ltr_repairs = 3;
  iv.idrs = 2;
  iv.backoffs = 5;
  iv.rung_changes = 6;
  iv.send_failed = 7;
  iv.viewers = 2;
  EXPECT_EQ(qz_host::linux::report_line(iv, 12'000'000),
            "fps  60 | static   3 | 1920x1080 |  12.0 Mbps out | target  12.0 | parity 12% | age 4.6 ms | encode 9.12 "
            "ms | forced 1 | resync rfi 4 (ltr 3) idr 2 | bwe backoffs 5 | rung changes 6 | send-failed 7 | viewers 2");
  // A period without frames or ages divides by one.
  qz_host::linux::IntervalStats idle;
  idle.static_turns = 30;
  idle.width = 640;
  idle.height = 360;
  EXPECT_EQ(qz_host::linux::report_line(idle, 0),
            "fps   0 | static  30 | 640x360   |   0.0 Mbps out | target   0.0 | parity  0% | age 0.0 ms | encode 0.00 "
            "ms | forced 0 | resync rfi 0 (ltr 0) idr 0 | bwe backoffs 0 | rung changes 0 | send-failed 0 | viewers 0");

  struct Case {
    std::vector<std::uint64_t> samples;
    std::optional<std::string> line;
  };
  std::vector<std::uint64_t> one_to_twenty;
  for (std::uint64_t i = 20; i >= 1; --i) one_to_twenty.push_back(i);  // sorted by the report
  const Case cases[] = {
      {{}, std::nullopt},
      {{12}, "     in->enc: p50 12 ms | p95 12 ms | n 1"},
      {one_to_twenty, "     in->enc: p50 10 ms | p95 19 ms | n 20"},
  };
  for (const auto& c : cases) EXPECT_EQ(qz_host::linux::input_latency_line(c.samples), c.line);
}

// The first `count` records of one control stream as the viewer reads them; each kind is named by
// its magic's second letter ('G', 'I', 'S').
boost::asio::awaitable<std::vector<std::vector<std::uint8_t>>> read_records(qz_net::quic::RecvStream& recv,
                                                                           std::size_t count) {
  std::vector<std::vector<std::uint8_t>> records;
  for (std::size_t i = 0; i < count; ++i) records.push_back(co_await qz_test::read_host_record(recv));
  co_return records;
}

boost::asio::awaitable<qz_net::quic::BiStream> accept_stream(qz_net::quic::Connection host) {
  co_return co_await host.accept_bi();
}

// A geometry change and a statistics report that are both queued before the pump takes its turn
// both reach the viewer, whichever it looks at first; the session dropping its senders ends it.
TEST(ControlPump, AGeometryAndAReportQueuedTogetherBothReachTheViewer) {
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-pump", .workers = 2});
  qz_test::QuicPair pair;
  pair.open(rt);
  for (const bool full_stats : {false, true}) {
    SCOPED_TRACE(full_stats ? "48-byte statistics" : "36-byte statistics");
    auto viewer_stream = rt.block_on(qz_test::open_tagged(pair.viewer, 1));
    auto host_stream = rt.block_on(accept_stream(pair.host));
    auto [geometry_tx, geometry_rx] = qz_base::broadcast_channel<control::HostGeometry>(16);
    auto [stats_tx, stats_rx] = qz_base::broadcast_channel<control::HostLinkStats>(16);
    auto feedback = std::make_shared<Feedback>();
    if (full_stats) feedback->capabilities = 4;
    control::HostGeometry opening;
    opening.width_px = opening.width_pt = 1280;
    opening.height_px = opening.height_pt = 720;
    control::HostGeometry changed = opening;
    changed.width_px = changed.width_pt = 1920;
    changed.height_px = changed.height_pt = 1080;
    control::HostLinkStats report;
    report.sent_kbps = 4321;
    geometry_tx.send(changed);
    stats_tx.send(report);
    auto pump = rt.spawn("qz-control-out", qz_host::linux::pump_control_out(std::move(host_stream.first), opening,
                                                                           "model", std::move(geometry_rx),
                                                                           std::move(stats_rx), feedback));
    const auto records = rt.block_on(qz_base::bounded(
        read_records(viewer_stream.second, 4), "the opening geometry and identity, the geometry change and the report"));
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0][1], 'G');
    EXPECT_EQ(records[1][1], 'I');
    std::optional<control::HostGeometry> geometry;
    std::optional<control::HostLinkStats> stats;
    for (std::size_t i = 2; i < 4; ++i) {
      if (records[i][1] == 'G') geometry = control::HostGeometry::parse(records[i]);
      if (records[i][1] == 'S') stats = control::HostLinkStats::parse(records[i]);
    }
    ASSERT_TRUE(geometry) << "the geometry change was lost";
    EXPECT_EQ(geometry->width_px, 1920);
    ASSERT_TRUE(stats) << "the statistics report was lost";
    EXPECT_EQ(stats->sent_kbps, 4321u);
    EXPECT_EQ(records[2][1] == 'S' ? records[2].size() : records[3].size(),
              full_stats ? control::HostLinkStats::kFullLen : control::HostLinkStats::kLegacyLen);
    geometry_tx = {};
    stats_tx = {};
    rt.block_on(pump.join());
  }
  pair.close();
  rt.shutdown(std::chrono::seconds(5));
}

TEST(HostRecords, SessionFileTextIsFixed) {
  EXPECT_EQ(qz_host::linux::session_file_text(7000, "ab", 1280, 720, 60, false, 42),
            "{\n  \"port\": 7000,\n  \"fingerprint\": \"ab\",\n  \"width\": 1280,\n  \"height\": 720,\n  \"fps\": 60,\n"
            "  \"source\": \"synthetic\",\n  \"pid\": 42\n}\n");
}

}  // namespace
