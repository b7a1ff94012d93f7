// The handle a session keeps while its control panel should exist, and the two ways a session
// gets one: the ordinary host's session server registers its viewers (the panel numbers them
// itself), the desktop-session worker hands over providers of its own. The panel runs on a
// thread of its own with its own X11 connection; dropping the handle stops it at its next turn.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/clock.hpp"
#include "host/overlay/loop.hpp"
#include "host/overlay/owned.hpp"
#include "net/quic/endpoint.hpp"

namespace qz_stream::linux_host_wing {

inline constexpr std::chrono::seconds kStartWait{3};

// The X11 overlay for the board, or none when the display cannot carry one.
std::unique_ptr<host_whiteboard_linux::BoardSurface> default_board_surface();

// How a panel is started; tests replace the window, the clock and the dialog program.
struct WingStart {
  qz_base::Clock* clock = nullptr;  // the system clock when null
  std::function<std::unique_ptr<WingWindow>()> window = open_x_window;
  FileDialog dialog;
  // Names the File box of a shown participant (participant_session_key when empty).
  BoxKeyOf box_key;
  // The overlay of the host user's own board; none leaves the whiteboard section unavailable.
  std::function<std::unique_ptr<host_whiteboard_linux::BoardSurface>()> board_surface = default_board_surface;
};

class HostWing {
 public:
  // Starts the panel's thread and waits up to 3 s for its window. Throws qz_base::Error
  // ("Linux company controls could not start: ...").
  static HostWing show_named(SnapshotSource source, DisconnectAction disconnect, bool company, bool tools,
                             WingStart start = {});
  // The desktop-session worker's panel: only the presence of the tools handle matters.
  static HostWing show_with_tools(SnapshotSource source, DisconnectAction disconnect, bool tools, WingStart start = {});

  HostWing(HostWing&&) noexcept = default;
  HostWing& operator=(HostWing&& other) noexcept;
  HostWing(const HostWing&) = delete;
  HostWing& operator=(const HostWing&) = delete;
  // Sets the stop flag; the thread ends at its next turn (it is not waited for).
  ~HostWing();

 private:
  explicit HostWing(std::shared_ptr<std::atomic<bool>> stop) : stop_(std::move(stop)) {}
  std::shared_ptr<std::atomic<bool>> stop_;
};

using ViewerConnections = std::function<std::optional<std::vector<qz_net::quic::Connection>>()>;

// The ordinary host's session: no panel when `enabled` is false, under uid 0, or once the
// session generations run out; a start failure is reported on standard error and the session
// goes on without one.
std::optional<HostWing> register_owned_session_with_tools(ViewerConnections viewers, bool enabled,
                                                          CaptureGeometry capture, bool tools, WingStart start = {});

// The next session generation (from 1), or none once exhausted.
std::optional<std::uint64_t> take_generation();

}  // namespace qz_stream::linux_host_wing
