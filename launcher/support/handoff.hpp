// The support page as a company host enrollment sees it: the launcher's own support host lets go
// of the screen capture before this computer is registered, and comes back once the
// registration no longer needs it.
#pragma once

#include <memory>

#include "launcher/enrollment/company_host.hpp"

namespace qz_launcher::support_view {

class State;

// The hand-off through the page held at `page`, read each time it is asked (the launcher makes
// its page at start-up, after the application object). An empty `page` runs no support host, so
// nothing is handed off and the capture counts as released.
std::unique_ptr<enrollment::SupportHandoff> enrollment_handoff(const std::unique_ptr<State>& page);

}  // namespace qz_launcher::support_view
