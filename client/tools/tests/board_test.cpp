// The whiteboard's drawing, erasing, texts, limits and undo, on a tools object bound to no
// session (what goes out to a host is tested against a scripted host in tests/).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "client/tools/board.hpp"
#include "client/tools/tests/host_snapshot.hpp"
#include "client/tools/tools.hpp"

namespace {

namespace lt = qz_client::linux::linux_session_tools;
namespace st = qz_stream::session_tools;
using lt::BoardPhase;
using lt::BoardTool;

class Board : public ::testing::Test {
 protected:
  void SetUp() override {
    host({"whiteboard_v2", "whiteboard_style_v1"});
    tools.drawing_active = true;
  }
  void host(std::vector<std::string> caps) { lt::testing::apply_host(tools, std::move(caps)); }
  void tap(BoardTool tool, st::Point p) {
    tools.choose_tool(tool);
    tools.board_point(p, BoardPhase::press);
    tools.board_point(p, BoardPhase::release);
  }
  void drag(BoardTool tool, st::Point a, st::Point b) {
    tools.choose_tool(tool);
    tools.board_point(a, BoardPhase::press);
    tools.board_point(b, BoardPhase::move);
    tools.board_point(b, BoardPhase::release);
  }
  // Freehand strokes holding `n` points in all, up to 900 a stroke.
  void fill_points(std::size_t n) {
    tools.choose_tool(BoardTool::pen);
    for (std::size_t row = 0; n > 0; ++row) {
      const std::size_t here = std::min<std::size_t>(n, 900);
      const float y = 0.05f + 0.01f * static_cast<float>(row);
      tools.board_point({0.0f, y}, BoardPhase::press);
      for (std::size_t i = 1; i < here; ++i) tools.board_point({0.0011f * static_cast<float>(i), y}, BoardPhase::move);
      tools.board_point({0.0f, 0.0f}, BoardPhase::release);
      n -= here;
    }
  }
  const lt::Board& board() const { return tools.board(); }

  qz_base::ManualClock clock;
  lt::Tools tools{clock, [](const std::string&) {}};
};

TEST_F(Board, PressesOutsideTheBoardOrNotFiniteAreIgnored) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    st::Point p;
    bool accepted;
  };
  for (const Case& c : {Case{{1.0f, 1.0f}, true}, Case{{1.0001f, 0.5f}, false}, Case{{-0.1f, 0.5f}, false},
                        Case{{nan, 0.5f}, false}, Case{{0.5f, std::numeric_limits<float>::infinity()}, false},
                        Case{{-0.0f, 0.0f}, true}}) {
    const auto before = board().strokes.size();
    tap(BoardTool::pen, c.p);
    EXPECT_EQ(board().strokes.size(), before + (c.accepted ? 1 : 0)) << c.p[0] << "," << c.p[1];
  }
  EXPECT_FALSE(std::signbit(board().strokes.back().points[0][0])) << "-0 travels as 0";
}

TEST_F(Board, NothingIsDrawnWhileTheBoardIsNotActive) {
  tools.drawing_active = false;
  tap(BoardTool::pen, {0.5f, 0.5f});
  tools.drawing_active = true;
  tools.dialog_open = true;
  tap(BoardTool::pen, {0.5f, 0.5f});
  tools.dialog_open = false;
  tap(BoardTool::cursor, {0.5f, 0.5f});
  EXPECT_TRUE(board().strokes.empty());
  host({});
  tap(BoardTool::pen, {0.5f, 0.5f});
  EXPECT_TRUE(board().strokes.empty()) << "a host without the whiteboard";
}

TEST_F(Board, PointAndStrokeLimits) {
  fill_points(4091);
  ASSERT_EQ(board().points(), 4091u);
  tools.choose_tool(BoardTool::ellipse);
  tools.board_point({0.5f, 0.5f}, BoardPhase::press);
  EXPECT_EQ(tools.notice(), lt::kBoardLimit) << "4091 + 65 > 4096";
  tools.board_point({0.5f, 0.5f}, BoardPhase::release);
  const auto strokes = board().strokes.size();
  drag(BoardTool::rectangle, {0.2f, 0.2f}, {0.4f, 0.6f});
  EXPECT_EQ(board().strokes.size(), strokes + 1) << "4091 + 5 = 4096 fits";
  EXPECT_EQ(board().points(), 4096u);

  tools.clear_all();
  for (int i = 0; i < 255; ++i) tap(BoardTool::pen, {0.001f * static_cast<float>(i), 0.5f});
  tap(BoardTool::pen, {0.9f, 0.9f});
  EXPECT_EQ(board().strokes.size(), 256u) << "the 256th stroke is accepted";
  tap(BoardTool::pen, {0.95f, 0.95f});
  EXPECT_EQ(board().strokes.size(), 256u) << "the 257th is not";
  EXPECT_EQ(tools.notice(), lt::kBoardLimit);
}

TEST_F(Board, FreehandSkipsPointsCloserThanAThousandth) {
  tools.choose_tool(BoardTool::pen);
  tools.board_point({0.5f, 0.5f}, BoardPhase::press);
  tools.board_point({0.5005f, 0.5f}, BoardPhase::move);
  EXPECT_EQ(board().strokes.back().points.size(), 1u);
  tools.board_point({0.502f, 0.5f}, BoardPhase::move);
  EXPECT_EQ(board().strokes.back().points.size(), 2u);
  tools.board_point({0.0f, 0.0f}, BoardPhase::release);
  tools.board_point({0.6f, 0.5f}, BoardPhase::move);
  EXPECT_EQ(board().strokes.back().points.size(), 2u) << "moves after the release change nothing";
}

TEST_F(Board, ShapesTheirOutlinesAndStyles) {
  drag(BoardTool::rectangle, {0.2f, 0.2f}, {0.4f, 0.6f});
  EXPECT_EQ(board().strokes.back().points,
            (std::vector<st::Point>{{0.2f, 0.2f}, {0.4f, 0.2f}, {0.4f, 0.6f}, {0.2f, 0.6f}, {0.2f, 0.2f}}));
  EXPECT_FALSE(board().strokes.back().style) << "outline only";

  tap(BoardTool::rectangle, {0.3f, 0.3f});
  EXPECT_EQ(board().strokes.back().points.size(), 1u) << "pressed and released without a move";
  EXPECT_FALSE(board().strokes.back().style);

  tools.choose_fill(true);
  drag(BoardTool::ellipse, {0.8f, 0.8f}, {1.0f, 1.0f});
  const auto& ellipse = board().strokes.back();
  ASSERT_EQ(ellipse.points.size(), 65u);
  EXPECT_EQ(ellipse.points.front(), ellipse.points.back());
  for (const auto& p : ellipse.points) {
    EXPECT_TRUE(p[0] >= 0 && p[0] <= 1 && p[1] >= 0 && p[1] <= 1) << p[0] << "," << p[1];
  }
  ASSERT_TRUE(ellipse.style);
  EXPECT_EQ(ellipse.style->fill, ellipse.color);
  EXPECT_FALSE(ellipse.style->flat);

  tools.choose_opacity(0.5f);
  tap(BoardTool::highlighter, {0.1f, 0.1f});
  const auto& marker = board().strokes.back();
  EXPECT_FLOAT_EQ(marker.color[3], 0.5f * 0.35f);
  EXPECT_EQ(marker.width, 18.0f);
  ASSERT_TRUE(marker.style);
  EXPECT_TRUE(marker.style->flat);
  EXPECT_FALSE(marker.style->fill);
}

TEST_F(Board, StylesOnlyForAHostThatTakesThem) {
  host({"whiteboard"});
  tools.choose_fill(true);
  EXPECT_FALSE(board().fill);
  tap(BoardTool::highlighter, {0.1f, 0.1f});
  EXPECT_FALSE(board().strokes.back().style);
  tools.choose_tool(BoardTool::text);
  EXPECT_EQ(board().tool, BoardTool::highlighter) << "no texts without whiteboard_v2";
}

TEST_F(Board, EraserRemovesWhatItTouchesWithOneCheckpointAGesture) {
  tools.choose_fill(true);
  drag(BoardTool::rectangle, {0.1f, 0.1f}, {0.5f, 0.5f});  // filled
  tools.choose_fill(false);
  drag(BoardTool::rectangle, {0.6f, 0.1f}, {0.9f, 0.5f});  // outline only
  tools.choose_width(3.0f);
  tap(BoardTool::eraser, {0.3f, 0.3f});  // the filled one's interior
  tap(BoardTool::eraser, {0.75f, 0.3f});  // the outline's interior, far from its edges
  ASSERT_EQ(board().strokes.size(), 1u);
  EXPECT_EQ(board().strokes[0].points[0], (st::Point{0.6f, 0.1f}));

  tools.clear_all();
  for (float x : {0.2f, 0.4f, 0.6f}) drag(BoardTool::pen, {x, 0.2f}, {x, 0.8f});
  const auto checkpoints = board().checkpoints.size();
  tools.choose_tool(BoardTool::eraser);
  tools.board_point({0.1f, 0.5f}, BoardPhase::press);
  tools.board_point({0.3f, 0.5f}, BoardPhase::move);
  tools.board_point({0.7f, 0.5f}, BoardPhase::move);
  tools.board_point({0.7f, 0.5f}, BoardPhase::release);
  EXPECT_TRUE(board().strokes.empty());
  EXPECT_EQ(board().checkpoints.size(), checkpoints + 1);
  tools.undo();
  EXPECT_EQ(board().strokes.size(), 3u) << "one undo brings all three back";

  const auto before = board().checkpoints.size();
  tap(BoardTool::eraser, {0.95f, 0.05f});
  EXPECT_EQ(board().checkpoints.size(), before) << "erasing nothing takes no checkpoint";
}

TEST_F(Board, EraserReachesTextsByTheirBox) {
  tools.text_entry() = "hello";
  tap(BoardTool::text, {0.5f, 0.5f});
  ASSERT_EQ(board().texts.size(), 1u);
  // 1920 x 1080: the text starts at (960, 540); five characters of size 20 are 60 px wide, the
  // box with its margin reaches x = 960 + 60 + 5 + 10 and y = 540 + 25 + 5 + 10.
  tap(BoardTool::eraser, {1040.0f / 1920.0f, 0.5f});
  EXPECT_EQ(board().texts.size(), 1u) << "just right of the box";
  tap(BoardTool::eraser, {1030.0f / 1920.0f, 575.0f / 1080.0f});
  EXPECT_TRUE(board().texts.empty());
}

TEST_F(Board, TextsAreTrimmedAndChecked) {
  struct Case {
    std::string entry;
    bool accepted;
  };
  for (const Case& c : {Case{"  two words \n", true}, Case{"tab\there\nline", true}, Case{"bell\a", false},
                        Case{"next\xC2\x85line", false}, Case{std::string(1025, 'x'), false}, Case{"   ", false},
                        Case{"bad\xFF", false}, Case{"\xED\x95\x9C\xEA\xB8\x80", true}}) {
    tools.clear_all();
    tools.text_entry() = c.entry;
    tap(BoardTool::text, {0.5f, 0.5f});
    EXPECT_EQ(board().texts.size(), c.accepted ? 1u : 0u) << c.entry;
    if (!c.accepted) {
      EXPECT_EQ(tools.notice(), lt::kTextRefused);
    }
  }
  tools.clear_all();
  tools.text_entry() = "  two words \n";
  tap(BoardTool::bubble, {0.5f, 0.5f});
  EXPECT_EQ(board().texts[0].text, "two words");
  EXPECT_TRUE(board().texts[0].bubble);
  EXPECT_EQ(board().text_entry, "  two words \n") << "placing keeps the entry";

  for (int i = 1; i < 32; ++i) tap(BoardTool::text, {0.01f * static_cast<float>(i), 0.5f});
  EXPECT_EQ(board().texts.size(), 32u);
  tap(BoardTool::text, {0.9f, 0.9f});
  EXPECT_EQ(board().texts.size(), 32u) << "the 33rd text";
}

TEST_F(Board, UndoKeepsThe32NewestSteps) {
  for (int i = 0; i < 33; ++i) tap(BoardTool::pen, {0.01f * static_cast<float>(i), 0.5f});
  EXPECT_EQ(board().checkpoints.size(), 32u);
  int undos = 0;
  while (!board().checkpoints.empty()) {
    tools.undo();
    ++undos;
  }
  EXPECT_EQ(undos, 32);
  EXPECT_EQ(board().strokes.size(), 1u) << "the first stroke's step was dropped";
  tools.clear_all();
  EXPECT_TRUE(board().strokes.empty());
  tools.undo();
  EXPECT_EQ(board().strokes.size(), 1u) << "clear all can be undone";
}

TEST_F(Board, WidthGoesToTheCurrentTool) {
  struct Case {
    BoardTool tool;
    float lt::Board::*field;
  };
  for (const Case& c : {Case{BoardTool::cursor, &lt::Board::pen_width}, Case{BoardTool::pen, &lt::Board::pen_width},
                        Case{BoardTool::highlighter, &lt::Board::highlighter_width},
                        Case{BoardTool::eraser, &lt::Board::eraser_size},
                        Case{BoardTool::rectangle, &lt::Board::shape_width},
                        Case{BoardTool::ellipse, &lt::Board::shape_width}}) {
    tools.choose_tool(c.tool);
    tools.choose_width(7.0f);
    EXPECT_EQ(board().*c.field, 7.0f) << static_cast<int>(c.tool);
    tools.choose_width(2.0f);
  }
}

TEST(BoardGeometry, SegmentDistances) {
  struct Case {
    std::array<double, 8> s;
    double expected;
  };
  for (const Case& c : {Case{{0, 0, 2, 2, 0, 2, 2, 0}, 0.0},    // crossing
                        Case{{0, 0, 2, 0, 0, 1, 2, 1}, 1.0},    // parallel
                        Case{{0, 0, 1, 0, 3, 0, 4, 0}, 4.0},    // on one line, apart
                        Case{{0, 0, 0, 0, 3, 4, 3, 4}, 25.0},   // two points
                        Case{{0, 0, 1, 0, 2, -1, 2, 1}, 1.0}}) {  // T without touching
    EXPECT_DOUBLE_EQ(lt::segment_distance_sq(c.s[0], c.s[1], c.s[2], c.s[3], c.s[4], c.s[5], c.s[6], c.s[7]), c.expected);
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_DOUBLE_EQ(lt::segment_distance_sq(0, 0, 1, 0, 0, 2, nan, 2), 4.0) << "a NaN candidate loses";
}

}  // namespace
