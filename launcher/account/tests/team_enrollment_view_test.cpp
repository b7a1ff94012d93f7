// The Account page's company connection form, drawn headless: which controls each phase offers
// and what a click on them asks for, the reviewed address handed back with a start, and the
// typed fields kept within their limits.
#include "launcher/account/team_enrollment_view.hpp"

#include <gtest/gtest.h>

#include "launcher/shell/harness.hpp"

namespace {

namespace av = qz_launcher::account_view;
namespace en = qz_launcher::enrollment;
using K = qz_launcher::Action::Kind;

const std::optional<std::string> kHosted = "wss://directory.quenzel.net/v1/registry";

struct Drawn {
  std::optional<qz_launcher::Action> action;
  std::map<std::string, ImVec2> centres;
};

// Two frames to settle the layout, then a click on `press` (when named) and what it asked for.
Drawn draw(en::TeamEnrollment& state, const std::optional<std::string>& directory, const std::string& press = "") {
  qz_launcher::kit::Harness h(qz_launcher::i18n::kEnglish, 1.0f, ImVec2(900, 900));
  Drawn out;
  const auto body = [&] {
    if (auto a = av::draw_team_enrollment(state, directory)) out.action = std::move(a);
  };
  h.frame(body);
  h.frame(body);
  out.centres = h.kit().button_centres;
  out.action.reset();
  if (!press.empty()) {
    const auto at = out.centres.find(press);
    if (at == out.centres.end()) {
      ADD_FAILURE() << press << " is not drawn";
      return out;
    }
    h.click(at->second, body);
  }
  return out;
}

TEST(TeamEnrollmentForm, EachPhaseOffersItsControls) {
  struct Case {
    const char* what;
    std::uint8_t phase;
    std::optional<std::string> directory;
    const char* press;
    std::optional<K> want;
  } cases[] = {
      {"idle start", en::Idle, kHosted, "Send confirmation link", K::StartTeamEnrollment},
      // Without an enrollment address the start is drawn greyed and never asks.
      {"no directory", en::Idle, std::nullopt, "Send confirmation link", std::nullopt},
      {"plain address directory", en::Idle, "quic://203.0.113.5:7000", "Send confirmation link", std::nullopt},
      {"sending cancels", en::Sending, kHosted, "Cancel", K::CancelTeamEnrollment},
      {"link sent cancels", en::LinkSent, kHosted, "Cancel", K::CancelTeamEnrollment},
  };
  for (const auto& c : cases) {
    en::TeamEnrollment state;
    state.state = c.phase;
    state.email = "ann@example.com";
    state.device_name = "desk";
    const auto drawn = draw(state, c.directory, c.press);
    ASSERT_EQ(drawn.action.has_value(), c.want.has_value()) << c.what;
    if (c.want) {
      EXPECT_EQ(drawn.action->kind, *c.want) << c.what;
    }
  }
}

// A running attempt offers no second start; once the cancel was asked for, nothing at all.
TEST(TeamEnrollmentForm, NoStartWhileRunningAndNoCancelOnceCancelled) {
  struct Case {
    std::uint8_t phase;
    bool cancel_drawn;
  } cases[] = {{en::Sending, true}, {en::LinkSent, true}, {en::Cancelling, false}, {en::Finishing, false}};
  for (const auto& c : cases) {
    en::TeamEnrollment state;
    state.state = c.phase;
    const auto drawn = draw(state, kHosted);
    EXPECT_EQ(drawn.centres.count("Send confirmation link"), 0u) << int(c.phase);
    EXPECT_EQ(drawn.centres.count("Cancel"), c.cancel_drawn ? 1u : 0u) << int(c.phase);
    EXPECT_TRUE(av::team_enrollment_progress(state).has_value()) << int(c.phase);
  }
}

// The start carries the address the form showed, and the fields exactly as typed: the checks
// (trimming the e-mail, refusing a padded device name) are the application's.
TEST(TeamEnrollmentForm, TheStartCarriesTheShownAddressAndTheTypedFields) {
  en::TeamEnrollment state;
  state.email = "  ann@example.com ";
  state.device_name = "desk ";
  const auto drawn = draw(state, kHosted, "Send confirmation link");
  ASSERT_TRUE(drawn.action);
  EXPECT_EQ(drawn.action->url, "https://directory.quenzel.net/");
  EXPECT_EQ(drawn.action->name, "  ann@example.com ");
  EXPECT_EQ(drawn.action->dial, "desk ");
}

TEST(TeamEnrollmentForm, AlreadyConnectedOffersTheReload) {
  en::TeamEnrollment state;
  state.message = "This device already has company access. Reload company access to view your workspaces.";
  state.already_enrolled = true;
  const auto drawn = draw(state, kHosted, "Reload company access");
  ASSERT_TRUE(drawn.action);
  EXPECT_EQ(drawn.action->kind, K::RefreshAccount);
  state.already_enrolled = false;
  EXPECT_EQ(draw(state, kHosted).centres.count("Reload company access"), 0u);
}

TEST(TeamEnrollmentForm, TypedFieldsStayWithinTheirLimits) {
  en::TeamEnrollment state;
  state.email = std::string(319, 'a') + "\xC3\xA9";  // the last character would end past 320 bytes
  state.device_name = std::string(600, 'd');
  draw(state, kHosted);
  EXPECT_EQ(state.email, std::string(319, 'a'));
  EXPECT_EQ(state.device_name.size(), av::kTeamDeviceNameBytes);
}

TEST(TeamEnrollmentForm, ShownWithoutCompanyAccessOrWhileRunning) {
  struct Case {
    bool directory, credential;
    std::uint8_t phase;
    bool shown;
  } cases[] = {
      {true, false, en::Idle, true},     {false, false, en::Idle, false}, {true, true, en::Idle, false},
      {true, true, en::Finishing, true}, {false, true, en::LinkSent, true},
  };
  for (const auto& c : cases) {
    en::TeamEnrollment state;
    state.state = c.phase;
    EXPECT_EQ(av::team_enrollment_form_shown(c.directory, c.credential, state), c.shown)
        << c.directory << c.credential << int(c.phase);
  }
}

}  // namespace
