// A viewer's microphone reaching the host's desktop: qz-client with --mic-passthrough and
// qz-host with --allow-microphone on loopback, each in a PipeWire world of its own; and the
// microphone stream's answers to a loopback viewer of the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <numbers>
#include <system_error>

#include <fmt/format.h>

#include "base/bounded_wait.hpp"
#include "base/parse.hpp"
#include "base/runtime.hpp"
#include "tests/harness/pipewire_env.hpp"
#include "tests/host/host_process.hpp"
#include "tests/host/viewer_client.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

#define SKIP_WITHOUT_PIPEWIRE()                                               \
  do {                                                                        \
    if (auto why = qz_test::PipeWireEnv::missing()) GTEST_SKIP() << *why;      \
  } while (0)

std::vector<std::int16_t> tone(double hz, double seconds, double amplitude) {
  std::vector<std::int16_t> out(static_cast<std::size_t>(48000 * seconds));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::int16_t>(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 48000.0));
  }
  return out;
}

// The tone's frequency from the median time between rising zero crossings (placed between
// samples by interpolation), and how many such periods were measured. Only periods inside
// stretches of sound count: the microphone plays silence while no fresh frame is queued, and a
// frame dropped on the way splices two pieces of the tone together, which spoils one period
// but not the median.
std::pair<double, std::size_t> tone_frequency(const std::vector<std::int16_t>& samples) {
  std::vector<double> periods;
  std::optional<double> last_up;
  std::size_t zeros = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    zeros = samples[i] == 0 ? zeros + 1 : 0;
    if (zeros >= 16) last_up.reset();  // a gap: the next crossing starts afresh
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      const double up =
          static_cast<double>(i - 1) + samples[i - 1] / static_cast<double>(samples[i - 1] - samples[i]);
      if (last_up) periods.push_back(up - *last_up);
      last_up = up;
    }
  }
  if (periods.empty()) return {0, 0};
  std::sort(periods.begin(), periods.end());
  return {48000.0 / periods[periods.size() / 2], periods.size()};
}

// Until `node` shows among the world's nodes; false after 20 s.
bool wait_for_node(qz_test::PipeWireEnv& world, const std::string& node) {
  const auto limit = std::chrono::steady_clock::now() + 20s;
  const auto listing = world.dir() / "nodes.txt";
  while (std::chrono::steady_clock::now() < limit) {
    qz_test::Child::spawn({"pw-cli", "ls", "Node"}, world.env(), {}, listing).wait();
    std::ifstream in(listing);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find(node) != std::string::npos) return true;
  }
  return false;
}

TEST(MicrophonePassthrough, TheViewersToneIsHeardOnTheHostsMicrophone) {
  SKIP_WITHOUT_PIPEWIRE();
  qz_test::PipeWireEnv host_world;
  qz_test::PipeWireEnv viewer_world;
  qz_test::HostProcess host({"--width", "320", "--height", "240", "--encoder", "sw", "--port", "0", "--no-input",
                             "--allow-microphone"},
                            host_world.env());
  const auto banner = qz_test::read_banner(host);
  ASSERT_TRUE(banner) << host.all();

  // The viewer's microphone is the test sink's monitor, where a 440 Hz tone plays.
  qz_test::write_wav(viewer_world.dir() / "tone.wav", tone(440, 30, 8000), 1);
  qz_test::Child player =
      viewer_world.spawn({"pw-play", "--target", "qz-test-sink", (viewer_world.dir() / "tone.wav").string()});
  auto viewer_env = viewer_world.env();
  viewer_env["PIPEWIRE_NODE"] = "qz-test-sink";
  viewer_env["DISPLAY"] = "\x01unset";
  viewer_env["WAYLAND_DISPLAY"] = "\x01unset";
  qz_test::HostProcess viewer({"--connect", "127.0.0.1:" + std::to_string(banner->port), "--fp",
                               qz_base::to_hex(banner->fingerprint), "--seconds", "8", "--no-audio",
                               "--mic-passthrough"},
                              viewer_env, QZ_CLIENT_BIN);
  ASSERT_TRUE(viewer.line("O viewer ")) << viewer.all() << host.all();
  ASSERT_TRUE(wait_for_node(host_world, "quenzel.remote_microphone")) << viewer.all() << host.all();

  const auto out = host_world.dir() / "heard.wav";
  qz_test::Child recorder = host_world.spawn({"pw-record", "--target", "quenzel.remote_microphone", "--rate", "48000",
                                              "--channels", "1", "--format", "s16", out.string()});
  // Three seconds of what the host's microphone plays, as the recording itself counts them: the
  // viewer's statistics lines printed while the node was awaited are still queued, so counting
  // those cut the recording short on a loaded machine (391 periods, under a second, in a cold run).
  constexpr std::uintmax_t kThreeSeconds = 44 + 3 * 48000 * 2;  // the header, then 16-bit mono
  const auto recorded = [&] {
    std::error_code ec;
    const auto n = std::filesystem::file_size(out, ec);
    return ec ? std::uintmax_t{0} : n;
  };
  qz_base::poll_bounded(
      "three seconds recorded from the host's microphone", [&] { return recorded() >= kThreeSeconds; },
      [&] { return fmt::format("{} bytes recorded\n{}", recorded(), viewer.all()); });
  recorder.stop();
  auto heard = qz_test::read_wav(out);
  ASSERT_TRUE(heard) << "pw-record wrote no file";
  auto [hz, periods] = tone_frequency(*heard);
  EXPECT_NEAR(hz, 440.0, 5.0) << heard->size() << " samples, " << periods << " periods";
  EXPECT_GE(periods, 440u) << "not even a second of the tone came through";
  EXPECT_EQ(host.all().find("microphone stopped"), std::string::npos) << host.all();

  EXPECT_EQ(viewer.wait(), 0) << viewer.all();
  EXPECT_EQ(viewer.all().find("microphone passthrough stopped"), std::string::npos) << viewer.all();
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0) << host.all();
}

// One microphone stream of a loopback viewer: its answer, the stream left open for more.
struct MicAnswer {
  std::array<std::uint8_t, 2> answer{};
  qz_net::quic::SendStream send;
  qz_net::quic::RecvStream recv;
};

asio::awaitable<MicAnswer> open_mic(qz_net::quic::Connection& c, std::uint8_t hello) {
  MicAnswer m;
  auto [send, recv] = co_await c.open_bi();
  const std::vector<std::uint8_t> head{8, hello};
  co_await send.write_all(head);
  co_await recv.read_exact(m.answer);
  m.send = std::move(send);
  m.recv = std::move(recv);
  co_return m;
}

asio::awaitable<void> send_frame(MicAnswer& m, std::uint64_t sequence) {
  std::vector<std::uint8_t> f(968, 0);
  for (int i = 0; i < 8; ++i) f[i] = static_cast<std::uint8_t>(sequence >> (56 - 8 * i));
  co_await m.send.write_all(f);
}

TEST(MicrophonePassthrough, OneViewerStreamAtATimeAndEveryEndFreesTheMicrophone) {
  SKIP_WITHOUT_PIPEWIRE();
  qz_test::PipeWireEnv host_world;
  qz_test::HostProcess host({"--width", "320", "--height", "240", "--encoder", "sw", "--port", "0", "--no-input",
                             "--allow-microphone"},
                            host_world.env());
  const auto banner = qz_test::read_banner(host);
  ASSERT_TRUE(banner) << host.all();
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-test-viewer", .workers = 2});
  auto v = rt.block_on(qz_test::connect_viewer(*banner));
  auto session = [&]() -> asio::awaitable<qz_net::quic::BiStream> {
    auto control = co_await v.connection.open_bi();
    const std::vector<std::uint8_t> tag(1, 1);
    co_await control.first.write_all(tag);
    co_return control;
  };
  auto control = rt.block_on(session());

  using Answer = std::array<std::uint8_t, 2>;
  auto first = rt.block_on(open_mic(v.connection, 1));
  EXPECT_EQ(first.answer, (Answer{1, 0}));
  rt.block_on(send_frame(first, 1));
  auto second = rt.block_on(open_mic(v.connection, 1));
  EXPECT_EQ(second.answer, (Answer{1, 1})) << "busy while the first streams";

  // A repeated number ends the first stream; the microphone is free again.
  rt.block_on(send_frame(first, 1));
  ASSERT_TRUE(host.line("E microphone stopped: microphone frame sequence invalid")) << host.all();
  auto third = rt.block_on(open_mic(v.connection, 1));
  EXPECT_EQ(third.answer, (Answer{1, 0}));
  auto finish = [&]() -> asio::awaitable<void> { co_await third.send.finish(); };
  rt.block_on(finish());
  ASSERT_TRUE(host.line("E microphone stopped: ")) << host.all();

  auto fourth = rt.block_on(open_mic(v.connection, 2));
  EXPECT_EQ(fourth.answer, (Answer{1, 3}));
  ASSERT_TRUE(host.line("E microphone stopped: unsupported microphone protocol version")) << host.all();

  v.connection.close(0, "done");
  v.endpoint.close(0, "done");
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0) << host.all();
}

TEST(MicrophonePassthrough, AHostThatDoesNotAllowItSaysSoAndTheViewerStops) {
  qz_test::HostProcess host({"--width", "320", "--height", "240", "--encoder", "sw", "--port", "0", "--no-input"});
  const auto banner = qz_test::read_banner(host);
  ASSERT_TRUE(banner) << host.all();
  {
    auto rt = qz_base::Runtime::multi_thread({.name = "qz-test-viewer", .workers = 2});
    auto v = rt.block_on(qz_test::connect_viewer(*banner));
    auto answer = [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
      auto control = co_await v.connection.open_bi();
      const std::vector<std::uint8_t> tag(1, 1);
      co_await control.first.write_all(tag);
      // No hello: the refusal comes before it is read.
      auto [send, recv] = co_await v.connection.open_bi();
      const std::vector<std::uint8_t> mic_tag(1, 8);
      co_await send.write_all(mic_tag);
      auto all = co_await recv.read_to_end(16);
      co_return all;
    };
    EXPECT_EQ(rt.block_on(answer()), (std::vector<std::uint8_t>{1, 2}));
    v.connection.close(0, "done");
    v.endpoint.close(0, "done");
  }
  EXPECT_EQ(host.all().find("microphone stopped"), std::string::npos) << "a refusal prints nothing\n" << host.all();
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0) << host.all();

  // qz-client on a host of its own (the first one may still be ending the test viewer's session).
  qz_test::HostProcess second({"--width", "320", "--height", "240", "--encoder", "sw", "--port", "0", "--no-input"});
  const auto second_banner = qz_test::read_banner(second);
  ASSERT_TRUE(second_banner) << second.all();
  qz_test::HostProcess viewer({"--connect", "127.0.0.1:" + std::to_string(second_banner->port), "--fp",
                               qz_base::to_hex(second_banner->fingerprint), "--seconds", "3", "--no-audio",
                               "--mic-passthrough"},
                              {{"DISPLAY", "\x01unset"}, {"WAYLAND_DISPLAY", "\x01unset"}}, QZ_CLIENT_BIN);
  ASSERT_TRUE(viewer.line("E microphone passthrough stopped: host has not allowed microphone passthrough"))
      << viewer.all() << second.all();
  EXPECT_EQ(viewer.wait(), 0) << viewer.all();
  second.signal(SIGTERM);
  EXPECT_EQ(second.wait(), 0) << second.all();
}

}  // namespace
