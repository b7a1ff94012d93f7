#include "launcher/remote/computers_view.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "launcher/remote/remote_view.hpp"
#include "launcher/shell/computer_icon.hpp"
#include "launcher/shell/fonts.hpp"
#include "launcher/shell/i18n.hpp"
#include "launcher/shell/kit_context.hpp"
#include "launcher/shell/theme.hpp"
#include "launcher/shell/widgets.hpp"

namespace qz_launcher::computers_view {

namespace {

using qz_stream::launcher::OperatingSystem;
using State_ = remote_view::ConnectionStatus::State;
using theme::rgb;

constexpr ImU32 kText = rgb(0x171717);
constexpr ImU32 kSecondary = rgb(0x72726F);
constexpr ImU32 kBody = rgb(0x555553);
constexpr ImU32 kGreen = rgb(0x02693E);
constexpr ImU32 kBlue = rgb(0x3859F9);
constexpr ImU32 kTint = rgb(0xEDF0FF);
constexpr ImU32 kOutline = rgb(0xE8E8E5);
constexpr ImU32 kStrip = rgb(0xF7F7F6);
constexpr ImU32 kNotice = rgb(0x85580D);

struct SectionLook {
  const char* personal;
  const char* company;
  ImU32 dot;
};
constexpr SectionLook kSections[] = {
    {"Recent connections", "Recent connections", rgb(0x3859F9)},
    {"My computers", "Assigned computers", rgb(0x02693E)},
    {"Saved addresses", "Saved addresses", rgb(0x6D4CD6)},
    {"Offline", "Offline", rgb(0x72726F)},
};

std::string_view trim(std::string_view s) {
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

float ppp() {
  const float s = ImGui::GetIO().DisplayFramebufferScale.x;
  return s > 0 ? s : 1.0f;
}

material::Colour colour_of(ImU32 c) {
  return material::rgb(std::uint8_t(c & 0xFF), std::uint8_t((c >> 8) & 0xFF), std::uint8_t((c >> 16) & 0xFF));
}

void surface(ImVec2 min, ImVec2 max, float radius) {
  ImDrawList* draw = ImGui::GetWindowDrawList();
  if (auto shape = material::flat_shape(material::Painter::of(draw, ppp()), min, max, material::kWhite,
                                        material::Stroke{1, material::rgb(232, 232, 229)}, material::kWhite, radius)) {
    shape->paint(draw);
  }
}

ImFont* semibold(float size) { return fonts::font(fonts::Family::Semibold, size); }
ImFont* regular(float size) { return fonts::font(fonts::Family::Proportional, size); }

// One line at (x, centre y), left-aligned.
void text_at(ImDrawList* draw, ImFont* font, float size, float x, float mid, ImU32 colour, const std::string& text) {
  fonts::note_text(text);
  const float h = font->CalcTextSizeA(size, FLT_MAX, 0, text.c_str()).y;
  draw->AddText(font, size, ImVec2(std::round(x), std::round(mid - h / 2)), colour, text.c_str());
}


computer_icon::ComputerKind kind_of(OperatingSystem os) {
  switch (os) {
    case OperatingSystem::MacOs: return computer_icon::ComputerKind::MacOs;
    case OperatingSystem::Linux: return computer_icon::ComputerKind::Linux;
    case OperatingSystem::Windows: return computer_icon::ComputerKind::Windows;
    case OperatingSystem::Unknown: break;
  }
  return computer_icon::ComputerKind::Unknown;
}

void icon(const Row& row, float x, float y, float size) {
  computer_icon::paint(ImGui::GetWindowDrawList(), ppp(), colour_of(row.online ? kBlue : kSecondary), kind_of(row.os),
                       x, y, size);
}

// The launcher's primary button: fixed width, 38 high, radius 10; disabled it does not react.
bool primary_button(const char* key, float width, bool enabled) {
  const std::string text = i18n::text(key);
  fonts::note_text(text);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 10);
  ImGui::PushStyleColor(ImGuiCol_Button, enabled ? kBlue : rgb(0xEFEFED));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, enabled ? rgb(0x2647E6) : rgb(0xEFEFED));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, enabled ? rgb(0x2647E6) : rgb(0xEFEFED));
  ImGui::PushStyleColor(ImGuiCol_Text, enabled ? rgb(0xFFFFFF) : kSecondary);
  if (!enabled) ImGui::BeginDisabled();
  const bool clicked = ImGui::Button((text + "##" + key).c_str(), ImVec2(width, 38));
  if (!enabled) ImGui::EndDisabled();
  ImGui::PopStyleColor(4);
  ImGui::PopStyleVar();
  return clicked && enabled;
}

bool plain_button(const char* key) {
  const std::string text = i18n::text(key);
  fonts::note_text(text);
  return ImGui::Button((text + "##" + key).c_str(), ImVec2(0, 38));
}

void request_launch(const Row& row, Outcome& out) {
  if (row.dial) out.launch = std::pair(row.name, *row.dial);
}

std::string source_label(const Row& row, Source source, const std::optional<std::string>& workspace_name) {
  if (source == Source::Company) return workspace_name ? *workspace_name : i18n::text("회사 컴퓨터");
  return i18n::text(row.status.state == State_::SavedAddress ? "Saved addresses" : "My computers");
}

}  // namespace

PageWidth page_width(float available) {
  const float w = std::max(available - 32, 220.0f);
  return {w, w < 580 ? Layout::Narrow : w < 860 ? Layout::Medium : Layout::Wide};
}

void start_frame(State& state, const Scope& scope, const std::vector<Row>& rows) {
  if (!state.initialised) {
    state.sections = {true, true, true, true};
    state.initialised = true;
  }
  if (!state.remembered || *state.remembered != scope) {
    state.remembered = scope;
    state.selected_id.reset();
    state.add_address = false;
    state.filter = 0;
  }
  if (state.selected_id &&
      std::none_of(rows.begin(), rows.end(), [&](const Row& r) { return r.id == *state.selected_id; })) {
    state.selected_id.reset();
  }
  if (!state.add_address && !state.selected_id && !rows.empty()) {
    const auto online = std::find_if(rows.begin(), rows.end(), [](const Row& r) { return r.online; });
    state.selected_id = (online != rows.end() ? *online : rows.front()).id;
  }
}

int section_of(const Row& row) {
  if (row.status.state == State_::SavedAddress) return 2;
  if (!row.online) return 3;
  if (trim(row.last_used).empty()) return 1;
  return 0;
}

std::string list_query(std::string_view search) { return lower(trim(search)); }

bool listed(const Row& row, const std::string& query, std::uint8_t filter) {
  if (filter == 1 && !row.online) return false;
  if (filter == 2 && row.online) return false;
  if (query.empty()) return true;
  for (const std::string* field : {&row.name, &row.address, &row.detail, &row.last_used}) {
    if (lower(*field).find(query) != std::string::npos) return true;
  }
  return false;
}

std::vector<Section> list_sections(const State& state, const std::vector<Row>& rows, bool company) {
  const std::string query = list_query(state.search);
  std::vector<Section> out;
  for (int i = 0; i < 4; ++i) {
    if (company && i == 2) continue;
    Section s;
    s.index = i;
    for (const auto& row : rows) {
      if (section_of(row) == i && listed(row, query, state.filter)) s.rows.push_back(&row);
    }
    if (s.rows.empty() && (!query.empty() || state.filter != 0)) continue;
    s.open = state.sections[std::size_t(i)] || !query.empty();
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<std::string> add_address_request(std::string_view host_text, std::string_view port_text) {
  const std::string_view host = trim(host_text);
  if (host.empty()) return std::nullopt;
  if (host.find(':') != std::string_view::npos) return std::string(host);
  const std::string_view port = trim(port_text);
  if (!port.empty()) return fmt::format("{}:{}", host, port);
  return std::string(host);
}

std::string display_address(const Row& row) {
  if (row.address.empty()) return "\u2014";
  if (row.id.starts_with("team:") && row.address.size() == 12 &&
      std::all_of(row.address.begin(), row.address.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const std::string& a = row.address;
    return fmt::format("{} {} {} {}", a.substr(0, 3), a.substr(3, 3), a.substr(6, 3), a.substr(9, 3));
  }
  return row.address;
}

bool saved_address_row(const Row& row) { return row.id.starts_with("saved:") && !row.hosted; }

std::string os_name(OperatingSystem os) {
  switch (os) {
    case OperatingSystem::MacOs: return "macOS";
    case OperatingSystem::Linux: return "Linux";
    case OperatingSystem::Windows: return "Windows";
    case OperatingSystem::Unknown: break;
  }
  return i18n::text("알 수 없음");
}

bool managed_on_website(const Row& row) { return row.id.starts_with("registered:"); }

IdentityLine identity_line(const Row& row) {
  // The kinds of dial: a name the directory resolves, an address with its pinned certificate, a
  // company host, or nothing pinned yet (no dial, or an address whose certificate was never seen).
  enum Kind { Named, Pinned, Company, Unpinned };
  // A company host is vouched for by the company whether or not it can be joined now.
  Kind kind = row.id.starts_with("team:") ? Company : Unpinned;
  if (row.dial) {
    if (std::holds_alternative<Dial::Named>(row.dial->target)) kind = Named;
    if (std::holds_alternative<Dial::Team>(row.dial->target)) kind = Company;
    if (const auto* a = std::get_if<Dial::Address>(&row.dial->target); a && !a->fingerprint.empty()) kind = Pinned;
  } else if (!row.directory_host.empty()) {
    // A saved name the directory does not announce now is still resolved by it when it is.
    kind = Named;
  }
  if (managed_on_website(row)) {
    return {i18n::text(kind == Unpinned ? "Host registration is managed on the website"
                                        : "Directory identity is checked when connected"),
            11.5f, kBody};
  }
  switch (kind) {
    case Named: {
      const auto& host = row.dial ? std::get<Dial::Named>(row.dial->target).host : row.directory_host;
      return {i18n::format_text("directory resolves “{host}”", {{"host", host}}), 11.5f, kBody};
    }
    case Pinned: return {std::get<Dial::Address>(row.dial->target).fingerprint, 10.5f, kBody, true};
    case Company: return {i18n::text("Company identity is resolved when connected"), 11.5f, kBody};
    case Unpinned: break;
  }
  return {i18n::text("No pinned certificate — never connected"), 11.5f, kSecondary};
}

std::string summary_line(const Row& row, Source source, const std::optional<std::string>& workspace_name) {
  std::string line = source_label(row, source, workspace_name);
  if (row.os != OperatingSystem::Unknown) line += " · " + os_name(row.os);
  if (!row.address.empty()) line += " · " + row.address;
  if (!row.last_used.empty()) {
    // Only the template's own placeholder is filled: a "{last}" inside the text stays as it is.
    std::string part = i18n::text(" · 최근 연결 {last}");
    const auto at = part.find("{last}");
    if (at != std::string::npos) part.replace(at, 6, row.last_used);
    line += part;
  }
  if (row.access_expiry) line += " · " + remote_view::guest_access_detail(*row.access_expiry);
  return line;
}

void toolbar_command_buttons(State& state, Outcome& outcome, bool offer_add) {
  if (ui_icons::refresh_button("Refresh").clicked) outcome.refresh = true;
  if (offer_add) {
    ImGui::SameLine();
    const auto add = ui_icons::ActionButton("+ Add").ui();
    state.targets.add = ImVec2((add.min.x + add.max.x) / 2, (add.min.y + add.max.y) / 2);
    if (add.clicked) state.add_address = true;
  }
}

namespace {

void column_header(ImDrawList* draw, ImVec2 at, float s, bool company) {
  const float h = 29, right = at.x + s, mid = at.y + h / 2;
  draw->AddLine(ImVec2(at.x, at.y + h - 0.5f), ImVec2(right, at.y + h - 0.5f), kOutline);
  const struct {
    float x;
    const char* key;
  } labels[] = {{at.x + 22, "Name"},
                {at.x + std::max(0.61f * s, 180.0f), company ? "Public ID" : "Connection address"},
                {at.x + std::max(0.82f * s, 250.0f), "Status"}};
  for (const auto& l : labels) {
    if (l.x < right - 28) text_at(draw, semibold(11.5f), 11.5f, l.x, mid, kSecondary, i18n::text(l.key));
  }
  ImGui::Dummy(ImVec2(s, h));
}

void section_header(State& state, const Section& section, bool company, bool querying, float s) {
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::PushID(section.index);
  const bool clicked = ImGui::InvisibleButton("section", ImVec2(s, 30));
  const bool hovered = ImGui::IsItemHovered();
  ImGui::PopID();
  draw->AddRectFilled(at, ImVec2(at.x + s, at.y + 30), hovered ? kTint : kStrip);
  const float mid = at.y + 15;
  // The chevron drawn as two strokes: down when open, right when closed.
  const float cx = at.x + 18;
  if (section.open) {
    draw->AddPolyline(std::array{ImVec2(cx - 4, mid - 2), ImVec2(cx, mid + 2), ImVec2(cx + 4, mid - 2)}.data(), 3,
                      kSecondary, 0, 1.6f);
  } else {
    draw->AddPolyline(std::array{ImVec2(cx - 2, mid - 4), ImVec2(cx + 2, mid), ImVec2(cx - 2, mid + 4)}.data(), 3,
                      kSecondary, 0, 1.6f);
  }
  const auto& look = kSections[std::size_t(section.index)];
  draw->AddCircleFilled(ImVec2(at.x + 38, mid), 4, look.dot);
  const std::string title = fmt::format("{}  {}", i18n::text(company ? look.company : look.personal), section.rows.size());
  text_at(draw, semibold(12.5f), 12.5f, at.x + 51, mid, kBody, title);
  if (clicked && !querying) state.sections[std::size_t(section.index)] = !section.open;
}

void list_row(State& state, const Row& row, float s, Outcome& outcome) {
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::PushID(row.id.c_str());
  const bool clicked = ImGui::InvisibleButton("row", ImVec2(s, 42));
  const bool hovered = ImGui::IsItemHovered();
  const bool double_clicked = hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left);
  ImGui::PopID();
  state.drawn_rows.emplace_back(row.id, ImVec2(at.x + s / 2, at.y + 21));
  const bool selected = state.selected_id == row.id && !state.add_address;
  const float x0 = at.x, r = at.x + s, m = at.y + 21;
  if (selected || hovered) draw->AddRectFilled(at, ImVec2(r, at.y + 42), kTint);
  draw->AddLine(ImVec2(x0, at.y + 41.5f), ImVec2(r, at.y + 41.5f), kOutline);
  icon(row, x0 + 37, m, 26);
  const float c2 = x0 + std::max(0.61f * s, 180.0f), c3 = x0 + std::max(0.82f * s, 250.0f);
  text_at(draw, semibold(12.8f), 12.8f, x0 + 64, m, kText,
          elide(semibold(12.8f), 12.8f, row.name, std::max(c2 - (x0 + 64) - 12, 60.0f)));
  if (c2 < r - 100) {
    text_at(draw, semibold(11.8f), 11.8f, c2, m, kSecondary,
            elide(semibold(11.8f), 11.8f, display_address(row), std::max(c3 - c2 - 14, 40.0f)));
  }
  const std::string status = remote_view::connection_status_label(row.status);
  if (c3 < r - 35) {
    const ImU32 ink = row.online ? kGreen : kSecondary;
    draw->AddCircleFilled(ImVec2(c3 + 4, m), 3, ink);
    text_at(draw, semibold(11.5f), 11.5f, c3 + 12, m, ink,
            elide(semibold(11.5f), 11.5f, status, std::max(r - c3 - 16, 28.0f)));
  }
  if (hovered) ImGui::SetTooltip("%s", fmt::format("{}\n{}\n{}", row.name, status, row.address).c_str());
  if (clicked || double_clicked) {
    state.selected_id = row.id;
    state.add_address = false;
  }
  if (double_clicked && row.dial) outcome.launch = std::pair(row.name, *row.dial);
}

}  // namespace

void list_panel(ImVec2 min, ImVec2 max, State& state, const std::vector<Row>& rows, bool company, Outcome& outcome) {
  const float w = max.x - min.x;
  surface(min, max, 10);
  const float inset = w < 580 ? 12 : 18;
  ImGui::SetCursorScreenPos(ImVec2(min.x + inset, min.y + 12));
  ImGui::BeginChild("computers-list", ImVec2(std::max(w - 2 * inset, 1.0f), std::max(max.y - min.y - 24, 1.0f)), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoBackground);
  const float content = ImGui::GetContentRegionAvail().x;
  text_field("##computers-search", state.search, i18n::text("컴퓨터 또는 주소 검색"), content);
  ImGui::Dummy(ImVec2(0, 6));
  const float a = ImGui::GetContentRegionAvail().x;
  const bool compact = a < 390;
  const bool toolbar_fits = company ? a >= 250 : a >= 310;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(compact ? 4 : ImGui::GetStyle().ItemSpacing.x, 0));
  const char* chips[] = {"All", "Online", "Offline"};
  for (std::uint8_t i = 0; i < 3; ++i) {
    if (i) ImGui::SameLine();
    if (ui_icons::choice_button(i18n::text(chips[i]), state.filter == i, compact ? 64 : 88).clicked) state.filter = i;
  }
  ImGui::PopStyleVar();
  if (toolbar_fits) {
    // Right-aligned: the refresh button (38) and, in the personal space, "+ Add".
    const float needed = company ? 38 : 38 + ImGui::GetStyle().ItemSpacing.x + 84;
    ImGui::SameLine(std::max(ImGui::GetCursorPosX(), content - needed));
    toolbar_command_buttons(state, outcome, !company);
  } else {
    ImGui::Dummy(ImVec2(0, 4));
    toolbar_command_buttons(state, outcome, !company);
  }
  ImGui::Dummy(ImVec2(0, 8));
  const ImVec2 header_at = ImGui::GetCursorScreenPos();
  column_header(ImGui::GetWindowDrawList(), header_at, content, company);
  ImGui::Dummy(ImVec2(0, 1));
  const std::string query = list_query(state.search);
  ImGui::PushStyleColor(ImGuiCol_ScrollbarGrab, kOutline);
  ImGui::PushStyleColor(ImGuiCol_ScrollbarGrabHovered, kSecondary);
  ImGui::PushStyleColor(ImGuiCol_ScrollbarGrabActive, kSecondary);
  ImGui::BeginChild("computers-groups", ImVec2(0, 0), false, ImGuiWindowFlags_NoBackground);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
  const auto sections = list_sections(state, rows, company);
  state.drawn_rows.clear();
  bool any = false;
  const float s = ImGui::GetContentRegionAvail().x;
  for (const auto& section : sections) {
    section_header(state, section, company, !query.empty(), s);
    any |= !section.rows.empty();
    if (!section.open) continue;
    // Only the rows in view are drawn: a long list costs what a screenful does.
    ImGuiListClipper clipper;
    clipper.Begin(int(section.rows.size()), 42);
    while (clipper.Step()) {
      for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) list_row(state, *section.rows[std::size_t(i)], s, outcome);
    }
  }
  ImGui::PopStyleVar();
  if (!any) {
    ImGui::Dummy(ImVec2(0, 22));
    const char* empty = !query.empty() || state.filter != 0 ? "No computers match your search or filter."
                        : !company ? "No computers yet. Register a computer or add an address."
                                   : "No company computers are assigned. Ask your company administrator for access.";
    wrapped_text(i18n::text(empty), 13, kSecondary);
  }
  ImGui::EndChild();
  ImGui::PopStyleColor(3);
  ImGui::EndChild();
}

namespace {

void add_address_form(State& state, std::string& host_text, std::string& port_text, Outcome& outcome) {
  wrapped_text(i18n::text("호스트 이름 또는 IP 주소로 연결합니다. 인증서를 확인한 뒤 저장됩니다."), 12,
        kSecondary);
  ImGui::Dummy(ImVec2(0, 9));
  wrapped_text(i18n::text("호스트 이름 또는 IP 주소"), 12, kBody);
  const auto host = text_field("##add-address-host", host_text, i18n::text("예: 192.168.1.10"), ImGui::GetContentRegionAvail().x);
  const auto centre = [](const ui_icons::Response& r) { return ImVec2((r.min.x + r.max.x) / 2, (r.min.y + r.max.y) / 2); };
  state.targets.host = centre(host);
  ImGui::Dummy(ImVec2(0, 7));
  wrapped_text(i18n::text("포트"), 12, kBody);
  state.targets.port =
      centre(text_field("##add-address-port", port_text, "7000", std::min(ImGui::GetContentRegionAvail().x, 150.0f)));
  ImGui::Dummy(ImVec2(0, 8));
  const bool connect = primary_button("Connect", 100, true);
  state.targets.connect = ImVec2((ImGui::GetItemRectMin().x + ImGui::GetItemRectMax().x) / 2,
                                 (ImGui::GetItemRectMin().y + ImGui::GetItemRectMax().y) / 2);
  ImGui::SameLine();
  if (plain_button("Cancel")) state.add_address = false;
  if (connect || host.submitted) {
    if (auto request = add_address_request(host_text, port_text)) outcome.probe = std::move(request);
  }
}

// Right to left: Delete and Edit (saved addresses only), then Connect.
void row_buttons(const Row& row, float connect_width, Outcome& outcome) {
  const bool saved = saved_address_row(row);
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const auto width_of = [](const char* key) {
    return ImGui::CalcTextSize(i18n::text(key).c_str()).x + 2 * ImGui::GetStyle().FramePadding.x;
  };
  const float total = connect_width + (saved ? width_of("Edit") + width_of("Delete") + 2 * spacing : 0);
  ImGui::SameLine(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - total));
  if (primary_button("Connect", connect_width, row.dial.has_value())) request_launch(row, outcome);
  if (!saved) return;
  ImGui::SameLine();
  if (plain_button("Edit")) outcome.edit = row.detail;
  ImGui::SameLine();
  if (plain_button("Delete")) outcome.remove = row.detail;
}

void selected_computer(const Row& row, Source source, const std::optional<std::string>& workspace_name, Outcome& outcome) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(32, 32));
  icon(row, at.x + 16, at.y + 16, 27);
  ImGui::SameLine();
  ImGui::BeginGroup();
  fonts::note_text(row.name);
  ImGui::PushFont(semibold(14));
  ImGui::TextUnformatted(row.name.c_str());
  ImGui::PopFont();
  wrapped_text(remote_view::connection_status_label(row.status), 11, row.online ? kGreen : kSecondary);
  ImGui::EndGroup();
  row_buttons(row, 88, outcome);
  ImGui::Dummy(ImVec2(0, 3));
  const std::string line = summary_line(row, source, workspace_name);
  const ImVec2 strip = ImGui::GetCursorScreenPos();
  const float w = ImGui::GetContentRegionAvail().x;
  ImGui::InvisibleButton("computer-metadata", ImVec2(std::max(w, 1.0f), 15));
  text_at(ImGui::GetWindowDrawList(), semibold(11), 11, strip.x, strip.y + 7.5f, kSecondary, elide(semibold(11), 11, line, w));
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", line.c_str());
}

void caption(ImVec2 min, const char* key) {
  text_at(ImGui::GetWindowDrawList(), semibold(14), 14, min.x + 18, min.y + 17, kText, i18n::text(key));
}

}  // namespace

void detail_panel(ImVec2 min, ImVec2 max, State& state, Selection selection,
                  const std::optional<std::string>& workspace_name, std::string& host_text, std::string& port_text,
                  Outcome& outcome) {
  surface(min, max, 10);
  caption(min, state.add_address ? "Add address" : "Selected computer");
  ImGui::SetCursorScreenPos(ImVec2(min.x + 18, min.y + 32));
  ImGui::BeginChild("computers-detail", ImVec2(std::max(max.x - min.x - 36, 1.0f), std::max(max.y - min.y - 40, 1.0f)),
                    false, ImGuiWindowFlags_NoBackground);
  if (state.add_address) {
    add_address_form(state, host_text, port_text, outcome);
  } else if (!selection.row) {
    wrapped_text(i18n::text("목록에서 컴퓨터를 선택하세요."), 13, kSecondary);
  } else {
    selected_computer(*selection.row, selection.source, workspace_name, outcome);
  }
  ImGui::EndChild();
}

void inspector_field(std::string_view caption_key, const std::string& value) {
  wrapped_text(i18n::text(caption_key), 11, kSecondary);
  fonts::note_text(value);
  ImGui::PushFont(regular(12.5f));
  ImGui::PushStyleColor(ImGuiCol_Text, kBody);
  // Selectable so that it can be copied: a read-only field without a frame.
  std::string copy = value;
  ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
  ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x);
  ImGui::InputText(("##" + std::string(caption_key)).c_str(), copy.data(), copy.size() + 1, ImGuiInputTextFlags_ReadOnly);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", value.c_str());
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(2);
  ImGui::PopFont();
  ImGui::Dummy(ImVec2(0, 13));
}

void inspector(Selection selection, const std::optional<std::string>& workspace_name, Outcome& outcome) {
  if (!selection.row) {
    wrapped_text(i18n::text("목록에서 컴퓨터를 선택하세요."), 12.5f, kSecondary);
    return;
  }
  const Row& row = *selection.row;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(32, 36));
  icon(row, at.x + 16, at.y + 18, 28);
  ImGui::SameLine();
  ImGui::BeginGroup();
  const ImVec2 name_at = ImGui::GetCursorScreenPos();
  const float w = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  ImGui::InvisibleButton("inspector-name", ImVec2(w, 20));
  text_at(ImGui::GetWindowDrawList(), semibold(14), 14, name_at.x, name_at.y + 10, kText, elide(semibold(14), 14, row.name, w));
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", row.name.c_str());
  wrapped_text(remote_view::connection_status_label(row.status), 11.5f, row.online ? kGreen : kSecondary);
  ImGui::EndGroup();
  ImGui::Dummy(ImVec2(0, 13));
  ui_icons::ActionButton connect("Connect");
  connect.primary = true;
  connect.full_width = true;
  if (!row.dial) ImGui::BeginDisabled();
  const bool clicked = connect.ui().clicked;
  if (!row.dial) ImGui::EndDisabled();
  if (clicked) request_launch(row, outcome);
  ImGui::Dummy(ImVec2(0, 15));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, 10));
  inspector_field("Space", source_label(row, selection.source, workspace_name));
  inspector_field("Operating system", os_name(row.os));
  inspector_field(selection.source == Source::Company ? "Public ID" : "Connection address", display_address(row));
  if (!row.last_used.empty()) inspector_field("Recent connections", row.last_used);
  if (row.access_expiry) inspector_field("Guest access", remote_view::guest_access_detail(*row.access_expiry));
  if (saved_address_row(row)) {
    ImGui::Dummy(ImVec2(0, 4));
    ImGui::Separator();
    ImGui::Dummy(ImVec2(0, 12));
    if (ui_icons::ActionButton("Edit").ui().clicked) outcome.edit = row.detail;
    ImGui::SameLine();
    ui_icons::ActionButton remove("Delete");
    remove.danger = true;
    if (remove.ui().clicked) outcome.remove = row.detail;
  }
}

namespace {

void summary_card(ImVec2 min, ImVec2 max, Selection selection, Outcome& outcome) {
  surface(min, max, 9);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const float mid = (min.y + max.y) / 2;
  if (!selection.row) {
    text_at(draw, semibold(12), 12, min.x + 14, mid, kSecondary, i18n::text("컴퓨터를 선택하세요"));
    return;
  }
  const Row& row = *selection.row;
  const float left = min.x + 12, right = max.x - 12;
  icon(row, left + 12, mid, 23);
  const bool saved = saved_address_row(row);
  const float buttons = saved ? 180 : 88;
  const float name_w = std::max(right - buttons - 6 - (left + 34), 15.0f);
  ImGui::SetCursorScreenPos(ImVec2(left + 34, min.y + 7));
  ImGui::InvisibleButton("computer-compact-summary", ImVec2(name_w, std::max(max.y - min.y - 14, 1.0f)));
  if (ImGui::IsItemHovered()) {
    const std::string last = row.access_expiry ? remote_view::guest_access_detail(*row.access_expiry) : row.last_used;
    ImGui::SetTooltip("%s", fmt::format("{}\n{}\n{}\n{}", row.name, remote_view::connection_status_label(row.status),
                                        row.address, last)
                                .c_str());
  }
  text_at(draw, semibold(12), 12, left + 34, mid, kText, elide(semibold(12), 12, row.name, name_w));
  ImGui::SetCursorScreenPos(ImVec2(right - buttons, mid - 19));
  if (primary_button("Connect", 64, row.dial.has_value())) request_launch(row, outcome);
  if (saved) {
    ImGui::SameLine();
    if (plain_button("Edit")) outcome.edit = row.detail;
    ImGui::SameLine();
    if (plain_button("Delete")) outcome.remove = row.detail;
  }
}

Selection find_selection(const State& state, const std::vector<Row>& rows, Source source) {
  if (!state.selected_id) return {};
  for (const auto& r : rows) {
    if (r.id == *state.selected_id) return {&r, source};
  }
  return {};
}

void header(const PageWidth& width, const Scope& scope, const std::vector<account_effects::TeamWorkspace>& workspaces,
            Outcome& outcome) {
  const bool narrow = width.layout == Layout::Narrow;
  const float h = narrow ? 64 : 68;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(width.width, h));
  const ImVec2 after = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(at);
  const std::string title = i18n::text("컴퓨터");
  fonts::note_text(title);
  ImGui::BeginChild("computers-title", ImVec2(narrow ? std::max(width.width - 252, 80.0f) : width.width - 256, narrow ? 42 : h),
                    false, ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollbar);
  ImGui::PushFont(fonts::font(fonts::Family::Bold, 26));
  ImGui::PushStyleColor(ImGuiCol_Text, kText);
  ImGui::TextUnformatted(title.c_str());
  ImGui::PopStyleColor();
  ImGui::PopFont();
  if (!narrow) {
    ImGui::Dummy(ImVec2(0, 3));
    wrapped_text(i18n::text(scope ? "View computers assigned to this account in the selected company."
                           : "Manage computers and saved addresses in your personal space."),
          13, kSecondary);
  }
  ImGui::EndChild();
  ImGui::SetCursorScreenPos(ImVec2(at.x + width.width - 240, at.y));
  ImGui::BeginChild("computers-scope", ImVec2(240, 64), false, ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollbar);
  if (auto action = remote_view::remote_scope_switch(scope, workspaces)) outcome.scope = std::move(action);
  ImGui::EndChild();
  ImGui::SetCursorScreenPos(after);
}

}  // namespace

Outcome draw(State& state, const Scope& scope, const std::vector<Row>& personal_rows,
             const std::vector<account_effects::TeamWorkspace>& workspaces,
             const std::optional<std::string>& workspace_name, const std::vector<Row>& company_rows,
             std::string& host_text, std::string& port_text, const std::string& notice) {
  Outcome outcome;
  const bool company = scope.has_value();
  const auto& rows = company ? company_rows : personal_rows;
  const Source source = company ? Source::Company : Source::Personal;
  start_frame(state, scope, rows);
  const PageWidth width = page_width(ImGui::GetContentRegionAvail().x);
  header(width, scope, workspaces, outcome);
  if (!notice.empty()) {
    ImGui::Dummy(ImVec2(0, 7));
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width.width);
    wrapped_text(i18n::text(notice), 12.5f, kNotice);
    ImGui::PopTextWrapPos();
  }
  ImGui::Dummy(ImVec2(0, 12));
  const float height = std::max(ImGui::GetContentRegionAvail().y, 0.0f);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  if (width.layout == Layout::Narrow && state.add_address) {
    ImGui::BeginChild("computers-add-address", ImVec2(width.width, std::min(height, 260.0f)), false, ImGuiWindowFlags_NoBackground);
    const ImVec2 p = ImGui::GetCursorScreenPos();
    detail_panel(p, ImVec2(p.x + width.width, p.y + 260), state, {}, workspace_name, host_text, port_text, outcome);
    ImGui::EndChild();
    return outcome;
  }
  if (width.layout == Layout::Wide) {
    ImGui::Dummy(ImVec2(width.width, height));
    list_panel(at, ImVec2(at.x + width.width - 270, at.y + height), state, rows, company, outcome);
    const ImVec2 col(at.x + width.width - 258, at.y);
    const ImVec2 col_max(col.x + 258, at.y + height);
    const Selection selection = find_selection(state, rows, source);
    if (state.add_address) {
      detail_panel(col, col_max, state, selection, workspace_name, host_text, port_text, outcome);
    } else {
      surface(col, col_max, 10);
      caption(col, "Selected computer");
      ImGui::SetCursorScreenPos(ImVec2(col.x + 18, col.y + 32));
      ImGui::BeginChild("computers-inspector", ImVec2(258 - 36, std::max(height - 40, 1.0f)), false, ImGuiWindowFlags_NoBackground);
      inspector(selection, workspace_name, outcome);
      ImGui::EndChild();
    }
    return outcome;
  }
  const bool narrow = width.layout == Layout::Narrow;
  const float d = narrow ? 52 : state.add_address ? 260 : 112;
  const float spacing = narrow ? 10 : 12;
  const float list_h = std::max(height - d - spacing, 150.0f);
  ImGui::Dummy(ImVec2(width.width, list_h + spacing + d));
  list_panel(at, ImVec2(at.x + width.width, at.y + list_h), state, rows, company, outcome);
  const Selection selection = find_selection(state, rows, source);
  const ImVec2 detail(at.x, at.y + list_h + spacing);
  const ImVec2 detail_max(at.x + width.width, detail.y + d);
  if (narrow) {
    summary_card(detail, detail_max, selection, outcome);
  } else {
    detail_panel(detail, detail_max, state, selection, workspace_name, host_text, port_text, outcome);
  }
  return outcome;
}

void identity_card(const Row& row) {
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float width = std::max(ImGui::GetContentRegionAvail().x, 40.0f);
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  // The content goes on the upper channel so that the surface, sized after it, lies beneath.
  draw->ChannelsSplit(2);
  draw->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos(ImVec2(start.x + 18, start.y + 18));
  ImGui::BeginGroup();
  const float inner = width - 36;
  const ImVec2 title_at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(inner, 20));
  text_at(draw, semibold(14), 14, title_at.x, title_at.y + 10, kText, elide(semibold(14), 14, row.name, inner));
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + inner);
  wrapped_text(remote_view::connection_status_label(row.status), 11.5f, row.online ? kGreen : kSecondary);
  ImGui::Dummy(ImVec2(0, 6 - spacing));
  const auto line = identity_line(row);
  wrapped_text(line.text, line.size, line.colour, line.monospace ? fonts::Family::Monospace : fonts::Family::Proportional);
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  const ImVec2 end(start.x + width, ImGui::GetItemRectMax().y + 18);
  draw->ChannelsSetCurrent(0);
  surface(start, end, 12);
  draw->ChannelsMerge();
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(width, end.y - start.y));
  kit::current().button_centres["identity:" + row.id] = ImVec2((start.x + end.x) / 2, (start.y + end.y) / 2);
}

}  // namespace qz_launcher::computers_view
