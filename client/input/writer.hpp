// The input stream writer: one task per connection that takes batches from its input session,
// frames them (a big-endian u16 length and one record) and writes them, each write bounded by
// 250 ms and abandoned as soon as the session stops.
//
// Generic over the send stream (anything with `awaitable<void> write_all(span)` that throws the
// QUIC layer's errors), so tests drive it with an in-memory stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/clock.hpp"
#include "client/input/dispatch.hpp"
#include "proto/desktop_epoch.hpp"

namespace qz_stream::input_dispatch {

inline constexpr std::chrono::milliseconds kWriteLimit{250};
inline constexpr std::uint8_t kTagPlain = 2;
inline constexpr std::uint8_t kTagEpoch = 6;

// A write failure as the writer reports it: the host stopping the stream (with its code) or an
// I/O failure (with its kind).
InputError classify_write_io(std::exception_ptr error);

// Writes all of `bytes` within 250 ms unless the session stops first.
template <class Stream>
boost::asio::awaitable<void> write_or_stop(const InputSession& session, Stream& stream,
                                           std::span<const std::uint8_t> bytes, qz_base::Clock& clock) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto write = [](Stream& s, std::span<const std::uint8_t> b) -> boost::asio::awaitable<std::exception_ptr> {
    try {
      co_await s.write_all(b);
    } catch (...) {
      co_return std::current_exception();
    }
    co_return nullptr;
  };
  auto r = co_await (write(stream, bytes) || session.wait_stopped() || qz_base::sleep_for(clock, kWriteLimit));
  switch (r.index()) {
    case 0:
      if (auto e = std::get<0>(r)) throw classify_write_io(e);
      co_return;
    case 1: throw std::get<1>(r);
    default: throw InputError::of(InputError::Kind::TimedOut);
  }
}

namespace detail {
void frame(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& record);
std::vector<InputMsg> messages(const std::vector<QueuedInput>& batch);
}  // namespace detail

// The writer for a session without capture epochs; returns the error that ended it.
template <class Stream>
boost::asio::awaitable<InputError> write_session_inner(const InputSession& session, Stream& stream,
                                                       qz_base::Clock& clock) {
  try {
    if (session.capture_epoch()) co_return InputError::of(InputError::Kind::ModeMismatch);
    const std::uint8_t tag = kTagPlain;
    co_await write_or_stop(session, stream, std::span<const std::uint8_t>(&tag, 1), clock);
    std::vector<std::uint8_t> record, out;
    for (;;) {
      auto batch = co_await session.next_queued_batch(qz_proto::input::kMaxBatchItems, false);
      qz_proto::input::encode_batch(detail::messages(batch), record);
      if (record.size() > 65535) co_return InputError::of(InputError::Kind::FrameTooLong);
      detail::frame(out, record);
      co_await write_or_stop(session, stream, out, clock);
    }
  } catch (const InputError& e) {
    co_return e;
  }
}

// The writer for a session bound to capture epochs: batches queued under an epoch that has
// since been fenced away are dropped, never written.
template <class Stream>
boost::asio::awaitable<InputError> write_epoch_session_inner(const InputSession& session, Stream& stream,
                                                             qz_base::Clock& clock) {
  namespace de = qz_proto::desktop_epoch;
  try {
    if (!session.capture_epoch()) co_return InputError::of(InputError::Kind::ModeMismatch);
    const std::uint8_t tag = kTagEpoch;
    co_await write_or_stop(session, stream, std::span<const std::uint8_t>(&tag, 1), clock);
    std::vector<std::uint8_t> inner, record, out;
    for (;;) {
      auto batch = co_await session.next_queued_batch(qz_proto::input::kMaxBatchItems, true);
      if (batch.empty()) continue;
      const std::uint64_t e = batch.front().epoch;
      if (session.capture_epoch() != e) continue;
      qz_proto::input::encode_batch(detail::messages(batch), inner);
      if (auto err = de::EpochInputBatch{inner, e, batch.back().sequence}.encode(record)) {
        co_return InputError::of(*err == de::EpochBatchError::TooLarge ? InputError::Kind::FrameTooLong
                                                                       : InputError::Kind::BatchSize);
      }
      if (session.capture_epoch() != e) continue;
      if (record.size() > 65535) co_return InputError::of(InputError::Kind::FrameTooLong);
      detail::frame(out, record);
      co_await write_or_stop(session, stream, out, clock);
    }
  } catch (const InputError& e) {
    co_return e;
  }
}

}  // namespace qz_stream::input_dispatch
