// The proof of admission on the media connection: before the host serves anything on a support
// viewer's QUIC connection, the viewer proves on its first stream (tag byte 8) that it holds the
// admitted attempt's secret and signing key for this very connection; the local user is asked
// when the window requires it; the host answers with its reply MAC and hands the next stream the
// viewer opens to the session as the media stream. Any failure, or abandoning the call, closes
// the connection with code 3 and "support admission cancelled".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "host/support/window.hpp"
#include "stream/support/frames.hpp"
#include "net/quic/endpoint.hpp"

namespace qz_stream::support_auth {

inline constexpr qz_base::Duration kAuthenticationStep = 8s;

// `stream` is the first bidirectional stream the viewer opened (its tag byte not yet read).
boost::asio::awaitable<qz_net::quic::BiStream> authenticate_host(qz_net::quic::BiStream stream,
                                                                 qz_net::quic::Connection connection,
                                                                 std::shared_ptr<HostWindow> window,
                                                                 qz_base::Clock& clock = qz_base::default_clock());

// The persistent host's form: its stream dispatch has read the tag byte already, and the
// admitted viewer comes with the view it is re-checked through while it is served.
struct AttendedAdmission {
  qz_net::quic::BiStream media;
  support_session::AuthenticatedSupportView view;
};
boost::asio::awaitable<AttendedAdmission> authenticate_attended(qz_net::quic::BiStream stream,
                                                                qz_net::quic::Connection connection,
                                                                std::shared_ptr<HostWindow> window,
                                                                qz_base::Clock& clock = qz_base::default_clock());

// "Anonymous support viewer · " and the first 6 bytes of the viewer's key in hexadecimal.
std::string approval_user_id(const Key32& viewer_public_key);

}  // namespace qz_stream::support_auth
