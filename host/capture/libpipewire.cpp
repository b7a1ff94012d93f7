/*
 * Wraps PipeWire's initialisation, error codes and type names, and provides two objects through
 * which a loop's thread and its owner talk. QuitSignal carries a stop request into the loop;
 * StartReport carries the start-up result back and wakes whoever waits for it. Each guards its
 * state with its own mutex and remembers what happened, so a request or report made early is not
 * lost.
 */
#include "host/capture/libpipewire.hpp"

#include <spa/buffer/type-info.h>
#include <spa/debug/types.h>
#include <spa/param/audio/type-info.h>
#include <spa/param/video/type-info.h>

#include <system_error>

namespace qz_stream::pipewire {

void init_once() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

qz_base::IoError errno_error(int errnum) {
  // PipeWire returns negative codes while errno is positive; both are accepted, so -2 and 2 give
  // the same error. A 0 becomes EIO, so a failure is never described as success.
  if (errnum < 0) errnum = -errnum;
  if (errnum == 0) errnum = EIO;
  return qz_base::IoError::from_errno(errnum);
}

void QuitSignal::attach(pw_main_loop* loop) {
  std::lock_guard lock(mutex_);
  loop_ = loop;
  event_ = pw_loop_add_event(pw_main_loop_get_loop(loop), &QuitSignal::on_event, this);
  // Replays a request made before the loop was attached; otherwise the loop would start and miss
  // it.
  if (requested_ && event_ != nullptr) pw_loop_signal_event(pw_main_loop_get_loop(loop), event_);
}

void QuitSignal::detach() {
  std::lock_guard lock(mutex_);
  // Uses the loop, so detach() must run before the loop is destroyed. The mutex keeps signal()
  // from touching the event during removal.
  if (loop_ != nullptr && event_ != nullptr) pw_loop_destroy_source(pw_main_loop_get_loop(loop_), event_);
  loop_ = nullptr;
  event_ = nullptr;
}

void QuitSignal::signal() {
  std::lock_guard lock(mutex_);
  requested_ = true;
  if (loop_ != nullptr && event_ != nullptr) pw_loop_signal_event(pw_main_loop_get_loop(loop_), event_);
}

bool QuitSignal::requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

void QuitSignal::on_event(void* data, std::uint64_t) {
  auto* self = static_cast<QuitSignal*>(data);
  // Runs on the loop's thread, inside the loop: the loop pointer cannot go away meanwhile.
  pw_main_loop* loop = nullptr;
  {
    std::lock_guard lock(self->mutex_);
    loop = self->loop_;
  }
  if (loop != nullptr) pw_main_loop_quit(loop);
}

std::string audio_format_name(std::uint32_t format) {
  const char* n = spa_debug_type_find_short_name(spa_type_audio_format, format);
  return n != nullptr ? n : std::to_string(format);
}

std::string video_format_name(std::uint32_t format) {
  const char* n = spa_debug_type_find_short_name(spa_type_video_format, format);
  return n != nullptr ? n : std::to_string(format);
}

std::string data_type_name(std::uint32_t type) {
  const char* n = spa_debug_type_find_short_name(spa_type_data_type, type);
  return n != nullptr ? n : std::to_string(type);
}

void StartReport::report(std::optional<std::string> failure) {
  {
    std::lock_guard lock(mutex_);
    if (reported_) return;
    reported_ = true;
    failure_ = std::move(failure);
  }
  cv_.notify_all();
}

void StartReport::mark_ended() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  cv_.notify_all();
}

StartReport::Outcome StartReport::wait(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mutex_);
  // A thread that ends without reporting also wakes the waiter, which then sees reported_ false,
  // just as on a time-out.
  cv_.wait_for(lock, timeout, [&] { return reported_ || ended_; });
  return Outcome{reported_, failure_};
}

bool StartReport::wait_ended(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return ended_; });
}

}  // namespace qz_stream::pipewire
