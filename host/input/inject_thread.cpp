/*
 * Drains the viewers' commands on one thread and turns them into desktop input. Each command
 * passes through the ownership object, which fills a list of records, and each record goes to the
 * pen, the pads or the X11 injector by its kind. The loop also wakes without input, to look at the
 * stop flags and poll the pads' feedback. On the way out, held keys and the pen are released
 * before the final sync.
 */
#include "host/input/inject_thread.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/log.hpp"
#include "host/input/ownership.hpp"
#include "host/input/pads.hpp"
#include "host/input/pen.hpp"

namespace qz_host::linux {

namespace in = qz_proto::input;
namespace hi = qz_stream::host_input;
using qz_stream::inject_x11::Injector;

namespace {

std::atomic<std::uint64_t> g_last_input_ms{0};

// The clock starts at the first call; run_inject calls this on entry, so the origin is fixed
// before its first record is stamped.
std::uint64_t ms_since_start() {
  static const auto start = std::chrono::steady_clock::now();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

bool is_gamepad(const in::InputMsg& m) {
  return std::holds_alternative<in::GamepadConnect>(m) || std::holds_alternative<in::GamepadConnectTyped>(m) ||
         std::holds_alternative<in::GamepadDisconnect>(m) || std::holds_alternative<in::GamepadReport>(m);
}

}  // namespace

std::uint64_t last_input_ms() { return g_last_input_ms.load(); }

void run_inject(hi::CommandReceiver commands, InjectSettings settings) {
  (void)ms_since_start();
  std::optional<Injector> injector;
  try {
    injector.emplace(Injector::with_options(settings.log_keys, settings.log_input, settings.display));
  } catch (const qz_base::Error& e) {
    qz_base::log::warn(fmt::format("input disabled: {}", e.chain()));
    return;
  }
  qz_base::log::info(fmt::format("input enabled: injecting into {}x{} display", settings.display.width,
                                 settings.display.height));
  injector->clear_system_modifiers();

  hi::InputOwnership ownership;
  // The stylus and the pads are made when their first records come.
  qz_stream::inject_pen_linux::Pen pen(settings.devices);
  qz_stream::inject_gamepad::Pads pads(settings.devices);
  std::vector<in::InputMsg> events;
  auto stopping = [&settings] { return settings.stop->load() || settings.capture_failed->load(); };
  while (!stopping()) {
    std::optional<hi::InputCommand> command;
    // The 4 ms limit bounds how long a raised stop flag or waiting rumble goes unnoticed while no
    // command comes.
    const auto status = commands.recv_for(std::chrono::milliseconds(4), command);
    if (status == hi::CommandReceiver::Status::Closed) break;
    if (status == hi::CommandReceiver::Status::Command) {
      ownership.apply_into(std::move(*command), events);
    } else {
      // events outlives each pass, so without this a timeout would inject the previous command's
      // records again.
      events.clear();
    }
    for (const auto& ev : events) {
      // Checked again for each record, so a stop in the middle of a batch drops the rest of it.
      if (stopping()) break;
      std::optional<qz_stream::inject_x11::Rect> moved;
      {
        std::lock_guard lock(settings.retarget->mutex);
        // Swapping with an empty optional takes the rectangle and clears the slot, so each change
        // is applied once. The lock ends before retarget_display, which waits for the X server.
        moved.swap(settings.retarget->rect);
      }
      if (moved) {
        injector->retarget_display(*moved);
        qz_base::log::info(fmt::format("input now aimed at the {}x{} display at ({}, {})", moved->width, moved->height,
                                       moved->x0, moved->y0));
      }
      g_last_input_ms.store(ms_since_start());
      if (settings.on_input) settings.on_input();
      if (std::holds_alternative<in::Pen>(ev)) {
        const auto& t = injector->target();
        pen.report(ev, injector->root_width(), injector->root_height(), t.x0, t.y0, t.width, t.height);
      } else if (is_gamepad(ev)) {
        pads.handle(ev);
      } else {
        injector->handle(ev);
      }
    }
    // A game's rumble goes back to the viewer that drives the pad.
    pads.poll_feedback(ownership);
  }
  if (settings.capture_failed->load()) qz_base::log::info("input stopped: the desktop capture ended");
  injector->release_keys();
  pen.release();
  // The session's end waits until the server has let go of everything.
  injector->sync();
}

qz_base::Thread start_inject_thread(hi::CommandReceiver commands, InjectSettings settings) {
  // The lambda is mutable because its captures are moved on into run_inject; otherwise they would
  // be const.
  return qz_base::Thread("qz-inject", [commands = std::move(commands), settings = std::move(settings)]() mutable {
    run_inject(std::move(commands), std::move(settings));
  });
}

}  // namespace qz_host::linux
