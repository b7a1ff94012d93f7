/*
 * Tracks the highest acknowledged frame and keeps counts of leases held against scopes. Scopes and
 * leases share one ScopeInner, which holds the controller alive, and their destructors report back
 * to it, so the counts fall without explicit calls. An acknowledgement is stored under the mutex
 * for direct queries and then published on a watch channel that wakes waiting coroutines.
 */
#include "host/send/replay.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace qz_stream::replay_lifecycle {

using namespace boost::asio::experimental::awaitable_operators;

ScopeInner::~ScopeInner() {
  if (controller) controller->scope_released(id);
}

bool ReplayScope::is_acked(std::uint64_t frame) const {
  const auto a = inner_->controller->acked();
  return a && *a >= frame;
}

ReplayLease ReplayScope::lease(std::uint64_t bytes) const {
  inner_->controller->lease_taken(inner_->id, bytes);
  return ReplayLease(inner_, bytes);
}

// A moved-from lease has a null scope_ and reports nothing, so each lease is subtracted once. This
// body runs before scope_ is destroyed, so the lease is counted out before its ScopeInner can be
// released.
ReplayLease::~ReplayLease() {
  if (scope_) scope_->controller->lease_released(scope_->id, bytes_);
}

boost::asio::awaitable<void> ReplayLease::wait_acked() const {
  auto rx = scope_->controller->acked_rx_;
  const std::uint64_t target = scope_->target;
  (void)co_await rx.wait_for([target](const std::optional<std::uint64_t>& a) { return a && *a >= target; });
}

// The acknowledgement is tested before the deadline, so it wins when both hold: with target 7 and
// frame 9 acknowledged, the result is acknowledged even past the deadline.
boost::asio::awaitable<StopReason> ReplayLease::wait_for_stop_before_send(qz_base::Clock& clock) const {
  if (ReplayScope(scope_).is_acked(scope_->target)) co_return StopReason::acknowledged;
  if (clock.now() >= scope_->deadline) co_return StopReason::expired;
  auto r = co_await (wait_acked() || qz_base::sleep_until(clock, scope_->deadline));
  co_return r.index() == 0 ? StopReason::acknowledged : StopReason::expired;
}

ReplayController::ReplayController() {
  auto [tx, rx] = qz_base::watch_channel<std::optional<std::uint64_t>>(std::nullopt);
  acked_tx_ = std::move(tx);
  acked_rx_ = std::move(rx);
}

std::shared_ptr<ReplayController> ReplayController::make() {
  return std::shared_ptr<ReplayController>(new ReplayController());
}

void ReplayController::record_ack(std::uint64_t frame) {
  std::optional<std::uint64_t> now;
  {
    std::lock_guard lock(mutex_);
    // After 5, an acknowledgement of 3 or a repeated 5 returns here, so the value never falls and
    // waiters are not woken.
    if (acked_ && *acked_ >= frame) return;
    acked_ = frame;
    now = acked_;
  }
  (void)acked_tx_.send(now);
}

std::optional<std::uint64_t> ReplayController::acked() const {
  std::lock_guard lock(mutex_);
  return acked_;
}

ReplayScope ReplayController::open_scope(std::uint64_t target, qz_base::Instant deadline) {
  auto inner = std::make_shared<ScopeInner>();
  {
    std::lock_guard lock(mutex_);
    // Ids start at 1, so the default id 0 never names an entry.
    inner->id = ++next_scope_;
    scopes_[inner->id] = Entry{};
  }
  // shared_from_this needs an owning shared_ptr, which make() provides.
  inner->controller = shared_from_this();
  inner->target = target;
  inner->deadline = deadline;
  return ReplayScope(std::move(inner));
}

void ReplayController::lease_taken(std::uint64_t scope, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  ++leases_;
  bytes_ += bytes;
  ++scopes_[scope].leases;
}

void ReplayController::lease_released(std::uint64_t scope, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  // The totals drop before the lookup, so they stay right even when the scope has no entry.
  --leases_;
  bytes_ -= bytes;
  auto it = scopes_.find(scope);
  if (it == scopes_.end()) return;
  if (--it->second.leases == 0 && !it->second.alive) scopes_.erase(it);
}

void ReplayController::scope_released(std::uint64_t scope) {
  std::lock_guard lock(mutex_);
  auto it = scopes_.find(scope);
  if (it == scopes_.end()) return;
  it->second.alive = false;
  if (it->second.leases == 0) scopes_.erase(it);
}

std::size_t ReplayController::live_leases() const {
  std::lock_guard lock(mutex_);
  return leases_;
}

std::uint64_t ReplayController::live_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::size_t ReplayController::scope_entries() const {
  std::lock_guard lock(mutex_);
  return scopes_.size();
}

}  // namespace qz_stream::replay_lifecycle
