// The launcher's surfaces: buttons, cards, inputs and switches are not drawn with the toolkit's
// vector rectangles but rasterised here into small opaque bitmaps whose anti-aliased edge is
// already blended with what lies behind (the backdrop), uploaded once and painted as images.
// Edges are then sharp and identical at every fractional scale, and an unchanged surface costs
// no rasterisation after its first frame.
//
// Colours are 8-bit RGBA with straight alpha; "round" is to nearest with halves away from zero.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "launcher/shell/kit_context.hpp"

namespace qz_launcher::material {

struct Colour {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Colour&, const Colour&) = default;
};
constexpr Colour rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) { return {r, g, b, a}; }
inline constexpr Colour kWhite = rgb(255, 255, 255);

struct Stroke {
  float width = 1;
  Colour colour;
};

// An opaque bitmap: RGBA rows top-down, alpha 255 everywhere.
struct Bitmap {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  Colour at(std::uint32_t x, std::uint32_t y) const {
    const std::uint8_t* p = &rgba[(std::size_t(y) * width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
};

// The texture size of a w x h point surface at `pixels_per_point`: at most 2 texture pixels a
// point, about `pixel_budget` pixels at most, never a side above `max_side`.
struct TextureSize {
  std::uint32_t width = 0, height = 0;
  double scale = 1;  // texture pixels per point
};
TextureSize texture_size(float width_pt, float height_pt, float pixels_per_point, double pixel_budget,
                         std::uint32_t max_side);

// Rasterisers (pure; the caches below call them).
Bitmap rasterise_flat(TextureSize size, float radius, std::optional<Stroke> stroke, Colour fill, Colour backdrop);
Bitmap rasterise_band(TextureSize size, float band_height, Colour band);
// 192 x 104 pixels for a 48 x 26 point switch.
Bitmap rasterise_switch(bool on, Colour track, Colour backdrop);
// The n x n top-left corner of a rounded box with a border of `border_px` pixels.
Bitmap rasterise_corner(std::uint32_t n, float border_px, Colour fill, Colour border, Colour backdrop);
// "corner:{n}:{border}:[r, g, b, a]:[...]:[...]", the border as the shortest decimal that reads
// back as the same 32-bit float.
std::string corner_key(std::uint32_t n, float border_px, Colour fill, Colour border, Colour backdrop);
// A value times 1000, rounded and saturated to the u32 range.
std::uint32_t milli(double value);

struct FlatKey {
  std::size_t width = 0, height = 0;
  std::uint32_t scale = 0, radius = 0, stroke_width = 0;
  Colour fill, stroke, backdrop;
  friend bool operator==(const FlatKey&, const FlatKey&) = default;
};
struct BandKey {
  std::size_t width = 0, height = 0;
  std::uint32_t scale = 0, band_height = 0;
  Colour band;
  friend bool operator==(const BandKey&, const BandKey&) = default;
};

// First in, first out, bounded by entries and by pixels; a hit does not reorder.
template <class Key>
class FifoCache {
 public:
  struct Entry {
    Key key;
    kit::TextureHandle texture;
    std::uint64_t pixels = 0;
  };
  FifoCache(std::size_t max_entries, std::uint64_t pixel_budget) : max_(max_entries), budget_(pixel_budget) {}
  const kit::TextureHandle* find(const Key& key) const {
    for (const auto& e : entries_) {
      if (e.key == key) return &e.texture;
    }
    return nullptr;
  }
  void insert(const Key& key, kit::TextureHandle texture, std::uint64_t pixels) {
    while (!entries_.empty() && !(entries_.size() <= max_ - 1 && total_ + pixels <= budget_)) {
      total_ -= entries_.front().pixels;
      entries_.pop_front();
    }
    entries_.push_back({key, std::move(texture), pixels});
    total_ += pixels;
  }
  std::size_t size() const { return entries_.size(); }
  std::uint64_t pixels() const { return total_; }
  const std::deque<Entry>& entries() const { return entries_; }

 private:
  std::size_t max_;
  std::uint64_t budget_;
  std::deque<Entry> entries_;
  std::uint64_t total_ = 0;
};

using FlatCache = FifoCache<FlatKey>;  // 48 textures, 8,000,000 pixels
using BandCache = FifoCache<BandKey>;  // 12 textures, 8,000,000 pixels
FlatCache& flat_cache();
BandCache& band_cache();

// An image covering a rectangle (points) with a texture, white tint, uv (0,0)-(1,1).
struct ImageShape {
  ImVec2 min, max;
  kit::TextureHandle texture;
  void paint(ImDrawList* draw) const { draw->AddImage(texture.id(), min, max); }
};

// The painter's view a producer needs: pixels per point, the clip rectangle and the largest
// texture side.
struct Painter {
  float pixels_per_point = 1;
  ImVec4 clip{-1e9f, -1e9f, 1e9f, 1e9f};
  std::uint32_t max_texture_side = 8192;
  static Painter of(ImDrawList* draw, float pixels_per_point);
};

std::optional<ImageShape> flat_shape(const Painter& painter, ImVec2 min, ImVec2 max, Colour fill,
                                     std::optional<Stroke> stroke, Colour backdrop, float radius);
std::optional<ImageShape> banded_shape(const Painter& painter, ImVec2 min, ImVec2 max, Colour band, float band_height);
ImageShape switch_shape(ImVec2 min, ImVec2 max, bool on, Colour track, Colour backdrop);

// The rounded box: fill rectangle, four border strips, two fill strips, four corner quads.
struct BoxPart {
  ImVec2 min, max;
  Colour colour;                   // plain parts
  kit::TextureHandle corner;       // corner quads
  bool mirror_x = false, mirror_y = false;
};
std::vector<BoxPart> rounded_box_shape(float pixels_per_point, ImVec2 min, ImVec2 max, Colour fill, Colour border,
                                       Colour backdrop, float radius, float border_width);
void paint(ImDrawList* draw, const std::vector<BoxPart>& parts);

}  // namespace qz_launcher::material
