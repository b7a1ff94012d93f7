// Hit testing of the panel's two tool sections (file sharing and whiteboard), which the
// renderer's own hit test leaves to the caller, and the file rows the file list shows. Every
// test reads the records that were painted, so a click always means what is on screen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "stream/wing/style.hpp"
#include "stream/session_tools/records.hpp"

namespace qz_stream::linux_host_wing {

using qz_stream::wing::BoardMenu;
using qz_stream::wing::LinuxBoardWing;
using qz_stream::wing::LinuxFilesWing;
using qz_stream::wing::LinuxFileRow;
using qz_stream::wing::WingView;

enum class ToolSection : std::uint8_t { None, BoardHeader, FilesHeader };

struct BoardClick {
  enum Kind : std::uint8_t {
    None, Tool, Color, OpenMenu, MenuItem, Inside, Undo, Clear, ToggleShown, FocusText, SendText
  } kind = None;
  unsigned index = 0;
  BoardMenu menu = BoardMenu::Width;
  bool operator==(const BoardClick&) const = default;
};

struct FileClick {
  enum Kind : std::uint8_t { None, Save, Send, ToggleChooser, PickTarget, InsideChooser } kind = None;
  unsigned index = 0;
  bool operator==(const FileClick&) const = default;
};

// The participant rows the sections sit below: min(count, 5) when the rows are shown.
unsigned shown_rows(const WingView& view);

// Positions in pixels at scale 1.
ToolSection tool_section(const WingView& view, const LinuxFilesWing& files, float x, float y);
BoardClick board_click(const WingView& view, const LinuxFilesWing& files, const LinuxBoardWing& board, float x, float y);
FileClick file_click(const WingView& view, const LinuxFilesWing& files, float x, float y);

// "{} B", "{:.1} KB", "{:.1} MB".
std::string size_text(std::uint64_t bytes);
// The row of a File box entry; `participant` numbers the viewer who offered it.
LinuxFileRow file_row(const session_tools::SharedFile& file, const std::string& text, std::uint64_t participant);

}  // namespace qz_stream::linux_host_wing
