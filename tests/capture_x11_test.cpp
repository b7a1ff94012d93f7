// The X11 capture against an Xvfb of each test's own: painted patterns come back pixel for
// pixel, monitors crop and order as RandR lists them, DAMAGE drives reads, the queue drops and
// counts, pausing reads nothing, the cursor is blended in, and a server that goes away ends the
// capture for good.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/capture/x11.hpp"
#include "tests/harness/x11_cursor.hpp"
#include "tests/harness/xvfb.hpp"

namespace {

using namespace std::chrono_literals;
using qz_stream::capture_x11::CapturedFrame;
using qz_stream::capture_x11::ScreenCapture;
using Sizes = qz_host::linux::capture::Sizes;

// Runs a ScreenCapture against a private X server and compares what it returns with what was
// painted. A test first starts its Xvfb, since the X client and the capture both connect to it.
// The client's paint call returns the screen bytes that serve as the reference, and frames or the
// published, dropped and tick counters are then checked against expectations. Waits are bounded,
// here by five seconds, so a capture that stalls fails the test instead of hanging it.
constexpr auto kWait = 5s;

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave the helper and the test would run on.
#define SKIP_WITHOUT_XVFB()                                              \
  do {                                                                   \
    if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;       \
  } while (0)

// The low two bytes are x and y modulo 256, so a crop shifted by less than 256 pixels cannot
// match. At (100, 20) the top byte is 320 & 0xFF = 0x40, giving 0x401464.
std::uint32_t pattern_a(int x, int y) { return (static_cast<std::uint32_t>(x * 3 + y) & 0xFF) << 16 | (y & 0xFF) << 8 | (x & 0xFF); }
// No pixel has the same colour in both patterns: equal low bytes need x & 0xFF to be 0x40, while
// equal middle bytes need it to be 0. A stale pixel therefore always shows.
std::uint32_t pattern_b(int x, int y) { return (static_cast<std::uint32_t>(255 - x) & 0xFF) << 16 | ((x ^ y) & 0xFF) << 8 | 0x40; }

// Whether the frame's B, G and R bytes equal the painted bytes of the area at (ox, oy).
bool matches(const CapturedFrame& f, const std::vector<std::uint8_t>& painted, int screen_width, int ox, int oy) {
  for (std::uint32_t y = 0; y < f.height; ++y) {
    for (std::uint32_t x = 0; x < f.width; ++x) {
      // Frame rows are packed at the frame's own width, painted rows at the full screen width. For
      // a 322 wide frame of a 323 wide screen, row 1 starts at byte 1288 here and at byte 1292 in
      // the painted buffer.
      const std::uint8_t* got = f.pixels.data() + (static_cast<std::size_t>(y) * f.width + x) * 4;
      const std::uint8_t* want = painted.data() + (static_cast<std::size_t>(y + oy) * screen_width + (x + ox)) * 4;
      // The fourth byte of a pixel is left out of the comparison.
      if (got[0] != want[0] || got[1] != want[1] || got[2] != want[2]) return false;
    }
  }
  // A frame with no pixels would also get here, so a match says nothing about size; callers check
  // width and height separately.
  return true;
}

// Reads frames until one satisfies `pred`, at most 100 polls of 50 ms.
std::optional<CapturedFrame> frame_where(ScreenCapture& cap, const std::function<bool(const CapturedFrame&)>& pred) {
  for (int i = 0; i < 100; ++i) {
    if (auto f = cap.next_frame(50ms); f && pred(*f)) return f;
    // Asks for another read, because a screen that no longer changes might otherwise give no
    // further frame to test.
    cap.capture_once();
  }
  return std::nullopt;
}

TEST(CaptureX11, WholeScreenComesBackPixelForPixelWithOddEdgesCut) {
  SKIP_WITHOUT_XVFB();
  qz_test::Xvfb xvfb("323x243x24");
  qz_test::XClient x;
  auto painted = x.paint(pattern_a);

  auto cap = ScreenCapture::start_with_cursor(std::nullopt, 100, 3, false);
  // The odd last column and row are cut, 323x243 becoming 322x242.
  EXPECT_EQ(cap->sizes(), (Sizes{322, 242, 322, 242}));
  EXPECT_EQ(cap->read_method(), qz_stream::capture_x11::Grabber::Method::SharedMemory);
  EXPECT_TRUE(cap->can_park());
  auto first = frame_where(*cap, [&](const CapturedFrame& f) { return matches(f, painted, 323, 0, 0); });
  ASSERT_TRUE(first) << "no frame showed the painted pattern";
  EXPECT_EQ(first->width, 322u);
  EXPECT_EQ(first->height, 242u);
  EXPECT_EQ(first->pixels.size(), 322u * 242u * 4u);

  // A change on the screen is read without asking (DAMAGE), and the old frame keeps its pixels.
  auto repainted = x.paint(pattern_b);
  std::optional<CapturedFrame> second;
  // Unlike frame_where, this loop never calls capture_once; a forced read would hide a missing
  // change notification.
  for (int i = 0; i < 100 && !second; ++i) {
    if (auto f = cap->next_frame(50ms); f && matches(*f, repainted, 323, 0, 0)) second = f;
  }
  ASSERT_TRUE(second) << "the repainted screen was never read";
  // Checked only after the second frame has arrived, when a reused buffer would already hold the
  // new pattern.
  EXPECT_TRUE(matches(*first, painted, 323, 0, 0));
  EXPECT_FALSE(first->pixels.shares_with(second->pixels));
  EXPECT_EQ(cap->terminal_error(), std::nullopt);
}

TEST(CaptureX11, MonitorsAreListedPrimaryFirstAndCaptureCrops) {
  SKIP_WITHOUT_XVFB();
  qz_test::Xvfb xvfb("400x200x24");
  qz_test::XClient x;
  auto painted = x.paint(pattern_a);
  x.add_monitor("QZ-LEFT", false, 0, 0, 200, 150);
  // The primary monitor is added second, so finding it at index 0 shows that the list is ordered
  // and not merely in order of creation. Its odd size is listed uncut as 121x101, but captured as
  // 120x100.
  x.add_monitor("QZ-RIGHT", true, 200, 20, 121, 101);
  x.add_monitor("QZ-THIN", false, 0, 190, 100, 1);

  auto displays = qz_stream::capture_x11::list_displays();
  ASSERT_GE(displays.size(), 3u);
  EXPECT_EQ(displays[0].name, x.atom("QZ-RIGHT"));
  EXPECT_TRUE(displays[0].primary);
  EXPECT_EQ(displays[0].x, 200.0);
  EXPECT_EQ(displays[0].y, 20.0);
  EXPECT_EQ(displays[0].width, 121u);
  EXPECT_EQ(displays[0].pixel_height, 101u);
  for (std::size_t i = 1; i < displays.size(); ++i) EXPECT_FALSE(displays[i].primary);
  // The list size stands for "not found". The other monitors are looked up by name because their
  // order is not assumed.
  std::size_t left = displays.size(), thin = displays.size();
  for (std::size_t i = 0; i < displays.size(); ++i) {
    if (displays[i].name == x.atom("QZ-LEFT")) left = i;
    if (displays[i].name == x.atom("QZ-THIN")) thin = i;
  }
  ASSERT_LT(left, displays.size());
  ASSERT_LT(thin, displays.size());

  struct Case {
    std::size_t index;
    Sizes sizes;
    int ox, oy;
  };
  for (const Case& c : {Case{0, {120, 100, 120, 100}, 200, 20}, Case{left, {200, 150, 200, 150}, 0, 0}}) {
    SCOPED_TRACE(c.index);
    auto cap = ScreenCapture::start_with_cursor(c.index, 100, 3, false);
    EXPECT_EQ(cap->sizes(), c.sizes);
    auto f = frame_where(*cap, [&](const CapturedFrame& fr) { return matches(fr, painted, 400, c.ox, c.oy); });
    ASSERT_TRUE(f) << "the monitor's area never came back";
    EXPECT_EQ(f->width, c.sizes.width);
    EXPECT_EQ(f->height, c.sizes.height);
  }

  struct Refusal {
    std::size_t index;
    std::string message;
  };
  const std::size_t n = displays.size();
  // The thin monitor has a valid index and is refused for its single row; n is the first index
  // past the end.
  for (const Refusal& r : {Refusal{thin, "degenerate capture region 100x1"},
                           Refusal{n, "display " + std::to_string(n) + " out of range (" + std::to_string(n) + " displays)"}}) {
    try {
      ScreenCapture::start_with_cursor(r.index, 100, 3, false);
      ADD_FAILURE() << "index " << r.index << " was accepted";
    } catch (const qz_base::Error& e) {
      EXPECT_EQ(e.chain(), r.message);
    }
  }
}

TEST(CaptureX11, FullQueueCountsDropsWhileLastFrameKeepsTheNewest) {
  SKIP_WITHOUT_XVFB();
  qz_test::Xvfb xvfb("64x48x24");
  qz_test::XClient x;
  x.paint(pattern_a);
  auto cap = ScreenCapture::start_with_cursor(std::nullopt, 200, 3, false);
  ASSERT_TRUE(cap->wait_for_published(1, kWait));  // the first tick always reads
  for (std::uint64_t n = 2; n <= 6; ++n) {
    // Waiting for each request to be published before making the next keeps requests from merging
    // into one read.
    cap->capture_once();
    ASSERT_TRUE(cap->wait_for_published(n, kWait));
  }
  // Nothing has been taken from the queue, so all but the three frames it holds were dropped: 6
  // published gives 3 dropped.
  EXPECT_EQ(cap->dropped_frames(), cap->published() - 3);

  auto a = cap->last_frame();
  auto b = cap->last_frame();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->pixels.shares_with(b->pixels));

  // The reader gets the newest picture, the one last_frame holds (the queue gave up its oldest
  // for it), and the queue is empty afterwards.
  auto newest = cap->next_frame(0ms);
  ASSERT_TRUE(newest);
  // One call emptied a queue of three: the reader gets the newest frame and the older ones are
  // discarded with it.
  EXPECT_EQ(cap->next_frame(0ms), std::nullopt);
  EXPECT_EQ(newest->captured_at, a->captured_at);
  EXPECT_TRUE(newest->pixels.shares_with(a->pixels));
}

TEST(CaptureX11, PausedReadsNothingAndResumingReadsOnePicture) {
  SKIP_WITHOUT_XVFB();
  qz_test::Xvfb xvfb("64x48x24");
  qz_test::XClient x;
  x.paint(pattern_a);
  auto cap = ScreenCapture::start_with_cursor(std::nullopt, 200, 3, false);
  ASSERT_TRUE(cap->wait_for_published(1, kWait));
  cap->set_paused(true);
  // Taken after the pause, so a frame published just before it is not mistaken for a read while
  // paused.
  const std::uint64_t at_pause = cap->published();
  const std::uint64_t ticks = cap->ticks();
  x.paint(pattern_b);
  // The repaint and this explicit request are both reasons to read, and the pause must override
  // both while ticks go on counting.
  cap->capture_once();
  ASSERT_TRUE(cap->wait_for_ticks(ticks + 5, kWait));
  EXPECT_EQ(cap->published(), at_pause);
  // The frames published before the pause were never taken, so this also shows that a paused
  // capture hands out no queued picture.
  EXPECT_EQ(cap->next_frame(0ms), std::nullopt);

  cap->set_paused(false);
  // Nothing is painted after resuming; the new picture has to come from the resume or from the
  // change made during the pause.
  ASSERT_TRUE(cap->wait_for_published(at_pause + 1, kWait));
  auto f = cap->next_frame(kWait);
  ASSERT_TRUE(f);
}

TEST(CaptureX11, WithoutDamageEveryTickReads) {
  SKIP_WITHOUT_XVFB();
  qz_test::Xvfb xvfb("64x48x24", {"-extension", "DAMAGE"});
  testing::internal::CaptureStderr();
  auto cap = ScreenCapture::start_with_cursor(std::nullopt, 200, 3, false);
  // Nothing paints here, so five publications can only come from reading without a change. The
  // result is kept and checked later, so that stderr capturing is ended first.
  const bool read_every_tick = cap->wait_for_published(5, kWait);
  // Ends the capture before its output is collected, so the text is complete.
  cap.reset();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(read_every_tick);
  const std::string line = "[capture] DAMAGE extension unavailable; treating every frame as changed\n";
  ASSERT_NE(err.find(line), std::string::npos) << err;
  EXPECT_EQ(err.find(line, err.find(line) + 1), std::string::npos) << "printed more than once";
}

TEST(CaptureX11, SixteenBitScreenFailsEveryTickWithoutFrames) {
  SKIP_WITHOUT_XVFB();
  qz_test::Xvfb xvfb("64x48x16");
  testing::internal::CaptureStderr();
  auto cap = ScreenCapture::start_with_cursor(std::nullopt, 200, 3, false);
  const bool ticked = cap->wait_for_ticks(3, kWait);
  const std::uint64_t published = cap->published();
  cap.reset();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ticked);
  EXPECT_EQ(published, 0u);
  const std::string line = "[capture] GetImage failed: unsupported root depth 16 (want 24/32-bit ZPixmap)\n";
  std::size_t count = 0;
  // Counts occurrences by searching again one character past each hit. The failure is reported on
  // each tick, hence at least three lines for three ticks.
  for (std::size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++count;
  EXPECT_GE(count, 3u) << err;
}

TEST(CaptureX11, ServerGoingAwayIsTerminal) {
  SKIP_WITHOUT_XVFB();
  qz_test::Xvfb xvfb("64x48x24");
  auto cap = ScreenCapture::start_with_cursor(std::nullopt, 200, 3, false);
  // A frame must arrive first, so that the later error is a lost connection and not a failed
  // start.
  ASSERT_TRUE(cap->next_frame(kWait));
  testing::internal::CaptureStderr();
  xvfb.stop();
  for (int i = 0; i < 100 && !cap->terminal_error(); ++i) {
    // An idle screen gives no reason to contact the server, so each round requests a read that can
    // run into the closed connection.
    cap->capture_once();
    cap->next_frame(50ms);
  }
  testing::internal::GetCapturedStderr();
  auto terminal = cap->terminal_error();
  ASSERT_TRUE(terminal);
  // Either the event connection or the image connection may notice the loss first, so both
  // messages are accepted.
  EXPECT_TRUE(terminal->starts_with("X11 event connection lost: ") || terminal->starts_with("X11 GetImage connection lost: "))
      << *terminal;
  EXPECT_EQ(cap->next_frame(0ms), std::nullopt);
  // A frame had been delivered earlier, so an empty result here means the kept picture is dropped
  // on a terminal error.
  EXPECT_EQ(cap->last_frame(), std::nullopt);
}

// Expected B, G, R of a premultiplied cursor pixel over a screen pixel.
std::array<std::uint8_t, 3> blend(std::uint32_t argb, const std::uint8_t* d) {
  std::array<std::uint8_t, 3> out{};
  const std::uint32_t a = argb >> 24;
  for (int ch = 0; ch < 3; ++ch) {
    std::uint32_t s = (argb >> (8 * ch)) & 0xFF;
    // The colour is already multiplied by alpha, so only the screen part is scaled, rounded to
    // nearest. For 0x80800000 over a red of 100: 128 + (100 * 127 + 127) / 255 = 128 + 50 = 178.
    // Alpha 255 leaves just the cursor colour.
    out[ch] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, s + (d[ch] * (255 - a) + 127) / 255));
  }
  return out;
}

TEST(CaptureX11, CursorIsBlendedIntoFramesAndClippedAtTheMonitorEdge) {
  SKIP_WITHOUT_XVFB();
  qz_test::Xvfb xvfb("200x160x24");
  qz_test::XClient x;
  auto painted = x.paint(pattern_a);
  // 8 x 8, hot spot (2, 2): four opaque red rows, then four rows of half-transparent red.
  std::vector<std::uint32_t> argb(64);
  for (int i = 0; i < 64; ++i) argb[i] = i < 32 ? 0xFFFF0000u : 0x80800000u;
  qz_test::set_root_cursor(x, 8, 8, 2, 2, argb);
  x.add_monitor("QZ-HALF", true, 100, 0, 100, 160);

  struct Case {
    std::optional<std::size_t> display;
    std::int16_t px, py;  // pointer on the screen
    int ox, oy;           // frame origin on the screen
  };
  // The second case puts the pointer one pixel inside the right-hand monitor: left is 101 - 2 -
  // 100 = -1, so the cursor's first column falls outside the frame and must be clipped.
  for (const Case& c : {Case{std::nullopt, 50, 40, 0, 0}, Case{std::size_t{0}, 101, 10, 100, 0}}) {
    SCOPED_TRACE(c.px);
    x.warp(c.px, c.py);
    auto cap = ScreenCapture::start_with_cursor(c.display, 100, 3, true);
    const int left = c.px - 2 - c.ox, top = c.py - 2 - c.oy;
    auto expected_at = [&](int fx, int fy) -> std::array<std::uint8_t, 3> {
      const std::uint8_t* d = &painted[(static_cast<std::size_t>(fy + c.oy) * 200 + (fx + c.ox)) * 4];
      int cx = fx - left, cy = fy - top;
      // Cursor coordinates outside 0 to 7 fall through to the plain screen pixel, so a cursor
      // drawn at the wrong place fails as well.
      if (cx >= 0 && cx < 8 && cy >= 0 && cy < 8) return blend(argb[cy * 8 + cx], d);
      return {d[0], d[1], d[2]};
    };
    auto f = frame_where(*cap, [&](const CapturedFrame& fr) {
      for (std::uint32_t fy = 0; fy < fr.height; ++fy) {
        for (std::uint32_t fx = 0; fx < fr.width; ++fx) {
          const std::uint8_t* p = fr.pixels.data() + (static_cast<std::size_t>(fy) * fr.width + fx) * 4;
          auto want = expected_at(static_cast<int>(fx), static_cast<int>(fy));
          if (p[0] != want[0] || p[1] != want[1] || p[2] != want[2]) return false;
        }
      }
      return true;
    });
    EXPECT_TRUE(f) << "no frame showed the pattern with the cursor blended at " << left << "," << top;
  }
}

}  // namespace
