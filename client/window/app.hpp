// The viewer's window-thread application object: the main window with its presenter and pacer,
// the loop turn that takes the newest decoded picture from the mailbox, and drawing a frame.
//
// The session driver (network side) reaches it only through the objects it hands over at
// start-up: the mailbox sender, the session link record, the approval byte and the desktop
// status text. The mailbox wakes the window thread when a picture arrives or its last sender
// goes; while a surface is configured and something new is to be shown the loop runs without
// sleeping and presentation sets the pace, and with nothing new it waits for that wake-up (or
// a window event) at most one refresh period, so an idle window neither spins nor presents the
// same picture again, and a picture that arrives is drawn at once.
//
// A program shows a window with the session's pictures like this (main thread):
//
//   qz_gpu::shell::Shell shell;                       // SDL video on Wayland or X11
//   auto [tx, rx] = qz_client::decoded_mailbox::channel<FrameMsg>();
//   ViewerSession session{std::move(rx)};             // keep session.link / .approval for the driver
//   auto link = session.link;                         // the driver writes generation / epoch here
//   // hand `tx` (and `link`, `session.approval`, `session.desktop_status`) to the session driver,
//   // which calls tx.send(FrameMsg{...}) for every decoded picture from its own thread
//   Viewer viewer(shell, std::move(session), ViewerOptions{});
//   viewer.run();                                     // until the window closes or all senders are gone
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "gpu/window.hpp"
#include "client/decode/mailbox.hpp"
#include "client/session/options.hpp"
#include "client/window/present_pace.hpp"
#include "client/window/presenter.hpp"
#include "client/window/overlay.hpp"
#include "client/window/pen.hpp"
#include "client/window/displays.hpp"
#include "client/window/split.hpp"
#include "client/overlay/chrome.hpp"
#include "client/overlay/hud.hpp"
#include "client/window/cursor.hpp"
#include "client/window/tray.hpp"
#include "client/audio/output.hpp"
#include "client/files/window.hpp"
#include "client/session/input_stream.hpp"
#include "client/tools/tools.hpp"

namespace qz_client::linux {

// What the window thread reads of the session's link, under `mutex`. The session driver owns
// and writes it; the window thread holds `mutex` while it presents a picture so the session
// cannot switch the connection or capture epoch in between.
struct SessionLink {
  std::mutex mutex;
  std::uint64_t generation = 0;
  std::uint64_t frame_floor = 0;
  std::uint64_t capture_epoch = 0;
  std::uint8_t epoch_phase = 0;  // 3: the epoch's first picture was acknowledged
  std::uint8_t epoch_mode = 0;   // 0 no capture epochs, 1 capture epochs, 2 invalidated
  // The session's connection while it is live: always in a plain session, in a capture-epoch
  // session once the current epoch was acknowledged, never after an invalidation.
  std::optional<qz_net::quic::Connection> connection;
  // Called with `mutex` held after a picture was presented everywhere; throws when the
  // acknowledgement of a new capture epoch cannot be queued. Empty: nothing to acknowledge.
  std::function<void(std::uint64_t generation, std::uint64_t epoch, std::uint64_t frame)> presented;
  // Called with `mutex` held when that acknowledgement failed: close the connection (application
  // error 3, "capture ACK queue unavailable") and invalidate the epoch of `generation`.
  std::function<void(std::uint64_t generation)> abandon;
};

// Whether a picture belongs to the link's connection and capture epoch (checked under the mutex).
bool accepts_frame(const SessionLink& link, std::uint64_t generation, std::uint64_t epoch, std::uint64_t frame_number);
// Whether a host geometry does: its connection and capture epoch are the link's, and the epoch
// was not invalidated.
bool accepts_geometry(const SessionLink& link, std::uint64_t generation, std::uint64_t epoch);

// The window title for an approval state.
std::string approval_title(std::uint8_t approval);

// The placeholder text shown while no picture is on screen, and whether it shows progress.
struct Placeholder {
  std::string text;
  bool progress = false;
};
Placeholder placeholder_for(std::uint8_t approval, const std::optional<std::string>& desktop_status,
                            std::uint8_t epoch_mode);

// The five values of the display announcement, each rounded and clamped to 0..65535; none when
// the monitor's logical size is below 1.
std::optional<std::array<std::uint16_t, 5>> display_announcement(double window_w, double window_h, double window_scale,
                                                                 double monitor_w, double monitor_h,
                                                                 double monitor_scale);

// Pointer position (window pixels) to host coordinates 0..65535 across the picture in `rect`:
// clamped onto the rectangle first, so a pointer just outside the video maps to its edge. None
// when the rectangle is empty.
std::optional<std::pair<std::uint16_t, std::uint16_t>> pointer_normalized(const qz_stream::render::Viewport& rect,
                                                                          double x, double y);
// Window edge under the pointer for a w x h surface with a 12-pixel border: 0 east, 1 north,
// 2 north-east, 3 north-west, 4 south, 5 south-east, 6 south-west, 7 west, 8 none.
std::uint8_t edge_zone(double x, double y, std::uint32_t w, std::uint32_t h);

// The input side (the dispatcher of viewer input) as the window thread drives it. Until the
// input subsystem exists the viewer runs without one and never activates input.
class WindowInput;

// Fullscreen where no window manager answers the request: `window` covers its monitor, and goes
// back to the rectangle kept in `windowed` on the way out. False when the monitor is unknown.
bool cover_monitor_by_hand(qz_gpu::shell::Window& window, std::optional<SDL_Rect>& windowed, bool on);

class InputActivation {
 public:
  virtual ~InputActivation() = default;
  // Input may reach the host for this generation (epoch 0) or capture epoch.
  virtual void activate(std::uint64_t generation, std::uint64_t epoch) = 0;
  // Release everything held on the host and stop sending for `generation`.
  virtual void pause_and_release(std::uint64_t generation) = 0;
  virtual void suspend(std::uint64_t generation) = 0;
};

struct ViewerOptions : WindowChoice {
  std::optional<qz_gpu::shell::Size> window_size;  // --window WxH, logical
  std::string renderer = "auto";
  bool status_row = false;
  bool hud_warnings = true;  // HUD warnings take part in the status strip
  bool input_allowed = true;  // remote input may be switched on at all (not --no-input)
  bool expanded_bar = true;
  bool immersive = false;          // --immersive: the pointer starts confined to the window
  bool auto_open_screens = false;  // --auto-open-screens: split view once the host shows 2+ displays
  bool hidden = false;  // tests: no window manager needed
};

// The objects the session driver shares with the window thread.
struct ViewerSession {
  decoded_mailbox::Receiver<FrameMsg> frames;
  std::shared_ptr<SessionLink> link = std::make_shared<SessionLink>();
  // 0 none, 1 waiting, 2 approved, 3 denied, 4 timed out, 5 ended
  std::shared_ptr<std::atomic<std::uint8_t>> approval = std::make_shared<std::atomic<std::uint8_t>>(0);
  struct Status {
    std::mutex mutex;
    std::optional<std::string> text;
  };
  std::shared_ptr<Status> desktop_status = std::make_shared<Status>();
  // The local display announcement (window logical width and height, scale percent, monitor
  // logical width and height), sent once when the window is created. Empty: not announced.
  std::function<void(std::array<std::uint16_t, 5>)> announce_display;
  // The size the viewer asks the host to render (width, height), once it has stood still for a
  // moment. Empty: the host keeps its own size.
  std::function<void(std::uint16_t, std::uint16_t)> request_viewport;
  // Null: no input side; input stays inactive.
  std::shared_ptr<InputActivation> input;
  // The keyboard and mouse of the window as remote input; null: the window sends none.
  std::shared_ptr<WindowInput> keys;
  // With --enhanced-pen: the tablet pen reader, and how its records reach the dispatcher (under
  // an activation) and which activation is current. Null: no pen input.
  std::shared_ptr<qz_stream::pen_x11::Listener> pen;
  PenPath::Send send_pen;
  std::function<std::optional<Token>()> active_epoch;
  // The host's geometry records from the session, taken once per loop turn. Empty: none come.
  std::shared_ptr<qz_base::Receiver<GeometryItem>> geometry_rx;
  // Asks the host for a display choice (F9, the switch-display hot key). Empty: nothing is asked.
  std::function<void(std::uint8_t)> select_display;
  // Told the host's displays after each geometry taken (the tray's display menu). Empty: nothing.
  std::function<void(const HostDisplays&)> displays_changed;
  // Display choices asked for from outside the window (the tray's display menu), one taken per
  // call; none when nothing waits. Empty: none come.
  std::function<std::optional<std::uint8_t>()> take_display_request;
  // Full-screen toggles asked for from outside the window (the tray's menu), one taken per call:
  // true when one was waiting. Empty: none come.
  std::function<bool()> take_fullscreen_request;
  // Told the main window's full-screen state when the window opens and after each toggle (the
  // tray's check mark). Empty: nothing.
  std::function<void(bool)> fullscreen_changed;
  // The session's HUD events (host statistics, video format, decode figures), drained once per
  // loop turn. Null: the status strip shows no figures.
  std::shared_ptr<qz_base::Receiver<hud::HudEvent>> hud_rx;
  // The status strip's audio item, read each frame (none while the sound is starting). Empty: no
  // item.
  std::function<std::optional<std::string>()> audio_label;
  // Queues a keyframe request to the host for the current connection ("화면 새로 고침"); false when
  // the control queue is full or closed. Empty: none can be asked for.
  std::function<bool()> request_keyframe;
  // The host's name for the bar's pill; empty: "원격 컴퓨터".
  std::string host_name;
  // The host's pointer shapes (the newest wins). Null: the default arrow stays.
  std::shared_ptr<CursorSink> cursor;
  // Runs at the start of every loop turn of `Viewer::run` (the program copies the driver's
  // connection and capture epoch into `link` here). Empty: nothing.
  std::function<void()> before_turn;
  // Checked at the start of every loop turn of `Viewer::run`; true ends the loop (a close asked
  // for from outside the window). Empty: never.
  std::function<bool()> stop_requested;
  // The session is over (its thread ended), as a closed mailbox says too; and, once it is, why it
  // failed (a short label; none when it ended well). The window closes at the session's end
  // unless a refusal, a desktop status or this failure explains it: then it stays and shows it.
  std::function<bool()> session_over;
  std::function<std::optional<std::string>()> failure;
  // The authenticated host's keys of its saved colour format and quality while a connection to
  // it lives (none otherwise). Empty: nothing is remembered per host.
  std::function<std::optional<std::string>()> video_format_key;
  std::function<std::optional<std::string>()> quality_key;
  // The sound the session menu plays or mutes: the switch the player reads and its output's
  // state. Null: no sound (its row stays greyed).
  std::shared_ptr<std::atomic<bool>> audio_enabled;
  std::shared_ptr<std::pair<std::mutex, qz_stream::audio_out::OutputState>> audio_status;
  // The clipboard link as the session menu shows and drives it. None: no clipboard rows.
  struct Clipboard {
    std::shared_ptr<std::atomic<std::uint64_t>> link;     // bit 0: up; the bits above: its generation
    std::shared_ptr<std::atomic<std::uint64_t>> current;  // the current connection's generation
    std::shared_ptr<std::atomic<bool>> automatic;         // texts follow each change on their own
    std::shared_ptr<std::atomic<bool>> send_once;         // one sync asked for
  };
  std::optional<Clipboard> clipboard;
  // The session's notice line (the microphone's status) and the gamepad warning, read each frame;
  // none: nothing to show. Empty: never any.
  std::function<std::optional<std::string>()> session_notice;
  std::function<std::optional<std::string>()> gamepad_status;
  // Starts the launcher's connection list ("연결 목록 열기"); throws the error to show.
  std::function<void()> open_connection_list = open_launcher_connection_list;
  // Called on the window thread, outside every lock, after a picture was presented: the picture
  // (its planes already uploaded), the instant a loop turn took it from the mailbox and the
  // instant the present returned. Empty: nothing.
  std::function<void(const FrameMsg&, Instant taken_at, Instant presented_at)> on_presented;
};

class Viewer {
 public:
  Viewer(qz_gpu::shell::Shell& shell, ViewerSession session, ViewerOptions options);
  ~Viewer();
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  // Creates the main window, its presenter and the pacer; later calls do nothing. False when
  // the viewer cannot start (the message is printed).
  bool resume();

  // How the loop goes on after a turn.
  enum class Wait : std::uint8_t { Poll, Until, Events };
  struct Next {
    Wait wait = Wait::Poll;
    Instant until{};
  };
  // One loop turn: the newest picture, approval and title, and the wake-up.
  Next before_wait();
  // Paints one frame of the main window.
  void draw();
  // Handles one window-shell event.
  void event(const SDL_Event& event);
  // Runs the event loop until the window closes, the session ends or `stop_requested` holds;
  // `turns` bounds it (tests). No wait in it is unbounded: waiting for window events only (a
  // refused connection, a desktop status) still looks at the session every `kEventWaitBound`.
  void run(std::optional<std::uint64_t> turns = std::nullopt);
  static constexpr std::chrono::milliseconds kEventWaitBound{100};

  // Wakes the window thread from its wait; callable from any thread while the Viewer lives.
  std::function<void()> waker() const;

  // Follows the link's generation and capture epoch: a change resets or transitions the picture.
  void sync_capture_epoch();
  // Binds the tools to the live connection and runs their turn.
  void sync_tools();
  // Sends a key combination of the shortcuts window to the host.
  void send_shortcut(const std::vector<std::uint16_t>& keys);
  // Opens the file browser when the tools asked for it and binds it to the tools' session.
  void sync_browser();
  // The file browser's window, once it was asked for.
  qz_stream::viewer_file_browser::native::BrowserWindow* browser() { return browser_.get(); }
  // Every window shows a settled surface of its current size with a valid video rectangle.
  bool input_geometry_ready();
  // Switches input on once the picture of the current generation and epoch is on screen.
  void activate_input_if_ready();

  bool exit_requested() const noexcept { return exit_requested_; }
  bool input_active() const noexcept { return input_active_; }
  // Holds the pointer as the modes ask (locked in relative mode, confined in immersive mode) or
  // lets it go; `pointer_locked`: the lock of relative mode is in force.
  void apply_relative_grab();
  bool pointer_locked() const noexcept { return grab_applied_; }
  Gpu* gpu() { return gpu_.get(); }
  qz_gpu::shell::Window* window() { return window_.get(); }
  std::uint64_t presented_count() const noexcept { return presented_total_; }
  const std::optional<Placeholder>& placeholder() const noexcept { return placeholder_; }
  // Frame-rate line: pictures presented since `fps_since`, printed once a whole second passed.
  std::function<Instant()> now = [] { return std::chrono::steady_clock::now(); };
  // Extra overlay content built inside each frame's GUI frame (the menus and HUD come later).
  std::function<void()> overlay_content;
  // The in-session tools, made once with the viewer and bound to the live connection each turn.
  linux_session_tools::Tools& tools() { return *tools_; }
  bool has_overlay() const noexcept { return overlay_ != nullptr; }
  // The host's displays as the newest geometry told them.
  const HostDisplays& host_displays() const noexcept { return host_displays_; }
  // The display menu's choice of a host display: asked for when it is one of them, else reported.
  void select_display(std::uint8_t index);

  // Split view: a window per host display. `add_screen` is the add-screen hot key's request;
  // `update_split` follows a host geometry; `leave_split` ends split view.
  void add_screen();
  void update_split(const qz_proto::control::HostGeometry& geometry);
  void leave_split();
  bool split_active() const noexcept { return split_display_.has_value(); }
  // The further windows of split view, in display order.
  struct AuxWindow {
    std::shared_ptr<qz_gpu::shell::Window> window;
    std::unique_ptr<Gpu> gpu;  // declared after the window: it goes first
    SplitRecord record;
    std::optional<SDL_Rect> windowed;  // set while it covers its monitor by hand
    std::optional<std::pair<double, double>> pointer;  // while the pointer is in it
  };
  const std::vector<AuxWindow>& aux_windows() const noexcept { return aux_windows_; }
  // The viewport asked for (split view: the union size the largest window shows at one host
  // pixel per window pixel; otherwise the main window's video area).
  void refresh_chrome_viewport();
  void note_split_viewport();
  // The chrome's size actions: the video scaled by `factor`, or fitted into 85% of the monitor.
  void resize_chrome_window(bool fit_monitor, double factor);
  const ViewportRequest& viewport_request() const noexcept { return viewport_; }

  // The title bar: its height in logical pixels with the status strip (0 while it is hidden),
  // and what a press at (x, y) of the window is to the window manager.
  double chrome_height() const;
  SDL_HitTestResult hit_test(int x, int y) const;
  // The edge of window `window_id` under a pointer at (x, y), logical pixels, where a press
  // resizes the window (0 east, 1 north, 2 north-east, 3 north-west, 4 south, 5 south-east,
  // 6 south-west, 7 west; 8 none): the 12-pixel border of a window neither fullscreen nor
  // maximised, and on the main window's top edge only where its bar allows it.
  std::uint8_t resize_zone(std::uint32_t window_id, double x, double y) const;
  // Carries out one command of the overlay or the menu.
  void apply_chrome_action(const ChromeAction& action);
  // The overlay's build pass (tests read what its last frame showed); null without an overlay.
  const OverlayPass* overlay_pass() const { return overlay_ ? &overlay_->pass() : nullptr; }
  // Takes the session's HUD events into the figures the status strip reads.
  void drain_hud();
  const HudFeed& hud() const noexcept { return hud_; }
  // Where each accepted statistics snapshot goes besides the status strip (the stats log).
  void record_snapshots(HudFeed::Record record) { hud_.set_record(std::move(record)); }
  bool menu_open() const noexcept { return menu_open_; }
  bool expanded_bar() const noexcept { return options_.expanded_bar; }
  bool fullscreen() const;

 private:
  qz_gpu::shell::Shell& shell_;
  ViewerOptions options_;
  std::shared_ptr<qz_gpu::shell::Window> window_;
  std::unique_ptr<Gpu> gpu_;
  std::unique_ptr<ViewerOverlay> overlay_;
  ViewerSession session_;
  std::optional<FrameMsg> last_frame_;
  Instant frame_taken_at_{};  // when `last_frame_` came out of the mailbox
  std::unique_ptr<qz_stream::present_pace::Pacer> pacer_;
  // Keys, buttons, motion and the wheel of the main window as remote input; true when taken.
  bool remote_input(const SDL_Event& event);
  bool board_input(const SDL_Event& event);
  bool board_pen(const qz_stream::pen_x11::PenSample& sample);
  // Registers the main window with the pen reader; a failure drops the reader.
  void register_pen_window();
  // Takes the pen reader's samples into the input journal; forgets the pen's state (input paused).
  void drain_pen();
  void forget_pen();
  void toggle_fullscreen();
  // The pointer's hold: remote input is on and attached, nothing of the viewer's own (a panel, a
  // dialog, a menu) wants the pointer, the window it applies to; letting go of it; raw motion
  // while it is locked; the host's choice of relative mode.
  bool remote_input_on() const;
  bool overlay_free() const;
  SDL_Window* grab_target();
  void release_grab();
  void unlock_pointer();
  // Asks for the keyboard again while immersive mode wants it and the window system has not
  // given it yet: another program that held the keyboard just then (the desktop's window switcher
  // still holding it as the person switches to this window) made the first ask fail for good.
  void hold_keyboard_while_wanted();
  void relative_motion(double dx, double dy);
  void take_pointer_mode(bool relative);
  // Split view's steps: the windows made for a plan, the events of a split window (true when it
  // was one), where a window's input lands on the host picture.
  void rebuild_split(const SplitPlan& plan, const qz_proto::control::HostGeometry& geometry);
  // F11 or the window-mode hot key in a split window: that window alone.
  void toggle_split_fullscreen(AuxWindow& window);
  // The viewer gained or lost the keyboard (the main window or a split window had it).
  void focus_changed(bool gained);
  bool split_window_event(const SDL_Event& event);
  AuxWindow* aux_for(std::uint32_t window_id);
  struct InputTarget {
    Gpu* gpu = nullptr;
    std::optional<std::array<float, 4>> share;  // the window shows this part of the host union
  };
  std::optional<InputTarget> input_target(std::uint32_t window_id);
  // The pending viewport goes to the host once it is due.
  void send_viewport();
  // Takes the geometry records waiting from the session (the display list, the window's size).
  void take_geometry();
  // Asks the host to show `choice`, when there is one.
  void ask_display(std::optional<std::uint8_t> choice);
  // Whether a configured surface has something new to show this turn.
  bool redraw_wanted() const;
  // How long an idle turn may wait for a wake-up: one refresh period.
  std::chrono::nanoseconds idle_wait() const;

  // The overlay's frame: inputs gathered, the pass run, its actions applied afterwards.
  std::optional<OverlayPaint> overlay_frame();
  // What the overlay shows that changes with no picture and no window event (the session's
  // notice, the gamepad warning, the status strip's figures, what the tools took in), as it is
  // now; compared each turn with what the last overlay frame drew.
  struct OverlayWatch {
    std::optional<std::string> notice;
    std::string gamepad;
    std::array<std::string, 6> strip;
    std::uint64_t tools = 0;
    friend bool operator==(const OverlayWatch&, const OverlayWatch&) = default;
  };
  OverlayWatch overlay_watch() const;
  // The session is up and showing: the bar says "연결됨" and the strip has figures.
  bool chrome_connected(std::uint64_t generation, bool desktop_status) const;
  std::array<std::string, 6> status_fields(bool connected, std::uint64_t epoch) const;
  // A window event for the title bar and the overlay; true when it stays away from the host.
  bool chrome_event(const SDL_Event& event);
  void toggle_maximize();
  // Steps of the chrome actions: a session action (the paste dialog starts with the local
  // clipboard's text), remote input on or off, the clipboard rows, the remote sound, the
  // launcher's connection list and a tools panel.
  void perform_session_action(std::uint64_t id);
  void set_remote_input(bool on);
  // Remote control is on: allowed at all (not --no-input), not view only, and the window has
  // input to send.
  bool remote_control() const { return session_.keys != nullptr && options_.input_allowed && input_enabled_; }
  bool clipboard_up() const;
  void clipboard_action(bool automatic);
  bool sound_available() const;
  void toggle_remote_audio();
  void open_connection_list();
  void open_panel(linux_session_tools::Panel panel);
  // The rest of the chrome actions, by what they act on: how the picture is sized, the window
  // and its bar, the host's displays, and the connection's information and refresh.
  void size_action(const ChromeAction& action);
  void window_action(const ChromeAction& action);
  void display_action(const ChromeAction& action);
  void show_actual_size();
  void show_connection_info();
  void refresh_picture();
  // The open tools panel as the window's sizes count it: 0 File box, 1 file transfer, 2
  // whiteboard, 3 participants, 4 none.
  std::uint8_t open_panel_kind() const;
  // A session dialog, its confirmations, the message window or the key-combination window shows.
  bool modal_open() const;
  // Remote input lets go of the pointer and waits for a click on the picture (a modal opened).
  void release_pointer_to_local();
  // Everything held on the host is released and input pauses until it is activated again; the
  // window forgets which keys and buttons it had pressed there, so nothing it does afterwards
  // treats a button as still down on the host.
  void pause_held_input();
  // The tools' side panel as it was last handed over (by an overlay frame or a panel's chrome
  // action): which panel, whether the whiteboard let the pointer through to the host, and
  // whether it had a drawing tool.
  struct PanelSeen {
    linux_session_tools::Panel panel = linux_session_tools::Panel::none;
    bool passes = false;
    bool drawing_tool = false;
  };
  PanelSeen panel_now() const;
  // Input handed over as the panel changed since then: let go of when a panel opened or
  // the whiteboard stopped letting the pointer through, released on the host when a drawing tool
  // was taken, and held again when the panel closed.
  void hand_over_for_panel();
  // Fullscreen by hand where no window manager answers the request: the window covers its
  // monitor and goes back to the size it had.
  bool manual_fullscreen(bool on);
  std::uint32_t top_inset_px() const;
  // Room kept right of the picture for the docked side panel the last overlay frame drew.
  std::uint32_t right_inset_px() const;
  void update_fullscreen_chrome(std::optional<double> pointer_y);
  // Again at the pointer's last height (a menu closed, a button came up).
  void update_fullscreen_chrome();
  // The buttons held on the host (bit = button code): their motion and release go there.
  std::uint8_t host_buttons() const;
  void apply_cursor();

  bool exit_requested_ = false;
  bool menu_open_ = false;
  // The buttons whose press the overlay took (bit = button code): their release is its too, and
  // the fullscreen bar stays while one is down.
  std::uint8_t overlay_buttons_ = 0;
  // The side panel docked at the right in the last overlay frame: 0 none, 1 the File box, 2 the
  // whiteboard.
  std::uint8_t panel_dock_ = 0;
  PanelSeen panel_seen_;
  linux_window_chrome::PressState chrome_press_;
  HudFeed hud_;
  std::optional<OverlayWatch> drawn_watch_;  // none: no overlay frame yet
  bool bar_revealed_ = false;
  std::optional<SDL_Rect> windowed_rect_;  // set while fullscreen by hand
  std::optional<bool> window_manager_;
  std::optional<std::pair<double, double>> pointer_;
  // The host's pointer: the newest shape, the cursor built from it, and what the window shows.
  std::optional<qz_proto::cursor::Shape> cursor_image_;
  bool cursor_hidden_ = false;
  struct BuiltCursor {
    std::uint64_t id = 0;
    std::uint32_t width = 0;
    CursorHandle cursor;
  };
  std::optional<BuiltCursor> built_cursor_;
  std::uint8_t applied_cursor_ = 8;
  std::optional<std::uint32_t> cursor_window_;  // the window the cursor was applied for
  std::array<CursorHandle, 4> resize_cursors_;  // the edges' arrows, made when first shown
  // What the window manager is told about a press in a split window (a resize at its edges).
  static SDL_HitTestResult split_hit_test(SDL_Window* window, const SDL_Point* at, void* self);
  bool remote_cursor_ = true;
  // How the picture is sized: enlarged to fill the window (copied to every presenter before a
  // draw), the window sized to one host pixel per window pixel, or by a zoom step.
  bool stretch_ = false, actual_size_ = false, custom_zoom_ = false;
  bool input_enabled_ = true;  // remote control rather than view only
  std::uint8_t last_approval_ = 0;
  bool frame_retry_ = false;
  std::optional<qz_gpu::shell::Size> presented_size_;
  std::uint64_t presented_generation_ = 0;
  std::uint64_t fps_count_ = 0;
  Instant fps_since_;
  std::uint64_t presented_total_ = 0;
  std::optional<Placeholder> placeholder_;
  bool wait_events_ = false;
  struct Seen {
    std::uint64_t generation = 0, epoch = 0;
    bool live = true;
    friend bool operator==(const Seen&, const Seen&) = default;
  } capture_epoch_seen_;
  std::unique_ptr<linux_session_tools::Tools> tools_ = std::make_unique<linux_session_tools::Tools>();
  bool input_active_ = false;
  bool focused_ = true;
  bool grab_applied_ = false;             // the relative-mode lock is in force
  std::uint32_t grab_window_ = 0;         // the window the hold was last applied to (its id)
  bool keyboard_wanted_ = false;          // immersive mode holds the keyboard in that window
  bool keyboard_held_ = false;            // and the window system said it has it
  Instant keyboard_asked_at_{};           // when it was last asked for
  bool auto_opened_ = false;              // --auto-open-screens has opened split view once
  std::optional<PenPath> pen_path_;
  bool board_pen_down_ = false;  // the pen's tip is drawing on the whiteboard
  HostDisplays host_displays_;
  bool auto_sized_ = false;  // the window was fitted to the host once
  std::optional<qz_proto::control::HostGeometry> host_geometry_;  // the newest one taken
  std::vector<AuxWindow> aux_windows_;
  std::optional<SplitRecord> split_display_;  // what the main window shows in split view
  bool split_requested_ = false;
  bool split_waiting_ = false;  // display 0 was asked for
  bool split_cap_said_ = false;
  std::pair<std::uint32_t, std::uint32_t> union_size_{};
  ViewportRequest viewport_;
  std::optional<std::uint32_t> pointer_window_;  // the window that last had the keyboard or pointer
  bool system_events_ = false;  // the viewer holds the window system's events for the key codes
  NativeKeyCodes native_keys_;
  std::uint32_t key_native_ = 0;  // the code of the key event being handled
  // It draws on the presenter's device: the destructor lets it go before the presenter.
  std::unique_ptr<qz_stream::viewer_file_browser::native::BrowserWindow> browser_;
};

}  // namespace qz_client::linux
