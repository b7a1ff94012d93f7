// The whiteboard the viewer draws on: its state and the geometry of drawing and erasing.
//
// The board lives in the tools object on the window thread. Positions are fractions of the remote
// desktop (0..1 on both axes), widths and text sizes are remote pixels. The viewer never draws the
// board itself: after each change the whole board goes to the host, which shows it over its
// screen, so what the person sees is what the host shows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "stream/session_tools/records.hpp"

namespace qz_client::linux::linux_session_tools {

namespace st = qz_stream::session_tools;

enum class BoardTool : std::uint8_t { cursor = 0, pen, highlighter, eraser, rectangle, ellipse, text, bubble };
// One pointer or pen event on the board.
enum class BoardPhase : std::uint8_t { release = 0, press = 1, move = 2 };

// What one undo step brings back.
struct BoardState {
  std::vector<st::Stroke> strokes;
  std::vector<st::BoardText> texts;
};

// The board's limits keep every request within what the host accepts.
inline constexpr std::size_t kMaxStrokes = 256;
inline constexpr std::size_t kMaxBoardPoints = 4096;
inline constexpr std::size_t kMaxTexts = 32;
inline constexpr std::size_t kMaxTextBytes = 1024;
inline constexpr std::size_t kMaxAllTextBytes = 8192;
inline constexpr std::size_t kMaxCheckpoints = 32;
// Freehand points go out at most this often while a stroke is drawn; the release always sends.
inline constexpr std::chrono::milliseconds kFreehandCadence{80};
inline constexpr float kHighlighterAlpha = 0.35f;
inline constexpr const char* kBoardLimit = "Board limit reached; clear or undo";
inline constexpr const char* kTextRefused = "Text is empty, too long, or contains unsupported characters";

// Red, green and blue of the four colours offered.
inline constexpr std::array<std::array<float, 3>, 4> kPalette = {{
    {0.91f, 0.18f, 0.16f},
    {0.12f, 0.38f, 0.94f},
    {0.12f, 0.66f, 0.34f},
    {0.08f, 0.10f, 0.14f},
}};

struct Board {
  std::vector<st::Stroke> strokes;  // in drawing order
  std::vector<st::BoardText> texts;
  std::deque<BoardState> checkpoints;  // oldest first
  std::string text_entry;              // written by the panel's text field
  BoardTool tool = BoardTool::cursor;
  std::uint64_t tool_changes = 0;
  std::size_t colour = 0;
  float opacity = 1.0f;
  float pen_width = 3.0f;
  float highlighter_width = 18.0f;
  float shape_width = 3.0f;
  float eraser_size = 20.0f;
  float text_size = 20.0f;
  bool fill = false;
  bool visible = true;
  float width_px = 1920.0f, height_px = 1080.0f;  // the remote desktop, for the eraser

  bool gesture = false;
  std::optional<st::Point> gesture_start, gesture_last;
  bool checkpoint_taken = false;

  bool in_flight = false;
  bool dirty = false;
  bool last_sent_visible = false;
  std::optional<qz_base::Instant> last_send;  // none: long enough ago

  // Points in all strokes.
  std::size_t points() const;
  // The session-bound part back to how a new session starts; the person's choices of colour,
  // sizes, fill, text entry and the board size stay.
  void reset_for_session();
};

// The outline of a rectangle (5 points, closed) or an ellipse (65 points, closed, clamped to the
// board) spanned by the corners `a` and `b`; empty for other tools.
std::vector<st::Point> shape_points(BoardTool tool, st::Point a, st::Point b);

// The squared distance between segment P (x1, y1)-(x2, y2) and segment Q (x3, y3)-(x4, y4).
double segment_distance_sq(double x1, double y1, double x2, double y2, double x3, double y3, double x4, double y4);

// Whether the eraser of diameter `eraser` (pixels) moved from `from` to `to` touches the stroke
// or the text, on a board of `width` x `height` pixels.
bool stroke_hit(const st::Stroke& stroke, st::Point from, st::Point to, float eraser, float width, float height);
bool text_hit(const st::BoardText& text, st::Point from, st::Point to, float eraser, float width, float height);

// The text entry as it would be placed (trimmed), or none when it is empty, longer than 1024
// bytes, not UTF-8, or holds a control character other than tab and line feed.
std::optional<std::string> placeable_text(std::string_view entry);

// A board point from the window: finite and within [0, 1] (-0 counts as 0).
bool valid_board_point(st::Point p);

}  // namespace qz_client::linux::linux_session_tools
