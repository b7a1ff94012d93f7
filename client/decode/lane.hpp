// The decode lane: joins the session on the network thread to one decoder thread
// ("qz-linux-decoder").
//
// The session admits every reassembled access unit; the lane keeps at most 4 pending jobs and
// 256 MiB, hands one job at a time to the decoder thread through a capacity-1 queue, and takes
// the completion back when the session retires it. It decides which access units to drop when
// the queue is full or the decoder must restart from a keyframe, and tells the session when to
// ask the host for one. A slow decoder therefore makes the lane flush and restart from a
// keyframe instead of falling further behind.
//
// The lane never blocks (it reserves queue slots without waiting) except when it is destroyed:
// then it sets the stop flag, drops what is pending, closes both queues and joins the thread.
// Decoder failures never end the lane; they come back as Failed outcomes.
//
// Lane<B> and State<B> take the decoder backend as a parameter (DecodeBackend is the real
// selection), so tests can drive the lane with decoders they control.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/core.h>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/thread.hpp"
#include "codec/decoded_frame.hpp"
#include "proto/assembler.hpp"
#include "proto/frame_payload.hpp"
#include "client/decode/decoder.hpp"

namespace qz_client::linux::linux_decode {

enum class Phase : std::uint8_t { Pending = 0, Ready = 1 };

// The capture-epoch state the session attaches to each access unit.
struct Identity {
  std::uint64_t generation = 0;
  std::uint64_t epoch = 0;
  std::uint64_t floor = 0;
  std::optional<Phase> phase;

  bool settled() const { return floor != 0 || phase == Phase::Pending; }
  friend bool operator==(const Identity&, const Identity&) = default;
};

struct Job {
  qz_proto::assembler::Frame frame;
  std::uint64_t frame_id = 0;
  std::uint64_t generation = 0;
  Identity identity;
  std::uint64_t size = 0;
  bool resync_keyframe = false;
  bool fresh_config_keyframe = false;
};

namespace outcome {
struct Picture {
  qz_codec_core::DecodedFrame frame;
};
struct NoPicture {};
struct Failed {
  std::string error;
};
struct Skipped {};
struct NotRun {};
}  // namespace outcome
using Outcome = std::variant<outcome::Picture, outcome::NoPicture, outcome::Failed, outcome::Skipped, outcome::NotRun>;

struct Echo {
  std::uint64_t frame_id = 0;
  std::uint64_t generation = 0;
  Identity identity;
};

struct Completion {
  std::vector<std::string> notes;
  Outcome outcome = outcome::NotRun{};
  std::chrono::nanoseconds decode_time{0};
  // When processing began, or when decoding ended if the decoder ran.
  std::chrono::steady_clock::time_point at{};
  Echo echo;
  bool config_known = false;
  std::uint8_t codec = 0;
  std::uint8_t chroma = 0;
  bool decodable = false;
  std::uint8_t hardware = 2;  // 2: unknown (no picture)

  bool produced() const {
    return std::holds_alternative<outcome::Picture>(outcome) || std::holds_alternative<outcome::NoPicture>(outcome);
  }
};

// A lane failure that ends decoding for the session.
class Terminal : public qz_base::ErrorType<Terminal> {
 public:
  enum class Kind : std::uint8_t { Spawn, RequestClosed, CompletionClosed, RequestBusy, WrongCompletion };
  static Terminal spawn(const std::string& os_error) {
    return Terminal(Kind::Spawn, fmt::format("Linux decoder thread failed to start: {}", os_error));
  }
  static Terminal request_closed() { return Terminal(Kind::RequestClosed, "Linux decoder request channel closed"); }
  static Terminal completion_closed() {
    return Terminal(Kind::CompletionClosed, "Linux decoder completion channel closed");
  }
  static Terminal request_busy() { return Terminal(Kind::RequestBusy, "Linux decoder request slot unexpectedly busy"); }
  static Terminal wrong_completion() {
    return Terminal(Kind::WrongCompletion, "Linux decoder returned an unexpected frame");
  }
  Kind kind() const { return kind_; }

 private:
  Terminal(Kind kind, std::string text) : ErrorType(std::move(text)), kind_(kind) {}
  Kind kind_;
};

// Admission answers: the session dispatches after Queued and QueuedAfterFlush, and asks the
// host for a keyframe after the other three.
enum class Verdict : std::uint8_t { Queued = 0, QueuedAfterFlush = 1, Refused = 2, DroppedWithFlush = 3 };

struct Retired {
  Completion completion;
  bool current = false;
  bool resync = false;
  bool presentable = false;
};

struct Counters {
  std::uint64_t max_pending = 0;
  std::uint64_t max_queued_bytes = 0;
  std::uint64_t overflows = 0;
  std::uint64_t oversize = 0;
  std::uint64_t dropped = 0;
};

inline constexpr std::size_t kMaxPending = 4;
inline constexpr std::uint64_t kMaxQueuedBytes = 268435456;

// The decoder thread's state: the open decoder and what it knows of the stream.
template <class B>
class State {
 public:
  State(std::string options, bool h264_only, B backend)
      : options_(std::move(options)), h264_only_(h264_only), backend_(std::move(backend)) {}

  bool reference_lost() const {
    if constexpr (requires(const B& b, const typename B::Decoder& d) { b.reference_lost(d); }) {
      return decoder_ && backend_.reference_lost(*decoder_);
    } else {
      return false;
    }
  }

  Completion process(Job& job) {
    Completion c;
    if (!identity_ || *identity_ != job.identity) {
      decoder_.reset();
      current_.reset();
      last_decoded_.reset();
      identity_ = job.identity;
    }
    c.at = std::chrono::steady_clock::now();
    c.echo = {job.frame_id, job.generation, job.identity};
    auto payload = qz_proto::frame_payload::parse(job.frame.data);
    if (!payload) return c;  // not run
    if (payload->config) {
      if (h264_only_ && payload->config->codec == 1) {
        c.notes.push_back("host sent HEVC although this viewer requested H.264 only");
        return c;
      }
      std::optional<qz_codec_core::CodecConfig> config;
      try {
        config = build_config(*payload->config);
      } catch (const qz_base::Error& e) {
        c.notes.push_back(e.what());
      }
      if (config) {
        c.config_known = true;
        c.codec = qz_codec_core::code(config->codec);
        c.chroma = qz_codec_core::code(config->chroma);
        if (!decoder_ || !current_ || *current_ != *config) last_decoded_.reset();
        try {
          reconfigure_decoder(current_, decoder_, *config, options_, backend_);
        } catch (const qz_base::Error& e) {
          c.notes.push_back(fmt::format("decoder init failed: {}", e.what()));
          c.outcome = outcome::Failed{e.what()};
          return c;
        }
      }
    }
    c.decodable = payload->keyframe || job.frame.keyframe || (last_decoded_ && *last_decoded_ + 1 == job.frame_id);
    if (!c.decodable) {
      c.outcome = outcome::Skipped{};
      return c;
    }
    if (!decoder_) return c;  // not run
    const auto start = std::chrono::steady_clock::now();
    std::optional<qz_codec_core::DecodedFrame> picture;
    try {
      picture = backend_.decode(*decoder_, payload->access_unit);
    } catch (const qz_base::Error& e) {
      c.at = std::chrono::steady_clock::now();
      c.decode_time = c.at - start;
      c.outcome = outcome::Failed{e.what()};
      return c;
    }
    c.at = std::chrono::steady_clock::now();
    c.decode_time = c.at - start;
    if (!picture && reference_lost()) {
      // Not decodable after all: an earlier frame never reached the decoder. Skipped like a gap,
      // so the session asks for recovery and the frames after it wait for a key frame.
      c.decodable = false;
      c.outcome = outcome::Skipped{};
      return c;
    }
    last_decoded_ = job.frame_id;
    if (!picture) {
      c.outcome = outcome::NoPicture{};
      return c;
    }
    c.config_known = current_.has_value();
    if (current_) {
      c.codec = qz_codec_core::code(current_->codec);
      c.chroma = qz_codec_core::code(current_->chroma);
    }
    c.hardware = backend_.hardware(*decoder_);
    c.outcome = outcome::Picture{std::move(*picture)};
    return c;
  }

 private:
  std::optional<std::uint64_t> last_decoded_;
  std::string options_;
  std::optional<qz_codec_core::CodecConfig> current_;
  std::optional<typename B::Decoder> decoder_;
  std::optional<Identity> identity_;
  bool h264_only_;
  B backend_;
};

template <class B = DecodeBackend>
class Lane {
 public:
  // Starts the decoder thread. Throws Terminal (Spawn) when it cannot start.
  static std::unique_ptr<Lane> start(std::string options, bool h264_only, B backend = B{}) {
    auto lane = std::unique_ptr<Lane>(new Lane());
    auto [job_tx, job_rx] = qz_base::bounded_channel<Job>(1);
    auto [done_tx, done_rx] = qz_base::bounded_channel<Completion>(1);
    lane->jobs_ = std::move(job_tx);
    lane->completions_ = std::move(done_rx);
    auto stop = lane->stop_;
    auto body = [stop, rx = std::move(job_rx), tx = std::move(done_tx),
                 state = State<B>(std::move(options), h264_only, std::move(backend))]() mutable {
      for (;;) {
        std::optional<Job> job = rx.recv_blocking();
        if (!job || stop->load()) return;
        Completion c = state.process(*job);
        job.reset();
        if (stop->load()) return;
        if (!tx.try_send(std::move(c)).sent()) return;
      }
    };
    try {
      lane->thread_ = qz_base::Thread("qz-linux-decoder", std::move(body));
    } catch (const std::system_error& e) {
      throw Terminal::spawn(qz_base::IoError(e.code()).message());
    }
    return lane;
  }

  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;
  ~Lane() {
    stop_->store(true);
    pending_.clear();
    jobs_.close();
    completions_.close();
    // Whatever the decoder thread sends from now on fails; a completion it sent is dropped with
    // the receiver. An abnormal end of the thread is ignored.
    try {
      if (thread_.joinable()) thread_.join();
    } catch (...) {
    }
  }

  Verdict admit(qz_proto::assembler::Frame frame, const Identity& identity) {
    const auto& d = frame.data;
    const bool readable = d.size() >= 3 && std::size_t{static_cast<std::uint16_t>(d[1] | (d[2] << 8))} <= d.size() - 3;
    const bool flag = readable && (d[0] & 1) != 0;
    const bool keyframe = flag || frame.keyframe;
    const bool config_key = flag && readable && (d[1] | (d[2] << 8)) != 0;
    const std::uint64_t size = d.size();
    if (readable && size > kMaxQueuedBytes) {
      ++counters_.overflows;
      ++counters_.oversize;
      flush();
      return Verdict::DroppedWithFlush;
    }
    const bool ready_phase = identity.phase == Phase::Ready;
    if (fresh_ && ready_phase && !config_key && !has_marked(&Job::fresh_config_keyframe, &InFlight::fresh_config_keyframe)) {
      return Verdict::Refused;
    }
    if (waiting_for_keyframe_ && !keyframe && !has_marked(&Job::resync_keyframe, &InFlight::resync_keyframe)) {
      return Verdict::Refused;
    }
    if (queued_bytes_ + size > kMaxQueuedBytes || pending_.size() >= kMaxPending) {
      ++counters_.overflows;
      flush();
      const bool passes_fresh = !fresh_ || !ready_phase || config_key;
      if (keyframe && passes_fresh && queued_bytes_ + size <= kMaxQueuedBytes) {
        queue(std::move(frame), identity, size, true, config_key && fresh_ && ready_phase);
        return Verdict::QueuedAfterFlush;
      }
      return Verdict::DroppedWithFlush;
    }
    queue(std::move(frame), identity, size, waiting_for_keyframe_ && keyframe, config_key && fresh_ && ready_phase);
    return Verdict::Queued;
  }

  // Hands the oldest pending job to the decoder thread when nothing is in flight.
  void dispatch() {
    if (in_flight_ || pending_.empty()) return;
    Job job = std::move(pending_.front());
    pending_.pop_front();
    InFlight f{job.frame_id, job.generation, job.identity, job.size, job.resync_keyframe, job.fresh_config_keyframe};
    auto r = jobs_.try_send(std::move(job));
    if (r.status == qz_base::SendStatus::Sent) {
      in_flight_ = f;
      return;
    }
    ++counters_.dropped;
    queued_bytes_ -= f.size;
    if (r.status == qz_base::SendStatus::Closed) throw Terminal::request_closed();
    throw Terminal::request_busy();
  }

  // The decoder thread's results; the session polls it (await recv(), or try_recv()). A closed
  // queue (recv gives nullopt) is Terminal::completion_closed().
  qz_base::Receiver<Completion>& completions() { return completions_; }

  // Takes back the completion of the job in flight. Throws Terminal (WrongCompletion) when it
  // is not that job's.
  Retired retire(Completion completion, const Identity& current) {
    std::optional<InFlight> f = std::exchange(in_flight_, std::nullopt);
    if (!f || completion.echo.frame_id != f->frame_id || completion.echo.generation != f->generation ||
        completion.echo.identity != f->identity) {
      throw Terminal::wrong_completion();
    }
    queued_bytes_ -= f->size;
    Retired out;
    out.current = f->identity == current && f->identity.phase.has_value() && f->identity.settled();
    if (out.current && f->generation == generation_) {
      const bool ok = completion.produced();
      if (f->fresh_config_keyframe) {
        if (!ok) {
          flush();
          out.resync = true;
        } else {
          fresh_ = false;
          if (f->resync_keyframe) waiting_for_keyframe_ = false;
        }
      } else if (f->resync_keyframe) {
        if (ok) {
          waiting_for_keyframe_ = false;
        } else {
          flush();
          out.resync = true;
        }
      }
    }
    out.presentable = out.current && completion.decodable && (!waiting_for_keyframe_ || f->generation == generation_);
    out.completion = std::move(completion);
    return out;
  }

  void clear_pending() {
    for (const Job& j : pending_) queued_bytes_ -= j.size;
    counters_.dropped += pending_.size();
    pending_.clear();
  }

  // What the session does when the capture-epoch identity changes.
  void epoch_changed() {
    clear_pending();
    ++generation_;
    waiting_for_keyframe_ = false;
    fresh_ = true;
  }

  std::size_t pending() const { return pending_.size(); }
  bool in_flight() const { return in_flight_.has_value(); }
  std::uint64_t queued_bytes() const { return queued_bytes_; }
  std::uint64_t generation() const { return generation_; }
  bool waiting_for_keyframe() const { return waiting_for_keyframe_; }
  // Waits for a key frame as after a flush, with nothing queued to drop: frames came before the
  // session could take them, so what follows them is no use without a new key frame.
  void want_keyframe() { waiting_for_keyframe_ = true; }
  bool fresh() const { return fresh_; }
  const Counters& counters() const { return counters_; }

 private:
  struct InFlight {
    std::uint64_t frame_id;
    std::uint64_t generation;
    Identity identity;
    std::uint64_t size;
    bool resync_keyframe;
    bool fresh_config_keyframe;
  };

  Lane() = default;

  // Whether a job of the current generation with the flag is in flight or pending.
  bool has_marked(bool Job::*job_flag, bool InFlight::*flight_flag) const {
    if (in_flight_ && in_flight_->generation == generation_ && (*in_flight_).*flight_flag) return true;
    for (const Job& j : pending_) {
      if (j.generation == generation_ && j.*job_flag) return true;
    }
    return false;
  }

  void flush() {
    clear_pending();
    ++generation_;
    waiting_for_keyframe_ = true;
  }

  void queue(qz_proto::assembler::Frame frame, const Identity& identity, std::uint64_t size, bool resync,
             bool fresh_config) {
    Job j;
    j.frame_id = frame.id;
    j.frame = std::move(frame);
    j.generation = generation_;
    j.identity = identity;
    j.size = size;
    j.resync_keyframe = resync;
    j.fresh_config_keyframe = fresh_config;
    pending_.push_back(std::move(j));
    queued_bytes_ += size;
    counters_.max_pending = std::max<std::uint64_t>(counters_.max_pending, pending_.size());
    counters_.max_queued_bytes = std::max(counters_.max_queued_bytes, queued_bytes_);
  }

  std::deque<Job> pending_;
  std::optional<InFlight> in_flight_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  qz_base::Sender<Job> jobs_;
  qz_base::Receiver<Completion> completions_;
  qz_base::Thread thread_;
  std::uint64_t queued_bytes_ = 0;
  std::uint64_t generation_ = 0;
  Counters counters_;
  bool waiting_for_keyframe_ = false;
  bool fresh_ = true;
};

extern template class Lane<DecodeBackend>;

}  // namespace qz_client::linux::linux_decode
