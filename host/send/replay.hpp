// What the viewer has acknowledged, and the reliable sends that wait on it.
//
// Frames the host sends reliably again (a still picture's copies) go inside a scope with a
// target frame and a deadline, each send holding a lease with its size; the sender stops once
// the viewer acknowledged the target or the deadline passed, and the leases tell how many sends
// and how many of their bytes are out at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"

namespace qz_stream::replay_lifecycle {

class ReplayController;

// One scope's shared part: released by its last holder, which marks the scope not alive.
struct ScopeInner {
  std::shared_ptr<ReplayController> controller;
  std::uint64_t id = 0;
  std::uint64_t target = 0;
  qz_base::Instant deadline;
  ~ScopeInner();
};

enum class StopReason { acknowledged, expired };

class ReplayLease;

class ReplayScope {
 public:
  explicit ReplayScope(std::shared_ptr<ScopeInner> inner) : inner_(std::move(inner)) {}
  // True when an acknowledged frame exists and is at least `frame`.
  bool is_acked(std::uint64_t frame) const;
  ReplayLease lease(std::uint64_t bytes) const;
  std::uint64_t target() const { return inner_->target; }

 private:
  std::shared_ptr<ScopeInner> inner_;
};

class ReplayLease {
 public:
  ReplayLease(std::shared_ptr<ScopeInner> scope, std::uint64_t bytes) : scope_(std::move(scope)), bytes_(bytes) {}
  ReplayLease(ReplayLease&& other) noexcept = default;
  ReplayLease& operator=(ReplayLease&&) = delete;
  ReplayLease(const ReplayLease&) = delete;
  ~ReplayLease();
  // Completes once the acknowledged frame reaches the scope's target.
  boost::asio::awaitable<void> wait_acked() const;
  // Acknowledged at once when the target is acknowledged, expired at once past the deadline,
  // otherwise whichever comes first.
  boost::asio::awaitable<StopReason> wait_for_stop_before_send(qz_base::Clock& clock) const;

 private:
  std::shared_ptr<ScopeInner> scope_;
  std::uint64_t bytes_ = 0;
};

class ReplayController : public std::enable_shared_from_this<ReplayController> {
 public:
  static std::shared_ptr<ReplayController> make();
  // The viewer acknowledged `frame`; the highest one counts.
  void record_ack(std::uint64_t frame);
  std::optional<std::uint64_t> acked() const;
  ReplayScope open_scope(std::uint64_t target, qz_base::Instant deadline);

  std::size_t live_leases() const;
  std::uint64_t live_bytes() const;
  std::size_t scope_entries() const;

 private:
  friend struct ScopeInner;
  friend class ReplayScope;
  friend class ReplayLease;
  ReplayController();
  void lease_taken(std::uint64_t scope, std::uint64_t bytes);
  void lease_released(std::uint64_t scope, std::uint64_t bytes);
  void scope_released(std::uint64_t scope);

  struct Entry {
    std::size_t leases = 0;
    bool alive = true;
  };
  mutable std::mutex mutex_;
  std::optional<std::uint64_t> acked_;
  std::size_t leases_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t next_scope_ = 0;
  std::map<std::uint64_t, Entry> scopes_;
  qz_base::WatchSender<std::optional<std::uint64_t>> acked_tx_;
  qz_base::WatchReceiver<std::optional<std::uint64_t>> acked_rx_;
};

}  // namespace qz_stream::replay_lifecycle
