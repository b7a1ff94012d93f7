// The attended support window: a time-limited invitation under this computer's support ID and a
// one-time password, served while the person here is present. Without the persistent host
// service it is served by a support host child of this launcher (the owned standalone host);
// with the service installed it belongs inside the service, whose attended client is not in this
// build yet, so such a start refuses with a clear message. Also the one-time password itself.
#pragma once

#include <atomic>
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

// Opens a window for the support page's launch settings (an authority, a password, the approval
// switch; no support ID, sign-in token or relay-only). `hold` becomes the host child's retain
// flag. Blocks for the program checks and the start: run it on a worker.
std::unique_ptr<support_view::HostWindowHandle> start_attended_window(
    const qz_stream::support_runtime::LaunchConfig& config, std::shared_ptr<std::atomic<bool>> hold);

}  // namespace qz_launcher::support
