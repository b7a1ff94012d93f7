#include "launcher/remote/remote_view.hpp"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>

#include <fmt/format.h>

#include "launcher/account/account_view.hpp"
#include "launcher/settings/rows.hpp"
#include "launcher/shell/brand.hpp"
#include "launcher/shell/fonts.hpp"
#include "launcher/shell/i18n.hpp"
#include "launcher/shell/theme.hpp"
#include "launcher/settings/page.hpp"
#include "launcher/support/account_cards.hpp"

namespace qz_launcher::remote_view {

std::string connection_status_label(const ConnectionStatus& s) {
  using S = ConnectionStatus::State;
  switch (s.state) {
    case S::Online: return i18n::text("온라인");
    case S::OnlineWithViewers:
      return i18n::format_text("온라인 · {count}명 연결됨", {{"count", std::to_string(s.viewers)}});
    case S::Offline: return i18n::text("오프라인");
    case S::DesktopUnavailable: return i18n::text("데스크톱 사용 불가");
    case S::Busy: return i18n::text("사용 중");
    case S::ConnectionsFull:
      if (s.count && s.max) {
        return i18n::format_text("접속 가득 참 · {count}/{max}",
                                 {{"count", std::to_string(*s.count)}, {"max", std::to_string(*s.max)}});
      }
      return i18n::text("접속 가득 참");
    case S::UpdateRequired: return i18n::text("업데이트 필요");
    case S::ViewOnly: return i18n::text("보기 전용");
    case S::StatusUnavailable: return i18n::text("상태 확인 불가");
    case S::GuestAccessExpired: return i18n::text("게스트 접근 만료");
    case S::SavedAddress: return i18n::text("저장한 주소");
  }
  return i18n::text("상태 확인 불가");
}

std::string workspace_label(const account_effects::TeamWorkspace& w) {
  std::string label = i18n::format_text("회사 · {name}", {{"name", w.name}});
  if (w.guest) label += " · " + i18n::text("게스트");
  return label;
}

std::string guest_access_detail(std::int64_t expires_ms, std::optional<std::int64_t> now_ms) {
  if (!now_ms || expires_ms <= *now_ms) return i18n::text("게스트 접근 만료 · 제어만 가능 · 클립보드 사용 안 함");
  return i18n::format_text("게스트 접근 만료: {date} · 제어만 가능 · 클립보드 사용 안 함",
                           {{"date", account_view::format_expiry_utc(expires_ms)}});
}

std::string guest_access_detail(std::int64_t expires_ms) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  std::optional<std::int64_t> now;
  if (since.count() >= 0) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    now = std::min<std::int64_t>(ms, std::numeric_limits<std::int64_t>::max());
  }
  return guest_access_detail(expires_ms, now);
}

std::string scope_label(const std::optional<std::string>& selected,
                        const std::vector<account_effects::TeamWorkspace>& workspaces) {
  if (!selected) return i18n::text("내 공간");
  for (const auto& w : workspaces) {
    if (w.id == *selected) return workspace_label(w);
  }
  return i18n::text("회사 · 확인 중");
}

std::optional<Action> scope_pick(std::string_view value, const std::vector<account_effects::TeamWorkspace>& workspaces) {
  Action a;
  a.kind = Action::Kind::SelectRemoteScope;
  if (value == "personal") return a;
  constexpr std::string_view kTeam = "team:";
  if (!value.starts_with(kTeam)) return std::nullopt;
  const std::string_view id = value.substr(kTeam.size());
  if (std::none_of(workspaces.begin(), workspaces.end(), [&](const auto& w) { return w.id == id; })) return std::nullopt;
  a.name = std::string(id);
  return a;
}

std::optional<Action> remote_scope_switch(const std::optional<std::string>& selected,
                                          const std::vector<account_effects::TeamWorkspace>& workspaces) {
  const std::string caption = i18n::text("공간 선택");
  fonts::note_text(caption);
  ImGui::PushFont(fonts::font(fonts::Family::Proportional, 10.5f));
  ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(114, 114, 111, 255));
  ImGui::TextUnformatted(caption.c_str());
  ImGui::PopStyleColor();
  ImGui::PopFont();
  const ImVec2 a = ImGui::GetCursorScreenPos();
  const ImVec2 b(a.x + std::min(ImGui::GetContentRegionAvail().x, 240.0f), a.y + 38);
  std::vector<settings_view::SelectOption> options{{"personal", i18n::text("내 공간")}};
  for (const auto& w : workspaces) options.push_back({"team:" + w.id, workspace_label(w)});
  const std::string current = selected ? "team:" + *selected : "personal";
  const auto picked =
      settings_view::select("quenzel-space-select", a, b, current, options, scope_label(selected, workspaces));
  if (workspaces.empty() && ImGui::IsMouseHoveringRect(a, b)) {
    ImGui::SetTooltip("%s", i18n::text("같은 계정으로 회사를 만들거나 초대를 수락한 뒤 새로고침하세요.").c_str());
  }
  return picked ? scope_pick(*picked, workspaces) : std::nullopt;
}

SidebarCard sidebar_card(const SidebarAccount& in) {
  SidebarCard card;
  // The role words are shown as they stand, in every language.
  const auto joined = [](std::string_view name, std::string_view role) {
    return fmt::format("{} · {}", name, support_view::role_text(role));
  };
  bool named = true;
  if (in.profile_present && in.profile_email) {
    card.title = *in.profile_email;
  } else if (in.display_email) {
    card.title = *in.display_email;
  } else {
    named = false;
    if (in.personal_credential) {
      card.title = i18n::text("Identity not verified");
    } else if (in.company_access && in.company_label) {
      card.title = *in.company_label;
    } else if (in.company_access) {
      card.title = i18n::text("Company access");
    } else {
      card.title = i18n::text(in.hosted_directory ? "Signed out" : "Local mode");
    }
  }
  const std::string version = "v0.1.0";
  bool from_company = false;
  if (in.company_label && in.memberships.empty()) {
    card.subtitle = i18n::text("Company · Signed in");
    from_company = true;
  } else if (in.company_label) {
    card.subtitle = joined(in.memberships.front().workspace_name, in.memberships.front().role);
    from_company = true;
  } else if (in.profile_present && in.first_profile_team) {
    card.subtitle = *in.first_profile_team;
  } else if (in.profile_present) {
    card.subtitle = i18n::text("내 공간");  // "Personal space"
  } else if (in.company_access && in.memberships.empty()) {
    card.subtitle = i18n::text("Company · No active memberships");
  } else if (in.company_access) {
    card.subtitle = joined(in.memberships.front().workspace_name, in.memberships.front().role);
  } else if (in.display_email) {
    card.subtitle = in.refresh_error         ? i18n::text("Account refresh failed")
                    : in.profile_refreshing  ? i18n::text("Checking account…")
                    : in.personal_credential ? i18n::text("Account details unavailable")
                                             : version;
  } else {
    card.subtitle = in.profile_refreshing    ? i18n::text("Verifying account…")
                    : in.personal_credential ? i18n::text("Account details unavailable")
                                             : version;
  }
  card.account_name = named || from_company;
  card.green = in.company_access || in.personal_credential;
  if (named) {
    card.tooltip = card.title + "\n" + card.subtitle;
  } else if (from_company && in.company_access && !in.personal_credential) {
    card.tooltip = *in.company_label + "\n" + card.subtitle;
  } else {
    card.tooltip = card.subtitle;
  }
  using C = SidebarCard::Click;
  if (in.company_access) {
    card.button_tooltip = i18n::text("Sign out");
    card.click = C::SignOut;
  } else if (in.personal_credential) {
    card.button_tooltip = i18n::text("Sign out");
    card.click = in.sign_in_running ? C::Nothing : C::SignOut;
  } else if (in.sign_in_running) {
    card.button_tooltip = i18n::text("Sign-in is in progress");
  } else if (in.hosted_directory) {
    card.button_tooltip = i18n::text("Sign in");
    card.click = C::SignIn;
  } else {
    card.button_tooltip = i18n::text("Local connections do not need an account");
  }
  return card;
}

namespace {

using material::Colour;
using material::rgb;

constexpr Colour kSidebarBackground = rgb(250, 250, 249);
constexpr Colour kDivider = rgb(232, 232, 229);
constexpr Colour kSelectedTab = rgb(240, 236, 250);
constexpr Colour kSelectedInk = rgb(109, 76, 214);
constexpr Colour kHoveredTab = rgb(237, 240, 255);
constexpr Colour kInk = rgb(114, 114, 111);
constexpr Colour kTitleInk = rgb(23, 23, 23);
constexpr Colour kAvatar = rgb(237, 240, 255);
constexpr Colour kAvatarLetter = rgb(56, 89, 249);
constexpr Colour kGreen = rgb(2, 105, 62);
constexpr Colour kWhite = rgb(255, 255, 255);

ImU32 col(Colour c) { return IM_COL32(c.r, c.g, c.b, c.a); }

struct TabEntry {
  Tab tab;
  const char* label;
};
constexpr TabEntry kTabs[] = {
    {Tab::RemoteConnection, "원격 연결"}, {Tab::Computers, "컴퓨터"}, {Tab::Account, "계정"},
    {Tab::Security, "보안"},             {Tab::Settings, "설정"},
};

// Physical pixels per point of the frame being drawn.
float frame_scale() {
  const float s = ImGui::GetIO().DisplayFramebufferScale.x;
  return s > 0 ? s : 1.0f;
}

float snap(float v, float ppp) { return std::round(v * ppp) / ppp; }

// A filled circle as the kit's rounded box, its bounds on whole physical pixels.
void paint_disc(ImDrawList* draw, float ppp, ImVec2 centre, float diameter, Colour fill) {
  const float r = diameter / 2;
  const ImVec2 a(snap(centre.x - r, ppp), snap(centre.y - r, ppp));
  const ImVec2 b(snap(centre.x + r, ppp), snap(centre.y + r, ppp));
  material::paint(draw, material::rounded_box_shape(ppp, a, b, fill, fill, kSidebarBackground, r, 0));
}

// Text left-aligned at x and vertically centred on y.
void text_at(ImDrawList* draw, fonts::Family family, float size, float x, float y, Colour colour, const std::string& s) {
  fonts::note_text(s);
  ImFont* face = fonts::font(family, size);
  const float h = face->CalcTextSizeA(size, FLT_MAX, 0, s.c_str()).y;
  draw->AddText(face, size, ImVec2(x, y - h / 2), col(colour), s.c_str());
}

// The avatar's letter: the title's first character, upper-cased when it is ASCII; "Z" for none.
std::string avatar_letter(const std::string& title) {
  if (title.empty()) return "Z";
  const auto lead = std::uint8_t(title[0]);
  const std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  std::string letter = title.substr(0, std::min(len, title.size()));
  if (letter.size() == 1) letter[0] = char(std::toupper(lead));
  return letter;
}

void draw_tabs(Tab& tab, float left, float y, bool compact, float ppp, SidebarLayout* layout) {
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const auto painter = material::Painter::of(draw, ppp);
  for (const auto& entry : kTabs) {
    const ImVec2 a(left + 12, y), b(left + 12 + 184, y + 38);
    ImGui::PushID(int(entry.tab));
    ImGui::SetCursorScreenPos(a);
    const bool clicked = ImGui::InvisibleButton("##tab", ImVec2(184, 38));
    const bool hovered = ImGui::IsItemHovered();
    ImGui::PopID();
    const bool selected = tab == entry.tab;
    if (selected || hovered) {
      if (auto shape = material::flat_shape(painter, a, b, selected ? kSelectedTab : kHoveredTab, std::nullopt,
                                            kSidebarBackground, 6)) {
        shape->paint(draw);
      }
    }
    const Colour ink = selected ? kSelectedInk : kInk;
    const float mid = y + 19;
    paint_tab_icon(entry.tab, draw, col(ink), a.x + 20, mid);
    text_at(draw, fonts::Family::Semibold, 14, a.x + 39, mid, ink, i18n::text(entry.label));
    if (clicked) tab = entry.tab;
    if (layout) {
      layout->tab_min[std::size_t(entry.tab)] = a;
      layout->tab_max[std::size_t(entry.tab)] = b;
    }
    y += 38 + (compact ? 3 : 5);
  }
}

SidebarOutcome draw_account_card(Tab& tab, const SidebarCard& card, ImVec2 wmin, ImVec2 wmax, bool compact, float ppp,
                                 SidebarLayout* layout) {
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const float height = compact ? 74 : 88;
  const float left = wmin.x, right = wmax.x, bottom = wmax.y, top = bottom - height, mid = top + height / 2;
  draw->AddLine(ImVec2(left, std::round(top) + 0.5f), ImVec2(right, std::round(top) + 0.5f), col(kDivider), 1);
  paint_disc(draw, ppp, ImVec2(left + 30, mid), 36, kAvatar);
  const std::string letter = avatar_letter(card.title);
  fonts::note_text(letter);
  ImFont* face = fonts::font(fonts::Family::Proportional, 15);
  const ImVec2 ls = face->CalcTextSizeA(15, FLT_MAX, 0, letter.c_str());
  draw->AddText(face, 15, ImVec2(left + 30 - ls.x / 2, mid - ls.y / 2), col(kAvatarLetter), letter.c_str());
  paint_disc(draw, ppp, ImVec2(left + 43, mid + 13), 10, card.green ? kGreen : kInk);

  SidebarOutcome outcome = SidebarOutcome::None;
  const ImVec2 text_min(left + 50, top + 8), text_max(right - 39, bottom - 8);
  ImGui::SetCursorScreenPos(text_min);
  if (ImGui::InvisibleButton("##account-card", ImVec2(std::max(1.0f, text_max.x - text_min.x),
                                                       std::max(1.0f, text_max.y - text_min.y)))) {
    tab = Tab::Account;
    outcome = SidebarOutcome::ShowAccount;
  }
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", i18n::text(card.tooltip).c_str());
  draw->PushClipRect(text_min, text_max, true);
  text_at(draw, fonts::Family::Proportional, card.account_name ? 11.5f : 14, left + 56, mid - 8, kTitleInk, card.title);
  text_at(draw, fonts::Family::Proportional, 12, left + 56, mid + 10, kInk, card.subtitle);
  draw->PopClipRect();

  const ImVec2 c(right - 23, mid);
  ImGui::SetCursorScreenPos(ImVec2(c.x - 15, c.y - 19));
  const bool clicked = ImGui::InvisibleButton("##account-button", ImVec2(30, 38));
  const bool hot = ImGui::IsItemHovered();
  if (hot) {
    draw->AddRectFilled(ImVec2(c.x - 15, c.y - 19), ImVec2(c.x + 15, c.y + 19), col(kWhite), 8);
    ImGui::SetTooltip("%s", card.button_tooltip.c_str());
  }
  const ImU32 ink = col(hot ? kTitleInk : kInk);
  const auto at = [&](float dx, float dy) { return ImVec2(c.x + dx, c.y + dy); };
  const ImVec2 bracket[] = {at(1, -6), at(-5, -6), at(-5, 6), at(1, 6)};
  draw->AddPolyline(bracket, 4, ink, 0, 1.5f);
  draw->AddLine(at(-1, 0), at(7, 0), ink, 1.5f);
  draw->AddLine(at(7, 0), at(3.5f, -3.5f), ink, 1.5f);
  draw->AddLine(at(7, 0), at(3.5f, 3.5f), ink, 1.5f);
  if (clicked) {
    if (card.click == SidebarCard::Click::SignOut) outcome = SidebarOutcome::SignOut;
    if (card.click == SidebarCard::Click::SignIn) outcome = SidebarOutcome::SignIn;
  }
  if (layout) {
    layout->text_min = text_min;
    layout->text_max = text_max;
    layout->button_centre = c;
  }
  return outcome;
}

}  // namespace

SidebarOutcome draw_sidebar(Tab& tab, const SidebarAccount& account, float ppp, SidebarLayout* layout) {
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 wmin = ImGui::GetWindowPos();
  const ImVec2 wmax(wmin.x + ImGui::GetWindowSize().x, wmin.y + ImGui::GetWindowSize().y);
  const bool compact = wmax.y - wmin.y < kCompactSidebarHeight;
  draw->AddRectFilled(wmin, wmax, col(kSidebarBackground));
  const float edge = std::round(wmax.x) - 0.5f;
  draw->AddLine(ImVec2(edge, wmin.y), ImVec2(edge, wmax.y), col(kDivider), 1);
  float y = wmin.y + (compact ? 42 : 70);
  brand::paint_logo(draw, ImVec2(wmin.x + 22, y), ImVec2(wmin.x + 22 + 156, y + 35), ppp);
  y += 35 + (compact ? 24 : 38);
  draw_tabs(tab, wmin.x, y, compact, ppp, layout);
  const SidebarCard card = sidebar_card(account);
  const SidebarOutcome outcome = draw_account_card(tab, card, wmin, wmax, compact, ppp, layout);
  if (layout) {
    layout->compact = compact;
    layout->card = card;
  }
  return outcome;
}

std::vector<qz_stream::launcher::Row> team_rows_for_refresh(const std::string& workspace,
                                                            const std::vector<account_effects::TeamHost>& hosts,
                                                            bool refreshing, std::int64_t now_ms) {
  auto rows = qz_stream::launcher::team_rows(workspace, hosts, now_ms);
  if (!refreshing) return rows;
  for (auto& row : rows) {
    row.dial.reset();
    row.online = false;
    row.status = ConnectionStatus{ConnectionStatus::State::StatusUnavailable};
  }
  return rows;
}

std::vector<qz_stream::launcher::Row> team_rows_for_refresh(const std::string& workspace,
                                                            const std::vector<account_effects::TeamHost>& hosts,
                                                            bool refreshing) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return team_rows_for_refresh(workspace, hosts, refreshing, ms < 0 ? 0 : std::int64_t(ms));
}

void paint_chain_link(ImDrawList* draw, material::Colour colour, ImVec2 c) {
  if (colour.a == 0) return;
  const ImU32 ink = col(colour);
  constexpr float k = 0.7071f;
  const ImVec2 u(k, -k), v(k, k);
  const auto at = [&](float a, float b) { return ImVec2(c.x + a * u.x + b * v.x, c.y + a * u.y + b * v.y); };
  // Each link: from its open end round the half circle of radius 4 to its other open end.
  const auto link = [&](float side) {
    ImVec2 points[27];
    points[0] = at(-2 * side, 4 * side);
    for (int i = 0; i <= 24; ++i) {
      const float phi = float(i) * 7.5f * std::numbers::pi_v<float> / 180.0f;
      points[1 + i] = at(side * (-8 - 4 * std::sin(phi)), side * 4 * std::cos(phi));
    }
    points[26] = at(-2 * side, -4 * side);
    draw->AddPolyline(points, 27, ink, 0, 1.8f);
  };
  link(1);
  link(-1);
  for (const float a : {-2.0f, 2.0f}) {
    for (const float b : {-4.0f, 4.0f}) draw->AddCircleFilled(at(a, b), 0.9f, ink, 8);
  }
  draw->AddLine(at(-4, 0), at(4, 0), ink, 1.8f);
}

ui_icons::Response address_field(std::string& address, float width, bool& submit) {
  auto r = text_field("##direct-address", address, "Hostname or IP address", width);
  if (r.submitted) submit = true;
  return r;
}

ui_icons::Response connect_button(float width, bool& submit) {
  const ImVec2 a = ImGui::GetCursorScreenPos(), b(a.x + width, a.y + 38);
  const bool pressed = ImGui::InvisibleButton("##direct-connect", ImVec2(std::max(1.0f, width), 38));
  ui_icons::Response r;
  r.min = a;
  r.max = b;
  r.hovered = ImGui::IsItemHovered();
  r.clicked = pressed && !ui_disabled();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  if (auto shape = material::flat_shape(material::Painter::of(draw, frame_scale()), a, b, kGreen, std::nullopt, kWhite, 8)) {
    shape->paint(draw);
  }
  const std::string label = i18n::text("연결");  // "Connect"
  fonts::note_text(label);
  ImFont* face = fonts::font(fonts::Family::Semibold, 14);
  const ImVec2 size = face->CalcTextSizeA(14, FLT_MAX, 0, label.c_str());
  draw->AddText(face, 14, ImVec2((a.x + b.x - size.x) / 2, (a.y + b.y - size.y) / 2), col(kWhite), label.c_str());
  if (r.clicked) submit = true;
  return r;
}

void port_row(std::string& port, float port_width, float button_width, bool& submit) {
  const ImVec2 a = ImGui::GetCursorScreenPos();
  (void)text_field("##direct-port", port, "Port", port_width);
  ImGui::SetCursorScreenPos(ImVec2(a.x + port_width + ImGui::GetStyle().ItemSpacing.x, a.y));
  (void)connect_button(button_width, submit);
}

}  // namespace qz_launcher::remote_view
