// The viewer's view of the Linux input event devices under /dev/input: list the event nodes,
// open one, read its identity, keys and axes, read its events without blocking (with the state
// read again after the kernel dropped events, so that no press or release is lost), and play
// rumble on it. The real layer is libevdev's; tests script devices of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qz_stream::evdev {

struct AbsInfo {
  std::int32_t minimum = 0, maximum = 0, value = 0;
};

struct Event {
  std::uint16_t type = 0, code = 0;
  std::int32_t value = 0;
  friend bool operator==(const Event&, const Event&) = default;
};
struct Again {};  // nothing pending
struct ReadFailure {
  std::string message;
};
using ReadResult = std::variant<Event, Again, ReadFailure>;

class Device {
 public:
  virtual ~Device() = default;
  virtual std::optional<std::string> name() const = 0;
  virtual bool has_key(std::uint16_t code) const = 0;
  virtual bool has_rumble() const = 0;
  // The absolute axes the device has, each with its range and current value; empty when that
  // cannot be read.
  virtual std::vector<std::pair<std::uint16_t, AbsInfo>> axes() const = 0;
  // The keys held now; empty when that cannot be read.
  virtual std::vector<std::uint16_t> keys_down() const = 0;
  // Throws qz_base::Error when non-blocking reads cannot be had.
  virtual void set_nonblocking() = 0;
  // The next event. After dropped events the differences to the state read again come as events.
  virtual ReadResult next() = 0;
  // Uploads a rumble effect; its id, or nothing when the upload failed.
  virtual std::optional<std::int16_t> upload_rumble(std::uint16_t strong, std::uint16_t weak,
                                                    std::uint16_t length_ms) = 0;
  // Plays (true) or stops an effect; false on failure.
  virtual bool play(std::int16_t id, bool on) = 0;
  virtual void erase(std::int16_t id) = 0;
};

class Layer {
 public:
  virtual ~Layer() = default;
  // The full paths of the event nodes: character devices whose UTF-8 name is at least five bytes
  // and begins with "event"; nothing when the folder cannot be listed.
  virtual std::vector<std::string> list() = 0;
  // The device, or null when it cannot be opened (read-write, else read-only).
  virtual std::unique_ptr<Device> open(const std::string& path) = 0;
};

// libevdev over /dev/input.
std::shared_ptr<Layer> system_layer();

}  // namespace qz_stream::evdev
