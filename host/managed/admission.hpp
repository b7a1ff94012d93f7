// The host's half of a Team viewer's admission. On the connection's first stream the viewer
// presents its session grant; the host checks its form, binds it to this TLS session, and
// consumes it at the controller with its own host token. The controller's lease is checked
// against this host's policy, its monitor started, the lease acknowledged to the viewer (without
// `team_owner`, with `local_approval_required` exactly when the host asks its local user), the
// local user asked when the host has an approval gate, and the viewer's media stream accepted.
//
// The host holds no key to verify the viewer's signature: it checks only its form and passes it
// on, and the controller verifies it against the key of the grant request.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "host/managed/lease.hpp"
#include "net/quic/endpoint.hpp"

namespace qz_stream::managed_session {

struct HostAuthenticated {
  qz_net::quic::BiStream media;
  ManagedLease lease;  // as the controller returned it, `team_owner` included
  ManagedLeaseGuard guard;
};

enum class TagMode { ToRead, AlreadyRead };

struct AdmissionEnv {
  qz_base::Clock* clock = nullptr;  // the machine's when null
  // How long the local decision may take (61 s); tests shorten it.
  qz_base::Duration approval_limit = std::chrono::seconds(61);
};

// The admission steps; the auth stream still holds its tag byte unless `mode` says otherwise.
boost::asio::awaitable<HostAuthenticated> authenticate_host_with_mode(qz_net::quic::BiStream auth,
                                                                      qz_net::quic::Connection connection,
                                                                      PolicyRef policy, TagMode mode,
                                                                      AdmissionEnv env = {});
boost::asio::awaitable<HostAuthenticated> authenticate_host(qz_net::quic::BiStream auth,
                                                            qz_net::quic::Connection connection, PolicyRef policy,
                                                            AdmissionEnv env = {});

// The lease and its view of each admitted Team connection while it is open: the launcher's list
// shows the lease's user, the session tools check the view.
struct AdmittedLease {
  ManagedLease lease;
  ManagedLeaseView view;
};
void remember_admitted(const qz_net::quic::Connection& connection, const ManagedLease& lease, ManagedLeaseView view);
std::optional<AdmittedLease> admitted_lease(const qz_net::quic::Connection& connection);
std::optional<std::string> admitted_user(const qz_net::quic::Connection& connection);

// What a forged or replayed grant may cost: the controller is asked only about grants that
// could be good. A grant id the controller has answered (consumed or refused) within the last
// minute is refused here ("managed grant already presented": a grant is good once); an address
// whose grants the controller denied kRefusedPerSource times within a minute has its further
// grants refused here until that minute has passed ("too many refused managed grants from
// this address"). A controller that could not be reached refuses nothing: the viewer may come
// back with the same grant. The host says a refusal once per address and minute.
inline constexpr std::size_t kRefusedPerSource = 4;
inline constexpr std::chrono::seconds kGrantMemory{60};
inline constexpr std::size_t kRememberedGrants = 1024;
inline constexpr std::size_t kRememberedSources = 1024;

// The sources are remembered by session_peer::refusal_source of the address at the end of the text given
// ("authority address" or a bare address); past kRememberedSources the one that was heard from
// longest ago is forgotten first.
class GrantRefusals {
 public:
  explicit GrantRefusals(qz_base::Clock* clock = nullptr);
  // Empty when the grant may go to the controller; else the refusal's message.
  std::string refuse_locally(const std::string& source, const std::string& grant_id);
  // The controller's answer to a grant: consumed (`refused` false) or refused.
  void answered(const std::string& source, const std::string& grant_id, bool refused);
  // Whether a refusal of a viewer from `source` is to be said now, with how many went unsaid
  // since the last time; none while one was said within the minute.
  std::optional<std::size_t> say_refusal(const std::string& source);

 private:
  void forget_old(qz_base::Instant now);
  qz_base::Clock* clock_;
  std::mutex mutex_;
  std::deque<std::pair<qz_base::Instant, std::string>> grants_;  // answered, oldest first
  std::map<std::string, std::deque<qz_base::Instant>> refused_;  // by source, controller refusals
  std::map<std::string, std::pair<qz_base::Instant, std::size_t>> said_;  // last line, unsaid since
};
// The process's.
GrantRefusals& grant_refusals();

// How the serving loop closes a connection whose admission failed: 76 "managed controller
// unavailable" for a retryable controller failure, else 3 "managed authorization required".
void close_failed_admission(const qz_net::quic::Connection& connection, const qz_base::Error& error);

}  // namespace qz_stream::managed_session
