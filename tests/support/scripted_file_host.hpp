// A host that answers file-transfer streams (tag 10) as a test's script says, for the answers
// the host's own server never gives: other versions and variants, oversized frames, trailing
// bytes, a wrong digest, an early end, silence. It reads the tag and the request frame of each
// stream, then plays the script; "stall" waits until the viewer goes away.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "net/quic/endpoint.hpp"

namespace qz_test {

struct ScriptStep {
  enum Kind { Bytes, Frame, Finish, Stall, ReadToEnd } kind = Bytes;
  std::vector<std::uint8_t> bytes;  // Bytes: written as they are; Frame: behind a 4-byte length
  static ScriptStep raw(std::vector<std::uint8_t> b) { return {Bytes, std::move(b)}; }
  static ScriptStep frame(std::string_view json) { return {Frame, {json.begin(), json.end()}}; }
  static ScriptStep finish() { return {Finish, {}}; }
  static ScriptStep stall() { return {Stall, {}}; }
  // Reads what the viewer sends until its direction ends (an upload's content and digest).
  static ScriptStep read_to_end() { return {ReadToEnd, {}}; }
};
using Script = std::vector<ScriptStep>;

class ScriptedFileHost {
 public:
  // Serves on loopback on `rt`; the connection of a viewer made by `connect`.
  explicit ScriptedFileHost(qz_base::RuntimeHandle rt);
  ~ScriptedFileHost();

  // The script of every later stream.
  void set_script(Script script);
  // A connected viewer's connection (the test's side).
  qz_net::quic::Connection viewer() const { return viewer_; }
  boost::asio::awaitable<void> connect();
  // Blocks until `n` streams have reached a stall in all.
  void wait_stalls(int n);
  // The requests' JSON bodies, in the order received.
  std::vector<std::string> requests() const;
  void close();

 private:
  boost::asio::awaitable<void> serve();
  boost::asio::awaitable<void> play(qz_net::quic::Connection server, qz_net::quic::BiStream stream);

  qz_base::RuntimeHandle rt_;
  qz_net::quic::Endpoint server_ep_, client_ep_;
  qz_net::quic::Connection server_, viewer_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Script script_;
  int stalls_ = 0;
  std::vector<std::string> requests_;
};

}  // namespace qz_test
