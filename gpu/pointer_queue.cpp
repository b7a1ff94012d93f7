#include "gpu/pointer_queue.hpp"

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

bool PointerQueue::feed(ImGuiIO& io) {
  float wheel_x = 0, wheel_y = 0;
  while (!items_.empty()) {
    const Item it = items_.front();
    items_.pop_front();
    seen_ = true;
    switch (it.kind) {
      case Kind::Move: at_ = ImVec2(it.x, it.y); break;
      case Kind::Wheel:
        wheel_x += it.x;
        wheel_y += it.y;
        break;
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
