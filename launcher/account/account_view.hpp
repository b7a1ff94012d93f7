// The account pages' shared pieces: the one e-mail check, pages on the directory's web site,
// how expiry times are written, the company management links, and the first-use chooser that
// asks how this computer will be used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/account/email_login.hpp"
#include "launcher/shell/frame.hpp"

namespace qz_signal::login {
struct AccountTeam;
}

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

}  // namespace qz_launcher::account_view
