// The account pages' shared pieces: the one e-mail check, pages on the directory's web site,
// how expiry times are written, the company management links, and the first-use chooser that
// asks how this computer will be used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/account/account_browser.hpp"
#include "launcher/account/email_login.hpp"
#include "launcher/shell/frame.hpp"

#include "signal/login.hpp"

namespace qz_launcher::account_view {

// At most 320 bytes, no control character, one at sign that is neither first nor last.
// Callers trim first.
bool email_input_valid(std::string_view text);

// The directory's web origin followed by `path`, which must begin with one "/" and hold only
// ASCII letters, digits, "-", "_" and "/"; else "Invalid Quenzel website path". The origin's own
// errors pass through.
std::string trusted_site_url(std::string_view directory, std::string_view path);

// "YYYY-MM-DD HH:MM UTC" of Unix milliseconds (before 1970 as well); seconds are dropped.
std::string format_expiry_utc(std::int64_t unix_ms);

// The management page of a company the user owns or administers: OpenAccountBrowser for the
// view "resources?view=computers" or "resources?view=members", else none.
std::optional<Action> company_management_action(std::string_view directory, std::string_view view,
                                                std::string_view workspace,
                                                const std::vector<qz_signal::login::AccountTeam>& teams);

// "How will you use Quenzel?": connect to another computer, or set this one up as a company
// computer. The choice, when one was clicked, as a ChooseSetup action.
std::optional<Action> draw_setup_chooser();

// The page's width in an area `available` points wide: 32 less, between 220 and 460.
float login_page_width(float available);

// The sign-in page: the choice of e-mail code, Google and guest sign-in, or the progress of the
// running one (the steps of the e-mail sign-in, the wait for the Google page); after an
// incomplete sign-out only "Retry sign-out". The page edits the typed text and the terms box of
// `email_login` and nothing else; the last control clicked in the frame gives the action.
// Its actions: SignInWithEmail, CompanySignInWithEmail, SubmitEmailStep, SignInWithGoogle,
// OpenSignInPage, CancelSignIn, OpenUrl and SignOut (the retry).
std::optional<Action> draw_login(bool login_running, bool login_google, account_effects::EmailLogin& email_login,
                                 bool sign_in_page_pending, const std::optional<std::string>& notice);

// What the Account page shows, as the application keeps it.
struct AccountPageInputs {
  bool hosted_account = false;    // a personal account of the hosted directory is signed in
  bool hosted_directory = false;  // the configured directory is the hosted one
  std::optional<qz_signal::login::AccountProfile> profile;
  std::optional<std::string> verified_account;  // remembered on this device
  // The progress or failure of opening account management in the browser, and whether it runs.
  std::optional<std::string> management_message;
  bool management_pending = false;
  std::optional<std::string> notice;  // company access messages, an incomplete sign-out
  std::optional<std::string> directory;
  bool company_credential = false;
  bool team_refresh_blocked = false;  // the company list is refreshed only when the user asks
  std::optional<std::string> company_account;
  std::vector<qz_signal::login::AccountTeam> account_teams;
  std::optional<std::string> selected_workspace;  // none: the personal space
  std::vector<account_effects::TeamWorkspace> workspaces;
};

// The scope card the page ends with, first that applies.
enum class ScopeCard : std::uint8_t { CompanyMembership, LocalConnections, None, VerifyCompany, AccountSignIn };
ScopeCard scope_card(const AccountPageInputs& in);

// Whether one of the account's Teams (the profile's while a hosted account is signed in, then
// the listed ones) names the user exactly "owner".
bool owns_a_team(const AccountPageInputs& in);

// The account management pages the directory allows links to, in their order; none
// without a directory.
std::vector<account_browser::ManagementPage> management_links(const AccountPageInputs& in);

// The Account page: who is signed in with the management links, the notice with "Retry
// sign-out" after an incomplete sign-out, the company registration's controls (the company list
// again while its refreshes are stopped, the registration's removal), and the card of the
// selected scope. Its actions: RefreshAccount, SignOut (the retry), RetryTeamWorkspaces,
// RemoveCompanyAccess, StartAccountBrowser and ShowSignIn.
std::optional<Action> draw_account(const AccountPageInputs& in);

}  // namespace qz_launcher::account_view
