// The inventory event stream: a live notice that the list of computers of the signed-in account
// (or of a Team) changed, so that the launcher knows when to read the list again. It carries no
// host data: Ready once the subscription stands, Changed, keep-alive traffic, and the end.
//
// Sources: the hosted directory and a Team directory over a WebSocket ("Bearer" credential, only
// over TLS or to a loopback literal), a self-hosted directory over its QUIC link ("watch"). Each
// event is at most 1024 bytes at every layer.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "signal/quic.hpp"

namespace qz_signal::inventory {

inline constexpr std::size_t kMaxEvent = 1024;
inline constexpr auto kOpenLimit = std::chrono::seconds(15);

enum class InventoryEvent { Ready, Changed, Ping, Pong, Closed };
enum class InventoryFailure { Transient, Unsupported, Rejected };

// What recv gives: an event, or why the stream broke.
using Received = std::variant<InventoryEvent, InventoryFailure>;

namespace detail {
class Socket;
}

class Tx {
 public:
  explicit Tx(std::shared_ptr<detail::Socket> ws) : carrier_(std::move(ws)) {}
  explicit Tx(quic::QuicTx quic) : carrier_(std::move(quic)) {}
  // One keep-alive: the text "ping" over a WebSocket, nothing over QUIC. Fails with the layer's
  // error.
  boost::asio::awaitable<void> ping();
  // The answer to a Ping: the text "pong" over a WebSocket, nothing over QUIC.
  boost::asio::awaitable<void> pong();

 private:
  std::variant<std::shared_ptr<detail::Socket>, quic::QuicTx> carrier_;
};

class Rx {
 public:
  explicit Rx(std::shared_ptr<detail::Socket> ws) : carrier_(std::move(ws)) {}
  explicit Rx(quic::QuicRx quic) : carrier_(std::move(quic)) {}
  // The next event; the caller bounds the wait.
  boost::asio::awaitable<Received> recv();

 private:
  std::variant<std::shared_ptr<detail::Socket>, quic::QuicRx> carrier_;
};

// The WebSocket URL of a stream: the base's host and port, its scheme mapped (http to ws, https
// to wss), `path` as the path. Errors: the URL parser's, "invalid inventory authority" (user
// information, a query or a fragment), "inventory events require WebSocket transport".
std::string endpoint(std::string_view base, std::string_view path);

// One text message: "ping" and "pong" as bare texts, else the envelope {"version":1,"type":…}
// (or [1,"…"]), strictly. Errors: "inventory event exceeds limit", the JSON reader's,
// "unsupported inventory event version", "unsupported inventory event".
InventoryEvent parse(std::string_view message);

// Whether a failed list question is worth asking again: false when the chain holds a WebSocket
// upgrade refused with 401 or 403.
bool snapshot_retryable(const std::exception& error);

struct Halves {
  Tx tx;
  Rx rx;
};
using Opened = std::variant<Halves, InventoryFailure>;

// Opens the WebSocket stream at endpoint(base, path) with "Authorization: Bearer {credential}":
// Nagle off, messages and frames of at most 1024 bytes, the whole opening within 15 s on `clock`.
// A ws:// stream to anything but a loopback literal is Unsupported and sends nothing.
boost::asio::awaitable<Opened> hosted(std::string base, std::string path, std::string credential,
                                      qz_base::Clock& clock = qz_base::default_clock());

// Opens the QUIC directory link within 15 s and sends "watch".
boost::asio::awaitable<Opened> quic(std::string address, std::string fingerprint,
                                    qz_base::Clock& clock = qz_base::default_clock());

}  // namespace qz_signal::inventory
