// The attended support window: a time-limited invitation under this computer's support ID and a
// one-time password, served while the person here is present. Without the persistent host
// service it is served by a support host child of this launcher (the owned standalone host);
// with the service installed the service serves it, reached through its attended control
// socket. Also the one-time password itself.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "launcher/support/neighbours.hpp"

namespace qz_launcher::support {

// Ten characters drawn uniformly from 57 that are hard to confuse when read off a screen: A-Z
// without I and O, a-z without l, 2-9. The caller wipes it.
std::string generate_password();

// The one character of the set at `byte`, or none for a byte of 228 or more (thrown away, so
// that every character is equally likely).
std::optional<char> password_character(unsigned char byte);

class ClientWindow;

// How a window is served: whether the persistent service is installed (its enrollment file
// exists; a failure of that question is an error) and how its attended socket is reached. Empty
// members take this computer's answers; tests give their own.
struct AttendedRoad {
  std::function<bool()> service_installed;
  std::function<std::unique_ptr<ClientWindow>(const qz_stream::support_runtime::LaunchConfig&)> connect;
};

// Opens a window for the support page's launch settings (an authority, a password, the approval
// switch; no support ID, sign-in token or relay-only): through the installed service, else by a
// support host child of this launcher. `hold` becomes that child's retain flag. Blocks for the
// service's exchange or the program checks and the start: run it on a worker.
std::unique_ptr<support_view::HostWindowHandle> start_attended_window(
    const qz_stream::support_runtime::LaunchConfig& config, std::shared_ptr<std::atomic<bool>> hold,
    const AttendedRoad& road = {});

// The page's handle of a live service window: its events, its liveness, its stop.
std::unique_ptr<support_view::HostWindowHandle> service_window(std::unique_ptr<ClientWindow> client);

}  // namespace qz_launcher::support
