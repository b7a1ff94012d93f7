// The interactive host from its options to the accept loop: signal watchers, identity, media
// endpoints, session file, banner, the picture source, and one session at a time.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "host/session/options.hpp"

namespace qz_host::linux {

// The session file's text, exactly as the launcher reads it.
std::string session_file_text(std::uint16_t port, const std::string& fingerprint, std::uint32_t width,
                              std::uint32_t height, std::uint32_t fps, bool screen, std::uint32_t pid);

// The built-in STUN server, unless QUENZEL_STUN_SERVER names another ("host:port") or is empty
// or "none" (no STUN: loopback tests and isolated machines).
std::optional<std::string> stun_server();

boost::asio::awaitable<void> run(HostRunOptions options);

// The interactive host's entry: options, account actions, then run on a multi-threaded runtime.
// Returns the process status (0, or 2 when there is nothing to do); errors are thrown.
int main(Args args, bool managed);
// The standalone support host: the launch record from standard input, then a host serving the
// one viewer that proves the record's password through the support broker.
int support_main(Args args);

}  // namespace qz_host::linux

namespace qz_host {

// The program's entry for every role.
int main(Args args);

}  // namespace qz_host
