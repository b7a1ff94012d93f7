#include "host/support/prepare.hpp"

#include <algorithm>
#include <limits>

#include "base/runtime.hpp"
#include "stream/private_files.hpp"
#include "stream/support/events.hpp"
#include "host/support/window.hpp"

namespace qz_stream::support_runtime {

namespace {

template <class T>
T read_answer(const qz_base::json::Value& answer, StartupCode category) {
  try {
    return qz_base::json::from_value<T>(answer);
  } catch (const qz_base::Error& e) {
    throw SupportStartupFailure({category}, e);
  }
}

}  // namespace

namespace {

// Steps shared by both flavours: the installation key and broker client, and the enrollment.
struct Enrolled {
  std::shared_ptr<Api> api;
  std::shared_ptr<const support_auth::crypto::SigningKey> key;
  std::filesystem::path dir;
  Enrollment enrollment;
  lease_clock::ClockSample enrolled_at;
};

Enrolled enroll(const LaunchConfig& config, const PrepareOptions& options) {
  const boost::urls::url url = authority(config.authority);
  const std::string normalised = authority_text(url);
  Enrolled out;
  try {
    out.dir = options.identity_dir ? *options.identity_dir : private_dir();
    out.key = std::make_shared<const support_auth::crypto::SigningKey>(installation_key_in(out.dir, normalised));
    out.api = Api::create(url, *out.key, std::nullopt, *options.clock);
  } catch (const qz_base::Error& e) {
    throw SupportStartupFailure({StartupCode::installation_identity}, e);
  }
  out.enrollment = read_answer<Enrollment>(
      out.api->post_blocking("enroll", qz_base::json::Value(qz_base::json::Value::Object{})), StartupCode::enrollment);
  (void)normalize_id(out.enrollment.public_id);
  return out;
}

PreparedHost prepared_from(LaunchConfig config, Enrolled enrolled) {
  PreparedHost out;
  out.config = std::move(config);
  out.api = std::move(enrolled.api);
  out.enrollment = std::move(enrolled.enrollment);
  out.enrolled_at = enrolled.enrolled_at;
  out.installation_key = std::move(enrolled.key);
  return out;
}

InstallationSigner signer_of(std::shared_ptr<const support_auth::crypto::SigningKey> key) {
  return [key = std::move(key)](const std::string& text) {
    const auto signature = key->sign(support_auth::crypto::Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return std::vector<std::uint8_t>(signature.begin(), signature.end());
  };
}

// The attended flavour: the organisation authorises the window in place of the broker's
// "window/open"; the window is named here, and lasts until the grant's admission deadline.
boost::asio::awaitable<PreparedHost> prepare_attended(LaunchConfig config, PrepareOptions options) {
  if (options.desktop_available && !options.desktop_available()) qz_base::fail("attended desktop unavailable");
  auto enroll_step = [&] { return enroll(config, options); };
  Enrolled enrolled = co_await qz_base::spawn_blocking(std::move(enroll_step));
  const std::string public_id = enrolled.enrollment.public_id;
  if (options.generation != 0 && options.emit) options.emit(EventIdentity{public_id});
  enrolled.enrolled_at = lease_clock::ClockSample::now(*options.clock);

  const std::string window_id = fresh_window_id();
  const InstallationSigner sign = signer_of(enrolled.key);
  const managed_session::AttendedSupportGrant grant = co_await ManagedWindowAuthorization::authorize_window(
      *enrolled.api, sign, options.policy, public_id, window_id, managed_session::SupportOperation::Open,
      std::nullopt, std::nullopt, *options.clock);
  if (options.clock->unix_ms() >= static_cast<std::int64_t>(grant.expires_at)) qz_base::fail("support admission expired");
  ManagedWindowState state;
  state.admission_deadline = grant.expires_at;
  state.lease = ManagedWindowState::receipt(grant_lease(grant), *options.clock);

  const std::shared_ptr<Api> api = enrolled.api;
  PreparedHost out = prepared_from(std::move(config), std::move(enrolled));
  out.authorization = std::make_shared<ManagedWindowAuthorization>(api, sign, options.policy, public_id, window_id,
                                                                   std::move(state), *options.clock);
  out.epoch = window_id;
  out.expires_at = grant.expires_at;
  out.generation = options.generation;
  co_return out;
}

}  // namespace

PreparedHost prepare_host_blocking(LaunchConfig config, const PrepareOptions& options) {
  if (options.policy) qz_base::fail("an attended support window is prepared on the host's runtime");
  Enrolled enrolled = enroll(config, options);
  enrolled.enrolled_at = lease_clock::ClockSample::now(*options.clock);

  qz_base::json::Value open;
  open.set("public_id", enrolled.enrollment.public_id);
  const Opened opened =
      read_answer<Opened>(enrolled.api->post_blocking("window/open", open), StartupCode::directory_response);

  if (options.write_marker) {
    host_actions::write_private_file(enrolled.dir, std::string(kMarkerName), "true", kMaxMarker);
  }
  PreparedHost out = prepared_from(std::move(config), std::move(enrolled));
  out.epoch = opened.epoch;
  out.expires_at = opened.expires_at;
  return out;
}

boost::asio::awaitable<PreparedHost> prepare_host(LaunchConfig config, PrepareOptions options) {
  if (options.policy) {
    PreparedHost attended = co_await prepare_attended(std::move(config), std::move(options));
    co_return attended;
  }
  auto work = [&] { return prepare_host_blocking(std::move(config), options); };
  PreparedHost standalone = co_await qz_base::spawn_blocking(std::move(work));
  co_return standalone;
}

support_auth::WindowBinding window_binding(const PreparedHost& prepared, std::string window_id) {
  support_auth::WindowBinding binding;
  binding.environment = broker_origin(prepared.api->authority());
  binding.public_id = prepared.enrollment.public_id;
  binding.installation_id = prepared.enrollment.install_id;
  binding.installation_public_key = prepared.api->public_key();
  binding.key_generation = prepared.enrollment.generation;
  binding.window_id = std::move(window_id);
  binding.auth_generation = 1;
  return binding;
}

bool host_presence_live(const support_auth::HostWindow& window) {
  return !window.is_stopped() && !window.unused_window_expired() && !window.consumed_session_finished();
}

std::uint64_t host_scanned_cursor(std::uint64_t cursor, std::optional<std::uint64_t> scanned_through,
                                  std::uint64_t highest) {
  if (!scanned_through) return std::max(cursor, highest);
  if (*scanned_through < cursor || *scanned_through < highest) qz_base::fail("invalid support poll cursor");
  return *scanned_through;
}

bool selected_request_allows_event(const std::optional<std::pair<std::string, std::string>>& selected,
                                   std::string_view request_id, std::string_view viewer_public_key) {
  return !selected || (selected->first == request_id && selected->second == viewer_public_key);
}

qz_base::Duration startup_lifetime(const PreparedHost& prepared, const qz_base::Clock& clock) {
  using qz_base::Duration;
  const Duration since = lease_clock::ClockSample::now(clock).duration_since(prepared.enrolled_at).to_duration();
  const Duration own = since < support_auth::kWindowLifetime ? support_auth::kWindowLifetime - since : Duration::zero();
  const std::int64_t now = clock.unix_ms();
  const std::int64_t expiry = static_cast<std::int64_t>(std::min<std::uint64_t>(
      prepared.expires_at, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  const Duration to_expiry = expiry > now ? Duration(std::chrono::milliseconds(expiry - now)) : Duration::zero();
  return std::min(own, to_expiry);
}

boost::asio::awaitable<void> close_at_broker(const PreparedHost& prepared) {
  qz_base::json::Value payload;
  payload.set("public_id", prepared.enrollment.public_id);
  payload.set("epoch", prepared.epoch);
  try {
    (void)co_await prepared.api->post("window/close", std::move(payload));
  } catch (const std::exception&) {
    // The window has stopped here; the broker lets it lapse.
  }
}

}  // namespace qz_stream::support_runtime
