// A thin layer over the kernel's virtual input devices: create a device with an identity, keys,
// absolute axes and force feedback; write events to it; read the force-feedback requests that
// programs make of it and answer them.
//
// The real layer drives /dev/uinput through its ioctls; RecordingFactory stands in for it where a
// test has no such device, keeping every created device's identity and every event written, and
// handing out force-feedback requests that the test scripts.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace qz_stream::uinput {

struct AbsAxis {
  std::uint16_t code = 0;
  std::int32_t minimum = 0, maximum = 0, fuzz = 0, flat = 0;
  friend bool operator==(const AbsAxis&, const AbsAxis&) = default;
};

struct DeviceSpec {
  std::string name;
  std::uint16_t bus = 0, vendor = 0, product = 0, version = 0;
  std::vector<std::uint16_t> properties;  // INPUT_PROP_*
  std::vector<std::uint16_t> keys;
  std::vector<AbsAxis> axes;
  std::vector<std::uint16_t> ff;  // FF_* effect kinds; empty: no force feedback
  std::uint32_t ff_effects_max = 0;
};

struct Event {
  std::uint16_t type = 0, code = 0;
  std::int32_t value = 0;
  friend bool operator==(const Event&, const Event&) = default;
};

// A program uploads an effect. `effect_id` is negative for a new effect.
struct FfUpload {
  std::uint32_t request = 0;
  std::int16_t effect_id = -1;
  bool rumble = false;
  std::uint16_t strong = 0, weak = 0;  // rumble magnitudes
  std::uint16_t length_ms = 0;         // replay length
  friend bool operator==(const FfUpload&, const FfUpload&) = default;
};
// A program erases an effect.
struct FfErase {
  std::uint32_t request = 0;
  std::int16_t effect_id = 0;
  friend bool operator==(const FfErase&, const FfErase&) = default;
};
// A program plays (value above 0) or stops (0) an effect.
struct FfPlay {
  std::int16_t effect_id = 0;
  std::int32_t value = 0;
  friend bool operator==(const FfPlay&, const FfPlay&) = default;
};
// Anything else the device reports back (LED and the like); ignored by its users.
struct OtherEvent {
  Event event;
  friend bool operator==(const OtherEvent&, const OtherEvent&) = default;
};
using Feedback = std::variant<FfUpload, FfErase, FfPlay, OtherEvent>;

class Device {
 public:
  virtual ~Device() = default;
  // Writes the events in one go. Throws qz_base::Error on a failed write.
  virtual void emit(std::span<const Event> events) = 0;
  // One pending request, or nullopt when nothing is pending. A request whose start fails is
  // skipped. Throws qz_base::Error on any other read failure.
  virtual std::optional<Feedback> read_feedback() = 0;
  // Ends an upload: `effect_id` is the id given to the effect, `result` 0 or a negative errno.
  virtual void answer_upload(const FfUpload& upload, std::int16_t effect_id, std::int32_t result) = 0;
  virtual void answer_erase(const FfErase& erase, std::int32_t result) = 0;
};

class Factory {
 public:
  virtual ~Factory() = default;
  // Throws qz_base::Error with the cause when the device cannot be made.
  virtual std::unique_ptr<Device> create(const DeviceSpec& spec) = 0;
};

// /dev/uinput.
std::shared_ptr<Factory> system_factory();

// -----------------------------------------------------------------------------------------------
// The recording factory: devices that keep what they are asked to do (for tests)

class RecordingFactory : public Factory {
 public:
  struct Answer {
    std::string device;
    std::variant<FfUpload, FfErase> request;
    std::int16_t effect_id = 0;
    std::int32_t result = 0;
    friend bool operator==(const Answer&, const Answer&) = default;
  };
  struct Record {
    DeviceSpec spec;
    std::vector<Event> events;  // every event written, in order
    std::deque<Feedback> pending;
    bool live = true;
    bool fail_writes = false;
    bool fail_reads = false;
  };

  std::unique_ptr<Device> create(const DeviceSpec& spec) override;

  // Creation fails with `cause` while set.
  void fail_creation(std::optional<std::string> cause);
  // The devices made so far, by creation order (closed ones stay, not live).
  std::vector<std::string> names() const;
  std::size_t created() const;
  // The newest device of that name.
  Record& device(const std::string& name);
  // Queues a request for the newest live device of that name.
  void queue(const std::string& name, Feedback request);
  std::vector<Answer> answers() const;
  // Forgets the recorded events of every device.
  void clear_events();

 private:
  friend class RecordingDevice;
  mutable std::mutex mutex_;
  std::optional<std::string> creation_failure_;
  std::vector<std::shared_ptr<Record>> devices_;
  std::vector<Answer> answers_;
};

}  // namespace qz_stream::uinput
