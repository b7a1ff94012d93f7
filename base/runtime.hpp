// The async runtime: Asio's io_context with named worker threads, tasks with join handles, a
// pool for blocking work, and an orderly shutdown.
//
//   auto rt = qz_base::Runtime::multi_thread({.name = "qz-net", .workers = 4});
//   auto h = rt.spawn("register", register_loop(clock));   // JoinHandle<void>
//   h.abort();                                             // cancels the task
//   int n = rt.block_on(count_hosts());                    // from a plain thread
//   rt.shutdown(std::chrono::milliseconds(100));
//
//   // inside a task: blocking work on the pool, resumed on the task's own executor
//   auto bytes = co_await qz_base::spawn_blocking([&] { return read_file(path); });
//   // (see spawn_blocking for a g++ 12 pitfall with lambdas that capture by value)
//
// Two kinds of runtime: multi-threaded (N workers run the tasks) and current-thread (the tasks
// run on the caller, inside block_on and shutdown). Each task runs on its own strand, so a task
// never runs on two threads at once and aborting it is race-free.
//
// A task's exception is never silently lost: join() rethrows it, and a task whose handle was
// dropped (detached) prints one line "task {name} failed: {chain}" on standard error. A task
// that fails because it was aborted (by its handle or by shutdown) is not reported.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"
#include "base/thread.hpp"
#include "base/wait_expired.hpp"
#include "base/wait_queue.hpp"

namespace qz_base {

// "{what} was cancelled": join() of a task that was aborted and did not end with a value (the
// cause is what the task threw on its way out), or blocking work that never started because its
// runtime shut down.
class Cancelled : public ErrorType<Cancelled> {
 public:
  explicit Cancelled(std::string_view what);
  Cancelled(std::string_view what, std::shared_ptr<const Error> cause);
};

struct RuntimeOptions {
  // The worker threads' name, also the runtime's name in messages.
  std::string name = "qz-runtime";
  // Worker threads of a multi-threaded runtime; 0: one per processor.
  std::size_t workers = 0;
  // The most threads spawn_blocking starts; further work waits for a free one.
  std::size_t max_blocking_threads = 16;
  std::string blocking_thread_name = "qz-blocking";
  // How long the destructor's shutdown waits, when shutdown() was not called.
  std::chrono::milliseconds drop_timeout = std::chrono::seconds(5);
};

template <class T>
class JoinHandle;
class RuntimeHandle;

namespace detail {

class RuntimeCore;

struct TaskKey {
  explicit TaskKey() = default;
};

struct TaskBase : std::enable_shared_from_this<TaskBase> {
  TaskBase(std::string task_name, boost::asio::any_io_executor strand)
      : name(std::move(task_name)), executor(std::move(strand)) {}
  virtual ~TaskBase() = default;

  // Cancels the task through its cancellation signal, on its own strand.
  void abort();
  // Called once by the task itself when it ends.
  void finish(std::exception_ptr failure);
  void add_observer();
  void drop_observer();
  // Caller holds the mutex; finished is true. Rethrows the task's failure (as Cancelled after
  // an abort) and marks the result taken.
  void take_failure_locked();

  const std::string name;
  const boost::asio::any_io_executor executor;
  std::uint64_t id = 0;

  std::mutex mutex;  // before `joiners`
  bool finished = false;
  bool abort_requested = false;
  // The abort reached the task before it ended on its own. Only then is a failure the abort's
  // doing: it becomes Cancelled for join() and is not reported.
  bool cancelled = false;
  bool taken = false;
  std::size_t observers = 1;  // the handle, and every join in progress
  std::exception_ptr error;
  boost::asio::cancellation_signal signal;
  WaitQueue joiners{mutex};
  std::condition_variable done;

 private:
  void report_if_lost_locked();
};

template <class T>
struct Task : TaskBase {
  using TaskBase::TaskBase;
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::optional<Stored> value;

  T take() {
    std::lock_guard lock(mutex);
    take_failure_locked();
    if constexpr (!std::is_void_v<T>) return std::move(*value);
  }
};

// One join in progress keeps the task observed for as long as the join's frame lives, even if
// the join is never awaited.
class ObserverRef {
 public:
  explicit ObserverRef(std::shared_ptr<TaskBase> task) : task_(std::move(task)) { task_->add_observer(); }
  ObserverRef(ObserverRef&& other) noexcept = default;
  ObserverRef(const ObserverRef&) = delete;
  ~ObserverRef() {
    if (task_) task_->drop_observer();
  }

 private:
  std::shared_ptr<TaskBase> task_;
};

struct BlockingJobBase {
  virtual ~BlockingJobBase() = default;
  virtual void run() = 0;
  // The job will never run (the runtime shut down first).
  virtual void cancel() = 0;
};

class RuntimeCore : public std::enable_shared_from_this<RuntimeCore> {
 public:
  RuntimeCore(RuntimeOptions options, bool multi_thread);
  ~RuntimeCore();
  void start();

  template <class T>
  JoinHandle<T> spawn(std::string name, boost::asio::awaitable<T> body);

  // Waits (or, on a current-thread runtime, runs the tasks) until `task` has finished.
  void wait_for(TaskBase& task);
  bool shutdown(std::chrono::milliseconds timeout);
  bool is_shut_down() const;
  void submit_blocking(std::shared_ptr<BlockingJobBase> job);

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  const std::string& name() const { return options_.name; }
  std::chrono::milliseconds drop_timeout() const { return options_.drop_timeout; }
  // True on a thread that runs this runtime's tasks.
  bool on_own_thread() const;

 private:
  template <class T>
  static boost::asio::awaitable<void> run_task(RuntimeCore* core, std::shared_ptr<Task<T>> task,
                                               boost::asio::awaitable<T> body);

  boost::asio::any_io_executor make_strand();
  void add_task(const std::shared_ptr<TaskBase>& task);
  void task_finished(std::uint64_t id);
  bool run_tasks_until(std::chrono::steady_clock::time_point deadline);
  void worker_loop();
  void blocking_loop();

  const RuntimeOptions options_;
  const bool multi_thread_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<Thread> workers_;

  std::mutex shutdown_mutex_;  // one shutdown at a time
  std::mutex drive_mutex_;     // one thread runs a current-thread runtime at a time
  mutable std::mutex mutex_;
  std::condition_variable tasks_done_;
  std::unordered_map<std::uint64_t, std::shared_ptr<TaskBase>> tasks_;
  std::uint64_t next_id_ = 0;
  bool shutting_down_ = false;
  bool shut_down_ = false;
  bool clean_ = false;

  // The blocking pool.
  std::mutex pool_mutex_;
  std::condition_variable pool_work_;
  std::condition_variable pool_idle_;
  std::deque<std::shared_ptr<BlockingJobBase>> jobs_;
  std::vector<Thread> pool_threads_;
  std::size_t pool_waiting_ = 0;
  std::size_t pool_busy_ = 0;
  bool pool_closed_ = false;
};

// The runtime whose io_context runs `executor`; throws Error when there is none.
RuntimeCore& runtime_of(const boost::asio::any_io_executor& executor);
// Keeps a runtime whose shutdown ran out of time for the rest of the process.
void abandon(std::shared_ptr<RuntimeCore> core);

template <class R, class F>
class BlockingJob final : public BlockingJobBase {
 public:
  explicit BlockingJob(F fn) : fn_(std::move(fn)) {}

  void run() override {
    std::exception_ptr failure;
    try {
      if constexpr (std::is_void_v<R>) {
        (*fn_)();
      } else {
        value_.emplace((*fn_)());
      }
    } catch (...) {
      failure = std::current_exception();
    }
    // The function and what it captured go here, on the blocking thread, before the waiter
    // resumes.
    fn_.reset();
    std::lock_guard lock(mutex_);
    error_ = failure;
    done_ = true;
    waiters_.wake_all();
  }

  void cancel() override {
    fn_.reset();
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    done_ = true;
    waiters_.wake_all();
  }

  static boost::asio::awaitable<R> wait(std::shared_ptr<BlockingJob> job) {
    // Cancellation is not honoured here: `fn` may refer to the awaiting frame, so the frame
    // must not go before `fn` has finished.
    co_await WaitQueue::wait(std::shared_ptr<WaitQueue>(job, &job->waiters_),
                             [j = job.get()] { return j->done_; }, 0,
                             boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                                                 boost::asio::use_awaitable));
    std::lock_guard lock(job->mutex_);
    if (job->cancelled_) throw Cancelled("blocking work");
    if (job->error_) std::rethrow_exception(job->error_);
    if constexpr (!std::is_void_v<R>) co_return std::move(*job->value_);
  }

 private:
  using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

  std::optional<F> fn_;
  std::mutex mutex_;
  bool done_ = false;
  bool cancelled_ = false;
  std::exception_ptr error_;
  std::optional<Stored> value_;
  WaitQueue waiters_{mutex_};
};

}  // namespace detail

// The owner's view of a spawned task. Dropping it (or detach()) lets the task run on its own.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(detail::TaskKey, std::shared_ptr<detail::Task<T>> task) : task_(std::move(task)) {}
  JoinHandle(JoinHandle&& other) noexcept = default;
  JoinHandle& operator=(JoinHandle other) noexcept {
    task_.swap(other.task_);
    return *this;
  }
  JoinHandle(const JoinHandle&) = delete;
  ~JoinHandle() { detach(); }

  // The task's result, or its exception rethrown (Cancelled if it was aborted and did not end
  // with a value). A result is taken once. Cancelling the join leaves the task running.
  boost::asio::awaitable<T> join() {
    if (!task_) fail("join of an empty task handle");
    return join_on(task_, detail::ObserverRef(task_));
  }

  // Cancels the task: the operation it waits on ends with operation_aborted.
  void abort() const {
    if (task_) task_->abort();
  }
  bool is_finished() const {
    if (!task_) return false;
    std::lock_guard lock(task_->mutex);
    return task_->finished;
  }
  void detach() {
    if (auto task = std::exchange(task_, nullptr)) task->drop_observer();
  }
  const std::string& name() const {
    static const std::string none;
    return task_ ? task_->name : none;
  }

 private:
  friend class Runtime;

  static boost::asio::awaitable<T> join_on(std::shared_ptr<detail::Task<T>> task, detail::ObserverRef) {
    co_await detail::WaitQueue::wait(std::shared_ptr<detail::WaitQueue>(task, &task->joiners),
                                     [t = task.get()] { return t->finished; }, 0, boost::asio::use_awaitable);
    co_await detail::throw_if_cancelled();
    co_return task->take();
  }

  std::shared_ptr<detail::Task<T>> task_;
};

// A shared reference to a runtime, for code that spawns tasks but does not own the runtime.
class RuntimeHandle {
 public:
  explicit RuntimeHandle(std::shared_ptr<detail::RuntimeCore> core) : core_(std::move(core)) {}

  // Throws Error once the runtime is shutting down.
  template <class T>
  JoinHandle<T> spawn(std::string name, boost::asio::awaitable<T> task) const {
    return core_->spawn(std::move(name), std::move(task));
  }
  // For I/O objects (sockets, timers). Start coroutines with spawn(), so that shutdown can stop
  // them.
  boost::asio::any_io_executor executor() const { return core_->executor(); }
  const std::string& name() const { return core_->name(); }

 private:
  friend class WeakRuntimeHandle;
  std::shared_ptr<detail::RuntimeCore> core_;
};

// A reference to a runtime that does not keep it alive: for objects that the runtime's own
// pending work may hold, so that the two never keep each other alive.
class WeakRuntimeHandle {
 public:
  explicit WeakRuntimeHandle(const RuntimeHandle& runtime) : core_(runtime.core_) {}
  // The runtime while it still exists.
  std::optional<RuntimeHandle> lock() const {
    if (auto core = core_.lock()) return RuntimeHandle(std::move(core));
    return std::nullopt;
  }

 private:
  std::weak_ptr<detail::RuntimeCore> core_;
};

class Runtime {
 public:
  // N named worker threads run the tasks.
  static Runtime multi_thread(RuntimeOptions options = {});
  // The tasks run on the thread that calls block_on (or shutdown).
  static Runtime current_thread(RuntimeOptions options = {});

  Runtime(Runtime&&) noexcept = default;
  Runtime& operator=(Runtime&& other) noexcept;
  Runtime(const Runtime&) = delete;
  // Shuts down with options.drop_timeout unless shutdown() ran.
  ~Runtime();

  // Starts `task`; the handle can join or abort it. Throws Error once the runtime is shutting
  // down.
  template <class T>
  JoinHandle<T> spawn(std::string name, boost::asio::awaitable<T> task) {
    return core().spawn(std::move(name), std::move(task));
  }

  // Runs `task` to its end from a plain thread and returns its result or rethrows its exception.
  // Refused on a runtime thread (it would stall that runtime).
  template <class T>
  T block_on(boost::asio::awaitable<T> task) {
    detail::check_may_block("block_on");
    auto handle = core().spawn("block_on", std::move(task));
    try {
      core().wait_for(*handle.task_);
    } catch (const WaitExpired&) {
      handle.abort();  // given up: the task ends as soon as it can, for nobody
      throw;
    }
    return handle.task_->take();
  }

  // Aborts every task, refuses new ones, and waits up to `timeout` for the tasks and the blocking
  // work to end; then the workers stop. True when everything ended in time; otherwise what is
  // left is abandoned (blocking threads run on detached, and late completions land in the
  // stopped runtime, never in freed memory). Later calls return the first result.
  bool shutdown(std::chrono::milliseconds timeout);

  RuntimeHandle handle() const {
    core();
    return RuntimeHandle(core_);
  }
  boost::asio::any_io_executor executor() const { return core().executor(); }
  const std::string& name() const { return core().name(); }

 private:
  explicit Runtime(std::shared_ptr<detail::RuntimeCore> core) : core_(std::move(core)) {}
  detail::RuntimeCore& core() const {
    if (!core_) fail("use of a moved-from runtime");
    return *core_;
  }
  void drop();

  std::shared_ptr<detail::RuntimeCore> core_;
};

// Runs `fn` on the blocking pool of the runtime that runs the calling coroutine and resumes on
// the coroutine's own executor with fn's result or exception. The wait is not cancellable: `fn`
// may use the caller's locals, so the caller stays until `fn` has returned, and `fn` must bound
// its own time. Throws Cancelled when the runtime shut down before `fn` could start (it then
// never runs).
//
// g++ 12 destroys a capturing lambda (or any aggregate) that is written inside a co_await
// expression twice. Capture by reference, or name the function first:
//   auto work = [path] { return read_file(path); };
//   auto bytes = co_await qz_base::spawn_blocking(std::move(work));
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  auto executor = co_await boost::asio::this_coro::executor;
  detail::RuntimeCore& core = detail::runtime_of(executor);
  // Already cancelled: fail before fn starts rather than run it for nobody.
  co_await detail::throw_if_cancelled();
  auto job = std::make_shared<detail::BlockingJob<R, F>>(std::move(fn));
  core.submit_blocking(job);
  co_return co_await detail::BlockingJob<R, F>::wait(std::move(job));
}

// The runtime that runs the calling coroutine.
boost::asio::awaitable<RuntimeHandle> current_runtime();

// ---------------------------------------------------------------------------------------------

template <class T>
JoinHandle<T> detail::RuntimeCore::spawn(std::string name, boost::asio::awaitable<T> body) {
  auto task = std::make_shared<Task<T>>(std::move(name), make_strand());
  add_task(task);
  // The completion handler owns the task, so the signal whose slot the spawned thread uses lives
  // until that thread is completely done (it still resumes after the task body has returned).
  auto slot = task->signal.slot();
  boost::asio::co_spawn(task->executor, run_task(this, task, std::move(body)),
                        boost::asio::bind_cancellation_slot(slot, [task](std::exception_ptr) {}));
  return JoinHandle<T>(TaskKey{}, std::move(task));
}

template <class T>
boost::asio::awaitable<void> detail::RuntimeCore::run_task(RuntimeCore* core, std::shared_ptr<Task<T>> task,
                                                           boost::asio::awaitable<T> body) {
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      task->value.emplace();
    } else {
      task->value.emplace(co_await std::move(body));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  task->finish(failure);
  core->task_finished(task->id);
}

}  // namespace qz_base
