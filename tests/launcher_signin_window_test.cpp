// The account in the real launcher window under Xvfb, driven as a person would (clicks through
// XTEST, typing through xdotool): the sidebar's "Sign in" opens the sign-in page, where an
// address is typed and sent; a saved account whose profile lists a Team shows with the green
// dot, and the sidebar's account button signs it out and removes the saved access. The hosted
// directory is the fake account API on loopback. Screenshots of every step are saved in the
// test's temporary directory.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "launcher/shell/app.hpp"
#include "launcher/shell/first_run.hpp"
#include "launcher/shell/harness.hpp"
#include "stream/account.hpp"
#include "stream/account_store.hpp"
#include "launcher/settings/connections.hpp"
#include "tests/fakes/account_api.hpp"
#include "tests/fakes/hosted_service.hpp"
#include "tests/harness/private_bus.hpp"
#include "tests/harness/process.hpp"
#include "tests/harness/xvfb.hpp"
#include "tests/support/private_profile.hpp"
#include "tests/support/window_poll.hpp"
#include "tests/support/frame_echo.hpp"
#include "tests/support/window_shot.hpp"
#include "tests/support/xtest_click.hpp"

namespace {

namespace fs = std::filesystem;
namespace shot = qz_test::shot;
using namespace std::chrono_literals;
using qz_stream::account::Role;

// Declared before anything reads the profile root: the launcher children share it.
const qz_test::PrivateProfile kProfile("qz-lsignin");

constexpr const char* kTitle = "Quenzel \u2014 Test profile";
constexpr shot::Rgb kGreenDot{2, 105, 62};
constexpr shot::Rgb kGreyDot{114, 114, 111};

// The X server reports no event this test could wait on: the state is polled.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  return qz_test::eventually(done, limit);
}
using qz_test::read_file;

// The filled accent of an enabled step button, and the pure white of an input that takes typing
// (a disabled one is blended into the card's tint).
bool blue(shot::Rgb p) { return p.b > 200 && p.r < 130; }
bool white(shot::Rgb p) { return p.r >= 252 && p.g >= 252 && p.b >= 252; }

bool near(shot::Rgb a, shot::Rgb b) { return std::abs(a.r - b.r) <= 6 && std::abs(a.g - b.g) <= 6 && std::abs(a.b - b.b) <= 6; }

// Whether the two images differ anywhere in the rectangle.
bool differs(const shot::Image& a, const shot::Image& b, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
             std::uint32_t y1) {
  for (std::uint32_t y = y0; y < y1 && y < a.height && y < b.height; y += 2) {
    for (std::uint32_t x = x0; x < x1 && x < a.width && x < b.width; x += 2) {
      const auto p = a.at(x, y), q = b.at(x, y);
      if (p.r != q.r || p.g != q.g || p.b != q.b) return true;
    }
  }
  return false;
}

// Where the launcher's frame puts what this test presses, in a window of 1160 by 760: the same
// frame drawn headless.
struct Targets {
  ImVec2 account_button;
  ImVec2 status_dot;
  ImVec2 email_field;
  // The e-mail code steps: the code field and its button, the consent box and its button.
  ImVec2 code_field, verify;
  ImVec2 consent_box, create;
  ImVec2 account_tab;
};
Targets headless_targets() {
  qz_launcher::kit::Harness h(qz_launcher::i18n::kEnglish, 1.0f, ImVec2(1160, 760));
  qz_launcher::App app;
  app.first_run.complete = true;
  app.client_settings_path = kProfile.path / "headless-config";
  const auto frames = [&] {
    for (int i = 0; i < 2; ++i) {
      h.frame([&] {
        qz_launcher::FrameRequests r;
        app.draw_frame(r);
        app.finish_frame(std::move(r));
      });
    }
  };
  frames();
  Targets t;
  t.account_button = app.account_button_centre;
  t.account_tab = app.tab_centres[2];
  // The dot sits 43 right of the sidebar's left edge and 13 below the card's middle; the
  // button 23 left of the sidebar's 208-point right edge, on the middle.
  t.status_dot = ImVec2(app.account_button_centre.x - (208 - 23) + 43, app.account_button_centre.y + 13);
  app.tab = 2;
  app.show_sign_in = true;
  h.kit().button_centres.clear();
  frames();
  // The e-mail field lies above "Send verification code": its 38 points, the item spacing, 8
  // points of space and the spacing again.
  const ImVec2 send = h.kit().button_centres[qz_launcher::i18n::text("Send verification code")];
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  t.email_field = ImVec2(send.x, send.y - 19 - spacing - 8 - spacing - 19);
  // The steps of a running e-mail sign-in, not busy, as the worker leaves them.
  using Step = qz_launcher::account_effects::EmailStep;
  app.login_running = true;
  app.email_login.step.value = Step::Code{};
  h.kit().button_centres.clear();
  frames();
  t.code_field = h.kit().button_centres["##step-code"];
  t.verify = h.kit().button_centres[qz_launcher::i18n::text("코드 확인")];
  app.email_login.step.value = Step::Consent{"2026-01", "2026-02"};
  h.kit().button_centres.clear();
  frames();
  t.consent_box = h.kit().button_centres[qz_launcher::i18n::text("I agree to the Terms of Service and Privacy Policy.")];
  t.create = h.kit().button_centres[qz_launcher::i18n::text("계정 만들고 로그인")];
  app.login_running = false;
  app.email_login = {};
  return t;
}

// Where the Security page, scrolled to its end, puts its identity section, and the cards of
// `ids` once it is open and scrolled to the end again: the same page drawn headless over the
// same connections file. Scrolled to the end, what lies below the header alone decides where it
// is drawn.
struct SecurityTargets {
  ImVec2 tab, header;
  std::vector<ImVec2> cards;
};
const ImVec2 kSecurityScrollAt{700, 400};
SecurityTargets headless_security(const std::vector<std::string>& ids) {
  qz_launcher::kit::Harness h(qz_launcher::i18n::kEnglish, 1.0f, ImVec2(1160, 760));
  qz_launcher::App app;
  app.first_run.complete = true;
  app.client_settings_path = kProfile.path / "config" / "config";
  app.connections_file = qz_stream::connections::File::profile();
  app.tab = 3;
  const auto body = [&] {
    qz_launcher::FrameRequests r;
    app.draw_frame(r);
    app.finish_frame(std::move(r));
  };
  const auto to_the_end = [&] {
    h.move_mouse(kSecurityScrollAt);
    for (int i = 0; i < 3; ++i) {
      ImGui::SetCurrentContext(h.context());
      ImGui::GetIO().MouseWheel = -1000;
      h.frame(body);
    }
    for (int i = 0; i < 2; ++i) h.frame(body);
  };
  for (int i = 0; i < 2; ++i) h.frame(body);
  SecurityTargets t;
  t.tab = app.tab_centres[3];
  to_the_end();
  t.header = h.kit().button_centres["Advanced connection identity"];
  h.click(t.header, body);
  to_the_end();
  for (const auto& id : ids) t.cards.push_back(h.kit().button_centres["identity:" + id]);
  return t;
}

// Where the first-run screen puts its language box in a window of 1160 by 760: the same
// screen drawn headless.
ImVec2 headless_language_box() {
  qz_launcher::kit::Harness h(qz_launcher::i18n::kEnglish, 1.0f, ImVec2(1160, 760));
  qz_launcher::first_run::State s;
  s.receipt_file = kProfile.path / "headless-receipt.conf";
  h.frame([&] { (void)s.draw(1); });
  return ImVec2(s.targets.language[0], s.targets.language[1]);
}

class LauncherSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = qz_test::Xvfb::missing()) GTEST_SKIP() << *missing;
    if (!qz_test::find_program("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed (package dbus)";
    if (!qz_test::find_program("xdotool")) GTEST_SKIP() << "xdotool is not installed (package xdotool)";
    xvfb_.emplace("1600x1000x24");
    bus_.emplace();
    runtime_ = dir_.path() / "run";
    fs::create_directory(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path config = kProfile.path / "config";
    fs::create_directories(config);
    qz_launcher::first_run::State s;
    s.eula_checked = s.privacy_checked = true;
    s.start_at(config / "first-run-review.conf", "1766836800000");
    std::ofstream(config / "config") << "signal = " << api_.directory_url() << "\n";
    targets_ = headless_targets();
    ASSERT_GT(targets_.account_button.y, 0.0f);
    ASSERT_GT(targets_.email_field.y, 0.0f);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(kProfile.path / "config", ec);
  }

  void start(bool consented = true) {
    if (!consented) fs::remove(kProfile.path / "config" / "first-run-review.conf");
    const std::string origin = fmt::format("http://127.0.0.1:{}", api_.port());
    log_ = dir_.path() / "launcher.log";
    child_ = qz_test::Child::spawn({QZ_LAUNCHER_PROGRAM},
                                   {{"QUENZEL_PROFILE_DIR", kProfile.path.string()},
                                    {"QUENZEL_HOSTED_ORIGINS", fmt::format("web={},dashboard={}", origin, origin)},
                                    {"XDG_RUNTIME_DIR", runtime_.string()},
                                    {"QUENZEL_UPNP", "0"},
                                    {"QUENZEL_STUN_SERVER", "none"},
                                    {"LANG", "C.UTF-8"},
                                    {"SDL_VIDEODRIVER", "x11"},
                                    {"QUENZEL_FRAME_ECHO", "1"},
                                    {"VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json"},
                                    {"ASAN_OPTIONS", "detect_leaks=0"}},
                                   {}, log_);
    ASSERT_TRUE(eventually([&] { return (window_ = find_window()).has_value(); })) << read_file(log_);
    if (!consented) return;
    // Drawn: the sidebar's background and its account card.
    ASSERT_TRUE(eventually([&] { return near(pixel(targets_.status_dot), kGreyDot) || near(pixel(targets_.status_dot), kGreenDot); }))
        << read_file(log_);
  }
  void quit() {
    if (!child_) return;
    child_->stop();
    child_.reset();
  }

  std::optional<xcb_window_t> find_window() {
    auto* tree = xcb_query_tree_reply(x().get(), xcb_query_tree(x().get(), x().root()), nullptr);
    if (!tree) return std::nullopt;
    std::optional<xcb_window_t> found;
    const xcb_window_t* kids = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
      if (shot::window_name(x(), kids[i]) == kTitle) found = kids[i];
    }
    std::free(tree);
    return found;
  }
  shot::Image grab() { return shot::grab(x(), *window_); }
  shot::Rgb pixel(ImVec2 at) {
    const auto image = grab();
    if (image.width <= std::uint32_t(at.x) || image.height <= std::uint32_t(at.y)) return {};
    return image.at(std::uint32_t(at.x), std::uint32_t(at.y));
  }
  void save(const shot::Image& image, const char* name) {
    shot::write_png(image, (fs::path(::testing::TempDir()) / name).string());
  }

  // The sidebar's account button signs out: the saved access goes and the dot turns grey.
  void sign_out_with_the_account_button(const char* shot_name) {
    click(targets_.account_button);
    ASSERT_TRUE(eventually([] { return !qz_stream::account::token_for(Role::Viewer).has_value(); }))
        << "the saved access stayed; log:\n" << read_file(log_);
    ASSERT_TRUE(eventually([&] { return near(pixel(targets_.status_dot), kGreyDot); }))
        << "the dot stayed green; log:\n" << read_file(log_);
    save(grab(), shot_name);
  }

  // Clicks a field and types `text` once the field took the focus: keys that reach the window in
  // the click's own frame are lost. The focused field shows its text cursor from the next frame,
  // and the text before the next step looks at it.
  void type_into(ImVec2 field, const std::string& text) {
    // Every pixel of the field's inside but its rounded ends: the text cursor is one pixel wide,
    // at the field's left edge.
    const auto band = [&](const shot::Image& a, const shot::Image& b) {
      for (auto y = std::uint32_t(field.y - 12); y < std::uint32_t(field.y + 16) && y < a.height && y < b.height; ++y) {
        for (auto x = std::uint32_t(field.x - 212); x < std::uint32_t(field.x + 212) && x < a.width && x < b.width; ++x) {
          const auto p = a.at(x, y), q = b.at(x, y);
          if (p.r != q.r || p.g != q.g || p.b != q.b) return true;
        }
      }
      return false;
    };
    const auto before = grab();
    click(field);
    shot::Image focused;
    ASSERT_TRUE(eventually([&] { return band(focused = grab(), before); })) << "the field took no focus";
    ASSERT_EQ(xdotool({"type", "--delay", "30", text}), 0);
    ASSERT_TRUE(eventually([&] { return band(grab(), focused); })) << "the keys did not reach the field";
  }

  // One xdotool run; its status.
  int xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    return qz_test::Child::spawn(args).wait();
  }
  // A click (the pointer in from a corner first, so that the window sees it arrive), and the
  // window's word that it has drawn what the click caused.
  void click(ImVec2 at) {
    shot::xtest_click(x(), *window_, at.x, at.y);
    ASSERT_TRUE(shot::drawn(x(), *window_)) << "the window did not draw the click; log:\n" << read_file(log_);
  }

  shot::Connection& x() {
    if (!x_) x_.emplace();
    return *x_;
  }

  qz_test::FakeAccountApi api_{false};
  qz_test::TempDir dir_{"qz-lsignin-run"};
  fs::path runtime_, log_;
  Targets targets_;
  std::optional<qz_test::Xvfb> xvfb_;
  std::optional<qz_test::PrivateBus> bus_;
  std::optional<shot::Connection> x_;
  std::optional<qz_test::Child> child_;
  std::optional<xcb_window_t> window_;
};

// Signed out against the hosted directory: the sidebar's button opens the sign-in page, the
// address typed into it is sent with Enter. The bare account fake serves no e-mail sign-in, so
// the page then says so and nothing is saved.
TEST_F(LauncherSignIn, TheSidebarOpensTheSignInPageWhereAnAddressIsSent) {
  start();
  const auto signed_out = grab();
  save(signed_out, "launcher-signin-1-signed-out.png");
  EXPECT_TRUE(near(pixel(targets_.status_dot), kGreyDot));

  click(targets_.account_button);
  shot::Image page;
  ASSERT_TRUE(eventually([&] { return differs(page = grab(), signed_out, 240, 60, 1100, 700); }))
      << "the sign-in page did not open; log:\n" << read_file(log_);
  save(page, "launcher-signin-2-page.png");

  click(targets_.email_field);
  ASSERT_EQ(xdotool({"type", "--delay", "30", "ada@example.test"}), 0);
  shot::Image typed;
  ASSERT_TRUE(eventually([&] {
    typed = grab();
    return differs(typed, page, std::uint32_t(targets_.email_field.x - 180), std::uint32_t(targets_.email_field.y - 15),
                   std::uint32_t(targets_.email_field.x + 180), std::uint32_t(targets_.email_field.y + 15));
  })) << "the address did not appear in the field";
  save(typed, "launcher-signin-3-typed.png");

  ASSERT_EQ(xdotool({"key", "Return"}), 0);
  shot::Image sent;
  ASSERT_TRUE(eventually([&] { return differs(sent = grab(), typed, 240, 40, 1100, 700); }))
      << "Enter changed nothing; log:\n" << read_file(log_);
  save(sent, "launcher-signin-4-sent.png");
  EXPECT_EQ(qz_stream::account::token_for(Role::Viewer), std::nullopt);
  EXPECT_TRUE(near(pixel(targets_.status_dot), kGreyDot));
  quit();
}

// A saved account whose profile lists the Team "Acme" as its owner: the card's dot turns green
// once the profile came; the account button signs out, which removes the saved access and
// turns the dot grey again.
TEST_F(LauncherSignIn, ASavedAccountShowsGreenAndTheAccountButtonSignsItOut) {
  api_.script("GET", "/v1/device/account",
              {{200, R"({"role":"viewer","signed_in":true,"email":"ada@example.test",)"
                     R"("teams":[{"id":"t1","name":"Acme","role":"owner"}]})"}});
  qz_stream::account::save_token_for(Role::Viewer, "cred-1");
  start();
  ASSERT_TRUE(eventually([&] { return near(pixel(targets_.status_dot), kGreenDot); }))
      << "the saved account did not show; log:\n" << read_file(log_);
  EXPECT_TRUE(api_.wait_requests(
      [](const auto& requests) {
        for (const auto& r : requests) {
          if (r.target == "/v1/device/account" && r.authorization == "Bearer cred-1") return true;
        }
        return false;
      },
      10s));
  const auto signed_in = grab();
  save(signed_in, "launcher-signin-5-acme-owner.png");

  sign_out_with_the_account_button("launcher-signin-6-signed-out.png");
  quit();
}

// A fresh sign-in through the window with the hosted service's e-mail code: the sidebar's
// "Sign in", the address, the code the service mailed, the consent box and its button, as a
// person does them. The card's dot then turns green and the credential is saved; the account
// button signs out again.
TEST_F(LauncherSignIn, AFreshEmailSignInWithTheMailedCodeThenSignOut) {
  qz_test::HostedService service(api_);
  service.set_dashboard(fmt::format("http://127.0.0.1:{}", api_.port()));
  qz_stream::account::forget_token_for(Role::Viewer);
  start();
  EXPECT_TRUE(near(pixel(targets_.status_dot), kGreyDot));
  const auto signed_out = grab();
  click(targets_.account_button);
  ASSERT_TRUE(eventually([&] { return differs(grab(), signed_out, 240, 60, 1100, 700); }))
      << "the sign-in page did not open; log:\n" << read_file(log_);
  type_into(targets_.email_field, "ada@example.test");

  // The code is mailed once the launcher sent the address; the page then waits for it with a
  // field that takes typing. A loaded window can miss a key pressed and released within one of
  // its frames: Enter is pressed again until the code comes (once sent, the form is inert).
  std::optional<std::string> code;
  ASSERT_TRUE(eventually(
      [&] {
        EXPECT_EQ(xdotool({"key", "Return"}), 0);
        return eventually([&] { return (code = service.mailbox("ada@example.test")).has_value(); }, 10s);
      },
      60s))
      << "no code was mailed; log:\n" << read_file(log_);
  ASSERT_TRUE(eventually([&] { return white(pixel(targets_.code_field)); }, 30s))
      << "the code step did not show; log:\n" << read_file(log_);
  save(grab(), "launcher-signin-7-code-step.png");
  type_into(targets_.code_field, *code);
  // Six digits enable the step's button.
  const ImVec2 verify_fill(targets_.verify.x, targets_.verify.y + 14);
  ASSERT_TRUE(eventually([&] { return blue(pixel(verify_fill)); })) << "the code was not taken; log:\n" << read_file(log_);
  click(targets_.verify);

  // A new account asks for the consent first: its button is enabled once the box is ticked.
  // Until the consent step shows, the click lands on the busy code step and changes nothing, so
  // it is made again.
  const ImVec2 create_fill(targets_.create.x, targets_.create.y + 14);
  ASSERT_TRUE(eventually(
      [&] {
        click(targets_.consent_box);
        return eventually([&] { return blue(pixel(create_fill)); }, 3s);
      },
      60s))
      << "the consent step did not take the tick; log:\n" << read_file(log_);
  save(grab(), "launcher-signin-8-consent.png");
  click(targets_.create);

  ASSERT_TRUE(eventually([] { return qz_stream::account::token_for(Role::Viewer).has_value(); }, 60s))
      << "no credential was saved; log:\n" << read_file(log_);
  ASSERT_TRUE(eventually([&] { return near(pixel(targets_.status_dot), kGreenDot); }, 30s))
      << "the card's dot stayed grey; log:\n" << read_file(log_);
  const auto signed_in = grab();
  save(signed_in, "launcher-signin-9-signed-in.png");
  // The sign-in returned to the tab it was opened from; the Account tab now shows the account.
  click(targets_.account_tab);
  shot::Image account;
  ASSERT_TRUE(eventually([&] { return differs(account = grab(), signed_in, 240, 60, 1100, 700); }))
      << "the Account tab did not open; log:\n" << read_file(log_);
  save(account, "launcher-signin-9-account-tab.png");

  sign_out_with_the_account_button("launcher-signin-10-signed-out.png");
  quit();
}

// The Security page's identity section opened in the window: a saved address shows the
// certificate pinned for it in the body grey, inside its own card.
TEST_F(LauncherSignIn, TheSecurityTabShowsTheCertificatePinnedForASavedAddress) {
  const std::string pin = "3f9a" + std::string(60, 'c');
  std::ofstream(kProfile.path / "config" / "connections")
      << "[desk]\nhost = desk\n\n[127.0.0.1:7000]\naddress = 127.0.0.1:7000\nfingerprint = " << pin << "\n";
  const auto t = headless_security({"saved:desk", "saved:127.0.0.1:7000"});
  ASSERT_GT(t.header.y, 0.0f);
  ASSERT_EQ(t.cards.size(), 2u);
  ASSERT_GT(t.cards[1].y, t.cards[0].y);
  start();
  const auto signed_out = grab();
  click(t.tab);
  ASSERT_TRUE(eventually([&] { return differs(grab(), signed_out, 240, 60, 1100, 700); }))
      << "the Security tab did not open; log:\n" << read_file(log_);
  // The wheel turned far past the page's end, and the page drawn after it.
  const auto to_the_end = [&] {
    shot::xtest_wheel(x(), *window_, kSecurityScrollAt.x, kSecurityScrollAt.y, 80);
    ASSERT_TRUE(shot::drawn(x(), *window_)) << "the window did not draw the scroll; log:\n" << read_file(log_);
  };
  // Scrolled until the page stops moving: the header is then where the headless page has it.
  // Each picture is read after the window said it drew the wheel's turns.
  shot::Image last = grab();
  ASSERT_TRUE(eventually([&] {
    to_the_end();
    const auto now = grab();
    const bool still = !differs(now, last, 240, 60, 1100, 700);
    last = now;
    return still;
  })) << read_file(log_);
  // The pinned card holds a line of ink far wider than its name or status: the fingerprint's 64
  // digits.
  const auto widest_line = [&](const shot::Image& im, ImVec2 card) {
    std::uint32_t widest = 0;
    for (std::uint32_t y = std::uint32_t(card.y - 50); y < std::uint32_t(card.y + 50) && y < im.height; ++y) {
      std::uint32_t first = im.width, last = 0;
      for (std::uint32_t x = std::uint32_t(card.x - 420); x < std::uint32_t(card.x + 420) && x < im.width; ++x) {
        if (im.at(x, y).r < 150) {
          first = std::min(first, x);
          last = std::max(last, x);
        }
      }
      if (last > first) widest = std::max(widest, last - first);
    }
    return widest;
  };
  // The header opens the section in the click's frame; one click, never repeated: a click on a
  // drawn header is never lost. The page then scrolls to the section's end.
  click(t.header);
  to_the_end();
  const shot::Image open = grab();
  const bool shown = widest_line(open, t.cards[1]) > 300;
  ASSERT_TRUE(shown) << "no pinned certificate shown; log:\n" << read_file(log_);
  EXPECT_LT(widest_line(open, t.cards[0]), 300u) << "the named computer shows no fingerprint";
  save(open, "launcher-security-identity.png");
  quit();
}

// The welcome screen before any consent: picking 한국어 in its language box turns the screen
// Korean at once, and the pick writes no file.
TEST_F(LauncherSignIn, TheFirstRunLanguageBoxTurnsTheWelcomeScreenKorean) {
  const ImVec2 box = headless_language_box();
  start(false);
  shot::Image english;
  // The welcome screen is drawn when its column shows dark text.
  ASSERT_TRUE(eventually([&] {
    english = grab();
    for (std::uint32_t y = 100; y < 300; y += 2) {
      for (std::uint32_t x = 343; x < 817; x += 2) {
        if (english.at(x, y).r < 60) return true;
      }
    }
    return false;
  })) << read_file(log_);
  save(english, "launcher-first-run-1-english.png");
  click(box);
  shot::Image open;
  // The list itself, below the box: the box lights up under the press a frame or more before
  // the list is drawn, and a click into the list's place before then only closes it again.
  ASSERT_TRUE(eventually([&] { return differs(open = grab(), english, std::uint32_t(box.x - 60), std::uint32_t(box.y + 18),
                                              std::uint32_t(box.x + 60), std::uint32_t(box.y + 120)); }))
      << "the language list did not open";
  save(open, "launcher-first-run-1b-list.png");
  // 한국어 is the list's first entry, one row below the box's middle.
  click(ImVec2(box.x - 20, box.y + 21));
  // The heading is set in other words: its dark pixels end elsewhere on its line.
  const auto heading_end = [](const shot::Image& im) {
    std::uint32_t end = 0;
    for (std::uint32_t y = 145; y < 178; ++y) {
      for (std::uint32_t x = 340; x < 700; ++x) {
        if (im.at(x, y).r < 80) end = std::max(end, x);
      }
    }
    return end;
  };
  const std::uint32_t english_end = heading_end(open);
  ASSERT_GT(english_end, 400u);
  shot::Image turned;
  ASSERT_TRUE(eventually([&] {
    turned = grab();
    const std::uint32_t end = heading_end(turned);
    return end + 10 < english_end || end > english_end + 10;
  })) << "the screen did not turn Korean; log:\n" << read_file(log_);
  save(turned, "launcher-first-run-2-korean.png");
  EXPECT_FALSE(fs::exists(kProfile.path / "config" / "launcher-ui.conf"));
  EXPECT_FALSE(fs::exists(kProfile.path / "config" / "first-run-review.conf"));
  quit();
}

}  // namespace
