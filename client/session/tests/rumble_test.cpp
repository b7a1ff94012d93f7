// The host's rumble records on the input stream reach the gamepad reader's queue, and only when
// the viewer plays rumble.
#include <gtest/gtest.h>

#include "client/session/input_stream.hpp"

namespace qz_client::linux {
namespace {

namespace gi = qz_stream::gamepad_in;

TEST(RumbleFeedback, RumbleRecordsGoToTheReaderWhenTheViewerPlaysRumble) {
  auto [tx, rx] = qz_base::bounded_channel<gi::RumbleCommand>(gi::kRumbleQueue);
  FeedbackContext ctx;
  ctx.rumble = std::make_shared<gi::RumbleHandle>(tx);
  ShapeCache cache;
  apply_feedback(ctx, cache, 0, qz_proto::cursor::Kind5{2, 200, 100, 1500});
  apply_feedback(ctx, cache, 0, qz_proto::cursor::Kind5{1, 1, 1, 2001});  // longer than a pad plays
  auto got = rx.try_recv();
  ASSERT_EQ(got.status, qz_base::RecvStatus::Value);
  EXPECT_EQ(got.value->slot, 2);
  EXPECT_EQ(got.value->strong, 200);
  EXPECT_EQ(got.value->weak, 100);
  EXPECT_EQ(got.value->duration_ms, 1500);
  EXPECT_EQ(rx.try_recv().status, qz_base::RecvStatus::Empty);

  FeedbackContext silent;  // without --gamepad-rumble there is no handle
  apply_feedback(silent, cache, 0, qz_proto::cursor::Kind5{0, 1, 1, 10});
  EXPECT_EQ(rx.try_recv().status, qz_base::RecvStatus::Empty);
}

}  // namespace
}  // namespace qz_client::linux
