// The support viewer's start: the launch record it reads from the launcher on standard input,
// the process-wide support-mode state the rest of the viewer asks, the sign-in rule, the fresh
// key pair and attempt identifier of each connection, and the start-up phase timer whose records
// go to the private lifecycle log when QZ_STARTUP_TRACE is "1".
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "stream/support/crypto.hpp"
#include "stream/support/events.hpp"
#include "stream/support/launch.hpp"

namespace qz_stream::support_runtime {

inline constexpr std::string_view kViewerRoleArgument = "--support-viewer-stdin";

// What one viewer process knows of its support role. The process has one (viewer_state()); tests
// make their own.
class ViewerState {
 public:
  // Nothing when `args` lack the role argument. Otherwise support mode is on from here on, even
  // when what follows fails: the record is read from `fd` (read_config's rules), must name a
  // target ("support target required"), its ID must be 12 digits once spaces and hyphens are gone
  // ("ID는 숫자 12자리입니다."), and a second start fails "support viewer already initialized".
  void init(const std::vector<std::string>& args, int fd);

  bool enabled() const { return enabled_.load(); }
  std::optional<std::string> public_id() const;
  // The record, taken out: the connection driver's first call gets it, every later one none.
  std::optional<LaunchConfig> take_config();

 private:
  std::atomic<bool> enabled_{false};
  mutable std::mutex mutex_;
  std::optional<std::string> id_;
  std::optional<LaunchConfig> config_;
};

ViewerState& viewer_state();

// The process's start on its arguments and standard input.
void init_viewer_from_stdin(const std::vector<std::string>& args);
bool viewer_enabled();
std::optional<std::string> viewer_public_id();

// Exactly 64 ASCII hexadecimal digits of either case, else "sign in to connect with an ID and
// password".
void require_viewer_sign_in(const std::optional<std::string>& token);

// True exactly for the value "1" (unset, empty, "true", "01", "1 " are off).
bool startup_trace_switch(const char* value);
// The switch as QZ_STARTUP_TRACE sets it; read once per connection attempt.
bool startup_trace_enabled();

// A fresh Ed25519 key pair from a wiped 32-byte random seed ("secure random unavailable").
support_auth::crypto::SigningKey keypair();
// 24 fresh random bytes as 32 characters of URL-safe base64 ("secure random unavailable").
std::string random_id();

// Whole milliseconds of `d`, 0 for a negative one, saturating instead of wrapping.
std::uint64_t elapsed_ms(qz_base::Duration d);

using LifecycleSink = std::function<void(const LifecycleRecord&)>;

// Times one start-up phase. With the switch off it records nothing; with it on, exactly one
// record: completed by complete(), not completed when dropped before (a failure, a cancellation
// or an early return). A record never changes the outcome of the phase it times.
class StartupPhaseTrace {
 public:
  // The sink defaults to the private lifecycle log; the clock to the system's.
  StartupPhaseTrace(StartupPhase phase, bool enabled, LifecycleSink sink = {},
                    const qz_base::Clock* clock = nullptr);
  ~StartupPhaseTrace();
  StartupPhaseTrace(const StartupPhaseTrace&) = delete;
  StartupPhaseTrace& operator=(const StartupPhaseTrace&) = delete;
  StartupPhaseTrace(StartupPhaseTrace&& other) noexcept;
  StartupPhaseTrace& operator=(StartupPhaseTrace&&) = delete;

  void complete();

 private:
  void emit(bool completed) noexcept;

  StartupPhase phase_;
  std::optional<qz_base::Instant> start_;
  LifecycleSink sink_;
  const qz_base::Clock* clock_;
};

}  // namespace qz_stream::support_runtime
