// qz-client: the viewer that shows and controls a remote host.
//
// Start-up resolves the options, creates what the window side and the network thread share,
// starts the network thread "qz-net" (connection, session, media) and runs the window side on
// the main thread until the session is over or the user ends it; then it shuts down in four
// logged stages and joins the network thread. When the window cannot start, or the statistics
// log cannot be made, it ends with that error at once, leaving the network thread to the process.
//
// With a display (DISPLAY or WAYLAND_DISPLAY) and no --seconds bound, the window side is the
// viewer window. Otherwise it is headless: it takes each decoded picture from the mailbox,
// counts it and marks it shown. Either ends when the session is over or on SIGINT/SIGTERM
// (which stand for closing the window when there is none).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "client/admission/launch.hpp"
#include "client/session/stats_log.hpp"
#include "client/session/options.hpp"
#include "client/session/driver.hpp"
#include "client/session/conf.hpp"
#include "client/decode/mailbox.hpp"
#include "stream/display_name.hpp"
#include "stream/hotkeys.hpp"
#include "client/input/keymap.hpp"
#include "client/window/input.hpp"
#include "client/window/tray.hpp"
#include "client/decode/support.hpp"
#include "client/overlay/hud.hpp"
#include "client/window/side.hpp"

namespace {

using namespace qz_client::linux;

std::atomic<bool> g_close_requested{false};

void on_close_signal(int) { g_close_requested.store(true); }

// The computer's name up to its first ".", or empty.
std::string computer_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  std::string name(buf);
  if (auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
  return name;
}

void shutdown_line(int stage) {
  qz_base::log::warn("linux_viewer_shutdown pid={} stage={}", static_cast<int>(::getpid()), stage);
}

struct NetworkOutcome {
  std::atomic<bool> finished{false};
};

// The headless window side: each decoded picture is counted and marked shown until the session is
// over or a close is asked for; the tray's display choices go straight to the session.
void run_headless(qz_client::decoded_mailbox::Receiver<FrameMsg>& mailbox_rx, ViewerShared& shared,
                  const NetworkOutcome& outcome, qz_base::Receiver<TrayCmd>& tray_rx,
                  qz_base::Receiver<std::uint8_t>& tray_display_rx,
                  const qz_base::UnboundedSender<std::uint8_t>& display_tx) {
  // Nothing here can show 10-bit 4:2:2 pictures.
  qz_client::viewer_decode_support::readiness::renderer_ready(false);
  std::signal(SIGINT, on_close_signal);
  std::signal(SIGTERM, on_close_signal);
  std::uint64_t shown = 0;
  while (!g_close_requested.load()) {
    // Full-screen toggles from the tray have no window to act on yet.
    while (tray_rx.try_recv().status == qz_base::RecvStatus::Value) {
    }
    for (auto taken = tray_display_rx.try_recv(); taken.status == qz_base::RecvStatus::Value;
         taken = tray_display_rx.try_recv()) {
      (void)display_tx.send(*taken.value);
    }
    auto taken = mailbox_rx.take_latest();
    if (taken.message) {
      ++shown;
      const FrameMsg& m = *taken.message;
      std::lock_guard lock(shared.epoch->mutex);
      try {
        shared.epoch->record.presented(m.generation, m.capture_epoch, m.frame_number);
      } catch (const qz_base::Error& e) {
        qz_base::log::warn(e.what());
        if (auto conn = shared.epoch->record.connection) conn->close(3, "capture ACK queue unavailable");
        shared.epoch->record.invalidate(m.generation);
        shared.input->suspend(m.generation);
      }
      continue;
    }
    if (outcome.finished.load()) {
      qz_base::log::info("session over; closing the window");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The window is closed for the session, and both connections the viewer holds are closed.
void close_viewer_connections(ViewerShared& shared) {
  {
    std::optional<qz_net::quic::Connection> conn;
    {
      std::lock_guard lock(shared.slot->mutex);
      mark_window_closed_locked(*shared.slot);
      conn = std::exchange(shared.slot->connection, std::nullopt);
    }
    if (conn) conn->close(0, "viewer window closed");
  }
  {
    std::optional<qz_net::quic::Connection> conn;
    {
      std::lock_guard lock(shared.epoch->mutex);
      auto& r = shared.epoch->record;
      shared.input->suspend(r.generation);
      r.mode = CaptureMode::None;
      r.frame_floor = 0;
      r.writer.reset();
      conn = std::exchange(r.connection, std::nullopt);
    }
    if (conn) conn->close(0, "viewer window closed");
  }
}

// The viewer window on this display until it closes, the session ends or a close is asked for;
// the tray's menu acts on it. An error text when the window or its presenter could not start.
std::optional<std::string> run_window(const ClientOptions& options, const qz_stream::hotkeys::Map& hotkeys,
                                      ViewerShared& shared, const NetworkOutcome& outcome,
                                      qz_client::decoded_mailbox::Receiver<FrameMsg> mailbox_rx,
                                      const std::shared_ptr<qz_base::Receiver<GeometryItem>>& geometry_rx,
                                      const qz_base::UnboundedSender<std::uint8_t>& display_tx,
                                      const qz_base::UnboundedSender<ViewerDisplay>& viewer_display_tx,
                                      const qz_base::UnboundedSender<Viewport>& viewport_tx,
                                      const std::shared_ptr<StatusItem>& status_item,
                                      std::unique_ptr<TrayService>& tray, qz_base::Receiver<TrayCmd>& tray_rx,
                                      qz_base::Receiver<std::uint8_t>& tray_display_rx,
                                      const std::shared_ptr<qz_base::Receiver<HudEvent>>& hud_rx,
                                      const std::string& host_name,
                                      std::unique_ptr<qz_stream::session_log::SessionLog> stats_log,
                                      const SessionControls& controls,
                                      const std::shared_ptr<qz_stream::mic::MicStatus>& mic_status) {
  std::signal(SIGINT, on_close_signal);
  std::signal(SIGTERM, on_close_signal);
  namespace ws = qz_client::linux::window_side;
  ws::Hooks hooks;
  hooks.session_over = [&outcome] { return outcome.finished.load(); };
  hooks.close_requested = [] { return g_close_requested.load(); };
  qz_client::linux::WindowInputOptions keys{!options.no_input, options.log_keys, options.log_input,
                                            options.swap_cmd_ctrl, hotkeys, qz_stream::keymap::KeyMap::load_default(),
                                            shared.clipboard_sync};
  if (options.enhanced_pen && !options.no_input) {
    hooks.pen = std::make_shared<qz_stream::pen_x11::Listener>(
        qz_stream::pen_x11::Listener::spawn([d = *shared.input] { return d.active_epoch(); }));
  }
  hooks.keys = std::make_shared<qz_client::linux::WindowInput>(*shared.input, std::move(keys));
  hooks.geometry = geometry_rx;
  hooks.hud = hud_rx;
  hooks.cursor = shared.cursor;
  hooks.host_name = host_name;
  hooks.approval = shared.approval_status;
  hooks.failure_label = shared.failure_label;
  hooks.video_format_key = controls.video_format_key;
  hooks.quality_key = controls.quality_key;
  hooks.audio_enabled = controls.audio_enabled;
  hooks.audio_status = controls.audio_status_cell;
  hooks.clipboard = ViewerSession::Clipboard{shared.clipboard_link, shared.clipboard_generation, shared.clipboard_enabled,
                                             shared.clipboard_sync};
  hooks.session_notice = [mic = mic_status] { return mic->get(); };
  hooks.gamepad_status = [input = shared.input] { return input->gamepad_status(); };
  hooks.audio_label = [controls] {
    const auto output = controls.audio_state();
    return qz_client::session_hud::audio_label(controls.audio_enabled->load(), output.error.has_value(), output.started);
  };
  if (stats_log) hooks.stats_log = std::make_shared<qz_stream::session_log::StatsLogHold>(std::move(stats_log));
  hooks.display_selection = display_tx;
  hooks.viewer_display = viewer_display_tx;
  hooks.viewport = viewport_tx;
  hooks.displays_changed = [status_item, &tray](const HostDisplays& d) {
    status_item->set_displays(d.count(), d.current(), d.entries());
    if (tray) tray->menu_changed();
  };
  hooks.take_fullscreen_request = [&tray_rx] { return tray_rx.try_recv().status == qz_base::RecvStatus::Value; };
  hooks.take_display_request = [&tray_display_rx]() -> std::optional<std::uint8_t> {
    auto taken = tray_display_rx.try_recv();
    if (taken.status != qz_base::RecvStatus::Value) return std::nullopt;
    return *taken.value;
  };
  hooks.fullscreen_changed = [status_item, &tray](bool on) {
    status_item->set_fullscreen(on);
    if (tray) tray->menu_changed();
  };
  return ws::run(std::move(mailbox_rx), shared.epoch, shared.input, ws::window_options(options), hooks);
}

int viewer_main(const std::vector<std::string>& process_args) {
  if (asks_for_help(process_args)) {
    std::fputs(std::string(kUsage).append("\n").c_str(), stdout);
    return 0;
  }
  check_role_argument(process_args);
  qz_stream::support_runtime::init_viewer_from_stdin(process_args);
  const bool support_mode = qz_stream::support_runtime::viewer_enabled();
  const auto args = viewer_args(process_args, support_mode,
                                qz_stream::support_runtime::viewer_public_id().value_or("Support session"));
  const bool team = is_team_launch(args);
  // A support session is the launcher's, set up from its launch record alone: the profile's saved
  // viewer settings (a view-only switch, a malformed line) must neither shape nor stop it.
  const std::vector<std::string> saved = support_mode ? std::vector<std::string>{} : qz_stream::clientconf::as_args();
  ClientOptions options = resolve_options(args, saved);
  // A support target is an ID that the broker resolves, not an address.
  if (!team && !support_mode && options.host.empty()) check_connect_address(options.connect);

  auto [mailbox_tx, mailbox_rx] = qz_client::decoded_mailbox::channel<FrameMsg>();
  ViewerShared shared;
  auto [hud_tx, hud_rx_end] = qz_base::bounded_channel<HudEvent>(qz_client::linux::hud::kHudCapacity);
  auto hud_rx = std::make_shared<qz_base::Receiver<HudEvent>>(std::move(hud_rx_end));
  auto [geometry_tx, geometry_rx_end] = qz_base::unbounded_channel<GeometryItem>();
  auto geometry_rx = std::make_shared<qz_base::Receiver<GeometryItem>>(std::move(geometry_rx_end));
  auto [display_tx, display_rx] = qz_base::unbounded_channel<std::uint8_t>();
  auto [viewer_display_tx, viewer_display_rx] = qz_base::unbounded_channel<ViewerDisplay>();
  auto [viewport_tx, viewport_rx] = qz_base::unbounded_channel<Viewport>();

  if (options.gamepad && !options.no_input) {
    shared.input->set_requested_gamepad_kind(static_cast<qz_proto::input::GamepadKind>(options.gamepad_type));
    auto rumble = qz_stream::gamepad_in::spawn_with_dispatcher_rumble(*shared.input, options.gamepad_hotplug,
                                                                      options.gamepad_deadzone);
    // Without --gamepad-rumble the handle goes at once and the reader never gets a command.
    if (options.gamepad_rumble) shared.rumble = std::make_shared<qz_stream::gamepad_in::RumbleHandle>(std::move(rumble));
  }
  auto [tray_tx, tray_rx] = qz_base::unbounded_channel<TrayCmd>();
  // The tray's display choices pass through the window, which checks them against the host's
  // displays and reports a switch the host does not make; without a window they go straight on.
  auto [tray_display_tx, tray_display_rx] = qz_base::unbounded_channel<std::uint8_t>();
  const std::string tray_name = team ? options.team_host : !options.host.empty() ? options.host : options.connect;
  auto status_item = std::make_shared<StatusItem>(tray_tx, tray_display_tx, tray_name);
  std::unique_ptr<TrayService> tray;
  try {
    tray = TrayService::start(status_item);
  } catch (const std::exception& e) {
    qz_base::log::warn("top-bar item unavailable ({}); the hover strip still works", e.what());
  }

  const std::string viewer_name = qz_stream::display_name::resolve(options.display_name, computer_name());
  std::optional<std::string> target_name;
  if (const char* env = std::getenv("QZ_VIEWER_TARGET_NAME")) target_name = qz_stream::display_name::sanitize(env);

  SessionControls controls(!options.no_audio, !options.no_clipboard);

  NetworkQueues queues;
  queues.hud = hud_tx;
  queues.geometry = geometry_tx;
  queues.display_selection = std::make_shared<qz_base::Receiver<std::uint8_t>>(std::move(display_rx));
  queues.viewer_display = std::make_shared<qz_base::Receiver<ViewerDisplay>>(std::move(viewer_display_rx));
  queues.viewport = std::make_shared<qz_base::Receiver<Viewport>>(std::move(viewport_rx));
  NetworkInputs net{options, team, viewer_name, std::move(mailbox_tx), controls, shared, std::move(queues)};
  // The microphone line the session keeps, for the window's notice.
  const auto mic_status = net.mic_status;
  auto outcome = std::make_shared<NetworkOutcome>();
  qz_base::Thread network;
  try {
    network = qz_base::Thread("qz-net", [net = std::move(net), outcome]() mutable {
      struct Done {
        std::shared_ptr<NetworkOutcome> o;
        ~Done() { o->finished.store(true); }
      } done{outcome};
      network_thread_body(std::move(net));
    });
  } catch (const std::system_error& e) {
    throw qz_base::Error("spawn network thread", qz_base::IoError(e.code()));
  }
  (void)hud_tx;
  (void)geometry_tx;

  qz_stream::hotkeys::Map hotkeys;
  for (const auto& [action, chord] : options.hotkeys) hotkeys.set(action, chord);

  std::optional<qz_base::Error> startup_error;
  std::unique_ptr<qz_stream::session_log::SessionLog> stats_log;
  if (options.stats_log) {
    try {
      stats_log = qz_stream::session_log::SessionLog::create(*options.stats_log);
    } catch (const qz_base::Error& e) {
      startup_error = e;
    }
  }
  if (startup_error) {
  } else if (options.seconds == 0 && qz_client::linux::window_side::display_available()) {
    auto failed = run_window(options, hotkeys, shared, *outcome, std::move(mailbox_rx), geometry_rx, display_tx,
                             viewer_display_tx, viewport_tx,
                             status_item, tray, tray_rx, tray_display_rx, hud_rx, target_name.value_or(tray_name),
                             std::move(stats_log), controls, mic_status);
    if (failed) {
      qz_client::viewer_decode_support::readiness::renderer_ready(false);
      startup_error = qz_base::Error(*failed);
    }
  } else {
    // Without --seconds a window was wanted: whoever started the viewer learns why none shows,
    // while the session still runs (and ends on SIGTERM) as it does without a window.
    if (options.seconds == 0) {
      qz_base::log::warn("create event loop: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); the session "
                         "runs without a window");
    }
    run_headless(mailbox_rx, shared, *outcome, tray_rx, tray_display_rx, display_tx);
  }
  if (startup_error) {
    // Start-up ended before a window ran: the network thread may still be looking the target
    // up or dialling one that does not answer, and waiting for it would keep the error from
    // whoever started the viewer for as long as its retries last. It ends with the process.
    network.detach();
    throw *startup_error;
  }

  shutdown_line(1);
  close_viewer_connections(shared);
  shutdown_line(2);
  shutdown_line(3);
  {
    // The window side's queue ends go away: the network side sees them closed.
    auto dropped_display = std::move(display_tx);
    auto dropped_viewer_display = std::move(viewer_display_tx);
    auto dropped_viewport = std::move(viewport_tx);
    auto dropped_hud = std::move(hud_rx);
    auto dropped_geometry = std::move(geometry_rx);
    auto dropped_mailbox = std::move(mailbox_rx);
    auto dropped_tray = std::move(tray);
    auto dropped_tray_commands = std::move(tray_rx);
  }
  shutdown_line(4);

  try {
    network.join();
  } catch (const qz_base::Error&) {
    throw;
  } catch (...) {
    throw qz_base::Error("network thread panicked");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int status = qz_base::run_main([&]() -> int {
    std::vector<std::string> args(argv + 1, argv + argc);
    return viewer_main(args);
  });
  // The orderly shutdown has run by now; what the runtime and the drivers still hold (detached
  // tasks, a GPU driver's own state) ends with the process rather than in static destructors.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
