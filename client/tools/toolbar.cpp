#include "client/tools/toolbar.hpp"

#include <cmath>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "client/files/presentation.hpp"
#include "client/tools/tools.hpp"

namespace qz_client::linux::linux_session_tools {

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
    i += n == 0 ? 1 : n;
    ++characters;
  }
  if (i >= text.size()) return std::string(text);
  return std::string(text.substr(0, i)) + "…";
}

std::string choice_label(std::string_view value, bool current) {
  return current ? fmt::format("{} ✓", value) : std::string(value);
}

bool same_size(float current, float button) { return std::fabs(current - button) < 0.1f; }
bool same_opacity(float current, float button) { return std::fabs(current - button) < 0.01f; }

}  // namespace qz_client::linux::linux_session_tools
