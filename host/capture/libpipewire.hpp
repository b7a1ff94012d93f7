// The small layer over libpipewire that desktop audio, the virtual microphone and the screen
// capture share: owned objects, library initialisation, and the signal by which another thread
// makes a capture thread's main loop quit.
#pragma once

#include <pipewire/pipewire.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace qz_stream::pipewire {

// pw_init, once per process.
void init_once();

struct LoopDeleter {
  void operator()(pw_main_loop* l) const noexcept { pw_main_loop_destroy(l); }
};
struct ContextDeleter {
  void operator()(pw_context* c) const noexcept { pw_context_destroy(c); }
};
struct CoreDeleter {
  void operator()(pw_core* c) const noexcept { pw_core_disconnect(c); }
};
struct StreamDeleter {
  void operator()(pw_stream* s) const noexcept { pw_stream_destroy(s); }
};
using MainLoopPtr = std::unique_ptr<pw_main_loop, LoopDeleter>;
using ContextPtr = std::unique_ptr<pw_context, ContextDeleter>;
using CorePtr = std::unique_ptr<pw_core, CoreDeleter>;
using StreamPtr = std::unique_ptr<pw_stream, StreamDeleter>;

// The error of a PipeWire call that reports through errno or a negative errno result.
qz_base::IoError errno_error(int errnum);

// A quit request that may come from any thread at any time: before the loop exists (it then
// quits as soon as it runs), while it runs, or after it is gone (nothing happens).
class QuitSignal {
 public:
  // On the loop's thread, before the loop runs.
  void attach(pw_main_loop* loop);
  // On the loop's thread, before the loop is destroyed.
  void detach();
  // Any thread.
  void signal();
  bool requested() const;

 private:
  static void on_event(void* data, std::uint64_t count);

  mutable std::mutex mutex_;
  pw_main_loop* loop_ = nullptr;
  spa_source* event_ = nullptr;
  bool requested_ = false;
};

// How a stream thread tells the thread that started it whether the stream came up: one report
// (no failure, or its text), and the mark that the thread has ended, which also wakes a waiter
// when the thread ends without a report.
class StartReport {
 public:
  // The first report counts; later ones are ignored.
  void report(std::optional<std::string> failure);
  void mark_ended();

  struct Outcome {
    bool reported = false;
    std::optional<std::string> failure;
  };
  // Waits until a report, the end of the thread, or the time-out, whichever comes first.
  Outcome wait(std::chrono::nanoseconds timeout) const;
  // True once the thread has ended; waits at most `timeout` for it.
  bool wait_ended(std::chrono::nanoseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool reported_ = false;
  bool ended_ = false;
  std::optional<std::string> failure_;
};

// The SPA short names used in diagnostic lines ("S16LE", "BGRx", "MemFd").
std::string audio_format_name(std::uint32_t format);
std::string video_format_name(std::uint32_t format);
std::string data_type_name(std::uint32_t type);

}  // namespace qz_stream::pipewire
