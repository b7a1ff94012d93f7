// Which encoder a host session uses: ordered candidates, each built and probed in turn, the first
// whose first output validates wins.
//
// The Selector is a passive state machine: it builds nothing, owns no encoder and never sleeps.
// The caller offers an unordered candidate list (one per device, backend, size and format it
// could build); the selector admits and orders them and then says, one step at a time, what to do
// (build, submit input, wait, done), and the caller reports what happened. Failures are recorded
// with a scope, so one failure can rule out a single candidate, every candidate of the same
// backend on the same device, or everything on the device. A total deadline, a per-attempt
// timeout, bounded retries of transient failures and a bounded number of input requests keep
// selection finite. Time is the caller's monotonic millisecond count (0 at construction).
//
// probe_candidates() is the loop around it: it drives a Selector against a ProbeTarget (the
// backends that can build encoders: OpenH264 now, hardware encoders as they come) on a Clock, so
// tests run the whole schedule on a ManualClock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "codec/core.hpp"

namespace qz_base {
class Clock;
}

namespace qz_codec_core::selection {

struct CandidateKey {
  std::string device;        // "cuda:{}:{}", a DRM render node path, or "cpu"
  std::string device_scope;  // the host sets "session"
  std::string backend;       // "nvenc", "vaapi", "openh264"
  std::string input_kind;    // the host sets "authorized-bgra"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t input_width = 0;
  std::uint32_t input_height = 0;
  std::uint64_t device_qualifier = 0;
  std::uint64_t encoder_qualifier = 0;
  std::uint32_t frame_rate = 0;
  Codec codec = Codec::H264;
  Chroma chroma = Chroma::Yuv420_8;
  friend bool operator==(const CandidateKey&, const CandidateKey&) = default;
};

struct Candidate {
  CandidateKey key;
  std::uint32_t preference = 0;  // lower is tried earlier
  std::uint8_t eligibility = 1;  // 2 removes the candidate at admission
  std::uint8_t tier = 0;         // lower is tried earlier (0 discrete, 1 integrated, 2 unknown, 3 CPU)
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

struct Restrictions {
  // A candidate's (codec, chroma) must appear in every inner list; no lists restrict nothing.
  std::vector<std::vector<SessionFormat>> allowed_formats;
  std::optional<std::string> device;
  std::optional<std::string> backend;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  std::optional<Codec> codec;
  std::optional<Chroma> chroma;
};

struct SelectionLimits {
  std::uint64_t total_deadline_ms = 20000;
  std::uint64_t attempt_timeout_ms = 3000;  // from the moment the candidate was picked
  std::uint64_t retry_delay_ms = 50;
  std::uint64_t max_input_bytes = 268435456;  // BGRA bytes of the encoded and the input size
  std::uint32_t max_retries = 2;              // transient failures retried per candidate
  std::uint32_t max_input_requests = 3;       // NeedInput reports per attempt
};

enum class FailureReason : std::uint8_t {
  BackendUnavailable,
  DeviceUnavailable,
  Transient,
  ConstructorFailed,
  EncodeFailed,
  InvalidFirstOutput,
  NoOutput,
  AttemptTimeout,
};
enum class FailureScope : std::uint8_t { Exact, Backend, Device };

std::string_view to_string(FailureReason reason);
FailureScope scope_of(FailureReason reason);

struct FailureRecord {
  CandidateKey key;
  FailureScope scope = FailureScope::Exact;
  FailureReason reason = FailureReason::ConstructorFailed;
};

namespace event {
struct Built {};
struct BuildFailed {
  FailureReason reason;
};
struct NeedInput {};
struct Pending {};
struct Output {
  EncodedFrame frame;
};
struct Failed {
  FailureReason reason;
};
}  // namespace event
using Event = std::variant<event::Built, event::BuildFailed, event::NeedInput, event::Pending, event::Output, event::Failed>;

struct Selected {
  Candidate candidate;
  EncodedFrame first_output;
};

enum class TerminalFailure : std::uint8_t { NoCompatibleCandidate, Exhausted, Deadline, Cancelled };
// "NoCompatibleCandidate", "Exhausted", "Deadline", "Cancelled".
std::string_view to_string(TerminalFailure failure);

namespace action {
struct Build {
  Candidate candidate;
  std::uint64_t attempt;
};
struct Submit {
  Candidate candidate;
  std::uint64_t attempt;
};
struct Await {
  Candidate candidate;
  std::uint64_t attempt;
};
struct Wait {
  std::uint64_t attempt;
  std::uint64_t until_ms;  // nothing to do before this time
};
struct Selected {
  selection::Selected value;
};
struct Finished {
  TerminalFailure failure;
};
}  // namespace action
using Action = std::variant<action::Build, action::Submit, action::Await, action::Wait, action::Selected, action::Finished>;

// An event the selector refused; the message is one of "selection has ended",
// "stale encoder attempt", "event does not match the current action". The state is untouched.
class ProtocolError : public qz_base::ErrorType<ProtocolError> {
 public:
  using ErrorType::ErrorType;
};

// The acceptance test for a first output: a key frame with a configuration of the candidate's
// codec and chroma (4-byte lengths), well-formed parameter sets, and an exact AVCC body that
// holds an IDR slice (H.264) or an IRAP picture (HEVC).
bool validate_first_output(const Candidate& candidate, const EncodedFrame& frame);

class Selector {
 public:
  enum class State : std::uint8_t { Next, Building, Submitting, Awaiting, RetryWait, Selected, Ended };

  Selector(std::vector<Candidate> candidates, Restrictions restrictions, SelectionLimits limits, std::uint64_t now_ms);

  Action poll(std::uint64_t now_ms);
  // Throws ProtocolError for a refused event.
  void on_event(std::uint64_t attempt, std::uint64_t now_ms, Event event);

  // The candidate of the current attempt; std::logic_error("active candidate") when there is none.
  const Candidate& active() const;
  void fail_current(FailureReason reason);
  void fail_or_retry(std::uint64_t now_ms, FailureReason reason);

  State state() const { return state_; }
  std::optional<TerminalFailure> terminal() const { return terminal_; }
  const std::vector<Candidate>& candidates() const { return candidates_; }
  const std::vector<FailureRecord>& failures() const { return failures_; }
  std::uint64_t attempt() const { return attempt_; }

 private:
  bool excluded(const CandidateKey& key) const;
  void take_attempt_id();
  void end(TerminalFailure failure);
  bool in_attempt() const;

  std::vector<Candidate> candidates_;
  std::vector<FailureRecord> failures_;
  std::optional<std::size_t> active_;
  std::optional<selection::Selected> selected_;
  std::size_t cursor_ = 0;
  std::uint64_t start_ = 0;
  std::uint64_t attempt_start_ = 0;
  SelectionLimits limits_;
  std::uint64_t attempt_ = 0;
  std::uint64_t next_attempt_ = 1;
  std::uint64_t retry_at_ = 0;
  std::uint32_t retries_used_ = 0;
  std::uint32_t input_requests_used_ = 0;
  State state_ = State::Next;
  std::optional<TerminalFailure> terminal_;
};

// ---------------------------------------------------------------------------------------------
// The probe loop.

// A candidate could not be built or could not encode, for a reason the caller knows (the device
// is gone, the backend is missing, a transient condition). Any other exception from a
// ProbeTarget counts as ConstructorFailed (build) or EncodeFailed (encode).
class ProbeFailure : public qz_base::ErrorType<ProbeFailure> {
 public:
  ProbeFailure(FailureReason reason, std::string message) : ErrorType(std::move(message)), reason_(reason) {}
  FailureReason reason() const { return reason_; }

 private:
  FailureReason reason_;
};

// The caller's side: builds one encoder at a time and encodes the probe frame on it.
class ProbeTarget {
 public:
  virtual ~ProbeTarget() = default;
  // Builds the encoder of `candidate`, replacing (dropping) any live one. Throws to fail.
  virtual void build(const Candidate& candidate) = 0;
  // Encodes the probe frame, keyframe forced, on the live encoder; no frames means "give me
  // more input". Throws to fail.
  virtual std::vector<EncodedFrame> encode_probe() = 0;
  // Drops the live encoder, if any.
  virtual void drop() = 0;
  // Told of every rejected candidate with the error that rejected it (for status lines).
  virtual void rejected(const Candidate& candidate, FailureReason reason, const qz_base::Error& error) {
    (void)candidate;
    (void)reason;
    (void)error;
  }
};

struct ProbeResult {
  Selected selected;                 // the candidate and its validated first output
  std::vector<EncodedFrame> frames;  // the first output, then any further frames of that encode
};

// Error of the probe loop: "encoder selection failed: {}" with the terminal failure's name, or
// the selector's or the loop's protocol message.
class SelectionFailed : public qz_base::ErrorType<SelectionFailed> {
 public:
  explicit SelectionFailed(std::string message, std::optional<TerminalFailure> failure = std::nullopt)
      : ErrorType(std::move(message)), failure_(failure) {}
  std::optional<TerminalFailure> failure() const { return failure_; }

 private:
  std::optional<TerminalFailure> failure_;
};

// Runs a Selector over `candidates` against `target` until a candidate is selected (the target
// then holds its live encoder) or selection fails (the target's live encoder is dropped). Time
// is measured on `clock` from the call; waits for a retry sleep on it in steps of at most 50 ms.
ProbeResult probe_candidates(std::vector<Candidate> candidates, Restrictions restrictions, SelectionLimits limits,
                             ProbeTarget& target, qz_base::Clock& clock);

}  // namespace qz_codec_core::selection
