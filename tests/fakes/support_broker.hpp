// A support broker for tests, on the account API fake's loopback server (plain http): every
// POST under "/v3/support/" is recorded, and calls() checks each signed envelope as the broker
// would: the five keys in order, unpadded URL-safe base64, an Ed25519 signature over the label,
// path, timestamp, nonce and payload joined by line feeds, no Authorization header on host
// operations and a bearer token on viewer ones. Answers are scripted per operation (statuses,
// bodies, chunked bodies); an unscripted operation gets 404.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/account_api.hpp"

namespace qz_test {

struct BrokerCall {
  std::string operation;  // the path after "/v3/support/"
  std::string payload;    // the decoded payload (compact JSON)
  std::array<std::uint8_t, 32> public_key{};
  std::uint64_t timestamp = 0;
  std::string nonce;
  std::optional<std::string> authorization;
  // Empty when the envelope checked out; otherwise what was wrong with it.
  std::string fault;
};

class FakeSupportBroker {
 public:
  FakeSupportBroker();

  // "http://127.0.0.1:P".
  std::string authority() const;
  void script(const std::string& operation, std::vector<AccountApiReply> replies);
  std::vector<BrokerCall> calls() const;
  // Waits until `count` calls of `operation` have come (false after `limit`).
  bool wait_for(const std::string& operation, std::size_t count, std::chrono::seconds limit) const;

  // A handler asked first for every request (a stateful service on top of the scripts).
  void set_handler(std::function<std::optional<AccountApiReply>(const AccountApiRequest&)> handler);

  // The check of one request, for tests of the checker itself.
  static BrokerCall check(const AccountApiRequest& request);

 private:
  FakeAccountApi api_{false};
};

}  // namespace qz_test
