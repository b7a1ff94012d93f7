// Where the host's pictures come from: starting the capture the options ask for (X11, the desktop
// portal, or a virtual monitor the portal makes), listing the X11 monitors and choosing one, the
// display choices a viewer is offered, and the session's display-switching state that the encode
// loop uses when a viewer picks another display.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <array>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/thread.hpp"
#include "host/capture/frame.hpp"
#include "host/capture/source.hpp"

namespace qz_host::linux::capture {

using qz_stream::capture_x11::DisplayInfo;

enum class Backend { Auto, X11, Portal };

// The frame queue every capture start passes.
inline constexpr std::size_t kCaptureQueue = 3;

// Starts the capture for the backend. With `virtual_monitor` the portal is asked for a new
// virtual monitor (refused for the X11 backend and in an X11 session); otherwise X11 captures
// `display` (the whole screen when none), the portal lets the desktop's user choose, and Auto
// tries X11 when DISPLAY is set and falls back to the portal. `show_cursor` draws the cursor into
// the pictures. Errors are the capture's own, or the refusals of a virtual monitor.
std::unique_ptr<Capture> start_capture(Backend backend, std::optional<std::size_t> display, std::uint32_t fps,
                                       bool virtual_monitor, bool show_cursor);

// Lists the X11 monitors (primary first) and prints one line per monitor; returns the list and
// the index to use: `requested` when it is not 0, else the first primary monitor's (0 when
// none). A listing failure is printed and gives an empty list with `requested` unchanged.
std::pair<std::vector<DisplayInfo>, std::size_t> enumerate_displays(std::size_t requested);
// The same over a given listing (what enumerate_displays does once the monitors are read).
std::pair<std::vector<DisplayInfo>, std::size_t> choose_display(const std::vector<DisplayInfo>& displays,
                                                                std::size_t requested);

// The capture of the persistent service's session worker: the displays as listed (listed once
// more after the start when the first listing found the server unreachable), the index of the
// assigned one and its X11 capture. Blocks while the capture starts. Error: "Linux session
// service cannot start assigned X11 capture" with the cause.
struct PreparedSessionCapture {
  std::vector<DisplayInfo> displays;
  std::size_t index = 0;
  std::unique_ptr<Capture> capture;
};
PreparedSessionCapture prepare_session_capture(std::size_t requested, std::uint32_t fps);

// A session capture being prepared on the thread "qz-session-capture", so that the listener does
// not wait for X11: the thread and the one-shot channel of its result (the capture, or the error
// of prepare_session_capture).
struct PendingSessionCapture {
  using Result = std::variant<PreparedSessionCapture, std::shared_ptr<const qz_base::Error>>;
  qz_base::Thread thread;
  qz_base::OneshotReceiver<Result> result;
};
PendingSessionCapture start_session_capture(std::size_t requested, std::uint32_t fps);

// x, y, width, height in desktop pixels from the top-left corner of the whole desktop.
using DisplayChoice = std::array<std::uint16_t, 4>;
// The whole desktop first, then one choice per display in list order when there are two or more;
// one choice for a single display; empty for no displays.
std::vector<DisplayChoice> display_choices(const std::vector<DisplayInfo>& displays);

// The choice number a viewer sees for a display index: index + 1 with several displays (0 is
// every display), the index itself with one, 0 without an index.
std::uint8_t choice_for(std::optional<std::size_t> index, std::size_t display_count);
// The display a choice names: none for every display (choice 0 with at least two displays).
std::optional<std::size_t> target_of(std::uint8_t choice, std::size_t display_count);

// Paused captures of the displays not being shown, keyed by display (none: every display),
// shared by every session of the host. At most kMaxParked are kept.
struct ParkedCaptures {
  static constexpr std::size_t kMaxParked = 7;
  std::mutex mutex;
  std::map<std::optional<std::size_t>, std::unique_ptr<Capture>> captures;

  // Takes the capture parked for `key`, if any.
  std::unique_ptr<Capture> take(std::optional<std::size_t> key);
  // Pauses and keeps `capture` under `key` when there is room (replacing one under the same
  // key); otherwise drops it, which stops it.
  void park(std::optional<std::size_t> key, std::unique_ptr<Capture> capture);
};

// The area the viewer sees, for input: origin and size in points.
struct InputRect {
  double x = 0, y = 0, width = 0, height = 0;
};

// Where the desktop's input lands while `target` is shown (none, or an index past the list: every
// display): that display's origin, else the desktop's top-left corner, with the captured size.
InputRect input_rect(const std::vector<DisplayInfo>& displays, std::optional<std::size_t> target, double width,
                     double height);

// What a session lends the encode loop for display switches.
struct DisplaySwitching {
  std::vector<DisplayInfo> displays;
  std::optional<std::size_t> current;  // the display shown; none for every display
  std::uint32_t fps = 60;
  bool show_cursor = false;
  bool park_replaced = true;  // keep a replaced capture paused for a later switch back
  std::shared_ptr<ParkedCaptures> parked;
  // Aims the desktop's input at the display now shown (root pixels); empty when no input is
  // injected.
  std::function<void(const InputRect&)> aim_input;
  // Announces the new geometry to the viewers: the choices, pixel and point sizes, the choice
  // shown and the number of choices.
  std::function<void(const std::vector<DisplayChoice>& choices, Sizes sizes, std::uint8_t choice)> announce;
  // Starts the capture of a display (none: every display); tests replace it.
  std::function<std::unique_ptr<Capture>(std::optional<std::size_t>)> start;
};

}  // namespace qz_host::linux::capture
