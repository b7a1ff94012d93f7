// The directory's WebSocket carrier: name resolution, the order of the TCP targets, the raced or
// source-bound TCP connection, TLS (wss) and the WebSocket opening handshake, with an optional
// timing line per stage.
//
// One JSON message per WebSocket message. The two halves share one stream: every operation on it
// runs on the connection's own strand, so a task waiting in recv() and another sending never
// touch the stream at the same time. An operation that its caller abandons closes the socket, so
// an abandoned exchange never leaves a half-read stream behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "signal/message.hpp"

namespace qz_signal::wss {

enum class IpFamily { V4, V6 };

namespace detail {
class Connection;
}

class WssTx {
 public:
  explicit WssTx(std::shared_ptr<detail::Connection> conn) : conn_(std::move(conn)) {}
  // One text message with the request's JSON, sent and flushed.
  boost::asio::awaitable<void> send(Request request);
  // One ping with an empty payload; fails when the connection is broken.
  boost::asio::awaitable<void> ping();
  // Starts the closing handshake (a Close message without status code) and waits for it to end;
  // every error is ignored.
  boost::asio::awaitable<void> close();

 private:
  std::shared_ptr<detail::Connection> conn_;
};

class WssRx {
 public:
  explicit WssRx(std::shared_ptr<detail::Connection> conn) : conn_(std::move(conn)) {}
  // The next text or binary message as a Response; nothing after a Close message or the end of
  // the stream. Pings are answered and skipped by the WebSocket layer.
  boost::asio::awaitable<std::optional<Response>> recv();

 private:
  std::shared_ptr<detail::Connection> conn_;
};

// The resolved addresses in the order they are tried: duplicates dropped, at most 4 of each
// family, the families alternating from the family of the first address.
std::vector<boost::asio::ip::tcp::endpoint> interleaved_targets(
    const std::vector<boost::asio::ip::tcp::endpoint>& resolved);

// Opens one plain TCP connection to a target.
using OpenTcp = std::function<boost::asio::awaitable<std::unique_ptr<boost::asio::ip::tcp::socket>>(
    boost::asio::ip::tcp::endpoint)>;

// Plain TCP connect on the calling coroutine's executor (on a strand of its own).
boost::asio::awaitable<std::unique_ptr<boost::asio::ip::tcp::socket>> open_tcp(boost::asio::ip::tcp::endpoint target);

inline constexpr auto kRaceStagger = std::chrono::milliseconds(200);
inline constexpr auto kConnectLimit = std::chrono::seconds(2);
inline constexpr auto kResolveLimit = std::chrono::seconds(3);
inline constexpr std::size_t kFamilyAttempts = 4;

// Attempt k starts k x 200 ms after the race and has 2 s to connect; the first connection wins
// and the others are abandoned. "directory TCP candidates unavailable" when all fail.
boost::asio::awaitable<std::unique_ptr<boost::asio::ip::tcp::socket>> race_tcp(
    qz_base::Clock& clock, std::vector<boost::asio::ip::tcp::endpoint> targets, OpenTcp open);

// Writes "startup trace: wss {stage} {ms}ms" to standard error when QZ_STARTUP_TRACE is exactly
// "1" (read on every call).
void startup_trace(std::string_view stage, qz_base::Instant start, const qz_base::Clock& clock = qz_base::default_clock());

// The pieces of a ws/wss URL that the connect uses.
struct ParsedUrl {
  bool tls = false;
  std::string host;         // brackets removed
  std::uint16_t port = 0;   // the default of the scheme when the URL has none
  std::string host_header;  // the authority as the Host header carries it
  std::string target;       // path and query, "/" at least
};
// Fails with "directory URL has no host", or a URL error.
ParsedUrl parse_url(std::string_view url);

// What the connect takes besides the URL, the bearer credential, the IP family and the source
// address: the clock its time limits and start-up timings read, the name resolver and the TCP
// opener. Each has a default; tests hand in their own (a resolver given here must not block).
struct ConnectHooks {
  qz_base::Clock* clock = nullptr;  // the default clock when null
  std::function<std::vector<boost::asio::ip::tcp::endpoint>(const std::string& host, std::uint16_t port)> resolve;
  OpenTcp open;  // for the race; open_tcp when empty
};

// The carrier's connect (see the file comment). A bearer credential goes only over TLS or to a
// peer whose address is loopback; otherwise the connect fails before anything is sent.
boost::asio::awaitable<std::pair<WssTx, WssRx>> connect_family_from(std::string url, std::optional<std::string> token,
                                                                   std::optional<IpFamily> family,
                                                                   std::optional<boost::asio::ip::address> source,
                                                                   ConnectHooks hooks = {});

// The TLS client settings of the directory's WebSocket carriers: the system roots and the
// process's extra roots, peer verification, TLS 1.2 at least. The host name check is the caller's.
std::shared_ptr<boost::asio::ssl::context> tls_client_context();

// The WebSocket upgrade was answered with an HTTP status instead of 101.
class UpgradeRefused : public qz_base::ErrorType<UpgradeRefused> {
 public:
  explicit UpgradeRefused(unsigned status);
  unsigned status() const { return status_; }

 private:
  unsigned status_;
};

}  // namespace qz_signal::wss
