// One pane of the file browser: its frame, icon and title, the path bar, the toolbar with the
// New-folder and Delete buttons, the column headers, the rows and the footer. Every place is
// fixed relative to the canvas origin; the pane keeps no state of its own beyond the model's.
#include <imgui.h>
#include <imgui_stdlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "client/files/canvas.hpp"
#include "stream/session_tools/icons.hpp"

namespace qz_stream::viewer_file_browser {

namespace {

namespace icons = qz_stream::session_icons;

constexpr ImU32 kWhite = IM_COL32(255, 255, 255, 255);
constexpr ImU32 kPaneBorder = IM_COL32(0xE4, 0xE8, 0xEF, 255);
constexpr ImU32 kTitle = IM_COL32(0x27, 0x2D, 0x3A, 255);
constexpr ImU32 kSubtitle = IM_COL32(0x55, 0x5F, 0x6E, 255);
constexpr ImU32 kPathBar = IM_COL32(0xF4, 0xF6, 0xFA, 255);
constexpr ImU32 kListBox = IM_COL32(0xFA, 0xFB, 0xFD, 255);
constexpr ImU32 kMuted = IM_COL32(0x70, 0x79, 0x88, 255);
constexpr ImU32 kButtonFill = IM_COL32(0xFA, 0xFB, 0xFD, 255);
constexpr ImU32 kButtonHover = IM_COL32(0xEE, 0xF1, 0xF6, 255);
constexpr ImU32 kButtonBorder = IM_COL32(0xD4, 0xDC, 0xE6, 255);
constexpr ImU32 kSelectedRow = IM_COL32(0xE1, 0xEA, 0xFB, 255);
constexpr ImU32 kCell = IM_COL32(0x31, 0x39, 0x46, 255);

constexpr std::array<const char*, 4> kToolbar{"←", "↑", "홈", "↻"};

void text(ImDrawList* dl, float x, float y, float size, ImU32 colour, std::string_view s) {
  dl->AddText(ImGui::GetFont(), size, {x, y}, colour, s.data(), s.data() + s.size());
}

std::filesystem::path home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  std::error_code ec;
  return std::filesystem::temp_directory_path(ec);
}

}  // namespace

Rect pane_rect(Side side) { return Rect{side == Side::Local ? 20.0f : 510.0f, 90, 470, 420}; }

bool control(const Rect& rect, const char* label, bool enabled) {
  ImGui::SetCursorScreenPos({rect.x, rect.y});
  // Both panes have buttons of the same labels: the place tells them apart.
  ImGui::PushID(label);
  ImGui::PushID(static_cast<int>(rect.x * 4096 + rect.y));
  if (!enabled) ImGui::BeginDisabled();
  const bool clicked = ImGui::InvisibleButton("##control", {rect.w, rect.h});
  const bool hovered = ImGui::IsItemHovered();
  if (!enabled) ImGui::EndDisabled();
  ImGui::PopID();
  ImGui::PopID();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 a{rect.x, rect.y}, b{rect.x + rect.w, rect.y + rect.h};
  dl->AddRectFilled(a, b, hovered && enabled ? kButtonHover : kButtonFill, 6);
  dl->AddRect(a, b, kButtonBorder, 6, 0, 1);
  const ImU32 colour = enabled ? kTitle : IM_COL32(0x27, 0x2D, 0x3A, 110);
  if (std::string_view(label) == "↻" && !ImGui::GetFont()->FindGlyphNoFallback(0x21BB)) {
    // The Korean system faces have no clockwise arrow: drawn as one, an open circle with a head.
    const ImVec2 c{rect.x + rect.w / 2, rect.y + rect.h / 2};
    constexpr float kPi = 3.14159265f;
    dl->PathArcTo(c, 5, -kPi * 0.35f, kPi * 1.35f, 16);
    dl->PathStroke(colour, 0, 1.3f);
    const ImVec2 tip{c.x + 5 * std::cos(-kPi * 0.35f), c.y + 5 * std::sin(-kPi * 0.35f)};
    dl->AddTriangleFilled({tip.x - 3.2f, tip.y - 1.6f}, {tip.x + 1.8f, tip.y - 3.4f}, {tip.x + 0.9f, tip.y + 2.6f}, colour);
    return clicked && enabled;
  }
  const ImVec2 size = ImGui::GetFont()->CalcTextSizeA(11, FLT_MAX, 0, label);
  dl->AddText(ImGui::GetFont(), 11, {rect.x + (rect.w - size.x) / 2, rect.y + (rect.h - size.y) / 2}, colour, label);
  return clicked && enabled;
}

std::vector<std::uint8_t> tinted_icon(std::string_view name, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::size_t index = 0;
  while (index < icons::kIconCount && icons::icon_name(index) != name) ++index;
  icons::IconMask mask;
  try {
    if (index == icons::kIconCount) throw qz_base::Error(fmt::format("no icon named {}", name));
    mask = icons::decode_icon_mask(icons::icon_png(index));
  } catch (const std::exception& e) {
    // The drawings are built into the program: one that does not decode is a build fault.
    std::fprintf(stderr, "bundled icon: %s\n", e.what());
    std::abort();
  }
  std::vector<std::uint8_t> rgba(mask.alpha.size() * 4);
  for (std::size_t i = 0; i < mask.alpha.size(); ++i) {
    rgba[i * 4] = r;
    rgba[i * 4 + 1] = g;
    rgba[i * 4 + 2] = b;
    rgba[i * 4 + 3] = mask.alpha[i];
  }
  return rgba;
}

void BrowserModel::fixed_pane(Side side, float left, float top, DrawHost& host) {
  const bool remote = side == Side::Remote;
  const Rect r = pane_rect(side);
  const Rect pane{left + r.x, top + r.y, r.w, r.h};
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // The canvas's own clip is its visible area, without its scroll bars and inside the window: a
  // pointer let go past the window's edge, or over a part scrolled away, is over no pane.
  const ImVec2 shown_min = dl->GetClipRectMin(), shown_max = dl->GetClipRectMax();
  (remote ? remote_rect : local_rect) =
      pane.within(Rect{shown_min.x, shown_min.y, shown_max.x - shown_min.x, shown_max.y - shown_min.y});
  const float px = pane.x, py = pane.y;
  dl->AddRectFilled({px, py}, {px + pane.w, py + pane.h}, kWhite, 12);
  dl->AddRect({px, py}, {px + pane.w, py + pane.h}, kPaneBorder, 12, 0, 1);

  if (!monitor_icon) monitor_icon = host.create_texture(64, 64, tinted_icon("monitor", 66, 77, 96), "browser-monitor");
  dl->AddImage(*monitor_icon, {px + 17, py + 11}, {px + 35, py + 29});

  const bool box = remote && box_mode();
  text(dl, px + 44, py + 12, 13, kTitle, !remote ? "이 컴퓨터" : box ? "공유 파일함" : "원격 컴퓨터");
  if (box) {
    text(dl, px + 22, py + 50, 12, kSubtitle, "공유된 파일");
  } else {
    dl->AddRectFilled({px + 16, py + 44}, {px + 454, py + 71}, kPathBar, 7);
    std::string& field = remote ? remote_path_text : local_path_text;
    host.want_text(field);
    ImGui::SetCursorScreenPos({px + 16, py + 44 + 2});
    ImGui::SetNextItemWidth(438);
    ImGui::SetWindowFontScale(12.0f / 13.0f);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
    const bool entered = ImGui::InputText(remote ? "##remote-path" : "##local-path", &field,
                                          ImGuiInputTextFlags_EnterReturnsTrue);
    ImGui::PopStyleColor();
    ImGui::SetWindowFontScale(1.0f);
    // Enter leaves the field; leaving it any other way keeps the typed text and goes nowhere.
    if (entered) {
      const std::string target = field;
      if (remote) {
        navigate_remote(target, true);
      } else {
        navigate_local(target, true);
      }
    }
  }

  pane_toolbar(side, px, py);

  const float lx = px + 16, ly = py + 120;
  dl->AddRectFilled({lx, ly}, {lx + 438, ly + 259}, kListBox, 4);
  for (const Column& c : kColumns) text(dl, lx + c.x + 6, ly + 5, 10, kMuted, c.header);
  pane_rows(side, lx, ly + 24, host);

  const auto& entries = remote ? remote_entries : local_entries;
  const auto& selection = remote ? remote_selection : local_selection;
  std::size_t selected = 0;
  for (std::size_t i : selection) selected += i < entries.size();
  text(dl, lx, ly + 268, 11, kMuted, fmt::format("{}개 항목 · 선택 {}개", entries.size(), selected));
}

void BrowserModel::pane_toolbar(Side side, float px, float py) {
  const bool remote = side == Side::Remote;
  const bool box = remote && box_mode();
  for (std::size_t i = 0; i < kToolbar.size(); ++i) {
    const bool enabled = !box || i == 3;
    if (!control({px + 16 + 34.0f * static_cast<float>(i), py + 80, 34, 29}, kToolbar[i], enabled)) continue;
    if (i == 0) {
      if (remote && !remote_back.empty()) {
        const std::string back = remote_back.back();
        remote_back.pop_back();
        navigate_remote(back, false);
      } else if (!remote && !local_back.empty()) {
        const std::string back = lossy_text(local_back.back());
        local_back.pop_back();
        navigate_local(back, false);
      }
    } else if (i == 1) {
      if (remote && !remote_dir.empty()) {
        const auto cut = remote_dir.rfind('/');
        navigate_remote(cut == std::string::npos ? std::string() : remote_dir.substr(0, cut), true);
      } else if (!remote && local_dir.has_relative_path()) {
        navigate_local(lossy_text(local_dir.parent_path()), true);
      }
    } else if (i == 2) {
      if (remote) {
        navigate_remote("", true);
      } else {
        navigate_local(lossy_text(home_folder()), true);
      }
    } else if (remote) {
      refresh_remote();
    } else {
      refresh_local();
    }
  }

  const bool loaded = remote ? remote_loaded && !remote_pending : local_loaded && !local_pending;
  if (control({px + 266, py + 80, 90, 29}, "새 폴더", permit_live() && !box && loaded)) {
    mutation_token = fresh_flag();  // the old token is left unset: nothing it guards is stale
    new_folder = NewFolder{stamp(), side, {}};
  }

  const auto& entries = remote ? remote_entries : local_entries;
  const auto& selection = remote ? remote_selection : local_selection;
  std::vector<Entry> chosen;
  bool tokens = true;
  for (std::size_t i : selection) {
    if (i >= entries.size()) continue;
    chosen.push_back(entries[i]);
    tokens &= entries[i].delete_token.has_value();
  }
  const bool can_delete = !chosen.empty() && !box && tokens && (!remote || remote_delete_supported) &&
                          permit_live() && panes_ready();
  if (control({px + 370, py + 80, 84, 29}, "삭제", can_delete)) {
    mutation_token = fresh_flag();
    delete_confirm = Intent{stamp(), std::move(chosen), side};
  }
}

void BrowserModel::pane_rows(Side side, float x, float y, DrawHost& host) {
  const bool remote = side == Side::Remote;
  const std::vector<Entry> entries = remote ? remote_entries : local_entries;
  auto& selection = remote ? remote_selection : local_selection;
  ImGui::SetCursorScreenPos({x, y});
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
  ImGui::BeginChild(remote ? "browser-rows-remote" : "browser-rows-local", {438, 235}, false);
  ImGui::PopStyleVar();
  std::optional<std::size_t> opened;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    ImGui::PushID(static_cast<int>(i));
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // A click is a press and release without a drag: pressing a row to drag it leaves the
    // selection alone.
    const bool clicked = ImGui::InvisibleButton("##row", {438, 22}) && !drag;
    ImGui::PopID();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    if (selection.contains(i)) dl->AddRectFilled(at, {at.x + 438, at.y + 22}, kSelectedRow);
    const std::string size = e.directory ? "—" : file_transfer_presentation::format_size(e.size);
    const std::string modified = file_transfer_presentation::modified_text(e.modified_unix_secs);
    const std::array<std::string_view, 4> cells{e.name, size, e.directory ? "폴더" : "파일", modified};
    host.want_text(e.name);
    for (std::size_t c = 0; c < cells.size(); ++c) {
      const float cx = at.x + kColumns[c].x;
      const ImVec4 clip{cx, at.y, cx + kColumns[c].width, at.y + 22};
      dl->AddText(ImGui::GetFont(), 11, {cx + 6, at.y + 4}, kCell, cells[c].data(), cells[c].data() + cells[c].size(),
                  0, &clip);
    }
    if (clicked) {
      const ImGuiIO& io = ImGui::GetIO();
      if (io.KeyCtrl || io.KeyShift) {
        if (!selection.erase(i)) selection.insert(i);
      } else {
        selection = {i};
      }
    }
    if (e.directory && ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) opened = i;
    if (ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left) && !drag) {
      drag = selection.contains(i) ? selection_intent(side) : Intent{stamp(), {e}, side};
    }
  }
  ImGui::EndChild();
  // Opening a folder lists anew, which replaces the rows: done once the rows are drawn.
  if (!opened) return;
  const Entry& e = entries[*opened];
  if (remote) {
    if (auto target = remote_join(remote_dir, e.name)) navigate_remote(*target, true);
  } else {
    navigate_local(lossy_text(local_dir / e.name), true);
  }
}

}  // namespace qz_stream::viewer_file_browser
