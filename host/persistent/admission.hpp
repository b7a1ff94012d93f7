// The first steps of a persistent viewer's admission: its first stream, named by its tag (6 a
// Team viewer, 8 an attended-support viewer), authenticated within 15 s in all, then one byte 1
// that makes the stream the authentication ended on the control stream. Both authentications
// end on the viewer's next stream, where the viewer writes that byte and its first control
// batch; the authentication stream itself is dropped. The authentications are the managed
// host's and the support host's; this holds the order, the limits and the refusals around them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "net/quic/endpoint.hpp"

namespace qz_host::linux_persistent::persistent {

inline constexpr std::uint8_t kTagTeamAuth = 6, kTagSupportAuth = 8;
inline constexpr auto kAuthenticationLimit = std::chrono::seconds(15);
inline constexpr auto kFirstStreamLimit = std::chrono::seconds(3);
inline constexpr auto kControlByteLimit = std::chrono::seconds(2);

// One authentication on the viewer's first stream (after its tag); it keeps what it learns and
// returns the stream it ended on, which becomes the control stream.
using Authenticate = std::function<boost::asio::awaitable<qz_net::quic::BiStream>(qz_net::quic::BiStream&)>;

struct Authenticators {
  Authenticate team;     // tag 6
  Authenticate support;  // tag 8
};

// The first stream, authenticated by its tag's authenticator; the stream it returned. Throws "persistent
// authentication timed out" after 15 s in all, "persistent first stream not opened within 3 s",
// "persistent stream tag not read within 3 s", "attended relay accepts support authentication
// only" (tag 6 through the relay, before anything of it is read), "authenticated stream
// required" (another tag), or the authenticator's error.
boost::asio::awaitable<qz_net::quic::BiStream> authenticate_first_stream(const qz_net::quic::Connection& connection,
                                                                         bool relay, const Authenticators& auth,
                                                                         qz_base::Clock& clock);

// The byte that makes the authenticated stream the control stream: 1 within 2 s. Throws
// "persistent control byte not read within 2 s", the read error, or "persistent control stream
// required" for any other byte.
boost::asio::awaitable<void> read_control_byte(qz_net::quic::RecvStream& recv, qz_base::Clock& clock);

// A Team viewer is admitted only with a lease of exactly "control": else "control required".
void require_control_permission(std::string_view permission);

}  // namespace qz_host::linux_persistent::persistent
