// QUIC endpoints, connections and streams over a DatagramSocket.
//
// Every handle here is cheap to copy (Connection) or move (streams) and may be used from any
// thread or coroutine: operations hop onto the endpoint's strand, where all protocol state lives,
// and complete on the caller's executor. Waiting operations are awaitables and honour Asio
// cancellation (a timer raced with `||` cancels them cleanly). Note that Asio's `||` waits for
// the first *success*: an operation that fails early is only reported once the timer has run out,
// so a caller that must see the failure at once wraps the operation to return it as a value.
//
// Lifetimes: releasing the last handle of a connection (Connection copies and its streams) closes
// it with code 0; an endpoint runs for as long as a handle to it or one of its connections lives.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "net/quic/config.hpp"
#include "net/quic/error.hpp"
#include "net/quic/socket.hpp"

namespace qz_base {
class Clock;
}

namespace qz_net::quic {

// Address validation under load: while more than this many server handshakes are in progress, a
// new client Initial without a valid token is answered by a Retry (one stateless datagram) and
// costs the endpoint nothing more; the client comes back with the token, which proves it receives
// at the address it sends from. Below it, nothing changes: no extra round trip.
inline constexpr std::size_t kRetryThreshold = 16;
// How long the token of a Retry is accepted. A token is bound to the client's address and port
// and sealed with a key the endpoint makes when it starts.
inline constexpr std::chrono::seconds kRetryTokenLifetime{10};

namespace detail {
struct EndpointCore;
struct ConnCore;
struct StreamCore;
struct ConnHandle;
struct EndpointHandle;
}  // namespace detail

struct ConnectionStats {
  std::uint64_t datagrams_sent = 0;
  std::uint64_t datagrams_received = 0;
  // Declared lost by the sender's loss detection.
  std::uint64_t datagrams_lost = 0;
  // Dropped on arrival because the receive buffer was full.
  std::uint64_t datagrams_dropped = 0;
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_received = 0;
  std::uint64_t congestion_window = 0;
  std::uint64_t bytes_in_flight = 0;
  std::chrono::nanoseconds smoothed_rtt{0};
  std::chrono::nanoseconds min_rtt{0};
  // The probe timeout the library reckons from them (before any backoff).
  std::chrono::nanoseconds probe_timeout{0};
};

// What an endpoint holds and what it answered without keeping state, for diagnostics and tests.
struct EndpointStats {
  // Connections it holds, closing ones included.
  std::size_t connections = 0;
  // Server handshakes in progress (those that count against kRetryThreshold).
  std::size_t handshakes = 0;
  // Client Initials answered by a Retry.
  std::uint64_t retries_sent = 0;
  // Client Initials whose Retry token was refused (another address, expired, malformed, not
  // ours); each got a stateless close with INVALID_TOKEN.
  std::uint64_t tokens_refused = 0;
  // Waits for a connection's close still held, summed over its connections.
  std::size_t close_waiters = 0;
};

class SendStream {
 public:
  SendStream() = default;
  SendStream(SendStream&&) noexcept = default;
  SendStream& operator=(SendStream&&) noexcept;
  // Releasing a stream that is neither finished nor reset finishes it.
  ~SendStream();

  explicit operator bool() const noexcept { return core_ != nullptr; }
  std::int64_t id() const noexcept;

  // Completes when every byte is accepted for sending (buffered; a full buffer waits for the peer
  // to acknowledge). Fails with StreamError (Stopped, Closed) or ConnectionError.
  boost::asio::awaitable<void> write_all(std::span<const std::uint8_t> bytes);
  boost::asio::awaitable<void> write_all(std::vector<std::uint8_t> bytes);
  // Ends the direction cleanly after the bytes written. Fails with StreamError::Closed when the
  // stream was already finished or reset.
  boost::asio::awaitable<void> finish();
  // Abandons the direction with `code` (RESET_STREAM); unsent data is dropped.
  void reset(std::uint64_t code);
  // Waits for the end of the direction: nullopt once the stream was finished and the peer has
  // acknowledged all of it, or the code with which the peer asked us to stop sending.
  boost::asio::awaitable<std::optional<std::uint64_t>> stopped();
  // How far into the stream the peer has acknowledged data so far: how a writer waiting in
  // write_all or stopped() tells a slow peer that keeps taking data from one that takes none.
  boost::asio::awaitable<std::uint64_t> acknowledged();

 private:
  friend struct detail::ConnCore;
  friend class Connection;
  SendStream(std::shared_ptr<detail::ConnHandle> conn, std::shared_ptr<detail::StreamCore> core);
  void release() noexcept;
  std::shared_ptr<detail::ConnHandle> conn_;
  std::shared_ptr<detail::StreamCore> core_;
};

class RecvStream {
 public:
  RecvStream() = default;
  RecvStream(RecvStream&&) noexcept = default;
  RecvStream& operator=(RecvStream&&) noexcept;
  // Releasing a stream stops reading it: later data is discarded (no STOP_SENDING is sent).
  ~RecvStream();

  explicit operator bool() const noexcept { return core_ != nullptr; }
  std::int64_t id() const noexcept;

  // Fills `out` completely. When the stream ends first, fails with StreamError::FinishedEarly,
  // whose read() is the number of bytes placed at the front of `out`.
  boost::asio::awaitable<void> read_exact(std::span<std::uint8_t> out);
  // The next bytes available (at most `max`), or nullopt at the end of the stream.
  boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> read_some(std::size_t max);
  // Everything up to the end of the stream; StreamError::TooLong when more than `limit` bytes come.
  boost::asio::awaitable<std::vector<std::uint8_t>> read_to_end(std::size_t limit);
  // Asks the peer to stop sending (STOP_SENDING with `code`); later reads fail.
  void stop(std::uint64_t code);

 private:
  friend struct detail::ConnCore;
  friend class Connection;
  RecvStream(std::shared_ptr<detail::ConnHandle> conn, std::shared_ptr<detail::StreamCore> core);
  void release() noexcept;
  std::shared_ptr<detail::ConnHandle> conn_;
  std::shared_ptr<detail::StreamCore> core_;
};

using BiStream = std::pair<SendStream, RecvStream>;

class Connection {
 public:
  Connection() = default;
  explicit operator bool() const noexcept { return handle_ != nullptr; }

  // Completes once the handshake has completed; fails with the connection's error.
  boost::asio::awaitable<void> handshake() const;

  boost::asio::awaitable<BiStream> open_bi() const;
  boost::asio::awaitable<SendStream> open_uni() const;
  // The next stream the peer opened.
  boost::asio::awaitable<BiStream> accept_bi() const;
  boost::asio::awaitable<RecvStream> accept_uni() const;

  // Largest datagram payload the path and the peer take now; nullopt when the peer takes none.
  std::optional<std::size_t> max_datagram_size() const;
  // Free bytes in the datagram send queue (its size is the transport's datagram_send_buffer).
  std::size_t datagram_send_buffer_space() const;
  // Queues one datagram without waiting: false when the send queue has no room for it. Throws
  // DatagramError (TooLarge, Unsupported) or ConnectionError.
  bool try_send_datagram(std::span<const std::uint8_t> bytes) const;
  // Queues one datagram, waiting for room in the send queue.
  boost::asio::awaitable<void> send_datagram(std::vector<std::uint8_t> bytes) const;
  // The oldest received datagram, waiting for one.
  boost::asio::awaitable<std::vector<std::uint8_t>> read_datagram() const;
  // The oldest received datagram, if one is waiting.
  std::optional<std::vector<std::uint8_t>> try_read_datagram() const;

  // Closes with an application code and reason; both sides can read them back afterwards.
  void close(std::uint64_t code, std::string_view reason) const;
  // Why the connection ended, or nullopt while it is open.
  std::optional<ConnectionError> close_reason() const;
  // Waits until the connection has ended and gives the reason.
  boost::asio::awaitable<ConnectionError> closed() const;

  // The smoothed RTT estimate (the initial guess before the first sample).
  std::chrono::nanoseconds rtt() const;
  ConnectionStats stats() const;
  udp::endpoint remote_address() const;
  // The peer's certificate chain (DER), end-entity first; empty before the handshake completes.
  std::vector<std::vector<std::uint8_t>> peer_certificates() const;
  // Keying material exported from the TLS session (RFC 5705 / 8446 exporter).
  boost::asio::awaitable<std::vector<std::uint8_t>> export_keying_material(std::size_t length,
                                                                           std::string label,
                                                                           std::vector<std::uint8_t> context) const;

  // Same connection.
  bool operator==(const Connection& other) const noexcept;
  // A number unique to this connection for as long as any handle to it lives (equal handles give
  // equal numbers); 0 for an empty handle.
  std::uint64_t token() const noexcept { return reinterpret_cast<std::uintptr_t>(handle_.get()); }

 private:
  friend struct detail::ConnCore;
  friend struct detail::EndpointCore;
  friend class Endpoint;
  explicit Connection(std::shared_ptr<detail::ConnHandle> handle) : handle_(std::move(handle)) {}
  detail::ConnCore& core() const;
  std::shared_ptr<detail::ConnHandle> handle_;
};

class Endpoint {
 public:
  Endpoint() = default;
  // A plain UDP socket bound to `local` on a new strand of `executor`.
  static Endpoint bind(boost::asio::any_io_executor executor, const udp::endpoint& local,
                       std::shared_ptr<const ServerConfig> server = nullptr);
  // Runs over `socket`, whose executor must be a strand (or a single-threaded context): the
  // endpoint does all its work there. `token_clock` times Retry tokens (the system clock when
  // null); the connections themselves always run on the system clock.
  static Endpoint open(std::unique_ptr<DatagramSocket> socket, std::shared_ptr<const ServerConfig> server = nullptr,
                       std::shared_ptr<const qz_base::Clock> token_clock = nullptr);

  explicit operator bool() const noexcept { return handle_ != nullptr; }
  udp::endpoint local_address() const;
  void set_server_config(std::shared_ptr<const ServerConfig> server) const;
  void set_default_client_config(std::shared_ptr<const ClientConfig> client) const;

  // Connects and waits for the handshake. Fails at once for an address the socket cannot reach
  // (another address family, port 0, unspecified address), or with the connection's error.
  // Cancelling the wait abandons the connection.
  boost::asio::awaitable<Connection> connect(udp::endpoint remote, std::string_view server_name = kServerName) const;
  boost::asio::awaitable<Connection> connect_with(std::shared_ptr<const ClientConfig> config, udp::endpoint remote,
                                                  std::string_view server_name = kServerName) const;
  // The next incoming connection, before its handshake has completed (await handshake() on it),
  // or nullopt once the endpoint accepts no more.
  boost::asio::awaitable<std::optional<Connection>> accept() const;

  // Closes every connection with `code` and `reason` and accepts no more.
  void close(std::uint64_t code, std::string_view reason) const;
  // Waits until no connection is left (closing ones included).
  boost::asio::awaitable<void> wait_idle() const;
  boost::asio::awaitable<EndpointStats> stats() const;

 private:
  explicit Endpoint(std::shared_ptr<detail::EndpointHandle> handle) : handle_(std::move(handle)) {}
  detail::EndpointCore& core() const;
  std::shared_ptr<detail::EndpointHandle> handle_;
};

}  // namespace qz_net::quic
