/*
 * Turns the listener's display list into the geometry records sent to viewers and the switching
 * state lent to the encode loop. The range-checked index from shown_display feeds both the first
 * record and that state, so they start on the same display. Later switches come back through the
 * announce callback, which builds a new record from the choice and sizes it is given. Prestarted
 * captures go into the parked map, which the switching state shares and whose mutex guards each
 * access here.
 */
#include "host/session/displays.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "host/capture/x11.hpp"

namespace qz_host::linux {

namespace control = qz_proto::control;

// An index past the end counts as none: with two displays, index 1 is kept and index 2 gives none.
std::optional<std::size_t> shown_display(const SessionDisplays& d) {
  if (d.index && *d.index < d.displays.size()) return d.index;
  return std::nullopt;
}

namespace {

void fill_choices(control::HostGeometry& g, const std::vector<capture::DisplayChoice>& choices) {
  // The record's count is one byte: a desktop with more choices offers the first 255.
  const std::size_t n = std::min<std::size_t>(choices.size(), 255);
  // The cast is lossless only because n was capped: 256 choices would otherwise wrap to a count of
  // 0.
  g.display_count = static_cast<std::uint8_t>(n);
  g.display_sizes.assign(choices.begin(), choices.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace

control::HostGeometry first_geometry(const SessionDisplays& d, std::uint32_t width, std::uint32_t height,
                                     std::uint32_t logical_width, std::uint32_t logical_height) {
  control::HostGeometry g;
  g.width_px = width;
  g.height_px = height;
  // A logical size of 0 means none was given, so pixels double as points, each axis by itself:
  // 3840 x 2160 with 0 x 0 gives 3840 x 2160 points.
  g.width_pt = logical_width ? logical_width : width;
  g.height_pt = logical_height ? logical_height : height;
  fill_choices(g, capture::display_choices(d.displays));
  g.display_index = capture::choice_for(shown_display(d), d.displays.size());
  return g;
}

control::HostGeometry switched_geometry(const std::vector<capture::DisplayChoice>& choices, capture::Sizes sizes,
                                        std::uint8_t choice) {
  control::HostGeometry g;
  g.width_px = sizes.width;
  g.height_px = sizes.height;
  g.width_pt = sizes.logical_width ? sizes.logical_width : sizes.width;
  g.height_pt = sizes.logical_height ? sizes.logical_height : sizes.height;
  fill_choices(g, choices);
  g.display_index = choice;
  return g;
}

std::shared_ptr<capture::DisplaySwitching> session_switching(
    const SessionDisplays& d, std::uint32_t fps, std::shared_ptr<qz_stream::host_session::GeometryCell> geometry,
    qz_base::BroadcastSender<control::HostGeometry> tx) {
  auto sw = std::make_shared<capture::DisplaySwitching>();
  sw->displays = d.displays;
  sw->current = shown_display(d);
  sw->fps = fps;
  sw->show_cursor = d.show_cursor;
  sw->park_replaced = d.prestart;
  sw->parked = d.parked;
  // Captures by value, because the callback is kept in the returned state and runs long after this
  // function's parameters are gone.
  sw->announce = [geometry, tx](const std::vector<capture::DisplayChoice>& choices, capture::Sizes sizes,
                                std::uint8_t choice) mutable {
    qz_stream::host_session::announce_geometry(tx, *geometry, switched_geometry(choices, sizes, choice));
  };
  return sw;
}

void prestart_displays(const SessionDisplays& d, std::uint32_t fps) {
  for (std::size_t i = 0; i < d.displays.size(); ++i) {
    if (d.index && i == *d.index) continue;
    {
      // Held only for the count, not while a capture starts, so other users of the map aren't
      // blocked by a slow start.
      std::lock_guard lock(d.parked->mutex);
      if (d.parked->captures.size() >= capture::ParkedCaptures::kMaxParked) break;
    }
    try {
      auto cap = qz_stream::capture_x11::ScreenCapture::start_with_cursor(i, fps, 1, d.show_cursor);
      cap->set_paused(true);
      // Declared before the lock, so it is destroyed after the lock is released: a capture already
      // parked for this display is torn down outside the mutex.
      std::unique_ptr<capture::Capture> replaced;
      std::lock_guard lock(d.parked->mutex);
      auto& slot = d.parked->captures[i];
      replaced = std::move(slot);
      slot = std::move(cap);
    } catch (const qz_base::Error& e) {
      qz_base::log::warn(fmt::format("display {} could not be prestarted ({}); will retry when selected", i, e.chain()));
    }
  }
}

}  // namespace qz_host::linux
