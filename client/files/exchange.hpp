// The viewer's building blocks of the file-transfer exchange, and the cancellation of the waits
// in between.
//
// Each operation (listing, folder creation, deletion, download, upload) opens a stream of its own
// with `open` and is then a sequence of these blocks; every single wait on the host (opening the
// stream, each write, each read) has its own 30 s limit on the given clock and nothing limits an
// operation as a whole. The blocks keep no state between calls: the stream halves belong to the
// operation that opened them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <type_traits>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.hpp"
#include "net/quic/endpoint.hpp"
#include "stream/file_transfer/protocol.hpp"

namespace qz_stream::file_transfer {

// Opens the operation's stream and sends the tag and the request frame. On failure the halves
// opened so far are released.
boost::asio::awaitable<qz_net::quic::BiStream> open(const qz_net::quic::Connection& connection, Request request,
                                                    qz_base::Clock& clock = qz_base::default_clock());

// One control frame: "file transfer control frame too large" before any byte is written when
// the JSON exceeds 65536 bytes.
boost::asio::awaitable<void> send_frame(qz_net::quic::SendStream& send, const RequestFrame& frame,
                                        qz_base::Clock& clock = qz_base::default_clock());

// One response frame, its length checked against `limit` before the body is read (only a
// listing's frame may use the larger listing bound).
boost::asio::awaitable<ResponseFrame> recv_frame(qz_net::quic::RecvStream& recv,
                                                 qz_base::Clock& clock = qz_base::default_clock(),
                                                 std::size_t limit = kFrameMax);

// A response of version 1 that is not an error ("listing", "ready" or "done"); an "error"
// response becomes an error carrying exactly the host's message.
boost::asio::awaitable<Response> expect_response(qz_net::quic::RecvStream& recv,
                                                 qz_base::Clock& clock = qz_base::default_clock(),
                                                 std::size_t limit = kFrameMax);

// Succeeds once the host has ended its direction with no further byte.
boost::asio::awaitable<void> expect_response_eof(qz_net::quic::RecvStream& recv, qz_base::Duration timeout,
                                                 qz_base::Clock& clock = qz_base::default_clock());

// Where a test sees the exchange; empty outside tests.
struct ExchangeHooks {
  // When a response wait begins (the request is out), before its limit is set.
  std::function<void()> before_response_wait;
  // When the end-of-stream wait begins, before its limit is set.
  std::function<void()> before_eof_wait;
};
ExchangeHooks& exchange_hooks();

// The timed content steps: one chunk (or the digest) read exactly, one chunk written whole.
boost::asio::awaitable<void> read_content(qz_net::quic::RecvStream& recv, std::span<std::uint8_t> out,
                                          qz_base::Clock& clock = qz_base::default_clock());
boost::asio::awaitable<void> write_content(qz_net::quic::SendStream& send, std::span<const std::uint8_t> bytes,
                                           qz_base::Clock& clock = qz_base::default_clock());

// The cancel flag of one transfer: set by whoever asks to stop it, only read here.
using CancelFlag = std::shared_ptr<const std::atomic<bool>>;

inline constexpr qz_base::Duration kCancelPoll = std::chrono::milliseconds(100);

// "file transfer cancelled" when the flag is set; never waits.
void check_cancel(const CancelFlag& flag);
[[noreturn]] void cancelled();

// Completes once the flag is seen set: read at once, then after every 100 ms on `clock`.
// Setting the flag wakes nobody, so the setter needs no handle on the transfer.
boost::asio::awaitable<void> wait_cancel(CancelFlag flag, qz_base::Clock& clock);

namespace detail {
bool coin();
template <class T>
boost::asio::awaitable<void> keep_result(boost::asio::awaitable<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}
inline boost::asio::awaitable<void> keep_result(boost::asio::awaitable<void> op, std::optional<std::monostate>& out) {
  co_await std::move(op);
  out.emplace();
}
}  // namespace detail

// `op` raced against `wait_cancel`: op's own result or error when it finishes first, else
// "file transfer cancelled" and op is dropped unfinished. When both are found finished in the
// same turn, a coin decides which is examined first, so neither can starve the other.
template <class T>
boost::asio::awaitable<T> cancellable(CancelFlag flag, boost::asio::awaitable<T> op,
                                      qz_base::Clock& clock = qz_base::default_clock()) {
  namespace asio = boost::asio;
  if (!flag) co_return co_await std::move(op);
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::optional<Stored> result;
  auto ex = co_await asio::this_coro::executor;
  auto [order, op_error, wait_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::keep_result(std::move(op), result), asio::deferred),
          asio::co_spawn(ex, wait_cancel(std::move(flag), clock), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 1) {
    if (wait_error) std::rethrow_exception(wait_error);  // the caller itself was cancelled
    if (!result || !detail::coin()) cancelled();
  } else if (!result) {
    std::rethrow_exception(op_error);
  }
  if constexpr (std::is_void_v<T>) {
    co_return;
  } else {
    co_return std::move(*result);
  }
}

}  // namespace qz_stream::file_transfer
