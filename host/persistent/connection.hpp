// Admission and serving of one established persistent viewer connection: authentication by the
// first stream's tag, the control byte on the stream the authentication ended on, attachment to
// the desktop's capture group, and the viewer's serving. The host and the other connections go
// on whatever this connection's end.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "host/managed/admission.hpp"
#include "host/persistent/lease_set.hpp"
#include "host/persistent/service_groups.hpp"
#include "host/persistent/settings.hpp"
#include "net/quic/endpoint.hpp"

namespace qz_stream::linux_session_ipc {
class Broker;
}
namespace qz_stream::support_runtime {
class ProtectedAttendedRuntime;
}

namespace qz_host::linux_persistent {

// What an attended-support viewer's admission through the local support window yields.
struct SupportAdmitted {
  qz_net::quic::BiStream control;  // the stream the support authentication ended on
  std::string identifier;          // the admission's identifier, the controller binding text
  qz_stream::support_session::AuthenticatedSupportView view;
};

// The attended-support runtime as the persistent host uses it: the open support window admits a
// tag-8 viewer (its admission proof, the local approval unless the window's own admission says
// none is needed, the reply and the viewer's media admission, each within its limit) and is told
// of the viewer once connected. Nothing the viewer sends can skip the approval.
class AttendedSupport {
 public:
  virtual ~AttendedSupport() = default;
  // Throws "attended window unavailable" when no window is open, or the admission's error.
  virtual boost::asio::awaitable<SupportAdmitted> admit(qz_net::quic::BiStream& first,
                                                        const qz_net::quic::Connection& connection) = 0;
};

// The host's attended runtime as the admission uses it: the published window admits the viewer
// ("attended window unavailable" while none is open) and the runtime reports it connected.
std::shared_ptr<AttendedSupport> attended_support(
    std::shared_ptr<qz_stream::support_runtime::ProtectedAttendedRuntime> runtime, qz_base::Clock* clock = nullptr);

// A Team viewer's authentication on its tagged first stream.
using TeamAuthenticate = std::function<boost::asio::awaitable<qz_stream::managed_session::HostAuthenticated>(
    qz_net::quic::BiStream, qz_net::quic::Connection)>;

// The group capture of a new capture group for its owner lease set.
using GroupCaptureFactory = qz_stream::persistent_service_groups::CaptureFactory;

struct ConnectionServices {
  std::optional<qz_base::RuntimeHandle> runtime;  // required
  qz_base::Clock* clock = nullptr;                // the machine's when null
  PersistentHostSettings settings;
  std::optional<qz_stream::persistent_service_groups::PersistentServiceGroups> groups;  // required
  GroupCaptureFactory capture_factory;                                                 // required
  TeamAuthenticate team;  // none: Team viewers are refused
  std::shared_ptr<AttendedSupport> attended;  // none: support viewers are refused
  // The connection's 32-byte keying-material export; the managed host's when empty.
  std::function<boost::asio::awaitable<std::array<std::uint8_t, 32>>(const qz_net::quic::Connection&)> binding;
  std::function<std::string()> machine_model;         // the DMI product name when empty
  // The enrolled desktop's check for file sharing (the broker's); none: no file sharing.
  std::function<std::function<bool()>()> desktop_guard;
  // The enrolled user's home; the account database's when empty.
  std::function<std::string()> enrolled_home;
  std::function<void(const std::string&)> line;       // standard error when empty
};

// Authentication (15 s), the control byte (2 s), attachment and serving. Throws the admission's
// refusals ("control required", "attended relay accepts support authentication only",
// "persistent control stream required", "persistent service stopping", ...) and the serving's
// errors, which may carry a PersistentExit.
boost::asio::awaitable<void> serve_group_connection(qz_net::quic::Connection connection, bool relay,
                                                    std::shared_ptr<const ConnectionServices> services);

// The group's capture through the broker: one group capture at a time.
GroupCaptureFactory broker_capture_factory(std::shared_ptr<qz_stream::linux_session_ipc::Broker> broker,
                                           bool clipboard, qz_base::RuntimeHandle runtime,
                                           qz_base::Clock* clock = nullptr);

}  // namespace qz_host::linux_persistent
