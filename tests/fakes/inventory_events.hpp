// An inventory event stream for tests, on loopback over ws or wss (the test authority's
// certificate): GET "/v1/inventory/events" (and "/v2/viewer/events") upgraded for a known bearer
// credential, then "ready" and a "changed" for every change(); "ping" is answered with "pong".
// A script replaces the usual stream for the next connections: an upgrade refused with a status,
// or items sent after the upgrade (texts, binary messages, a close code, silence).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qz_test {

struct InventoryItem {
  // PingFrame and PongFrame: a WebSocket control frame, not a message.
  enum class Kind { Text, Binary, Close, Silence, PingFrame, PongFrame } kind = Kind::Text;
  std::string payload;    // Text, Binary
  std::uint16_t code = 0;  // Close
};

struct InventoryScript {
  unsigned refuse_status = 0;  // non-zero: the upgrade is answered with this status
  std::vector<InventoryItem> items;  // sent after the upgrade, instead of the usual stream
};

class FakeInventoryEvents {
 public:
  explicit FakeInventoryEvents(bool tls);
  ~FakeInventoryEvents();
  FakeInventoryEvents(const FakeInventoryEvents&) = delete;
  FakeInventoryEvents& operator=(const FakeInventoryEvents&) = delete;

  // "http://127.0.0.1:P" or "https://localhost:P".
  std::string base() const;
  // A credential the upgrade accepts; others get 401.
  void accept_credential(std::string credential);
  void script(InventoryScript script);
  // Sends {"version":1,"type":"changed"} on every open usual stream.
  void change();
  // Whether the usual stream answers a "ping" text with "pong" (it does unless told otherwise):
  // a server that keeps a quiet stream alive with frames alone answers none.
  void answer_pings(bool answer);
  // Sends a WebSocket ping frame on every open usual stream; and the pong frames the clients'
  // WebSocket layers answered with so far.
  void ping_frame();
  std::size_t pong_frames() const;
  // Ends every open usual stream from the server's side (its connection closes without a
  // WebSocket close), as a service that drops its connections does; later ones are served.
  void close_streams();
  // The Authorization header of every upgrade request (none: absent), and every text received.
  std::vector<std::optional<std::string>> authorizations() const;
  // The event streams opened (upgrades accepted) so far.
  std::size_t streams() const;
  std::vector<std::string> received() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qz_test
