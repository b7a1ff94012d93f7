#include "client/tools/inspect_retry.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <string_view>

#include "base/error.hpp"

namespace qz_stream::inspect_retry {

namespace {

using namespace std::chrono_literals;
using Stage = RequestFailureStage;

constexpr auto kWindow = 60s;
constexpr std::uint8_t kMaxInspects = 4;
constexpr std::uint8_t kMaxRefreshes = 4;

bool within(std::optional<Instant> start, Instant now) { return start && now - *start < kWindow; }

bool equal_no_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

std::chrono::seconds pow2(unsigned exponent) { return std::chrono::seconds(1LL << std::min(exponent, 30u)); }

bool has_exact(const qz_stream::session_tools::Snapshot& s, std::string_view label) {
  return std::find(s.capabilities.begin(), s.capabilities.end(), label) != s.capabilities.end();
}

}  // namespace

bool retried(Stage stage) {
  switch (stage) {
    case Stage::open_stream:
    case Stage::write_request:
    case Stage::read_version:
    case Stage::read_reply:
    case Stage::remote_error:
    case Stage::timeout:
      return true;
    default:
      return false;
  }
}

const char* stage_class(Stage stage) {
  switch (stage) {
    case Stage::validate_request:
    case Stage::protocol_version:
    case Stage::invalid_reply:
      return "protocol";
    case Stage::remote_error:
      return "remote_error";
    case Stage::timeout:
      return "timeout";
    default:
      return "transport";
  }
}

bool InspectRetry::due(Instant now) const {
  if (stopped || in_flight || attempts >= kMaxInspects) return false;
  if (first_send && !within(first_send, now)) return false;
  return !next_attempt || now >= *next_attempt;
}

std::uint8_t InspectRetry::sent(Instant now) {
  if (!first_send) first_send = now;
  if (attempts < std::numeric_limits<std::uint8_t>::max()) ++attempts;
  in_flight = true;
  next_attempt.reset();
  return attempts;
}

void InspectRetry::failed(Stage stage, Instant now) {
  in_flight = false;
  last_failure = stage;
  if (retried(stage) && attempts <= 3 && (!first_send || within(first_send, now))) {
    next_attempt = now + pow2(attempts == 0 ? 0u : attempts - 1u);
    return;
  }
  stop();
}

void InspectRetry::succeeded() {
  in_flight = false;
  stopped = true;
  ready = true;
  last_failure.reset();
  next_attempt.reset();
}

void InspectRetry::stop() {
  in_flight = false;
  stopped = true;
  next_attempt.reset();
}

void CapabilityRefresh::advance_generation() {
  if (generation == std::numeric_limits<std::uint64_t>::max()) qz_base::fail("capability discovery generation exhausted");
  ++generation;
}

void CapabilityRefresh::finish() {
  stopped = true;
  next_due.reset();
}

void CapabilityRefresh::schedule_next(Instant now) {
  if (count < kMaxRefreshes && !stopped && within(started, now)) {
    next_due = now + pow2(count);
  } else {
    finish();
  }
}

void CapabilityRefresh::reset(std::optional<std::uint64_t> token) {
  advance_generation();
  scope = token;
  started.reset();
  next_due.reset();
  observing = in_flight = stopped = false;
  count = 0;
}

void CapabilityRefresh::observe(const qz_stream::session_tools::Snapshot& snapshot, Instant now) {
  if (!equal_no_case(snapshot.platform, "windows") || (has_exact(snapshot, "file_box") && has_exact(snapshot, "whiteboard"))) {
    observing = true;
    finish();
    return;
  }
  if (!observing && scope) {
    observing = true;
    started = now;
    next_due = now + 1s;
  }
}

void CapabilityRefresh::invalidate(Instant now) {
  advance_generation();
  if (!in_flight) return;
  in_flight = false;
  schedule_next(now);
}

std::optional<Scope> CapabilityRefresh::due_scope(Instant now) const {
  if (stopped || in_flight || !scope || !within(started, now) || !next_due || now < *next_due) return std::nullopt;
  return Scope{*scope, generation};
}

std::optional<Scope> CapabilityRefresh::take_due(Instant now) {
  if (!started || !within(started, now)) {
    finish();
    return std::nullopt;
  }
  auto due = due_scope(now);
  if (!due) return std::nullopt;
  in_flight = true;
  if (count < std::numeric_limits<std::uint8_t>::max()) ++count;
  next_due.reset();
  return due;
}

bool CapabilityRefresh::complete(Scope done, const qz_stream::session_tools::Snapshot* snapshot, Instant now) {
  if (!scope || *scope != done.token || generation != done.generation || !in_flight) return false;
  in_flight = false;
  if (!within(started, now)) {
    finish();
    return false;
  }
  if (snapshot) observe(*snapshot, now);
  schedule_next(now);
  return true;
}

}  // namespace qz_stream::inspect_retry
