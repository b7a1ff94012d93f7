// The viewer window's own controls over what reaches the host, on a private Xvfb: a Viewer with
// the program's real input side (the dispatcher and the window's keyboard and mouse) and a fake
// session. View only keeps the dispatcher paused through the loop's turns (gamepads and the pen
// go through it); relative pointer mode and immersive mode hold the pointer and send motion as
// motion; the end of a session closes the window only when nothing explains it.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <SDL2/SDL.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "client/input/dispatch.hpp"
#include "client/input/pen_x11.hpp"
#include "client/session/input_stream.hpp"
#include "client/window/app.hpp"
#include "client/window/input.hpp"
#include "tests/harness/x_person.hpp"
#include "tests/harness/xvfb.hpp"
#include "tests/support/quadrants.hpp"

namespace {

namespace id = qz_stream::input_dispatch;
namespace in = qz_proto::input;
using qz_client::linux::FrameMsg;
using qz_client::linux::Viewer;
using qz_client::linux::ViewerOptions;
using qz_client::linux::ViewerSession;

// The X server's XInput 2 as the pen reader sees it, with one tablet stylus whose events a test
// hands over (Xvfb has no tablet); the reader's own thread takes them.
class ScriptedPen final : public qz_stream::pen_x11::XiSource {
 public:
  struct Script {
    std::mutex mutex;
    std::deque<qz_stream::pen_x11::XiEvent> events;
    void push(qz_stream::pen_x11::XiEvent e) {
      std::lock_guard lock(mutex);
      events.push_back(std::move(e));
    }
  };
  static constexpr std::uint16_t kStylus = 9;
  explicit ScriptedPen(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  std::pair<std::uint32_t, std::uint32_t> query_version() override { return {2, 4}; }
  std::vector<qz_stream::pen_x11::DeviceInfo> devices() override {
    return {{kStylus, true, true, {{0, "Abs X", 0, 1000}, {1, "Abs Y", 0, 1000}, {2, "Abs Pressure", 0, 2047}}}};
  }
  std::optional<std::string> tool_type(std::uint16_t) override { return std::nullopt; }
  void select(std::uint32_t) override {}
  void sync() override {}
  std::optional<qz_stream::pen_x11::XiEvent> poll() override {
    std::lock_guard lock(s_->mutex);
    if (s_->events.empty()) return std::nullopt;
    auto e = std::move(s_->events.front());
    s_->events.pop_front();
    return e;
  }
  // The stylus hovering (in range, tip up) at (x, y) of window `xid`.
  static qz_stream::pen_x11::XiEvent hover(std::uint32_t xid, double x, double y) {
    qz_stream::pen_x11::XiEvent e;
    e.kind = qz_stream::pen_x11::EventKind::Motion;
    e.window = xid;
    e.source = kStylus;
    e.x = x;
    e.y = y;
    return e;
  }

 private:
  std::shared_ptr<Script> s_;
};

class ViewerInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
    xvfb_ = std::make_unique<qz_test::Xvfb>("1280x720x24");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    shell_ = std::make_unique<qz_gpu::shell::Shell>();
  }
  void TearDown() override {
    viewer_.reset();
    tx_.reset();
    keys_.reset();
    input_session_.reset();
    shell_.reset();
    xvfb_.reset();
  }

  // The Viewer of connection 1 with the program's input side; `session` may add to its session.
  void start(ViewerOptions options = {}, const std::function<void(ViewerSession&)>& more = {}) {
    auto [tx, rx] = qz_client::decoded_mailbox::channel<FrameMsg>();
    tx_ = std::make_unique<qz_client::decoded_mailbox::Sender<FrameMsg>>(std::move(tx));
    ViewerSession session{std::move(rx)};
    link_ = session.link;
    {
      std::lock_guard lock(link_->mutex);
      link_->generation = 1;
    }
    input_session_.reset();
    input_session_.emplace(dispatcher_.begin_session(1));
    session.input = std::make_shared<qz_client::linux::DispatcherActivation>(dispatcher_);
    keys_ = std::make_shared<qz_client::linux::WindowInput>(dispatcher_, qz_client::linux::WindowInputOptions{});
    session.keys = keys_;
    session.cursor = cursor_;
    approval_ = session.approval;
    if (more) more(session);
    options.window_size = qz_gpu::shell::Size{640, 360};
    viewer_ = std::make_unique<Viewer>(*shell_, std::move(session), options);
    if (!viewer_->resume()) GTEST_SKIP() << "no Vulkan presentation here (install mesa-vulkan-drivers)";
    // The keyboard focus of the X server, as a person's click gives it (no window manager here).
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, viewer_->window()->x11_window(), XCB_CURRENT_TIME);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
  }

  // The session's tablet pen as --enhanced-pen gives it: `listener`, its records sent to the host
  // under the dispatcher's activation.
  void with_pen(ViewerSession& s, std::shared_ptr<qz_stream::pen_x11::Listener> listener) {
    s.pen = std::move(listener);
    s.send_pen = [d = dispatcher_](id::Token epoch, const in::InputMsg& m) {
      auto r = d.send_for_active_epoch(epoch, m);
      const auto* outcome = std::get_if<id::SendOutcome>(&r);
      return outcome && *outcome != id::SendOutcome::Dropped;
    };
    s.active_epoch = [d = dispatcher_] { return d.active_epoch(); };
  }

  // Whether another client of the X server can take the pointer and the keyboard now.
  static std::pair<bool, bool> free_for_others() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const auto free = qz_test::pointer_and_keyboard_free(c);
    xcb_disconnect(c);
    return free;
  }

  void picture(std::uint64_t number) {
    FrameMsg msg;
    msg.frame = qz_test::quadrants(640, 360);
    msg.generation = 1;
    msg.frame_number = number;
    msg.decoded_at = std::chrono::steady_clock::now();
    tx_->send(std::move(msg));
  }

  // Loop turns of the program's loop until `done` holds (bounded by a number of turns).
  bool turn_until(const std::function<bool()>& done, int turns = 400) {
    for (int i = 0; i < turns && !done(); ++i) viewer_->run(1);
    return done();
  }
  // The picture is on screen and input went active for it.
  void shown_and_active(std::uint64_t number) {
    picture(number);
    ASSERT_TRUE(turn_until([&] { return viewer_->presented_count() >= number && dispatcher_.active_epoch(); }))
        << "picture " << number << " never presented with input active";
  }

  // What reached the dispatcher's queue for the host since the last call.
  std::vector<in::InputMsg> sent() {
    std::vector<in::InputMsg> out;
    if (dispatcher_.queued() == 0) return out;
    auto rt = qz_base::Runtime::current_thread();
    auto take = [](const id::InputSession& s) -> boost::asio::awaitable<std::vector<id::QueuedInput>> {
      co_return co_await s.next_queued_batch(255, false);
    };
    for (auto& q : rt.block_on(take(*input_session_))) out.push_back(q.msg);
    return out;
  }
  template <class M>
  static std::vector<M> only(const std::vector<in::InputMsg>& msgs) {
    std::vector<M> out;
    for (const auto& m : msgs)
      if (const auto* x = std::get_if<M>(&m)) out.push_back(*x);
    return out;
  }

  // Events as the window shell delivers them, taken by the next loop turn.
  void key(SDL_Scancode code, bool down) {
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.windowID = viewer_->window()->id();
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.scancode = code;
    SDL_PushEvent(&e);
  }
  // Control, Shift and `code` pressed and released (the default chords name Command, which
  // Control stands for).
  void ctrl_shift(SDL_Scancode code) {
    for (auto c : {SDL_SCANCODE_LCTRL, SDL_SCANCODE_LSHIFT, code}) key(c, true);
    for (auto c : {code, SDL_SCANCODE_LSHIFT, SDL_SCANCODE_LCTRL}) key(c, false);
    viewer_->run(1);
  }
  void motion(int x, int y, int dx, int dy) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.windowID = viewer_->window()->id();
    e.motion.x = x;
    e.motion.y = y;
    e.motion.xrel = dx;
    e.motion.yrel = dy;
    SDL_PushEvent(&e);
  }
  // A left click at (x, y) of the main window.
  void click(int x, int y) {
    for (bool down : {true, false}) {
      SDL_Event e{};
      e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
      e.button.windowID = viewer_->window()->id();
      e.button.button = SDL_BUTTON_LEFT;
      e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
      e.button.clicks = 1;
      e.button.x = x;
      e.button.y = y;
      SDL_PushEvent(&e);
    }
  }
  // A gamepad report as the gamepad reader hands it to the dispatcher.
  id::SendOutcome gamepad() {
    auto r = dispatcher_.send(in::GamepadReport{0, 1, 0, 0, 0, 0, 0, 0, 0});
    return std::get<id::SendOutcome>(r);
  }

  std::unique_ptr<qz_test::Xvfb> xvfb_;
  std::unique_ptr<qz_gpu::shell::Shell> shell_;
  std::unique_ptr<qz_client::decoded_mailbox::Sender<FrameMsg>> tx_;
  std::shared_ptr<qz_client::linux::SessionLink> link_;
  std::shared_ptr<std::atomic<std::uint8_t>> approval_;
  id::InputDispatcher dispatcher_;
  std::optional<id::InputSession> input_session_;
  std::shared_ptr<qz_client::linux::WindowInput> keys_;
  std::shared_ptr<qz_client::linux::CursorSink> cursor_ = std::make_shared<qz_client::linux::CursorSink>();
  std::unique_ptr<Viewer> viewer_;
};

// "보기 전용" (view only) and "원격 제어" (remote control) of the session menu: while view only
// holds, new pictures are presented and the loop turns, and still no keyboard, mouse or gamepad
// record reaches the host (the pen goes through the same dispatcher); remote control brings all
// of it back.
TEST_F(ViewerInputTest, ViewOnlyHoldsEveryInputBackUntilRemoteControl) {
  // The tablet pen reader of --enhanced-pen, on this display (it finds no pen here).
  std::shared_ptr<qz_stream::pen_x11::Listener> pen;
  start({}, [&](ViewerSession& s) {
    pen = std::make_shared<qz_stream::pen_x11::Listener>(
        qz_stream::pen_x11::Listener::spawn([d = dispatcher_] { return d.active_epoch(); }));
    with_pen(s, pen);
  });
  shown_and_active(1);
  const std::uint64_t pen_epoch = pen->epoch();
  EXPECT_EQ(gamepad(), id::SendOutcome::Queued);
  key(SDL_SCANCODE_A, true);
  key(SDL_SCANCODE_A, false);
  viewer_->run(1);
  EXPECT_EQ(only<in::Key>(sent()).size(), 2u) << "remote control: the key went out";

  viewer_->apply_chrome_action({3, 0, 0});
  (void)sent();  // what the pause released
  EXPECT_GT(pen->epoch(), pen_epoch) << "the pen reader still takes samples made before view only";
  // Each presented picture and each turn tries to activate input again: it must stay paused.
  for (std::uint64_t n = 2; n <= 4; ++n) {
    picture(n);
    ASSERT_TRUE(turn_until([&] { return viewer_->presented_count() >= n; })) << "picture " << n;
    EXPECT_FALSE(dispatcher_.active_epoch()) << "view only, picture " << n;
    EXPECT_EQ(gamepad(), id::SendOutcome::Dropped) << "a gamepad reached the host in view only";
  }
  key(SDL_SCANCODE_A, true);
  key(SDL_SCANCODE_A, false);
  motion(100, 100, 3, 3);
  viewer_->run(1);
  EXPECT_TRUE(sent().empty()) << "view only sent input";
  EXPECT_FALSE(viewer_->input_active());

  viewer_->apply_chrome_action({2, 0, 0});
  ASSERT_TRUE(turn_until([&] { return dispatcher_.active_epoch().has_value(); })) << "remote control did not come back";
  EXPECT_EQ(gamepad(), id::SendOutcome::Queued);
}

// Relative pointer mode, chosen by the person (the relative-mouse hot key) or by the host (its
// pointer-mode record): the pointer is locked and hidden, and its motion goes to the host as
// relative motion, never as positions; leaving the mode gives the pointer back and positions go
// out again. A dialog of the viewer's own (the key-combination window) lets go of the pointer
// while it is open.
TEST_F(ViewerInputTest, RelativeModeLocksThePointerAndSendsMotion) {
  start();
  shown_and_active(1);
  std::vector<std::string> lines;
  qz_base::log::ScopedSink sink([&](bool, const std::string& line) {
    if (line.rfind("cursor mode: ", 0) == 0) lines.push_back(line);
  });
  struct Case {
    const char* what;
    std::function<void()> on, off;
  };
  const Case cases[] = {
      {"relative-mouse hot key", [&] { ctrl_shift(SDL_SCANCODE_R); }, [&] { ctrl_shift(SDL_SCANCODE_R); }},
      {"host's pointer-mode record",
       [&] {
         cursor_->put({1, 0, qz_proto::cursor::Kind4{true, 0, 0}});
         cursor_->put({1, 0, qz_proto::cursor::Hidden{}});  // the change that comes with it
         viewer_->run(1);
       },
       [&] {
         cursor_->put({1, 0, qz_proto::cursor::Kind4{false, 0, 0}});
         viewer_->run(1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    (void)sent();
    c.on();
    ASSERT_TRUE(viewer_->pointer_locked());
    EXPECT_TRUE(SDL_GetRelativeMouseMode());
    (void)sent();
    motion(200, 150, 7, -4);
    motion(200, 150, 40000, 0);
    viewer_->run(1);
    auto out = sent();
    EXPECT_TRUE(only<in::MouseMoveAbs>(out).empty()) << "positions went out while locked";
    // The two motions in order (the window shell may add motion of its own around them), the
    // second clamped to 16 bits.
    const auto rel = only<in::MouseMoveRel>(out);
    const auto first = std::find_if(rel.begin(), rel.end(), [](const in::MouseMoveRel& m) { return m.dx == 7 && m.dy == -4; });
    ASSERT_NE(first, rel.end()) << rel.size() << " relative motions, none of (7, -4)";
    ASSERT_NE(first + 1, rel.end());
    EXPECT_EQ(std::pair((first + 1)->dx, (first + 1)->dy), (std::pair<std::int16_t, std::int16_t>{32767, 0}));

    // The key-combination window is the viewer's: the pointer is free while it is open.
    viewer_->apply_chrome_action({6, 0, 0});
    viewer_->run(1);
    EXPECT_FALSE(viewer_->pointer_locked());
    EXPECT_FALSE(SDL_GetRelativeMouseMode());
    viewer_->tools().shortcuts_open = false;
    viewer_->run(1);
    // Input came loose with the dialog: a click on the picture takes it, and the lock, back.
    EXPECT_FALSE(viewer_->pointer_locked());
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE) << "the local pointer stays hidden while input is let go of";
    click(320, 200);
    viewer_->run(1);
    EXPECT_TRUE(viewer_->pointer_locked());

    c.off();
    EXPECT_FALSE(viewer_->pointer_locked());
    EXPECT_FALSE(SDL_GetRelativeMouseMode());
    (void)sent();
    motion(320, 200, 5, 5);
    viewer_->run(1);
    out = sent();
    EXPECT_TRUE(only<in::MouseMoveRel>(out).empty());
    EXPECT_FALSE(only<in::MouseMoveAbs>(out).empty()) << "positions did not come back";
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"cursor mode: relative=true", "cursor mode: relative=false"}))
      << "the host's mode changes are said once each";
}

// Keys with no usage of their own (Insert, the numeric keypad, Scroll Lock) typed on the X server:
// a "native:" entry of the key map sends its usage to the host, and with --log-keys a key without
// one says which entry would; nothing is sent for it.
TEST_F(ViewerInputTest, NativeEntriesOfTheKeyMapReachTheHost) {
  constexpr xcb_keysym_t kInsert = 0xff63, kKeypad1 = 0xffb1, kScrollLock = 0xff14;  // XK_Insert, XK_KP_1, XK_Scroll_Lock
  std::vector<std::string> lines;
  qz_base::log::ScopedSink sink([&](bool, const std::string& line) {
    if (line.rfind("key: ", 0) == 0) lines.push_back(line);
  });
  std::optional<qz_test::Person> person;
  start({}, [&](ViewerSession& s) {
    person.emplace();
    qz_client::linux::WindowInputOptions o;
    o.log_keys = true;
    o.keymap = qz_stream::keymap::KeyMap::parse(
        "keymap", fmt::format("[client]\nnative:{:#x} = insert\nnative:{} = 0x59\n", person->keycode(kInsert),
                              person->keycode(kKeypad1)));
    keys_ = std::make_shared<qz_client::linux::WindowInput>(dispatcher_, std::move(o));
    s.keys = keys_;
  });
  shown_and_active(1);
  (void)sent();
  for (const xcb_keysym_t sym : {kInsert, kKeypad1, kScrollLock}) person->tap(sym);
  std::vector<std::pair<std::uint16_t, bool>> keys;
  const auto typed = [&] {
    for (const auto& k : only<in::Key>(sent())) keys.emplace_back(k.hid_usage, k.pressed);
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.find("unmapped") != std::string::npos; });
  };
  ASSERT_TRUE(turn_until(typed)) << keys.size() << " keys reached the host, and no line said a key is unmapped";
  EXPECT_EQ(keys, (std::vector<std::pair<std::uint16_t, bool>>{{0x49, true}, {0x49, false}, {0x59, true}, {0x59, false}}));
  const unsigned scroll = person->keycode(kScrollLock);
  const std::string hint = fmt::format(
      "key: native {:#04x} is unmapped \xE2\x80\x94 add `native:{:#04x} = <name>` under [client] in ~/.quenzel/keymap", scroll,
      scroll);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), hint), 2) << "press and release of Scroll Lock";
  EXPECT_NE(std::find(lines.begin(), lines.end(), fmt::format("key: native {:#04x} builtin - -> HID 0x49 (remapped)",
                                                              unsigned{person->keycode(kInsert)})),
            lines.end());
}

// A tablet pen hovering from the picture into the top bar: the host's pen leaves its picture once
// there, and nothing more goes out until the pen is back over the picture.
TEST_F(ViewerInputTest, APenOverTheTopBarLeavesTheHostsPicture) {
  auto script = std::make_shared<ScriptedPen::Script>();
  std::shared_ptr<qz_stream::pen_x11::Listener> pen;
  start({}, [&](ViewerSession& s) {
    pen = std::make_shared<qz_stream::pen_x11::Listener>(qz_stream::pen_x11::Listener::spawn_with(
        std::make_unique<ScriptedPen>(script), [d = dispatcher_] { return d.active_epoch(); }));
    with_pen(s, pen);
  });
  if (!viewer_->has_overlay()) GTEST_SKIP() << "no overlay here (no Korean-capable system font?)";
  shown_and_active(1);
  ASSERT_TRUE(turn_until([&] { return pen->available(); })) << "the reader never found the stylus";
  (void)sent();
  const std::uint32_t xid = viewer_->window()->x11_window();
  // The picture lies below the 52-point bar; (300, 30) is in the bar and clear of the window's
  // 12-pixel border.
  for (const auto& [x, y] : {std::pair{300.0, 200.0}, {300.0, 30.0}, {310.0, 35.0}, {320.0, 220.0}})
    script->push(ScriptedPen::hover(xid, x, y));
  std::vector<in::Pen> pens;
  const auto back = [&] {
    for (const auto& p : only<in::Pen>(sent())) pens.push_back(p);
    return pens.size() >= 3 && pens.back().in_range && pens.back().x > pens.front().x;
  };
  ASSERT_TRUE(turn_until(back)) << pens.size() << " pen records, none of the pen back over the picture";
  ASSERT_EQ(pens.size(), 3u) << "the pen over the bar reached the host";
  EXPECT_TRUE(pens[0].in_range);
  EXPECT_FALSE(pens[1].in_range) << "the pen did not leave the host's picture at the bar";
  EXPECT_EQ(std::pair(pens[1].x, pens[1].y), std::pair(pens[0].x, pens[0].y)) << "it left elsewhere than it was";
}

// The viewer's hot keys stay its own in view only ("보기 전용") and with --no-input: the
// switch-display, window-mode and disconnect chords act, and nothing reaches the host.
TEST_F(ViewerInputTest, HotKeysActInViewOnly) {
  struct Case {
    const char* what;
    bool allowed;  // false: --no-input
  };
  for (const Case& c : {Case{"view only", true}, Case{"--no-input", false}}) {
    SCOPED_TRACE(c.what);
    viewer_.reset();
    std::vector<std::uint8_t> asked;
    std::optional<qz_base::UnboundedSender<qz_client::linux::GeometryItem>> geometry;
    ViewerOptions options;
    options.input_allowed = c.allowed;
    start(options, [&](ViewerSession& s) {
      if (!c.allowed) {
        keys_ = std::make_shared<qz_client::linux::WindowInput>(dispatcher_, qz_client::linux::WindowInputOptions{false});
        s.keys = keys_;
      }
      // A host of two displays, showing the first.
      auto [gtx, grx] = qz_base::unbounded_channel<qz_client::linux::GeometryItem>();
      qz_proto::control::HostGeometry two{1280, 720, 1280, 720, 1, 2, {{0, 0, 640, 720}, {640, 0, 640, 720}}};
      (void)gtx.send(qz_client::linux::GeometryItem{1, 0, two});
      geometry.emplace(std::move(gtx));
      s.geometry_rx = std::make_shared<qz_base::Receiver<qz_client::linux::GeometryItem>>(std::move(grx));
      s.select_display = [&](std::uint8_t index) { asked.push_back(index); };
    });
    picture(1);
    ASSERT_TRUE(turn_until([&] { return viewer_->presented_count() >= 1 && viewer_->host_displays().known(); }))
        << "picture 1 never presented, or the host's displays never known";
    if (c.allowed) viewer_->apply_chrome_action({3, 0, 0});
    (void)sent();
    ctrl_shift(SDL_SCANCODE_D);
    EXPECT_FALSE(asked.empty()) << "switch-display asked the host for nothing";
    ctrl_shift(SDL_SCANCODE_F);
    EXPECT_TRUE(viewer_->fullscreen()) << "window-mode left the window as it was";
    for (auto k : {SDL_SCANCODE_LCTRL, SDL_SCANCODE_LALT, SDL_SCANCODE_D}) key(k, true);
    for (auto k : {SDL_SCANCODE_D, SDL_SCANCODE_LALT, SDL_SCANCODE_LCTRL}) key(k, false);
    EXPECT_TRUE(turn_until([&] { return viewer_->exit_requested(); }, 4)) << "disconnect did not end the viewer";
    EXPECT_TRUE(only<in::Key>(sent()).empty()) << "a hot key reached the host";
  }
}

// View only, by --no-input or by the session menu, takes nothing of the person's pointer, even
// while the host asks for relative motion and hides its own pointer: the pointer is not locked and
// stays in sight over the picture and around it.
TEST_F(ViewerInputTest, ViewOnlyLeavesThePointerInSightInRelativeMode) {
  struct Case {
    const char* what;
    bool allowed;  // false: --no-input
  };
  for (const Case& c : {Case{"--no-input", false}, Case{"view only", true}}) {
    SCOPED_TRACE(c.what);
    ViewerOptions options;
    options.input_allowed = c.allowed;
    viewer_.reset();
    start(options, [&](ViewerSession& s) {
      // The window input as the program makes it for --no-input.
      if (c.allowed) return;
      keys_ = std::make_shared<qz_client::linux::WindowInput>(dispatcher_, qz_client::linux::WindowInputOptions{false});
      s.keys = keys_;
    });
    picture(1);
    ASSERT_TRUE(turn_until([&] { return viewer_->presented_count() >= 1; })) << "picture 1 never presented";
    if (c.allowed) viewer_->apply_chrome_action({3, 0, 0});
    (void)sent();
    cursor_->put({1, 0, qz_proto::cursor::Kind4{true, 0, 0}});
    cursor_->put({1, 0, qz_proto::cursor::Hidden{}});
    for (const auto& [x, y] : {std::pair{320, 200}, std::pair{25, 200}}) {
      motion(x, y, 3, 3);
      viewer_->run(1);
      EXPECT_FALSE(viewer_->pointer_locked()) << x << "," << y;
      EXPECT_FALSE(SDL_GetRelativeMouseMode()) << x << "," << y;
      EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE) << "the local pointer was hidden at " << x << "," << y;
    }
    EXPECT_TRUE(sent().empty()) << "view only sent input";
  }
}

// Immersive mode, from the command line or its hot key: the pointer is confined to the window
// and the keyboard grabbed (the desktop's own key combinations go to the host); the hot key
// again, or losing the focus, lets both go.
TEST_F(ViewerInputTest, ImmersiveModeConfinesThePointerAndGrabsTheKeyboard) {
  for (const bool from_command_line : {true, false}) {
    SCOPED_TRACE(from_command_line ? "--immersive" : "immersive hot key");
    ViewerOptions options;
    options.immersive = from_command_line;
    viewer_.reset();
    start(options);
    shown_and_active(1);
    SDL_Window* w = viewer_->window()->handle();
    if (!from_command_line) {
      EXPECT_FALSE(SDL_GetWindowMouseGrab(w));
      ctrl_shift(SDL_SCANCODE_I);
    }
    viewer_->run(1);
    EXPECT_TRUE(SDL_GetWindowMouseGrab(w));
    EXPECT_TRUE(SDL_GetWindowKeyboardGrab(w));
    EXPECT_FALSE(viewer_->pointer_locked()) << "confined, not locked";
    EXPECT_EQ(free_for_others(), (std::pair{false, false})) << "the X server does not hold them for the viewer";
    // A hot key that the keyboard grab now brings to the window still goes to the viewer.
    ctrl_shift(SDL_SCANCODE_I);
    EXPECT_FALSE(SDL_GetWindowMouseGrab(w));
    EXPECT_FALSE(SDL_GetWindowKeyboardGrab(w));
    ctrl_shift(SDL_SCANCODE_I);
    EXPECT_TRUE(SDL_GetWindowMouseGrab(w));
    // The detach-mouse hot key (Command+Alt+M) lets go of both and pauses input; again, and
    // both are held and input is back.
    for (const bool detached : {true, false}) {
      for (auto c : {SDL_SCANCODE_LCTRL, SDL_SCANCODE_LALT, SDL_SCANCODE_M}) key(c, true);
      for (auto c : {SDL_SCANCODE_M, SDL_SCANCODE_LALT, SDL_SCANCODE_LCTRL}) key(c, false);
      viewer_->run(1);
      EXPECT_EQ(SDL_GetWindowMouseGrab(w), !detached);
      EXPECT_EQ(SDL_GetWindowKeyboardGrab(w), !detached);
      EXPECT_EQ(dispatcher_.active_epoch().has_value(), !detached);
    }
    SDL_Event lost{};
    lost.type = SDL_WINDOWEVENT;
    lost.window.event = SDL_WINDOWEVENT_FOCUS_LOST;
    lost.window.windowID = viewer_->window()->id();
    SDL_PushEvent(&lost);
    viewer_->run(1);
    EXPECT_FALSE(SDL_GetWindowMouseGrab(w)) << "focus lost";
    EXPECT_FALSE(SDL_GetWindowKeyboardGrab(w));
    EXPECT_EQ(free_for_others(), (std::pair{true, true}));
  }
}

// The session's end closes the window only when nothing explains it: a refused approval keeps
// its title, a failed session shows its failure label as the window's title and card, and a
// session that ended well closes the window.
TEST_F(ViewerInputTest, SessionEndClosesTheWindowOnlyWithoutAReason) {
  struct Case {
    const char* what;
    std::uint8_t approval;
    std::optional<std::string> failure;
    bool closes;
    std::string title, card;
  };
  const Case cases[] = {
      {"denied", 3, "Connection failed — check host status and try again", false,
       "Quenzel — Host denied this connection", "Host denied this connection"},
      {"timed out", 4, std::nullopt, false, "Quenzel — Host approval timed out", "Host approval timed out"},
      {"failed", 0, "No reachable network path — check network, VPN, or router", false,
       "Quenzel — No reachable network path — check network, VPN, or router",
       "No reachable network path — check network, VPN, or router"},
      {"ended well", 2, std::nullopt, true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    viewer_.reset();
    auto over = std::make_shared<std::atomic<bool>>(false);
    start({}, [&](ViewerSession& s) {
      s.session_over = [over] { return over->load(); };
      s.failure = [over, f = c.failure]() -> std::optional<std::string> { return over->load() ? f : std::nullopt; };
    });
    shown_and_active(1);
    approval_->store(c.approval);
    over->store(true);  // the session's thread ended; a sender of the mailbox may live on
    if (c.closes) {
      EXPECT_TRUE(turn_until([&] { return viewer_->exit_requested(); })) << "the window stayed";
      continue;
    }
    ASSERT_TRUE(turn_until([&] { return viewer_->placeholder() && viewer_->placeholder()->text == c.card; }))
        << "the card never said " << c.card;
    EXPECT_FALSE(viewer_->exit_requested());
    EXPECT_EQ(SDL_GetWindowTitle(viewer_->window()->handle()), c.title);
    EXPECT_FALSE(dispatcher_.active_epoch());
    // The mailbox closing too changes nothing.
    tx_.reset();
    viewer_->run(2);
    EXPECT_FALSE(viewer_->exit_requested());
  }
}

}  // namespace
