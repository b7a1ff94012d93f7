// The host's displays as the viewer window knows them: the newest geometry record the session
// handed over, which display it shows, and the display choice the window asks for next (F9, the
// switch-display hot key, the display menu).
//
// Kept apart from the window so that its choices can be driven without one.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/control.hpp"

namespace qz_client::linux {

// A geometry record from the session with the connection generation and capture epoch it came
// under; the window takes it only while both still hold.
struct GeometryItem {
  std::uint64_t generation = 0;
  std::uint64_t epoch = 0;
  qz_proto::control::HostGeometry geometry;
};

class HostDisplays {
 public:
  using Entry = std::array<std::uint16_t, 4>;

  // Takes a newer geometry: the display shown and the number of choices. A record without
  // entries that still counts two or more keeps the entries already known.
  void apply(const qz_proto::control::HostGeometry& geometry);

  bool known() const noexcept { return known_; }
  std::uint8_t current() const noexcept { return current_; }
  std::uint8_t count() const noexcept { return count_; }
  const std::vector<Entry>& entries() const noexcept { return entries_; }

  // The choice after the one shown, wrapping around; none while the displays are unknown or
  // there are fewer than two.
  std::optional<std::uint8_t> next() const;
  // `index` when the displays are known and it is one of them; none otherwise.
  std::optional<std::uint8_t> select(std::uint8_t index) const;

  // What F9 does: the line it prints (none while the displays are unknown) and the choice it
  // asks for (none with a single display).
  struct KeyStep {
    std::optional<std::string> line;
    std::optional<std::uint8_t> choice;
  };
  KeyStep next_by_key() const;

  // The host says nothing when it does not switch (a display it cannot capture, a choice it does
  // not offer): a choice asked for at `at` that no geometry shows within kSwitchAnswer is
  // reported once by `unanswered`. Asking for the display shown starts no wait.
  using Instant = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds kSwitchAnswer{3};
  void asked(std::uint8_t choice, Instant at);
  std::optional<std::string> unanswered(Instant now);

 private:
  bool known_ = false;
  std::uint8_t current_ = 0;
  std::uint8_t count_ = 0;
  std::vector<Entry> entries_;
  struct Pending {
    std::uint8_t choice = 0;
    Instant deadline;
  };
  std::optional<Pending> pending_;
};

// The logical window size that shows a host of `host_w` x `host_h` on a monitor of `monitor_w` x
// `monitor_h` logical pixels: at most 92% of the monitor's height (and of the width left beside
// the side panel), never enlarged, at least 320 x 240 of video, plus `chrome_height` logical
// pixels above the video. `panel`: the open side panel (0 File box, 2 whiteboard, others none).
inline constexpr std::uint8_t kNoPanel = 4;
struct LogicalSize {
  double width = 0, height = 0;
};
LogicalSize auto_window_size(double host_w, double host_h, double monitor_w, double monitor_h, double chrome_height,
                             std::uint8_t panel);

}  // namespace qz_client::linux
