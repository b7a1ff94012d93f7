/*
 * Picks an encoder by trial: candidates are filtered and sorted once, then attempted in order
 * until a first output validates or a limit ends the run. Selector::poll turns the current state
 * into an action and on_event turns the caller's report into the next state. Both compare the
 * limits with the time passed in, so expiry is noticed only when one of them is called. Attempt
 * ids tie each report to one build, and recorded failures are consulted before every pick, so one
 * failure can skip later candidates. probe_candidates alternates the two calls and carries out
 * each action on the target.
 */
#include "codec/select.hpp"

#include "base/clock.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>

#include <fmt/core.h>

namespace qz_codec_core::selection {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// A reading before the reference counts as no time elapsed; plain unsigned subtraction would wrap
// to a huge value and trip the limits.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now >= then ? now - then : 0; }
// Tests against kU64Max - b because a + b may itself wrap. A limit of kU64Max then stays at the
// far end of time instead of landing in the past.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

// Decides from the candidate's own data, so a refused one costs no attempt and leaves no failure
// record.
bool admitted(const Candidate& c, const Restrictions& r, const SelectionLimits& limits) {
  const CandidateKey& k = c.key;
  if (k.width == 0 || k.height == 0) return false;
  if (k.input_width < k.width || k.input_height < k.height) return false;
  if (k.frame_rate == 0) return false;
  // The 2^62 bound keeps the multiplication by 4 from wrapping, since 2^62 * 4 would come out as
  // 0. With the default limit of 268435456 bytes the largest admitted area is 67108864 pixels, for
  // example 8192x8192.
  constexpr std::uint64_t kHuge = std::uint64_t{1} << 62;
  const std::uint64_t area = std::uint64_t{k.width} * k.height;
  if (area >= kHuge || area * 4 > limits.max_input_bytes) return false;
  const std::uint64_t input_area = std::uint64_t{k.input_width} * k.input_height;
  if (input_area >= kHuge || input_area * 4 > limits.max_input_bytes) return false;
  if (c.eligibility == 2) return false;
  if (r.device && k.device != *r.device) return false;
  if (r.backend && k.backend != *r.backend) return false;
  if (r.codec && k.codec != *r.codec) return false;
  if (r.chroma && k.chroma != *r.chroma) return false;
  if (r.size && (k.width != r.size->first || k.height != r.size->second)) return false;
  const SessionFormat format{k.codec, k.chroma};
  // The lists act as an intersection, so a single empty inner list refuses every candidate.
  for (const auto& list : r.allowed_formats) {
    if (std::find(list.begin(), list.end(), format) == list.end()) return false;
  }
  return true;
}

// The record holds the key of the candidate that failed, and its scope decides how many fields
// must match. Exact also compares size, format and frame rate, so the same backend at another size
// stays available.
bool covers(const FailureRecord& record, const CandidateKey& key) {
  const CandidateKey& r = record.key;
  switch (record.scope) {
    case FailureScope::Exact:
      return r == key;
    case FailureScope::Backend:
      // encoder_qualifier is left out, so the record covers all encoders of the backend on that
      // device, but not a candidate with another input_kind.
      return r.device == key.device && r.device_scope == key.device_scope && r.backend == key.backend &&
             r.input_kind == key.input_kind && r.device_qualifier == key.device_qualifier;
    case FailureScope::Device:
      return r.device == key.device && r.device_scope == key.device_scope && r.device_qualifier == key.device_qualifier;
  }
  return false;
}

// Most significant byte first: 00 00 01 02 gives 258. The caller must have checked that four bytes
// are there.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Judges a HEVC parameter set by its two-byte header plus at least one byte of payload. Mask 0x7E
// leaves the six type bits in place, so 0x40, 0x42 and 0x44 mean types 32, 33 and 34. The low
// three bits of the second byte are the temporal id plus one and can't be 0.
bool hevc_set_ok(const Bytes& nal, std::uint8_t header) {
  return nal.size() >= 3 && (nal[0] & 0x80) == 0 && (nal[0] & 0x7E) == header && (nal[1] & 0x07) != 0;
}

}  // namespace

std::string_view to_string(FailureReason reason) {
  switch (reason) {
    case FailureReason::BackendUnavailable: return "BackendUnavailable";
    case FailureReason::DeviceUnavailable: return "DeviceUnavailable";
    case FailureReason::Transient: return "Transient";
    case FailureReason::ConstructorFailed: return "ConstructorFailed";
    case FailureReason::EncodeFailed: return "EncodeFailed";
    case FailureReason::InvalidFirstOutput: return "InvalidFirstOutput";
    case FailureReason::NoOutput: return "NoOutput";
    case FailureReason::AttemptTimeout: return "AttemptTimeout";
  }
  return "?";
}

// Only the two unavailability reasons reach beyond the failing candidate; a timeout, for one, says
// nothing about its neighbours.
FailureScope scope_of(FailureReason reason) {
  switch (reason) {
    case FailureReason::BackendUnavailable: return FailureScope::Backend;
    case FailureReason::DeviceUnavailable: return FailureScope::Device;
    default: return FailureScope::Exact;
  }
}

std::string_view to_string(TerminalFailure failure) {
  switch (failure) {
    case TerminalFailure::NoCompatibleCandidate: return "NoCompatibleCandidate";
    case TerminalFailure::Exhausted: return "Exhausted";
    case TerminalFailure::Deadline: return "Deadline";
    case TerminalFailure::Cancelled: return "Cancelled";
  }
  return "?";
}

bool validate_first_output(const Candidate& candidate, const EncodedFrame& frame) {
  if (!frame.config || !frame.keyframe) return false;
  const CodecConfig& config = *frame.config;
  if (config.codec != candidate.key.codec || config.chroma != candidate.key.chroma || config.nal_length_size != 4) {
    return false;
  }
  const bool hevc = config.codec == Codec::Hevc;
  if (hevc) {
    if (!hevc_set_ok(config.vps, 0x40) || !hevc_set_ok(config.sps, 0x42) || !hevc_set_ok(config.pps, 0x44)) return false;
  } else {
    // Mask 0x9F drops the two nal_ref_idc bits but keeps the forbidden bit: 0x67 and 0x27 both
    // read as 7, while 0xE7 fails.
    if (config.sps.size() < 2 || (config.sps[0] & 0x9F) != 7) return false;
    if (config.pps.size() < 2 || (config.pps[0] & 0x9F) != 8) return false;
    if (!config.vps.empty()) return false;
  }
  const Bytes& data = frame.data;
  if (data.empty()) return false;
  bool picture = false;
  std::size_t pos = 0;
  // Each unit is a four-byte length and that many bytes, and pos must land exactly on the end. A
  // 9-byte body with length 5 moves pos from 0 to 4 to 9; one stray byte after it fails the next
  // round.
  while (pos < data.size()) {
    if (data.size() - pos < 4) return false;
    const std::uint32_t len = be32(&data[pos]);
    pos += 4;
    // Comparing with the bytes that remain avoids a sum that could overflow. Zero has to be
    // refused because nal[0] is read next.
    if (len == 0 || len > data.size() - pos) return false;
    const std::uint8_t* nal = &data[pos];
    if ((nal[0] & 0x80) != 0) return false;
    if (hevc) {
      if (len < 2 || (nal[1] & 0x07) == 0) return false;
      // The top bit is known to be clear, so the shift leaves the six-bit type: 0x26 gives 19, an
      // IDR picture.
      const int type = nal[0] >> 1;
      if (type >= 16 && type <= 21) picture = true;
    } else if ((nal[0] & 0x1F) == 5) {
      picture = true;
    }
    pos += len;
  }
  return picture;
}

// After construction candidates_ no longer changes, which is what lets active_ and cursor_ be
// plain indices into it.
Selector::Selector(std::vector<Candidate> candidates, Restrictions restrictions, SelectionLimits limits,
                   std::uint64_t now_ms)
    : start_(now_ms), attempt_start_(now_ms), limits_(limits), retry_at_(now_ms) {
  struct Numbered {
    Candidate candidate;
    std::size_t position;
  };
  std::vector<Numbered> kept;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (admitted(candidates[i], restrictions, limits)) kept.push_back({std::move(candidates[i]), i});
  }
  // Encoded size outranks everything else: a 1920x1080 candidate of tier 3 comes before a 1280x720
  // one of tier 0. Tier, preference and the caller's order only decide between equal sizes.
  std::stable_sort(kept.begin(), kept.end(), [](const Numbered& a, const Numbered& b) {
    const CandidateKey& x = a.candidate.key;
    const CandidateKey& y = b.candidate.key;
    const std::uint64_t ax = std::uint64_t{x.width} * x.height, ay = std::uint64_t{y.width} * y.height;
    if (ax != ay) return ax > ay;
    if (x.width != y.width) return x.width > y.width;
    if (x.height != y.height) return x.height > y.height;
    if (a.candidate.tier != b.candidate.tier) return a.candidate.tier < b.candidate.tier;
    if (a.candidate.preference != b.candidate.preference) return a.candidate.preference < b.candidate.preference;
    return a.position < b.position;
  });
  // Removing duplicates after the sort keeps the best-ranked entry of each key, since tier and
  // preference are not part of the key.
  for (auto& n : kept) {
    const bool dup = std::any_of(candidates_.begin(), candidates_.end(),
                                 [&](const Candidate& c) { return c.key == n.candidate.key; });
    if (!dup) candidates_.push_back(std::move(n.candidate));
  }
}

// RetryWait belongs to the attempt: the candidate stays active and its timeout keeps running
// through the pause.
bool Selector::in_attempt() const {
  return state_ == State::Building || state_ == State::Submitting || state_ == State::Awaiting ||
         state_ == State::RetryWait;
}

bool Selector::excluded(const CandidateKey& key) const {
  return std::any_of(failures_.begin(), failures_.end(), [&](const FailureRecord& r) { return covers(r, key); });
}

// A retry of the same candidate takes a new id too, so a late report from the earlier build no
// longer matches. Ids start at 1, and running out throws rather than reusing one.
void Selector::take_attempt_id() {
  if (next_attempt_ == kU64Max) throw std::logic_error("encoder attempt id exhausted");
  attempt_ = next_attempt_++;
}

void Selector::end(TerminalFailure failure) {
  state_ = State::Ended;
  terminal_ = failure;
  active_.reset();
}

const Candidate& Selector::active() const {
  if (!active_) throw std::logic_error("active candidate");
  return candidates_[*active_];
}

// The record must be made before active_ is cleared, because active() throws without it. cursor_
// is already past this candidate, so it isn't picked again.
void Selector::fail_current(FailureReason reason) {
  failures_.push_back(FailureRecord{active().key, scope_of(reason), reason});
  active_.reset();
  state_ = State::Next;
}

// A transient failure records nothing while retries remain: with max_retries 2 the third one is
// recorded. attempt_start_ is left alone, so all retries share one attempt timeout.
void Selector::fail_or_retry(std::uint64_t now_ms, FailureReason reason) {
  if (reason == FailureReason::Transient && retries_used_ < limits_.max_retries) {
    ++retries_used_;
    input_requests_used_ = 0;
    retry_at_ = sat_add(now_ms, limits_.retry_delay_ms);
    state_ = State::RetryWait;
    return;
  }
  fail_current(reason);
}

// The order of the checks matters. A timed-out attempt sets Next and falls through, so the same
// call already returns the next candidate's Build. Otherwise polling again without an event
// repeats the current action under the same id.
Action Selector::poll(std::uint64_t now_ms) {
  // Selected and Ended are exempt, so a result once reached is not replaced by a later deadline.
  if ((state_ == State::Next || in_attempt()) && since(now_ms, start_) >= limits_.total_deadline_ms) {
    end(TerminalFailure::Deadline);
    return action::Finished{TerminalFailure::Deadline};
  }
  if (in_attempt() && since(now_ms, attempt_start_) >= limits_.attempt_timeout_ms) {
    fail_current(FailureReason::AttemptTimeout);
  }
  if (state_ == State::RetryWait && now_ms >= retry_at_) {
    take_attempt_id();
    state_ = State::Building;
    return action::Build{active(), attempt_};
  }
  if (state_ == State::Next) {
    while (cursor_ < candidates_.size()) {
      const std::size_t index = cursor_++;
      // After BackendUnavailable at 1920x1080, the same backend's 1280x720 entry on that device is
      // passed over here, without a record of its own.
      if (excluded(candidates_[index].key)) continue;
      active_ = index;
      attempt_start_ = now_ms;
      retries_used_ = 0;
      input_requests_used_ = 0;
      // A zero timeout has expired at the moment of picking, so the candidate is recorded as timed
      // out and no build is offered.
      if (limits_.attempt_timeout_ms == 0) {
        fail_current(FailureReason::AttemptTimeout);
        continue;
      }
      take_attempt_id();
      state_ = State::Building;
      return action::Build{candidates_[index], attempt_};
    }
    // Empty means that nothing passed admission; otherwise every admitted candidate has failed or
    // been ruled out.
    const TerminalFailure failure = candidates_.empty() ? TerminalFailure::NoCompatibleCandidate : TerminalFailure::Exhausted;
    end(failure);
    return action::Finished{failure};
  }
  switch (state_) {
    case State::Building: return action::Build{active(), attempt_};
    case State::Submitting: return action::Submit{active(), attempt_};
    case State::Awaiting: return action::Await{active(), attempt_};
    case State::RetryWait: {
      // Wakes the caller for whichever comes first. With the default limits, a candidate picked at
      // 0 that fails transiently at 2980 would retry at 3030, but its timeout makes this 3000, and
      // the poll then moves on.
      const std::uint64_t until = std::min({sat_add(start_, limits_.total_deadline_ms), retry_at_,
                                            sat_add(attempt_start_, limits_.attempt_timeout_ms)});
      return action::Wait{attempt_, until};
    }
    case State::Selected: return action::Selected{*selected_};
    default: return action::Finished{terminal_.value_or(TerminalFailure::Exhausted)};
  }
}

// An event that arrives at or after a limit gives way to that limit, so even a valid Output
// doesn't win if it comes too late.
void Selector::on_event(std::uint64_t attempt, std::uint64_t now_ms, Event event) {
  if (state_ == State::Selected || state_ == State::Ended) throw ProtocolError("selection has ended");
  if (attempt != attempt_) throw ProtocolError("stale encoder attempt");
  if (since(now_ms, start_) >= limits_.total_deadline_ms) {
    end(TerminalFailure::Deadline);
    return;
  }
  if (in_attempt() && since(now_ms, attempt_start_) >= limits_.attempt_timeout_ms) {
    fail_current(FailureReason::AttemptTimeout);
    return;
  }
  const bool feeding = state_ == State::Submitting || state_ == State::Awaiting;
  if (state_ == State::Building && std::holds_alternative<event::Built>(event)) {
    // Submitting would ask for input the limit doesn't allow, so the attempt ends although the
    // build succeeded.
    if (limits_.max_input_requests == 0) {
      fail_current(FailureReason::NoOutput);
    } else {
      state_ = State::Submitting;
    }
  } else if (state_ == State::Building && std::holds_alternative<event::BuildFailed>(event)) {
    fail_or_retry(now_ms, std::get<event::BuildFailed>(event).reason);
  } else if (feeding && std::holds_alternative<event::Output>(event)) {
    auto& frame = std::get<event::Output>(event).frame;
    if (validate_first_output(active(), frame)) {
      // The frame is moved only after validation has read it. active_ stays set, so active() still
      // names the winner.
      selected_ = selection::Selected{active(), std::move(frame)};
      state_ = State::Selected;
    } else {
      fail_current(FailureReason::InvalidFirstOutput);
    }
  } else if (feeding && std::holds_alternative<event::Failed>(event)) {
    fail_or_retry(now_ms, std::get<event::Failed>(event).reason);
  } else if (feeding && std::holds_alternative<event::NeedInput>(event)) {
    ++input_requests_used_;
    // With a limit of 3, two reports each lead to another Submit and the third ends the attempt.
    if (input_requests_used_ < limits_.max_input_requests) {
      state_ = State::Submitting;
    } else {
      fail_current(FailureReason::NoOutput);
    }
  } else if (feeding && std::holds_alternative<event::Pending>(event)) {
    // Pending doesn't count as an input request; only the two time limits bound how often it may
    // repeat.
    state_ = State::Awaiting;
  } else {
    // A matching id is not enough: attempt_ keeps its value after a failure until the next build,
    // so a second report for a failed attempt ends here.
    throw ProtocolError("event does not match the current action");
  }
}

// ---------------------------------------------------------------------------------------------

ProbeResult probe_candidates(std::vector<Candidate> candidates, Restrictions restrictions, SelectionLimits limits,
                             ProbeTarget& target, qz_base::Clock& clock) {
  using std::chrono::milliseconds;
  const qz_base::Instant start = clock.now();
  // Truncates to whole milliseconds, so 1.9 ms reads as 1. A negative span becomes 0, as the cast
  // would make it enormous.
  auto now_ms = [&]() -> std::uint64_t {
    const auto elapsed = std::chrono::duration_cast<milliseconds>(clock.now() - start).count();
    return elapsed <= 0 ? 0 : static_cast<std::uint64_t>(elapsed);
  };

  // The start time 0 has to match now_ms, which counts from start.
  Selector selector(std::move(candidates), std::move(restrictions), limits, 0);
  struct Live {
    std::uint64_t attempt;
    CandidateKey key;
  };
  std::optional<Live> live;
  std::vector<EncodedFrame> pending;

  // Always throws; the return type only lets a branch end with return fail(...).
  auto fail = [&](std::string message, std::optional<TerminalFailure> failure = std::nullopt) -> ProbeResult {
    live.reset();
    target.drop();
    throw SelectionFailed(std::move(message), failure);
  };
  // The clock is read after the build or encode has finished, so the time that took counts against
  // the limits.
  auto report = [&](std::uint64_t attempt, Event event) {
    try {
      selector.on_event(attempt, now_ms(), std::move(event));
    } catch (const ProtocolError& e) {
      fail(e.message());
    }
  };

  for (;;) {
    Action next = selector.poll(now_ms());
    if (auto* build = std::get_if<action::Build>(&next)) {
      // pending must not carry frames of an earlier attempt into the result, and the old encoder
      // goes before a new one is built.
      live.reset();
      pending.clear();
      target.drop();
      std::optional<FailureReason> failed;
      try {
        target.build(build->candidate);
      } catch (const SelectionFailed& e) {
        // The target cannot go on with this selection at all.
        return fail(e.what());
      } catch (const ProbeFailure& e) {
        // ProbeFailure is also a qz_base::Error, so it has to be caught first or its reason would
        // be replaced by ConstructorFailed.
        failed = e.reason();
        target.rejected(build->candidate, *failed, e);
      } catch (const qz_base::Error& e) {
        failed = FailureReason::ConstructorFailed;
        target.rejected(build->candidate, *failed, e);
      } catch (const std::exception& e) {
        failed = FailureReason::ConstructorFailed;
        target.rejected(build->candidate, *failed, qz_base::Error(e.what()));
      }
      if (failed) {
        target.drop();
        report(build->attempt, event::BuildFailed{*failed});
      } else {
        live = Live{build->attempt, build->candidate.key};
        report(build->attempt, event::Built{});
      }
    } else if (auto* submit = std::get_if<action::Submit>(&next)) {
      if (!live) return fail("encoder selector requested input without an encoder");
      if (live->attempt != submit->attempt) return fail("encoder selector attempt changed before input submission");
      std::optional<FailureReason> failed;
      std::vector<EncodedFrame> frames;
      try {
        frames = target.encode_probe();
      } catch (const ProbeFailure& e) {
        failed = e.reason();
        target.rejected(submit->candidate, *failed, e);
      } catch (const qz_base::Error& e) {
        failed = FailureReason::EncodeFailed;
        target.rejected(submit->candidate, *failed, e);
      } catch (const std::exception& e) {
        failed = FailureReason::EncodeFailed;
        target.rejected(submit->candidate, *failed, qz_base::Error(e.what()));
      }
      if (failed) {
        // The encoder stays until the next Build or fail() drops it; a retry builds a new one
        // instead of reusing it.
        report(submit->attempt, event::Failed{*failed});
      } else if (frames.empty()) {
        report(submit->attempt, event::NeedInput{});
      } else {
        EncodedFrame first = std::move(frames.front());
        // Only the first frame goes to the selector; the rest wait here and follow it into the
        // result.
        pending.assign(std::make_move_iterator(frames.begin() + 1), std::make_move_iterator(frames.end()));
        report(submit->attempt, event::Output{std::move(first)});
      }
    } else if (auto* await = std::get_if<action::Await>(&next)) {
      report(await->attempt, event::Pending{});
    } else if (auto* wait = std::get_if<action::Wait>(&next)) {
      const std::uint64_t now = now_ms();
      if (wait->until_ms > now) {
        // A 70 ms wait runs as 50 and then 20, with a poll in between.
        const std::uint64_t step = std::min<std::uint64_t>(wait->until_ms - now, 50);
        clock.block_until(clock.now() + milliseconds(step));
      }
    } else if (auto* selected = std::get_if<action::Selected>(&next)) {
      if (!live) return fail("encoder selection completed without a live encoder");
      // Returning leaves the target's encoder live, so it must be the one whose output was
      // selected.
      if (!(live->key == selected->value.candidate.key)) return fail("selected encoder attempt is stale");
      ProbeResult result{selected->value, {}};
      result.frames.push_back(result.selected.first_output);
      for (auto& f : pending) result.frames.push_back(std::move(f));
      return result;
    } else {
      const TerminalFailure failure = std::get<action::Finished>(next).failure;
      return fail(fmt::format("encoder selection failed: {}", to_string(failure)), failure);
    }
  }
}

}  // namespace qz_codec_core::selection
