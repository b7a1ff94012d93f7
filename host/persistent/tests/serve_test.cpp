// A persistent viewer's connection body against a real QUIC connection on loopback and a capture
// played by the test: what the viewer reads on its control stream, what the capture is told, and
// why the body ends.
#include "host/persistent/serve.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <numeric>
#include <thread>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "host/persistent/exit.hpp"
#include "host/persistent/tests/exit_names.hpp"
#include "host/persistent/stream_acceptor.hpp"
#include "host/persistent/streams.hpp"
#include "proto/clipboard.hpp"
#include "proto/control.hpp"
#include "proto/desktop_epoch.hpp"
#include "proto/frame_payload.hpp"
#include "proto/input.hpp"
#include "tests/harness/quic_pair.hpp"

namespace {

namespace asio = boost::asio;
namespace pp = qz_host::linux_persistent::persistent;
namespace pc = qz_stream::persistent_capture;
namespace ipc = qz_stream::windows_media_ipc;
namespace se = ipc::session_event;
namespace hc = ipc::host_command;
namespace ctl = qz_proto::control;
namespace de = qz_proto::desktop_epoch;
using Bytes = std::vector<std::uint8_t>;
using Settings = qz_host::linux_persistent::PersistentHostSettings;
using namespace std::chrono_literals;

Bytes framed_batch(const std::vector<ctl::ControlMsg>& items) {
  Bytes body;
  ctl::encode_batch(items, body);
  Bytes out = {static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<ctl::ControlMsg> first_batch(std::uint32_t caps = pp::kDesktopTransitions) {
  return {ctl::VideoFormats{{{0, 0}}}, ctl::Capabilities{caps}};
}

Bytes key_frame(std::uint8_t codec = 0) {
  qz_proto::frame_payload::ConfigBytes config;
  config.codec = codec;
  config.sps = {0x67, 1};
  config.pps = {0x68, 2};
  const Bytes unit = {0, 0, 0, 1, 0x65};
  return qz_proto::frame_payload::encode(1, config, unit);
}
Bytes delta_frame() { return qz_proto::frame_payload::encode(0, std::nullopt, Bytes{0, 0, 0, 1, 0x41}); }

ipc::CaptureGeometry geometry() { return {1920, 1080, 1280, 720, 1280, 720}; }

// The viewer sender's threads are detached and let go of their connection some time after their
// queue closes; the connection's last handle must find its runtime still there, so one runtime
// stays for the whole program.
qz_base::Runtime& shared_runtime() {
  static qz_base::Runtime& rt = *new qz_base::Runtime(qz_base::Runtime::multi_thread({.name = "qz-serve-test", .workers = 2}));
  return rt;
}

// The capture side: commands are recorded, "stop" is answered with Stopped unless told not to.
struct FakeCapture {
  qz_base::Sender<ipc::SessionEvent> events;
  qz_base::Sender<pc::SharedMedia> media;
  qz_base::WatchSender<bool> revoked;
  qz_base::WatchReceiver<pc::FrameRetired> retired;
  qz_base::WatchReceiver<pc::FrameOffered> offered;
  std::mutex mutex;
  std::vector<ipc::HostCommand> commands;
  qz_base::WatchSender<std::size_t> command_count{qz_base::watch_channel<std::size_t>(0).first};
  bool answer_stop = true;
  // While true the capture reads no command, so the queue fills.
  qz_base::WatchSender<bool> held{qz_base::watch_channel<bool>(false).first};

  std::vector<ipc::HostCommand> seen() {
    std::lock_guard lock(mutex);
    return commands;
  }
  template <class C>
  std::size_t count() {
    std::size_t n = 0;
    for (const auto& c : seen()) n += std::holds_alternative<C>(c) ? 1 : 0;
    return n;
  }
};

struct Rig {
  qz_base::Runtime& rt = shared_runtime();
  qz_test::QuicPair pair;
  qz_net::quic::BiStream viewer_control;
  FakeCapture fake;
  std::optional<pc::PersistentCapture> capture;
  std::optional<qz_base::JoinHandle<void>> serving, broker;
  std::optional<qz_base::Sender<ipc::HostCommand>> commands;  // the capture's command queue
  std::mutex lines_mutex;
  std::vector<std::string> lines;
  qz_base::Clock* clock = nullptr;  // the machine's when null

  // The capture's clipboard bridge, when the rig was made with one.
  std::optional<qz_base::Receiver<pc::ClipboardCommand>> clip_commands;
  std::optional<qz_base::Sender<pc::ClipboardPacket>> clip_packets;
  std::optional<qz_base::WatchSender<std::uint64_t>> clip_epoch;

  explicit Rig(bool with_clipboard = false) {
    pair.open(rt);
    std::optional<pc::MacClipboardBridge> bridge;
    if (with_clipboard) {
      auto [ctx, crx] = qz_base::bounded_channel<pc::ClipboardCommand>(4);
      auto [ptx, prx] = qz_base::bounded_channel<pc::ClipboardPacket>(4);
      auto [etx, erx] = qz_base::watch_channel<std::uint64_t>(1);
      clip_commands.emplace(std::move(crx));
      clip_packets.emplace(std::move(ptx));
      clip_epoch.emplace(std::move(etx));
      bridge = pc::MacClipboardBridge{std::move(ctx), std::move(prx), std::move(erx)};
    }
    auto [cmd_tx, cmd_rx] = qz_base::bounded_channel<ipc::HostCommand>(ipc::kVirtualCommandQueue);
    auto [ev_tx, ev_rx] = qz_base::bounded_channel<ipc::SessionEvent>(ipc::kParticipantEventQueue);
    auto [media_tx, media_rx] = qz_base::bounded_channel<pc::SharedMedia>(8);
    auto [rev_tx, rev_rx] = qz_base::watch_channel<bool>(false);
    commands.emplace(cmd_tx);
    fake.events = ev_tx;
    fake.media = std::move(media_tx);
    fake.revoked = std::move(rev_tx);
    broker = rt.spawn("broker", play_broker(std::move(cmd_rx), ev_tx));
    auto idle = rt.spawn("capture-task", idle_task());
    capture.emplace(pc::PersistentCapture::from_parts(cmd_tx, std::move(ev_rx), std::move(media_rx), rev_rx,
                                                      std::move(idle), std::move(bridge)));
    auto [off_tx, off_rx] = qz_base::watch_channel<pc::FrameOffered>({});
    auto [ret_tx, ret_rx] = qz_base::watch_channel<pc::FrameRetired>({});
    capture->frame_offered.emplace(std::move(off_tx));
    capture->frame_retired.emplace(std::move(ret_tx));
    fake.offered = std::move(off_rx);
    fake.retired = std::move(ret_rx);
  }
  // The runtime outlives the rig: its tasks are ended here before what they use goes.
  ~Rig() {
    for (auto* task : {serving ? &*serving : nullptr, &*broker}) {
      if (!task) continue;
      task->abort();
      try {
        rt.block_on(task->join());
      } catch (const std::exception&) {
      }
    }
    pair.close();
  }

  static asio::awaitable<void> idle_task() {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer forever(ex, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
  }

  asio::awaitable<void> play_broker(qz_base::Receiver<ipc::HostCommand> commands,
                                    qz_base::Sender<ipc::SessionEvent> events) {
    auto held = fake.held.subscribe();
    for (;;) {
      if (!co_await held.wait_for([](bool h) { return !h; })) co_return;
      auto c = co_await commands.recv();
      if (!c) co_return;
      const bool stop = std::holds_alternative<hc::Stop>(*c);
      std::size_t n = 0;
      {
        std::lock_guard lock(fake.mutex);
        fake.commands.push_back(std::move(*c));
        n = fake.commands.size();
      }
      fake.command_count.send(n);
      if (stop && fake.answer_stop) (void)events.try_send(se::Stopped{});
    }
  }

  // Opens the viewer's control stream, sends `first` on it and starts serving.
  void start(const Bytes& first, Settings settings = {}) {
    rt.block_on([this, first]() -> asio::awaitable<void> {
      viewer_control = co_await pair.viewer.open_bi();
      co_await viewer_control.first.write_all(first);
    }());
    auto host_control = rt.block_on(pair.host.accept_bi());
    pp::ServeSetup setup;
    setup.runtime = rt.handle();
    setup.connection = pair.host;
    setup.control = std::move(host_control);
    setup.control_negotiated = true;
    setup.controller = {"session-1", {}};
    setup.settings = settings;
    setup.clock = clock;
    setup.machine_model = [] { return std::string("Test Machine"); };
    setup.line = [this](const std::string& l) {
      std::lock_guard lock(lines_mutex);
      lines.push_back(l);
    };
    serving = rt.spawn("serve", pp::serve(*capture, std::move(setup)));
  }
  // Serving that got as far as "start": what the capture had queued before is gone by then.
  void start_capture(Settings settings = {}) {
    start(framed_batch(first_batch()), settings);
    wait_command<hc::Start>();
  }

  void event(ipc::SessionEvent e) { ASSERT_TRUE(rt.block_on(fake.events.send(std::move(e)))); }
  void frame(std::uint64_t epoch, std::uint64_t id, Bytes payload) {
    pc::SharedMedia packet = std::make_shared<const ipc::MediaPacket>(ipc::VideoFrame{epoch, id, std::move(payload)});
    ASSERT_TRUE(rt.block_on(fake.media.send(std::move(packet))));
  }
  void send_controls(const std::vector<ctl::ControlMsg>& items) {
    rt.block_on(viewer_control.first.write_all(framed_batch(items)));
  }

  Bytes read_exact(std::size_t n) {
    Bytes out(n);
    rt.block_on(viewer_control.second.read_exact(out));
    return out;
  }
  de::HostCaptureEpoch read_epoch() {
    auto parsed = de::HostCaptureEpoch::parse(read_exact(20));
    EXPECT_TRUE(parsed);
    return parsed.value_or(de::HostCaptureEpoch{});
  }

  // The body's end: "" on success, else the error chain.
  std::string outcome() {
    try {
      rt.block_on(serving->join());
      return "";
    } catch (const qz_base::Error& e) {
      const auto* exit = qz_base::find<pp::PersistentExit>(e);
      return (exit ? std::string(pp::exit_name(exit->kind())) + ": " : std::string()) + e.chain();
    }
  }
  // Waits until the capture was told a command of kind C.
  template <class C>
  void wait_command() {
    auto count = fake.command_count.subscribe();
    rt.block_on([&]() -> asio::awaitable<void> {
      while (fake.count<C>() == 0) {
        if (!co_await count.changed()) co_return;
      }
    }());
  }
  bool saw_line(const std::string& text) {
    std::lock_guard lock(lines_mutex);
    for (const auto& l : lines) {
      if (l == text) return true;
    }
    return false;
  }
};

TEST(PersistentServe, EpochGoesLiveAndInputIsEnabledOnThePresentedFloor) {
  Rig rig;
  rig.start_capture();
  rig.event(se::Epoch{1});
  EXPECT_EQ(rig.read_epoch(), (de::HostCaptureEpoch{1, ctl::CaptureEpochPhase::Pending, 0}));
  // A frame before the format is known waits in the backlog; taken after Ready, it is dropped,
  // being a delta frame: the viewer needs a key frame with its decoder configuration first.
  rig.frame(1, 1, delta_frame());
  rig.event(se::Ready{0, 0, 1, geometry()});
  rig.frame(1, 2, key_frame());
  rig.frame(1, 3, delta_frame());

  EXPECT_EQ(rig.read_epoch(), (de::HostCaptureEpoch{1, ctl::CaptureEpochPhase::Ready, 1}));
  auto geo = ctl::HostGeometry::parse(rig.read_exact(29));
  ASSERT_TRUE(geo);
  EXPECT_EQ(geo->width_px, 1280u);
  EXPECT_EQ(geo->width_pt, 1280u);
  EXPECT_EQ(geo->display_count, 1);
  Bytes id = rig.read_exact(4 + std::string("Test Machine").size());
  EXPECT_EQ(ctl::HostIdentity::parse(id)->name, "Test Machine");

  // Every frame packet taken is reported retired, the backlogged and the dropped ones too.
  auto retired = rig.rt.block_on(rig.fake.retired.wait_for([](const pc::FrameRetired& r) { return r.sequence == 3; }));
  ASSERT_TRUE(retired);
  auto offered = rig.rt.block_on(rig.fake.offered.wait_for([](const pc::FrameOffered& o) { return o.sequence == 2; }));
  ASSERT_TRUE(offered);
  EXPECT_EQ(*offered, (pc::FrameOffered{1, 2, 1}));

  // A presented floor other than the announced one is ignored; the announced one enables input.
  rig.send_controls({ctl::CaptureEpochAck{1, 2}});
  rig.send_controls({ctl::CaptureEpochAck{1, 1}});
  rig.wait_command<hc::EnableInput>();
  EXPECT_EQ(rig.fake.count<hc::EnableInput>(), 1u);

  ASSERT_EQ(rig.fake.count<hc::Start>(), 1u);
  const auto start = std::get<hc::Start>(rig.fake.seen().front());
  EXPECT_EQ(start.profile.controller.session_id, "session-1");
  EXPECT_EQ(start.profile.config.frame_rate, 60);

  // The viewer hanging up ends the body successfully; the capture is then told to stop.
  rig.pair.viewer.close(0, "bye");
  EXPECT_EQ(rig.outcome(), "");
  EXPECT_EQ(rig.fake.count<hc::Stop>(), 1u);
  EXPECT_TRUE(rig.saw_line("persistent capture pending epoch=1"));
  EXPECT_TRUE(rig.saw_line("persistent first frame offered epoch=1 frame=1"));
}

// Input after the presented floor goes to the capture one command a slot, in order. While the
// capture reads nothing, input stops short of the last three free slots of its queue, which stop
// and leave commands keep, and goes on once the capture reads again. The machine clock would end
// the session two seconds after the batch while the capture is held; this one stands still.
TEST(PersistentServe, InputGoesInOrderAndLeavesTheQueuesLastSlotsFree) {
  qz_base::ManualClock clock;
  Rig rig;
  rig.clock = &clock;
  rig.start_capture();
  rig.event(se::Epoch{1});
  rig.event(se::Ready{0, 0, 1, geometry()});
  rig.frame(1, 1, key_frame());
  ASSERT_TRUE(rig.rt.block_on(rig.fake.offered.wait_for([](const pc::FrameOffered& o) { return o.sequence == 1; })));
  rig.send_controls({ctl::CaptureEpochAck{1, 1}});
  rig.wait_command<hc::EnableInput>();

  rig.fake.held.send(true);
  constexpr std::size_t kKeys = 40;  // more than the queue holds
  std::vector<qz_proto::input::InputMsg> keys;
  for (std::size_t i = 0; i < kKeys; ++i) keys.push_back(qz_proto::input::Key{4, i % 2 == 0, i});
  Bytes inner;
  qz_proto::input::encode_batch(keys, inner);
  Bytes batch;
  ASSERT_FALSE((de::EpochInputBatch{inner, 1, kKeys}.encode(batch)));
  Bytes out = {pp::kTagEpochInput, static_cast<std::uint8_t>(batch.size() >> 8), static_cast<std::uint8_t>(batch.size())};
  out.insert(out.end(), batch.begin(), batch.end());
  auto input = rig.rt.block_on(rig.pair.viewer.open_bi());
  rig.rt.block_on(input.first.write_all(out));

  // The queue fills to its last three slots; no event marks that, so its count is read until it
  // gets there. Input never holds one of them, not even for the moment of a try.
  const auto filled_by = std::chrono::steady_clock::now() + 20s;
  for (std::size_t free = rig.commands->free_slots(); free > pc::kInputReserve; free = rig.commands->free_slots()) {
    ASSERT_LT(std::chrono::steady_clock::now(), filled_by)
        << "waited for input to fill the command queue to its last " << pc::kInputReserve
        << " free slots; free: " << free;
    std::this_thread::sleep_for(1ms);
  }
  clock.wait_for_sleepers(1);  // the next input waits for room
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(rig.commands->free_slots(), pc::kInputReserve) << "read " << i;
    clock.advance(1ms);  // each try finds no room and waits again
    clock.wait_for_sleepers(1);
  }

  // Read again, the rest follows. The input waits for a slot in steps of a millisecond of its
  // clock, far short of the stall limit.
  rig.fake.held.send(false);
  auto count = rig.fake.command_count.subscribe();
  for (int step = 0; rig.fake.count<hc::Input>() < kKeys; ++step) {
    ASSERT_LT(step, 1000) << "waited for " << kKeys << " input commands; got " << rig.fake.count<hc::Input>();
    clock.advance(1ms);
    try {
      (void)rig.rt.block_on(qz_base::timeout(qz_base::default_clock(), 100ms, count.changed()));
    } catch (const qz_base::TimedOut&) {
    }
  }
  std::vector<std::uint64_t> sequences;
  for (const auto& c : rig.fake.seen()) {
    if (const auto* i = std::get_if<hc::Input>(&c)) {
      EXPECT_EQ(i->epoch, 1u);
      sequences.push_back(i->sequence);
    }
  }
  std::vector<std::uint64_t> expected(kKeys);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(sequences, expected);

  rig.pair.viewer.close(0, "bye");
  EXPECT_EQ(rig.outcome(), "");
}

TEST(PersistentServe, BadStartsAreRefusedBeforeTheCaptureStarts) {
  struct Row {
    const char* what;
    Bytes first;
    Settings settings;
    std::string error;
  };
  Settings fast;
  fast.fps = 90;
  Bytes size3 = {0, 3, 'Z', 'C', 1};
  Bytes size8193 = {0x20, 0x01};
  const std::vector<Row> rows = {
      {"no transitions bit", framed_batch(first_batch(0x04)), {},
       "viewer does not support persistent desktop transitions"},
      {"no capability word", framed_batch({ctl::VideoFormats{{{0, 0}}}}), {},
       "viewer does not support persistent desktop transitions"},
      {"control size 3", size3, {}, "invalid persistent control size"},
      {"control size 8193", size8193, {}, "invalid persistent control size"},
      {"rate 90", framed_batch(first_batch()), fast, "unsupported Linux worker configuration"},
  };
  for (const auto& r : rows) {
    Rig rig;
    rig.start(r.first, r.settings);
    EXPECT_EQ(rig.outcome(), r.error) << r.what;
    EXPECT_EQ(rig.fake.count<hc::Start>(), 0u) << r.what;
    // The retirement runs whatever the body's end.
    EXPECT_EQ(rig.fake.count<hc::Stop>(), 1u) << r.what;
  }
}

TEST(PersistentServe, NoFirstBatchWithin3SecondsEndsTheBodyBeforeStart) {
  qz_base::ManualClock clock;
  Rig rig;
  rig.clock = &clock;
  rig.start({0});  // half a length: the stream is open, the batch never comes
  clock.wait_for_sleepers(1);
  clock.advance(pp::kFirstBatchLimit);
  EXPECT_EQ(rig.outcome(), "timed out");
  EXPECT_EQ(rig.fake.count<hc::Start>(), 0u);
  EXPECT_EQ(rig.fake.count<hc::Stop>(), 1u);
}

TEST(PersistentServe, CaptureEventsThatEndTheConnection) {
  struct Row {
    const char* what;
    std::vector<ipc::SessionEvent> events;
    std::string exit;
  };
  const std::vector<Row> rows = {
      {"epoch 0", {se::Epoch{0}}, "NonmonotonicEpoch"},
      {"epoch going back", {se::Epoch{7}, se::Epoch{5}}, "NonmonotonicEpoch"},
      {"notice of the current epoch", {se::Epoch{2}, se::Notice{2}}, "EncoderRecoveryExhausted"},
      {"failed", {se::Failed{}}, "AuthorityRevoked"},
  };
  for (const auto& r : rows) {
    Rig rig;
    rig.start_capture();
    for (const auto& e : r.events) rig.event(e);
    const std::string got = rig.outcome();
    EXPECT_EQ(got.substr(0, got.find(':')), r.exit) << r.what << ": " << got;
  }
  // A notice of an earlier epoch is ignored, and the end of a not yet live epoch only forgets
  // its format: the body goes on until the viewer leaves.
  Rig rig;
  rig.start_capture();
  rig.event(se::Epoch{3});
  EXPECT_EQ(rig.read_epoch().epoch, 3u);
  rig.event(se::Notice{2});
  rig.event(se::EpochEnded{3});
  rig.event(se::EpochEnded{4});
  EXPECT_EQ(rig.read_epoch(), (de::HostCaptureEpoch{4, ctl::CaptureEpochPhase::Pending, 0}));
  rig.pair.viewer.close(0, "bye");
  EXPECT_EQ(rig.outcome(), "");
}

TEST(PersistentServe, EpochInputFrameOverTheLimitEndsTheBody) {
  Rig rig;
  rig.start(framed_batch(first_batch()));
  rig.rt.block_on([&]() -> asio::awaitable<void> {
    auto input = co_await rig.pair.viewer.open_bi();
    const Bytes head = {pp::kTagEpochInput, 0x20, 0x16};  // 8214 bytes announced
    co_await input.first.write_all(head);
  }());
  const std::string got = rig.outcome();
  EXPECT_EQ(got.substr(0, got.find(':')), "InputControl") << got;
}

// The clipboard stream carries the viewer's text to the desktop and the desktop's text of the
// current clipboard epoch back, in the same framing.
TEST(PersistentServe, ClipboardTextCrossesBothWaysInTheCurrentEpoch) {
  Rig rig(true);
  rig.start_capture();
  auto clip = rig.rt.block_on(rig.pair.viewer.open_bi());
  Bytes out = {pp::kTagClipboard};
  Bytes record;
  ASSERT_FALSE(qz_proto::clipboard::ClipboardMsg{"from viewer"}.encode(record));
  out.insert(out.end(), record.begin(), record.end());
  rig.rt.block_on(clip.first.write_all(out));
  auto command = rig.rt.block_on(rig.clip_commands->recv());
  ASSERT_TRUE(command);
  EXPECT_EQ(command->text, "from viewer");
  EXPECT_EQ(command->epoch, 1u);

  // Text of an epoch that has passed is not written; the current epoch's is.
  ASSERT_TRUE(rig.rt.block_on(rig.clip_packets->send(pc::ClipboardPacket{2, "stale"})));
  ASSERT_TRUE(rig.rt.block_on(rig.clip_packets->send(pc::ClipboardPacket{1, "from desktop"})));
  Bytes expected;
  ASSERT_FALSE(qz_proto::clipboard::ClipboardMsg{"from desktop"}.encode(expected));
  Bytes got(expected.size());
  rig.rt.block_on(clip.second.read_exact(got));
  EXPECT_EQ(got, expected);
  rig.pair.viewer.close(0, "bye");
  EXPECT_EQ(rig.outcome(), "");
}

// A capture on channels of the test's own, outside a session: what retiring it asks and hears.
struct LoneCapture {
  explicit LoneCapture(Rig& rig)
      : capture(pc::PersistentCapture::from_parts(commands.first, std::move(events.second), std::move(media.second),
                                                  revoked.second, rig.rt.spawn("idle", Rig::idle_task()))) {}
  decltype(qz_base::bounded_channel<ipc::HostCommand>(4)) commands = qz_base::bounded_channel<ipc::HostCommand>(4);
  decltype(qz_base::bounded_channel<ipc::SessionEvent>(4)) events = qz_base::bounded_channel<ipc::SessionEvent>(4);
  decltype(qz_base::bounded_channel<pc::SharedMedia>(4)) media = qz_base::bounded_channel<pc::SharedMedia>(4);
  decltype(qz_base::watch_channel<bool>(false)) revoked = qz_base::watch_channel<bool>(false);
  pc::PersistentCapture capture;
};

TEST(PersistentServe, CaptureThatNeverConfirmsStopIsClosed) {
  Rig rig;
  rig.fake.answer_stop = false;
  qz_base::ManualClock clock;
  LoneCapture lone(rig);
  auto retiring = rig.rt.spawn("retire", pp::retire_capture(lone.capture, clock));
  // A media packet and an unrelated event are taken and dropped while waiting.
  ASSERT_TRUE(rig.rt.block_on(lone.events.first.send(se::Ready{})));
  ASSERT_TRUE(lone.commands.second.recv_blocking().has_value());
  clock.wait_for_sleepers(1);
  clock.advance(pp::kRetireLimit);
  EXPECT_THROW(rig.rt.block_on(retiring.join()), qz_base::TimedOut);
}

TEST(PersistentServe, ACaptureItsGroupLetGoIsRetiredWithoutAStop) {
  Rig rig;
  qz_base::ManualClock clock;
  LoneCapture lone(rig);
  ASSERT_TRUE(lone.revoked.first.send(true));
  EXPECT_NO_THROW(rig.rt.block_on(rig.rt.spawn("retire", pp::retire_capture(lone.capture, clock)).join()));
  EXPECT_EQ(lone.commands.second.try_recv().status, qz_base::RecvStatus::Empty) << "no stop is asked of a revoked capture";
}

}  // namespace
