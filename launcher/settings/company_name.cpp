/*
 * Decides which name a company registration uses and supports the card around it.
 * company_host_registration_name first refuses while the Computer Name is in an unsettled state,
 * then takes the saved value through resolved_company_computer_name, which checks it against the
 * catalogue's own rule. The other two functions are independent: one words the time left, the
 * other keeps the workspace choice valid.
 */
#include "launcher/settings/company_name.hpp"

#include <algorithm>
#include <limits>

#include "launcher/shell/i18n.hpp"

namespace qz_launcher::settings_view {

namespace {

const qz_stream::settings::SettingField& computer_name_field() {
  for (const auto& f : qz_stream::settings::host_fields()) {
    if (f.key == "name") return f;
  }
  // The catalogue always holds it.
  return qz_stream::settings::host_fields().front();
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  // `b` must not be negative, or the subtraction itself would overflow.
  if (a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

}  // namespace

std::optional<std::string> resolved_company_computer_name(const qz_stream::settings::Conf& host_conf,
                                                          std::string_view fallback) {
  const auto& field = computer_name_field();
  std::string name = qz_stream::settings::read(host_conf, field);
  if (name.empty()) name = fallback;
  if (name.empty()) return std::nullopt;
  // The fallback passes through the same check as a saved name, so an invalid one yields none too.
  if (qz_stream::settings::validate_edit(host_conf, field, name)) return std::nullopt;
  return name;
}

std::variant<std::string, RegistrationRefused> company_host_registration_name(const SettingsState& state,
                                                                              std::string_view fallback) {
  const FieldKey key{"name", SettingsTarget::Host};
  // The saved name is used only after a load error, an unsaved draft and a field error have been
  // ruled out, in that order.
  if (state.load_errors.count(SettingsTarget::Host)) {
    return RegistrationRefused{"Computer Name could not be loaded. Fix the Host settings error first."};
  }
  if (state.drafts.count(key)) return RegistrationRefused{"Save Computer Name before registering this computer."};
  if (state.field_errors.count(key)) {
    return RegistrationRefused{"Fix the Computer Name error before registering this computer."};
  }
  auto name = resolved_company_computer_name(state.host, fallback);
  if (!name) return RegistrationRefused{"Enter a valid Computer Name before registering this computer."};
  return *name;
}

std::string company_request_expiry_label(std::int64_t expires_ms, std::int64_t now_ms) {
  if (now_ms >= expires_ms) return i18n::text("The registration request has expired. Cancel and request again.");
  // expires - now, saturating: both are signed and may be far apart.
  std::int64_t remaining = 0;
  // Expiry is later than now at this point, so an overflow can only be upward and the maximum
  // stands in for it.
  if (__builtin_sub_overflow(expires_ms, now_ms, &remaining)) remaining = std::numeric_limits<std::int64_t>::max();
  // Rounds up to whole minutes: 1 ms gives 1 and 60001 ms gives 2, so a live request never shows
  // 0.
  const std::int64_t minutes = saturating_add(remaining, 59999) / 60000;
  const std::string count = std::to_string(minutes);
  if (minutes == 1) return i18n::format_text("Approval window: about {minutes} minute remaining.", {{"minutes", count}});
  return i18n::format_text("Approval window: about {minutes} minutes remaining.", {{"minutes", count}});
}

void reconcile_company_workspace(std::optional<std::string>& selected, const std::vector<std::string>& listed) {
  // A single workspace is selected even over another choice. With several, an unset choice stays
  // unset; an empty list clears it.
  if (listed.size() == 1) {
    selected = listed.front();
  } else if (selected && std::find(listed.begin(), listed.end(), *selected) == listed.end()) {
    selected.reset();
  }
}

}  // namespace qz_launcher::settings_view
