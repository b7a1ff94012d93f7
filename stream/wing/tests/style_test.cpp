/*
 * Checks the wing's renderer through its public functions: image sizes, colours at chosen points,
 * hit tests and name shortening, and beneath them the drawing primitives of paint.hpp. Coordinates
 * in the tables are mostly design units, turned into pixels with kUnit at scale 1, so the expected
 * layout can be read as sums of section heights. The renderer keeps no state, so a test changes a
 * record and renders again to see the effect. The last test draws several states into one PNG for
 * a person to look at.
 */
#include "stream/wing/style.hpp"

#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "stream/wing/paint.hpp"

namespace qz_stream::wing {
namespace {

// Doubles as the pixels-per-unit argument of text_width and elide_middle, which take the factor
// itself and not a scale.
constexpr float k = kUnit;
const LinuxFilesWing kNoFiles;
const LinuxBoardWing kNoBoard;

// The other fields keep their defaults: not collapsed, not confirming, and numbers of 0, so rows
// are labelled by position.
WingView participants(unsigned count, bool expanded = true) {
  WingView v;
  v.participant_count = count;
  v.participants_expanded = expanded;
  return v;
}

TEST(WingDimensions, FollowTheOpenSections) {
  LinuxFilesWing empty_files;
  empty_files.expanded = true;
  LinuxFilesWing two_targets = empty_files;
  two_targets.target_count = 2;
  LinuxFilesWing many_rows = empty_files;
  many_rows.rows.resize(3);
  LinuxFilesWing busy_one_row = empty_files;
  busy_one_row.rows.resize(1);
  busy_one_row.busy = true;
  LinuxBoardWing pen;
  pen.expanded = true;
  pen.tool = 1;
  LinuxBoardWing note = pen;
  note.tool = 7;
  WingView collapsed;
  collapsed.collapsed = true;
  // Heights are design units times kUnit, rounded up. Five participant rows add 5 * 24 to the
  // closed wing's 152, and 272 * 1.29496 = 352.2 gives 353.
  const struct {
    const char* name;
    WingView view;
    LinuxFilesWing files;
    LinuxBoardWing board;
    std::uint32_t w, h;
  } cases[] = {
      {"collapsed", collapsed, kNoFiles, kNoBoard, 30, 72},
      {"all closed", participants(0), kNoFiles, kNoBoard, 209, 197},
      {"five rows", participants(5), kNoFiles, kNoBoard, 209, 353},
      {"eight participants draw five rows", participants(8), kNoFiles, kNoBoard, 209, 353},
      {"rows closed", participants(5, false), kNoFiles, kNoBoard, 209, 197},
      {"empty file list", participants(0), empty_files, kNoBoard, 209, 298},          // 152 + 78
      {"empty list, two targets", participants(0), two_targets, kNoBoard, 209, 340},  // 152 + 110
      {"three rows cap at 190", participants(0), many_rows, kNoBoard, 209, 443},      // 152 + 190
      {"busy adds the status line", participants(0), busy_one_row, kNoBoard, 209, 398},  // 152 + 22 + 133
      {"drawing tools", participants(0), kNoFiles, pen, 209, 513},                    // 152 + 244
      {"text tools", participants(0), kNoFiles, note, 209, 552},                      // 152 + 274
  };
  for (const auto& c : cases) {
    const auto [w, h] = linux_file_dimensions(c.view, c.files, c.board, 1);
    EXPECT_EQ(w, c.w) << c.name;
    EXPECT_EQ(h, c.h) << c.name;
    // Every case expects a nonzero size, so a zero has already failed above; rendering it as well
    // would add nothing.
    if (w == 0) continue;
    const WingImage img = render_with_linux_files(c.view, c.files, c.board, 1);
    EXPECT_EQ(img.width, w) << c.name;
    EXPECT_EQ(img.height, h) << c.name;
    EXPECT_EQ(img.pixels.size(), std::size_t(w) * h * 4) << c.name;
  }
}

TEST(WingDimensions, InvalidScalesAreRefusedWithTheirOwnTexts) {
  WingView collapsed;
  collapsed.collapsed = true;
  // NaN needs its own entry because it compares false with everything, so a plain range test can
  // let it through. 4.5 lies past the upper limit of 4.
  for (float scale : {0.0f, -1.0f, std::nanf(""), std::numeric_limits<float>::infinity(), 4.5f}) {
    EXPECT_EQ(linux_file_dimensions(participants(1), kNoFiles, kNoBoard, scale), (std::pair<std::uint32_t, std::uint32_t>{0, 0}))
        << scale;
    // Hit testing answers a bad scale with an empty hit, where rendering throws.
    EXPECT_EQ(hit_test(participants(1), scale, 10, 10), WingHit{}) << scale;
    try {
      render_with_linux_files(participants(1), kNoFiles, kNoBoard, scale);
      ADD_FAILURE() << scale;
    } catch (const qz_base::Error& e) {
      EXPECT_STREQ(e.what(), "invalid scale");
    }
    try {
      // The collapsed view reports the same bad scales with a different text, so both paths have
      // to be exercised.
      render_with_linux_files(collapsed, kNoFiles, kNoBoard, scale);
      ADD_FAILURE() << scale;
    } catch (const qz_base::Error& e) {
      EXPECT_STREQ(e.what(), "scale must be finite and in (0, 4]");
    }
  }
  // A subnormal scale is valid: the collapsed tab shrinks to one pixel.
  const WingImage tiny = render_with_linux_files(collapsed, kNoFiles, kNoBoard, std::numeric_limits<float>::denorm_min());
  EXPECT_EQ(tiny.width, 1u);
  EXPECT_EQ(tiny.height, 1u);
  // The largest wing still fits at scale 4.
  LinuxFilesWing files;
  files.expanded = true;
  files.rows.resize(4);
  LinuxBoardWing board;
  board.expanded = true;
  board.tool = 6;
  // Nine participants draw five rows: 152 + 120 + 190 for the capped file list + 274 for the text
  // tools is 736 units, and 736 * 4 * kUnit = 3812.4 rounds up to 3813, under the limit of 4096.
  EXPECT_EQ(linux_file_dimensions(participants(9), files, board, 4), (std::pair<std::uint32_t, std::uint32_t>{834, 3813}));
}

using Rgba = std::array<std::uint8_t, 4>;

// Truncates to the pixel that contains the design point, so it suits only images rendered at scale
// 1. There is no bounds check: the point must lie inside the image.
Rgba sample(const WingImage& img, float ux, float uy) {
  const auto x = std::uint32_t(ux * k), y = std::uint32_t(uy * k);
  const std::size_t at = (std::size_t(y) * img.width + x) * 4;
  return {img.pixels[at], img.pixels[at + 1], img.pixels[at + 2], img.pixels[at + 3]};
}

// Premultiplied and plain colours are equal at alpha 255, so a 0xRRGGBB value can be compared
// directly with a sampled pixel.
constexpr Rgba opaque(std::uint32_t hex) {
  return {std::uint8_t(hex >> 16), std::uint8_t(hex >> 8), std::uint8_t(hex), 255};
}

TEST(WingRendering, SamplePointsShowTheirControls) {
  WingView confirming = participants(3);
  confirming.confirming = true;
  WingView support = participants(3);
  support.kind = 2;
  WingView collapsed;
  collapsed.collapsed = true;
  // Footer controls are placed from the bottom edge, so their points are written as H minus an
  // offset and move with the number of rows.
  const float H = 152 + 72;  // three rows
  const struct {
    const char* name;
    WingView view;
    float x, y;
    Rgba colour;
  } cases[] = {
      {"outside the panel, below the tab", participants(0), 5, 100, {0, 0, 0, 0}},
      {"panel body", participants(0), 125, 67, opaque(0xFFFFFF)},
      {"first brand mark", participants(0), 40, 14, opaque(0x6D4CD6)},
      {"last brand mark", participants(0), 40, 28.5f, opaque(0xCC089E)},
      {"stop button", participants(3), 100, H - 10, opaque(0xFFF2F2)},
      {"stop square", participants(3), 106, H - 17, opaque(0xBF454F)},
      {"sharing dot", participants(3), 33.5f, H - 16.5f, opaque(0x25845D)},
      {"confirm button", confirming, 33, H - 10, opaque(0xFFF2F2)},
      {"cancel button", confirming, 100, H - 10, opaque(0xF2F5FA)},
      {"end button", participants(3), 123, 66.5f, opaque(0xFFF2F2)},
      {"end button greyed while confirming", confirming, 123, 66.5f + 48, opaque(0xF2F5FA)},
      {"avatar", participants(3), 34, 69, opaque(0xF5F6F8)},
      {"support wing has no end button", support, 123, 66.5f, opaque(0xFFFFFF)},
      {"collapsed tab", collapsed, 18, 30, opaque(0xFFFFFF)},
      {"below the collapsed tab", collapsed, 10, 50, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const WingImage img = render_with_linux_files(c.view, kNoFiles, kNoBoard, 1);
    // The comparison is exact, so the points have to sit in flat areas, away from antialiased
    // edges and glyphs.
    EXPECT_EQ(sample(img, c.x, c.y), c.colour) << c.name;
  }
}

TEST(WingRendering, SectionsDrawTheirStates) {
  LinuxFilesWing files;
  files.expanded = true;
  files.rows = {{"a.txt", "1 KB", true}, {"b.png", "2 KB", false}, {"c", "", true}};
  files.scroll = 1;
  const WingView view = participants(0);
  // Top of the file rows: 63 is where the first section starts without participant rows, and 28 is
  // the file section's own header.
  const float y0 = 63 + 28;
  // Row 1 is drawn first: it has no save button; row 2 (the third) has one, 55 lower.
  const WingImage img = render_with_linux_files(view, files, kNoBoard, 1);
  EXPECT_EQ(sample(img, 130, y0 + 18), opaque(0xFFFFFF));
  EXPECT_EQ(sample(img, 130, y0 + 55 + 18), opaque(0x245ED4));
  // While busy, the save button stays in place but turns grey; `img` still holds the earlier
  // picture.
  files.busy = true;
  EXPECT_EQ(sample(render_with_linux_files(view, files, kNoBoard, 1), 130, y0 + 55 + 18), opaque(0x788294));
  // Three rows, scroll 1 of 1: the thumb sits at the bottom of the track.
  files.busy = false;
  // Height of the scroll track: 150 units. With the thumb at its lower end, a point 4 above the
  // bottom shows the thumb and one 4 below the top shows the bare track.
  const float A = 190 - 37 - 0 - 3;
  EXPECT_EQ(sample(img, 150.5f, y0 + A - 4), opaque(0x788294));
  EXPECT_EQ(sample(img, 150.5f, y0 + 4), opaque(0xECEEF2));
  // A scroll past the rows draws none of them.
  files.scroll = 3;
  // Busy was switched off again, so white here means that the row is gone; a busy row would have
  // shown the grey button.
  EXPECT_EQ(sample(render_with_linux_files(view, files, kNoBoard, 1), 130, y0 + 55 + 18), opaque(0xFFFFFF));

  LinuxBoardWing board;
  board.expanded = true;
  board.tool = 5;
  board.color = 2;
  // One more 28 than y0: the closed file section's header still takes its place above the
  // whiteboard.
  const float c = 63 + 28 + 28;
  const WingImage b = render_with_linux_files(view, kNoFiles, board, 1);
  EXPECT_EQ(sample(b, 65, c + 41), opaque(0x245ED4)) << "tool 5's cell";
  EXPECT_EQ(sample(b, 34, c + 9), opaque(0xFFFFFF)) << "tool 0 is not selected";
  // Colours stand 30 units apart, so colour 2 begins at 34 + 2 * 30. The ring is sampled 1.5 in
  // from its left edge and the disc 13 in, at its middle.
  EXPECT_EQ(sample(b, 34 + 60 + 1.5f, c + 70 + 13), opaque(0x245ED4)) << "ring of the chosen colour";
  EXPECT_EQ(sample(b, 34 + 60 + 13, c + 70 + 13), opaque(0x1FA857)) << "its colour disc";
  EXPECT_EQ(sample(b, 34 + 13, c + 70 + 13), opaque(0xE82E29));
  EXPECT_EQ(sample(b, 34, c + 168), opaque(0xEFEFF2)) << "fill row shown for shapes";
  board.menu = BoardMenu::Width;
  board.menu_highlight = 1;
  // The open menu is drawn into the same image, so the sampled point changes without any change to
  // the section's tool or colour.
  const WingImage m = render_with_linux_files(view, kNoFiles, board, 1);
  EXPECT_EQ(sample(m, 34, c + 77), opaque(0x3568EB)) << "highlighted menu item";
}

TEST(WingRendering, KoreanLabelsUseTheFallbackFace) {
  // Without a Korean font the glyph checks below would fail because of the machine and not the
  // code, so the test is skipped.
  if (!has_fallback_font()) GTEST_SKIP() << "no Korean font installed (fonts-noto-cjk)";
  const WingImage img = render_with_linux_files(participants(0), kNoFiles, kNoBoard, 1);
  // "참가자" at (31, 46), size 8.5: some of its pixels are dark ink over the white panel.
  int inked = 0;
  // Half a design unit is about 0.65 pixel, so no pixel in the area is stepped over, but some are
  // counted twice: `inked` counts samples, not pixels.
  for (float y = 46; y < 58; y += 0.5f) {
    for (float x = 31; x < 55; x += 0.5f) inked += sample(img, x, y)[0] < 128;
  }
  EXPECT_GT(inked, 20);
  // Measuring has to use the fallback face as well as drawing, or layout and ink would disagree.
  EXPECT_GT(text_width("참가자", false, 8.5f, k), 20.0f);
}

TEST(WingRendering, TextStopsAtItsLimit) {
  Image img(200, 40);
  // The text starts at x 2 and may be 20 wide, so column 22 is the first that must stay empty.
  // Eighteen letters at size 9 are far wider than that.
  draw_text(img, "WWWWWWWWWWWWWWWWWW", rgb(0x000000), false, 2, 2, 20, 9, 1);
  for (std::uint32_t y = 0; y < 40; ++y) {
    // ASSERT stops at the first stray pixel; EXPECT could print thousands of failures.
    for (std::uint32_t x = 22; x < 200; ++x) ASSERT_EQ(img.rgba_at(x, y)[3], 0) << x << "," << y;
  }
  // Adds up three probes, so the check does not depend on where exactly the font puts its strokes.
  // It catches a limit that drops the whole text.
  EXPECT_GT(img.rgba_at(5, 10)[3] + img.rgba_at(6, 10)[3] + img.rgba_at(8, 8)[3], 0);
  // Alpha 0 makes text invisible; shapes ignore the alpha byte.
  Image clear(40, 40);
  draw_text(clear, "W", 0x00000000, false, 2, 2, 30, 9, 1);
  // The raw value 0x00FF0000 comes out blue: a packed colour holds red in its lowest byte, while
  // rgb() takes the usual 0xRRGGBB order. Pass literals through rgb() unless the alpha byte
  // matters.
  fill_path(clear, rounded_rect_path(30, 30, 5, 5, 0), 0x00FF0000, 1);
  EXPECT_EQ(clear.rgba_at(5, 8)[3], 0);
  EXPECT_EQ(clear.rgba_at(32, 32), (Rgba{0, 0, 255, 255}));
}

TEST(WingPrimitives, SourceOverRoundsAndClamps) {
  // In the last case 200 * 0.75 = 150 remains of each channel, and blue gains 255 * 0.25 = 63.75,
  // giving 213.75, rounded to 214.
  const struct {
    std::uint32_t colour;
    float coverage;
    Rgba before, after;
  } cases[] = {
      {rgb(0xFF0000), 1, {0, 0, 0, 0}, {255, 0, 0, 255}},
      {rgb(0xFF0000), 0.5f, {0, 0, 0, 0}, {128, 0, 0, 128}},       // 127.5 rounds away from zero
      {rgb(0xFF0000), 2, {0, 0, 0, 0}, {255, 0, 0, 255}},          // coverage clamped to 1
      {rgb(0xFF0000), -1, {10, 20, 30, 40}, {10, 20, 30, 40}},     // nothing drawn
      {0x80FFFFFF, 1, {0, 0, 0, 255}, {128, 128, 128, 255}},       // colour alpha scales coverage
      {rgb(0x0000FF), 0.25f, {200, 200, 200, 255}, {150, 150, 214, 255}},
  };
  for (const auto& c : cases) {
    Image img(2, 1);
    // An image word holds alpha in the top byte, then red, green and blue, unlike the packed
    // colours passed to the drawing calls.
    img.words()[0] = (std::uint32_t(c.before[3]) << 24) | (std::uint32_t(c.before[0]) << 16) |
                     (std::uint32_t(c.before[1]) << 8) | c.before[2];
    source_over_pixel(img, 0, 0, c.colour, c.coverage);
    EXPECT_EQ(img.rgba_at(0, 0), c.after) << std::hex << c.colour << " " << c.coverage;
  }
  Image img(2, 2);
  // Steps one pixel past each of the four edges. Signed coordinates let -1 arrive as it is, and
  // the write has to be dropped without touching a neighbour.
  for (auto [x, y] : {std::pair{-1L, 0L}, {0L, -1L}, {2L, 0L}, {0L, 2L}}) source_over_pixel(img, x, y, rgb(0xFFFFFF), 1);
  EXPECT_EQ(img.to_rgba(), std::vector<std::uint8_t>(16, 0));
}

TEST(WingPrimitives, RoundedRectangleRadiusIsLimited) {
  // A radius past half the height makes a capsule: its left end is a half disc of radius 5.
  const Path capsule = rounded_rect_path(0, 0, 40, 10, 30);
  // The path starts where the top left corner ends, so the first point's x is the radius really
  // used: 30 is cut to half of the height 10.
  EXPECT_FLOAT_EQ(capsule[0].p[0].x, 5);
  const Path nan_radius = rounded_rect_path(0, 0, 8, 20, std::nanf(""));
  // NaN ends up at the limit too, here half of the smaller side: 8 / 2 = 4.
  EXPECT_FLOAT_EQ(nan_radius[0].p[0].x, 4);
  // A shape of no extent draws nothing.
  Image img(10, 10);
  fill_path(img, rounded_rect_path(3, 3, 0, 0, 1), rgb(0xFFFFFF), 1);
  const Point one[] = {{1, 1}};
  // A single point has no segment, so even a line width of 3 leaves the image empty.
  draw_line(img, one, rgb(0xFFFFFF), 3, 1);
  EXPECT_EQ(img.to_rgba(), std::vector<std::uint8_t>(400, 0));
}

TEST(WingHitTest, PointsFindTheirControls) {
  WingView three = participants(3);
  WingView confirming = three;
  confirming.confirming = true;
  WingView support = three;
  support.kind = 2;
  WingView collapsed;
  collapsed.collapsed = true;
  const float H = 152 + 72;
  // Rows are 24 high from y 63, and the end buttons are inset, so a point 1 unit from a row border
  // hits nothing. Participants count from 0: the second row reports 1.
  const struct {
    const char* name;
    WingView view;
    float x, y;
    WingHit hit;
  } cases[] = {
      {"tab", three, 10, 20, {WingHit::ToggleWing}},
      {"brand mark", three, 35, 20, {WingHit::ToggleWing}},
      {"close icon", three, 140, 20, {WingHit::ToggleWing}},
      {"header middle", three, 90, 20, {}},
      {"participants header", three, 80, 50, {WingHit::ToggleParticipants}},
      {"stop", three, 120, H - 15, {WingHit::Stop}},
      {"stop while confirming is cancel", confirming, 120, H - 15, {WingHit::Cancel}},
      {"confirm while confirming", confirming, 50, H - 15, {WingHit::Stop}},
      {"confirm area while not confirming", three, 50, H - 15, {}},
      {"end second row", three, 130, 63 + 24 + 12, {WingHit::EndParticipant, 1}},
      {"end first row", three, 121, 63 + 3, {WingHit::EndParticipant, 0}},
      {"gap between end buttons", three, 130, 63 + 24 + 1, {}},
      {"gap at a row's bottom", three, 130, 63 + 24 - 1, {}},
      {"below the last row", three, 130, 63 + 72 + 10, {}},
      {"end while confirming", confirming, 130, 63 + 24 + 12, {}},
      {"end on a support wing", support, 130, 63 + 24 + 12, {}},
      {"left of the body below the tab", three, 10, 100, {}},
      {"right of the panel", three, 162, 20, {}},
      {"below the panel", three, 100, H + 1, {}},
      {"collapsed tab", collapsed, 15, 30, {WingHit::ToggleWing}},
      {"below the collapsed tab", collapsed, 15, 50, {}},
  };
  // Table points are design units; hit_test takes pixels, hence the factor k at scale 1.
  for (const auto& c : cases) EXPECT_EQ(hit_test(c.view, 1, c.x * k, c.y * k), c.hit) << c.name;
  // Negative and non-finite coordinates are tried on each axis alone, since a check of one would
  // not cover the other.
  for (float bad : {-1.0f, std::nanf(""), std::numeric_limits<float>::infinity()}) {
    EXPECT_EQ(hit_test(three, 1, bad, 10), WingHit{});
    EXPECT_EQ(hit_test(three, 1, 10, bad), WingHit{});
  }
  // At scale 2 the same design point lies twice as far out.
  EXPECT_EQ(hit_test(three, 2, 120 * 2 * k, (H - 15) * 2 * k), WingHit{WingHit::Stop});
}

TEST(WingElision, LongNamesKeepBothEnds) {
  // The limit is in pixels, while 59 is a width in design units.
  const float limit = 59 * k;
  EXPECT_EQ(elide_middle("a.txt", limit, k), "a.txt");
  const std::string name = "quarterly-report-final-version-2026.txt";
  const std::string cut = elide_middle(name, limit, k);
  const auto mark = cut.find("…");
  // Must stop the test here: with npos the substr calls below would cut the name at meaningless
  // places.
  ASSERT_NE(mark, std::string::npos) << cut;
  // The mark takes three bytes in UTF-8, so its size is added and not 1.
  const std::string lead = cut.substr(0, mark), trail = cut.substr(mark + std::string("…").size());
  EXPECT_EQ(name.substr(0, lead.size()), lead);
  EXPECT_EQ(name.substr(name.size() - trail.size()), trail);
  // When the kept characters do not divide evenly, the longer part is the beginning of the name.
  EXPECT_GE(lead.size(), trail.size());
  EXPECT_LE(text_width(cut, false, 9, k), limit);
  EXPECT_GT(text_width(lead + "x…" + trail, false, 9, k) + text_width(lead + "…x" + trail, false, 9, k), 0);
  // Even when the mark alone is wider than the limit it is returned, so the result is not empty.
  EXPECT_EQ(elide_middle(name, 1, k), "…");
  // Korean names are cut on characters, never inside one.
  const std::string korean = elide_middle("가나다라마바사아자차카타파하가나다라마바사.txt", limit, k);
  EXPECT_NE(korean.find("…"), std::string::npos);
  // A cut inside one of the three-byte characters would leave a broken sequence, which code_points
  // turns into U+FFFD.
  for (char32_t c : code_points(korean)) EXPECT_NE(c, char32_t(0xFFFD));
}

TEST(WingPrimitives, MalformedUtf8BecomesReplacementCharacters) {
  EXPECT_EQ(code_points("a\xC3\xA9"), (std::vector<char32_t>{'a', 0xE9}));
  // A sequence that ends too early gives one replacement for each of its bytes, not one for the
  // whole.
  EXPECT_EQ(code_points("\xE2\x80"), (std::vector<char32_t>{0xFFFD, 0xFFFD}));
  // The literal is split because a hex escape takes in all hex digits that follow, and 'b' is one.
  EXPECT_EQ(code_points("\xFF" "b"), (std::vector<char32_t>{0xFFFD, 'b'}));
  EXPECT_EQ(code_points("\xEC\xB0\xB8"), (std::vector<char32_t>{0xCC38}));  // 참
}

// Draws the wing's states side by side into one PNG for people to look at, and checks that the
// sheet reads back at its size.
TEST(WingSheet, StatesGoIntoOnePicture) {
  WingView collapsed;
  collapsed.collapsed = true;
  WingView confirming = participants(3);
  confirming.confirming = true;
  // The second row is the one awaiting confirmation. The numbers label the rows 4, 7 and 3: a 0
  // falls back to the row index + 1.
  confirming.pending_participant = 1;
  confirming.participant_numbers = {4, 7, 0, 0, 0};
  WingView support = participants(2);
  support.kind = 2;
  LinuxFilesWing files;
  files.expanded = true;
  files.available = true;
  files.target_count = 3;
  files.chooser_open = true;
  files.target_highlight = 1;
  files.status = "공유됨: notes.txt";
  files.rows = {{"quarterly-report-final-version.png", "1.2 MB", true}, {"notes.txt", "3 KB", false}, {"c", "", true}};
  LinuxBoardWing board;
  board.expanded = true;
  board.available = true;
  board.tool = 6;
  board.text_focused = true;
  board.text_draft = "hello";
  board.can_undo = true;
  board.shown = true;
  // Copied after the whiteboard is filled in, so the menu state shares its draft and flags and
  // differs only in the tool and the open menu.
  LinuxBoardWing menu = board;
  menu.tool = 4;
  menu.menu = BoardMenu::Opacity;
  menu.menu_highlight = 2;
  const struct {
    WingView view;
    LinuxFilesWing files;
    LinuxBoardWing board;
  } states[] = {{collapsed, kNoFiles, kNoBoard}, {participants(0), kNoFiles, kNoBoard}, {confirming, kNoFiles, kNoBoard},
                {support, kNoFiles, kNoBoard},   {participants(1), files, kNoBoard},     {participants(1), kNoFiles, board},
                {participants(1), kNoFiles, menu}};
  // The images are kept until all are rendered, because the sheet can be created only when the
  // summed width and greatest height are known.
  std::vector<WingImage> images;
  int width = 0, height = 0;
  for (const auto& s : states) {
    images.push_back(render_with_linux_files(s.view, s.files, s.board, 2));
    width += int(images.back().width) + 8;
    height = std::max(height, int(images.back().height));
  }
  cairo_surface_t* sheet = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  unsigned char* data = cairo_image_surface_get_data(sheet);
  const int stride = cairo_image_surface_get_stride(sheet);
  for (int y = 0; y < height; ++y) {
    // An opaque grey backdrop makes both the transparent parts and the white panels visible. The
    // stride is in bytes, so the row is found before the cast to 32-bit pixels.
    for (int x = 0; x < width; ++x) reinterpret_cast<std::uint32_t*>(data + y * stride)[x] = 0xFFD0D4DA;
  }
  int left = 0;
  for (const auto& img : images) {
    for (std::uint32_t y = 0; y < img.height; ++y) {
      for (std::uint32_t x = 0; x < img.width; ++x) {
        const std::uint8_t* p = img.pixels.data() + (std::size_t(y) * img.width + x) * 4;
        auto& d = reinterpret_cast<std::uint32_t*>(data + int(y) * stride)[left + int(x)];
        const std::uint32_t back = 255u - p[3];
        // Source-over for premultiplied colours: the source is added unscaled and only the
        // backdrop is weakened. Red 100 at alpha 128 over 208 gives 100 + 208 * 127 / 255 = 203.
        const auto mix = [&](std::uint32_t c, int shift) { return std::min(255u, c + ((d >> shift) & 0xFF) * back / 255); };
        d = 0xFF000000u | (mix(p[0], 16) << 16) | (mix(p[1], 8) << 8) | mix(p[2], 0);
      }
    }
    left += int(img.width) + 8;
  }
  // Cairo has to be told that the pixels were written directly, or it may go on using cached
  // contents.
  cairo_surface_mark_dirty(sheet);
  const std::string path = ::testing::TempDir() + "wing-states.png";
  ASSERT_EQ(cairo_surface_write_to_png(sheet, path.c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(sheet);
  // On failure cairo returns an error surface, whose width and height read as 0, so the size
  // checks below also catch an unreadable file.
  cairo_surface_t* back = cairo_image_surface_create_from_png(path.c_str());
  EXPECT_EQ(cairo_image_surface_get_width(back), width);
  EXPECT_EQ(cairo_image_surface_get_height(back), height);
  cairo_surface_destroy(back);
  // Prints the path because the temporary directory depends on the machine and the picture is
  // meant to be opened by hand.
  std::printf("wing states: %s\n", path.c_str());
}

}  // namespace
}  // namespace qz_stream::wing
