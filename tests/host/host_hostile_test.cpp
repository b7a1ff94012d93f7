// qz-host and qz-client against what any sender on the network can send them: datagrams too
// short to be a QUIC packet (the empty one first) on IPv4 and IPv6, and real Initials of
// handshakes that never go on. And qz-host against what one admitted viewer can open: a hundred
// clipboard streams, and a stream that never sends its tag.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/parse.hpp"
#include "base/runtime.hpp"
#include "net/quic/endpoint.hpp"
#include "tests/harness/hostile.hpp"
#include "tests/harness/spare_port.hpp"
#include "tests/host/first_picture.hpp"
#include "tests/host/host_process.hpp"
#include "tests/host/viewer_client.hpp"

namespace {

using qz_test::Datagram;

// The datagrams a QUIC library cannot take as a packet: nothing, a long header cut before its
// fixed part ends, and a short header one byte short of the connection ids this system uses.
const std::vector<Datagram>& too_short() {
  static const std::vector<Datagram> all = {
      {},
      {0xc3},
      {0xc3, 0, 0, 0, 1, 8},
      Datagram(16, 0x40),
  };
  return all;
}

void send_too_short(std::uint16_t port, bool v6) {
  qz_test::RawSender sender(v6);
  for (const auto& d : too_short()) sender.send(port, d);
}

// "recv fps  59.8 | ..." -> 59.8
double fps_of(const std::string& line) { return std::stod(line.substr(0, line.find('|'))); }

TEST(HostileTraffic, DatagramsTooShortForAPacketLeaveHostAndViewerServing) {
  qz_test::HostProcess host({"--width", "640", "--height", "360", "--encoder", "sw", "--port", "0"});
  const auto started = qz_test::read_banner(host);
  ASSERT_TRUE(started) << host.all();
  const auto banner = *started;
  const bool v6 = qz_test::ipv6_loopback();
  send_too_short(banner.port, false);
  if (v6) send_too_short(banner.port, true);

  // A real viewer connects afterwards, on a port of its own on both families, and shows frames.
  const std::uint16_t viewer_port = qz_test::spare_udp_port();
  ASSERT_NE(viewer_port, 0);
  qz_test::HostProcess viewer({"--connect", "127.0.0.1:" + std::to_string(banner.port), "--fp", qz_base::to_hex(banner.fingerprint), "--seconds", "6",
                               "--no-audio", "--client-port", std::to_string(viewer_port)},
                              {{"DISPLAY", "\x01unset"}, {"WAYLAND_DISPLAY", "\x01unset"}}, QZ_CLIENT_BIN);
  ASSERT_TRUE(viewer.line("O viewer ")) << viewer.all() << host.all();
  auto before = viewer.line("O recv fps ");
  ASSERT_TRUE(before) << viewer.all();

  send_too_short(viewer_port, false);
  if (v6) send_too_short(viewer_port, true);
  // The statistics line after the one that follows the datagrams covers a whole second after them
  // (lines printed while they were sent are still queued: they come before).
  (void)viewer.skip("O recv fps ");
  ASSERT_TRUE(viewer.line("O recv fps ")) << viewer.all();
  auto after = viewer.line("O recv fps ");
  ASSERT_TRUE(after) << viewer.all();
  EXPECT_GT(fps_of(*after), 0.0) << *after;
  EXPECT_EQ(viewer.wait(), 0) << viewer.all();
  const std::string out = viewer.all();
  const auto at = out.find("| displayed ");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_GT(qz_base::parse_int<std::uint64_t>(out.substr(at + 12, out.find(' ', at + 12) - at - 12)), 0u) << out;

  EXPECT_EQ(::kill(host.pid(), 0), 0) << "the host still runs\n" << host.all();
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0) << host.all();
}

TEST(HostileTraffic, ViewerGetsItsFirstPictureWhileForgedHandshakesWait) {
  qz_test::HostProcess host({"--width", "640", "--height", "360", "--encoder", "sw", "--port", "0"});
  const auto started = qz_test::read_banner(host);
  ASSERT_TRUE(started) << host.all();
  const auto banner = *started;

  constexpr std::size_t kForged = 70;
  qz_test::RawSender forger;
  for (const auto& d : qz_test::real_initials(banner.fingerprint, kForged)) forger.send(banner.port, d);
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-viewer", .workers = 2});
  const qz_test::FirstPicture got = rt.block_on(qz_test::first_picture(banner));
  rt.shutdown(std::chrono::seconds(5));
  // Not a timed assertion: the forged handshakes bound the wait, which must end before theirs.
  EXPECT_EQ(host.all().find("handshake failed: connection timed out"), std::string::npos)
      << "the viewer was served only after forged handshakes timed out\n" << host.all();
  using ms = std::chrono::duration<double, std::milli>;
  // Past the Retry threshold the later forged Initials are answered with a Retry and hold no slot.
  const std::size_t waiting = std::min(kForged, qz_net::quic::kRetryThreshold + 1);
  std::printf("with %zu forged Initials sent (%zu handshakes waiting, the rest sent a Retry): connected in %.1f ms, "
              "first %ux%u picture %.1f ms later\n",
              kForged, waiting, ms(got.connect).count(), got.width, got.height, ms(got.picture).count());
  EXPECT_EQ(got.width, 640u);
  // The forged attempts really held their slots: they end by the handshake time-out.
  EXPECT_TRUE(host.line("E handshake failed: connection timed out")) << host.all();
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0) << host.all();
}

namespace asio = boost::asio;

// A synthetic-picture host without a display, and one viewer of it with its control stream.
struct ViewerOfHost {
  qz_test::HostProcess host{{"--width", "640", "--height", "360", "--encoder", "sw", "--port", "0"},
                            {{"DISPLAY", "\x01unset"}, {"WAYLAND_DISPLAY", "\x01unset"}}};
  qz_base::Runtime rt = qz_base::Runtime::multi_thread({.name = "qz-viewer", .workers = 2});
  qz_test::ViewerLink link;
  qz_net::quic::BiStream control;

  ViewerOfHost() {
    const auto started = qz_test::read_banner(host);
    if (!started) throw std::runtime_error("qz-host did not start:\n" + host.all());
    link = rt.block_on(qz_test::connect_viewer(*started));
    control = rt.block_on(qz_test::open_control(link));
  }
  ~ViewerOfHost() {
    link.connection.close(0, "done");
    link.endpoint.close(0, "done");
    rt.shutdown(std::chrono::seconds(5));
    host.signal(SIGTERM);
    (void)host.wait();
  }
  // A stream whose first byte is `tag`. The host gives stream credit back as it closes streams:
  // waiting 30 s for it (far beyond what that takes) throws when the host keeps them all open.
  qz_net::quic::BiStream open(std::uint8_t tag) {
    return rt.block_on([](qz_net::quic::Connection c, std::uint8_t tag) -> asio::awaitable<qz_net::quic::BiStream> {
      auto opening = c.open_bi();
      auto stream = co_await qz_base::timeout(qz_base::default_clock(), std::chrono::seconds(30), std::move(opening));
      const std::vector<std::uint8_t> head(1, tag);
      co_await stream.first.write_all(head);
      co_return stream;
    }(link.connection, tag));
  }
  // How many of `streams` the host asked to stop sending (it refused or dropped them), waiting
  // for all of them together at most 30 s, far beyond what any refusal takes.
  std::size_t stopped_by_host(std::vector<qz_net::quic::BiStream*> streams) {
    return rt.block_on([](std::vector<qz_net::quic::BiStream*> streams) -> asio::awaitable<std::size_t> {
      const auto deadline = qz_base::default_clock().now() + std::chrono::seconds(30);
      std::size_t stopped = 0;
      for (auto* stream : streams) {
        try {
          auto stopping = stream->first.stopped();
          if ((co_await qz_base::timeout_at(qz_base::default_clock(), deadline, std::move(stopping))).has_value()) {
            ++stopped;
          }
        } catch (const std::exception&) {
        }
      }
      co_return stopped;
    }(std::move(streams)));
  }
};

// Each clipboard stream used to start a thread of its own for as long as the connection lasted.
TEST(HostileViewer, AHundredClipboardStreamsCostTheThreadsOfOne) {
  ViewerOfHost v;
  std::vector<qz_net::quic::BiStream> streams;
  streams.push_back(v.open(3));
  ASSERT_TRUE(v.host.line("O clipboard sharing enabled")) << v.host.all();
  // The link's thread runs: its selection thread has found no display.
  ASSERT_TRUE(v.host.line("E clipboard: no X display")) << v.host.all();
  // The link threads, one a clipboard stream served, each lasting as long as its stream: not the
  // selection thread each link starts, which ends in its own time when it finds no display, nor
  // the session's other threads (encoder, sender, audio), which start and end beside this.
  const std::uint64_t one = qz_test::threads_named(v.host.pid(), "qz-clipboard");
  ASSERT_EQ(one, 1u);
  for (int i = 1; i < 100; ++i) streams.push_back(v.open(3));
  std::vector<qz_net::quic::BiStream*> further;
  for (std::size_t i = 1; i < streams.size(); ++i) further.push_back(&streams[i]);
  EXPECT_EQ(v.stopped_by_host(further), 99u) << "every further clipboard stream is refused";
  const std::uint64_t hundred = qz_test::threads_named(v.host.pid(), "qz-clipboard");
  std::printf("host clipboard threads: %llu with one clipboard stream, %llu with a hundred\n",
              static_cast<unsigned long long>(one), static_cast<unsigned long long>(hundred));
  EXPECT_EQ(hundred, one);
  const std::string refused = "clipboard stream refused: this viewer's clipboard stream is already open";
  EXPECT_TRUE(v.host.line("E " + refused)) << v.host.all();
  const std::string all = v.host.all();
  EXPECT_EQ(all.find(refused, all.find(refused) + 1), std::string::npos) << "said once a connection\n" << all;
}

// A stream that never sends its tag used to hold up every later stream of its connection.
TEST(HostileViewer, ASilentStreamIsClosedAndThePictureGoesOn) {
  ViewerOfHost v;
  qz_test::PictureReader pictures;
  auto decode = [&](int n) {
    v.rt.block_on([](qz_test::PictureReader& r, qz_net::quic::Connection c, int n) -> asio::awaitable<void> {
      for (int i = 0; i < n; ++i) (void)co_await r.next(c);
    }(pictures, v.link.connection, n));
  };
  decode(3);
  // Asking the host to stop sending on a stream makes the stream known to it without any byte.
  auto silent = v.rt.block_on([](qz_net::quic::Connection c) -> asio::awaitable<qz_net::quic::BiStream> {
    auto stream = co_await c.open_bi();
    stream.second.stop(0);
    co_return stream;
  }(v.link.connection));
  // Behind it, an input stream, which the host answers with the input-state record.
  auto input = v.open(2);
  EXPECT_EQ(v.stopped_by_host({&silent}), 1u) << v.host.all();
  auto record = v.rt.block_on([](qz_net::quic::RecvStream& recv) -> asio::awaitable<std::vector<std::uint8_t>> {
    auto reading = recv.read_some(64);
    auto got = co_await qz_base::timeout(qz_base::default_clock(), std::chrono::seconds(30), std::move(reading));
    co_return got.value_or(std::vector<std::uint8_t>{});
  }(input.second));
  EXPECT_FALSE(record.empty()) << "the stream behind the silent one was served\n" << v.host.all();
  decode(5);
  EXPECT_EQ(v.link.connection.close_reason(), std::nullopt);
}

}  // namespace
