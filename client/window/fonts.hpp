// The overlay's fonts: one Korean-capable system face at the overlay's sizes, with a glyph atlas
// built from the characters its texts use (ASCII and the fixed texts at first). A text drawn with
// characters the atlas lacks is noted, and the atlas is built again between frames, so every
// text the overlay draws has its glyphs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

struct ImFont;
struct ImFontAtlas;

namespace qz_client::client_overlay {

// The first readable of the Korean-capable system fonts, in their order; none (and the warning
// line printed once) when none can be read.
std::optional<std::string> korean_font_path();
inline constexpr std::array<const char*, 3> kKoreanFonts{
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/opentype/noto/NotoSansCJK-DemiLight.ttc",
    "/usr/share/fonts/truetype/nanum/NanumGothic.ttf",
};

// The code points of UTF-8 text (invalid bytes skipped); only the 16-bit plane the toolkit
// draws is kept.
std::vector<std::uint16_t> code_points(std::string_view text);

class OverlayFonts {
 public:
  // Sizes in points, as the overlay uses them.
  enum Size : std::uint8_t { k10 = 0, k11, k12, k13, k17, k30, kSizes };
  static constexpr std::array<float, kSizes> kPoints{10, 11, 12, 13, 17, 30};

  // `texts`: the fixed texts whose characters the first atlas holds besides ASCII.
  explicit OverlayFonts(const std::vector<std::string_view>& texts);

  // Builds the atlas at `scale` pixels per point; false without a usable font file (the
  // toolkit's own font is left).
  bool build(ImFontAtlas& atlas, float scale);
  // Notes the characters of `text` that the atlas lacks; true when some were new.
  bool want(std::string_view text);
  // A build is due: characters were wanted since the last one.
  bool stale() const noexcept { return stale_; }
  ImFont* font(Size size) const noexcept { return fonts_[size]; }
  std::size_t glyph_count() const noexcept { return chars_.size(); }
  const std::optional<std::string>& path() const noexcept { return path_; }
  // Where session icon `index` lies in the atlas, as a white mask to tint: its texture
  // coordinates (left, top, right, bottom). None before a build with a font, or past the set.
  std::optional<std::array<float, 4>> icon(std::size_t index) const;

 private:
  std::set<std::uint16_t> chars_;
  std::vector<std::uint16_t> ranges_;  // pairs, zero-terminated; alive as long as the atlas
  std::array<ImFont*, kSizes> fonts_{};
  ImFontAtlas* atlas_ = nullptr;
  std::array<int, 35> icon_rects_{};  // the atlas's rectangle ids; -1: not in it
  std::optional<std::string> path_;
  std::vector<unsigned char> file_;
  bool stale_ = true;
};

}  // namespace qz_client::client_overlay
