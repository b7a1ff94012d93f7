// A UDP port for a test that must name the port before the program it starts binds it. A port
// the kernel handed out for port 0 and that the test let go can be handed to any other socket
// bound to port 0 meanwhile (with many tests at once, often enough to fail a run); a port below
// the kernel's range for such binds is only ever taken by someone who names it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>

namespace qz_test {

// Whether a dual-stack UDP socket can take `port` now (both families free).
inline bool udp_port_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return free;
}

// The first of `count` ports in a row below the kernel's range for port 0 that `is_free` finds
// free, picked at random so that tests running at once rarely try the same ones; 0 when none of
// the blocks tried is free.
template <class IsFree>
std::uint16_t spare_port_block(unsigned count, IsFree is_free) {
  unsigned low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  const unsigned first = 10000;
  if (count == 0 || low <= first + count + 100) return 0;
  std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<unsigned> in_range(first, low - count);
  for (int tries = 0; tries < 200; ++tries) {
    const unsigned base = in_range(pick);
    bool all = true;
    for (unsigned p = base; p < base + count && all; ++p) all = is_free(static_cast<std::uint16_t>(p));
    if (all) return static_cast<std::uint16_t>(base);
  }
  return 0;
}

// A UDP port free on both families now and below the kernel's range for port 0; 0 when none of
// the ports tried is free.
inline std::uint16_t spare_udp_port() { return spare_port_block(1, udp_port_free); }

}  // namespace qz_test
