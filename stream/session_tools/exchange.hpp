// The session-tools exchange: one request per new bidirectional stream, answered by exactly one
// reply frame. A frame is a 4-byte big-endian length (1 to 262144) and that many bytes of
// compact JSON; the viewer writes the stream tag 0x0B and the version byte 1 before its request
// frame, the host the version byte before its reply frame. Both ends use the same frame code.
//
// The viewer's side (request, request_diagnosed) checks the request before anything is sent,
// runs every step under the deadline of the request's kind (12 s, or 22 s for the six slow
// kinds) on the given clock, checks the reply, and never hands out an "error" reply: that is a
// failure carrying the host's text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "net/quic/endpoint.hpp"
#include "stream/session_tools/records.hpp"

namespace qz_stream::session_tools {

inline constexpr std::uint8_t kStreamTag = 0x0B;
inline constexpr std::uint8_t kVersion = 1;

inline constexpr const char* kFrameTooLarge = "session tool frame too large";
inline constexpr const char* kInvalidFrameSize = "invalid session tool frame size";
inline constexpr const char* kUnsupportedVersion = "unsupported session tool version";
inline constexpr const char* kTimedOut =
    "remote action timed out; it may already have executed. Check the remote computer before repeating it";

// A frame whose declared length is 0 or above the limit.
class FrameSizeError : public qz_base::ErrorType<FrameSizeError> {
 public:
  FrameSizeError() : ErrorType(kInvalidFrameSize) {}
};

// The step at which an exchange failed.
enum class RequestFailureStage : std::uint8_t {
  validate_request = 0,
  open_stream = 1,
  write_request = 2,
  read_version = 3,
  protocol_version = 4,
  read_reply = 5,
  invalid_reply = 6,
  remote_error = 7,
  timeout = 8,
  connection_changed = 9,
};
std::string_view stage_name(RequestFailureStage stage);

struct RequestFailure {
  qz_base::Error error;
  RequestFailureStage stage;
};

using Diagnosed = std::variant<Reply, RequestFailure>;

// The deadline of one exchange for the request's kind.
std::chrono::seconds deadline_of(const Request& request);

// One frame: the length, then the bytes. Throws kFrameTooLarge (nothing written) for a body above
// the limit.
boost::asio::awaitable<void> write_frame(qz_net::quic::SendStream& send, std::string body);
// One frame's body; FrameSizeError for a declared length outside 1..262144 (nothing more read).
boost::asio::awaitable<std::string> read_frame(qz_net::quic::RecvStream& recv);

// A record as one frame of compact JSON.
template <class T>
boost::asio::awaitable<void> write_json(qz_net::quic::SendStream& send, const T& record) {
  co_await write_frame(send, record.to_json());
}

// One frame decoded as T (the viewer reads a Reply, the host a Request); whitespace around the
// value is allowed, anything else after it fails.
template <class T>
boost::asio::awaitable<T> read_json(qz_net::quic::RecvStream& recv) {
  std::string body = co_await read_frame(recv);
  co_return T::from_json(body);
}

// The viewer's exchange, failures with their stage.
boost::asio::awaitable<Diagnosed> request_diagnosed(qz_net::quic::Connection connection, Request request,
                                                    qz_base::Clock& clock = qz_base::default_clock());
// The same, failures thrown as their error.
boost::asio::awaitable<Reply> request(qz_net::quic::Connection connection, Request request,
                                      qz_base::Clock& clock = qz_base::default_clock());
boost::asio::awaitable<Diagnosed> request_inspect_diagnosed(qz_net::quic::Connection connection,
                                                            qz_base::Clock& clock = qz_base::default_clock());
boost::asio::awaitable<Diagnosed> request_video_format_diagnosed(qz_net::quic::Connection connection,
                                                                 VideoFormat format,
                                                                 qz_base::Clock& clock = qz_base::default_clock());

// The host's side of one stream, after its tag byte: the version byte (kUnsupportedVersion for
// another), one request frame, then Request::validate. Any failure means: no reply.
boost::asio::awaitable<Request> read_one_request(qz_net::quic::RecvStream& recv);
// The version byte, one reply frame, then the end of the stream.
boost::asio::awaitable<void> write_one_reply(qz_net::quic::SendStream& send, const Reply& reply);

}  // namespace qz_stream::session_tools
