#include "gpu/pointer_queue.hpp"

#include <algorithm>
#include <vector>

namespace qz_gpu {

namespace {

int button_of(std::uint8_t sdl_button) {
  switch (sdl_button) {
    case SDL_BUTTON_LEFT: return 0;
    case SDL_BUTTON_RIGHT: return 1;
    case SDL_BUTTON_MIDDLE: return 2;
    default: return -1;
  }
}

}  // namespace

bool PointerQueue::take(const SDL_Event& event) {
  switch (event.type) {
    case SDL_MOUSEMOTION:
      items_.push_back({Kind::Move, float(event.motion.x), float(event.motion.y)});
      return true;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      const int b = button_of(event.button.button);
      // Other buttons mean nothing to the toolkit, but their place is the pointer's.
      items_.push_back({b < 0 ? Kind::Move : event.type == SDL_MOUSEBUTTONDOWN ? Kind::Down : Kind::Up,
                        float(event.button.x), float(event.button.y), b < 0 ? 0 : b, event.button.timestamp});
      return true;
    }
    case SDL_MOUSEWHEEL:
      items_.push_back({Kind::Wheel, float(event.wheel.x > 0) - float(event.wheel.x < 0),
                        float(event.wheel.y > 0) - float(event.wheel.y < 0)});
      return true;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
    case SDL_TEXTINPUT:
    case SDL_TEXTEDITING: {
      if (!keys_) return false;
      Item it{event.type == SDL_KEYDOWN || event.type == SDL_KEYUP ? Kind::Key : Kind::Text};
      it.typed = event;
      items_.push_back(it);
      return true;
    }
    case SDL_WINDOWEVENT:
      if (event.window.event != SDL_WINDOWEVENT_LEAVE) return false;
      items_.push_back({Kind::Leave});
      return false;  // the toolkit's backend also sees the window event
    default: return false;
  }
}

// The toolkit counts a press as the next of a double-click when it comes within its double-click
// time of the last press, measured between the frames that take them: the last press is dated
// back by the time between the two presses' events, so the frames' own pace does not count.
void PointerQueue::time_press(ImGuiIO& io, const Item& press) {
  auto& last = last_press_ms_[std::size_t(press.button)];
  if (last && ImGui::GetCurrentContext()) {
    // This frame's time, once the toolkit's frame start adds the step the backend set.
    const double frame_time = ImGui::GetTime() + double(io.DeltaTime);
    io.MouseClickedTime[press.button] = frame_time - double(press.at_ms - *last) / 1000.0;
  }
  last = press.at_ms;
}

bool PointerQueue::feed(ImGuiIO& io, const Pass& pass) {
  float wheel_x = 0, wheel_y = 0;
  std::vector<SDL_Scancode> changed;  // the keys this frame changed
  bool typed = false;                 // a key or text went to the toolkit this frame
  bool pressed = false;               // ... among them a key's press
  while (!items_.empty()) {
    const Item it = items_.front();
    if (it.kind == Kind::Key || it.kind == Kind::Text) {
      if (it.kind == Kind::Text && pressed) break;
      if (it.kind == Kind::Key) {
        const SDL_Scancode key = it.typed.key.keysym.scancode;
        if (std::find(changed.begin(), changed.end(), key) != changed.end()) break;
        changed.push_back(key);
        pressed = pressed || it.typed.type == SDL_KEYDOWN;
      }
      items_.pop_front();
      typed = true;
      if (pass) pass(it.typed);
      continue;
    }
    // What was typed before a click goes where it was typed: the click takes a later frame.
    if (typed && (it.kind == Kind::Down || it.kind == Kind::Up)) break;
    items_.pop_front();
    seen_ = true;
    switch (it.kind) {
      case Kind::Move: at_ = ImVec2(it.x, it.y); break;
      case Kind::Wheel:
        wheel_x += it.x;
        wheel_y += it.y;
        break;
      case Kind::Key:
      case Kind::Text: break;  // handed on above
      case Kind::Leave:
        // A held button keeps the pointer's last place: the drag goes on outside.
        if (!down_[0] && !down_[1] && !down_[2]) at_ = ImVec2(-FLT_MAX, -FLT_MAX);
        break;
      case Kind::Down:
      case Kind::Up:
        at_ = ImVec2(it.x, it.y);
        down_[std::size_t(it.button)] = it.kind == Kind::Down;
        if (it.kind == Kind::Down) time_press(io, it);
        break;
    }
    // A press or release ends the frame's share: what follows (the release of this press, the
    // next click, a move away before the release) belongs to later frames.
    if (it.kind == Kind::Down || it.kind == Kind::Up) break;
  }
  // Every event SDL has taken is fed: its button state is then ours too. A release that never
  // came (the window hidden under a held button) does not leave the button held.
  if (items_.empty()) {
    const std::uint32_t held = SDL_GetMouseState(nullptr, nullptr);
    if (!(held & SDL_BUTTON(SDL_BUTTON_LEFT))) down_[0] = false;
    if (!(held & SDL_BUTTON(SDL_BUTTON_RIGHT))) down_[1] = false;
    if (!(held & SDL_BUTTON(SDL_BUTTON_MIDDLE))) down_[2] = false;
  }
  if (seen_) {
    io.MousePos = at_;
    for (std::size_t b = 0; b < down_.size(); ++b) io.MouseDown[b] = down_[b];
  }
  io.MouseWheelH += wheel_x;
  io.MouseWheel += wheel_y;
  return !items_.empty();
}

}  // namespace qz_gpu
