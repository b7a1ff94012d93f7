/*
 * Judges permits and input against two clocks: begin and end are boot-clock times, expiry is a
 * wall-clock time, and both must hold. The Gate methods take clock values and no lock; the
 * SharedGate functions read the clocks first and hold the mutex only for the check.
 */
#include "host/worker/gate.hpp"

#include "base/error.hpp"
#include "host/worker/route.hpp"

namespace qz_host::linux::linux_session_worker {

namespace ipc = qz_stream::linux_session_ipc;

namespace {
// The window is half-open and at most 1500 ms long: 1000 to 2000 is live at 1999 and over at 2000.
// An expiry of 0 is never live.
bool window_live(std::uint64_t begin, std::uint64_t end, std::uint64_t expiry, std::uint64_t b, std::uint64_t u) {
  return begin <= b && b < end && end > begin && end - begin <= 1500 && expiry != 0 && u < expiry;
}
}  // namespace

Gate Gate::with_capture_deadline(std::uint64_t epoch, std::chrono::milliseconds duration) {
  Gate g;
  g.epoch = epoch;
  g.capture_deadline = qz_base::default_clock().now() + duration;
  return g;
}

bool Gate::live_at(std::uint64_t b, std::uint64_t u) const { return !stopped && window_live_at(b, u); }

bool Gate::window_live_at(std::uint64_t b, std::uint64_t u) const {
  return permit_present && window_live(begin, end, expiry, b, u);
}

// A refused permit leaves the stored one untouched. A renewal may repeat the stored begin or move
// it later.
bool Gate::permit(std::uint64_t e, const PermitWindowWire& w, bool control, std::uint64_t b, std::uint64_t u) {
  if (stopped || e != epoch) return false;
  if (!window_live(w.begin, w.end, w.expiry, b, u)) return false;
  // Once a permit has lapsed no later one revives it.
  if (permit_present && (!window_live(begin, end, expiry, b, u) || w.begin < begin)) return false;
  permit_present = true;
  begin = w.begin;
  end = w.end;
  expiry = w.expiry;
  control_allowed = control;
  return true;
}

// Numbers may skip but not repeat: after 5, 8 is admitted and 6 is then refused. A refusal leaves
// the last number unchanged.
bool Gate::admit_input(std::uint64_t e, std::uint64_t sequence, std::uint64_t b, std::uint64_t u) {
  if (sequence == 0 || e != epoch || sequence <= last_input_sequence || !control_allowed || !active || stopped ||
      !live_at(b, u)) {
    return false;
  }
  last_input_sequence = sequence;
  return true;
}

void Gate::begin_recovery() {
  active = false;
  capture_deadline = qz_base::default_clock().now() + std::chrono::seconds(5);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> read_clocks() {
  try {
    return std::make_pair(ipc::boot_ms(), ipc::unix_ms());
  } catch (...) {
    return std::nullopt;
  }
}

bool live(SharedGate& gate) {
  const auto c = read_clocks();
  if (!c) return false;
  std::lock_guard lock(gate.mutex);
  return gate.gate.live_at(c->first, c->second);
}

std::chrono::milliseconds remaining(SharedGate& gate) {
  const std::uint64_t b = ipc::boot_ms();
  const std::uint64_t u = ipc::unix_ms();
  std::lock_guard lock(gate.mutex);
  const Gate& g = gate.gate;
  if (!g.live_at(b, u)) qz_base::fail("Linux worker permit expired");
  // The check under this same lock proves u < expiry and b < end, so neither subtraction wraps;
  // with 700 and 400 ms left the result is 400.
  return std::chrono::milliseconds(std::min(g.expiry - u, g.end - b));
}

}  // namespace qz_host::linux::linux_session_worker
