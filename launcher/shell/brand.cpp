/*
 * Chooses, places and paints the horizontal logo and hands out views of the compiled-in artwork.
 * Painting fits the logo to physical pixels first, takes the stored bitmap width nearest to that
 * size, and stretches the bitmap over the fitted rectangle. The spans point into static arrays, so
 * the caller frees nothing.
 */
#include "launcher/shell/brand.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "launcher/shell/kit_context.hpp"

namespace qz_launcher::brand {

namespace {
#include "launcher_artwork.inc"

long round_half_away(double v) { return std::lround(v); }
}  // namespace

int logo_width_for(long pixels) {
  int best = kLogoWidths.front();
  for (int w : kLogoWidths) {
    // The strict comparison over an ascending list keeps the smaller width on a tie: 351 is 39
    // away from both 312 and 390 and gives 312.
    if (std::labs(w - pixels) < std::labs(best - pixels)) best = w;
  }
  return best;
}

LogoPlacement place_logo(ImVec2 min, ImVec2 max, float p) {
  const double rw = max.x - min.x, rh = max.y - min.y;
  const double kw = rw / 1020.0, kh = rh / 225.0;
  // std::min hands back its first argument when that is NaN, so a NaN width scale has to give way
  // to the height scale here.
  const double k = std::isnan(kw) ? kh : std::min(kw, kh);
  LogoPlacement out;
  out.pixel_width = round_half_away(1020.0 * k * p);
  out.pixel_height = round_half_away(225.0 * k * p);
  const double cx = (min.x + max.x) / 2.0, cy = (min.y + max.y) / 2.0;
  // Rounding happens in physical pixels, before the way back to points, so the edges stay on the
  // pixel grid. A 300 x 100 rectangle at 1.5 gives 450 x 99 pixels, and its top at 25.5 becomes
  // 26.
  const long x = round_half_away(cx * p - out.pixel_width / 2.0);
  const long y = round_half_away(cy * p - out.pixel_height / 2.0);
  out.min = ImVec2(float(x / double(p)), float(y / double(p)));
  out.max = ImVec2(float((x + out.pixel_width) / double(p)), float((y + out.pixel_height) / double(p)));
  out.bitmap_width = logo_width_for(out.pixel_width);
  return out;
}

std::span<const std::uint8_t> logo_rgba(int width, int& height) {
  for (std::size_t i = 0; i < kLogoWidths.size(); ++i) {
    // Only an exact stored width matches, and kLogos must keep the order of kLogoWidths.
    if (kLogoWidths[i] == width) {
      height = static_cast<int>(std::lround(width * 225.0 / 1020.0));
      return {kLogos[i], std::size_t(width) * height * 4};
    }
  }
  height = 0;
  return {};
}

void paint_logo(ImDrawList* draw, ImVec2 min, ImVec2 max, float p) {
  const LogoPlacement place = place_logo(min, max, p);
  if (place.pixel_width <= 0 || place.pixel_height <= 0) return;
  const int width = place.bitmap_width;
  auto texture = kit::kept_texture("quenzel-bi-v1-horizontal/" + std::to_string(width),
                                   "quenzel-bi-v1-horizontal-" + std::to_string(width),
                                   [width](std::uint32_t& w, std::uint32_t& h, std::vector<std::uint8_t>& rgba) {
                                     int height = 0;
                                     auto bytes = logo_rgba(width, height);
                                     w = std::uint32_t(width);
                                     h = std::uint32_t(height);
                                     rgba.assign(bytes.begin(), bytes.end());
                                   });
  draw->AddImage(texture.id(), place.min, place.max);
}

std::span<const std::uint8_t> window_icon() { return kWindowIcon; }
std::span<const std::uint8_t> tray_icon() { return kTrayIcon; }

std::span<const std::uint8_t> action_icon(std::string_view name) {
  for (const auto& a : kActionArtwork) {
    if (name == a.name) return {a.rgba, 72 * 72 * 4};
  }
  return {kIconChevronRight, 72 * 72 * 4};
}

std::span<const std::uint8_t> sign_in_mark() { return kSignInMark; }

}  // namespace qz_launcher::brand
