// The X11 cursor watcher: follows the desktop's cursor through XFixes on a connection of its own
// and turns what it sees into cursor messages, sending each distinct shape in full once and
// afterwards only its identifier.
//
// Nothing is read from the server until XFixes reports a change. The decisions (which shape is
// new, known or hidden, and the bounded tables behind them) live in ShapeTracker so that they
// can be checked without a server.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "proto/cursor.hpp"
#include "host/capture/xcb.hpp"

namespace qz_stream::cursor_x11 {

using qz_proto::cursor::CursorMsg;

// XFixes ARGB values to RGBA bytes (red = bits 16-23, green 8-15, blue 0-7, alpha 24-31); the
// colours stay premultiplied as XFixes gives them.
std::vector<std::uint8_t> argb_to_rgba(std::span<const std::uint32_t> argb);

// One cursor image as XFixes reports it.
struct CursorImage {
  std::uint32_t serial = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t xhot = 0;
  std::uint32_t yhot = 0;
  std::span<const std::uint32_t> argb;
};

// What the watcher remembers between reads.
class ShapeTracker {
 public:
  // The most entries either table holds before it is emptied at the next insertion.
  static constexpr std::size_t kTableLimit = 64;

  // The message for an image just read: `refer_known` sends shapes produced before as their
  // identifier; `force` reports the current state even when it did not change. None for an
  // unusable image (size outside 1-256, hot spot outside, wrong pixel count) or no change.
  std::optional<CursorMsg> report(const CursorImage& image, bool refer_known, bool force);

  std::size_t produced_count() const { return produced_.size(); }

 private:
  std::optional<std::uint64_t> last_;
  std::unordered_set<std::uint64_t> produced_;
  std::unordered_map<std::uint32_t, std::uint64_t> by_serial_;
  bool hidden_ = false;
};

class CursorWatcher {
 public:
  // Connects to DISPLAY, checks XFixes (1.0 or later) and subscribes to cursor changes.
  // Errors: "connect to X server ($DISPLAY)", "XFixes QueryVersion request", "XFixes
  // QueryVersion reply", "XFixes {}.{} has no cursor images (need 1.0)", "XFixes
  // SelectCursorInput request", "flush XFixes subscription".
  static CursorWatcher connect();

  // The cursor when it changed since the previous call (or before the first read): a shape sent
  // before comes back as its identifier.
  std::optional<CursorMsg> poll();
  // The same trigger; a changed shape always comes back in full.
  std::optional<CursorMsg> poll_full();
  // The current cursor in full, or hidden, whatever was reported.
  std::optional<CursorMsg> snapshot_full();

  // The watcher gave up (lost connection, failed read); it reports nothing from then on.
  bool dead() const noexcept { return dead_; }

 private:
  CursorWatcher() = default;
  std::optional<CursorMsg> run(bool refer_known, bool force);

  x11::Display display_;
  std::uint8_t event_base_ = 0;
  ShapeTracker tracker_;
  bool seen_ = false;
  bool dead_ = false;
};

}  // namespace qz_stream::cursor_x11
