// The host's answer to the viewer's colour-format menu: reports the session's current video
// format and the choices it offers, takes a viewer's choice, and says in words why a choice is not
// possible. With this host's encoders the menu can only confirm 4:2:0 8-bit.
//
// One Control per interactive session, shared by the session and its session-tools server. The
// protected host offers no menu and only adds an explanatory fact (decorate_protected).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "stream/session_tools/records.hpp"

namespace qz_stream::host_video_format {

using session_tools::Snapshot;
using session_tools::VideoFormat;
using session_tools::VideoFormatState;

inline constexpr const char* kCapability = "set_video_format_v1";
inline constexpr const char* kFactLabel = "Video format";

// What the session reports about its encoder.
struct Observation {
  bool single_participant = false;
  bool decoder_formats_known = false;
  std::uint8_t codec = 2;   // a codec code, or 2 and above when none is known
  std::uint8_t chroma = 0;  // a chroma code
};

// Must be callable from any thread; nothing until the encoder has reported its output.
using Observer = std::function<std::optional<Observation>()>;

// A refusal, in the words the viewer is shown.
struct Refusal {
  std::string message;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

class Control {
 public:
  Control(std::shared_ptr<const Observer> observer, VideoFormat first_request);

  // The state for `request` as the observer sees the session now, or why there is none.
  static std::variant<VideoFormatState, Refusal> state(const Observer& observer, VideoFormat request);

  // A viewer's choice: remembered only when its state can be computed. The snapshot carries only
  // the capability and the new state.
  std::variant<Snapshot, Refusal> request(VideoFormat request);

  // Adds the state of the remembered request and the capability (once), or, when the state
  // cannot be computed, a "Video format" fact with the reason and nothing else.
  void decorate(Snapshot& snapshot) const;

  VideoFormat remembered() const;

 private:
  std::shared_ptr<const Observer> observer_;
  mutable std::mutex mutex_;  // held only to read or write requested_
  VideoFormat requested_;
};

// The protected host's fact that switching the colour format is not offered.
void decorate_protected(Snapshot& snapshot);

}  // namespace qz_stream::host_video_format
