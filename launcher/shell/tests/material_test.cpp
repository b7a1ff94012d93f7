// The launcher's rasterised surfaces: their pixels, texture sizes and caches.
#include <gtest/gtest.h>

#include "launcher/shell/harness.hpp"
#include "launcher/shell/material.hpp"

namespace {

using namespace qz_launcher::material;
using qz_launcher::kit::Harness;

constexpr Colour kBlue = rgb(56, 89, 249);
constexpr Colour kGrey = rgb(232, 232, 229);

TEST(Material, TextureSizes) {
  struct Case {
    float w, h, ppp;
    double budget;
    std::uint32_t w_px, h_px;
  } cases[] = {
      {100, 38, 1, 1e6, 100, 38},
      {100, 38, 3, 1e6, 200, 76},        // at most 2 texture pixels a point
      {2000, 2000, 1, 1e6, 1000, 1000},  // the budget: 0.5 pixels a point
      {100, 38, 1.5f, 1e6, 150, 57},
      {10000, 10, 2, 2e6, 8192, 8},      // never a side above the largest texture
  };
  for (const auto& c : cases) {
    const auto s = texture_size(c.w, c.h, c.ppp, c.budget, 8192);
    EXPECT_EQ(s.width, c.w_px) << c.w << "x" << c.h << "@" << c.ppp;
    EXPECT_EQ(s.height, c.h_px) << c.w << "x" << c.h << "@" << c.ppp;
  }
}

TEST(Material, FlatPixels) {
  const TextureSize size = texture_size(40, 20, 1, 1e6, 8192);
  const Bitmap plain = rasterise_flat(size, 6, std::nullopt, kBlue, kWhite);
  EXPECT_EQ(plain.at(20, 10), kBlue);                 // inside
  EXPECT_EQ(plain.at(0, 0), kWhite);                  // the cut corner shows the backdrop
  EXPECT_EQ(plain.at(20, 0), kBlue);                  // a straight edge is full
  const Bitmap stroked = rasterise_flat(size, 6, Stroke{1, kGrey}, rgb(0, 0, 0, 0), kWhite);
  EXPECT_EQ(stroked.at(20, 10), kWhite);              // a transparent fill shows the backdrop
  EXPECT_EQ(stroked.at(20, 0), kGrey);                // the inner stroke
  for (std::size_t i = 3; i < stroked.rgba.size(); i += 4) ASSERT_EQ(stroked.rgba[i], 255) << "not opaque";
  // A stroke wider than half a side makes the surface all stroke.
  const Bitmap all = rasterise_flat(size, 0, Stroke{15, kGrey}, kBlue, kWhite);
  EXPECT_EQ(all.at(20, 10), kGrey);
  // A radius above half the shorter side is clamped to it: a capsule.
  const Bitmap capsule = rasterise_flat(size, 100, std::nullopt, kBlue, kWhite);
  EXPECT_EQ(capsule.at(20, 10), kBlue);
  EXPECT_EQ(capsule.at(1, 1), kWhite);
}

TEST(Material, BandPixels) {
  const TextureSize size = texture_size(100, 60, 1, 2e6, 8192);
  const Bitmap bm = rasterise_band(size, 8, kBlue);
  EXPECT_EQ(bm.at(50, 4), kBlue);                     // the band
  EXPECT_EQ(bm.at(50, 30), kWhite);                   // the card
  EXPECT_EQ(bm.at(50, 59), kGrey);                    // its 1-point border
  EXPECT_EQ(bm.at(0, 0), kWhite);                     // outside the rounded corner
}

TEST(Material, SwitchPixels) {
  const Colour track = rgb(109, 76, 214);
  const Bitmap on = rasterise_switch(true, track, kWhite);
  ASSERT_EQ(on.width, 192u);
  ASSERT_EQ(on.height, 104u);
  EXPECT_EQ(on.at(140, 52), kWhite);                  // the knob at (35, 13) points
  EXPECT_EQ(on.at(20, 52), track);                    // the track left of it
  EXPECT_EQ(on.at(0, 0), kWhite);                     // the backdrop outside the capsule
  const Bitmap off = rasterise_switch(false, track, kWhite);
  EXPECT_EQ(off.at(52, 52), kWhite);                  // the knob at (13, 13)
  EXPECT_EQ(off.at(170, 52), track);
}

TEST(Material, RoundedBoxCornerKeyAndParts) {
  EXPECT_EQ(corner_key(1, 1.0f, kWhite, kGrey, kWhite),
            "corner:1:1:[255, 255, 255, 255]:[232, 232, 229, 255]:[255, 255, 255, 255]");
  EXPECT_EQ(corner_key(3, 1.5f, kWhite, kGrey, kWhite).substr(0, 13), "corner:3:1.5:");
  const Bitmap ring = rasterise_corner(12, 1, kWhite, kGrey, kWhite);
  EXPECT_EQ(ring.at(11, 11), kWhite);                 // inside, by the arc's centre
  EXPECT_EQ(ring.at(0, 0), kWhite);                   // outside the arc
  EXPECT_EQ(ring.at(11, 0), kGrey);                   // the ring on the top edge
  Harness h;
  h.frame([] {
    const auto parts = rounded_box_shape(1, ImVec2(10, 10), ImVec2(110, 50), kWhite, kGrey, kWhite, 12, 1);
    ASSERT_EQ(parts.size(), 11u);
    EXPECT_EQ(parts[0].min.y, 22);                    // the fill starts below the corners
    EXPECT_EQ(parts[1].max.y, 11);                    // the top border strip is 1 point
    for (int i = 7; i < 11; ++i) EXPECT_TRUE(parts[i].corner) << i;
    EXPECT_TRUE(parts[8].mirror_x && !parts[8].mirror_y);
    EXPECT_TRUE(parts[10].mirror_x && parts[10].mirror_y);
    // A radius of 0 still gives a 1-pixel corner texture.
    const auto square = rounded_box_shape(1, ImVec2(0, 0), ImVec2(10, 10), kWhite, kGrey, kWhite, 0, 0);
    EXPECT_EQ(square[7].corner.width(), 1u);
  });
}

TEST(Material, FlatCacheIsFirstInFirstOut) {
  Harness h;
  h.frame([&] {
    Painter painter;
    // The 49th distinct surface evicts the first, though the pixel budget has room.
    for (int i = 0; i < 49; ++i) {
      ASSERT_TRUE(flat_shape(painter, ImVec2(0, 0), ImVec2(10 + i, 10), kBlue, std::nullopt, kWhite, 2));
    }
    EXPECT_EQ(flat_cache().size(), 48u);
    EXPECT_EQ(flat_cache().entries().front().key.width, 11u);
    // A hit does not reorder: the oldest stays the oldest.
    const std::size_t before = h.textures().created();
    flat_shape(painter, ImVec2(0, 0), ImVec2(11, 10), kBlue, std::nullopt, kWhite, 2);
    EXPECT_EQ(h.textures().created(), before);
    EXPECT_EQ(flat_cache().entries().front().key.width, 11u);
    // Two surfaces that differ only in backdrop are two textures.
    flat_shape(painter, ImVec2(0, 0), ImVec2(11, 10), kBlue, std::nullopt, kGrey, 2);
    EXPECT_EQ(h.textures().created(), before + 1);
    // Surfaces of a million pixels each (the largest a flat texture gets): eight fill the budget
    // and stay together; a ninth pushes the oldest out.
    for (int i = 0; i < 9; ++i) {
      flat_shape(painter, ImVec2(0, 0), ImVec2(2000, 2000), rgb(std::uint8_t(i), 0, 0), std::nullopt, kWhite, 2);
    }
    EXPECT_EQ(flat_cache().pixels(), 8'000'000u);
    ASSERT_EQ(flat_cache().size(), 8u);
    EXPECT_EQ(flat_cache().entries().front().key.fill, rgb(1, 0, 0));
    // Nothing for an empty or clipped-away rectangle.
    EXPECT_FALSE(flat_shape(painter, ImVec2(5, 5), ImVec2(5.2f, 9), kBlue, std::nullopt, kWhite, 2));
    Painter clipped;
    clipped.clip = ImVec4(0, 0, 100, 100);
    EXPECT_FALSE(flat_shape(clipped, ImVec2(200, 200), ImVec2(300, 300), kBlue, std::nullopt, kWhite, 2));
    EXPECT_TRUE(flat_shape(clipped, ImVec2(100, 100), ImVec2(300, 300), kBlue, std::nullopt, kWhite, 2));
  });
  // Evicted textures were released; what the cache holds is alive.
  EXPECT_LE(h.textures().live(), 8u + 3u + 1u);
}

TEST(Material, BandCacheHoldsTwelveAndEightMegapixels) {
  Harness h;
  h.frame([] {
    Painter painter;
    for (int i = 0; i < 13; ++i) banded_shape(painter, ImVec2(0, 0), ImVec2(100 + i, 100), kBlue, 8);
    EXPECT_EQ(band_cache().size(), 12u);
    // Four surfaces of about 1,960,000 pixels each fill the budget; a fifth pushes the oldest out.
    for (int i = 0; i < 5; ++i) banded_shape(painter, ImVec2(0, 0), ImVec2(1400 + i, 1400), kBlue, 8);
    EXPECT_LE(band_cache().pixels(), 8'000'000u);
    EXPECT_EQ(band_cache().size(), 4u);
  });
}

}  // namespace
