// Split view's arithmetic, apart from the windows it acts on: which host displays get a window
// of their own from a geometry record, the viewport the viewer asks the host to render so the
// largest window shows its display one host pixel per window pixel, the bar and side-panel
// sizes that come off a window's surface, the debounced viewport request, and the window sizes
// the chrome's size actions ask for.
//
//   auto plan = split_plan(geometry, requested, waiting, shown);
//   if (plan.kind == SplitPlan::Kind::Rebuild) { /* one window per plan.records[1..] */ }
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "proto/control.hpp"

namespace qz_client::linux {

// One host display in split view: its rectangle divided by the union size (x, y, width, height
// in 0..1) and the rectangle itself in host union pixels.
struct SplitRecord {
  std::array<float, 4> share{};
  std::array<std::uint16_t, 4> display{};
  friend bool operator==(const SplitRecord&, const SplitRecord&) = default;
};

// At most this many viewer windows in split view (the main window included): each is a blocking
// GPU set-up, and the host chooses how many displays it announces.
inline constexpr std::size_t kMaxSplitWindows = 8;

struct SplitPlan {
  enum class Kind : std::uint8_t {
    Leave,     // split view ends (not asked for, or a single display)
    AskUnion,  // ask the host for all displays (display choice 0)
    Wait,      // nothing to do now (waiting for the union, or a record that cannot be used)
    Same,      // the windows already show these displays
    Rebuild,   // records[0] for the main window, the rest one window each
  };
  Kind kind = Kind::Wait;
  std::vector<SplitRecord> records;
  // The line for standard error (an incomplete or zero-sized union; more displays than windows).
  std::optional<std::string> line;
  // Displays the host has beyond those that get a window.
  std::size_t dropped = 0;
};

// What split view does with a host geometry. `requested`: the user asked for split view;
// `waiting`: display 0 was already asked for; `shown`: the records the windows show now (the main
// window's first), empty outside split view.
SplitPlan split_plan(const qz_proto::control::HostGeometry& geometry, bool requested, bool waiting,
                     const std::vector<SplitRecord>& shown);

// The part of the host picture a split record shows, as the presenter's crop.
struct ShareCrop {
  float scale_x = 1, scale_y = 1, offset_x = 0, offset_y = 0;
};
ShareCrop share_crop(const SplitRecord& record);

// A position normalised onto a window's video (0..65535) to the same point across the host union
// for a window that shows `share` of it.
std::pair<std::uint16_t, std::uint16_t> to_union(std::pair<std::uint16_t, std::uint16_t> at,
                                                  const std::array<float, 4>& share);

// The docked side panel's width in logical pixels for a window `logical_w` wide: panel 0 (File
// box) and 2 (whiteboard) take room, every other value none.
double side_panel_logical(double logical_w, std::uint8_t panel);
// The same in physical pixels (ceil(scale x logical), at most the window width - 1); 0 for a
// scale that is not a finite positive number.
std::uint32_t side_panel_px(double scale, std::uint32_t window_w, std::uint8_t panel);
// The window width (logical pixels) that shows `video_w` of picture beside the side panel `panel`
// (0 File box, 2 whiteboard: the panel's room is added; every other value: the video alone). An
// infinite width counts as 1, and the video is at least 1 wide.
double window_width_for_video(double video_w, std::uint8_t panel);
// The title bar's logical height (52 expanded, 22 collapsed, 34 more with the status row), and
// in physical pixels (rounded, at most the window height - 1; 0 for a bad scale).
double bar_logical(bool expanded, bool status_row);
std::uint32_t bar_px(double scale, bool expanded, bool status_row, std::uint32_t window_h);

// One window's proposal: (w / share_w, h / share_h), each rounded and saturated to 0..2^32-1 (a
// negative or undefined value gives 0); both 0 when either is.
using ViewportSize = std::pair<std::uint32_t, std::uint32_t>;
ViewportSize viewport_candidate(double w, double h, double share_w, double share_h);
// The proposal with the largest area (saturating); the earliest on equal areas; none when the
// list is empty or the winner has a zero side.
std::optional<ViewportSize> largest_viewport(const std::vector<ViewportSize>& candidates);

// The viewport the viewer asks the host for, sent once it has stood still for kSettle.
class ViewportRequest {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::milliseconds kSettle{200};
  // A size noted at `now`: pending unless it is the one sent last.
  void note(ViewportSize size, Instant now);
  // The pending size once it has waited kSettle (it becomes the one sent), clamped to what the
  // wire carries (16 bits a side); none otherwise.
  std::optional<std::pair<std::uint16_t, std::uint16_t>> due(Instant now);
  const std::optional<ViewportSize>& sent() const noexcept { return sent_; }
  bool pending() const noexcept { return pending_.has_value(); }

 private:
  struct Pending {
    ViewportSize size;
    Instant since;
  };
  std::optional<Pending> pending_;
  std::optional<ViewportSize> sent_;
};

// The inner size (logical pixels) the chrome's size actions ask for. `inner_px_*`: the window's
// inner size in physical pixels; `monitor`: the current monitor's size (none: no monitor);
// `picture`: the last presented picture's size.
struct ChromeSizeInput {
  std::uint32_t inner_px_w = 0, inner_px_h = 0;
  double scale = 1;
  std::uint8_t panel = 4;
  bool expanded = true, status_row = false;
  std::optional<std::pair<double, double>> monitor;
  std::optional<std::pair<double, double>> picture;
};
// Scaled by `factor` (not fit_monitor), or fitted into 85% of the monitor; none when fitting has
// no monitor.
std::optional<std::pair<double, double>> chrome_window_size(const ChromeSizeInput& in, bool fit_monitor, double factor);

}  // namespace qz_client::linux
