// A small Team service for enrollment tests, on loopback over http or https (the test
// authority's certificate): every POST gets the next scripted reply of its path (the last one
// repeats; unscripted paths get 404), and every request is recorded with its headers and body.
// A reply can declare a length of its own, come chunked, never come (the connection is held
// open), or be an approval that echoes the kind and host fingerprint of the last code request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qz_test {

struct TeamEnrollRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lowercase names
  std::string body;
};

struct TeamEnrollReply {
  unsigned status = 200;
  std::string body;
  std::optional<std::size_t> declared_length;  // sent as Content-Length instead of the body's
  bool chunked = false;
  bool hang = false;
  // Answered only once the test calls release() (one release a held reply, in order).
  bool held = false;
  // A code answer made when the request comes: a fresh device code, "ABCD-1234", the fake's
  // "/team/activate", interval 3 and expires_at this many ms after the fake's clock.
  std::optional<std::int64_t> code_expires_in_ms;
  // An approval of the last code request's kind (an e-mail login's is viewer; device id "dev-1"; a host gets workspace
  // "ws-1" and the fingerprint it sent; a viewer gets nulls).
  bool echo_approval = false;
};

class FakeTeamService {
 public:
  explicit FakeTeamService(bool tls);
  ~FakeTeamService();
  FakeTeamService(const FakeTeamService&) = delete;
  FakeTeamService& operator=(const FakeTeamService&) = delete;

  // "http://127.0.0.1:P" or "https://localhost:P".
  std::string origin() const;

  void script(std::string target, std::vector<TeamEnrollReply> replies);
  // The clock of code_expires_in_ms (Unix ms); the system clock unless set.
  void set_clock(std::function<std::int64_t()> unix_ms);

  void release();

  std::vector<TeamEnrollRequest> requests() const;
  std::size_t count(const std::string& target) const;
  bool wait_requests(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qz_test
