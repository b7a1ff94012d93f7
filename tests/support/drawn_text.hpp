// The text a headless frame painted, read back from the toolkit's draw lists: every quad that
// samples a glyph's rectangle of the font atlas is that glyph, where the quad lies. Text painted
// straight into a draw list (elided status lines, button labels) is found as well as the
// toolkit's own text items, with its place and whether its clip rectangle lets it show.
#pragma once

#include <imgui.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "launcher/shell/fonts.hpp"

namespace qz_test::drawn {

struct Glyph {
  char32_t c = 0;
  ImVec2 min{}, max{};
  bool visible = false;  // inside the clip rectangle it was drawn with
};

struct Place {
  ImVec2 min{}, max{};
  bool visible = false;  // every glyph of it
};

// Each draw list of the last rendered frame, as its glyphs in the order they were painted.
inline std::vector<std::vector<Glyph>> last_frame_glyphs() {
  std::vector<std::vector<Glyph>> lists;
  const ImDrawData* data = ImGui::GetDrawData();
  if (data == nullptr || !data->Valid) return lists;
  const ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  std::map<std::tuple<float, float, float, float>, char32_t> by_rect;
  for (const ImFont* font : atlas->Fonts) {
    for (const ImFontGlyph& g : font->Glyphs) {
      if (g.Visible) by_rect[{g.U0, g.V0, g.U1, g.V1}] = char32_t(g.Codepoint);
    }
  }
  for (int l = 0; l < data->CmdListsCount; ++l) {
    const ImDrawList* list = data->CmdLists[l];
    std::vector<Glyph> glyphs;
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      if (cmd.UserCallback != nullptr || cmd.TextureId != atlas->TexID) continue;
      const ImDrawIdx* idx = list->IdxBuffer.Data + cmd.IdxOffset;
      const ImDrawVert* vtx = list->VtxBuffer.Data + cmd.VtxOffset;
      // A glyph is one quad: corners a b c d, triangles a b c and a c d.
      for (unsigned k = 0; k + 3 <= cmd.ElemCount;) {
        if (k + 6 <= cmd.ElemCount && idx[k + 3] == idx[k] && idx[k + 4] == idx[k + 2]) {
          const ImDrawVert &a = vtx[idx[k]], &b = vtx[idx[k + 1]], &c = vtx[idx[k + 2]], &d = vtx[idx[k + 5]];
          const auto found = by_rect.find({a.uv.x, a.uv.y, c.uv.x, c.uv.y});
          if (found != by_rect.end() && b.uv.x == c.uv.x && b.uv.y == a.uv.y && d.uv.x == a.uv.x &&
              d.uv.y == c.uv.y) {
            const ImVec4& clip = cmd.ClipRect;
            const bool inside = a.pos.x >= clip.x - 0.5f && a.pos.y >= clip.y - 0.5f && c.pos.x <= clip.z + 0.5f &&
                                c.pos.y <= clip.w + 0.5f;
            glyphs.push_back({found->second, a.pos, c.pos, inside});
            k += 6;
            continue;
          }
        }
        k += 3;
      }
    }
    lists.push_back(std::move(glyphs));
  }
  return lists;
}

// Every place of the last frame where `text` was painted as consecutive glyphs of one draw
// list (white space paints nothing, so it is left out of the match).
inline std::vector<Place> places(std::string_view text) {
  std::vector<char32_t> want;
  for (const char32_t c : qz_launcher::fonts::code_points(text)) {
    if (c != U' ' && c != U'\n' && c != U'\t' && c != U'\r') want.push_back(c);
  }
  std::vector<Place> found;
  if (want.empty()) return found;
  for (const auto& glyphs : last_frame_glyphs()) {
    for (std::size_t i = 0; i + want.size() <= glyphs.size(); ++i) {
      bool match = true;
      for (std::size_t j = 0; j < want.size() && match; ++j) match = glyphs[i + j].c == want[j];
      if (!match) continue;
      Place p{glyphs[i].min, glyphs[i].max, true};
      for (std::size_t j = 0; j < want.size(); ++j) {
        const Glyph& g = glyphs[i + j];
        p.min = ImVec2(std::min(p.min.x, g.min.x), std::min(p.min.y, g.min.y));
        p.max = ImVec2(std::max(p.max.x, g.max.x), std::max(p.max.y, g.max.y));
        p.visible = p.visible && g.visible;
      }
      found.push_back(p);
    }
  }
  return found;
}

// The places of `text` that show.
inline std::vector<Place> visible_places(std::string_view text) {
  std::vector<Place> shown;
  for (const Place& p : places(text)) {
    if (p.visible) shown.push_back(p);
  }
  return shown;
}

}  // namespace qz_test::drawn
