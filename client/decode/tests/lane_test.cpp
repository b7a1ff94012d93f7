// The decode lane, its decoder thread and decoder selection, with decoders the test controls
// and with the real software decoders on streams made at test time.
#include "client/decode/lane.hpp"
#include "base/bounded_wait.hpp"
#include "base/thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codec/tests/stream_fixture.hpp"
#include "proto/frame_payload.hpp"
#include "client/decode/mailbox.hpp"

namespace {

using namespace qz_client::linux::linux_decode;
using qz_client::linux::Decode;
using qz_client::linux::DecoderSystem;
using qz_codec_core::Bytes;
using qz_codec_core::Chroma;
using qz_codec_core::Codec;
using qz_codec_core::CodecConfig;
using qz_codec_core::DecodedFrame;
using qz_proto::assembler::Frame;
using qz_proto::frame_payload::ConfigBytes;

// Returns the text of a qz_base::Error, or the literal "no error" when the call succeeds, so one
// string comparison covers both results. Other exception types pass through to the test framework.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const qz_base::Error& e) {
    return e.what();
  }
  return "no error";
}

// A decoder the test scripts: the access unit's first byte is the picture's width; 0xFF fails;
// 0xEC refers to a picture the decoder never had; an empty unit gives no picture; 0xEE waits for
// the gate.
struct Script {
  // Guards the plain fields, which the decoder thread writes while the test reads or sets them;
  // `finished` is atomic so that it can be read without this lock.
  std::mutex mutex;
  std::condition_variable cv;
  int opens = 0;
  int decodes = 0;
  bool fail_open = false;
  bool reference_lost = false;
  bool entered = false;
  bool released = false;
  std::atomic<bool> finished{false};
  std::vector<std::string> opened_with;
};

struct FakeDecoder {
  CodecConfig config;
};

// Copies share one Script through the pointer. The lane or State gets its own copy of the backend,
// and the test still sees its counts and can open the gate through the copy it kept.
struct FakeBackend {
  using Decoder = FakeDecoder;
  std::shared_ptr<Script> script = std::make_shared<Script>();

  Decoder open(const CodecConfig& c, std::string_view pref) const {
    std::lock_guard lock(script->mutex);
    // Throws before the count, so `opens` holds successful opens only.
    if (script->fail_open) throw qz_base::Error("no decoder here");
    ++script->opens;
    script->opened_with.emplace_back(pref);
    return {c};
  }
  std::optional<DecodedFrame> decode(Decoder&, qz_codec_core::ByteView au) const {
    // A unique_lock, because the wait at the gate must release the mutex for the test to set
    // `released`.
    std::unique_lock lock(script->mutex);
    ++script->decodes;
    // Set afresh on every decode, so a lost reference is reported for that unit alone and a later
    // keyframe clears it.
    script->reference_lost = !au.empty() && au[0] == 0xEC;
    if (script->reference_lost) return std::nullopt;
    if (!au.empty() && au[0] == 0xEE) {
      script->entered = true;
      script->cv.notify_all();
      qz_base::wait_bounded(script->cv, lock, "the test to release the held decode", [&] { return script->released; },
                            [] { return std::string("it still held"); });
      // Set before the decode returns, so a thread that has joined the decoder thread must see it
      // as true.
      script->finished = true;
      return std::nullopt;
    }
    if (au.empty()) return std::nullopt;
    if (au[0] == 0xFF) throw qz_base::Error("bad picture");
    DecodedFrame f;
    f.width = au[0];
    return f;
  }
  // 0 differs from the Completion default of 2, which stands for no picture.
  std::uint8_t hardware(const Decoder&) const { return 0; }
  bool reference_lost(const Decoder&) const {
    std::lock_guard lock(script->mutex);
    return script->reference_lost;
  }
};

// The fields are VPS, SPS, PPS, codec, chroma and NAL length size. Another `sps` byte makes a
// different configuration, which is how a test forces the decoder to reopen.
ConfigBytes h264_config(std::uint8_t sps = 1) { return ConfigBytes{{}, {0x67, sps}, {0x68}, 0, 0, 4}; }

// `key` sets the flag bit inside the payload, while `assembler_key` sets the mark beside it on the
// Frame. Either makes a frame a keyframe for admission, but only the payload flag together with a
// configuration satisfies a fresh epoch.
Frame frame(std::uint64_t id, bool key, std::optional<ConfigBytes> config, Bytes au, bool assembler_key = false) {
  Frame f;
  f.id = id;
  f.keyframe = assembler_key;
  f.data = qz_proto::frame_payload::encode(key ? 1 : 0, config, au);
  return f;
}
// Carries its configuration, so it can open a decoder by itself; a delta carries none and depends
// on what was decoded before.
Frame key(std::uint64_t id, Bytes au = {9}) { return frame(id, true, h264_config(), std::move(au)); }
Frame delta(std::uint64_t id, Bytes au = {9}) { return frame(id, false, std::nullopt, std::move(au)); }

// The Pending phase counts as settled even with floor 0, so completions under this identity can be
// current. It also keeps the fresh-epoch gate out of the way, as that applies to the Ready phase
// only.
const Identity kPlain{1, 0, 0, Phase::Pending};

// Builds a job for tests that call State::process directly, without the lane's admission or
// thread. The id and size are read before the frame is moved from.
Job job_of(Frame f, Identity id = kPlain, std::uint64_t generation = 0) {
  Job j;
  j.frame_id = f.id;
  j.size = f.data.size();
  j.frame = std::move(f);
  j.identity = id;
  j.generation = generation;
  return j;
}

template <class T>
bool is(const Completion& c) {
  return std::holds_alternative<T>(c.outcome);
}

// Nothing is dispatched here, so the four admitted frames stay pending and the fifth finds the
// queue full. The flush drops those four, raises the generation by one and starts the wait for a
// keyframe; a fifth frame that is itself a keyframe is then queued in the new generation.
TEST(DecodeLaneAdmit, FullQueueFlushesAndQueuesOnlyAKeyframe) {
  struct Case {
    const char* name;
    bool fifth_is_key;
    Verdict want;
    std::size_t pending_after;
  };
  for (const Case c : {Case{"delta", false, Verdict::DroppedWithFlush, 0}, Case{"key", true, Verdict::QueuedAfterFlush, 1}}) {
    auto lane = Lane<FakeBackend>::start("auto", false);
    ASSERT_EQ(lane->admit(key(1), kPlain), Verdict::Queued);
    for (std::uint64_t id = 2; id <= 4; ++id) ASSERT_EQ(lane->admit(delta(id), kPlain), Verdict::Queued);
    EXPECT_EQ(lane->pending(), 4u);
    const std::uint64_t gen = lane->generation();
    EXPECT_EQ(lane->admit(c.fifth_is_key ? key(5) : delta(5), kPlain), c.want) << c.name;
    EXPECT_EQ(lane->pending(), c.pending_after) << c.name;
    EXPECT_EQ(lane->generation(), gen + 1) << c.name;
    // True for the keyframe as well: being queued does not end the wait, which lasts until that
    // job is retired with a successful decode.
    EXPECT_TRUE(lane->waiting_for_keyframe()) << c.name;
    EXPECT_EQ(lane->counters().overflows, 1u) << c.name;
    EXPECT_EQ(lane->counters().dropped, 4u) << c.name;
    // The peak stays at 4, because the fifth frame is either dropped or queued after the flush has
    // emptied the queue.
    EXPECT_EQ(lane->counters().max_pending, 4u) << c.name;
    // The flush gives back the bytes of all four dropped frames, leaving just those of keyframe 5
    // or nothing.
    EXPECT_EQ(lane->queued_bytes(), c.fifth_is_key ? key(5).data.size() : 0u) << c.name;
  }
}

TEST(DecodeLaneAdmit, WaitingForKeyframeRefusesDeltasUntilOneIsQueued) {
  auto lane = Lane<FakeBackend>::start("auto", false);
  // A new lane is not waiting for a keyframe, and the plain identity skips the fresh gate, so
  // deltas alone can fill the queue.
  for (std::uint64_t id = 1; id <= 4; ++id) lane->admit(delta(id), kPlain);
  ASSERT_EQ(lane->admit(delta(5), kPlain), Verdict::DroppedWithFlush);
  // The flush left no resync keyframe pending or in flight, so a delta has nothing to follow and
  // is turned away without another flush.
  EXPECT_EQ(lane->admit(delta(6), kPlain), Verdict::Refused);
  EXPECT_EQ(lane->admit(delta(7), kPlain), Verdict::Refused);
  EXPECT_EQ(lane->pending(), 0u);
  // A frame the assembler marked a keyframe counts even without the payload flag.
  EXPECT_EQ(lane->admit(frame(8, false, std::nullopt, {9}, true), kPlain), Verdict::Queued);
  EXPECT_EQ(lane->admit(delta(9), kPlain), Verdict::Queued);  // behind the queued resync keyframe
  EXPECT_EQ(lane->pending(), 2u);
}

TEST(DecodeLaneAdmit, FreshEpochWantsAConfigurationKeyframeFirst) {
  auto lane = Lane<FakeBackend>::start("auto", false);
  // Epoch 7 with floor 100. The nonzero floor makes a Ready identity settled; with floor 0 the
  // completion below would not be current.
  const Identity ready{1, 7, 100, Phase::Ready};
  EXPECT_EQ(lane->admit(delta(100), ready), Verdict::Refused);
  EXPECT_EQ(lane->admit(frame(100, true, std::nullopt, {9}), ready), Verdict::Refused);  // key without config
  EXPECT_EQ(lane->admit(key(100), ready), Verdict::Queued);
  // Accepted although the lane is still fresh, because the configuration keyframe it follows is
  // already pending in the same generation.
  EXPECT_EQ(lane->admit(delta(101), ready), Verdict::Queued);
  // Sends frame 100 alone; frame 101 stays pending, as one job at a time may be in flight.
  lane->dispatch();
  auto done = lane->completions().recv_blocking();
  ASSERT_TRUE(done);
  // The decode has finished, but the fresh state ends only when the session retires the
  // completion.
  EXPECT_TRUE(lane->fresh());
  Retired r = lane->retire(std::move(*done), ready);
  EXPECT_TRUE(r.current);
  EXPECT_TRUE(r.presentable);
  EXPECT_FALSE(lane->fresh());
  // Without a capture epoch the gate does not apply.
  auto plain = Lane<FakeBackend>::start("auto", false);
  // This lane is fresh too, yet takes a delta first because its identity is in the Pending phase.
  EXPECT_EQ(plain->admit(delta(3), kPlain), Verdict::Queued);
}

TEST(DecodeLaneAdmit, OversizePayloadIsDroppedWithAFlush) {
  auto lane = Lane<FakeBackend>::start("auto", false);
  // Gives the flush something to drop, so the empty queue checked below is the flush's work.
  lane->admit(key(1), kPlain);
  Frame big;
  big.id = 2;
  big.data.assign(kMaxQueuedBytes + 1, 0);  // flags 0, configuration length 0: readable
  // At 268435457 bytes the payload is one over the limit, so it can never fit, even in an empty
  // queue. That check comes before the keyframe and capacity checks and counts the frame as both
  // an overflow and an oversize.
  EXPECT_EQ(lane->admit(std::move(big), kPlain), Verdict::DroppedWithFlush);
  EXPECT_EQ(lane->counters().oversize, 1u);
  EXPECT_EQ(lane->counters().overflows, 1u);
  EXPECT_EQ(lane->pending(), 0u);
  EXPECT_TRUE(lane->waiting_for_keyframe());
}

// Runs the lane's one job in flight to its completion.
template <class L>
Retired run_one(L& lane, const Identity& current = kPlain) {
  // Needs a pending job and nothing in flight. With an empty queue dispatch sends nothing, and no
  // completion would arrive for the receive below.
  lane.dispatch();
  auto done = lane.completions().recv_blocking();
  if (!done) throw qz_base::Error("completion queue closed");
  return lane.retire(std::move(*done), current);
}

TEST(DecodeLane, ShortPayloadIsQueuedAndNotRun) {
  auto lane = Lane<FakeBackend>::start("auto", false);
  Frame f;
  f.id = 1;
  // Two bytes are less than the 3-byte minimum, so admission ignores the set flag bit; the frame
  // counts as a keyframe through the assembler's mark alone.
  f.data = {1, 0};
  f.keyframe = true;
  EXPECT_EQ(lane->admit(std::move(f), kPlain), Verdict::Queued);
  Retired r = run_one(*lane);
  // The payload does not parse, so processing returns before it decides on decodability or asks
  // for a decoder, and the completion keeps its defaults.
  EXPECT_TRUE(is<outcome::NotRun>(r.completion));
  EXPECT_FALSE(r.completion.decodable);
  EXPECT_EQ(r.completion.hardware, 2);
}

TEST(DecodeLane, DecodesInOrderAndSkipsGaps) {
  FakeBackend backend;
  // The lane receives a copy of the backend; the shared script lets the test count decodes made on
  // the lane's thread.
  auto lane = Lane<FakeBackend>::start("auto", false, backend);
  lane->admit(key(1, {11}), kPlain);
  Retired r = run_one(*lane);
  ASSERT_TRUE(is<outcome::Picture>(r.completion));
  EXPECT_EQ(std::get<outcome::Picture>(r.completion.outcome).frame.width, 11u);
  EXPECT_TRUE(r.presentable);
  EXPECT_TRUE(r.completion.config_known);
  lane->admit(delta(2, {12}), kPlain);
  EXPECT_TRUE(is<outcome::Picture>(run_one(*lane).completion));
  // Frame 4 follows a lost frame 3: skipped without touching the decoder.
  const int decodes = backend.script->decodes;
  // The last decoded frame is 2, and 2 + 1 is not 4. Without a keyframe flag the frame is
  // therefore not decodable.
  lane->admit(delta(4, {14}), kPlain);
  r = run_one(*lane);
  EXPECT_TRUE(is<outcome::Skipped>(r.completion));
  EXPECT_FALSE(r.presentable);
  EXPECT_EQ(backend.script->decodes, decodes);
  // Retiring gives the job's bytes back whatever its outcome, a skipped frame included.
  EXPECT_EQ(lane->queued_bytes(), 0u);
}

TEST(DecodeState, LostReferenceIsASkippedFrameAndTheNextWaitsForAKeyFrame) {
  FakeBackend backend;
  State<FakeBackend> state("auto", false, backend);
  Job k = job_of(key(1, {11}));
  ASSERT_TRUE(is<outcome::Picture>(state.process(k)));
  // Frame 2 arrives in sequence but refers to a picture the decoder never got.
  Job lost = job_of(delta(2, {0xEC}));
  // Passes the sequence check, since 1 + 1 is 2, and does reach the decoder. As no picture comes
  // and the reference is lost, the last decoded frame stays 1.
  Completion c = state.process(lost);
  EXPECT_TRUE(is<outcome::Skipped>(c)) << "a result, not a failure";
  EXPECT_FALSE(c.decodable);
  const int decodes = backend.script->decodes;
  // Now 1 + 1 is not 3, so this frame is skipped before the decoder sees it, although its own data
  // would decode.
  Job next = job_of(delta(3, {13}));
  EXPECT_TRUE(is<outcome::Skipped>(state.process(next))) << "the frames behind it wait";
  EXPECT_EQ(backend.script->decodes, decodes);
  // A keyframe needs no predecessor, so it decodes whatever the last decoded frame was. Its
  // configuration is unchanged, so the same decoder goes on.
  Job repair = job_of(key(4, {14}));
  EXPECT_TRUE(is<outcome::Picture>(state.process(repair)));
}

TEST(DecodeLane, RetireRefusesACompletionThatIsNotInFlight) {
  auto lane = Lane<FakeBackend>::start("auto", false);
  // With nothing in flight, any completion is unexpected.
  EXPECT_EQ(error_of([&] { lane->retire(Completion{}, kPlain); }), "Linux decoder returned an unexpected frame");
  lane->admit(key(1), kPlain);
  lane->dispatch();
  auto done = lane->completions().recv_blocking();
  ASSERT_TRUE(done);
  struct Case {
    const char* name;
    // Changes one echoed field and leaves the others right, so each case shows that this field
    // alone is enough for a refusal.
    std::function<void(Completion&)> spoil;
  };
  const std::vector<Case> cases = {
      {"generation", [](Completion& c) { c.echo.generation += 1; }},
      {"frame id", [](Completion& c) { c.echo.frame_id += 1; }},
      {"epoch", [](Completion& c) { c.echo.identity.epoch += 1; }},
      {"phase", [](Completion& c) { c.echo.identity.phase = Phase::Ready; }},
  };
  for (const auto& c : cases) {
    // Each refusal takes the in-flight record, so put the job back in flight first.
    auto fresh_lane = Lane<FakeBackend>::start("auto", false);
    fresh_lane->admit(key(1), kPlain);
    fresh_lane->dispatch();
    auto d = fresh_lane->completions().recv_blocking();
    ASSERT_TRUE(d);
    c.spoil(*d);
    try {
      fresh_lane->retire(std::move(*d), kPlain);
      ADD_FAILURE() << c.name;
    } catch (const Terminal& t) {
      EXPECT_EQ(t.kind(), Terminal::Kind::WrongCompletion) << c.name;
    }
  }
  // This lane's completion was left unspoiled. The refusal at the top does not matter here, since
  // the job was dispatched after it.
  EXPECT_NO_THROW(lane->retire(std::move(*done), kPlain));
}

TEST(DecodeLane, FailedResyncKeyframeFlushesAndAsksAgain) {
  auto lane = Lane<FakeBackend>::start("auto", false);
  for (std::uint64_t id = 1; id <= 4; ++id) lane->admit(delta(id), kPlain);
  // The deltas fill all four slots, so this keyframe causes the flush and is queued as the resync
  // keyframe. Its 0xFF byte makes the decode fail later.
  ASSERT_EQ(lane->admit(key(5, {0xFF}), kPlain), Verdict::QueuedAfterFlush);
  // Read after the first flush, so the check below counts only the flush that the failed decode
  // causes.
  const std::uint64_t gen = lane->generation();
  // Admitted behind the queued resync keyframe. The second flush must drop it, because the
  // keyframe it depends on fails.
  lane->admit(delta(6), kPlain);
  Retired r = run_one(*lane);
  EXPECT_TRUE(is<outcome::Failed>(r.completion));
  // Tells the session to ask the host for another keyframe.
  EXPECT_TRUE(r.resync);
  EXPECT_TRUE(lane->waiting_for_keyframe());
  EXPECT_EQ(lane->generation(), gen + 1);
  EXPECT_EQ(lane->pending(), 0u);
  // The next keyframe that decodes ends the wait.
  ASSERT_EQ(lane->admit(key(7, {3}), kPlain), Verdict::Queued);
  // Keyframe 7 was admitted while the lane waited, so it carries the resync mark, and retiring it
  // with a picture ends the wait.
  r = run_one(*lane);
  EXPECT_TRUE(is<outcome::Picture>(r.completion));
  EXPECT_FALSE(r.resync);
  EXPECT_FALSE(lane->waiting_for_keyframe());
  // Presentable is worked out after the wait has been cleared, so the repairing keyframe itself
  // can be shown.
  EXPECT_TRUE(r.presentable);
}

TEST(DecodeLane, StaleCompletionIsNotPresentedWhileWaitingForAKeyframe) {
  auto lane = Lane<FakeBackend>::start("auto", false);
  lane->admit(key(1), kPlain);
  lane->dispatch();  // in flight in generation 0
  // The job in flight does not count as pending, so four more frames fit and frame 6 is the one
  // that overflows.
  for (std::uint64_t id = 2; id <= 5; ++id) lane->admit(delta(id), kPlain);
  ASSERT_EQ(lane->admit(delta(6), kPlain), Verdict::DroppedWithFlush);
  auto done = lane->completions().recv_blocking();
  ASSERT_TRUE(done);
  // The identity still matches, so the completion is current. It belongs to generation 0 while the
  // lane is in generation 1 and waiting for a keyframe, so its picture is held back.
  Retired r = lane->retire(std::move(*done), kPlain);
  EXPECT_TRUE(r.current);
  EXPECT_FALSE(r.presentable);
  // A completion of another identity is never current.
  lane->epoch_changed();
  lane->admit(key(10), kPlain);
  lane->dispatch();
  done = lane->completions().recv_blocking();
  ASSERT_TRUE(done);
  // The job was admitted under identity generation 1; the session has since moved to 2.
  r = lane->retire(std::move(*done), Identity{2, 0, 0, Phase::Pending});
  EXPECT_FALSE(r.current);
  EXPECT_FALSE(r.presentable);
}

TEST(DecodeLane, DroppingTheLaneWaitsForTheDecodeInProgress) {
  FakeBackend backend;
  auto lane = Lane<FakeBackend>::start("auto", false, backend);
  lane->admit(key(1, {0xEE}), kPlain);
  lane->dispatch();
  {
    std::unique_lock lock(backend.script->mutex);
    // Makes sure the decoder thread is inside the decode before the lane is destroyed. Otherwise
    // the stop flag could end the thread before it took up the job.
    qz_base::wait_bounded(backend.script->cv, lock, "the decode to begin", [&] { return backend.script->entered; },
                          [&] { return fmt::format("{} decodes, none held", backend.script->decodes); });
  }
  std::atomic<bool> destroyed{false};
  std::atomic<bool> finished_when_destroyed{false};
  // The lane's destructor joins the decoder thread, which is held until `released` is set.
  // Destroying the lane on this thread would keep the test from ever reaching the release.
  qz_base::Thread dropper("qz-test-drop", [&] {
    lane.reset();
    // Sampled straight after the destructor returns, so it shows whether the decode had ended by
    // then.
    finished_when_destroyed = backend.script->finished.load();
    destroyed = true;
  });
  EXPECT_FALSE(destroyed.load());  // the decode is still held at the gate
  {
    std::lock_guard lock(backend.script->mutex);
    // Set under the mutex the gate waits with, so the held decode cannot miss the change.
    backend.script->released = true;
  }
  backend.script->cv.notify_all();
  dropper.join();
  // The fake sets `finished` before its decode returns, and the destructor returns after the join,
  // so false would mean the lane did not wait.
  EXPECT_TRUE(finished_when_destroyed.load());
}

TEST(DecodeState, H264OnlyRefusesHevcEveryTime) {
  // The second argument turns on H.264 only; the frames below carry codec 1, which is HEVC.
  State<FakeBackend> state("auto", true, FakeBackend{});
  // The second pass shows that a refusal leaves no state behind: the frame is turned away again,
  // with one note of its own.
  for (int i = 0; i < 2; ++i) {
    Job j = job_of(frame(1 + i, true, ConfigBytes{{0x40}, {0x42}, {0x44}, 1, 0, 4}, {9}));
    Completion c = state.process(j);
    EXPECT_TRUE(is<outcome::NotRun>(c));
    ASSERT_EQ(c.notes.size(), 1u);
    EXPECT_EQ(c.notes[0], "host sent HEVC although this viewer requested H.264 only");
  }
}

TEST(DecodeState, ReopensOnlyWhenTheConfigurationChanges) {
  FakeBackend backend;
  State<FakeBackend> state("software", false, backend);
  std::uint64_t id = 1;
  // Each call sends a keyframe with the next id, so every frame is decodable and the count of
  // opens depends on the configuration alone.
  auto feed = [&](ConfigBytes cfg) {
    Job j = job_of(frame(id++, true, cfg, {5}));
    return state.process(j);
  };
  EXPECT_TRUE(is<outcome::Picture>(feed(h264_config())));
  EXPECT_TRUE(is<outcome::Picture>(feed(h264_config())));
  EXPECT_EQ(backend.script->opens, 1);
  ConfigBytes nal2 = h264_config();
  // The SPS and PPS stay the same; a different NAL length size is enough to make the
  // configurations unequal.
  nal2.nal_length_size = 2;
  feed(nal2);
  EXPECT_EQ(backend.script->opens, 2);
  // Changes the SPS byte from 1 to 9 and takes the length size back to 4, a third distinct
  // configuration.
  feed(h264_config(9));
  EXPECT_EQ(backend.script->opens, 3);
  // The lane's option string reaches the backend unchanged as the decoder preference.
  EXPECT_EQ(backend.script->opened_with.back(), "software");
  // A new identity closes the decoder: the next configuration opens again.
  Job j = job_of(frame(id++, true, h264_config(9), {5}), Identity{2, 0, 0, Phase::Pending});
  state.process(j);
  // The configuration equals the one already open, but the new identity made processing discard
  // the decoder first, so the count goes from 3 to 4.
  EXPECT_EQ(backend.script->opens, 4);
}

TEST(DecodeState, RefusedConfigurationsAndFailedOpens) {
  struct Case {
    const char* name;
    ConfigBytes config;
    bool fail_open;
    std::vector<std::string> notes;
    bool failed;
  };
  // In the first three cases building the configuration throws, which leaves a note and lets
  // processing go on. In the last the configuration is accepted and opening fails, which ends
  // processing with a Failed outcome.
  const std::vector<Case> cases = {
      {"codec 2", ConfigBytes{{}, {1}, {2}, 2, 0, 4}, false, {"unknown codec id 2; host is newer than this client"}, false},
      {"h264 chroma 1", ConfigBytes{{}, {1}, {2}, 0, 1, 4}, false, {"unsupported chroma id 1"}, false},
      {"hevc chroma 2", ConfigBytes{{1}, {1}, {2}, 1, 2, 4}, false, {"unsupported chroma id 2"}, false},
      {"open fails", h264_config(), true, {"decoder init failed: no decoder here"}, true},
  };
  for (const auto& c : cases) {
    FakeBackend backend;
    backend.script->fail_open = c.fail_open;
    State<FakeBackend> state("auto", false, backend);
    Job j = job_of(frame(1, true, c.config, {5}));
    Completion done = state.process(j);
    EXPECT_EQ(done.notes, c.notes) << c.name;
    if (c.failed) {
      ASSERT_TRUE(is<outcome::Failed>(done)) << c.name;
      // The outcome holds the backend's bare message; the "decoder init failed" prefix is added to
      // the note only.
      EXPECT_EQ(std::get<outcome::Failed>(done.outcome).error, "no decoder here");
    } else {
      // The keyframe still counts as decodable, so processing gets as far as finding no decoder
      // and stops there.
      EXPECT_TRUE(is<outcome::NotRun>(done)) << c.name;  // no decoder open yet
      EXPECT_FALSE(done.config_known) << c.name;
    }
  }
}

// Decoder selection with the machine's parts stood in for.
struct FakeSystem {
  std::vector<std::string> out, err;
  bool nvdec = false;
  std::optional<qz_codec_ffmpeg::vaapi::VerifiedDevice> device;
  // The callbacks capture `this`, so the FakeSystem must outlive the DecoderSystem it returns. By
  // default they report no NVIDIA decoder and no verified device.
  DecoderSystem system() {
    return DecoderSystem{
        [this](const CodecConfig& c) -> qz_codec_nvenc::decoder::Decoder {
          if (!nvdec) throw qz_codec_nvenc::Error("no NVIDIA here");
          return qz_codec_nvenc::decoder::Decoder::new_realtime(c);
        },
        [this] { return device; },
        [this](std::string_view l) { out.emplace_back(l); },
        [this](std::string_view l) { err.emplace_back(l); },
    };
  }
};

TEST(DecoderSelection, PicksByCodecChromaAndPreference) {
  // The selected decoders are real and open with these configurations, so the streams must be real
  // as well; without them the test is skipped.
  auto h264 = qz_codec_test::make_fixture({Codec::H264, Chroma::Yuv420_8, 64, 64, 1});
  auto hevc = qz_codec_test::make_fixture({Codec::Hevc, Chroma::Yuv420_8, 64, 64, 1});
  auto hevc422 = qz_codec_test::make_fixture({Codec::Hevc, Chroma::Yuv422_10, 64, 64, 1});
  if (!h264 || !hevc || !hevc422) GTEST_SKIP() << "the ffmpeg command line cannot make the streams here";
  struct Case {
    const char* name;
    const CodecConfig* config;
    const char* preference;
    // Nullopt means that opening must throw, with the text in `error`.
    std::optional<Decode::Kind> kind;
    std::vector<std::string> out;
    std::vector<std::string> err;
    std::string error;
  };
  // "auto" may fall back from hardware to software for 4:2:0 and reports it on `err`, while
  // "hardware" fails instead. For 4:2:2 even "auto" fails without a verified device, and the CPU
  // decoder needs an explicit "software".
  const std::vector<Case> cases = {
      {"h264 auto", &h264->config, "auto", Decode::Kind::OpenH264, {"decoder: openh264 (software)"},
       {"NVDEC unavailable (nvenc: no NVIDIA here); falling back to software decode"}, ""},
      {"h264 software", &h264->config, "software", Decode::Kind::OpenH264, {}, {}, ""},
      {"h264 hardware", &h264->config, "hardware", std::nullopt, {}, {}, "NVDEC unavailable: nvenc: no NVIDIA here"},
      {"hevc auto", &hevc->config, "auto", Decode::Kind::FfmpegSoftwareHevc, {"decoder: FFmpeg HEVC (software)"},
       {"NVDEC unavailable (nvenc: no NVIDIA here); falling back to software decode"}, ""},
      {"hevc software", &hevc->config, "software", Decode::Kind::FfmpegSoftwareHevc,
       {"decoder: FFmpeg HEVC (software)"}, {}, ""},
      {"422 software", &hevc422->config, "software", Decode::Kind::FfmpegSoftwareHevc,
       {"decoder: FFmpeg HEVC 4:2:2 (software, explicitly selected)"}, {}, ""},
      {"422 auto", &hevc422->config, "auto", std::nullopt, {}, {},
       "HEVC 4:2:2 10-bit requires a verified VAAPI hardware decoder; select Software explicitly for CPU 4:2:2"},
      {"422 hardware", &hevc422->config, "hardware", std::nullopt, {}, {},
       "HEVC 4:2:2 10-bit requires a verified VAAPI hardware decoder; select Software explicitly for CPU 4:2:2"},
  };
  for (const auto& c : cases) {
    // A new one for each case, so `out` and `err` hold only the lines this selection wrote.
    FakeSystem fake;
    auto sys = fake.system();
    // Optional because the decoder is made inside the callable and stays empty when opening
    // throws.
    std::optional<Decode> d;
    std::string err = error_of([&] { d.emplace(Decode::open(*c.config, c.preference, sys)); });
    if (c.kind) {
      EXPECT_EQ(err, "no error") << c.name;
      if (d) {
        EXPECT_EQ(d->kind(), *c.kind) << c.name;
      }
    } else {
      EXPECT_EQ(err, c.error) << c.name;
    }
    EXPECT_EQ(fake.out, c.out) << c.name;
    EXPECT_EQ(fake.err, c.err) << c.name;
  }
  // A verified node that is not a real device fails as an initialization failure, never
  // falling back to the processor.
  FakeSystem fake;
  fake.device = qz_codec_ffmpeg::vaapi::VerifiedDevice{"/dev/dri/renderD200", 2, 128, 128};
  auto sys = fake.system();
  // rfind with position 0 can match only at the start of the text, so this checks the prefix and
  // leaves open what follows it.
  EXPECT_EQ(error_of([&] { Decode::open(hevc422->config, "auto", sys); }).rfind(
                "VAAPI HEVC 4:2:2 hardware decoder initialization failed: VAAPI render node: ", 0),
            0u);
}

// The fixtures through the whole lane with the real software decoders, and a configuration
// change (a new picture size) in the middle that reopens the decoder.
TEST(DecodeLaneSoftware, FixturesDecodeToTheirChecksumsThroughTheLane) {
  struct Case {
    Codec codec;
    Chroma chroma;
  };
  for (const Case c : {Case{Codec::H264, Chroma::Yuv420_8}, Case{Codec::Hevc, Chroma::Yuv420_8},
                       Case{Codec::Hevc, Chroma::Yuv422_10}}) {
    SCOPED_TRACE(std::string(qz_codec_core::to_string(c.codec)) + " " + std::string(qz_codec_core::to_string(c.chroma)));
    auto first = qz_codec_test::make_fixture({c.codec, c.chroma, 160, 96, 4});
    // The first stream is 160x96 with 4 frames and this one 128x64 with 3, so the lane sees a new
    // configuration at its fifth frame.
    auto second = qz_codec_test::make_fixture({c.codec, c.chroma, 128, 64, 3, "testsrc"});
    if (!first || !second) GTEST_SKIP() << "the ffmpeg command line cannot make the streams here";
    // The default backend, so real decoders run; "software" keeps the result independent of the
    // machine's graphics hardware.
    auto lane = Lane<>::start("software", false);
    auto [tx, rx] = qz_client::decoded_mailbox::channel<qz_client::linux::FrameMsg>();
    std::uint64_t id = 1;
    for (const auto* fx : {&*first, &*second}) {
      for (std::size_t i = 0; i < fx->access_units.size(); ++i) {
        std::optional<ConfigBytes> cfg;
        // Only the first unit of each stream carries the configuration. The units after it rely on
        // the decoder that this one opened.
        if (i == 0) {
          cfg = ConfigBytes{fx->config.vps, fx->config.sps, fx->config.pps, qz_codec_core::code(fx->config.codec),
                            qz_codec_core::code(fx->config.chroma), 4};
        }
        // The ids run on across both streams, 1 to 4 and then 5 to 7, so the sequence has no gap.
        // Each frame is retired before the next is admitted, so the queue does not fill.
        ASSERT_EQ(lane->admit(frame(id++, fx->keyframes[i], cfg, fx->access_units[i]), kPlain), Verdict::Queued);
        Retired r = run_one(*lane);
        ASSERT_TRUE(is<outcome::Picture>(r.completion)) << "frame " << id - 1;
        ASSERT_TRUE(r.presentable);
        // 0 is the software answer; 2 would mean that no picture came out.
        EXPECT_EQ(r.completion.hardware, 0);
        // A reference into the completion, whose picture is moved out below, so the checks on it
        // have to come first.
        auto& pic = std::get<outcome::Picture>(r.completion.outcome).frame;
        EXPECT_EQ(qz_codec_test::sums_of(pic), qz_codec_test::reference_sums(*fx, i)) << "frame " << id - 1;
        EXPECT_EQ(pic.width, fx->width);
        // `id` has already advanced, so `id - 1` is the frame just decoded. Each send replaces the
        // message before it, as nothing takes one until the loop ends.
        tx.send(qz_client::linux::FrameMsg{std::move(pic), 1, 0, id - 1, r.completion.at, r.completion.decode_time});
      }
    }
    // The window takes only the newest picture.
    auto taken = rx.take_latest();
    ASSERT_TRUE(taken.message);
    // Seven messages were sent and six of them replaced, which leaves frame 7, from the second
    // stream.
    EXPECT_EQ(taken.message->frame_number, id - 1);
    EXPECT_EQ(taken.message->frame.width, second->width);
    // `tx` is still in scope, so one sender remains and the mailbox is not closed.
    EXPECT_FALSE(taken.closed);
  }
}

}  // namespace
