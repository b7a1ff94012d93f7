// The name this computer is registered with a company under (the host's Computer Name, `name`
// in host.conf, never a separate one), why registration cannot start yet, the remaining time of
// a pending request, and the company host card's workspace choice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "launcher/settings/state.hpp"

namespace qz_launcher::settings_view {

// The Computer Name of `host_conf`, or `fallback` when it is empty; none when neither gives a
// valid name.
std::optional<std::string> resolved_company_computer_name(const qz_stream::settings::Conf& host_conf,
                                                          std::string_view fallback);

struct RegistrationRefused {
  std::string message;  // catalogue key
};
// The name to register with, or why registration cannot start.
std::variant<std::string, RegistrationRefused> company_host_registration_name(const SettingsState& state,
                                                                              std::string_view fallback);

// "Approval window: about N minute(s) remaining." or the expired text, translated.
std::string company_request_expiry_label(std::int64_t expires_ms, std::int64_t now_ms);

// Keeps the selected workspace one of the listed ones (the only one when there is one).
void reconcile_company_workspace(std::optional<std::string>& selected, const std::vector<std::string>& listed);

}  // namespace qz_launcher::settings_view
