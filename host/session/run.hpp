// The interactive host from its options to the accept loop: signal watchers, identity, media
// endpoints, session file, banner, the picture source, and one session at a time.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "host/managed/team_host.hpp"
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
// `managed_runtime` is the Team host's, when the role dispatch loaded one. A support child
// (whose launch record was read from standard input) takes only --capture and --no-clipboard.
// Returns the process status (0, or 2 when there is nothing to do); errors are thrown.
int main(Args args, std::optional<qz_stream::team_host::ManagedHostRuntime> managed_runtime);

}  // namespace qz_host::linux

namespace qz_host {

// The program's entry for every role: the persistent service's roles, the session service, and
// the role dispatch for the others.
int main(Args args);

}  // namespace qz_host
