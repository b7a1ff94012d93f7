#include "launcher/account/account_view.hpp"

#include <imgui.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "launcher/account/account_browser.hpp"
#include "launcher/shell/fonts.hpp"
#include "launcher/shell/i18n.hpp"
#include "launcher/shell/theme.hpp"
#include "launcher/shell/widgets.hpp"
#include "signal/login.hpp"

namespace qz_launcher::account_view {

namespace {

void text(std::string_view source, fonts::Family family, float size, ImU32 colour) {
  wrapped_text(i18n::text(source), size, colour, family);
}

Action choose(bool register_computer) {
  Action a;
  a.kind = Action::Kind::ChooseSetup;
  a.register_computer = register_computer;
  return a;
}

}  // namespace

bool email_input_valid(std::string_view text) {
  if (text.size() > 320 || qz_base::utf8::has_control(text)) return false;
  const auto at = text.find('@');
  return at != std::string_view::npos && at != 0 && at + 1 != text.size() &&
         text.find('@', at + 1) == std::string_view::npos;
}

std::string trusted_site_url(std::string_view directory, std::string_view path) {
  const bool allowed = std::all_of(path.begin(), path.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '/';
  });
  if (path.empty() || path.front() != '/' || path.starts_with("//") || !allowed) {
    throw qz_base::Error("Invalid Quenzel website path");
  }
  return qz_signal::login::trusted_web_origin(directory) + std::string(path);
}

std::string format_expiry_utc(std::int64_t unix_ms) {
  // Division that rounds towards minus infinity, for times before 1970.
  const auto floor_div = [](std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); };
  const std::int64_t seconds = floor_div(unix_ms, 1000);
  const std::int64_t day = floor_div(seconds, 86400);
  const std::int64_t second_of_day = seconds - day * 86400;
  // Civil date from a day count (proleptic Gregorian calendar).
  const std::int64_t z = day + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UTC", y, m, d, second_of_day / 3600, second_of_day % 3600 / 60);
}

std::optional<Action> company_management_action(std::string_view directory, std::string_view view,
                                                std::string_view workspace,
                                                const std::vector<qz_signal::login::AccountTeam>& teams) {
  const auto team = std::find_if(teams.begin(), teams.end(), [&](const auto& t) {
    return t.id == workspace && (t.role == "owner" || t.role == "admin");
  });
  if (team == teams.end()) return std::nullopt;
  account_browser::ManagementPage page;
  if (view == "resources?view=computers") {
    page = account_browser::ManagementPage::Computers;
  } else if (view == "resources?view=members") {
    page = account_browser::ManagementPage::Members;
  } else {
    return std::nullopt;
  }
  if (account_browser::validate_directory(directory) || !account_browser::valid_workspace(workspace)) {
    return std::nullopt;
  }
  Action a;
  a.kind = Action::Kind::StartAccountBrowser;
  a.page = std::uint8_t(page);
  a.name = std::string(workspace);
  return a;
}

std::optional<Action> draw_setup_chooser() {
  std::optional<Action> out;
  const float width = std::min(500.0f, ImGui::GetContentRegionAvail().x);
  ImGui::BeginGroup();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  text("How will you use Quenzel?", fonts::Family::Bold, 25, theme::kText);
  ImGui::Dummy(ImVec2(0, 8));
  text("Choose where to start. You can use both features and change this choice during setup.",
       fonts::Family::Proportional, 13, theme::kSecondary);
  ImGui::Dummy(ImVec2(0, 22));
  ImGui::PushItemWidth(width);
  ui_icons::ActionButton connect(i18n::text("Connect to another computer"));
  connect.primary = true;
  connect.full_width = true;
  if (connect.ui().clicked) out = choose(false);
  text("Sign in to access your computers.", fonts::Family::Proportional, 11.5f, theme::kSecondary);
  ImGui::Dummy(ImVec2(0, 10));
  ui_icons::ActionButton company(i18n::text("회사 컴퓨터로 설정"));
  company.radius = 10;
  company.full_width = true;
  if (company.ui().clicked) out = choose(true);
  ImGui::PopItemWidth();
  text("Register this computer first. An administrator assigns employee access afterward.",
       fonts::Family::Proportional, 11.5f, theme::kSecondary);
  ImGui::Dummy(ImVec2(0, 14));
  text("You can change this later.", fonts::Family::Proportional, 11.5f, theme::kSecondary);
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  return out;
}

}  // namespace qz_launcher::account_view
