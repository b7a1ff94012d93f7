// How the viewer holds the pointer: locked in relative mode (the person's or the host's choice;
// the pointer is hidden and only its motion goes to the host), confined to the window in
// immersive mode (the keyboard is grabbed too, so the desktop's own key combinations reach the
// host), or free. The window shell's relative mouse mode is the lock; where it is refused the
// window grab confines the pointer instead.
#include <SDL2/SDL.h>

#include <algorithm>
#include <cmath>

#include "base/log.hpp"
#include "client/window/app.hpp"
#include "client/window/input.hpp"

namespace qz_client::linux {

bool Viewer::remote_input_on() const {
  // Only once input reaches the host (its picture is on screen): a window that still connects, or
  // shows why it stopped, never holds the person's pointer or keyboard.
  return session_.keys && input_active_ && input_enabled_ && options_.input_allowed && focused_ &&
         !session_.keys->input_suspended();
}

bool Viewer::overlay_free() const {
  return tools_->panel == linux_session_tools::Panel::none && !modal_open() && !menu_open_ && !tools_->end_menu_open;
}

bool Viewer::modal_open() const {
  return tools_->dialog_open || tools_->shortcuts_open || (overlay_ && overlay_->pass().dialog_open());
}

void Viewer::pause_held_input() {
  if (session_.keys) session_.keys->pause_held_input(presented_generation_);
  if (session_.input) session_.input->pause_and_release(presented_generation_);
  input_active_ = false;
  forget_pen();
}

void Viewer::release_pointer_to_local() {
  if (session_.keys) session_.keys->release_pointer_to_local(presented_generation_);
  if (session_.input) session_.input->pause_and_release(presented_generation_);
  input_active_ = false;
  menu_open_ = false;
  if (tools_) tools_->end_menu_open = false;
  release_grab();
  forget_pen();
  cursor_window_.reset();
}

Viewer::PanelSeen Viewer::panel_now() const {
  namespace lt = linux_session_tools;
  const bool board = tools_->panel == lt::Panel::whiteboard;
  const bool drawing_tool = board && tools_->board().tool != lt::BoardTool::cursor;
  return {tools_->panel, board && !drawing_tool && !tools_->tools_want_keyboard, drawing_tool};
}

void Viewer::hand_over_for_panel() {
  namespace lt = linux_session_tools;
  const PanelSeen was = panel_seen_, now = panel_now();
  panel_seen_ = now;
  if (was.panel == lt::Panel::none && now.panel != lt::Panel::none) {
    // The person turns to the panel: nothing stays held on the host meanwhile, and input waits
    // for a click on the picture.
    release_pointer_to_local();
  } else if (!was.passes) {
    if (!was.drawing_tool && now.drawing_tool && session_.keys) {
      session_.keys->pause_held_input(presented_generation_);
      menu_open_ = false;
    }
  } else if (!now.passes && now.panel != lt::Panel::none) {
    // A drawing tool or the board's text took the pointer from the host, or another panel took
    // the board's place. (A board that closed gives the picture back instead.)
    release_pointer_to_local();
  }
  if (was.panel != lt::Panel::none && now.panel == lt::Panel::none && session_.keys &&
      !session_.keys->input_suspended()) {
    apply_relative_grab();
  }
}

SDL_Window* Viewer::grab_target() {
  if (pointer_window_) {
    if (AuxWindow* aux = aux_for(*pointer_window_)) return aux->window->handle();
  }
  return window_ ? window_->handle() : nullptr;
}

void Viewer::apply_relative_grab() {
  SDL_Window* target = grab_target();
  if (!target) return;
  enum class Hold { none, locked, confined } hold = Hold::none;
  if (remote_input_on() && overlay_free()) {
    if (session_.keys->relative()) {
      hold = Hold::locked;
    } else if (session_.keys->immersive()) {
      hold = Hold::confined;
    }
  }
  // The keyboard goes with immersive mode while the pointer is held at all.
  const bool keyboard = hold != Hold::none && session_.keys->immersive();
  if (grab_window_ && grab_window_ != SDL_GetWindowID(target)) release_grab();
  grab_window_ = SDL_GetWindowID(target);
  switch (hold) {
    case Hold::locked:
      if (!grab_applied_) {
        // Errors are ignored: the confined pointer stands in for a refused lock.
        if (SDL_SetRelativeMouseMode(SDL_TRUE) != 0) SDL_SetWindowMouseGrab(target, SDL_TRUE);
        SDL_ShowCursor(SDL_DISABLE);
        grab_applied_ = true;
      }
      break;
    case Hold::confined:
      unlock_pointer();
      SDL_SetWindowMouseGrab(target, SDL_TRUE);
      break;
    case Hold::none:
      unlock_pointer();
      SDL_SetWindowMouseGrab(target, SDL_FALSE);
      break;
  }
  SDL_SetWindowKeyboardGrab(target, keyboard ? SDL_TRUE : SDL_FALSE);
  // The window shell asks once and keeps no word of a refusal: the next turns make sure.
  if (keyboard && !keyboard_wanted_) {
    keyboard_held_ = false;
    keyboard_asked_at_ = now();
    qz_base::log::info("immersive: asked for the keyboard");
  }
  keyboard_wanted_ = keyboard;
}

void Viewer::hold_keyboard_while_wanted() {
  // Every 100 ms: a switcher lets go once the person lets go of its keys.
  constexpr auto kAskAgain = std::chrono::milliseconds(100);
  if (!keyboard_wanted_ || keyboard_held_ || now() - keyboard_asked_at_ < kAskAgain) return;
  SDL_Window* w = grab_window_ ? SDL_GetWindowFromID(grab_window_) : nullptr;
  if (!w) return;
  keyboard_asked_at_ = now();
  keyboard_held_ = hold_x11_keyboard(w);
}

void Viewer::unlock_pointer() {
  if (!grab_applied_) return;
  SDL_SetRelativeMouseMode(SDL_FALSE);
  SDL_ShowCursor(SDL_ENABLE);
  grab_applied_ = false;
}

void Viewer::release_grab() {
  unlock_pointer();
  // A split window may have gone meanwhile: it took its grab with it.
  if (SDL_Window* w = grab_window_ ? SDL_GetWindowFromID(grab_window_) : nullptr) {
    SDL_SetWindowMouseGrab(w, SDL_FALSE);
    SDL_SetWindowKeyboardGrab(w, SDL_FALSE);
  }
  grab_window_ = 0;
  keyboard_wanted_ = false;
}

void Viewer::relative_motion(double dx, double dy) {
  // Only while the pointer is locked for the host and nothing of the viewer's own wants it.
  if (!grab_applied_ || !session_.keys || !input_geometry_ready() || menu_open_) return;
  if (!remote_input_on() || !session_.keys->relative() || tools_->blocks_remote_input() || !overlay_free()) return;
  session_.keys->relative_motion(dx, dy);
}

void Viewer::take_pointer_mode(bool relative) {
  if (!session_.keys || session_.keys->host_relative() == relative) return;
  qz_base::log::info("cursor mode: relative={}", relative ? "true" : "false");
  // The cursor step applies the hold right after it has taken the host's records.
  session_.keys->set_host_relative(relative);
}

}  // namespace qz_client::linux
