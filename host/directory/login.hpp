// The device-code sign-in of a program that shows the code on its terminal (the host's --login):
// ask the directory for a code, show where to enter it, poll until the credential is issued,
// check it and save it as the credential of the requested kind.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "signal/login.hpp"

namespace qz_stream::account {

// What the sign-in reads and writes beyond the network; tests replace them.
struct LoginHooks {
  qz_base::Clock* clock = nullptr;              // default clock when null
  std::function<void(const std::string&)> out;  // standard output when empty
};

// Completes once the credential is saved; nothing is saved after any failure.
boost::asio::awaitable<void> login(std::string directory_address, std::string device_name,
                                   qz_signal::login::CredentialKind kind, LoginHooks hooks = {});

// `text` without control characters (C0, DEL and C1), for texts from the network shown on a
// terminal.
std::string printable(std::string_view text);

}  // namespace qz_stream::account
