// Loopback QUIC hosts for session-tools tests.
//
// ToolsServer accepts viewers on 127.0.0.1 and hands every bidirectional stream whose first byte
// is the session-tools tag 0x0B to a handler (other streams are dropped). ScriptedToolsPeer is a
// server whose handler reads the version byte and the request frame, records the request, and
// answers with what the test scripted for it: exact bytes (a reply, a wrong version, a bad
// frame), then the end of the stream, a stall until the test ends, or a reset. Given a folder,
// either also serves the file-transfer streams (tag 10) from it with the host's own server.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/runtime.hpp"
#include "net/identity.hpp"
#include "net/quic/endpoint.hpp"
#include "stream/session_tools/records.hpp"

namespace qz_test {

class ToolsServer {
 public:
  using Handler = std::function<boost::asio::awaitable<void>(qz_net::quic::Connection, qz_net::quic::BiStream)>;
  explicit ToolsServer(Handler handler);
  ~ToolsServer();
  ToolsServer(const ToolsServer&) = delete;
  ToolsServer& operator=(const ToolsServer&) = delete;

  boost::asio::ip::udp::endpoint address() const;
  const qz_net::Fingerprint& fingerprint() const;
  qz_base::RuntimeHandle runtime() const;
  // File-transfer streams of connections accepted from now on are served from `folder`.
  void serve_files(const std::string& folder);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What the scripted peer does with one request.
struct Script {
  // Written as they are after the request was read (nothing read when `read_request` is false).
  std::vector<std::uint8_t> bytes;
  enum class Then : std::uint8_t { finish, stall, reset } then = Then::finish;
  bool read_request = true;
};

// The version byte and one frame holding `json`.
std::vector<std::uint8_t> reply_bytes(std::string_view json, std::uint8_t version = 1);
std::vector<std::uint8_t> reply_bytes(const qz_stream::session_tools::Reply& reply);
// A frame header declaring `length`, after the version byte, and nothing else.
std::vector<std::uint8_t> frame_header(std::uint32_t length, bool with_version = true);

class ScriptedToolsPeer {
 public:
  using Answer = std::function<Script(const std::string& request_json)>;
  explicit ScriptedToolsPeer(Answer answer);

  boost::asio::ip::udp::endpoint address() const { return server_.address(); }
  const qz_net::Fingerprint& fingerprint() const { return server_.fingerprint(); }
  void serve_files(const std::string& folder) { server_.serve_files(folder); }
  // The request bodies read so far, in order.
  std::vector<std::string> requests() const;
  // Streams that arrived (a request read or not).
  std::size_t streams() const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::vector<std::string> requests;
    std::size_t streams = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  ToolsServer server_;
};

// A viewer's side: its own endpoint and one connection to `server`, on its own runtime.
struct ToolsViewer {
  ToolsViewer(boost::asio::ip::udp::endpoint server, const qz_net::Fingerprint& fingerprint);
  ~ToolsViewer();
  qz_base::Runtime runtime = qz_base::Runtime::multi_thread({.name = "test-viewer", .workers = 2});
  qz_net::quic::Endpoint endpoint;
  qz_net::quic::Connection connection;
};

}  // namespace qz_test
