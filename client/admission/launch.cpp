#include "client/admission/launch.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "stream/private_files.hpp"
#include "stream/support/recent.hpp"

namespace qz_stream::support_runtime {

namespace sc = support_auth::crypto;

void ViewerState::init(const std::vector<std::string>& args, int fd) {
  if (std::find(args.begin(), args.end(), kViewerRoleArgument) == args.end()) return;
  enabled_.store(true);
  LaunchConfig config = read_config_from(fd);
  if (!config.public_id) qz_base::fail("support target required");
  std::string id;
  for (char c : *config.public_id) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '-') continue;
    id.push_back(c);
  }
  if (id.size() != 12 || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    qz_base::fail("ID는 숫자 12자리입니다.");
  }
  std::lock_guard lock(mutex_);
  if (id_) qz_base::fail("support viewer already initialized");
  id_ = std::move(id);
  config_ = std::move(config);
}

std::optional<std::string> ViewerState::public_id() const {
  std::lock_guard lock(mutex_);
  return id_;
}

std::optional<LaunchConfig> ViewerState::take_config() {
  std::lock_guard lock(mutex_);
  return std::exchange(config_, std::nullopt);
}

ViewerState& viewer_state() {
  static ViewerState state;
  return state;
}

void init_viewer_from_stdin(const std::vector<std::string>& args) { viewer_state().init(args, STDIN_FILENO); }
bool viewer_enabled() { return viewer_state().enabled(); }
std::optional<std::string> viewer_public_id() { return viewer_state().public_id(); }

void require_viewer_sign_in(const std::optional<std::string>& token) {
  const bool ok = token && token->size() == 64 && std::all_of(token->begin(), token->end(), [](char c) {
                    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                  });
  if (!ok) qz_base::fail("sign in to connect with an ID and password");
}

bool startup_trace_switch(const char* value) { return value != nullptr && std::string_view(value) == "1"; }

bool startup_trace_enabled() { return startup_trace_switch(std::getenv("QZ_STARTUP_TRACE")); }

sc::SigningKey keypair() {
  qz_base::SecretArray<32> seed;
  sc::system_random(seed.span(), "secure random unavailable");
  try {
    return sc::SigningKey::from_seed(seed.span());
  } catch (const qz_base::Error&) {
    qz_base::fail("support key unavailable");
  }
}

std::string random_id() {
  std::array<std::uint8_t, 24> bytes{};
  sc::system_random(bytes, "secure random unavailable");
  return sc::base64_url(bytes);
}

std::uint64_t elapsed_ms(qz_base::Duration d) {
  if (d.count() <= 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<std::uint64_t>(ms);
}

StartupPhaseTrace::StartupPhaseTrace(StartupPhase phase, bool enabled, LifecycleSink sink, const qz_base::Clock* clock)
    : phase_(phase),
      sink_(sink ? std::move(sink) : LifecycleSink(viewer_lifecycle_audit)),
      clock_(clock ? clock : &qz_base::default_clock()) {
  if (enabled) start_ = clock_->now();
}

StartupPhaseTrace::StartupPhaseTrace(StartupPhaseTrace&& other) noexcept
    : phase_(other.phase_),
      start_(std::exchange(other.start_, std::nullopt)),
      sink_(std::move(other.sink_)),
      clock_(other.clock_) {}

StartupPhaseTrace::~StartupPhaseTrace() { emit(false); }

void StartupPhaseTrace::complete() { emit(true); }

void StartupPhaseTrace::emit(bool completed) noexcept {
  if (!start_) return;
  const qz_base::Instant start = *std::exchange(start_, std::nullopt);
  try {
    sink_(AuditStartupPhase{.at_ms = host_actions::now_ms(),
                            .pid = static_cast<std::uint32_t>(::getpid()),
                            .phase = phase_,
                            .elapsed_ms = elapsed_ms(clock_->now() - start),
                            .completed = completed});
  } catch (...) {
    // Best effort: a lost record never changes the phase's outcome.
  }
}

}  // namespace qz_stream::support_runtime
