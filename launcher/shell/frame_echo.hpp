// The frame echo: a program that drives the launcher's window from outside (a test, an
// accessibility or automation tool) asks the window when it has drawn everything that input sent
// before the question caused. The asker sets the window's property `_QUENZEL_ECHO_REQUEST` (one
// 32-bit CARDINAL) after its input; the X server delivers that change after the input events, so
// when the launcher has taken it, it has taken the input too. Once the loop has drawn every frame
// that input asked for and is about to wait, the launcher writes the same number into
// `_QUENZEL_ECHO`, whose change the asker waits for. Off unless QUENZEL_FRAME_ECHO is set: no X
// event is passed on otherwise.
#pragma once

#include <SDL2/SDL.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace qz_launcher {

class FrameEcho {
 public:
  // On for an X11 window when QUENZEL_FRAME_ECHO is set (any value); none otherwise, or when the
  // X server cannot be reached.
  static std::unique_ptr<FrameEcho> open(SDL_Window* window);
  ~FrameEcho();
  FrameEcho(const FrameEcho&) = delete;
  FrameEcho& operator=(const FrameEcho&) = delete;

  // Whether `event` is one of the X events passed on for the echo (the loop treats them as no
  // input); a request among them is noted.
  bool take(const SDL_Event& event);
  // The loop has nothing left to draw and is about to wait: answers the last request noted.
  void idle();

 private:
  struct Impl;
  explicit FrameEcho(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qz_launcher
