/*
 * Drives the encoder selection code from both ends. The Selector tests act as its caller: they
 * pass time in as plain milliseconds, poll for the next action, and answer with an event that
 * carries the attempt id of that action. A table test feeds hand-built H.264 and HEVC frames to
 * the check on an encoder's first output. The probe tests run the whole loop against a scripted
 * target, whose steps and sleeps move one shared manual clock, so no real time passes. Most
 * expected values rest on the default limits: 3000 ms per attempt, 20000 ms in all, and two
 * retries 50 ms apart.
 */
#include "codec/select.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/clock.hpp"

namespace {

using namespace qz_codec_core;
using namespace qz_codec_core::selection;
using namespace std::chrono_literals;

// Gives a key that is admitted under default limits and no restrictions, so a test can change one
// field and know that this field decided the result.
CandidateKey key(std::string device, std::string backend, std::uint32_t w = 1920, std::uint32_t h = 1080,
                 Codec codec = Codec::H264, Chroma chroma = Chroma::Yuv420_8) {
  CandidateKey k;
  k.device = std::move(device);
  k.device_scope = "session";
  k.backend = std::move(backend);
  k.input_kind = "authorized-bgra";
  // Input and picture size start out equal, the smallest input that is still admitted: a width of
  // 1920 with an input width of 1919 is refused.
  k.width = k.input_width = w;
  k.height = k.input_height = h;
  k.frame_rate = 60;
  k.codec = codec;
  k.chroma = chroma;
  return k;
}

// The fixed 1 passes admission, while the admission table shows that an eligibility of 2 does not.
// Lower preference values sort first among otherwise equal candidates.
Candidate cand(CandidateKey k, std::uint32_t preference = 0, std::uint8_t tier = 0) {
  return Candidate{std::move(k), preference, 1, tier};
}

// Joins NAL units the way encoders hand them over here: a 4-byte big-endian length before each
// body, with no start codes. The body 06 05 01 becomes 00 00 00 03 06 05 01.
Bytes avcc(std::initializer_list<Bytes> nals) {
  Bytes out;
  for (const auto& n : nals) {
    const auto len = static_cast<std::uint32_t>(n.size());
    out.insert(out.end(), {static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
                           static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

// A first output that passes validation for H.264 4:2:0 8-bit.
EncodedFrame good_h264() {
  EncodedFrame f;
  f.keyframe = true;
  // The VPS stays empty because H.264 has none. The low five bits of the first byte give the NAL
  // type: 0x67 is 7 (SPS) and 0x68 is 8 (PPS). The final 4 must match the prefix size that avcc
  // writes.
  f.config = CodecConfig{{}, {0x67, 0x42, 0x00}, {0x68, 0xCE}, Codec::H264, Chroma::Yuv420_8, 4};
  // An SEI unit (type 6) goes before the IDR slice (0x65, type 5), so validation has to look past
  // the first unit. The result is 14 bytes: lengths at offsets 0 to 3 and 7 to 10, bodies at 4 to
  // 6 and 11 to 13. One validation case patches offset 10 and depends on this layout.
  f.data = avcc({{0x06, 0x05, 0x01}, {0x65, 0x88, 0x84}});
  return f;
}

EncodedFrame good_hevc(Chroma chroma = Chroma::Yuv420_8) {
  EncodedFrame f;
  f.keyframe = true;
  // HEVC headers take two bytes, with the type in bits 1 to 6 of the first: 0x40 is 32 (VPS), 0x42
  // is 33 (SPS), 0x44 is 34 (PPS). The low three bits of the second byte hold the temporal id plus
  // one, so 0x01 is the lowest legal value.
  f.config = CodecConfig{{0x40, 0x01, 0x0C}, {0x42, 0x01, 0x01}, {0x44, 0x01, 0xC0}, Codec::Hevc, chroma, 4};
  f.data = avcc({{0x28, 0x01, 0xAF}});  // IDR_N_LP
  return f;
}

// Polls exactly once and returns the action as T. A poll can change state, such as starting an
// attempt or recording a timeout, so calls that ignore the result still matter. On a mismatch the
// test is marked failed but goes on with a default T, which T must therefore allow.
template <class T>
T expect_action(Selector& s, std::uint64_t now) {
  Action a = s.poll(now);
  EXPECT_TRUE(std::holds_alternative<T>(a)) << "action index " << a.index();
  if (auto* v = std::get_if<T>(&a)) return *v;
  return T{};
}

// Turns a refused event into its message so it can be compared in one line. The result "accepted"
// means the event really was applied and the selector may have moved on. Exceptions of other types
// pass through and fail the test.
std::string protocol_error(Selector& s, std::uint64_t attempt, std::uint64_t now, Event e) {
  try {
    s.on_event(attempt, now, std::move(e));
  } catch (const ProtocolError& err) {
    return err.message();
  }
  return "accepted";
}

TEST(Selector, AdmissionRules) {
  struct Case {
    const char* name;
    // Edits a fresh candidate, restrictions and limits in place, before the selector is built from
    // them, so no case can affect the next.
    std::function<void(Candidate&, Restrictions&, SelectionLimits&)> change;
    bool admitted;
  };
  const Case cases[] = {
      {"plain", [](auto&, auto&, auto&) {}, true},
      {"zero width", [](Candidate& c, auto&, auto&) { c.key.width = 0; }, false},
      {"input narrower than the picture", [](Candidate& c, auto&, auto&) { c.key.input_width = 1919; }, false},
      {"frame rate 0", [](Candidate& c, auto&, auto&) { c.key.frame_rate = 0; }, false},
      {"bytes limit exactly met", [](auto&, auto&, SelectionLimits& l) { l.max_input_bytes = 1920ull * 1080 * 4; }, true},
      {"bytes limit one short", [](auto&, auto&, SelectionLimits& l) { l.max_input_bytes = 1920ull * 1080 * 4 - 1; }, false},
      {"larger input over the limit", [](Candidate& c, auto&, SelectionLimits& l) {
         // The byte limit counts the input picture, not the encoded one: 3840 x 1080 x 4 is
         // 16588800 bytes against a limit of 8294400, although the encoded size still fits.
         c.key.input_width = 3840;
         l.max_input_bytes = 1920ull * 1080 * 4;
       }, false},
      {"eligibility 2", [](Candidate& c, auto&, auto&) { c.eligibility = 2; }, false},
      {"device restriction met", [](auto&, Restrictions& r, auto&) { r.device = "cpu"; }, true},
      {"device restriction", [](auto&, Restrictions& r, auto&) { r.device = "/dev/dri/renderD128"; }, false},
      {"backend restriction", [](auto&, Restrictions& r, auto&) { r.backend = "nvenc"; }, false},
      {"size restriction", [](auto&, Restrictions& r, auto&) { r.size = std::pair{1280u, 720u}; }, false},
      {"codec restriction", [](auto&, Restrictions& r, auto&) { r.codec = Codec::Hevc; }, false},
      {"chroma restriction", [](auto&, Restrictions& r, auto&) { r.chroma = Chroma::Yuv444_8; }, false},
      {"format in every list", [](auto&, Restrictions& r, auto&) {
         // With several lists a format must appear in each of them. H.264 4:2:0 is in both, so the
         // candidate stays even though the first list names HEVC first.
         r.allowed_formats = {{{Codec::Hevc, Chroma::Yuv420_8}, {Codec::H264, Chroma::Yuv420_8}}, {{Codec::H264, Chroma::Yuv420_8}}};
       }, true},
      {"format missing from one list", [](auto&, Restrictions& r, auto&) {
         // Each list is satisfiable alone, but they have no format in common, so nothing can be
         // admitted.
         r.allowed_formats = {{{Codec::H264, Chroma::Yuv420_8}}, {{Codec::Hevc, Chroma::Yuv420_8}}};
       }, false},
      {"an empty inner list", [](auto&, Restrictions& r, auto&) { r.allowed_formats = {{}}; }, false},
  };
  for (const auto& c : cases) {
    Candidate candidate = cand(key("cpu", "openh264"));
    Restrictions r;
    SelectionLimits l;
    c.change(candidate, r, l);
    Selector s({candidate}, r, l, 0);
    // Admission is visible before the first poll: a refused candidate is simply absent from
    // candidates() and leaves no attempt behind.
    EXPECT_EQ(s.candidates().size(), c.admitted ? 1u : 0u) << c.name;
    if (!c.admitted) {
      // A selection with nothing admitted ends differently from one whose candidates were tried
      // and failed, which reports Exhausted.
      EXPECT_EQ(expect_action<action::Finished>(s, 0).failure, TerminalFailure::NoCompatibleCandidate) << c.name;
    }
  }
}

// Picture area comes first, largest to smallest, and outranks preference and tier: the 1920x1080
// CPU entry with preference 2 precedes the 1080x1920 one with preference 0. Both have 2073600
// pixels, so width breaks that tie. Duplicate keys are dropped after sorting, which leaves six of
// the eight inputs.
TEST(Selector, OrderAndDeduplication) {
  std::vector<Candidate> in = {
      cand(key("cpu", "openh264", 1280, 720), 0, 3),
      cand(key("cuda:0:A", "nvenc", 1080, 1920), 0, 0),
      cand(key("cpu", "openh264", 1920, 1080), 5, 3),
      cand(key("/dev/dri/renderD128", "vaapi", 1920, 1080), 1, 1),
      cand(key("cuda:0:A", "nvenc", 1920, 1080), 0, 0),
      cand(key("cuda:0:A", "nvenc", 1920, 1080), 0, 2),  // duplicate key, sorts after: dropped
      cand(key("cpu", "openh264", 1920, 1080), 2, 3),     // duplicate key, sorts first: kept
      cand(key("cuda:1:B", "nvenc", 1920, 1080), 0, 0),   // same tier and preference: input order
  };
  Selector s(in, {}, {}, 0);
  std::vector<std::string> order;
  // Preference and tier are part of the text because duplicates share a key; only these values
  // tell which copy survived, for example p2 rather than p5 for the CPU.
  for (const auto& c : s.candidates()) order.push_back(fmt::format("{} {}x{} p{} t{}", c.key.device, c.key.width, c.key.height, c.preference, c.tier));
  EXPECT_EQ(order, (std::vector<std::string>{
                       "cuda:0:A 1920x1080 p0 t0",  // equal area: the wider size first
                       "cuda:1:B 1920x1080 p0 t0",
                       "/dev/dri/renderD128 1920x1080 p1 t1",
                       "cpu 1920x1080 p2 t3",
                       "cuda:0:A 1080x1920 p0 t0",
                       "cpu 1280x720 p0 t3",
                   }));
}

// Walks one attempt through its states: Build, Built, Submit, Pending, Await, Output, Selected.
// Polling without an event in between hands out the same action and does not use up an attempt id.
TEST(Selector, SelectsTheFirstValidOutput) {
  Selector s({cand(key("cpu", "openh264"))}, {}, {}, 0);
  auto build = expect_action<action::Build>(s, 0);
  EXPECT_EQ(build.attempt, 1u);
  EXPECT_EQ(expect_action<action::Build>(s, 5).attempt, 1u) << "the same action until an event";
  s.on_event(1, 10, event::Built{});
  EXPECT_EQ(expect_action<action::Submit>(s, 10).attempt, 1u);
  s.on_event(1, 20, event::Pending{});
  EXPECT_EQ(expect_action<action::Await>(s, 20).attempt, 1u);
  // A second Pending while already awaiting is legal and changes nothing that the caller has to
  // react to.
  s.on_event(1, 21, event::Pending{});
  s.on_event(1, 30, event::Output{good_h264()});
  auto first = expect_action<action::Selected>(s, 30);
  // Selected is final and can be polled again. The time is far beyond the 20000 ms total deadline,
  // which no longer applies once an output was accepted.
  auto again = expect_action<action::Selected>(s, 99'999);
  EXPECT_EQ(first.value.candidate, again.value.candidate);
  EXPECT_EQ(first.value.first_output.data, good_h264().data);
  // The id is still the right one, so the refusal comes from the selection being over.
  EXPECT_EQ(protocol_error(s, 1, 31, event::Built{}), "selection has ended");
}

// Shows how an attempt turns into a recorded failure, and when the selector moves to the next
// candidate or gives up. Each block uses its own selector, so ids start at 1 again.
TEST(Selector, FailuresAndBudgets) {
  SelectionLimits limits;
  {
    // One candidate that fails: the next poll is Exhausted.
    Selector s({cand(key("cpu", "openh264"))}, {}, limits, 0);
    s.on_event(expect_action<action::Build>(s, 0).attempt, 1, event::BuildFailed{FailureReason::ConstructorFailed});
    EXPECT_EQ(expect_action<action::Finished>(s, 2).failure, TerminalFailure::Exhausted);
  }
  {
    // An invalid first output is recorded and the next candidate is built.
    Selector s({cand(key("cuda:0:A", "nvenc")), cand(key("cpu", "openh264"), 1, 3)}, {}, limits, 0);
    expect_action<action::Build>(s, 0);
    s.on_event(1, 0, event::Built{});
    auto bad = good_h264();
    bad.keyframe = false;
    expect_action<action::Submit>(s, 0);
    s.on_event(1, 1, event::Output{bad});
    // The bad frame is not a protocol error. The event is accepted, and validation inside the
    // selector records the failure before the next poll.
    EXPECT_EQ(s.failures().back().reason, FailureReason::InvalidFirstOutput);
    EXPECT_EQ(expect_action<action::Build>(s, 2).candidate.key.backend, "openh264");
  }
  {
    // Three NeedInput with a budget of 3: NoOutput on the third.
    Selector s({cand(key("cpu", "openh264"))}, {}, limits, 0);
    expect_action<action::Build>(s, 0);
    s.on_event(1, 0, event::Built{});
    // Events are checked against the state, not against the last polled action, so these requests
    // are accepted without a Submit poll between them.
    s.on_event(1, 1, event::NeedInput{});
    s.on_event(1, 2, event::NeedInput{});
    EXPECT_TRUE(s.failures().empty());
    // After two requests the budget of three still has room, so the same attempt is asked to
    // submit once more, under the same id.
    EXPECT_EQ(expect_action<action::Submit>(s, 2).attempt, 1u);
    s.on_event(1, 3, event::NeedInput{});
    ASSERT_EQ(s.failures().size(), 1u);
    EXPECT_EQ(s.failures()[0].reason, FailureReason::NoOutput);
  }
  {
    // max_input_requests 0: the build itself uses up the budget.
    SelectionLimits l = limits;
    l.max_input_requests = 0;
    Selector s({cand(key("cpu", "openh264"))}, {}, l, 0);
    expect_action<action::Build>(s, 0);
    s.on_event(1, 0, event::Built{});
    // The failure is already recorded when the Built event returns; no poll or NeedInput is needed
    // to notice that no input may be sent.
    EXPECT_EQ(s.failures().at(0).reason, FailureReason::NoOutput);
  }
  {
    // attempt_timeout 0: every candidate is recorded without a Build.
    SelectionLimits l = limits;
    l.attempt_timeout_ms = 0;
    Selector s({cand(key("cuda:0:A", "nvenc")), cand(key("cpu", "openh264"))}, {}, l, 0);
    // One poll runs through both candidates: with a zero timeout each has expired at the moment it
    // would start, so the caller sees the end at once.
    EXPECT_EQ(expect_action<action::Finished>(s, 0).failure, TerminalFailure::Exhausted);
    ASSERT_EQ(s.failures().size(), 2u);
    for (const auto& f : s.failures()) EXPECT_EQ(f.reason, FailureReason::AttemptTimeout);
    EXPECT_EQ(s.attempt(), 0u) << "no attempt was started";
  }
}

// Failures at 1000 and 1050 are retried at 1050 and 1100 on the same candidate, with attempt ids
// 1, 2 and 3. The failure at 1100 finds no retry left, so it is recorded and the smaller candidate
// gets its turn.
TEST(Selector, TransientFailuresRetryAfterAWait) {
  SelectionLimits limits;  // 2 retries, 50 ms apart
  Selector s({cand(key("cpu", "openh264")), cand(key("cpu", "openh264", 1280, 720))}, {}, limits, 1000);
  std::uint64_t now = 1000;
  std::uint64_t attempt = expect_action<action::Build>(s, now).attempt;
  for (int retry = 0; retry < 2; ++retry) {
    s.on_event(attempt, now, event::BuildFailed{FailureReason::Transient});
    const auto wait = expect_action<action::Wait>(s, now + 10);
    // The delay runs from the failure and not from the poll, so a poll 10 ms later still gives the
    // same end time.
    EXPECT_EQ(wait.until_ms, now + 50);
    // During the wait the failed attempt's id is still current. The event is refused for its
    // state, not as stale; that changes when the retry starts.
    EXPECT_EQ(protocol_error(s, attempt, now + 10, event::Built{}), "event does not match the current action");
    const auto build = expect_action<action::Build>(s, now + 50);
    EXPECT_EQ(build.candidate.key.width, 1920u) << "the same candidate";
    EXPECT_EQ(build.attempt, attempt + 1) << "a new attempt id";
    // The retry has a new id, so a late answer from the earlier try cannot be mistaken for the
    // result of this one.
    EXPECT_EQ(protocol_error(s, attempt, now + 50, event::Built{}), "stale encoder attempt");
    attempt = build.attempt;
    now += 50;
  }
  // Failures that lead to a retry are not reported in failures(); only the one that gives up on
  // the candidate is.
  EXPECT_TRUE(s.failures().empty());
  s.on_event(attempt, now, event::BuildFailed{FailureReason::Transient});
  ASSERT_EQ(s.failures().size(), 1u) << "the third transient failure is recorded";
  EXPECT_EQ(s.failures()[0].reason, FailureReason::Transient);
  EXPECT_EQ(expect_action<action::Build>(s, now).candidate.key.width, 1280u);
}

// The reason for a failure decides how many siblings it rules out. The 1080-line NVENC entry fails
// first. ConstructorFailed drops just that entry, BackendUnavailable also drops NVENC at 720 lines
// on the same device, and DeviceUnavailable drops the VA-API entry there as well.
TEST(Selector, ScopesExcludeSiblings) {
  struct Case {
    FailureReason reason;
    std::vector<std::string> tried_after;  // backends/devices built after the first failure
  };
  const Case cases[] = {
      {FailureReason::ConstructorFailed, {"vaapi cuda:0 1080", "openh264 cpu 1080", "nvenc cuda:0 720"}},
      {FailureReason::BackendUnavailable, {"vaapi cuda:0 1080", "openh264 cpu 1080"}},
      {FailureReason::DeviceUnavailable, {"openh264 cpu 1080"}},
  };
  for (const auto& c : cases) {
    // Same device for NVENC at two sizes and a VA-API entry (an unusual but legal key set).
    Selector s({cand(key("cuda:0", "nvenc", 1920, 1080)), cand(key("cuda:0", "nvenc", 1280, 720)),
                cand(key("cuda:0", "vaapi", 1920, 1080), 1), cand(key("cpu", "openh264", 1920, 1080), 2, 3)},
               {}, {}, 0);
    // The highest ranked candidate is the NVENC entry at 1920x1080: it has the largest size and
    // the lowest preference. That makes it the one that receives the reason under test.
    s.on_event(expect_action<action::Build>(s, 0).attempt, 0, event::BuildFailed{c.reason});
    std::vector<std::string> tried;
    for (;;) {
      Action a = s.poll(1);
      auto* b = std::get_if<action::Build>(&a);
      // An action other than Build means that the candidates have run out, since each Build is
      // answered with a failure.
      if (b == nullptr) break;
      tried.push_back(fmt::format("{} {} {}", b->candidate.key.backend, b->candidate.key.device == "cpu" ? "cpu" : "cuda:0",
                                  b->candidate.key.height));
      // This reason excludes nothing but the candidate itself, so what is missing from the list
      // was ruled out by the first failure alone.
      s.on_event(b->attempt, 1, event::BuildFailed{FailureReason::ConstructorFailed});
    }
    EXPECT_EQ(tried, c.tried_after) << to_string(c.reason);
  }
}

// The selector has no timer. Time counts only when poll or on_event passes it in, so the first
// call at or after a limit is the one that records it. Limits are inclusive: 3000 ms after the
// start is already too late.
TEST(Selector, TimeoutsAreNoticedLazily) {
  SelectionLimits limits;  // 3000 ms per attempt, 20000 ms in all
  {
    // An event after the attempt's timeout but before any poll: recorded as a timeout, accepted.
    Selector s({cand(key("cpu", "openh264"))}, {}, limits, 0);
    expect_action<action::Build>(s, 0);
    // The caller did nothing wrong here, so the late event raises no protocol error. Its content
    // is ignored and the attempt is recorded as timed out.
    EXPECT_EQ(protocol_error(s, 1, 3000, event::Built{}), "accepted");
    EXPECT_EQ(s.failures().at(0).reason, FailureReason::AttemptTimeout);
  }
  {
    // poll noticed it first: the late event no longer matches (state Next) ...
    Selector s({cand(key("cpu", "openh264")), cand(key("cpu", "openh264", 640, 360))}, {}, limits, 0);
    expect_action<action::Build>(s, 0);
    s.on_event(1, 10, event::Built{});
    // ... here the poll at 3010 records the timeout and starts attempt 2 at once.
    const auto next = expect_action<action::Build>(s, 3010);
    // The attempt began with the Build poll at 0, not with the Built event at 10, so 3010 is past
    // its limit.
    EXPECT_EQ(next.attempt, 2u);
    EXPECT_EQ(s.failures().at(0).reason, FailureReason::AttemptTimeout);
    EXPECT_EQ(protocol_error(s, 1, 3011, event::Output{good_h264()}), "stale encoder attempt");
  }
  {
    Selector s({cand(key("cpu", "openh264"))}, {}, limits, 0);
    expect_action<action::Build>(s, 0);
    s.on_event(1, 0, event::Built{});
    // Finishing the build does not restart the clock: building and encoding share the same 3000
    // ms.
    EXPECT_EQ(expect_action<action::Finished>(s, 3000).failure, TerminalFailure::Exhausted);
  }
  {
    // Retries do not restart the attempt clock: the Wait is cut at the attempt's timeout.
    SelectionLimits l = limits;
    l.retry_delay_ms = 5000;
    Selector s({cand(key("cpu", "openh264"))}, {}, l, 0);
    expect_action<action::Build>(s, 0);
    s.on_event(1, 100, event::BuildFailed{FailureReason::Transient});
    // The failure at 100 plus the 5000 ms delay would give 5100, but the attempt ends at 3000, so
    // the caller is told to wake up then.
    EXPECT_EQ(expect_action<action::Wait>(s, 100).until_ms, 3000u);
    EXPECT_EQ(expect_action<action::Finished>(s, 3000).failure, TerminalFailure::Exhausted);
  }
  {
    // The total deadline: an event with the right id after it is accepted, then Deadline.
    Selector s({cand(key("cpu", "openh264"))}, {}, limits, 500);
    // The total deadline counts from the 500 given to the constructor and falls at 20500. This
    // attempt starts at 19000 and could run to 22000, so at 20500 the total deadline is the limit
    // that applies.
    expect_action<action::Build>(s, 19'000);
    EXPECT_EQ(protocol_error(s, 1, 20'500, event::Built{}), "accepted");
    EXPECT_EQ(expect_action<action::Finished>(s, 20'500).failure, TerminalFailure::Deadline);
    EXPECT_EQ(protocol_error(s, 1, 20'501, event::Built{}), "selection has ended");
  }
  {
    Selector s({cand(key("cpu", "openh264"))}, {}, limits, 0);
    // Even the first poll checks the deadline, before any attempt is started, so no Build is
    // handed out.
    EXPECT_EQ(expect_action<action::Finished>(s, 20'000).failure, TerminalFailure::Deadline);
  }
}

// A refused event leaves the state as it was, which is why the legal Built and Pending still work
// after several refusals.
TEST(Selector, EventsThatDoNotFitTheState) {
  Selector s({cand(key("cpu", "openh264"))}, {}, {}, 0);
  expect_action<action::Build>(s, 0);
  EXPECT_EQ(protocol_error(s, 1, 0, event::Output{good_h264()}), "event does not match the current action");
  EXPECT_EQ(protocol_error(s, 1, 0, event::NeedInput{}), "event does not match the current action");
  // An id that has not been handed out yet gets the same message as an old one: what counts is
  // whether it equals the current id.
  EXPECT_EQ(protocol_error(s, 2, 0, event::Built{}), "stale encoder attempt");
  s.on_event(1, 0, event::Built{});
  EXPECT_EQ(protocol_error(s, 1, 0, event::Built{}), "event does not match the current action");
  s.on_event(1, 0, event::Pending{});
  EXPECT_EQ(protocol_error(s, 1, 0, event::BuildFailed{FailureReason::Transient}), "event does not match the current action");
  EXPECT_EQ(s.state(), Selector::State::Awaiting);
}

TEST(Selector, FirstOutputValidation) {
  struct Case {
    const char* name;
    Codec codec;
    Chroma chroma;
    std::function<EncodedFrame()> frame;
    bool valid;
  };
  // Wraps a change to a valid frame into a function that makes the frame when called. The inner
  // lambda copies the change because it is stored in the table and runs after this call has
  // returned.
  auto h264 = [](auto change) {
    return [change] {
      auto f = good_h264();
      change(f);
      return f;
    };
  };
  // The HEVC counterpart, starting from a 4:2:0 frame with all three parameter sets.
  auto hevc = [](auto change) {
    return [change] {
      auto f = good_hevc();
      change(f);
      return f;
    };
  };
  // Apart from the valid frames, a case breaks one rule at a time. Some header bytes worked out:
  // 0xE7 is an SPS (type 7) with the forbidden top bit set, and 0x41 is H.264 type 1, a non-IDR
  // slice. For HEVC, 0x2A is type 21 (CRA), accepted like the IDR, while 0x02 is type 1, a
  // trailing picture that cannot start a stream.
  const Case cases[] = {
      {"H.264 IDR", Codec::H264, Chroma::Yuv420_8, good_h264, true},
      {"no configuration", Codec::H264, Chroma::Yuv420_8, h264([](EncodedFrame& f) { f.config.reset(); }), false},
      {"not a key frame", Codec::H264, Chroma::Yuv420_8, h264([](EncodedFrame& f) { f.keyframe = false; }), false},
      {"other chroma than the candidate", Codec::H264, Chroma::Yuv444_8, good_h264, false},
      {"3-byte lengths", Codec::H264, Chroma::Yuv420_8, h264([](EncodedFrame& f) { f.config->nal_length_size = 3; }), false},
      {"H.264 with a VPS", Codec::H264, Chroma::Yuv420_8, h264([](EncodedFrame& f) { f.config->vps = {0x40, 0x01}; }), false},
      {"SPS forbidden bit", Codec::H264, Chroma::Yuv420_8, h264([](EncodedFrame& f) { f.config->sps[0] = 0xE7; }), false},
      {"nal_ref_idc bits are fine", Codec::H264, Chroma::Yuv420_8, h264([](EncodedFrame& f) { f.config->pps[0] = 0x68; }), true},
      {"one-byte PPS", Codec::H264, Chroma::Yuv420_8, h264([](EncodedFrame& f) { f.config->pps = {0x68}; }), false},
      {"no IDR slice", Codec::H264, Chroma::Yuv420_8, h264([](EncodedFrame& f) { f.data = avcc({{0x41, 0x9A}}); }), false},
      {"empty body", Codec::H264, Chroma::Yuv420_8, h264([](EncodedFrame& f) { f.data.clear(); }), false},
      {"last length one too long", Codec::H264, Chroma::Yuv420_8, h264([](EncodedFrame& f) { f.data[10] = 4; }), false},  // 3 bytes left
      {"zero length", Codec::H264, Chroma::Yuv420_8, h264([](EncodedFrame& f) { f.data.insert(f.data.begin(), {0, 0, 0, 0}); }), false},
      {"trailing bytes short of a length", Codec::H264, Chroma::Yuv420_8, h264([](EncodedFrame& f) { f.data.insert(f.data.end(), {0, 0, 1}); }), false},
      {"slice forbidden bit", Codec::H264, Chroma::Yuv420_8, h264([](EncodedFrame& f) { f.data = avcc({{0xE5, 0x88}}); }), false},
      {"HEVC IDR", Codec::Hevc, Chroma::Yuv420_8, [] { return good_hevc(); }, true},
      {"HEVC CRA", Codec::Hevc, Chroma::Yuv420_8, hevc([](EncodedFrame& f) { f.data = avcc({{0x2A, 0x01, 0x00}}); }), true},
      {"HEVC trailing picture only", Codec::Hevc, Chroma::Yuv420_8, hevc([](EncodedFrame& f) { f.data = avcc({{0x02, 0x01, 0x00}}); }), false},
      {"HEVC one-byte NAL", Codec::Hevc, Chroma::Yuv420_8, hevc([](EncodedFrame& f) { f.data = avcc({{0x28, 0x01}, {0x4E}}); }), false},
      {"HEVC temporal id 0", Codec::Hevc, Chroma::Yuv420_8, hevc([](EncodedFrame& f) { f.data = avcc({{0x28, 0x00, 0xAF}}); }), false},
      {"HEVC SPS in the VPS slot", Codec::Hevc, Chroma::Yuv420_8, hevc([](EncodedFrame& f) { f.config->vps = f.config->sps; }), false},
      {"HEVC without VPS", Codec::Hevc, Chroma::Yuv420_8, hevc([](EncodedFrame& f) { f.config->vps.clear(); }), false},
      {"HEVC parameter set temporal id 0", Codec::Hevc, Chroma::Yuv420_8, hevc([](EncodedFrame& f) { f.config->pps[1] = 0x00; }), false},
      {"HEVC 4:4:4 for a 4:4:4 candidate", Codec::Hevc, Chroma::Yuv444_8, [] { return good_hevc(Chroma::Yuv444_8); }, true},
  };
  for (const auto& c : cases) {
    // Codec and chroma come from the case and not from the frame, so a frame that is sound in
    // itself can still fail for not matching what the candidate promised.
    const Candidate candidate = cand(key("cuda:0", "nvenc", 1920, 1080, c.codec, c.chroma));
    EXPECT_EQ(validate_first_output(candidate, c.frame()), c.valid) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// The probe loop on a manual clock.

// The manual clock's timeline, with sleeps that move it forward at once: the probe loop runs
// single-threaded and deterministically, and every wait is counted with its length.
class InstantSleepClock final : public qz_base::Clock {
 public:
  // Keeps a reference only, so the manual clock must outlive this object. The fake target holds
  // the same clock, which puts sleeps and scripted work on one timeline.
  explicit InstantSleepClock(qz_base::ManualClock& manual) : manual_(manual) {}
  qz_base::Instant now() const override { return manual_.now(); }
  qz_base::BootInstant boot_now() const override { return manual_.boot_now(); }
  qz_base::UnixTime unix_now() const override { return manual_.unix_now(); }
  boost::asio::awaitable<void> sleep_until(qz_base::Instant deadline) override { return manual_.sleep_until(deadline); }
  // Stands in for a blocking sleep: notes the length, then moves the manual clock to the deadline.
  // A deadline that has already passed is noted too, as zero or a negative length, but does not
  // move the clock back.
  void block_until(qz_base::Instant deadline) override {
    const auto now = manual_.now();
    sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    if (deadline > now) manual_.advance(deadline - now);
  }
  std::vector<std::chrono::milliseconds> sleeps;

 private:
  qz_base::ManualClock& manual_;
};

// A scripted target: per backend, what building and each encode do, and how long they take.
struct Script {
  std::deque<std::function<void()>> builds;                     // run in order; throw to fail
  std::deque<std::function<std::vector<EncodedFrame>()>> encodes;
};

// Plays back one script per backend name and writes down what the probe loop did. It shares the
// manual clock, so a step can use up time as a slow driver would.
class FakeTarget : public ProbeTarget {
 public:
  FakeTarget(qz_base::ManualClock& clock) : clock_(clock) {}
  // A backend that is built needs an entry here, because the lookup throws for an unknown name.
  // Naming it with [] is enough to create an empty script.
  std::map<std::string, Script> scripts;
  std::vector<std::string> log;
  std::vector<std::string> rejections;
  bool live = false;

  // With no step left the build succeeds at once. If a step throws, live is not set, as with a
  // constructor that fails halfway.
  void build(const Candidate& c) override {
    current_ = c.key.backend;
    log.push_back("build " + current_);
    auto& s = scripts.at(current_);
    if (!s.builds.empty()) {
      auto step = std::move(s.builds.front());
      // The step leaves the queue before it runs. One that throws is therefore used up, and a
      // retry gets the next step instead of the same failure again.
      s.builds.pop_front();
      step();
    }
    live = true;
  }
  std::vector<EncodedFrame> encode_probe() override {
    log.push_back("encode " + current_);
    auto& s = scripts.at(current_);
    // An empty result means the encoder wants more input. A script without encodes therefore asks
    // again until the request budget is spent.
    if (s.encodes.empty()) return {};
    auto step = std::move(s.encodes.front());
    s.encodes.pop_front();
    return step();
  }
  void drop() override { live = false; }
  // Keeps one line per report. The tests expect a report for failures that were thrown, and none
  // for timeouts, missing output or frames that fail validation.
  void rejected(const Candidate& c, FailureReason reason, const qz_base::Error& error) override {
    rejections.push_back(fmt::format("{} {} {}", c.key.backend, to_string(reason), error.what()));
  }

  // Helpers for scripts.
  std::function<void()> takes(qz_base::Duration d) {
    return [this, d] { clock_.advance(d); };
  }

 private:
  qz_base::ManualClock& clock_;
  std::string current_;
};

// NVENC ranks first at equal size, so the fallback tests break it and expect the CPU encoder to
// win.
std::vector<Candidate> two_backends() {
  return {cand(key("cuda:0:A", "nvenc"), 0, 0), cand(key("cpu", "openh264"), 1, 3)};
}

TEST(ProbeCandidates, FallsBackPastBrokenAndSlowEncoders) {
  struct Case {
    const char* name;
    std::function<void(FakeTarget&)> script;
    std::vector<std::string> rejections;
  };
  // A plain Error is classed by the call that threw it, ConstructorFailed from a build and
  // EncodeFailed from an encode, while a ProbeFailure brings its own reason. The 3500 ms build
  // succeeds, but passes the 3000 ms limit for an attempt.
  const Case cases[] = {
      {"constructor throws",
       [](FakeTarget& t) { t.scripts["nvenc"].builds.push_back([] { throw qz_base::Error("no CUDA driver"); }); },
       {"nvenc ConstructorFailed no CUDA driver"}},
      {"device gone",
       [](FakeTarget& t) {
         t.scripts["nvenc"].builds.push_back([] { throw ProbeFailure(FailureReason::DeviceUnavailable, "lost"); });
       },
       {"nvenc DeviceUnavailable lost"}},
      {"probe encode fails",
       [](FakeTarget& t) { t.scripts["nvenc"].encodes.push_back([]() -> std::vector<EncodedFrame> { throw qz_base::Error("bad"); }); },
       {"nvenc EncodeFailed bad"}},
      {"constructor blocks past the attempt timeout",
       [](FakeTarget& t) { t.scripts["nvenc"].builds.push_back(t.takes(3500ms)); }, {}},
      {"no output three times", [](FakeTarget& t) { t.scripts["nvenc"]; }, {}},
      {"output fails validation",
       [](FakeTarget& t) {
         t.scripts["nvenc"].encodes.push_back([] {
           auto f = good_h264();
           f.keyframe = false;
           return std::vector<EncodedFrame>{f};
         });
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qz_base::ManualClock manual;
    InstantSleepClock clock(manual);
    FakeTarget target(manual);
    c.script(target);
    auto extra = good_h264();
    // As a first output this frame would be refused, having neither a key frame flag nor a
    // configuration. It is delivered all the same, because validation applies to the first frame
    // alone.
    extra.keyframe = false;
    extra.config.reset();
    target.scripts["openh264"].encodes.push_back([extra] { return std::vector<EncodedFrame>{good_h264(), extra}; });
    // The loop reads time from the sleeping clock while the target advances the manual one beneath
    // it, so both see the same time.
    const ProbeResult result = probe_candidates(two_backends(), {}, {}, target, clock);
    EXPECT_EQ(result.selected.candidate.key.backend, "openh264");
    ASSERT_EQ(result.frames.size(), 2u) << "the validated output first, then the rest of that encode";
    EXPECT_TRUE(result.frames[0].keyframe);
    EXPECT_FALSE(result.frames[1].keyframe);
    EXPECT_TRUE(target.live) << "the target keeps the selected encoder";
    EXPECT_EQ(target.rejections, c.rejections);
  }
}

// A long wait is cut into short sleeps: 120 ms becomes 50, 50 and 20. Two transient failures use
// both default retries, and the third build succeeds because its script has run out of steps.
TEST(ProbeCandidates, TransientFailuresWaitOnTheClock) {
  struct Case {
    std::uint64_t retry_delay_ms;
    std::vector<std::chrono::milliseconds> sleeps;  // the loop sleeps at most 50 ms at a time
  };
  const Case cases[] = {{50, {50ms, 50ms}}, {120, {50ms, 50ms, 20ms, 50ms, 50ms, 20ms}}};
  for (const auto& c : cases) {
    qz_base::ManualClock manual;
    InstantSleepClock clock(manual);
    const auto t0 = manual.now();
    FakeTarget target(manual);
    for (int i = 0; i < 2; ++i) {
      target.scripts["openh264"].builds.push_back([] { throw ProbeFailure(FailureReason::Transient, "busy"); });
    }
    target.scripts["openh264"].encodes.push_back([] { return std::vector<EncodedFrame>{good_h264()}; });
    SelectionLimits limits;
    limits.retry_delay_ms = c.retry_delay_ms;
    const ProbeResult result = probe_candidates({cand(key("cpu", "openh264"))}, {}, limits, target, clock);
    EXPECT_EQ(result.selected.candidate.key.backend, "openh264");
    EXPECT_EQ(clock.sleeps, c.sleeps) << "retry delay " << c.retry_delay_ms;
    EXPECT_EQ(target.log, (std::vector<std::string>{"build openh264", "build openh264", "build openh264", "encode openh264"}));
    // Scripted steps take no time here, so the two waits make up the whole duration, for example
    // 240 ms for a delay of 120.
    EXPECT_EQ(manual.now() - t0, std::chrono::milliseconds(2 * c.retry_delay_ms));
  }
}

TEST(ProbeCandidates, EndsWithTheTerminalFailure) {
  struct Case {
    const char* name;
    std::vector<Candidate> candidates;
    std::function<void(FakeTarget&)> script;
    const char* message;
  };
  const Case cases[] = {
      {"nothing to try", {}, [](FakeTarget&) {}, "encoder selection failed: NoCompatibleCandidate"},
      {"everything fails", two_backends(),
       [](FakeTarget& t) {
         t.scripts["nvenc"].builds.push_back([] { throw qz_base::Error("x"); });
         t.scripts["openh264"].builds.push_back([] { throw qz_base::Error("y"); });
       },
       "encoder selection failed: Exhausted"},
      // Seven slow candidates at 2.9 s each pass the 20 s total deadline on the seventh.
      {"total deadline",
       {cand(key("cpu", "a", 1920, 1080)), cand(key("cpu", "b", 1600, 900)), cand(key("cpu", "c", 1280, 720)),
        cand(key("cpu", "d", 1024, 576)), cand(key("cpu", "e", 960, 540)), cand(key("cpu", "f", 800, 450)),
        cand(key("cpu", "g", 640, 360)), cand(key("cpu", "h", 320, 180))},
       [](FakeTarget& t) {
         // Each attempt stays under its own 3000 ms limit: the build takes 2900 ms, the first
         // encode gives nothing and the second throws. Six candidates use 17400 ms, and the
         // seventh build ends at 20300, past the total of 20000, so the last candidate is not
         // built.
         for (const char* b : {"a", "b", "c", "d", "e", "f", "g", "h"}) {
           t.scripts[b].builds.push_back(t.takes(2900ms));
           t.scripts[b].encodes.push_back([] { return std::vector<EncodedFrame>{}; });
           t.scripts[b].encodes.push_back([]() -> std::vector<EncodedFrame> { throw qz_base::Error("fails"); });
         }
       },
       "encoder selection failed: Deadline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qz_base::ManualClock manual;
    InstantSleepClock clock(manual);
    FakeTarget target(manual);
    c.script(target);
    try {
      probe_candidates(c.candidates, {}, {}, target, clock);
      // Reached only if the call returns normally. It marks the test as failed without leaving it,
      // so the check after the handler still runs.
      ADD_FAILURE() << "selected something";
    } catch (const SelectionFailed& e) {
      EXPECT_STREQ(e.what(), c.message);
      EXPECT_TRUE(e.failure().has_value());
    }
    // The deadline case gives this check its weight: builds succeed there, so live becomes false
    // again only if the loop drops the encoder.
    EXPECT_FALSE(target.live) << "a failed selection keeps no encoder";
  }
}

}  // namespace
