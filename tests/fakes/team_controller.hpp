// A small Team controller for tests: a WebSocket server on loopback (plain ws) that records each
// rendezvous connection (target, Authorization header, pings received, how it ended) and sends
// each new connection the messages scripted for it. A connection can also be refused (HTTP 503)
// or left unanswered (the upgrade never completes).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qz_base {
class Clock;
}

namespace qz_test {

// One HTTP request the controller received.
struct ControllerRequest {
  std::string target;
  std::string authorization;
  std::string body;
  std::string method;
  std::string capabilities;  // the X-Quenzel-Capabilities header
};

// A scripted answer to the next request on a path: the status, a body (empty: the controller's
// own answer, padded with spaces to `pad_to` bytes when that is larger), a delay before the
// answer, a Retry-After header, no answer at all (`hang`), or a connection that breaks (`cut`).
struct ControllerReply {
  enum class Cut {
    None,
    Close,    // closed once the request is read, with no answer
    Reset,    // reset once the request is read, with no answer
    InBody,   // the status line and headers go out, then the connection closes in the body
    StallInBody,  // the status line, headers and half the body go out, then nothing more
  };
  unsigned status = 200;
  std::string body;
  std::size_t pad_to = 0;
  std::chrono::milliseconds delay{0};
  std::optional<unsigned> retry_after;
  bool hang = false;
  // The body goes out in chunks, without a declared length.
  bool chunked = false;
  std::function<void()> before_answer;  // runs before the answer goes out (a test moves its clock)
  Cut cut = Cut::None;
};

// What a consumed grant turns into, and what each renewal hands out.
struct LeaseTerms {
  std::string workspace_id = "ws-1";
  std::string host_id = "host-1";
  std::string viewer_id = "viewer-1";
  std::string user_id = "user-1";
  std::string permission = "control";
  bool clipboard = true;
  std::optional<bool> team_owner;
  std::int64_t revision = 1;
  std::int64_t lifetime_ms = 30'000;
  std::uint64_t renew_after_ms = 20'000;
};

struct IssuedGrant {
  std::string grant_id;
  std::string grant_token;
};

struct TeamConnection {
  std::string target;
  std::string authorization;
  int pings = 0;
  bool closed_by_client = false;  // a Close frame
  bool ended = false;             // the connection is gone (either way)
};

class FakeTeamController {
 public:
  enum class Mode { Accept, Refuse, Hang };

  FakeTeamController();
  ~FakeTeamController();
  FakeTeamController(const FakeTeamController&) = delete;
  FakeTeamController& operator=(const FakeTeamController&) = delete;

  // "http://127.0.0.1:P/some/path?q=1": a controller address with a path and a query.
  std::string address() const;

  // How the following connections are handled, and what an accepted one is sent.
  void set_mode(Mode mode);
  void script(std::vector<std::string> messages, bool close_after = false);

  // Connection attempts seen (refused and unanswered ones included).
  std::size_t attempts() const;
  std::vector<TeamConnection> connections() const;
  bool wait_attempts(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) const;
  bool wait_ended(std::size_t index, std::chrono::seconds limit = std::chrono::seconds(20)) const;
  bool wait_pings(std::size_t index, int n, std::chrono::seconds limit = std::chrono::seconds(20)) const;
  // Closes every accepted connection from the controller's side.
  void close_all();

  // ---- the host's HTTP requests (POST, on the same port) ----
  // The bearer token the host requests must carry (64 hex digits).
  void set_host_token(std::string token);
  // The wall clock of the answers' times (the machine's by default).
  void set_clock(const qz_base::Clock* clock);
  // A grant for a viewer whose Ed25519 public key is `viewer_key`; it is consumed once, and
  // only with that key's signature over the label, grant id, host id and channel binding.
  IssuedGrant issue_grant(const std::array<std::uint8_t, 32>& viewer_key, LeaseTerms terms = {});
  // The terms of later renewals of every session (revision, lifetime, ...).
  void set_renew_terms(std::function<void(LeaseTerms&)> change);
  // Answers for the next requests whose path starts with `path_prefix` (first match, in order).
  void script_http(std::string path_prefix, std::vector<ControllerReply> replies);
  // Requests seen on paths starting with `path_prefix`.
  std::vector<ControllerRequest> requests(const std::string& path_prefix = "/") const;
  bool wait_requests(const std::string& path_prefix, std::size_t n,
                     std::chrono::seconds limit = std::chrono::seconds(20)) const;
  // What "/v2/host/turn/credentials" hands out (a relay server's "turn:" URLs and its user);
  // without it the relay is unavailable (503).
  void set_relay(std::vector<std::string> urls, std::string username, std::string credential);
  // The span of the attended-support grants it issues (issued_at to authorized_until).
  void set_support_span_ms(std::uint64_t span);
  // "http://127.0.0.1:P/": the address a host policy names.
  std::string http_address() const;

  // ---- the viewer's requests: Team directory and session grants ----
  // The bearer token viewer requests must carry (64 hex digits).
  void set_viewer_token(std::string token);
  // What the directory answers for a host's target (the JSON of a target answer, whose
  // "host_fingerprint" also goes into the grants issued for that host), to a lookup, an
  // introduction and a relay permission alike. Without one: 404 {"code":"not_found"}.
  void set_target(const std::string& workspace_id, const std::string& host_id, std::string fingerprint_hex,
                  std::vector<std::string> addresses, std::vector<std::string> relay_addrs = {});
  // From now on each introduction and relay permission the directory answers is passed on to
  // the host's rendezvous connections as an `incoming` notice, as the controller does: the
  // viewer's first candidate and punch token, or only the viewer's address for a relay
  // permission; that address is `viewer_ip` (the public one the controller would see), else
  // the request's peer.
  void forward_introductions(std::optional<std::string> viewer_ip = std::nullopt);
  // The terms of the grants the controller issues to the viewer ("/v2/session-grants").
  void set_grant_terms(LeaseTerms terms);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qz_test
