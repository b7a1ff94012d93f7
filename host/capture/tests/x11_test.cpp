// The parts of the X11 capture that need no X server: the cursor blend, the monitor order and
// region, and the frame queue between the capture thread and its reader.
#include "host/capture/x11.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace {

namespace cx = qz_stream::capture_x11;
using namespace std::chrono_literals;

TEST(CaptureX11DrawCursor, BlendsPremultipliedPixelsAndKeepsTheFourthByte) {
  // A 4 x 2 picture of grey 100 with fourth byte 7; a 2 x 1 cursor at (1, 1), hot spot (0, 0):
  // one opaque blue pixel, one half-transparent premultiplied red pixel.
  std::vector<std::uint8_t> pic(4 * 2 * 4);
  for (std::size_t i = 0; i < pic.size(); i += 4) pic[i] = pic[i + 1] = pic[i + 2] = 100, pic[i + 3] = 7;
  const std::vector<std::uint32_t> argb = {0xFF0000FFu, 0x80800000u};
  cx::draw_cursor(pic.data(), 4, 2, {1, 1, 2, 1, 0, 0, argb}, 0, 0);
  auto px = [&](int x, int y) { return &pic[(y * 4 + x) * 4]; };
  const std::uint8_t under = (100 * 127 + 127) / 255;  // 50
  EXPECT_EQ(std::vector<std::uint8_t>(px(1, 1), px(1, 1) + 4), (std::vector<std::uint8_t>{255, 0, 0, 7}));
  EXPECT_EQ(std::vector<std::uint8_t>(px(2, 1), px(2, 1) + 4),
            (std::vector<std::uint8_t>{under, under, static_cast<std::uint8_t>(128 + under), 7}));
  EXPECT_EQ(px(0, 1)[0], 100);
  EXPECT_EQ(px(3, 1)[0], 100);
}

TEST(CaptureX11DrawCursor, RefusesUnusableImagesAndClipsAtTheEdges) {
  struct Case {
    const char* name;
    std::uint32_t w, h;
    std::size_t pixels;
    std::int32_t x, y, origin_x;
    int changed;  // picture pixels expected to change
  };
  const Case cases[] = {
      {"300 wide", 300, 1, 300, 0, 0, 0, 0},
      {"257 high", 1, 257, 257, 0, 0, 0, 0},
      {"empty", 0, 0, 0, 0, 0, 0, 0},
      {"pixel count short", 2, 2, 3, 0, 0, 0, 0},
      {"inside", 2, 2, 4, 1, 1, 0, 4},
      {"left edge", 2, 2, 4, -1, 0, 0, 2},
      {"right and bottom edge", 2, 2, 4, 7, 3, 0, 1},
      {"monitor origin shifts it", 2, 2, 4, 101, 0, 100, 4},
      {"entirely outside", 2, 2, 4, 20, 20, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> pic(8 * 4 * 4, 0);
    std::vector<std::uint32_t> argb(c.pixels, 0xFFFFFFFFu);
    cx::draw_cursor(pic.data(), 8, 4, {c.x, c.y, c.w, c.h, 0, 0, argb}, c.origin_x, 0);
    int changed = 0;
    for (std::size_t i = 0; i < pic.size(); i += 4) changed += pic[i] != 0;
    EXPECT_EQ(changed, c.changed);
  }
}

TEST(CaptureX11Displays, PrimaryFirstOthersInServerOrder) {
  std::vector<cx::DisplayInfo> d(4);
  for (std::uint32_t i = 0; i < 4; ++i) d[i].name = i + 1;
  d[2].primary = true;
  cx::sort_displays(d);
  std::vector<std::uint32_t> names;
  for (const auto& info : d) names.push_back(info.name);
  EXPECT_EQ(names, (std::vector<std::uint32_t>{3, 1, 2, 4}));
}

TEST(CaptureX11Displays, RegionClampsThePositionAndRoundsFramesDownToEven) {
  cx::DisplayInfo far;
  far.x = 40000;
  far.y = -40000;
  far.pixel_width = 1921;
  far.pixel_height = 1081;
  cx::Region r = cx::region_of(far);
  EXPECT_EQ(r.x, 32767);
  EXPECT_EQ(r.y, -32768);
  EXPECT_EQ(r.even_width(), 1920u);
  EXPECT_EQ(r.even_height(), 1080u);
}

cx::CapturedFrame frame_at(int n) {
  cx::CapturedFrame f;
  f.captured_at = qz_base::Instant(std::chrono::milliseconds(n));
  return f;
}

// A reader that comes back after the queue filled finds the desktop as it is now: a full queue
// gives up its oldest picture for the new one.
TEST(CaptureFrameQueue, GivesUpItsOldestWhenFullAndHandsOverTheNewest) {
  cx::FrameQueue zero(0);
  EXPECT_EQ(zero.capacity(), 1u);

  cx::FrameQueue q(3);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(q.offer(frame_at(i)), cx::FrameQueue::Offer::Queued);
  EXPECT_EQ(q.offer(frame_at(4)), cx::FrameQueue::Offer::DroppedOldest);
  EXPECT_EQ(q.offer(frame_at(5)), cx::FrameQueue::Offer::DroppedOldest);
  EXPECT_EQ(q.size(), 3u);
  auto first = q.pop_for(0ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->captured_at, frame_at(3).captured_at) << "the oldest still queued";
  auto newest = q.take_newest();
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->captured_at, frame_at(5).captured_at) << "the last picture offered";
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(q.pop_for(1ms), std::nullopt);

  q.offer(frame_at(5));
  q.close();
  EXPECT_EQ(q.offer(frame_at(6)), cx::FrameQueue::Offer::Closed);
  EXPECT_TRUE(q.pop_for(0ms));                // what was queued is still handed over
  EXPECT_EQ(q.pop_for(10s), std::nullopt);    // closed and empty: no wait
}

}  // namespace

namespace {

// An implementation that keeps the interface's defaults, as the portal capture does.
class Minimal final : public qz_host::linux::capture::Capture {
 public:
  std::optional<cx::CapturedFrame> next_frame(std::chrono::nanoseconds) override { return std::nullopt; }
  void capture_once() override {}
  std::optional<cx::CapturedFrame> last_frame() const override { return std::nullopt; }
  std::uint64_t dropped_frames() const override { return 0; }
  qz_host::linux::capture::Sizes sizes() const override { return {2, 2, 2, 2}; }
};

TEST(CaptureInterface, DefaultsReportNoErrorRefuseParkingAndIgnorePausing) {
  Minimal m;
  qz_host::linux::capture::Capture& c = m;
  c.set_paused(true);
  EXPECT_EQ(c.terminal_error(), std::nullopt);
  EXPECT_FALSE(c.can_park());
}

}  // namespace
