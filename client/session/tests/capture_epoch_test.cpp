// The capture-epoch record, the host record reader, the session controls and the small pieces of
// the media loop that decide what reaches the decoder and what the host hears.
#include <gtest/gtest.h>

#include "proto/assembler.hpp"
#include "proto/control.hpp"
#include "proto/desktop_epoch.hpp"
#include "client/session/capture_epoch.hpp"
#include "client/session/driver.hpp"
#include "client/session/summary.hpp"
#include "client/session/controls.hpp"

namespace {

using namespace qz_client::linux;
namespace pc = qz_proto::control;
namespace de = qz_proto::desktop_epoch;
using Bytes = std::vector<std::uint8_t>;

Bytes epoch_record(std::uint64_t epoch, pc::CaptureEpochPhase phase, std::uint64_t floor) {
  return *de::HostCaptureEpoch{epoch, phase, floor}.encode();
}

Bytes geometry_record() {
  pc::HostGeometry g{1280, 720, 1280, 720, 0, 2, {{1280, 720, 1280, 720}, {800, 600, 800, 600}}};
  return g.encode();
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(HostRecordReader, RecordsSplitAnywhereOrPackedTogether) {
  const Bytes identity = pc::HostIdentity{"desk"}.encode();
  auto legacy = pc::HostLinkStats{}.encode_legacy();
  legacy[3] = 0;  // the older form's length byte
  const Bytes stats(legacy.begin(), legacy.end());
  const Bytes all = cat({geometry_record(), identity, stats, epoch_record(3, pc::CaptureEpochPhase::Pending, 0)});
  for (std::size_t cut = 1; cut < all.size(); ++cut) {
    HostRecordReader reader;
    auto first = reader.feed(std::span(all).first(cut));
    auto second = reader.feed(std::span(all).subspan(cut));
    first.insert(first.end(), second.begin(), second.end());
    ASSERT_EQ(first.size(), 4u) << cut;
    EXPECT_EQ(std::get<host_record::Geometry>(first[0]).geometry.display_sizes.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<host_record::Identity>(first[1]));
    EXPECT_TRUE(std::holds_alternative<host_record::LinkStats>(first[2]));
    EXPECT_EQ(std::get<host_record::Epoch>(first[3]).record.epoch, 3u);
    EXPECT_EQ(reader.pending(), 0u);
  }
}

TEST(HostRecordReader, MalformedRecordsStopTheReader) {
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"unknown pair", {'Z', 'Q', 0, 0}},
      {"not Z", {'A', 'B'}},
      {"identity too long", {'Z', 'I', 1, 65}},
      {"identity version", {'Z', 'I', 2, 1, 'x'}},
      {"stats length", {'Z', 'S', 1, 40}},
      {"epoch phase", [] {
         auto b = epoch_record(1, pc::CaptureEpochPhase::Pending, 0);
         b[3] = 7;
         return b;
       }()},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    HostRecordReader reader;
    auto records = reader.feed(bytes);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<host_record::Bad>(records[0]));
    EXPECT_TRUE(reader.feed(geometry_record()).empty());
  }
}

struct EpochFixture : ::testing::Test {
  qz_stream::input_dispatch::InputDispatcher input;
  std::optional<qz_stream::input_dispatch::InputSession> session;
  ViewerCaptureEpoch record;
  std::optional<qz_base::Receiver<pc::ControlMsg>> queue;

  void SetUp() override {
    auto [tx, rx] = qz_base::bounded_channel<pc::ControlMsg>(32);
    record.generation = 1;
    record.writer = std::move(tx);
    queue.emplace(std::move(rx));
    session.emplace(input.begin_session(1));
  }
  std::optional<EpochError> apply(std::uint64_t epoch, pc::CaptureEpochPhase phase, std::uint64_t floor) {
    return record.apply(de::HostCaptureEpoch{epoch, phase, floor}, input, 1);
  }
  Bytes wrapped(std::uint64_t epoch) {
    return std::get<Bytes>(de::EpochMediaFrame::encode(epoch, Bytes{1, 0, 0, 9}));
  }
};

TEST_F(EpochFixture, EpochRulesTable) {
  using P = pc::CaptureEpochPhase;
  struct Step {
    std::uint64_t epoch;
    P phase;
    std::uint64_t floor;
    std::optional<EpochError> expected;
  };
  struct C {
    const char* name;
    std::vector<Step> steps;
    std::uint64_t last_presented = 0;
  };
  const std::vector<C> cases = {
      {"pending then ready", {{2, P::Pending, 0, {}}, {2, P::Ready, 5, {}}}},
      {"second pending with the same epoch", {{2, P::Pending, 0, {}}, {2, P::Pending, 0, EpochError::StaleEpoch}}},
      {"older epoch", {{5, P::Pending, 0, {}}, {4, P::Pending, 0, EpochError::StaleEpoch}}},
      {"ready for another epoch", {{2, P::Pending, 0, {}}, {3, P::Ready, 5, EpochError::StaleEpoch}}},
      {"ready twice", {{2, P::Pending, 0, {}}, {2, P::Ready, 5, {}}, {2, P::Ready, 6, EpochError::WrongPhase}}},
      {"ready floor not above the last shown frame", {{2, P::Pending, 0, {}}, {2, P::Ready, 10, EpochError::InvalidFrameFloor}},
       10},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    record.epoch = 0;
    record.mode = CaptureMode::None;
    record.state = EpochState::Idle;
    record.last_presented = c.last_presented;
    for (const Step& s : c.steps) EXPECT_EQ(apply(s.epoch, s.phase, s.floor), s.expected);
  }
}

TEST_F(EpochFixture, PlainModeRefusesEpochsAndAcceptsPlainFrames) {
  record.mode = CaptureMode::Plain;
  EXPECT_EQ(apply(1, pc::CaptureEpochPhase::Pending, 0), EpochError::PlainMode);
  Bytes plain{1, 0, 0, 9};
  EXPECT_TRUE(record.unwrap_frame(1, plain, 1).accepted);
  EXPECT_FALSE(record.unwrap_frame(2, plain, 1).accepted);  // another generation
  Bytes epoch_frame = wrapped(1);
  EXPECT_FALSE(record.unwrap_frame(1, epoch_frame, 1).accepted);
  record.revoke(1);
  EXPECT_FALSE(record.unwrap_frame(1, plain, 1).accepted);  // nothing after a revocation
}

TEST_F(EpochFixture, EpochFramesFromTheFloorOnAndOneAcknowledgement) {
  ASSERT_FALSE(apply(4, pc::CaptureEpochPhase::Pending, 0));
  Bytes f = wrapped(4);
  EXPECT_FALSE(record.unwrap_frame(1, f, 20).accepted) << "nothing while the floor is 0";
  ASSERT_FALSE(apply(4, pc::CaptureEpochPhase::Ready, 10));
  ASSERT_EQ(queue->try_recv().status, qz_base::RecvStatus::Value);  // the resynchronisation request
  Bytes below = wrapped(4);
  EXPECT_FALSE(record.unwrap_frame(1, below, 9).accepted);
  Bytes stale = wrapped(3);
  EXPECT_FALSE(record.unwrap_frame(1, stale, 12).accepted);
  Bytes good = wrapped(4);
  const auto un = record.unwrap_frame(1, good, 12);
  EXPECT_TRUE(un.accepted);
  EXPECT_EQ(un.epoch, 4u);
  EXPECT_EQ(good, (Bytes{1, 0, 0, 9}));

  record.presented(1, 4, 9);   // below the floor
  record.presented(1, 3, 12);  // stale epoch
  EXPECT_EQ(queue->try_recv().status, qz_base::RecvStatus::Empty);
  record.presented(1, 4, 12);
  record.presented(1, 4, 13);
  auto ack = queue->try_recv();
  ASSERT_EQ(ack.status, qz_base::RecvStatus::Value);
  EXPECT_EQ(std::get<pc::CaptureEpochAck>(*ack.value), (pc::CaptureEpochAck{4, 10}));
  EXPECT_EQ(queue->try_recv().status, qz_base::RecvStatus::Empty) << "only the first qualifying picture";
  EXPECT_EQ(record.last_presented, 13u);
}

TEST_F(EpochFixture, AcknowledgementWithoutWriterFails) {
  ASSERT_FALSE(apply(4, pc::CaptureEpochPhase::Pending, 0));
  ASSERT_FALSE(apply(4, pc::CaptureEpochPhase::Ready, 10));
  record.writer.reset();
  EXPECT_THROW(record.presented(1, 4, 10), qz_base::Error);
}

TEST(CaptureEpoch, AssemblerIsReplacedOnlyForAnotherEpoch) {
  auto assembler = std::make_unique<qz_proto::assembler::Assembler>(8);
  auto* before = assembler.get();
  EXPECT_FALSE(reset_assembler_for_epoch(assembler, 3, 3));
  EXPECT_EQ(assembler.get(), before);
  EXPECT_TRUE(reset_assembler_for_epoch(assembler, 3, 4));
}

TEST(SessionControls, OlderLeaseAndOldAudioReportsChangeNothing) {
  SessionControls controls(true, true);
  std::optional<SessionControlsLease> first = controls.begin(1, "q1", "v1");
  SessionControlsLease second = controls.begin(2, "q2", "v2");
  first.reset();
  EXPECT_EQ(controls.generation->load(), 2u);
  EXPECT_EQ(controls.quality_key->key, "q2");
  controls.audio_status(1, std::string("old device failed"));
  EXPECT_FALSE(controls.audio_state().error);
  controls.audio_status(2, std::string("device failed"));
  EXPECT_EQ(controls.audio_state().error, "device failed");
  {
    SessionControlsLease gone = std::move(second);
  }
  EXPECT_EQ(controls.generation->load(), 3u);
  EXPECT_FALSE(controls.quality_key->key);
  EXPECT_FALSE(controls.audio_state().error);
}

TEST(SessionControls, ResynchronisationRequestsAreSpaced) {
  std::vector<pc::ControlMsg> items;
  std::optional<std::uint64_t> last = 100;
  for (std::uint64_t f = 101; f <= 130; ++f) request_resync(items, last, f);
  request_resync(items, last, 90);
  EXPECT_TRUE(items.empty());
  request_resync(items, last, 131);
  EXPECT_EQ(items.size(), 1u);
  EXPECT_EQ(last, 131u);
}

TEST(SessionControls, GuardOfAnOlderGenerationLeavesTheNewRecord) {
  auto cell = std::make_shared<CaptureEpochCell>();
  auto input = std::make_shared<qz_stream::input_dispatch::InputDispatcher>();
  cell->record.generation = 2;
  cell->record.mode = CaptureMode::Plain;
  auto session = input->begin_session(2);
  { CaptureSessionGuard old(cell, input, 1); }
  EXPECT_EQ(cell->record.mode, CaptureMode::Plain);
  EXPECT_FALSE(input->suspended());
  { CaptureSessionGuard current(cell, input, 2); }
  EXPECT_EQ(cell->record.mode, CaptureMode::None);
  EXPECT_TRUE(input->suspended());
}

TEST(ClientSummary, Lines) {
  qz_proto::assembler::Assembler assembler(8);
  struct C {
    std::chrono::nanoseconds runtime;
    std::uint64_t displayed, seen, dropped;
    const char* line2;
    const char* line3;
  };
  const std::vector<C> cases = {
      {std::chrono::milliseconds(400), 3, 0, 0, "runtime 0s | displayed 3 frames (3.0 fps avg) | longest freeze 7 frames",
       "packets: seen 0, dropped-by-impairment 0 (0.00%)"},
      {std::chrono::seconds(10), 600, 1000, 37, "runtime 10s | displayed 600 frames (60.0 fps avg) | longest freeze 7 frames",
       "packets: seen 1000, dropped-by-impairment 37 (3.70%)"},
  };
  for (const C& c : cases) {
    const auto text = client_summary_text(assembler, c.runtime, c.displayed, 7, c.seen, c.dropped);
    EXPECT_EQ(text, std::string("=== client summary ===\n") + c.line2 + "\n" + c.line3 +
                        "\nassembler: delivered 0 | fec-recovered 0 | abandoned 0 | evicted 0\n");
  }
}

TEST(DropSimulation, BurstsFollowEachStartedDrop) {
  DropSimulation drop{0.1, 3};
  std::vector<bool> pattern;
  for (int i = 0; i < 20000; ++i) pattern.push_back(drop.drop());
  EXPECT_EQ(drop.considered, 20000u);
  // Each drop the generator starts is followed by two more.
  std::size_t runs = 0;
  for (std::size_t i = 0; i < pattern.size();) {
    if (!pattern[i]) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    while (i < pattern.size() && pattern[i]) ++len, ++i;
    EXPECT_EQ(len % 3, 0u);
    ++runs;
  }
  const double share = static_cast<double>(drop.dropped) / 20000.0;
  EXPECT_GT(share, 0.2);
  EXPECT_LT(share, 0.3);
  DropSimulation again{0.1, 3};
  for (int i = 0; i < 100; ++i) EXPECT_EQ(again.drop(), pattern[static_cast<std::size_t>(i)]);
  EXPECT_GT(runs, 0u);
}

TEST(SocketAddress, Forms) {
  EXPECT_EQ(parse_socket_address("127.0.0.1:7000").port(), 7000);
  EXPECT_TRUE(parse_socket_address("[::1]:7000").address().is_v6());
  for (const char* bad : {"127.0.0.1", "host:7000", "::1:7000", "1.2.3.4:70000", "[::1]7000"}) {
    EXPECT_THROW(parse_socket_address(bad), qz_base::Error) << bad;
  }
}

}  // namespace
