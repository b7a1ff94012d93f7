/*
 * Derives what the tools panels show from the current state of a Tools object, without drawing
 * anything. The host check is first folded into a small value, and both the tooltips and the
 * overlay line take their wording from that value, so they agree. Button states are read straight
 * from the capabilities and the open panel, while clicks go back through set_panel, which owns the
 * switching rules. The remaining helpers are pure functions over text, sizes and file names.
 */
#include "client/tools/toolbar.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "client/files/presentation.hpp"
#include "client/tools/tools.hpp"

namespace qz_client::linux::linux_session_tools {

HostToolsCheck host_tools_check(const Tools& tools) {
  HostToolsCheck check;
  check.session = tools.connected();
  const auto& inspect = tools.inspect_schedule();
  check.host_tools_reported = tools.snapshot().has_value();
  // A stopped schedule counts as failure only without a snapshot and without ready, so a check
  // that ended in success never reads as failed.
  check.host_check_failed = !check.host_tools_reported && inspect.stopped && !inspect.ready;
  check.host_check_phase = inspect.last_failure ? kRecheck : kInitialCheck;
  return check;
}

std::string tool_status(const HostToolsCheck& check) {
  if (!check.session) return "연결 확인 중";
  if (!check.host_tools_reported && check.host_check_failed) return "호스트 도구 확인 실패";
  if (!check.host_tools_reported) {
    return check.host_check_phase == kInitialCheck ? "호스트 도구 확인 중" : "호스트 도구 재확인 중";
  }
  return "호스트에서 사용할 수 없음";
}

std::optional<std::string> host_check_line(const HostToolsCheck& check) {
  if (!check.session || check.host_tools_reported) return std::nullopt;
  return tool_status(check);
}

std::array<std::string, 4> toolbar_tooltips(const Tools& tools, bool remote_input) {
  return toolbar_tooltips(host_tools_check(tools), tools.capabilities(), tools.legacy_probe(), remote_input);
}

std::array<std::string, 4> toolbar_tooltips(const HostToolsCheck& check, const Capabilities& caps,
                                            const LegacyProbe& probe, bool remote_input) {
  const std::string status = tool_status(check);
  const auto with = [](const char* title, std::string_view reason) { return fmt::format("{} · {}", title, reason); };
  std::string files = "파일 전송";
  if (!caps.file_transfer) {
    // The file access check matters only once the host has answered. Before that the general
    // status is the reason, and a failed check wins over one that is wanted or running.
    if (check.session && check.host_tools_reported && probe.failed) {
      files = with("파일 전송", "파일 접근 확인 실패");
    } else if (check.session && check.host_tools_reported && (probe.wanted || probe.in_flight)) {
      files = with("파일 전송", "파일 접근 확인 중");
    } else {
      files = with("파일 전송", status);
    }
  }
  std::string box = caps.file_box ? std::string("파일 공유") : with("파일 공유", status);
  std::string board = "화이트보드";
  if (!caps.whiteboard) {
    board = with("화이트보드", status);
  } else if (!remote_input) {
    // The host may have the whiteboard while the session or snapshot is missing; then that status
    // is the reason, and remote input is blamed only when both are present.
    board = with("화이트보드", check.session && check.host_tools_reported ? "원격 입력이 비활성화됨" : status);
  }
  return {std::move(files), std::move(box), std::move(board), "원격 제어 종료 메뉴"};
}

std::array<ToolbarButton, 4> toolbar_buttons(const Tools& tools, bool drawing_allowed) {
  const auto& caps = tools.capabilities();
  return {{
      {caps.file_transfer, false},
      {caps.file_box, tools.panel == Panel::file_box},
      {caps.whiteboard && drawing_allowed, tools.panel == Panel::whiteboard},
      {true, tools.end_menu_open},
  }};
}

void toolbar_click(Tools& tools, ToolbarEntry entry, bool drawing_allowed) {
  switch (entry) {
    case ToolbarEntry::files: tools.set_panel(Panel::files, drawing_allowed); break;
    case ToolbarEntry::file_box: tools.set_panel(Panel::file_box, drawing_allowed); break;
    case ToolbarEntry::whiteboard: tools.set_panel(Panel::whiteboard, drawing_allowed); break;
    case ToolbarEntry::end_menu: tools.end_menu_open = !tools.end_menu_open; break;
  }
}

BoardPanelRules board_panel_rules(const Tools& tools) {
  BoardPanelRules rules;
  const bool texts = tools.capabilities().board_texts;
  for (std::size_t t = 0; t < rules.tools.size(); ++t) {
    const auto tool = static_cast<BoardTool>(t);
    // Only the text and bubble tools depend on the host accepting board texts; the other tool
    // values are usable whatever it reports.
    rules.tools[t] = (tool != BoardTool::text && tool != BoardTool::bubble) || texts;
  }
  rules.fill = tools.capabilities().board_styles;
  rules.undo = !tools.board().checkpoints.empty();
  rules.clear = !tools.board().strokes.empty() || !tools.board().texts.empty();
  return rules;
}

// The file browser's size text: the tools and the browser show one size the same way.
std::string size_text(std::uint64_t bytes) { return qz_stream::file_transfer_presentation::format_size(bytes); }

std::string display_field(std::string_view text) {
  std::size_t i = 0, characters = 0;
  while (i < text.size() && characters < 96) {
    char32_t cp = 0;
    const std::size_t n = qz_base::utf8::decode(text, i, cp);
    // A decode result of 0 still advances one byte, so malformed input cannot stall the loop. Such
    // a byte counts as one character.
    i += n == 0 ? 1 : n;
    ++characters;
  }
  // The ellipsis depends on bytes left over, so a name of exactly 96 characters comes back
  // unchanged.
  if (i >= text.size()) return std::string(text);
  return std::string(text.substr(0, i)) + "…";
}

std::string choice_label(std::string_view value, bool current) {
  return current ? fmt::format("{} ✓", value) : std::string(value);
}

bool same_size(float current, float button) { return std::fabs(current - button) < 0.1f; }
bool same_opacity(float current, float button) { return std::fabs(current - button) < 0.01f; }

BoxLayout box_layout(float panel_height, bool lists, std::size_t entries) {
  // For a height of 600 with 3 entries, body is 482 and cap is 270. The content is 70 * 3 - 8 =
  // 202, so the list is 202 and the zone 482 - 16 - 202 = 264. With 10 entries the list stops at
  // 270.
  const float body = std::max(panel_height - 118.0f, 0.0f);
  float cap = 0.45f * panel_height;
  BoxLayout out;
  float content = 0;
  if (lists && entries > 0) {
    // Holds back 140 for the drop zone besides the gap. At height 300, body is 182 and the list
    // gets at most 26, which leaves the zone exactly 140.
    cap = std::min(cap, std::max(body - 16.0f - 140.0f, 0.0f));
    content = kBoxCardStep * static_cast<float>(entries) - 8.0f;
    out.gap = 16;
  } else {
    cap = std::min(cap, std::max(body - 140.0f, 0.0f));
  }
  out.list = std::min(cap, content);
  out.zone = std::max(body - out.gap - out.list, 0.0f);
  return out;
}

int box_icon(std::string_view name) {
  // Only the part after the last dot counts: "a.tar.gz" is looked up as "gz" and gets 20, while
  // ".txt" gets 19.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return 20;
  std::string ext(name.substr(dot + 1));
  // The cast to unsigned char is required because tolower is undefined for negative values, which
  // bytes of non-ASCII names can be.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* image : {"png", "jpg", "jpeg", "gif", "bmp", "webp"}) {
    if (ext == image) return 18;
  }
  for (const char* text : {"txt", "md", "csv", "log", "json", "xml", "yml", "yaml"}) {
    if (ext == text) return 19;
  }
  return 20;
}

std::string middle_shortened(std::string_view text, const std::function<bool(std::string_view)>& fits) {
  if (fits(text)) return std::string(text);
  // Character starts, so a cut never splits one.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size();) {
    starts.push_back(i);
    char32_t cp = 0;
    const std::size_t n = qz_base::utf8::decode(text, i, cp);
    i += n == 0 ? 1 : n;
  }
  const std::size_t n = starts.size();
  // Maps a character count to a byte offset. The count n maps to the end of the text, so a tail of
  // 0 characters is an empty substring.
  const auto offset = [&](std::size_t chars) { return chars >= n ? text.size() : starts[chars]; };
  // Drops one character at a time and gives the odd one to the head. For "abcdef" the first try is
  // k = 5, "abc…ef", and the last is "a…". Empty text skips the loop.
  for (std::size_t k = n == 0 ? 0 : n - 1; k >= 1; --k) {
    const std::size_t head = (k + 1) / 2, tail = k / 2;
    std::string candidate(text.substr(0, offset(head)));
    candidate += "…";
    candidate += text.substr(offset(n - tail));
    if (fits(candidate)) return candidate;
  }
  return "…";
}

// The list is built on the first call and lives until exit, so callers may keep the reference.
const std::vector<Shortcut>& shortcuts() {
  static const std::vector<Shortcut> all = {
      {"Ctrl + Alt + Delete", {224, 226, 76}}, {"Alt + Tab", {226, 43}}, {"Super / Command + Tab", {227, 43}},
      {"Ctrl + Esc", {224, 41}},               {"Super / Command", {227}},
  };
  return all;
}

}  // namespace qz_client::linux::linux_session_tools
