// The host's encode loop: each turn takes the newest captured (or synthetic) picture, decides
// between a key frame, a repair and an ordinary frame, scales it to the encode size, encodes it
// and offers the access unit to every viewer's sender without ever blocking; then it waits for
// the next frame slot. Around that core it keeps the encoder fit for the session: it follows the
// viewers' formats, replaces a failing encoder within a budget, moves along the scaling ladder,
// and sends a lossless still frame when the desktop rests.
//
// The loop is driven one turn at a time (turn()), so a test runs it on a manual clock with
// in-memory viewers; run() adds the cadence wait between turns.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "codec/core.hpp"
#include "proto/frame_payload.hpp"
#include "proto/rfi.hpp"
#include "host/capture/start.hpp"
#include "host/capture/synthetic.hpp"
#include "host/encode/codec.hpp"
#include "host/encode/managed_format.hpp"
#include "host/encode/recovery.hpp"
#include "proto/scale.hpp"
#include "stream/host_actions.hpp"
#include "host/send/pipeline.hpp"

namespace qz_host::linux {

// A viewer's connection as the loop needs it: whether it closed, and closing it with a reason.
class ViewerConnection {
 public:
  virtual ~ViewerConnection() = default;
  virtual std::optional<std::string> close_reason() = 0;
  virtual void close(std::uint32_t code, std::string reason) = 0;
};

// What a viewer tells the loop, and what the loop tells the viewer; under `mutex`.
struct Feedback {
  std::mutex mutex;
  std::vector<std::uint64_t> acks;    // frames the viewer decoded
  std::vector<std::uint64_t> losses;  // frames the viewer lost
  bool keyframe_request = false;
  std::optional<std::uint8_t> display_choice;
  codec::FormatList formats;
  std::uint32_t capabilities = 0;  // bits 0 and 1: lossless still frames
  std::optional<std::uint64_t> highest_decoded;
  std::uint32_t viewers = 0;
  std::optional<codec::SessionFormat> stream_format;

  // Filled by the control reader of the session; read by the sender, the statistics writer and
  // the viewer listings. The two lists come from the viewer, so they keep only their newest
  // kMaxReports entries.
  static constexpr std::size_t kMaxReports = 1024;
  struct FrameReportEntry {
    std::uint64_t frame = 0;
    std::uint8_t received = 0;
    std::uint8_t total = 0;
  };
  struct TimingEntry {
    std::uint64_t frame = 0;
    std::uint32_t receive_span_us = 0;
    std::uint32_t received_bytes = 0;
  };
  std::vector<FrameReportEntry> frame_reports;
  std::vector<TimingEntry> timings;
  std::uint32_t loss_events = 0;  // saturating
  std::optional<std::pair<std::uint16_t, std::uint16_t>> viewport;
  std::optional<std::string> display_name;
  bool opening_switch = false;
};

struct Viewer {
  std::shared_ptr<ViewerConnection> connection;
  qz_stream::viewer_send::FrameSender frames;
  qz_stream::viewer_send::InFlight in_flight;
  qz_stream::viewer_send::Cells cells;
  std::shared_ptr<Feedback> feedback = std::make_shared<Feedback>();
  bool audio = false;  // the viewer is sent the desktop's sound
  // What the viewer may do, as the launcher's list shows it.
  qz_stream::host_actions::ViewerAccess access;
};

struct ViewerList {
  std::mutex mutex;
  std::vector<std::shared_ptr<Viewer>> viewers;
};

struct EncoderLifecycle {
  std::mutex mutex;
  bool running = true;
};

// Process-wide values the loop reads without locks.
struct HostSignals {
  std::atomic<bool> shutting_down{false};
  std::atomic<std::int64_t> last_input_ms{0};  // on the loop clock, milliseconds since its epoch
};

}  // namespace qz_host::linux

namespace qz_host::linux::codec {

// A captured picture as a rebuild probes it: its size and tightly packed BGRA bytes.
struct CapturedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ByteView bgra;
};

// The encoder for another format or size of a running session: selection over the formats of
// every viewer in `viewers` (each read under its feedback lock), the format fixed (codec
// explicit), one size, no exclusions. Throws "captured frame geometry changed before encoder
// rebuild" before building anything when the picture is not of the capture size, else what
// selection throws.
ProbedEncoder probe_rebuild_encoder(EncoderKind kind, SessionFormat format, qz_proto::scale::Size target,
                                    qz_proto::scale::Size capture, std::uint32_t fps, std::uint32_t bitrate,
                                    const CapturedImage& frame, const std::vector<std::shared_ptr<Viewer>>& viewers,
                                    const SelectEnv& env);

// Every format an encoder of this host can produce (H.264 4:2:0; HEVC 4:2:0, 4:2:0 10-bit, 4:4:4
// and 4:4:4 10-bit).
const std::vector<SessionFormat>& encodable_formats();
// The formats some encoder of `kind` on this inventory can produce, in the order above.
std::vector<SessionFormat> producible_formats(EncoderKind kind, const EncoderInventory& inventory);

}  // namespace qz_host::linux::codec

namespace qz_host::linux::encoder {

struct Options {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 60;   // at least 1
  std::uint32_t mbps = 12;  // initial bitrate, megabits per second
  codec::EncoderKind encoder_kind = codec::EncoderKind::Auto;
  std::optional<codec::Codec> codec_option;  // the codec the host was told to use
  codec::Chroma chroma = codec::Chroma::Yuv420_8;
  bool idr_only = false;
  std::optional<std::uint32_t> encode_height;
  bool adaptive = false;
};

struct Env {
  qz_base::Clock* clock = nullptr;  // the machine's clock when null
  HostSignals* signals = nullptr;   // none: never shutting down, input always idle
  codec::EncoderFactory* factory = nullptr;  // the default factory when null
  std::optional<codec::EncoderInventory> inventory;  // discovered when absent
  LogSink log;                                       // default_log() when empty
  // The session's display-switching state; none: the viewers' display choices are ignored.
  capture::DisplaySwitching* switching = nullptr;
  // The session service's hand-off check (none in every other role): once it answers true the
  // desktop is about to change hands, and the viewers are closed as for a capture that ended.
  std::function<bool()> handoff_requested;
  // A Team session's video format (none in every other session): the session server decides the
  // format and the loop carries out its requests.
  std::shared_ptr<managed_format::ManagedFormat> managed_format;
  // Raised once the capture has ended for good (none: nobody asks): the session's input thread
  // stops on it and a viewer arriving afterwards is told the desktop is being recovered.
  std::shared_ptr<std::atomic<bool>> capture_failed;
  // Closes the session's viewers that are sent no pictures, and so are not in the loop's list
  // (tools-only ones), with the code and reason the list's viewers were given when the desktop
  // went away: a session that shows nothing ends, rather than living on for one of them.
  std::function<void(std::uint32_t code, const std::string& reason)> close_others;
  // Whether the session still has an open viewer outside the loop's list (none: it has none),
  // asked under the lifecycle's lock once the list is empty. While it has, the loop does not end:
  // ending would leave those viewers to be closed by whoever comes next.
  std::function<bool()> others_open;
};

// Bits per second of a megabit figure, in 64 bits and clamped to what an encoder takes.
std::uint32_t bitrate_bps(std::uint64_t mbps);

// The still-frame path as the statistics report it.
struct StillReport {
  std::uint8_t state = 0;      // 0 mode off; 1 on, none out; 2 a still frame out; 3 displayed by every viewer
  bool shown = false;          // a still frame is out and the input is idle: the viewers see it
  std::uint32_t age_ms = 0;    // since it was sent, else since the picture rests; 0 when off
  std::uint32_t bytes = 0;     // the last still frame's payload
};

struct Stats {
  std::uint64_t frames = 0;      // frames handed to viewers, still frames included
  std::uint64_t static_turns = 0;
  std::uint64_t forced = 0;      // single captures asked for after a capture wait timed out
  std::uint64_t ltr_repairs = 0;  // frames encoded against a long-term reference
  std::uint64_t refused = 0;     // offers a full or closed queue refused
  std::uint64_t held_back = 0;   // turns that waited for a viewer's sender instead of encoding
  std::uint64_t key_frames = 0;  // key frames handed to viewers, still frames included
  std::uint64_t bytes = 0;
  std::uint64_t fallbacks = 0;
  std::uint64_t still_frames = 0;
  std::uint64_t resizes = 0;
  // Time from the end of each turn's frame acquisition to the end of its encoding (still
  // frames, repair decisions, scaling and fallbacks included).
  std::uint64_t encode_ns = 0;
  // Ages of the frames taken from a live capture when the loop received them.
  std::uint64_t age_ns = 0;
  std::uint64_t age_count = 0;
};

class EncodeLoop {
 public:
  EncodeLoop(Options options, std::shared_ptr<ViewerList> viewers, capture::Source& source,
             std::shared_ptr<EncoderLifecycle> lifecycle, Env env);
  ~EncodeLoop();

  // The encode sizes the first selection tries for these options, largest first: the ladder's
  // sizes of the capture, or the one size the options fix. Both sides of the capture non-zero.
  static std::vector<qz_proto::scale::Size> first_sizes(const Options& options);

  // Selects the first encoder. False: the loop gave up serving (viewers were closed) and has
  // ended with success. Throws qz_base::Error when the session cannot go on.
  bool start();
  // One turn. False: the loop ended with success. Throws when the session cannot go on.
  bool turn();
  // start() then turn() until the end, waiting for each frame slot on the clock.
  void run();

  qz_base::Instant deadline() const { return deadline_; }
  std::uint64_t frame_counter() const { return counter_; }
  std::uint64_t stream_start() const { return stream_start_; }
  const codec::CandidateKey& encoder_key() const { return key_; }
  qz_proto::scale::Size encoded_size() const { return {enc_w_, enc_h_}; }
  const qz_proto::scale::ScaleController& scale() const { return scale_; }
  const qz_proto::rfi::HostFrameTracker& tracker() const { return tracker_; }
  bool still_active() const { return still_active_; }
  const Stats& stats() const { return stats_; }
  // The session's video format: what the encoder produces now, whichever viewers came and went.
  codec::SessionFormat stream_format() const { return {codec_, chroma_}; }
  // The session bitrate of the last turn that set the encoder's (bits per second; 0 before it).
  double last_session_bitrate() const { return last_bitrate_; }
  // The display shown (none: every display), as a display switch left it.
  std::optional<std::size_t> current_display() const { return env_.switching ? env_.switching->current : std::nullopt; }
  // The viewers' bandwidth back-offs, summed as of the last frame sent (each viewer's count only
  // grows).
  std::uint64_t backoffs() const { return backoff_sum_; }
  bool capture_ended() const { return capture_ended_; }
  StillReport still_report() const;
  // The input-to-encode latencies (ms) noted since the last call: a frame newly captured and
  // encoded within 500 ms of the last input.
  std::vector<std::uint64_t> take_input_samples() { return std::exchange(input_samples_, {}); }

 private:
  struct Snapshot;
  struct LastFrame {
    qz_base::Instant at{};
    std::shared_ptr<const std::vector<std::uint8_t>> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };

  qz_base::Instant now() const;
  void log(LogStream s, std::string_view line);
  // The open viewers of the list, the closed ones dropped. False: nobody is left, and the lifecycle
  // was marked not running under its lock.
  bool copy_viewers(std::vector<std::shared_ptr<Viewer>>& out);
  // A turn with nobody sent pictures while other viewers stay: nothing is captured, encoded or
  // sent, and the next media viewer starts from a key frame.
  bool idle_turn();
  // The first turn with a viewer to send pictures to after idle ones.
  void end_idle();
  Snapshot snapshot_locked();
  Snapshot snapshot();
  // Under the viewer-list lock: a second snapshot that differs from `before` ends the loop with
  // `changed` ("viewer capabilities changed during ...").
  void require_same_viewers_locked(const Snapshot& before, const char* changed);
  std::vector<codec::FormatList> format_lists(const Snapshot& s) const;
  void close_all(std::uint32_t code, const std::string& reason);
  bool idle_for(std::int64_t ms) const;
  std::optional<LastFrame> acquire_first_frame();
  std::optional<LastFrame> acquire_frame(bool& timed_out);
  // The newest picture a live capture holds without waiting: what its queue kept (taken, so that
  // no older picture follows) or the one it published last, whichever was read later. None for
  // the synthetic source or a capture with no picture yet.
  std::optional<LastFrame> newest_captured();
  // The picture kept for encoding again is brought up to the capture's newest, so that a key
  // frame or a viewer joining is never given a desktop older than the one on the screen.
  void catch_up_last_frame();
  codec::SelectEnv select_env();
  // The first selection, at most three times while the viewers change under it. False: it gave
  // up (the viewers were closed).
  bool first_selection(const LastFrame& first, std::optional<codec::ProbedEncoder>& probed);
  codec::ProbedEncoder rebuild(codec::SessionFormat format, qz_proto::scale::Size target, std::uint32_t bitrate,
                               const std::vector<std::shared_ptr<Viewer>>& viewers);
  // With the viewer-list lock held. `managed_active`: a Team session's active format follows.
  void install(codec::ProbedEncoder probed, bool set_size, bool set_ceiling, const char* ceiling_error,
               bool managed_active = false);
  void reset_stream();
  void reset_recovery();
  bool format_step(const std::vector<std::shared_ptr<Viewer>>& viewers);
  // A Team session's format step: the session server's pending request, carried out.
  void managed_format_step(const std::vector<std::shared_ptr<Viewer>>& viewers);
  // False: the format switch failed and the current stream stays; throws when the viewers
  // changed under it.
  enum class Switch { Switched, Kept, TryNext };
  Switch format_switch(codec::SessionFormat wanted, const std::vector<std::shared_ptr<Viewer>>& viewers,
                       const std::optional<managed_format::Request>& request);
  // A Team session whose viewers' connections differ from the last turn's starts its recovery
  // anew.
  void follow_managed_membership(const std::vector<std::shared_ptr<Viewer>>& viewers);
  std::optional<std::uint8_t> feedback_step(const std::vector<std::shared_ptr<Viewer>>& viewers);
  void repair_unsent(const std::vector<std::shared_ptr<Viewer>>& viewers);
  bool still_frame_status(const std::vector<std::shared_ptr<Viewer>>& viewers);
  std::vector<codec::EncodedFrame> encode(const LastFrame& frame, bool key_now,
                                          const std::vector<std::shared_ptr<Viewer>>& viewers);
  std::vector<codec::EncodedFrame> fallback(const qz_base::Error& error, const LastFrame& frame);
  void send(const codec::EncodedFrame& frame, bool ltr_repair, const std::vector<std::shared_ptr<Viewer>>& viewers,
            double session_bitrate);
  bool send_still(const std::vector<std::shared_ptr<Viewer>>& viewers);
  // The viewer has decoded a copy of the still picture out now (under its feedback lock).
  bool shows_still(Viewer& viewer) const;
  void leave_still(bool keep_bytes = false);
  void adaptive_resize(qz_proto::scale::Size target, double session_bitrate,
                       const std::vector<std::shared_ptr<Viewer>>& viewers);
  void budget_on_output();
  bool close_terminal_capture();
  // Carries out a viewer's display choice: the capture of that display becomes the source and
  // the encoder is chosen anew for its size. Throws when the session cannot go on.
  void display_switch(std::uint8_t choice);
  // True while a viewer's sender still has a frame waiting behind the one it sends: the turn
  // then encodes nothing and looks again shortly, so that a frame is made when it can leave.
  bool give_way(const std::vector<std::shared_ptr<Viewer>>& viewers);
  double session_bitrate(const std::vector<std::shared_ptr<Viewer>>& viewers) const;

  Options opt_;
  std::shared_ptr<ViewerList> viewers_;
  capture::Source& source_;
  std::shared_ptr<EncoderLifecycle> lifecycle_;
  Env env_;
  codec::DefaultEncoderFactory default_factory_;
  codec::EncoderInventory inventory_;
  qz_base::Instant start_time_{};

  bool explicit_codec_ = false;
  codec::Codec session_codec_ = codec::Codec::H264;
  bool use_ladder_ = false;
  std::chrono::nanoseconds interval_{};

  qz_proto::scale::ScaleController scale_;
  codec::HostEncoder encoder_;
  codec::CandidateKey key_;
  codec::Codec codec_ = codec::Codec::H264;
  codec::Chroma chroma_ = codec::Chroma::Yuv420_8;
  std::uint32_t enc_w_ = 0;
  std::uint32_t enc_h_ = 0;
  std::vector<codec::EncodedFrame> waiting_;

  std::uint64_t counter_ = 0;
  std::uint64_t stream_start_ = 1;
  qz_proto::rfi::HostFrameTracker tracker_{16};
  qz_proto::rfi::LtrSlots slots_{4};
  qz_stream::RecoveryIdrLimiter limiter_;
  qz_base::Instant next_mark_{};
  bool viewer_key_request_ = false;
  bool force_key_ = false;
  bool pending_key_ = false;
  bool idle_ = false;       // the last turn had nobody to send pictures to
  bool key_owed_ = false;   // every frame is a key frame until one has been sent
  std::optional<qz_proto::frame_payload::ConfigBytes> cached_config_;
  std::optional<LastFrame> last_frame_;
  // Since when the loop has been waiting for a sender, and the viewers it waited for longer
  // than it may (they get frames again when their backlog clears, dropped when it does not).
  std::optional<qz_base::Instant> giving_way_since_;
  std::vector<const void*> overrun_;
  // Viewers whose queue refused the last frame offered to them: the first refusal starts a
  // repair, the ones after it (the queue still full) do not start another.
  std::vector<const void*> refusing_;
  std::vector<codec::SessionFormat> failed_formats_;
  std::vector<codec::CandidateKey> excluded_;
  std::vector<std::uint8_t> scale_buffer_;

  // Recovery budget.
  std::optional<qz_base::Instant> budget_start_;
  std::uint32_t budget_attempts_ = 0;
  std::optional<qz_base::Instant> stable_since_;

  // Still frames.
  std::optional<bool> enabled_reported_;
  std::optional<qz_base::Instant> still_since_;
  bool still_active_ = false;
  std::optional<qz_base::Instant> still_sent_at_;
  std::uint64_t still_frame_ = 0;
  // The first copy of the picture out now: a viewer that decoded it or a later copy shows it.
  std::uint64_t still_first_ = 0;
  bool still_displayed_ = false;
  std::uint32_t still_bytes_ = 0;

  // Scale hold: the viewers' back-offs.
  std::uint64_t backoff_sum_ = 0;
  qz_base::Instant backoff_changed_{};
  std::optional<qz_proto::scale::Size> resize_target_;

  std::optional<qz_base::Instant> last_capture_request_;
  qz_base::Instant deadline_{};
  Stats stats_;
  bool capture_ended_ = false;
  double last_bitrate_ = 0;
  bool ltr_repair_ = false;
  const bool trace_recovery_ = qz_base::log::trace_on("QZ_TRACE_RECOVERY");
  bool fallback_clears_force_ = false;
  std::uint64_t resizes_seen_ = 0;
  std::vector<std::uint64_t> input_samples_;
  std::vector<const void*> managed_identities_;  // a Team session's viewers at the last turn
  std::uint64_t retained_request_ = 0;  // the Team request last found to name a failed format
};

}  // namespace qz_host::linux::encoder
