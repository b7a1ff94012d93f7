// Making a support window known to the broker before it is published: the installation key and
// broker client, the enrollment, the opened window, and the marker that from then on turns the
// ordinary host away. The attended window of the persistent service is prepared the same way,
// except that the Team organisation authorises the window in place of the broker opening it,
// and no marker is written.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/lease_clock.hpp"
#include "stream/support/broker.hpp"
#include "stream/support/launch.hpp"
#include "stream/support/records.hpp"
#include "host/support/organization.hpp"

namespace qz_stream::support_auth {
class HostWindow;
}

namespace qz_stream::support_runtime {

struct Opened {
  std::string epoch;
  std::uint64_t expires_at = 0;
};
constexpr auto qz_json_describe(const Opened*) {
  using namespace qz_base::json;
  return record<Opened>("Opened", ignore_unknown, field("epoch", &Opened::epoch),
                        field("expires_at", &Opened::expires_at));
}

struct PreparedHost {
  LaunchConfig config;
  std::shared_ptr<Api> api;
  Enrollment enrollment;
  std::string epoch;
  std::uint64_t expires_at = 0;
  lease_clock::ClockSample enrolled_at;
  // The attended flavour only: the organisation's authorisation of the window, and the
  // installation key that signs its proofs.
  std::shared_ptr<ManagedWindowAuthorization> authorization;
  std::shared_ptr<const support_auth::crypto::SigningKey> installation_key;
  std::uint64_t generation = 0;
};

struct PrepareOptions {
  // Whether to write the authentication-required marker on success (the standalone host does).
  bool write_marker = true;
  // The private directory of the installation key and the marker; the host session
  // directory's "support-identity" when absent.
  std::optional<std::filesystem::path> identity_dir;
  qz_base::Clock* clock = &qz_base::default_clock();
  // The attended flavour: the host's Team policy, the window's generation, the desktop check
  // of its control (false: the enrolled user's desktop is gone) and where its events go.
  managed_session::PolicyRef policy;
  std::uint64_t generation = 0;
  std::function<bool()> desktop_available;
  std::function<void(const SupportEvent&)> emit;
};

// Runs the broker requests on the blocking pool of the calling coroutine's runtime.
boost::asio::awaitable<PreparedHost> prepare_host(LaunchConfig config, PrepareOptions options);
// The standalone flavour only; a Team policy is refused ("an attended support window is prepared
// on the host's runtime").
PreparedHost prepare_host_blocking(LaunchConfig config, const PrepareOptions& options);

// The binding of the window made from a prepared host, under `window_id`.
support_auth::WindowBinding window_binding(const PreparedHost& prepared, std::string window_id);

// The lifetime left for a prepared window: the smaller of the window's own span since the
// preparation's boot reading and the time to its expiry on the wall clock; zero once either ran out.
qz_base::Duration startup_lifetime(const PreparedHost& prepared, const qz_base::Clock& clock);

// "window/close" for the prepared window at the broker; a failure is dropped (the broker lets the
// window lapse).
boost::asio::awaitable<void> close_at_broker(const PreparedHost& prepared);

// True while the window has not stopped, its unused lifetime has not run out and the session it
// admitted has not finished.
bool host_presence_live(const support_auth::HostWindow& window);

// The poll cursor after a batch: without the broker's scanned-through value the larger of the
// cursor and the batch's highest number; with it, that value when it is below neither, else
// "invalid support poll cursor".
std::uint64_t host_scanned_cursor(std::uint64_t cursor, std::optional<std::uint64_t> scanned_through,
                                  std::uint64_t highest);

// True when nothing is selected, or when both texts equal the selected ones.
bool selected_request_allows_event(const std::optional<std::pair<std::string, std::string>>& selected,
                                   std::string_view request_id, std::string_view viewer_public_key);

}  // namespace qz_stream::support_runtime
