/*
 * Builds the errors that QUIC connections, streams and datagrams throw, turning a kind and its
 * numbers into a readable message. Constructors hand the finished text to the ErrorType base and
 * keep the raw values beside it, so callers branch on kind() and code() and need not parse text.
 * Named factories fix the kind and fill the fields that do not apply with 0.
 */
#include "net/quic/error.hpp"

#include <fmt/format.h>

namespace qz_net::quic {

namespace {

std::string with_reason(std::string text, const std::string& reason) {
  if (!reason.empty()) text += fmt::format(", reason \"{}\"", reason);
  return text;
}

// Application codes print in decimal and transport codes in hex: code 10 gives "code 10" or
// "transport error 0xa". For LocalError and EndpointClosed a non-empty reason replaces the whole
// text.
std::string close_message(CloseKind kind, std::uint64_t code, const std::string& reason) {
  switch (kind) {
    case CloseKind::ApplicationClosed:
      return with_reason(fmt::format("connection closed by peer: code {}", code), reason);
    case CloseKind::LocallyClosed:
      return with_reason(fmt::format("connection closed locally: code {}", code), reason);
    case CloseKind::TransportClosed:
      return with_reason(fmt::format("connection closed by peer: transport error 0x{:x}", code), reason);
    case CloseKind::TimedOut:
      return "connection timed out";
    case CloseKind::Reset:
      return "connection reset by peer";
    case CloseKind::LocalError:
      return reason.empty() ? fmt::format("connection failed: transport error 0x{:x}", code) : reason;
    case CloseKind::EndpointClosed:
      return reason.empty() ? "endpoint closed" : reason;
  }
  // Reached only for a value outside the enumerators, since each case above returns.
  return "connection closed";
}

}  // namespace

// `reason` is copied, not moved, because close_message reads it in the same argument list and the
// order of evaluation is unspecified.
ConnectionError::ConnectionError(CloseKind kind, std::uint64_t code, std::string reason)
    : ConnectionError(kind, code, reason, close_message(kind, code, reason)) {}

ConnectionError::ConnectionError(CloseKind kind, std::uint64_t code, std::string reason,
                                 std::string message)
    : ErrorType(std::move(message)), kind_(kind), code_(code), reason_(std::move(reason)) {}

// The message serves as both reason() and the error text, bypassing close_message, so the code
// does not appear in the text.
ConnectionError ConnectionError::local(std::string message, std::uint64_t transport_code) {
  return ConnectionError(CloseKind::LocalError, transport_code, message, message);
}

StreamError::StreamError(StreamErrorKind kind, std::uint64_t code, std::size_t read, std::string message)
    : ErrorType(std::move(message)), kind_(kind), code_(code), read_(read) {}

// 3 bytes of 10 give "stream finished early (3 of 10 bytes)"; read() returns 3, while `wanted`
// survives only in the text.
StreamError StreamError::finished_early(std::size_t read, std::size_t wanted) {
  return StreamError(StreamErrorKind::FinishedEarly, 0, read,
                     fmt::format("stream finished early ({} of {} bytes)", read, wanted));
}
StreamError StreamError::reset(std::uint64_t code) {
  return StreamError(StreamErrorKind::Reset, code, 0, fmt::format("stream reset by peer with code {}", code));
}
StreamError StreamError::stopped(std::uint64_t code) {
  return StreamError(StreamErrorKind::Stopped, code, 0, fmt::format("stream stopped by peer with code {}", code));
}
StreamError StreamError::closed() {
  return StreamError(StreamErrorKind::Closed, 0, 0, "stream already closed");
}
// The limit is kept only in the text; code() and read() are both 0.
StreamError StreamError::too_long(std::size_t limit) {
  return StreamError(StreamErrorKind::TooLong, 0, 0, fmt::format("stream is longer than {} bytes", limit));
}
StreamError StreamError::busy() {
  return StreamError(StreamErrorKind::Busy, 0, 0, "another operation on this stream is still running");
}

// size() and max() keep what was passed for either kind, though only the TooLarge text shows them.
DatagramError::DatagramError(DatagramErrorKind kind, std::size_t size, std::size_t max)
    : ErrorType(kind == DatagramErrorKind::TooLarge
                    ? fmt::format("datagram too large: {} bytes, at most {} fit", size, max)
                    : std::string("the peer does not accept datagrams")),
      kind_(kind),
      size_(size),
      max_(max) {}

}  // namespace qz_net::quic
