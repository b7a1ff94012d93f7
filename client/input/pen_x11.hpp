// The viewer's tablet pen on X11 (with --enhanced-pen): the reader thread "qz-pen-x11" keeps an
// X connection of its own, finds the pen devices through XInput 2, listens for pen events on the
// viewer's windows and queues pen samples for the window thread, which turns them into pen
// records. A reader epoch, raised by every clear, lets the window thread drop samples made before
// it forgot the pens in flight.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/thread.hpp"
#include "client/input/dispatch.hpp"

namespace qz_stream::pen_x11 {

// What the reader sees of the X server; the real one is XCB's XInput 2, tests script their own.
struct Valuator {
  std::uint16_t number = 0;
  std::string label;  // the label atom's name
  double minimum = 0, maximum = 0;
};
struct DeviceInfo {
  std::uint16_t id = 0;
  bool enabled = true;
  bool slave_pointer = true;
  std::vector<Valuator> valuators;
};
enum class EventKind { ButtonPress, ButtonRelease, Motion, Enter, Leave };
struct XiEvent {
  EventKind kind = EventKind::Motion;
  std::uint32_t window = 0;
  std::uint16_t source = 0;
  std::uint32_t detail = 0;   // the button of a button event
  std::uint8_t buttons = 0;   // the first byte of the button mask
  std::vector<std::uint32_t> valuator_mask;
  std::vector<double> values;  // in mask order
  double x = 0, y = 0;         // relative to the window
};

class XiSource {
 public:
  virtual ~XiSource() = default;
  // The server's XInput version (major, minor) after asking for 2.2.
  virtual std::pair<std::uint32_t, std::uint32_t> query_version() = 0;
  // Throws qz_base::Error ("query XInput2 devices").
  virtual std::vector<DeviceInfo> devices() = 0;
  // The device's "Wacom Tool Type" when it is one ATOM; nothing on any failure.
  virtual std::optional<std::string> tool_type(std::uint16_t device) = 0;
  // Selects the five pen events on the window for all devices. Throws qz_base::Error.
  virtual void select(std::uint32_t window) = 0;
  // A round trip to the server. Throws qz_base::Error.
  virtual void sync() = 0;
  // The next queued event, if any; other events are dropped. Throws qz_base::Error on a
  // connection failure.
  virtual std::optional<XiEvent> poll() = 0;
};

// The X server named by the environment; throws with the context "connect to X server".
std::unique_ptr<XiSource> connect_x11();

enum class Button { Tip, Barrel, Barrel2 };
struct ButtonChange {
  Button button = Button::Tip;
  bool pressed = false;
  friend bool operator==(const ButtonChange&, const ButtonChange&) = default;
};

struct PenSample {
  std::optional<input_dispatch::Token> dispatcher_epoch;
  std::uint64_t reader_epoch = 0;
  std::uint64_t window_id = 0;
  double x = 0, y = 0;
  std::optional<ButtonChange> change;
  std::uint16_t pressure = 0;
  std::int16_t tilt_x = 0, tilt_y = 0, rotation = 0;
  bool tip = false, barrel = false, barrel2 = false, eraser = false, in_range = false;
};

struct Register {
  std::uint32_t xid = 0;
  std::uint64_t window_id = 0;
};
struct Unregister {
  std::uint32_t xid = 0;
  std::uint64_t window_id = 0;
};
struct ClearActive {
  std::shared_ptr<std::promise<void>> ack;
};
using Command = std::variant<Register, Unregister, ClearActive>;

// The values the window thread and the reader share.
struct SharedState {
  std::atomic<bool> pen_active{false};
  std::atomic<bool> available{false};
  std::atomic<std::uint64_t> epoch{0};
  std::atomic<std::uint64_t> pending_clears{0};
};

// The reader's work; the thread drives it.
class Reader {
 public:
  using EpochFn = std::function<std::optional<input_dispatch::Token>()>;
  Reader(std::unique_ptr<XiSource> x, std::shared_ptr<SharedState> shared, qz_base::UnboundedSender<PenSample> samples,
         EpochFn dispatcher_epoch, qz_base::Clock& clock);
  // Version check and first scan. Throws qz_base::Error.
  void start();
  // One round: the scan when a second has passed, then the commands, then the events. False once
  // the reader is to end (commands closed, or nobody takes samples).
  bool round(qz_base::Receiver<Command>& commands);
  void handle(const Command& command);
  void handle(const XiEvent& event);

 private:
  struct Axis {
    std::uint16_t number = 0;
    double minimum = 0, maximum = 0;
  };
  struct Axes {
    std::optional<Axis> pressure, tilt_x, tilt_y, rotation;
    bool eraser = false;
  };
  struct State {
    bool active = false;
    std::uint64_t window_id = 0;
    double x = 0, y = 0;
    std::uint16_t pressure = 0;
    std::int16_t tilt_x = 0, tilt_y = 0, rotation = 0;
    bool tip = false, barrel = false, barrel2 = false;
  };
  std::map<std::uint16_t, Axes> scan();
  void rescan();
  void send(const State& s, bool eraser, bool in_range, std::optional<ButtonChange> change);
  void leave(std::uint16_t device, State& s, bool eraser);
  void update_active();

  std::unique_ptr<XiSource> x_;
  std::shared_ptr<SharedState> shared_;
  qz_base::UnboundedSender<PenSample> samples_;
  EpochFn dispatcher_epoch_;
  qz_base::Clock& clock_;
  qz_base::Instant last_scan_{};
  std::map<std::uint16_t, Axes> pens_;
  std::map<std::uint16_t, State> states_;
  std::map<std::uint32_t, std::uint64_t> windows_;
  bool ended_ = false;
};

// A window of the viewer's window shell as the listener needs it.
struct NativeWindow {
  enum class Kind { Xlib, Xcb, Wayland, Other } kind = Kind::Other;
  std::uint64_t xid = 0;
  std::uint64_t window_id = 0;  // the window shell's identifier
};

// The window thread's end.
class Listener {
 public:
  // Starts "qz-pen-x11" on the X server of the environment. `dispatcher_epoch` reads the input
  // dispatcher's active epoch. Throws "spawn XInput2 pen reader".
  static Listener spawn(Reader::EpochFn dispatcher_epoch);
  // For tests: a reader over `source`, its rounds timed by `clock` (which must keep running until
  // the listener goes: the listener waits for the reader's last round).
  static Listener spawn_with(std::unique_ptr<XiSource> source, Reader::EpochFn dispatcher_epoch,
                             qz_base::Clock& clock = qz_base::default_clock());
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  ~Listener();

  // Errors: "X11 window id out of range", "Wayland window: enhanced pen needs an X11 session",
  // "XInput2 pen reader stopped".
  void register_window(const NativeWindow& window);
  void unregister_window(const NativeWindow& window);
  // Forgets every pen in flight; waits at most 250 ms for the reader.
  void clear_active();
  std::uint64_t epoch() const { return shared_->epoch.load(); }
  bool available() const { return shared_->available.load(); }
  bool pen_active() const { return shared_->pen_active.load(); }
  // The samples queued so far.
  std::vector<PenSample> drain();
  // Whether the window thread takes a sample: it carries a dispatcher epoch equal to the current
  // one and the current reader epoch.
  bool accepts(const PenSample& sample, std::optional<input_dispatch::Token> current_dispatcher_epoch) const;

 private:
  Listener() = default;
  std::uint32_t xid_of(const NativeWindow& window) const;

  std::optional<qz_base::UnboundedSender<Command>> commands_;
  std::optional<qz_base::Receiver<PenSample>> samples_;
  std::shared_ptr<SharedState> shared_;
  qz_base::Thread thread_;  // the reader; its rounds wait on the clock, which must go on running
};

}  // namespace qz_stream::pen_x11
