#include "client/files/exchange.hpp"

#include <array>
#include <vector>

#include "base/error.hpp"

namespace qz_stream::file_transfer {

namespace asio = boost::asio;
namespace quic = qz_net::quic;

asio::awaitable<quic::BiStream> open(const quic::Connection& connection, Request request, qz_base::Clock& clock) {
  // The halves are locals: any failure below releases them.
  quic::BiStream stream = co_await step(clock, connection.open_bi());
  const std::array<std::uint8_t, 1> tag{kStreamTag};
  co_await write_bytes(stream.first, clock, tag);
  // Named first: g++ 12 destroys an aggregate written inside a co_await expression twice.
  const RequestFrame frame{kVersion, std::move(request)};
  co_await send_frame(stream.first, frame, clock);
  co_return stream;
}

asio::awaitable<void> send_frame(quic::SendStream& send, const RequestFrame& frame, qz_base::Clock& clock) {
  const std::vector<std::uint8_t> bytes = encode_frame(frame);
  // The length and the body are two writes, each under its own limit.
  co_await write_bytes(send, clock, std::span(bytes).first(4));
  co_await write_bytes(send, clock, std::span(bytes).subspan(4));
}

asio::awaitable<ResponseFrame> recv_frame(quic::RecvStream& recv, qz_base::Clock& clock, std::size_t limit) {
  const std::vector<std::uint8_t> body = co_await read_frame(recv, clock, limit);
  co_return decode_response(body, limit);
}

asio::awaitable<Response> expect_response(quic::RecvStream& recv, qz_base::Clock& clock, std::size_t limit) {
  if (exchange_hooks().before_response_wait) exchange_hooks().before_response_wait();
  ResponseFrame frame = co_await recv_frame(recv, clock, limit);
  // The version first, whatever the frame holds: an error of another version is not ours to read.
  if (frame.version != kVersion) throw qz_base::Error("unsupported file transfer protocol version");
  if (auto* error = std::get_if<ErrorResponse>(&frame.response)) throw qz_base::Error(error->message);
  co_return std::move(frame.response);
}

asio::awaitable<void> expect_response_eof(quic::RecvStream& recv, qz_base::Duration timeout, qz_base::Clock& clock) {
  if (exchange_hooks().before_eof_wait) exchange_hooks().before_eof_wait();
  std::optional<std::vector<std::uint8_t>> more;
  try {
    more = co_await qz_base::timeout(clock, timeout, recv.read_some(1));
  } catch (const qz_base::TimedOut& elapsed) {
    throw qz_base::Error("file transfer response timed out", elapsed);
  }
  if (more) throw qz_base::Error("unexpected trailing file transfer response data");
}

asio::awaitable<void> read_content(quic::RecvStream& recv, std::span<std::uint8_t> out, qz_base::Clock& clock) {
  co_await read_bytes(recv, clock, out);
}

asio::awaitable<void> write_content(quic::SendStream& send, std::span<const std::uint8_t> bytes,
                                    qz_base::Clock& clock) {
  co_await write_bytes(send, clock, bytes);
}

ExchangeHooks& exchange_hooks() {
  static ExchangeHooks hooks;
  return hooks;
}

void cancelled() { throw qz_base::Error("file transfer cancelled"); }

void check_cancel(const CancelFlag& flag) {
  if (flag && flag->load()) cancelled();
}

asio::awaitable<void> wait_cancel(CancelFlag flag, qz_base::Clock& clock) {
  if (!flag) {
    // No flag: nobody can cancel, so this branch never wins.
    for (;;) co_await qz_base::sleep_for(clock, std::chrono::hours(24));
  }
  while (!flag->load()) co_await qz_base::sleep_for(clock, kCancelPoll);
}

namespace detail {

bool coin() {
  thread_local std::minstd_rand gen{std::random_device{}()};
  return (gen() & 1U) != 0;
}

}  // namespace detail

}  // namespace qz_stream::file_transfer
