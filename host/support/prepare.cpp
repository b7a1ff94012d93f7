#include "host/support/prepare.hpp"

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

PreparedHost prepare_host_blocking(LaunchConfig config, const PrepareOptions& options) {
  if (options.team_policy) qz_base::fail("managed Team hosting is not available yet");
  const boost::urls::url url = authority(config.authority);
  const std::string normalised = authority_text(url);
  std::shared_ptr<Api> api;
  std::filesystem::path dir;
  try {
    dir = options.identity_dir ? *options.identity_dir : private_dir();
    api = Api::create(url, installation_key_in(dir, normalised), std::nullopt, *options.clock);
  } catch (const qz_base::Error& e) {
    throw SupportStartupFailure({StartupCode::installation_identity}, e);
  }
  const Enrollment enrollment =
      read_answer<Enrollment>(api->post_blocking("enroll", qz_base::json::Value(qz_base::json::Value::Object{})),
                              StartupCode::enrollment);
  (void)normalize_id(enrollment.public_id);
  const lease_clock::ClockSample enrolled_at = lease_clock::ClockSample::now(*options.clock);

  qz_base::json::Value open;
  open.set("public_id", enrollment.public_id);
  const Opened opened = read_answer<Opened>(api->post_blocking("window/open", open), StartupCode::directory_response);

  if (options.write_marker) {
    host_actions::write_private_file(dir, std::string(kMarkerName), "true", kMaxMarker);
  }
  PreparedHost out;
  out.config = std::move(config);
  out.api = std::move(api);
  out.enrollment = enrollment;
  out.epoch = opened.epoch;
  out.expires_at = opened.expires_at;
  out.enrolled_at = enrolled_at;
  return out;
}

boost::asio::awaitable<PreparedHost> prepare_host(LaunchConfig config, PrepareOptions options) {
  auto work = [&] { return prepare_host_blocking(std::move(config), options); };
  co_return co_await qz_base::spawn_blocking(std::move(work));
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

}  // namespace qz_stream::support_runtime
