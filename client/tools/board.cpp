// The whiteboard: geometry, limits, and the tools object's drawing, undo and sending.
#include "client/tools/board.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

#include "base/utf8.hpp"
#include "client/tools/tools.hpp"

namespace qz_client::linux::linux_session_tools {

namespace {

struct Vec {
  double x = 0, y = 0;
};

// Each axis is scaled by its own size, so distances taken afterwards are in remote pixels and
// equal in both directions. Board fractions are not: 0.1 is 192 pixels across but 108 down on a
// 1920 x 1080 desktop.
Vec pixels(st::Point p, float width, float height) {
  return {static_cast<double>(p[0]) * width, static_cast<double>(p[1]) * height};
}

// The squared distance from `p` to the segment a-b (a segment of length zero is its start).
double point_segment_sq(Vec p, Vec a, Vec b) {
  // Projects `p` onto the line through a and b and holds the result within the segment. For p (3,
  // 4), a (0, 0), b (2, 0): len is 4, t is 6 / 4 = 1.5 and is clamped to 1, so the nearest point
  // is b and the result is 1 + 16 = 17.
  const double dx = b.x - a.x, dy = b.y - a.y;
  const double len = dx * dx + dy * dy;
  double t = 0;
  // A segment of length zero would divide by zero here; t then stays 0 and the distance is taken
  // to `a`.
  if (len > 0) t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / len, 0.0, 1.0);
  const double ex = a.x + t * dx - p.x, ey = a.y + t * dy - p.y;
  return ex * ex + ey * ey;
}

// Even-odd rule over the stroke's points, in board units.
bool inside_polygon(const std::vector<st::Point>& poly, st::Point p) {
  bool inside = false;
  // `j` trails `i` by one and starts at the last point, so the closing edge counts even when the
  // outline is open. With no points the wrapped start value is never used, as the loop does not
  // run.
  for (std::size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
    const double yi = poly[i][1], yj = poly[j][1], xi = poly[i][0], xj = poly[j][0];
    // The edge counts only when its ends lie on different sides of the point's height. This also
    // keeps the division below from having a zero divisor, since yi and yj then differ.
    if ((yi > p[1]) != (yj > p[1])) {
      // The x at which the edge passes the point's height. Edge (0.2, 0)-(0.6, 1) at height 0.5
      // gives 0.2 + 0.5 * 0.4 / 1 = 0.4, so a point at x 0.3 flips the answer and one at 0.5 does
      // not.
      const double cross = xi + (p[1] - yi) * (xj - xi) / (yj - yi);
      if (p[0] < cross) inside = !inside;
    }
  }
  return inside;
}

// The stroke width, from the tool's setting at the moment the stroke begins.
float width_for(const Board& b) {
  switch (b.tool) {
    case BoardTool::highlighter: return b.highlighter_width;
    case BoardTool::rectangle: case BoardTool::ellipse: return b.shape_width;
    default: return b.pen_width;
  }
}

bool stroke_tool(BoardTool t) {
  return t == BoardTool::pen || t == BoardTool::highlighter || t == BoardTool::rectangle || t == BoardTool::ellipse;
}

}  // namespace

std::size_t Board::points() const {
  std::size_t n = 0;
  for (const auto& s : strokes) n += s.points.size();
  return n;
}

void Board::reset_for_session() {
  strokes.clear();
  texts.clear();
  // Without this an undo in the new session would bring back strokes of the earlier one.
  checkpoints.clear();
  tool = BoardTool::cursor;
  ++tool_changes;
  gesture = false;
  gesture_start.reset();
  gesture_last.reset();
  checkpoint_taken = false;
  // A request still marked in flight would make send_board hold back the new session's boards
  // while it waited for that answer.
  in_flight = dirty = last_sent_visible = false;
  visible = true;
}

std::vector<st::Point> shape_points(BoardTool tool, st::Point a, st::Point b) {
  // The corners may come in either order. For a (0.1, 0.2) and b (0.5, 0.6) the outline runs (0.1,
  // 0.2), (0.5, 0.2), (0.5, 0.6), (0.1, 0.6) and back to (0.1, 0.2).
  if (tool == BoardTool::rectangle) return {a, {b[0], a[1]}, b, {a[0], b[1]}, a};
  if (tool != BoardTool::ellipse) return {};
  std::vector<st::Point> out;
  out.reserve(65);
  const double cx = (static_cast<double>(a[0]) + b[0]) / 2, cy = (static_cast<double>(a[1]) + b[1]) / 2;
  // The radii are signed: dragging left or up makes them negative, which changes where the outline
  // starts and its direction but not its shape.
  const double rx = (static_cast<double>(b[0]) - a[0]) / 2, ry = (static_cast<double>(b[1]) - a[1]) / 2;
  // 64 steps need 65 points because the first is repeated at the end. i = 0 gives (cx + rx, cy)
  // and i = 16, a quarter turn, gives (cx, cy + ry).
  for (int i = 0; i <= 64; ++i) {
    const double angle = i * 2 * std::numbers::pi / 64;
    out.push_back({static_cast<float>(std::clamp(cx + rx * std::cos(angle), 0.0, 1.0)),
                   static_cast<float>(std::clamp(cy + ry * std::sin(angle), 0.0, 1.0))});
  }
  // cos and sin of 2 pi are not exactly 1 and 0: the outline closes on its first point.
  out.back() = out.front();
  return out;
}

// Looks for a crossing first by solving P1 + t * d = Q1 + u * f. For (0, 0)-(2, 2) and (0, 2)-(2,
// 0), denom is -8 and t and u are both 0.5, so the segments cross and the distance is 0.
double segment_distance_sq(double x1, double y1, double x2, double y2, double x3, double y3, double x4, double y4) {
  const Vec p1{x1, y1}, p2{x2, y2}, q1{x3, y3}, q2{x4, y4};
  const Vec d{x2 - x1, y2 - y1}, f{x4 - x3, y4 - y3}, w{x3 - x1, y3 - y1};
  const double denom = d.x * f.y - d.y * f.x;
  // Parallel segments, and those of length zero, have a denominator near zero and no usable t and
  // u; they go straight to the end point distances.
  if (std::abs(denom) > 1e-12) {
    const double t = (w.x * f.y - w.y * f.x) / denom, u = (w.x * d.y - w.y * d.x) / denom;
    if (t >= 0 && t <= 1 && u >= 0 && u <= 1) return 0;
  }
  // Segments that do not cross are nearest at an end of one of them, so four point distances are
  // enough. If all four are NaN the result stays infinite and no caller takes it for a hit.
  double best = std::numeric_limits<double>::infinity();
  for (double c : {point_segment_sq(p1, q1, q2), point_segment_sq(p2, q1, q2), point_segment_sq(q1, p1, p2),
                   point_segment_sq(q2, p1, p2)}) {
    if (c < best) best = c;  // a NaN never wins
  }
  return best;
}

bool stroke_hit(const st::Stroke& stroke, st::Point from, st::Point to, float eraser, float width, float height) {
  const auto& pts = stroke.points;
  // Only the ends of the eraser's path are tested against the filled area: a path that starts and
  // ends outside but passes through must cross the outline, which the segment loop finds. Board
  // units serve here, since scaling the axes does not change what is inside.
  if (stroke.style && stroke.style->fill && pts.size() >= 2 && (inside_polygon(pts, from) || inside_polygon(pts, to))) {
    return true;
  }
  // Touching means that the centre lines come within half the stroke width plus half the eraser.
  // Width 3 and eraser 20 give 11.5 pixels, compared as the square 132.25 so that no root is
  // needed.
  const float half = (stroke.width + eraser) * 0.5f;
  const double bound = static_cast<double>(half) * half;
  const Vec a = pixels(from, width, height), b = pixels(to, width, height);
  for (std::size_t i = 0; i + 1 < pts.size(); ++i) {
    const Vec p = pixels(pts[i], width, height), q = pixels(pts[i + 1], width, height);
    if (segment_distance_sq(a.x, a.y, b.x, b.y, p.x, p.y, q.x, q.y) <= bound) return true;
  }
  // A stroke of one point, such as a pen tap, has no segment for the loop above; this test makes
  // it erasable.
  for (const auto& pt : pts) {
    if (point_segment_sq(pixels(pt, width, height), a, b) <= bound) return true;
  }
  return false;
}

// Estimates the box the text fills, as no font is measured here. ASCII characters count 0.6 of the
// text size and others 1.0, so "abcde" at size 20 is 60 pixels wide and one row is 20 * 1.25 = 25
// high. The margin is larger for a bubble.
bool text_hit(const st::BoardText& text, st::Point from, st::Point to, float eraser, float width, float height) {
  const double px = static_cast<double>(text.point[0]) * width, py = static_cast<double>(text.point[1]) * height;
  const double s = text.size, margin = text.bubble ? 14 : 5, e = eraser;
  // The room from the text's left edge to the right edge of the board, but at least one text size,
  // so that the row count below is not divided by zero when the text starts at x = 1.
  const double wrap = std::max(s, (1.0 - text.point[0]) * width);
  double content = 0, rows = 0;
  std::string_view rest = text.text;
  while (true) {
    const auto cut = rest.find('\n');
    const std::string_view line = rest.substr(0, cut);
    double line_width = 0;
    for (std::size_t i = 0; i < line.size();) {
      char32_t cp = 0;
      std::size_t n = qz_base::utf8::decode(line, i, cp);
      if (n == 0) n = 1;  // placed texts are checked UTF-8; a stray byte counts as one character
      line_width += cp < 0x80 ? 0.6 : 1.0;
      i += n;
    }
    line_width *= s;
    rows += std::max(1.0, std::ceil(line_width / wrap));
    content = std::max(content, std::min(line_width, wrap));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  // Half the eraser is added on every side, so the path can be tested below as a line without
  // thickness. The eraser thus acts as a square around texts.
  const double left = px - e / 2, right = px + content + margin + e / 2, top = py - e / 2,
               bottom = py + rows * s * 1.25 + margin + e / 2;
  const Vec a = pixels(from, width, height), b = pixels(to, width, height);
  // A path that lies wholly inside the box crosses no edge, so its ends have to be tested as well.
  for (const Vec& p : {a, b}) {
    if (p.x >= left && p.x <= right && p.y >= top && p.y <= bottom) return true;
  }
  const std::array<std::array<double, 4>, 4> edges = {{{left, top, right, top},
                                                       {right, top, right, bottom},
                                                       {right, bottom, left, bottom},
                                                       {left, bottom, left, top}}};
  for (const auto& g : edges) {
    // The box already includes the eraser, so only a real crossing counts; the bound is a
    // hundred-thousandth of a pixel, squared, for rounding.
    if (segment_distance_sq(a.x, a.y, b.x, b.y, g[0], g[1], g[2], g[3]) <= 1e-10) return true;
  }
  return false;
}

std::optional<std::string> placeable_text(std::string_view entry) {
  const std::string_view text = qz_base::utf8::trim(entry);
  // The byte limit applies after trimming. The validity check has to come before the loop, which
  // moves on by the decoded length and would not end if that were 0.
  if (text.empty() || text.size() > kMaxTextBytes || !qz_base::utf8::is_valid(text)) return std::nullopt;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = qz_base::utf8::decode(text, i, cp);
    if (qz_base::utf8::is_control(cp) && cp != U'\t' && cp != U'\n') return std::nullopt;
    i += n;
  }
  return std::string(text);
}

bool valid_board_point(st::Point p) {
  return std::isfinite(p[0]) && std::isfinite(p[1]) && p[0] >= 0 && p[0] <= 1 && p[1] >= 0 && p[1] <= 1;
}

// ---- the tools object's board ------------------------------------------------------------------

bool Tools::board_active() const {
  return !dialog_open && !shortcuts_open && drawing_active && caps_.whiteboard;
}

void Tools::set_board_size(float width, float height) {
  // A zero, negative or NaN size leaves the last good one in place, since the eraser's hit tests
  // scale by it.
  if (width > 0 && height > 0) {
    board_.width_px = width;
    board_.height_px = height;
  }
}

void Tools::checkpoint() {
  // Must be called before the change it is meant to undo. It stores both lists whole, and the
  // oldest state falls out at 32, so that is how far back undo reaches.
  if (board_.checkpoints.size() >= kMaxCheckpoints) board_.checkpoints.pop_front();
  board_.checkpoints.push_back({board_.strokes, board_.texts});
}

void Tools::finish_gesture() {
  // The closing send carries the freehand points that the cadence held back. Without an open
  // gesture nothing is sent, so a second call has no further effect.
  if (board_.gesture) {
    board_.gesture = false;
    send_board(board_.visible);
  }
  board_.gesture_start.reset();
  board_.gesture_last.reset();
  board_.checkpoint_taken = false;
}

st::Color Tools::stroke_colour() const {
  const auto& rgb = kPalette[board_.colour];
  // The highlighter's alpha is scaled down on top of the chosen opacity: 0.8 becomes 0.8 * 0.35 =
  // 0.28.
  const float alpha = board_.tool == BoardTool::highlighter ? board_.opacity * kHighlighterAlpha : board_.opacity;
  return {rgb[0], rgb[1], rgb[2], alpha};
}

std::optional<st::StrokeStyle> Tools::shape_style(const st::Stroke& stroke) const {
  if (board_.fill && caps_.board_styles) return st::StrokeStyle{stroke.color, false};
  return std::nullopt;
}

void Tools::board_point(st::Point point, BoardPhase phase) {
  if (!board_active() || board_.tool == BoardTool::cursor || !valid_board_point(point)) return;
  // -0.0 travels as 0.
  point = {point[0] + 0.0f, point[1] + 0.0f};
  switch (phase) {
    // The release position itself is not added; a stroke ends at its last accepted move.
    case BoardPhase::release: finish_gesture(); return;
    case BoardPhase::press: board_press(point); return;
    case BoardPhase::move: board_move(point); return;
  }
}

void Tools::board_press(st::Point point) {
  // A press that follows another without a release starts afresh: the earlier stroke stays on the
  // board and the new gesture takes its own undo step.
  board_.gesture = false;
  board_.gesture_start = board_.gesture_last = point;
  board_.checkpoint_taken = false;
  const BoardTool tool = board_.tool;
  if (tool == BoardTool::text || tool == BoardTool::bubble) {
    add_text(point);
    return;
  }
  if (tool == BoardTool::eraser) {
    // The gesture opens even when nothing lies under the press, so that later moves can erase. The
    // checkpoint waits for the first hit, and a drag that misses everything uses up no undo step.
    board_.gesture = true;
    erase_between(point, point);
    return;
  }
  if (!stroke_tool(tool)) return;
  // Reserves the points a finished shape will need, though it starts with one. With 4092 points on
  // the board a rectangle is refused (4097 > 4096), while a pen stroke may still begin.
  const std::size_t needs = tool == BoardTool::rectangle ? 5 : tool == BoardTool::ellipse ? 65 : 1;
  if (board_.points() + needs > kMaxBoardPoints || board_.strokes.size() >= kMaxStrokes) {
    notice_ = kBoardLimit;
    return;
  }
  // Taken before the stroke is added and once for the gesture, so one undo removes the stroke with
  // all its later points.
  checkpoint();
  board_.checkpoint_taken = true;
  st::Stroke stroke{{point}, stroke_colour(), width_for(board_), std::nullopt};
  if (tool == BoardTool::highlighter && caps_.board_styles) stroke.style = st::StrokeStyle{std::nullopt, true};
  board_.strokes.push_back(std::move(stroke));
  board_.gesture = true;
  send_board(board_.visible);
}

void Tools::board_move(st::Point point) {
  if (!board_.gesture) return;
  const BoardTool tool = board_.tool;
  if (tool == BoardTool::rectangle || tool == BoardTool::ellipse) {
    // The outline is rebuilt from the fixed start corner at each move and replaces the previous
    // one instead of adding to it.
    auto outline = shape_points(tool, board_.gesture_start.value_or(point), point);
    if (board_.strokes.empty()) return;
    auto& last = board_.strokes.back();
    // The old outline is taken off the count because it is about to be replaced: with 4096 points
    // of which 5 are this rectangle, 4091 + 5 still fits.
    if (board_.points() - last.points.size() + outline.size() > kMaxBoardPoints) return;
    last.points = std::move(outline);
    last.style = shape_style(last);
    send_board(board_.visible);
  } else if (tool == BoardTool::eraser) {
    // Erasing along the line from the previous position leaves no gaps when the pointer moves
    // fast.
    erase_between(board_.gesture_last.value_or(point), point);
    board_.gesture_last = point;
  } else if (tool == BoardTool::pen || tool == BoardTool::highlighter) {
    if (board_.points() >= kMaxBoardPoints || board_.strokes.empty()) return;
    auto& pts = board_.strokes.back().points;
    if (!pts.empty()) {
      const double dx = point[0] - pts.back()[0], dy = point[1] - pts.back()[1];
      // Moves shorter than 0.001 of the board are dropped to spare the point limit. From x 0.5 to
      // 0.5005 the square is 0.00000025, below the bound.
      if (dx * dx + dy * dy < 1e-6) return;
    }
    pts.push_back(point);
    // The point is already stored, so waiting for the cadence only delays it: a later send or the
    // release carries the whole stroke.
    const auto now = clock_.now();
    if (!board_.last_send || now - *board_.last_send >= kFreehandCadence) send_board(board_.visible);
  }
}

void Tools::erase_between(st::Point from, st::Point to) {
  const float e = board_.eraser_size, w = board_.width_px, h = board_.height_px;
  // Hits are only marked at first, because the checkpoint below has to copy both lists before
  // anything is taken out.
  std::vector<bool> stroke_gone(board_.strokes.size()), text_gone(board_.texts.size());
  bool any = false;
  for (std::size_t i = 0; i < board_.strokes.size(); ++i) {
    stroke_gone[i] = stroke_hit(board_.strokes[i], from, to, e, w, h);
    any = any || stroke_gone[i];
  }
  for (std::size_t i = 0; i < board_.texts.size(); ++i) {
    text_gone[i] = text_hit(board_.texts[i], from, to, e, w, h);
    any = any || text_gone[i];
  }
  if (!any) return;
  // One checkpoint serves the whole drag, so a single undo brings back everything it erased.
  if (!board_.checkpoint_taken) {
    checkpoint();
    board_.checkpoint_taken = true;
  }
  auto keep = [](auto& list, const std::vector<bool>& gone) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!gone[i]) list[out++] = std::move(list[i]);
    }
    list.resize(out);
  };
  keep(board_.strokes, stroke_gone);
  keep(board_.texts, text_gone);
  send_board(board_.visible);
}

void Tools::add_text(st::Point point) {
  if (!caps_.board_texts) return;
  auto text = placeable_text(board_.text_entry);
  std::size_t bytes = text ? text->size() : 0;
  // The total includes the new text: with 8000 bytes placed, another 200 make 8200 and are refused
  // against 8192.
  for (const auto& t : board_.texts) bytes += t.text.size();
  if (!text || board_.texts.size() >= kMaxTexts || bytes > kMaxAllTextBytes) {
    notice_ = kTextRefused;
    return;
  }
  checkpoint();
  const auto& rgb = kPalette[board_.colour];
  board_.texts.push_back(st::BoardText{point, std::move(*text), {rgb[0], rgb[1], rgb[2], board_.opacity},
                                       board_.text_size, board_.tool == BoardTool::bubble});
  send_board(board_.visible);
}

void Tools::send_board(bool visible) {
  if (!caps_.whiteboard) return;
  // One board request runs at a time. Changes made meanwhile only set `dirty`, and as each request
  // holds the whole board, the states in between need not be sent.
  if (board_.in_flight) {
    board_.dirty = true;
    return;
  }
  if (!identity_ || !connection_) return;
  board_.last_send = clock_.now();
  if (!board_backlog_.empty()) {
    board_.dirty = true;  // queued hides go first
    return;
  }
  const bool texts = caps_.board_texts && !board_.texts.empty();
  Work item{*identity_, *connection_, work::Board{visible, texts, board_.strokes, board_.texts}};
  if (board_tx_->try_send(std::move(item)).sent()) {
    board_.in_flight = true;
    // Records what was handed to the worker, not what the host has confirmed.
    board_.last_sent_visible = visible;
  } else {
    board_.dirty = true;
  }
}

// ---- panel actions -------------------------------------------------------------------------------

void Tools::finish_if_drawing() {
  if (board_active() && board_.tool != BoardTool::cursor) finish_gesture();
}

void Tools::choose_tool(BoardTool tool) {
  if ((tool == BoardTool::text || tool == BoardTool::bubble) && !caps_.board_texts) return;
  // Has to run before the tool changes, since it looks at the current tool to decide whether a
  // gesture may be open.
  finish_if_drawing();
  board_.tool = tool;
  ++board_.tool_changes;
}

void Tools::choose_colour(std::size_t index) {
  // Keeps `colour` a valid index, which the palette lookups rely on without checking.
  if (index >= kPalette.size()) return;
  finish_if_drawing();
  board_.colour = index;
}

void Tools::choose_width(float width) {
  finish_if_drawing();
  // The width goes to the tool in use. Rectangle and ellipse share one value, and cursor, text and
  // bubble change the pen's.
  switch (board_.tool) {
    case BoardTool::highlighter: board_.highlighter_width = width; break;
    case BoardTool::eraser: board_.eraser_size = width; break;
    case BoardTool::rectangle: case BoardTool::ellipse: board_.shape_width = width; break;
    default: board_.pen_width = width; break;
  }
}

void Tools::choose_text_size(float size) { board_.text_size = size; }
void Tools::choose_opacity(float opacity) { board_.opacity = opacity; }

void Tools::choose_fill(bool fill) {
  // Only switching fill on needs the host's support; switching it off is accepted regardless.
  if (fill && !caps_.board_styles) return;
  board_.fill = fill;
}

void Tools::toggle_visible() {
  board_.visible = !board_.visible;
  send_board(board_.visible);
}

void Tools::drop_gesture() {
  // Unlike finish_gesture this sends nothing, because its callers go on to send the state they
  // produce.
  board_.gesture = false;
  board_.gesture_start.reset();
  board_.gesture_last.reset();
  board_.checkpoint_taken = false;
}

void Tools::undo() {
  if (board_.checkpoints.empty()) return;
  // Undo in the middle of a drag takes away the stroke being drawn, and with the gesture closed
  // further moves are ignored until the next press.
  drop_gesture();
  BoardState state = std::move(board_.checkpoints.back());
  board_.checkpoints.pop_back();
  board_.strokes = std::move(state.strokes);
  board_.texts = std::move(state.texts);
  send_board(board_.visible);
}

void Tools::clear_all() {
  drop_gesture();
  if (board_.strokes.empty() && board_.texts.empty()) return;
  // The cleared board is kept as an undo step, so clearing can be taken back.
  checkpoint();
  board_.strokes.clear();
  board_.texts.clear();
  send_board(board_.visible);
}

}  // namespace qz_client::linux::linux_session_tools
