/*
 * Keeps the drawing as strokes and texts whose coordinates are fractions of the target area, and
 * renders the whole picture again after a change. sync picks the area, and pump turns window
 * events into press and motion calls whose redraw requests are folded into one paint. An edit has
 * to call checkpoint before it touches the content, since undo puts back the last saved copy.
 * point_count_ has to follow each change to the points in strokes_, because the size limits are
 * tested against it alone.
 */
#include "host/overlay/board.hpp"

#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "host/tools/bridge.hpp"

namespace qz_stream::host_whiteboard_linux {

namespace {

// Red, green and blue parts from 0 to 1; colour() clamps its index to 3, the last row.
constexpr std::array<std::array<float, 3>, 4> kColours{{{0.91f, 0.18f, 0.16f},
                                                         {0.12f, 0.38f, 0.94f},
                                                         {0.12f, 0.66f, 0.34f},
                                                         {0.08f, 0.10f, 0.14f}}};
constexpr std::array<float, 4> kOpacity{0.25f, 0.5f, 0.75f, 1.0f};
// Widths are in pixels of the target area, as erase_at adds them to pixel distances; index 1, the
// board's default, gives 3.
constexpr std::array<float, 8> kWidths{1, 3, 6, 12, 18, 20, 24, 32};
constexpr std::array<float, 5> kTextSizes{12, 16, 20, 32, 48};

whiteboard_x11::Area area_of(const linux_host_wing::Bounds& b) { return {b.x, b.y, b.width, b.height}; }

class XSurface final : public BoardSurface {
 public:
  const whiteboard_x11::PixelLayout& layout() const override { return s_.layout(); }
  bool supports(const linux_host_wing::Bounds& b) override { return s_.supports(area_of(b)); }
  void show(const linux_host_wing::Bounds& b, whiteboard_x11::BoardImage image) override {
    s_.show(area_of(b), std::move(image), false);
  }
  void hide() override { s_.hide(); }
  bool shown() const override { return s_.shown(); }
  void set_drawing_input(bool on) override { s_.set_drawing_input(on); }
  std::vector<SurfaceEvent> read_events(std::size_t limit) override { return s_.read_events(limit); }
  void upload_all() override { s_.upload_all(); }

 private:
  whiteboard_x11::Surface s_;
};

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

std::unique_ptr<BoardSurface> open_surface() { return std::make_unique<XSurface>(); }

// Walks the text one code point at a time. A decode length of 0 has to end the walk, or i would
// stop advancing.
bool plain_text(const std::string& text) {
  if (!qz_base::utf8::is_valid(text)) return false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = qz_base::utf8::decode(text, i, cp);
    if (n == 0 || (qz_base::utf8::is_control(cp) && cp != '\t' && cp != '\n')) return false;
    i += n;
  }
  return true;
}

// An index past the table picks the last entry, so 20 gives 32.
float width_of(unsigned index) { return kWidths[std::min<std::size_t>(index, kWidths.size() - 1)]; }
float text_size_of(unsigned index) { return kTextSizes[std::min<std::size_t>(index, kTextSizes.size() - 1)]; }

HostBoard::HostBoard(std::unique_ptr<BoardSurface> surface, bool privileged)
    : surface_(std::move(surface)), privileged_(privileged) {}

// reset() calls into the surface, and an exception leaving a destructor would terminate the
// process, so it is caught.
HostBoard::~HostBoard() {
  try {
    reset();
  } catch (const std::exception&) {
    // The overlay's connection is going away with the board.
  }
}

// Tool 2 thins the chosen opacity: index 1 gives 0.5 * 0.35 = 0.175. The result is copied into
// each new stroke or text, so a later menu choice leaves drawn items alone.
session_tools::Color HostBoard::colour() const {
  const auto& c = kColours[std::min<std::size_t>(color, 3)];
  float alpha = kOpacity[std::min<std::size_t>(opacity_index, 3)];
  if (tool == 2) alpha *= 0.35f;
  return {c[0], c[1], c[2], alpha};
}

// While pump works through a batch this only notes that a redraw is due, so 200 motions cost one
// rendering instead of 200.
void HostBoard::changed() {
  if (batching_) {
    redraw_pending_ = true;
  } else {
    paint();
  }
}

void HostBoard::sync(const std::optional<Snapshot>& snapshot) {
  std::optional<Snapshot> candidate;
  // A snapshot without a participant list is accepted, but one whose list is present and empty is
  // not.
  if (snapshot && snapshot->valid() && (!snapshot->participants || !snapshot->participants->empty()) &&
      !privileged_ && surface_ && surface_->supports(snapshot->bounds)) {
    candidate = snapshot;
  }
  if (target_ && !candidate) {
    reset();
    target_.reset();
    return;
  }
  // An equal snapshot keeps the drawing; without this return, each repeated sync would wipe it.
  if (target_ == candidate) return;
  reset();
  target_ = candidate;
  if (editing) paint();
}

void HostBoard::reset() {
  // Goes up on every reset, even when the board was already empty. The target, the editing flag
  // and the menu choices other than the tool are left as they are.
  ++generation;
  strokes_.clear();
  texts_.clear();
  history_.clear();
  text_draft.clear();
  point_count_ = 0;
  drawing = erasing = batching_ = redraw_pending_ = false;
  anchor.reset();
  active_stroke_.reset();
  tool = 0;
  if (surface_) {
    surface_->set_drawing_input(false);
    surface_->hide();
  }
}

// Saves a full copy of the content, to be called before the change. With 32 copies held, the next
// call drops the oldest first.
void HostBoard::checkpoint() {
  if (history_.size() >= kMaxHistory) history_.pop_front();
  history_.push_back({strokes_, texts_, point_count_});
}

void HostBoard::undo() {
  if (!history_.empty()) {
    BoardContent c = std::move(history_.back());
    history_.pop_back();
    strokes_ = std::move(c.strokes);
    texts_ = std::move(c.texts);
    point_count_ = c.point_count;
  }
  // Runs even with an empty history. active_stroke_ is an index into the replaced vector, so an
  // unfinished stroke must not go on after it.
  drawing = erasing = false;
  anchor.reset();
  active_stroke_.reset();
  changed();
}

void HostBoard::clear() {
  // Clearing an empty board adds no undo step.
  if (!strokes_.empty() || !texts_.empty()) checkpoint();
  strokes_.clear();
  texts_.clear();
  point_count_ = 0;
  drawing = erasing = false;
  anchor.reset();
  active_stroke_.reset();
  changed();
}

// A draft that is too long (counted in bytes) or not plain is ignored, and the former draft stays.
void HostBoard::set_text_draft(const std::string& text) {
  if (text.size() <= kMaxDraft && plain_text(text)) text_draft = text;
}

void HostBoard::apply_input() {
  if (surface_) surface_->set_drawing_input(editing && shown && target_ && tool != 0);
}

void HostBoard::paint() {
  if (!surface_) return;
  // Out of editing, existing content stays visible; an empty board is shown only while editing,
  // when it has to receive presses.
  if (!shown || !target_ || (!editing && strokes_.empty() && texts_.empty())) {
    surface_->set_drawing_input(false);
    surface_->hide();
    return;
  }
  auto image = whiteboard_x11::render_board(area_of(target_->bounds), strokes_, texts_, surface_->layout());
  surface_->show(target_->bounds, std::move(image));
  surface_->set_drawing_input(editing && shown && target_ && tool != 0);
}

// Takes a point in area pixels and removes at most one item: strokes are tried before texts, the
// newest first in both.
void HostBoard::erase_at(float px, float py) {
  if (!target_) return;
  const float w = float(target_->bounds.width), h = float(target_->bounds.height);
  const float e = width_of(width_index);
  const float fx = px / w, fy = py / h;
  auto hit_stroke = [&](const Stroke& s) {
    // A filled shape is also hit in its interior. A horizontal ray from the point flips `inside`
    // at each edge crossed, so an odd count means inside. Edges with equal y values fail the first
    // test, which keeps the division from dividing by zero.
    if (s.style && s.style->fill && s.points.size() > 3) {
      bool inside = false;
      for (std::size_t i = 0, j = s.points.size() - 1; i < s.points.size(); j = i++) {
        const auto& a = s.points[i];
        const auto& b = s.points[j];
        if ((a[1] > fy) != (b[1] > fy) && fx < (b[0] - a[0]) * (fy - a[1]) / (b[1] - a[1]) + a[0]) inside = !inside;
      }
      if (inside) return true;
    }
    // Half the eraser plus half the stroke: eraser 6 and stroke 12 reach 9 pixels.
    const float reach = (e + s.width) / 2;
    auto near = [&](float x, float y) { return std::hypot(px - x, py - y) <= reach; };
    // Tested on its own because a stroke of one point has no segment for the loop below.
    if (!s.points.empty() && near(s.points[0][0] * w, s.points[0][1] * h)) return true;
    for (std::size_t i = 1; i < s.points.size(); ++i) {
      const float ax = s.points[i - 1][0] * w, ay = s.points[i - 1][1] * h;
      const float bx = s.points[i][0] * w, by = s.points[i][1] * h;
      const float dx = bx - ax, dy = by - ay, len = dx * dx + dy * dy;
      // Finds the nearest point of the segment. From (0,0) to (10,0) with the pointer at (4,3), t
      // is 40/100 = 0.4, the nearest point is (4,0) and the distance 3. The clamp keeps it between
      // the ends, and a segment of zero length uses its start.
      const float t = len > 0 ? std::clamp(((px - ax) * dx + (py - ay) * dy) / len, 0.0f, 1.0f) : 0.0f;
      if (near(ax + t * dx, ay + t * dy)) return true;
    }
    return false;
  };
  auto remove = [&](auto&& erase) {
    // `drawing` marks that this drag has saved its copy, so one undo brings back everything the
    // drag erased. The active index is dropped because erasing shifts later strokes.
    if (!drawing) {
      checkpoint();
      drawing = true;
      active_stroke_.reset();
    }
    erase();
    changed();
  };
  for (std::size_t i = strokes_.size(); i-- > 0;) {
    if (hit_stroke(strokes_[i])) {
      remove([&] {
        // The count comes down before the erase; afterwards index i would name another stroke or
        // none.
        point_count_ -= strokes_[i].points.size();
        strokes_.erase(strokes_.begin() + std::ptrdiff_t(i));
      });
      return;
    }
  }
  for (std::size_t i = texts_.size(); i-- > 0;) {
    const auto& t = texts_[i];
    const auto [tw, th] = whiteboard_x11::text_extent(t);
    // The text box is widened by e on each side. A text at x 100, 40 wide, with e = 3 is hit from
    // 97 to 143, hence the 2 * e added to x0.
    const float x0 = t.point[0] * w - e, y0 = t.point[1] * h - e;
    if (px >= x0 && py >= y0 && px <= x0 + float(tw) + 2 * e && py <= y0 + float(th) + 2 * e) {
      remove([&] { texts_.erase(texts_.begin() + std::ptrdiff_t(i)); });
      return;
    }
  }
}

// Needs a target with a nonzero size; pump makes sure of both through its `inside` test.
void HostBoard::press(float px, float py) {
  const float w = float(target_->bounds.width), h = float(target_->bounds.height);
  const session_tools::Point p{px / w, py / h};
  switch (tool) {
    case 0:
      return;
    case 3:
      erasing = true;
      erase_at(px, py);
      return;
    case 6:
    case 7: {
      const std::string text(qz_base::utf8::trim(text_draft));
      // The byte total covers the texts on the board plus the new one. All limits are checked
      // before checkpoint, so a refused press leaves no undo step.
      std::size_t total = text.size();
      for (const auto& t : texts_) total += t.text.size();
      if (text.empty() || text.size() > kMaxDraft || texts_.size() >= kMaxTexts || total > kMaxTextBytes) return;
      checkpoint();
      texts_.push_back({p, text, colour(), text_size_of(text_size_index), tool == 7});
      changed();
      return;
    }
    default: {
      if (strokes_.size() >= kMaxStrokes || point_count_ > kMaxPoints - 1) return;
      checkpoint();
      Stroke s;
      s.points = {p};
      s.color = colour();
      s.width = width_of(width_index);
      if (tool == 2) s.style = session_tools::StrokeStyle{std::nullopt, true};
      strokes_.push_back(std::move(s));
      ++point_count_;
      // These three let motion continue this stroke: the flag, its index, and the fixed corner for
      // tools 4 and 5.
      drawing = true;
      active_stroke_ = strokes_.size() - 1;
      anchor = p;
      changed();
    }
  }
}

void HostBoard::motion(float px, float py) {
  const float w = float(target_->bounds.width), h = float(target_->bounds.height);
  const session_tools::Point p{px / w, py / h};
  if (erasing) {
    erase_at(px, py);
    return;
  }
  if (!drawing || !active_stroke_ || *active_stroke_ >= strokes_.size()) return;
  Stroke& s = strokes_[*active_stroke_];
  if (tool == 4 || tool == 5) {
    // Shapes are rebuilt from the anchor on each motion and replace the former points, so the
    // shape follows the pointer.
    const session_tools::Point a = anchor.value_or(p), b = p;
    std::vector<session_tools::Point> points;
    if (tool == 4) {
      points = {a, {b[0], a[1]}, b, {a[0], b[1]}, a};
    } else {
      const float cx = (a[0] + b[0]) / 2, cy = (a[1] + b[1]) / 2, rx = (b[0] - a[0]) / 2, ry = (b[1] - a[1]) / 2;
      // 65 points, the last falling on the first to close the curve; i = 16 gives a quarter turn,
      // (cx, cy + ry).
      for (int i = 0; i <= 64; ++i) {
        const double t = 2 * std::numbers::pi * i / 64;
        points.push_back({cx + rx * float(std::cos(t)), cy + ry * float(std::sin(t))});
      }
    }
    // The stroke's old points are taken off before the new ones count: 4035 in total with 1 in
    // this stroke gives 4034 + 65 = 4099, over 4096, so the former shape stays.
    if (point_count_ - s.points.size() + points.size() > kMaxPoints) return;
    point_count_ = point_count_ - s.points.size() + points.size();
    s.points = std::move(points);
    s.style = fill ? std::optional(session_tools::StrokeStyle{s.color, false}) : std::nullopt;
    changed();
    return;
  }
  if (tool == 1 || tool == 2) {
    if (point_count_ >= kMaxPoints) return;
    const auto& last = s.points.back();
    // Drops tiny steps, measured in fractions of the area. At 4000 pixels wide, a sideways step of
    // 1 pixel is 0.00025 and is skipped, while 3 pixels give 0.00075 and are kept.
    if (std::abs(p[0] - last[0]) + std::abs(p[1] - last[1]) <= 0.0005f) return;
    s.points.push_back(p);
    ++point_count_;
    changed();
  }
}

void HostBoard::pump() {
  if (!surface_) return;
  const auto events = surface_->read_events(kEventsPerPump);
  if (events.empty()) return;
  batching_ = true;
  const auto start = std::chrono::steady_clock::now();
  bool exposed = false;
  auto inside = [&](const SurfaceEvent& e) {
    return target_ && editing && shown && e.x >= 0 && e.y >= 0 && std::uint32_t(e.x) < target_->bounds.width &&
           std::uint32_t(e.y) < target_->bounds.height;
  };
  for (const auto& e : events) {
    switch (e.kind) {
      case SurfaceEvent::Press:
        if (e.button == 1 && inside(e)) press(float(e.x), float(e.y));
        break;
      case SurfaceEvent::Release:
        // Taken even outside the area, or a drag ending there would go on when the pointer
        // returned.
        if (e.button == 1) {
          drawing = false;
          anchor.reset();
          erasing = false;
        }
        break;
      case SurfaceEvent::Motion:
        if (inside(e)) motion(float(e.x), float(e.y));
        break;
      case SurfaceEvent::Expose:
        exposed = true;
        break;
      case SurfaceEvent::Other:
        break;
    }
  }
  // Has to be off again before pump returns, so that a change from elsewhere, such as undo, paints
  // at once.
  batching_ = false;
  const auto painting = std::chrono::steady_clock::now();
  // A repaint shows a whole new image, so an expose needs the plain upload only when nothing
  // changed.
  if (redraw_pending_) {
    redraw_pending_ = false;
    paint();
  } else if (exposed && surface_->shown()) {
    surface_->upload_all();
  }
  linux_session_tools::whiteboard_diagnostic(fmt::format("stage=host_local_pump events={} paint_ms={:.1f} total_ms={:.1f}",
                                                         events.size(), ms_since(painting), ms_since(start)));
}

}  // namespace qz_stream::host_whiteboard_linux
