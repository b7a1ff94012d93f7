// The cursor watcher against an Xvfb of its own: cursor changes on the root window arrive as
// XFixes events and come back as full shapes, known identifiers or hidden.
#include <filesystem>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/capture/cursor_x11.hpp"
#include "tests/harness/x11_cursor.hpp"
#include "tests/harness/xvfb.hpp"

namespace {

namespace cx = qz_stream::cursor_x11;
namespace pc = qz_proto::cursor;

std::string describe(const std::optional<cx::CursorMsg>& m) {
  if (!m) return "none";
  if (auto* s = std::get_if<pc::Shape>(&*m)) return "full:" + std::to_string(s->id);
  if (auto* k = std::get_if<pc::KnownShape>(&*m)) return "known:" + std::to_string(k->id);
  if (std::holds_alternative<pc::Hidden>(*m)) return "hidden";
  return "other";
}

// Polls until something is reported; the change event may still be on its way.
template <class F>
std::optional<cx::CursorMsg> first_report(F&& poll) {
  for (int i = 0; i < 2000; ++i) {
    if (auto m = poll()) return m;
  }
  return std::nullopt;
}

std::uint64_t id_of(std::uint16_t w, std::uint16_t h, std::uint16_t hx, std::uint16_t hy,
                    const std::vector<std::uint32_t>& argb) {
  return pc::shape_id(w, h, hx, hy, cx::argb_to_rgba(argb));
}

TEST(CursorWatcherX11, FollowsRootCursorChanges) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  qz_test::Xvfb xvfb("64x48x24");
  qz_test::XClient x;
  auto w = cx::CursorWatcher::connect();

  // The first poll reads the current cursor without any change event.
  std::string first = describe(w.poll());
  EXPECT_TRUE(first.starts_with("full:") || first == "hidden") << first;
  EXPECT_EQ(describe(w.poll()), "none");

  const std::vector<std::uint32_t> a(16 * 16, 0xFF00FF00u), b(8 * 8, 0xFFFF0000u), clear(4 * 4, 0);
  const std::string A = std::to_string(id_of(16, 16, 3, 4, a)), B = std::to_string(id_of(8, 8, 0, 0, b));

  qz_test::set_root_cursor(x, 16, 16, 3, 4, a);
  EXPECT_EQ(describe(first_report([&] { return w.poll(); })), "full:" + A);
  qz_test::set_root_cursor(x, 8, 8, 0, 0, b);
  EXPECT_EQ(describe(first_report([&] { return w.poll(); })), "full:" + B);
  qz_test::set_root_cursor(x, 16, 16, 3, 4, a);
  EXPECT_EQ(describe(first_report([&] { return w.poll(); })), "known:" + A);

  EXPECT_EQ(describe(w.snapshot_full()), "full:" + A);
  EXPECT_EQ(describe(w.snapshot_full()), "full:" + A);

  qz_test::set_root_cursor(x, 4, 4, 0, 0, clear);
  EXPECT_EQ(describe(first_report([&] { return w.poll_full(); })), "hidden");
  qz_test::set_root_cursor(x, 8, 8, 0, 0, b);
  EXPECT_EQ(describe(first_report([&] { return w.poll_full(); })), "full:" + B);
  EXPECT_FALSE(w.dead());
}

TEST(CursorWatcherX11, LostServerMakesTheWatcherDead) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  qz_test::Xvfb xvfb("64x48x24");
  auto w = cx::CursorWatcher::connect();
  w.poll();
  xvfb.stop();
  testing::internal::CaptureStderr();
  for (int i = 0; i < 2000 && !w.dead(); ++i) w.snapshot_full();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(w.dead());
  EXPECT_NE(err.find("shapes no longer sent"), std::string::npos) << err;
  EXPECT_EQ(w.snapshot_full(), std::nullopt);
}

TEST(CursorWatcherX11, ConnectWithoutServerNamesTheDisplay) {
  // A display number far above those the tests' servers take (each takes the lowest free one):
  // a stopped server's number could be taken again at once by a test running beside this one.
  int number = 31999;
  while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number))) --number;
  ::setenv("DISPLAY", (":" + std::to_string(number)).c_str(), 1);
  try {
    cx::CursorWatcher::connect();
    ADD_FAILURE() << "connected to a stopped server";
  } catch (const qz_base::Error& e) {
    EXPECT_EQ(e.message(), "connect to X server ($DISPLAY)");
  }
}

}  // namespace
