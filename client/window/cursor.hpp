// The host's cursor shape over the picture: straight RGBA pixels resampled to the size at which
// the host desktop is drawn, so the pointer looks as large as on the host's screen.
//
// The host chooses the shape's size, so the sizes are checked before anything is resampled or
// allocated: a source above 256 x 256 or a target side above 1024 gives the default arrow.
#pragma once

#include <SDL2/SDL.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace qz_client::cursor_math {

// Exact bilinear resampling with pixel-centre alignment; empty when the buffer is not
// width x height x 4 bytes or a size is 0, a copy when the size stays.
std::vector<std::uint8_t> resample_rgba(std::span<const std::uint8_t> pixels, std::uint32_t src_w,
                                        std::uint32_t src_h, std::uint32_t dst_w, std::uint32_t dst_h);

inline constexpr std::uint32_t kMaxSource = 256;
inline constexpr std::uint32_t kMaxTarget = 1024;

// The shown size of a `src` side at `scale`: round(src x scale), at least 1, computed in 64 bits.
std::uint64_t scaled_side(std::uint32_t src, float scale);

// What a shape becomes: the target size and hot spot, or the refusal that gives the default arrow.
struct Plan {
  std::uint32_t width = 0, height = 0;
  std::uint32_t hot_x = 0, hot_y = 0;
};
struct Refusal {
  std::uint64_t width = 0, height = 0;
  std::string reason;
  // "cursor: {}x{} refused ({}); using the default arrow"
  std::string line() const;
};
// Checks the sizes first, then scales the hot spot (rounded, limited to the target).
std::variant<Plan, Refusal> plan(std::uint32_t src_w, std::uint32_t src_h, std::size_t bytes, std::uint16_t hot_x,
                                 std::uint16_t hot_y, float scale);

// How much the picture is scaled under the pointer: the video rectangle's width in physical
// pixels over the host width it shows (a split display's share of the union); 1 when unknown.
struct ScaleInputs {
  std::uint32_t host_width = 0;         // W: the host picture (union) width
  std::optional<float> video_width;     // Wv: the presenter's last video rectangle
  std::optional<double> display_width;  // the split display's width shown in this window
  double union_width = 0;
};
float cursor_scale(const ScaleInputs& in);

}  // namespace qz_client::cursor_math

namespace qz_client::linux {

struct SdlCursorFree {
  void operator()(SDL_Cursor* c) const noexcept { SDL_FreeCursor(c); }
};
using CursorHandle = std::unique_ptr<SDL_Cursor, SdlCursorFree>;

// A window cursor from the host's shape at `scale`; none (the default arrow) after printing the
// refusal line when the shape is refused.
CursorHandle build_cursor(std::span<const std::uint8_t> pixels, std::uint32_t src_w, std::uint32_t src_h,
                          std::uint16_t hot_x, std::uint16_t hot_y, float scale);

}  // namespace qz_client::linux
