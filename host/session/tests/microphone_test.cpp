// The microphone claim, and the microphone stream served over a real loopback QUIC connection on
// the manual clock, into a recording stand-in for the desktop's virtual microphone (the PipeWire
// node itself is exercised by the end-to-end test).
#include "host/session/microphone.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

#include <fmt/format.h>

#include "base/bounded_wait.hpp"
#include "base/channel.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "tests/harness/quic_pair.hpp"

namespace qz_stream::mic {
namespace {

namespace asio = boost::asio;
namespace quic = qz_net::quic;
using namespace std::chrono_literals;

TEST(MicHub, FirstComeFirstServedAndALateReleaseFreesNothing) {
  auto hub = MicHub::create();
  std::optional<MicLease> a = hub->claim();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->number(), 1u);
  EXPECT_FALSE(hub->claim()) << "B is refused while A speaks";
  a.reset();
  std::optional<MicLease> b = hub->claim();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->number(), 2u);

  // A lease moved over another gives up the one it replaces; the moved-from one frees nothing.
  MicLease moved = std::move(*b);
  b.reset();
  EXPECT_EQ(hub->holder(), 2u);
}

// The samples the stand-in microphone took, with a switch that makes it go away.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::array<std::int16_t, kFrameSamples>> frames;
  bool gone = false;
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return frames.size() >= n; });
  }
};

class RecordingOutput final : public MicOutput {
 public:
  explicit RecordingOutput(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  bool push(std::span<const std::int16_t> samples) override {
    std::lock_guard lock(r_->mutex);
    if (r_->gone) return false;
    std::array<std::int16_t, kFrameSamples> f{};
    std::copy(samples.begin(), samples.end(), f.begin());
    r_->frames.push_back(f);
    r_->changed.notify_all();
    return true;
  }

 private:
  std::shared_ptr<Recorder> r_;
};

std::vector<std::uint8_t> frame_bytes(std::uint64_t sequence, std::int16_t first_sample = 0) {
  std::vector<std::uint8_t> f(kFrameBytes, 0);
  for (int i = 0; i < 8; ++i) f[i] = static_cast<std::uint8_t>(sequence >> (56 - 8 * i));
  f[8] = static_cast<std::uint8_t>(first_sample);
  f[9] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(first_sample) >> 8);
  return f;
}

// A viewer and the host on one loopback connection; the host side serves one microphone stream.
class MicStream : public ::testing::Test {
 protected:
  void SetUp() override { pair_.open(rt_); }
  void TearDown() override { pair_.close(); }

  // Opens the viewer's stream (tag and `hello`, when given) and starts serving it on the host.
  void open(std::optional<MicLease> lease, bool allowed, std::optional<std::uint8_t> hello = 1) {
    rt_.block_on([&, this]() -> asio::awaitable<void> {
      auto [send, recv] = co_await pair_.viewer.open_bi();
      std::vector<std::uint8_t> head{8};
      if (hello) head.push_back(*hello);
      co_await send.write_all(head);
      viewer_send_ = std::move(send);
      viewer_recv_ = std::move(recv);
      auto [hsend, hrecv] = co_await pair_.host.accept_bi();
      std::vector<std::uint8_t> tag(1);
      co_await hrecv.read_exact(tag);
      served_ = rt_.handle().spawn("serve", serve_linux(pair_.host, std::move(hsend), std::move(hrecv), std::move(lease),
                                                        allowed, opener_, clock_));
    }());
  }
  // The host's answer and whether its sending half then ended.
  std::pair<std::array<std::uint8_t, 2>, bool> answer() {
    return rt_.block_on([this]() -> asio::awaitable<std::pair<std::array<std::uint8_t, 2>, bool>> {
      std::array<std::uint8_t, 2> a{};
      co_await viewer_recv_.read_exact(a);
      auto rest = co_await viewer_recv_.read_to_end(16);
      co_return std::make_pair(a, rest.empty());
    }());
  }
  void send(const std::vector<std::uint8_t>& bytes) {
    rt_.block_on([&, this]() -> asio::awaitable<void> { co_await viewer_send_.write_all(bytes); }());
  }
  // How serving ended: "" for a quiet end, else the error chain.
  std::string outcome() {
    return rt_.block_on([this]() -> asio::awaitable<std::string> {
      try {
        co_await served_.join();
      } catch (const qz_base::Error& e) {
        co_return e.chain();
      }
      co_return "";
    }());
  }

  qz_base::Runtime rt_ = qz_base::Runtime::multi_thread({.name = "qz-mic-test", .workers = 2});
  qz_base::ManualClock clock_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  MicOpener opener_ = [r = recorder_](StopFlag) -> std::unique_ptr<MicOutput> {
    return std::make_unique<RecordingOutput>(r);
  };
  std::shared_ptr<MicHub> hub_ = MicHub::create();
  qz_test::QuicPair pair_;
  quic::SendStream viewer_send_;
  quic::RecvStream viewer_recv_;
  qz_base::JoinHandle<void> served_;
};

TEST_F(MicStream, RefusalsAnswerAtOnceAndEndQuietly) {
  struct Row {
    const char* name;
    bool lease, allowed;
    std::uint8_t status;
  };
  for (const Row& row : {Row{"not allowed", false, false, 2}, Row{"another viewer holds it", false, true, 1}}) {
    open(row.lease ? hub_->claim() : std::nullopt, row.allowed, std::nullopt);
    auto [a, finished] = answer();
    EXPECT_EQ(a, (std::array<std::uint8_t, 2>{1, row.status})) << row.name;
    EXPECT_TRUE(finished) << row.name;
    EXPECT_EQ(outcome(), "") << row.name;
  }
}

TEST_F(MicStream, AnUnknownVersionIsAnsweredUnavailable) {
  open(hub_->claim(), true, 2);
  auto [a, finished] = answer();
  EXPECT_EQ(a, (std::array<std::uint8_t, 2>{1, 3}));
  EXPECT_EQ(outcome(), "unsupported microphone protocol version");
  EXPECT_FALSE(hub_->holder()) << "the end released the claim";
}

TEST_F(MicStream, AFailedOpeningIsAnsweredUnavailable) {
  opener_ = [](StopFlag) -> std::unique_ptr<MicOutput> { qz_base::fail("PipeWire virtual microphone: no graph"); };
  open(hub_->claim(), true);
  EXPECT_EQ(answer().first, (std::array<std::uint8_t, 2>{1, 3}));
  EXPECT_EQ(outcome(), "virtual microphone unavailable: PipeWire virtual microphone: no graph");
}

TEST_F(MicStream, FramesReachTheMicrophoneAndEveryProtocolFaultEndsTheStream) {
  struct Row {
    const char* name;
    // Frames as (sequence, clock step before it).
    std::vector<std::pair<std::uint64_t, std::chrono::milliseconds>> frames;
    std::size_t taken;
    std::string outcome;  // after the frames; "" means the stream is still served
  };
  std::vector<std::pair<std::uint64_t, std::chrono::milliseconds>> burst, steady;
  for (std::uint64_t i = 1; i <= 151; ++i) burst.push_back({i, 0ms});
  for (std::uint64_t i = 1; i <= 250; ++i) steady.push_back({i, 10ms});
  const Row rows[] = {
      {"151 frames in the first second", burst, 150, "microphone frame rate exceeded"},
      {"a frame every 10 ms keeps streaming", steady, 250, ""},
      {"a gap in the numbers is fine, a repeat is not", {{1, 0ms}, {5, 0ms}, {5, 0ms}}, 2,
       "microphone frame sequence invalid"},
      {"a number going back", {{9, 0ms}, {3, 0ms}}, 1, "microphone frame sequence invalid"},
  };
  for (const Row& row : rows) {
    if (&row != &rows[0]) {
      TearDown();
      SetUp();
    }
    recorder_->frames.clear();
    open(hub_->claim(), true);
    EXPECT_EQ(answer(), (std::pair<std::array<std::uint8_t, 2>, bool>{{1, 0}, true})) << row.name;
    std::vector<std::uint8_t> bytes;
    std::size_t sent = 0;
    for (auto [seq, step] : row.frames) {
      if (step.count()) {
        // The host must have taken every frame sent so far before the clock moves on, so it
        // sees the spacing: on a busy machine it may otherwise read a backlog at one instant.
        send(bytes);
        bytes.clear();
        ASSERT_TRUE(recorder_->wait_for(sent)) << row.name;
        clock_.advance(step);
      }
      auto f = frame_bytes(seq, static_cast<std::int16_t>(-static_cast<int>(seq)));
      bytes.insert(bytes.end(), f.begin(), f.end());
      ++sent;
    }
    send(bytes);
    ASSERT_TRUE(recorder_->wait_for(row.taken)) << row.name;
    if (row.outcome.empty()) {
      pair_.viewer.close(0, "bye");
      EXPECT_EQ(outcome(), "") << row.name << ": a closed connection ends quietly";
    } else {
      EXPECT_EQ(outcome(), row.outcome) << row.name;
    }
    EXPECT_EQ(recorder_->frames.size(), row.taken) << row.name;
    EXPECT_EQ(recorder_->frames.back()[0], -static_cast<int>(row.frames[row.taken - 1].first)) << row.name;
    // The opening's task holds the claim too and lets go of it on its own thread a moment after
    // it handed its output over, so the stream's end may come first.
    qz_base::poll_bounded(fmt::format("the claim freed once the stream of \"{}\" ended", row.name),
                          [&] { return !hub_->holder(); },
                          [&] { return fmt::format("claim {} still held", hub_->holder().value_or(0)); });
  }
}

TEST_F(MicStream, SilenceEndsTheStreamAfterFiveSecondsFirstAndTwoAfterwards) {
  for (bool after_a_frame : {false, true}) {
    if (after_a_frame) {
      TearDown();
      SetUp();
    }
    recorder_->frames.clear();
    open(hub_->claim(), true);
    EXPECT_EQ(answer().first, (std::array<std::uint8_t, 2>{1, 0}));
    if (after_a_frame) {
      send(frame_bytes(1));
      ASSERT_TRUE(recorder_->wait_for(1));
    }
    clock_.wait_for_sleepers(1);
    clock_.advance(after_a_frame ? 1999ms : 4999ms);
    EXPECT_FALSE(served_.is_finished());
    clock_.advance(1ms);
    EXPECT_EQ(outcome(), "microphone input stopped");
  }
}

TEST_F(MicStream, AMicrophoneThatWentAwayEndsTheStream) {
  open(hub_->claim(), true);
  EXPECT_EQ(answer().first, (std::array<std::uint8_t, 2>{1, 0}));
  recorder_->gone = true;
  send(frame_bytes(1));
  EXPECT_EQ(outcome(), "virtual microphone source stopped");
}

TEST_F(MicStream, AViewerLeavingWhileTheMicrophoneOpensEndsQuietlyAndSilencesIt) {
  auto [entered_tx, entered_rx] = qz_base::oneshot_channel<StopFlag>();
  auto entered = std::make_shared<qz_base::OneshotSender<StopFlag>>(std::move(entered_tx));
  opener_ = [entered](StopFlag stop) -> std::unique_ptr<MicOutput> {
    entered->send(stop);
    // An opening that only the stop flag ends.
    qz_base::poll_bounded("the opening's stop", [&] { return stop->load(); }, [] { return std::string("none"); });
    qz_base::fail("virtual microphone startup cancelled");
  };
  open(hub_->claim(), true);
  StopFlag stop = *entered_rx.recv_blocking();
  pair_.viewer.close(0, "gone");
  EXPECT_EQ(outcome(), "");
  EXPECT_TRUE(stop->load()) << "the opening was told to stop";
  // The claim goes with the opening, which ends as soon as it sees the flag.
  qz_base::poll_bounded("the claim freed once the opening ended", [&] { return !hub_->holder(); },
                        [&] { return fmt::format("claim {} still held", hub_->holder().value_or(0)); });
}

// The opening a leaving viewer leaves behind still makes the desktop's microphone: until it has
// ended, nobody else gets the claim and starts a second microphone beside it.
TEST_F(MicStream, AViewerLeavingWhileTheMicrophoneOpensKeepsItClaimedUntilTheOpeningHasEnded) {
  auto [entered_tx, entered_rx] = qz_base::oneshot_channel<StopFlag>();
  auto entered = std::make_shared<qz_base::OneshotSender<StopFlag>>(std::move(entered_tx));
  auto finish = std::make_shared<std::atomic<bool>>(false);
  struct EndsOnExit {
    std::shared_ptr<std::atomic<bool>> finish;
    ~EndsOnExit() { finish->store(true); }
  } ends_on_exit{finish};
  auto calls = std::make_shared<std::atomic<int>>(0);
  opener_ = [entered, finish, calls, r = recorder_](StopFlag stop) -> std::unique_ptr<MicOutput> {
    if (calls->fetch_add(1) == 0) {
      entered->send(stop);
      // A start that ends in its own time, whatever the flag says (the PipeWire one waits up to
      // 3 s for its node).
      qz_base::poll_bounded("the test's end of the first opening", [&] { return finish->load(); },
                            [] { return std::string("still opening"); });
    }
    return std::make_unique<RecordingOutput>(r);
  };
  // A viewer's microphone stream with its hello, served as the stream loop serves it; the answer.
  auto ask = [this](qz_test::QuicPair& pair) {
    return rt_.block_on([&, this]() -> asio::awaitable<std::array<std::uint8_t, 2>> {
      auto [send, recv] = co_await pair.viewer.open_bi();
      const std::vector<std::uint8_t> head{8, 1};
      co_await send.write_all(head);
      auto [hsend, hrecv] = co_await pair.host.accept_bi();
      std::vector<std::uint8_t> tag(1);
      co_await hrecv.read_exact(tag);
      qz_host::linux::dispatch_microphone(rt_.handle(), pair.host, std::move(hsend), std::move(hrecv), hub_, true,
                                          opener_, clock_);
      std::array<std::uint8_t, 2> a{};
      co_await qz_base::bounded(recv.read_exact(a), "the host's microphone answer");
      viewer_send_ = std::move(send);
      co_return a;
    }());
  };
  qz_test::QuicPair leaving;
  leaving.open(rt_);
  rt_.block_on([&, this]() -> asio::awaitable<void> {
    auto [send, recv] = co_await leaving.viewer.open_bi();
    const std::vector<std::uint8_t> head{8, 1};
    co_await send.write_all(head);
    auto [hsend, hrecv] = co_await leaving.host.accept_bi();
    std::vector<std::uint8_t> tag(1);
    co_await hrecv.read_exact(tag);
    qz_host::linux::dispatch_microphone(rt_.handle(), leaving.host, std::move(hsend), std::move(hrecv), hub_, true,
                                        opener_, clock_);
  }());
  StopFlag stop = *entered_rx.recv_blocking();
  leaving.viewer.close(0, "gone");
  // The leaving viewer's stream has ended once it has silenced its microphone.
  qz_base::poll_bounded("the leaving viewer's stream to end", [&] { return stop->load(); },
                        [] { return std::string("its stop flag still down"); });
  ASSERT_EQ(ask(pair_), (std::array<std::uint8_t, 2>{1, 1})) << "busy while the first opening still runs";

  finish->store(true);
  qz_base::poll_bounded("the claim freed once the first opening ended", [&] { return !hub_->holder(); },
                        [&] { return fmt::format("claim {} still held", hub_->holder().value_or(0)); });
  EXPECT_EQ(ask(pair_), (std::array<std::uint8_t, 2>{1, 0}));
  // The stream's task uses the test's clock until it ends: it ends before the test does.
  pair_.viewer.close(0, "done");
  qz_base::poll_bounded("the second stream's end", [&] { return !hub_->holder(); },
                        [&] { return fmt::format("claim {} still held", hub_->holder().value_or(0)); });
  leaving.close();
}

TEST_F(MicStream, DispatchPrintsTheEndAndFreesTheClaimForTheNextStream) {
  std::vector<std::string> errors;
  std::mutex mutex;
  qz_base::log::ScopedSink sink([&](bool error, const std::string& line) {
    std::lock_guard lock(mutex);
    if (error) errors.push_back(line);
  });
  auto got = rt_.block_on([this]() -> asio::awaitable<std::vector<std::uint8_t>> {
    auto [send, recv] = co_await pair_.viewer.open_bi();
    const std::vector<std::uint8_t> head{8, 2};
    co_await send.write_all(head);
    auto [hsend, hrecv] = co_await pair_.host.accept_bi();
    std::vector<std::uint8_t> tag(1);
    co_await hrecv.read_exact(tag);
    qz_host::linux::dispatch_microphone(rt_.handle(), pair_.host, std::move(hsend), std::move(hrecv), hub_, true, opener_,
                                        clock_);
    auto rest = co_await recv.read_to_end(16);
    co_return rest;
  }());
  EXPECT_EQ(got, (std::vector<std::uint8_t>{1, 3}));
  // The task ends just after its last write; the claim goes with the stream's frame, before the
  // task prints why it ended: wait for both.
  const auto printed = [&] {
    std::lock_guard lock(mutex);
    return !errors.empty();
  };
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while ((hub_->holder() || !printed()) && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  EXPECT_FALSE(hub_->holder()) << "the claim was still held 10 s after the stream ended";
  std::lock_guard lock(mutex);
  EXPECT_EQ(errors, std::vector<std::string>{"microphone stopped: unsupported microphone protocol version"})
      << "within 10 s of the stream's end";
}

}  // namespace
}  // namespace qz_stream::mic
