// The pending-approval cache on a manual clock, with a reader that counts its reads.
#include <chrono>
#include <stdexcept>

#include <SDL_scancode.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "launcher/settings/host_shortcuts.hpp"
#include "launcher/shell/harness.hpp"

namespace {

namespace sv = qz_launcher::settings_view;
using namespace std::chrono_literals;

TEST(PendingCache, ReadsTheDirectoryAtMostTwiceASecond) {
  qz_base::ManualClock clock;
  int reads = 0;
  bool host_running = true;
  // The nonce carries the read count, so each snapshot shows which read produced it. When the host
  // is marked as stopped the reader throws, but only after counting the attempt.
  sv::PendingCache cache(clock, [&] {
    ++reads;
    if (!host_running) throw std::runtime_error("no live host");
    sv::Snapshot s;
    s.pid = 41;
    s.nonce = std::to_string(reads);
    return s;
  });
  ASSERT_TRUE(cache.get().has_value());
  EXPECT_EQ(reads, 1) << "the first frame reads";
  clock.advance(100ms);
  EXPECT_EQ(cache.get()->nonce, "1") << "100 ms later: the same snapshot, no read";
  // 100 ms and 399 ms make 499 ms since the first read, still inside the interval. The next
  // millisecond reaches 500 and triggers read 2.
  clock.advance(399ms);
  EXPECT_EQ(cache.get()->nonce, "1");
  clock.advance(1ms);
  EXPECT_EQ(cache.get()->nonce, "2") << "500 ms after the last read it reads again";

  host_running = false;
  clock.advance(500ms);
  EXPECT_FALSE(cache.get().has_value()) << "a failed read caches none";
  EXPECT_EQ(reads, 3);
  host_running = true;
  // The host is back, yet the cached failure is still returned at 499 ms. The interval runs from
  // the failed attempt, not from the last good snapshot.
  clock.advance(499ms);
  EXPECT_FALSE(cache.get().has_value()) << "and the next read waits 500 ms too";
  clock.advance(1ms);
  EXPECT_TRUE(cache.get().has_value());
  EXPECT_EQ(reads, 4);
}

// One key press with modifiers against one config; whether each shortcut fired in that frame,
// and whether a second ask in the same frame still sees the press (it must not: it was consumed).
TEST(LauncherHostHotkey, ChordsFireOnlyOnTheirKeyAndModifiers) {
  struct Case {
    const char* what;
    const char* config;
    int scancode;
    bool ctrl, shift;
    bool accept, kick;
  };
  // Modifiers must match exactly: an extra Shift stops Ctrl+F1 just as a missing Ctrl does. An
  // absent accept-all key has no default chord.
  const Case cases[] = {
      {"accept-all absent: nothing", "", SDL_SCANCODE_F1, true, false, false, false},
      {"Ctrl+F1", "hotkey-accept-all = Ctrl+F1\n", SDL_SCANCODE_F1, true, false, true, false},
      {"F1 without Ctrl", "hotkey-accept-all = Ctrl+F1\n", SDL_SCANCODE_F1, false, false, false, false},
      {"extra Shift", "hotkey-accept-all = Ctrl+F1\n", SDL_SCANCODE_F1, true, true, false, false},
      {"a letter", "hotkey-kick-all = Ctrl+Shift+K\n", SDL_SCANCODE_K, true, true, false, true},
      {"a digit", "hotkey-kick-all = Ctrl+7\n", SDL_SCANCODE_7, true, false, false, true},
      {"a punctuation key never fires", "hotkey-kick-all = Ctrl+Comma\n", SDL_SCANCODE_COMMA, true, false, false, false},
      {"none", "hotkey-kick-all = none\n", SDL_SCANCODE_F3, true, false, false, false},
  };
  for (const auto& c : cases) {
    qz_launcher::kit::Harness h;
    const auto config = qz_stream::settings::Conf::parse(c.config);
    ImGuiIO& io = ImGui::GetIO();
    // An empty frame runs before the key goes down, so that the press falls between two frames.
    h.frame([] {});
    io.KeyCtrl = c.ctrl;
    io.KeyShift = c.shift;
    h.scancode(c.scancode, true);
    bool accept = false, kick = false, again = false;
    h.frame([&] {
      accept = sv::launcher_host_hotkey(config, "hotkey-accept-all");
      kick = sv::launcher_host_hotkey(config, "hotkey-kick-all");
      // The second shortcut is asked only if the first did not fire, so a false result means that
      // both were asked and neither saw the press.
      again = sv::launcher_host_hotkey(config, "hotkey-accept-all") || sv::launcher_host_hotkey(config, "hotkey-kick-all");
    });
    EXPECT_EQ(accept, c.accept) << c.what;
    EXPECT_EQ(kick, c.kick) << c.what;
    EXPECT_FALSE(again) << c.what << ": the press was consumed";
    // Starts as true so that the check fails if the frame body does not run. The key is not
    // released in between, which makes this frame a held key and not a new press.
    bool held = true;
    h.frame([&] { held = sv::launcher_host_hotkey(config, "hotkey-accept-all") || sv::launcher_host_hotkey(config, "hotkey-kick-all"); });
    EXPECT_FALSE(held) << c.what << ": a held key fires once";
  }
}

TEST(LauncherHostHotkey, AFocusedTextFieldTakesTheKeys) {
  qz_launcher::kit::Harness h;
  const auto config = qz_stream::settings::Conf::parse("hotkey-accept-all = Ctrl+F1\n");
  char search[64] = "";
  ImGui::GetIO().KeyCtrl = true;
  bool fired = true;
  // Asks for focus on each frame, directly before the field it is meant for.
  const auto body = [&] {
    ImGui::SetKeyboardFocusHere();
    ImGui::InputText("search", search, sizeof search);
  };
  // Two frames pass before the key press, because ImGui activates a field for text input some time
  // after the focus request, not within the same call.
  h.frame(body);
  h.frame(body);
  h.scancode(SDL_SCANCODE_F1, true);
  h.frame([&] {
    body();
    // Asked while the field has focus, with the very chord that the config binds. The flag began
    // as true, so the false result comes from this call.
    fired = sv::launcher_host_hotkey(config, "hotkey-accept-all");
  });
  EXPECT_FALSE(fired);
}

}  // namespace
