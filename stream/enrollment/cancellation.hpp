// The safety rails of an enrollment: the per-directory lock that lets one enrollment (or one
// related change of the Team configuration) work on a configuration directory at a time across
// processes, the cancellation handle shared between a caller and a running enrollment, the
// publication step that is the enrollment's one point of no return, and the approval deadline on
// the boot clock (which counts time spent suspended).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/lease_clock.hpp"

namespace qz_stream::team_enrollment {

class EnrollmentCancelled : public qz_base::ErrorType<EnrollmentCancelled> {
 public:
  EnrollmentCancelled() : ErrorType("Team enrollment was cancelled") {}
};

class ExistingCompanyRegistration : public qz_base::ErrorType<ExistingCompanyRegistration> {
 public:
  ExistingCompanyRegistration()
      : ErrorType(
            "A company computer with this name is already registered. Automatic registration was paused. Check the "
            "existing registration on the company website or contact an administrator.") {}
};

// The service approved this device but the local configuration was not written: the approved
// device must be revoked before trying again. Callers tell this from every other failure by its
// type, never by words of a text that the system or a library may also use.
class ApprovedNotSaved : public qz_base::ErrorType<ApprovedNotSaved> {
 public:
  ApprovedNotSaved(std::string message, bool host_running)
      : ErrorType(std::move(message)), host_running_(host_running) {}
  // The host was found running, so the file was not written.
  bool host_running() const noexcept { return host_running_; }

 private:
  bool host_running_ = false;
};

// The enrollment lock of a configuration directory is held by another enrollment (of this
// process or another) or by a change of the Team configuration.
class EnrollmentLockBusy : public qz_base::ErrorType<EnrollmentLockBusy> {
 public:
  EnrollmentLockBusy() : ErrorType("another Team enrollment is already using this configuration directory") {}
};

// True when `error` is (or carries under context texts) EnrollmentCancelled.
bool is_enrollment_cancelled(const std::exception& error);

// ".team-enrollment.lock" in a configuration directory, held exclusively while this lives. Never
// waited for; a second acquisition fails at once, in this process as in another.
class EnrollmentLock {
 public:
  static EnrollmentLock acquire(const std::filesystem::path& config_dir);

  EnrollmentLock(EnrollmentLock&& other) noexcept;
  EnrollmentLock& operator=(EnrollmentLock&& other) noexcept;
  EnrollmentLock(const EnrollmentLock&) = delete;
  EnrollmentLock& operator=(const EnrollmentLock&) = delete;
  ~EnrollmentLock();

 private:
  explicit EnrollmentLock(int fd) : fd_(fd) {}
  void release() noexcept;
  int fd_ = -1;
};

enum class EnrollmentCancellationState { Running, Cancelled, PublicationStarted };

// A shared handle: copies work on one state. cancel() may come from any thread; the waits run on
// the enrollment's runtime.
class EnrollmentCancellation {
 public:
  EnrollmentCancellation();

  // True when cancelled (false while running and once publication started).
  bool check() const;
  // True when the enrollment is now cancelled; false when publication had already started.
  bool cancel() const;
  // The commit point: fails with EnrollmentCancelled after a cancel, with "Team enrollment
  // publication was already started" the second time; else writes `bytes` to `destination`
  // without replacement (write_private_no_replace), outside the state lock.
  void publish(const std::filesystem::path& config_dir, const std::filesystem::path& destination,
               std::string_view bytes) const;
  // Completes when the state becomes cancelled.
  boost::asio::awaitable<void> cancelled() const;
  // Told by whoever ran the enrollment once the run is over and has let go of what it held (the
  // enrollment lock among them); a caller that abandoned the run waits for it with wait_ended.
  void mark_ended() const;
  bool ended() const;
  // True once mark_ended was called, waiting at most `bound` (real time) for it.
  bool wait_ended(std::chrono::milliseconds bound) const;

  // `op`'s result, or EnrollmentCancelled: never started when already cancelled, abandoned
  // when a cancel comes first (the cancellation wait is polled first).
  template <class T>
  boost::asio::awaitable<T> run(boost::asio::awaitable<T> op) const {
    namespace asio = boost::asio;
    if (check()) throw EnrollmentCancelled();
    // Both started as one group that ends with the first to finish, success or failure (the
    // "||" operator would wait on past a failure of `op` for a cancel that never comes).
    std::optional<T> result;
    auto ex = co_await asio::this_coro::executor;
    auto [order, cancel_error, op_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, cancelled(), asio::deferred),
            asio::co_spawn(ex, qz_base::detail::store_result(std::move(op), result), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0 && !cancel_error) throw EnrollmentCancelled();
    if (result) co_return std::move(*result);
    if (op_error) std::rethrow_exception(op_error);
    throw EnrollmentCancelled();
  }
  // The same for an operation without a result.
  boost::asio::awaitable<void> run_void(boost::asio::awaitable<void> op) const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// Marks a run ended as it goes out of scope: made by the thread that runs an enrollment before
// the run starts, so that it goes after everything the run held.
class EndedOnExit {
 public:
  explicit EndedOnExit(EnrollmentCancellation run) : run_(std::move(run)) {}
  EndedOnExit(const EndedOnExit&) = delete;
  EndedOnExit& operator=(const EndedOnExit&) = delete;
  ~EndedOnExit() { run_.mark_ended(); }

 private:
  EnrollmentCancellation run_;
};

// True once every run in `runs` has ended, waiting at most `bound` (real time) in all.
bool wait_all_ended(const std::vector<EnrollmentCancellation>& runs, std::chrono::milliseconds bound);

// The life of one enrollment code, measured on the boot clock of `clock`.
struct EnrollmentDeadline {
  lease_clock::ClockSample started;
  qz_base::Duration lifetime{};  // at most 600 s
  const qz_base::Clock* clock = &qz_base::default_clock();

  // True once the elapsed time reaches the lifetime; "read sleep-inclusive Team enrollment
  // clock" when the clock cannot be read or went backwards.
  bool expired() const;
  // The positive time left, or "the Team enrollment code expired before approval".
  qz_base::Duration remaining() const;
};

}  // namespace qz_stream::team_enrollment
