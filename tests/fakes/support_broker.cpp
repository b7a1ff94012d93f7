/*
 * Turns what the loopback server recorded into checked BrokerCall values. Scripts and the handler
 * go straight to the server in `api_`, which also holds the recorded requests; this class keeps no
 * state of its own. Checking happens when calls() is asked, not when a request arrives, so a bad
 * envelope shows up as a `fault` in the result and has no effect here on the answer the client
 * got.
 */
#include "tests/fakes/support_broker.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "stream/support/labels.hpp"

namespace qz_test {

namespace {

constexpr std::string_view kPrefix = "/v3/support/";

bool is_viewer_operation(std::string_view op) {
  return op == "request" || op == "viewer/poll" || op == "viewer/send" || op == "transport/viewer";
}

// Unpadded URL-safe base64, strictly.
std::optional<std::vector<std::uint8_t>> unbase64(const std::string& text) {
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return std::nullopt;
  }
  // The text's own length is always room enough, since four characters decode to three bytes;
  // `length` then trims the rest. Empty text gives an empty vector, not nullopt.
  std::vector<std::uint8_t> out(text.size());
  std::size_t length = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

}  // namespace

// sodium_init returns 1 when the library is already initialised, so only a negative result is a
// failure and several brokers can exist in one process.
FakeSupportBroker::FakeSupportBroker() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium unavailable");
}

std::string FakeSupportBroker::authority() const { return fmt::format("http://127.0.0.1:{}", api_.port()); }

void FakeSupportBroker::script(const std::string& operation, std::vector<AccountApiReply> replies) {
  api_.script("POST", std::string(kPrefix) + operation, std::move(replies));
}

std::vector<BrokerCall> FakeSupportBroker::calls() const {
  std::vector<BrokerCall> out;
  for (const auto& request : api_.requests()) {
    if (request.target.starts_with(kPrefix)) out.push_back(check(request));
  }
  return out;
}

// Counts by exact path alone: a call that check() would fault still counts, so a test that cares
// must look at `fault` afterwards.
bool FakeSupportBroker::wait_for(const std::string& operation, std::size_t count, std::chrono::seconds limit) const {
  const std::string target = std::string(kPrefix) + operation;
  return api_.wait_requests(
      [&](const std::vector<AccountApiRequest>& seen) {
        return static_cast<std::size_t>(std::count_if(seen.begin(), seen.end(), [&](const AccountApiRequest& r) {
                 return r.target == target;
               })) >= count;
      },
      limit);
}

void FakeSupportBroker::set_handler(std::function<std::optional<AccountApiReply>(const AccountApiRequest&)> handler) {
  api_.set_handler(std::move(handler));
}

// The target must begin with kPrefix, as calls() ensures; substr throws on a shorter one. Checks
// stop at the first fault, and the returned call keeps the fields filled in by then.
BrokerCall FakeSupportBroker::check(const AccountApiRequest& request) {
  BrokerCall call;
  call.operation = request.target.substr(kPrefix.size());
  call.authorization = request.authorization;
  auto fault = [&](std::string why) {
    call.fault = std::move(why);
    return call;
  };
  if (request.method != "POST") return fault("not a POST");
  // ordered_json keeps the keys as they were sent; plain json would sort them and hide a wrong
  // order.
  nlohmann::ordered_json envelope;
  try {
    envelope = nlohmann::ordered_json::parse(request.body);
  } catch (const std::exception&) {
    return fault("body is not JSON");
  }
  // The size test also keeps `keys[i++]` below within its five entries.
  if (!envelope.is_object() || envelope.size() != 5) return fault("envelope is not an object of five keys");
  const char* keys[] = {"nonce", "payload", "public_key", "signature", "timestamp"};
  std::size_t i = 0;
  for (const auto& [key, value] : envelope.items()) {
    if (key != keys[i++]) return fault("envelope keys out of order");
    if (key == "timestamp" ? !value.is_number_unsigned() : !value.is_string()) return fault("wrong type of " + key);
  }
  call.nonce = envelope["nonce"].get<std::string>();
  call.timestamp = envelope["timestamp"].get<std::uint64_t>();
  const auto nonce = unbase64(call.nonce);
  const auto payload = unbase64(envelope["payload"].get<std::string>());
  const auto key = unbase64(envelope["public_key"].get<std::string>());
  const auto signature = unbase64(envelope["signature"].get<std::string>());
  if (!nonce || !payload || !key || !signature) return fault("not unpadded URL-safe base64");
  // Must come before the copy into the 32-byte `public_key` and before the verification, which
  // reads fixed lengths from both buffers.
  if (nonce->size() != 24 || key->size() != 32 || signature->size() != 64) return fault("wrong field length");
  std::copy(key->begin(), key->end(), call.public_key.begin());
  call.payload.assign(payload->begin(), payload->end());
  // Nonce and payload are signed in their base64 form as sent, not decoded, and the path is the
  // full target with its prefix.
  const std::string input = fmt::format("{}\n{}\n{}\n{}\n{}", qz_stream::support_auth::labels::kBrokerSignature,
                                        request.target, call.timestamp, call.nonce, envelope["payload"].get<std::string>());
  if (crypto_sign_verify_detached(signature->data(), reinterpret_cast<const unsigned char*>(input.data()), input.size(),
                                  key->data()) != 0) {
    return fault("signature does not verify");
  }
  try {
    // Parsing and dumping must give back the same bytes: {"a": 1} dumps as {"a":1}, so the extra
    // space is a fault.
    if (nlohmann::ordered_json::parse(call.payload).dump() != call.payload) return fault("payload is not compact JSON");
  } catch (const std::exception&) {
    return fault("payload is not JSON");
  }
  if (is_viewer_operation(call.operation)) {
    // 71 is the 7 characters of "Bearer " plus a 64-character token.
    if (!request.authorization || !request.authorization->starts_with("Bearer ") || request.authorization->size() != 71) {
      return fault("viewer operation without a bearer token");
    }
  } else if (request.authorization) {
    return fault("host operation with an Authorization header");
  }
  return call;
}

}  // namespace qz_test
