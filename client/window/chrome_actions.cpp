// The chrome actions on the window thread: each command of the title bar, the session menu, the
// tools toolbar and the display menu, carried out on the viewer, its window, the tools and the
// session's switches.
#include <SDL2/SDL.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "base/log.hpp"
#include "client/overlay/labels.hpp"
#include "client/window/app.hpp"
#include "client/window/input.hpp"

namespace qz_client::linux {

namespace {

using session_dialogs::SessionAction;
using linux_session_tools::Panel;

}  // namespace

void Viewer::apply_chrome_action(const ChromeAction& a) {
  // A display switch would change the picture under a request the tools still wait on: it is
  // left out until the host has answered.
  const bool display = a.code == 22 || a.code == 36;
  if (display && tools_ && tools_->exchange_pending()) return;
  if (window_) window_->request_redraw();
  switch (a.code) {
    case 0: perform_session_action(a.payload); break;
    case 1:
      if (tools_ && a.param <= 2) tools_->request_video_format(static_cast<qz_stream::session_tools::VideoFormat>(a.param));
      break;
    case 2:
    case 3:
    case 30: set_remote_input(a.code == 30 ? a.param != 0 : a.code == 2); break;
    case 4:
    case 5: clipboard_action(a.code == 4); break;
    case 6:  // the key-combination window of the tools
      if (tools_) tools_->shortcuts_open = !tools_->shortcuts_open;
      break;
    case 7: show_connection_info(); break;
    case 8: open_connection_list(); break;
    case 14: break;  // the monitor row shows where the window is; nothing to do
    case 15:
      remote_cursor_ = !remote_cursor_;
      built_cursor_.reset();
      applied_cursor_ = 255;
      break;
    case 19: refresh_picture(); break;
    case 20: toggle_remote_audio(); break;
    case 21:
    case 31: open_panel(Panel::files); break;
    case 32: open_panel(Panel::file_box); break;
    case 33: open_panel(Panel::whiteboard); break;
    case 34: open_panel(Panel::participants); break;
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
    case 23:
    case 24:
    case 25:
    case 26: size_action(a); break;
    case 16:
    case 17:
    case 18:
    case 27:
    case 28:
    case 29: window_action(a); break;
    case 22:
    case 36: display_action(a); break;
    default: break;
  }
}

void Viewer::size_action(const ChromeAction& a) {
  switch (a.code) {
    case 9:
    case 23:
      stretch_ = actual_size_ = false, custom_zoom_ = true;
      resize_chrome_window(false, 0.8);
      break;
    case 13:
    case 26:
      stretch_ = actual_size_ = false, custom_zoom_ = true;
      resize_chrome_window(false, 1.25);
      break;
    case 10:
    case 24:
      stretch_ = actual_size_ = custom_zoom_ = false;
      resize_chrome_window(true, 1.0);
      break;
    case 11: stretch_ = true, actual_size_ = custom_zoom_ = false; break;
    case 12:
    case 25:
      stretch_ = custom_zoom_ = false, actual_size_ = true;
      show_actual_size();
      break;
    default: break;
  }
}

void Viewer::show_actual_size() {
  if (!window_ || !presented_size_ || fullscreen()) return;
  // One host pixel per window pixel, with the open side panel's room beside the picture.
  const double scale = std::max(0.01, window_->scale_factor());
  const double width = window_width_for_video(presented_size_->width / scale, open_panel_kind());
  window_->set_logical_size({static_cast<std::uint32_t>(std::lround(width)),
                             static_cast<std::uint32_t>(std::lround(presented_size_->height / scale + chrome_height()))});
}

void Viewer::window_action(const ChromeAction& a) {
  switch (a.code) {
    case 16:
    case 29: options_.status_row = !options_.status_row; break;
    case 17:
    case 27: toggle_fullscreen(); break;
    case 18:
    case 28:
      options_.expanded_bar = !options_.expanded_bar;
      menu_open_ = false;
      if (tools_) tools_->end_menu_open = false;
      break;
    default: return;
  }
  // The bar's height is part of the video's room.
  refresh_chrome_viewport();
}

void Viewer::display_action(const ChromeAction& a) {
  if (!host_displays_.known()) return;
  const std::uint8_t count = host_displays_.count();
  if (a.code == 22 && count >= 2) ask_display(static_cast<std::uint8_t>((host_displays_.current() + 1) % count));
  if (a.code == 36 && a.param < count) ask_display(a.param);
}

void Viewer::show_connection_info() {
  viewer_connection_info::ConnectionInfo info;
  info.target = session_.host_name.empty() ? "원격 컴퓨터" : session_.host_name;
  std::optional<std::string> status;
  {
    std::lock_guard lock(session_.desktop_status->mutex);
    status = session_.desktop_status->text;
  }
  const std::uint8_t approval = session_.approval->load();
  {
    std::lock_guard lock(session_.link->mutex);
    const auto& link = *session_.link;
    std::uint64_t epoch = link.epoch_mode == 1 ? link.capture_epoch : 0;
    if (status || approval >= 3) {
      info.state = 0;
    } else if (presented_total_ > 0 && link.epoch_mode == 2) {
      info.state = 1;
    } else if (gpu_ && gpu_->presented == std::make_pair(link.generation, epoch) && link.generation != 0) {
      info.state = 3;
    } else {
      info.state = 2;
    }
  }
  if (presented_size_) info.picture_size = std::pair{presented_size_->width, presented_size_->height};
  // A host that lists no displays (a single one) tells nothing to count.
  if (host_displays_.known() && host_displays_.count() >= 1) {
    info.display = std::pair{host_displays_.current(), host_displays_.count()};
  }
  info.input_enabled = remote_control();
  info.clipboard_connected = clipboard_up();
  if (session_.audio_status) {
    std::lock_guard lock(session_.audio_status->first);
    const auto& output = session_.audio_status->second;
    if (output.error) info.audio = viewer_connection_info::AudioFailed{*output.error};
    else if (output.started) info.audio = viewer_connection_info::AudioConfirmed{};
  }
  if (overlay_) overlay_->pass().message = std::pair<std::string, std::string>{"연결 정보", info.text()};
  qz_base::log::info("연결 정보: {}", session_hud::one_line(info.text()));
}

void Viewer::refresh_picture() {
  bool asked = false;
  {
    std::lock_guard lock(session_.link->mutex);
    const auto& link = *session_.link;
    const bool usable = link.epoch_mode == 0 || (link.epoch_mode != 2 && link.epoch_phase == 3);
    asked = !usable || !session_.request_keyframe || session_.request_keyframe();
  }
  if (!asked) {
    if (overlay_) {
      overlay_->pass().message =
          std::pair<std::string, std::string>{"화면 새로 고침", "제어 요청 대기열이 가득 찼습니다. 다시 시도하세요."};
    }
  } else {
    qz_base::log::info("refresh: keyframe asked for");
  }
}

std::uint8_t Viewer::open_panel_kind() const {
  if (!tools_) return kNoPanel;
  switch (tools_->panel) {
    case Panel::file_box: return 0;
    case Panel::files: return 1;
    case Panel::whiteboard: return 2;
    case Panel::participants: return 3;
    default: return kNoPanel;
  }
}

void Viewer::perform_session_action(std::uint64_t id) {
  if (!tools_) return;
  // The paste dialog opens with the local clipboard's text (none without an overlay).
  const bool paste = id == static_cast<std::uint64_t>(SessionAction::PasteText);
  std::optional<std::string> text;
  if (paste && overlay_ && SDL_HasClipboardText()) {
    std::unique_ptr<char, decltype(&SDL_free)> local(SDL_GetClipboardText(), &SDL_free);
    if (local) text = std::string(local.get());
  }
  tools_->perform(static_cast<int>(id), input_enabled_ && options_.input_allowed);
  if (paste) tools_->dialogs.set_paste_text(text);
}

void Viewer::set_remote_input(bool on) {
  input_enabled_ = on && options_.input_allowed;
  if (session_.keys) session_.keys->set_view_only(!input_enabled_);
  if (!input_enabled_) {
    // Everything held on the host is let go first, and nothing of the overlay stays open that
    // would take the keys.
    if (session_.keys) session_.keys->pause_held_input(presented_generation_);
    if (session_.input) session_.input->pause_and_release(presented_generation_);
    menu_open_ = false;
    if (tools_) tools_->end_menu_open = false;
    input_active_ = false;
    forget_pen();
  }
  if (input_enabled_) activate_input_if_ready();
}

bool Viewer::clipboard_up() const {
  if (!session_.clipboard) return false;
  const std::uint64_t link = session_.clipboard->link->load();
  return (link & 1) != 0 && (link >> 1) == session_.clipboard->current->load();
}

void Viewer::clipboard_action(bool automatic) {
  if (!clipboard_up()) return;
  if (automatic) {
    session_.clipboard->automatic->store(!session_.clipboard->automatic->load());
  } else {
    session_.clipboard->send_once->store(true);
  }
}

bool Viewer::sound_available() const {
  if (!session_.audio_enabled || !session_.audio_status) return false;
  std::lock_guard lock(session_.audio_status->first);
  return session_.audio_status->second.started && !session_.audio_status->second.error;
}

void Viewer::toggle_remote_audio() {
  if (!session_.audio_enabled || !session_.audio_status) return;
  std::lock_guard lock(session_.audio_status->first);
  const auto& output = session_.audio_status->second;
  if (output.started && !output.error) session_.audio_enabled->store(!session_.audio_enabled->load());
}

void Viewer::open_connection_list() {
  if (!session_.open_connection_list) return;
  try {
    session_.open_connection_list();
  } catch (const std::exception& e) {
    if (overlay_) overlay_->pass().message = std::pair<std::string, std::string>{"연결 목록 열기", e.what()};
    qz_base::log::warn("연결 목록 열기: {}", e.what());
  }
}

void Viewer::open_panel(linux_session_tools::Panel panel) {
  if (!tools_) return;
  tools_->set_panel(panel, remote_control());
  // At once, not at the next frame: a panel closed and opened again before a frame would
  // otherwise keep what it holds on the host.
  hand_over_for_panel();
}

}  // namespace qz_client::linux
