// The account API client: web origins derived from the directory URL, and the device identity
// request that tells which device (and which role) a credential stands for.
//
// Every request is one blocking HTTPS exchange with a fresh client, run on the runtime's pool for
// blocking work by its asynchronous form. A device credential travels only as a bearer header
// and only over TLS, or to a loopback address (test peers); it is never logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"

#include "base/error.hpp"
#include "base/json.hpp"
#include "net/turn.hpp"

namespace qz_signal::login {

// The kind of a device credential, as the account API names it.
enum class CredentialKind { Host, Viewer };

constexpr auto qz_json_describe(const CredentialKind*) {
  using namespace qz_base::json;
  return enumeration<CredentialKind>("CredentialKind", entry(CredentialKind::Host, "host"),
                                     entry(CredentialKind::Viewer, "viewer"));
}

// The reply of "/v1/device/identity".
struct DeviceIdentity {
  std::string id;
  std::string org_id;
  CredentialKind kind = CredentialKind::Viewer;
  friend bool operator==(const DeviceIdentity&, const DeviceIdentity&) = default;
};

constexpr auto qz_json_describe(const DeviceIdentity*) {
  using namespace qz_base::json;
  return record<DeviceIdentity>("DeviceIdentity", ignore_unknown, field("id", &DeviceIdentity::id),
                                field("org_id", &DeviceIdentity::org_id), field("kind", &DeviceIdentity::kind));
}

// The account API refused the device credential: "this device sign-in is no longer valid". Known
// by its type, never by its text.
class AccountAuthenticationRejected : public qz_base::ErrorType<AccountAuthenticationRejected> {
 public:
  AccountAuthenticationRejected() : ErrorType("this device sign-in is no longer valid") {}
  static constexpr std::string_view debug() { return "AccountAuthenticationRejected"; }
};

// True when `error` is (or carries) AccountAuthenticationRejected.
bool account_authentication_rejected(const std::exception& error);

// The HTTPS base of the device-code requests: "https://" for wss and https, "http://" for ws and
// http, then the authority as written. Other schemes fail with "{url} is a self-hosted
// directory; signing in applies to the hosted one (an address beginning wss://)".
std::string api_base(std::string_view directory_url);

// The web origin of the directory ("https://host[:port]"), from a strict parse of its URL: scheme
// and host lowercased, the default port dropped, IPv6 hosts bracketed. Fails for other schemes,
// user information, a query or fragment, a missing host, and a host this parser does not accept.
std::string trusted_web_origin(std::string_view directory_url);

// The hosted service's origins, one record for every program: the hosted directory's web origin
// (what trusted_web_origin gives for the hosted directory URL), the dashboard (e-mail and Google
// sign-in, the Google launch page), the Team service's API, and the main site. Constants of the
// system; a test points them at its fakes through QUENZEL_HOSTED_ORIGINS (README), read once.
struct HostedOrigins {
  std::string web = "https://directory.quenzel.net";
  std::string dashboard = "https://dashboard.quenzel.net";
  std::string team_api = "https://team.quenzel.net";
  std::string main_site = "https://quenzel.net";
  friend bool operator==(const HostedOrigins&, const HostedOrigins&) = default;
};

// The variable's text: "web=ORIGIN,dashboard=ORIGIN,team=ORIGIN,site=ORIGIN", any of the four keys
// (the others keep their constants), each at most once. A value must be an origin ("scheme://host
// [:port]", nothing after it) over https, or over http to a loopback literal. Errors
// "QUENZEL_HOSTED_ORIGINS: {why}".
HostedOrigins parse_hosted_origins(std::string_view text);

// The process's record: the constants, or QUENZEL_HOSTED_ORIGINS when it is set; a malformed
// value stops the program with its error on standard error (status 2).
HostedOrigins hosted_origins();
// Replaces the record for the rest of the process (a test's own fakes).
void set_hosted_origins(HostedOrigins origins);

// Succeeds when the web origin of `directory_url` is the hosted website's or dashboard's; else
// "Google sign-in requires the production Quenzel directory" (or trusted_web_origin's error).
void validate_native_google_directory(std::string_view directory_url);

// The bound on the bodies the account API client reads.
inline constexpr std::size_t kMaxReplyBody = 64 * 1024;

// The device identity exchange itself, on the calling (blocking) thread.
DeviceIdentity fetch_device_identity_blocking(std::string_view directory_url, std::string_view credential);

// The same on the pool for blocking work of the calling coroutine's runtime. A task that cannot be
// joined fails with "device identity join: {}".
boost::asio::awaitable<DeviceIdentity> fetch_device_identity(std::string directory_url, std::string credential);

// ---- account profile -------------------------------------------------------------------------

// One Team of the account (the Team directory's workspace list carries the same record).
struct AccountTeam {
  std::string id;
  std::string name;
  std::string role;
  friend bool operator==(const AccountTeam&, const AccountTeam&) = default;
};
constexpr auto qz_json_describe(const AccountTeam*) {
  using namespace qz_base::json;
  return record<AccountTeam>("AccountTeam", ignore_unknown, field("id", &AccountTeam::id),
                             field("name", &AccountTeam::name), field("role", &AccountTeam::role));
}

// One Host registered to the account. Texts as received; `last_seen_at` is carried, not read.
struct RegisteredHost {
  std::string id;
  std::string name;
  std::optional<std::string> connection_name;
  std::optional<bool> online;  // none: unknown
  bool permitted = false;
  std::optional<std::int64_t> last_seen_at;
  std::optional<std::string> operating_system;
  friend bool operator==(const RegisteredHost&, const RegisteredHost&) = default;
};
constexpr auto qz_json_describe(const RegisteredHost*) {
  using namespace qz_base::json;
  return record<RegisteredHost>(
      "RegisteredHost", ignore_unknown, field("id", &RegisteredHost::id), field("name", &RegisteredHost::name),
      field("connection_name", &RegisteredHost::connection_name), field("online", &RegisteredHost::online),
      field("permitted", &RegisteredHost::permitted), field("last_seen_at", &RegisteredHost::last_seen_at),
      field("operating_system", &RegisteredHost::operating_system));
}

// The signed-in account behind a viewer credential. `teams` absent reads as empty (null is a type
// error); `registered_hosts` absent or null means "not reported", unlike an empty list.
struct AccountProfile {
  std::string role;
  std::vector<AccountTeam> teams;
  bool signed_in = false;
  std::string email;
  std::optional<std::vector<RegisteredHost>> registered_hosts;
  friend bool operator==(const AccountProfile&, const AccountProfile&) = default;
};
constexpr auto qz_json_describe(const AccountProfile*) {
  using namespace qz_base::json;
  return record<AccountProfile>("AccountProfile", ignore_unknown, field("role", &AccountProfile::role),
                                field("teams", &AccountProfile::teams).defaulted(),
                                field("signed_in", &AccountProfile::signed_in), field("email", &AccountProfile::email),
                                field("registered_hosts", &AccountProfile::registered_hosts));
}

// GET "/v1/device/account" on the directory's web origin with the bearer credential and
// "X-Quenzel-Capabilities: host-os-v1". Errors: "the device credential is empty" (nothing sent),
// the origin's errors, the client's, AccountAuthenticationRejected for 401 and for `signed_in`
// false, "account profile request returned HTTP {}" for other statuses outside 2xx, the JSON
// reader's, "the account response has no email".
AccountProfile fetch_account_profile_blocking(std::string_view directory_url, std::string_view credential);
// The same on the blocking pool; "account profile join: {}" when the task cannot be joined.
boost::asio::awaitable<AccountProfile> fetch_account_profile(std::string directory_url, std::string credential);

// ---- bounded JSON exchanges, for clients that judge the answer themselves --------------------

struct BoundedPost {
  // Sent as "authorization: Bearer {}" (the header line is wiped once libcurl holds its copy),
  // and, like every POST here, only over https or to a loopback literal.
  std::optional<std::string_view> bearer;
  std::size_t max_body = kMaxReplyBody;
  long timeout_ms = 8000;  // the whole exchange; the connection alone has 5 s
  // An answer whose body could not be read comes back with `body_failure` instead of throwing.
  bool report_body_failure = false;
};

struct BoundedReply {
  long status = 0;
  std::string body;
  // The answer declared or sent more than max_body bytes: the body was not kept.
  bool too_large = false;
  // With BoundedPost::report_body_failure: the status arrived, reading the body failed.
  std::optional<std::string> body_failure;
};

// One POST of `json` (content type application/json), redirects never followed. A failure to
// get an answer at all (name, connection, TLS, time-out) throws; every answer comes back.
BoundedReply post_json_bounded_blocking(std::string_view url, std::string_view json, const BoundedPost& options);

// The standard reason phrase of an HTTP status ("Not Found"), empty when there is none.
std::string_view reason_phrase(unsigned status);

// ---- device-code sign-in ---------------------------------------------------------------------

// Display word of a kind: "host" or "viewer".
std::string_view kind_text(CredentialKind kind);

struct CodeRequest {
  std::string name;
  CredentialKind kind = CredentialKind::Host;
};
constexpr auto qz_json_describe(const CodeRequest*) {
  using namespace qz_base::json;
  return record<CodeRequest>("CodeRequest", deny_unknown, field("name", &CodeRequest::name),
                             field("kind", &CodeRequest::kind));
}

struct DeviceCode {
  std::string device_code;  // a secret: never shown
  std::string user_code;
  std::string verification_uri;
  std::uint64_t expires_in = 0;
  std::uint64_t interval = 0;
  friend bool operator==(const DeviceCode&, const DeviceCode&) = default;
};
constexpr auto qz_json_describe(const DeviceCode*) {
  using namespace qz_base::json;
  return record<DeviceCode>("DeviceCode", ignore_unknown, field("device_code", &DeviceCode::device_code).secret(),
                            field("user_code", &DeviceCode::user_code),
                            field("verification_uri", &DeviceCode::verification_uri),
                            field("expires_in", &DeviceCode::expires_in), field("interval", &DeviceCode::interval));
}

struct TokenRequest {
  std::string device_code;
};
constexpr auto qz_json_describe(const TokenRequest*) {
  using namespace qz_base::json;
  return record<TokenRequest>("TokenRequest", deny_unknown,
                              field("device_code", &TokenRequest::device_code).secret());
}

struct DeviceInfo {
  std::string id;
  std::string org_id;
  std::string name;
  CredentialKind kind = CredentialKind::Host;
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};
constexpr auto qz_json_describe(const DeviceInfo*) {
  using namespace qz_base::json;
  return record<DeviceInfo>("DeviceInfo", ignore_unknown, field("id", &DeviceInfo::id),
                            field("org_id", &DeviceInfo::org_id), field("name", &DeviceInfo::name),
                            field("kind", &DeviceInfo::kind));
}

struct IssuedDevice {
  std::string token;  // the device credential
  std::optional<DeviceInfo> device;
  friend bool operator==(const IssuedDevice&, const IssuedDevice&) = default;
};
constexpr auto qz_json_describe(const IssuedDevice*) {
  using namespace qz_base::json;
  return record<IssuedDevice>("IssuedDevice", ignore_unknown, field("token", &IssuedDevice::token).secret(),
                              field("device", &IssuedDevice::device));
}

struct TokenPending {
  friend bool operator==(const TokenPending&, const TokenPending&) = default;
};
using TokenPoll = std::variant<TokenPending, IssuedDevice>;

// POST "/v1/device/code" under api_base(directory_url); see the implementation for the rules.
DeviceCode request_code_blocking(std::string_view directory_url, std::string_view device_name, CredentialKind kind);
// The same on the blocking pool; a task that cannot be joined fails with "login join: {}".
boost::asio::awaitable<DeviceCode> request_code(std::string directory_url, std::string device_name,
                                                CredentialKind kind);
// POST "/v1/device/token" once.
TokenPoll poll_token_blocking(std::string_view directory_url, std::string_view device_code);
// Polls (the first poll at once, then every `interval` s, at least 1) until the credential is
// issued, an error ends the wait, or `expires_in` s (at least 1) from the start have passed:
// "the code expired before anyone entered it; run this again". A poll task that cannot be joined
// fails with "login poll join: {}". The sleeps run on `clock`; `poll` replaces the HTTPS poll in
// tests.
boost::asio::awaitable<IssuedDevice> wait_for_token(
    std::string directory_url, DeviceCode code, qz_base::Clock& clock = qz_base::default_clock(),
    std::function<TokenPoll(const std::string& url, const std::string& device_code)> poll = {});
// "the directory did not identify the issued device", "the directory issued a {} credential for a
// {} sign-in", "the issued credential is empty".
void validate_issued_kind(const IssuedDevice& issued, CredentialKind expected);

// ---- Personal Host approval ------------------------------------------------------------------

// POST "/v1/device/personal-host/approve" with the viewer credential as bearer and the host's
// device code, to the directory's web origin (the dashboard for the hosted directory: the origin
// that issued the viewer credential); the reply must issue a host credential (validate_issued_kind).
// Errors: "the Viewer credential is empty", "the Host device code is empty" (both before sending),
// "Personal Host approval returned HTTP {}", the JSON reader's, validate_issued_kind's.
IssuedDevice approve_personal_host_blocking(std::string_view directory_url, std::string_view viewer_credential,
                                            std::string_view device_code);
// "Personal Host approval join: {}" when the task cannot be joined.
boost::asio::awaitable<IssuedDevice> approve_personal_host(std::string directory_url, std::string viewer_credential,
                                                           std::string device_code);

// ---- TURN relay credentials ------------------------------------------------------------------

struct TurnBody {
  std::string username;
  std::string credential;
  std::vector<std::string> urls;
};
constexpr auto qz_json_describe(const TurnBody*) {
  using namespace qz_base::json;
  return record<TurnBody>("TurnBody", ignore_unknown, field("username", &TurnBody::username),
                          field("credential", &TurnBody::credential).secret(),
                          field("urls", &TurnBody::urls).defaulted());
}

// The relay server used when the directory names none that this host can use.
inline constexpr std::string_view kDefaultRelayServer = "relay.quenzel.net:3478";

// The relay configuration from an answer: "turn:" entries without "transport=tcp", the part before
// "?", sorted, de-duplicated, the ":3478" ones first; `default_server` when none is left.
qz_net::turn::TurnConfig turn_config_from(const TurnBody& body, std::string_view default_server);

// POST `url` with the bearer credential and an empty JSON object; the answer read with a 64 KiB
// bound. "relay unavailable or disabled (HTTP {})" for 403 and 503, "TURN credentials request
// failed (HTTP {})" for other statuses outside 2xx, "directory returned empty TURN credentials".
qz_net::turn::TurnConfig fetch_turn_credentials_at_blocking(std::string_view url, std::string_view credential,
                                                            std::string_view default_server = kDefaultRelayServer);
// api_base(directory) + "/v1/turn/credentials".
qz_net::turn::TurnConfig fetch_turn_credentials_blocking(std::string_view directory_url, std::string_view credential,
                                                         std::string_view default_server = kDefaultRelayServer);
// The same on the blocking pool; a task that cannot be joined fails with "TURN credentials join: {}".
boost::asio::awaitable<qz_net::turn::TurnConfig> fetch_turn_credentials(
    std::string directory_url, std::string credential, std::string default_server = std::string(kDefaultRelayServer));

// ---- bounded JSON POST whose failures the caller classes ------------------------------------

// Where a bounded POST stopped. Connect, Timeout and Send: no response arrived; the Body ones:
// the status arrived, its body did not.
enum class PostFailure { None, Connect, Timeout, Send, BodyTimeout, BodyRead, BodyTooLarge };

struct ClassedPost {
  long connect_ms = 5000;  // each connection attempt
  long total_ms = 5000;    // the whole exchange
  std::size_t body_limit = 4096;
  // When set, an answer whose status it refuses ends at its headers (its body is not read).
  bool (*body_wanted)(long status) = nullptr;
};

struct PostOutcome {
  PostFailure failure = PostFailure::None;
  long status = 0;    // 0: no response
  std::string body;   // only a 2xx body is kept, at most `body_limit` bytes
  std::string detail; // the client's message when it failed (it never holds the credential)
  std::optional<std::string> retry_after;  // the Retry-After header, when the answer had one
};

// One POST of a JSON body with a bearer credential, redirects never followed, over TLS or to a
// loopback literal (CleartextCredentialRefused otherwise). Never throws for a transport failure:
// the outcome says where it stopped. The credential travels only in the header list, which is
// wiped; the client's diagnostic output stays off.
PostOutcome post_json_bounded(std::string_view url, std::string_view json, std::string_view bearer,
                              const ClassedPost& limits = {});

}  // namespace qz_signal::login
