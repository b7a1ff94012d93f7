// The pen reader's own X connection on a private Xvfb (XInput 2.4, no tablet): the version
// check, a device scan that finds no pen, and the event selection on a real window; and the
// reader's end when there is no X server at all.
#include <gtest/gtest.h>

#include <condition_variable>

#include "base/log.hpp"
#include "client/input/pen_x11.hpp"
#include "tests/harness/xvfb.hpp"

namespace {

using namespace std::chrono_literals;
namespace pen = qz_stream::pen_x11;

struct ErrorLines {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
  qz_base::log::ScopedSink sink{[this](bool error, const std::string& line) {
    if (!error) return;
    std::lock_guard lock(mutex);
    lines.push_back(line);
    changed.notify_all();
  }};
  bool wait_for_one() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return !lines.empty(); });
  }
};

TEST(PenX11, XInput2IsFoundOnXvfbWithoutAPenAndAWindowIsSubscribed) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  qz_test::Xvfb xvfb("640x480x24");
  auto source = pen::connect_x11();
  auto [major, minor] = source->query_version();
  EXPECT_EQ(major, 2u);
  EXPECT_GE(minor, 2u);
  auto devices = source->devices();
  EXPECT_FALSE(devices.empty()) << "the server's own pointer and keyboard";

  qz_test::XClient x;
  const xcb_window_t window = xcb_generate_id(x.get());
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x.get())).data;
  xcb_create_window(x.get(), XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 100, 100, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
  // A round trip: the window exists before the reader's connection names it.
  std::free(xcb_get_input_focus_reply(x.get(), xcb_get_input_focus(x.get()), nullptr));
  EXPECT_NO_THROW(source->select(window));
  try {
    source->select(0x7FFFFFF0);  // no such window
    ADD_FAILURE() << "selected events on a window that does not exist";
  } catch (const qz_base::Error& e) {
    EXPECT_EQ(e.chain(), "subscribe to tablet events: X error 3") << "BadWindow";
  }

  // The whole reader: it runs, finds no pen, and takes the window.
  ErrorLines errors;
  pen::Listener listener = pen::Listener::spawn([] { return std::optional<qz_stream::input_dispatch::Token>(); });
  listener.register_window({pen::NativeWindow::Kind::Xcb, window, 1});
  listener.clear_active();  // answered once the reader has taken the commands before it
  EXPECT_FALSE(listener.available());
  EXPECT_EQ(listener.epoch(), 1u);
  std::lock_guard lock(errors.mutex);
  EXPECT_TRUE(errors.lines.empty()) << errors.lines.front();
}

TEST(PenX11, WithoutAnXServerTheReaderSaysSoAndRegisteringFails) {
  ::setenv("DISPLAY", ":98765", 1);
  ErrorLines errors;
  pen::Listener listener = pen::Listener::spawn([] { return std::optional<qz_stream::input_dispatch::Token>(); });
  ASSERT_TRUE(errors.wait_for_one());
  {
    std::lock_guard lock(errors.mutex);
    EXPECT_EQ(errors.lines.front().rfind("enhanced pen unavailable on X11: connect to X server", 0), 0u)
        << errors.lines.front();
  }
  // The reader closes its commands on the way out, just after the line.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  std::string error;
  while (std::chrono::steady_clock::now() < limit) {
    try {
      listener.register_window({pen::NativeWindow::Kind::Xcb, 5, 1});
    } catch (const qz_base::Error& e) {
      error = e.what();
      break;
    }
  }
  EXPECT_EQ(error, "XInput2 pen reader stopped");
  EXPECT_FALSE(listener.available());
}

}  // namespace
