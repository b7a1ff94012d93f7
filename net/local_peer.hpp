// Which local user sent a datagram from this machine.
//
// A datagram from a loopback address was sent by a socket of this network namespace. The kernel
// lists every UDP socket with its bound address and its owner in /proc/net/udp and
// /proc/net/udp6; the socket bound to the sender's address and port (or to the wildcard address
// on that port) is the sender's. A host uses this to show its real desktop, without asking, to a
// viewer that its own user runs on the same machine: that user can read the screen anyway.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/udp.hpp>

namespace qz_net::local_peer {

// The owner of the UDP socket that sends from `peer`, read from the socket tables `udp4` and
// `udp6` (the text of /proc/net/udp and /proc/net/udp6). nullopt when `peer` is not a loopback
// address, when no socket or sockets of more than one owner match it, or when a matching line
// cannot be read.
std::optional<uid_t> owner_in(const boost::asio::ip::udp::endpoint& peer, std::string_view udp4,
                              std::string_view udp6);

// The text of the socket tables as one read gives them: IPv6's is empty on a machine without
// it.
struct Tables {
  std::string udp4;
  std::string udp6;
};
// One read of the tables; nullopt when they cannot be read.
using TableReader = std::function<std::optional<Tables>()>;

// owner_in over the tables `read` gives. A listing can leave out a live socket while other
// sockets come and go, so tables that list no socket for `peer` are read again a few times
// before the socket counts as gone.
std::optional<uid_t> owner_from(const boost::asio::ip::udp::endpoint& peer, const TableReader& read);

// owner_from over this process's network namespace (/proc/net/udp and /proc/net/udp6). nullopt
// also when the tables cannot be read.
std::optional<uid_t> owner_of(const boost::asio::ip::udp::endpoint& peer);

// True when `peer` is a socket of this machine whose owner is this process's effective user.
bool same_user(const boost::asio::ip::udp::endpoint& peer);

}  // namespace qz_net::local_peer
