// Named threads.
//
// Every thread of the system is started through Thread so that it carries its name ("qz-inject",
// "qz-net") in the OS, where ps, top and debuggers show it. Linux keeps 15 bytes of a name; longer
// names are cut at 15 bytes without splitting a UTF-8 character.
//
// A Thread joins on destruction. An exception that escapes the body is kept and rethrown by join();
// if nobody collects it (the thread was detached, or destroyed without join), one line
// "thread {name} failed: {chain}" goes to standard error, so a failure is never silent.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace qz_base {

// The most bytes of a thread name the kernel keeps (16 with the terminating zero).
inline constexpr std::size_t kThreadNameMax = 15;

// `name` cut to at most kThreadNameMax bytes, never inside a UTF-8 sequence, and at the first
// zero byte if there is one.
std::string truncate_thread_name(std::string_view name);

// Names the calling thread (cut as truncate_thread_name does).
void set_current_thread_name(std::string_view name);

// The calling thread's OS name.
std::string current_thread_name();

// True on a thread that runs an async runtime: a worker of a multi-threaded runtime, or a thread
// inside block_on. Blocking calls (a channel's *_blocking, Clock::block_until) refuse to run there,
// because they would stall every task of that runtime.
bool on_runtime_thread();

// A bound in real time on the calling thread's blocking waits for another thread's event:
// block_on's wait for its task, a channel's *_blocking, the manual clock's block_until. Past it
// they throw WaitExpired. Unset, as in the programs, they wait as long as the event takes. The
// test programs set it on their main thread, so that a test whose awaited event never comes fails
// with what it waited for instead of hanging until the test runner kills it without a word.
void set_blocking_wait_bound(std::optional<std::chrono::seconds> bound);
std::optional<std::chrono::seconds> blocking_wait_bound();

namespace detail {
// Marks the calling thread as running a runtime for the scope's lifetime (nests).
class RuntimeThreadScope {
 public:
  RuntimeThreadScope();
  ~RuntimeThreadScope();
  RuntimeThreadScope(const RuntimeThreadScope&) = delete;
  RuntimeThreadScope& operator=(const RuntimeThreadScope&) = delete;
};

// Throws qz_base::Error("{what} would block a runtime thread") on a runtime thread.
void check_may_block(std::string_view what);

struct ThreadState {
  std::string name;
  std::mutex mutex;
  std::exception_ptr error;  // what escaped the body
  bool finished = false;
  bool detached = false;
};

void run_thread_body(const std::shared_ptr<ThreadState>& state, const std::function<void()>& body);
void report_uncollected(const ThreadState& state);
}  // namespace detail

// A joining std::thread with an OS name.
class Thread {
 public:
  Thread() = default;

  // `body` may be move-only (it can own a channel sender); it is destroyed on the new thread.
  template <class F, class = std::enable_if_t<std::is_invocable_v<std::decay_t<F>&>>>
  Thread(std::string_view name, F&& body) : state_(std::make_shared<detail::ThreadState>()) {
    state_->name = truncate_thread_name(name);
    thread_ = std::thread([state = state_, body = std::decay_t<F>(std::forward<F>(body))]() mutable {
      detail::run_thread_body(state, [&body] { body(); });
    });
  }

  Thread(Thread&&) noexcept = default;
  // Joins the thread this one held before taking `other`'s.
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  bool joinable() const noexcept { return thread_.joinable(); }
  // Waits for the body to end and rethrows the exception that escaped it, if any.
  void join();
  // Lets the thread run on its own; a failure is then reported on standard error.
  void detach();
  // The name as the OS keeps it (already cut to 15 bytes); empty for a default-made Thread.
  const std::string& name() const;
  std::thread::id get_id() const noexcept { return thread_.get_id(); }

 private:
  void join_quietly() noexcept;

  std::shared_ptr<detail::ThreadState> state_;
  std::thread thread_;
};

}  // namespace qz_base
