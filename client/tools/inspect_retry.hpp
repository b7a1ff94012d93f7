// When the tools ask the host again what it offers.
//
// InspectRetry schedules the first "inspect" of a session: at most 4 attempts within 60 s of the
// first, after a failure at a stage worth retrying 1 s, 2 s and 4 s apart. CapabilityRefresh
// re-inspects a "windows" host whose first snapshot lacks "file_box" or "whiteboard" (its tools
// can come up late): 1 s after the answer, then 2, 4 and 8 s apart, at most 4 times within 60 s;
// its generation makes an answer begun before an invalidation worthless. Both are plain values
// driven by the tools' poll; they neither sleep nor send. A time is inside a window when it lies
// less than 60 s after the window's start.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "base/clock.hpp"
#include "stream/session_tools/exchange.hpp"
#include "stream/session_tools/records.hpp"

namespace qz_stream::inspect_retry {

using qz_base::Instant;
using qz_stream::session_tools::RequestFailureStage;

// Whether an inspect that failed at `stage` is tried again.
bool retried(RequestFailureStage stage);
// The class the tools' log lines give a stage: "protocol", "transport", "remote_error", "timeout".
const char* stage_class(RequestFailureStage stage);

struct InspectRetry {
  std::optional<Instant> next_attempt;
  std::optional<Instant> first_send;
  bool in_flight = false;
  bool stopped = false;
  bool ready = false;
  std::optional<RequestFailureStage> last_failure;
  std::uint8_t attempts = 0;

  bool due(Instant now) const;
  // Counts one send at `now`.
  std::uint8_t sent(Instant now);
  void failed(RequestFailureStage stage, Instant now);
  // The answer came: nothing more is sent.
  void succeeded();
  // Stops without another attempt (a closed connection, a closed lane).
  void stop();
};

// The connection a refresh belongs to and the generation it was begun under.
struct Scope {
  std::uint64_t token = 0;
  std::uint64_t generation = 0;
  friend bool operator==(const Scope&, const Scope&) = default;
};

struct CapabilityRefresh {
  std::optional<std::uint64_t> scope;  // the connection token
  std::optional<Instant> started;
  std::optional<Instant> next_due;
  std::uint64_t generation = 0;
  bool observing = false;
  bool in_flight = false;
  bool stopped = false;
  std::uint8_t count = 0;

  // Fatal ("capability discovery generation exhausted") when the generation would wrap.
  void reset(std::optional<std::uint64_t> token);
  void observe(const qz_stream::session_tools::Snapshot& snapshot, Instant now);
  void invalidate(Instant now);
  std::optional<Scope> due_scope(Instant now) const;
  std::optional<Scope> take_due(Instant now);
  bool complete(Scope scope, const qz_stream::session_tools::Snapshot* snapshot, Instant now);

 private:
  void advance_generation();
  void finish();
  void schedule_next(Instant now);
};

}  // namespace qz_stream::inspect_retry
