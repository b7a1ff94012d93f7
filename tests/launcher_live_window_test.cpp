// The launcher's own frame in a real window under Xvfb, with the pointer never moving: results
// that arrive while nobody touches the window show by themselves, and every page in English,
// Korean and Japanese, wide and at the window's smallest size, stays inside its cards, has a
// glyph for every character it draws and carries a UTF-8 title. Screenshots of every page are
// saved in the test's temporary directory.
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "launcher/shell/app.hpp"
#include "launcher/shell/fonts.hpp"
#include "launcher/shell/i18n.hpp"
#include "launcher/support/neighbours.hpp"
#include "launcher/support/page_state.hpp"
#include "stream/configdir.hpp"
#include "tests/harness/xvfb.hpp"
#include "tests/support/private_profile.hpp"
#include "tests/support/window_poll.hpp"
#include "tests/support/window_shot.hpp"

namespace {

using namespace qz_launcher;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace shot = qz_test::shot;

// Declared before anything reads the profile root.
const qz_test::PrivateProfile kProfile("qz-llive");

constexpr const char* kTitle = "Quenzel \u2014 Test profile";

xcb_atom_t atom(const shot::Connection& x, const char* name) {
  auto* r = xcb_intern_atom_reply(x.get(), xcb_intern_atom(x.get(), 0, std::strlen(name), name), nullptr);
  const xcb_atom_t a = r ? r->atom : 0;
  std::free(r);
  return a;
}

// A text property of the window: its bytes and the name of its type.
std::pair<std::string, std::string> text_property(const shot::Connection& x, xcb_window_t w, const char* name) {
  auto* reply = xcb_get_property_reply(
      x.get(), xcb_get_property(x.get(), 0, w, atom(x, name), XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr);
  if (!reply) return {};
  std::string value(static_cast<const char*>(xcb_get_property_value(reply)),
                    static_cast<std::size_t>(xcb_get_property_value_length(reply)));
  std::string type;
  if (auto* n = xcb_get_atom_name_reply(x.get(), xcb_get_atom_name(x.get(), reply->type), nullptr)) {
    type.assign(xcb_get_atom_name_name(n), static_cast<std::size_t>(xcb_get_atom_name_name_length(n)));
    std::free(n);
  }
  std::free(reply);
  return {value, type};
}

// Whether the two pictures differ anywhere in the rectangle.
bool differs(const shot::Image& a, const shot::Image& b, int x0, int y0, int x1, int y1) {
  if (a.width != b.width || a.height != b.height) return true;
  for (int y = std::max(0, y0); y < y1 && y < int(a.height); ++y) {
    for (int x = std::max(0, x0); x < x1 && x < int(a.width); ++x) {
      const auto p = a.at(x, y), q = b.at(x, y);
      if (p.r != q.r || p.g != q.g || p.b != q.b) return true;
    }
  }
  return false;
}

void save(const shot::Image& image, const std::string& name) {
  const fs::path file = fs::path(::testing::TempDir()) / name;
  shot::write_png(image, file.string());
  std::printf("screenshot: %s\n", file.c_str());
}

// The launcher as its start-up makes it, on a private profile whose hosted service is a closed
// port on loopback and whose receiving of support connections is switched off (no support host
// starts).
struct Live {
  std::unique_ptr<App> app;
  Live() {
    ::setenv("SDL_VIDEODRIVER", "x11", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    ::setenv("QUENZEL_HOSTED_ORIGINS", "web=http://127.0.0.1:9,dashboard=http://127.0.0.1:9", 1);
    ::setenv("QUENZEL_UPNP", "0", 1);
    ::setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 0);
    const fs::path config = *qz_stream::configdir::dir();
    fs::create_directories(config);
    std::ofstream(config / "launcher.conf") << "attended-enabled = false\n";
    // A directory of one's own (a closed port on loopback): the Account page offers the company
    // enrollment form.
    std::ofstream(config / "config") << "signal = wss://127.0.0.1:9/v1/registry\n";
    app = std::make_unique<App>();
    app->first_run.complete = true;
    app->client_settings_path = config / "config";
    app->host_settings_path = config / "host.conf";
    app->connections_file = qz_stream::connections::File::profile();
    app->support_page = std::make_unique<support_view::State>(support_view::State::load(support_view::launcher_services()));
    app->shell = std::make_unique<qz_gpu::shell::Shell>();
    app->wake_event = SDL_RegisterEvents(1);
  }
};

// Results taken while the pointer stays where it is: a host's approval request (read by the
// frame's approval cache), the directory's list and a probed address's certificate each show in
// the picture, also after they arrived while the window was hidden. Each wait is bounded by what
// it waits for; how long each took is printed.
TEST(LauncherLiveWindow, ResultsShowWithoutAnyInput) {
  if (auto missing = qz_test::Xvfb::missing()) GTEST_SKIP() << *missing;
  qz_test::Xvfb xvfb("1600x1000x24");
  Live live;
  App& app = *live.app;
  app.tab = std::uint8_t(Tab::Computers);
  std::atomic<bool> request_waiting{false};
  app.effects.cached_host_pending = [&]() -> std::optional<host_approval::Snapshot> {
    if (!request_waiting) return std::nullopt;
    return host_approval::Snapshot{4242, "nonce-1", {"request-1"}};
  };
  auto launcher_tx = app.launcher.tx;
  auto menu_tx = app.menu.tx;
  const std::uint32_t wake = app.wake_event;
  const auto push_wake = [wake] {
    SDL_Event e{};
    e.type = wake;
    SDL_PushEvent(&e);
  };
  // What the loop thread tells the driver: frames drawn, and the hide it was asked for.
  std::atomic<int> frames{0};
  std::atomic<bool> hide{false}, hidden{false};
  app.on_frame = [&](App& a) {
    ++frames;
    if (hide.exchange(false)) {
      SDL_HideWindow(a.window->handle());
      hidden = true;
    }
  };
  std::string failure;
  std::thread driver([&] {
    const auto fail = [&](std::string why) {
      failure = std::move(why);
      SDL_Event e{};
      e.type = SDL_QUIT;
      SDL_PushEvent(&e);
    };
    shot::Connection x;
    const auto w = shot::wait_window(x, kTitle, 20s);
    if (!w) return fail("no launcher window appeared");
    if (!qz_test::eventually([&] { return frames >= 3; }, 20s)) return fail("the window drew no frames");
    // The picture once nothing changes any more between two reads.
    const auto settled = [&] {
      shot::Image last = shot::grab(x, *w);
      qz_test::eventually(
          [&] {
            const auto now = shot::grab(x, *w);
            const bool same = !differs(now, last, 0, 0, int(now.width), int(now.height));
            last = now;
            return same;
          },
          5s);
      return last;
    };
    // Waits for the picture to change in the rectangle; the seconds it took.
    const auto shows = [&](const shot::Image& before, int x0, int y0, int x1, int y1, const char* what,
                           const char* name) -> std::optional<double> {
      const auto start = std::chrono::steady_clock::now();
      shot::Image now;
      if (!qz_test::eventually([&] { return differs(now = shot::grab(x, *w), before, x0, y0, x1, y1); }, 10s)) {
        save(now, name);
        return std::nullopt;
      }
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::printf("%s: shown %.2f s after it arrived\n", what, s);
      save(settled(), name);
      return s;
    };
    const int right = 1160, bottom = 760;
    // 1. A connection request waits at the host: the banner above the page.
    auto before = settled();
    save(before, "launcher-live-0-idle.png");
    request_waiting = true;
    if (!shows(before, 236, 40, right, 140, "approval request", "launcher-live-1-approval.png")) {
      return fail("the approval banner did not show without input");
    }
    // 2. The directory's list: its computer in the Computers page.
    before = settled();
    (void)launcher_tx.send(viewer_launch::Update{viewer_launch::Update::Hosts{{{"desk-42", "192.0.2.42:7000"}}, 0}});
    if (!shows(before, 236, 140, right, bottom, "directory list", "launcher-live-2-directory.png")) {
      return fail("the directory's list did not show without input");
    }
    // 3. A probed address presented a certificate nobody trusts yet: the trust dialog.
    before = settled();
    (void)launcher_tx.send(viewer_launch::Update{
        viewer_launch::Update::Untrusted{{"192.0.2.7:7000", std::string(64, 'a'), false}, 0}});
    if (!shows(before, 380, 200, 780, 560, "probe result", "launcher-live-3-trust-dialog.png")) {
      return fail("the trust dialog did not show without input");
    }
    // 4. Hidden: a directory list arrives, and the window shown again by the tray's open shows it.
    before = settled();
    hide = true;
    push_wake();
    // The hide runs on the loop thread at its next frame (the dialog keeps them coming).
    if (!qz_test::eventually([&] { return hidden.load(); }, 10s)) return fail("the window was not hidden");
    (void)launcher_tx.send(viewer_launch::Update{
        viewer_launch::Update::Hosts{{{"desk-42", "192.0.2.42:7000"}, {"desk-43", "192.0.2.43:7000"}}, 0}});
    (void)menu_tx.send(MenuAction::Open);
    if (!qz_test::eventually([&] { return shot::find_window(x, kTitle).has_value(); }, 10s)) {
      return fail("the tray's open did not show the window again");
    }
    if (!shows(before, 236, 140, right, bottom, "list taken while hidden", "launcher-live-4-after-hidden.png")) {
      return fail("the list that arrived while hidden did not show");
    }
    (void)menu_tx.send(MenuAction::Quit);
    push_wake();
  });
  run_event_loop(app);
  driver.join();
  EXPECT_EQ(failure, "");
}

// A window hidden after its last frame asked for the next one (every page does: the approval
// banner reads again twice a second) draws nothing, and the loop goes back to its own wake
// instead of waking at once for that frame on every turn. The loop's clock is a manual one, so
// every instant it waits for is one the test moved past or not.
TEST(LauncherLiveWindow, AHiddenWindowLetsTheLoopSleep) {
  if (auto missing = qz_test::Xvfb::missing()) GTEST_SKIP() << *missing;
  qz_test::Xvfb xvfb("1600x1000x24");
  Live live;
  App& app = *live.app;
  qz_base::ManualClock manual;
  app.clock = &manual;
  app.tab = std::uint8_t(Tab::RemoteConnection);
  const std::uint32_t wake = app.wake_event;
  const auto push_wake = [wake] {
    SDL_Event e{};
    e.type = wake;
    SDL_PushEvent(&e);
  };
  auto menu_tx = app.menu.tx;
  std::atomic<int> frames{0};
  std::atomic<bool> hide{false}, hidden{false}, moved{false}, sleeps{false};
  app.on_frame = [&](App&) { ++frames; };
  // Every background pass passes here, on the loop thread: it hides the window when asked, and
  // sees when the loop was last told to wake.
  auto reap = app.effects.reap_viewer_children;
  app.effects.reap_viewer_children = [&, reap] {
    if (hide.exchange(false)) {
      SDL_HideWindow(app.window->handle());
      hidden = true;
    }
    if (moved && app.wait_until && *app.wait_until > manual.now()) sleeps = true;
    return reap();
  };
  std::string failure;
  std::thread driver([&] {
    const auto fail = [&](std::string why) {
      failure = std::move(why);
      SDL_Event e{};
      e.type = SDL_QUIT;
      SDL_PushEvent(&e);
    };
    shot::Connection x;
    if (!shot::wait_window(x, kTitle, 20s)) return fail("no launcher window appeared");
    if (!qz_test::eventually([&] { return frames >= 3; }, 20s)) return fail("the window drew no frames");
    hide = true;
    push_wake();
    if (!qz_test::eventually([&] { return hidden.load(); }, 10s)) return fail("the window was not hidden");
    // Past the frame the last one asked for, and past every other wake asked so far.
    manual.advance(5s);
    moved = true;
    push_wake();
    if (!qz_test::eventually([&] { return sleeps.load(); }, 10s)) {
      return fail("with the window hidden the loop was told to wake at an instant already past, turn after turn");
    }
    (void)menu_tx.send(MenuAction::Quit);
    push_wake();
  });
  run_event_loop(app);
  driver.join();
  EXPECT_EQ(failure, "");
}

// Every tab in every language, at the window's first size and at its smallest: no card's content
// reaches past the card, no character is drawn with the fallback glyph, and the window's title
// reads back as UTF-8.
TEST(LauncherLiveWindow, EveryPageInEveryLanguageStaysInsideItsCards) {
  if (auto missing = qz_test::Xvfb::missing()) GTEST_SKIP() << *missing;
  qz_test::Xvfb xvfb("1600x1000x24");
  Live live;
  App& app = *live.app;
  const std::vector<i18n::Language> languages = {i18n::kEnglish, i18n::kKorean, i18n::kJapanese};
  const std::vector<std::pair<int, int>> sizes = {{1160, 760}, {620, 520}};
  std::size_t size = 0, language = 0;
  int tab = 0, clean = 0, pages = 0;
  bool resizing = false;
  i18n::set_language(languages[0]);
  app.tab = 0;
  shot::Connection x;
  app.on_frame = [&](App& a) {
    a.window->request_redraw();
    kit::Context& kit = a.gui_state->kit;
    if (resizing) {
      const auto [w, h] = sizes[size];
      if (a.gpu->config.width != std::uint32_t(w * a.gui_state->pixels_per_point)) return;
      resizing = false;
    }
    // A page is judged once three frames in a row needed no new characters.
    if (fonts::needs_rebuild()) {
      clean = 0;
      kit.overflows.clear();
      return;
    }
    if (++clean < 3) return;
    const std::string where = std::string(i18n::language_code(languages[language])) + " tab " + std::to_string(tab) +
                              " at " + std::to_string(sizes[size].first) + "x" + std::to_string(sizes[size].second);
    for (const auto& [card, by] : kit.overflows) {
      ADD_FAILURE() << where << ": the content of \"" << card << "\" reaches " << by << " points past its card";
    }
    for (char32_t c : fonts::missing_glyphs()) {
      ADD_FAILURE() << where << ": no glyph for U+" << std::hex << std::uint32_t(c) << std::dec;
    }
    if (auto w = shot::find_window(x, kTitle)) {
      save(shot::grab(x, *w), "launcher-page-" + std::string(i18n::language_code(languages[language])) + "-" +
                                  std::to_string(tab) + "-" + std::to_string(sizes[size].first) + ".png");
      if (pages == 0) {
        const auto [name, type] = text_property(x, *w, "_NET_WM_NAME");
        EXPECT_EQ(name, kTitle);
        EXPECT_EQ(type, "UTF8_STRING");
        const auto [legacy, legacy_type] = text_property(x, *w, "WM_NAME");
        EXPECT_EQ(legacy, kTitle);
        EXPECT_EQ(legacy_type, "UTF8_STRING");
      }
    } else {
      ADD_FAILURE() << where << ": no launcher window to read back";
    }
    ++pages;
    // The next page: the next tab, then the next language, then the next size.
    kit.overflows.clear();
    clean = 0;
    if (++tab == 5) {
      tab = 0;
      if (++language == languages.size()) {
        language = 0;
        if (++size == sizes.size()) {
          a.quit();
          return;
        }
        SDL_SetWindowSize(a.window->handle(), sizes[size].first, sizes[size].second);
        resizing = true;
      }
      i18n::set_language(languages[language]);
      a.reinstall_fonts();
    }
    a.tab = std::uint8_t(tab);
  };
  run_event_loop(app);
  EXPECT_EQ(pages, int(sizes.size() * languages.size() * 5));
}

}  // namespace
