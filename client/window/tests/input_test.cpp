// The window's input side without a window: hot keys never reach the host, keys and the wheel
// become records, a detached pointer comes back with a click that is not sent.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "client/window/input.hpp"
#include "client/window/pen.hpp"

namespace {

namespace id = qz_stream::input_dispatch;
namespace in = qz_proto::input;
using qz_client::linux::WindowInput;
using A = WindowInput::Action;

struct Fixture {
  id::InputDispatcher d;
  std::optional<id::InputSession> s;
  std::optional<WindowInput> w;
  explicit Fixture(qz_client::linux::WindowInputOptions o = {}) {
    s.emplace(d.begin_session(1));
    d.activate(1);
    w.emplace(d, std::move(o));
  }
  std::vector<in::InputMsg> sent() {
    auto rt = qz_base::Runtime::current_thread();
    std::vector<in::InputMsg> out;
    if (d.queued() == 0) return out;
    auto take = [](const id::InputSession& s) -> boost::asio::awaitable<std::vector<id::QueuedInput>> {
      co_return co_await s.next_queued_batch(255, false);
    };
    for (auto& q : rt.block_on(take(*s))) out.push_back(q.msg);
    return out;
  }
  A key(std::string_view code, bool down, bool repeat = false) {
    return w->key(code, qz_stream::keymap::kNoNative, down, repeat, 1);
  }
};

TEST(WindowInput, HotKeysActOnceAndNeverReachTheHost) {
  Fixture f;
  EXPECT_EQ(f.key("ControlLeft", true), A::None);
  EXPECT_EQ(f.key("AltLeft", true), A::None);
  EXPECT_EQ(f.key("KeyD", true), A::Disconnect);
  EXPECT_EQ(f.key("KeyD", true, true), A::None) << "a repeat acts no more";
  EXPECT_EQ(f.key("KeyD", false), A::None);
  auto sent = f.sent();
  ASSERT_EQ(sent.size(), 2u) << "Control and Alt went out; D did not";
  EXPECT_EQ(std::get<in::Key>(sent[0]).hid_usage, 0xE0);
  EXPECT_EQ(std::get<in::Key>(sent[1]).hid_usage, 0xE2);

  // Ctrl+Alt+Backspace sends Ctrl+Alt+Delete in six records with one stamp.
  EXPECT_EQ(f.key("Backspace", true), A::None);
  sent = f.sent();
  ASSERT_EQ(sent.size(), 6u);
  const std::vector<std::pair<std::uint16_t, bool>> want = {{0xE0, true}, {0xE2, true}, {0x4C, true},
                                                            {0x4C, false}, {0xE2, false}, {0xE0, false}};
  for (std::size_t i = 0; i < 6; ++i) {
    const auto& k = std::get<in::Key>(sent[i]);
    EXPECT_EQ(std::make_pair(k.hid_usage, k.pressed), want[i]);
    EXPECT_EQ(k.t_us, std::get<in::Key>(sent[0]).t_us);
  }
  EXPECT_EQ(f.key("AltLeft", false), A::None);
  EXPECT_EQ(f.key("ControlLeft", false), A::None);
  EXPECT_EQ(f.key("F11", true), A::ToggleFullscreen);
  EXPECT_EQ(f.sent().size(), 2u) << "the two releases; F11 is the viewer's";
}

// A key that went down on the host goes up there, though the modifiers pressed while it was held
// make its release a hot key's chord.
TEST(WindowInput, AKeyDownOnTheHostGoesUpThereThoughItsReleaseMatchesAHotKey) {
  struct Case {
    const char* chord;
    const char* key;
    std::vector<const char*> mods;
    std::uint16_t usage;
  } cases[] = {
      {"disconnect", "KeyD", {"ControlLeft", "AltLeft"}, 0x07},
      {"relative mouse", "KeyR", {"ControlLeft", "ShiftLeft"}, 0x15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chord);
    Fixture f;
    EXPECT_EQ(f.key(c.key, true), A::None);
    for (const char* m : c.mods) EXPECT_EQ(f.key(m, true), A::None);
    (void)f.sent();
    EXPECT_EQ(f.key(c.key, false), A::None);
    const auto sent = f.sent();
    EXPECT_EQ(sent.size(), 1u) << "the key's release did not reach the host";
    if (sent.size() == 1) {
      EXPECT_EQ(std::get<in::Key>(sent[0]).hid_usage, c.usage);
      EXPECT_FALSE(std::get<in::Key>(sent[0]).pressed);
    }
    EXPECT_EQ(f.key(c.key, true), c.chord == std::string("disconnect") ? A::Disconnect : A::PointerMode)
        << "pressed again, it is the hot key";
  }
}

TEST(WindowInput, F9AndTheSwitchDisplayHotKeyAskForTheNextDisplay) {
  // Command+Shift+D is the switch-display chord (Control stands for Command); F9 is the
  // viewer's only while remote input is allowed, and neither reaches the host.
  struct Case {
    const char* what;
    bool input;
    std::vector<const char*> held;
    const char* key;
    A action;
    std::size_t sent;  // records the host got for the whole chord, presses and releases
  };
  const Case cases[] = {
      {"F9", true, {}, "F9", A::NextDisplay, 0},
      {"F9 with --no-input", false, {}, "F9", A::None, 0},
      {"the chord", true, {"ControlLeft", "ShiftLeft"}, "KeyD", A::SwitchDisplay, 4},
      {"the chord with --no-input", false, {"ControlLeft", "ShiftLeft"}, "KeyD", A::SwitchDisplay, 0},
  };
  for (const auto& c : cases) {
    qz_client::linux::WindowInputOptions o;
    o.input_enabled = c.input;
    Fixture f(std::move(o));
    for (const char* k : c.held) f.key(k, true);
    EXPECT_EQ(f.key(c.key, true), c.action) << c.what;
    EXPECT_EQ(f.key(c.key, true, true), A::None) << c.what << ": a repeat asks again";
    EXPECT_EQ(f.key(c.key, false), A::None) << c.what;
    for (const char* k : c.held) f.key(k, false);
    EXPECT_EQ(f.sent().size(), c.sent) << c.what << ": only the modifiers go out";
  }
}

TEST(WindowInput, TheClipboardSyncHotKeyAsksForOneSync) {
  qz_client::linux::WindowInputOptions o;
  o.clipboard_sync = std::make_shared<std::atomic<bool>>(false);
  auto flag = o.clipboard_sync;
  Fixture f(std::move(o));
  f.key("SuperLeft", true);
  f.key("ShiftLeft", true);
  EXPECT_EQ(f.key("KeyV", true), A::ClipboardSync);
  EXPECT_TRUE(flag->load());
  f.key("KeyV", false);
  for (const auto& m : f.sent()) EXPECT_NE(std::get<in::Key>(m).hid_usage, 0x19) << "V reached the host";
}

TEST(WindowInput, KeysRepeatsWheelAndTheKeyMap) {
  qz_client::linux::WindowInputOptions o;
  o.keymap = qz_stream::keymap::KeyMap::parse("km", "[client]\ncapslock = ctrlleft\n");
  o.swap_cmd_ctrl = true;
  Fixture f(std::move(o));
  f.key("KeyA", true);
  f.key("KeyA", true, true);  // repeats are the host's to make
  f.key("KeyA", false);
  f.key("CapsLock", true);  // Left Control by the key map, then swapped to GUI
  f.key("Insert", true);    // no built-in usage, no entry: nothing
  f.w->wheel(0, 1, true);
  f.w->wheel(0, 40000, false);
  f.w->wheel(0.0, 0.0, true);
  auto sent = f.sent();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(std::get<in::Key>(sent[0]), (in::Key{0x04, true, std::get<in::Key>(sent[0]).t_us}));
  EXPECT_FALSE(std::get<in::Key>(sent[1]).pressed);
  EXPECT_EQ(std::get<in::Key>(sent[2]).hid_usage, 0xE3);
  EXPECT_EQ(std::get<in::MouseWheel>(sent[3]).dy, 120);
  EXPECT_EQ(std::get<in::MouseWheel>(sent[4]).dy, 32767);
  EXPECT_EQ(f.w->held_keys(), (std::set<std::uint16_t>{0xE3}));
}

// Keys without a usage of their own as each window system reports them: X11 hands over the X key
// code in its own event before the key event, any other window system (Wayland) only SDL's key
// event, whose scancode is the code a "native:" entry names there.
TEST(WindowInput, NativeCodesAsEachWindowSystemReportsThem) {
  using Usages = std::vector<std::pair<std::uint16_t, bool>>;
  struct Case {
    const char* name;
    bool x11;
    SDL_Scancode scancode;
    std::optional<std::uint32_t> press_event, release_event;  // the X11 event's key code
    const char* keymap;
    Usages sent;
    std::string hint;  // the --log-keys line, twice, for a key that nothing maps
  } cases[] = {
      {"X11 Insert by its X key code", true, SDL_SCANCODE_INSERT, 118, 118, "native:118 = insert",
       {{0x49, true}, {0x49, false}}, ""},
      {"X11 release without its event", true, SDL_SCANCODE_INSERT, 118, std::nullopt, "native:118 = insert",
       {{0x49, true}, {0x49, false}}, ""},
      {"X11 key without its event", true, SDL_SCANCODE_INSERT, std::nullopt, std::nullopt, "native:0x49 = insert",
       {}, ""},
      // Without the X event, the X key code of the key that SDL's scancode names: one key map
      // for both window systems.
      {"Wayland Insert", false, SDL_SCANCODE_INSERT, std::nullopt, std::nullopt, "native:118 = insert",
       {{0x49, true}, {0x49, false}}, ""},
      {"Wayland keypad 1", false, SDL_SCANCODE_KP_1, std::nullopt, std::nullopt, "native:87 = 0x59",
       {{0x59, true}, {0x59, false}}, ""},
      {"Wayland F13", false, SDL_SCANCODE_F13, std::nullopt, std::nullopt, "native:191 = f13",
       {{0x68, true}, {0x68, false}}, ""},
      {"Wayland Print Screen", false, SDL_SCANCODE_PRINTSCREEN, std::nullopt, std::nullopt, "native:107 = printscreen",
       {{0x46, true}, {0x46, false}}, ""},
      {"Wayland right Alt", false, SDL_SCANCODE_RALT, std::nullopt, std::nullopt, "native:108 = altleft",
       {{0xE2, true}, {0xE2, false}}, ""},
      {"Wayland entry over the built-in usage", false, SDL_SCANCODE_CAPSLOCK, std::nullopt, std::nullopt,
       "native:66 = ctrlleft", {{0xE0, true}, {0xE0, false}}, ""},
      // X11's 79 is keypad 7, SDL's 79 the Right arrow: the entry is keypad 7's on both.
      {"X11 keypad 7 by native:79", true, SDL_SCANCODE_KP_7, 79, 79, "native:79 = 0x5f", {{0x5F, true}, {0x5F, false}}, ""},
      {"Wayland keypad 7 by native:79", false, SDL_SCANCODE_KP_7, std::nullopt, std::nullopt, "native:79 = 0x5f",
       {{0x5F, true}, {0x5F, false}}, ""},
      {"X11 Right arrow beside native:79", true, SDL_SCANCODE_RIGHT, 114, 114, "native:79 = 0x5f",
       {{0x4F, true}, {0x4F, false}}, ""},
      {"Wayland Right arrow beside native:79", false, SDL_SCANCODE_RIGHT, std::nullopt, std::nullopt, "native:79 = 0x5f",
       {{0x4F, true}, {0x4F, false}}, ""},
      {"Wayland Scroll Lock unmapped", false, SDL_SCANCODE_SCROLLLOCK, std::nullopt, std::nullopt,
       "native:118 = insert", {},
       "key: native 0x4e is unmapped \xE2\x80\x94 add `native:0x4e = <name>` under [client] in ~/.quenzel/keymap"},
      {"Wayland unknown key", false, SDL_SCANCODE_UNKNOWN, std::nullopt, std::nullopt, "native:0 = insert", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    qz_base::log::ScopedSink sink([&](bool, const std::string& line) {
      if (line.find(" is unmapped") != std::string::npos) lines.push_back(line);
    });
    qz_client::linux::WindowInputOptions o;
    o.log_keys = true;
    o.keymap = qz_stream::keymap::KeyMap::parse("km", fmt::format("[client]\n{}\n", c.keymap));
    Fixture f(std::move(o));
    qz_client::linux::NativeKeyCodes codes;
    for (const bool down : {true, false}) {
      if (const auto x = down ? c.press_event : c.release_event) codes.system_key({down, *x});
      SDL_Event e{};
      e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
      e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
      e.key.keysym.scancode = c.scancode;
      const auto native = codes.code_of(e.key, c.x11);
      f.w->key(qz_stream::client_key::code_of_scancode(c.scancode), native, down, false, 1);
    }
    Usages sent;
    for (const auto& m : f.sent()) {
      const auto& k = std::get<in::Key>(m);
      sent.emplace_back(k.hid_usage, k.pressed);
    }
    EXPECT_EQ(sent, c.sent);
    const std::vector<std::string> hints = c.hint.empty() ? std::vector<std::string>() : std::vector{c.hint, c.hint};
    EXPECT_EQ(lines, hints) << "press and release";
  }
}

TEST(WindowInput, ADetachedPointerComesBackWithAClickThatIsNotSent) {
  Fixture f;
  const std::pair<std::uint16_t, std::uint16_t> mid{32768, 32768};
  f.w->button(0, true, mid, true, 1);
  f.w->release_pointer_to_local(1);  // the release of what was held goes out
  auto sent = f.sent();
  ASSERT_EQ(sent.size(), 3u);  // motion, press, and the pause's release
  EXPECT_FALSE(std::get<in::MouseButton>(sent[2]).pressed);
  ASSERT_TRUE(f.d.activate(1));
  f.w->motion(mid);
  f.w->button(0, true, mid, true, 1);  // the reattach click
  EXPECT_FALSE(f.w->input_suspended());
  f.w->button(0, false, mid, true, 1);  // its release is swallowed too
  EXPECT_TRUE(f.sent().empty());
  f.w->button(1, true, mid, true, 1);
  sent = f.sent();
  ASSERT_EQ(sent.size(), 2u);  // the pointer position first, then the right button
  EXPECT_EQ(std::get<in::MouseButton>(sent[1]).button, 1);
  // A press outside the video releases everything and sends nothing.
  f.w->button(0, true, std::nullopt, false, 1);
  sent = f.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<in::MouseButton>(sent[0]), (in::MouseButton{1, false, 32768, 32768, 0}));
}

// While a pen is available, a mouse press waits in the pen path (the pen may stand for it) and a
// key typed after it waits behind it: the host gets them in the order they were made.
TEST(WindowInput, MouseButtonsWaitInThePenPathAndLaterInputWaitsBehindThem) {
  using namespace std::chrono_literals;
  Fixture f;
  std::vector<in::InputMsg> through_pen;
  qz_client::linux::PenPath path(
      [&](qz_client::linux::Token, const in::InputMsg& m) {
        through_pen.push_back(m);
        return true;
      },
      [] { return std::optional<qz_client::linux::Token>(1); });
  const auto t0 = std::chrono::steady_clock::now();
  f.w->set_route([&](const in::InputMsg& m) {
    if (const auto* b = std::get_if<in::MouseButton>(&m)) {
      path.mouse_button(1, b->button, b->pressed, {b->x, b->y}, b->t_us, /*pen_available=*/true, t0);
      return true;
    }
    if (path.journal().empty()) return false;
    path.message(m);
    return true;
  });
  const std::pair<std::uint16_t, std::uint16_t> mid{32768, 32768};
  f.w->motion(mid);  // nothing held back yet: straight to the dispatcher
  f.w->button(0, true, mid, true, 1);
  f.key("KeyA", true);
  EXPECT_EQ(f.sent().size(), 1u) << "only the motion went out";
  EXPECT_TRUE(through_pen.empty()) << "the press waits for a pen that may stand for it";
  path.flush(t0 + 4ms, false);
  EXPECT_TRUE(through_pen.empty());
  path.flush(t0 + 8ms, false);
  ASSERT_EQ(through_pen.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<in::MouseButton>(through_pen[0]));
  EXPECT_TRUE(std::holds_alternative<in::Key>(through_pen[1]));
  // With nothing held back, records go straight out again.
  f.key("KeyA", false);
  EXPECT_EQ(f.sent().size(), 1u);
}

}  // namespace
