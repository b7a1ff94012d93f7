/*
 * Draws rounded surfaces on the CPU into opaque bitmaps, uploads them as textures and returns the
 * rectangles to paint them in. Flat and banded surfaces are snapped to pixels, given a texture
 * size and looked up in a budgeted cache, and are rasterised on a miss; switches and box corners
 * go through the kit's kept textures instead. Edges are smoothed by mixing in a backdrop colour
 * rather than by alpha, so a shape looks right only on the backdrop it was made for. The caches
 * and uploads need an attached kit context.
 */
#include "launcher/shell/material.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace qz_launcher::material {

namespace {

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

std::uint8_t channel(double v) { return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0)); }

double lerp(double a, double b, double t) { return a + (b - a) * t; }

struct Rgbf {
  double r, g, b;
};
Rgbf of(Colour c) { return {double(c.r), double(c.g), double(c.b)}; }
Rgbf lerp(Rgbf a, Rgbf b, double t) { return {lerp(a.r, b.r, t), lerp(a.g, b.g, t), lerp(a.b, b.b, t)}; }
// `c` over `backdrop` by its own alpha.
Rgbf blended(Colour c, Colour backdrop) { return lerp(of(backdrop), of(c), std::min(c.a / 255.0, 1.0)); }

// Rows are stored top to bottom with four bytes a pixel. Alpha is fixed at 255 because the colour
// has already been mixed with what lies behind it.
void put(Bitmap& bm, std::uint32_t i, std::uint32_t j, Rgbf c) {
  std::uint8_t* p = &bm.rgba[(std::size_t(j) * bm.width + i) * 4];
  p[0] = channel(c.r);
  p[1] = channel(c.g);
  p[2] = channel(c.b);
  p[3] = 255;
}

// Signed distance to a rounded box of half sizes (a, c) and radius k centred at (cx, cy).
double box_distance(double x, double y, double cx, double cy, double a, double c, double k) {
  // The absolute values fold the four quadrants into one, and subtracting (a - k) measures from
  // the centre of the corner arc. With half sizes 10 and radius 4, a point 10 right of the centre
  // has qx = 4 and qy = -6, giving 0 + 4 - 4 = 0, on the edge; the centre itself gives -6 + 0 - 4
  // = -10, inside.
  const double qx = std::abs(x - cx) - (a - k);
  const double qy = std::abs(y - cy) - (c - k);
  return std::min(std::max(qx, qy), 0.0) + std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) - k;
}

std::uint32_t saturate_u32(double v) {
  // The negated comparison also sends NaN to 0. Converting a NaN or out-of-range double to an
  // integer is undefined, hence both guards before the cast.
  if (!(v > 0)) return 0;
  if (v >= double(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

// Rounds a position in points to a whole pixel: at 1.5 pixels per point, 10.3 becomes 15.45, then
// pixel 15, then 10.0 points.
float snap(float v, float p) { return static_cast<float>(std::round(double(v) * p) / p); }

std::string colour_list(Colour c) { return fmt::format("[{}, {}, {}, {}]", c.r, c.g, c.b, c.a); }

template <class Cache>
Cache& cache_named(const char* name, std::size_t entries, std::uint64_t budget) {
  // The slot is an untyped pointer, so a name must be used with one Cache type only; the cast
  // cannot check it. The entry limit and budget take effect when the cache is created and are
  // ignored on later calls.
  auto& slot = kit::current().caches[name];
  if (!slot) slot = std::make_shared<Cache>(entries, budget);
  return *static_cast<Cache*>(slot.get());
}

kit::TextureHandle upload(const Bitmap& bm, const std::string& label) {
  kit::Context& c = kit::current();
  return kit::TextureHandle(c.textures, c.textures->create(bm.width, bm.height, bm.rgba, label), bm.width, bm.height);
}

// The snapped rectangle, or none when it is empty or outside the clip (touching counts).
std::optional<std::pair<ImVec2, ImVec2>> snapped(const Painter& painter, ImVec2 min, ImVec2 max) {
  const float p = painter.pixels_per_point;
  const ImVec2 a(snap(min.x, p), snap(min.y, p)), b(snap(max.x, p), snap(max.y, p));
  // Written as a negated test so that NaN sizes are rejected along with zero and negative ones.
  if (!(b.x - a.x > 0) || !(b.y - a.y > 0)) return std::nullopt;
  const ImVec4& c = painter.clip;
  if (b.x < c.x || a.x > c.z || b.y < c.y || a.y > c.w) return std::nullopt;
  return std::make_pair(a, b);
}

}  // namespace

// Turns a measure into whole thousandths for use in cache keys, so 1.25 becomes 1250 and tiny
// float differences mostly share an entry. Negative values and NaN become 0.
std::uint32_t milli(double value) { return saturate_u32(std::round(value * 1000.0)); }

// Picks pixels per point as the smallest of the display scale held to 1 to 2, the scale that fits
// the area budget, and the one that fits the longest side. For 800 by 600 points at scale 2 and a
// budget of 1,000,000, the area allows sqrt(1000000 / 480000) = 1.443, so the texture is 1155 by
// 866.
TextureSize texture_size(float w, float h, float p, double budget, std::uint32_t max_side) {
  const double cp = std::clamp(double(p), 1.0, 2.0);
  const double area = std::sqrt(budget / (double(w) * double(h)));
  // std::min would return a NaN first argument, so that case is handled separately.
  double s = std::isnan(cp) ? area : std::min(cp, area);
  s = std::min(s, double(max_side) / std::max(w, h));
  TextureSize out;
  // Rounding can reach 0 for a very thin shape or pass the side limit, so both ends are bounded
  // again.
  out.width = std::min(max_side, std::max<std::uint32_t>(1, saturate_u32(std::round(w * s))));
  out.height = std::min(max_side, std::max<std::uint32_t>(1, saturate_u32(std::round(h * s))));
  out.scale = s;
  return out;
}

Bitmap rasterise_flat(TextureSize size, float radius, std::optional<Stroke> stroke, Colour fill, Colour backdrop) {
  Bitmap bm{size.width, size.height, std::vector<std::uint8_t>(std::size_t(size.width) * size.height * 4)};
  const double s = size.scale;
  // The size in points is recomputed from the rounded pixel counts, so the box fills the bitmap
  // exactly.
  const double W = size.width / s, H = size.height / s, hw = W / 2, hh = H / 2;
  const double r = std::isnan(radius) ? hw : std::max(0.0, std::min({double(radius), hw, hh}));
  // The stroke is held to half the box, which keeps the inner half sizes from going negative.
  const double b = stroke ? std::min({std::max(double(stroke->width), 0.0), hw, hh}) : 0.0;
  const double ihw = (W - 2 * b) / 2, ihh = (H - 2 * b) / 2, ri = std::max(r - b, 0.0);
  const Rgbf F = blended(fill, backdrop);
  const Rgbf S = stroke ? blended(stroke->colour, backdrop) : F;
  const Rgbf B = of(backdrop);
  for (std::uint32_t j = 0; j < size.height; ++j) {
    for (std::uint32_t i = 0; i < size.width; ++i) {
      const double x = (i + 0.5) / s, y = (j + 0.5) / s;
      // Multiplying by s turns the distance into pixels, and the clamp makes a ramp one pixel
      // wide: a pixel centre on the edge is half covered, one half a pixel inside is fully
      // covered.
      const double co = clamp01(0.5 - box_distance(x, y, hw, hh, hw, hh, r) * s);
      if (b > 0) {
        const double ci = clamp01(0.5 - box_distance(x, y, b + ihw, b + ihh, ihw, ihh, ri) * s);
        // Layers from the outside in: the backdrop gives way to the stroke at the outer edge, then
        // the stroke gives way to the fill at the inner one.
        put(bm, i, j, lerp(lerp(B, S, co), F, ci));
      } else {
        put(bm, i, j, lerp(B, F, co));
      }
    }
  }
  return bm;
}

Bitmap rasterise_band(TextureSize size, float band_height, Colour band) {
  Bitmap bm{size.width, size.height, std::vector<std::uint8_t>(std::size_t(size.width) * size.height * 4)};
  const double s = size.scale;
  const double W = size.width / s, H = size.height / s, hw = W / 2, hh = H / 2;
  const double R = std::min({10.0, hw, hh});
  // The inner box is inset by one point on each side, which leaves a border one point wide; its
  // radius shrinks by the same point so the two arcs share a centre.
  const double ihw = std::max(W - 2, 0.0) / 2, ihh = std::max(H - 2, 0.0) / 2, ri = std::max(R - 1, 0.0);
  for (std::uint32_t j = 0; j < size.height; ++j) {
    for (std::uint32_t i = 0; i < size.width; ++i) {
      const double x = (i + 0.5) / s, y = (j + 0.5) / s;
      // The band ends on a hard row boundary with white below it, and the band colour's alpha is
      // not used.
      const Rgbf row = y < band_height ? of(band) : Rgbf{255, 255, 255};
      const double co = clamp01(0.5 - box_distance(x, y, hw, hh, hw, hh, R) * s);
      const double ci = clamp01(0.5 - box_distance(x - 1, y - 1, ihw, ihh, ihw, ihh, ri) * s);
      // Runs from white outside the shape to (232, 232, 229) at full coverage, so this surface
      // assumes white surroundings.
      const Rgbf border{255 - 23 * co, 255 - 23 * co, 255 - 26 * co};
      put(bm, i, j, lerp(border, row, ci));
    }
  }
  return bm;
}

// The bitmap has four texels a point, so 192 by 104 covers 48 by 26 points. The knob has radius 10
// and is centred 13 points from the left when off, and 13 from the right (48 - 35) when on.
Bitmap rasterise_switch(bool on, Colour track, Colour backdrop) {
  Bitmap bm{192, 104, std::vector<std::uint8_t>(192 * 104 * 4)};
  const double knob_x = on ? 35 : 13;
  for (std::uint32_t j = 0; j < 104; ++j) {
    for (std::uint32_t i = 0; i < 192; ++i) {
      const double x = (i + 0.5) * 0.25, y = (j + 0.5) * 0.25, dy = y - 13;
      // The track is a capsule of radius 13 around a segment reaching 11 points either side of x =
      // 24, so the vertical offset needs no reduction.
      const double qx = std::abs(x - 24) - 11;
      const double dt = std::min(std::max(qx, std::abs(dy)), 0.0) + std::hypot(std::max(qx, 0.0), std::abs(dy)) - 13;
      const double ct = clamp01(0.5 - 4 * dt);
      const double dk = std::hypot(x - knob_x, dy) - 10;
      const double ck = clamp01(0.5 - 4 * dk);
      // The knob is mixed into the track first and the result into the backdrop, so the outer edge
      // is smoothed once for both.
      put(bm, i, j, lerp(of(backdrop), lerp(of(track), Rgbf{255, 255, 255}, ck), ct));
    }
  }
  return bm;
}

// Draws the top-left corner, with the arc centred on the bitmap's bottom-right corner; the other
// three corners are made by mirroring it.
Bitmap rasterise_corner(std::uint32_t n, float bp, Colour fill, Colour border, Colour backdrop) {
  Bitmap bm{n, n, std::vector<std::uint8_t>(std::size_t(n) * n * 4)};
  for (std::uint32_t j = 0; j < n; ++j) {
    for (std::uint32_t i = 0; i < n; ++i) {
      const double dist = std::hypot(n - (i + 0.5), n - (j + 0.5));
      const double outer = clamp01(n - dist + 0.5);
      const double inner = clamp01(n - bp - dist + 0.5);
      // The weights of border, fill and backdrop add up to one. With n = 8 and bp = 1, distance
      // 6.5 is all fill, 7.5 is all border, and 8 is half border and half backdrop.
      const double ring = outer - inner;
      const double outside = std::max(1 - ring - inner, 0.0);
      auto mix = [&](double b, double f, double k) { return ring * b + inner * f + outside * k; };
      put(bm, i, j,
          {mix(border.r, fill.r, backdrop.r), mix(border.g, fill.g, backdrop.g), mix(border.b, fill.b, backdrop.b)});
    }
  }
  return bm;
}

// Lists every input of rasterise_corner, because kept_texture returns whatever is stored under the
// key without comparing anything else.
std::string corner_key(std::uint32_t n, float bp, Colour fill, Colour border, Colour backdrop) {
  return fmt::format("corner:{}:{}:{}:{}:{}", n, bp, colour_list(fill), colour_list(border), colour_list(backdrop));
}

// A flat texture alone may take a million pixels, and a page paints more than one that large (the
// Computers page's list and detail panels on a high-density display, or in a tall window): a
// budget of one million would make each evict the other and rasterise both again every frame.
// Eight million, as the band cache has, holds every surface of a page.
FlatCache& flat_cache() { return cache_named<FlatCache>("quenzel-flat-rounded-cache", 48, 8'000'000); }
BandCache& band_cache() { return cache_named<BandCache>("quenzel-flat-band-cache", 12, 8'000'000); }

Painter Painter::of(ImDrawList* draw, float ppp) {
  Painter p;
  p.pixels_per_point = ppp;
  // A clip whose right edge is not above 0 is ignored and the Painter's default clip stays.
  p.clip = draw->GetClipRectMax().x > 0 ? ImVec4(draw->GetClipRectMin().x, draw->GetClipRectMin().y,
                                                 draw->GetClipRectMax().x, draw->GetClipRectMax().y)
                                        : p.clip;
  return p;
}

std::optional<ImageShape> flat_shape(const Painter& painter, ImVec2 min, ImVec2 max, Colour fill,
                                     std::optional<Stroke> stroke, Colour backdrop, float radius) {
  const auto rect = snapped(painter, min, max);
  if (!rect) return std::nullopt;
  const auto [a, b] = *rect;
  const TextureSize size =
      texture_size(b.x - a.x, b.y - a.y, painter.pixels_per_point, 1'000'000, painter.max_texture_side);
  // Scale is part of the key because rectangles of slightly different size can round to the same
  // pixel counts. A missing stroke is keyed as width 0 in the fill colour.
  const FlatKey key{size.width, size.height, milli(size.scale), milli(radius), stroke ? milli(stroke->width) : 0,
                    fill,       stroke ? stroke->colour : fill, backdrop};
  FlatCache& cache = flat_cache();
  // The key holds no position, so equal surfaces at different places share one texture.
  if (const auto* hit = cache.find(key)) return ImageShape{a, b, *hit};
  auto texture = upload(rasterise_flat(size, radius, stroke, fill, backdrop), "quenzel-flat-rounded");
  // The cost charged to the cache is the pixel count, the same unit its budget is compared in.
  cache.insert(key, texture, std::uint64_t(size.width) * size.height);
  return ImageShape{a, b, texture};
}

std::optional<ImageShape> banded_shape(const Painter& painter, ImVec2 min, ImVec2 max, Colour band, float band_height) {
  const auto rect = snapped(painter, min, max);
  if (!rect) return std::nullopt;
  const auto [a, b] = *rect;
  const TextureSize size =
      texture_size(b.x - a.x, b.y - a.y, painter.pixels_per_point, 2'000'000, painter.max_texture_side);
  // The corner radius and border are constants in rasterise_band, so they need no place in the
  // key.
  const BandKey key{size.width, size.height, milli(size.scale), milli(band_height), band};
  BandCache& cache = band_cache();
  if (const auto* hit = cache.find(key)) return ImageShape{a, b, *hit};
  auto texture = upload(rasterise_band(size, band_height, band), "quenzel-flat-band");
  cache.insert(key, texture, std::uint64_t(size.width) * size.height);
  return ImageShape{a, b, texture};
}

ImageShape switch_shape(ImVec2 min, ImVec2 max, bool on, Colour track, Colour backdrop) {
  // The id carries the state and both colours; each new combination adds a texture that stays for
  // the life of the context.
  const std::string id = fmt::format("launcher-composited-switch/{}/{}/{}", on, colour_list(track), colour_list(backdrop));
  auto texture = kit::kept_texture(id, "launcher-composited-switch",
                                   [&](std::uint32_t& w, std::uint32_t& h, std::vector<std::uint8_t>& rgba) {
                                     Bitmap bm = rasterise_switch(on, track, backdrop);
                                     w = bm.width;
                                     h = bm.height;
                                     rgba = std::move(bm.rgba);
                                   });
  return ImageShape{min, max, texture};
}

std::vector<BoxPart> rounded_box_shape(float p, ImVec2 min, ImVec2 max, Colour fill, Colour border, Colour backdrop,
                                       float radius, float bw) {
  const float w = max.x - min.x, h = max.y - min.y;
  const float r = std::max(0.0f, std::min({radius, w / 2, h / 2}));
  const std::uint32_t n = std::max<std::uint32_t>(1, saturate_u32(std::round(double(r) * p)));
  // The radius is recomputed from the whole number of texels, so corner texels match screen pixels
  // one to one: radius 5 at 1.5 pixels per point is 7.5, rounded to 8 texels, or 5.33 points.
  const float rp = float(n) / p;
  const float bp = bw * p;
  const std::string key = corner_key(n, bp, fill, border, backdrop);
  auto corner = kit::kept_texture(key, key, [&](std::uint32_t& tw, std::uint32_t& th, std::vector<std::uint8_t>& rgba) {
    Bitmap bm = rasterise_corner(n, bp, fill, border, backdrop);
    tw = bm.width;
    th = bm.height;
    rgba = std::move(bm.rgba);
  });
  const float x0 = min.x, y0 = min.y, x1 = max.x, y1 = max.y;
  // The order matters: the first part fills the full width between the corners, and the left and
  // right borders are painted over its ends.
  std::vector<BoxPart> parts = {
      {{x0, y0 + rp}, {x1, y1 - rp}, fill, {}},            // fill
      {{x0 + rp, y0}, {x1 - rp, y0 + bw}, border, {}},     // top border
      {{x0 + rp, y1 - bw}, {x1 - rp, y1}, border, {}},     // bottom border
      {{x0, y0 + rp}, {x0 + bw, y1 - rp}, border, {}},     // left border
      {{x1 - bw, y0 + rp}, {x1, y1 - rp}, border, {}},     // right border
      {{x0 + rp, y0 + bw}, {x1 - rp, y0 + rp}, fill, {}},  // top fill
      {{x0 + rp, y1 - rp}, {x1 - rp, y1 - bw}, fill, {}},  // bottom fill
      {{x0, y0}, {x0 + rp, y0 + rp}, {}, corner, false, false},
      {{x1 - rp, y0}, {x1, y0 + rp}, {}, corner, true, false},
      {{x0, y1 - rp}, {x0 + rp, y1}, {}, corner, false, true},
      {{x1 - rp, y1 - rp}, {x1, y1}, {}, corner, true, true},
  };
  return parts;
}

// Paints in vector order. A part with a corner texture is drawn as an image, and swapping its
// texture coordinates flips the one top-left bitmap for the other corners.
void paint(ImDrawList* draw, const std::vector<BoxPart>& parts) {
  for (const BoxPart& part : parts) {
    if (part.corner) {
      const ImVec2 uv0(part.mirror_x ? 1.0f : 0.0f, part.mirror_y ? 1.0f : 0.0f);
      const ImVec2 uv1(part.mirror_x ? 0.0f : 1.0f, part.mirror_y ? 0.0f : 1.0f);
      draw->AddImage(part.corner.id(), part.min, part.max, uv0, uv1);
    } else {
      draw->AddRectFilled(part.min, part.max, IM_COL32(part.colour.r, part.colour.g, part.colour.b, part.colour.a));
    }
  }
}

}  // namespace qz_launcher::material
