#include "net/local_peer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

namespace {

namespace ip = boost::asio::ip;
using qz_net::local_peer::owner_in;

constexpr const char* kHead4 =
    "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer "
    "drops\n";
constexpr const char* kHead6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode ref pointer drops\n";

// The kernel's own text for an address: each 32-bit word as this machine reads it.
std::string word(const unsigned char* b) {
  std::uint32_t v = 0;
  std::memcpy(&v, b, 4);
  char out[9];
  std::snprintf(out, sizeof out, "%08X", v);
  return out;
}
std::string line4(const char* address, std::uint16_t port, uid_t uid) {
  const auto b = ip::make_address_v4(address).to_bytes();
  char tail[160];
  std::snprintf(tail, sizeof tail, ":%04X 00000000:0000 07 00000000:00000000 00:00000000 00000000 %5u        0 4242 2 "
                "0000000000000000 0\n", port, static_cast<unsigned>(uid));
  return "  12: " + word(b.data()) + tail;
}
std::string line6(const char* address, std::uint16_t port, uid_t uid) {
  const auto b = ip::make_address_v6(address).to_bytes();
  std::string a;
  for (int i = 0; i < 4; ++i) a += word(b.data() + 4 * i);
  char tail[200];
  std::snprintf(tail, sizeof tail, ":%04X 00000000000000000000000000000000:0000 07 00000000:00000000 00:00000000 "
                "00000000 %5u        0 4243 2 0000000000000000 0\n", port, static_cast<unsigned>(uid));
  return "   3: " + a + tail;
}

TEST(LocalPeer, FindsTheOwnerOfTheSendingSocket) {
  const ip::udp::endpoint v4(ip::make_address("127.0.0.1"), 40000);
  const ip::udp::endpoint v4_other_loop(ip::make_address("127.0.0.9"), 40000);
  const ip::udp::endpoint v6(ip::make_address("::1"), 40000);
  const ip::udp::endpoint mapped(ip::make_address("::ffff:127.0.0.1"), 40000);
  const std::string head4 = kHead4, head6 = kHead6;
  struct Case {
    const char* what;
    ip::udp::endpoint peer;
    std::string udp4, udp6;
    std::optional<uid_t> owner;
  };
  const Case cases[] = {
      {"bound to the loopback address", v4, head4 + line4("127.0.0.1", 40000, 1000), head6, 1000},
      {"bound to every address", v4_other_loop, head4 + line4("0.0.0.0", 40000, 1001), head6, 1001},
      {"other ports and addresses do not count", v4,
       head4 + line4("127.0.0.1", 40001, 7) + line4("127.0.0.2", 40000, 8) + line4("127.0.0.1", 40000, 1000), head6,
       1000},
      {"a dual-stack socket sends IPv4", v4, head4, head6 + line6("::", 40000, 1002), 1002},
      {"an IPv4-mapped sender is the IPv4 one", mapped, head4 + line4("127.0.0.1", 40000, 1003), head6, 1003},
      {"IPv6 loopback", v6, head4 + line4("0.0.0.0", 40000, 9), head6 + line6("::1", 40000, 1004), 1004},
      {"no socket sends from there", v4, head4 + line4("127.0.0.1", 40001, 1000), head6, std::nullopt},
      {"two owners on one port are no answer", v4,
       head4 + line4("127.0.0.1", 40000, 1000) + line4("0.0.0.0", 40000, 1005), head6, std::nullopt},
      {"the same owner twice is one", v4, head4 + line4("127.0.0.1", 40000, 1000), head6 + line6("::", 40000, 1000),
       1000},
      {"a sender off this machine has no local owner", ip::udp::endpoint(ip::make_address("192.0.2.7"), 40000),
       head4 + line4("0.0.0.0", 40000, 1000), head6, std::nullopt},
      {"a line that cannot be read makes the answer unknown", v4,
       head4 + line4("127.0.0.1", 40000, 1000) + "  13: 0100007F:9C4G 00000000:0000 07 0:0 0:0 0 1000 0 1\n", head6,
       std::nullopt},
      {"a short line makes the answer unknown", v4, head4 + "  13: 0100007F:9C40 00000000:0000\n", head6,
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(owner_in(c.peer, c.udp4, c.udp6), c.owner) << c.what;
  }
}

TEST(LocalPeer, ASocketOfThisProcessIsThisUsers) {
  boost::asio::io_context io;
  ip::udp::socket s(io, ip::udp::endpoint(ip::address_v4::loopback(), 0));
  const auto at = s.local_endpoint();
  EXPECT_EQ(qz_net::local_peer::owner_of(at), geteuid());
  EXPECT_TRUE(qz_net::local_peer::same_user(at));
  s.close();
  EXPECT_EQ(qz_net::local_peer::owner_of(at), std::nullopt);
}

// The kernel lists the socket table a page at a time and counts its way back to where each page
// starts, so a socket that closes meanwhile above that point hides the next live line from that
// read (on a machine that opens and closes sockets all the time, about one read in a thousand).
// The reader below gives the real tables with the live viewer's line left out of its first
// reads, as such a listing does: absence once must not make the viewer a stranger, who would be
// made to wait for the local user's approval; a socket gone from every read is gone.
TEST(LocalPeer, ALiveSocketLeftOutOfAListingIsStillFound) {
  boost::asio::io_context io;
  ip::udp::socket viewer(io, ip::udp::endpoint(ip::address_v4::loopback(), 0));
  const auto at = viewer.local_endpoint();
  char port[8];
  std::snprintf(port, sizeof port, ":%04X ", at.port());
  struct Case {
    const char* what;
    int left_out;  // reads that leave the viewer's line out
    std::optional<uid_t> owner;
  };
  const Case cases[] = {
      {"listed at once", 0, geteuid()},
      {"left out of one listing", 1, geteuid()},
      {"left out of two listings in a row", 2, geteuid()},
      {"left out of every listing: gone", 1000, std::nullopt},
  };
  for (const auto& c : cases) {
    int reads = 0;
    const qz_net::local_peer::TableReader read = [&]() -> std::optional<qz_net::local_peer::Tables> {
      std::ifstream udp4("/proc/net/udp");
      qz_net::local_peer::Tables t;
      for (std::string line; std::getline(udp4, line);) {
        if (reads < c.left_out && line.find(port) != std::string::npos) continue;
        t.udp4 += line + "\n";
      }
      ++reads;
      return t;
    };
    EXPECT_EQ(qz_net::local_peer::owner_from(at, read), c.owner) << c.what << " (" << reads << " reads)";
    EXPECT_LE(reads, 10) << c.what << ": a socket that is gone is not looked for without end";
  }
}

}  // namespace
