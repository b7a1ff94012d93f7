// A small directory service for tests, written from the directory messages: it listens on
// loopback over WebSocket (ws), WebSocket in TLS (wss, with the test authority's certificate) or
// QUIC (a fresh identity, pinned by its fingerprint), keeps a registry of the hosts that
// register, and answers lookup, list and watch the way the clients expect:
//
//   register  -> registered {observed_addr, accepts_telemetry: true}, telemetry_every {30};
//                watchers get inventory_changed
//   telemetry -> (no answer; the host's record is updated)
//   lookup    -> host {...} or not_found {name}; the looked-up host gets incoming {viewer_ip, ...}
//   list      -> hosts {[...]}
//   watch     -> inventory_ready, then inventory_changed on every change
//
// A script replaces that behaviour for the next connection: after its first request the fake
// performs the scripted steps (raw texts, binary messages, pings, raw frames, a close, or a stop
// that leaves the connection silent). Everything the fake sees is recorded, and tests wait for
// it with bounded waits (no sleeping).
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qz_test {

enum class DirectoryCarrier { Ws, Wss, Quic };

struct DirectoryStep {
  enum class Kind {
    Text,    // one WebSocket text message, or one frame of the text on QUIC
    Binary,  // one WebSocket binary message (QUIC: as Text)
    Ping,    // a WebSocket ping (QUIC: nothing)
    Raw,     // QUIC only: these bytes as they are, no length added
    Close,   // WebSocket Close / QUIC: the stream finished cleanly
    Silent,  // stop reading and writing; the connection stays open
  };
  Kind kind = Kind::Text;
  std::string data;

  static DirectoryStep text(std::string s) { return {Kind::Text, std::move(s)}; }
  static DirectoryStep binary(std::string s) { return {Kind::Binary, std::move(s)}; }
  static DirectoryStep ping() { return {Kind::Ping, {}}; }
  static DirectoryStep raw(std::string bytes) { return {Kind::Raw, std::move(bytes)}; }
  static DirectoryStep close() { return {Kind::Close, {}}; }
  static DirectoryStep silent() { return {Kind::Silent, {}}; }
};

// What the fake saw on one connection.
struct DirectoryConnectionRecord {
  std::string target;                       // WebSocket request target ("/v1/registry")
  std::optional<std::string> authorization; // the Authorization header, as sent
  std::vector<std::string> requests;        // every message received, as text
  bool client_closed = false;               // a Close (WebSocket) or the connection's end (QUIC)
  std::string close_reason;                 // QUIC: the reason of the client's close
  bool account_api = false;                 // a plain HTTP request for the account API, no directory
  bool event_stream = false;                // the hosted inventory event stream, no directory
};

class FakeAccountApi;

class FakeDirectory {
 public:
  // `stranger_cert`: the wss fake presents a certificate of an authority the client does not trust.
  // `ip`: the address the QUIC or ws fake listens on ("127.0.0.1" or "::1", or an address of a
  // test namespace); the wss fake stays on 127.0.0.1, where its certificate's name leads.
  explicit FakeDirectory(DirectoryCarrier carrier, bool stranger_cert = false, std::string ip = "127.0.0.1");
  ~FakeDirectory();
  FakeDirectory(const FakeDirectory&) = delete;
  FakeDirectory& operator=(const FakeDirectory&) = delete;

  DirectoryCarrier carrier() const;
  // The address a client is configured with: "ws://IP:P", "wss://localhost:P" or "IP:P" (QUIC).
  std::string address() const;
  // QUIC: the 64 hex characters of the fake's certificate; empty otherwise.
  std::string fingerprint() const;
  std::uint16_t port() const;

  // Plain HTTP requests (no WebSocket upgrade) on the fake's port are answered by `api`, as the
  // hosted service serves its account API beside the directory. `api` must outlive the fake.
  void serve_account_api(FakeAccountApi* api);
  // Upgrades to "/v1/inventory/events" carrying "Bearer `credential`" get the hosted service's
  // event stream beside the directory: "ready", then a "pong" for each "ping" (other credentials
  // get 401). Without it such an upgrade is taken for a directory client.
  void serve_event_stream(std::string credential);
  // Waits (up to `limit`) until `n` event streams were upgraded and told "ready".
  bool wait_event_streams(std::size_t n, std::chrono::seconds limit) const;
  // Waits (up to `limit`) until `n` list questions were answered after an event stream was
  // told "ready" (the hosted service's list is asked again when its stream goes live).
  bool wait_lists_after_event_stream(std::size_t n, std::chrono::seconds limit) const;
  // `change` runs at every change of the registry (a host registered or gone), as the hosted
  // service's event stream hears of it; it must not call back into this fake.
  void on_registry_change(std::function<void()> change);

  // The next connection follows `steps` after its first request.
  void script(std::vector<DirectoryStep> steps);

  // Waits (up to `limit`) until `n` connections were accepted / until connection `index` has
  // received `n` requests / has been closed by the client. False when the limit passed first.
  bool wait_connections(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) const;
  bool wait_requests(std::size_t index, std::size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) const;
  bool wait_client_closed(std::size_t index, std::chrono::seconds limit = std::chrono::seconds(20)) const;

  std::vector<DirectoryConnectionRecord> connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qz_test
