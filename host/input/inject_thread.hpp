// The session's input thread "qz-inject": the only writer of desktop input. It owns the X11
// injector and the arbiter, takes the viewers' commands off the command queue and injects what
// the arbiter lets through.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/thread.hpp"
#include "host/input/inject_x11.hpp"
#include "host/input/owner.hpp"
#include "host/input/uinput.hpp"

namespace qz_host::linux {

// Milliseconds since process start of the latest injected input event (read by the idle kick).
std::uint64_t last_input_ms();

// A change of the captured display for input, put by the encode side, taken by the input thread
// before its next event.
struct InputRetarget {
  std::mutex mutex;
  std::optional<qz_stream::inject_x11::Rect> rect;
};

struct InjectSettings {
  bool log_keys = false;
  bool log_input = false;
  qz_stream::inject_x11::Rect display;  // the captured display in root pixels
  std::shared_ptr<InputRetarget> retarget = std::make_shared<InputRetarget>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // Raised when the session's capture has ended for good: nothing the viewers send reaches a
  // desktop any more, so the thread stops as on `stop`.
  std::shared_ptr<std::atomic<bool>> capture_failed = std::make_shared<std::atomic<bool>>(false);
  // Where the virtual stylus and pads are made.
  std::shared_ptr<qz_stream::uinput::Factory> devices = qz_stream::uinput::system_factory();
  // Told of every record injected, on this thread (the session notes the user's last input).
  std::function<void()> on_input;
};

// The thread body: "input disabled: {}" and an early end when no injector can be made
// (the queue's receiver goes with it, so every input owner finds it closed); otherwise
// "input enabled: injecting into {}x{} display" and injection until the stop flag is set, the
// capture-failed flag is raised ("input stopped: the desktop capture ended") or no sender is
// left. Whatever is held is released on the way out.
void run_inject(qz_stream::host_input::CommandReceiver commands, InjectSettings settings);

// Starts run_inject on the thread "qz-inject".
qz_base::Thread start_inject_thread(qz_stream::host_input::CommandReceiver commands, InjectSettings settings);

}  // namespace qz_host::linux
