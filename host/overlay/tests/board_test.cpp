// The host user's own board against a recording overlay: drawing with each tool from pointer
// events, the limits, erasing, undo and clear, and the reset on every change of target.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

#include "host/overlay/board.hpp"

namespace {

using namespace qz_stream::host_whiteboard_linux;
using qz_stream::linux_host_wing::Bounds;
using qz_stream::linux_host_wing::ParticipantKey;
using qz_stream::whiteboard_x11::BoardImage;
using qz_stream::whiteboard_x11::PixelLayout;

// What the fake overlay records and replays. The board owns the surface through a unique_ptr, so
// the test keeps this record by shared_ptr to look at it from outside. Each inner vector of events
// is handed out whole by one read_events() call.
struct Seen {
  int shows = 0, hides = 0;
  bool shown = false, input = false;
  std::deque<std::vector<SurfaceEvent>> events;
};

class FakeSurface final : public BoardSurface {
 public:
  explicit FakeSurface(std::shared_ptr<Seen> s) : s_(std::move(s)) {}
  const PixelLayout& layout() const override { return layout_; }
  // Refuses negative origins and sides over 1000 pixels. The 2000 pixel wide target at the end of
  // the target-change test relies on this to make the board detach.
  bool supports(const Bounds& b) override { return b.x >= 0 && b.y >= 0 && b.width <= 1000 && b.height <= 1000; }
  void show(const Bounds&, BoardImage) override {
    ++s_->shows;
    s_->shown = true;
  }
  void hide() override {
    ++s_->hides;
    s_->shown = false;
  }
  bool shown() const override { return s_->shown; }
  void set_drawing_input(bool on) override { s_->input = on && s_->shown; }
  // Ignores the requested maximum and returns one queued batch per call, then an empty vector once
  // the queue has run out.
  std::vector<SurfaceEvent> read_events(std::size_t) override {
    if (s_->events.empty()) return {};
    auto e = std::move(s_->events.front());
    s_->events.pop_front();
    return e;
  }
  void upload_all() override {}

 private:
  std::shared_ptr<Seen> s_;
  PixelLayout layout_;
};

SurfaceEvent press(int x, int y) { return {SurfaceEvent::Press, 1, std::int16_t(x), std::int16_t(y)}; }
SurfaceEvent move(int x, int y) { return {SurfaceEvent::Motion, 0, std::int16_t(x), std::int16_t(y)}; }
// A release carries position 0,0, so a stroke must end at its last motion; using the release
// position would pull the stroke to the corner.
SurfaceEvent release() { return {SurfaceEvent::Release, 1, 0, 0}; }

class Board : public ::testing::Test {
 protected:
  // Editing is switched on after sync(), because a sync to a new target resets the board. The tool
  // is left for each test to choose.
  void SetUp() override {
    board.sync(session);
    ASSERT_TRUE(board.attached());
    board.editing = true;
  }
  // Queues the events as a single batch and pumps once, so the whole gesture has been handled when
  // this returns.
  void gesture(std::vector<SurfaceEvent> events) {
    seen->events.push_back(std::move(events));
    board.pump();
  }
  // Must stay declared before board, whose initializer hands this record to the surface.
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  HostBoard board{std::make_unique<FakeSurface>(seen), false};
  // The base target: one participant, generation 3 and an area of 800 by 400 pixels, which the
  // expected fractions below are worked out from.
  qz_stream::linux_host_wing::Snapshot session{std::vector<ParticipantKey>{{7, 3, 1}}, 3, {0, 0, 800, 400}};
};

TEST_F(Board, PenDragDrawsOneStrokeAndNearPointsAreNotKept) {
  board.tool = 1;
  // The first move repeats the press position and is dropped, so four positions give three points.
  // Points are kept as fractions of the area: the last is 240/800 = 0.3 and 120/400 = 0.3.
  gesture({press(80, 40), move(80, 40), move(160, 80), move(240, 120), release()});
  ASSERT_EQ(board.strokes().size(), 1u);
  EXPECT_EQ(board.strokes()[0].points.size(), 3u);
  EXPECT_FLOAT_EQ(board.strokes()[0].points[2][0], 0.3f);
  EXPECT_FLOAT_EQ(board.strokes()[0].points[2][1], 0.3f);
  EXPECT_FLOAT_EQ(board.strokes()[0].width, 3);
  EXPECT_EQ(board.point_count(), 3u);
  EXPECT_TRUE(seen->shown);
  EXPECT_FALSE(board.drawing);
  gesture({move(400, 200)});  // after release nothing is drawn
  EXPECT_EQ(board.strokes()[0].points.size(), 3u);
}

TEST_F(Board, ShapesAndColours) {
  board.tool = 5;
  board.fill = true;
  board.opacity_index = 1;
  gesture({press(100, 100), move(300, 200), release()});
  ASSERT_EQ(board.strokes().size(), 1u);
  // Read only before the next gesture, since adding a stroke may move the stored ones.
  const auto& ellipse = board.strokes()[0];
  EXPECT_EQ(ellipse.points.size(), 65u);
  // Asserted rather than expected, because the next check dereferences the optional fill.
  ASSERT_TRUE(ellipse.style && ellipse.style->fill);
  EXPECT_EQ(*ellipse.style->fill, ellipse.color) << "filled with its own colour, opacity included";
  EXPECT_FLOAT_EQ(ellipse.color[3], 0.5f);

  board.tool = 4;
  board.fill = false;
  gesture({press(10, 10), release()});  // no motion: a single point, a dot
  EXPECT_EQ(board.strokes()[1].points.size(), 1u);

  board.tool = 2;
  board.opacity_index = 3;
  gesture({press(10, 10), move(50, 50), release()});
  EXPECT_NEAR(board.strokes()[2].color[3], 0.35f, 1e-6);
  ASSERT_TRUE(board.strokes()[2].style);
  EXPECT_TRUE(board.strokes()[2].style->flat);
}

// Each gesture has exactly one thing wrong: x 900 lies beyond the 800 pixel width, tool 0 draws
// nothing, and editing is off. The single check at the end covers all three.
TEST_F(Board, EventsOutsideTheAreaOrWithoutEditingChangeNothing) {
  board.tool = 1;
  gesture({press(900, 10), release()});
  board.tool = 0;
  gesture({press(10, 10), release()});
  board.tool = 1;
  board.editing = false;
  gesture({press(10, 10), release()});
  EXPECT_TRUE(board.strokes().empty());
}

TEST_F(Board, TheTwoHundredFiftySeventhStrokeIsRefused) {
  board.tool = 1;
  std::vector<SurfaceEvent> taps;
  for (int i = 0; i < 257; ++i) {
    // Below 800 taps i / 800 stays 0, so the taps run along the top row at x = 0 to 256 and no two
    // share a point.
    taps.push_back(press(i % 800, i / 800));
    taps.push_back(release());
    // Two events per tap make batches of 100, 100 and 57 taps. The clear() puts the moved-from
    // vector back into a known empty state before it is filled again.
    if (taps.size() == 200) {
      gesture(std::move(taps));
      taps.clear();
    }
  }
  gesture(std::move(taps));
  EXPECT_EQ(board.strokes().size(), 256u);
}

TEST_F(Board, EraseUndoAndClear) {
  board.tool = 1;
  // Three separate horizontal strokes from x 100 to 300, which the eraser later crosses at x 200,
  // one per pointer position.
  for (int y : {50, 100, 150}) gesture({press(100, y), move(300, y), release()});
  board.text_draft = "note";
  board.tool = 6;
  gesture({press(120, 100), release()});
  ASSERT_EQ(board.strokes().size(), 3u);
  ASSERT_EQ(board.texts().size(), 1u);

  board.tool = 3;
  // One gesture over all three strokes: the stroke goes before the text under the pointer.
  gesture({press(200, 50), move(200, 100), move(200, 150), release()});
  EXPECT_TRUE(board.strokes().empty());
  EXPECT_EQ(board.texts().size(), 1u);
  board.undo();
  EXPECT_EQ(board.strokes().size(), 3u) << "one gesture is one undo step";

  board.clear();
  EXPECT_TRUE(board.strokes().empty());
  EXPECT_TRUE(board.texts().empty());
  EXPECT_EQ(board.point_count(), 0u);
  // Clearing is itself one undo step and brings back strokes and texts together.
  board.undo();
  EXPECT_EQ(board.strokes().size(), 3u);
  EXPECT_EQ(board.texts().size(), 1u);
}

// 33 taps make 33 steps, but only 32 are kept. The oldest step is dropped, so the first stroke can
// no longer be undone and 33 - 32 = 1 remains.
TEST_F(Board, OnlyTheNewestThirtyTwoStepsCanBeUndone) {
  board.tool = 1;
  for (int i = 0; i < 33; ++i) gesture({press(10 + i, 10), release()});
  int undone = 0;
  while (board.can_undo()) {
    board.undo();
    ++undone;
  }
  EXPECT_EQ(undone, 32);
  EXPECT_EQ(board.strokes().size(), 1u);
}

TEST_F(Board, TextsNeedADraftAndDraftsAreChecked) {
  board.tool = 7;
  gesture({press(10, 10), release()});
  // A draft of spaces alone places nothing, just like no draft at all.
  board.set_text_draft("   ");
  gesture({press(10, 10), release()});
  EXPECT_TRUE(board.texts().empty());
  board.set_text_draft("탭\t과 줄\n바꿈");
  gesture({press(10, 10), release(), press(20, 20), release()});
  ASSERT_EQ(board.texts().size(), 2u) << "the same draft can be placed again";
  EXPECT_TRUE(board.texts()[0].bubble);
  // One byte over the 1024 limit, a control character, and a byte that is not UTF-8. Each is
  // refused and leaves the previous draft in place, although that one holds a tab and a line feed,
  // which are allowed.
  for (const std::string& bad : {std::string(1025, 'a'), std::string("a\x01"), std::string("\xff")}) {
    board.set_text_draft(bad);
    EXPECT_EQ(board.text_draft, "탭\t과 줄\n바꿈");
  }
}

TEST_F(Board, EveryChangeOfTargetStartsFromAnEmptyBoard) {
  board.tool = 1;
  gesture({press(10, 10), release()});
  const auto before = board.generation;
  // Each target differs from the base session in a single field, so each field alone must be
  // enough to reset the board.
  struct Case {
    const char* name;
    qz_stream::linux_host_wing::Snapshot next;
  } cases[] = {
      {"other bounds", {session.participants, 3, {0, 0, 640, 400}}},
      {"other generation", {session.participants, 4, {0, 0, 800, 400}}},
      {"other participants", {std::vector<ParticipantKey>{{7, 3, 2}}, 3, {0, 0, 800, 400}}},
  };
  for (const auto& c : cases) {
    // Returns to the base target first. The previous case's reset put the tool back to 0, so tool
    // and editing are set again before drawing.
    board.sync(session);
    board.tool = 1;
    board.editing = true;
    gesture({press(10, 10), release()});
    ASSERT_FALSE(board.strokes().empty()) << c.name;
    board.sync(c.next);
    EXPECT_TRUE(board.strokes().empty()) << c.name;
    EXPECT_EQ(board.tool, 0u) << c.name;
  }
  EXPECT_GT(board.generation, before);
  board.sync(qz_stream::linux_host_wing::Snapshot{std::nullopt, 3, {0, 0, 2000, 400}});  // refused by the surface
  EXPECT_FALSE(board.attached());
  EXPECT_FALSE(seen->shown);
}

// Same area as the fixture, which does attach; only the second constructor argument differs, and
// it alone must keep the board detached.
TEST(BoardUnderRoot, NeverAttaches) {
  HostBoard board{std::make_unique<FakeSurface>(std::make_shared<Seen>()), true};
  board.sync(qz_stream::linux_host_wing::Snapshot{std::nullopt, 3, {0, 0, 800, 400}});
  EXPECT_FALSE(board.attached());
}

}  // namespace
