// The host's side of a viewer's clipboard stream (tag 3): the viewer's texts go onto this
// desktop's clipboard and this desktop's copies go to the viewer, through one clipboard link.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "net/quic/endpoint.hpp"

namespace qz_host::linux {

// Starts the link and its two stream tasks (or refuses the stream with --no-clipboard); returns
// at once.
boost::asio::awaitable<void> serve_clipboard_stream(qz_net::quic::Connection connection, qz_net::quic::BiStream stream,
                                                    bool enabled);

}  // namespace qz_host::linux
