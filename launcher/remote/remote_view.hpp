// The remote list's sidebar pieces: the labels of a computer's connection status and of a
// company workspace, the guest access line, and what a pick in the space switch selects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/shell/frame.hpp"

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

// The space switch: the caption "Select space" over a drop-down of the personal space and the
// listed workspaces, as wide as min(available, 240) and 38 high; the action of a pick.
std::optional<Action> remote_scope_switch(const std::optional<std::string>& selected,
                                          const std::vector<account_effects::TeamWorkspace>& workspaces);

}  // namespace qz_launcher::remote_view
