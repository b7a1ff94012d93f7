// The wing's renderer: from three plain records (the shared view, the file-sharing section and the
// whiteboard section) it computes the wing's size, draws it into a premultiplied RGBA image and
// tells which base control lies under a point. It keeps no state between calls; the controller
// compares the records with the last drawn ones and skips an unchanged wing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace qz_stream::wing {

struct WingView {
  std::optional<unsigned> pending_participant;
  unsigned participant_count = 0;
  std::array<std::uint64_t, 5> participant_numbers{};  // 0: show the row index + 1
  bool collapsed = false;
  bool participants_expanded = false;
  bool confirming = false;
  std::uint8_t kind = 0;  // 2: the launcher's support wing (no ending of participants)
  bool operator==(const WingView&) const = default;
};

struct LinuxFileRow {
  std::string name, detail;
  bool savable = false;
  bool operator==(const LinuxFileRow&) const = default;
};

struct LinuxFilesWing {
  std::optional<unsigned> selected_target;
  std::vector<LinuxFileRow> rows;
  std::string status;
  unsigned scroll = 0;
  unsigned target_highlight = 0;
  unsigned target_count = 0;
  std::array<std::uint64_t, 20> target_numbers{};
  bool expanded = false, available = false, chooser_open = false, busy = false;
  bool operator==(const LinuxFilesWing&) const = default;
};

enum class BoardMenu : std::uint8_t { Width, Opacity, FillMode, TextSize };

struct LinuxBoardWing {
  std::string text_draft;
  unsigned tool = 0;  // 0 select, 1 pen, 2 highlighter, 3 eraser, 4 rectangle, 5 ellipse, 6 text, 7 note
  unsigned color = 0;
  unsigned width_index = 0, opacity_index = 0, text_size_index = 0;
  unsigned menu_highlight = 0;
  bool expanded = false, available = false, fill = false, shown = false, can_undo = false, can_clear = false,
       text_focused = false;
  std::optional<BoardMenu> menu;
  bool operator==(const LinuxBoardWing&) const = default;
};

struct WingImage {
  std::vector<std::uint8_t> pixels;  // red, green, blue, alpha, premultiplied, rows top-down
  std::uint32_t width = 0, height = 0;
};

struct WingHit {
  enum Kind : std::uint8_t { None, ToggleWing, ToggleParticipants, Stop, EndParticipant, Cancel } kind = None;
  unsigned participant = 0;  // the row for EndParticipant
  bool operator==(const WingHit&) const = default;
};

// Pixels per design unit at scale 1 (the single-precision value of 180/139).
inline constexpr float kUnit = 1.2949641f;

// The image size `render_with_linux_files` produces; (0, 0) for an invalid scale or a side past
// 4096 pixels.
std::pair<std::uint32_t, std::uint32_t> linux_file_dimensions(const WingView& view, const LinuxFilesWing& files,
                                                              const LinuxBoardWing& board, float scale);
// The heights (design units) of the file and whiteboard sections' content, for callers that
// shift clicks below them.
float file_section_height(const LinuxFilesWing& files);
float board_section_height(const LinuxBoardWing& board);

// Throws qz_base::Error ("invalid scale", "invalid wing dimensions", and for a collapsed view
// "scale must be finite and in (0, 4]", "wing dimensions exceed renderer bounds").
WingImage render_with_linux_files(const WingView& view, const LinuxFilesWing& files,
                                                   const LinuxBoardWing& board, float scale);

// Knows only the base layout (header, participant rows, footer, tab): callers hit-test the file
// and whiteboard sections themselves and shift y past them first.
WingHit hit_test(const WingView& view, float scale, float x, float y);

// The middle-shortened form of a file name that fits `limit` pixels at size 9.
std::string elide_middle(const std::string& name, float limit_pixels, float k);

}  // namespace qz_stream::wing
