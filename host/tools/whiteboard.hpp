// The host's whiteboard overlay as the session tools drive it: the viewer's whole board shown
// over the shared part of the screen, in an override-redirect ARGB window that pointer input
// passes through.
//
// One worker thread owns the X connection and the window; apply/clear/supports post a command and
// wait for its answer, so a stalled X server can hold up a request but never the caller forever.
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

  // Starts the overlay over the area the source gives; throws qz_base::Error
  // ("X11 whiteboard unavailable: ..." when the display cannot carry it).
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

// The most pixels one overlay may cover (an 8K-by-4K desktop).
inline constexpr std::uint64_t kMaxOverlayPixels = 33'554'432;

// Pixels in the overlay window's layout: 4 bytes each, rows top-down without padding.
struct BoardImage {
  std::vector<std::uint8_t> pixels;
  std::uint32_t stride = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};

// Where each 8-bit channel sits in a window pixel, and the server's byte order.
struct PixelLayout {
  std::uint32_t red_mask = 0x00ff0000;
  std::uint32_t green_mask = 0x0000ff00;
  std::uint32_t blue_mask = 0x000000ff;
  std::uint32_t alpha_mask = 0xff000000;
  bool little_endian = true;
};

// Draws the strokes and texts (points are fractions of the area) into an image of the area's
// size; throws qz_base::Error "whiteboard dimensions are too large" for an area it cannot hold.
BoardImage render_board(const Area& area, const std::vector<session_tools::Stroke>& strokes,
                        const std::vector<session_tools::BoardText>& texts, const PixelLayout& layout);

// A rectangle of an image, in pixels.
struct Region {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  friend bool operator==(const Region&, const Region&) = default;
};

// What must go up when `next` replaces `shown` on the same area: the bounding rectangle of the
// differing pixels, none when nothing differs, the whole image when the sizes differ.
std::optional<Region> changed_region(const BoardImage* shown, const BoardImage& next);

// Rows of `width` pixels that fit one PutImage under a maximum request length of `limit` 4-byte
// units; throws "invalid X11 request bound" below 8 units and "X11 whiteboard row exceeds request
// bound" when not even one row fits.
std::uint32_t rows_per_request(std::uint64_t limit, std::uint16_t width);

// A pointer or exposure event of a surface, in window pixels.
struct SurfaceEvent {
  enum Kind : std::uint8_t { Press, Release, Motion, Expose, Other } kind = Other;
  std::uint8_t button = 0;
  std::int16_t x = 0, y = 0;
};

// The overlay window itself, on an X connection of its own, for a caller that draws on one
// thread without the worker (the host user's own board). Throws qz_base::Error where the
// display cannot carry an overlay (no compositor, no ARGB visual, a native Wayland session).
class Surface {
 public:
  Surface();
  ~Surface();
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;

  const PixelLayout& layout() const;
  bool supports(const Area& area);
  // Uploads only the changed rectangle while the area stays the same.
  void show(const Area& area, BoardImage image, bool raise);
  void hide();
  bool shown() const;
  // On: the shown window takes the pointer; off: clicks pass through.
  void set_drawing_input(bool on);
  // At most `limit` pending events, without waiting; throws on a connection error.
  std::vector<SurfaceEvent> read_events(std::size_t limit);
  // The shown image again (after an exposure).
  void upload_all();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Width and height in pixels of a text's bubble.
std::pair<double, double> text_extent(const session_tools::BoardText& text);

}  // namespace qz_stream::whiteboard_x11
