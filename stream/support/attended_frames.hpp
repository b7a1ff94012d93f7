// The frames and messages of the attended control socket between the launcher and the
// persistent host: a 4-byte big-endian length of 1 to 4096 and one compact JSON object. Bodies
// are wiped when released (an Activate carries a one-time password). Each side reads the other's
// messages strictly: an unknown, missing or repeated member fails.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/json.hpp"
#include "base/secret.hpp"
#include "stream/support/events.hpp"
#include "stream/support/launch.hpp"

namespace qz_stream::support_runtime {

inline constexpr std::size_t kMaxAttendedFrame = 4096;
inline constexpr std::uint64_t kActivationWindowMs = 5000;

struct AttendedHello {
  std::string challenge;
  std::uint64_t issued_ms = 0;
};
constexpr auto qz_json_describe(const AttendedHello*) {
  using namespace qz_base::json;
  return record<AttendedHello>("Hello", deny_unknown, field("challenge", &AttendedHello::challenge),
                               field("issued_ms", &AttendedHello::issued_ms));
}

struct AttendedActivate {
  std::string challenge;
  std::uint64_t issued_ms = 0;
  LaunchConfig config;
};
constexpr auto qz_json_describe(const AttendedActivate*) {
  using namespace qz_base::json;
  return record<AttendedActivate>("Activate", deny_unknown, field("challenge", &AttendedActivate::challenge),
                                  field("issued_ms", &AttendedActivate::issued_ms),
                                  field("config", &AttendedActivate::config));
}

struct AttendedAccepted {
  std::string challenge;
  std::uint64_t generation = 0;
};
constexpr auto qz_json_describe(const AttendedAccepted*) {
  using namespace qz_base::json;
  return record<AttendedAccepted>("Accepted", deny_unknown, field("challenge", &AttendedAccepted::challenge),
                                  field("generation", &AttendedAccepted::generation));
}

struct AttendedStop {
  std::string challenge;
  std::uint64_t generation = 0;
};
constexpr auto qz_json_describe(const AttendedStop*) {
  using namespace qz_base::json;
  return record<AttendedStop>("Stop", deny_unknown, field("challenge", &AttendedStop::challenge),
                              field("generation", &AttendedStop::generation));
}

// One event of the window as the launcher reads it: the outer record strictly, the event itself
// kept as a value for the support event reader.
struct AttendedEvent {
  std::uint64_t generation = 0;
  qz_base::json::Value event;
};
constexpr auto qz_json_describe(const AttendedEvent*) {
  using namespace qz_base::json;
  return record<AttendedEvent>("Event", deny_unknown, field("generation", &AttendedEvent::generation),
                               field("event", &AttendedEvent::event));
}

// Whether an event ends its window ("stopped", "failed", "startup_failed", "runtime_failed").
bool ends_window(const SupportEvent& event);

// {"generation":N,"event":<the support event's JSON>}.
std::string attended_event_json(std::uint64_t generation, const std::string& event_json);

// The length and the body; "invalid attended frame size" outside 1 to 4096 bytes.
qz_base::SecretBytes attended_frame(const std::string& json);
// The body length a frame's 4 length bytes declare, checked before any body byte is read.
std::size_t attended_frame_length(std::span<const std::uint8_t, 4> head);

// A body read as a message: "invalid attended frame" with the reader's error as its cause.
template <class T>
T read_attended_message(std::span<const std::uint8_t> body) {
  try {
    return qz_base::json::decode<T>(body, {.max_bytes = kMaxAttendedFrame});
  } catch (const qz_base::Error& e) {
    throw qz_base::Error("invalid attended frame", e);
  }
}

// The challenges equal, both stamps at most 5000 ms before `now_ms` (and not after it), and no
// public ID or viewer token in the config: "expired attended activation", "invalid attended
// activation".
void valid_activation(const AttendedHello& hello, const AttendedActivate& activate, std::uint64_t now_ms);

}  // namespace qz_stream::support_runtime
