// The host's whiteboard overlay as the session tools drive it: the viewer's whole board shown
// over the shared part of the screen.
//
// Stand-in: the X11 overlay itself comes with the host overlay work. Until then create() fails
// with "X11 whiteboard overlay is not available in this build", so the tools offer no whiteboard
// and answer whiteboard requests with "X11 whiteboard unavailable".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "stream/session_tools/records.hpp"

namespace qz_stream::whiteboard_x11 {

// The shared part of the screen in desktop coordinates.
struct Area {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Area&, const Area&) = default;
};

// The current shared area, or none; callable from any thread.
using AreaSource = std::function<std::optional<Area>()>;
// Whether the requesting viewer may still use session tools; callable from any thread.
using Authority = std::function<bool()>;

class Whiteboard {
 public:
  virtual ~Whiteboard() = default;

  // Starts the overlay over the area the source gives; throws qz_base::Error.
  static std::shared_ptr<Whiteboard> create(std::shared_ptr<const AreaSource> source);

  // Shows (or hides) the whole board; throws qz_base::Error.
  virtual void apply(bool visible, const std::vector<session_tools::Stroke>& strokes,
                     const std::vector<session_tools::BoardText>& texts, const Authority& authority) = 0;
  virtual void clear() = 0;
  // Whether the overlay can cover `area`.
  virtual bool supports(const Area& area) = 0;
};

// How HostTools makes its overlay: create() in the program, a recording fake in tests.
using Factory = std::function<std::shared_ptr<Whiteboard>(std::shared_ptr<const AreaSource>)>;

}  // namespace qz_stream::whiteboard_x11
