// The input stream writer over an in-memory stream: the tag and frames on the wire, the epoch
// writer's discarded batches, and the ends (mode mismatch, a stalled stream on the manual clock,
// a stopped stream, a suspended session).
#include <gtest/gtest.h>

#include "base/bounded_wait.hpp"
#include "base/runtime.hpp"
#include "client/input/writer.hpp"
#include "net/quic/error.hpp"

namespace {

namespace id = qz_stream::input_dispatch;
namespace in = qz_proto::input;
using Bytes = std::vector<std::uint8_t>;

// Takes bytes up to a flow limit, then waits (cancellably) for ever; or refuses with a peer's
// stop code.
struct MemoryStream {
  Bytes written;
  std::size_t flow_limit = SIZE_MAX;
  std::optional<std::uint64_t> stop_code;
  qz_base::ManualClock stall_clock;

  boost::asio::awaitable<void> write_all(std::span<const std::uint8_t> b) {
    if (stop_code) throw qz_net::quic::StreamError::stopped(*stop_code);
    const std::size_t room = flow_limit - std::min(flow_limit, written.size());
    written.insert(written.end(), b.begin(), b.begin() + static_cast<long>(std::min(room, b.size())));
    if (b.size() > room) co_await qz_base::sleep_for(stall_clock, std::chrono::hours(1000));
  }
};

qz_base::Runtime runtime() { return qz_base::Runtime::multi_thread({.name = "qz-test", .workers = 2}); }

boost::asio::awaitable<std::string> plain(const id::InputSession& s, MemoryStream& m, qz_base::Clock& c) {
  co_return (co_await id::write_session_inner(s, m, c)).what();
}
boost::asio::awaitable<std::string> epochs(const id::InputSession& s, MemoryStream& m, qz_base::Clock& c) {
  co_return (co_await id::write_epoch_session_inner(s, m, c)).what();
}

TEST(InputWriter, PlainFramesAreALengthAndOneBatchAfterTheTag) {
  auto rt = runtime();
  qz_base::ManualClock clock;
  id::InputDispatcher d;
  auto s = d.begin_session(1);
  d.activate(1);
  for (auto [u, p] : {std::pair{4, true}, {4, false}, {5, true}}) d.send(in::Key{std::uint16_t(u), p, 0});
  MemoryStream m;
  auto h = rt.spawn("writer", plain(s, m, clock));
  // The writer drains the queue, then waits for more; a suspension ends it at once.
  qz_base::poll_bounded("the queue to drain", [&] { return d.queued() == 0; },
                        [&] { return fmt::format("{} queued", d.queued()); });
  s.suspend();
  EXPECT_EQ(rt.block_on(h.join()), "input session suspended");
  ASSERT_GE(m.written.size(), 3u);
  EXPECT_EQ(m.written[0], 0x02);
  EXPECT_EQ(m.written[1], 0x00);
  EXPECT_EQ(m.written[2], 0x2B);
  ASSERT_EQ(m.written.size(), 1u + 2 + 43);
  auto keys = in::decode_batch(std::span(m.written).subspan(3));
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), 3u);
}

TEST(InputWriter, TheWrongModeWritesNothingAndAStalledStreamTimesOut) {
  auto rt = runtime();
  qz_base::ManualClock clock;
  {
    id::InputDispatcher d;
    auto s = d.begin_session(1);
    d.fence_capture_epoch(1, 3);
    MemoryStream m;
    EXPECT_EQ(rt.block_on(rt.spawn("writer", plain(s, m, clock)).join()), "input writer mode does not match session");
    EXPECT_TRUE(m.written.empty());
    auto s2 = d.begin_session(2);
    EXPECT_EQ(rt.block_on(rt.spawn("writer", epochs(s2, m, clock)).join()), "input writer mode does not match session");
    EXPECT_TRUE(m.written.empty());
  }
  {
    id::InputDispatcher d;
    auto s = d.begin_session(1);
    d.activate(1);
    d.send(in::Key{4, true, 0});
    MemoryStream m;
    m.flow_limit = 3;
    auto h = rt.spawn("writer", plain(s, m, clock));
    m.stall_clock.wait_for_sleepers(1);
    clock.wait_for_sleepers(1);
    clock.advance(id::kWriteLimit);
    EXPECT_EQ(rt.block_on(h.join()), "input stream write timed out");
  }
  {
    id::InputDispatcher d;
    auto s = d.begin_session(1);
    d.activate(1);
    d.send(in::Key{4, true, 0});
    MemoryStream m;
    m.flow_limit = 3;
    auto h = rt.spawn("writer", plain(s, m, clock));
    m.stall_clock.wait_for_sleepers(1);
    d.suspend(1);
    EXPECT_EQ(rt.block_on(h.join()), "input session suspended");
  }
  {
    id::InputDispatcher d;
    auto s = d.begin_session(1);
    MemoryStream m;
    m.stop_code = 7;
    EXPECT_EQ(rt.block_on(rt.spawn("writer", plain(s, m, clock)).join()), "host stopped the input stream with code 7");
  }
}

TEST(InputWriter, EpochRecordsCarryTheirEpochAndLastSequence) {
  auto rt = runtime();
  qz_base::ManualClock clock;
  id::InputDispatcher d;
  auto s = d.begin_session(1);
  d.fence_capture_epoch(1, 7);
  d.activate_capture_epoch(1, 7);
  d.send(in::Key{4, true, 0});
  d.send(in::Key{4, false, 0});
  MemoryStream m;
  auto h = rt.spawn("writer", epochs(s, m, clock));
  qz_base::poll_bounded("the queue to drain", [&] { return d.queued() == 0; },
                        [&] { return fmt::format("{} queued", d.queued()); });
  s.suspend();
  EXPECT_EQ(rt.block_on(h.join()), "input session suspended");
  ASSERT_GT(m.written.size(), 3u);
  EXPECT_EQ(m.written[0], 0x06);
  const std::size_t len = std::size_t{m.written[1]} << 8 | m.written[2];
  ASSERT_EQ(m.written.size(), 3 + len);
  auto rec = qz_proto::desktop_epoch::EpochInputBatch::decode(std::span(m.written).subspan(3));
  ASSERT_TRUE(std::holds_alternative<qz_proto::desktop_epoch::EpochInputBatch>(rec));
  const auto& b = std::get<qz_proto::desktop_epoch::EpochInputBatch>(rec);
  EXPECT_EQ(b.epoch, 7u);
  EXPECT_EQ(b.last_sequence, 2u);
}

}  // namespace
