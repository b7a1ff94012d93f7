// The company computer card of the Settings page's Host section: the saved registration and
// whether the directory still accepts it, the company host's controls, remote access at the
// Linux sign-in screen, the Computer Name, the three ways to register, and the approval progress
// of a registration under way. The card keeps no state of its own: it draws what the application
// holds at this frame, edits the few inputs that live there (the company choice, the company ID,
// the registration key, the Computer Name row) and returns at most one action, the last control
// drawn that fired.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "launcher/enrollment/address.hpp"
#include "launcher/enrollment/company_host.hpp"
#include "launcher/host/registration.hpp"
#include "launcher/settings/state.hpp"
#include "launcher/shell/frame.hpp"
#include "launcher/shell/results.hpp"

namespace qz_launcher::enrollment {

// What the card reads from the application at this frame.
struct CompanyCardInputs {
  // None (not looked at yet) reads as Checking; Unknown is a check that failed.
  CompanyHostRegistration registration = CompanyHostRegistration::NotRegistered;
  std::string accepted_fingerprint;
  qz_stream::team_host::RegistrationVerdict rejected_verdict = qz_stream::team_host::RegistrationVerdict::Revoked;
  // The enrollment address, or why there is none.
  std::variant<std::string, Refusal> authority = Refusal{};
  // The saved Team viewer registration's address (none: not registered); throws when unreadable.
  std::function<std::optional<std::string>()> employee_authority;
  // The signed-in account's company workspaces, in list order.
  std::vector<account_effects::TeamWorkspace> offered;
  bool memberships_loaded = false;
  bool memberships_loading = false;
  // Nothing holds the screen capture, or only the launcher's own support host, which lets go.
  bool hosting_allows_registration = true;
  // 0 off, 1 starting, 2 ours running, 3 another host, 4 the session service hosts, 5 stopping.
  std::uint8_t host_state = 0;
  // 0 not set up, 1 enabled, 2 disabled, 3 another enrolled user's, 4 uncertain.
  std::uint8_t service_state = 0;
  // 0 none, 1 attempted, 2 disabled.
  std::uint8_t preference = 0;
  bool setup_running = false;
  bool setup_attempted = false;
  bool selected_not_active = false;
  std::optional<std::string> setup_message;
  std::optional<std::string> host_message;
  std::int64_t now_ms = 0;  // wall clock, Unix milliseconds
  std::function<void(const std::string&)> copy;  // the clipboard
};

// What a frame drew, for the tests: every text in order (translated), and each control by its
// English label with where it is and whether it could be used.
struct CardTrace {
  struct Control {
    ImVec2 min, max;
    bool enabled = true;
    bool ticked = false;  // the checkbox
  };
  std::vector<std::string> texts;
  std::map<std::string, Control> controls;
  bool shows(std::string_view text) const;
  ImVec2 centre(const std::string& control) const;
};

// The whole card at the cursor, as wide as the space there.
std::optional<Action> draw_company_host_card(CompanyHostEnrollmentState& enrollment,
                                             settings_view::SettingsState& settings, const CompanyCardInputs& in,
                                             CardTrace* trace = nullptr);

// The advanced registration's inputs as typed: a company ID of 1 to 128 ASCII letters, digits,
// "_" or "-"; a key of exactly 64 lowercase hexadecimal characters.
bool company_id_valid(std::string_view id);
bool registration_key_valid(std::string_view key);

}  // namespace qz_launcher::enrollment
