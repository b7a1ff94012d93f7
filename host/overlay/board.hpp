// The host user's own whiteboard: pen, highlighter, rectangle, ellipse, text, note and eraser on
// an overlay laid over the captured area of the session the panel shows, with a 32-step undo.
// It lives on the panel's thread with an overlay window of its own (not the viewers' one), and
// every change of session or area starts it from an empty board, so nothing drawn for one
// session shows in another.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/overlay/snapshot.hpp"
#include "host/tools/whiteboard.hpp"
#include "stream/session_tools/records.hpp"

namespace qz_stream::host_whiteboard_linux {

using linux_host_wing::Snapshot;
using session_tools::BoardText;
using session_tools::Stroke;
using whiteboard_x11::SurfaceEvent;

inline constexpr std::size_t kMaxStrokes = 256, kMaxPoints = 4096, kMaxTexts = 32, kMaxHistory = 32;
inline constexpr std::size_t kMaxDraft = 1024, kMaxTextBytes = 8192, kEventsPerPump = 256;

// What the board needs of its overlay window; `open_surface` gives the X11 one.
class BoardSurface {
 public:
  virtual ~BoardSurface() = default;
  virtual const whiteboard_x11::PixelLayout& layout() const = 0;
  virtual bool supports(const linux_host_wing::Bounds& bounds) = 0;
  virtual void show(const linux_host_wing::Bounds& bounds, whiteboard_x11::BoardImage image) = 0;
  virtual void hide() = 0;
  virtual bool shown() const = 0;
  virtual void set_drawing_input(bool on) = 0;
  virtual std::vector<SurfaceEvent> read_events(std::size_t limit) = 0;
  virtual void upload_all() = 0;
};

// Throws qz_base::Error when the display cannot carry an overlay.
std::unique_ptr<BoardSurface> open_surface();

struct BoardContent {
  std::vector<Stroke> strokes;
  std::vector<BoardText> texts;
  std::size_t point_count = 0;
};

class HostBoard {
 public:
  // `privileged`: the process runs as root, where the board never attaches (the panel's
  // drawings are the logged-in user's, not the superuser's).
  explicit HostBoard(std::unique_ptr<BoardSurface> surface, bool privileged = ::geteuid() == 0);
  ~HostBoard();
  HostBoard(const HostBoard&) = delete;
  HostBoard& operator=(const HostBoard&) = delete;

  void sync(const std::optional<Snapshot>& snapshot);
  void pump();
  void paint();
  void set_text_draft(const std::string& text);
  void undo();
  void clear();
  void reset();
  void checkpoint();
  void erase_at(float x, float y);
  // The wing's tool buttons: the drawing input follows the tool.
  void apply_input();

  bool attached() const { return surface_ && target_; }
  bool has_surface() const { return surface_ != nullptr; }
  const std::vector<Stroke>& strokes() const { return strokes_; }
  const std::vector<BoardText>& texts() const { return texts_; }
  std::size_t point_count() const { return point_count_; }
  bool can_undo() const { return !history_.empty(); }
  const std::optional<Snapshot>& target() const { return target_; }

  // Set by the panel's buttons and loop.
  unsigned tool = 0, color = 0, width_index = 1, opacity_index = 3, text_size_index = 1;
  bool editing = false, shown = true, fill = false;
  bool drawing = false, erasing = false;
  std::optional<session_tools::Point> anchor;
  std::uint64_t generation = 0;
  std::string text_draft;

 private:
  void changed();
  void press(float x, float y);
  void motion(float x, float y);
  session_tools::Color colour() const;

  std::unique_ptr<BoardSurface> surface_;
  std::optional<Snapshot> target_;
  std::vector<Stroke> strokes_;
  std::vector<BoardText> texts_;
  std::deque<BoardContent> history_;
  std::size_t point_count_ = 0;
  std::optional<std::size_t> active_stroke_;
  bool privileged_;
  bool batching_ = false, redraw_pending_ = false;
};

// Text the board takes from the host user (typed, sent or pasted): UTF-8 without control
// characters other than tab and line feed.
bool plain_text(const std::string& text);

// The tables the panel's menus pick from.
float width_of(unsigned index);
float text_size_of(unsigned index);

}  // namespace qz_stream::host_whiteboard_linux
