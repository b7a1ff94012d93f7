// The control panel's thread body: every 80 ms (16 ms while a drawing tool is active) it asks the
// session for a snapshot, drains the window's events, refreshes the file sharing, places the
// panel at the bottom-right corner of the visible captured area and redraws only when the
// painted model, the rectangle or an exposure says so. It ends when the stop flag is set.
//
// The window is an interface so that the loop's decisions (the two-step stop, placement, what
// counts as a change) run against a recording fake on the manual clock; `XWindow` is the X11 one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "host/overlay/board.hpp"
#include "host/overlay/confirm.hpp"
#include "host/overlay/files.hpp"
#include "host/overlay/sections.hpp"
#include "host/overlay/snapshot.hpp"
#include "stream/wing/window.hpp"

namespace qz_stream::linux_host_wing {

using qz_stream::wing::WingRect;

using SnapshotSource = std::function<SnapshotAnswer()>;
// False when the session could not take the stop now (a lock was busy) or the target is gone.
using DisconnectAction = std::function<bool(const Snapshot&)>;

// How long a confirmed stop that the session could not take at once is tried again, a turn at a
// time, before the panel gives it up and says so on standard error.
inline constexpr std::chrono::seconds kStopRetryWindow{5};

// How long the panel goes on showing its last snapshot while the session answers busy. A lock
// held for a moment is no change of who is there: the question, the board and the panel stay.
// A session busy for longer than this is taken to show nothing.
inline constexpr std::chrono::seconds kBusyHold{1};

struct WingEvent {
  enum Kind : std::uint8_t { Destroy, Expose, Button, Key, Selection } kind = Expose;
  std::uint8_t button = 0;
  float x = 0, y = 0;            // window pixels
  std::uint32_t keysym = 0;      // already mapped with Shift
  bool control = false;
  bool board_property = false;   // Selection: the reply landed in the board's text property
};

// Whether `text` may be pasted after `draft`: UTF-8, no control character but tab and line feed,
// and the two together within 1024 bytes; otherwise the paste is dropped whole.
bool accept_paste(const std::string& draft, const std::string& text);

// What the loop needs of its window.
class WingWindow {
 public:
  virtual ~WingWindow() = default;
  virtual void present(const WingView& view, const LinuxFilesWing& files, const LinuxBoardWing& board,
                       const WingRect& rect) = 0;
  // The root property: the window, the captured area and the rectangle last presented.
  virtual void publish(const Bounds& area) = 0;
  virtual void hide() = 0;
  virtual void unpublish() = 0;
  virtual void raise() = 0;
  virtual bool mapped() const = 0;
  virtual std::pair<std::uint32_t, std::uint32_t> screen() const = 0;
  // Every pending event; throws on a connection error.
  virtual std::vector<WingEvent> drain() = 0;
  // Takes the keyboard (remembering who had it) or gives it back.
  virtual void set_focus(bool take) = 0;
  // Asks the clipboard's owner for its text, into the board's text property.
  virtual void request_clipboard() = 0;
  // The board's text property, read and deleted; none when it is not there or not read whole.
  virtual std::optional<std::string> take_paste() = 0;
};

// The X11 window of the host's panel, "Quenzel host controls".
std::unique_ptr<WingWindow> open_x_window();

using host_whiteboard_linux::HostBoard;

// A whiteboard button's effect on the host's board; `index` is the list pick of an open menu.
void apply_board_click(HostBoard& board, const BoardClick& click, unsigned index, std::optional<BoardMenu> menu);

// The panel's placement for `shown`: collapsed 30 by 72 pixels, else the rendered size, in the
// bottom-right corner of the visible captured area; none when it does not fit.
std::optional<WingRect> place_wing(const Bounds& area, std::pair<std::uint32_t, std::uint32_t> size,
                                   std::uint32_t expanded_height, std::pair<std::uint32_t, std::uint32_t> screen);

class WingLoop {
 public:
  WingLoop(std::unique_ptr<WingWindow> window, SnapshotSource source, DisconnectAction disconnect, bool company,
           bool tools, qz_base::Clock& clock, FileWingState files = FileWingState(),
           std::unique_ptr<host_whiteboard_linux::BoardSurface> board_surface = nullptr,
           bool privileged = ::geteuid() == 0);

  // One turn; false when the stop flag was set (nothing else is done then). Throws on an X11 or
  // render error.
  bool turn(std::atomic<bool>& stop);
  std::chrono::milliseconds period() const;
  // Turns until the stop flag is set, sleeping on the clock between them.
  void run(std::atomic<bool>& stop);

  // Read by tests.
  const ConfirmationState& confirmation() const { return confirmation_; }
  bool collapsed() const { return collapsed_; }
  const std::optional<WingRect>& rect() const { return painted_rect_; }
  const HostBoard& board() const { return board_; }
  bool stopping() const { return !stopping_.empty(); }

 private:
  struct PaintModel {
    std::optional<std::size_t> pending;  // none: nothing; SIZE_MAX: stop everyone; i: end row i
    LinuxFilesWing files;
    LinuxBoardWing board;
    std::optional<Snapshot> shown, frozen;
    bool collapsed = false, participants_expanded = true;
    bool operator==(const PaintModel&) const = default;
  };

  WingView view_of(const PaintModel& m) const;
  LinuxBoardWing board_record() const;
  void handle(const WingEvent& e, std::atomic<bool>& stop);
  void click(float x, float y);
  void tool_click(float x, float y);
  void key(const WingEvent& e);
  void board_key(const WingEvent& e);
  void paste(const WingEvent& e);
  void close_inputs();
  void set_board_open(bool open);
  void wheel(std::uint8_t button, float x, float y);
  std::optional<Snapshot> ask_for_click() const;
  std::optional<Snapshot> turn_snapshot(qz_base::Instant now);
  void carry_out(Snapshot target, qz_base::Instant now);
  void retry_stops(qz_base::Instant now);
  void redraw(PaintModel model, std::vector<FileOffer> offers);

  std::unique_ptr<WingWindow> window_;
  SnapshotSource source_;
  DisconnectAction disconnect_;
  bool company_, tools_;
  qz_base::Clock& clock_;
  FileWingState files_;
  HostBoard board_;
  std::optional<BoardMenu> menu_;
  unsigned menu_highlight_ = 0;
  bool text_focused_ = false, paste_pending_ = false;
  std::uint64_t paste_reset_ = 0;
  std::string text_draft_;  // typed in the panel; placed once sent to the board
  std::uint64_t seen_reset_ = 0;
  std::optional<Snapshot> current_;
  // Since when the session has answered busy, none while it answers.
  std::optional<qz_base::Instant> busy_since_;
  ConfirmationState confirmation_;
  // Stops the user confirmed that the session has not taken yet.
  struct Stopping {
    Snapshot target;
    qz_base::Instant give_up;
  };
  std::vector<Stopping> stopping_;
  std::vector<FileOffer> offers_;
  bool collapsed_ = false, participants_expanded_ = true, files_expanded_ = false, board_expanded_ = false;
  bool focus_held_ = false, expose_ = false, was_shown_ = false;
  std::optional<PaintModel> painted_;
  std::optional<WingRect> painted_rect_;
};

}  // namespace qz_stream::linux_host_wing
