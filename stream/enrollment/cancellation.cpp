/*
 * Implements the lock file, the shared cancellation state and the deadline arithmetic. Under one
 * mutex the state moves from Running either to Cancelled or to PublicationStarted and never leaves
 * them; cancel and publish compete for that single step, and whichever gets there first decides.
 * Coroutines parked in cancelled are woken through timers kept in the same state. A separate ended
 * flag tells waiting threads that a run is over.
 */
#include "stream/enrollment/cancellation.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "stream/enrollment/files.hpp"

namespace qz_stream::team_enrollment {

namespace asio = boost::asio;

// The cast gives null for exceptions outside qz_base::Error, such as std::bad_alloc, which
// therefore count as not cancelled.
bool is_enrollment_cancelled(const std::exception& error) {
  const auto* e = dynamic_cast<const qz_base::Error*>(&error);
  return e != nullptr && qz_base::has<EnrollmentCancelled>(*e);
}

// ---- lock ---------------------------------------------------------------------------------------

EnrollmentLock EnrollmentLock::acquire(const std::filesystem::path& config_dir) {
  const auto path = config_dir / ".team-enrollment.lock";
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
  // from hanging on a special file. O_CLOEXEC matters for the lock: an exec'd child would
  // otherwise share the open file and could keep it locked after this process is gone.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) throw qz_base::Error("open Team enrollment lock", qz_base::IoError::last());
  EnrollmentLock lock(fd);  // closes on every failure below
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw qz_base::IoError::last();
  if (!S_ISREG(st.st_mode)) qz_base::fail("Team enrollment lock must be a regular file");
  // Mode 0600 passes because 0600 & 077 is 0; 0640 leaves 040 and is refused.
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    qz_base::fail("Team enrollment lock must be owned by this user and private");
  }
  int rc = 0;
  do {
    // flock belongs to the open file description and each acquire opens its own, which is why a
    // second call in the same process conflicts too.
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) throw EnrollmentLockBusy();
  return lock;
}

EnrollmentLock::EnrollmentLock(EnrollmentLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

EnrollmentLock& EnrollmentLock::operator=(EnrollmentLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

EnrollmentLock::~EnrollmentLock() { release(); }

// The file stays on disk: removing it would let one process hold the old inode while another locks
// a new file of the same name.
void EnrollmentLock::release() noexcept {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

// ---- cancellation -------------------------------------------------------------------------------

struct EnrollmentCancellation::Shared {
  mutable std::mutex mu;
  EnrollmentCancellationState state = EnrollmentCancellationState::Running;
  // The waits parked in cancelled(): a cancel wakes each on its own executor.
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;
  // Independent of state: a cancelled run may still hold the enrollment lock until this is set.
  bool ended = false;
  std::condition_variable ended_cv;
};

EnrollmentCancellation::EnrollmentCancellation() : shared_(std::make_shared<Shared>()) {}

bool EnrollmentCancellation::check() const {
  std::lock_guard lock(shared_->mu);
  return shared_->state == EnrollmentCancellationState::Cancelled;
}

bool EnrollmentCancellation::cancel() const {
  std::vector<std::shared_ptr<asio::steady_timer>> wake;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->state == EnrollmentCancellationState::PublicationStarted) return false;
    if (shared_->state == EnrollmentCancellationState::Cancelled) return true;
    shared_->state = EnrollmentCancellationState::Cancelled;
    wake.swap(shared_->waiters);
  }
  for (auto& timer : wake) {
    // Asio timers must not be used from two threads at once, and cancel() may run on any thread,
    // so the timer is cancelled on its own executor. The captured pointer keeps it alive until
    // then.
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
  return true;
}

void EnrollmentCancellation::publish(const std::filesystem::path& config_dir, const std::filesystem::path& destination,
                                     std::string_view bytes) const {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->state == EnrollmentCancellationState::Cancelled) throw EnrollmentCancelled();
    if (shared_->state == EnrollmentCancellationState::PublicationStarted) {
      qz_base::fail("Team enrollment publication was already started");
    }
    // Set before the write and kept if the write fails: from here on cancel returns false and a
    // second publish is refused.
    shared_->state = EnrollmentCancellationState::PublicationStarted;
  }
  write_private_no_replace(config_dir, destination, bytes);
}

asio::awaitable<void> EnrollmentCancellation::cancelled() const {
  // The coroutine's own reference, so that nothing after the wait depends on the handle still
  // existing.
  auto shared = shared_;
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
  {
    // Registered and read under one lock, so a cancel can never fall between the two.
    std::lock_guard lock(shared->mu);
    if (shared->state == EnrollmentCancellationState::Cancelled) co_return;
    // Each run() parks one timer here, so a wait that ends without a cancel has to take its timer
    // out again, or the list would grow with every poll.
    shared->waiters.push_back(timer);
  }
  boost::system::error_code ec;
  // The error code is not examined: a cancel and an abandoned wait both abort the timer, and only
  // the state read below tells them apart.
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  std::lock_guard lock(shared->mu);
  if (shared->state == EnrollmentCancellationState::Cancelled) co_return;
  // The wait itself was cancelled (the race's other side finished first).
  std::erase(shared->waiters, timer);
  throw boost::system::system_error(asio::error::operation_aborted);
}

void EnrollmentCancellation::mark_ended() const {
  {
    std::lock_guard lock(shared_->mu);
    shared_->ended = true;
  }
  shared_->ended_cv.notify_all();
}

bool EnrollmentCancellation::ended() const {
  std::lock_guard lock(shared_->mu);
  return shared_->ended;
}

bool EnrollmentCancellation::wait_ended(std::chrono::milliseconds bound) const {
  std::unique_lock lock(shared_->mu);
  // The predicate covers a mark_ended that came before this call as well as spurious wakeups.
  return shared_->ended_cv.wait_for(lock, bound, [&] { return shared_->ended; });
}

bool wait_all_ended(const std::vector<EnrollmentCancellation>& runs, std::chrono::milliseconds bound) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  for (const auto& run : runs) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    // One budget for all runs: with a bound of 100 ms, a first run that ends after 60 ms leaves
    // about 40 ms for the second. Once it is used up, the zero wait still accepts runs that have
    // already ended.
    if (!run.wait_ended(std::max(left, std::chrono::milliseconds::zero()))) return false;
  }
  return true;
}

asio::awaitable<void> EnrollmentCancellation::run_void(asio::awaitable<void> op) const {
  // run keeps its result in std::optional<T>, which cannot hold void, so the operation is given a
  // bool to return.
  auto wrapped = [](asio::awaitable<void> inner) -> asio::awaitable<bool> {
    co_await std::move(inner);
    co_return true;
  };
  co_await run(wrapped(std::move(op)));
}

// ---- deadline -----------------------------------------------------------------------------------

namespace {

qz_base::Duration elapsed_on(const EnrollmentDeadline& d) {
  try {
    return d.started.elapsed(*d.clock).to_duration();
  } catch (const qz_base::Error& e) {
    throw qz_base::Error("read sleep-inclusive Team enrollment clock", e);
  }
}

}  // namespace

bool EnrollmentDeadline::expired() const { return elapsed_on(*this) >= lifetime; }

qz_base::Duration EnrollmentDeadline::remaining() const {
  const qz_base::Duration left = lifetime - elapsed_on(*this);
  // With a lifetime of 600 s and 600 s elapsed the rest is 0 and this fails, in step with the >=
  // in expired.
  if (left <= qz_base::Duration::zero()) qz_base::fail("the Team enrollment code expired before approval");
  return left;
}

}  // namespace qz_stream::team_enrollment
