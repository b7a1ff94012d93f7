// The kit's pieces that have exact answers: shortening, the logo's placement, computer marks and
// their path reader, tab icons, and widgets driven through the headless harness.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/shell/brand.hpp"
#include "launcher/shell/computer_icon.hpp"
#include "launcher/shell/font_data.hpp"
#include "launcher/shell/fonts.hpp"
#include "launcher/shell/harness.hpp"
#include "launcher/shell/tab_icons.hpp"
#include "launcher/shell/widgets.hpp"
#include "tests/harness/process.hpp"

namespace {

using namespace qz_launcher;
using qz_launcher::kit::Harness;

TEST(Kit, ElisionRemovesCharactersFromTheEnd) {
  Harness h;
  const ImFont* f = fonts::font(fonts::Family::Proportional, 13);
  auto width = [&](const char* s) { return const_cast<ImFont*>(f)->CalcTextSizeA(13, FLT_MAX, 0, s).x; };
  struct Case {
    const char* text;
    float room;
    const char* want;
  } cases[] = {
      {"abcdef", width("abcdef"), "abcdef"},           // fits: unchanged
      {"abcdef", width("abc\u2026") + 0.01f, "abc\u2026"},
      {"abcdef", 1, "\u2026"},                          // nothing fits: the lone ellipsis
      {"", 0, ""},
      {"ab cd", width("ab \u2026") + 0.01f, "ab \u2026"},  // trailing blanks are kept
      {"원격 연결", width("원격\u2026") + 0.01f, "원격\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(elide(f, 13, c.text, c.room), c.want) << c.text << " in " << c.room;
}

TEST(Kit, LogoPlacementAndBitmapChoice) {
  // 300 x 100 points at 2 pixels a point: 600 x 132 pixels from the 624-pixel bitmap; at 1 pixel
  // a point 300 pixels from the 312-pixel one.
  auto at2 = brand::place_logo(ImVec2(0, 0), ImVec2(300, 100), 2);
  EXPECT_EQ(at2.pixel_width, 600);
  EXPECT_EQ(at2.pixel_height, 132);
  EXPECT_EQ(at2.bitmap_width, 624);
  auto at1 = brand::place_logo(ImVec2(0, 0), ImVec2(300, 100), 1);
  EXPECT_EQ(at1.pixel_width, 300);
  EXPECT_EQ(at1.bitmap_width, 312);
  EXPECT_EQ(brand::logo_width_for(175), 156);  // a tie goes to the smaller
  int h = 0;
  EXPECT_EQ(brand::logo_rgba(1020, h).size(), 1020u * 225 * 4);
  EXPECT_EQ(h, 225);
  EXPECT_EQ(brand::window_icon().size(), 4096u);
  EXPECT_EQ(brand::action_icon("nope").data(), brand::action_icon("chevron-right").data());
}

TEST(Kit, PathNumbers) {
  struct Case {
    const char* data;
    std::optional<float> want;
    std::size_t cursor_after;
  } cases[] = {
      {"12", 12.0f, 2},      {" ,-3.5 ", -3.5f, 6}, {"+.5", 0.5f, 3}, {"1.2.3", 1.2f, 3},
      {"1e5", 1.0f, 1},      {"", std::nullopt, 0}, {"-", std::nullopt, 0}, {" , ", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    std::size_t cursor = 0;
    EXPECT_EQ(computer_icon::read_number(c.data, cursor), c.want) << c.data;
    EXPECT_EQ(cursor, c.cursor_after) << c.data;
  }
}

std::size_t opaque(const material::Bitmap& bm) {
  std::size_t n = 0;
  for (std::size_t i = 3; i < bm.rgba.size(); i += 4) n += bm.rgba[i] > 128;
  return n;
}

TEST(Kit, ComputerMarks) {
  EXPECT_EQ(computer_icon::texture_side(27, 1), 108u);
  EXPECT_EQ(computer_icon::texture_side(10, 1), 64u);
  EXPECT_EQ(computer_icon::texture_side(200, 2), 512u);
  const auto ink = material::rgb(23, 23, 23);
  const auto unknown = computer_icon::rasterise(computer_icon::ComputerKind::Unknown, ink, 88);
  const auto linux = computer_icon::rasterise(computer_icon::ComputerKind::Linux, ink, 88);
  // The penguin's head is ink, its belly cleared.
  EXPECT_GT(linux.at(std::uint32_t(16.2 * 4), std::uint32_t(12.2 * 4)).a, 200);
  EXPECT_EQ(linux.at(std::uint32_t(16.2 * 4), std::uint32_t(17.3 * 4)).a, 0);
  EXPECT_EQ(unknown.at(std::uint32_t(16.2 * 4), std::uint32_t(17.3 * 4)).a, 0);
  // Our own path (moves and relative curves) draws a mark; a line-to abandons it, leaving only
  // the outline.
  const char* good = "<svg><path d=\"M12 4c4 4 6 8 6 11c0 3-3 5-6 5c-3 0-6-2-6-5c0-3 2-7 6-11z\"/></svg>";
  const char* bad = "<svg><path d=\"M12 4l4 4c0 3-3 5-6 5z\"/></svg>";
  const auto with = computer_icon::rasterise_with_path(computer_icon::ComputerKind::MacOs, ink, 88, good);
  const auto without = computer_icon::rasterise_with_path(computer_icon::ComputerKind::MacOs, ink, 88, bad);
  const auto none = computer_icon::rasterise_with_path(computer_icon::ComputerKind::MacOs, ink, 88, "<svg/>");
  EXPECT_GT(opaque(with), opaque(without) + 200);
  EXPECT_EQ(opaque(without), opaque(none));
  EXPECT_GT(opaque(none), 100u) << "the screen outline is always drawn";
}

TEST(Kit, TabIconsKeepFractionalCentres) {
  Harness h;
  h.frame([] {
    ImDrawList* d = ImGui::GetWindowDrawList();
    const int before = d->VtxBuffer.Size;
    paint_tab_icon(Tab::Computers, d, IM_COL32(0, 0, 0, 255), 100.25f, 50.5f);
    ASSERT_GT(d->VtxBuffer.Size, before);
    float min_x = 1e9f, max_x = -1e9f;
    for (int i = before; i < d->VtxBuffer.Size; ++i) {
      min_x = std::min(min_x, d->VtxBuffer[i].pos.x);
      max_x = std::max(max_x, d->VtxBuffer[i].pos.x);
    }
    // The screen outline spans x -11.5 to 11.5 (plus half the stroke) around the centre.
    EXPECT_NEAR((min_x + max_x) / 2, 100.25f, 0.01f);
  });
}

// Clicks through the harness: a switch flips once a click, a disabled one not at all, and a
// button reports its click.
TEST(Kit, WidgetsAnswerScriptedInput) {
  Harness h;
  bool on = false, locked = false, clicked = false;
  auto page = [&] {
    ui_icons::toggle(ImVec2(0, 0), ImVec2(300, 44), "##s", on, "switch");
    ImGui::BeginDisabled();
    ui_icons::toggle(ImVec2(0, 60), ImVec2(300, 104), "##d", locked, "locked");
    ImGui::EndDisabled();
    ImGui::SetCursorScreenPos(ImVec2(0, 120));
    if (ui_icons::ActionButton("Save").ui().clicked) clicked = true;
  };
  h.frame(page);
  h.click(ImVec2(272, 22), page);
  EXPECT_TRUE(on);
  h.click(ImVec2(272, 82), page);
  EXPECT_FALSE(locked);
  h.click(ImVec2(10, 139), page);
  EXPECT_TRUE(clicked);
  // Typing into the standard input changes the caller's text; Enter submits it.
  std::string typed;
  bool submitted = false;
  auto field = [&] {
    ImGui::SetCursorScreenPos(ImVec2(0, 200));
    auto r = text_field("##typed", typed, "64 hex characters", 300);
    submitted |= r.submitted;
  };
  h.click(ImVec2(100, 219), field);
  ImGui::GetIO().AddInputCharactersUTF8("7000");
  h.frame(field);
  EXPECT_EQ(typed, "7000");
  h.key(ImGuiKey_Enter, true);
  h.frame(field);
  h.key(ImGuiKey_Enter, false);
  h.frame(field);
  EXPECT_TRUE(submitted);
  // An empty-labelled button is 28 points wide and 38 high.
  h.frame([] {
    ui_icons::Response r = ui_icons::ActionButton("").ui();
    EXPECT_EQ(r.max.x - r.min.x, 28);
    EXPECT_EQ(r.max.y - r.min.y, 38);
  });
}

}  // namespace

namespace {

// A missing weight of the Korean and Japanese faces falls back to the regular one, with one line;
// the texts still have their glyphs.
TEST(Kit, MissingCjkWeightFallsBackToRegular) {
  const std::string real = qz_launcher::font_data::cjk_collection(qz_launcher::font_data::Weight::Regular);
  if (!std::filesystem::exists(real)) GTEST_SKIP() << real << " is not installed (package fonts-noto-cjk)";
  qz_test::TempDir dir("qz-fonts");
  std::filesystem::create_symlink(real, dir.path() / "NotoSansCJK-Regular.ttc");
  ::setenv("QUENZEL_CJK_FONT_DIR", dir.path().c_str(), 1);
  ImGuiContext* context = ImGui::CreateContext();
  ImGui::SetCurrentContext(context);
  const auto report = fonts::install_fonts(ImGui::GetIO(), i18n::kKorean, 1);
  ::unsetenv("QUENZEL_CJK_FONT_DIR");
  int fallbacks = 0;
  for (const auto& w : report.warnings) fallbacks += w.find("using the regular Korean and Japanese face") != std::string::npos;
  EXPECT_EQ(fallbacks, 5 + 1) << "Medium (five sizes) and Bold (one size)";
  EXPECT_TRUE(fonts::covers(fonts::font(fonts::Family::Semibold, 13), "원격 연결"));
  EXPECT_TRUE(fonts::covers(fonts::font(fonts::Family::Bold, 26), "원격 연결"));
  fonts::release(ImGui::GetIO());
  ImGui::DestroyContext(context);
}

}  // namespace

namespace {

// The atlas keeps every character a drawn text brought: a list drawn once (the language box's
// own names) still has its glyphs after later texts made the atlas grow again, in every display
// language.
TEST(Kit, TheAtlasKeepsEveryCharacterItWasAskedFor) {
  const std::string real = qz_launcher::font_data::cjk_collection(qz_launcher::font_data::Weight::Regular);
  if (!std::filesystem::exists(real)) GTEST_SKIP() << real << " is not installed (package fonts-noto-cjk)";
  ImGuiContext* context = ImGui::CreateContext();
  ImGui::SetCurrentContext(context);
  for (auto language : {i18n::kEnglish, i18n::kKorean, i18n::kJapanese}) {
    // Characters no catalogue text of any language holds, brought one text at a time.
    const std::vector<std::string> texts = {"日本語 ゐ", "ㅋ ㆁ", "㋐ ㍿"};
    for (const auto& t : texts) {
      EXPECT_TRUE(fonts::note_text(t) || fonts::covers(fonts::font(fonts::Family::Proportional, 13), t)) << t;
      fonts::install_fonts(ImGui::GetIO(), language, 1);
      EXPECT_FALSE(fonts::needs_rebuild());
    }
    for (const auto& t : texts) {
      for (const auto& face : fonts::faces()) {
        EXPECT_TRUE(fonts::covers(fonts::font(face.family, face.size), t))
            << "language " << int(language) << ": \"" << t << "\" lost its glyphs in a later atlas";
      }
      EXPECT_FALSE(fonts::note_text(t)) << "\"" << t << "\" asks for a rebuild again";
    }
    EXPECT_TRUE(fonts::missing_glyphs().empty());
  }
  fonts::release(ImGui::GetIO());
  ImGui::DestroyContext(context);
}

}  // namespace
