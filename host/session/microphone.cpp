#include "host/session/microphone.hpp"

#include <array>
#include <limits>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "host/capture/mic_source.hpp"

namespace qz_stream::mic {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// -----------------------------------------------------------------------------------------------
// The claim

MicLease::MicLease(MicLease&& other) noexcept : hub_(std::move(other.hub_)), number_(other.number_) {}

MicLease& MicLease::operator=(MicLease&& other) noexcept {
  if (this != &other) {
    if (hub_) hub_->release(number_);
    hub_ = std::move(other.hub_);
    number_ = other.number_;
  }
  return *this;
}

MicLease::~MicLease() {
  if (hub_) hub_->release(number_);
}

std::optional<MicLease> MicHub::claim() {
  std::lock_guard lock(mutex_);
  if (holder_ || counter_ == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  holder_ = ++counter_;
  return MicLease(shared_from_this(), *holder_);
}

std::optional<std::uint64_t> MicHub::holder() const {
  std::lock_guard lock(mutex_);
  return holder_;
}

void MicHub::release(std::uint64_t number) {
  std::lock_guard lock(mutex_);
  // A late release of an old lease never frees a newer holder.
  if (holder_ == number) holder_.reset();
}

// -----------------------------------------------------------------------------------------------
// The virtual microphone

namespace {

class PipeWireOutput final : public MicOutput {
 public:
  explicit PipeWireOutput(mic_source_linux::Source source) : source_(std::move(source)) {}
  bool push(std::span<const std::int16_t> samples) override { return source_.push(samples); }

 private:
  mic_source_linux::Source source_;
};

}  // namespace

MicOpener pipewire_opener() {
  return [](StopFlag stop) -> std::unique_ptr<MicOutput> {
    return std::make_unique<PipeWireOutput>(mic_source_linux::Source::start(std::move(stop)));
  };
}

// -----------------------------------------------------------------------------------------------
// The stream

namespace {

// Raises the stop flag when it goes, so that the microphone falls silent before it is dropped.
struct RaiseOnExit {
  StopFlag stop;
  ~RaiseOnExit() { stop->store(true); }
};

asio::awaitable<void> write_answer(qz_net::quic::SendStream& send, std::uint8_t status, qz_base::Clock& clock,
                                   const char* timed_out, const char* finish_failed) {
  const std::array<std::uint8_t, 2> answer{kProtocolVersion, status};
  try {
    co_await qz_base::timeout(clock, 2s, send.write_all(std::span<const std::uint8_t>(answer)));
  } catch (const qz_base::TimedOut&) {
    qz_base::fail("{}", timed_out);
  }
  try {
    co_await send.finish();
  } catch (const qz_base::Error& e) {
    throw e.context(finish_failed);
  }
}

// Reads `out` whole within `limit`; the failure, or null.
asio::awaitable<std::exception_ptr> read_within(qz_base::Clock& clock, std::chrono::milliseconds limit,
                                               qz_net::quic::RecvStream& recv, std::span<std::uint8_t> out) {
  try {
    co_await qz_base::timeout(clock, limit, recv.read_exact(out));
  } catch (...) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

// What the opening of the microphone came to.
using Opened = std::variant<std::unique_ptr<MicOutput>, std::exception_ptr>;

}  // namespace

asio::awaitable<void> reject(qz_net::quic::SendStream& send, std::uint8_t reason, qz_base::Clock& clock) {
  co_await write_answer(send, static_cast<std::uint8_t>(reason + 1), clock, "microphone refusal write timed out",
                        "finish microphone refusal");
}

asio::awaitable<void> serve_linux(qz_net::quic::Connection connection, qz_net::quic::SendStream send,
                                  qz_net::quic::RecvStream recv, std::optional<MicLease> lease, bool allowed,
                                  MicOpener opener, qz_base::Clock& clock) {
  // 1. No claim: busy when microphones are allowed, else not allowed; the hello is not read.
  if (!lease) {
    try {
      co_await reject(send, allowed ? 0 : 1, clock);
    } catch (const std::exception&) {
    }
    co_return;
  }

  // 2-3. The hello.
  std::array<std::uint8_t, 1> hello{};
  try {
    co_await qz_base::timeout(clock, 2s, recv.read_exact(hello));
  } catch (const qz_base::TimedOut&) {
    qz_base::fail("microphone hello timed out");
  }
  if (hello[0] != kProtocolVersion) {
    co_await reject(send, 2, clock);
    qz_base::fail("unsupported microphone protocol version");
  }

  // 4. Open the microphone on a blocking thread, racing the connection's end. The claim stays
  // with the opening as well as with this stream: a viewer that leaves while it runs leaves a
  // start still making the desktop's microphone, and the next viewer given the claim meanwhile
  // would start a second one beside it.
  const auto claim = std::make_shared<const MicLease>(std::move(*lease));
  lease.reset();
  std::unique_ptr<MicOutput> output;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  RaiseOnExit raise{stop};
  {
    auto [opened_tx, opened_rx] = qz_base::oneshot_channel<Opened>();
    auto rt = co_await qz_base::current_runtime();
    auto open_task = [](MicOpener opener, StopFlag stop, qz_base::OneshotSender<Opened> tx,
                        std::shared_ptr<const MicLease> claim) -> asio::awaitable<void> {
      auto work = [&opener, &stop]() -> Opened {
        try {
          return opener(stop);
        } catch (...) {
          return std::current_exception();
        }
      };
      Opened result;
      try {
        result = co_await qz_base::spawn_blocking(std::move(work));
      } catch (...) {
        result = std::current_exception();
      }
      // A stream that has gone drops what the opening made here, before the claim goes.
      tx.send(std::move(result));
      (void)claim;
    };
    rt.spawn("qz-mic-open", open_task(std::move(opener), stop, std::move(opened_tx), claim)).detach();
    auto first = co_await (connection.closed() || opened_rx.recv());
    if (first.index() == 0) co_return;  // the opening goes on alone; the raised flag ends it
    auto& opened = std::get<1>(first);
    if (!opened) {
      co_await reject(send, 2, clock);
      qz_base::fail("microphone opening was cancelled");
    }
    if (auto* failure = std::get_if<std::exception_ptr>(&*opened)) {
      co_await reject(send, 2, clock);
      try {
        std::rethrow_exception(*failure);
      } catch (const qz_base::Error& e) {
        throw qz_base::Error("virtual microphone unavailable", e);
      } catch (const std::exception& e) {
        throw qz_base::Error("virtual microphone unavailable", qz_base::Error(e.what()));
      }
    }
    output = std::move(std::get<std::unique_ptr<MicOutput>>(*opened));
  }
  // 5. A viewer that left meanwhile is not answered.
  if (connection.close_reason()) co_return;

  // 6. Ready.
  co_await write_answer(send, 0, clock, "microphone ready acknowledgement timed out",
                        "finish microphone acknowledgement");

  // 7. Frames.
  auto window_start = clock.now();
  unsigned count = 0;
  std::optional<std::uint64_t> last_sequence;
  std::array<std::uint8_t, kFrameBytes> frame{};
  std::array<std::int16_t, kFrameSamples> samples{};
  for (bool first_frame = true;; first_frame = false) {
    std::chrono::milliseconds limit = first_frame ? 5s : 2s;
    // A race of awaitables ends only on a success, so the read reports its failure as a value.
    auto got = co_await (connection.closed() || read_within(clock, limit, recv, frame));
    if (got.index() == 0) co_return;
    if (auto failure = std::get<1>(got)) {
      // The read may see the connection's end before the race does: that end is not an error.
      if (connection.close_reason()) co_return;
      try {
        std::rethrow_exception(failure);
      } catch (const qz_base::TimedOut&) {
        qz_base::fail("microphone input stopped");
      }
    }
    auto now = clock.now();
    if (now - window_start >= 1s) {
      window_start = now;
      count = 1;
    } else {
      ++count;
    }
    if (count > kMaxFramesPerSecond) qz_base::fail("microphone frame rate exceeded");
    std::uint64_t sequence = 0;
    for (int i = 0; i < 8; ++i) sequence = sequence << 8 | frame[i];
    if (last_sequence && sequence <= *last_sequence) qz_base::fail("microphone frame sequence invalid");
    last_sequence = sequence;
    for (std::size_t i = 0; i < kFrameSamples; ++i) {
      samples[i] = static_cast<std::int16_t>(frame[8 + 2 * i] | frame[9 + 2 * i] << 8);
    }
    if (!output->push(samples)) qz_base::fail("virtual microphone source stopped");
  }
}

}  // namespace qz_stream::mic

namespace qz_host::linux {

void dispatch_microphone(const qz_base::RuntimeHandle& runtime, qz_net::quic::Connection connection,
                         qz_net::quic::SendStream send, qz_net::quic::RecvStream recv,
                         const std::shared_ptr<qz_stream::mic::MicHub>& hub, bool allowed,
                         qz_stream::mic::MicOpener opener, qz_base::Clock& clock) {
  std::optional<qz_stream::mic::MicLease> lease;
  if (allowed) lease = hub->claim();
  auto task = [](qz_net::quic::Connection connection, qz_net::quic::SendStream send, qz_net::quic::RecvStream recv,
                 std::optional<qz_stream::mic::MicLease> lease, bool allowed, qz_stream::mic::MicOpener opener,
                 qz_base::Clock& clock) -> boost::asio::awaitable<void> {
    try {
      co_await qz_stream::mic::serve_linux(std::move(connection), std::move(send), std::move(recv), std::move(lease),
                                           allowed, std::move(opener), clock);
    } catch (const qz_base::Error& e) {
      qz_base::log::warn("microphone stopped: {}", e.chain());
    }
  };
  runtime
      .spawn("qz-mic", task(std::move(connection), std::move(send), std::move(recv), std::move(lease), allowed,
                            std::move(opener), clock))
      .detach();
}

}  // namespace qz_host::linux
