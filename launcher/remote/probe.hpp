// Learning the certificate a typed address presents, before the address is saved (trust on first
// use). The text may name the host: the name is resolved on the probe's own thread, a bare IPv6
// literal is taken as bracketed, and an empty port is the host's default (7000). What is saved
// afterwards is the probed ip:port.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "launcher/settings/connections.hpp"
#include "launcher/shell/results.hpp"

namespace qz_launcher::address_probe {

inline constexpr std::uint16_t kDefaultHostPort = 7000;

// What the typed text names: a host (a name or an IP literal) and a port.
struct Target {
  std::string text;  // as typed
  std::string host;
  std::uint16_t port = 0;
  bool bracketed = false;
};
// None when the text is no address at all (the status then reads "'{}' is not ip:port").
std::optional<Target> parse_target(std::string_view text);

// The socket addresses a host name has; throws why there are none.
using Resolver = std::function<std::vector<boost::asio::ip::udp::endpoint>(const std::string& host, std::uint16_t port)>;
// The system's resolver (only for names: a literal never reaches it).
std::vector<boost::asio::ip::udp::endpoint> resolve_with_system(const std::string& host, std::uint16_t port);

// The socket address as the connections file and the viewer write it: IPv6 in brackets.
std::string format_address(const boost::asio::ip::udp::endpoint& endpoint);

// The saved pin this probe compares with: the connection saved under the typed text, else under
// the probed address.
std::optional<std::string> saved_fingerprint(const std::vector<qz_stream::connections::Connection>& saved,
                                             const std::string& text, const std::string& address);

// The probe itself, to its end: the outcome to send (a certificate to approve, or why not).
// `changed` is decided here, after the probe: only a different saved pin counts as a change.
viewer_launch::Update run(const Target& target, const Resolver& resolve,
                          const std::vector<qz_stream::connections::Connection>& saved, std::uint64_t generation,
                          qz_base::Clock& clock);

// `run` on a thread of its own that sends its one outcome on `tx` and wakes the window.
void start(qz_base::UnboundedSender<viewer_launch::Update> tx, Target target, Resolver resolve,
           std::vector<qz_stream::connections::Connection> saved, std::uint64_t generation,
           std::function<void()> wake, bool direct_card = false);

}  // namespace qz_launcher::address_probe
