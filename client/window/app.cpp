#include "client/window/app.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "base/error.hpp"
#include "base/log.hpp"
#include "client/input/client_key.hpp"
#include "client/window/input.hpp"
#include "proto/input.hpp"

namespace qz_client::linux {

bool accepts_frame(const SessionLink& link, std::uint64_t generation, std::uint64_t epoch, std::uint64_t frame_number) {
  if (generation != link.generation) return false;
  switch (link.epoch_mode) {
    case 0: return epoch == 0;
    case 1: return link.frame_floor >= 1 && frame_number >= link.frame_floor && epoch == link.capture_epoch;
    default: return false;
  }
}

bool accepts_geometry(const SessionLink& link, std::uint64_t generation, std::uint64_t epoch) {
  return generation == link.generation && link.epoch_mode != 2 && epoch == link.capture_epoch;
}

std::string approval_title(std::uint8_t approval) {
  switch (approval) {
    case 1: return "Quenzel — Waiting for host approval…";
    case 3: return "Quenzel — Host denied this connection";
    case 4: return "Quenzel — Host approval timed out";
    case 5: return "Quenzel — Host approval ended";
    default: return "Quenzel";
  }
}

Placeholder placeholder_for(std::uint8_t approval, const std::optional<std::string>& status, std::uint8_t epoch_mode) {
  if (approval == 3) return {"Host denied this connection", false};
  if (approval == 4) return {"Host approval timed out", false};
  if (approval == 5) return {"Host approval ended", false};
  if (status) return {*status, false};
  if (approval == 1) return {"Waiting for host approval…", true};
  if (approval == 2 || epoch_mode == 1) return {"Preparing screen…", true};
  return {"Connecting…", true};
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> pointer_normalized(const qz_stream::render::Viewport& rect,
                                                                          double x, double y) {
  if (!(rect.width > 0) || !(rect.height > 0)) return std::nullopt;
  const double dx = std::clamp(x - rect.x, 0.0, double(rect.width));
  const double dy = std::clamp(y - rect.y, 0.0, double(rect.height));
  return qz_proto::input::normalize(dx, dy, rect.width, rect.height);
}

std::optional<std::array<std::uint16_t, 5>> display_announcement(double ww, double wh, double ws, double mw, double mh,
                                                                 double ms) {
  auto u16 = [](double v) {
    return static_cast<std::uint16_t>(std::clamp(std::round(std::isfinite(v) ? v : 0.0), 0.0, 65535.0));
  };
  const double ml_w = mw / ms, ml_h = mh / ms;
  if (!(ml_w >= 1) || !(ml_h >= 1)) return std::nullopt;
  return std::array<std::uint16_t, 5>{u16(ww / ws), u16(wh / ws), u16(ws * 100), u16(ml_w), u16(ml_h)};
}

std::uint8_t edge_zone(double x, double y, std::uint32_t w, std::uint32_t h) {
  constexpr double b = 12;
  const bool north = y < b, south = y > double(h) - b;
  if (x < b) return north ? 3 : south ? 6 : 7;
  if (x > double(w) - b) return north ? 2 : south ? 5 : 0;
  return north ? 1 : south ? 4 : 8;
}

namespace {

// The capture epoch input is sent under: 0 without epochs, the current one once its phase has
// settled, none while it is changing (input then waits for the picture of the new epoch).
std::optional<std::uint64_t> input_epoch(const SessionLink& link) {
  if (link.epoch_mode == 0) return std::uint64_t{0};
  if (link.epoch_mode == 1 && link.epoch_phase == 3) return link.capture_epoch;
  return std::nullopt;
}

// The window-shell event that ends a wait when the mailbox has news; registered once per process.
Uint32 wake_event_type() {
  static const Uint32 type = SDL_RegisterEvents(1);
  return type;
}

}  // namespace

Viewer::Viewer(qz_gpu::shell::Shell& shell, ViewerSession session, ViewerOptions options)
    : shell_(shell), options_(std::move(options)), session_(std::move(session)) {
  key_native_ = qz_stream::keymap::kNoNative;
  fps_since_ = now();
  session_.frames.set_wake(waker());
  if (session_.keys && options_.immersive) session_.keys->set_immersive(true);
}

std::function<void()> Viewer::waker() const {
  const Uint32 type = wake_event_type();
  return [type] {
    if (type == static_cast<Uint32>(-1)) return;  // no user event left: the bounded waits still apply
    SDL_Event e{};
    e.type = type;
    SDL_PushEvent(&e);
  };
}

Viewer::~Viewer() {
  // No wake-up may reach the window shell once the Viewer is gone.
  session_.frames.set_wake(nullptr);
  // The window's input may outlive this Viewer: its route into the pen path goes now.
  if (session_.keys) session_.keys->set_route({});
  if (std::exchange(system_events_, false)) hold_system_events(false);
  // The pointer and keyboard go back to the desktop before the windows that held them.
  release_grab();
  // The file browser draws on the presenter's device: it goes first.
  browser_.reset();
  aux_windows_.clear();
  // The presenter goes before its window (the surface keeps the window in use).
  pacer_.reset();
  overlay_.reset();
  gpu_.reset();
  window_.reset();
}

bool Viewer::resume() {
  if (window_) return true;
  qz_gpu::shell::WindowOptions wo;
  wo.title = "Quenzel";
  wo.size = options_.window_size;
  wo.min_size = {380, 240};
  wo.fullscreen = options_.fullscreen;
  wo.hidden = options_.hidden;
  if (options_.local_display) {
    wo.position = shell_.monitor_origin(*options_.local_display);
    if (!wo.position) qz_base::log::warn("requested local display is unavailable; using the system default");
  }
  // The viewer draws its own title bar; the window manager's decorations go.
  wo.borderless = true;
  qz_base::log::info("keys: F11 fullscreen | F9 next host display | Ctrl+Shift+M status row");
  qz_base::log::info("overlay: {} (Ctrl+Shift+M toggles)", options_.status_row ? "on" : "off");
  std::shared_ptr<qz_gpu::shell::Window> window;
  try {
    window = std::make_shared<qz_gpu::shell::Window>(shell_, wo);
  } catch (const qz_base::Error& e) {
    qz_base::log::warn("could not create a window: {}", e.chain());
    exit_requested_ = true;
    return false;
  }
  std::unique_ptr<Gpu> gpu;
  try {
    gpu = Gpu::create(window, shell_, options_.renderer, options_.vsync, !shell_.x11());
  } catch (const qz_base::Error& e) {
    qz_base::log::warn("gpu setup failed: {}", e.chain());
    exit_requested_ = true;
    return false;
  }
  try {
    overlay_ = std::make_unique<ViewerOverlay>(*gpu);
  } catch (const qz_base::Error& e) {
    qz_base::log::warn("overlay unavailable: {}", e.chain());
  }
  const VkPresentModeKHR mode = gpu->present_mode();
  if (mode == VK_PRESENT_MODE_IMMEDIATE_KHR || mode == VK_PRESENT_MODE_MAILBOX_KHR) {
    double refresh = 60.0;
    SDL_DisplayMode display{};
    const int index = SDL_GetWindowDisplayIndex(window->handle());
    if (index >= 0 && SDL_GetCurrentDisplayMode(index, &display) == 0 && display.refresh_rate > 0)
      refresh = display.refresh_rate;
    pacer_ = std::make_unique<qz_stream::present_pace::Pacer>(refresh, 60.0);
    qz_base::log::info("present: {}", pacer_->describe());
  } else {
    qz_base::log::info("present: {} (compositor waits)", qz_gpu::present_mode_name(mode));
  }
  std::fflush(stdout);
  if (session_.announce_display) {
    // SDL reports monitor bounds in logical units already; the window's scale turns its
    // drawable size into logical pixels.
    SDL_Rect bounds{};
    const int index = SDL_GetWindowDisplayIndex(window->handle());
    const double scale = window->scale_factor();
    const auto inner = window->inner_size();
    if (index < 0 || SDL_GetDisplayBounds(index, &bounds) != 0) {
      qz_base::log::info("no monitor to announce; the host will treat this as a legacy client");
    } else if (auto values = display_announcement(inner.width, inner.height, scale, bounds.w, bounds.h, 1.0)) {
      session_.announce_display(*values);
    }
    std::fflush(stdout);
  }
  gpu_ = std::move(gpu);
  window_ = std::move(window);
  if (overlay_) {
    // Presses on the caption move the window and those near an edge resize it: SDL hands the
    // decision to the window manager, which a decided press could no longer reach.
    SDL_SetWindowHitTest(
        window_->handle(),
        [](SDL_Window*, const SDL_Point* p, void* self) { return static_cast<Viewer*>(self)->hit_test(p->x, p->y); },
        this);
  }
  if (session_.fullscreen_changed) session_.fullscreen_changed(window_->fullscreen());
  register_pen_window();
  if (session_.keys && window_->x11()) {
    hold_system_events(true);
    system_events_ = true;
  }
  return true;
}

void Viewer::register_pen_window() {
  if (!session_.pen || !window_) return;
  namespace px = qz_stream::pen_x11;
  try {
    const px::NativeWindow native = native_window(window_->handle(), window_->id());
    session_.pen->register_window(native);
  } catch (const qz_base::Error& e) {
    // Without its main window the reader has nothing to read: it goes.
    qz_base::log::warn(e.chain());
    session_.pen.reset();
    return;
  }
  pen_path_.emplace(session_.send_pen, session_.active_epoch);
  // A mouse press may be the desktop's copy of a pen press that has not come yet: while a pen is
  // available it waits a moment in the pen path, and what the window sends after it waits behind.
  if (session_.keys) {
    session_.keys->set_route([this](const qz_proto::input::InputMsg& msg) {
      if (!pen_path_ || !session_.pen || !window_) return false;
      if (const auto* b = std::get_if<qz_proto::input::MouseButton>(&msg)) {
        pen_path_->mouse_button(window_->id(), b->button, b->pressed, Point{b->x, b->y}, b->t_us,
                                session_.pen->available(), std::chrono::steady_clock::now());
        return true;
      }
      if (pen_path_->journal().empty()) return false;
      pen_path_->message(msg);
      return true;
    });
  }
}

void Viewer::forget_pen() {
  // The reader forgets the window the pen was active over, and samples it made before go stale.
  if (session_.pen) session_.pen->clear_active();
  if (pen_path_) pen_path_->clear();
}

void Viewer::drain_pen() {
  if (!session_.pen || !pen_path_ || !window_) return;
  const auto now = std::chrono::steady_clock::now();
  auto samples = session_.pen->drain();
  // View only ("보기 전용") sends no pen either.
  const bool active = session_.keys && input_enabled_ && options_.input_allowed && focused_ &&
                      !session_.keys->input_suspended();
  if (!active) {
    if (!samples.empty()) pen_path_->clear();
    return;
  }
  const auto current = session_.active_epoch ? session_.active_epoch() : std::nullopt;
  for (const auto& s : samples) {
    if (!session_.pen->accepts(s, current)) continue;
    if (board_pen(s)) continue;
    // Nothing of the pen goes to the host while the tools hold its input back.
    if (tools_->blocks_remote_input()) continue;
    PenView view;
    // The main window, or a split window whose position lands on its part of the host union.
    const bool main = s.window_id == window_->id();
    const AuxWindow* aux = main ? nullptr : aux_for(static_cast<std::uint32_t>(s.window_id));
    view.known = main || aux != nullptr;
    view.main = main;
    const auto size = aux ? aux->window->inner_size() : window_->inner_size();
    view.width = size.width;
    view.height = size.height;
    view.relative = session_.keys->relative();
    if (main) {
      // The bar and the overlay's panels are the viewer's: a pen over them leaves the host's
      // picture. Samples are in window pixels.
      const double scale = window_->scale_factor();
      const double px = std::isfinite(scale) && scale > 0 ? scale : 1.0;
      view.bar_height = std::min(std::round(chrome_height() * px), std::max(0.0, double(size.height) - 1));
      view.over_overlay = [this, px](double x, double y) {
        return tools_->contains(x, y, px) ||
               (overlay_ && overlay_->pass().takes_pointer(static_cast<float>(x / px), static_cast<float>(y / px)));
      };
    }
    Gpu* gpu = aux ? aux->gpu.get() : gpu_.get();
    std::optional<std::array<float, 4>> share;
    if (aux) share = aux->record.share;
    else if (split_display_) share = split_display_->share;
    view.normalize = [gpu, share](double x, double y) -> std::optional<Point> {
      if (!gpu || !gpu->last_viewport) return std::nullopt;
      auto p = pointer_normalized(*gpu->last_viewport, x, y);
      if (p && share) p = to_union(*p, *share);
      return p;
    };
    pen_path_->sample(s, view, session_.keys->t_us(), now);
  }
  pen_path_->flush(now, false);
}

void Viewer::sync_capture_epoch() {
  Seen now_seen;
  {
    std::lock_guard lock(session_.link->mutex);
    now_seen = {session_.link->generation, session_.link->capture_epoch, session_.link->epoch_mode != 2};
  }
  if (now_seen == capture_epoch_seen_) return;
  last_frame_.reset();
  presented_size_.reset();
  // The host tells its size again for the new state; until then the pointer keeps scale 1.
  host_geometry_.reset();
  if (gpu_) {
    if (!now_seen.live)
      gpu_->reset_picture();
    else
      gpu_->begin_transition(now_seen.generation, now_seen.epoch, gpu_->now());
  }
  capture_epoch_seen_ = now_seen;
  input_active_ = false;
}

// Binds the tools to the session the window sees and lets them take their results and start
// their due requests; nothing here waits for the network.
void Viewer::sync_tools() {
  std::uint64_t generation = 0, epoch = 0;
  std::optional<qz_net::quic::Connection> connection;
  {
    std::lock_guard lock(session_.link->mutex);
    generation = session_.link->generation;
    epoch = session_.link->capture_epoch;
    connection = session_.link->connection;
  }
  tools_->sync(generation, epoch, connection);
  if (presented_size_) {
    tools_->set_board_size(static_cast<float>(presented_size_->width), static_cast<float>(presented_size_->height));
  }
  tools_->poll();
  // The quality remembered for this host, asked for once the host is known.
  std::optional<std::pair<std::string, std::uint64_t>> quality_key;
  if (session_.quality_key && connection) {
    if (auto key = session_.quality_key()) quality_key.emplace(std::move(*key), connection->token());
  }
  tools_->bind_quality_identity(std::move(quality_key));
  // The colour format remembered for this host: the driver publishes its key while the
  // connection to it lives, and the binding names that connection and its generation.
  std::optional<qz_client::viewer_video_format::Binding> binding;
  if (session_.video_format_key && connection) {
    if (auto key = session_.video_format_key()) binding = qz_client::viewer_video_format::Binding{*key, *connection, generation};
  }
  tools_->sync_video_format(std::move(binding));
  // The end menu's "세션 종료" closes the viewer like its window's close button.
  if (std::exchange(tools_->end_session_requested, false)) exit_requested_ = true;
  // A key combination from the shortcuts window; the tools hold it back while a request is
  // pending.
  if (auto keys = tools_->take_shortcut(); keys && remote_control()) send_shortcut(*keys);
}

void Viewer::send_shortcut(const std::vector<std::uint16_t>& keys) {
  // Only onto a picture the person sees, of the connection the combination was chosen for: the
  // window that chose it had the pointer, so input goes active for the combination alone.
  if (keys.empty() || !session_.input || !input_geometry_ready() || modal_open() || session_.approval->load() > 2) return;
  {
    std::lock_guard lock(session_.desktop_status->mutex);
    if (session_.desktop_status->text) return;
  }
  session_.keys->pause_held_input(presented_generation_);
  menu_open_ = false;
  std::lock_guard lock(session_.link->mutex);
  const SessionLink& link = *session_.link;
  const auto epoch = input_epoch(link);
  if (!epoch) return;
  const auto shown = std::make_pair(link.generation, *epoch);
  if (!focused_ || gpu_->presented != shown) return;
  for (const auto& a : aux_windows_)
    if (!a.gpu || a.gpu->presented != shown) return;
  session_.input->activate(link.generation, *epoch);
  // Pressed in order and released in reverse, at one instant; then nothing more goes out until
  // input is taken back as usual.
  session_.keys->send_chord(keys);
  session_.input->pause_and_release(link.generation);
  input_active_ = false;
}

void Viewer::sync_browser() {
  namespace fb = qz_stream::viewer_file_browser::native;
  const std::uint8_t approval = session_.approval->load();
  bool status = false;
  {
    std::lock_guard lock(session_.desktop_status->mutex);
    status = session_.desktop_status->text.has_value();
  }
  const bool allowed = input_enabled_ && !status && approval < 3;
  auto session = tools_->file_browser_session(allowed);
  const bool requested = std::exchange(tools_->file_browser_request, false);
  if (requested && session) {
    release_pointer_to_local();
    focused_ = false;
    if (gpu_) {
      try {
        const fb::Gpu refs{gpu_->instance(), gpu_->device()};
        if (!browser_) {
          browser_ = std::make_unique<fb::BrowserWindow>(
              shell_, refs, session_.host_name.empty() ? std::string("원격 컴퓨터") : session_.host_name);
        } else {
          browser_->open(shell_, refs);
        }
      } catch (...) {
        const auto err = qz_base::to_error(std::current_exception());
        std::fprintf(stderr, "파일 전송 창을 열 수 없습니다: %s\n", err->chain().c_str());
      }
    }
  }
  if (browser_) browser_->sync(std::move(session));
}

// While the whiteboard takes input, the pen draws on it: the tip touching inside the picture
// presses, moves while it stays down, and lifting releases (at (0, 0) outside the picture).
bool Viewer::board_pen(const qz_stream::pen_x11::PenSample& s) {
  namespace lt = linux_session_tools;
  const bool drawing = tools_->board_active() && tools_->board().tool != lt::BoardTool::cursor;
  if (!drawing || s.window_id != window_->id()) {
    board_pen_down_ = false;
    return false;
  }
  std::optional<qz_stream::session_tools::Point> point;
  if (gpu_ && gpu_->last_viewport) {
    const auto& r = *gpu_->last_viewport;
    if (r.width > 0 && r.height > 0 && s.x >= r.x && s.x < r.x + r.width && s.y >= r.y && s.y < r.y + r.height) {
      if (auto at = pointer_normalized(r, s.x, s.y)) point = {{at->first / 65535.0f, at->second / 65535.0f}};
    }
  }
  if (s.tip && !board_pen_down_) {
    if (point) {
      tools_->board_point(*point, lt::BoardPhase::press);
      board_pen_down_ = true;
    }
  } else if (s.tip) {
    if (point) tools_->board_point(*point, lt::BoardPhase::move);
  } else if (board_pen_down_) {
    tools_->board_point(point.value_or(qz_stream::session_tools::Point{0.0f, 0.0f}), lt::BoardPhase::release);
    board_pen_down_ = false;
  }
  return true;
}

// While the whiteboard takes input, the pointer draws on it and nothing reaches the host.
bool Viewer::board_input(const SDL_Event& e) {
  namespace lt = linux_session_tools;
  if (!tools_->board_active() || tools_->board().tool == lt::BoardTool::cursor) return false;
  // The whiteboard lies over the main window's picture only.
  const std::uint32_t id = e.type == SDL_MOUSEMOTION ? e.motion.windowID
                           : e.type == SDL_MOUSEWHEEL ? e.wheel.windowID
                                                      : e.button.windowID;
  if (e.type != SDL_KEYDOWN && e.type != SDL_KEYUP && window_ && id != window_->id()) return false;
  auto point = [&](double x, double y) -> std::optional<qz_stream::session_tools::Point> {
    if (!gpu_ || !gpu_->last_viewport) return std::nullopt;
    const auto& r = *gpu_->last_viewport;
    if (r.width <= 0 || r.height <= 0 || x < r.x || x >= r.x + r.width || y < r.y || y >= r.y + r.height) {
      return std::nullopt;
    }
    const auto at = pointer_normalized(r, x, y);
    if (!at) return std::nullopt;
    return qz_stream::session_tools::Point{at->first / 65535.0f, at->second / 65535.0f};
  };
  switch (e.type) {
    case SDL_MOUSEMOTION:
      if (auto p = point(e.motion.x, e.motion.y)) tools_->board_point(*p, lt::BoardPhase::move);
      return true;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      // While the pen touches, the desktop's mouse copy of it is not a second gesture.
      if (e.button.button != SDL_BUTTON_LEFT || board_pen_down_) return true;
      auto p = point(e.button.x, e.button.y);
      if (e.type == SDL_MOUSEBUTTONUP) {
        tools_->board_point(p.value_or(qz_stream::session_tools::Point{0.0f, 0.0f}), lt::BoardPhase::release);
      } else if (p) {
        tools_->board_point(*p, lt::BoardPhase::press);
      }
      return true;
    }
    case SDL_MOUSEWHEEL: return true;
    default: return false;
  }
}

bool Viewer::input_geometry_ready() {
  if (!gpu_ || !window_) return false;
  const auto inner = window_->inner_size();
  if (inner.width == 0 || inner.height == 0) return false;
  if (!(SurfaceWindowState::observe(*window_) == gpu_->window_state) || !gpu_->configured) return false;
  if (inner.width != gpu_->config().width || inner.height != gpu_->config().height) return false;
  if (!gpu_->last_viewport || !(gpu_->last_viewport->width > 0) || !(gpu_->last_viewport->height > 0)) return false;
  // In split view every window's picture takes input: each must show its settled surface too.
  for (const auto& a : aux_windows_) {
    if (!a.gpu || !a.gpu->configured || !a.gpu->settled) return false;
    const auto size = a.window->inner_size();
    if (size.width != a.gpu->config().width || size.height != a.gpu->config().height) return false;
    if (!a.gpu->last_viewport || !(a.gpu->last_viewport->width > 0)) return false;
  }
  return true;
}

void Viewer::activate_input_if_ready() {
  if (!session_.input || !focused_) return;
  // View only, a menu or a modal open, or the pointer detached: input stays paused, gamepads and
  // the pen too.
  if (!input_enabled_ || !options_.input_allowed || menu_open_ || modal_open()) return;
  if (tools_->end_menu_open || tools_->blocks_remote_input()) return;
  if (session_.keys && session_.keys->input_suspended()) return;
  if (!input_geometry_ready()) return;
  if (session_.approval->load() > 2) return;
  {
    std::lock_guard lock(session_.desktop_status->mutex);
    if (session_.desktop_status->text) return;
  }
  std::lock_guard lock(session_.link->mutex);
  const SessionLink& link = *session_.link;
  const auto epoch = input_epoch(link);
  if (!epoch) return;
  if (gpu_->presented != std::make_pair(link.generation, *epoch)) return;
  presented_generation_ = link.generation;
  session_.input->activate(link.generation, *epoch);
  input_active_ = true;
}

Viewer::Next Viewer::before_wait() {
  Next next;
  bool changed = gpu_ && gpu_->sync_window_geometry();
  for (auto& a : aux_windows_) changed = (a.gpu && a.gpu->sync_window_geometry()) || changed;
  if (changed) pause_held_input();
  refresh_chrome_viewport();
  if (exit_requested_) return next;
  sync_capture_epoch();
  sync_tools();
  sync_browser();
  // A modal of the viewer's own takes the pointer from the host until a click on the picture
  // after it closed; keys and clicks beside it stay here meanwhile.
  if (modal_open() && session_.keys && !session_.keys->input_suspended()) release_pointer_to_local();
  activate_input_if_ready();
  hold_keyboard_while_wanted();

  // Approval and desktop status.
  const std::uint8_t approval = session_.approval->load();
  std::optional<std::string> status;
  {
    std::lock_guard lock(session_.desktop_status->mutex);
    status = session_.desktop_status->text;
  }
  wait_events_ = false;
  if (approval >= 3 || status) {
    last_frame_.reset();
    if (gpu_) gpu_->reset_picture();
    for (auto& a : aux_windows_)
      if (a.gpu) a.gpu->reset_picture();
    if (session_.input) session_.input->suspend(presented_generation_);
    input_active_ = false;
  }
  if (approval != last_approval_) {
    if (window_) window_->set_title(approval_title(approval));
    last_approval_ = approval;
  }
  if (approval >= 3) wait_events_ = true;
  if (approval < 3 && status && window_) {
    window_->set_title(fmt::format("Quenzel — {}", *status));
    wait_events_ = true;
  }
  // The loop now waits for window events only: the card that says why is drawn once first.
  if (wait_events_ && window_ && (!placeholder_ || placeholder_->text != placeholder_for(approval, status, 0).text)) {
    window_->request_redraw();
  }

  // Newest picture.
  auto taken = session_.frames.take_latest();
  if (taken.message) {
    bool accepted;
    {
      std::lock_guard lock(session_.link->mutex);
      accepted = accepts_frame(*session_.link, taken.message->generation, taken.message->capture_epoch,
                               taken.message->frame_number);
    }
    if (accepted) {
      last_frame_.reset();
      last_frame_.emplace(std::move(*taken.message));
      frame_taken_at_ = now();
    }
  }
  if (taken.closed || (session_.session_over && session_.session_over())) {
    const std::uint8_t state = session_.approval->load();
    bool has_status;
    {
      std::lock_guard lock(session_.desktop_status->mutex);
      // A session that failed says why as the window's status (its title and the card).
      if (!session_.desktop_status->text && session_.failure) session_.desktop_status->text = session_.failure();
      has_status = session_.desktop_status->text.has_value();
    }
    if (state <= 2 && !has_status && !exit_requested_) {
      qz_base::log::info("session over; closing the window");
      exit_requested_ = true;
    }
  }

  take_geometry();
  drain_hud();
  apply_cursor();
  while (session_.take_display_request) {
    const auto index = session_.take_display_request();
    if (!index) break;
    select_display(*index);
  }
  if (auto line = host_displays_.unanswered(now())) qz_base::log::warn(*line);
  while (window_ && session_.take_fullscreen_request && session_.take_fullscreen_request()) toggle_fullscreen();
  send_viewport();

  if (wait_events_) {
    next.wait = Wait::Events;
  } else if (!gpu_ || (gpu_->configured && redraw_wanted())) {
    next.wait = Wait::Poll;
    if (window_) window_->request_redraw();
  } else if (gpu_->configured) {
    // Nothing new on a settled surface: wait for the next picture, the session's end or a
    // window event, at most one refresh period (what the link, approval and status say is
    // looked at again then).
    next.wait = Wait::Until;
    next.until = now() + idle_wait();
  } else {
    const Instant t = gpu_->now();
    Instant wake = t + std::chrono::milliseconds(50);
    if (gpu_->retry_at && *gpu_->retry_at > t && *gpu_->retry_at < wake) wake = *gpu_->retry_at;
    const auto ws = gpu_->window_state.physical;
    if (gpu_->retry_at && ws.width != 0 && ws.height != 0 && gpu_->recreate_attempts <= 2 && *gpu_->retry_at <= t)
      window_->request_redraw();
    next.wait = Wait::Until;
    next.until = wake;
  }
  if (!window_ && session_.frames.is_empty()) exit_requested_ = true;
  return next;
}

void Viewer::take_geometry() {
  if (!session_.geometry_rx) return;
  for (;;) {
    auto taken = session_.geometry_rx->try_recv();
    if (taken.status != qz_base::RecvStatus::Value) return;
    const GeometryItem& item = *taken.value;
    {
      std::lock_guard lock(session_.link->mutex);
      if (!accepts_geometry(*session_.link, item.generation, item.epoch)) continue;
    }
    host_displays_.apply(item.geometry);
    host_geometry_ = item.geometry;
    update_split(item.geometry);
    // --auto-open-screens: the first time the host shows further displays, each gets a window
    // as with the add-screen hot key.
    if (options_.auto_open_screens && !auto_opened_ && host_displays_.count() >= 2) {
      auto_opened_ = true;
      add_screen();
    }
    if (session_.displays_changed) session_.displays_changed(host_displays_);
    // Fitted to the host once, unless the command line fixed the size: later geometries (a
    // display switch) leave the window as the user has it, and the picture keeps its aspect
    // inside it.
    const auto& g = item.geometry;
    if (options_.window_size || auto_sized_ || split_display_ || !window_ || window_->fullscreen() || g.width_pt == 0 ||
        g.height_pt == 0)
      continue;
    auto_sized_ = true;
    SDL_Rect bounds{};
    const int index = SDL_GetWindowDisplayIndex(window_->handle());
    if (index < 0 || SDL_GetDisplayBounds(index, &bounds) != 0 || bounds.w <= 0 || bounds.h <= 0) continue;
    const LogicalSize size =
        auto_window_size(g.width_pt, g.height_pt, bounds.w, bounds.h, chrome_height(), open_panel_kind());
    window_->set_logical_size({static_cast<std::uint32_t>(std::lround(size.width)),
                               static_cast<std::uint32_t>(std::lround(size.height))});
  }
}

void Viewer::ask_display(std::optional<std::uint8_t> choice) {
  // A single display is asked for: split view ends first.
  if (!choice) return;
  leave_split();
  if (!session_.select_display) return;
  session_.select_display(*choice);
  host_displays_.asked(*choice, now());
}

void Viewer::select_display(std::uint8_t index) {
  const auto choice = host_displays_.select(index);
  if (!choice && host_displays_.known()) {
    qz_base::log::warn(fmt::format("the host has no display {} ({} displays)", unsigned{index} + 1,
                                   unsigned{host_displays_.count()}));
  }
  ask_display(choice);
}

bool Viewer::redraw_wanted() const {
  // A new picture, a surface that has not shown one at its current geometry (resize, the
  // placeholder before the first picture), a transition that ends by time, overlay content that
  // may change every frame, or an overlay that now shows something its last frame did not (a
  // notice, a reply of the host's tools) while the desktop stands still.
  return last_frame_.has_value() || frame_retry_ || !gpu_->settled || gpu_->transition_until.has_value() ||
         static_cast<bool>(overlay_content) || (overlay_ && drawn_watch_ != overlay_watch());
}

std::chrono::nanoseconds Viewer::idle_wait() const {
  if (pacer_ && pacer_->period() > 0) return std::chrono::nanoseconds(pacer_->period());
  return std::chrono::nanoseconds(16'666'667);
}

void Viewer::draw() {
  if (!gpu_) return;
  gpu_->sync_window_geometry();
  sync_capture_epoch();

  // Choose the picture.
  std::optional<FrameMsg> picture;
  if (last_frame_) {
    const bool held_black = frame_content(last_frame_->frame) == 0 && gpu_->transition_until &&
                            *gpu_->transition_until > gpu_->now() && gpu_->last_content == 1;
    const bool retry = std::exchange(frame_retry_, false);
    if (!held_black && !retry) {
      picture.emplace(std::move(*last_frame_));
      last_frame_.reset();
    }
  } else {
    frame_retry_ = false;
  }
  if (picture) {
    std::lock_guard lock(session_.link->mutex);
    if (!accepts_frame(*session_.link, picture->generation, picture->capture_epoch, picture->frame_number))
      picture.reset();
  }

  // Placeholder while nothing was ever drawn (the overlay shows it once it exists).
  {
    const std::uint8_t approval = session_.approval->load();
    std::optional<std::string> status;
    {
      std::lock_guard lock(session_.desktop_status->mutex);
      status = session_.desktop_status->text;
    }
    std::uint8_t mode;
    {
      std::lock_guard lock(session_.link->mutex);
      mode = session_.link->epoch_mode;
    }
    if (!picture && !gpu_->last_frame_size)
      placeholder_ = placeholder_for(approval, status, mode);
    else
      placeholder_.reset();
  }

  // Overlay pass: the connection card while nothing is on screen, the title bar, the status
  // strip, the menu and the windows, and what the program adds.
  drain_hud();
  std::optional<OverlayPaint> paint;
  if (overlay_) paint = overlay_frame();
  const OverlayPaint* overlay = paint ? &*paint : nullptr;

  // The enlarged view follows the menu's choice on every presenter.
  gpu_->stretch = stretch_;
  for (auto& a : aux_windows_)
    if (a.gpu) a.gpu->stretch = stretch_;
  // In split view each window shows its own display's part of the host union.
  auto crop_of = [](const SplitRecord& r) {
    const ShareCrop c = share_crop(r);
    return qz_stream::render::UvTransform{c.scale_x, c.scale_y, c.offset_x, c.offset_y};
  };
  std::optional<qz_stream::render::UvTransform> crop;
  if (split_display_) crop = crop_of(*split_display_);
  if (!picture) {
    gpu_->redraw_last(overlay, pacer_.get(), now(), crop, top_inset_px(), right_inset_px());
    for (auto& a : aux_windows_) {
      if (!a.gpu) continue;
      try {
        a.gpu->redraw_last(nullptr, nullptr, now(), crop_of(a.record), 0, 0);
      } catch (const qz_base::Error& e) {
        qz_base::log::warn("auxiliary display draw failed: {}", e.chain());
      }
    }
    return;
  }

  bool presented = false;
  bool acknowledged = false;
  {
    std::lock_guard lock(session_.link->mutex);
    SessionLink& link = *session_.link;
    if (!accepts_frame(link, picture->generation, picture->capture_epoch, picture->frame_number)) return;
    bool settled = false;
    try {
      settled = gpu_->draw(picture->frame, overlay, pacer_.get(), picture->decoded_at, crop, top_inset_px(),
                           right_inset_px());
    } catch (const qz_base::Error& e) {
      qz_base::log::warn("draw failed: {}", e.chain());
    }
    for (auto& a : aux_windows_) {
      if (!a.gpu) continue;
      bool aux_settled = false;
      try {
        aux_settled = a.gpu->draw(picture->frame, nullptr, nullptr, picture->decoded_at, crop_of(a.record), 0, 0);
      } catch (const qz_base::Error& e) {
        qz_base::log::warn("auxiliary display draw failed: {}", e.chain());
      }
      if (aux_settled) a.gpu->presented = std::make_pair(picture->generation, picture->capture_epoch);
      settled = settled && aux_settled;
    }
    if (settled) {
      presented = true;
      gpu_->presented = std::make_pair(picture->generation, picture->capture_epoch);
      presented_size_ = qz_gpu::shell::Size{picture->frame.width, picture->frame.height};
      presented_generation_ = picture->generation;
      acknowledged = true;
      if (link.presented) {
        try {
          link.presented(picture->generation, picture->capture_epoch, picture->frame_number);
        } catch (const qz_base::Error& e) {
          qz_base::log::warn("capture ACK failed: {}", e.chain());
          acknowledged = false;
          if (link.abandon) link.abandon(picture->generation);
        }
      }
    } else {
      // The window forgets what it held on the host too (the pen is forgotten by the next pause
      // outside this lock, which the reader's answer may take a moment for).
      if (session_.keys) session_.keys->pause_held_input(picture->generation);
      if (session_.input) session_.input->pause_and_release(picture->generation);
      if (!gpu_->last_frame_size) frame_retry_ = true;
      if (accepts_frame(link, picture->generation, picture->capture_epoch, picture->frame_number) && !last_frame_)
        last_frame_.emplace(std::move(*picture));
      if (gpu_->configured) window_->request_redraw();
    }
  }
  if (presented && acknowledged) activate_input_if_ready();
  if (!presented) return;
  const Instant t = now();
  if (session_.on_presented) session_.on_presented(*picture, frame_taken_at_, t);
  ++presented_total_;
  ++fps_count_;
  if (t - fps_since_ >= std::chrono::seconds(1)) {
    qz_base::log::info("displayed {} frames/s", static_cast<unsigned long long>(fps_count_));
    fps_count_ = 0;
    fps_since_ = t;
  }
}

static_assert(SDL_NUM_SCANCODES == 512, "the codes held by scancode have one place each");

NativeKeyCodes::NativeKeyCodes() { down_.fill(qz_stream::keymap::kNoNative); }

std::uint32_t NativeKeyCodes::code_of(const SDL_KeyboardEvent& key, bool x11) {
  const bool pressed = key.type == SDL_KEYDOWN;
  const auto sc = static_cast<std::size_t>(key.keysym.scancode);
  if (!x11) {
    pending_.reset();
    // No key code comes with the event: the key's X11 code is found from SDL's scancode, so that a
    // key map written on X11 names the same keys here (SDL's own numbers overlap the X codes of
    // other keys: its 79 is the Right arrow, X11's 79 keypad 7).
    return qz_stream::client_key::x11_code_of_scancode(static_cast<int>(sc)).value_or(qz_stream::keymap::kNoNative);
  }
  std::uint32_t code = qz_stream::keymap::kNoNative;
  if (pending_ && pending_->first == pressed) code = pending_->second;
  pending_.reset();
  if (sc == 0 || sc >= down_.size()) return code;
  if (code == qz_stream::keymap::kNoNative && !pressed) code = down_[sc];
  down_[sc] = pressed ? code : qz_stream::keymap::kNoNative;
  return code;
}

void Viewer::event(const SDL_Event& e) {
  if (e.type == SDL_QUIT) {
    exit_requested_ = true;
    return;
  }
  // The window system's own events: a key's code for the key event that follows, and the
  // browser's drags; nothing else of the viewer reads them.
  if (e.type == SDL_SYSWMEVENT) {
    if (auto key = x11_key(e)) native_keys_.system_key(*key);
    if (browser_) browser_->event(e);
    return;
  }
  if (e.type == SDL_KEYDOWN || e.type == SDL_KEYUP) key_native_ = native_keys_.code_of(e.key, shell_.x11());
  // The browser's window has its own input; none of it reaches the host or the overlay.
  if (browser_ && browser_->id() && qz_stream::viewer_file_browser::native::event_window(e) == browser_->id()) {
    if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_FOCUS_GAINED) release_pointer_to_local();
    browser_->event(e);
    return;
  }
  if (e.type == SDL_DROPFILE) {
    // SDL hands the dropped path over to us; the File box takes it while its panel is open.
    std::unique_ptr<char, decltype(&SDL_free)> path(e.drop.file, &SDL_free);
    if (path && tools_->dropped_file(path.get()) && window_) window_->request_redraw();
    return;
  }
  // While the pointer is locked for the host it has no place on the window: its motion goes to
  // the host as motion, and its buttons and wheel never land on the title bar or the overlay.
  if (grab_applied_ && e.type == SDL_MOUSEMOTION) {
    relative_motion(e.motion.xrel, e.motion.yrel);
    return;
  }
  // Only the release of a press the overlay took before the lock came (a menu row that turned
  // remote control on) stays the overlay's: the host never had that press, and the overlay holds
  // the bar up until its button is let go of.
  const auto code = e.type == SDL_MOUSEBUTTONUP ? button_code(e.button.button) : std::nullopt;
  const bool overlay_release = code && ((overlay_buttons_ & ~host_buttons()) & (1u << *code)) != 0;
  const bool locked_pointer = grab_applied_ && !overlay_release &&
                              (e.type == SDL_MOUSEBUTTONDOWN || e.type == SDL_MOUSEBUTTONUP || e.type == SDL_MOUSEWHEEL);
  if (locked_pointer && session_.keys && window_ && input_enabled_ && remote_input(e)) return;
  if (split_window_event(e)) return;
  // The left release of a stroke ends it wherever it lands: kept by the bar or by the docked panel
  // (which begins where the picture ends), it would leave the board drawing with no button down.
  if (e.type == SDL_MOUSEBUTTONUP && e.button.button == SDL_BUTTON_LEFT && tools_ && tools_->board().gesture &&
      !board_pen_down_ && board_input(e)) {
    return;
  }
  // The title bar, the menu and the overlay's windows keep their events from the host.
  // While the tools take the keyboard (a text being typed on the board, a drawing tool, the
  // participants popup, the key-combination window), keys go to the overlay, never the host.
  const bool tools_keys = tools_ && tools_->blocks_remote_input() &&
                          (e.type == SDL_KEYDOWN || e.type == SDL_KEYUP || e.type == SDL_TEXTINPUT);
  const bool chrome = chrome_event(e) || tools_keys;
  if (exit_requested_) return;
  if (chrome && session_.keys && (e.type == SDL_KEYDOWN || e.type == SDL_KEYUP)) {
    session_.keys->track_modifiers(qz_stream::client_key::code_of_scancode(e.key.keysym.scancode), e.type == SDL_KEYDOWN);
  }
  // Otherwise remote input goes out at once and asks for no redraw: a redraw would hold the
  // next key behind a present that waits for the display's next slot.
  // Keys go there in view only too: the hot keys are the viewer's in every mode (the window input
  // sends no key then).
  const bool key_event = e.type == SDL_KEYDOWN || e.type == SDL_KEYUP;
  if (!chrome && session_.keys && window_ && (input_enabled_ || key_event) && remote_input(e)) {
    // What the overlay shows under the pointer follows it over the picture too, and a key let go
    // of there is up for the overlay as well (pressed while a menu had the keys, it would stay
    // down for the overlay, and that key could never be pressed for it again).
    if (overlay_) {
      overlay_->track_pointer(e);
      if (e.type == SDL_KEYUP) overlay_->process_event(e);
    }
    return;
  }
  if (overlay_) {
    overlay_->process_event(e);
    // The overlay answers the pointer and keys in its next frame, even while no new picture
    // comes to draw one.
    switch (e.type) {
      case SDL_MOUSEMOTION:
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP:
      case SDL_MOUSEWHEEL:
      case SDL_KEYDOWN:
      case SDL_KEYUP:
      case SDL_TEXTINPUT:
        if (window_) window_->request_redraw();
        break;
      default: break;
    }
  }
  if (chrome) return;
  if (e.type == SDL_KEYDOWN && window_ && e.key.windowID == window_->id() && !e.key.repeat) {
    const bool ctrl_shift = (e.key.keysym.mod & KMOD_CTRL) && (e.key.keysym.mod & KMOD_SHIFT);
    if (e.key.keysym.scancode == SDL_SCANCODE_F11) {
      toggle_fullscreen();
    } else if (ctrl_shift && e.key.keysym.scancode == SDL_SCANCODE_M) {
      options_.status_row = !options_.status_row;
      qz_base::log::info("overlay: {} (Ctrl+Shift+M toggles)", options_.status_row ? "on" : "off");
    }
    return;
  }
  if (e.type != SDL_WINDOWEVENT || !window_ || e.window.windowID != window_->id()) return;
  switch (e.window.event) {
    case SDL_WINDOWEVENT_CLOSE: exit_requested_ = true; break;
    case SDL_WINDOWEVENT_FOCUS_GAINED: focus_changed(true); break;
    case SDL_WINDOWEVENT_LEAVE:
      tools_->board_point({0.0f, 0.0f}, linux_session_tools::BoardPhase::release);
      break;
    case SDL_WINDOWEVENT_FOCUS_LOST:
      tools_->board_point({0.0f, 0.0f}, linux_session_tools::BoardPhase::release);
      focus_changed(false);
      break;
    case SDL_WINDOWEVENT_RESIZED:
    case SDL_WINDOWEVENT_SIZE_CHANGED:
    case SDL_WINDOWEVENT_MAXIMIZED:
    case SDL_WINDOWEVENT_RESTORED:
    case SDL_WINDOWEVENT_SHOWN:
    case SDL_WINDOWEVENT_EXPOSED:
      // The picture moves under the pointer: what is held on the host is let go of.
      if (gpu_ && gpu_->sync_window_geometry()) pause_held_input();
      window_->request_redraw();
      break;
    default: break;
  }
}

void Viewer::focus_changed(bool gained) {
  focused_ = gained;
  if (gained) {
    if (session_.keys) session_.keys->focus_gained();
    activate_input_if_ready();
    apply_relative_grab();
    return;
  }
  release_grab();
  forget_pen();
  if (session_.keys) session_.keys->focus_lost(presented_generation_);
  if (session_.input) session_.input->pause_and_release(presented_generation_);
  input_active_ = false;
}

void Viewer::toggle_fullscreen() {
  if (pointer_window_) {
    if (AuxWindow* aux = aux_for(*pointer_window_)) {
      toggle_split_fullscreen(*aux);
      return;
    }
  }
  // The window changes under the pointer: what is held on the host is let go, and input waits
  // for a click on the picture, as for a split window.
  release_pointer_to_local();
  const bool full = !fullscreen();
  // Without a window manager the desktop's fullscreen is never granted while SDL reports it as
  // done (a surface of the monitor's size on a window that kept its own): cover the monitor by
  // hand instead, and give the window its size back on the way out.
  if (!manual_fullscreen(full)) SDL_SetWindowFullscreen(window_->handle(), full ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
  menu_open_ = false;
  update_fullscreen_chrome(pointer_ ? std::optional<double>(pointer_->second) : std::nullopt);
  options_.fullscreen = full;
  window_->request_redraw();
  if (session_.fullscreen_changed) session_.fullscreen_changed(full);
}

bool Viewer::remote_input(const SDL_Event& e) {
  WindowInput& keys = *session_.keys;
  std::optional<InputTarget> target;
  auto belongs = [&](std::uint32_t id) {
    target = input_target(id);
    return target.has_value();
  };
  // Positions go out across the host picture: in split view across the union of its displays.
  auto at = [&](double x, double y) -> std::optional<std::pair<std::uint16_t, std::uint16_t>> {
    if (!target || !target->gpu || !target->gpu->last_viewport) return std::nullopt;
    auto p = pointer_normalized(*target->gpu->last_viewport, x, y);
    if (p && target->share) p = to_union(*p, *target->share);
    return p;
  };
  auto over = [&](double x, double y) {
    if (!target || !target->gpu || !target->gpu->last_viewport) return false;
    const auto& r = *target->gpu->last_viewport;
    return r.width > 0 && r.height > 0 && x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
  };
  if (board_input(e)) return true;
  // The participants popup, a drawing tool or a dialog of the tools holds the host's input back:
  // a click beside it neither reaches the host nor takes input back.
  if (tools_->blocks_remote_input()) {
    switch (e.type) {
      case SDL_KEYDOWN:
      case SDL_KEYUP:
      case SDL_MOUSEMOTION:
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP:
      case SDL_MOUSEWHEEL: return true;
      default: return false;
    }
  }
  switch (e.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
      if (!belongs(e.key.windowID)) return false;
      const auto code = qz_stream::client_key::code_of_scancode(e.key.keysym.scancode);
      switch (keys.key(code, key_native_, e.type == SDL_KEYDOWN, e.key.repeat != 0, presented_generation_)) {
        case WindowInput::Action::Disconnect:
          qz_base::log::info("disconnect hot key: leaving");
          exit_requested_ = true;
          break;
        case WindowInput::Action::ToggleStatus: options_.status_row = !options_.status_row; break;
        case WindowInput::Action::ToggleFullscreen: toggle_fullscreen(); break;
        case WindowInput::Action::SwitchDisplay:
          leave_split();
          ask_display(host_displays_.next());
          break;
        case WindowInput::Action::AddScreen: add_screen(); break;
        case WindowInput::Action::PointerMode:
          apply_relative_grab();
          activate_input_if_ready();
          break;
        case WindowInput::Action::NextDisplay: {
          const auto step = host_displays_.next_by_key();
          if (step.line) qz_base::log::info(*step.line);
          if (step.choice) leave_split();
          ask_display(step.choice);
          break;
        }
        default: break;
      }
      return true;
    }
    case SDL_MOUSEMOTION:
      if (!belongs(e.motion.windowID)) return false;
      // At a window edge the pointer is about to resize the window: the host's pointer stays,
      // unless a button held on the host drags it there.
      if (keys.remote_buttons() == 0 && resize_zone(e.motion.windowID, e.motion.x, e.motion.y) < 8) return true;
      keys.motion(at(e.motion.x, e.motion.y));
      return true;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      if (!belongs(e.button.windowID)) return false;
      if (pen_path_) {
        // The desktop's mouse copy of a pen press that the pen already gave the host is dropped.
        drain_pen();
        const auto code = button_code(e.button.button);
        if (code && pen_path_->pen_made(e.button.windowID, *code, e.type == SDL_MOUSEBUTTONDOWN,
                                        std::chrono::steady_clock::now())) {
          // The pen's release stood for this one: the button is up on the host.
          if (e.type == SDL_MOUSEBUTTONUP) keys.forget_button(*code);
          return true;
        }
      }
      {
        const bool was_detached = keys.input_suspended();
        keys.button(button_code(e.button.button), e.type == SDL_MOUSEBUTTONDOWN, at(e.button.x, e.button.y),
                    over(e.button.x, e.button.y), presented_generation_);
        // The reattach click: input comes back at once, and the pointer is held again.
        if (was_detached && !keys.input_suspended()) {
          activate_input_if_ready();
          apply_relative_grab();
        }
      }
      return true;
    case SDL_MOUSEWHEEL: {
      if (!belongs(e.wheel.windowID)) return false;
      const double flip = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0 : 1.0;
      keys.wheel(flip * e.wheel.preciseX, flip * e.wheel.preciseY, true);
      return true;
    }
    default: return false;
  }
}

void Viewer::run(std::optional<std::uint64_t> turns) {
  if (!resume()) return;
  for (std::uint64_t n = 0; !turns || n < *turns; ++n) {
    SDL_Event e;
    while (SDL_PollEvent(&e)) event(e);
    drain_pen();
    if (exit_requested_) break;
    if (session_.before_turn) session_.before_turn();
    if (session_.stop_requested && session_.stop_requested()) break;
    const Next next = before_wait();
    if (exit_requested_) break;
    if (window_ && window_->take_redraw()) draw();
    if (browser_) browser_->turn();
    if (exit_requested_) break;
    std::chrono::nanoseconds wait{0};
    if (next.wait == Wait::Until)
      wait = next.until - now();
    else if (next.wait == Wait::Events)
      wait = kEventWaitBound;
    // Running transfers and listings are drawn about every 50 ms in the browser's window.
    if (browser_ && browser_->id() && browser_->model().busy()) {
      wait = std::min<std::chrono::nanoseconds>(wait, qz_stream::viewer_file_browser::native::kBusyRedraw);
    }
    if (wait <= std::chrono::nanoseconds::zero()) continue;
    // Whole milliseconds, rounded up so that a short wait is not a busy turn.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    if (SDL_WaitEventTimeout(&e, static_cast<int>(std::min<std::int64_t>(ms, kEventWaitBound.count())))) {
      event(e);
      // What came with the wake-up is handled now too (a key's window-system event comes just
      // before the key), and SDL's poll cycle ends here: left open, the next turn's poll would
      // stop at its end marker before events queued after it.
      while (SDL_PollEvent(&e)) event(e);
    }
  }
}

}  // namespace qz_client::linux
