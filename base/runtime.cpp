#include "base/runtime.hpp"

#include <thread>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

#include "base/log.hpp"

namespace qz_base {

namespace asio = boost::asio;

Cancelled::Cancelled(std::string_view what) : ErrorType(fmt::format("{} was cancelled", what)) {}

Cancelled::Cancelled(std::string_view what, std::shared_ptr<const Error> cause)
    : ErrorType(fmt::format("{} was cancelled", what), std::move(cause)) {}

namespace detail {

namespace {

// The runtime whose io_context the current thread is running (a worker, or inside block_on or
// shutdown of a current-thread runtime).
thread_local const RuntimeCore* current_core = nullptr;

class CurrentCoreScope {
 public:
  explicit CurrentCoreScope(const RuntimeCore* core) : previous_(std::exchange(current_core, core)) {}
  ~CurrentCoreScope() { current_core = previous_; }
  CurrentCoreScope(const CurrentCoreScope&) = delete;
  CurrentCoreScope& operator=(const CurrentCoreScope&) = delete;

 private:
  const RuntimeCore* previous_;
  RuntimeThreadScope runtime_thread_;
};

// Ties an io_context to its runtime, so that code holding only an executor (spawn_blocking,
// current_runtime) finds the runtime.
class RuntimeService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  RuntimeService(asio::execution_context& context, RuntimeCore* owner) : service(context), core(owner) {}
  // Only for use_service's sake: runtime_of looks a service up after has_service.
  explicit RuntimeService(asio::execution_context& context) : service(context), core(nullptr) {}

  RuntimeCore* const core;

 private:
  void shutdown() override {}
};

asio::execution_context::id RuntimeService::id;

std::size_t worker_count(const RuntimeOptions& options, bool multi_thread) {
  if (!multi_thread) return 1;
  if (options.workers > 0) return options.workers;
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

// ----- tasks

void TaskBase::abort() {
  std::lock_guard lock(mutex);
  if (finished || abort_requested) return;
  abort_requested = true;
  // The signal is emitted on the task's strand, where the task's own cancellation slots are
  // touched, and only while the task still runs.
  asio::post(executor, [self = shared_from_this()] {
    {
      std::lock_guard lock(self->mutex);
      if (self->finished) return;
      self->cancelled = true;
    }
    self->signal.emit(asio::cancellation_type::terminal);
  });
}

void TaskBase::finish(std::exception_ptr failure) {
  std::lock_guard lock(mutex);
  error = std::move(failure);
  finished = true;
  joiners.wake_all();
  done.notify_all();
  report_if_lost_locked();
}

void TaskBase::add_observer() {
  std::lock_guard lock(mutex);
  ++observers;
}

void TaskBase::drop_observer() {
  std::lock_guard lock(mutex);
  --observers;
  report_if_lost_locked();
}

void TaskBase::take_failure_locked() {
  if (taken) fail("task {} was joined already", name);
  taken = true;
  if (!error) return;
  if (cancelled) throw Cancelled(fmt::format("task {}", name), to_error(error));
  std::rethrow_exception(error);
}

void TaskBase::report_if_lost_locked() {
  if (!finished || !error || taken || observers > 0 || cancelled) return;
  taken = true;
  auto err = to_error(error);
  qz_base::log::warn("task {} failed: {}", name, err->chain());
}

// ----- the runtime

RuntimeCore::RuntimeCore(RuntimeOptions options, bool multi_thread)
    : options_(std::move(options)),
      multi_thread_(multi_thread),
      io_(static_cast<int>(worker_count(options_, multi_thread))) {
  if (options_.max_blocking_threads == 0) fail("a runtime needs at least one blocking thread");
  asio::make_service<RuntimeService>(io_, this);
}

RuntimeCore::~RuntimeCore() {
  // Normally shutdown() has stopped and joined everything; this covers a failed start.
  guard_.reset();
  io_.stop();
  workers_.clear();
}

void RuntimeCore::start() {
  if (!multi_thread_) return;
  guard_.emplace(io_.get_executor());
  std::size_t n = worker_count(options_, true);
  workers_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    workers_.emplace_back(options_.name, [this] { worker_loop(); });
  }
}

void RuntimeCore::worker_loop() {
  CurrentCoreScope scope(this);
  for (;;) {
    try {
      io_.run();
      return;
    } catch (...) {
      // Our tasks catch their own exceptions; this is a bare handler someone posted.
      auto err = to_error(std::current_exception());
      qz_base::log::warn("runtime {}: handler failed: {}", options_.name, err->chain());
    }
  }
}

bool RuntimeCore::on_own_thread() const { return current_core == this; }

asio::any_io_executor RuntimeCore::make_strand() { return asio::make_strand(io_); }

void RuntimeCore::add_task(const std::shared_ptr<TaskBase>& task) {
  std::lock_guard lock(mutex_);
  if (shutting_down_) fail("runtime {} is shut down", options_.name);
  task->id = ++next_id_;
  tasks_.emplace(task->id, task);
}

void RuntimeCore::task_finished(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  tasks_.erase(id);
  if (tasks_.empty()) tasks_done_.notify_all();
}

bool RuntimeCore::is_shut_down() const {
  std::lock_guard lock(mutex_);
  return shut_down_;
}

void RuntimeCore::wait_for(TaskBase& task) {
  // The calling thread's bound on its blocking waits, if it has one (a test's main thread).
  const auto bound = blocking_wait_bound();
  const auto give_up = std::chrono::steady_clock::now() + bound.value_or(std::chrono::seconds(0));
  const auto expired = [&] {
    return WaitExpired(fmt::format("task {} of runtime {} to end (block_on)", task.name, options_.name),
                       "it unfinished", *bound);
  };
  if (multi_thread_) {
    std::unique_lock lock(task.mutex);
    if (!bound) {
      task.done.wait(lock, [&] { return task.finished; });
    } else if (!task.done.wait_until(lock, give_up, [&] { return task.finished; })) {
      throw expired();
    }
    return;
  }
  // A current-thread runtime runs its tasks right here. One thread drives it at a time.
  std::unique_lock driving(drive_mutex_, std::try_to_lock);
  if (!driving.owns_lock()) fail("runtime {} is already running on another thread", options_.name);
  CurrentCoreScope scope(this);
  for (;;) {
    {
      std::lock_guard lock(task.mutex);
      if (task.finished) return;
    }
    if (io_.stopped()) io_.restart();
    if (bound && std::chrono::steady_clock::now() >= give_up) throw expired();
    if ((bound ? io_.run_one_until(give_up) : io_.run_one()) == 0) {
      std::lock_guard lock(task.mutex);
      if (task.finished) return;
      if (bound && !io_.stopped()) continue;  // the bound came first: looked at above
      // Every wait of ours and of Asio's keeps the context busy; running out of work with the
      // task unfinished means nothing is left that could ever wake it.
      fail("task {} can never finish: nothing is left that could wake it", task.name);
    }
  }
}

bool RuntimeCore::run_tasks_until(std::chrono::steady_clock::time_point deadline) {
  if (multi_thread_) {
    std::unique_lock lock(mutex_);
    return tasks_done_.wait_until(lock, deadline, [&] { return tasks_.empty(); });
  }
  std::unique_lock driving(drive_mutex_);
  CurrentCoreScope scope(this);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (io_.stopped()) io_.restart();
    if (io_.run_one_until(deadline) == 0 && io_.stopped()) {
      std::lock_guard lock(mutex_);
      return tasks_.empty();
    }
  }
}

bool RuntimeCore::shutdown(std::chrono::milliseconds timeout) {
  if (on_own_thread()) fail("runtime {} cannot be shut down from its own thread", options_.name);
  std::lock_guard once(shutdown_mutex_);
  std::vector<std::shared_ptr<TaskBase>> live;
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) return clean_;
    shutting_down_ = true;
    for (auto& [id, task] : tasks_) live.push_back(task);
  }
  for (auto& task : live) task->abort();
  live.clear();
  const auto deadline = std::chrono::steady_clock::now() + timeout;

  // Blocking work not yet started never will; its waiters get Cancelled.
  std::deque<std::shared_ptr<BlockingJobBase>> queued;
  {
    std::lock_guard lock(pool_mutex_);
    pool_closed_ = true;
    queued.swap(jobs_);
    pool_work_.notify_all();
  }
  for (auto& job : queued) job->cancel();
  queued.clear();

  bool tasks_ended = run_tasks_until(deadline);
  bool pool_idle;
  {
    std::unique_lock lock(pool_mutex_);
    pool_idle = pool_idle_.wait_until(lock, deadline, [&] { return pool_busy_ == 0; });
  }

  guard_.reset();
  io_.stop();
  for (auto& worker : workers_) {
    try {
      worker.join();
    } catch (...) {
      // worker_loop lets nothing escape; nothing to collect.
    }
  }
  workers_.clear();

  std::vector<Thread> pool;
  {
    std::lock_guard lock(pool_mutex_);
    pool.swap(pool_threads_);
  }
  for (auto& thread : pool) {
    if (pool_idle) {
      thread.join();
    } else {
      thread.detach();
    }
  }

  std::lock_guard lock(mutex_);
  shut_down_ = true;
  clean_ = tasks_ended && pool_idle;
  return clean_;
}

// ----- the blocking pool

void RuntimeCore::submit_blocking(std::shared_ptr<BlockingJobBase> job) {
  std::lock_guard lock(pool_mutex_);
  if (pool_closed_) fail("runtime {} is shut down", options_.name);
  jobs_.push_back(std::move(job));
  if (pool_waiting_ >= jobs_.size()) {
    pool_work_.notify_one();
    return;
  }
  if (pool_threads_.size() >= options_.max_blocking_threads) return;  // waits for a free thread
  try {
    pool_threads_.emplace_back(options_.blocking_thread_name, [this] { blocking_loop(); });
  } catch (...) {
    jobs_.pop_back();
    rethrow_with_context("start a blocking thread");
  }
}

void RuntimeCore::blocking_loop() {
  std::unique_lock lock(pool_mutex_);
  for (;;) {
    ++pool_waiting_;
    pool_work_.wait(lock, [&] { return pool_closed_ || !jobs_.empty(); });
    --pool_waiting_;
    if (jobs_.empty()) return;  // closed
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    ++pool_busy_;
    lock.unlock();
    job->run();
    job.reset();
    lock.lock();
    if (--pool_busy_ == 0) pool_idle_.notify_all();
  }
}

// Their io_context must outlive whatever may still complete into it (a blocking thread that is
// still running, a waiter parked in a channel), so they are kept: a late completion lands in a
// stopped context, never in freed memory.
void abandon(std::shared_ptr<RuntimeCore> core) {
  static std::mutex mutex;
  static auto* kept = new std::vector<std::shared_ptr<RuntimeCore>>();
  std::lock_guard lock(mutex);
  kept->push_back(std::move(core));
}

RuntimeCore& runtime_of(const asio::any_io_executor& executor) {
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  if (!asio::has_service<RuntimeService>(context)) fail("not running on a runtime");
  return *asio::use_service<RuntimeService>(context).core;
}

}  // namespace detail

// ----- Runtime

Runtime Runtime::multi_thread(RuntimeOptions options) {
  auto core = std::make_shared<detail::RuntimeCore>(std::move(options), true);
  core->start();
  return Runtime(std::move(core));
}

Runtime Runtime::current_thread(RuntimeOptions options) {
  auto core = std::make_shared<detail::RuntimeCore>(std::move(options), false);
  core->start();
  return Runtime(std::move(core));
}

Runtime& Runtime::operator=(Runtime&& other) noexcept {
  if (this != &other) {
    drop();
    core_ = std::move(other.core_);
  }
  return *this;
}

Runtime::~Runtime() { drop(); }

bool Runtime::shutdown(std::chrono::milliseconds timeout) { return core().shutdown(timeout); }

void Runtime::drop() {
  if (!core_) return;
  auto core = std::move(core_);
  bool clean = false;
  try {
    clean = core->shutdown(core->drop_timeout());
  } catch (...) {
    auto err = to_error(std::current_exception());
    qz_base::log::warn("runtime {}: shutdown failed: {}", core->name(), err->chain());
  }
  if (!clean) detail::abandon(std::move(core));
}

asio::awaitable<RuntimeHandle> current_runtime() {
  auto executor = co_await asio::this_coro::executor;
  co_return RuntimeHandle(detail::runtime_of(executor).shared_from_this());
}

}  // namespace qz_base
