// The persistent capture handle over real channels and real tasks: a test task stands in for
// the capture behind it, a manual clock runs its time limits.
#include "host/persistent/capture.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "tests/harness/error_of.hpp"

namespace {

namespace pc = qz_stream::persistent_capture;
namespace wm = qz_stream::windows_media_ipc;
namespace hc = wm::host_command;
using namespace std::chrono_literals;

// The capture's other ends, kept by the test.
struct Backend {
  qz_base::Runtime rt = qz_base::Runtime::multi_thread({.name = "qz-capture-test", .workers = 2});
  qz_base::ManualClock clock;
  std::optional<qz_base::Receiver<wm::HostCommand>> commands;
  std::optional<qz_base::Sender<wm::SessionEvent>> events;
  std::optional<qz_base::Sender<wm::SharedMedia>> media;
  std::optional<qz_base::WatchSender<bool>> revoked;
  std::optional<qz_base::UnboundedSender<wm::ParticipantKey>> leaves_tx;
  std::optional<qz_base::Receiver<wm::ParticipantKey>> leaves;
  std::optional<qz_base::OneshotSender<std::string>> finish;  // "" ends the task with success

  ~Backend() { rt.shutdown(std::chrono::seconds(5)); }  // before the clock goes

  // The capture's task: ends with what the test sends, or never.
  static boost::asio::awaitable<void> task(qz_base::OneshotReceiver<std::string> outcome) {
    auto got = co_await outcome.recv();
    if (got && !got->empty()) qz_base::fail("{}", *got);
  }

  enum class Form { Native, Group, Virtual };
  pc::PersistentCapture make(Form form, std::size_t queue = 4) {
    auto [ctx, crx] = qz_base::bounded_channel<wm::HostCommand>(queue);
    auto [etx, erx] = qz_base::bounded_channel<wm::SessionEvent>(4);
    auto [mtx, mrx] = qz_base::bounded_channel<wm::SharedMedia>(2);
    auto [rtx, rrx] = qz_base::watch_channel<bool>(false);
    auto [ftx, frx] = qz_base::oneshot_channel<std::string>();
    auto [ltx, lrx] = qz_base::unbounded_channel<wm::ParticipantKey>();
    commands.emplace(std::move(crx));
    events.emplace(std::move(etx));
    media.emplace(std::move(mtx));
    revoked.emplace(std::move(rtx));
    finish.emplace(std::move(ftx));
    leaves_tx.emplace(ltx);
    leaves.emplace(std::move(lrx));
    auto t = rt.spawn("qz-capture", task(std::move(frx)));
    switch (form) {
      case Form::Native:
        return pc::PersistentCapture::from_parts(std::move(ctx), std::move(erx), std::move(mrx), std::move(rrx),
                                                 std::move(t));
      case Form::Group:
        return pc::PersistentCapture::from_group_parts(std::move(ctx), std::move(erx), std::move(mrx),
                                                       std::move(rrx), std::move(t));
      case Form::Virtual:
        break;
    }
    return pc::PersistentCapture::from_virtual_parts(std::move(ctx), std::move(erx), std::move(mrx), std::move(rrx),
                                                     std::move(t), {1, 2, 3}, std::move(ltx));
  }
  std::string run(const std::function<boost::asio::awaitable<void>()>& body) {
    try {
      rt.block_on(body());
      return "";
    } catch (const qz_base::Error& e) {
      return e.what();
    }
  }
};

using qz_test::error_of;

std::string pid() { return std::to_string(::getpid()); }

TEST(PersistentCapture, RefusedCommandsCarryTheQueueLine) {
  struct Case {
    const char* name;
    std::function<void(Backend&, pc::PersistentCapture&)> before;
    wm::HostCommand command;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"revoked with room", [](Backend& b, pc::PersistentCapture&) { b.revoked->send(true); }, hc::Stop{},
       "persistent broker unavailable command_kind=stop producer_pid=" + pid() + " available_capacity=2: persistent broker unavailable"},
      {"full",
       [](Backend&, pc::PersistentCapture& c) {
         for (int i = 0; i < 2; ++i) c.command(hc::Stop{});
       },
       hc::Input{}, "persistent command queue full command_kind=input producer_pid=" + pid() + " available_capacity=0: persistent command queue full"},
      {"closed", [](Backend& b, pc::PersistentCapture&) { b.commands.reset(); }, hc::Feedback{},
       "persistent command queue closed command_kind=feedback producer_pid=" + pid() +
           " available_capacity=2: persistent command queue closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Backend b;
    auto capture = b.make(Backend::Form::Native, 2);
    c.before(b, capture);
    EXPECT_EQ(error_of([&] { capture.command(c.command); }), c.error);
  }
}

TEST(PersistentCapture, VideoCapsAreSetOnceBeforeStartAndNeverAfter) {
  struct Case {
    bool hevc, hevc_422;
    std::string error;
    std::uint8_t cell;
  };
  const std::vector<Case> cases = {
      {false, false, "", 0},
      {true, false, "", pc::kHevcAccepted},
      {true, true, "", pc::kHevcAccepted | pc::kHevc422Accepted},
      {false, true, "HEVC 4:2:2 requires HEVC 4:2:0 fallback", 0},
  };
  for (const auto& c : cases) {
    Backend b;
    auto capture = b.make(Backend::Form::Virtual);
    capture.decoder_compat = std::make_shared<std::atomic<std::uint8_t>>(0);
    EXPECT_EQ(error_of([&] { capture.set_video_caps(c.hevc, c.hevc_422); }), c.error);
    EXPECT_EQ(capture.decoder_compat->load(), c.cell);
  }
  Backend b;
  auto capture = b.make(Backend::Form::Virtual);
  capture.decoder_compat = std::make_shared<std::atomic<std::uint8_t>>(0);
  capture.set_video_caps(true, false);
  capture.command(hc::Start{});
  EXPECT_EQ(capture.decoder_compat->load(), pc::kHevcAccepted | pc::kCompatSealed);
  EXPECT_EQ(error_of([&] { capture.set_video_caps(false, false); }), "decoder compatibility already sealed");
  EXPECT_EQ(capture.decoder_compat->load(), pc::kHevcAccepted | pc::kCompatSealed);
}

TEST(PersistentCapture, StatisticsAreCurrentForTheirEpochForUnderTwoAndAHalfSeconds) {
  qz_base::ManualClock clock;
  const auto sampled = clock.now();
  const pc::CaptureStatistics stats{sampled, 4, {}};
  struct Case {
    std::uint64_t epoch;
    std::chrono::nanoseconds age;
    bool current;
  };
  const std::vector<Case> cases = {
      {4, 0ns, true},  {4, 2400ms, true},  {4, 2499999999ns, true}, {4, 2500ms, false},
      {5, 1ms, false}, {0, 1ms, false},    {4, -1ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.epoch << " " << c.age.count());
    EXPECT_EQ(stats.current(c.epoch, sampled + c.age), c.current);
  }
  Backend b;
  auto capture = b.make(Backend::Form::Native);
  EXPECT_FALSE(capture.statistics_for_epoch(4, sampled));  // no statistics watch
  auto [stx, srx] = qz_base::watch_channel<std::optional<pc::CaptureStatistics>>(stats);
  capture.statistics.emplace(std::move(srx));
  EXPECT_TRUE(capture.statistics_for_epoch(4, sampled + 1s));
  b.revoked->send(true);
  EXPECT_FALSE(capture.statistics_for_epoch(4, sampled + 1s));
}

TEST(PersistentCapture, AVirtualCaptureTellsItsGroupOnceAndStopsItsTask) {
  Backend b;
  {
    auto capture = b.make(Backend::Form::Virtual);
    auto moved = std::move(capture);
    moved.close();
    moved.close();
  }
  EXPECT_EQ(b.leaves->try_recv().value, (wm::ParticipantKey{1, 2, 3}));
  EXPECT_EQ(b.leaves->try_recv().status, qz_base::RecvStatus::Empty);
}

TEST(PersistentCapture, FrameNotesGoThroughTheirWatchesOrTheCommandQueue) {
  Backend b;
  auto capture = b.make(Backend::Form::Virtual);
  // Without a watch a virtual capture sends the note as a command.
  capture.note_frame_offered(1, 5, 2);
  auto sent = b.commands->try_recv().value;
  ASSERT_TRUE(sent);
  const auto* note = std::get_if<hc::VirtualFrameOffered>(&*sent);
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(std::tie(note->epoch, note->sequence, note->anchor), std::make_tuple(1u, 5u, 2u));
  capture.note_frame_retired(1, 5);  // no retirement watch: nothing to do

  auto [otx, orx] = qz_base::watch_channel<pc::FrameOffered>({});
  auto [rtx, rrx] = qz_base::watch_channel<pc::FrameRetired>({});
  capture.frame_offered.emplace(std::move(otx));
  capture.frame_retired.emplace(std::move(rtx));
  capture.note_frame_offered(1, 6, 2);
  capture.note_frame_retired(1, 6);
  EXPECT_TRUE(orx.has_changed());
  EXPECT_EQ(orx.get_and_update(), (pc::FrameOffered{1, 6, 2}));
  EXPECT_EQ(rrx.get_and_update(), (pc::FrameRetired{1, 6}));
  // The same note again wakes nobody.
  capture.note_frame_offered(1, 6, 2);
  capture.note_frame_retired(1, 6);
  EXPECT_FALSE(orx.has_changed());
  EXPECT_FALSE(rrx.has_changed());
  EXPECT_EQ(b.commands->try_recv().status, qz_base::RecvStatus::Empty);
  b.revoked->send(true);
  EXPECT_EQ(error_of([&] { capture.note_frame_offered(1, 7, 2); }), "persistent frame-offered transport unavailable");
  EXPECT_EQ(error_of([&] { capture.note_frame_retired(1, 7); }), "persistent frame-retired transport unavailable");
}

TEST(PersistentCapture, GroupCompletionIsTheGroupTasksOwnOutcomeAndIsTakenOnce) {
  {
    Backend b;
    auto capture = b.make(Backend::Form::Virtual);
    EXPECT_EQ(b.run([&] { return capture.wait_group_completion(b.clock); }), "capture has no group completion outcome");
  }
  for (const std::string outcome : {"", "worker stop did not complete"}) {
    Backend b;
    auto capture = b.make(Backend::Form::Group);
    (void)b.finish->send(outcome);
    EXPECT_EQ(b.run([&] { return capture.wait_group_completion(b.clock); }), outcome);
    EXPECT_EQ(b.run([&] { return capture.wait_group_completion(b.clock); }), "capture has no group completion outcome");
    // Nothing left to abort: at once.
    EXPECT_EQ(b.run([&] { return capture.abort_and_join(b.clock); }), "");
  }
  {
    // A task that would never end is aborted and joined.
    Backend b;
    auto capture = b.make(Backend::Form::Group);
    EXPECT_EQ(b.run([&] { return capture.abort_and_join(b.clock); }), "");
    EXPECT_EQ(b.run([&] { return capture.wait_group_completion(b.clock); }), "capture has no group completion outcome");
  }
  Backend b;
  auto capture = b.make(Backend::Form::Group);
  auto wait = [&]() -> boost::asio::awaitable<std::string> {
    try {
      co_await capture.wait_group_completion(b.clock);
      co_return "";
    } catch (const qz_base::Error& e) {
      co_return e.what();
    }
  };
  auto waiting = b.rt.spawn("wait", wait());
  b.clock.wait_for_sleepers(1);
  b.clock.advance(10s);  // the task does not end: it is aborted, and ends at once
  EXPECT_EQ(b.rt.block_on(waiting.join()), "group adapter completion timed out");
}

}  // namespace
