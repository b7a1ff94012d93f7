// qz-launcher's Computers tab against real peers under Xvfb: qz-host registered with the fake
// directory, the launcher signed in to the fake hosted service (which lists that host for the
// account and serves its live event stream), a double-click on the host's row through XTEST that starts qz-client beside the
// launcher, the host's picture in the viewer's window, and the viewer's death noticed by the
// launcher at its next frame; and a host's address typed into the add-address form, its
// certificate approved in the trust dialog and saved with the address, then probed again: the
// same certificate asks without a warning, a new host identity on that port with one.
#include <signal.h>
#include <sys/stat.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "launcher/shell/app.hpp"
#include "launcher/shell/first_run.hpp"
#include "launcher/shell/fonts.hpp"
#include "launcher/shell/harness.hpp"
#include "launcher/shell/i18n.hpp"
#include "tests/fakes/account_api.hpp"
#include "tests/fakes/directory.hpp"
#include "tests/harness/process.hpp"
#include "tests/harness/xvfb.hpp"
#include "tests/host/host_process.hpp"
#include "tests/support/window_shot.hpp"
#include "tests/support/xtest_click.hpp"

namespace {

namespace fs = std::filesystem;
namespace shot = qz_test::shot;
using namespace std::chrono_literals;

constexpr std::uint32_t kWidth = 640, kHeight = 360;
constexpr const char* kProfileJson =
    R"({"role":"user","signed_in":true,"email":"ada@example.test","registered_hosts":[{"id":"h1","name":"desk",)"
    R"("connection_name":"desk","online":true,"permitted":true,"operating_system":"linux"}]})";

// Polls `done` until it holds or `limit` passes: the X server reports no event the test could
// wait on, so the state is read again at short intervals.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

void private_file(const fs::path& p, const std::string& text) {
  std::ofstream(p) << text;
  ::chmod(p.c_str(), 0600);
}

// A runtime folder inside the test's profile folder, for the launcher's activation socket: the
// launcher ends by the test's kill, and a socket folder of its own under /tmp would stay.
std::string runtime_folder(const qz_test::TempDir& profile) {
  const fs::path run = profile.path() / "run";
  fs::create_directories(run);
  ::chmod(run.c_str(), 0700);
  return run.string();
}

// The launcher's child processes named qz-client.
std::vector<pid_t> viewer_children(pid_t launcher) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos || line.find("(qz-client)") == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == launcher) out.push_back(pid_t(std::stoi(name)));
  }
  return out;
}

// A top-level window named `title` other than `except` (the launcher's short name is the same).
std::optional<xcb_window_t> other_window(const shot::Connection& x, const std::string& title, xcb_window_t except) {
  auto* tree = xcb_query_tree_reply(x.get(), xcb_query_tree(x.get(), x.root()), nullptr);
  if (!tree) return std::nullopt;
  std::optional<xcb_window_t> found;
  const xcb_window_t* kids = xcb_query_tree_children(tree);
  for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
    if (kids[i] != except && shot::window_name(x, kids[i]) == title) found = kids[i];
  }
  std::free(tree);
  return found;
}

// Where the launcher's own frame puts things in a window of its size: the same App drawn
// headless with the same rows.
struct Targets {
  ImVec2 computers_tab;
  ImVec2 desk_row;
  float opening_width = 0, failure_width = 0;
};
Targets layout() {
  using namespace qz_launcher;
  Targets t;
  kit::Harness h(i18n::kEnglish, 1.0f, ImVec2(1160, 760));
  App app;
  app.first_run.complete = true;
  app.setup_prompt = 2;
  app.tab = 1;
  qz_signal::login::AccountProfile profile;
  qz_signal::login::RegisteredHost desk{"h1", "desk", std::string("desk"), true, true, std::nullopt, std::string("linux")};
  profile.registered_hosts = std::vector<qz_signal::login::RegisteredHost>{desk};
  app.account_profile = profile;
  auto body = [&] {
    FrameRequests r;
    app.draw_frame(r);
  };
  for (int i = 0; i < 3; ++i) h.frame(body);
  t.computers_tab = app.tab_centres[1];
  for (const auto& [id, at] : app.computers.drawn_rows) {
    if (id == "registered:h1") t.desk_row = at;
  }
  h.frame([&] {
    ImFont* f = fonts::font(fonts::Family::Proportional, 12.5f);
    t.opening_width = f->CalcTextSizeA(12.5f, FLT_MAX, 0, "Opening desk\u2026").x;
    t.failure_width =
        f->CalcTextSizeA(12.5f, FLT_MAX, 0,
                         "Could not connect. Check that the computer is running and screen recording is allowed.")
            .x;
  });
  return t;
}

// How wide the notice's warm colour (#85580D) spreads over the band of the page's header and notice
// (left of the scope switch); 0 for none.
std::uint32_t notice_width(const shot::Image& im) {
  std::uint32_t left = im.width, right = 0;
  for (std::uint32_t y = 60; y < 200 && y < im.height; ++y) {
    for (std::uint32_t x = 220; x < 860 && x < im.width; ++x) {
      const auto p = im.at(x, y);
      // Thin text is mostly blended with the white behind it: any warm pixel counts (nothing else
      // in this band is warm: the page's other texts are grey and its accents blue).
      if (p.r > p.g && p.g > p.b && int(p.r) - int(p.b) > 40) {
        left = std::min(left, x);
        right = std::max(right, x);
      }
    }
  }
  return right >= left ? right - left + 1 : 0;
}

// Whether the notice's text is about `width` points wide (its ink is a little narrower than its
// advance: the two notices told apart here differ by a factor of five).
bool notice_about(const shot::Image& im, float width) {
  return std::abs(float(notice_width(im)) - width) < width * 0.08f + 6;
}

// Where the selected row's tint (#EDF0FF) runs down the page's column at `x`, below `below`:
// the middle of the first run as tall as a row, or none. (The page draws the row where its
// lines above it leave it: a notice over the list moves it down.)
std::optional<std::uint32_t> tinted_row(const shot::Image& im, std::uint32_t x, std::uint32_t below) {
  constexpr std::uint32_t kRowHeight = 16;  // shorter than the row, taller than a line of text
  std::uint32_t run = 0;
  for (std::uint32_t y = below; y < im.height && x < im.width; ++y) {
    const auto p = im.at(x, y);
    if (p.r == 0xED && p.g == 0xF0 && p.b == 0xFF) {
      ++run;
      continue;
    }
    if (run >= kRowHeight) return y - run / 2 - 1;
    run = 0;
  }
  return std::nullopt;
}

TEST(LauncherComputers, ADoubleClickOpensTheHostAndAKilledViewerIsReported) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  qz_test::Xvfb xvfb("1600x1000x24");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  ::unsetenv("WAYLAND_DISPLAY");

  qz_test::FakeAccountApi api{false};
  qz_test::FakeDirectory directory(qz_test::DirectoryCarrier::Ws);
  directory.serve_account_api(&api);
  // The hosted service's live event stream for the launcher's viewer credential, so that the
  // stream goes live and the page says nothing of it above the list.
  directory.serve_event_stream("v-1");
  const std::string origin = "http://127.0.0.1:" + std::to_string(directory.port());
  const std::string address = "ws://127.0.0.1:" + std::to_string(directory.port());
  api.script("GET", "/v1/device/account", {{200, kProfileJson}});
  // The account's company link, asked of the Team service (here too): the account has none.
  api.script("POST", "/v2/launcher/login/account", {{200, R"({"version":1,"no_team":true})"}});

  // The host, signed in (its saved host credential), registered with the directory as "desk".
  qz_test::TempDir host_profile("qz-computers-host");
  fs::create_directories(host_profile.path() / "config");
  ::chmod((host_profile.path() / "config").c_str(), 0700);
  private_file(host_profile.path() / "config" / "host-token", "h-1\n");
  qz_test::HostProcess host({"--width", std::to_string(kWidth), "--height", std::to_string(kHeight), "--port", "0",
                             "--encoder", "sw", "--no-audio", "--no-input", "--name", "desk", "--signal", address},
                            {{"QUENZEL_PROFILE_DIR", host_profile.path().string()}});
  ASSERT_TRUE(host.line_within("O registered with signaling server as 'desk'", 30s)) << host.all();

  // The launcher's profile: past the welcome screen, the hosted directory, a viewer credential.
  qz_test::TempDir profile("qz-computers-launcher");
  const fs::path config = profile.path() / "config";
  fs::create_directories(config);
  ::chmod(config.c_str(), 0700);
  std::ofstream(config / "config") << "signal = " << address << "\n";
  std::ofstream(config / "host.conf") << "block-daisy-chain = allow\n";
  private_file(config / "viewer-token", "v-1\n");
  qz_launcher::first_run::State consent;
  consent.eula_checked = consent.privacy_checked = true;
  consent.start_at(config / "first-run-review.conf", qz_launcher::first_run::now());

  const Targets t = layout();
  ASSERT_GT(t.desk_row.y, 0.0f) << "the headless page drew no row for the host";

  qz_test::HostProcess launcher({}, {{"QUENZEL_PROFILE_DIR", profile.path().string()},
                                     {"XDG_RUNTIME_DIR", runtime_folder(profile)},
                                     // Every hosted origin on loopback: the Team service's too.
                                     {"QUENZEL_HOSTED_ORIGINS", "web=" + origin + ",team=" + origin},
                                     {"SDL_VIDEODRIVER", "x11"},
                                     {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}},
                                QZ_LAUNCHER_BIN);
  shot::Connection x;
  const auto window = shot::wait_window(x, "Quenzel \u2014 Test profile", 30s);
  ASSERT_TRUE(window) << launcher.all();
  ASSERT_TRUE(api.wait_requests(
      [](const auto& rs) {
        return std::any_of(rs.begin(), rs.end(), [](const auto& r) { return r.target == "/v1/device/account"; });
      },
      30s))
      << launcher.all();
  ASSERT_TRUE(directory.wait_event_streams(1, 30s)) << "waited 30 s for the launcher's live directory stream\n"
                                                    << launcher.all();
  // The stream's "ready" makes the launcher ask for the list again; the click comes after that
  // question was answered. (The launcher takes the stream's news in a pass of its loop, which a
  // move of the pointer brings should nothing else wake it.)
  ASSERT_TRUE(eventually([&] {
    xcb_test_fake_input(x.get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, x.root(), 700, 500, 0);
    xcb_flush(x.get());
    return directory.wait_lists_after_event_stream(1, 0s);
  })) << "waited 30 s for the list asked once the stream was ready\n"
      << launcher.all();
  shot::xtest_click(x, *window, t.computers_tab.x, t.computers_tab.y);
  // The host's row, selected by default, is tinted once the profile has arrived: it is looked for
  // in the row's column below the tabs.
  shot::Image page;
  std::optional<std::uint32_t> row_y;
  const auto below_tabs = std::uint32_t(t.computers_tab.y) + 20;
  (void)eventually([&] {
    page = shot::grab(x, *window);
    row_y = tinted_row(page, std::uint32_t(t.desk_row.x), below_tabs);
    return row_y.has_value();
  });
  if (!row_y) {
    // What the page showed instead tells a lost click on the tab from a row that never came.
    const auto seen = (fs::path(::testing::TempDir()) / "launcher-computers-tab.png").string();
    shot::write_png(page, seen);
    const auto at = page.at(std::uint32_t(t.desk_row.x), std::uint32_t(t.desk_row.y));
    ADD_FAILURE() << "no row of the page's column at x " << t.desk_row.x << " below y " << below_tabs << " of a "
                  << page.width << "x" << page.height
                  << " window is in the selected row's tint 30 s after the click on the Computers tab at ("
                  << t.computers_tab.x << ", " << t.computers_tab.y << "); the row's place without a notice, ("
                  << t.desk_row.x << ", " << t.desk_row.y << "), is rgb(" << int(at.r) << ", " << int(at.g) << ", "
                  << int(at.b) << "); the page is in " << seen << "\n"
                  << launcher.all();
    return;
  }
  // The viewer keeps the launcher's standard output open: it goes when the test does, however
  // the test ends, or the reader of that output would wait for it.
  struct EndViewers {
    pid_t launcher;
    std::vector<pid_t> seen;
    ~EndViewers() {
      for (pid_t p : seen) ::kill(p, SIGKILL);
    }
  } end_viewers{launcher.pid(), {}};
  shot::xtest_click(x, *window, t.desk_row.x, float(*row_y), 2);
  const bool displayed = launcher.line_within("O displayed ", 60s).has_value();
  end_viewers.seen = viewer_children(launcher.pid());
  shot::write_png(shot::grab(x, *window), (fs::path(::testing::TempDir()) / "launcher-computers-opening.png").string());

  // The viewer prints to the launcher's standard output, which it inherits.
  ASSERT_TRUE(displayed) << launcher.all() << host.all();
  const auto viewer_window = other_window(x, "Quenzel", *window);
  ASSERT_TRUE(viewer_window) << launcher.all();
  // The viewer counts what it handed to its window; the X server shows it a moment later (on a
  // loaded machine, after the count's first line): the picture is looked at until it is the
  // host's.
  shot::Image picture;
  shot::Match m;
  (void)eventually([&] {
    picture = shot::grab(x, *viewer_window);
    m = shot::match_synthetic(picture, kWidth, kHeight);
    return m.checked > 100 && m.matching * 10 >= m.checked * 9;
  });
  shot::write_png(picture, (fs::path(::testing::TempDir()) / "launcher-computers-viewer.png").string());
  // Then out of the way of the launcher's notice (there is no window manager to place it).
  const std::uint32_t beside[] = {1160, 0};
  xcb_configure_window(x.get(), *viewer_window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, beside);
  xcb_flush(x.get());
  ASSERT_GT(m.checked, 100);
  EXPECT_GE(m.matching * 10, m.checked * 9) << m.matching << " of " << m.checked << "; " << m.first_miss
                                            << " (the last of 30 s of looks)";
  // "Opening desk…" is the notice: its colour spreads as wide as that text (once the launcher
  // has drawn the part the viewer's window covered).
  EXPECT_TRUE(eventually([&] { return notice_about(shot::grab(x, *window), t.opening_width); }))
      << notice_width(shot::grab(x, *window)) << " wide, not " << t.opening_width;

  ASSERT_EQ(end_viewers.seen.size(), 1u);
  ::kill(end_viewers.seen[0], SIGKILL);
  // Nothing wakes the launcher when a viewer ends: a move of the pointer brings the next frame.
  EXPECT_TRUE(eventually([&] {
    xcb_test_fake_input(x.get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, x.root(), 700, 500, 0);
    xcb_flush(x.get());
    return notice_about(shot::grab(x, *window), t.failure_width);
  })) << notice_width(shot::grab(x, *window)) << " wide, not " << t.failure_width << "\n" << launcher.all();
  shot::write_png(shot::grab(x, *window), (fs::path(::testing::TempDir()) / "launcher-computers-failed.png").string());
}

// Types `text` (digits and dots: no shift needed; "\n" is Return) into the focused field
// through XTEST.
void xtest_type(const shot::Connection& x, const std::string& text) {
  const xcb_setup_t* setup = xcb_get_setup(x.get());
  const int count = setup->max_keycode - setup->min_keycode + 1;
  auto* map = xcb_get_keyboard_mapping_reply(
      x.get(), xcb_get_keyboard_mapping(x.get(), setup->min_keycode, std::uint8_t(count)), nullptr);
  ASSERT_TRUE(map);
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
  const int per = map->keysyms_per_keycode;
  const auto sync = [&] { std::free(xcb_get_input_focus_reply(x.get(), xcb_get_input_focus(x.get()), nullptr)); };
  // The GUI toolkit takes a frame's input at once: the click that chose the field gets frames of
  // its own before the keys come, and the keys before whatever click comes next.
  std::this_thread::sleep_for(300ms);
  for (const char c : text) {
    std::uint8_t code = 0;
    for (int k = 0; k < count && !code; ++k) {
      const xcb_keysym_t want = c == '\n' ? 0xff0d : c == '\b' ? 0xff08 : xcb_keysym_t(c);  // XK_Return, XK_BackSpace
      if (syms[k * per] == want) code = std::uint8_t(setup->min_keycode + k);
    }
    ASSERT_NE(code, 0) << "no key for '" << c << "'";
    xcb_test_fake_input(x.get(), XCB_KEY_PRESS, code, XCB_CURRENT_TIME, x.root(), 0, 0, 0);
    sync();
    // The toolkit reads a key as held or not once a frame: a key it must see held (Return,
    // BackSpace) is released a few frames later.
    if (c == '\n' || c == '\b') std::this_thread::sleep_for(100ms);
    xcb_test_fake_input(x.get(), XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, x.root(), 0, 0, 0);
    sync();
  }
  std::free(map);
  std::this_thread::sleep_for(300ms);
}

// The warning's red (#AD2D45) somewhere in the window: a few pixels of its text.
bool shows_warning(const shot::Image& im) {
  int seen = 0;
  for (std::uint32_t y = 0; y < im.height; ++y) {
    for (std::uint32_t x = 0; x < im.width; ++x) {
      const auto p = im.at(x, y);
      if (std::abs(int(p.r) - 0xAD) < 20 && std::abs(int(p.g) - 0x2D) < 20 && std::abs(int(p.b) - 0x45) < 20) ++seen;
    }
  }
  return seen >= 5;
}

// Where the page's add-address controls and the trust dialog's buttons are in the launcher's
// window: the same frames drawn headless.
struct FormTargets {
  ImVec2 computers_tab, add, host, port, connect;
};
// `notice`: the line the page shows above the list (an approval's "Added …" moves the form down).
FormTargets form_layout(const std::string& notice = "") {
  using namespace qz_launcher;
  FormTargets t;
  kit::Harness h(i18n::kEnglish, 1.0f, ImVec2(1160, 760));
  App app;
  app.first_run.complete = true;
  app.setup_prompt = 2;
  app.tab = 1;
  app.notice = notice;
  auto body = [&] {
    FrameRequests r;
    app.draw_frame(r);
  };
  for (int i = 0; i < 3; ++i) h.frame(body);
  t.computers_tab = app.tab_centres[1];
  t.add = app.computers.targets.add;
  app.computers.add_address = true;
  for (int i = 0; i < 2; ++i) h.frame(body);
  t.host = app.computers.targets.host;
  t.port = app.computers.targets.port;
  t.connect = app.computers.targets.connect;
  return t;
}
std::array<ImVec2, 2> dialog_buttons(const qz_launcher::viewer_launch::Unapproved& target) {
  using namespace qz_launcher;
  kit::Harness h(i18n::kEnglish, 1.0f, ImVec2(1160, 760));
  App app;
  app.first_run.complete = true;
  app.setup_prompt = 2;
  app.tab = 1;
  app.computers.add_address = true;
  app.unapproved = target;
  for (int i = 0; i < 4; ++i) {
    h.frame([&] {
      FrameRequests r;
      app.draw_frame(r);
    });
  }
  return app.certificate_buttons;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LauncherComputers, ATypedAddressIsSavedWithTheCertificateItPresented) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  qz_test::Xvfb xvfb("1600x1000x24");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  auto host = std::make_unique<qz_test::HostProcess>(std::vector<std::string>{
      "--width", "320", "--height", "180", "--encoder", "sw", "--no-audio", "--no-input", "--port", "0"});
  const auto listening = host->line("O qz-host listening on ");
  const auto fp = host->line("O fingerprint: ");
  ASSERT_TRUE(listening && fp) << host->all();
  const std::string port = listening->substr(8, listening->find(' ') - 8);  // "0.0.0.0:P  ..."
  const std::string address = "127.0.0.1:" + port;

  qz_test::TempDir profile("qz-computers-address");
  const fs::path config = profile.path() / "config";
  fs::create_directories(config);
  ::chmod(config.c_str(), 0700);
  // A used profile (host settings saved): the set-up chooser of a fresh one is not shown.
  std::ofstream(config / "host.conf") << "block-daisy-chain = allow\n";
  qz_launcher::first_run::State consent;
  consent.eula_checked = consent.privacy_checked = true;
  consent.start_at(config / "first-run-review.conf", qz_launcher::first_run::now());
  const FormTargets t = form_layout();
  ASSERT_GT(t.connect.y, 0.0f);

  qz_test::HostProcess launcher({}, {{"QUENZEL_PROFILE_DIR", profile.path().string()},
                                     {"XDG_RUNTIME_DIR", runtime_folder(profile)},
                                     {"SDL_VIDEODRIVER", "x11"},
                                     {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}},
                                QZ_LAUNCHER_BIN);
  shot::Connection x;
  const auto window = shot::wait_window(x, "Quenzel \u2014 Test profile", 30s);
  ASSERT_TRUE(window) << launcher.all();
  // Until the window takes input, a click may go unseen: each step is clicked until it shows.
  const auto is = [&](ImVec2 at, int rgb) {
    const auto p = shot::grab(x, *window).at(std::uint32_t(at.x), std::uint32_t(at.y));
    return p.r == (rgb >> 16) && p.g == ((rgb >> 8) & 0xFF) && p.b == (rgb & 0xFF);
  };
  // A click is repeated only once the window had time to draw its answer: clicked again at
  // once, a button that toggles would close what the first click opened.
  const auto click_until = [&](ImVec2 at, const std::function<bool()>& shows) {
    return eventually([&] {
      shot::xtest_click(x, *window, at.x, at.y);
      return eventually(shows, 2s);
    });
  };
  // What the window showed when a step did not come, for the failure's report.
  const auto shown_instead = [&](const char* name) {
    const auto path = (fs::path(::testing::TempDir()) / name).string();
    shot::write_png(shot::grab(x, *window), path);
    return "; the window is in " + path + "; the launcher wrote:\n" + launcher.all();
  };
  // The tab is open once it is drawn selected (#F0ECFA). Its hovered colour (#EDF0FF) is no sign:
  // a loaded machine can take the pointer's move and the click in one frame, so that the tab is
  // never drawn hovered and unselected, and every click after that finds it already open.
  ASSERT_TRUE(click_until(t.computers_tab, [&] { return is(ImVec2(t.computers_tab.x + 80, t.computers_tab.y), 0xF0ECFA); }))
      << "the Computers tab did not open" << shown_instead("launcher-computers-no-tab.png");
  ASSERT_TRUE(click_until(t.add, [&] { return is(ImVec2(t.connect.x - 40, t.connect.y), 0x3859F9); }))
      << "the add-address form did not open" << shown_instead("launcher-computers-no-form.png");
  // The port, then the host sent with Return; the dialog awaited.
  const auto buttons = dialog_buttons({address, *fp, false});
  shot::Image seen;
  const auto dialog_shown = [&] {
    seen = shot::grab(x, *window);
    // The primary button's blue (#3859F9, darker while hovered) under the dialog's Approve.
    const auto p = seen.at(std::uint32_t(buttons[0].x) - 25, std::uint32_t(buttons[0].y) + 10);
    return p.b > 200 && p.r < 80 && p.g < 120;
  };
  // Typed once: the window takes every click and key in order, one change of a key a frame, so
  // a slow machine draws the typing late but loses none of it (typing again would only pile
  // more keys behind what is still being drawn).
  shot::xtest_click(x, *window, t.port.x, t.port.y);
  xtest_type(x, std::string(6, '\b') + port);
  shot::xtest_click(x, *window, t.host.x, t.host.y);
  xtest_type(x, std::string(12, '\b') + "127.0.0.1\n");
  ASSERT_TRUE(eventually(dialog_shown, 60s)) << launcher.all() << shown_instead("launcher-computers-no-dialog.png");
  shot::write_png(seen, (fs::path(::testing::TempDir()) / "launcher-computers-trust.png").string());
  EXPECT_FALSE(shows_warning(seen)) << "an address never seen before is no change";
  shot::xtest_click(x, *window, buttons[0].x, buttons[0].y);
  const fs::path saved = config / "connections";
  EXPECT_TRUE(eventually([&] { return slurp(saved).find("fingerprint = " + *fp) != std::string::npos; }))
      << slurp(saved) << launcher.all();
  EXPECT_NE(slurp(saved).find("[" + address + "]\naddress = " + address + "\n"), std::string::npos) << slurp(saved);
  ASSERT_TRUE(eventually([&] { return !dialog_shown(); })) << "the dialog stayed after Approve";

  // The same address probed again: the certificate it presents is the one saved, so the dialog
  // asks without the warning. Approving it again keeps the one saved connection and empties
  // the host field; the port stays typed.
  const FormTargets after = form_layout(qz_launcher::i18n::format_text("Added {}", {{"0", address}}));
  const auto probe_again = [&](const std::function<bool()>& shown) {
    shot::xtest_click(x, *window, after.host.x, after.host.y);
    xtest_type(x, std::string(12, '\b') + "127.0.0.1\n");
    return eventually(shown, 60s);
  };
  ASSERT_TRUE(probe_again(dialog_shown)) << launcher.all() << shown_instead("launcher-computers-no-dialog-again.png");
  shot::write_png(seen, (fs::path(::testing::TempDir()) / "launcher-computers-trust-again.png").string());
  EXPECT_FALSE(shows_warning(seen)) << "the saved certificate came again";
  shot::xtest_click(x, *window, buttons[0].x, buttons[0].y);
  ASSERT_TRUE(eventually([&] { return !dialog_shown(); })) << "the dialog stayed after Approve";
  const std::string once = slurp(saved);
  EXPECT_EQ(once.find("[" + address + "]"), once.rfind("[" + address + "]")) << once;

  // A host with a new identity on that port: the dialog says the certificate changed, with the
  // warning, and the saved pin stays until someone approves the new one.
  host.reset();
  host = std::make_unique<qz_test::HostProcess>(std::vector<std::string>{
      "--width", "320", "--height", "180", "--encoder", "sw", "--no-audio", "--no-input", "--port", port});
  const auto new_fp = host->line("O fingerprint: ");
  ASSERT_TRUE(host->line("O qz-host listening on ") && new_fp) << host->all();
  ASSERT_NE(*new_fp, *fp);
  const auto changed_buttons = dialog_buttons({address, *new_fp, true});
  const auto changed_shown = [&] {
    seen = shot::grab(x, *window);
    const auto p = seen.at(std::uint32_t(changed_buttons[0].x) - 25, std::uint32_t(changed_buttons[0].y) + 10);
    return p.b > 200 && p.r < 80 && p.g < 120;
  };
  ASSERT_TRUE(probe_again(changed_shown)) << launcher.all() << shown_instead("launcher-computers-no-dialog-changed.png");
  shot::write_png(seen, (fs::path(::testing::TempDir()) / "launcher-computers-trust-changed.png").string());
  EXPECT_TRUE(shows_warning(seen)) << "a changed certificate must be warned about";
  EXPECT_NE(slurp(saved).find("fingerprint = " + *fp), std::string::npos) << slurp(saved);
  shot::xtest_click(x, *window, changed_buttons[1].x, changed_buttons[1].y);
}

}  // namespace
