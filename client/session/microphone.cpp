/*
 * Sends the local microphone to the host over one bidirectional stream and keeps a short state
 * text in MicStatus. transmit_with_status runs transmit, which opens the stream, exchanges a hello
 * and a two-byte acknowledgement, starts the capture and then encodes and writes frames until the
 * connection closes or an error is thrown. Capture starts only after the host has accepted. The
 * starter runs as a blocking job whose result returns through a oneshot channel, while the frames
 * arrive through a bounded channel of three.
 */
#include "client/session/microphone.hpp"

#include <array>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"

namespace qz_stream::mic {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

void MicStatus::set(std::string value) {
  std::lock_guard lock(mutex);
  text = std::move(value);
}

void MicStatus::clear() {
  std::lock_guard lock(mutex);
  text.reset();
}

std::optional<std::string> MicStatus::get() {
  std::lock_guard lock(mutex);
  // Returns a copy made under the lock, so the caller can use the text while another thread
  // replaces it.
  return text;
}

namespace {

// Exists for ownership alone: destroying the handle destroys the Capture inside it.
class DeviceCapture final : public CaptureHandle {
 public:
  explicit DeviceCapture(std::unique_ptr<Capture> capture) : capture_(std::move(capture)) {}

 private:
  std::unique_ptr<Capture> capture_;
};

// Runs `op` within `limit`; a passed limit becomes `timed_out` with the time-out as its cause.
template <class T>
asio::awaitable<T> within(qz_base::Clock& clock, std::chrono::milliseconds limit, asio::awaitable<T> op,
                          const char* timed_out) {
  try {
    co_return co_await qz_base::timeout(clock, limit, std::move(op));
  } catch (const qz_base::TimedOut& e) {
    throw qz_base::Error(timed_out, e);
  }
}

using Started = std::variant<std::unique_ptr<CaptureHandle>, std::exception_ptr>;

asio::awaitable<void> start_capture(CaptureStarter start, qz_base::Sender<Frame> frames, StopFlag stop,
                                    qz_base::OneshotSender<Started> done) {
  // The references point at this coroutine's own parameters, which stay alive because it awaits
  // the blocking job. Exceptions become values, so that the waiting side can rethrow them.
  auto work = [&start, &frames, &stop]() -> Started {
    try {
      return start(frames, stop);
    } catch (...) {
      return std::current_exception();
    }
  };
  Started result;
  try {
    result = co_await qz_base::spawn_blocking(std::move(work));
  } catch (...) {
    result = std::current_exception();
  }
  done.send(std::move(result));
}

// The stream up to the end; throws the error that ends it.
asio::awaitable<void> transmit(qz_net::quic::Connection& connection, MicStatus& status, CaptureStarter start,
                               qz_base::Clock& clock) {
  qz_net::quic::BiStream stream =
      co_await within(clock, 2s, connection.open_bi(), "open microphone stream timed out");
  auto& [send, recv] = stream;
  const std::vector<std::uint8_t> hello{0x08, 0x01};
  // `hello` is a named local because the span only refers to it and must stay valid across the
  // await.
  co_await within(clock, 2s, send.write_all(std::span<const std::uint8_t>(hello)), "send microphone hello timed out");
  std::array<std::uint8_t, 2> ack{};
  try {
    // Not run through within(), since a silent host and a stream the host ended need different
    // messages.
    co_await qz_base::timeout(clock, 2s, recv.read_exact(ack));
  } catch (const qz_base::TimedOut& e) {
    throw qz_base::Error("host microphone acknowledgement timed out", e);
  } catch (const qz_base::Error& e) {
    // A host without microphone support ends the unknown stream.
    throw qz_base::Error("host does not support microphone passthrough", e);
  }
  // The first byte must be 1; the second then accepts with 0 or gives the reason for a refusal.
  if (ack[0] != 1) qz_base::fail("host microphone protocol is unsupported");
  switch (ack[1]) {
    case 0:
      break;
    case 1:
      qz_base::fail("host microphone is in use by another viewer");
    case 2:
      qz_base::fail("host has not allowed microphone passthrough");
    case 3:
      qz_base::fail("host virtual microphone is unavailable");
    default:
      qz_base::fail("invalid host microphone acknowledgement");
  }

  auto [frames_tx, frames_rx] = qz_base::bounded_channel<Frame>(3);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // In place before the start job is spawned, so leaving while that job still runs also passes
  // through the guard.
  StopOnDrop stop_guard(stop);
  std::unique_ptr<CaptureHandle> capture;
  {
    auto [done_tx, done_rx] = qz_base::oneshot_channel<Started>();
    auto rt = co_await qz_base::current_runtime();
    // Detached, so that a closing connection can end the wait below even while a slow device start
    // is still in progress.
    rt.spawn("qz-mic-start", start_capture(std::move(start), std::move(frames_tx), stop, std::move(done_tx))).detach();
    auto first = co_await (connection.closed() || done_rx.recv());
    if (first.index() == 0) co_return;
    auto& started = std::get<1>(first);
    // An empty result means the sender went away without a value. A start that merely failed
    // arrives as an exception pointer and is rethrown with its own type.
    if (!started) qz_base::fail("microphone capture worker panicked");
    if (auto* failure = std::get_if<std::exception_ptr>(&*started)) std::rethrow_exception(*failure);
    capture = std::move(std::get<std::unique_ptr<CaptureHandle>>(*started));
  }
  status.set("Microphone active");

  for (;;) {
    auto woke = co_await (connection.closed() || frames_rx.readable());
    if (woke.index() == 0) co_return;
    auto next = frames_rx.try_recv();
    if (next.status == qz_base::RecvStatus::Closed) qz_base::fail("microphone capture stopped");
    // A wake-up that brings no frame just goes back to waiting.
    if (next.status != qz_base::RecvStatus::Value) continue;
    auto bytes = encode_frame(*next.value);
    // The limit applies to each frame, so a write that stalls for 250 ms ends the transmission
    // instead of letting the audio fall ever further behind.
    co_await within(clock, 250ms, send.write_all(std::move(bytes)), "microphone stream stalled");
  }
}

}  // namespace

CaptureStarter device_capture() {
  return [](qz_base::Sender<Frame> frames, StopFlag stop) -> std::unique_ptr<CaptureHandle> {
    return std::make_unique<DeviceCapture>(Capture::start(std::move(frames), std::move(stop)));
  };
}

std::vector<std::uint8_t> encode_frame(const Frame& frame) {
  // Eight bytes of big-endian sequence number, then the samples in little-endian order. Sequence
  // 258 ends in 01 02, and a sample of -2 (0xFFFE) becomes FE FF.
  std::vector<std::uint8_t> out(8 + 2 * kFrameSamples);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(frame.sequence >> (56 - 8 * i));
  for (std::size_t i = 0; i < kFrameSamples; ++i) {
    auto v = static_cast<std::uint16_t>(frame.samples[i]);
    out[8 + 2 * i] = static_cast<std::uint8_t>(v);
    out[9 + 2 * i] = static_cast<std::uint8_t>(v >> 8);
  }
  return out;
}

asio::awaitable<void> transmit_with_status(qz_net::quic::Connection connection, std::shared_ptr<MicStatus> status,
                                           CaptureStarter start, qz_base::Clock& clock) {
  try {
    // A normal return means that the connection closed; other endings arrive as exceptions.
    co_await transmit(connection, *status, std::move(start), clock);
    status->set("Microphone stopped");
  } catch (const qz_base::Error& e) {
    // A connection that closed under a write is the session's end, not the microphone's failure.
    if (connection.close_reason()) {
      status->set("Microphone stopped");
      co_return;
    }
    // The log gets the whole chain of causes, the status only the outermost message, such as
    // "Microphone unavailable: host microphone is in use by another viewer".
    qz_base::log::warn("microphone passthrough stopped: {}", e.chain());
    status->set(fmt::format("Microphone unavailable: {}", e.message()));
  }
}

}  // namespace qz_stream::mic
