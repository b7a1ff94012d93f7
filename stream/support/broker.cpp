#include "stream/support/broker.hpp"

#include <algorithm>
#include <array>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/sha.h>

#include "base/runtime.hpp"
#include "base/secret.hpp"
#include "stream/private_files.hpp"
#include "stream/support/events.hpp"
#include "stream/support/labels.hpp"
#include "signal/http.hpp"

namespace qz_stream::support_runtime {

namespace crypto = support_auth::crypto;

namespace {

[[noreturn]] void invalid_authority() { qz_base::fail("invalid support authority"); }

bool is_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

crypto::SigningKey key_from_text(std::string& text) {
  const qz_base::WipeOnExit wipe(text);
  std::array<std::uint8_t, 32> seed{};
  try {
    seed = qz_base::json::decode<std::array<std::uint8_t, 32>>(text, {.max_bytes = kMaxKeyFile});
  } catch (const qz_base::Error& e) {
    qz_base::wipe_bytes(seed.data(), seed.size());
    throw qz_base::Error("invalid installation key", e);
  }
  const qz_base::SecretArray<32> secret{std::span<const std::uint8_t, 32>(seed)};
  qz_base::wipe_bytes(seed.data(), seed.size());
  return crypto::SigningKey::from_seed(secret.span());
}

}  // namespace

boost::urls::url authority(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) qz_base::fail("invalid support authority URL: {}", parsed.error().message());
  boost::urls::url url(*parsed);
  url.normalize();
  const std::string_view host = url.encoded_host_and_port().empty() ? std::string_view() : std::string_view(url.encoded_host());
  const bool loopback = host == "[::1]" || host == "127.0.0.1" || host == "localhost";
  if (!(url.scheme() == "https" || (url.scheme() == "http" && loopback))) invalid_authority();
  if (host.empty() || url.has_userinfo() || url.has_query() || url.has_fragment()) invalid_authority();
  if (!url.encoded_path().empty() && url.encoded_path() != "/") invalid_authority();
  if (url.encoded_path().empty()) {
    // The URL parser's serialisation of an authority with an empty path ends in "/".
    url = boost::urls::url(*boost::urls::parse_absolute_uri(std::string(url.buffer()) + "/"));
  }
  return url;
}

std::string authority_text(const boost::urls::url& url) { return std::string(url.buffer()); }

std::string broker_origin(const boost::urls::url& url) {
  const bool default_port = !url.has_port() || (url.scheme() == "https" && url.port() == "443") ||
                            (url.scheme() == "http" && url.port() == "80");
  std::string out = std::string(url.scheme()) + "://" + std::string(url.encoded_host());
  if (!default_port) out += ":" + std::string(url.port());
  return out;
}

std::filesystem::path private_dir() { return host_actions::ensure_private_dir_named(kIdentityDir); }

std::filesystem::path installation_key_path(const std::filesystem::path& dir, std::string_view authority_text) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(authority_text.data()), authority_text.size(), digest.data());
  return dir / fmt::format("installation-{}.json", hex(std::span(digest).first(12)));
}

crypto::SigningKey read_installation_key(const std::filesystem::path& path) {
  std::string text = host_actions::read_private_file(path, kMaxKeyFile);
  return key_from_text(text);
}

crypto::SigningKey installation_key_in(const std::filesystem::path& dir, std::string_view authority_text) {
  const std::filesystem::path path = installation_key_path(dir, authority_text);
  try {
    return read_installation_key(path);
  } catch (const qz_base::Error& e) {
    if (!qz_base::is_io_kind(e, qz_base::IoKind::NotFound)) throw;
  }
  qz_base::SecretArray<32> seed;
  crypto::system_random(seed.span(), "secure random unavailable");
  std::string text = "[";
  for (std::size_t i = 0; i < seed.size(); ++i) text += fmt::format("{}{}", i == 0 ? "" : ",", seed.data()[i]);
  text += "]";
  const qz_base::WipeOnExit wipe(text);
  host_actions::write_private_file(dir, path.filename().string(), text, kMaxKeyFile);
  return crypto::SigningKey::from_seed(seed.span());
}

crypto::SigningKey installation_key(std::string_view text) {
  const std::string normalised = authority_text(authority(text));
  return installation_key_in(private_dir(), normalised);
}

std::string signing_input(std::string_view path, std::uint64_t timestamp, std::string_view nonce,
                          std::string_view payload) {
  return fmt::format("{}\n{}\n{}\n{}\n{}", support_auth::labels::kBrokerSignature, path, timestamp, nonce, payload);
}

PreparedRequest::~PreparedRequest() { qz_base::wipe(bearer); }

bool is_viewer_operation(std::string_view operation) {
  return operation == "request" || operation == "viewer/poll" || operation == "viewer/send" ||
         operation == "transport/viewer";
}

Api::Api(boost::urls::url authority, crypto::SigningKey key, std::optional<std::string> token, qz_base::Clock& clock)
    : authority_(std::move(authority)), key_(std::move(key)), token_(std::move(token)), clock_(&clock) {}

Api::~Api() { qz_base::wipe(token_); }

std::shared_ptr<Api> Api::create(boost::urls::url authority, crypto::SigningKey key, std::optional<std::string> token,
                                 qz_base::Clock& clock) {
  if (token && (token->size() != 64 || !is_hex(*token))) {
    qz_base::wipe(token);
    qz_base::fail("invalid viewer sign-in");
  }
  return std::shared_ptr<Api>(new Api(std::move(authority), std::move(key), std::move(token), clock));
}

PreparedRequest Api::request(std::string_view operation, const qz_base::json::Value& payload) const {
  const bool viewer = is_viewer_operation(operation);
  if (viewer && !token_) qz_base::fail("sign in to connect with an ID and password");
  const std::string path = fmt::format("/v3/support/{}", operation);
  const std::string json = qz_base::json::encode(payload);
  SignedEnvelope envelope;
  envelope.payload = crypto::base64_url(crypto::text_bytes(json));
  const std::int64_t ms = clock_->unix_ms();
  envelope.timestamp = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  std::array<std::uint8_t, 24> nonce{};
  crypto::system_random(nonce, "secure random unavailable");
  envelope.nonce = crypto::base64_url(nonce);
  const auto signature =
      key_.sign(crypto::text_bytes(signing_input(path, envelope.timestamp, envelope.nonce, envelope.payload)));
  envelope.public_key = crypto::base64_url(key_.public_key);
  envelope.signature = crypto::base64_url(signature);

  boost::urls::url url = authority_;
  url.set_encoded_path(path);
  PreparedRequest out;
  out.url = std::string(url.buffer());
  out.body = qz_base::json::encode(envelope);
  if (viewer) out.bearer = *token_;
  return out;
}

qz_base::json::Value Api::post_blocking(std::string_view operation, const qz_base::json::Value& payload) const {
  const PreparedRequest prepared = request(operation, payload);
  qz_signal::http::Request request;
  if (prepared.bearer) request.add_bearer(*prepared.bearer);
  request.add_header("content-type: application/json");
  CURL* curl = request.handle();
  const bool tls = prepared.url.starts_with("https://");
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, prepared.body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(prepared.body.size()));
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, tls ? "https" : "http");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  qz_signal::http::Reply reply;
  try {
    reply = request.perform(prepared.url, {.total = std::chrono::seconds(5), .connect = std::chrono::seconds(5),
                                           .max_body = kMaxBrokerAnswer});
  } catch (const qz_signal::http::HttpError& e) {
    if (e.kind() == qz_signal::http::FailureKind::TooLarge) qz_base::fail("support response too large");
    throw SupportStartupFailure({StartupCode::directory_transport}, e);
  }
  if (reply.status < 200 || reply.status > 299) {
    throw SupportStartupFailure({StartupCode::directory_denied, static_cast<std::uint16_t>(reply.status)});
  }
  try {
    return qz_base::json::decode<qz_base::json::Value>(reply.body, {.max_bytes = kMaxBrokerAnswer});
  } catch (const qz_base::Error& e) {
    throw SupportStartupFailure({StartupCode::directory_response}, e);
  }
}

boost::asio::awaitable<qz_base::json::Value> Api::post(std::string operation, qz_base::json::Value payload) const {
  auto self = shared_from_this();
  auto work = [self, operation = std::move(operation), payload = std::move(payload)] {
    return self->post_blocking(operation, payload);
  };
  co_return co_await qz_base::spawn_blocking(std::move(work));
}

std::string fresh_window_id() {
  std::array<std::uint8_t, 16> b{};
  crypto::system_random(b, "support window randomness unavailable");
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  const std::string h = hex(b);
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4), h.substr(20));
}

}  // namespace qz_stream::support_runtime
