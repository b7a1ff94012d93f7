// Errors of the QUIC layer. Each is a qz_base::Error with a kind callers can branch on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace qz_net::quic {

enum class CloseKind {
  // The peer closed the connection with an application code and reason.
  ApplicationClosed,
  // This side closed it (close(), or every handle was released).
  LocallyClosed,
  // The peer closed it with a transport error (a protocol or TLS failure on its side).
  TransportClosed,
  // Nothing was heard from the peer for the idle time-out, or the handshake took too long.
  TimedOut,
  // The peer lost its state and answered with a stateless reset.
  Reset,
  // This side found a protocol or TLS failure (a refused certificate among them).
  LocalError,
  // The endpoint under the connection was closed or its socket failed.
  EndpointClosed,
};

// Why a connection ended. Every operation on an ended connection throws this.
class ConnectionError : public qz_base::ErrorType<ConnectionError> {
 public:
  ConnectionError(CloseKind kind, std::uint64_t code, std::string reason);
  // A local failure whose message is `message` (for example "certificate fingerprint mismatch").
  static ConnectionError local(std::string message, std::uint64_t transport_code);

  CloseKind kind() const noexcept { return kind_; }
  // The application code (ApplicationClosed, LocallyClosed) or transport code of the close.
  std::uint64_t code() const noexcept { return code_; }
  // The reason text carried by the close frame (or the local failure's message).
  const std::string& reason() const noexcept { return reason_; }

 private:
  ConnectionError(CloseKind kind, std::uint64_t code, std::string reason, std::string message);
  CloseKind kind_;
  std::uint64_t code_;
  std::string reason_;
};

enum class StreamErrorKind {
  // read_exact found the end of the stream first; read() says how many bytes it got.
  FinishedEarly,
  // The peer reset the stream (RESET_STREAM) with code().
  Reset,
  // The peer asked us to stop sending (STOP_SENDING) with code().
  Stopped,
  // This side already finished, reset or stopped this direction.
  Closed,
  // read_to_end found more than its limit.
  TooLong,
  // Another read or write of the same stream is still running.
  Busy,
};

class StreamError : public qz_base::ErrorType<StreamError> {
 public:
  StreamError(StreamErrorKind kind, std::uint64_t code, std::size_t read, std::string message);
  static StreamError finished_early(std::size_t read, std::size_t wanted);
  static StreamError reset(std::uint64_t code);
  static StreamError stopped(std::uint64_t code);
  static StreamError closed();
  static StreamError too_long(std::size_t limit);
  static StreamError busy();

  StreamErrorKind kind() const noexcept { return kind_; }
  std::uint64_t code() const noexcept { return code_; }
  // Bytes read before the stream ended (FinishedEarly).
  std::size_t read() const noexcept { return read_; }

 private:
  StreamErrorKind kind_;
  std::uint64_t code_;
  std::size_t read_;
};

enum class DatagramErrorKind {
  // Larger than the path and the peer allow; never sent.
  TooLarge,
  // The peer takes no datagrams, or this side was configured with none.
  Unsupported,
};

class DatagramError : public qz_base::ErrorType<DatagramError> {
 public:
  DatagramError(DatagramErrorKind kind, std::size_t size, std::size_t max);
  DatagramErrorKind kind() const noexcept { return kind_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t max() const noexcept { return max_; }

 private:
  DatagramErrorKind kind_;
  std::size_t size_;
  std::size_t max_;
};

}  // namespace qz_net::quic
