// What the Account tab's cards say, apart from drawing: the "Quenzel account" headline and its
// lines, and the "Company membership" card's role and access lines and action rows. Texts are
// catalogue keys (or translated texts where a value is filled in).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz_launcher::support_view {

struct CardMembership {
  std::string workspace_id;
  std::string role;  // "owner", "admin", "member" or another value
  bool guest = false;
};

// The account page's inputs the bodies read.
struct AccountCardInputs {
  bool signed_in = false;
  bool guest_access = false;
  std::optional<std::string> profile_email;
  std::optional<std::string> verified_email;
  std::optional<std::string> guest_email;
  std::vector<CardMembership> memberships;
  // The selected company workspace, when one is selected.
  bool workspace_selected = false;
  bool workspace_guest = false;
  std::optional<std::int64_t> guest_expiry_ms;
  bool workspaces_listed = false;
  std::optional<CardMembership> membership;  // the account's in the selected workspace
  bool server_verified = false;
  bool directory_configured = false;
  bool creation_offered = false;
};

struct Headline {
  std::string text;
  // "Previously verified on this device · Refresh for current information." under it.
  bool previously_verified = false;
  friend bool operator==(const Headline&, const Headline&) = default;
};
Headline account_headline(const AccountCardInputs& in);

// "Owner", "Administrator", "Member", else "Role unavailable".
std::string_view role_text(std::string_view role);

// The lines under the space switch when the account has no company.
std::vector<std::string_view> no_company_lines(const AccountCardInputs& in);

// The "Company membership" card: the role line (none for guest access to the selected
// workspace) and the access line.
std::optional<std::string> company_role_line(const AccountCardInputs& in);
std::string_view company_access_line(const AccountCardInputs& in);

// The rows of the "Company membership" card: the assigned computers always; with a directory
// and a personal sign-in also the company's pages, management for an owner or administrator.
enum class CompanyRow : std::uint8_t { AssignedComputers, ManageAccess, ManageComputers, CompanyHome };
std::vector<CompanyRow> company_rows(const AccountCardInputs& in);

// "Guest access email: {email}" (translated) when some membership is a guest's and the guest
// e-mail is known.
std::optional<std::string> guest_email_line(const AccountCardInputs& in);

// Draws the "Company membership" card's body inside its reference card: the selected
// workspace's `workspace_label` with its guest lines (`guest_expiry` already written out), or
// the line that it cannot be verified; the role and access lines; the action rows, those that
// open the browser inert while `browser_pending`. Returns the row clicked in this frame.
std::optional<CompanyRow> draw_company_membership(const AccountCardInputs& in, std::string_view workspace_label,
                                                  const std::optional<std::string>& guest_expiry,
                                                  bool browser_pending);

}  // namespace qz_launcher::support_view
