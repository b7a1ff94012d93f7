// The host feedback reader's decisions: the bounded shape cache, known shapes, and forwarding
// only what belongs to the current generation and capture epoch.
#include <gtest/gtest.h>

#include "client/session/input_stream.hpp"

namespace {

namespace cursor = qz_proto::cursor;
using namespace qz_client::linux;

cursor::Shape shape(std::uint64_t id, std::size_t bytes) {
  cursor::Shape s;
  s.id = id;
  s.width = 1;
  s.height = 1;
  s.pixels.assign(bytes, 0);
  return s;
}

TEST(ShapeCache, BoundedByCountAndBytesLeastRecentlyUsedFirst) {
  ShapeCache c;
  for (std::uint64_t id = 1; id <= 65; ++id) c.put(shape(id, 4));
  EXPECT_EQ(c.size(), ShapeCache::kMaxShapes);
  EXPECT_FALSE(c.get(1)) << "the oldest went";
  EXPECT_TRUE(c.get(2));  // now the most recently used
  c.put(shape(100, 4));
  EXPECT_TRUE(c.get(2));
  EXPECT_FALSE(c.get(3));
  // Bytes: 16 MiB at most, however few the shapes.
  ShapeCache big;
  for (std::uint64_t id = 1; id <= 5; ++id) big.put(shape(id, 4u << 20));
  EXPECT_LE(big.bytes(), ShapeCache::kMaxBytes);
  EXPECT_EQ(big.size(), 4u);
  EXPECT_FALSE(big.get(1));
}

TEST(Feedback, OnlyTheCurrentGenerationAndEpochReachTheWindow) {
  auto cell = std::make_shared<CaptureEpochCell>();
  FeedbackContext ctx{true, cell, 3, {}, std::make_shared<CursorSink>()};
  ShapeCache cache;
  {
    std::lock_guard lock(cell->mutex);
    cell->record.generation = 3;
    cell->record.mode = CaptureMode::Epoch;
    cell->record.epoch = 5;
    cell->record.frame_floor = 10;
  }
  // A reference before the shape is ignored; after it, the shape comes out.
  apply_feedback(ctx, cache, 5, cursor::KnownShape{7});
  EXPECT_FALSE(ctx.cursor->take());
  apply_feedback(ctx, cache, 5, shape(7, 4));
  ASSERT_TRUE(ctx.cursor->take());
  apply_feedback(ctx, cache, 5, cursor::KnownShape{7});
  auto item = ctx.cursor->take();
  ASSERT_TRUE(item);
  EXPECT_EQ(std::get<cursor::Shape>(item->update).id, 7u);
  // Another epoch, or another generation: dropped.
  apply_feedback(ctx, cache, 4, cursor::Hidden{});
  EXPECT_FALSE(ctx.cursor->take());
  {
    std::lock_guard lock(cell->mutex);
    cell->record.generation = 4;
  }
  apply_feedback(ctx, cache, 5, cursor::Hidden{});
  EXPECT_FALSE(ctx.cursor->take());
}

}  // namespace
