// The remote list's sidebar pieces: the labels of a computer's connection status and of a
// company workspace, the guest access line, and what a pick in the space switch selects.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "launcher/shell/frame.hpp"
#include "launcher/shell/material.hpp"
#include "launcher/shell/tab_icons.hpp"
#include "launcher/shell/widgets.hpp"

namespace qz_stream::launcher {
struct Row;
}

namespace qz_launcher::remote_view {

// A computer row's connection status.
struct ConnectionStatus {
  enum class State : std::uint8_t {
    Online,
    OnlineWithViewers,
    Offline,
    DesktopUnavailable,
    Busy,
    ConnectionsFull,
    UpdateRequired,
    ViewOnly,
    StatusUnavailable,
    GuestAccessExpired,
    SavedAddress,
  } state = State::StatusUnavailable;
  std::uint32_t viewers = 0;          // OnlineWithViewers
  std::optional<std::uint32_t> count;  // ConnectionsFull
  std::optional<std::uint32_t> max;    // ConnectionsFull
  bool operator==(const ConnectionStatus&) const = default;
};

// The status's label in the display language.
std::string connection_status_label(const ConnectionStatus& status);

// "Company · {name}", with " · Guest" for guest access.
std::string workspace_label(const account_effects::TeamWorkspace& workspace);

// The guest access line: when it expires (or that it has), with what guest access allows.
// `now_ms` is the wall clock in Unix milliseconds; none when the clock is before 1970.
std::string guest_access_detail(std::int64_t expires_ms, std::optional<std::int64_t> now_ms);
// The same on the machine's clock.
std::string guest_access_detail(std::int64_t expires_ms);

// The space switch's shown label: the personal space, a listed workspace, or a selected id the
// list does not hold (yet).
std::string scope_label(const std::optional<std::string>& selected,
                        const std::vector<account_effects::TeamWorkspace>& workspaces);

// What a picked value of the switch selects: "personal", or "team:" and the id of a listed
// workspace (byte for byte); anything else nothing. The action's `name` is the workspace id,
// empty for the personal space.
std::optional<Action> scope_pick(std::string_view value, const std::vector<account_effects::TeamWorkspace>& workspaces);

// The space switch: the caption "Select space" (catalogue key in Korean) and a drop-down of the personal space and the
// listed workspaces, at most 240 points wide. The pick as a SelectRemoteScope action, or none.
std::optional<Action> remote_scope_switch(const std::optional<std::string>& selected,
                                          const std::vector<account_effects::TeamWorkspace>& workspaces);

// What the sidebar's account card reads.
struct SidebarAccount {
  std::optional<std::string> profile_email;  // a profile is present
  std::optional<std::string> first_profile_team;  // "{name} · {role word}" of its first team
  bool profile_present = false;
  std::optional<std::string> display_email;
  bool personal_credential = false;
  bool company_access = false;
  std::optional<std::string> company_label;
  struct Membership {
    std::string workspace_name;
    std::string role;
  };
  std::vector<Membership> memberships;
  bool hosted_directory = false;
  bool sign_in_running = false;
  bool profile_refreshing = false;
  bool refresh_error = false;
};

struct SidebarCard {
  std::string title;     // translated
  std::string subtitle;  // translated
  bool account_name = false;  // the title names the account (or the company identity), drawn smaller
  bool green = false;         // the status dot
  std::string tooltip;
  std::string button_tooltip;
  enum class Click : std::uint8_t { Nothing, SignOut, SignIn } click = Click::Nothing;
};

// The card's title, subtitle, dot, tooltip and account button, first rule that applies in each.
SidebarCard sidebar_card(const SidebarAccount& in);

// Below this height the sidebar draws with its compact spacings.
inline constexpr float kCompactSidebarHeight = 600.0f;

// Where the sidebar put what a click can reach (for the window's tests and its own).
struct SidebarLayout {
  bool compact = false;
  std::array<ImVec2, 5> tab_min{}, tab_max{};
  ImVec2 text_min{}, text_max{};  // the card's clickable text area
  ImVec2 button_centre{};         // the account button
  SidebarCard card;
};

enum class SidebarOutcome : std::uint8_t { None, SignIn, SignOut, ShowAccount };

// The sidebar in the current window, which it fills: the logo, the five tabs (a click selects
// one) and the account card at the bottom. The account button's request (by the card's rules),
// or ShowAccount for a click on the card's text (which also selects the Account tab).
SidebarOutcome draw_sidebar(Tab& tab, const SidebarAccount& account, float pixels_per_point,
                            SidebarLayout* layout = nullptr);

// A company workspace's rows; while its refresh runs none of them can be launched: offline,
// without a dial, status unavailable.
std::vector<qz_stream::launcher::Row> team_rows_for_refresh(const std::string& workspace,
                                                            const std::vector<account_effects::TeamHost>& hosts,
                                                            bool refreshing, std::int64_t now_ms);
std::vector<qz_stream::launcher::Row> team_rows_for_refresh(const std::string& workspace,
                                                            const std::vector<account_effects::TeamHost>& hosts,
                                                            bool refreshing);

// The "Direct connection" card's glyph: two half-round links joined by a short bar, centred on
// `centre`; nothing is stroked for a fully transparent colour.
void paint_chain_link(ImDrawList* draw, material::Colour colour, ImVec2 centre);

// The direct-connect form's controls. Enter in the address field, or a click of Connect, raises
// `submit`; the port field never does.
ui_icons::Response address_field(std::string& address, float width, bool& submit);
ui_icons::Response connect_button(float width, bool& submit);
// The Port field `port_width` wide, then Connect `button_width` wide, on one row.
void port_row(std::string& port, float port_width, float button_width, bool& submit);

}  // namespace qz_launcher::remote_view
