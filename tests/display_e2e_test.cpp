// The viewer window switches the host's displays, end to end: qz-host shares X server A with two
// monitors side by side, each painted with its own pattern; qz-client's window is on X server B,
// where F9 typed with XTEST asks for the next display. The window then shows the second
// monitor's pattern, and a click lands on that monitor, in this session and in the next one.
#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/harness/input_pair.hpp"
#include "tests/harness/test_pattern.hpp"

namespace {

using R = qz_test::XEventRecord;
namespace shot = qz_test::shot;

constexpr int kMonW = 640, kMonH = 360;

constexpr int kBar = 52;  // the viewer's title bar above the picture

// Mean absolute difference per channel between the window's picture (below its title bar) and a
// kMonW x kMonH BGRx picture scaled onto it, over a grid of points.
double distance(const shot::Image& image, const std::vector<std::uint8_t>& bgrx) {
  double sum = 0;
  int n = 0;
  if (image.height <= std::uint32_t{kBar}) return 1e9;
  const std::uint32_t h = image.height - kBar;
  for (std::uint32_t y = 4; y < h; y += 12) {
    for (std::uint32_t x = 4; x < image.width; x += 12) {
      const std::size_t px = std::size_t(x) * kMonW / image.width, py = std::size_t(y) * kMonH / h;
      const std::uint8_t* want = &bgrx[(py * kMonW + px) * 4];
      const shot::Rgb got = image.at(x, y + kBar);
      sum += std::abs(got.r - want[2]) + std::abs(got.g - want[1]) + std::abs(got.b - want[0]);
      n += 3;
    }
  }
  return n ? sum / n : 1e9;
}

class DisplaySwitchEndToEnd : public ::testing::Test, protected qz_test::InputPair {
 protected:
  void SetUp() override {
    const auto desktop = [this] {
      screen_.emplace();
      screen_->put(0, 0, kMonW, kMonH, left_);
      screen_->put(kMonW, 0, kMonW, kMonH, right_);
      screen_->add_monitor("QZ-A", true, 0, 0, kMonW, kMonH);
      screen_->add_monitor("QZ-B", false, kMonW, 0, kMonW, kMonH);
    };
    if (auto why = start(fmt::format("{}x{}x24", 2 * kMonW, kMonH), desktop)) GTEST_SKIP() << *why;
  }

  // A viewer window the size of one monitor, showing the picture with input flowing.
  bool open_viewer() { return viewer({}, fmt::format("{}x{}", kMonW, kMonH + kBar)); }

  // The distances of the window's picture to `want` and to `other` once it is near `want` (or
  // the last ones seen when it never came).
  struct Seen {
    double to_want = 1e9, to_other = 1e9;
    bool near = false;
  };
  Seen wait_picture(const std::vector<std::uint8_t>& want, const std::vector<std::uint8_t>& other) {
    shot::Connection x;  // on B, the server started last
    Seen seen;
    for (int i = 0; i < 200 && !seen.near; ++i) {
      const shot::Image image = shot::grab(x, window_);
      seen.to_want = distance(image, want);
      seen.to_other = distance(image, other);
      seen.near = seen.to_want < 24 && seen.to_other > 3 * seen.to_want;
      // Nothing reaches the recorder: this waits for the next look only.
      if (!seen.near) rec_->wait_for([](const auto&) { return false; }, std::chrono::milliseconds(50));
    }
    return seen;
  }

  // Where a left click at the centre of the viewer window lands on A.
  std::optional<std::pair<int, int>> click_centre() {
    rec_->clear();
    const auto [ox, oy] = drive_->origin(window_);
    drive_->move(static_cast<std::int16_t>(ox + kMonW / 2), static_cast<std::int16_t>(oy + kBar + kMonH / 2));
    drive_->button(1, true);
    drive_->button(1, false);
    if (!rec_->wait_for([&](const auto&) { return rec_->count(R::ButtonUp) >= 1; })) return std::nullopt;
    const auto& clicks = rec_->drain();
    return std::make_pair(int{clicks[0].x}, int{clicks[0].y});
  }

  std::optional<qz_test::XClient> screen_;  // paints A and holds its two monitors
  std::vector<std::uint8_t> left_ = qz_test::bands_bgrx(kMonW, kMonH);
  std::vector<std::uint8_t> right_ = qz_test::mirrored(left_, kMonW, kMonH);
};

TEST_F(DisplaySwitchEndToEnd, F9ShowsTheNextMonitorAndInputFollowsItIntoTheNextSession) {
  const bool up = open_viewer();
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  ASSERT_TRUE(up) << failure_;

  // The host offers the whole desktop, then each monitor (primary first), and shows the primary.
  const auto remote = client_->line("O remote display: ");
  ASSERT_TRUE(remote) << client_->all();
  const auto slash = remote->find("(display 2/");
  ASSERT_NE(slash, std::string::npos) << *remote;
  const std::string count = remote->substr(slash + 11, remote->find(')', slash) - slash - 11);
  const Seen first = wait_picture(left_, right_);
  ASSERT_TRUE(first.near) << "the primary monitor's pattern is not shown: " << first.to_want << " against it, "
                          << first.to_other << " against the other\n"
                          << client_->all();

  rec_->clear();
  drive_->tap(code(0xFFC6));  // F9
  const auto asked = client_->line("O asking for display ");
  ASSERT_TRUE(asked) << client_->all();
  EXPECT_EQ(*asked, "3/" + count);
  EXPECT_TRUE(host_->line("O display 1 is live")) << host_->all();
  const auto switched = client_->line("O remote display: ");
  ASSERT_TRUE(switched) << client_->all();
  EXPECT_NE(switched->find("(display 3/" + count + ")"), std::string::npos) << *switched;
  const Seen second = wait_picture(right_, left_);
  EXPECT_TRUE(second.near) << "the second monitor's pattern is not shown: " << second.to_want << " against it, "
                           << second.to_other << " against the first\n"
                           << client_->all() << host_->all();
  EXPECT_EQ(rec_->count(R::KeyDown), 0u) << "F9 is the viewer's own key";

  auto at = click_centre();
  ASSERT_TRUE(at) << client_->all();
  EXPECT_NEAR(at->first, kMonW + kMonW / 2, 2);
  EXPECT_NEAR(at->second, kMonH / 2, 2);

  // The next viewer starts on the monitor the session ended on, and so does its input.
  client_->signal(SIGTERM);
  EXPECT_EQ(client_->wait(), 0) << client_->all();
  // The session ends once the viewer's connection closed and the encoder stopped; a viewer
  // that comes within the grace after it restarts the session (the host's local approval keeps
  // the grace at 90 s, which the next viewer need not wait out).
  EXPECT_TRUE(host_->line("O connection closed: ")) << host_->all();
  ASSERT_TRUE(open_viewer()) << failure_;
  EXPECT_EQ(host_->all().find("O viewer + "), std::string::npos)
      << "the next viewer joined the running session instead of starting one\n" << host_->all();
  const auto again = client_->line("O remote display: ");
  ASSERT_TRUE(again) << client_->all();
  EXPECT_NE(again->find("(display 3/" + count + ")"), std::string::npos) << *again;
  const Seen shown = wait_picture(right_, left_);
  EXPECT_TRUE(shown.near) << shown.to_want << " against the second monitor, " << shown.to_other << " against the first";
  at = click_centre();
  ASSERT_TRUE(at) << client_->all();
  EXPECT_NEAR(at->first, kMonW + kMonW / 2, 2) << "input is aimed at the monitor shown at the last session's start";
  EXPECT_NEAR(at->second, kMonH / 2, 2);

  client_->signal(SIGTERM);
  EXPECT_EQ(client_->wait(), 0) << client_->all();
}

}  // namespace
