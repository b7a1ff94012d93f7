#include "client/window/side.hpp"

#include "client/window/input.hpp"

#include <SDL2/SDL.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <exception>

#include "base/error.hpp"
#include "base/log.hpp"
#include "gpu/window.hpp"

namespace qz_client::linux::window_side {

bool display_available() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

void sync_link(CaptureEpochCell& cell, SessionLink& link) {
  std::uint64_t generation = 0, frame_floor = 0, epoch = 0;
  std::uint8_t phase = 0, mode = 0;
  std::optional<qz_net::quic::Connection> connection;
  {
    std::lock_guard lock(cell.mutex);
    const auto& r = cell.record;
    generation = r.generation;
    frame_floor = r.frame_floor;
    epoch = r.epoch;
    phase = static_cast<std::uint8_t>(r.state);
    // Plain (0), capture epochs (1) and none (2) read the same on both sides.
    mode = static_cast<std::uint8_t>(r.mode);
    // The tools get the connection only while the session is live: a capture-epoch session
    // once its epoch was acknowledged, never after an invalidation.
    const bool live = r.mode == CaptureMode::Plain || (r.mode == CaptureMode::Epoch && r.state == EpochState::Acknowledged);
    if (live) connection = r.connection;
  }
  std::lock_guard lock(link.mutex);
  link.generation = generation;
  link.frame_floor = frame_floor;
  link.capture_epoch = epoch;
  link.epoch_phase = phase;
  link.epoch_mode = mode;
  link.connection = std::move(connection);
}

void connect_link(const SharedCaptureEpoch& cell,
                  const std::shared_ptr<qz_stream::input_dispatch::InputDispatcher>& input, SessionLink& link) {
  // Called with the link's lock held; the record's lock is taken inside it and never the other
  // way round, so the two cannot deadlock.
  link.presented = [cell](std::uint64_t generation, std::uint64_t epoch, std::uint64_t frame) {
    std::lock_guard lock(cell->mutex);
    cell->record.presented(generation, epoch, frame);
  };
  link.abandon = [cell, input](std::uint64_t generation) {
    std::optional<qz_net::quic::Connection> conn;
    {
      std::lock_guard lock(cell->mutex);
      conn = cell->record.connection;
      cell->record.invalidate(generation);
    }
    if (conn) conn->close(3, "capture ACK queue unavailable");
    if (input) input->suspend(generation);
  };
}

ViewerOptions window_options(const ClientOptions& options) {
  ViewerOptions v;
  if (options.window) v.window_size = qz_gpu::shell::Size{options.window->first, options.window->second};
  static_cast<WindowChoice&>(v) = options;
  if (!options.renderer.empty()) v.renderer = options.renderer;
  v.hud_warnings = options.overlay_warnings;
  v.input_allowed = !options.no_input;
  // The launcher's "Overlay" setting: the status row under the bar (Ctrl+Shift+M still toggles it).
  v.status_row = options.overlay;
  v.immersive = options.immersive;
  v.auto_open_screens = options.auto_open_screens;
  return v;
}

std::optional<std::string> run(decoded_mailbox::Receiver<FrameMsg> frames, const SharedCaptureEpoch& cell,
                               const std::shared_ptr<qz_stream::input_dispatch::InputDispatcher>& input,
                               const ViewerOptions& options, const Hooks& hooks) {
  std::unique_ptr<qz_gpu::shell::Shell> shell;
  try {
    shell = std::make_unique<qz_gpu::shell::Shell>();
  } catch (const std::exception& e) {
    return std::string("window system unavailable: ") + e.what();
  }
  ViewerSession session{std::move(frames)};
  if (input) session.input = std::make_shared<DispatcherActivation>(*input);
  session.keys = hooks.keys;
  if (hooks.pen && input) {
    session.pen = hooks.pen;
    session.send_pen = [d = *input](Token epoch, const qz_proto::input::InputMsg& msg) {
      auto r = d.send_for_active_epoch(epoch, msg);
      const auto* outcome = std::get_if<qz_stream::input_dispatch::SendOutcome>(&r);
      return outcome && *outcome != qz_stream::input_dispatch::SendOutcome::Dropped;
    };
    session.active_epoch = [d = *input] { return d.active_epoch(); };
  }
  session.geometry_rx = hooks.geometry;
  session.hud_rx = hooks.hud;
  session.audio_label = hooks.audio_label;
  session.cursor = hooks.cursor;
  session.host_name = hooks.host_name;
  if (hooks.approval) session.approval = hooks.approval;
  session.request_keyframe = [cell] {
    std::lock_guard lock(cell->mutex);
    if (!cell->record.writer) return false;
    return cell->record.writer->try_send(qz_proto::control::KeyframeRequest{}).status == qz_base::SendStatus::Sent;
  };
  if (hooks.display_selection) {
    // A closed queue (the session is over) drops the choice.
    session.select_display = [tx = *hooks.display_selection](std::uint8_t choice) { (void)tx.send(choice); };
  }
  // A closed queue (the session is over) drops the announcement and the viewport.
  if (hooks.viewer_display) {
    session.announce_display = [tx = *hooks.viewer_display](std::array<std::uint16_t, 5> v) { (void)tx.send(v); };
  }
  if (hooks.viewport) {
    session.request_viewport = [tx = *hooks.viewport](std::uint16_t w, std::uint16_t h) { (void)tx.send({w, h}); };
  }
  const auto key_of = [](std::shared_ptr<HostKeySlot> slot) -> std::function<std::optional<std::string>()> {
    if (!slot) return {};
    return [slot] {
      std::lock_guard lock(slot->mutex);
      return slot->key;
    };
  };
  session.video_format_key = key_of(hooks.video_format_key);
  session.quality_key = key_of(hooks.quality_key);
  session.displays_changed = hooks.displays_changed;
  session.take_fullscreen_request = hooks.take_fullscreen_request;
  session.take_display_request = hooks.take_display_request;
  session.fullscreen_changed = hooks.fullscreen_changed;
  session.audio_enabled = hooks.audio_enabled;
  session.audio_status = hooks.audio_status;
  session.clipboard = hooks.clipboard;
  session.session_notice = hooks.session_notice;
  session.gamepad_status = hooks.gamepad_status;
  auto link = session.link;
  connect_link(cell, input, *link);
  sync_link(*cell, *link);
  // The driver's record is copied in before every turn; the end of the session (the network
  // thread's last mailbox sender goes) wakes the window, and a close request is seen within the
  // loop's bounded waits.
  session.before_turn = [cell, link] { sync_link(*cell, *link); };
  session.stop_requested = hooks.close_requested;
  // The network thread's end is the session's, even where a sender of the mailbox outlives it;
  // the window decides whether that closes it (not after a refusal or a failure, which it shows).
  session.session_over = hooks.session_over;
  if (hooks.failure_label) {
    session.failure = [label = hooks.failure_label]() -> std::optional<std::string> {
      std::lock_guard lock(label->first);
      return label->second;
    };
  }
  // QUENZEL_FRAME_TIMES names a file that receives, per presented picture, "frame-id
  // present-ns decoded-ns decode-ns taken-ns" on the machine's monotonic clock (taken: a loop
  // turn took it from the mailbox; the host writes its capture instants the same way): the
  // whole-program benchmark pairs the two.
  std::shared_ptr<std::FILE> frame_times;
  if (const char* path = std::getenv("QUENZEL_FRAME_TIMES"); path && *path) {
    frame_times.reset(std::fopen(path, "a"), [](std::FILE* f) {
      if (f) std::fclose(f);
    });
    if (!frame_times) qz_base::log::warn("frame times: cannot open {}", path);
  }
  if (frame_times) {
    session.on_presented = [frame_times](const FrameMsg& m, Instant taken_at, Instant presented_at) {
      auto ns = [](Instant t) {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
      };
      std::fprintf(frame_times.get(), "%llu %lld %lld %lld %lld\n", static_cast<unsigned long long>(m.frame_number),
                   ns(presented_at), ns(m.decoded_at), static_cast<long long>(m.decode_latency.count()),
                   ns(taken_at));
    };
  }
  if (hooks.stats_log) {
    auto previous = std::move(session.on_presented);
    session.on_presented = [log = hooks.stats_log, previous](const FrameMsg& m, Instant taken_at, Instant presented_at) {
      if (previous) previous(m, taken_at, presented_at);
      using ms_double = std::chrono::duration<double, std::milli>;
      qz_stream::session_log::FramePresented f;
      f.frame_id = m.frame_number;
      f.decode_ms = ms_double(m.decode_latency).count();
      f.decoded_to_present_ms = ms_double(presented_at - m.decoded_at).count();
      // The presenter does not time its stages apart: the whole path from the mailbox to the
      // present stands for them, the stages are written as unknown (null).
      f.drawable_acquire_ms = f.texture_import_ms = f.render_submit_ms = f.pacer_wait_ms = f.present_submit_ms = NAN;
      f.present_path_ms = ms_double(presented_at - taken_at).count();
      log->frame_presented(f);
    };
  }
  Viewer viewer(*shell, std::move(session), options);
  if (hooks.stats_log) {
    // The hold prints the failure and drops the log itself, for frames and snapshots alike.
    viewer.record_snapshots([log = hooks.stats_log](const qz_client::session_hud::Snapshot& s) -> std::optional<std::string> {
      log->snapshot(s);
      return std::nullopt;
    });
  }
  if (!viewer.resume()) return std::string("the viewer window could not start");
  if (hooks.started) hooks.started();
  viewer.run();
  return std::nullopt;
}

}  // namespace qz_client::linux::window_side
