// The Security page's texts of a request and a viewer, the request expiry and the policy rows
// against the saved host settings.
#include <gtest/gtest.h>

#include "launcher/settings/security_view.hpp"
#include "launcher/shell/i18n.hpp"

namespace {

namespace sv = qz_launcher::security_view;
namespace i18n = qz_launcher::i18n;

TEST(SecurityView, RequestedAccessTexts) {
  i18n::set_language(i18n::kEnglish);
  struct Case {
    const char* permission;
    bool clipboard;
    const char* want;
  } cases[] = {
      {"control", true, "Screen viewing and keyboard/mouse control · Clipboard allowed by account policy"},
      {"view", false, "Screen viewing · Clipboard not allowed by account policy"},
      {"Control", false, "Permissions not reported by this host · Clipboard not allowed by account policy"},
      {"", true, "Permissions not reported by this host · Clipboard allowed by account policy"},
  };
  for (const auto& c : cases) {
    qz_stream::host_approval::PendingEntry e;
    e.permission = c.permission;
    e.clipboard = c.clipboard;
    EXPECT_EQ(sv::requested_access(e), c.want) << c.permission;
  }
}

TEST(SecurityView, ExpiryRoundsTheRemainderUpAndEndsAtTheInstant) {
  i18n::set_language(i18n::kEnglish);
  const std::uint64_t at = 1'700'000'060'000;
  struct Case {
    std::optional<std::uint64_t> now;
    const char* line;
    bool expired;
  } cases[] = {
      {at - 500, "Expires in 1 seconds", false},
      {at - 1000, "Expires in 1 seconds", false},
      {at - 1001, "Expires in 2 seconds", false},
      {at - 1, "Expires in 1 seconds", false},
      {at, "Expires in 0 seconds", true},
      {at + 5000, "Expires in 0 seconds", true},
      // No clock: nothing has expired and the whole stamp is the remainder.
      {std::nullopt, "Expires in 1700000060 seconds", false},
  };
  for (const auto& c : cases) {
    qz_stream::host_approval::PendingEntry e;
    e.expires_at_ms = at;
    const auto got = sv::expiry(e, c.now);
    EXPECT_EQ(got.line, c.line) << c.now.value_or(0);
    EXPECT_EQ(got.expired, c.expired) << c.now.value_or(0);
  }
}

TEST(SecurityView, ConnectionLabelsAndOnOff) {
  i18n::set_language(i18n::kEnglish);
  EXPECT_EQ(sv::short_connection("0123456789abcdef"), "01234567");
  EXPECT_EQ(sv::short_connection("abcde"), "abcde");
  EXPECT_EQ(sv::short_connection(""), "");
  EXPECT_EQ(sv::on_off(true), "On");
  EXPECT_EQ(sv::on_off(false), "Off");
  EXPECT_EQ(sv::on_off(std::nullopt), "Not reported");
}

// Only the presence of a key counts; a value the host leaves unreported, or an unreadable
// host.conf, never differs.
TEST(SecurityView, PolicyRowsAgainstTheSavedHostSettings) {
  using qz_stream::host_actions::RuntimePolicy;
  struct Case {
    const char* what;
    RuntimePolicy policy;
    std::optional<std::string> saved;  // host.conf's text; none: it could not be loaded
    std::vector<std::optional<bool>> want_saved;
    std::vector<bool> want_differs;
  } cases[] = {
      {"all agree", {false, true, true, true}, "", {false, true, true, true}, {false, false, false, false}},
      {"keys present whatever their value", {true, false, false, false},
       "require-local-approval = no\nno-input = false\nno-clipboard = 0\nno-audio = 1\n", {true, false, false, false},
       {false, false, false, false}},
      {"values differ", {false, true, true, true}, "require-local-approval = yes\nno-clipboard = yes\n",
       {true, true, false, true}, {true, false, true, false}},
      {"clipboard not reported", {true, true, std::nullopt, true}, "no-clipboard = yes\n", {false, true, false, true},
       {true, false, false, false}},
      {"host.conf unreadable", {true, false, true, false}, std::nullopt,
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt}, {false, false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<qz_stream::settings::Conf> conf;
    if (c.saved) conf = qz_stream::settings::Conf::parse(*c.saved);
    const auto rows = sv::policy_rows(c.policy, conf ? &*conf : nullptr);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].name, "Local approval required");
    EXPECT_EQ(rows[2].name, "Clipboard");
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(rows[i].saved, c.want_saved[i]) << i;
      EXPECT_EQ(rows[i].differs, c.want_differs[i]) << i;
    }
  }
}

}  // namespace

namespace {

TEST(SecurityView, ReportAgeInWholeSeconds) {
  const std::uint64_t written = 1'700'000'000'000;
  struct Case {
    std::optional<std::uint64_t> now;
    std::uint64_t want;
  } cases[] = {
      {written + 2'999, 2}, {written + 3'000, 3}, {written, 0}, {written - 1, 0}, {std::nullopt, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(qz_launcher::security_view::report_age_seconds(written, c.now), c.want);
}

}  // namespace

#include "launcher/account/account_browser.hpp"
#include "launcher/shell/harness.hpp"

namespace {

// The account card's links: "Manage users and access" for the selected company's owners and
// administrators, "Sign-in methods" wherever the directory allows account management; none
// without a directory, and none that clicks while a request runs.
TEST(SecurityView, AccountLinksFollowTheDirectoryAndTheRole) {
  namespace sv = qz_launcher::security_view;
  using qz_launcher::Action;
  using P = qz_launcher::account_browser::ManagementPage;
  const std::string hosted = "wss://directory.quenzel.net/v1/registry";
  struct Case {
    const char* what;
    std::optional<std::string> directory;
    const char* role;
    bool pending;
    bool members, sign_in;  // drawn
  } cases[] = {
      {"owner", hosted, "owner", false, true, true},
      {"administrator", hosted, "admin", false, true, true},
      {"member", hosted, "member", false, false, true},
      {"no directory", std::nullopt, "owner", false, false, false},
      {"a request running", hosted, "owner", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qz_launcher::kit::Harness h(qz_launcher::i18n::kEnglish, 1.0f, ImVec2(1160, 2400));
    qz_base::ManualClock clock;
    sv::State state;
    state.refreshed_at = clock.now();  // no host is read
    sv::Channels channels;
    sv::Inputs in;
    in.directory = c.directory;
    in.workspace = "ws-1";
    in.teams = {{"ws-1", "Acme", c.role}};
    in.browser_pending = c.pending;
    std::optional<Action> action;
    const auto draw = [&] {
      if (auto a = sv::draw(state, in, channels, clock)) action = std::move(a);
    };
    h.frame(draw);
    const auto& centres = h.kit().button_centres;
    EXPECT_EQ(centres.count("Manage users and access"), c.members ? 1u : 0u);
    EXPECT_EQ(centres.count("Sign-in methods"), c.sign_in ? 1u : 0u);
    const std::pair<const char*, P> links[] = {{"Manage users and access", P::Members}, {"Sign-in methods", P::Security}};
    for (const auto& [label, page] : links) {
      const auto it = h.kit().button_centres.find(label);
      if (it == h.kit().button_centres.end()) continue;
      action.reset();
      h.click(it->second, draw);
      ASSERT_EQ(action.has_value(), !c.pending) << label;
      if (action) {
        EXPECT_EQ(action->kind, Action::Kind::StartAccountBrowser);
        EXPECT_EQ(action->page, std::uint8_t(page));
      }
    }
  }
}

}  // namespace

namespace {

// The two host channels of a computer where no host runs.
qz_launcher::security_view::Channels no_host_channels() {
  qz_launcher::security_view::Channels channels;
  const auto none = [] { return std::optional<std::int32_t>(); };
  const auto nowhere = [] { return std::filesystem::path("/nonexistent/qz-security"); };
  const auto now = [] { return std::uint64_t(1'700'000'000'000); };
  channels.approval = {none, nowhere, now};
  channels.actions = {none, nowhere, now};
  return channels;
}

// No host runs: each card says its channel is missing, nothing can be disconnected and the page
// asks for nothing.
TEST(SecurityView, WithoutAHostEveryCardSaysSoAndNothingCanBeDisconnected) {
  namespace sv = qz_launcher::security_view;
  qz_launcher::kit::Harness h(qz_launcher::i18n::kEnglish, 1.0f, ImVec2(1160, 2400));
  qz_base::ManualClock clock;
  sv::State state;
  const sv::Channels channels = no_host_channels();
  std::optional<qz_launcher::Action> action;
  const auto draw = [&] {
    sv::refresh(state, channels, clock);
    if (auto a = sv::draw(state, sv::Inputs{}, channels, clock)) action = std::move(a);
  };
  h.frame(draw);
  h.frame(draw);
  EXPECT_FALSE(state.approvals.has_value());
  EXPECT_FALSE(state.actions.has_value());
  EXPECT_FALSE(action.has_value());
  const auto& centres = h.kit().button_centres;
  EXPECT_EQ(centres.count("Disconnect"), 0u);
  EXPECT_EQ(centres.count("Disconnect all viewers"), 0u);
  EXPECT_EQ(centres.count("Approve connection"), 0u);
  // A click anywhere on the page opens no dialog.
  for (float y = 100; y < 1400; y += 60) h.click(ImVec2(600, y), draw);
  EXPECT_FALSE(state.confirm.has_value());
}

}  // namespace

namespace {

// The identity section starts closed; opened, it draws one card per computer of the list, in
// list order, each below the last.
TEST(SecurityView, TheIdentitySectionListsEveryComputerInOrderOnceOpened) {
  namespace sv = qz_launcher::security_view;
  using qz_stream::launcher::Dial;
  qz_launcher::kit::Harness h(qz_launcher::i18n::kEnglish, 1.0f, ImVec2(1160, 4000));
  qz_base::ManualClock clock;
  sv::State state;
  const sv::Channels channels = no_host_channels();
  sv::Inputs in;
  const auto row = [](std::string id, std::optional<Dial> dial) {
    qz_stream::launcher::Row r;
    r.id = std::move(id);
    r.name = r.id;
    r.dial = std::move(dial);
    return r;
  };
  in.rows = {row("saved:desk", Dial{Dial::Named{"desk"}}),
             row("saved:10.0.0.5:7000", Dial{Dial::Address{"10.0.0.5:7000", std::string(64, 'a')}}),
             row("saved:fresh", std::nullopt)};
  const auto draw = [&] {
    sv::refresh(state, channels, clock);
    (void)sv::draw(state, in, channels, clock);
  };
  h.frame(draw);
  h.frame(draw);
  auto& centres = h.kit().button_centres;
  ASSERT_EQ(centres.count("Advanced connection identity"), 1u);
  for (const auto& r : in.rows) EXPECT_EQ(centres.count("identity:" + r.id), 0u) << "drawn while closed";
  h.click(centres["Advanced connection identity"], draw);
  h.frame(draw);
  float above = 0;
  for (const auto& r : in.rows) {
    ASSERT_EQ(centres.count("identity:" + r.id), 1u) << r.id;
    EXPECT_GT(centres["identity:" + r.id].y, above) << r.id;
    above = centres["identity:" + r.id].y;
  }
}

}  // namespace
