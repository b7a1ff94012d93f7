// The file browser's canvas: header, send and receive buttons, both panes, the transfer card
// with its queue and log, the status line and progress bar, cancel and close, the two dialogs,
// and dragging rows from one pane onto the other. Drawn anew every frame from the model.
#include "client/files/canvas.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <fmt/format.h>

namespace qz_stream::viewer_file_browser {

namespace {

namespace pres = file_transfer_presentation;

constexpr ImU32 kBackground = IM_COL32(0xF9, 0xFA, 0xFC, 255);
constexpr ImU32 kTitle = IM_COL32(0x27, 0x2D, 0x3A, 255);
constexpr ImU32 kMuted = IM_COL32(0x73, 0x7D, 0x8C, 255);
constexpr ImU32 kSeparator = IM_COL32(0xE3, 0xE8, 0xF0, 255);
constexpr ImU32 kWhite = IM_COL32(255, 255, 255, 255);
constexpr ImU32 kTrack = IM_COL32(0xE7, 0xEC, 0xF3, 255);
constexpr ImU32 kFill = IM_COL32(0x52, 0x92, 0xEB, 255);

void text(ImDrawList* dl, float x, float y, float size, ImU32 colour, std::string_view s) {
  dl->AddText(ImGui::GetFont(), size, {x, y}, colour, s.data(), s.data() + s.size());
}

void cell(std::string_view s) { ImGui::TextUnformatted(s.data(), s.data() + s.size()); }

// A dialog's two buttons side by side: its action (enabled only when `allowed`) and "취소".
enum class Choice : std::uint8_t { none, act, cancel };
Choice dialog_buttons(const char* action, bool allowed) {
  Choice choice = Choice::none;
  ImGui::BeginDisabled(!allowed);
  if (ImGui::Button(action) && allowed) choice = Choice::act;
  ImGui::EndDisabled();
  ImGui::SameLine();
  if (ImGui::Button("취소")) choice = Choice::cancel;
  return choice;
}

constexpr ImGuiWindowFlags kDialog = ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize |
                                     ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings;

}  // namespace

std::vector<std::string> fixed_texts() {
  std::vector<std::string> texts{
      "파일 전송", "이 컴퓨터 ↔ ", "보내기 →", "← 받기", "취소", "닫기", "작업 대기열", "이벤트 로그", "파일 이름",
      "방향", "상태", "진행 상황", "시간", "이벤트", "—", "…", "←", "↑", "↻", "·", "%",
      "선택한 {}개 항목을 삭제할까요? 되돌릴 수 없습니다."};
  // Every Hangul syllable: a name can hold any of them, and the atlas is built between frames only.
  std::string syllables;
  for (char32_t c = 0xAC00; c <= 0xD7A3; ++c) {
    syllables += static_cast<char>(0xE0 | (c >> 12));
    syllables += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    syllables += static_cast<char>(0x80 | (c & 0x3F));
  }
  texts.push_back(std::move(syllables));
  return texts;
}

void draw_browser(BrowserModel& model, const std::string& remote_name, DrawHost& host) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->Pos);
  ImGui::SetNextWindowSize(vp->Size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::Begin("file-browser", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollbar |
                   ImGuiWindowFlags_NoScrollWithMouse);
  ImGui::PopStyleVar(2);
  model.ui(remote_name, host);
  ImGui::End();
}

void BrowserModel::ui(const std::string& remote_name, DrawHost& host) {
  // One scroll area over the whole region, both ways: a window smaller than the canvas scrolls.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
  ImGui::BeginChild("browser-canvas", {0, 0}, false, ImGuiWindowFlags_HorizontalScrollbar);
  ImGui::PopStyleVar();
  const ImVec2 o = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(o, {o.x + kCanvasWidth, o.y + kCanvasHeight}, kBackground);
  if (!transfer_icon) {
    transfer_icon = host.create_texture(64, 64, tinted_icon("arrow-left-right", 0x27, 0x2D, 0x3A), "file-browser-transfer");
  }
  dl->AddImage(*transfer_icon, {o.x + 22, o.y + 25}, {o.x + 46, o.y + 49});
  text(dl, o.x + 56, o.y + 20, 17, kTitle, "파일 전송");
  const std::string subtitle = fmt::format("이 컴퓨터 ↔ {}", remote_name);
  host.want_text(subtitle);
  text(dl, o.x + 56, o.y + 47, 11, kMuted, subtitle);
  dl->AddLine({o.x + 20, o.y + 76}, {o.x + 980, o.y + 76}, kSeparator, 1);

  canvas_buttons(o.x, o.y);
  fixed_pane(Side::Local, o.x, o.y, host);
  fixed_pane(Side::Remote, o.x, o.y, host);
  transfer_card(o.x, o.y, host);

  ImGui::SetCursorScreenPos(o);
  ImGui::Dummy({kCanvasWidth, kCanvasHeight});
  ImGui::EndChild();

  new_folder_dialog();
  delete_dialog();
  drop_between_panes();
}

void BrowserModel::canvas_buttons(float ox, float oy) {
  const bool ready = panes_ready() && permit_live();
  if (control({ox + 388, oy + 22, 108, 32}, "보내기 →", ready && !local_selection.empty())) {
    enqueue_intent(selection_intent(Side::Local));
  }
  if (control({ox + 504, oy + 22, 108, 32}, "← 받기", ready && !remote_selection.empty())) {
    enqueue_intent(selection_intent(Side::Remote));
  }
}

void BrowserModel::transfer_card(float ox, float oy, DrawHost& host) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled({ox + 20, oy + 524}, {ox + 980, oy + 632}, kWhite, 12);

  ImGui::SetCursorScreenPos({ox + 34, oy + 532});
  if (ImGui::Selectable("작업 대기열", activity_tab == 0, 0, {90, 0})) activity_tab = 0;
  ImGui::SameLine();
  if (ImGui::Selectable("이벤트 로그", activity_tab == 1, 0, {90, 0})) activity_tab = 1;
  const float line_y = ImGui::GetCursorScreenPos().y + 1;
  dl->AddLine({ox + 34, line_y}, {ox + 966, line_y}, kSeparator, 1);
  ImGui::SetCursorScreenPos({ox + 34, line_y + 3});
  const float height = std::min(60.0f, oy + 622 - (line_y + 3));
  ImGui::BeginChild("browser-activity", {932, height}, false);
  const ImGuiTableFlags flags = ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingStretchProp;
  if (activity_tab == 0 && ImGui::BeginTable("browser-queue-table", 4, flags)) {
    for (const char* h : {"파일 이름", "방향", "상태", "진행 상황"}) ImGui::TableSetupColumn(h);
    ImGui::TableHeadersRow();
    for (const QueueRow& row : rows) {
      host.want_text(row.label);
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      cell(row.label);
      ImGui::TableNextColumn();
      cell(row.upload ? "보내기 →" : "← 받기");
      ImGui::TableNextColumn();
      host.want_text(row.status);
      cell(row.status);
      ImGui::TableNextColumn();
      cell(row.progress);
    }
    ImGui::EndTable();
  } else if (activity_tab == 1 && ImGui::BeginTable("browser-log-table", 2, flags)) {
    ImGui::TableSetupColumn("시간", ImGuiTableColumnFlags_WidthFixed, 90);
    ImGui::TableSetupColumn("이벤트");
    ImGui::TableHeadersRow();
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
      const std::string_view line = *it;
      const auto tab = line.find('\t');
      host.want_text(line);
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      cell(tab == std::string_view::npos ? "—" : line.substr(0, tab));
      ImGui::TableNextColumn();
      cell(tab == std::string_view::npos ? line : line.substr(tab + 1));
    }
    ImGui::EndTable();
  }
  ImGui::EndChild();

  std::optional<pres::ActiveView> view;
  if (active) {
    const auto [done, total] = active->progress->load();
    view = pres::ActiveView{active->job.label, done, total, active->job.upload, active->cancel->load()};
  }
  const auto [status, percent] = presentation.view(view, queue.size(), permit_live());
  host.want_text(status);
  text(dl, ox + 20, oy + 640, 11, kMuted, status);
  dl->AddRectFilled({ox + 20, oy + 673}, {ox + 758, oy + 687}, kTrack, 7);
  if (percent > 0) dl->AddRectFilled({ox + 20, oy + 673}, {ox + 20 + 738.0f * percent / 100, oy + 687}, kFill, 7);

  if (control({ox + 782, oy + 658, 94, 30}, "취소", active.has_value() || !queue.empty())) cancel();
  if (control({ox + 886, oy + 658, 94, 30}, "닫기", true)) close_requested = true;
}

void BrowserModel::new_folder_dialog() {
  if (!new_folder) return;
  bool closed = false;
  ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Appearing, {0.5f, 0.5f});
  if (ImGui::Begin("새 폴더", nullptr, kDialog)) {
    if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
    ImGui::SetNextItemWidth(260);
    ImGui::InputText("##new-folder-name", &new_folder->name);
    const bool allowed = valid_name(new_folder->name) && new_folder->stamp == stamp() &&
                         !(new_folder->side == Side::Remote && box_mode());
    const Choice choice = dialog_buttons("만들기", allowed);
    if (choice == Choice::act) {
      send(work::MakeFolder{mutation_token, new_folder->side, permit, new_folder->name, new_folder->stamp});
    }
    closed = choice != Choice::none;
  }
  ImGui::End();
  if (closed || !(new_folder->stamp == stamp())) new_folder.reset();
}

void BrowserModel::delete_dialog() {
  if (!delete_confirm) return;
  bool closed = false;
  ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Appearing, {0.5f, 0.5f});
  if (ImGui::Begin("선택한 항목 삭제", nullptr, kDialog)) {
    cell(fmt::format("선택한 {}개 항목을 삭제할까요? 되돌릴 수 없습니다.", delete_confirm->items.size()));
    const bool allowed = intent_current(*delete_confirm) && !(delete_confirm->side == Side::Remote && box_mode());
    const Choice choice = dialog_buttons("삭제", allowed);
    if (choice == Choice::act) {
      send(work::Delete{mutation_token, delete_confirm->side, permit, delete_confirm->items, delete_confirm->stamp});
    }
    closed = choice != Choice::none;
  }
  ImGui::End();
  if (closed || !intent_current(*delete_confirm)) delete_confirm.reset();
}

void BrowserModel::drop_between_panes() {
  bool released = false;
  for (int b = 0; b < ImGuiMouseButton_COUNT; ++b) released |= ImGui::IsMouseReleased(b);
  if (!released || !drag) return;
  // Every release ends a drag, wherever it happens.
  const Intent intent = std::move(*drag);
  drag.reset();
  if (!ImGui::IsMousePosValid()) return;
  const ImVec2 at = ImGui::GetIO().MousePos;
  std::optional<Side> target;
  if (remote_rect && remote_rect->contains(at.x, at.y)) {
    target = Side::Remote;
  } else if (local_rect && local_rect->contains(at.x, at.y)) {
    target = Side::Local;
  }
  if (target && *target != intent.side) enqueue_intent(intent);
}

}  // namespace qz_stream::viewer_file_browser
