// qz-host and qz-client against what any sender on the network can send them: datagrams too
// short to be a QUIC packet (the empty one first) on IPv4 and IPv6, and real Initials of
// handshakes that never go on.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/parse.hpp"
#include "base/runtime.hpp"
#include "tests/harness/hostile.hpp"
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

// A UDP port free on both families now (a dual-stack socket took it and let it go).
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return 0;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin6_port);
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
  const std::uint16_t viewer_port = free_port();
  ASSERT_NE(viewer_port, 0);
  qz_test::HostProcess viewer({"--connect", "127.0.0.1:" + std::to_string(banner.port), "--fp", qz_base::to_hex(banner.fingerprint), "--seconds", "6",
                               "--no-audio", "--client-port", std::to_string(viewer_port)},
                              {{"DISPLAY", "\x01unset"}, {"WAYLAND_DISPLAY", "\x01unset"}}, QZ_CLIENT_BIN);
  ASSERT_TRUE(viewer.line("O viewer ")) << viewer.all() << host.all();
  auto before = viewer.line("O recv fps ");
  ASSERT_TRUE(before) << viewer.all();

  send_too_short(viewer_port, false);
  if (v6) send_too_short(viewer_port, true);
  // The statistics line after the one that follows the datagrams covers a whole second after them.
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
  std::printf("with %zu forged handshakes waiting: connected in %.1f ms, first %ux%u picture %.1f ms later\n", kForged,
              ms(got.connect).count(), got.width, got.height, ms(got.picture).count());
  EXPECT_EQ(got.width, 640u);
  // The forged attempts really held their slots: they end by the handshake time-out.
  EXPECT_TRUE(host.line("E handshake failed: connection timed out")) << host.all();
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0) << host.all();
}

}  // namespace
