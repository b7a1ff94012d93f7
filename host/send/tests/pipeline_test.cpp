// The viewer's sender pipeline against an in-memory datagram sink, on a clock that moves only
// when the sender waits, so pacing is checked exactly and instantly.
#include "host/send/pipeline.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "base/thread.hpp"
#include "proto/assembler.hpp"
#include "proto/packet.hpp"

namespace {

using namespace qz_stream::viewer_send;
using namespace std::chrono_literals;
using qz_stream::linkpolicy::Fec;

// Time stands still until the code under test waits; a wait moves it to its deadline.
class SteppingClock final : public qz_base::Clock {
 public:
  Instant now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  // Boot time and Unix time are both derived from the one stepped instant, so the three clocks
  // cannot drift apart; right after construction each reads one hour past its epoch.
  qz_base::BootInstant boot_now() const override { return qz_base::BootInstant(now().time_since_epoch()); }
  qz_base::UnixTime unix_now() const override {
    return qz_base::UnixTime(std::chrono::duration_cast<qz_base::UnixTime::duration>(now().time_since_epoch()));
  }
  // Never suspends: it moves the time and finishes at once, so a coroutine that sleeps on this
  // clock carries on without an event loop timer.
  boost::asio::awaitable<void> sleep_until(Instant deadline) override {
    block_until(deadline);
    co_return;
  }
  void block_until(Instant deadline) override {
    std::lock_guard lock(mutex_);
    // The max keeps time from running backwards when a deadline has already passed; such a wait
    // takes no time at all.
    now_ = std::max(now_, deadline);
  }

 private:
  mutable std::mutex mutex_;
  Instant now_ = Instant(std::chrono::hours(1));
};

// Records what the send loop hands over, and when on the stepped clock. Tests set `refuse`,
// `free_space` and `closed` before the loop starts and read the records after it has ended.
class MemorySink final : public MediaLink {
 public:
  explicit MemorySink(SteppingClock& clock) : clock_(clock) {}
  void send_datagram(std::span<const std::uint8_t> d) override {
    std::lock_guard lock(mutex);
    // Every attempt takes an index, a refused one too, so the indices in `refuse` count attempts
    // across all frames from 0 and are not positions in `sent`.
    std::size_t index = attempts++;
    if (refuse.count(index)) throw qz_base::Error("datagram refused");
    sent.emplace_back(d.begin(), d.end());
    // Reached only when nothing was thrown above, so `times[i]` belongs to `sent[i]`. The clock's
    // mutex is taken inside the sink's; the clock never calls the sink, so the two cannot
    // deadlock.
    times.push_back(clock_.now());
  }
  std::size_t datagram_free_space() override { return free_space; }
  Duration rtt() override { return 20ms; }
  std::optional<std::string> close_reason() override {
    std::lock_guard lock(mutex);
    return closed;
  }
  // Keeps only the frame id and ignores the shared counter, so nothing here ever reports progress
  // on a reliable frame.
  void start_reliable(FrameToSend frame, std::shared_ptr<std::atomic<std::uint64_t>>) override {
    std::lock_guard lock(mutex);
    reliable.push_back(frame.frame_id);
  }

  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> sent;
  std::vector<Instant> times;
  std::set<std::size_t> refuse;
  std::size_t attempts = 0;
  std::size_t free_space = 1 << 20;
  std::optional<std::string> closed;
  std::vector<std::uint64_t> reliable;

 private:
  // A reference, so the clock must outlive the sink; `Loop` declares its clock first for that
  // reason.
  SteppingClock& clock_;
};

Payload payload_of(std::size_t n, std::uint8_t seed = 1) {
  auto p = std::make_shared<std::vector<std::uint8_t>>(n);
  // The bytes wrap modulo 256. As 31 is odd, 256 bytes in a row are all different, and another
  // seed shifts the whole pattern, so swapped or misplaced data shows up in a comparison.
  for (std::size_t i = 0; i < n; ++i) (*p)[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return p;
}

PreparedFrame prepared(std::uint64_t id, std::size_t len, bool key = false, std::uint32_t pct = 5) {
  static const qz_proto::fec::FecEncoder enc(1024);
  FrameToSend f{payload_of(len), id, key, false, static_cast<std::uint8_t>(key ? 1 : 0)};
  // With 1024 as the shard size, 30000 bytes give 30 data shards, and 5 % of 30 is 1.5, rounded up
  // to 2 parity shards. 3000 bytes give 3 data shards and 1 parity shard.
  auto shards = enc.encode_frame_full(id, *f.payload, pct, f.flags);
  return {f, std::move(shards)};
}

struct Loop {
  SteppingClock clock;
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>(clock);
  Cells cells = Cells::make(12, std::make_shared<std::atomic<std::size_t>>(0));
  Feedback feedback;
  SendSettings settings;

  Loop() {
    settings.max_mbps = 60;
    settings.fps = 30;
    settings.clock = &clock;
    settings.bounded_frame_pacing = false;
  }

  // Runs the send loop over `frames` to its end on this thread.
  void run_frames(std::vector<PreparedFrame> frames) {
    // The queue is filled before anything reads it, so it must hold all frames at once; the extra
    // place also keeps the capacity above zero for an empty list.
    auto [tx, rx] = qz_base::bounded_channel<PreparedFrame>(frames.size() + 1);
    for (auto& f : frames) {
      // Counted here because the frames skip the offer step, which normally does it; the send loop
      // takes each one off again, and tests expect to end at 0.
      cells.in_flight->fetch_add(1);
      ASSERT_TRUE(tx.try_send(std::move(f)).sent());
    }
    // Without the close, `run` would wait on this same thread for a frame that nobody can send.
    tx.close();
    run(std::move(rx), sink, cells, [this] { return feedback.take(); }, settings);
  }
};

TEST(SendLoop, SpreadsAFrameEvenlyOverItsBudget) {
  Loop loop;
  loop.run_frames({prepared(1, 30000)});
  ASSERT_EQ(loop.sink->sent.size(), 32u);  // 30 data + 2 parity
  // 30 fps: budget 0.9 x 33.3 ms = 30 ms over 32 datagrams, above the wire time at 15 Mbit/s.
  for (std::size_t i = 1; i < 32; ++i) {
    auto gap = loop.sink->times[i] - loop.sink->times[i - 1];
    // 30 ms / 32 = 937.5 us. The wire time, 1045 bytes x 8 / 15 Mbit/s = 557 us, is shorter, so
    // the budget decides. The 2 ns of tolerance cover rounding to whole nanoseconds.
    EXPECT_NEAR(static_cast<double>(gap.count()), 937'500.0, 2.0) << i;
  }
  EXPECT_EQ(loop.cells.in_flight->load(), 0u);
  EXPECT_EQ(loop.cells.failures->load(), 0u);
}

TEST(SendLoop, KeyframesUseTheLongBudgetAndCappedRate) {
  Loop loop;
  loop.run_frames({prepared(1, 30000, true)});
  ASSERT_EQ(loop.sink->sent.size(), 32u);
  auto gap = loop.sink->times[1] - loop.sink->times[0];
  // Three intervals of 33.3 ms make 100 ms, and 100 ms / 32 = 3.125 ms, over three times the gap
  // of an ordinary frame of the same size.
  EXPECT_NEAR(static_cast<double>(gap.count()), 100e6 / 32, 2.0) << "3 frame intervals over 32 datagrams";
}

TEST(SendLoop, WireTimeWinsOverTheBudget) {
  Loop loop;
  loop.settings.fps = 1000;  // 0.9 ms for the frame: too short at the pacing rate
  loop.run_frames({prepared(1, 30000)});
  auto gap = loop.sink->times[1] - loop.sink->times[0];
  // The budget alone would give 0.9 ms / 32 = 28 us; the longer 557 us of wire time is used
  // instead.
  EXPECT_NEAR(static_cast<double>(gap.count()), 1045.0 * 8 / 15e6 * 1e9, 2.0);
}

TEST(SendLoop, RefusedDatagramIsCountedAndTheRestStillPaced) {
  Loop loop;
  // Each frame takes 32 attempts, so index 35 is the fourth datagram of frame 2 (32 to 63) and
  // index 72 the ninth of frame 3 (64 to 95).
  loop.sink->refuse = {3 + 32, 40 + 32};  // in the second frame, then in the third
  loop.run_frames({prepared(1, 30000), prepared(2, 30000), prepared(3, 30000)});
  EXPECT_EQ(loop.sink->sent.size(), 94u);
  EXPECT_EQ(loop.cells.failures->load(), 2u);
  // This 2 is a frame id, not a count: the later failure in frame 3 does not overwrite it. That
  // `failures` is also 2 is a coincidence.
  EXPECT_EQ(loop.cells.unsent->load(), 2u) << "the encoder learns of the first frame that did not leave whole";
}

TEST(SendLoop, RefusedDatagramKeepsItsGap) {
  Loop loop;
  loop.sink->refuse = {3};
  loop.run_frames({prepared(1, 30000)});
  EXPECT_EQ(loop.sink->sent.size(), 31u);
  EXPECT_EQ(loop.cells.failures->load(), 1u);
  // Attempt 3 was never recorded, so `times[3]` is the time of attempt 4 and the difference spans
  // two slots, 1.875 ms.
  auto gap = loop.sink->times[3] - loop.sink->times[2];
  EXPECT_NEAR(static_cast<double>(gap.count()), 2 * 937'500.0, 4.0) << "the refused slot keeps its gap";
}

TEST(SendLoop, KeyframeThatNeverDrainsPrintsOneLine) {
  Loop loop;
  // The free space never changes, so the wait for the queue to drain can end only at its time
  // limit, which the stepping clock reaches without real delay.
  loop.sink->free_space = 1000;
  testing::internal::CaptureStderr();
  loop.run_frames({prepared(7, 3000, true), prepared(8, 3000)});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "keyframe 7 datagram queue did not drain within 250ms\n");
  EXPECT_EQ(loop.cells.failures->load(), 1u);
  EXPECT_EQ(loop.cells.unsent->load(), 0u) << "its datagrams were all handed over";
  // Both frames give 3 data and 1 parity datagrams, 4 + 4 = 8. The timeout of frame 7 counts as a
  // failure but holds back neither its own datagrams nor frame 8.
  EXPECT_EQ(loop.sink->sent.size(), 8u) << "the loop goes on with the next frame";
}

TEST(SendLoop, ClosedConnectionEndsTheLoopAndReleasesOnlyThatFrame) {
  Loop loop;
  loop.sink->closed = "gone";
  // The queue is built by hand and `tx` stays open, so the loop can end only because of the closed
  // connection, not because the queue ran out.
  auto [tx, rx] = qz_base::bounded_channel<PreparedFrame>(4);
  for (std::uint64_t id = 1; id <= 2; ++id) {
    loop.cells.in_flight->fetch_add(1);
    ASSERT_TRUE(tx.try_send(prepared(id, 3000)).sent());
  }
  run(std::move(rx), loop.sink, loop.cells, [] { return FeedbackTake{}; }, loop.settings);
  // Frame 1 was taken from the queue and released; frame 2 was never taken, so its count remains.
  EXPECT_EQ(loop.cells.in_flight->load(), 1u);
  EXPECT_TRUE(loop.sink->sent.empty());
}

TEST(SendLoop, PublishesCellsAndHandsReliableFramesOver) {
  Loop loop;
  EXPECT_EQ(loop.cells.bitrate->load(), 12'000'000u);
  FrameToSend still{payload_of(100), 9, true, true, 1};
  loop.feedback.add_recovery_request();
  loop.feedback.add_recovery_request();
  loop.feedback.add_recovery_request();
  loop.run_frames({PreparedFrame{still, std::nullopt}});
  EXPECT_EQ(loop.sink->reliable, (std::vector<std::uint64_t>{9}));
  EXPECT_TRUE(loop.sink->sent.empty());
  EXPECT_EQ(loop.cells.in_flight->load(), 0u);
  EXPECT_EQ(loop.cells.backoffs->load(), 1u) << "three requests together back off once";
  // One back-off multiplies the rate by 0.85: 12 Mbit/s becomes 10.2 Mbit/s. Three in a row would
  // have left about 7.4 Mbit/s.
  EXPECT_EQ(loop.cells.bitrate->load(), 10'200'000u);
  EXPECT_EQ(loop.cells.parity->load(), 5u);
}

TEST(SendLoop, ParityFollowsLossReportsWithinTheModeBounds) {
  for (auto [mode, want] : {std::pair{Fec::Adaptive, 13u}, {Fec::Fixed, 5u}, {Fec::Off, 0u}}) {
    // A fresh loop for each mode, so that no loss report or parity value carries over from the
    // mode before.
    Loop loop;
    loop.settings.fec = mode;
    loop.feedback.push_loss({1, 90, 100});
    loop.run_frames({prepared(2, 3000)});
    EXPECT_EQ(loop.cells.parity->load(), want);
  }
}

TEST(Feedback, ListsAreBoundedDroppingTheOldest) {
  Feedback fb;
  for (std::uint64_t i = 0; i < Feedback::kMaxEntries + 76; ++i) {
    fb.push_loss({i, 1, 1});
    fb.push_timing({i, 1, 1});
  }
  auto t = fb.take();
  ASSERT_EQ(t.losses.size(), Feedback::kMaxEntries);
  // Ids 0 to 75 are the 76 entries beyond the limit; they were dropped from the front, which
  // leaves 76 as the oldest.
  EXPECT_EQ(t.losses.front().frame_id, 76u);
  EXPECT_EQ(t.timings.front().frame_id, 76u);
  EXPECT_TRUE(fb.take().losses.empty());
}

TEST(Offers, FullAndClosedHandTheFrameBack) {
  auto ch = channel();
  // Two frames fill the queue, so the third offer below finds it full.
  for (std::uint64_t id = 1; id <= 2; ++id) {
    EXPECT_EQ(try_offer(ch.sender, ch.in_flight, FrameToSend{payload_of(3), id}).status, OfferStatus::Sent);
  }
  auto full = try_offer(ch.sender, ch.in_flight, FrameToSend{payload_of(3), 3});
  EXPECT_EQ(full.status, OfferStatus::Full);
  ASSERT_TRUE(full.frame);
  EXPECT_EQ(full.frame->frame_id, 3u);
  // An offer that fails must leave the count as it was, or a frame that was never queued would
  // look in flight for good.
  EXPECT_EQ(ch.in_flight->load(), 2u);
  { FrameReceiver gone = std::move(ch.receiver); }
  // The receiver is gone while two frames are still queued: the offer reports Closed rather than
  // Full, and dropping the receiver does not lower the count.
  auto closed = try_offer(ch.sender, ch.in_flight, FrameToSend{payload_of(3), 4});
  EXPECT_EQ(closed.status, OfferStatus::Closed);
  EXPECT_EQ(closed.frame->frame_id, 4u);
  EXPECT_EQ(ch.in_flight->load(), 2u);
}

TEST(Offers, ReferenceFrameOfferOutcomes) {
  auto ch = channel();
  const Instant t0(std::chrono::hours(1));
  ReferenceFrameOffer expired(FrameToSend{payload_of(3), 5}, t0, 2s);
  EXPECT_EQ(expired.poll(ch.sender, ch.in_flight, t0 + 2s).first, OfferPoll::Expired) << "at the deadline";
  // Expiry used the offer up: it holds no frame any more, so a further poll answers Closed
  // although the channel is open and has room.
  EXPECT_EQ(expired.poll(ch.sender, ch.in_flight, t0 + 2s).first, OfferPoll::Closed);

  try_offer(ch.sender, ch.in_flight, FrameToSend{payload_of(3), 1});
  try_offer(ch.sender, ch.in_flight, FrameToSend{payload_of(3), 2});
  ReferenceFrameOffer offer(FrameToSend{payload_of(3), 6}, t0, 2s);
  auto [pending, id] = offer.poll(ch.sender, ch.in_flight, t0);
  EXPECT_EQ(pending, OfferPoll::Pending);
  EXPECT_EQ(id, 6u);
  EXPECT_TRUE(offer.frame);
  EXPECT_EQ(ch.in_flight->load(), 2u);
  // Frees a place in the queue without touching the count, which is why the successful offer below
  // raises it from 2 to 3.
  ch.receiver.try_recv();
  EXPECT_EQ(offer.poll(ch.sender, ch.in_flight, t0 + 1s).first, OfferPoll::Sent);
  EXPECT_EQ(ch.in_flight->load(), 3u);
}

TEST(Packetizer, ParityChoiceReliableFramesAndEncoderErrors) {
  auto ch = channel();
  // Nothing reads this queue until the packetizer has been joined, so it must have room for all
  // five frames that come through; a smaller one could block the thread and hang the join.
  auto [ptx, prx] = qz_base::bounded_channel<PreparedFrame>(8);
  auto parity = std::make_shared<std::atomic<std::uint32_t>>(0);
  testing::internal::CaptureStderr();
  qz_base::Thread fec("qz-fec", [rx = std::make_shared<FrameReceiver>(std::move(ch.receiver)), ptx = ptx, parity,
                                 in_flight = ch.in_flight]() mutable {
    packetize(std::move(*rx), std::move(ptx), parity, in_flight);
  });
  const std::vector<FrameToSend> frames = {
      {payload_of(5000), 1, false, false, 1},  // recovery point: 30 %
      {payload_of(5000), 2, false, false, 2},  // repair frame: 30 %
      {payload_of(5000), 3, false, false, 4},  // other bits: the parity cell (0)
      {payload_of(100), 4, true, true, 1},     // reliable: not encoded
      {payload_of(0), 5, false, false, 0},     // empty: refused by the encoder
      {payload_of(3000), 6, false, false, 0},
  };
  {
    // The sender moves into this scope so that it is destroyed at the end of it; if it lived on,
    // the packetizer would keep waiting and the join below would never return.
    FrameSender tx = std::move(ch.sender);
    for (const auto& f : frames) {
      ch.in_flight->fetch_add(1);
      ASSERT_TRUE(tx.send_blocking(f));
    }
  }  // the last sender goes: the packetizer ends
  // Joined before the captured output, the count and the queue are read, so all of them are final.
  fec.join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "frame 5 too large for FEC (empty frame); skipping this viewer\n");
  EXPECT_EQ(ch.in_flight->load(), 5u) << "only the refused frame left the count";
  std::vector<PreparedFrame> out;
  while (true) {
    auto r = prx.try_recv();
    // The outer `ptx` is still alive, so the end shows as an empty queue, not a closed one; any
    // status other than a value stops the loop.
    if (r.status != qz_base::RecvStatus::Value) break;
    out.push_back(std::move(*r.value));
  }
  ASSERT_EQ(out.size(), 5u);
  // Reads the percentage from the first shard's own header. It dereferences `shards`, so it must
  // not be used on a reliable frame such as `out[3]`.
  auto pct_of = [](const PreparedFrame& p) { return qz_proto::packet::ShardHeader::parse(p.shards->front())->parity_pct; };
  EXPECT_EQ(pct_of(out[0]), 30);
  EXPECT_EQ(pct_of(out[1]), 30);
  EXPECT_EQ(pct_of(out[2]), 0);
  EXPECT_FALSE(out[3].shards) << "reliable frames carry no shards";
  EXPECT_EQ(out[4].frame.frame_id, 6u);
}

TEST(Pacing, PureRules) {
  EXPECT_EQ(packet_gap(1us, 10ms, 0), 10ms) << "a count of 0 divides by 1";
  // The gap is the longer of the wire time and the budget's share: 10 ms / 10 = 1 ms loses to 2
  // ms.
  EXPECT_EQ(packet_gap(2ms, 10ms, 10), 2ms);
  EXPECT_EQ(remaining_packet_gap(1ms, 2ms), Duration{0});
  EXPECT_EQ(duration_us(Duration{1999}), 1u);
  // Two hours are 7.2e9 us, more than 32 bits hold, so the result stops at the largest value
  // instead of wrapping.
  EXPECT_EQ(duration_us(std::chrono::hours(2)), 4'294'967'295u);

  DatagramTiming one;
  one.sent_packet(0us);
  one.finished_cycle(1ms, 0us, 3ms, false);
  EXPECT_EQ(one.bwe_send_span_us(500, true), 500u) << "a last datagram's overshoot is never counted";
  DatagramTiming two;
  two.sent_packet(0us);
  two.finished_cycle(1ms, 0us, 3ms, true);
  two.sent_packet(0us);
  // The cycle took 3 ms where 1 ms was planned; as another datagram followed, the 2000 us of
  // overshoot are added to the 500.
  EXPECT_EQ(two.bwe_send_span_us(500, true), 2500u);
  EXPECT_EQ(two.bwe_send_span_us(4'294'967'000u, true), 4'294'967'295u);
  EXPECT_EQ(two.bwe_send_span_us(500, false), std::nullopt);

  const Instant t0(std::chrono::hours(1));
  FramePacingDebt d;
  d.debt = 10ms;
  d.last_completion = t0;
  // A debt shortens the next budget by at most a fifth: 10 ms are owed, but only 3 of the 15 ms
  // are taken. The smaller debt of 1 ms below is taken in full.
  EXPECT_EQ(d.budget(15ms, t0), 12ms);
  d.debt = 1ms;
  EXPECT_EQ(d.budget(15ms, t0), 14ms);
  d.debt = 5ms;
  // Debt shrinks by the time passed since the last completion: 5 ms - 4 ms leaves 1 ms, and 15 - 1
  // = 14.
  EXPECT_EQ(d.budget(15ms, t0 + 4ms), 14ms) << "decayed to 1 ms";
  FramePacingDebt c;
  c.complete(15ms, 10ms, t0);
  EXPECT_EQ(c.debt, Duration{0});
  c.complete(15ms, 1s, t0);
  EXPECT_EQ(c.debt, 15ms) << "capped at one base budget";
}

TEST(Pacing, TimingGatePairsReportsAndStaysBounded) {
  FrameTimingGate g;
  EXPECT_TRUE(std::holds_alternative<GateWaiting>(g.on_timing(5, 1000, 2000)));
  auto v = g.on_report(5, true);
  ASSERT_TRUE(std::holds_alternative<GateClean>(v));
  EXPECT_EQ(std::get<GateClean>(v).receive_span_us, 1000u);
  // The report comes first this time: either half may arrive first, and the verdict falls when the
  // second one does.
  g.on_report(6, false);
  EXPECT_TRUE(std::holds_alternative<GateUnclean>(g.on_timing(6, 1, 1)));
  // 129 reports against a limit of 128, so exactly one, id 100, has to go.
  for (std::uint64_t id = 100; id < 100 + 129; ++id) g.on_report(id, true);
  EXPECT_EQ(g.pending_reports(), 128u);
  EXPECT_TRUE(std::holds_alternative<GateWaiting>(g.on_timing(100, 1, 1))) << "the smallest id was evicted";
  for (std::uint64_t id = 1000; id < 1000 + 200; ++id) g.on_timing(id, 1, 1);
  EXPECT_EQ(g.pending_timings(), 128u);
}

TEST(SendPipeline, OffersThroughPacketizerAndSenderReassembleOnTheViewer) {
  Loop loop;
  auto ch = channel();
  // The packetizer and the send loop must lower the same counter that the offers raise, so the
  // channel's replaces the one the loop was built with.
  loop.cells.in_flight = ch.in_flight;
  // With room for a single frame the packetizer has to wait for the sender, so the hand-over
  // between the two threads is exercised too.
  auto [ptx, prx] = qz_base::bounded_channel<PreparedFrame>(1);
  qz_base::Thread fec("qz-fec", [rx = std::make_shared<FrameReceiver>(std::move(ch.receiver)), ptx = ptx,
                                 parity = loop.cells.parity, in_flight = ch.in_flight]() mutable {
    packetize(std::move(*rx), std::move(ptx), parity, in_flight);
  });
  { auto drop = std::move(ptx); }
  auto prx_box = std::make_shared<qz_base::Receiver<PreparedFrame>>(std::move(prx));
  qz_base::Thread send("qz-send", [&loop, prx_box] {
    run(std::move(*prx_box), loop.sink, loop.cells, [&loop] { return loop.feedback.take(); }, loop.settings);
  });
  std::vector<Payload> payloads;
  {
    FrameSender tx = std::move(ch.sender);
    for (std::uint64_t id = 1; id <= 5; ++id) {
      payloads.push_back(payload_of(2000 * id, static_cast<std::uint8_t>(id)));
      ch.in_flight->fetch_add(1);
      ASSERT_TRUE(tx.send_blocking(FrameToSend{payloads.back(), id, id == 1, false, static_cast<std::uint8_t>(id == 1)}));
    }
  }
  // The end travels down the chain: the last frame sender goes, the packetizer returns and drops
  // its `ptx`, and then `run` sees its queue end. After both joins the sink can be read without
  // its lock.
  fec.join();
  send.join();
  EXPECT_EQ(ch.in_flight->load(), 0u);
  qz_proto::assembler::Assembler viewer(8);
  std::vector<std::uint64_t> got;
  bool repaired = false;
  for (std::size_t i = 0; i < loop.sink->sent.size(); ++i) {
    // Frame 1 has 2000 bytes, so 2 data shards and parity; the parity has to stand in for the
    // shard skipped here.
    if (i == 1) continue;  // frame 1 loses a data shard
    auto r = viewer.ingest(loop.sink->sent[i]);
    if (auto* f = std::get_if<std::vector<qz_proto::assembler::Frame>>(&r)) {
      for (auto& frame : *f) {
        got.push_back(frame.id);
        repaired = repaired || (frame.id == 1 && frame.repaired);
        EXPECT_EQ(frame.data, *payloads[frame.id - 1]);
      }
    }
  }
  // Each frame comes out exactly once and in order, the repaired one included.
  EXPECT_EQ(got, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(repaired);
}

}  // namespace

namespace {

TEST(LinkPolicy, OptionsAndTheirEstimatorAndParitySettings) {
  using namespace qz_stream::linkpolicy;
  EXPECT_EQ(fec_from_str(""), Fec::Adaptive);
  EXPECT_EQ(fec_from_str("none"), Fec::Off);
  EXPECT_EQ(congestion_from_str(""), Congestion::Balanced);
  // A plain try block rather than EXPECT_THROW, because the text shown to the user is checked as
  // well; ADD_FAILURE is reached only if nothing was thrown.
  try {
    fec_from_str("max");
    ADD_FAILURE();
  } catch (const qz_base::Error& e) {
    EXPECT_STREQ(e.what(), "--fec expects adaptive, fixed or off, got \"max\"");
  }
  EXPECT_THROW(congestion_from_str("Balanced"), qz_base::Error);
  auto ordinary = estimator_config(12, 60, Congestion::Balanced);
  // The floor is a tenth of the starting 12 Mbit/s. The ceiling is the given 60; without one, as
  // below, it is one and a half times the start, 10 x 1.5 = 15.
  EXPECT_EQ(ordinary.min_bps, 1.2e6);
  EXPECT_EQ(ordinary.max_bps, 60e6);
  EXPECT_EQ(ordinary.decrease, 0.85);
  auto persistent = estimator_config(10, std::nullopt, Congestion::Sensitive);
  EXPECT_EQ(persistent.max_bps, 15e6);
  EXPECT_EQ(persistent.spread_ratio_limit, 1.08);
  EXPECT_EQ(estimator_config(10, std::nullopt, Congestion::Aggressive).decrease, 0.92);
  EXPECT_EQ(parity_bounds(Fec::Fixed), (std::pair<std::uint32_t, std::uint32_t>{5, 5}));
}

// Parity above the lowest is carried inside the estimate: frame and parity together stay within
// what the sender paces at, so heavy loss does not leave the sender behind its frames.
TEST(LinkPolicy, ParityAboveTheLowestComesOutOfTheVideosShare) {
  struct Case {
    std::uint32_t parity;
    // Above 5 % the share is the estimate x 105 / (100 + parity): at 50 % that is 12 x 105 / 150 =
    // 8.4 Mbit/s. At 5 % or less the video keeps the whole estimate.
    double bps;
  } cases[] = {{0, 12e6}, {5, 12e6}, {30, 12e6 * 105 / 130}, {50, 8.4e6}, {100, 6.3e6}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(video_share_of_estimate(12e6, c.parity), c.bps) << c.parity;
}

}  // namespace
