// The viewer's operations on the host's shared folder that move no content: list a folder,
// create one, delete an entry. Each opens a stream of its own, sends one request, ends its
// direction, reads one response and requires the host to end the stream. None looks at a
// cancel flag; callers that need an overall limit wrap the call.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "net/quic/endpoint.hpp"
#include "stream/file_transfer/protocol.hpp"

namespace qz_stream::file_transfer {

// The folder's listing exactly as the host sent it; the empty path is the shared folder itself.
boost::asio::awaitable<Listing> list(const qz_net::quic::Connection& connection, std::string path,
                                     qz_base::Clock& clock = qz_base::default_clock());

boost::asio::awaitable<void> mkdir(const qz_net::quic::Connection& connection, std::string path,
                                   qz_base::Clock& clock = qz_base::default_clock());

// Deletes the entry at `path` only when a fresh listing of its parent still offers deletion and
// shows it with `expected_token`; the host checks the token once more before it deletes. (The
// request is "delete"; the function cannot carry that name in C++.)
boost::asio::awaitable<void> delete_entry(const qz_net::quic::Connection& connection, std::string path,
                                          std::string expected_token,
                                          qz_base::Clock& clock = qz_base::default_clock());

// Whether `listing` (of `parent`) offers deletion and holds `name` with `expected_token`.
void validate_delete_listing(const Listing& listing, std::string_view parent, std::string_view name,
                             std::string_view expected_token);

}  // namespace qz_stream::file_transfer
