#include "host/persistent/connection.hpp"

#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "base/error.hpp"
#include "host/persistent/admission.hpp"
#include "host/files/shared_folder.hpp"
#include "host/persistent/file_sharing.hpp"
#include "host/persistent/serve.hpp"
#include "host/support/admission.hpp"
#include "host/support/protected.hpp"
#include "host/worker/route.hpp"
#include "stream/hostconf.hpp"
#include "stream/managed/records.hpp"

namespace qz_host::linux_persistent {

namespace asio = boost::asio;
namespace pa = qz_stream::persistent_authorization;
namespace pc = qz_stream::persistent_capture;
namespace ms = qz_stream::managed_session;

namespace {

class RuntimeSupport final : public AttendedSupport {
 public:
  RuntimeSupport(std::shared_ptr<qz_stream::support_runtime::ProtectedAttendedRuntime> runtime, qz_base::Clock* clock)
      : runtime_(std::move(runtime)), clock_(clock) {}

  asio::awaitable<SupportAdmitted> admit(qz_net::quic::BiStream& first,
                                         const qz_net::quic::Connection& connection) override {
    const auto window = runtime_->window();
    if (!window) throw qz_base::Error("attended window unavailable");
    qz_base::Clock& clock = clock_ ? *clock_ : qz_base::default_clock();
    // The approval is asked unless the window's own admission outcome says the attempt needs
    // none; nothing the viewer sends decides that.
    qz_stream::support_auth::AttendedAdmission admitted =
        co_await qz_stream::support_auth::authenticate_attended(std::move(first), connection, window, clock);
    SupportAdmitted out;
    out.identifier = admitted.view.live_proof().identifier;
    out.control = std::move(admitted.media);
    out.view = std::move(admitted.view);
    runtime_->notify_connected(window);
    co_return out;
  }

 private:
  std::shared_ptr<qz_stream::support_runtime::ProtectedAttendedRuntime> runtime_;
  qz_base::Clock* clock_;
};

// The viewer's connection as its capture group sees it, with the binding its admission
// exported.
class GroupConnection final : public qz_stream::persistent_group::ParticipantConnection {
 public:
  GroupConnection(qz_net::quic::Connection connection, std::array<std::uint8_t, 32> binding)
      : connection_(std::move(connection)), binding_(binding) {}
  bool has_close_reason() const override { return connection_.close_reason().has_value(); }
  void close(std::uint32_t code, std::string_view reason) override { connection_.close(code, reason); }
  std::array<std::uint8_t, 32> exported_binding() const override { return binding_; }

 private:
  qz_net::quic::Connection connection_;
  std::array<std::uint8_t, 32> binding_;
};

// Who the viewer is once authenticated: its control stream, the text the capture binds its
// control to, its lease view, and the Team lease's guard (none for support viewers).
struct Authenticated {
  qz_net::quic::BiStream control;
  std::string session_id;
  std::optional<pa::ParticipantLeaseView> lease;
  std::optional<ms::ManagedLeaseGuard> guard;
};

asio::awaitable<Authenticated> authenticate(const qz_net::quic::Connection& connection, bool relay,
                                            const ConnectionServices& services, qz_base::Clock& clock) {
  Authenticated out;
  persistent::Authenticators auth;
  if (services.team) {
    auth.team = [&](qz_net::quic::BiStream& first) -> asio::awaitable<qz_net::quic::BiStream> {
      ms::HostAuthenticated admitted = co_await services.team(std::move(first), connection);
      persistent::require_control_permission(admitted.lease.permission);
      ms::ManagedLeaseView view = admitted.guard.authorization_view();
      out.lease = admitted.lease.team_owner.value_or(false) ? pa::ParticipantLeaseView::team_owner(std::move(view))
                                                            : pa::ParticipantLeaseView::managed_control(std::move(view));
      out.session_id = admitted.lease.session_id;
      out.guard.emplace(std::move(admitted.guard));
      co_return std::move(admitted.media);
    };
  }
  if (services.attended) {
    auth.support = [&](qz_net::quic::BiStream& first) -> asio::awaitable<qz_net::quic::BiStream> {
      SupportAdmitted admitted = co_await services.attended->admit(first, connection);
      out.lease = pa::ParticipantLeaseView::attended(std::move(admitted.view));
      out.session_id = std::move(admitted.identifier);
      co_return std::move(admitted.control);
    };
  }
  auto first = persistent::authenticate_first_stream(connection, relay, auth, clock);
  out.control = co_await std::move(first);
  co_return out;
}

}  // namespace

std::shared_ptr<AttendedSupport> attended_support(
    std::shared_ptr<qz_stream::support_runtime::ProtectedAttendedRuntime> runtime, qz_base::Clock* clock) {
  return std::make_shared<RuntimeSupport>(std::move(runtime), clock);
}

GroupCaptureFactory broker_capture_factory(std::shared_ptr<qz_stream::linux_session_ipc::Broker> broker,
                                           bool clipboard, qz_base::RuntimeHandle runtime, qz_base::Clock* clock) {
  return [broker = std::move(broker), clipboard, runtime = std::move(runtime),
          clock](pa::OwnerLeaseSetView owners) -> asio::awaitable<pc::PersistentCapture> {
    co_return broker->capture_group(owners, clipboard, runtime, clock);
  };
}

asio::awaitable<void> serve_group_connection(qz_net::quic::Connection connection, bool relay,
                                             std::shared_ptr<const ConnectionServices> services) {
  qz_base::Clock& clock = services->clock ? *services->clock : qz_base::default_clock();
  Authenticated who = co_await authenticate(connection, relay, *services, clock);
  co_await persistent::read_control_byte(who.control.second, clock);

  std::array<std::uint8_t, 32> binding{};
  if (services->binding) {
    binding = co_await services->binding(connection);
  } else {
    binding = co_await ms::service_channel_binding(connection);
  }
  qz_stream::persistent_group::GroupRegistration registration{
      who.session_id, *who.lease, std::make_shared<GroupConnection>(connection, binding), binding};
  pc::PersistentCapture capture = co_await services->groups->attach(std::move(registration), services->capture_factory);

  // File sharing is only ever a live Team owner's; the host's saved settings name the root.
  persistent::FileSharingInputs files;
  if (who.guard) files.lease = who.lease;
  files.host_args = qz_stream::hostconf::as_args();
  files.home = std::getenv("HOME");
  files.enrolled_home = services->enrolled_home ? services->enrolled_home : qz_stream::file_transfer_host::enrolled_home;
  files.uid = ::geteuid();
  files.desktop_guard = services->desktop_guard;
  files.revoked = capture.revoked;
  files.connection_open = [connection] { return !connection.close_reason().has_value(); };
  files.line = services->line;
  files.runtime = services->runtime;
  auto sharing_set_up = persistent::configure_file_sharing(std::move(files));
  if (auto sharing = co_await std::move(sharing_set_up)) {
    capture.service_root = std::move(sharing->root);
    capture.access_provider = std::move(sharing->access);
  }

  persistent::ServeSetup setup;
  setup.runtime = services->runtime;
  setup.connection = connection;
  setup.control = std::move(who.control);
  setup.control_negotiated = true;
  setup.controller = {who.session_id, binding};
  setup.settings = services->settings;
  setup.clock = services->clock;
  setup.machine_model = services->machine_model;
  setup.line = services->line;
  co_await persistent::serve(capture, std::move(setup));
}

}  // namespace qz_host::linux_persistent
