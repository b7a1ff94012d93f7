// The viewer's microphone stream against a scripted host end over a real loopback connection:
// every acknowledgement the host can give, and frames flowing once it is ready.
#include "client/session/microphone.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "tests/harness/quic_pair.hpp"

namespace qz_stream::mic {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A capture that sends `count` frames numbered from 7 with gaps, then stays open (it keeps its
// end of the queue) until it is dropped.
class ScriptedCapture final : public CaptureHandle {
 public:
  explicit ScriptedCapture(qz_base::Sender<Frame> frames) : frames_(std::move(frames)) {}

 private:
  qz_base::Sender<Frame> frames_;
};

CaptureStarter scripted(std::size_t count) {
  return [count](qz_base::Sender<Frame> frames, StopFlag) -> std::unique_ptr<CaptureHandle> {
    for (std::size_t i = 0; i < count; ++i) {
      Frame f;
      f.sequence = 7 + 2 * i;
      f.samples[0] = static_cast<std::int16_t>(-1 - static_cast<int>(i));
      (void)frames.try_send(f);
    }
    return std::make_unique<ScriptedCapture>(std::move(frames));
  };
}

struct Outcome {
  std::vector<std::uint8_t> hello;
  std::vector<std::uint8_t> frames;  // what the host read after its answer
  std::optional<std::string> status;
  std::vector<std::string> errors;
};

// The host answers `ack` (or ends the stream with fewer bytes), reads `frames_wanted` frames and
// then closes the connection.
Outcome run(std::vector<std::uint8_t> ack, CaptureStarter start, std::size_t frames_wanted) {
  Outcome out;
  std::mutex mutex;
  qz_base::log::ScopedSink sink([&](bool error, const std::string& line) {
    std::lock_guard lock(mutex);
    if (error) out.errors.push_back(line);
  });
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-mic-viewer", .workers = 2});
  qz_test::QuicPair pair;
  pair.open(rt);
  auto status = std::make_shared<MicStatus>();
  auto task = rt.handle().spawn("viewer", transmit_with_status(pair.viewer, status, std::move(start)));
  auto host = [&]() -> asio::awaitable<void> {
    auto [send, recv] = co_await pair.host.accept_bi();
    out.hello.resize(2);
    co_await recv.read_exact(out.hello);
    co_await send.write_all(ack);
    co_await send.finish();
    if (frames_wanted > 0) {
      out.frames.resize(968 * frames_wanted);
      co_await recv.read_exact(out.frames);
      pair.host.close(0, "bye");
    }
  };
  rt.block_on(host());
  rt.block_on(task.join());
  out.status = status->get();
  pair.close();
  return out;
}

TEST(MicTransmit, AcknowledgementTable) {
  struct Row {
    std::vector<std::uint8_t> ack;
    std::string error;
  };
  const Row rows[] = {
      {{1, 1}, "host microphone is in use by another viewer"},
      {{1, 2}, "host has not allowed microphone passthrough"},
      {{1, 3}, "host virtual microphone is unavailable"},
      {{1, 4}, "invalid host microphone acknowledgement"},
      {{2, 0}, "host microphone protocol is unsupported"},
      {{1}, "host does not support microphone passthrough"},
  };
  for (const Row& row : rows) {
    auto out = run(row.ack, scripted(0), 0);
    EXPECT_EQ(out.hello, (std::vector<std::uint8_t>{8, 1}));
    ASSERT_EQ(out.errors.size(), 1u) << row.error;
    EXPECT_EQ(out.errors[0].rfind("microphone passthrough stopped: " + row.error, 0), 0u) << out.errors[0];
    EXPECT_EQ(out.status, "Microphone unavailable: " + row.error);
  }
}

TEST(MicTransmit, FramesGoOutNumberedAsCapturedAndAClosedConnectionEndsQuietly) {
  auto out = run({1, 0}, scripted(3), 3);
  ASSERT_EQ(out.frames.size(), 3u * 968);
  for (std::size_t i = 0; i < 3; ++i) {
    const std::uint8_t* f = out.frames.data() + 968 * i;
    std::uint64_t seq = 0;
    for (int b = 0; b < 8; ++b) seq = seq << 8 | f[b];
    EXPECT_EQ(seq, 7 + 2 * i) << "gaps in the numbers stay";
    EXPECT_EQ(static_cast<std::int16_t>(f[8] | f[9] << 8), -1 - static_cast<int>(i));
  }
  EXPECT_TRUE(out.errors.empty()) << out.errors.front();
  EXPECT_EQ(out.status, "Microphone stopped");
}

TEST(MicTransmit, AMicrophoneThatCannotStartEndsAfterTheGreeting) {
  auto failing = [](qz_base::Sender<Frame>, StopFlag) -> std::unique_ptr<CaptureHandle> {
    qz_base::fail("no microphone input device");
  };
  auto out = run({1, 0}, failing, 0);
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_EQ(out.errors[0], "microphone passthrough stopped: no microphone input device");
  EXPECT_EQ(out.status, "Microphone unavailable: no microphone input device");
}

}  // namespace
}  // namespace qz_stream::mic
