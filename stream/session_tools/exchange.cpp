#include "stream/session_tools/exchange.hpp"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "base/json_value.hpp"

namespace qz_stream::session_tools {

namespace {

using namespace std::chrono_literals;
namespace quic = qz_net::quic;

// A failure of one step, with the stage it is reported under.
struct StageError {
  RequestFailure failure;
};

[[noreturn]] void at(RequestFailureStage stage, const qz_base::Error& e) { throw StageError{{e, stage}}; }
[[noreturn]] void at(RequestFailureStage stage, const std::exception& e) {
  throw StageError{{qz_base::Error(e.what()), stage}};
}

// Runs one step; whatever it throws is reported under `stage`.
template <class T>
boost::asio::awaitable<T> step(RequestFailureStage stage, boost::asio::awaitable<T> op) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
    } else {
      co_return co_await std::move(op);
    }
  } catch (const StageError&) {
    throw;
  } catch (const qz_base::Error& e) {
    at(stage, e);
  } catch (const std::exception& e) {
    at(stage, e);
  }
}

boost::asio::awaitable<void> write_bytes(quic::SendStream& send, std::vector<std::uint8_t> bytes) {
  co_await send.write_all(std::move(bytes));
}

// Steps 3 to 9 of one exchange; throws StageError.
boost::asio::awaitable<Reply> exchange(quic::Connection connection, const Request& request) {
  using S = RequestFailureStage;
  quic::BiStream stream = co_await step(S::open_stream, connection.open_bi());
  std::vector<std::uint8_t> lead = {kStreamTag, kVersion};
  co_await step(S::write_request, write_bytes(stream.first, std::move(lead)));
  std::string body;
  try {
    body = request.to_json();
  } catch (const qz_base::Error& e) {
    at(S::write_request, e);
  }
  co_await step(S::write_request, write_frame(stream.first, std::move(body)));
  co_await step(S::write_request, stream.first.finish());

  std::array<std::uint8_t, 1> version{};
  co_await step(S::read_version, stream.second.read_exact(version));
  if (version[0] != kVersion) at(S::protocol_version, qz_base::Error(kUnsupportedVersion));

  std::string frame;
  try {
    frame = co_await read_frame(stream.second);
  } catch (const FrameSizeError& e) {
    at(S::invalid_reply, e);
  } catch (const qz_base::Error& e) {
    at(S::read_reply, e);
  } catch (const std::exception& e) {
    at(S::read_reply, e);
  }
  Reply reply;
  try {
    reply = Reply::from_json(frame);
    reply.validate();
  } catch (const qz_base::Error& e) {
    at(S::invalid_reply, e);
  }
  if (reply.kind() == ReplyKind::error) at(S::remote_error, qz_base::Error(*reply.as_text()));
  co_return reply;
}

boost::asio::awaitable<Diagnosed> run_exchange(quic::Connection connection, Request request, qz_base::Clock& clock) {
  try {
    request.validate();
  } catch (const qz_base::Error& e) {
    co_return RequestFailure{e, RequestFailureStage::validate_request};
  }
  try {
    auto op = exchange(std::move(connection), request);
    Reply reply = co_await qz_base::timeout(clock, deadline_of(request), std::move(op));
    co_return reply;
  } catch (const StageError& e) {
    co_return e.failure;
  } catch (const qz_base::TimedOut&) {
    co_return RequestFailure{qz_base::Error(kTimedOut), RequestFailureStage::timeout};
  }
}

}  // namespace

std::string_view stage_name(RequestFailureStage stage) {
  static constexpr std::array<std::string_view, 10> names = {
      "validate_request", "open_stream",  "write_request", "read_version", "protocol_version",
      "read_reply",       "invalid_reply", "remote_error", "timeout",      "connection_changed"};
  const auto i = static_cast<std::size_t>(stage);
  return i < names.size() ? names[i] : "unknown";
}

std::chrono::seconds deadline_of(const Request& request) { return request.slow() ? 22s : 12s; }

boost::asio::awaitable<void> write_frame(quic::SendStream& send, std::string body) {
  if (body.size() > kMaxFrame) throw qz_base::Error(kFrameTooLarge);
  const auto n = static_cast<std::uint32_t>(body.size());
  std::vector<std::uint8_t> length = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                      static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  co_await send.write_all(std::move(length));
  std::vector<std::uint8_t> bytes(body.begin(), body.end());
  co_await send.write_all(std::move(bytes));
}

boost::asio::awaitable<std::string> read_frame(quic::RecvStream& recv) {
  std::array<std::uint8_t, 4> length{};
  co_await recv.read_exact(length);
  const std::uint32_t n = std::uint32_t{length[0]} << 24 | std::uint32_t{length[1]} << 16 |
                          std::uint32_t{length[2]} << 8 | std::uint32_t{length[3]};
  if (n == 0 || n > kMaxFrame) throw FrameSizeError();
  std::string body(n, '\0');
  co_await recv.read_exact(std::span(reinterpret_cast<std::uint8_t*>(body.data()), body.size()));
  co_return body;
}

boost::asio::awaitable<Diagnosed> request_diagnosed(quic::Connection connection, Request request,
                                                    qz_base::Clock& clock) {
  co_return co_await run_exchange(std::move(connection), std::move(request), clock);
}

boost::asio::awaitable<Reply> request(quic::Connection connection, Request request, qz_base::Clock& clock) {
  Diagnosed result = co_await run_exchange(std::move(connection), std::move(request), clock);
  if (auto* failure = std::get_if<RequestFailure>(&result)) throw failure->error;
  co_return std::get<Reply>(std::move(result));
}

boost::asio::awaitable<Diagnosed> request_inspect_diagnosed(quic::Connection connection, qz_base::Clock& clock) {
  co_return co_await run_exchange(std::move(connection), Request(action::Inspect{}), clock);
}

boost::asio::awaitable<Diagnosed> request_video_format_diagnosed(quic::Connection connection, VideoFormat format,
                                                                 qz_base::Clock& clock) {
  co_return co_await run_exchange(std::move(connection), Request(action::SetVideoFormat{format}), clock);
}

boost::asio::awaitable<Request> read_one_request(quic::RecvStream& recv) {
  std::array<std::uint8_t, 1> version{};
  co_await recv.read_exact(version);
  if (version[0] != kVersion) throw qz_base::Error(kUnsupportedVersion);
  Request request = co_await read_json<Request>(recv);
  request.validate();
  co_return request;
}

boost::asio::awaitable<void> write_one_reply(quic::SendStream& send, const Reply& reply) {
  std::vector<std::uint8_t> version = {kVersion};
  co_await write_bytes(send, std::move(version));
  co_await write_json(send, reply);
  co_await send.finish();
}

}  // namespace qz_stream::session_tools
