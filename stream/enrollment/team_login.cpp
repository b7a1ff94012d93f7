#include "stream/enrollment/team_login.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/json_value.hpp"
#include "base/secret.hpp"
#include "base/utf8.hpp"
#include "net/identity.hpp"
#include "signal/login.hpp"
#include "stream/account.hpp"
#include "stream/account_store.hpp"
#include "stream/configdir.hpp"
#include "stream/enrollment/cancellation.hpp"
#include "stream/enrollment/files.hpp"
#include "stream/enrollment/identity.hpp"
#include "stream/enrollment/messages.hpp"
#include "stream/enrollment/options.hpp"

namespace qz_stream::account_team_login {

namespace {

namespace te = team_enrollment;
using qz_base::Error;

constexpr std::string_view kSubject = "account Team login";

// The Personal viewer sign-in saved now. The launcher's directory list and profile fetch, a
// viewer or a host hold the store's lock for a moment to read the same file: a busy store says
// someone else is reading, not that the sign-in changed, and taking it for a change would leave
// the viewer just registered unsaved.
std::optional<std::string> saved_personal_credential() {
  return account::asking_again_while_busy([] { return account::strict_token_for(account::Role::Viewer); });
}

// A new viewer credential, "generate Team viewer credential" when there are no random bytes.
std::string new_credential() {
  try {
    return te::generate_credential();
  } catch (const std::exception&) {
    qz_base::fail("generate Team viewer credential");
  }
}

// The body of a refusal as a free value: null when it is too large or not JSON.
std::optional<std::string> string_member(const te::Answer& answer, std::string_view name) {
  if (answer.too_large) return std::nullopt;
  try {
    const auto doc = qz_base::json::Document::parse(answer.body, {.max_bytes = te::kMaxAnswerBytes});
    const auto root = doc.root();
    if (!root.is_object()) return std::nullopt;
    const auto member = root.find(name);
    if (!member || !member->is_string()) return std::nullopt;
    return std::string(member->as_string());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void validate_response(const LoginResponse& r) {
  try {
    if (r.version != 1) throw Error("version");
    te::validate_id("viewer_id", r.viewer_id);
  } catch (const std::exception&) {
    qz_base::fail("account Team login returned invalid viewer metadata");
  }
}

void validate_no_team_response(const NoTeamResponse& r) {
  if (r.version != 1 || !r.no_team) qz_base::fail("account Team login returned invalid no-Team metadata");
}

std::filesystem::path profile_directory() {
  std::optional<std::filesystem::path> dir;
  try {
    dir = configdir::dir();
  } catch (const std::exception&) {
  }
  if (!dir) qz_base::fail("configuration directory is unavailable");
  return *dir;
}

std::string viewer_file(const std::string& authority, const std::string& token) {
  std::string origin = authority;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return te::serialise(te::ViewerConfigV2{.authority = origin, .viewer_token = token});
}

}  // namespace

void validate_name(std::string_view name) {
  const auto units = qz_base::utf8::utf16_length(name);
  if (name.empty() || qz_base::utf8::trim(name) != name || !units || *units > 128 || qz_base::utf8::has_control(name)) {
    qz_base::fail("device name must be 1..128 characters without surrounding whitespace or controls");
  }
}

std::string team_api_origin(std::string_view web_origin) {
  while (!web_origin.empty() && web_origin.back() == '/') web_origin.remove_suffix(1);
  const auto hosted = qz_signal::login::hosted_origins();
  if (web_origin == hosted.web || web_origin == hosted.dashboard) return std::string(hosted.team_api);
  return std::string(web_origin);
}

Error status_error(long status) {
  switch (status) {
    case 401: return Error("Personal viewer sign-in is no longer authorized");
    case 403: return Error("this account is not allowed to use Team access");
    case 404:
    case 405:
    case 501: return Error("account Team login is not supported by this server");
    case 409: return Error("this device is already registered for Team access");
    case 429: return Error("account Team login is temporarily rate limited; try again later");
    default: break;
  }
  const std::string_view reason = qz_signal::login::reason_phrase(static_cast<unsigned>(status));
  return Error(fmt::format("account Team login failed (HTTP {} {})", status,
                           reason.empty() ? std::string_view("<unknown status code>") : reason));
}

std::optional<AccountTeamLoginReceipt> login(std::string_view directory_url, std::string personal_credential,
                                             std::string_view device_name) {
  const qz_base::WipeOnExit wipe_personal(personal_credential);
  validate_name(device_name);
  if (personal_credential.empty() || qz_base::utf8::has_control(personal_credential)) {
    qz_base::fail("Personal viewer sign-in is required");
  }
  const std::string web = qz_base::with_context("the configured directory does not have a trusted API origin",
                                                [&] { return qz_signal::login::trusted_web_origin(directory_url); });
  const std::string api = team_api_origin(web);
  qz_base::with_context("the configured directory has an invalid API origin", [&] { qz_signal::web_origin::parse(api); });
  const auto dir = profile_directory();
  te::prepare_private_directory(dir);
  const te::EnrollmentLock lock = te::EnrollmentLock::acquire(dir);
  const auto destination = dir / te::kViewerConfigFile;
  te::ensure_destination_absent(destination);
  std::string credential = new_credential();
  const qz_base::WipeOnExit wipe_credential(credential);
  const std::string body = qz_base::json::encode(
      LoginRequest{.name = std::string(device_name), .credential_sha256 = account::credential_sha256(credential)});
  qz_net::ensure_crypto_provider();
  const te::Answer answer = qz_base::with_context("request account Team login", [&] {
    return te::post_bounded(api + "/v2/launcher/login/account", body, personal_credential, std::chrono::seconds(5));
  });
  if (answer.status == 200) {
    validate_no_team_response(te::read_bounded_json<NoTeamResponse>(answer, kSubject));
    return std::nullopt;
  }
  if (answer.status == 409) {
    if (string_member(answer, "code") == "account_link_required") throw AccountLinkRequired();
    throw status_error(409);
  }
  if (answer.status != 201) throw status_error(answer.status);
  const auto response = te::read_bounded_json<LoginResponse>(answer, kSubject);
  validate_response(response);
  std::optional<std::string> current = qz_base::with_contextf(
      [] { return saved_personal_credential(); },
      "registered viewer {} could not be saved because the Personal viewer sign-in could not be read; revoke it "
      "before retrying",
      response.viewer_id);
  const qz_base::WipeOnExit wipe_current(current);
  if (!current || *current != personal_credential) {
    qz_base::fail("registered viewer {} could not be saved because the Personal viewer sign-in changed; revoke it before retrying",
                  response.viewer_id);
  }
  std::string text = viewer_file(api, credential);
  const qz_base::WipeOnExit wipe_text(text);
  qz_base::with_contextf([&] { te::write_private_no_replace(dir, destination, text); },
                         "registered viewer {} could not be saved; revoke it before retrying", response.viewer_id);
  return AccountTeamLoginReceipt{response.viewer_id, destination};
}

TeamEmailCredential complete_email_code(std::string_view directory_url, std::string verified_token, bool guest) {
  const qz_base::WipeOnExit wipe_token(verified_token);
  qz_signal::login::validate_native_google_directory(directory_url);
  const std::string api = team_api_origin(qz_signal::login::trusted_web_origin(directory_url));
  std::string credential = new_credential();
  const qz_base::WipeOnExit wipe_credential(credential);
  const std::string name = account::default_device_name("");
  validate_name(name);
  qz_net::ensure_crypto_provider();
  EmailCodeRequest request{.credential_sha256 = account::credential_sha256(credential),
                           .intent = guest ? std::optional<std::string>("guest") : std::nullopt,
                           .name = name,
                           .verified_token = verified_token};
  std::string body = qz_base::json::encode(request);
  const qz_base::WipeOnExit wipe_body(body);
  qz_base::wipe(request.verified_token);
  const std::string url = api + "/v2/launcher/login/email/code/account";
  std::optional<te::Answer> answer;
  // A transport failure or a server error is sent once more.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    try {
      answer = te::post_bounded(url, body, std::nullopt, std::chrono::seconds(30));
    } catch (...) {
      if (attempt == 2) qz_base::rethrow_with_context("Team sign-in was interrupted. Request a new code.");
      continue;
    }
    if (answer->status < 500 || answer->status > 599) break;
  }
  if (answer->status >= 200 && answer->status <= 299) {
    validate_response(te::read_bounded_json<LoginResponse>(*answer, kSubject));
    TeamEmailCredential out{api, credential};
    return out;
  }
  if (answer->status == 403 && guest) {
    if (string_member(*answer, "error") == "guest_access_unavailable") {
      qz_base::fail("Guest access expired or was revoked. Check the original invitation and try again.");
    }
    qz_base::fail("Guest access is unavailable. Check the original invitation and try again.");
  }
  qz_base::fail("Team sign-in could not be completed. Enter your email to request a new code.");
}

void TeamEmailCredential::save() && {
  const qz_base::WipeOnExit wipe(viewer_token);
  const auto dir = profile_directory();
  te::prepare_private_directory(dir);
  const te::EnrollmentLock lock = te::EnrollmentLock::acquire(dir);
  const auto destination = dir / te::kViewerConfigFile;
  te::ensure_destination_absent(destination);
  std::string text = viewer_file(authority, viewer_token);
  const qz_base::WipeOnExit wipe_text(text);
  te::write_private_no_replace(dir, destination, text);
}

}  // namespace qz_stream::account_team_login
