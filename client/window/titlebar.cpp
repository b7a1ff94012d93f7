// The main window's own title bar on the window thread: what the window manager is told about a
// press (move, resize or nothing), the window buttons and the caption's double click, the
// overlay's frame with its inputs and the commands it hands back, the HUD figures, fullscreen
// (by hand where no window manager answers), and the host's cursor shape over the picture.
#include <imgui.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/log.hpp"
#include "client/overlay/labels.hpp"
#include "client/window/app.hpp"
#include "client/window/input.hpp"
#include "gpu/shape.hpp"

namespace qz_client::linux {

namespace chrome = linux_window_chrome;

namespace {

namespace sd = session_dialogs;
using sd::SessionAction;

// The host's session-tools snapshot as the menu's row predicates read it.
linux_chrome_ui::ChromeSnapshot chrome_snapshot(const qz_stream::session_tools::Snapshot& s) {
  linux_chrome_ui::ChromeSnapshot c;
  c.capabilities = s.capabilities;
  c.wallpaper_hidden = s.wallpaper_hidden;
  c.lock_on_disconnect = s.lock_on_disconnect;
  c.quality_mode = static_cast<std::uint8_t>(s.quality);
  // Every snapshot names the host's preset (the tools follow a request the host acknowledged),
  // so the quality rows mark it.
  c.quality_state = 0;
  if (s.video_format) {
    std::vector<std::uint8_t> formats;
    for (auto f : s.video_format->supported) formats.push_back(static_cast<std::uint8_t>(f));
    c.video_formats = std::move(formats);
    c.video_format = static_cast<std::uint8_t>(s.video_format->requested);
    c.actual_format = std::pair{s.video_format->codec, s.video_format->chroma};
    c.format_reason = s.video_format->reason;
  }
  return c;
}

// Hands a display-mode command to the tools; one they did not take (a full lane, another request
// outstanding) ends the submenu's wait with their notice instead of leaving it waiting.
void submit_mode_command(linux_session_tools::Tools& tools, std::optional<sd::DialogCommand> command) {
  if (!command) return;
  const int code = static_cast<int>(command->action);
  tools.submit_remote(code, std::move(command->request));
  if (tools.pending_remote_action() != code) tools.dialogs.failed_action(command->action, tools.notice());
}

// The session side of the menu: the tools' state for the row predicates and the remote-resolution
// submenu (its heading, rows for a window of `physical` pixels, and the requests it makes).
void tools_inputs(OverlayInputs& in, linux_session_tools::Tools& tools, qz_gpu::shell::Size physical) {
  auto& c = in.chrome;
  const auto pending = tools.pending_remote_action();
  c.tools_open = tools.connected();
  // A colour-format request in flight holds back every other request to the host too.
  const auto& format = tools.video_format().state;
  c.tools_busy = pending.has_value() || format.pending.has_value();
  c.dialog_open = tools.dialog_open;
  if (tools.snapshot()) c.snapshot = chrome_snapshot(*tools.snapshot());
  in.video_format_message = format.message;
  // The host's tools as it reported them, while their connection is open.
  const auto& caps = tools.capabilities();
  c.participants_available = c.tools_open && caps.participants;
  c.file_box_available = c.tools_open && caps.file_box;
  c.whiteboard_state = c.tools_open && caps.whiteboard ? 1 : 0;
  c.file_transfer_available = c.tools_open && caps.file_transfer;

  const auto& d = tools.dialogs;
  if (d.mode_status) {
    in.mode_header = *d.mode_status;
  } else if (!d.mode_pending && d.mode_loaded) {
    if (d.mode_list.empty()) in.mode_header = "호스트가 지원 해상도를 반환하지 않았습니다.";
  } else {
    in.mode_header = "지원 해상도 확인 중…";
  }
  in.mode_rows = d.mode_menu_rows(std::max(physical.width, 1u), std::max(physical.height, 1u));
  const int modes = static_cast<int>(SessionAction::DisplayModes);
  const bool offered = tools.connected() && sd::offered(tools.snapshot(), SessionAction::DisplayModes);
  in.modes_allowed = offered && (!pending || *pending == modes);
  // A new request or a choice only while nothing is outstanding.
  auto* t = &tools;
  in.modes_opened = [t] {
    if (t->pending_remote_action() || !t->connected()) return;
    submit_mode_command(*t, t->dialogs.request_mode_menu(t->snapshot()));
  };
  in.select_mode = [t](viewer_menu_ui::ModeRef row) {
    if (t->pending_remote_action() || !t->connected()) return;
    submit_mode_command(*t, t->dialogs.select_mode_menu(row.first, row.second, t->snapshot()));
  };
}

}  // namespace

bool Viewer::fullscreen() const { return window_ && (window_->fullscreen() || windowed_rect_.has_value()); }

double Viewer::chrome_height() const {
  if (!overlay_ || !window_) return 0;
  if (fullscreen() && !bar_revealed_) return 0;
  return chrome::bar_height(options_.expanded_bar) + (options_.status_row ? 34.0 : 0.0);
}

std::uint32_t Viewer::top_inset_px() const {
  // In fullscreen the bar lies over the picture; otherwise the picture starts below it.
  if (!overlay_ || !window_ || !gpu_ || fullscreen()) return 0;
  const double scale = window_->scale_factor();
  if (!std::isfinite(scale) || scale <= 0) return 0;
  const double logical = chrome::bar_height(options_.expanded_bar) + (options_.status_row ? 34.0 : 0.0);
  const double px = std::round(scale * logical);
  const std::uint32_t h = gpu_->config().height;
  return static_cast<std::uint32_t>(std::clamp(px, 0.0, h > 0 ? double(h - 1) : 0.0));
}

namespace {

// A window edge (0 east, 1 north, 2 north-east, 3 north-west, 4 south, 5 south-east, 6 south-west,
// 7 west) as the window manager's resize from it.
SDL_HitTestResult resize_hit(std::uint8_t zone) {
  static constexpr SDL_HitTestResult kEdges[] = {
      SDL_HITTEST_RESIZE_RIGHT,      SDL_HITTEST_RESIZE_TOP,    SDL_HITTEST_RESIZE_TOPRIGHT,
      SDL_HITTEST_RESIZE_TOPLEFT,    SDL_HITTEST_RESIZE_BOTTOM, SDL_HITTEST_RESIZE_BOTTOMRIGHT,
      SDL_HITTEST_RESIZE_BOTTOMLEFT, SDL_HITTEST_RESIZE_LEFT};
  return zone < 8 ? kEdges[zone] : SDL_HITTEST_NORMAL;
}

}  // namespace

std::uint32_t Viewer::right_inset_px() const {
  // The docked panel lies beside the picture, never over it: what the host shows stays in sight
  // and under the pointer.
  if (!window_ || !gpu_ || panel_dock_ == 0) return 0;
  return side_panel_px(window_->scale_factor(), gpu_->config().width, panel_dock_ == 1 ? 0 : 2);
}

std::uint8_t Viewer::resize_zone(std::uint32_t id, double x, double y) const {
  if (window_ && id == window_->id()) {
    // The main window's edges are its own only while it draws its bar; at the top the bar's
    // controls win over the edge.
    if (!overlay_ || fullscreen() || window_->maximized()) return 8;
    const auto size = window_->logical_size();
    const std::uint8_t zone = edge_zone(x, y, size.width, size.height);
    const bool top = zone == 1 || zone == 2 || zone == 3;
    return zone < 8 && chrome::allows_header_resize(options_.expanded_bar, top, x, y, size.width) ? zone : 8;
  }
  for (const auto& a : aux_windows_) {
    if (!a.window || a.window->id() != id) continue;
    if (a.window->fullscreen() || a.window->maximized() || a.windowed) return 8;
    const auto size = a.window->logical_size();
    return edge_zone(x, y, size.width, size.height);
  }
  return 8;
}

SDL_HitTestResult Viewer::split_hit_test(SDL_Window* window, const SDL_Point* at, void* self) {
  return resize_hit(static_cast<const Viewer*>(self)->resize_zone(SDL_GetWindowID(window), at->x, at->y));
}

SDL_HitTestResult Viewer::hit_test(int xi, int yi) const {
  if (!window_ || !overlay_ || menu_open_ || (tools_ && tools_->end_menu_open)) return SDL_HITTEST_NORMAL;
  const double x = xi, y = yi, w = window_->logical_size().width;
  if (const std::uint8_t zone = resize_zone(window_->id(), x, y); zone < 8) return resize_hit(zone);
  const bool full = fullscreen();
  if (full && !bar_revealed_) return SDL_HITTEST_NORMAL;
  return chrome::hit(options_.expanded_bar, full, x, y, w) == chrome::kCaption ? SDL_HITTEST_DRAGGABLE
                                                                                : SDL_HITTEST_NORMAL;
}

void Viewer::toggle_maximize() {
  if (!window_) return;
  if (fullscreen()) {
    toggle_fullscreen();
  } else if (window_->maximized()) {
    SDL_RestoreWindow(window_->handle());
  } else {
    SDL_MaximizeWindow(window_->handle());
  }
  window_->request_redraw();
}

bool Viewer::manual_fullscreen(bool on) {
  if (!window_ || !window_->x11()) return false;
  if (!window_manager_) window_manager_ = qz_gpu::linux_window_shape::window_manager_running();
  if (*window_manager_) return false;
  return cover_monitor_by_hand(*window_, windowed_rect_, on);
}

bool cover_monitor_by_hand(qz_gpu::shell::Window& window, std::optional<SDL_Rect>& windowed, bool on) {
  SDL_Window* w = window.handle();
  if (on) {
    SDL_Rect bounds{};
    const int index = SDL_GetWindowDisplayIndex(w);
    if (index < 0 || SDL_GetDisplayBounds(index, &bounds) != 0) return false;
    SDL_Rect was{};
    SDL_GetWindowPosition(w, &was.x, &was.y);
    SDL_GetWindowSize(w, &was.w, &was.h);
    windowed = was;
    SDL_SetWindowPosition(w, bounds.x, bounds.y);
    SDL_SetWindowSize(w, bounds.w, bounds.h);
  } else if (windowed) {
    const SDL_Rect was = *windowed;
    windowed.reset();
    SDL_SetWindowSize(w, was.w, was.h);
    SDL_SetWindowPosition(w, was.x, was.y);
  }
  return true;
}

void Viewer::update_fullscreen_chrome() {
  update_fullscreen_chrome(pointer_ ? std::optional<double>(pointer_->second) : std::nullopt);
}

void Viewer::update_fullscreen_chrome(std::optional<double> y) {
  const bool was = bar_revealed_;
  // The session menu and the tools' end menu hang from the bar and reach below it, and a press
  // the overlay took ends there: while one shows or such a button is down the bar stays, wherever
  // the pointer goes.
  const bool forced = menu_open_ || (tools_ && tools_->end_menu_open) || overlay_buttons_ != 0;
  if (!fullscreen()) {
    bar_revealed_ = false;
  } else if (forced) {
    bar_revealed_ = true;
  } else if (!y) {
    bar_revealed_ = false;
  } else if (bar_revealed_) {
    bar_revealed_ = *y < chrome::bar_height(options_.expanded_bar) + (options_.status_row ? 34.0 : 0.0);
  } else {
    // A drag on the host's picture that reaches the top edge stays the host's: the bar shows only
    // once every button held on the host is up again.
    bar_revealed_ = host_buttons() == 0 && *y >= 0 && *y < 2.0;
  }
  if (was != bar_revealed_ && window_) window_->request_redraw();
}

std::uint8_t Viewer::host_buttons() const { return session_.keys ? session_.keys->remote_buttons() : 0; }

bool Viewer::chrome_event(const SDL_Event& e) {
  if (!window_ || !overlay_) return false;
  const auto in_chrome = [&](double x, double y) {
    const double h = chrome_height();
    return (y >= 0 && y < h) || overlay_->pass().takes_pointer(static_cast<float>(x), static_cast<float>(y));
  };
  const double w = window_->logical_size().width;
  switch (e.type) {
    case SDL_MOUSEMOTION:
      if (e.motion.windowID != window_->id()) return false;
      pointer_ = std::pair<double, double>(e.motion.x, e.motion.y);
      chrome_press_.pointer = pointer_;
      update_fullscreen_chrome(e.motion.y);
      // While a button is held on the host its drag goes on there, over the bar too.
      if (host_buttons() != 0) return false;
      return menu_open_ || tools_->end_menu_open || in_chrome(e.motion.x, e.motion.y);
    case SDL_MOUSEBUTTONDOWN: {
      if (e.button.windowID != window_->id()) return false;
      const double x = e.button.x, y = e.button.y;
      const auto code = button_code(e.button.button);
      const std::uint8_t bit = code ? static_cast<std::uint8_t>(1u << *code) : 0;
      // An open menu takes every press, beside it too: the overlay closes it there, and neither
      // the press nor its release reaches the host.
      if (menu_open_ || tools_->end_menu_open ||
          overlay_->pass().takes_pointer(static_cast<float>(x), static_cast<float>(y))) {
        overlay_buttons_ |= bit;
        return true;
      }
      if (!in_chrome(x, y)) return false;
      if (e.button.button != SDL_BUTTON_LEFT) {
        overlay_buttons_ |= bit;
        return true;
      }
      const std::uint8_t zone = chrome_press_.press(chrome::hit(options_.expanded_bar, fullscreen(), x, y, w), now(), x, y);
      // Beside the window's own buttons the bar is the overlay's (its menu button, the toolbar).
      if (zone == chrome::kNone) overlay_buttons_ |= bit;
      if (zone == chrome::kMinimise) SDL_MinimizeWindow(window_->handle());
      if (zone == chrome::kMaximise) toggle_maximize();
      if (zone == chrome::kClose) {
        qz_base::log::info("close button: leaving");
        exit_requested_ = true;
      }
      return true;
    }
    case SDL_MOUSEBUTTONUP: {
      if (e.button.windowID != window_->id()) return false;
      const bool dragged = e.button.button == SDL_BUTTON_LEFT && std::exchange(chrome_press_.chrome_drag_started, false);
      // The release of a button whose press went to the host goes there wherever it happens:
      // kept here, it would leave the button down on the host until the next click.
      const auto code = button_code(e.button.button);
      if (code && (host_buttons() & (1u << *code)) != 0) return false;
      // So does the release of the click that took input back, which is dropped there: kept here,
      // it would leave the next click on the picture dropped in its place.
      if (code && session_.keys && session_.keys->swallowing() == code) return false;
      // The release of a press the overlay took is the overlay's, wherever it happens and though
      // the menu it closed is gone.
      const std::uint8_t bit = code ? static_cast<std::uint8_t>(1u << *code) : 0;
      const bool overlay_held = (overlay_buttons_ & bit) != 0;
      overlay_buttons_ &= static_cast<std::uint8_t>(~bit);
      if (overlay_held && overlay_buttons_ == 0) update_fullscreen_chrome(e.button.y);
      if (dragged || overlay_held) return true;
      return menu_open_ || tools_->end_menu_open || in_chrome(e.button.x, e.button.y);
    }
    case SDL_MOUSEWHEEL:
      if (e.wheel.windowID != window_->id()) return false;
      return menu_open_ || tools_->end_menu_open || (pointer_ && in_chrome(pointer_->first, pointer_->second));
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      if (e.key.windowID != window_->id()) return false;
      if (menu_open_ && e.type == SDL_KEYDOWN) {
        using K = viewer_menu_ui::Key;
        switch (e.key.keysym.scancode) {
          case SDL_SCANCODE_DOWN: overlay_->pass().press_key(K::Down); break;
          case SDL_SCANCODE_UP: overlay_->pass().press_key(K::Up); break;
          case SDL_SCANCODE_RIGHT: overlay_->pass().press_key(K::Right); break;
          case SDL_SCANCODE_LEFT: overlay_->pass().press_key(K::Left); break;
          case SDL_SCANCODE_RETURN:
          case SDL_SCANCODE_KP_ENTER: overlay_->pass().press_key(K::Enter); break;
          case SDL_SCANCODE_ESCAPE: overlay_->pass().press_key(K::Escape); break;
          default: break;
        }
        window_->request_redraw();
      }
      // The tools' end menu keeps the keys too: Escape closes it, and nothing typed while it shows
      // reaches the host.
      return menu_open_ || tools_->end_menu_open || overlay_->pass().dialog_open();
    case SDL_TEXTINPUT:
      return menu_open_ || tools_->end_menu_open || overlay_->pass().dialog_open();
    case SDL_WINDOWEVENT:
      if (e.window.windowID != window_->id()) return false;
      if (e.window.event == SDL_WINDOWEVENT_HIT_TEST && pointer_) {
        // The window manager took a caption press (a move began): a second one soon after is
        // the double click that maximises.
        const auto [x, y] = *pointer_;
        if (hit_test(static_cast<int>(x), static_cast<int>(y)) == SDL_HITTEST_DRAGGABLE &&
            chrome_press_.press(chrome::kCaption, now(), x, y) == chrome::kMaximise) {
          toggle_maximize();
        }
        return true;
      }
      if (e.window.event == SDL_WINDOWEVENT_LEAVE || e.window.event == SDL_WINDOWEVENT_FOCUS_LOST) {
        if (e.window.event == SDL_WINDOWEVENT_LEAVE) {
          pointer_.reset();
          chrome_press_.pointer.reset();
        } else {
          // Without the focus no release comes for what is down.
          overlay_buttons_ = 0;
        }
        update_fullscreen_chrome(std::nullopt);
      }
      return false;
    default: return false;
  }
}

void Viewer::drain_hud() {
  HudFeed::Link link;
  {
    std::lock_guard lock(session_.link->mutex);
    link = {{session_.link->generation, session_.link->capture_epoch}, session_.link->epoch_mode};
  }
  hud_.sync_scope(link);
  if (!session_.hud_rx) return;
  for (;;) {
    auto taken = session_.hud_rx->try_recv();
    if (taken.status != qz_base::RecvStatus::Value) break;
    if (std::holds_alternative<hud::VideoFormat>(*taken.value)) {
      std::lock_guard lock(session_.link->mutex);
      link = {{session_.link->generation, session_.link->capture_epoch}, session_.link->epoch_mode};
    }
    hud_.handle(*taken.value, link);
  }
  hud_.expire(now());
}

bool Viewer::chrome_connected(std::uint64_t generation, bool desktop_status) const {
  return generation != 0 && presented_total_ > 0 && session_.approval->load() <= 2 && !desktop_status;
}

std::array<std::string, 6> Viewer::status_fields(bool connected, std::uint64_t epoch) const {
  session_hud::StatusStrip figures;
  if (connected) {
    figures = hud_.strip(now(), epoch, options_.hud_warnings);
    if (session_.audio_label) figures.detail = session_.audio_label();
  }
  return figures.fields();
}

Viewer::OverlayWatch Viewer::overlay_watch() const {
  OverlayWatch w;
  if (session_.session_notice) w.notice = session_.session_notice();
  if (session_.gamepad_status) w.gamepad = session_.gamepad_status().value_or(std::string());
  if (options_.status_row) {
    std::uint64_t generation = 0, epoch = 0;
    {
      std::lock_guard lock(session_.link->mutex);
      generation = session_.link->generation;
      epoch = session_.link->capture_epoch;
    }
    bool status = false;
    {
      std::lock_guard lock(session_.desktop_status->mutex);
      status = session_.desktop_status->text.has_value();
    }
    w.strip = status_fields(chrome_connected(generation, status), epoch);
  }
  if (tools_) w.tools = tools_->revision();
  return w;
}

std::optional<OverlayPaint> Viewer::overlay_frame() {
  OverlayInputs in;
  if (placeholder_) in.placeholder = OverlayInputs::Card{placeholder_->text, placeholder_->progress};
  in.bar_visible = !fullscreen() || bar_revealed_;
  std::uint64_t generation = 0, epoch = 0;
  {
    std::lock_guard lock(session_.link->mutex);
    generation = session_.link->generation;
    epoch = session_.link->capture_epoch;
  }
  std::optional<std::string> status;
  {
    std::lock_guard lock(session_.desktop_status->mutex);
    status = session_.desktop_status->text;
  }
  auto& c = in.chrome;
  c.connected = chrome_connected(generation, status.has_value());
  c.status_row = options_.status_row;
  c.fullscreen = fullscreen();
  c.remote_control = remote_control();
  c.input_mode_switchable = session_.keys != nullptr && options_.input_allowed;
  c.zoom_enlarged = stretch_;
  c.zoom_actual = actual_size_;
  c.zoom_custom = custom_zoom_;
  c.remote_cursor = remote_cursor_;
  c.clipboard_available = clipboard_up();
  c.clipboard_sync = session_.clipboard && session_.clipboard->automatic->load();
  c.sound_available = sound_available();
  c.sound_on = session_.audio_enabled && session_.audio_enabled->load();
  if (session_.session_notice) in.session_notice = session_.session_notice();
  if (session_.gamepad_status) in.gamepad_warning = session_.gamepad_status().value_or(std::string());
  if (host_displays_.known()) {
    c.display_count = host_displays_.count();
    in.selected_display = host_displays_.current();
    for (std::uint8_t i = 0; i < c.display_count; ++i) {
      in.display_labels.push_back(
          client_overlay::display_label(i, c.display_count, std::span(host_displays_.entries())));
    }
  }
  in.status_fields = status_fields(c.connected, epoch);
  in.expanded_bar = options_.expanded_bar;
  in.maximized = window_ && window_->maximized();
  in.host_name = session_.host_name;
  if (tools_) tools_inputs(in, *tools_, window_ ? window_->inner_size() : qz_gpu::shell::Size{1, 1});

  OverlayWatch watch{in.session_notice, in.gamepad_warning,
                     options_.status_row ? in.status_fields : std::array<std::string, 6>{},
                     tools_ ? tools_->revision() : 0};
  // A window the toolkit opens for what changed is measured in this frame and shows in the next.
  if (drawn_watch_ != watch && window_) window_->request_redraw();
  drawn_watch_ = std::move(watch);
  overlay_->begin_frame();
  const bool menu_before = menu_open_;
  const bool end_menu_before = tools_ && tools_->end_menu_open;
  const bool modal_before = modal_open();
  panel_dock_ = 0;
  auto actions = overlay_->pass().build(in, menu_open_);
  if (tools_) {
    const bool busy = tools_->pending_remote_action().has_value();
    if (auto command = overlay_->pass().dialogs(tools_->dialogs, tools_->snapshot(), busy)) {
      tools_->submit_remote(static_cast<int>(command->action), std::move(command->request));
    }
    tools_->dialog_open = tools_->dialogs.open_dialog.has_value();
    if (tools_->connected() && c.connected) {
      const bool drawing = c.remote_control;
      // The tools toolbar lies in the expanded bar, between its controls and the window buttons,
      // while the bar shows over a picture; never over the picture, where a press is the host's.
      // Until the host has told what it offers, it says how the check of the host's tools goes.
      const bool tools_visible = in.bar_visible && !in.placeholder;
      if (tools_visible && options_.expanded_bar) {
        const auto buttons = linux_session_tools::toolbar_buttons(*tools_, drawing);
        const auto tooltips = linux_session_tools::toolbar_tooltips(*tools_, drawing);
        const auto check_line = linux_session_tools::host_check_line(linux_session_tools::host_tools_check(*tools_));
        const float x = toolbar_x(ImGui::GetIO().DisplaySize.x, options_.expanded_bar);
        // Its panels open as the menu's rows do, through the chrome actions after the frame.
        using Entry = linux_session_tools::ToolbarEntry;
        if (auto entry = overlay_->pass().tools_toolbar(buttons, tooltips, check_line, x, kToolbarTop)) {
          if (*entry == Entry::files) actions.push_back({31});
          else if (*entry == Entry::file_box) actions.push_back({32});
          else if (*entry == Entry::whiteboard) actions.push_back({33});
          else linux_session_tools::toolbar_click(*tools_, *entry, drawing);
        }
      } else {
        // Without its toolbar the end menu has nothing to hang from.
        tools_->end_menu_open = false;
      }
      overlay_->pass().tools_panels(*tools_, static_cast<float>(chrome_height()), drawing, c.connected && drawing);
      if (tools_->panel == linux_session_tools::Panel::file_box) panel_dock_ = 1;
      if (tools_->panel == linux_session_tools::Panel::whiteboard) panel_dock_ = 2;
    } else {
      // Nothing of the tools was drawn: no place of the window is theirs.
      tools_->toolbar_rect.reset();
      tools_->panel_rect.reset();
      tools_->end_menu_rect.reset();
    }
  }
  if (overlay_content) overlay_content();
  OverlayPaint paint = overlay_->end_frame();
  if ((menu_before != menu_open_ || overlay_->pass().take_reshow()) && window_) window_->request_redraw();
  // A press or release waits for a frame of its own: the next one follows without more input.
  if (overlay_->pointer_pending() && window_) window_->request_redraw();
  // A modal that opened in this frame holds the keys back from the host at once.
  if (!modal_before && modal_open() && session_.keys) {
    session_.keys->pause_held_input(presented_generation_);
    menu_open_ = false;
  }
  // The session menu or the tools' end menu opened in this frame: they take the keys from now on,
  // so what is held on the host is let go of now (its release would never get there).
  if ((!menu_before && menu_open_) || (!end_menu_before && tools_ && tools_->end_menu_open)) pause_held_input();
  for (const auto& a : actions) apply_chrome_action(a);
  if (tools_) hand_over_for_panel();
  // A menu that closed no longer holds the fullscreen bar: it stays only where the pointer is.
  if ((menu_before && !menu_open_) || (end_menu_before && tools_ && !tools_->end_menu_open)) update_fullscreen_chrome();
  // While a modal shows, the picture beside it takes no click either: input waits for a click on
  // the picture once the modal is gone.
  if (modal_open() && session_.keys && !session_.keys->input_suspended()) release_pointer_to_local();
  return paint;
}

void Viewer::apply_cursor() {
  if (!window_) return;
  if (session_.cursor) {
    std::uint64_t generation = 0, epoch = 0, floor = 0;
    std::uint8_t mode = 0;
    {
      std::lock_guard lock(session_.link->mutex);
      generation = session_.link->generation;
      epoch = session_.link->capture_epoch;
      floor = session_.link->frame_floor;
      mode = session_.link->epoch_mode;
    }
    while (auto item = session_.cursor->take()) {
      const bool accepted = item->generation == generation &&
                            ((mode == 0 && item->epoch == 0) || (mode == 1 && floor != 0 && item->epoch == epoch));
      if (!accepted) continue;
      if (const auto* shape = std::get_if<qz_proto::cursor::Shape>(&item->update)) {
        cursor_image_ = *shape;
        cursor_hidden_ = false;
      } else if (std::holds_alternative<qz_proto::cursor::Hidden>(item->update)) {
        if (cursor_image_) qz_base::log::info("cursor: host hid the pointer");
        cursor_image_.reset();
        cursor_hidden_ = true;
      } else if (const auto* mode = std::get_if<qz_proto::cursor::Kind4>(&item->update)) {
        // The host's pointer-mode record: set while the host wants relative motion (its pointer
        // is hidden, as in a game).
        take_pointer_mode(mode->flag);
      }
    }
  }
  apply_relative_grab();
  // The window under the pointer: a split window (by the window that last had the pointer), else
  // the main window. The shell has one cursor for all its windows, so a change of window applies
  // the cursor again rather than trusting what the other window showed.
  AuxWindow* aux = pointer_window_ ? aux_for(*pointer_window_) : nullptr;
  const std::uint32_t target = aux ? aux->window->id() : window_->id();
  if (cursor_window_ != target) {
    cursor_window_ = target;
    applied_cursor_ = 255;
  }
  const Gpu* gpu = aux ? aux->gpu.get() : gpu_.get();
  const auto& pointer = aux ? aux->pointer : pointer_;
  // What the pointer should look like: the default arrow over the bar and the menu, the host's
  // shape (or nothing, when the host hid it) over the picture.
  std::uint8_t wanted = 8;
  // While input is let go of (a press on the bar, a panel, a dialog, a fullscreen toggle) the
  // person needs the local pointer to click the picture again, in relative mode and over a host
  // that hid its own pointer too.
  const bool detached = session_.keys && session_.keys->input_suspended();
  const bool chrome_holds = menu_open_ || modal_open() || detached || tools_->end_menu_open || tools_->tools_want_keyboard;
  const bool over_video = pointer && gpu && gpu->last_viewport && [&] {
    const double scale = aux ? aux->window->scale_factor() : window_->scale_factor();
    const double x = pointer->first * scale, y = pointer->second * scale;
    const auto& r = *gpu->last_viewport;
    return r.width > 0 && r.height > 0 && x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
  }();
  // Only the main window has a bar, and the overlay's panels over the picture; over them the
  // toolkit's own pointer shows.
  const bool over_bar = !aux && pointer &&
                        ((pointer->second >= 0 && pointer->second < chrome_height()) ||
                         (overlay_ && overlay_->pass().takes_pointer(static_cast<float>(pointer->first),
                                                                     static_cast<float>(pointer->second))));
  // Near an edge where a press resizes the window: the resize arrow of that edge.
  const std::uint8_t zone = pointer && !chrome_holds ? resize_zone(target, pointer->first, pointer->second) : 8;
  if (zone < 8) {
    wanted = zone;
  } else if (!chrome_holds && !over_bar && remote_cursor_ && remote_control() && over_video) {
    if (cursor_image_) {
      // In split view a window shows one display's part of the union picture.
      std::optional<double> display;
      if (aux) display = aux->record.display[2];
      else if (split_display_) display = split_display_->display[2];
      // Against the host's own width, not the decoded picture's: a host that encodes below its
      // desktop's size still draws its pointer at the desktop's scale.
      const float scale = cursor_math::cursor_scale(
          {host_geometry_ ? host_geometry_->width_px : 0u, static_cast<float>(gpu->last_viewport->width), display,
           static_cast<double>(union_size_.first)});
      const std::uint32_t width = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(cursor_math::scaled_side(cursor_image_->width, scale), 0xffffffffu));
      if (!built_cursor_ || built_cursor_->id != cursor_image_->id || built_cursor_->width != width) {
        built_cursor_ = BuiltCursor{cursor_image_->id, width,
                                    build_cursor(cursor_image_->pixels, cursor_image_->width, cursor_image_->height,
                                                 cursor_image_->hot_x, cursor_image_->hot_y, scale)};
        applied_cursor_ = 255;
      }
      if (built_cursor_->cursor) wanted = 9;
    } else if (cursor_hidden_) {
      wanted = 10;
    }
  } else if (!chrome_holds && !over_bar && remote_control() && session_.keys->relative()) {
    // Relative mode: the local pointer has no place on the picture.
    wanted = 10;
  }
  if (overlay_) overlay_->keep_cursor(wanted < 8 || wanted == 9 || wanted == 10);
  if (wanted == applied_cursor_) return;
  applied_cursor_ = wanted;
  if (wanted == 10) {
    SDL_ShowCursor(SDL_DISABLE);
  } else if (wanted < 8) {
    // East and west, north and south, and the two diagonals share their arrows.
    static constexpr std::uint8_t kShape[] = {0, 1, 2, 3, 1, 3, 2, 0};
    static constexpr SDL_SystemCursor kSystem[] = {SDL_SYSTEM_CURSOR_SIZEWE, SDL_SYSTEM_CURSOR_SIZENS,
                                                   SDL_SYSTEM_CURSOR_SIZENESW, SDL_SYSTEM_CURSOR_SIZENWSE};
    CursorHandle& arrow = resize_cursors_[kShape[wanted]];
    if (!arrow) arrow.reset(SDL_CreateSystemCursor(kSystem[kShape[wanted]]));
    SDL_SetCursor(arrow ? arrow.get() : SDL_GetDefaultCursor());
    SDL_ShowCursor(SDL_ENABLE);
  } else if (wanted == 9) {
    SDL_SetCursor(built_cursor_->cursor.get());
    SDL_ShowCursor(SDL_ENABLE);
  } else {
    SDL_SetCursor(SDL_GetDefaultCursor());
    SDL_ShowCursor(SDL_ENABLE);
  }
}

}  // namespace qz_client::linux
