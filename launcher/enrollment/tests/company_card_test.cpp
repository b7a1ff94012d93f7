// The company computer card drawn headless: what each registration, host and service state
// shows and offers, the sign-in checkbox's value and action, the three ways to register with the
// fields their start carries, and the approval progress.
#include "launcher/enrollment/company_card.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "launcher/shell/harness.hpp"
#include "launcher/shell/i18n.hpp"
#include "tests/support/temp_folder.hpp"

namespace {

using namespace qz_launcher::enrollment;
using qz_launcher::Action;
using K = Action::Kind;
using Reg = CompanyHostRegistration;
using qz_stream::team_host::RegistrationVerdict;
namespace sv = qz_launcher::settings_view;

const std::string kFingerprint(64, 'c');
// Sixty-four lowercase hex digits, the shape registration_key_valid accepts. The bad keys below
// are cut from it by dropping a digit, adding one or putting an uppercase A first.
const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The fixture: a temporary host.conf, settings loaded through stubbed environment calls, the
// card's state and inputs, and the trace of the last frame. Tests write `in` and `enrollment`
// directly, draw, then read the trace. Several lambdas capture `this`, so a Card must stay where
// it was built; copying or moving one would leave them pointing at the old object.
struct Card {
  Card() {
    qz_launcher::i18n::set_language(qz_launcher::i18n::kEnglish);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // settings are loaded. The name written here, not fallback-pc, is the one the start actions
    // are expected to carry.
    std::ofstream(folder.path / "host.conf") << "name = office-pc\n";
    sv::Environment env;
    env.client_path = [this] { return folder.path / "config"; };
    env.host_path = [this] { return folder.path / "host.conf"; };
    env.login_status = [] { return qz_stream::login_item::LoginItemStatus::Disabled; };
    env.reconcile_login = [](bool, bool) { return std::optional<std::string>(); };
    settings.emplace(sv::SettingsState::load(env));
    enrollment.default_computer_name = "fallback-pc";
    in.authority = std::string("https://quenzel.app/");
    in.copy = [this](const std::string& text) { copied = text; };
  }
  // A frame; the action the card returned.
  std::optional<Action> frame() {
    // Cleared before drawing, so the trace holds this frame's texts and controls and nothing left
    // over from an earlier state.
    trace = {};
    std::optional<Action> a;
    h.frame([&] { a = draw_company_host_card(enrollment, *settings, in, &trace); });
    return a;
  }
  // Draws once to find the control, then clicks it; the action any of the click's frames chose.
  std::optional<Action> click(const std::string& control) {
    // The first frame only finds out where the control lies; an action it returned would be
    // dropped.
    frame();
    const ImVec2 at = trace.centre(control);
    EXPECT_GE(at.x, 0) << control << " is not drawn";
    // A click spans more than one frame and the action may come from any of them. Only a frame
    // that returns one writes here, so an empty frame after it cannot erase the result. The trace
    // left behind is that of the last frame.
    std::optional<Action> chosen;
    h.click(at, [&] {
      trace = {};
      if (auto a = draw_company_host_card(enrollment, *settings, in, &trace)) chosen = std::move(a);
    });
    return chosen;
  }
  // Draws a fresh frame before looking, unlike drawn() and enabled(), which read the trace as it
  // stands. After a change to `in` or `enrollment`, call frame() or shows() before either of those
  // two.
  bool shows(std::string_view text) {
    frame();
    return trace.shows(text);
  }
  bool drawn(const std::string& control) const { return trace.controls.count(control) != 0; }
  // A control that is not drawn counts as not enabled, so a false answer alone does not tell a
  // greyed button from a missing one.
  bool enabled(const std::string& control) const {
    const auto it = trace.controls.find(control);
    return it != trace.controls.end() && it->second.enabled;
  }

  qz_test::TempFolder folder{"qz-company-card"};
  std::optional<sv::SettingsState> settings;
  CompanyHostEnrollmentState enrollment;
  CompanyCardInputs in;
  CardTrace trace;
  std::string copied;
  qz_launcher::kit::Harness h{qz_launcher::i18n::kEnglish, 1.0f, ImVec2(900, 3000)};
};

constexpr const char* kRevoked = "Company registration was revoked. Re-register this computer to request new company access.";
constexpr const char* kCredential =
    "The server no longer accepts this computer's saved Host credential. Re-register to request new company access.";
constexpr const char* kStopFirst = "Stop the Host using the controls below before re-registering.";
constexpr const char* kSavedName = "Company computers use the name saved during registration.";
constexpr const char* kQuitNote = "Quitting Quenzel requests a safe stop for this Host. Start it here again after reopening.";
constexpr const char* kStillEnabled =
    "Linux remote access at sign-in is still enabled for this user, even though company registration is not currently "
    "verified.";

TEST(CompanyCard, TheSavedRegistrationSectionByState) {
  struct Row {
    Reg registration;
    RegistrationVerdict verdict;
    std::uint8_t host_state;
    std::vector<std::string> shown, hidden;
    bool reregister_enabled;  // meaningful when Rejected
  };
  // None shows the same line as Checking. The verdict picks the sentence only under Rejected:
  // Revoked gives kRevoked, Rejected gives kCredential. In the last row a running host (state 2)
  // adds the stop-first line, greys Re-register and brings the quit note, which a rejected
  // registration with host state 0 is not required to show.
  const Row rows[] = {
      {Reg::Checking, RegistrationVerdict::Active, 0, {"Checking the saved company Host registration…", kSavedName},
       {"Registered with company", kQuitNote}, false},
      {Reg::None, RegistrationVerdict::Active, 0, {"Checking the saved company Host registration…"}, {}, false},
      {Reg::NotRegistered, RegistrationVerdict::Active, 0, {}, {kSavedName, kQuitNote, "Registered with company"}, false},
      {Reg::Accepted, RegistrationVerdict::Active, 0,
       {"Registered with company", kFingerprint, "REMOTE ACCESS AT SIGN-IN", kSavedName, kQuitNote}, {}, false},
      {Reg::Unknown, RegistrationVerdict::Active, 0,
       {"The company Host registration could not be verified. The saved registration is unchanged. Check your "
        "connection or contact your administrator, then try again."},
       {kQuitNote}, false},
      {Reg::Rejected, RegistrationVerdict::Revoked, 0, {kRevoked}, {kCredential, kStopFirst}, true},
      {Reg::Rejected, RegistrationVerdict::Rejected, 0, {kCredential}, {kRevoked, kStopFirst}, true},
      {Reg::Rejected, RegistrationVerdict::Revoked, 2, {kRevoked, kStopFirst, kQuitNote}, {}, false},
  };
  for (const auto& row : rows) {
    Card c;
    c.in.registration = row.registration;
    c.in.rejected_verdict = row.verdict;
    c.in.accepted_fingerprint = kFingerprint;
    c.in.host_state = row.host_state;
    c.frame();
    SCOPED_TRACE(::testing::Message() << int(row.registration) << "/" << int(row.host_state));
    for (const auto& t : row.shown) EXPECT_TRUE(c.trace.shows(t)) << t;
    for (const auto& t : row.hidden) EXPECT_FALSE(c.trace.shows(t)) << t;
    // The refresh is offered once there is an answer about a saved registration. While the state
    // is None or Checking the answer is still awaited, and NotRegistered has nothing saved to ask
    // about.
    const bool offers_refresh = row.registration == Reg::Accepted || row.registration == Reg::Unknown ||
                                row.registration == Reg::Rejected;
    EXPECT_EQ(c.drawn("Check registration again"), offers_refresh);
    EXPECT_EQ(c.drawn("Re-register"), row.registration == Reg::Rejected);
    if (row.registration == Reg::Rejected) {
      EXPECT_EQ(c.enabled("Re-register"), row.reregister_enabled);
    }
  }
}

TEST(CompanyCard, ReRegisterAndTheRefreshButtonChooseTheirActions) {
  Card c;
  c.in.registration = Reg::Rejected;
  auto a = c.click("Re-register");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, K::ResetCompanyHostRegistration);
  a = c.click("Check registration again");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, K::RefreshCompanyHostRegistration);
  // While a host runs the greyed button does nothing.
  c.in.host_state = 2;
  // The click helper expects the button to have a position, so this covers a button that is drawn
  // but disabled, not one that has gone.
  a = c.click("Re-register");
  EXPECT_FALSE(a);
}

TEST(CompanyCard, TheStartButtonFollowsTheHostAndServiceStates) {
  struct Row {
    std::uint8_t host, service, preference;
    bool start;
  };
  // The start needs host state 0 together with either service 0, or service 2 and preference 2. So
  // {0, 2, 2} offers the button while {0, 2, 1} and {0, 2, 0} do not, and with service 0 both
  // preferences tried, 0 and 2, offer it.
  const Row rows[] = {
      {0, 0, 0, true},  {0, 0, 2, true},  {0, 2, 2, true},  {0, 2, 1, false}, {0, 2, 0, false},
      {0, 1, 0, false}, {0, 3, 0, false}, {0, 4, 2, false}, {1, 0, 0, false}, {2, 0, 0, false},
  };
  for (const auto& r : rows) {
    Card c;
    c.in.registration = Reg::Accepted;
    c.in.host_state = r.host;
    c.in.service_state = r.service;
    c.in.preference = r.preference;
    c.frame();
    EXPECT_EQ(c.drawn("Start company host"), r.start) << int(r.host) << int(r.service) << int(r.preference);
  }
  Card c;
  c.in.registration = Reg::Accepted;
  const auto a = c.click("Start company host");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, K::StartManagedHost);
}

TEST(CompanyCard, HostControlsAndStatusLinesByHostState) {
  struct Row {
    std::uint8_t host;
    std::string line;  // a text or control label only this state shows
    bool message_shown;
  };
  // State 3 is the one row that hides the host's message. States 3 and 4 also drop the quit note,
  // since it speaks of a host that this application stops when it quits.
  const Row rows[] = {
      {1, "Starting host…", true},
      {2, "Stop company host", true},
      {3, "Started by another Quenzel window or outside Quenzel.", false},
      {4, "Managed by Linux system service", true},
      {5, "Stopping host…", true},
  };
  for (const auto& r : rows) {
    Card c;
    c.in.registration = Reg::Accepted;
    c.in.host_state = r.host;
    c.in.host_message = "Host note.";
    c.enrollment.message = "Enrollment note.";
    c.in.setup_message = "Setup note.";
    c.frame();
    SCOPED_TRACE(int(r.host));
    // The line may be a plain text or a button's label, as "Stop company host" is, and the trace
    // keeps the two apart, so either one counts.
    EXPECT_TRUE(c.trace.shows(r.line) || c.drawn(r.line));
    EXPECT_EQ(c.trace.shows("Host note."), r.message_shown);
    EXPECT_EQ(c.trace.shows(kQuitNote), r.host != 3 && r.host != 4);
    // The status lines come last, in their order.
    const auto& t = c.trace.texts;
    // Gives the index of the first text equal to `s`, or the list's size when there is none. A
    // missing line on the left of a comparison therefore fails it, because no index is greater
    // than the size.
    const auto at = [&](std::string_view s) { return std::find(t.begin(), t.end(), s) - t.begin(); };
    EXPECT_LT(at("Enrollment note."), at("Setup note."));
    if (r.message_shown) {
      EXPECT_LT(at("Setup note."), at("Host note."));
    }
    EXPECT_FALSE(c.drawn("Start company host") && r.host != 0);
  }
  Card c;
  c.in.registration = Reg::Accepted;
  c.in.host_state = 2;
  const auto a = c.click("Stop company host");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, K::StopManagedHost);
}

TEST(CompanyCard, TheSignInCheckboxShowsTheServiceAndChoosesItsAction) {
  struct Row {
    std::uint8_t service, preference;
    bool setup_running;
    bool ticked, usable;
    std::optional<K> on_click;
    const char* line;  // shown below the box, or empty
  };
  // With service 0 or 2 the tick follows the preference: 0 and 1 tick the box, 2 leaves it clear.
  // Service 1 ticks it whatever the default preference, and 3 and 4 leave it clear and unusable
  // even with preference 0. A running setup shows it ticked but greyed. Unticking asks to disable
  // the service only when the service is 1; otherwise it just turns the preference off.
  const Row rows[] = {
      {0, 2, false, false, true, K::EnableLinuxSessionService, ""},
      {0, 0, false, true, true, K::TurnOffLinuxSessionPreference, ""},
      {0, 1, false, true, true, K::TurnOffLinuxSessionPreference, ""},
      {1, 0, false, true, true, K::DisableLinuxSessionService,
       "Linux system service is enabled. Online availability is not confirmed."},
      {2, 1, false, true, true, K::TurnOffLinuxSessionPreference,
       "Linux sign-in access is disabled. You can enable it again here."},
      {2, 2, false, false, true, K::EnableLinuxSessionService,
       "Linux sign-in access is disabled. You can enable it again here."},
      {3, 0, false, false, false, std::nullopt,
       "Another enrolled user owns the Linux session service. No setup was requested."},
      {4, 0, false, false, false, std::nullopt, "Linux session service status is uncertain. No competing Host will start."},
      {0, 0, true, true, false, std::nullopt, "Waiting for Linux administrator approval and service setup…"},
      {1, 0, true, true, false, std::nullopt, ""},
  };
  for (const auto& r : rows) {
    Card c;
    c.in.registration = Reg::Accepted;
    c.in.service_state = r.service;
    c.in.preference = r.preference;
    c.in.setup_running = r.setup_running;
    c.in.setup_attempted = true;  // the waiting line outranks "Try again"
    c.frame();
    SCOPED_TRACE(::testing::Message() << int(r.service) << int(r.preference) << r.setup_running);
    // A reference into the trace's controls. The click at the end of the loop replaces the trace,
    // so `box` must not be read after it.
    const auto& box = c.trace.controls.at("Enable remote access at sign-in");
    EXPECT_EQ(box.ticked, r.ticked);
    EXPECT_EQ(box.enabled, r.usable);
    // An empty line means that nothing is checked here, not that the card must stay silent.
    if (*r.line) {
      EXPECT_TRUE(c.trace.shows(r.line));
    }
    if (r.service == 1) {
      EXPECT_EQ(c.enabled("Update protected sign-in service from this installation"), !r.setup_running);
    }
    const auto a = c.click("Enable remote access at sign-in");
    // A click without an action becomes nullopt, so the rows with a greyed box also prove that
    // clicking it does nothing.
    EXPECT_EQ(a ? std::optional<K>(a->kind) : std::nullopt, r.on_click);
  }
}

TEST(CompanyCard, SignInLinesWhileNotSetUpAndTheirButtons) {
  Card c;
  c.in.registration = Reg::Accepted;
  c.in.setup_attempted = true;
  auto a = c.click("Try again");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, K::RetryLinuxSessionSetup);
  // With the attempt flag cleared and only the selection set, the retry button must give way to
  // the line that asks for administrator approval.
  c.in.setup_attempted = false;
  c.in.selected_not_active = true;
  EXPECT_TRUE(c.shows("Remote access is selected but not active yet. Linux administrator approval is required."));
  EXPECT_FALSE(c.drawn("Try again"));
  c.in.service_state = 1;
  a = c.click("Update protected sign-in service from this installation");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, K::UpdateLinuxSessionService);
}

TEST(CompanyCard, AnUnverifiedRegistrationWithTheServiceOnOnlyLetsItBeTurnedOff) {
  // In these four states the box is only a way to switch the service off: ticked while the service
  // is 1, and gone when it is 2, so that access cannot be enabled without an accepted
  // registration.
  for (const Reg reg : {Reg::Unknown, Reg::Rejected, Reg::NotRegistered, Reg::Checking}) {
    Card c;
    c.in.registration = reg;
    c.in.service_state = 1;
    c.frame();
    EXPECT_TRUE(c.trace.shows(kStillEnabled));
    EXPECT_TRUE(c.trace.controls.at("Enable remote access at sign-in").ticked);
    const auto a = c.click("Enable remote access at sign-in");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->kind, K::DisableLinuxSessionService);
    c.in.service_state = 2;
    // shows() must come first: it draws the frame with service state 2 that drawn() then reads.
    // The other way round, drawn() would see the frame from before the change.
    EXPECT_FALSE(c.shows(kStillEnabled));
    EXPECT_FALSE(c.drawn("Enable remote access at sign-in"));
  }
}

TEST(CompanyCard, KeyRegistrationInputsAreCheckedAsTyped) {
  struct Row {
    std::string id, key;
    bool id_ok, key_ok;
  };
  // An ID has 1 to 128 characters; letters, digits, "_" and "-" pass, while a space, a dot or an
  // accented letter fails. A key is exactly 64 lowercase hex digits, so 63, 65, an uppercase A or
  // a "g" fails. The two columns are judged apart: the accented ID fails beside a good key.
  const Row rows[] = {
      {std::string(128, 'a'), kKey, true, true},
      {std::string(129, 'a'), kKey.substr(0, 63), false, false},
      {"", kKey + "0", false, false},
      {"acme corp", "A" + kKey.substr(1), false, false},
      {"acme.corp", std::string(64, 'g'), false, false},
      {"acm\xc3\xa9", kKey, false, true},
      {"Acme_Corp-2", kKey, true, true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(company_id_valid(r.id), r.id_ok) << r.id;
    EXPECT_EQ(registration_key_valid(r.key), r.key_ok) << r.key;
  }
}

TEST(CompanyCard, RegisterWithKeyTakesTheKeyOutOfItsInput) {
  Card c;
  c.in.registration = Reg::NotRegistered;
  c.in.authority = std::string("https://quenzel.app/");
  // The section has to be opened before its button is drawn. Without this click the check for a
  // disabled button would pass merely because the button is absent.
  c.click("Advanced registration: company ID and key");
  c.enrollment.company_id_input = "acme";
  c.enrollment.registration_key_input = kKey.substr(1);  // 63 characters
  c.frame();
  EXPECT_FALSE(c.enabled("Register with key"));
  c.enrollment.registration_key_input = kKey;
  const auto a = c.click("Register with key");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, K::StartCompanyHostEnrollment);
  // Compared through the mapping function rather than with a literal, because a key registration
  // may go to a different origin than the address the card was given.
  EXPECT_EQ(a->url, key_registration_authority("https://quenzel.app/"));
  EXPECT_EQ(a->name, "office-pc");
  EXPECT_FALSE(a->signed_in);
  ASSERT_TRUE(a->key_registration);
  EXPECT_EQ(*a->key_registration, std::make_pair(std::string("acme"), kKey));
  // The key now lives in the action alone. Clearing the input keeps the secret from lingering in
  // the form, while the company ID stays for another try.
  EXPECT_EQ(c.enrollment.registration_key_input, "");
  EXPECT_EQ(c.enrollment.company_id_input, "acme");
}

TEST(CompanyCard, RegisterWithCompanyAndManualApprovalCarryTheirFields) {
  Card c;
  c.in.memberships_loaded = true;
  c.in.offered = {{"ws-1", "Acme", false}};
  c.in.employee_authority = [] { return std::optional<std::string>("https://team.example/"); };
  c.frame();
  EXPECT_TRUE(c.trace.shows("Acme"));  // one company: plain text, already chosen
  EXPECT_EQ(c.enrollment.selected_workspace, std::optional<std::string>("ws-1"));
  auto a = c.click("Register with company");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->url, "https://team.example/");
  EXPECT_EQ(a->name, "office-pc");
  EXPECT_EQ(a->signed_in, std::make_optional(std::make_pair(std::string("ws-1"), std::string("Acme"))));
  EXPECT_FALSE(a->key_registration);
  // An unreadable Team viewer registration leaves the authority empty for the start to refuse.
  c.in.employee_authority = []() -> std::optional<std::string> { throw std::runtime_error("unreadable"); };
  a = c.click("Register with company");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->url, "");

  c.click("Administrator setup");
  a = c.click("Open manual approval");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->url, "https://quenzel.app/");
  EXPECT_EQ(a->name, "office-pc");
  // A manual approval is recognised by the absence of both: it names neither a company nor a key.
  EXPECT_FALSE(a->signed_in || a->key_registration);
}

TEST(CompanyCard, TheCompanyChoiceFollowsTheListedCompanies) {
  Card c;
  c.in.memberships_loaded = true;
  c.in.offered = {{"ws-1", "Acme", false}, {"ws-2", "Globex", false}};
  // A choice that is no longer on the list is cleared by drawing the card. With two companies
  // offered none is picked in its place, unlike the single-company case, so the button stays
  // greyed until ws-2 is chosen.
  c.enrollment.selected_workspace = "gone";
  c.frame();
  EXPECT_FALSE(c.enrollment.selected_workspace);
  EXPECT_TRUE(c.trace.shows("Select a company"));
  EXPECT_FALSE(c.enabled("Register with company"));
  c.enrollment.selected_workspace = "ws-2";
  c.frame();
  EXPECT_TRUE(c.trace.shows("Globex"));
  EXPECT_TRUE(c.enabled("Register with company"));

  struct Row {
    bool loaded, loading;
    const char* line;
  };
  // Loading outranks loaded: {true, true} still shows the loading line. Once loading has ended, an
  // empty list that was loaded reads differently from one that never was, which asks the user to
  // log in.
  const Row rows[] = {
      {true, true, "Loading your active company memberships…"},
      {false, true, "Loading your active company memberships…"},
      {true, false, "No active company membership is available for computer registration."},
      {false, false,
       "Log in to Quenzel and select a company to register this computer, or use advanced registration below."},
  };
  for (const auto& r : rows) {
    Card empty;
    empty.in.memberships_loaded = r.loaded;
    empty.in.memberships_loading = r.loading;
    EXPECT_TRUE(empty.shows(r.line)) << r.line;
    EXPECT_FALSE(empty.drawn("Register with company"));
  }
}

TEST(CompanyCard, WhatKeepsTheFormFromStarting) {
  constexpr const char* kHosting =
      "Hosting is active or its owner could not be verified. Finish the current session and check Host status before "
      "registering.";
  struct Row {
    bool name_draft, hosting_allows;
    const char* notice;
  };
  // An unsaved computer name outranks blocked hosting: when both hold, as in the first row, only
  // the name notice may appear. The last check in the loop makes sure the hosting sentence is then
  // absent.
  const Row rows[] = {
      {true, false, "Save Computer Name before registering this computer."},
      {false, false, kHosting},
      {true, true, "Save Computer Name before registering this computer."},
      {false, true, nullptr},
  };
  for (const auto& r : rows) {
    Card c;
    c.in.memberships_loaded = true;
    c.in.offered = {{"ws-1", "Acme", false}};
    c.in.hosting_allows_registration = r.hosting_allows;
    // Opens the section that holds "Open manual approval". If it stayed closed, the blocked rows
    // would pass only because the button is not there.
    c.click("Administrator setup");
    if (r.name_draft) c.settings->drafts[{"name", sv::SettingsTarget::Host}] = "typed";
    c.frame();
    SCOPED_TRACE(::testing::Message() << r.name_draft << r.hosting_allows);
    const bool ready = r.notice == nullptr;
    EXPECT_EQ(c.enabled("Register with company"), ready);
    EXPECT_EQ(c.enabled("Open manual approval"), ready);
    if (r.notice) {
      EXPECT_TRUE(c.trace.shows(r.notice));
    }
    EXPECT_EQ(c.trace.shows(kHosting), !r.hosting_allows && !r.name_draft);
  }
  // No enrollment address: its reason replaces the whole form.
  Card c;
  c.in.authority = Refusal{"Company registration needs the hosted directory."};
  c.frame();
  EXPECT_TRUE(c.trace.shows("Company registration needs the hosted directory."));
  EXPECT_FALSE(c.drawn("Administrator setup"));
  EXPECT_FALSE(c.drawn("Advanced registration: company ID and key"));
}

TEST(CompanyCard, TheApprovalProgressShowsTheCodeAndCopiesWhatItShows) {
  Card c;
  c.in.registration = Reg::Checking;
  ASSERT_TRUE(c.enrollment.begin());
  c.enrollment.registering_name = "office-pc";
  c.in.now_ms = 1'000'000;
  // The instructions are handed over with the current attempt's generation, and the call must
  // accept them. They expire 600,000 ms after `now_ms`, which the card has to show as about 10
  // minutes.
  ASSERT_TRUE(c.enrollment.show_instructions(c.enrollment.attempt.generation,
                                             {"ABCD-EFGH", "https://quenzel.app/approve", kFingerprint, 1'000'000 + 600'000}));
  c.frame();
  EXPECT_TRUE(c.trace.shows(kSavedName));
  EXPECT_TRUE(c.trace.shows("Computer: office-pc"));
  EXPECT_TRUE(c.trace.shows("Approval window: about 10 minutes remaining."));
  EXPECT_TRUE(c.trace.shows(kFingerprint));
  EXPECT_FALSE(c.trace.shows("ABCD-EFGH"));  // inside the closed section
  c.click("Approve on another device");
  for (const auto& [button, text] : {std::pair<std::string, std::string>{"Copy code", "ABCD-EFGH"},
                                     {"Copy address", "https://quenzel.app/approve"},
                                     {"Copy fingerprint", kFingerprint}}) {
    // Copying is done inside the card through `in.copy`, which the fixture stores in `copied`; no
    // action may reach the application.
    EXPECT_FALSE(c.click(button)) << button;
    EXPECT_EQ(c.copied, text);
  }
  const auto a = c.click("Cancel");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, K::CancelCompanyHostEnrollment);
  // Past the expiry, and with a clock before 1970 (read as the far future): expired, Cancel stays.
  for (const std::int64_t now : {std::int64_t(1'000'000 + 600'000), std::int64_t(-5)}) {
    // The first value is exactly the expiry, 1,600,000, so zero time left already counts as
    // expired.
    c.in.now_ms = now;
    EXPECT_TRUE(c.shows("The registration request has expired. Cancel and request again.")) << now;
    EXPECT_TRUE(c.drawn("Cancel"));
  }
}

TEST(CompanyCard, StartingCancellingAndFinishingLines) {
  Card c;
  c.in.registration = Reg::NotRegistered;
  ASSERT_TRUE(c.enrollment.begin());
  EXPECT_TRUE(c.shows("Preparing secure company registration…"));
  EXPECT_TRUE(c.drawn("Cancel"));
  EXPECT_FALSE(c.drawn("Administrator setup"));  // the form is gone while an attempt runs
  // The flag picks the wording: true gives "Cancelling", false gives "Finishing". Either way the
  // Cancel button goes, so a second request cannot be made from the card.
  ASSERT_TRUE(c.enrollment.mark_cancel_requested(true));
  EXPECT_TRUE(c.shows("Cancelling company Host registration…"));
  EXPECT_FALSE(c.drawn("Cancel"));
  // A fresh card, because the first one's attempt is already marked as cancelling.
  Card f;
  ASSERT_TRUE(f.enrollment.begin());
  ASSERT_TRUE(f.enrollment.mark_cancel_requested(false));
  EXPECT_TRUE(f.shows("Finishing company Host registration…"));
  EXPECT_FALSE(f.drawn("Cancel"));
}

}  // namespace
