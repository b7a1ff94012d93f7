// The displays a session offers: the geometry record a viewer first receives (the display
// choices and the one shown), and the display-switching state the session lends its encode
// loop, which announces every switch to the viewers through the session's geometry channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/channel.hpp"
#include "proto/control.hpp"
#include "host/capture/start.hpp"
#include "host/session/helpers.hpp"

namespace qz_host::linux {

// What the listener keeps between sessions and hands to each.
struct SessionDisplays {
  std::vector<capture::DisplayInfo> displays;
  std::optional<std::size_t> index;  // the display shown; none for every display
  std::shared_ptr<capture::ParkedCaptures> parked = std::make_shared<capture::ParkedCaptures>();
  bool show_cursor = false;
  bool prestart = true;  // a replaced capture is kept paused for a switch back
};

// The index the session shows: `index` when it is below the number of displays, else none (the
// configured size, no rectangle).
std::optional<std::size_t> shown_display(const SessionDisplays& displays);

// The first geometry record: sizes, the choices over the displays and the choice shown.
qz_proto::control::HostGeometry first_geometry(const SessionDisplays& displays, std::uint32_t width,
                                               std::uint32_t height, std::uint32_t logical_width,
                                               std::uint32_t logical_height);

// The record of a switch (what the encode loop announces).
qz_proto::control::HostGeometry switched_geometry(const std::vector<capture::DisplayChoice>& choices,
                                                  capture::Sizes sizes, std::uint8_t choice);

// The display-switching state of a session: announcing stores the record as the session's
// current geometry (so that a control stream opened later starts from it) and broadcasts it.
std::shared_ptr<capture::DisplaySwitching> session_switching(
    const SessionDisplays& displays, std::uint32_t fps, std::shared_ptr<qz_stream::host_session::GeometryCell> geometry,
    qz_base::BroadcastSender<qz_proto::control::HostGeometry> geometry_tx);

// Puts the X11 captures of the other displays (at most seven, in index order) into the parked
// map, paused, so that a switch to one is immediate. A display that cannot be started is
// reported and left for the switch to start.
void prestart_displays(const SessionDisplays& displays, std::uint32_t fps);

}  // namespace qz_host::linux
