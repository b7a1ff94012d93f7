// One question to the directory: the viewer's credential, a connection, one request, and the
// first reply that answers it, under one time limit.
//
//   qz_signal::Response r = co_await qz_stream::signal_client::ask(address, fingerprint,
//                                                                   qz_signal::Lookup{"desk"});
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "signal/message.hpp"
#include "stream/account.hpp"

namespace qz_stream::signal_client {

inline constexpr auto kAskLimit = std::chrono::seconds(15);
inline constexpr int kMaxReplies = 8;

// The credential for a directory connection: none for a self-hosted directory (no file, marker
// or lock is touched), else the credential store's answer for the role.
boost::asio::awaitable<std::optional<std::string>> connection_token(std::string directory_url,
                                                                    account::Role role);

// ask_inner under the 15-second limit on `clock`, counted from the start. When the limit passes,
// the question is abandoned where it stands (an open connection is dropped without a close) and
// the failure is "directory lookup timed out; retry when the network is reachable".
boost::asio::awaitable<qz_signal::Response> ask(std::string directory_url, std::optional<std::string> fingerprint,
                                                qz_signal::Request request,
                                                qz_base::Clock& clock = qz_base::default_clock());

// The question itself: credential (viewer role), connect, send, read up to 8 replies skipping
// directives, close, and the answer. Failures: the credential's, the connection's, the send's or
// the read's error; "directory closed the connection without answering"; "directory sent only
// directives, never an answer to the question asked".
boost::asio::awaitable<qz_signal::Response> ask_inner(std::string directory_url,
                                                      std::optional<std::string> fingerprint,
                                                      qz_signal::Request request);

// The account's hosts: ask "list" (the saved viewer credential goes only to the hosted
// directory). Any answer but "hosts" fails with "unexpected signaling response: {}" (its
// diagnostic form); the ask's errors come back unchanged.
boost::asio::awaitable<std::vector<qz_signal::HostInfo>> list(std::string directory_url,
                                                              std::optional<std::string> fingerprint,
                                                              qz_base::Clock& clock = qz_base::default_clock());

}  // namespace qz_stream::signal_client
