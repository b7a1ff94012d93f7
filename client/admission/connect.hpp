// The support viewer's connection: the first call runs the whole admission from the launch record
// (the broker's mailbox, the password proof, the host's sealed descriptor, the dial and the proof
// on the new connection), pins the host for next time and tells the launcher; every later call
// resumes the same session on the route that worked, or fails.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "client/admission/launch.hpp"
#include "client/admission/resume.hpp"
#include "net/quic/endpoint.hpp"
#include "stream/support/events.hpp"

namespace qz_stream::support_runtime {

// What one viewer process connects with; tests give their own state, places and clock.
struct ViewerConnectContext {
  ViewerState* state = &viewer_state();
  ResumeCell* resume = nullptr;  // none: the process's own
  qz_base::Clock* clock = &qz_base::default_clock();
  // The STUN server of both endpoint sets; none asks no STUN question.
  std::optional<std::string> stun_server;
  // The recent-host list's directory; none: the private "support-identity" directory.
  std::optional<std::filesystem::path> identity_dir;
  // Where the connected event goes; none: standard output.
  std::function<void(const SupportEvent&)> emit;
};

ResumeCell& viewer_resume();

// (label, connection) of an admitted connection, or the attempt's error.
boost::asio::awaitable<std::pair<std::string, qz_net::quic::Connection>> connect_viewer_inner(
    ViewerConnectContext context = {});

// The session driver's question before it redials a support host.
bool viewer_resume_available(const qz_base::Clock& clock = qz_base::default_clock());

}  // namespace qz_stream::support_runtime
