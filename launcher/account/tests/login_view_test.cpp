// The sign-in page drawn headless: which card body each sign-in state shows, the action each
// control gives, the step buttons that stay inert on a bad address or code or while busy, the
// field limits, Enter in the e-mail field, and the incomplete sign-out that replaces the card.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/account/account_view.hpp"
#include "launcher/shell/harness.hpp"
#include "signal/login.hpp"

namespace {

namespace av = qz_launcher::account_view;
namespace ae = qz_launcher::account_effects;
using qz_launcher::Action;
using K = Action::Kind;

// Lets the case tables name a step by a plain number: 0 to 3 are preparing, address, code and
// consent, and any other number is completing. The two versions given to the consent step show up
// again in the link labels, such as "Terms of Service (2026-01)", so a change here must be made in
// those labels too.
ae::EmailStep step_of(int n) {
  switch (n) {
    case 0: return {ae::EmailStep::Preparing{}};
    case 1: return {ae::EmailStep::Address{}};
    case 2: return {ae::EmailStep::Code{}};
    case 3: return {ae::EmailStep::Consent{"2026-01", "2026-02"}};
    default: return {ae::EmailStep::Completing{}};
  }
}

// Holds everything draw_login takes, so it lives on from frame to frame. Drawing also writes into
// `login`: it shortens the input to its limit and records the consent tick, and tests read those
// back after a frame.
struct Page {
  explicit Page(qz_launcher::i18n::Language language = qz_launcher::i18n::kEnglish) : h(language) {}
  qz_launcher::kit::Harness h;
  bool running = false, google = false, page_pending = false;
  ae::EmailLogin login;
  std::optional<std::string> notice;
  std::optional<Action> action;

  // Sets only the flags and the step. The input, the consent tick, `busy` and the notice keep
  // their values, so a test sets those itself.
  void state(bool is_running, bool is_google, bool is_pending, int step) {
    running = is_running;
    google = is_google;
    page_pending = is_pending;
    login.step = step_of(step);
  }
  // Each draw overwrites `action`, so a frame in which nothing was asked for resets it to none.
  // Callers that draw several frames have to copy it in between.
  void draw() { action = av::draw_login(running, google, login, page_pending, notice); }
  void frame() {
    // Emptied before the frame so that the map holds just what this frame draws; a label left from
    // an earlier state would otherwise count as drawn.
    h.kit().button_centres.clear();
    h.frame([&] { draw(); });
  }
  bool drawn(const std::string& label) {
    frame();
    return h.kit().button_centres.count(label) != 0;
  }
  // Clicks the control drawn under `label`; the action of either frame of the click.
  std::optional<Action> click(const std::string& label) {
    // Draws once first, because the click needs the control's position in the present state.
    frame();
    const auto& centres = h.kit().button_centres;
    const auto it = centres.find(label);
    EXPECT_NE(it, centres.end()) << label << " was not drawn";
    // EXPECT_NE records the failure but does not stop, so this return keeps the end iterator from
    // being dereferenced below.
    if (it == centres.end()) return std::nullopt;
    std::optional<Action> seen;
    h.click(it->second, [&] {
      draw();
      // Copies only an action that is set, so an empty frame of the click cannot wipe out what the
      // other one gave.
      if (action) seen = action;
    });
    return seen;
  }
};

// Between the bounds the page is 32 narrower than the width given: 300 gives 268. A width of 100
// is raised to 220 and one of 1000 is held at 460.
TEST(LoginView, PageWidthStaysBetweenItsBounds) {
  EXPECT_EQ(av::login_page_width(100), 220);
  EXPECT_EQ(av::login_page_width(300), 268);
  EXPECT_EQ(av::login_page_width(1000), 460);
}

TEST(LoginView, EachStateShowsItsBodyAndItsActions) {
  struct Case {
    const char* what;
    bool running, google, pending;
    int step;
    std::string input;
    bool terms;
    const char* control;
    // No value means the control is drawn but a click on it gives nothing. A control that is
    // missing fails inside click() instead, so the two cases are not confused.
    std::optional<K> gives;
  } cases[] = {
      {"idle, Google", false, false, false, 1, "", false, "Continue with Google", K::SignInWithGoogle},
      {"idle, valid address", false, false, false, 1, "  me@example.test ", false, "Send verification code",
       K::SignInWithEmail},
      {"idle, invalid address does nothing", false, false, false, 1, "me@@example.test", false,
       "Send verification code", std::nullopt},
      {"idle, guest with an empty field", false, false, false, 1, "", false, "Guest sign-in",
       K::CompanySignInWithEmail},
      {"Google page reported", true, true, true, 1, "", false, "Open sign-in page again", K::OpenSignInPage},
      {"Google page reported, cancel", true, true, true, 1, "", false, "Cancel", K::CancelSignIn},
      {"Google preparing, cancel", true, true, false, 1, "", false, "Cancel", K::CancelSignIn},
      {"address step", true, false, false, 1, " me@example.test ", false, "Send code", K::SubmitEmailStep},
      {"address step, no at sign", true, false, false, 1, "me.example.test", false, "Send code", std::nullopt},
      {"code step", true, false, false, 2, "123456", false, "Verify code", K::SubmitEmailStep},
      // The field holds six bytes, so a space before the code leaves five digits.
      {"code step, a space first", true, false, false, 2, " 123456", false, "Verify code", std::nullopt},
      {"code step, five digits", true, false, false, 2, "12345", false, "Verify code", std::nullopt},
      {"code step, a letter", true, false, false, 2, "12345a", false, "Verify code", std::nullopt},
      {"code step, full-width digits", true, false, false, 2, "\uff11\uff12", false, "Verify code", std::nullopt},
      {"consent ticked", true, false, false, 3, "", true, "Create account and sign in", K::SubmitEmailStep},
      {"consent not ticked", true, false, false, 3, "", false, "Create account and sign in", std::nullopt},
      {"completing", true, false, false, 4, "", false, "Retry", K::SubmitEmailStep},
      {"e-mail sign-in, cancel", true, false, false, 0, "", false, "Cancel", K::CancelSignIn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Page p;
    p.state(c.running, c.google, c.pending, c.step);
    // Put straight into the state rather than typed, so the draw has to cope with it as it stands.
    // The two full-width digits take three bytes each in UTF-8, six in all, so their length passes
    // for a code and only the check for plain digits can refuse them.
    p.login.input = c.input;
    p.login.terms_accepted = c.terms;
    const auto got = p.click(c.control);
    // Stops the case on a mismatch, so `c.gives` surely holds a value wherever `got` does.
    ASSERT_EQ(got.has_value(), c.gives.has_value());
    if (got) {
      EXPECT_EQ(got->kind, *c.gives);
    }
  }
}

TEST(LoginView, BodiesDrawOnlyTheirOwnControls) {
  struct Case {
    const char* what;
    bool running, google, pending;
    int step;
    // Labels are looked up whole, so the consent links must carry their versions here. Each hidden
    // list names controls that belong to other states.
    std::vector<std::string> shown, hidden;
  } cases[] = {
      {"idle", false, false, false, 1, {"Continue with Google", "Send verification code", "Guest sign-in"}, {"Cancel"}},
      {"Google preparing", true, true, false, 1, {"Cancel"}, {"Open sign-in page again", "Continue with Google"}},
      {"Google page", true, true, true, 1, {"Open sign-in page again", "Cancel"}, {"Send code"}},
      {"preparing e-mail", true, false, false, 0, {"Cancel"}, {"Send code", "Verify code", "Retry"}},
      {"consent", true, false, false, 3, {"Terms of Service (2026-01)", "Privacy Policy (2026-02)"}, {"Send code"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Page p;
    p.state(c.running, c.google, c.pending, c.step);
    for (const auto& label : c.shown) EXPECT_TRUE(p.drawn(label)) << label;
    for (const auto& label : c.hidden) EXPECT_FALSE(p.drawn(label)) << label;
  }
}

// Consent is ticked beforehand, so the page could be submitted and a link that submitted it would
// show up as the wrong kind of action.
TEST(LoginView, ConsentLinksOpenTheFixedPagesWithoutSubmitting) {
  Page p;
  p.running = true;
  p.login.step = step_of(3);
  p.login.terms_accepted = true;
  // Taken from the configured origins rather than written out, so the expected addresses follow
  // whichever dashboard is set.
  const std::string dashboard = qz_signal::login::hosted_origins().dashboard;
  const auto terms = p.click("Terms of Service (2026-01)");
  ASSERT_TRUE(terms);
  EXPECT_EQ(terms->kind, K::OpenUrl);
  // The path has /ko/ in it although this page is drawn in English: the address does not follow
  // the display language.
  EXPECT_EQ(terms->url, dashboard + "/ko/terms");
  const auto privacy = p.click("Privacy Policy (2026-02)");
  ASSERT_TRUE(privacy);
  EXPECT_EQ(privacy->url, dashboard + "/ko/privacy");
}

// The tick is a change in the page's own state, not a request to the application: the click gives
// no action, and the draw sets `terms_accepted` directly.
TEST(LoginView, TheConsentBoxIsThePageToTick) {
  Page p;
  p.running = true;
  p.login.step = step_of(3);
  EXPECT_FALSE(p.click("I agree to the Terms of Service and Privacy Policy."));
  EXPECT_TRUE(p.login.terms_accepted);
}

TEST(LoginView, WhileBusyOnlyCancelReacts) {
  for (int step : {1, 2, 3, 4}) {
    SCOPED_TRACE(step);
    Page p;
    p.running = true;
    p.login.step = step_of(step);
    // Each step gets input it would accept, and consent is ticked, so `busy` is the only thing
    // left that can hold the button back.
    p.login.input = step == 2 ? "123456" : "me@example.test";
    p.login.terms_accepted = true;
    p.login.busy = true;
    for (const char* label : {"Send code", "Verify code", "Create account and sign in", "Retry"}) {
      p.frame();
      // A step draws its own button and not those of the others. Labels that are absent are
      // skipped here because click() would report them as failures.
      if (!p.h.kit().button_centres.count(label)) continue;
      EXPECT_FALSE(p.click(label)) << label;
    }
    const auto cancel = p.click("Cancel");
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->kind, K::CancelSignIn);
  }
}

TEST(LoginView, FieldsKeepToTheirLimits) {
  struct Case {
    const char* what;
    bool running;
    int step;
    std::string input;
    // Counted in bytes, not characters.
    std::size_t kept;
  } cases[] = {
      {"idle e-mail", false, 1, std::string(400, 'a'), 320},
      {"address step", true, 1, std::string(321, 'a'), 320},
      {"code step", true, 2, "1234567", 6},
      {"a character is never split", true, 2, "12345\xc3\xa9", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Page p;
    p.running = c.running;
    p.login.step = step_of(c.step);
    p.login.input = c.input;
    // One frame without any typing is enough: the limit is applied by the draw itself, also to
    // text that was already in the state.
    p.frame();
    EXPECT_EQ(p.login.input.size(), c.kept);
  }
}

TEST(LoginView, EnterInTheEmailFieldStartsOnlyAValidAddress) {
  for (const auto& [input, starts] : {std::pair{"me@example.test", true}, std::pair{"me@", false}}) {
    SCOPED_TRACE(input);
    Page p;
    p.login.input = input;
    // Gives the field the keyboard focus, without which Enter would not reach it. The field is
    // found through the same map as the buttons, under its ImGui identifier, since the part of a
    // label after ## is not shown.
    p.click("##login-email");
    std::optional<Action> seen;
    // The press and the release each get a frame of their own, and the action is collected from
    // both, so the test does not depend on which of them reports it.
    p.h.key(ImGuiKey_Enter, true);
    p.h.frame([&] {
      p.draw();
      if (p.action) seen = p.action;
    });
    p.h.key(ImGuiKey_Enter, false);
    p.h.frame([&] {
      p.draw();
      if (p.action) seen = p.action;
    });
    EXPECT_EQ(seen.has_value(), starts);
    if (seen) {
      EXPECT_EQ(seen->kind, K::SignInWithEmail);
    }
  }
}

TEST(LoginView, AnIncompleteSignOutReplacesTheCard) {
  struct Case {
    const char* notice;
    // True when the retry takes the place of the card. The full stop decides: "Sign-out
    // incomplete." with or without more text after it counts, while the same words without the
    // stop leave the card in place.
    bool retry_only;
  } cases[] = {
      {"Sign-out incomplete.", true},
      {"Sign-out incomplete. Team access remains saved: busy", true},
      {"Sign-out incomplete", false},
      {"Sign in failed: refused", false},
  };
  // Run both ways because the retry must also displace the card of a running sign-in, whose Cancel
  // then disappears.
  for (const bool running : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.notice) + (running ? " (running)" : ""));
      Page p;
      p.running = running;
      p.notice = c.notice;
      EXPECT_EQ(p.drawn("Retry sign-out"), c.retry_only);
      // Looks for a control that the ordinary card would have in this state, which shows that the
      // card is replaced and not just added to.
      EXPECT_EQ(p.drawn(running ? "Cancel" : "Continue with Google"), !c.retry_only);
      if (c.retry_only) {
        const auto retry = p.click("Retry sign-out");
        ASSERT_TRUE(retry);
        EXPECT_EQ(retry->kind, K::SignOut);
      }
    }
  }
}

}  // namespace

namespace {

// Every control of the page comes from the catalogue: in Korean and Japanese the idle card's
// buttons read in that language (the keys of some rows are Korean, so English is checked too).
TEST(LoginView, ButtonsReadInTheDisplayLanguage) {
  struct Case {
    qz_launcher::i18n::Language language;
    // Null where the translated label is not spelled out; the test then checks only that the
    // English text is gone.
    const char* send;
    const char* guest;
  } cases[] = {
      {qz_launcher::i18n::kEnglish, "Send verification code", "Guest sign-in"},
      {qz_launcher::i18n::kKorean, nullptr, "게스트로 로그인"},
      {qz_launcher::i18n::kJapanese, nullptr, "ゲストとしてサインイン"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.language));
    Page p(c.language);
    p.frame();
    EXPECT_TRUE(p.h.kit().button_centres.count(c.guest));
    if (c.send) {
      EXPECT_TRUE(p.h.kit().button_centres.count(c.send));
    } else {
      EXPECT_FALSE(p.h.kit().button_centres.count("Send verification code")) << "left untranslated";
    }
  }
  // The harness leaves its language behind for the tests that follow.
  qz_launcher::i18n::set_language(qz_launcher::i18n::kEnglish);
}

}  // namespace
