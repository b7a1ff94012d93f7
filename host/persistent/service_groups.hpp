// The persistent host's one capture group at a time. Admission hands every authenticated viewer
// here; the registry checks the viewer's connection binding, makes a group (a new owner lease set,
// the group's native capture, the group actor) when none is running, attaches the viewer and
// returns its capture handle. A group that ended is stopped completely before the next starts; a
// broken capture lifecycle poisons the registry for good and is published once, so that the
// service can end with its category.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "host/persistent/group.hpp"

namespace qz_stream::persistent_service_groups {

using persistent_authorization::OwnerLeaseSetView;
using persistent_capture::PersistentCapture;
using persistent_group::GroupRegistration;

inline constexpr std::size_t kAdmissionPermits = 8;
inline constexpr auto kFactoryLimit = std::chrono::seconds(10);

// Why the capture lifecycle broke (0: it did not).
enum class TerminalFailure : std::uint8_t {
  None = 0,
  PreviousStop = 1,       // the previous group did not complete its stop barrier
  OwnerSet = 2,           // the new group's owner lease set could not be created
  NativeCapture = 3,      // the group's native capture could not be created
  NativeCaptureTimeout = 4,
  Actor = 5,              // the group actor could not be created
  ShutdownStop = 6,       // stopping the group at service shutdown failed
};

// Builds the new group's native capture through the broker (its group capture) for the group's
// owner lease set.
using CaptureFactory = std::function<boost::asio::awaitable<PersistentCapture>(OwnerLeaseSetView)>;

class PersistentServiceGroups {
 public:
  // Draws the registry's machine generation and its first group generation: "OS randomness
  // unavailable", "nonzero persistent generation unavailable". `random` replaces the system's
  // source (tests).
  static PersistentServiceGroups create(qz_base::RuntimeHandle runtime, qz_base::Clock* clock = nullptr,
                                        std::function<std::uint64_t()> random = nullptr);

  // The viewer's virtual capture. Refusals: "persistent service stopping", "persistent admission
  // tasks full", "persistent admission task ended", "authenticated participant control binding
  // required", "registration connection binding mismatch", "persistent capture lifecycle
  // failed", "persistent group generation exhausted", and the lifecycle failures.
  boost::asio::awaitable<PersistentCapture> attach(GroupRegistration registration, CaptureFactory factory) const;
  // New attachments fail from now on, even one that waits for the lock.
  void begin_shutdown() const;
  // Closes the registry for good and stops its group; the recorded failure on a poisoned one.
  boost::asio::awaitable<void> shutdown() const;
  // The first terminal failure, once there is one.
  boost::asio::awaitable<TerminalFailure> terminal_failure() const;

  struct Shared;

 private:
  explicit PersistentServiceGroups(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// A random 64-bit number that is neither 0 nor the largest value: at most 8 draws.
std::uint64_t random_nonzero(const std::function<std::uint64_t()>& random);

}  // namespace qz_stream::persistent_service_groups
