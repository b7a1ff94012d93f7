// The account API client: web origins derived from the directory URL, and the device identity
// request that tells which device (and which role) a credential stands for.
//
// Every request is one blocking HTTPS exchange with a fresh client, run on the runtime's pool for
// blocking work by its asynchronous form. A device credential travels only as a bearer header
// and only over TLS, or to a loopback address (test peers); it is never logged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/json.hpp"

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

// The bound on the bodies the account API client reads.
inline constexpr std::size_t kMaxReplyBody = 64 * 1024;

// The device identity exchange itself, on the calling (blocking) thread.
DeviceIdentity fetch_device_identity_blocking(std::string_view directory_url, std::string_view credential);

// The same on the pool for blocking work of the calling coroutine's runtime. A task that cannot be
// joined fails with "device identity join: {}".
boost::asio::awaitable<DeviceIdentity> fetch_device_identity(std::string directory_url, std::string credential);

// The standard reason phrase of an HTTP status ("Not Found"), empty when there is none.
std::string_view reason_phrase(unsigned status);

}  // namespace qz_signal::login
