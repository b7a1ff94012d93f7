// A small Team controller for tests: a WebSocket server on loopback (plain ws) that records each
// rendezvous connection (target, Authorization header, pings received, how it ended) and sends
// each new connection the messages scripted for it. A connection can also be refused (HTTP 503)
// or left unanswered (the upgrade never completes).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qz_test {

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

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qz_test
