// The file browser's drawing helpers: the fixed-size button every control of the canvas uses,
// the columns of a pane's rows, the two icons (the session icon drawings, tinted) and the texts
// the window's first glyph atlas holds.
//
// The canvas is fixed at 1000 x 700 points and every place on it is a constant; a window smaller
// than that scrolls. All drawing runs on the viewer's window thread inside a toolkit frame.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/files/model.hpp"

namespace qz_stream::viewer_file_browser {

inline constexpr float kCanvasWidth = 1000, kCanvasHeight = 700;

// A column of a pane's rows: its offset from the rows' left edge, its width and its header.
struct Column {
  float x = 0;
  float width = 0;
  const char* header = "";
};
inline constexpr std::array<Column, 4> kColumns{{
    {0, 170, "이름"},
    {170, 54, "크기"},
    {224, 42, "종류"},
    {266, 144, "수정한 날짜"},
}};

// The pane rectangle of a side, relative to the canvas origin.
Rect pane_rect(Side side);

// A button drawn exactly in `rect` (screen points) with `label` at 11 points; true when it was
// activated this frame (a primary click, or the toolkit's keyboard activation) while enabled.
bool control(const Rect& rect, const char* label, bool enabled);

// A bundled 64 x 64 icon ("monitor", "arrow-left-right") as RGBA in one colour, its alpha kept.
// The icons are part of the program: one that does not decode stops it ("bundled icon").
std::vector<std::uint8_t> tinted_icon(std::string_view name, std::uint8_t r, std::uint8_t g, std::uint8_t b);

// Every text the canvas, the model and the worker show besides names, and the Hangul syllables:
// the toolkit rasterises no glyph while it draws, so the first atlas holds these.
std::vector<std::string> fixed_texts();

// The browser's frame body: a toolkit window over the whole display, without padding, holding
// the model's canvas.
void draw_browser(BrowserModel& model, const std::string& remote_name, DrawHost& host);

}  // namespace qz_stream::viewer_file_browser
