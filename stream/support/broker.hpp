// The signed client of the support broker: the authority rule, the installation key kept per
// broker authority in a private file, the request builder with its signed envelope, the bounded
// POST on the blocking pool, and fresh window identifiers.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "stream/support/crypto.hpp"

namespace qz_stream::support_runtime {

inline constexpr std::size_t kMaxBrokerAnswer = 262144;
inline constexpr std::size_t kMaxKeyFile = 512;
inline constexpr std::string_view kIdentityDir = "support-identity";

// An https URL without user information, query or fragment, and with no path but "/"; plain
// http only on "[::1]", "127.0.0.1" and "localhost". Else "invalid support authority".
boost::urls::url authority(std::string_view text);
// The authority's normalised text (ending in "/" when its path is empty).
std::string authority_text(const boost::urls::url& url);

// The broker's origin, as a support window names its environment: scheme, host and a port other
// than the scheme's own, without a path.
std::string broker_origin(const boost::urls::url& url);

std::filesystem::path private_dir();
// "installation-{}.json": the first 12 bytes of SHA-256 of the normalised authority, in hex.
std::filesystem::path installation_key_path(const std::filesystem::path& dir, std::string_view authority);
// A private file of at most 512 bytes holding the 32-number seed; "invalid installation key"
// when the seed yields no key pair.
support_auth::crypto::SigningKey read_installation_key(const std::filesystem::path& path);
// The installation's key for this broker, made and stored the first time. A file that exists
// but cannot be read (owner, mode, size, content) is an error and stays as it is.
support_auth::crypto::SigningKey installation_key(std::string_view authority);
support_auth::crypto::SigningKey installation_key_in(const std::filesystem::path& dir, std::string_view authority);

// The signed envelope of every request.
struct SignedEnvelope {
  std::string nonce;
  std::string payload;
  std::string public_key;
  std::string signature;
  std::uint64_t timestamp = 0;
};
constexpr auto qz_json_describe(const SignedEnvelope*) {
  using namespace qz_base::json;
  return record<SignedEnvelope>("SignedEnvelope", deny_unknown, field("nonce", &SignedEnvelope::nonce),
                                field("payload", &SignedEnvelope::payload),
                                field("public_key", &SignedEnvelope::public_key),
                                field("signature", &SignedEnvelope::signature),
                                field("timestamp", &SignedEnvelope::timestamp));
}

// The signing input: label, path, timestamp, nonce and payload joined by line feeds.
std::string signing_input(std::string_view path, std::uint64_t timestamp, std::string_view nonce,
                          std::string_view payload);

struct PreparedRequest {
  std::string url;
  std::string body;
  // For the viewer operations only; wiped when released.
  std::optional<std::string> bearer;
  PreparedRequest() = default;
  PreparedRequest(PreparedRequest&&) = default;
  PreparedRequest& operator=(PreparedRequest&&) = default;
  ~PreparedRequest();
};

class Api : public std::enable_shared_from_this<Api> {
 public:
  // A token must be 64 ASCII hexadecimal digits: "invalid viewer sign-in".
  static std::shared_ptr<Api> create(boost::urls::url authority, support_auth::crypto::SigningKey key,
                                     std::optional<std::string> viewer_token,
                                     qz_base::Clock& clock = qz_base::default_clock());
  ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // The four viewer operations need the token ("sign in to connect with an ID and password").
  PreparedRequest request(std::string_view operation, const qz_base::json::Value& payload) const;
  // One POST on the blocking pool (5 s in all, no redirects, 256 KiB read at most); the answer
  // as any JSON value. Failures carry directory_transport, directory_denied with the status, or
  // directory_response; "support response too large".
  boost::asio::awaitable<qz_base::json::Value> post(std::string operation, qz_base::json::Value payload) const;
  qz_base::json::Value post_blocking(std::string_view operation, const qz_base::json::Value& payload) const;

  const boost::urls::url& authority() const noexcept { return authority_; }
  const std::array<std::uint8_t, 32>& public_key() const noexcept { return key_.public_key; }

 private:
  Api(boost::urls::url authority, support_auth::crypto::SigningKey key, std::optional<std::string> token,
      qz_base::Clock& clock);

  boost::urls::url authority_;
  support_auth::crypto::SigningKey key_;
  std::optional<std::string> token_;
  qz_base::Clock* clock_;
};

bool is_viewer_operation(std::string_view operation);

// A random version-4 UUID in lowercase; "support window randomness unavailable".
std::string fresh_window_id();

// The broker's answer to "enroll": the installation's support ID (12 digits), the broker's
// name for the installation and its key generation. The host enrolls with it; the launcher reads
// it to show this computer's ID before any host runs.
struct Enrollment {
  std::string public_id;
  std::string install_id;
  std::uint64_t generation = 0;
};
constexpr auto qz_json_describe(const Enrollment*) {
  using namespace qz_base::json;
  return record<Enrollment>("Enrollment", ignore_unknown, field("public_id", &Enrollment::public_id),
                            field("install_id", &Enrollment::install_id),
                            field("generation", &Enrollment::generation));
}

}  // namespace qz_stream::support_runtime
