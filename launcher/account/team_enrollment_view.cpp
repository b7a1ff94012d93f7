#include "launcher/account/team_enrollment_view.hpp"

#include <imgui.h>

#include <algorithm>

#include "base/utf8.hpp"
#include "launcher/enrollment/address.hpp"
#include "launcher/shell/fonts.hpp"
#include "launcher/shell/i18n.hpp"
#include "launcher/shell/kit_context.hpp"
#include "launcher/shell/theme.hpp"
#include "launcher/shell/widgets.hpp"
#include "launcher/support/reference_card.hpp"

namespace qz_launcher::account_view {

namespace {

namespace en = enrollment;

void say(std::string_view key, float size = 12.5f, ImU32 colour = theme::kSecondary,
         fonts::Family family = fonts::Family::Proportional) {
  wrapped_text(i18n::text(key), size, colour, family);
}

void cut(std::string& input, std::size_t limit) {
  if (input.size() > limit) input = std::string(qz_base::utf8::truncate(input, limit));
}

// A field of the form; its centre is kept for the window runs that type into it.
bool field(const char* id, std::string_view caption, std::string& text, std::string_view hint, std::size_t limit,
           float width) {
  field_label(i18n::text(caption));
  const auto r = text_field(id, text, hint, width);
  kit::current().button_centres[id] = ImVec2((r.min.x + r.max.x) / 2, (r.min.y + r.max.y) / 2);
  cut(text, limit);
  ImGui::Dummy(ImVec2(0, 4));
  return r.submitted;
}

void body(en::TeamEnrollment& state, const std::variant<std::string, en::Refusal>& authority,
          std::optional<Action>& out) {
  say("Company employees confirm this device from their work e-mail. The company's computers then appear under Computers.");
  ImGui::Dummy(ImVec2(0, 8));
  field_label(i18n::text("ENROLLMENT ADDRESS"));
  const auto* address = std::get_if<std::string>(&authority);
  if (address) {
    // Data, never translated: the person checks that this is their company's service.
    wrapped_text(*address, 12, theme::kText, fonts::Family::Monospace);
  } else {
    wrapped_text(i18n::text(std::get<en::Refusal>(authority).text), 12, theme::kError);
  }
  ImGui::Dummy(ImVec2(0, 8));
  const bool idle = state.state == en::Idle;
  const float width = std::min(ImGui::GetContentRegionAvail().x, 430.0f);
  ImGui::BeginDisabled(!idle);
  bool submitted = field("team-enroll-email", "WORK E-MAIL", state.email, "name@company.com", kTeamEmailBytes, width);
  submitted |= field("team-enroll-device", "DEVICE NAME", state.device_name, "Office laptop", kTeamDeviceNameBytes, width);
  ImGui::EndDisabled();
  ImGui::Dummy(ImVec2(0, 4));
  if (idle) {
    ImGui::BeginDisabled(!address);
    const bool clicked = primary_button("Send confirmation link", width).clicked;
    ImGui::EndDisabled();
    if (address && (clicked || submitted)) {
      Action a(Action::Kind::StartTeamEnrollment);
      a.url = *address;
      a.name = state.email;
      a.dial = state.device_name;
      out = std::move(a);
    }
  } else {
    if (auto progress = team_enrollment_progress(state)) say(*progress, 12.5f, theme::kText);
    if (state.state == en::LinkSent) {
      say("Open the link in that e-mail, on any device. This page finishes by itself once it is confirmed.", 12);
    }
    // Once the cancel was asked for, the attempt only ends.
    if (state.state == en::Sending || state.state == en::LinkSent) {
      if (ui_icons::ActionButton(i18n::text("취소")).ui().clicked) out = Action(Action::Kind::CancelTeamEnrollment);
    }
  }
  if (idle && state.message) {
    ImGui::Dummy(ImVec2(0, 6));
    wrapped_text(i18n::text(*state.message), 12.5f, theme::kWarning);
    if (state.already_enrolled &&
        ui_icons::ActionButton(i18n::text("Reload company access")).ui().clicked) {
      out = Action(Action::Kind::RefreshAccount);
    }
  }
}

}  // namespace

bool team_enrollment_form_shown(bool directory_configured, bool company_credential, const en::TeamEnrollment& state) {
  if (state.state != en::Idle) return true;
  return directory_configured && !company_credential;
}

std::optional<std::string> team_enrollment_progress(const en::TeamEnrollment& state) {
  switch (state.state) {
    case en::Sending: return "Sending the confirmation link…";
    case en::LinkSent: return state.message.value_or("Confirmation link sent.");
    case en::Cancelling: return "Cancelling…";
    case en::Finishing: return "The company already approved this device. Finishing…";
    default: return std::nullopt;
  }
}

std::optional<Action> draw_team_enrollment(en::TeamEnrollment& state, const std::optional<std::string>& directory) {
  std::optional<Action> out;
  const auto authority = en::team_enrollment_authority(directory);
  support_view::support_reference_card(i18n::text("Connect this device to a company"), support_view::kBlueAccent,
                                       nullptr, [&] { body(state, authority, out); });
  return out;
}

}  // namespace qz_launcher::account_view
