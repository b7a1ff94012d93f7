// Split view on the window thread: a window with its own presenter for each further host
// display, the main window showing the first; made from the host's union geometry, dropped on
// the way out, and the viewport the host is asked to render.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/error.hpp"
#include "base/log.hpp"
#include "client/window/app.hpp"
#include "client/window/input.hpp"
#include "gpu/shape.hpp"

namespace qz_client::linux {

namespace {

qz_gpu::shell::Size half_size(const SplitRecord& r, double extra_h) {
  const double w = std::max(r.display[2] * 0.5, 320.0), h = std::max(r.display[3] * 0.5, 240.0) + extra_h;
  return {static_cast<std::uint32_t>(std::lround(w)), static_cast<std::uint32_t>(std::lround(h))};
}

// A presenter's surface size, the window's inner size while it has none.
std::pair<std::uint32_t, std::uint32_t> surface_size(const Gpu* gpu, const qz_gpu::shell::Window& window) {
  if (gpu && gpu->config().width > 0 && gpu->config().height > 0) return {gpu->config().width, gpu->config().height};
  const auto inner = window.inner_size();
  return {inner.width, inner.height};
}

}  // namespace

void Viewer::add_screen() {
  if (!host_displays_.known() || host_displays_.count() < 2) return;
  split_requested_ = true;
  if (host_geometry_ && host_geometry_->display_index == 0) {
    update_split(*host_geometry_);
    return;
  }
  split_waiting_ = true;
  if (session_.select_display) session_.select_display(0);
}

void Viewer::update_split(const qz_proto::control::HostGeometry& g) {
  std::vector<SplitRecord> shown;
  if (split_display_) {
    shown.push_back(*split_display_);
    for (const auto& a : aux_windows_) shown.push_back(a.record);
  }
  const SplitPlan plan = split_plan(g, split_requested_, split_waiting_, shown);
  if (split_requested_ && g.display_count >= 2 && g.display_index == 0) split_waiting_ = false;
  switch (plan.kind) {
    case SplitPlan::Kind::Leave: leave_split(); return;
    case SplitPlan::Kind::AskUnion:
      split_waiting_ = true;
      if (session_.select_display) session_.select_display(0);
      return;
    case SplitPlan::Kind::Wait:
      if (plan.line) qz_base::log::warn(*plan.line);
      return;
    case SplitPlan::Kind::Same: return;
    case SplitPlan::Kind::Rebuild:
      if (plan.dropped > 0 && plan.line && !std::exchange(split_cap_said_, true)) qz_base::log::warn(*plan.line);
      rebuild_split(plan, g);
      note_split_viewport();
      return;
  }
}

void Viewer::rebuild_split(const SplitPlan& plan, const qz_proto::control::HostGeometry& g) {
  pause_held_input();
  aux_windows_.clear();
  split_display_ = plan.records.front();
  union_size_ = {g.width_pt, g.height_pt};
  if (window_) {
    window_->set_title("Quenzel — Display 1");
    window_->set_logical_size(half_size(plan.records.front(), bar_logical(options_.expanded_bar, options_.status_row)));
  }
  for (std::size_t i = 1; i < plan.records.size(); ++i) {
    const std::size_t n = i + 1;
    const SplitRecord& r = plan.records[i];
    qz_gpu::shell::WindowOptions wo;
    wo.title = fmt::format("Quenzel — Display {}", n);
    wo.size = half_size(r, 0);
    wo.hidden = options_.hidden;
    AuxWindow aux;
    aux.record = r;
    try {
      aux.window = std::make_shared<qz_gpu::shell::Window>(shell_, wo);
    } catch (const qz_base::Error& e) {
      qz_base::log::warn("split: display {} window failed: {}", n, e.chain());
      continue;
    }
    try {
      aux.gpu = Gpu::create(aux.window, shell_, options_.renderer, options_.vsync, !shell_.x11());
    } catch (const qz_base::Error& e) {
      qz_base::log::warn("split: display {} GPU setup failed: {}", n, e.chain());
      continue;
    }
    // Presses at its edges resize it: SDL hands them to the window manager.
    SDL_SetWindowHitTest(aux.window->handle(), &Viewer::split_hit_test, this);
    if (session_.pen) {
      try {
        session_.pen->register_window(native_window(aux.window->handle(), aux.window->id()));
      } catch (const qz_base::Error& e) {
        qz_base::log::warn("enhanced pen: auxiliary display unavailable: {}", e.chain());
      }
    }
    aux_windows_.push_back(std::move(aux));
  }
  if (window_) window_->request_redraw();
}

void Viewer::leave_split() {
  if (split_display_) {
    if (pen_path_) {
      pen_path_->flush(std::chrono::steady_clock::now(), true);
      // A stroke open on a window that goes would stay open on the host: the pen leaves range.
      pen_path_->leave_range([this](std::uint64_t id) { return aux_for(static_cast<std::uint32_t>(id)) != nullptr; },
                             session_.keys ? session_.keys->t_us() : 0);
    }
    if (session_.pen) {
      for (const auto& a : aux_windows_) {
        try {
          session_.pen->unregister_window(native_window(a.window->handle(), a.window->id()));
        } catch (const qz_base::Error&) {
          // The window goes anyway; the reader forgets it with its X window.
        }
      }
    }
    aux_windows_.clear();
    split_display_.reset();
    pointer_window_.reset();
    if (window_) {
      window_->set_title("Quenzel");
      window_->request_redraw();
    }
    refresh_chrome_viewport();
  }
  split_requested_ = false;
  split_waiting_ = false;
}

void Viewer::refresh_chrome_viewport() {
  if (split_display_) {
    note_split_viewport();
    return;
  }
  if (!window_) return;
  auto [w, h] = surface_size(gpu_.get(), *window_);
  // The docked side panel keeps its room beside the picture: the host renders what is left.
  const std::uint32_t panel = side_panel_px(window_->scale_factor(), w, open_panel_kind());
  w = w > panel ? w - panel : 0;
  if (!fullscreen()) {
    const std::uint32_t bar = overlay_ ? bar_px(window_->scale_factor(), options_.expanded_bar, options_.status_row, h) : 0;
    h = h > bar ? h - bar : 0;
  }
  if (w == 0 || h == 0) return;
  viewport_.note({w, h}, now());
}

void Viewer::note_split_viewport() {
  if (!split_display_ || !window_) return;
  std::vector<ViewportSize> candidates;
  {
    auto [w, h] = surface_size(gpu_.get(), *window_);
    const double vw = double(w) - side_panel_px(window_->scale_factor(), w, open_panel_kind());
    double vh = h;
    if (!fullscreen() && overlay_) vh -= bar_px(window_->scale_factor(), options_.expanded_bar, options_.status_row, h);
    candidates.push_back(viewport_candidate(vw, vh, split_display_->share[2], split_display_->share[3]));
  }
  for (const auto& a : aux_windows_) {
    auto [w, h] = surface_size(a.gpu.get(), *a.window);
    candidates.push_back(viewport_candidate(w, h, a.record.share[2], a.record.share[3]));
  }
  if (auto best = largest_viewport(candidates)) viewport_.note(*best, now());
}

void Viewer::resize_chrome_window(bool fit_monitor, double factor) {
  if (!window_ || fullscreen()) return;
  ChromeSizeInput in;
  const auto inner = window_->inner_size();
  in.inner_px_w = inner.width;
  in.inner_px_h = inner.height;
  in.scale = window_->scale_factor();
  // The open side panel keeps its room beside the video.
  in.panel = open_panel_kind();
  in.expanded = options_.expanded_bar;
  in.status_row = options_.status_row;
  SDL_Rect bounds{};
  const int index = SDL_GetWindowDisplayIndex(window_->handle());
  // SDL gives the monitor in logical pixels; the sizes here divide physical ones by the scale.
  if (index >= 0 && SDL_GetDisplayBounds(index, &bounds) == 0 && bounds.w > 0 && bounds.h > 0) {
    in.monitor = std::pair{bounds.w * in.scale, bounds.h * in.scale};
  }
  if (presented_size_) in.picture = std::pair{double(presented_size_->width), double(presented_size_->height)};
  const auto size = chrome_window_size(in, fit_monitor, factor);
  if (!size) return;
  window_->set_logical_size({static_cast<std::uint32_t>(std::lround(size->first)),
                             static_cast<std::uint32_t>(std::lround(size->second))});
}

void Viewer::send_viewport() {
  const auto due = viewport_.due(now());
  if (!due) return;
  qz_base::log::info("viewport: telling the host to encode {}x{}", due->first, due->second);
  if (session_.request_viewport) session_.request_viewport(due->first, due->second);
}

void Viewer::toggle_split_fullscreen(AuxWindow& a) {
  release_pointer_to_local();
  const bool full = !(a.window->fullscreen() || a.windowed);
  if (!window_manager_) window_manager_ = qz_gpu::linux_window_shape::window_manager_running();
  // As for the main window: without a window manager the request would be reported as granted
  // while the window kept its size, and the picture would be cropped.
  const bool by_hand = a.window->x11() && !*window_manager_ && cover_monitor_by_hand(*a.window, a.windowed, full);
  if (!by_hand) SDL_SetWindowFullscreen(a.window->handle(), full ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
  if (a.gpu) a.gpu->sync_window_geometry();
  note_split_viewport();
  if (window_) window_->request_redraw();
}

Viewer::AuxWindow* Viewer::aux_for(std::uint32_t id) {
  for (auto& a : aux_windows_)
    if (a.window && a.window->id() == id) return &a;
  return nullptr;
}

std::optional<Viewer::InputTarget> Viewer::input_target(std::uint32_t id) {
  if (window_ && id == window_->id()) {
    InputTarget t{gpu_.get(), std::nullopt};
    if (split_display_) t.share = split_display_->share;
    return t;
  }
  if (auto* a = aux_for(id)) return InputTarget{a->gpu.get(), a->record.share};
  return std::nullopt;
}

bool Viewer::split_window_event(const SDL_Event& e) {
  std::uint32_t id = 0;
  switch (e.type) {
    case SDL_WINDOWEVENT: id = e.window.windowID; break;
    case SDL_KEYDOWN:
    case SDL_KEYUP: id = e.key.windowID; break;
    case SDL_MOUSEMOTION: id = e.motion.windowID; break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: id = e.button.windowID; break;
    case SDL_MOUSEWHEEL: id = e.wheel.windowID; break;
    default: return false;
  }
  if (window_ && id == window_->id()) {
    // The main window's keys and pointer make it the current window again.
    if (e.type != SDL_WINDOWEVENT) pointer_window_ = id;
    return false;
  }
  AuxWindow* aux = aux_for(id);
  if (!aux) return false;
  if (e.type == SDL_WINDOWEVENT) {
    switch (e.window.event) {
      case SDL_WINDOWEVENT_CLOSE:
        pause_held_input();
        menu_open_ = false;
        leave_split();
        break;
      case SDL_WINDOWEVENT_RESIZED:
      case SDL_WINDOWEVENT_SIZE_CHANGED:
        if (aux->gpu) aux->gpu->sync_window_geometry();
        if (window_) window_->request_redraw();
        note_split_viewport();
        break;
      case SDL_WINDOWEVENT_LEAVE:
        if (pointer_window_ == id) pointer_window_.reset();
        aux->pointer.reset();
        break;
      // The viewer has the keyboard while the main window or a split window has it.
      case SDL_WINDOWEVENT_FOCUS_GAINED: focus_changed(true); break;
      case SDL_WINDOWEVENT_FOCUS_LOST: focus_changed(false); break;
      default: break;
    }
    return true;
  }
  pointer_window_ = id;
  if (e.type == SDL_MOUSEMOTION) aux->pointer = std::pair<double, double>(e.motion.x, e.motion.y);
  // A split window has no chrome or overlay: its keys and pointer are remote input only.
  // Its keys in view only too: the hot keys are the viewer's in every mode.
  if (session_.keys && (input_enabled_ || e.type == SDL_KEYDOWN || e.type == SDL_KEYUP)) remote_input(e);
  return true;
}

}  // namespace qz_client::linux
