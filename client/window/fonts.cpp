#include "client/window/fonts.hpp"

#include <imgui.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "base/log.hpp"
#include "stream/session_tools/icons.hpp"

namespace qz_client::client_overlay {

namespace {

// One read of the whole file: the collections are about 20 MB, which a character-at-a-time copy
// takes long to get through on the window's start-up path.
std::optional<std::vector<unsigned char>> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  const std::streamoff size = in.tellg();
  if (size <= 0) return std::nullopt;
  std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<std::string> korean_font_path() {
  for (const char* path : kKoreanFonts) {
    if (std::ifstream(path, std::ios::binary)) return std::string(path);
  }
  return std::nullopt;
}

std::vector<std::uint16_t> code_points(std::string_view text) {
  std::vector<std::uint16_t> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = 0;
    std::size_t n = 0;
    if (b < 0x80) { cp = b; n = 1; }
    else if ((b & 0xE0) == 0xC0) { cp = b & 0x1F; n = 2; }
    else if ((b & 0xF0) == 0xE0) { cp = b & 0x0F; n = 3; }
    else if ((b & 0xF8) == 0xF0) { cp = b & 0x07; n = 4; }
    else { ++i; continue; }
    if (i + n > text.size()) break;
    bool ok = true;
    for (std::size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) { ok = false; break; }
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!ok) { ++i; continue; }
    i += n;
    if (cp >= 0x20 && cp <= 0xFFFF) out.push_back(static_cast<std::uint16_t>(cp));
  }
  return out;
}

OverlayFonts::OverlayFonts(const std::vector<std::string_view>& texts) {
  for (std::uint16_t c = 0x20; c < 0x7F; ++c) chars_.insert(c);
  for (auto text : texts) {
    for (auto c : code_points(text)) chars_.insert(c);
  }
  // The overlay also writes an ellipsis where a text is cut.
  chars_.insert(0x2026);
}

bool OverlayFonts::want(std::string_view text) {
  bool added = false;
  for (auto c : code_points(text)) added |= chars_.insert(c).second;
  stale_ |= added;
  return added;
}

bool OverlayFonts::build(ImFontAtlas& atlas, float scale) {
  stale_ = false;
  if (!path_) {
    static bool warned = false;
    path_ = korean_font_path();
    if (path_) {
      if (auto bytes = read_file(path_->c_str())) {
        file_ = std::move(*bytes);
        std::printf("menu font: %s\n", path_->c_str());
        std::fflush(stdout);
      } else {
        path_.reset();
      }
    }
    if (!path_) {
      if (!warned) std::fprintf(stderr, "no Korean-capable system font found; the menu's labels will draw as boxes\n");
      warned = true;
      fonts_.fill(nullptr);
      return false;
    }
  }
  ranges_.clear();
  for (auto it = chars_.begin(); it != chars_.end();) {
    std::uint16_t first = *it, last = *it;
    for (++it; it != chars_.end() && *it == last + 1; ++it) last = *it;
    ranges_.push_back(first);
    ranges_.push_back(last);
  }
  ranges_.push_back(0);
  // Two rasters: the 13-point face holds every character and draws the sizes from 10 to 17
  // (the toolkit scales its quads), the 30-point face only the product's name on the
  // connection card. A raster per size would cost a glyph lookup in the collection's outlines
  // per character and size, which is most of the build.
  static const ImWchar kAscii[] = {0x20, 0x7E, 0};
  atlas.Clear();
  const auto add = [&](float points, const ImWchar* ranges) {
    ImFontConfig cfg;
    cfg.FontNo = 0;  // the first face of a collection
    cfg.FontDataOwnedByAtlas = false;
    cfg.OversampleH = 2;
    cfg.OversampleV = 1;
    ImFont* f = atlas.AddFontFromMemoryTTF(file_.data(), static_cast<int>(file_.size()), points * scale, &cfg, ranges);
    if (f) f->Scale = 1.0f / scale;  // laid out in points, rasterised in pixels
    return f;
  };
  ImFont* body = add(13, reinterpret_cast<const ImWchar*>(ranges_.data()));
  ImFont* title = add(30, kAscii);
  fonts_.fill(body);
  fonts_[k30] = title;
  // The session icons ride in the glyph atlas: it is already a white texture with alpha, so a
  // tinted quad of it draws an icon in any colour, and one texture serves text and icons.
  for (std::size_t i = 0; i < icon_rects_.size(); ++i) {
    icon_rects_[i] = atlas.AddCustomRectRegular(qz_stream::session_icons::kIconSide, qz_stream::session_icons::kIconSide);
  }
  if (!atlas.Build()) {
    icon_rects_.fill(-1);
    return false;
  }
  if (!atlas.TexPixelsAlpha8) {  // a colour atlas: no mask to write into
    icon_rects_.fill(-1);
    return true;
  }
  for (std::size_t i = 0; i < icon_rects_.size(); ++i) {
    const ImFontAtlasCustomRect* r = atlas.GetCustomRectByIndex(icon_rects_[i]);
    const auto& mask = qz_stream::session_icons::icon_mask(i);
    for (int y = 0; y < r->Height; ++y) {
      std::memcpy(atlas.TexPixelsAlpha8 + std::size_t(r->Y + y) * atlas.TexWidth + r->X,
                  mask.alpha.data() + std::size_t(y) * qz_stream::session_icons::kIconSide, r->Width);
    }
  }
  atlas_ = &atlas;
  return true;
}

std::optional<std::array<float, 4>> OverlayFonts::icon(std::size_t index) const {
  if (!atlas_ || index >= icon_rects_.size() || icon_rects_[index] < 0) return std::nullopt;
  ImVec2 uv0, uv1;
  atlas_->CalcCustomRectUV(atlas_->GetCustomRectByIndex(icon_rects_[index]), &uv0, &uv1);
  return std::array<float, 4>{uv0.x, uv0.y, uv1.x, uv1.y};
}

}  // namespace qz_client::client_overlay
