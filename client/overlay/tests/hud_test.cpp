/*
 * These tests feed timed host and client samples into the warning state, the HUD feed and the
 * status strip, then check what a viewer would see. The warning state is tested alone first, then
 * behind the feed, which merges events into one snapshot and renders it as six text fields.
 * Samples count only when they carry the scope the state was set to, so each test sets the scope
 * before it sends anything. Times are offsets from one fixed instant, and no test waits on a real
 * clock. The last tests cover the plain text and JSON formatting.
 */
#include "client/overlay/hud.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace std::chrono_literals;
using qz_client::linux::HudFeed;
namespace hud = qz_client::linux::hud;
namespace warn = qz_client::viewer_hud_warnings;
namespace strip = qz_client::session_hud;

// Sits 100 s past the clock's zero value, so a default-constructed Instant never equals a sample
// time.
const hud::Instant t0 = hud::Instant{} + 100s;
// The first number is the connection and the second the capture epoch; a sample has to match both.
const hud::Scope kScope{1, 0};

// The defaults describe a healthy host: 1 ms of encoding at 60 fps. Figures not set here keep
// their HostFigures defaults, and SnapshotFields relies on that for the codec, which stays 255.
hud::HostFigures host(std::uint32_t congestion, std::uint32_t encode_us = 1000, std::uint16_t fps = 60,
                      std::uint16_t flags = 0) {
  hud::HostFigures h;
  h.congestion = congestion;
  h.encode_us = encode_us;
  h.fps = fps;
  h.flags = flags;
  return h;
}

TEST(HudWarnings, Table) {
  // from_host picks the observe call. A host sample uses only h, a client sample only decode_ms
  // and fps.
  struct Sample {
    bool from_host;
    std::chrono::milliseconds at;
    hud::HostFigures h;
    double decode_ms = 0, fps = 0;
  };
  // A warning depends on the time it is asked for, so one run of samples can be checked both
  // before and after it lapses.
  struct Check {
    std::chrono::milliseconds at;
    std::uint8_t warning;
  };
  struct Case {
    const char* name;
    std::vector<Sample> samples;
    std::vector<Check> checks;
  };
  const auto H = [](std::chrono::milliseconds at, hud::HostFigures h) { return Sample{true, at, h}; };
  const auto C = [](std::chrono::milliseconds at, double d, double f) { return Sample{false, at, {}, d, f}; };
  // A warning holds for 2.5 s after the sample that raised it, end excluded: raised at 1000 ms, it
  // shows at 3499 ms and is gone at 3500 ms. Slow means longer than one frame, and 20 ms exceeds
  // 1000 / 60 = 16.7 ms. Slowness must also span 2 s, however many samples that takes. At the
  // client's own 30 fps the frame lasts 33.3 ms, so 20 ms is slow only while a host rate of 60 is
  // known.
  const Case cases[] = {
      {"congestion 5 then 6", {H(0ms, host(5)), H(1000ms, host(6))},
       {{1000ms, warn::kCongestion}, {3499ms, warn::kCongestion}, {3500ms, warn::kNoWarning}}},
      {"congestion 5 then 5", {H(0ms, host(5)), H(1000ms, host(5))}, {{1000ms, warn::kNoWarning}}},
      {"a rise after a stale sample is none", {H(0ms, host(5)), H(2600ms, host(6))}, {{2600ms, warn::kNoWarning}}},
      {"decode 20 ms at 60 fps over 2 s", {C(0ms, 20, 60), C(1000ms, 20, 60), C(2000ms, 20, 60)},
       {{2000ms, warn::kDecode}, {4499ms, warn::kDecode}, {4500ms, warn::kNoWarning}}},
      {"decode over 1.9 s only", {C(0ms, 20, 60), C(1000ms, 20, 60), C(1900ms, 20, 60)}, {{1900ms, warn::kNoWarning}}},
      {"a fresh host rate raises the bar", {H(0ms, host(0, 1000, 60)), C(100ms, 20, 30), C(1100ms, 20, 30),
                                            H(1500ms, host(0, 1000, 60)), C(2100ms, 20, 30)},
       {{2100ms, warn::kDecode}}},
      {"the client's own rate alone is not slow", {C(100ms, 20, 30), C(1100ms, 20, 30), C(2100ms, 20, 30)},
       {{2100ms, warn::kNoWarning}}},
      {"the host is idle", {H(0ms, host(0, 1000, 60, 2)), C(100ms, 20, 60), C(1100ms, 20, 60), C(2100ms, 20, 60)},
       {{2100ms, warn::kNoWarning}}},
      {"a host sample after the client stopped clears the decode streak",
       {C(0ms, 20, 60), C(1000ms, 20, 60), C(2000ms, 20, 60), H(4600ms, host(0))}, {{4600ms, warn::kNoWarning}}},
      {"encode slow three times within 1.9 s, then a fourth at 2.0 s",
       {H(0ms, host(0, 20000)), H(900ms, host(0, 20000)), H(1900ms, host(0, 20000))},
       {{1900ms, warn::kNoWarning}}},
      {"encode slow until 2.0 s",
       {H(0ms, host(0, 20000)), H(900ms, host(0, 20000)), H(1900ms, host(0, 20000)), H(2000ms, host(0, 20000))},
       {{2000ms, warn::kEncode}}},
      {"an encode streak ends at a fast sample",
       {H(0ms, host(0, 20000)), H(1000ms, host(0, 20000)), H(2000ms, host(0, 20000)), H(2100ms, host(0, 1000))},
       {{2100ms, warn::kNoWarning}}},
  };
  for (const auto& c : cases) {
    warn::State s;
    // The state takes samples for the scope given here, so this has to come before the first
    // observe call.
    s.reset(kScope);
    for (const auto& sample : c.samples) {
      const bool taken = sample.from_host ? s.observe_host(kScope, t0 + sample.at, sample.h)
                                          : s.observe_client(kScope, t0 + sample.at, sample.decode_ms, sample.fps);
      // A refused sample would leave the checks below testing a different sequence from the one in
      // the table.
      EXPECT_TRUE(taken) << c.name;
    }
    for (const auto& check : c.checks) EXPECT_EQ(s.warning(t0 + check.at), check.warning) << c.name << " at " << check.at.count();
  }
}

TEST(HudWarnings, ScopeAndOrder) {
  warn::State s;
  s.reset(kScope);
  EXPECT_TRUE(s.observe_host(kScope, t0, host(1)));
  // Time must move forward: a second host sample at the same instant is dropped even though its
  // scope matches.
  EXPECT_FALSE(s.observe_host(kScope, t0, host(9))) << "same instant";
  EXPECT_FALSE(s.observe_host({2, 0}, t0 + 1s, host(9))) << "another connection";
  EXPECT_FALSE(s.observe_client({1, 7}, t0 + 1s, 1, 60)) << "another capture epoch";
  // Going from 1 to 9 would count as a congestion rise, so no warning here shows that the refused
  // host samples left no trace.
  EXPECT_EQ(s.warning(t0 + 1s), warn::kNoWarning);
}

// A feed already synced to kScope that keeps a copy of each snapshot handed to its recorder. The
// recorder captures this, so a Feed has to stay where it was built and must not be copied or
// moved.
struct Feed {
  HudFeed feed;
  HudFeed::Link link{kScope, 1};
  std::vector<strip::Snapshot> recorded;
  Feed() {
    feed.sync_scope(link);
    feed.set_record([this](const strip::Snapshot& s) -> std::optional<std::string> {
      recorded.push_back(s);
      // No value means the snapshot was recorded; returning a text reports a failure and ends the
      // recording.
      return std::nullopt;
    });
  }
  void host_at(std::chrono::milliseconds at, hud::HostFigures h) { feed.handle(hud::HostStats{t0 + at, kScope, h}, link); }
  void client_at(std::chrono::milliseconds at, float decode_ms = 4, float fps = 60) {
    // The 3 ends up as the snapshot's fec figure, which SnapshotFields checks.
    feed.handle(hud::ClientStats{t0 + at, kScope, 3, decode_ms, 20, fps, 12}, link);
  }
};

// Only client samples produce a recorded snapshot, so seven events give four records. The flag
// compares the latest two host samples: 5 to 6 sets it, 6 to 6 clears it at 2100 ms, although a
// warning raised at 1100 ms would last until 3600 ms.
TEST(HudFeed, CongestedInTheSnapshot) {
  Feed f;
  f.client_at(0ms);
  f.host_at(100ms, host(5));
  f.client_at(200ms);
  f.host_at(1100ms, host(6));
  f.client_at(1200ms);
  f.host_at(2100ms, host(6));
  f.client_at(2200ms);
  // Stops the test here on a wrong count, because the lines below index the vector.
  ASSERT_EQ(f.recorded.size(), 4u);
  EXPECT_FALSE(f.recorded[0].congested) << "no host sample of this scope yet";
  EXPECT_FALSE(f.recorded[1].congested) << "the first host sample of a scope is no rise";
  EXPECT_TRUE(f.recorded[2].congested);
  EXPECT_FALSE(f.recorded[3].congested);
}

TEST(HudFeed, SnapshotFields) {
  Feed f;
  f.feed.handle(hud::VideoFormat{t0, kScope, 1920, 1080, 0x000101u}, f.link);  // hardware, HEVC, 4:2:0
  // 15001 µs of encoding raises producer_stall, while the 15000 µs sent later does not.
  hud::HostFigures h = host(0, 15001, 0);
  // Kilobits become megabits by dividing by 1000, so 12500 reads as 12.5.
  h.out_kbps = 12500;
  f.host_at(10ms, h);
  EXPECT_TRUE(f.feed.snapshot().producer_stall);
  EXPECT_EQ(f.feed.snapshot().fps, 0.0f) << "a host fps of 0 keeps the previous figure";
  EXPECT_EQ(f.feed.snapshot().video_codec, 1) << "codec 255 from the host takes the video format's";
  EXPECT_FLOAT_EQ(f.feed.snapshot().out_mbps, 12.5f);
  f.host_at(20ms, host(0, 15000, 50));
  EXPECT_FALSE(f.feed.snapshot().producer_stall);
  EXPECT_EQ(f.feed.snapshot().fps, 50.0f);
  // 16 ms counts as a decode stall. The client's 40 fps must not replace the 50 the host has just
  // reported.
  f.client_at(30ms, 16, 40);
  EXPECT_TRUE(f.feed.snapshot().decode_stall);
  EXPECT_EQ(f.feed.snapshot().fps, 50.0f) << "the host's rate wins";
  EXPECT_EQ(f.feed.snapshot().fec, 3u);

  // The strip while both are fresh, then after 2.5 s.
  auto fields = f.feed.strip(t0 + 100ms, 0, true).fields();
  EXPECT_EQ(fields[0], "Decode 16.00ms");
  EXPECT_EQ(fields[1], "Encode 15.00ms");
  EXPECT_EQ(fields[4], "FPS 50.0");
  EXPECT_EQ(fields[5], "Hardware decode · H.265 4:2:0 8-bit · 1920×1080");
  // At 2530 ms the client sample from 30 ms is exactly 2.5 s old and the host sample from 20 ms
  // slightly older. Both count as stale, so their figures turn into dashes.
  f.feed.expire(t0 + 2530ms);
  fields = f.feed.strip(t0 + 2530ms, 0, true).fields();
  EXPECT_EQ(fields[0], "Decode —");
  EXPECT_EQ(fields[1], "Encode —");

  // A new capture epoch forgets the figures; the previous epoch's events then change nothing.
  f.link.scope = {1, 1};
  // Changing the link alone is not enough; this call makes the feed adopt the new scope and drop
  // the old figures.
  f.feed.sync_scope(f.link);
  EXPECT_FALSE(f.feed.format());
  const auto before = f.feed.snapshot();
  // host_at still stamps kScope, so this event belongs to the epoch just left.
  f.host_at(3000ms, host(9, 40000, 10));
  EXPECT_EQ(f.feed.snapshot(), before);
}

// A video format is kept only if the epoch mode allows it and the scope matches. Each condition is
// broken once before both hold.
TEST(HudFeed, VideoFormatWhileInvalidated) {
  Feed f;
  f.link.epoch_mode = 2;
  f.feed.handle(hud::VideoFormat{t0, kScope, 1280, 720, 0x0100u}, f.link);
  EXPECT_FALSE(f.feed.format());
  f.link.epoch_mode = 1;
  f.feed.handle(hud::VideoFormat{t0, {1, 5}, 1280, 720, 0x0100u}, f.link);
  EXPECT_FALSE(f.feed.format()) << "another epoch";
  f.feed.handle(hud::VideoFormat{t0, kScope, 1280, 720, 0x0100u}, f.link);
  EXPECT_TRUE(f.feed.format());
}

// The last argument decides whether the warning is shown at all. With it true, the warning raised
// at 1000 ms still disappears at 3500 ms.
TEST(HudFeed, WarningInTheStrip) {
  Feed f;
  f.host_at(0ms, host(5));
  f.host_at(1000ms, host(6));
  EXPECT_EQ(f.feed.strip(t0 + 1000ms, 0, true).fields()[5], "⚠ Network congestion");
  EXPECT_EQ(f.feed.strip(t0 + 1000ms, 0, false).fields()[5], "—");
  EXPECT_EQ(f.feed.strip(t0 + 3500ms, 0, true).fields()[5], "—");
}

TEST(HudFeed, RecordFailureStopsTheLog) {
  HudFeed feed;
  HudFeed::Link link{kScope, 1};
  feed.sync_scope(link);
  int calls = 0;
  feed.set_record([&](const strip::Snapshot&) -> std::optional<std::string> {
    ++calls;
    return "disk full";
  });
  feed.handle(hud::ClientStats{t0, kScope, 0, 1, 1, 60, 1}, link);
  feed.handle(hud::ClientStats{t0 + 1s, kScope, 0, 1, 1, 60, 1}, link);
  // The first call fails, so the second sample a second later no longer reaches the recorder.
  EXPECT_EQ(calls, 1);
}

TEST(StatusStrip, Fields) {
  struct Case {
    const char* name;
    strip::StatusStrip s;
    std::array<std::string, 6> fields;
  };
  // Durations and bitrate get two decimals and the frame rate one, so 59.94 reads 59.9. Decoder
  // kind 0 is software and 1 hardware.
  strip::StatusStrip full;
  full.decode_ms = 3.14159f;
  full.encode_ms = 2;
  full.rtt_ms = 0.5f;
  full.bitrate_mbps = 12.5f;
  full.fps = 59.94f;
  full.decoder_kind = 0;
  full.video_format = std::pair<std::uint8_t, std::uint8_t>{1, 1};
  full.video_size = std::pair<std::uint32_t, std::uint32_t>{1280, 720};
  full.detail = "Audio on";
  // Line breaks, tabs and repeated spaces collapse to single spaces, so the warning stays on one
  // line.
  full.warning = "High\n  decode\ttime";
  strip::StatusStrip odd;
  // H.264 has no name for format 1, so the pair reads as unknown. A size with a zero side is left
  // out.
  odd.video_format = std::pair<std::uint8_t, std::uint8_t>{0, 1};
  odd.video_size = std::pair<std::uint32_t, std::uint32_t>{0, 720};
  strip::StatusStrip none_format;
  none_format.decoder_kind = 1;
  // 255 stands for not reported: the format is omitted instead of being called unknown.
  none_format.video_format = std::pair<std::uint8_t, std::uint8_t>{255, 255};
  const Case cases[] = {
      {"nothing known", {}, {"Decode —", "Encode —", "Network RTT —", "Bitrate —", "FPS —", "—"}},
      {"everything", full,
       {"Decode 3.14ms", "Encode 2.00ms", "Network RTT 0.50ms", "Bitrate 12.50Mbps", "FPS 59.9",
        "Software decode · H.265 4:2:2 10-bit · 1280×720 · Audio on · ⚠ High decode time"}},
      {"H.264 10-bit and a zero side", odd,
       {"Decode —", "Encode —", "Network RTT —", "Bitrate —", "FPS —", "unknown video format"}},
      {"no format", none_format, {"Decode —", "Encode —", "Network RTT —", "Bitrate —", "FPS —", "Hardware decode"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.s.fields(), c.fields) << c.name;
  // format_name says HEVC where the strip writes H.265 for the same codec number.
  EXPECT_EQ(strip::format_name(1, 0), "HEVC 4:2:0 8-bit");
  EXPECT_EQ(strip::format_name(1, 4), "HEVC 4:4:4 10-bit");
  EXPECT_EQ(strip::format_name(2, 4), "ProRes 4444 4:4:4 10-bit");
  EXPECT_EQ(strip::format_name(3, 3), "Lossless BGRA 4:4:4:4");
  EXPECT_EQ(strip::format_name(1, 5), "unknown video format");
  EXPECT_EQ(strip::one_line("  a \r\n b\t\tc  "), "a b c");
}

// The inputs are ranked: disabled beats everything, then failure beats started. Enabled with
// neither of the others gives no label, so nothing is claimed during start-up.
TEST(StatusStrip, AudioLabel) {
  // (enabled, output failed, output started)
  EXPECT_EQ(strip::audio_label(false, false, false), "Audio off");
  EXPECT_EQ(strip::audio_label(false, true, true), "Audio off");
  EXPECT_EQ(strip::audio_label(true, true, false), "Audio unavailable");
  EXPECT_EQ(strip::audio_label(true, true, true), "Audio unavailable");
  EXPECT_EQ(strip::audio_label(true, false, true), "Audio on");
  EXPECT_EQ(strip::audio_label(true, false, false), std::nullopt) << "still starting";
}

TEST(StatusStrip, SnapshotJson) {
  strip::Snapshot s;
  // JSON has no NaN or infinity, so such figures are written as null to keep the line parseable.
  s.encode_ms = std::numeric_limits<float>::quiet_NaN();
  s.decode_ms = 1.5f;
  // The largest 64-bit value has to come out digit for digit; passing through a double would round
  // it.
  s.fec = 18446744073709551615ull;
  s.congested = true;
  // The result is a bare member list without braces, and the order of the keys is part of what is
  // compared.
  EXPECT_EQ(strip::json_members(s),
            "\"encode_ms\":null,\"decode_ms\":1.5,\"rtt_ms\":0,\"out_mbps\":0,\"target_mbps\":0,\"recv_mbps\":0,"
            "\"fps\":0,\"fec\":18446744073709551615,\"rfi\":0,\"idr\":0,\"cong\":0,\"stall_ms\":0,"
            "\"producer_stall\":false,\"decode_stall\":false,\"congested\":true,\"video_codec\":255,"
            "\"video_chroma\":255,\"lossless_state\":255,\"lossless_wait_ms\":0,\"lossless_bytes\":0");
  s.rtt_ms = std::numeric_limits<float>::infinity();
  EXPECT_NE(strip::json_members(s).find("\"rtt_ms\":null"), std::string::npos);
}

}  // namespace
