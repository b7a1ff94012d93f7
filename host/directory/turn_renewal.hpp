// The callback the host's TURN allocation uses to fetch fresh relay credentials from a hosted
// directory once refreshing with the old ones keeps failing.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/turn.hpp"
#include "stream/account.hpp"

namespace qz_stream::signal_client {

using TurnRenewal = std::function<std::optional<qz_net::turn::TurnConfig>()>;

// What the callback reads; tests replace the credential, the request and the line sink.
struct TurnRenewalHooks {
  std::function<std::optional<std::string>(account::Role)> credential;  // account::strict_token_for
  std::function<qz_net::turn::TurnConfig(const std::string& directory, const std::string& credential)> fetch;
  std::function<void(const std::string&)> err;  // standard error when empty
};

// None without a directory address or for a self-hosted one. Otherwise a callback that may block
// and may run on several threads: it reads the role's saved credential (none when there is none
// or it cannot be read), asks the directory for relay credentials, and returns them, or none on
// failure; the first failure of a run prints "TURN credentials could not be renewed: {}", and a
// success re-arms that line.
std::optional<TurnRenewal> turn_renewal(std::optional<std::string> directory_address, account::Role role,
                                        TurnRenewalHooks hooks = {});

// The host's relay credentials at start-up: none without a directory address, for a self-hosted
// directory, without a profile directory or without a stored host credential; otherwise the
// hosted directory's answer, asked for on the blocking pool. A credential that cannot be read or
// a failed request is an error.
boost::asio::awaitable<std::optional<qz_net::turn::TurnConfig>> turn_config_for(
    std::optional<std::string> directory_address);

// The relay server used when the directory names none: `relay-server` in host.conf, else the
// built-in one.
std::string default_relay_server();

}  // namespace qz_stream::signal_client
