// A small account API for tests, on loopback over http or https (the test authority's
// certificate): GET /v1/device/identity answers from a table of credentials, scripted routes
// (the device-code sign-in, the TURN credentials) answer from their queue of replies, every other
// request gets 404. Each request is recorded with the headers the client sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qz_test {

struct AccountApiRequest {
  std::string method;
  std::string target;
  std::optional<std::string> authorization;
  std::optional<std::string> connection;
  std::string body;
  std::optional<std::string> capabilities;  // X-Quenzel-Capabilities
  std::optional<std::string> content_type;
};

struct AccountApiReply {
  unsigned status = 200;
  std::string body;
  std::optional<std::string> location;  // a "Location" header (redirects)
  // Sent in chunks with no declared length (a client's body bound must stop it while reading).
  bool chunked = false;
};

class FakeAccountApi {
 public:
  explicit FakeAccountApi(bool tls);
  ~FakeAccountApi();
  FakeAccountApi(const FakeAccountApi&) = delete;
  FakeAccountApi& operator=(const FakeAccountApi&) = delete;

  // A directory URL whose web origin is this fake: "ws://127.0.0.1:P/v1/registry" or
  // "wss://localhost:P/v1/registry".
  std::string directory_url() const;
  std::uint16_t port() const;

  // The identity reply for a bearer credential; credentials not in the table get 401.
  void set_identity(std::string credential, AccountApiReply reply);
  // A reply of `n` bytes of body, sent in chunks (for the client's body bound).
  void set_endless_identity(std::string credential, std::size_t n);

  // Requests for `method` `target` get `replies` in turn; the last one repeats.
  void script(std::string method, std::string target, std::vector<AccountApiReply> replies);

  // A handler asked first for every request (outside the fake's lock); none lets the fake answer.
  // A stateful service (tests/fakes/hosted_service.hpp) serves this way.
  void set_handler(std::function<std::optional<AccountApiReply>(const AccountApiRequest&)> handler);

  std::vector<AccountApiRequest> requests() const;
  // Waits until `done` holds for the requests seen so far; false when `limit` passed first.
  bool wait_requests(const std::function<bool(const std::vector<AccountApiRequest>&)>& done,
                     std::chrono::seconds limit) const;

  // Records `request` and gives the fake's reply to it (for servers that share its routes).
  AccountApiReply answer(const AccountApiRequest& request);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qz_test
