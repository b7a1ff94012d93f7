// A viewer's microphone on the host: the claim on the one virtual microphone (first come, first
// served), and the task that serves a viewer's microphone stream into it.
//
// The stream: the viewer's hello (protocol version 1), the host's two-byte answer (version 1 and a
// status: 0 ready, 1 busy, 2 not allowed, 3 unavailable), then 968-byte frames (a big-endian
// sequence number and 480 little-endian mono samples at 48 kHz) until either side ends. Frames are
// bounded in time and rate and their numbers must grow, so that a viewer cannot flood or stall
// the desktop's microphone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "net/quic/endpoint.hpp"

namespace qz_stream::mic {

inline constexpr std::size_t kFrameSamples = 480;
inline constexpr std::size_t kFrameBytes = 8 + 2 * kFrameSamples;
inline constexpr std::uint8_t kProtocolVersion = 1;
inline constexpr unsigned kMaxFramesPerSecond = 150;

class MicHub;

// One viewer's hold on the virtual microphone; releasing it frees the microphone.
class MicLease {
 public:
  MicLease(MicLease&& other) noexcept;
  MicLease& operator=(MicLease&& other) noexcept;
  MicLease(const MicLease&) = delete;
  MicLease& operator=(const MicLease&) = delete;
  ~MicLease();
  std::uint64_t number() const { return number_; }

 private:
  friend class MicHub;
  MicLease(std::shared_ptr<MicHub> hub, std::uint64_t number) : hub_(std::move(hub)), number_(number) {}
  std::shared_ptr<MicHub> hub_;
  std::uint64_t number_ = 0;
};

class MicHub : public std::enable_shared_from_this<MicHub> {
 public:
  static std::shared_ptr<MicHub> create() { return std::shared_ptr<MicHub>(new MicHub()); }
  // Nothing while another lease is held (or when the claim numbers would wrap).
  std::optional<MicLease> claim();
  std::optional<std::uint64_t> holder() const;

 private:
  friend class MicLease;
  MicHub() = default;
  void release(std::uint64_t number);

  mutable std::mutex mutex_;
  std::optional<std::uint64_t> holder_;
  std::uint64_t counter_ = 0;
};

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Where the viewer's samples go: the desktop's virtual microphone.
class MicOutput {
 public:
  virtual ~MicOutput() = default;
  // 480 samples; false once the microphone has gone.
  virtual bool push(std::span<const std::int16_t> samples) = 0;
};

// Opens the microphone (blocking, bounded by itself); throws qz_base::Error on failure. The stop
// flag cancels an opening in progress and silences an open microphone.
using MicOpener = std::function<std::unique_ptr<MicOutput>(StopFlag stop)>;

// The PipeWire virtual microphone node.
MicOpener pipewire_opener();

// Answers status `reason` + 1 and finishes the sending half within 2 s. Errors: "microphone
// refusal write timed out", "finish microphone refusal", or the write error.
boost::asio::awaitable<void> reject(qz_net::quic::SendStream& send, std::uint8_t reason, qz_base::Clock& clock);

// Serves one microphone stream (its tag already read). Returns normally for a refusal without a
// hello and when the connection closes; throws qz_base::Error for every other end. Every end
// silences and drops the microphone and releases the lease, once an opening the stream left
// behind has ended too.
boost::asio::awaitable<void> serve_linux(qz_net::quic::Connection connection, qz_net::quic::SendStream send,
                                         qz_net::quic::RecvStream recv, std::optional<MicLease> lease, bool allowed,
                                         MicOpener opener, qz_base::Clock& clock);

}  // namespace qz_stream::mic

namespace qz_host::linux {

// Claims the virtual microphone when microphones are allowed, then serves the stream on a task of
// its own and returns at once; an error end prints "microphone stopped: {}" with its chain.
void dispatch_microphone(const qz_base::RuntimeHandle& runtime, qz_net::quic::Connection connection, qz_net::quic::SendStream send,
                         qz_net::quic::RecvStream recv, const std::shared_ptr<qz_stream::mic::MicHub>& hub,
                         bool allowed, qz_stream::mic::MicOpener opener, qz_base::Clock& clock);

}  // namespace qz_host::linux
