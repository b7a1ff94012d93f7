#include "host/input/inject_thread.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/log.hpp"
#include "host/input/ownership.hpp"

namespace qz_host::linux {

namespace in = qz_proto::input;
namespace hi = qz_stream::host_input;
using qz_stream::inject_x11::Injector;

namespace {

std::atomic<std::uint64_t> g_last_input_ms{0};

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
  std::vector<in::InputMsg> events;
  bool pen_told = false, pads_told = false;
  while (!settings.stop->load()) {
    std::optional<hi::InputCommand> command;
    const auto status = commands.recv_for(std::chrono::milliseconds(4), command);
    if (status == hi::CommandReceiver::Status::Closed) break;
    if (status == hi::CommandReceiver::Status::Timeout) continue;
    ownership.apply_into(std::move(*command), events);
    for (const auto& ev : events) {
      if (settings.stop->load()) break;
      std::optional<qz_stream::inject_x11::Rect> moved;
      {
        std::lock_guard lock(settings.retarget->mutex);
        moved.swap(settings.retarget->rect);
      }
      if (moved) {
        injector->retarget_display(*moved);
        qz_base::log::info(fmt::format("input now aimed at the {}x{} display at ({}, {})", moved->width, moved->height,
                                       moved->x0, moved->y0));
      }
      g_last_input_ms.store(ms_since_start());
      // Virtual pens and pads are made by a later build: say so once per session each.
      if (std::holds_alternative<in::Pen>(ev)) {
        if (!pen_told) qz_base::log::warn("pen input is not injected in this build; pen records are dropped");
        pen_told = true;
      } else if (is_gamepad(ev)) {
        if (!pads_told) qz_base::log::warn("gamepad input is not injected in this build; controller records are dropped");
        pads_told = true;
      } else {
        injector->handle(ev);
      }
    }
  }
  injector->release_keys();
  // The session's end waits until the server has let go of everything.
  injector->sync();
}

qz_base::Thread start_inject_thread(hi::CommandReceiver commands, InjectSettings settings) {
  return qz_base::Thread("qz-inject", [commands = std::move(commands), settings = std::move(settings)]() mutable {
    run_inject(std::move(commands), std::move(settings));
  });
}

}  // namespace qz_host::linux
