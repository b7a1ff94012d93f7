#include "base/thread.hpp"

#include <pthread.h>

#include <cerrno>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

namespace qz_base {

namespace {
thread_local int runtime_depth = 0;
thread_local std::optional<std::chrono::seconds> wait_bound;

}  // namespace

std::string truncate_thread_name(std::string_view name) {
  if (auto zero = name.find('\0'); zero != std::string_view::npos) name = name.substr(0, zero);
  // Linux keeps 15 bytes of a name; a cut never splits a character.
  return std::string(utf8::truncate(name, kThreadNameMax));
}

void set_current_thread_name(std::string_view name) {
  std::string cut = truncate_thread_name(name);
  if (int rc = pthread_setname_np(pthread_self(), cut.c_str()); rc != 0) {
    throw Error(fmt::format("name thread {}", cut), IoError::from_errno(rc));
  }
}

std::string current_thread_name() {
  char buf[kThreadNameMax + 1] = {};
  if (int rc = pthread_getname_np(pthread_self(), buf, sizeof buf); rc != 0) {
    throw Error("read thread name", IoError::from_errno(rc));
  }
  return std::string(buf);
}

bool on_runtime_thread() { return runtime_depth > 0; }

void set_blocking_wait_bound(std::optional<std::chrono::seconds> bound) { wait_bound = bound; }
std::optional<std::chrono::seconds> blocking_wait_bound() { return wait_bound; }

namespace detail {

RuntimeThreadScope::RuntimeThreadScope() { ++runtime_depth; }
RuntimeThreadScope::~RuntimeThreadScope() { --runtime_depth; }

void check_may_block(std::string_view what) {
  if (on_runtime_thread()) fail("{} would block a runtime thread", what);
}

void report_uncollected(const ThreadState& state) {
  auto err = to_error(state.error);
  qz_base::log::warn("thread {} failed: {}", state.name, err->chain());
}

void run_thread_body(const std::shared_ptr<ThreadState>& state, const std::function<void()>& body) {
  std::exception_ptr error;
  try {
    set_current_thread_name(state->name);
    body();
  } catch (...) {
    error = std::current_exception();
  }
  std::lock_guard lock(state->mutex);
  state->error = error;
  state->finished = true;
  if (state->detached && state->error) report_uncollected(*state);
}

}  // namespace detail

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    join_quietly();
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Thread::~Thread() { join_quietly(); }

void Thread::join() {
  if (!thread_.joinable()) fail("join of a thread that is not running");
  thread_.join();
  std::exception_ptr error;
  {
    std::lock_guard lock(state_->mutex);
    error = std::exchange(state_->error, nullptr);
  }
  if (error) std::rethrow_exception(error);
}

void Thread::detach() {
  if (!thread_.joinable()) fail("detach of a thread that is not running");
  std::lock_guard lock(state_->mutex);
  state_->detached = true;
  thread_.detach();
  if (state_->finished && state_->error) report_uncollected(*state_);
}

const std::string& Thread::name() const {
  static const std::string none;
  return state_ ? state_->name : none;
}

void Thread::join_quietly() noexcept {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // The thread owns its own handle (it is tearing down the object that holds it): joining
    // would deadlock, so it runs on as a detached thread.
    detach();
    return;
  }
  thread_.join();
  std::lock_guard lock(state_->mutex);
  if (state_->error) report_uncollected(*state_);
  state_->error = nullptr;
}

}  // namespace qz_base
