#include "net/local_peer.hpp"

#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/text_table.hpp"

namespace qz_net::local_peer {

namespace {

namespace ip = boost::asio::ip;

// One hexadecimal field of a table line, whole.
template <typename T>
std::optional<T> hex(std::string_view s) {
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc{} || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<uid_t> decimal_uid(std::string_view s) {
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return static_cast<uid_t>(v);
}

// The kernel prints each 32-bit word of an address as the number it reads in this machine's
// byte order, so copying the number back gives the address bytes in network order.
template <std::size_t N>
std::optional<std::array<unsigned char, N>> address_bytes(std::string_view s) {
  if (s.size() != N * 2) return std::nullopt;
  std::array<unsigned char, N> out{};
  for (std::size_t word = 0; word < N / 4; ++word) {
    const auto v = hex<std::uint32_t>(s.substr(word * 8, 8));
    if (!v) return std::nullopt;
    std::memcpy(out.data() + word * 4, &*v, 4);
  }
  return out;
}

// Collects the owners of the table's sockets bound to `port` on an address `matches` accepts.
// A line that cannot be read makes the whole answer unknown.
template <std::size_t N, typename Match>
bool scan(std::string_view table, std::uint16_t port, Match matches, std::vector<uid_t>& owners) {
  const auto lines = qz_base::text_table::split_lines(table);
  // The first line holds the column names.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto f = qz_base::text_table::split_fields(lines[i]);
    if (f.empty()) continue;
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    if (f.size() < 8) return false;
    const auto colon = f[1].find(':');
    if (colon == std::string_view::npos) return false;
    const auto bytes = address_bytes<N>(f[1].substr(0, colon));
    const auto bound_port = hex<std::uint16_t>(f[1].substr(colon + 1));
    const auto uid = decimal_uid(f[7]);
    if (!bytes || !bound_port || !uid) return false;
    if (*bound_port == port && matches(*bytes)) owners.push_back(*uid);
  }
  return true;
}

// What the tables say of `peer`: its one owner, no socket at all, or no answer (not a loopback
// sender, a line that cannot be read, or owners that differ).
struct Lookup {
  enum class Found { owner, no_socket, unknown } found = Found::unknown;
  uid_t owner = 0;
};

Lookup look_up(const ip::udp::endpoint& peer, std::string_view udp4, std::string_view udp6) {
  ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  if (!address.is_loopback() || peer.port() == 0) return {};

  std::vector<uid_t> owners;
  if (address.is_v4()) {
    const auto v4 = address.to_v4().to_bytes();
    const auto mapped = ip::make_address_v6(ip::v4_mapped, address.to_v4()).to_bytes();
    const std::array<unsigned char, 4> any4{};
    const std::array<unsigned char, 16> any6{};
    if (!scan<4>(udp4, peer.port(), [&](const auto& b) { return b == v4 || b == any4; }, owners)) return {};
    // A dual-stack socket sends IPv4 too.
    if (!scan<16>(udp6, peer.port(), [&](const auto& b) { return b == mapped || b == any6; }, owners)) return {};
  } else {
    const auto v6 = address.to_v6().to_bytes();
    const std::array<unsigned char, 16> any6{};
    if (!scan<16>(udp6, peer.port(), [&](const auto& b) { return b == v6 || b == any6; }, owners)) return {};
  }
  if (owners.empty()) return {Lookup::Found::no_socket, 0};
  for (uid_t o : owners) {
    if (o != owners.front()) return {};
  }
  return {Lookup::Found::owner, owners.front()};
}

// The tables are a few hundred bytes a socket; a machine with millions of sockets is not one
// this check serves.
constexpr std::size_t kMaxTable = 64u << 20;

// How often the tables are read before a socket that is not in them counts as gone. The kernel
// lists a table a page at a time and finds where the next page starts by counting sockets from
// the top again: a socket listed before that point that closes in between moves the count on by
// one, and the line that would have opened the next page is never listed, though its socket
// lives. A machine that opens and closes sockets all the time (a test run, a busy desktop)
// misses a live line in about one read of a thousand; the peer that asks has just finished a
// handshake from its socket, so absence is read again rather than believed.
constexpr int kTableReads = 6;

}  // namespace

std::optional<uid_t> owner_in(const ip::udp::endpoint& peer, std::string_view udp4, std::string_view udp6) {
  const Lookup l = look_up(peer, udp4, udp6);
  if (l.found != Lookup::Found::owner) return std::nullopt;
  return l.owner;
}

std::optional<uid_t> owner_from(const ip::udp::endpoint& peer, const TableReader& read) {
  for (int n = 0; n < kTableReads; ++n) {
    const auto tables = read();
    if (!tables) return std::nullopt;
    const Lookup l = look_up(peer, tables->udp4, tables->udp6);
    if (l.found == Lookup::Found::owner) return l.owner;
    if (l.found == Lookup::Found::unknown) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<uid_t> owner_of(const ip::udp::endpoint& peer) {
  return owner_from(peer, []() -> std::optional<Tables> {
    auto udp4 = qz_base::text_table::read_bounded("/proc/net/udp", kMaxTable);
    if (!udp4) return std::nullopt;
    // A machine without IPv6 has no second table.
    auto udp6 = qz_base::text_table::read_bounded("/proc/net/udp6", kMaxTable);
    return Tables{std::move(*udp4), udp6 ? std::move(*udp6) : std::string()};
  });
}

bool same_user(const ip::udp::endpoint& peer) {
  const auto owner = owner_of(peer);
  return owner && *owner == geteuid();
}

}  // namespace qz_net::local_peer
