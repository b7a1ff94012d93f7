// One viewer's sender pipeline on the host:
//
//   producer --try_offer--> frame queue (2) --> qz-fec: packetize --> prepared queue (1)
//            --> qz-send: run (feedback intake, estimator, parity, paced datagrams)
//
// A slow viewer never blocks the producer: a full queue hands the frame back. The send thread
// paces each frame's shard datagrams over a per-frame budget at a rate derived from the
// bandwidth estimate, and pairs each frame's measured send span with the viewer's report of how
// long it took to receive it.
//
// The connection is reached through MediaLink, the narrow set of operations the sender needs
// (send one datagram, free datagram space, RTT, close reason, start a reliable delivery), so the
// pipeline runs the same against a QUIC connection and against an in-memory sink.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "net/quic/endpoint.hpp"
#include "proto/abr.hpp"
#include "proto/fec.hpp"
#include "host/send/linkpolicy.hpp"
#include "host/send/replay.hpp"

namespace qz_stream::viewer_send {

using Duration = std::chrono::nanoseconds;
using Instant = qz_base::Instant;
using Payload = std::shared_ptr<const std::vector<std::uint8_t>>;

struct FrameToSend {
  Payload payload;
  std::uint64_t frame_id = 0;
  bool keyframe = false;
  bool reliable = false;
  std::uint8_t flags = 0;  // shard flags; bit 0 or 1 set means 30 % parity
  // A still frame: the number of the first copy of its picture (0: this one). A viewer that has
  // acknowledged that frame or a later one shows the picture.
  std::uint64_t still_first = 0;
};

struct PreparedFrame {
  FrameToSend frame;
  std::optional<qz_proto::fec::ShardFrame> shards;  // absent exactly for reliable frames
};

using InFlight = std::shared_ptr<std::atomic<std::size_t>>;
using FrameSender = qz_base::Sender<FrameToSend>;
using FrameReceiver = qz_base::Receiver<FrameToSend>;

struct Channel {
  FrameSender sender;
  FrameReceiver receiver;
  InFlight in_flight;
};

// A frame queue of capacity 2 and an in-flight counter at 0.
Channel channel();

enum class OfferStatus { Sent, Full, Closed };
struct OfferResult {
  OfferStatus status;
  std::optional<FrameToSend> frame;  // handed back unless sent
};

// Never blocks. On Full or Closed the counter is back where it was and the frame comes back.
OfferResult try_offer(const FrameSender& sender, const InFlight& in_flight, FrameToSend frame);

enum class OfferPoll { Pending, Sent, Expired, Closed };

// A frame offered to one viewer until a deadline.
class ReferenceFrameOffer {
 public:
  ReferenceFrameOffer(FrameToSend frame, Instant now, Duration timeout);
  std::pair<OfferPoll, std::uint64_t> poll(const FrameSender& sender, const InFlight& in_flight, Instant now);

  std::optional<FrameToSend> frame;
  Instant deadline;

 private:
  std::uint64_t frame_id_;
};

using ParityCell = std::shared_ptr<std::atomic<std::uint32_t>>;

// The body of the qz-fec thread: one FEC encoder with 1024-byte shards; returns when the frame
// queue closes or the send loop is gone.
void packetize(FrameReceiver frames, qz_base::Sender<PreparedFrame> prepared, ParityCell parity, InFlight in_flight,
               std::shared_ptr<std::atomic<std::uint64_t>> unsent = nullptr);
// Records that a frame did not leave whole in an unsent cell (keeps the lowest id).
void note_unsent(std::atomic<std::uint64_t>& unsent, std::uint64_t frame_id);

// ---------------------------------------------------------------------------------------------
// Pacing

// The larger of one datagram's wire time and the budget divided by max(count, 1).
Duration packet_gap(Duration wire_time, Duration budget, std::size_t count);
// gap - elapsed, or zero.
Duration remaining_packet_gap(Duration gap, Duration elapsed);
// Sleeps all but the last 150 us of `wait`, then spins to the deadline.
void spin_sleep(Duration wait);
// Whole microseconds, saturating at 2^32 - 1.
std::uint32_t duration_us(Duration d);

struct DatagramTiming {
  std::optional<Duration> pending_overshoot;
  Duration overshoot_total{0};

  void sent_packet(Duration send_time);
  // Only when more datagrams follow: the overshoot of this cycle waits to be counted.
  void finished_cycle(Duration gap, Duration send_time, Duration cycle_time, bool more);
  std::optional<std::uint32_t> bwe_send_span_us(std::uint32_t planned_us, bool valid) const;
};

// Bounded frame pacing: how much longer than their budget recent ordinary predictive frames took,
// decaying in real time, shortening the next budgets by at most 20 %.
struct FramePacingDebt {
  std::optional<Instant> last_completion;
  Duration debt{0};

  Duration budget(Duration base, Instant now);
  void complete(Duration base, Duration actual_span, Instant now);
  void reset() {
    last_completion.reset();
    debt = Duration{0};
  }
};

struct GateClean {
  std::uint32_t receive_span_us;
  std::uint32_t received_bytes;
  std::uint64_t frame_id;
};
struct GateUnclean {
  std::uint64_t frame_id;
};
struct GateWaiting {};
using GateVerdict = std::variant<GateClean, GateUnclean, GateWaiting>;

// Pairs the viewer's loss report and timing report of each frame; at most 128 of each wait.
class FrameTimingGate {
 public:
  static constexpr std::size_t kMaxPending = 128;
  GateVerdict on_report(std::uint64_t frame_id, bool received_without_loss);
  GateVerdict on_timing(std::uint64_t frame_id, std::uint32_t receive_span_us, std::uint32_t received_bytes);
  std::size_t pending_reports() const { return reports_.size(); }
  std::size_t pending_timings() const { return timings_.size(); }

 private:
  std::map<std::uint64_t, bool> reports_;
  std::map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> timings_;
};

// ---------------------------------------------------------------------------------------------
// The connection and the viewer's feedback

class MediaLink {
 public:
  virtual ~MediaLink() = default;
  // Hands one datagram to the connection, waiting while its datagram send buffer is full.
  // Throws qz_base::Error when the connection refuses it.
  virtual void send_datagram(std::span<const std::uint8_t> datagram) = 0;
  // Free space of the datagram send buffer, in bytes.
  virtual std::size_t datagram_free_space() = 0;
  virtual Duration rtt() = 0;
  // Present once the connection has closed.
  virtual std::optional<std::string> close_reason() = 0;
  // Starts a delivery of a reliable frame on the connection's runtime without waiting for it;
  // a failed delivery adds one to `failures`.
  virtual void start_reliable(FrameToSend frame, std::shared_ptr<std::atomic<std::uint64_t>> failures) = 0;
  // A realtime frame is about to go out: reliable frames before it are of no more use.
  virtual void realtime_frame(std::uint64_t /*frame_id*/) {}
};

struct LossReport {
  std::uint64_t frame_id = 0;
  std::uint64_t received = 0;
  std::uint64_t expected = 0;
};
struct TimingReport {
  std::uint64_t frame_id = 0;
  std::uint32_t receive_span_us = 0;
  std::uint32_t received_bytes = 0;
};
struct FeedbackTake {
  std::vector<LossReport> losses;
  std::vector<TimingReport> timings;
  std::uint32_t recovery_requests = 0;
};

// The part of a viewer's feedback record that the send loop takes once per frame. The viewer
// fills these lists, so they are bounded: past the limit the oldest entry is dropped.
class Feedback {
 public:
  static constexpr std::size_t kMaxEntries = 1024;
  // The viewer decoded `frame`: heard at once by the reliable deliveries waiting on it, not
  // once per frame sent (in still-frame mode no frame is sent).
  void push_ack(std::uint64_t frame) { acks_->record_ack(frame); }
  const std::shared_ptr<replay_lifecycle::ReplayController>& acks() const { return acks_; }
  void push_loss(LossReport r);
  void push_timing(TimingReport r);
  void add_recovery_request();
  FeedbackTake take();

 private:
  std::mutex mutex_;
  std::deque<LossReport> losses_;
  std::deque<TimingReport> timings_;
  std::uint32_t recovery_requests_ = 0;
  const std::shared_ptr<replay_lifecycle::ReplayController> acks_ = replay_lifecycle::ReplayController::make();
};

// ---------------------------------------------------------------------------------------------
// The send loop

struct Cells {
  std::shared_ptr<std::atomic<std::uint64_t>> bitrate;   // bits per second
  std::shared_ptr<std::atomic<std::uint64_t>> failures;  // send errors, drain time-outs
  ParityCell parity;
  std::shared_ptr<std::atomic<std::uint64_t>> backoffs;
  InFlight in_flight;
  // The lowest frame id that did not leave whole (skipped, or a datagram refused) since the
  // encode loop last took it; 0 when none. The encoder repairs from it as from a viewer's loss.
  std::shared_ptr<std::atomic<std::uint64_t>> unsent = std::make_shared<std::atomic<std::uint64_t>>(0);

  // Fresh cells for a target in megabits per second: bitrate = target x 10^6, parity 5.
  static Cells make(std::uint32_t target_mbps, InFlight in_flight);
};

// The highest estimate of the ordinary host's senders, in megabits per second. Their lowest is a
// tenth of the session's bitrate, so that bitrate may be at most ten times this.
inline constexpr std::uint32_t kOrdinaryHostMaxMbps = 60;

struct SendSettings {
  linkpolicy::Fec fec = linkpolicy::Fec::Adaptive;
  linkpolicy::Congestion congestion = linkpolicy::Congestion::Balanced;
  std::uint32_t target_mbps = 12;
  std::optional<std::uint32_t> max_mbps;  // the ordinary host passes kOrdinaryHostMaxMbps
  std::uint32_t fps = 60;
  // The clock the loop paces and times on; the machine's clock when null. On the machine's
  // clock each wait sleeps and then spins; on any other clock it waits on that clock.
  qz_base::Clock* clock = nullptr;
  // Bounded frame pacing; when unset it follows QZ_BOUNDED_FRAME_PACING == "1".
  std::optional<bool> bounded_frame_pacing;
};

// Lowest and highest parity percent by FEC mode: 5-50, 5-5, 0-0.
std::pair<std::uint32_t, std::uint32_t> parity_bounds(linkpolicy::Fec fec);
// What the encoder may make of a viewer's estimate once the frames' parity travels beside them:
// the whole estimate up to the lowest parity, less beyond it.
double video_share_of_estimate(double estimate_bps, std::uint32_t parity_pct);
// min 0.1 x T, max the host's maximum or 1.5 x T, and the profile's ratio limit and decrease.
qz_proto::abr::EstimatorConfig estimator_config(std::uint32_t target_mbps, std::optional<std::uint32_t> max_mbps,
                                                linkpolicy::Congestion congestion);

using TakeFeedback = std::function<FeedbackTake()>;

// The body of the qz-send thread; returns when the prepared queue closes or the connection has
// closed.
void run(qz_base::Receiver<PreparedFrame> prepared, std::shared_ptr<MediaLink> link, Cells cells,
         TakeFeedback take_feedback, SendSettings settings);

// The end of one viewer's qz-fec and qz-send: both have returned and let go of all they held (the
// link and its connection, the feedback). What the link was given (its clock, its runtime) must
// outlive them; an owner that goes before the process does waits for this first.
class PipelineEnd {
 public:
  // True once both threads are done; false when `limit` passed first.
  bool wait(std::chrono::milliseconds limit) const;
  // One of the two threads is done.
  void arrive() const;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    int running = 2;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Stores the starting parity in its cell, then starts qz-fec and qz-send detached.
PipelineEnd spawn_with_pacing_observed(std::shared_ptr<MediaLink> link, FrameReceiver frames, SendSettings settings,
                                       Cells cells, TakeFeedback take_feedback);

// The first 14 bytes of a reliable frame stream: tag 4 and the 13-byte header; nullopt when the
// payload is too large (over 256 MiB).
std::optional<std::vector<std::uint8_t>> reliable_stream_prefix(const FrameToSend& frame);

// ---------------------------------------------------------------------------------------------
// Reliable frames

// Delivers one reliable frame on a unidirectional stream of its own (tag 4, the 13-byte header,
// the payload, then the end of the stream) and waits until the viewer has acknowledged all of it.
// Fails with a qz_base::Error whose text is "payload is too large: {} bytes" (before any stream is
// opened), "receiver stopped stream with code {}", or the QUIC layer's own error. No time limit:
// only the viewer or the end of the connection ends the wait.
boost::asio::awaitable<void> send_reliable(qz_net::quic::Connection conn, FrameToSend frame);
// The same on a stream already opened for it.
boost::asio::awaitable<void> write_reliable(qz_net::quic::SendStream& stream, FrameToSend frame);

}  // namespace qz_stream::viewer_send
