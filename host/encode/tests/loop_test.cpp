#include "host/encode/loop.hpp"

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <functional>
#include <string>

#include <atomic>

#include <algorithm>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/bounded_wait.hpp"
#include "base/runtime.hpp"
#include "net/identity.hpp"
#include "proto/control.hpp"
#include "proto/frame_payload.hpp"
#include "host/capture/synthetic.hpp"
#include "host/send/quic.hpp"
#include "host/send/still_delivery.hpp"
#include "host/session/serve.hpp"
#include "tests/harness/pixels.hpp"

namespace {

using namespace std::chrono_literals;
using qz_codec_core::Chroma;
using qz_codec_core::Codec;
using qz_codec_core::SessionFormat;
using qz_host::linux::LogStream;
using qz_host::linux::Viewer;
using qz_host::linux::ViewerConnection;
using qz_host::linux::ViewerList;
namespace codec = qz_host::linux::codec;
namespace enc = qz_host::linux::encoder;
namespace cap = qz_host::linux::capture;
namespace vs = qz_stream::viewer_send;

constexpr std::uint32_t W = 320, H = 240;

class FakeConnection : public ViewerConnection {
 public:
  std::optional<std::string> close_reason() override { return reason; }
  void close(std::uint32_t c, std::string r) override {
    if (reason) return;
    code = c;
    reason = std::move(r);
  }
  std::optional<std::string> reason;
  std::uint32_t code = 0;
};

// One in-memory viewer: its connection, its frame queue (read directly by the test, standing in
// for the packetizer) and its feedback record.
struct TestViewer {
  std::shared_ptr<FakeConnection> conn = std::make_shared<FakeConnection>();
  std::shared_ptr<Viewer> viewer = std::make_shared<Viewer>();
  std::optional<vs::FrameReceiver> rx;

  explicit TestViewer(std::vector<SessionFormat> formats = {{Codec::H264, Chroma::Yuv420_8}}, std::uint32_t caps = 0) {
    auto ch = vs::channel();
    viewer->connection = conn;
    viewer->frames = ch.sender;
    viewer->in_flight = ch.in_flight;
    viewer->cells = vs::Cells::make(12, ch.in_flight);
    viewer->feedback->formats = std::move(formats);
    viewer->feedback->capabilities = caps;
    rx.emplace(std::move(ch.receiver));
  }
  // Takes the queued frames and, like the sender, counts each out of flight once it is done.
  std::vector<vs::FrameToSend> drain() {
    std::vector<vs::FrameToSend> out;
    for (;;) {
      auto r = rx->try_recv();
      if (r.status != qz_base::RecvStatus::Value) break;
      out.push_back(std::move(*r.value));
      viewer->in_flight->fetch_sub(1);
    }
    return out;
  }
  void ack(std::uint64_t id) {
    std::lock_guard l(viewer->feedback->mutex);
    viewer->feedback->acks.push_back(id);
  }
  void loss(std::uint64_t id) {
    std::lock_guard l(viewer->feedback->mutex);
    viewer->feedback->losses.push_back(id);
  }
};

// Builds the software encoder for every key, and fails on purpose when told to.
struct FaultPlan {
  int fail_in_service = 0;  // the next n non-probe encode calls throw
  std::function<void()> on_build;
  std::vector<std::string> built;
  std::vector<std::uint32_t> bitrates;  // every set_bitrate, in order
};

class FaultyBackend : public codec::EncoderBackend {
 public:
  FaultyBackend(std::unique_ptr<codec::EncoderBackend> inner, FaultPlan* plan) : inner_(std::move(inner)), plan_(plan) {}
  void set_bitrate(std::uint32_t b) override {
    plan_->bitrates.push_back(b);
    inner_->set_bitrate(b);
  }
  std::vector<qz_codec_core::EncodedFrame> encode_bgra_ltr(qz_codec_core::ByteView px, bool key,
                                                           codec::LtrRequest ltr) override {
    if (calls_++ > 0 && plan_->fail_in_service > 0) {
      --plan_->fail_in_service;
      throw qz_base::Error("injected encoder fault");
    }
    return inner_->encode_bgra_ltr(px, key, ltr);
  }

 private:
  std::unique_ptr<codec::EncoderBackend> inner_;
  FaultPlan* plan_;
  int calls_ = 0;
};

class FaultyFactory : public codec::EncoderFactory {
 public:
  explicit FaultyFactory(FaultPlan* plan) : plan_(plan) {}
  codec::HostEncoder build(const codec::CandidateKey& key, std::uint32_t fps, std::uint32_t bitrate) override {
    plan_->built.push_back(key.device);
    if (plan_->on_build) {
      auto hook = std::move(plan_->on_build);
      plan_->on_build = nullptr;
      hook();
    }
    return codec::HostEncoder(std::make_unique<FaultyBackend>(
        codec::make_software_encoder(Codec::H264, Chroma::Yuv420_8, key.width, key.height, fps, bitrate), plan_));
  }

 private:
  FaultPlan* plan_;
};

// A live capture the test feeds: each turn takes the queued frame, or repeats `still`.
class FakeCapture : public cap::Capture {
 public:
  std::optional<cap::CapturedFrame> next_frame(std::chrono::nanoseconds) override {
    if (!queue.empty()) {
      auto f = queue.front();
      queue.pop_front();
      last = f;
      return f;
    }
    if (repeat && last) return last;
    return std::nullopt;
  }
  std::optional<std::string> terminal_error() const override { return terminal; }
  void capture_once() override { ++requests; }
  std::optional<cap::CapturedFrame> last_frame() const override { return last; }
  std::uint64_t dropped_frames() const override { return 0; }
  cap::Sizes sizes() const override { return size; }
  bool can_park() const override { return parkable; }
  void set_paused(bool p) override { paused = p; }

  static cap::CapturedFrame frame(std::uint32_t w, std::uint32_t h, std::uint8_t shade, std::size_t extra = 0) {
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4 + extra, shade);
    return {qz_base::Instant{}, qz_test::pixels_of(px), w, h};
  }

  std::deque<cap::CapturedFrame> queue;
  std::optional<cap::CapturedFrame> last;
  std::optional<std::string> terminal;
  bool repeat = false;
  int requests = 0;
  cap::Sizes size{W, H, W, H};
  bool parkable = false;
  bool paused = false;
};

struct Harness {
  qz_base::ManualClock clock;
  qz_host::linux::HostSignals signals;
  std::shared_ptr<ViewerList> list = std::make_shared<ViewerList>();
  std::shared_ptr<qz_host::linux::EncoderLifecycle> life = std::make_shared<qz_host::linux::EncoderLifecycle>();
  FaultPlan plan;
  FaultyFactory factory{&plan};
  std::vector<std::pair<LogStream, std::string>> lines;
  cap::Source source;
  enc::Options opt;
  std::unique_ptr<enc::EncodeLoop> loop;
  std::vector<std::unique_ptr<TestViewer>> viewers;

  explicit Harness(cap::Source src = cap::SyntheticBgra(W, H)) : source(std::move(src)) {
    opt.width = W;
    opt.height = H;
    opt.fps = 60;
    opt.encoder_kind = codec::EncoderKind::Software;
    // Input long ago: idle.
    signals.last_input_ms = -1000000;
  }
  TestViewer& add(std::vector<SessionFormat> formats = {{Codec::H264, Chroma::Yuv420_8}}, std::uint32_t caps = 0) {
    viewers.push_back(std::make_unique<TestViewer>(std::move(formats), caps));
    std::lock_guard l(list->mutex);
    list->viewers.push_back(viewers.back()->viewer);
    return *viewers.back();
  }
  cap::DisplaySwitching* switching = nullptr;
  std::shared_ptr<qz_host::managed_format::ManagedFormat> managed;
  codec::EncoderFactory* factory_override = nullptr;
  std::function<bool()> others_open;  // the session's viewers outside the list
  enc::EncodeLoop& make(std::optional<codec::EncoderInventory> inventory = std::nullopt) {
    enc::Env env;
    env.others_open = others_open;
    env.switching = switching;
    env.managed_format = managed;
    env.clock = &clock;
    env.signals = &signals;
    env.factory = factory_override ? factory_override : &factory;
    env.inventory = inventory.value_or(codec::EncoderInventory{});
    env.log = [this](LogStream s, std::string_view l) { lines.emplace_back(s, std::string(l)); };
    loop = std::make_unique<enc::EncodeLoop>(opt, list, source, life, std::move(env));
    return *loop;
  }
  bool turn() {
    clock.advance(std::chrono::nanoseconds(1000000000 / opt.fps));
    return loop->turn();
  }
  bool logged(std::string_view text) const {
    for (const auto& l : lines) {
      if (l.second.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

std::optional<qz_proto::frame_payload::ConfigBytes> config_of(const vs::FrameToSend& f) {
  auto p = qz_proto::frame_payload::parse(*f.payload);
  EXPECT_TRUE(p.has_value());
  return p ? p->config : std::nullopt;
}

TEST(EncodeLoop, FramesNumberedFromOneKeyFrameFirstWithConfiguration) {
  Harness h;
  auto& v = h.add();
  auto& loop = h.make();
  ASSERT_TRUE(loop.start());
  EXPECT_TRUE(h.logged("encode ladder: 320x240  (adaptive: false)"));
  std::vector<vs::FrameToSend> got;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(h.turn());
    for (auto& f : v.drain()) got.push_back(std::move(f));
  }
  ASSERT_EQ(got.size(), 6u);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].frame_id, i + 1);
  EXPECT_TRUE(got[0].keyframe);
  EXPECT_EQ(got[0].flags, 1);
  EXPECT_FALSE(got[0].reliable);
  auto cfg = config_of(got[0]);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->codec, qz_codec_core::code(Codec::H264));
  EXPECT_FALSE(cfg->sps.empty());
  EXPECT_FALSE(got[1].keyframe);
  EXPECT_FALSE(config_of(got[1]));
  EXPECT_EQ(loop.frame_counter(), 6u);
  EXPECT_EQ(h.loop->stats().refused, 0u);
  std::lock_guard l(v.viewer->feedback->mutex);
  EXPECT_EQ(v.viewer->feedback->stream_format, (SessionFormat{Codec::H264, Chroma::Yuv420_8}));
  EXPECT_EQ(v.viewer->feedback->viewers, 1u);
}

TEST(EncodeLoop, SenderThatFallsBehindHoldsTheNextFrameBackInsteadOfLosingIt) {
  Harness h;
  auto& v = h.add();
  auto& loop = h.make();
  ASSERT_TRUE(loop.start());
  ASSERT_TRUE(h.turn());
  ASSERT_TRUE(h.turn());  // two frames in the sender: one being sent, one waiting
  // While the sender works on them (a key frame paced over three intervals, a slow path), the
  // loop makes no frame that would have to wait or be dropped.
  ASSERT_TRUE(h.turn());
  ASSERT_TRUE(h.turn());
  EXPECT_EQ(loop.frame_counter(), 2u);
  EXPECT_EQ(loop.stats().held_back, 2u);
  // However long it takes: with no viewer to serve sooner, a frame dropped would only cost a key
  // frame that takes the sender longer still.
  h.clock.advance(1s);
  ASSERT_TRUE(h.turn());
  EXPECT_EQ(loop.frame_counter(), 2u);
  EXPECT_EQ(loop.stats().held_back, 3u);
  EXPECT_LE(loop.deadline() - h.clock.now(), 1ms) << "it looks again soon, not a whole interval later";
  auto first = v.drain();
  ASSERT_EQ(first.size(), 2u);
  ASSERT_TRUE(h.turn());
  auto next = v.drain();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].frame_id, 3u) << "the stream goes on without a gap";
  EXPECT_FALSE(next[0].keyframe) << "nothing was lost, so nothing is repaired";
  EXPECT_EQ(loop.stats().refused, 0u);
}

TEST(EncodeLoop, CadenceAdvancesOneIntervalAndALateTurnDoesNotCatchUp) {
  Harness h;
  h.add();
  auto& loop = h.make();
  ASSERT_TRUE(loop.start());
  const auto t0 = loop.deadline();
  ASSERT_TRUE(loop.turn());  // on time: the next slot is one interval on
  const auto interval = std::chrono::nanoseconds(16666666);
  EXPECT_EQ(loop.deadline() - t0, interval);
  h.clock.advance(100ms);  // late by several slots
  ASSERT_TRUE(loop.turn());
  EXPECT_EQ(loop.deadline(), h.clock.now());
}

TEST(EncodeLoop, FrameTheSenderCouldNotSendWholeIsRepairedWithAKeyFrame) {
  Harness h;
  auto& v = h.add();
  auto& loop = h.make();
  ASSERT_TRUE(loop.start());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(h.turn());
    v.drain();
  }
  h.clock.advance(200ms);  // the first key frame is far enough back
  vs::note_unsent(*v.viewer->cells.unsent, 3);
  vs::note_unsent(*v.viewer->cells.unsent, 2);
  ASSERT_TRUE(h.turn());
  auto f = v.drain();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_TRUE(f[0].keyframe) << "no viewer reported it, yet the stream is repaired";
  EXPECT_EQ(loop.tracker().idrs(), 1u);
  EXPECT_EQ(v.viewer->cells.unsent->load(), 0u);
}

TEST(EncodeLoop, EveryViewerGetsTheSamePayloadAndAFullQueueMissesOnlyItsFrame) {
  Harness h;
  auto& a = h.add();
  auto& b = h.add();
  auto& slow = h.add();  // never read: its queue of two fills
  auto& loop = h.make();
  ASSERT_TRUE(loop.start());
  std::vector<vs::FrameToSend> got_a, got_b;
  // The loop waits a few intervals for the stalled viewer, then serves the others without it.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(h.turn());
    for (auto& f : a.drain()) got_a.push_back(std::move(f));
    for (auto& f : b.drain()) got_b.push_back(std::move(f));
  }
  EXPECT_GT(loop.stats().held_back, 0u);
  ASSERT_GE(got_a.size(), 5u);
  ASSERT_EQ(got_a.size(), got_b.size());
  for (std::size_t i = 0; i < got_a.size(); ++i) {
    EXPECT_EQ(got_a[i].frame_id, i + 1);
    EXPECT_EQ(got_a[i].payload.get(), got_b[i].payload.get());  // one buffer shared by all
  }
  auto s = slow.drain();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].frame_id, 1u);
  EXPECT_EQ(loop.stats().refused, got_a.size() - 2);
  // The frames the slow viewer missed are repaired like frames it lost: once for the run of
  // refusals, not with a key frame every 200 ms for everyone while its queue stays full.
  EXPECT_TRUE(loop.tracker().pending_loss() || loop.tracker().idrs() > 0);
  std::size_t keys = 0;
  for (const auto& f : got_a) keys += f.keyframe ? 1 : 0;
  EXPECT_EQ(loop.tracker().idrs(), 1u);
  EXPECT_EQ(keys, 2u) << "the first frame and the one repair";
}

TEST(EncodeLoop, LossOrKeyRequestGivesOneKeyFrameSpacedFromTheLast) {
  Harness h;
  auto& v = h.add();
  auto& loop = h.make();
  ASSERT_TRUE(loop.start());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(h.turn());
    v.drain();
  }
  // A key-frame request twice within 100 ms of the first key frame: held until 200 ms have
  // passed since it, then one key frame.
  {
    std::lock_guard l(v.viewer->feedback->mutex);
    v.viewer->feedback->keyframe_request = true;
  }
  ASSERT_TRUE(h.turn());
  EXPECT_FALSE(v.drain().at(0).keyframe);
  {
    std::lock_guard l(v.viewer->feedback->mutex);
    v.viewer->feedback->keyframe_request = true;
  }
  h.clock.advance(200ms);
  ASSERT_TRUE(h.turn());
  auto f = v.drain();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_TRUE(f[0].keyframe);
  ASSERT_TRUE(config_of(f[0]));  // a key frame carries the cached configuration
  ASSERT_TRUE(h.turn());
  EXPECT_FALSE(v.drain().at(0).keyframe);
  // A loss with no acknowledgement: the software encoder has no long-term references, so the
  // repair is a key frame (once 200 ms have passed since the last one).
  v.loss(loop.frame_counter() - 1);
  ASSERT_TRUE(h.turn());
  EXPECT_FALSE(v.drain().at(0).keyframe);
  h.clock.advance(200ms);
  ASSERT_TRUE(h.turn());
  auto r = v.drain();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].keyframe);
  EXPECT_EQ(loop.tracker().idrs(), 1u);
  ASSERT_TRUE(h.turn());
  EXPECT_FALSE(v.drain().at(0).keyframe);
}

TEST(EncodeLoop, FrameWhoseSizeIsNotTheEncodersIsNotEncoded) {
  struct Case {
    const char* name;
    cap::CapturedFrame frame;
  } cases[] = {
      {"other geometry", FakeCapture::frame(W + 2, H, 9)},
      {"buffer longer than its geometry", FakeCapture::frame(W, H, 9, 4)},
  };
  for (auto& c : cases) {
    auto capture = std::make_unique<FakeCapture>();
    capture->last = FakeCapture::frame(W, H, 1);
    FakeCapture* fc = capture.get();
    Harness h{cap::Source(std::move(capture))};
    auto& v = h.add();
    auto& loop = h.make();
    ASSERT_TRUE(loop.start()) << c.name;
    fc->queue.push_back(FakeCapture::frame(W, H, 2));
    ASSERT_TRUE(h.turn());
    EXPECT_EQ(v.drain().size(), 1u) << c.name;
    fc->queue.push_back(c.frame);
    ASSERT_TRUE(h.turn());
    EXPECT_TRUE(v.drain().empty()) << c.name;
    fc->queue.push_back(FakeCapture::frame(W, H, 3));
    ASSERT_TRUE(h.turn());
    EXPECT_EQ(v.drain().size(), 1u) << c.name;
  }
}

// Two monitors side by side: the first W x H, the second twice as large to its right.
struct TwoDisplays {
  cap::DisplaySwitching sw;
  std::vector<std::tuple<std::vector<cap::DisplayChoice>, cap::Sizes, std::uint8_t>> announced;
  std::vector<std::optional<std::size_t>> started;
  std::optional<cap::InputRect> aimed;  // where the input was last aimed

  TwoDisplays() {
    sw.aim_input = [this](const cap::InputRect& r) { aimed = r; };
    sw.displays = {{0, 0, W, H, W, H, 1, true}, {W, 0, 2 * W, 2 * H, 2 * W, 2 * H, 2, false}};
    sw.current = 0;
    sw.parked = std::make_shared<cap::ParkedCaptures>();
    sw.announce = [this](const std::vector<cap::DisplayChoice>& c, cap::Sizes s, std::uint8_t choice) {
      announced.emplace_back(c, s, choice);
    };
    sw.start = [this](std::optional<std::size_t> display) -> std::unique_ptr<cap::Capture> {
      started.push_back(display);
      if (!display || *display != 1) qz_base::fail("no such display");
      auto c = std::make_unique<FakeCapture>();
      c->size = {2 * W, 2 * H, 2 * W, 2 * H};
      c->last = FakeCapture::frame(2 * W, 2 * H, 7);
      c->repeat = true;
      c->parkable = true;
      return c;
    };
  }
};

TEST(EncodeLoop, DisplayChoiceSwitchesTheCaptureAndTheEncoderFollowsItsSize) {
  auto first = std::make_unique<FakeCapture>();
  first->last = FakeCapture::frame(W, H, 1);
  first->repeat = true;
  first->parkable = true;
  FakeCapture* primary = first.get();
  Harness h{cap::Source(std::move(first))};
  TwoDisplays d;
  h.switching = &d.sw;
  auto& v = h.add();
  auto& loop = h.make();
  ASSERT_TRUE(loop.start());
  ASSERT_TRUE(h.turn());
  (void)v.drain();
  auto choose = [&](std::uint8_t c) {
    std::lock_guard l(v.viewer->feedback->mutex);
    v.viewer->feedback->display_choice = c;
  };

  // A choice the host does not offer, and the display already shown, change nothing.
  for (std::uint8_t c : {std::uint8_t{5}, std::uint8_t{1}}) {
    choose(c);
    ASSERT_TRUE(h.turn());
    EXPECT_EQ(loop.encoded_size(), (qz_proto::scale::Size{W, H}));
    EXPECT_FALSE(v.drain().empty()) << "the picture goes on";
  }
  EXPECT_TRUE(h.logged("client asked for choice 5, which this host does not offer (3 available)"));
  EXPECT_TRUE(d.started.empty());
  {
    std::lock_guard l(v.viewer->feedback->mutex);
    EXPECT_FALSE(v.viewer->feedback->display_choice) << "the choice is taken";
  }

  // Choice 2 is the second monitor: its capture, its size, a key frame, the viewers told.
  choose(2);
  ASSERT_TRUE(h.turn());
  EXPECT_EQ(d.started, (std::vector<std::optional<std::size_t>>{1}));
  EXPECT_TRUE(h.logged("display 1 is live"));
  EXPECT_EQ(loop.current_display(), std::optional<std::size_t>(1));
  EXPECT_EQ(loop.encoded_size(), (qz_proto::scale::Size{2 * W, 2 * H}));
  ASSERT_EQ(d.announced.size(), 1u);
  EXPECT_EQ(std::get<1>(d.announced[0]), (cap::Sizes{2 * W, 2 * H, 2 * W, 2 * H}));
  EXPECT_EQ(std::get<2>(d.announced[0]), 2);
  EXPECT_EQ(std::get<0>(d.announced[0]).size(), 3u);
  ASSERT_TRUE(d.aimed.has_value());
  EXPECT_EQ(d.aimed->x, W);
  EXPECT_EQ(d.aimed->width, 2 * W);
  EXPECT_TRUE(primary->paused) << "the replaced capture is parked, paused";
  std::vector<vs::FrameToSend> after;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(h.turn());
    for (auto& f : v.drain()) after.push_back(std::move(f));
  }
  ASSERT_FALSE(after.empty());
  EXPECT_TRUE(after[0].keyframe) << "the new size starts with a key frame";
  EXPECT_TRUE(config_of(after[0])) << "and its configuration";

  // Choice 1 goes back to the parked capture of the first monitor without starting one.
  choose(1);
  ASSERT_TRUE(h.turn());
  EXPECT_EQ(d.started.size(), 1u);
  EXPECT_FALSE(primary->paused);
  EXPECT_EQ(loop.encoded_size(), (qz_proto::scale::Size{W, H}));
  EXPECT_EQ(loop.current_display(), std::optional<std::size_t>(0));

  // Every display (choice 0) cannot be started here: the switch is reported and the picture stays.
  choose(0);
  ASSERT_TRUE(h.turn());
  EXPECT_TRUE(h.logged("could not switch: no such display"));
  EXPECT_EQ(loop.current_display(), std::optional<std::size_t>(0));
  EXPECT_FALSE(v.drain().empty());
}

TEST(EncodeLoop, WithoutPrestartingTheReplacedCaptureIsStopped) {
  auto first = std::make_unique<FakeCapture>();
  first->last = FakeCapture::frame(W, H, 1);
  first->repeat = true;
  first->parkable = true;
  Harness h{cap::Source(std::move(first))};
  TwoDisplays d;
  d.sw.park_replaced = false;  // --no-prestart-displays
  h.switching = &d.sw;
  auto& v = h.add();
  auto& loop = h.make();
  ASSERT_TRUE(loop.start());
  {
    std::lock_guard l(v.viewer->feedback->mutex);
    v.viewer->feedback->display_choice = 2;
  }
  ASSERT_TRUE(h.turn());
  EXPECT_EQ(loop.current_display(), std::optional<std::size_t>(1));
  EXPECT_TRUE(d.sw.parked->captures.empty());
}

TEST(EncodeLoop, DisplayChoiceWithoutADisplayListIsRefused) {
  auto first = std::make_unique<FakeCapture>();
  first->last = FakeCapture::frame(W, H, 1);
  first->repeat = true;
  Harness h{cap::Source(std::move(first))};
  cap::DisplaySwitching none;  // the portal lists no displays
  h.switching = &none;
  auto& v = h.add();
  auto& loop = h.make();
  ASSERT_TRUE(loop.start());
  {
    std::lock_guard l(v.viewer->feedback->mutex);
    v.viewer->feedback->display_choice = 1;
  }
  ASSERT_TRUE(h.turn());
  EXPECT_TRUE(h.logged("display switching is not available on this capture backend"));
  EXPECT_FALSE(v.drain().empty());
}

TEST(EncodeLoop, FixedEncodeHeightScalesEveryFrame) {
  Harness h;
  h.opt.encode_height = 120;
  auto& v = h.add();
  auto& loop = h.make();
  ASSERT_TRUE(loop.start());
  EXPECT_EQ(loop.encoded_size(), (qz_proto::scale::Size{160, 120}));
  EXPECT_EQ(loop.encoder_key().width, 160u);
  EXPECT_TRUE(h.logged("encoding at 160x120 (capture 320x240)"));
  ASSERT_TRUE(h.turn());
  ASSERT_EQ(v.drain().size(), 1u);
}

codec::EncoderInventory devices(int n) {
  codec::EncoderInventory inv;
  for (int i = 0; i < n; ++i) {
    inv.push(codec::GpuTier::Discrete, {codec::InventoryDevice::Kind::Vaapi, "/dev/dri/renderD" + std::to_string(128 + i)});
  }
  return inv;
}

TEST(EncodeLoop, FailingEncoderIsReplacedAndTheStreamRestartsWithAKeyFrame) {
  Harness h;
  h.opt.encoder_kind = codec::EncoderKind::Auto;
  h.opt.codec_option = Codec::H264;
  auto& v = h.add();
  auto& loop = h.make(devices(2));
  ASSERT_TRUE(loop.start());
  EXPECT_EQ(loop.encoder_key().device, "/dev/dri/renderD128");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(h.turn());
    v.drain();
  }
  h.plan.fail_in_service = 1;
  ASSERT_TRUE(h.turn());
  EXPECT_TRUE(h.logged("active encoder failed; running bounded fallback selection: injected encoder fault"));
  EXPECT_EQ(loop.encoder_key().device, "/dev/dri/renderD129");
  auto f = v.drain();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].frame_id, 4u);  // numbering goes on across the replacement
  EXPECT_TRUE(f[0].keyframe);
  EXPECT_TRUE(config_of(f[0]));
  EXPECT_EQ(loop.stream_start(), 4u);
  ASSERT_TRUE(h.turn());
  auto g = v.drain();
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].frame_id, 5u);
  EXPECT_FALSE(g[0].keyframe);
}

TEST(EncodeLoop, RecoveryBudgetAllowsThreeFallbacksInThirtySeconds) {
  for (bool stable_between : {false, true}) {
    Harness h;
    h.opt.encoder_kind = codec::EncoderKind::Auto;
    h.opt.codec_option = Codec::H264;
    auto& v = h.add();
    auto& loop = h.make(devices(4));
    ASSERT_TRUE(loop.start());
    for (int i = 0; i < 3; ++i) {
      h.plan.fail_in_service = 1;
      ASSERT_TRUE(h.turn());
      v.drain();
      ASSERT_TRUE(h.turn());  // output after the fallback starts the stable period
      v.drain();
    }
    EXPECT_EQ(loop.stats().fallbacks, 3u);
    if (stable_between) {
      h.clock.advance(30s);
      ASSERT_TRUE(h.turn());
      v.drain();
      EXPECT_TRUE(h.logged("encoder recovery budget reset after 30 seconds of stable output"));
      h.plan.fail_in_service = 1;
      ASSERT_TRUE(h.turn());
      EXPECT_EQ(loop.stats().fallbacks, 4u);
    } else {
      h.plan.fail_in_service = 1;
      try {
        h.turn();
        FAIL() << "a fourth failure within 30 s must end the loop";
      } catch (const qz_base::Error& e) {
        EXPECT_STREQ(e.what(), "encoder recovery exhausted three attempts in 30 seconds");
      }
    }
  }
}

TEST(EncodeLoop, EncoderFailureWithoutAutoEndsTheLoopWithTheEncodersError) {
  Harness h;  // Software choice
  h.add();
  auto& loop = h.make();
  ASSERT_TRUE(loop.start());
  ASSERT_TRUE(h.turn());  // sends the probe's own first frame
  h.plan.fail_in_service = 1;
  try {
    h.turn();
    FAIL();
  } catch (const qz_base::Error& e) {
    EXPECT_STREQ(e.what(), "injected encoder fault");
  }
}

TEST(EncodeLoop, ViewerJoiningDuringTheProbeDoesNotEndTheVideo) {
  Harness h;
  auto& first = h.add();
  h.viewers.push_back(std::make_unique<TestViewer>());
  auto& joiner = *h.viewers.back();
  h.plan.on_build = [&] {
    std::lock_guard l(h.list->mutex);
    h.list->viewers.push_back(joiner.viewer);
  };
  auto& loop = h.make();
  ASSERT_TRUE(loop.start());
  EXPECT_FALSE(first.conn->reason);
  EXPECT_FALSE(joiner.conn->reason);
  ASSERT_TRUE(h.turn());
  EXPECT_EQ(first.drain().size(), 1u);
  EXPECT_EQ(joiner.drain().size(), 1u);
}

// The first selection is made again for viewers that joined while it probed, at most three times.
TEST(EncodeLoop, FirstSelectionIsRetriedWhileTheViewersChange) {
  struct Case {
    const char* name;
    int joins;  // viewers added by the next builds, one each
    bool started;
  };
  for (const Case c : {Case{"one join", 1, true}, Case{"two joins", 2, true}, Case{"a join at every probe", 3, false}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto& first = h.add();
    std::vector<std::shared_ptr<Viewer>> waiting;
    for (int i = 0; i < c.joins; ++i) {
      h.viewers.push_back(std::make_unique<TestViewer>());
      waiting.push_back(h.viewers.back()->viewer);
    }
    std::function<void()> join = [&] {
      if (waiting.empty()) return;
      {
        std::lock_guard l(h.list->mutex);
        h.list->viewers.push_back(waiting.front());
      }
      waiting.erase(waiting.begin());
      h.plan.on_build = join;
    };
    h.plan.on_build = join;
    auto& loop = h.make();
    EXPECT_EQ(loop.start(), c.started);
    std::size_t retries = 0;
    for (const auto& l : h.lines) {
      retries += l.second == "viewer membership or capabilities changed during encoder validation; retrying";
    }
    EXPECT_EQ(retries, c.started ? static_cast<std::size_t>(c.joins) : 2u);
    if (c.started) {
      EXPECT_FALSE(first.conn->reason);
      ASSERT_TRUE(h.turn());
      for (auto& v : h.viewers) EXPECT_EQ(v->drain().size(), 1u);
    } else {
      EXPECT_EQ(first.conn->reason, "viewer capabilities kept changing during encoder validation");
      EXPECT_TRUE(h.logged("closing viewer: viewer capabilities kept changing during encoder validation"));
    }
  }
}

// A joiner during a replacement's probe ends the loop: the encoder was chosen for other viewers.
TEST(EncodeLoop, ViewerJoiningDuringAFallbackProbeEndsTheLoop) {
  Harness h;
  h.opt.encoder_kind = codec::EncoderKind::Auto;
  h.opt.codec_option = Codec::H264;
  h.add();
  h.viewers.push_back(std::make_unique<TestViewer>());
  auto& joiner = *h.viewers.back();
  auto& loop = h.make(devices(2));
  ASSERT_TRUE(loop.start());
  ASSERT_TRUE(h.turn());
  h.viewers.front()->drain();
  h.plan.fail_in_service = 1;
  h.plan.on_build = [&] {
    std::lock_guard l(h.list->mutex);
    h.list->viewers.push_back(joiner.viewer);
  };
  try {
    h.turn();
    ADD_FAILURE() << "the loop went on";
  } catch (const qz_base::Error& e) {
    EXPECT_STREQ(e.what(), "viewer capabilities changed during encoder recovery");
  }
}

// An encoder of any format whose output has the shape selection accepts (parameter sets of the
// codec, one picture unit), built by device; formats listed in `refused` cannot be built.
class ShapedBackend : public codec::EncoderBackend {
 public:
  ShapedBackend(Codec codec, Chroma chroma) : codec_(codec), chroma_(chroma) {}
  void set_bitrate(std::uint32_t) override {}
  std::vector<qz_codec_core::EncodedFrame> encode_bgra_ltr(qz_codec_core::ByteView, bool key, codec::LtrRequest) override {
    qz_codec_core::EncodedFrame f;
    f.keyframe = key;
    f.pts = pts_++;
    const bool hevc = codec_ == Codec::Hevc;
    if (key) {
      qz_codec_core::CodecConfig c;
      c.codec = codec_;
      c.chroma = chroma_;
      if (hevc) {
        c.vps = {0x40, 0x01, 0x0C};
        c.sps = {0x42, 0x01, 0x01};
        c.pps = {0x44, 0x01, 0xC1};
      } else {
        c.sps = {0x67, 0x42};
        c.pps = {0x68, 0xCE};
      }
      f.config = c;
    }
    const std::vector<std::uint8_t> nal = hevc ? std::vector<std::uint8_t>{std::uint8_t(key ? 0x26 : 0x02), 0x01, 0xAF}
                                               : std::vector<std::uint8_t>{std::uint8_t(key ? 0x65 : 0x41), 0x88, 0x84};
    f.data = {0, 0, 0, static_cast<std::uint8_t>(nal.size())};
    f.data.insert(f.data.end(), nal.begin(), nal.end());
    return {f};
  }

 private:
  Codec codec_;
  Chroma chroma_;
  std::uint64_t pts_ = 0;
};

class ShapedFactory : public codec::EncoderFactory {
 public:
  codec::HostEncoder build(const codec::CandidateKey& key, std::uint32_t, std::uint32_t) override {
    built.push_back(SessionFormat{key.codec, key.chroma});
    if (on_build) {
      auto hook = std::move(on_build);
      on_build = nullptr;
      hook();
    }
    if (std::find(refused.begin(), refused.end(), SessionFormat{key.codec, key.chroma}) != refused.end()) {
      throw qz_base::Error("refused by the test device");
    }
    return codec::HostEncoder(std::make_unique<ShapedBackend>(key.codec, key.chroma));
  }
  std::vector<SessionFormat> refused;
  std::vector<SessionFormat> built;
  std::function<void()> on_build;
};

codec::EncoderInventory one_cuda_device() {
  codec::EncoderInventory inv;
  inv.push(codec::GpuTier::Discrete, {codec::InventoryDevice::Kind::Cuda, "Test GPU", 0});
  return inv;
}

// A Team session whose two viewers decode different formats: the session server asks for a
// format and the loop answers through the shared state.
TEST(EncodeLoop, TeamFormatRequestsAgainstTwoViewers) {
  namespace mf = qz_host::managed_format;
  const SessionFormat h264{Codec::H264, Chroma::Yuv420_8};
  const SessionFormat hevc{Codec::Hevc, Chroma::Yuv420_8};
  const SessionFormat hevc444{Codec::Hevc, Chroma::Yuv444_8};
  struct Case {
    const char* name;
    std::vector<SessionFormat> a, b;  // what the two viewers decode
    SessionFormat first;              // the format the session starts in
    SessionFormat wanted;
    std::vector<SessionFormat> refused;  // formats the device cannot build
    bool withdraw_while_probing;
    mf::Outcome outcome;
    SessionFormat current;
    const char* line;  // the start of a line the loop prints, or empty
    bool marked_failed;
  };
  const Case cases[] = {
      {"the format produced already", {hevc, h264}, {h264, hevc, hevc444}, hevc, hevc, {}, false,
       mf::Outcome::Succeeded, hevc, "", false},
      {"a format both viewers decode", {hevc, h264}, {h264, hevc, hevc444}, hevc, h264, {}, false,
       mf::Outcome::Succeeded, h264, "encoder format Hevc/Yuv420_8 -> H264/Yuv420_8 for live viewer capabilities", false},
      {"a format one viewer cannot decode", {h264}, {h264, hevc}, h264, hevc, {}, false, mf::Outcome::Failed, h264,
       "managed encoder format switch failed: encoder selection failed: NoCompatibleCandidate", true},
      {"a format the device cannot build", {hevc, h264}, {h264, hevc}, hevc, h264, {h264}, false, mf::Outcome::Failed,
       hevc, "managed encoder format switch failed: encoder selection failed: ", true},
      {"a request taken back during the probe", {hevc, h264}, {h264, hevc}, hevc, h264, {}, true, mf::Outcome::Failed,
       hevc, "", false},
  };
  (void)hevc444;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.opt.encoder_kind = codec::EncoderKind::Nvenc;
    ShapedFactory factory;
    factory.refused = c.refused;
    h.factory_override = &factory;
    h.managed = std::make_shared<mf::ManagedFormat>();
    auto& a = h.add(c.a);
    auto& b = h.add(c.b);
    auto& loop = h.make(one_cuda_device());
    ASSERT_TRUE(loop.start());
    {
      std::lock_guard l(h.managed->mutex);
      EXPECT_EQ(h.managed->current, c.first);
      EXPECT_FALSE(h.managed->supported.empty());
    }
    ASSERT_TRUE(h.turn());
    a.drain();
    b.drain();
    const std::size_t builds = factory.built.size();
    const auto generation = h.managed->request(c.wanted);
    ASSERT_TRUE(generation);
    EXPECT_FALSE(h.managed->request(h264)) << "a second request while one is pending";
    if (c.withdraw_while_probing) factory.on_build = [&] { h.managed->withdraw(*generation); };
    ASSERT_TRUE(h.turn());
    EXPECT_TRUE(h.managed->answered(*generation));
    {
      std::lock_guard l(h.managed->mutex);
      EXPECT_EQ(h.managed->outcome, c.outcome);
      EXPECT_EQ(h.managed->current, c.current);
      EXPECT_FALSE(h.managed->requested);
      const bool failed = std::find(h.managed->failed.begin(), h.managed->failed.end(), c.wanted) !=
                          h.managed->failed.end();
      EXPECT_EQ(failed, c.marked_failed);
    }
    EXPECT_EQ(h.managed->succeeded(*generation, c.wanted), c.outcome == mf::Outcome::Succeeded);
    if (*c.line) {
      EXPECT_TRUE(h.logged(c.line)) << c.line;
    }
    if (c.wanted == c.first) {
      EXPECT_EQ(factory.built.size(), builds) << "no encoder built for the current format";
    }
    if (c.withdraw_while_probing) {
      EXPECT_FALSE(h.logged("for live viewer capabilities"));
    }
    // The stream goes on for both, in the format produced now; a switch starts with a key frame.
    for (TestViewer* v : {&a, &b}) {
      auto frames = v->drain();
      ASSERT_FALSE(frames.empty());
      EXPECT_FALSE(v->conn->reason);
      if (c.current != c.first) {
        ASSERT_TRUE(frames.front().keyframe);
        const auto config = config_of(frames.front());
        ASSERT_TRUE(config);
        EXPECT_EQ(config->codec, qz_codec_core::code(Codec::H264));
      }
    }
    // A failed format is not tried again: a later request for it is reported once and left to
    // the session, which withdraws it.
    if (c.marked_failed) {
      const auto again = h.managed->request(c.wanted);
      ASSERT_TRUE(again);
      const std::size_t before = factory.built.size();
      ASSERT_TRUE(h.turn());
      ASSERT_TRUE(h.turn());
      EXPECT_EQ(factory.built.size(), before);
      EXPECT_FALSE(h.managed->answered(*again));
      std::size_t reported = 0;
      for (const auto& l : h.lines) reported += l.second.find("already failed; retaining current stream") != std::string::npos;
      EXPECT_EQ(reported, 1u);
      h.managed->withdraw(*again);
      EXPECT_TRUE(h.managed->answered(*again));
    }
  }
}

// A viewer that joins or sends its formats while a format switch probes leaves the current
// stream going: the probed encoder is dropped and the next turn negotiates with what the viewers
// say now (a Team request stays pending for it), where ending the loop would leave every viewer
// without a picture. One that joins between turns restarts reference-frame recovery with a key
// frame.
TEST(EncodeLoop, AViewerThatChangesDuringAFormatProbeKeepsTheStreamGoing) {
  const SessionFormat h264{Codec::H264, Chroma::Yuv420_8};
  const SessionFormat hevc{Codec::Hevc, Chroma::Yuv420_8};
  struct Case {
    const char* what;
    bool team;
    // The joiner's formats when it joins and once the probe has begun; the format the next
    // turn settles on.
    std::vector<SessionFormat> joins_with, then;
    SessionFormat settled;
  } cases[] = {
      {"a Team request while a viewer joins", true, {h264, hevc}, {h264, hevc}, h264},
      {"a joiner whose list arrives during the probe", false, {h264}, {hevc, h264}, hevc},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    h.opt.encoder_kind = codec::EncoderKind::Nvenc;
    ShapedFactory factory;
    h.factory_override = &factory;
    if (c.team) h.managed = std::make_shared<qz_host::managed_format::ManagedFormat>();
    auto& first = h.add({hevc, h264});
    auto& loop = h.make(one_cuda_device());
    ASSERT_TRUE(loop.start());
    ASSERT_TRUE(h.turn());
    ASSERT_EQ(loop.stream_format(), hevc);
    (void)first.drain();
    auto& joiner = *h.viewers.emplace_back(std::make_unique<TestViewer>(c.joins_with));
    std::optional<std::uint64_t> request;
    if (c.team) {
      // The viewer joins while the probe for the request runs.
      factory.on_build = [&] {
        std::lock_guard l(h.list->mutex);
        h.list->viewers.push_back(joiner.viewer);
      };
      request = h.managed->request(h264);
      ASSERT_TRUE(request);
    } else {
      // The viewer is in the list with what it said so far; its list changes during the probe.
      {
        std::lock_guard l(h.list->mutex);
        h.list->viewers.push_back(joiner.viewer);
      }
      factory.on_build = [&] {
        std::lock_guard l(joiner.viewer->feedback->mutex);
        joiner.viewer->feedback->formats = c.then;
      };
    }
    const std::size_t probes = factory.built.size();
    ASSERT_TRUE(h.turn()) << "the loop ended";
    EXPECT_EQ(factory.built.size(), probes + 1) << "one probe, dropped";
    EXPECT_TRUE(h.logged("viewer capabilities changed during encoder format switch; keeping the current stream"));
    EXPECT_EQ(loop.stream_format(), hevc);
    EXPECT_FALSE(first.drain().empty()) << "the first viewer's picture stopped";
    if (request) {
      EXPECT_FALSE(h.managed->answered(*request)) << "the request was answered before its switch";
    }
    // The next turn negotiates with the lists of now.
    ASSERT_TRUE(h.turn());
    EXPECT_EQ(loop.stream_format(), c.settled);
    if (request) {
      EXPECT_TRUE(h.managed->succeeded(*request, h264));
    }
    for (auto* v : {&first, &joiner}) {
      const auto frames = v->drain();
      ASSERT_FALSE(frames.empty());
      if (c.settled != hevc) {
        EXPECT_TRUE(frames.back().keyframe) << "the new format starts with a key frame";
      }
    }
  }
}

TEST(EncodeLoop, TeamSessionFollowsItsViewers) {
  namespace mf = qz_host::managed_format;
  const SessionFormat hevc{Codec::Hevc, Chroma::Yuv420_8};
  {
    Harness h;
    h.opt.encoder_kind = codec::EncoderKind::Nvenc;
    ShapedFactory factory;
    h.factory_override = &factory;
    h.managed = std::make_shared<mf::ManagedFormat>();
    auto& a = h.add({hevc});
    auto& loop = h.make(one_cuda_device());
    ASSERT_TRUE(loop.start());
    std::vector<vs::FrameToSend> frames;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(h.turn());
      for (auto& f : a.drain()) frames.push_back(std::move(f));
    }
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_TRUE(frames[0].keyframe);
    EXPECT_FALSE(frames[2].keyframe);
    auto& b = h.add({hevc});
    ASSERT_TRUE(h.turn());
    frames = a.drain();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].keyframe) << "the new membership starts with a key frame";
    EXPECT_EQ(b.drain().size(), 1u);
    ASSERT_TRUE(h.turn());
    frames = a.drain();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_FALSE(frames[0].keyframe);
  }
}

// While the session has viewers outside the loop's list (tools-only ones), the loop stays with
// nobody to send pictures to: it takes no picture and encodes nothing, the media viewer that joins
// starts from a key frame unasked, and the loop ends once the others have gone too.
TEST(EncodeLoop, OtherViewersKeepTheLoopIdleUntilAMediaViewerJoins) {
  auto capture = std::make_unique<FakeCapture>();
  capture->last = FakeCapture::frame(W, H, 1);
  capture->repeat = true;
  FakeCapture* fc = capture.get();
  Harness h{cap::Source(std::move(capture))};
  bool others = true;
  h.others_open = [&others] { return others; };
  auto& a = h.add();
  auto& loop = h.make();
  ASSERT_TRUE(loop.start());
  ASSERT_TRUE(h.turn());
  ASSERT_TRUE(h.turn());
  EXPECT_EQ(a.drain().size(), 2u);
  a.conn->reason = "gone";
  fc->queue.push_back(FakeCapture::frame(W, H, 2));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(h.turn()) << "turn " << i;
    EXPECT_TRUE(h.life->running) << "turn " << i;
  }
  EXPECT_EQ(fc->queue.size(), 1u) << "a picture was taken with nobody to send it to";
  EXPECT_EQ(loop.frame_counter(), 2u);
  auto& b = h.add();
  ASSERT_TRUE(h.turn());
  auto frames = b.drain();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].keyframe);
  EXPECT_TRUE(config_of(frames[0]));
  EXPECT_TRUE(fc->queue.empty()) << "the waiting picture is the one sent";
  b.conn->reason = "gone";
  others = false;
  EXPECT_FALSE(h.turn());
  EXPECT_FALSE(h.life->running);
}

// A desktop capture as the X11 one behaves: every picture read replaces the last one published
// and is offered to a queue of three that refuses a picture when full; a reader takes the oldest
// queued and then the newest behind it; a fresh grab asked for is read before the next wait ends.
class DesktopCapture : public cap::Capture {
 public:
  qz_base::ManualClock* clock = nullptr;  // the loop's, which stamps every picture read
  // The screen changes to `shade` and the capture reads it.
  void change(std::uint8_t shade) {
    screen_ = shade;
    read();
  }
  std::optional<cap::CapturedFrame> next_frame(std::chrono::nanoseconds) override {
    if (once_) read();
    once_ = false;
    if (queue_.empty()) return std::nullopt;
    cap::CapturedFrame f = queue_.front();
    queue_.pop_front();
    if (!queue_.empty()) {
      f = queue_.back();
      queue_.clear();
    }
    return f;
  }
  void capture_once() override { once_ = true; }
  std::optional<cap::CapturedFrame> last_frame() const override { return latest_; }
  std::uint64_t dropped_frames() const override { return dropped_; }
  cap::Sizes sizes() const override { return {W, H, W, H}; }

 private:
  void read() {
    cap::CapturedFrame f = FakeCapture::frame(W, H, screen_);
    f.captured_at = clock->now();
    latest_ = f;
    if (queue_.size() < 3) {
      queue_.push_back(f);
    } else {
      ++dropped_;
    }
  }
  std::uint8_t screen_ = 1;
  std::deque<cap::CapturedFrame> queue_;
  std::optional<cap::CapturedFrame> latest_;
  std::uint64_t dropped_ = 0;
  bool once_ = false;
};

// The software encoder, noting the shade of every picture it is given and whether it was asked
// for a key frame.
struct Encoded {
  std::uint8_t shade;
  bool key;
};
class ShadeNotingFactory : public codec::EncoderFactory {
 public:
  class Backend : public codec::EncoderBackend {
   public:
    Backend(std::unique_ptr<codec::EncoderBackend> inner, std::vector<Encoded>& log) : inner_(std::move(inner)), log_(log) {}
    void set_bitrate(std::uint32_t b) override { inner_->set_bitrate(b); }
    std::vector<qz_codec_core::EncodedFrame> encode_bgra_ltr(qz_codec_core::ByteView px, bool key,
                                                             codec::LtrRequest ltr) override {
      log_.push_back({px.empty() ? std::uint8_t{0} : px[0], key});
      return inner_->encode_bgra_ltr(px, key, ltr);
    }

   private:
    std::unique_ptr<codec::EncoderBackend> inner_;
    std::vector<Encoded>& log_;
  };
  codec::HostEncoder build(const codec::CandidateKey& key, std::uint32_t fps, std::uint32_t bitrate) override {
    return codec::HostEncoder(std::make_unique<Backend>(
        codec::make_software_encoder(Codec::H264, Chroma::Yuv420_8, key.width, key.height, fps, bitrate), encoded));
  }
  std::vector<Encoded> encoded;
};

// The desktop changes five times while nobody is sent pictures (between two sessions, or while
// only tools-only viewers stay): the viewer that comes next, and any key frame made for a viewer
// that joins it, show the last change, never one of those the capture's queue kept.
TEST(EncodeLoop, AViewerAfterTheDesktopChangedUnwatchedSeesItsLastChange) {
  struct Case {
    const char* name;
    bool tools_only_stay;  // the loop waits idle instead of ending with its last viewer
  };
  for (const Case& c : {Case{"between sessions", false}, Case{"while only tools-only viewers stay", true}}) {
    SCOPED_TRACE(c.name);
    auto capture = std::make_unique<DesktopCapture>();
    DesktopCapture* desktop = capture.get();
    Harness h{cap::Source(std::move(capture))};
    desktop->clock = &h.clock;
    ShadeNotingFactory factory;
    h.factory_override = &factory;
    bool others = c.tools_only_stay;
    h.others_open = [&others] { return others; };
    desktop->change(1);
    auto& a = h.add();
    ASSERT_TRUE(h.make().start());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(h.turn());
    a.drain();
    a.conn->reason = "gone";
    if (c.tools_only_stay) {
      ASSERT_TRUE(h.turn());
    } else {
      EXPECT_FALSE(h.turn()) << "the session ends with its last viewer";
    }
    for (std::uint8_t shade = 2; shade <= 6; ++shade) {
      h.clock.advance(300ms);
      desktop->change(shade);
      if (c.tools_only_stay) {
        ASSERT_TRUE(h.turn());
      }
    }
    ASSERT_GT(desktop->dropped_frames(), 0u) << "the capture's queue filled";
    const std::size_t before = factory.encoded.size();
    auto& b = h.add();
    if (!c.tools_only_stay) {
      ASSERT_TRUE(h.make().start());
    }
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(h.turn());
    ASSERT_FALSE(b.drain().empty());
    // A third viewer joins and asks for a key frame, once the last one is far enough back.
    auto& v3 = h.add();
    h.clock.advance(300ms);
    {
      std::lock_guard l(v3.viewer->feedback->mutex);
      v3.viewer->feedback->keyframe_request = true;
    }
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(h.turn());
    ASSERT_FALSE(v3.drain().empty());
    ASSERT_GT(factory.encoded.size(), before);
    bool keyed_after_join = false;
    for (std::size_t i = before; i < factory.encoded.size(); ++i) {
      EXPECT_EQ(factory.encoded[i].shade, 6) << "picture " << i - before << " after the changes (key frame: "
                                             << factory.encoded[i].key << ")";
      keyed_after_join = keyed_after_join || (i > before && factory.encoded[i].key);
    }
    EXPECT_TRUE(keyed_after_join) << "the joining viewer's key frame was made";
  }
}

// A viewer that joins a running stream is told the stream's format although the encoder gave its
// configuration only with its first output, and keeps it once it is the only viewer.
TEST(EncodeLoop, AViewerJoiningARunningStreamIsToldItsFormat) {
  Harness h;
  auto& a = h.add();
  auto& loop = h.make();
  ASSERT_TRUE(loop.start());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(h.turn());
  a.drain();
  auto& b = h.add();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(h.turn());
  EXPECT_FALSE(b.drain().empty());
  a.conn->reason = "gone";
  ASSERT_TRUE(h.turn());
  EXPECT_FALSE(b.drain().empty());
  std::lock_guard l(b.viewer->feedback->mutex);
  EXPECT_EQ(b.viewer->feedback->stream_format, (SessionFormat{Codec::H264, Chroma::Yuv420_8}));
}

// A Team request for a format made while only tools-only viewers stay is negotiated for the one
// viewer that asked: it is switched to, or refused and marked failed, never answered done with
// the encoder left in another format.
TEST(EncodeLoop, TeamFormatAskedWhileOnlyToolsOnlyViewersStayIsSwitchedOrRefused) {
  namespace mf = qz_host::managed_format;
  const SessionFormat hevc{Codec::Hevc, Chroma::Yuv420_8};
  const SessionFormat hevc444{Codec::Hevc, Chroma::Yuv444_8};
  struct Case {
    const char* name;
    std::vector<SessionFormat> refused;  // formats the device cannot build
    mf::Outcome outcome;
    SessionFormat current;
  };
  const Case cases[] = {
      {"a format the device builds", {}, mf::Outcome::Succeeded, hevc444},
      {"a format the device cannot build", {hevc444}, mf::Outcome::Failed, hevc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.opt.encoder_kind = codec::EncoderKind::Nvenc;
    ShapedFactory factory;
    factory.refused = c.refused;
    h.factory_override = &factory;
    h.managed = std::make_shared<mf::ManagedFormat>();
    bool others = true;
    h.others_open = [&others] { return others; };
    auto& a = h.add({hevc, hevc444});
    auto& loop = h.make(one_cuda_device());
    ASSERT_TRUE(loop.start());
    ASSERT_TRUE(h.turn());
    a.drain();
    a.conn->reason = "gone";
    ASSERT_TRUE(h.turn());
    const auto generation = h.managed->request(hevc444);
    ASSERT_TRUE(generation);
    ASSERT_TRUE(h.turn());
    ASSERT_TRUE(h.managed->answered(*generation));
    {
      std::lock_guard l(h.managed->mutex);
      EXPECT_EQ(h.managed->outcome, c.outcome);
      EXPECT_EQ(h.managed->current, c.current);
      const bool failed = std::find(h.managed->failed.begin(), h.managed->failed.end(), hevc444) !=
                          h.managed->failed.end();
      EXPECT_EQ(failed, c.outcome == mf::Outcome::Failed);
    }
    EXPECT_EQ(h.managed->succeeded(*generation, hevc444), c.outcome == mf::Outcome::Succeeded);
    // The Team viewer the answer was for joins and is sent the format it was told.
    auto& b = h.add({c.current});
    ASSERT_TRUE(h.turn());
    const auto frames = b.drain();
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(frames.front().keyframe);
    const auto config = config_of(frames.front());
    ASSERT_TRUE(config);
    EXPECT_EQ(config->chroma, qz_codec_core::code(c.current.chroma));
  }
}

TEST(EncodeLoop, LastViewerGoneClearsTheRunningFlagAndShutdownClosesEveryone) {
  {
    Harness h;
    auto& v = h.add();
    auto& loop = h.make();
    ASSERT_TRUE(loop.start());
    ASSERT_TRUE(h.turn());
    v.conn->reason = "gone";
    EXPECT_FALSE(h.turn());
    EXPECT_FALSE(h.life->running);
  }
  {
    Harness h;
    auto& v = h.add();
    auto& loop = h.make();
    ASSERT_TRUE(loop.start());
    h.signals.shutting_down = true;
    EXPECT_FALSE(h.turn());
    EXPECT_EQ(v.conn->reason, "Linux host stopping");
  }
  {
    auto capture = std::make_unique<FakeCapture>();
    capture->last = FakeCapture::frame(W, H, 1);
    FakeCapture* fc = capture.get();
    Harness h{cap::Source(std::move(capture))};
    auto& v = h.add();
    auto& loop = h.make();
    ASSERT_TRUE(loop.start());
    fc->terminal = "portal session closed";
    EXPECT_FALSE(h.turn());
    EXPECT_EQ(v.conn->code, 77u);
    EXPECT_EQ(v.conn->reason, "Linux desktop unavailable");
    EXPECT_TRUE(loop.capture_ended());
  }
}

TEST(EncodeLoop, NoCommonEncoderClosesViewersWithTheReason) {
  Harness h;
  auto& v = h.add({{Codec::Hevc, Chroma::Yuv420_8}});
  auto& loop = h.make();
  EXPECT_FALSE(loop.start());
  ASSERT_TRUE(v.conn->reason);
  EXPECT_EQ(v.conn->reason->rfind("no common video encoder: ", 0), 0u) << *v.conn->reason;
}

TEST(EncodeLoop, RestingDesktopGetsOneLosslessStillFrameThenNothingIsEncoded) {
  auto capture = std::make_unique<FakeCapture>();
  capture->last = FakeCapture::frame(W, H, 7);
  capture->repeat = true;
  Harness h{cap::Source(std::move(capture))};
  auto& v = h.add({{Codec::H264, Chroma::Yuv420_8}}, 3);
  auto& loop = h.make();
  ASSERT_TRUE(loop.start());
  ASSERT_TRUE(h.turn());
  EXPECT_TRUE(h.logged("build-to-lossless: enabled=true format=BGRA 4:4:4:4 8-bit"));
  EXPECT_EQ(loop.still_report().state, 1) << "on, no still frame out";
  EXPECT_FALSE(loop.still_report().shown);
  std::vector<vs::FrameToSend> got;
  auto collect = [&] {
    for (auto& f : v.drain()) got.push_back(std::move(f));
  };
  collect();
  h.clock.advance(2s);
  ASSERT_TRUE(h.turn());
  collect();
  ASSERT_FALSE(got.empty());
  const auto& still = got.back();
  EXPECT_TRUE(still.reliable);
  EXPECT_TRUE(still.keyframe);
  EXPECT_EQ(still.flags, 1);
  auto cfg = config_of(still);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->codec, 3);
  EXPECT_EQ(cfg->chroma, 3);
  auto parsed = qz_proto::frame_payload::parse(*still.payload);
  EXPECT_EQ(parsed->access_unit.size(), std::size_t{W} * H * 4);
  EXPECT_TRUE(loop.still_active());
  const auto out = loop.still_report();
  EXPECT_EQ(out.state, 2) << "a still frame out";
  EXPECT_TRUE(out.shown);
  EXPECT_EQ(out.bytes, still.payload->size());
  const auto still_id = still.frame_id;
  // Nothing is encoded while the still frame is out.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(h.turn());
  EXPECT_TRUE(v.drain().empty());
  // Not displayed within 5 s: sent again with a new number.
  h.clock.advance(5s);
  ASSERT_TRUE(h.turn());
  auto again = v.drain();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(again[0].reliable);
  EXPECT_GT(again[0].frame_id, still_id);
  v.ack(again[0].frame_id);
  h.clock.advance(250ms);
  ASSERT_TRUE(h.turn());
  EXPECT_TRUE(h.logged("displayed by every viewer"));
  EXPECT_EQ(loop.still_report().state, 3) << "displayed by every viewer";
  // Counted from the last sending, not from when the picture came to rest 7 s ago.
  EXPECT_GE(loop.still_report().age_ms, 250u);
  EXPECT_LT(loop.still_report().age_ms, 1000u);
  // Input: back to realtime with a key frame.
  h.signals.last_input_ms = std::chrono::duration_cast<std::chrono::milliseconds>(h.clock.now().time_since_epoch()).count();
  ASSERT_TRUE(h.turn());
  EXPECT_TRUE(h.logged("build-to-lossless: input detected; returning to realtime HEVC"));
  auto back = v.drain();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_FALSE(back[0].reliable);
  EXPECT_TRUE(back[0].keyframe);
  EXPECT_EQ(loop.still_report().state, 1);
  EXPECT_EQ(loop.still_report().bytes, 0u);
}

TEST(EncodeLoop, StillFramesNeedEveryViewersCapability) {
  auto capture = std::make_unique<FakeCapture>();
  capture->last = FakeCapture::frame(W, H, 7);
  capture->repeat = true;
  Harness h{cap::Source(std::move(capture))};
  auto& a = h.add({{Codec::H264, Chroma::Yuv420_8}}, 3);
  h.add({{Codec::H264, Chroma::Yuv420_8}}, 1);
  auto& loop = h.make();
  ASSERT_TRUE(loop.start());
  for (int i = 0; i < 3; ++i) {
    h.clock.advance(2s);
    ASSERT_TRUE(h.turn());
    for (const auto& f : a.drain()) EXPECT_FALSE(f.reliable);
  }
  EXPECT_TRUE(h.logged("build-to-lossless: enabled=false"));
  EXPECT_EQ(loop.stats().still_frames, 0u);
  EXPECT_EQ(loop.still_report().state, 0) << "mode off";
  EXPECT_EQ(loop.still_report().age_ms, 0u);
}

TEST(StillDelivery, UnreadOlderStillFrameIsDropped) {
  qz_stream::still_delivery::Slot slot;
  vs::FrameToSend a, b;
  a.frame_id = 10;
  b.frame_id = 20;
  EXPECT_FALSE(slot.put(a));
  auto dropped = slot.put(b);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->frame_id, 10u);
  EXPECT_EQ(slot.dropped(), 1u);
  EXPECT_EQ(slot.take()->frame_id, 20u);
  EXPECT_FALSE(slot.take());
}

TEST(EncodeLoopHelpers, BitrateProductIsTakenIn64Bits) {
  struct Case {
    std::uint64_t mbps;
    std::uint32_t bps;
  } cases[] = {{12, 12000000}, {4294, 4294000000u}, {4295, 4294967295u}, {100000, 4294967295u}, {0, 0}};
  for (const auto& c : cases) EXPECT_EQ(enc::bitrate_bps(c.mbps), c.bps) << c.mbps;
}

TEST(EncodeLoop, EncoderBitrateIsTheLeastVideoShareOfTheViewers) {
  Harness h;
  auto& a = h.add();
  auto& b = h.add();
  auto& loop = h.make();
  ASSERT_TRUE(loop.start());
  // a: a fast path losing much (50 % parity); b: a slower clean one. The lossy path decides.
  a.viewer->cells.bitrate->store(12'000'000);
  a.viewer->cells.parity->store(50);
  b.viewer->cells.bitrate->store(10'000'000);
  b.viewer->cells.parity->store(5);
  h.plan.bitrates.clear();
  ASSERT_TRUE(h.turn());
  ASSERT_FALSE(h.plan.bitrates.empty());
  EXPECT_EQ(h.plan.bitrates.back(), 8'400'000u);
  // Once a's loss has passed, b's whole estimate is the lower.
  a.viewer->cells.parity->store(5);
  a.drain();
  b.drain();
  ASSERT_TRUE(h.turn());
  EXPECT_EQ(h.plan.bitrates.back(), 10'000'000u);
}

TEST(EncoderKind, ParsesTheHostsChoice) {
  EXPECT_EQ(codec::encoder_kind_from_str("AUTO"), codec::EncoderKind::Auto);
  EXPECT_EQ(codec::encoder_kind_from_str("Nvenc"), codec::EncoderKind::Nvenc);
  for (auto t : {"sw", "cpu", "software", "OpenH264"}) EXPECT_EQ(codec::encoder_kind_from_str(t), codec::EncoderKind::Software);
  try {
    codec::encoder_kind_from_str("GPU");
    FAIL();
  } catch (const qz_base::Error& e) {
    EXPECT_STREQ(e.what(), "unknown encoder \"gpu\" (expected auto, nvenc or sw)");
  }
}

TEST(EncoderSelection, CandidateOrderAndExclusions) {
  codec::EncoderInventory inv;
  inv.push(codec::GpuTier::Unknown, {codec::InventoryDevice::Kind::Vaapi, "/dev/dri/renderD129"});
  inv.push(codec::GpuTier::Discrete, {codec::InventoryDevice::Kind::Cuda, "Card", 0});
  codec::SelectRequest req;
  req.kind = codec::EncoderKind::Auto;
  req.codec = Codec::Hevc;
  req.viewer_formats = {std::vector<SessionFormat>{{Codec::Hevc, Chroma::Yuv444_8}, {Codec::H264, Chroma::Yuv420_8}}};
  req.capture_width = 1920;
  req.capture_height = 1080;
  req.use_ladder = true;
  auto c = codec::build_linux_candidates(req, inv).candidates;
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(c[0].key.backend, "nvenc");
  EXPECT_EQ(c[0].key.device, "cuda:0:Card");
  EXPECT_EQ(c[0].key.width, 1920u);
  // Every 1080p candidate comes before any 720p one; the software encoder takes H.264 4:2:0 only.
  bool seen_small = false;
  for (const auto& x : c) {
    if (x.key.height == 720) seen_small = true;
    if (x.key.height == 1080) {
      EXPECT_FALSE(seen_small);
    }
    if (x.key.backend == "openh264") {
      EXPECT_EQ(x.key.codec, Codec::H264);
    }
    if (x.key.backend == "vaapi") {
      EXPECT_EQ(x.key.chroma, Chroma::Yuv420_8);
    }
  }
  req.excluded = {c[0].key};
  auto d = codec::build_linux_candidates(req, inv).candidates;
  EXPECT_EQ(d.size(), c.size() - 1);
  req.kind = codec::EncoderKind::Nvenc;
  inv = codec::EncoderInventory{};
  EXPECT_TRUE(codec::build_linux_candidates(req, inv).candidates.empty());
}

TEST(EncoderSelection, ReleasedEncoderRefusesWork) {
  codec::HostEncoder e;
  std::vector<std::uint8_t> px(16);
  for (auto op : {0, 1}) {
    try {
      if (op == 0) e.set_bitrate(1);
      else e.encode_bgra_ltr(px, false, {});
      FAIL();
    } catch (const qz_base::Error& err) {
      EXPECT_STREQ(err.what(), "encoder has been released for recovery");
    }
  }
}

TEST(SyntheticBgra, DriftingPatternWithAMovingWhiteSquare) {
  cap::SyntheticBgra s(200, 100);
  auto p0 = s.next();
  auto px = [&](std::span<const std::uint8_t> p, std::uint32_t x, std::uint32_t y) {
    const auto* q = p.data() + (std::size_t{y} * 200 + x) * 4;
    return std::array<int, 4>{q[0], q[1], q[2], q[3]};
  };
  EXPECT_EQ(px(p0, 0, 0), (std::array<int, 4>{255, 255, 255, 255}));    // the square at (0, 0)
  EXPECT_EQ(px(p0, 70, 80), (std::array<int, 4>{70, 80, 150, 255}));
  auto p1 = s.next();  // N = 1: square at (7, 3)
  EXPECT_EQ(px(p1, 6, 50), (std::array<int, 4>{(2 + 6) % 256, 1 + 50, 56, 255}));
  EXPECT_EQ(px(p1, 7, 3), (std::array<int, 4>{255, 255, 255, 255}));
  EXPECT_EQ(px(p1, 7, 2)[2], 9);
  EXPECT_EQ(px(p1, 199, 99), (std::array<int, 4>{(2 + 199) % 256, 100, (199 + 99) % 256, 255}));
  EXPECT_EQ(s.frames(), 2u);
}

}  // namespace

namespace {

// What the link-statistics record is built from: the ages of live frames as the loop receives
// them (none from the synthetic picture), the time each turn spends after its frame is in hand,
// and the sum of the viewers' bandwidth back-offs.
TEST(EncodeLoop, StatisticsTakeFrameAgesEncodeTimeAndViewerBackoffs) {
  auto capture = std::make_unique<FakeCapture>();
  capture->last = FakeCapture::frame(W, H, 1);
  FakeCapture* fc = capture.get();
  Harness h(cap::Source(std::move(capture)));
  auto& a = h.add();
  auto& b = h.add();
  auto& loop = h.make();
  ASSERT_TRUE(loop.start());
  a.viewer->cells.backoffs->store(2);
  b.viewer->cells.backoffs->store(3);
  const auto before = loop.stats();
  for (std::uint8_t i = 0; i < 4; ++i) {
    h.clock.advance(std::chrono::nanoseconds(1000000000 / h.opt.fps));
    auto f = FakeCapture::frame(W, H, static_cast<std::uint8_t>(10 + i));
    f.captured_at = h.clock.now() - std::chrono::milliseconds(4 + i);  // 4, 5, 6, 7 ms old
    fc->queue.push_back(f);
    ASSERT_TRUE(loop.turn());
    a.drain();
    b.drain();
  }
  EXPECT_EQ(loop.stats().age_count - before.age_count, 4u);
  EXPECT_EQ(loop.stats().age_ns - before.age_ns, 22'000'000u);
  EXPECT_EQ(loop.backoffs(), 5u);
  // A turn that times out waiting for a picture records no age.
  const auto counted = loop.stats().age_count;
  ASSERT_TRUE(h.turn());
  EXPECT_EQ(loop.stats().age_count, counted);

  Harness synthetic;
  synthetic.add();
  auto& sl = synthetic.make();
  ASSERT_TRUE(sl.start());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(synthetic.turn());
  EXPECT_EQ(sl.stats().age_count, 0u) << "the synthetic picture has no capture age";
}

}  // namespace

namespace {

// Every pixel against the pattern's definition, over frames whose colour sums wrap around.
TEST(SyntheticBgra, EveryPixelFollowsThePatternAcrossWraparounds) {
  constexpr std::uint32_t w = 300, h = 270;
  cap::SyntheticBgra s(w, h);
  for (std::uint64_t n = 0; n < 140; ++n) {
    auto p = s.next();
    if (n % 23 != 0 && n != 139) continue;
    const std::uint32_t left = static_cast<std::uint32_t>((n * 7) % (w - 64));
    const std::uint32_t top = static_cast<std::uint32_t>((n * 3) % (h - 64));
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        const bool square = x >= left && x < left + 64 && y >= top && y < top + 64;
        const std::uint8_t* q = p.data() + (std::size_t{y} * w + x) * 4;
        const std::array<int, 4> want = square ? std::array<int, 4>{255, 255, 255, 255}
                                               : std::array<int, 4>{static_cast<int>((2 * n + x) % 256),
                                                                    static_cast<int>((n + y) % 256),
                                                                    static_cast<int>((x + y) % 256), 255};
        ASSERT_EQ((std::array<int, 4>{q[0], q[1], q[2], q[3]}), want) << "n " << n << " at " << x << "," << y;
      }
    }
  }
}


// ---------------------------------------------------------------------------------------------
// Still frames over real loopback connections: the encode loop on the host's clock, each
// viewer's own sender with its still deliveries as the session starts them, and at the far ends
// a viewer that reads slowly, one that never acknowledges and one that acknowledges.

namespace asio = boost::asio;

// The far end of one connection, reading the host's reliable streams one after another.
struct StillReader {
  bool slow = false;  // reads only what the test grants
  bool acks = false;  // acknowledges each frame it read whole, through the session's control intake
  std::shared_ptr<Viewer> viewer;
  std::shared_ptr<vs::Feedback> send_feedback;
  std::atomic<int> streams{0};  // streams the host opened
  std::atomic<int> whole{0};    // read to their end
  std::atomic<int> cut{0};      // reset by the host before their end
  std::atomic<bool> reading{false};
  std::atomic<std::uint64_t> consumed{0};
  std::atomic<std::uint64_t> in_stream{0};  // of the stream it reads now
  std::atomic<std::uint64_t> granted{0};
  std::optional<qz_base::WatchSender<std::uint64_t>> grant_tx;
  std::optional<qz_base::WatchReceiver<std::uint64_t>> grant_rx;

  StillReader() {
    auto [tx, rx] = qz_base::watch_channel<std::uint64_t>(0);
    grant_tx.emplace(std::move(tx));
    grant_rx.emplace(std::move(rx));
  }
  void grant(std::uint64_t more) {
    granted += more;
    (void)grant_tx->send(granted.load());
  }
  void ack(std::uint64_t frame) {
    std::lock_guard lock(viewer->feedback->mutex);
    qz_host::linux::apply_control(*viewer->feedback, *send_feedback, {qz_proto::control::FrameAck{frame}},
                                  [](const std::string&) {});
  }
};

asio::awaitable<void> read_stills(qz_net::quic::Connection connection, std::shared_ptr<StillReader> r) {
  auto grants = *r->grant_rx;
  for (;;) {
    qz_net::quic::RecvStream stream;
    try {
      stream = co_await connection.accept_uni();
    } catch (const std::exception&) {
      co_return;  // the connection is gone
    }
    ++r->streams;
    r->in_stream = 0;
    r->reading = true;
    std::vector<std::uint8_t> head;  // the tag and the frame number
    try {
      for (;;) {
        std::size_t most = 65536;
        if (r->slow) {
          const std::uint64_t at = r->consumed.load();
          auto g = co_await grants.wait_for([at](std::uint64_t v) { return v > at; });
          if (!g) co_return;
          most = static_cast<std::size_t>(std::min<std::uint64_t>(most, *g - at));
        }
        auto bytes = co_await stream.read_some(most);
        if (!bytes) break;
        for (std::size_t i = 0; i < bytes->size() && head.size() < 9; ++i) head.push_back((*bytes)[i]);
        r->consumed += bytes->size();
        r->in_stream += bytes->size();
      }
      std::uint64_t frame = 0;
      for (std::size_t i = 1; i < head.size(); ++i) frame = frame << 8 | head[i];
      if (r->acks && head.size() == 9) r->ack(frame);
      ++r->whole;
    } catch (const qz_net::quic::StreamError& e) {
      if (e.kind() == qz_net::quic::StreamErrorKind::Reset && e.code() == qz_stream::still_delivery::kStillStopped) {
        ++r->cut;
      }
    } catch (const std::exception&) {
      r->reading = false;
      co_return;
    }
    r->reading = false;
  }
}

// One viewer as the session serves it: a loopback connection whose far end takes `window` bytes
// of a stream before it reads, the viewer's frame queue and sender, its feedback records.
struct LinkedViewer {
  qz_net::quic::Endpoint client;
  qz_net::quic::Connection host, far;
  std::shared_ptr<Viewer> viewer = std::make_shared<Viewer>();
  std::shared_ptr<vs::Feedback> send_feedback = std::make_shared<vs::Feedback>();
  std::shared_ptr<vs::QuicMediaLink> link;
  std::shared_ptr<StillReader> reader = std::make_shared<StillReader>();
  vs::PipelineEnd pipeline;
};

asio::awaitable<void> connect_far_end(qz_net::quic::Endpoint& server, const qz_net::Fingerprint& pin,
                                       std::uint64_t window, LinkedViewer& v) {
  auto transport = qz_net::transport_config();
  transport.stream_receive_window = window;
  transport.connection_receive_window = 4 * window;
  v.client = qz_net::quic::Endpoint::bind(co_await asio::this_coro::executor, {asio::ip::address_v4::loopback(), 0});
  v.client.set_default_client_config(qz_net::client_config(pin, transport));
  v.far = co_await v.client.connect(server.local_address());
  auto host = co_await server.accept();
  co_await host->handshake();
  v.host = std::move(*host);
}

TEST(StillDelivery, AMinuteOfStillFramesKeepsOneDeliveryPerViewerAndStopsWhenShownOrLeft) {
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-still-test", .workers = 2});
  auto capture = std::make_unique<FakeCapture>();
  capture->last = FakeCapture::frame(W, H, 7);
  capture->repeat = true;
  Harness h{cap::Source(std::move(capture))};
  h.opt.fps = 10;
  static const qz_net::Identity host_identity = qz_net::Identity::generate();
  auto server = rt.block_on([]() -> asio::awaitable<qz_net::quic::Endpoint> {
    auto ex = co_await asio::this_coro::executor;
    co_return qz_net::quic::Endpoint::bind(ex, {asio::ip::address_v4::loopback(), 0},
                                           host_identity.server_config(qz_net::transport_config()));
  }());
  struct Kind {
    const char* what;
    bool slow, acks;
  };
  const Kind kinds[] = {{"slow reader", true, false}, {"never acknowledges", false, false}, {"acknowledges", false, true}};
  std::vector<std::unique_ptr<LinkedViewer>> viewers;
  for (const auto& k : kinds) {
    auto v = std::make_unique<LinkedViewer>();
    // The slow reader's window is far below a still frame, so its pace is the delivery's.
    rt.block_on(connect_far_end(server, host_identity.fingerprint(), k.slow ? 16384 : 4 << 20, *v));
    auto ch = vs::channel();
    v->viewer->connection = std::make_shared<FakeConnection>();
    v->viewer->frames = ch.sender;
    v->viewer->in_flight = ch.in_flight;
    v->viewer->cells = vs::Cells::make(12, ch.in_flight);
    v->viewer->feedback->formats = {{Codec::H264, Chroma::Yuv420_8}};
    v->viewer->feedback->capabilities = 3;
    v->link = std::make_shared<vs::QuicMediaLink>(v->host, rt.handle(), v->send_feedback->acks(), &h.clock);
    vs::SendSettings send;
    send.max_mbps = vs::kOrdinaryHostMaxMbps;
    send.fps = h.opt.fps;
    v->pipeline = vs::spawn_with_pacing_observed(v->link, std::move(ch.receiver), send, v->viewer->cells,
                                                 [fb = v->send_feedback] { return fb->take(); });
    v->reader->slow = k.slow;
    v->reader->acks = k.acks;
    v->reader->viewer = v->viewer;
    v->reader->send_feedback = v->send_feedback;
    rt.spawn("qz-still-reader", read_stills(v->far, v->reader)).detach();
    {
      std::lock_guard l(h.list->mutex);
      h.list->viewers.push_back(v->viewer);
    }
    viewers.push_back(std::move(v));
  }
  auto& slow = *viewers[0];
  auto& never = *viewers[1];
  auto& acker = *viewers[2];
  auto& loop = h.make();
  ASSERT_TRUE(loop.start());

  const std::uint64_t still_bytes = std::uint64_t{W} * H * 4 + 256;  // the pixels and the record around them
  std::uint64_t most_held = 0;
  const auto turn_once = [&](int turn) {
    // The slow reader takes 4 KiB a turn of a stream; the test waits until it has, so that its
    // pace is the host clock's and not the machine's.
    if (slow.reader->reading.load()) slow.reader->grant(4096);
    qz_base::poll_bounded(
        "the slow reader's share of this turn",
        [&] { return !slow.reader->reading.load() || slow.reader->consumed.load() >= slow.reader->granted.load(); },
        [&] { return fmt::format("{} of {} bytes read", slow.reader->consumed.load(), slow.reader->granted.load()); });
    // The senders and the far ends work on the machine's clock: the host's clock moves on once
    // the senders have taken what the last turn gave them and the fast readers have read (and
    // acknowledged) every copy started for them.
    qz_base::poll_bounded(
        "the senders' queues empty and the fast readers done",
        [&] {
          return std::all_of(viewers.begin(), viewers.end(), [](const auto& v) {
            return v->viewer->in_flight->load() == 0 &&
                   (v->reader->slow || v->reader->whole.load() == static_cast<int>(v->link->still_counts().started));
          });
        },
        [&] {
          return fmt::format("turn {}: fast readers read {} of {} and {} of {}", turn, viewers[1]->reader->whole.load(),
                             viewers[1]->link->still_counts().started, viewers[2]->reader->whole.load(),
                             viewers[2]->link->still_counts().started);
        });
    // A copy a reader has read to its end is over for the host only once the last of it is
    // acknowledged, a round trip later on the machine's clock. Until then the host offers no
    // copy of the same picture, so its clock waits: the next copy a viewer gets is then the one
    // due by the host's clock, however slowly the acknowledgement came.
    const auto read_but_held = [](const LinkedViewer& v) {
      const auto c = v.link->still_counts();
      const int ended = v.reader->whole.load() + v.reader->cut.load();
      return !v.reader->reading.load() && c.on_connection == 1 && static_cast<std::uint64_t>(ended) >= c.started;
    };
    qz_base::poll_bounded(
        "the host done with every copy a reader has read to its end",
        [&] { return std::none_of(viewers.begin(), viewers.end(), [&](const auto& v) { return read_but_held(*v); }); },
        [&] {
          std::string held;
          for (std::size_t i = 0; i < viewers.size(); ++i) {
            const auto c = viewers[i]->link->still_counts();
            held += fmt::format(" {}: {} read to the end of {} started, {} on the connection;", kinds[i].what,
                                viewers[i]->reader->whole.load() + viewers[i]->reader->cut.load(), c.started,
                                c.on_connection);
          }
          return fmt::format("turn {}:{}", turn, held);
        });
    ASSERT_TRUE(h.turn());
    for (const auto& v : viewers) {
      const auto c = v->link->still_counts();
      ASSERT_LE(c.on_connection, 1u) << "turn " << turn;
      ASSERT_LE(c.waiting, 1u) << "turn " << turn;
      ASSERT_LE(v->send_feedback->acks()->live_leases(), 1u) << "turn " << turn;
      most_held = std::max(most_held, c.held_bytes);
    }
  };
  int turn = 0;
  for (; turn < 60 * 10; ++turn) {
    turn_once(turn);
    if (HasFatalFailure()) return;
  }
  EXPECT_GE(loop.stats().still_frames, 10u) << "a copy every 5 s to the viewers that do not show it";
  // What the deliveries held never went past two copies of the desktop per viewer.
  EXPECT_LE(most_held, 2 * still_bytes);
  // The viewer that showed the first copy got no other.
  qz_base::poll_bounded("the acknowledging viewer's copy read", [&] { return acker.reader->whole.load() >= 1; },
                        [&] { return fmt::format("{} streams", acker.reader->streams.load()); });
  EXPECT_EQ(acker.reader->streams.load(), 1);
  EXPECT_EQ(acker.link->still_counts().started, 1u);
  // The others were sent copies all along, one after the other.
  EXPECT_GE(never.reader->whole.load(), 2);
  EXPECT_GE(slow.reader->whole.load(), 1);
  EXPECT_EQ(slow.reader->cut.load(), 0) << "no slow delivery ran out of time";

  // Input: the realtime stream comes back, and the slow viewer's delivery on its way stops
  // (while the slow reader reads nothing more), the copy behind it with it. It comes while more of
  // that copy is still to come than the reader's window lets the host send ahead (with room to
  // spare): a copy whose last bytes are on the link already reaches the reader whole however it
  // is stopped. A copy takes the slow reader 75 turns, and one starts at least every 5 s.
  const auto deep_in_a_copy = [&] {
    return slow.reader->reading.load() && slow.reader->in_stream.load() + 4 * 16384 < still_bytes;
  };
  for (const int last = turn + 200; !deep_in_a_copy() && turn < last; ++turn) {
    turn_once(turn);
    if (HasFatalFailure()) return;
  }
  ASSERT_TRUE(deep_in_a_copy()) << "the slow reader never got far from a copy's end: " << slow.reader->in_stream.load()
                                << " bytes into its stream";
  ASSERT_EQ(slow.link->still_counts().on_connection, 1u) << "a copy is on its way to the slow reader";
  const auto stopped_before = slow.link->still_counts().stopped;
  const int whole_before = slow.reader->whole.load();
  h.signals.last_input_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(h.clock.now().time_since_epoch()).count();
  ASSERT_TRUE(h.turn());
  EXPECT_TRUE(h.logged("build-to-lossless: input detected; returning to realtime HEVC"));
  qz_base::poll_bounded(
      "the slow reader's delivery stopped",
      [&] {
        const auto c = slow.link->still_counts();
        return c.on_connection == 0 && c.waiting == 0 && c.stopped > stopped_before;
      },
      [&] {
        const auto c = slow.link->still_counts();
        return fmt::format("{} on the connection, {} waiting, {} stopped", c.on_connection, c.waiting, c.stopped);
      });
  // The part of it that reached the reader is no frame: the stream ends in a reset (unless the
  // reset came before the reader took the stream at all).
  slow.reader->grant(std::uint64_t{1} << 40);
  qz_base::poll_bounded("the slow reader back at its next stream", [&] { return !slow.reader->reading.load(); },
                        [&] { return fmt::format("{} read", slow.reader->consumed.load()); });
  EXPECT_EQ(slow.reader->whole.load(), whole_before);
  EXPECT_LE(slow.reader->cut.load(), 1);
  // The realtime frame reaches each viewer's sender on the machine's clock, and with it the end
  // of a copy still on its way there (the viewer that never acknowledges may have been sent one
  // in the last turn).
  qz_base::poll_bounded(
      "every viewer's still deliveries over, holding nothing",
      [&] {
        return std::all_of(viewers.begin(), viewers.end(), [](const auto& v) {
          return v->link->still_counts().held_bytes == 0 && v->send_feedback->acks()->live_leases() == 0;
        });
      },
      [&] {
        std::string held;
        for (std::size_t i = 0; i < viewers.size(); ++i) {
          held += fmt::format(" {}: {} bytes held, {} leases;", kinds[i].what, viewers[i]->link->still_counts().held_bytes,
                              viewers[i]->send_feedback->acks()->live_leases());
        }
        return held;
      });

  {
    std::lock_guard l(h.list->mutex);
    h.list->viewers.clear();
  }
  h.loop.reset();
  for (auto& v : viewers) {
    v->far.close(0, "done");
    v->host.close(0, "done");
    v->client.close(0, "done");
  }
  server.close(0, "done");
  std::vector<vs::PipelineEnd> pipelines;
  for (const auto& v : viewers) pipelines.push_back(v->pipeline);
  viewers.clear();
  // The send threads hold the links, which time their deliveries on the harness's clock and run
  // them on this runtime: both must outlive the threads, or a frame still on its way reaches
  // freed memory as the test ends.
  for (std::size_t i = 0; i < pipelines.size(); ++i) {
    EXPECT_TRUE(pipelines[i].wait(std::chrono::seconds(20)))
        << "the send threads of viewer " << i << " (" << kinds[i].what << ") still ran 20 s after it left";
  }
  (void)rt.shutdown(std::chrono::seconds(5));
}

}  // namespace
