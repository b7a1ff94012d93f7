// A Team viewer's admission on a connection of the test's own, up to its first control record:
// the grant frame signed over this connection, the host's acknowledgement, the control stream.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "client/admission/admission.hpp"
#include "stream/managed/records.hpp"
#include "tests/fakes/team_controller.hpp"
#include "tests/host/viewer_client.hpp"
#include "tests/managed/team_viewer.hpp"

namespace qz_test::team {

// The grant frame signed over this connection and the host's acknowledgement (the lease).
inline boost::asio::awaitable<qz_stream::managed_session::ManagedLease> present_lease(qz_test::ViewerLink& v,
                                                                                     const qz_test::IssuedGrant& g,
                                                                                     const ViewerKey& key) {
  namespace ms = qz_stream::managed_session;
  auto auth = co_await v.connection.open_bi();
  const std::string binding = co_await ms::channel_binding(v.connection);
  // A named frame: g++ 12 destroys an aggregate temporary inside a co_await twice.
  const ms::AuthFrame frame{1, g.grant_id, g.grant_token, key.sign(signed_statement(g.grant_id, "host-1", binding))};
  co_await ms::write_frame(auth.first, frame);
  co_await auth.first.finish();
  co_return co_await ms::read_viewer_ack(auth.second);
}

inline boost::asio::awaitable<void> present_grant(qz_test::ViewerLink& v, const qz_test::IssuedGrant& g,
                                                  const ViewerKey& key) {
  (void)co_await present_lease(v, g, key);
  auto control = co_await qz_test::open_control(v);
  (void)co_await qz_test::read_host_record(control.second);
}

}  // namespace qz_test::team
