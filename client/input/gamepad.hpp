// The viewer's game controllers: the reader thread "qz-gamepad" finds controllers among the input
// event devices, gives each one of four slots, turns its buttons, sticks, triggers and d-pad into
// gamepad records for the input dispatcher, and plays the host's rumble on the controller of the
// matching slot. Every change of the dispatcher's activation re-announces every open pad, so the
// host always learns the whole set of pads of a new activation.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "client/input/dispatch.hpp"
#include "client/input/evdev.hpp"
#include "proto/input.hpp"

namespace qz_stream::gamepad_in {

// Where the reader's records go: the input dispatcher in the viewer.
class InputSink {
 public:
  virtual ~InputSink() = default;
  virtual void send(qz_proto::input::InputMsg msg) = 0;
  // Absent while input is not active; otherwise an identity that changes at every activation.
  virtual std::optional<input_dispatch::Token> active_epoch() = 0;
};

struct RumbleCommand {
  std::uint8_t slot = 0, strong = 0, weak = 0;
  std::uint16_t duration_ms = 0;
};

// The session's end of the rumble queue (16 commands); never blocks.
class RumbleHandle {
 public:
  explicit RumbleHandle(qz_base::Sender<RumbleCommand> tx) : tx_(std::move(tx)) {}
  // False for a slot above 3 or a duration over 2000 ms (nothing queued), a full queue or a
  // reader that has ended.
  bool try_send(std::uint8_t slot, std::uint8_t strong, std::uint8_t weak, std::uint16_t duration_ms) const;

 private:
  qz_base::Sender<RumbleCommand> tx_;
};

inline constexpr std::size_t kRumbleQueue = 16;

// One open controller's state as the host hears it.
struct Pad {
  std::map<std::uint16_t, std::pair<std::int32_t, std::int32_t>> ranges;
  std::uint8_t slot = 0;
  std::uint16_t buttons = 0;
  std::int16_t lx = 0, ly = 0, rx = 0, ry = 0;
  std::uint8_t lt = 0, rt = 0;
  // Applies one absolute-axis value; false when the code is none of the eight pad axes.
  bool absolute(std::uint16_t code, std::int32_t value, float dead_zone);
  qz_proto::input::GamepadReport report(std::uint64_t t_us) const;
};

// The bit of `buttons` a key code sets, or nothing for a key the host does not map.
std::optional<std::uint16_t> button_bit(std::uint16_t code);

struct ReaderOptions {
  bool hotplug = true;
  float dead_zone = 0.1f;
};

// The reader's work, one pass at a time; the thread runs pass() and then sleeps 4 ms.
class Reader {
 public:
  Reader(std::shared_ptr<InputSink> sink, std::shared_ptr<evdev::Layer> layer, qz_base::Receiver<RumbleCommand> rumble,
         ReaderOptions options, qz_base::Clock& clock);
  ~Reader();
  // Scan (when due), activation check, poll, removals, rumble.
  void pass();
  std::size_t open_pads() const { return pads_.size(); }

 private:
  struct Open;
  void scan();
  void announce(const Open& pad);
  void stop_rumble(Open& pad);
  std::uint64_t t_us() const;
  bool active() const { return announced_.has_value(); }

  std::shared_ptr<InputSink> sink_;
  std::shared_ptr<evdev::Layer> layer_;
  qz_base::Receiver<RumbleCommand> rumble_;
  ReaderOptions options_;
  qz_base::Clock& clock_;
  qz_base::Instant start_;
  std::optional<qz_base::Instant> last_scan_;
  std::optional<input_dispatch::Token> announced_;
  std::map<std::string, std::unique_ptr<Open>> pads_;
};

// Starts the detached thread "qz-gamepad" over /dev/input; the viewer stops with "spawn gamepad
// thread" when it cannot be started.
RumbleHandle spawn_sink(std::shared_ptr<InputSink> sink, bool hotplug, float dead_zone);
// The same with the input dispatcher as the sink: records go in without naming an activation.
RumbleHandle spawn_with_dispatcher_rumble(input_dispatch::InputDispatcher dispatcher, bool hotplug, float dead_zone);

}  // namespace qz_stream::gamepad_in
