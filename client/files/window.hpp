// The file browser's own desktop window: drawn on the viewer's GPU device and queue with a GUI
// context of its own, so the remote-desktop window's overlay and the browser never share input
// or glyphs. `BrowserWindow` is the model with its optional window: closing the window keeps the
// model (folders, rows, log), and the next open makes a new window around it.
//
// Everything here runs on the viewer's window thread. The window is redrawn on its own events,
// at once after the model changed, about every 50 ms while work runs, and never while idle.
#pragma once

#include <SDL2/SDL.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "client/files/model.hpp"
#include "client/files/xdnd.hpp"
#include "gpu/vulkan.hpp"
#include "gpu/window.hpp"

namespace qz_stream::viewer_file_browser::native {

inline constexpr qz_gpu::shell::Size kMinSize{480, 360};
inline constexpr std::chrono::milliseconds kBusyRedraw{50};

// A monitor in physical pixels with its scale factor.
struct Monitor {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1;
};
// The window's first inner size in logical points: the canvas, or the monitor less room for the
// desktop's panels; 1000 x 700 without a monitor.
qz_gpu::shell::Size initial_size(std::optional<Monitor> monitor);

// The viewer's GPU objects the window draws with (the viewer keeps using them).
struct Gpu {
  qz_gpu::Instance& instance;
  qz_gpu::Device& device;
};

// The window of the SDL event that `event` is, when it names one.
std::optional<std::uint32_t> event_window(const SDL_Event& event);

class NativeWindow {
 public:
  // Throws "create detached file browser", "create file browser surface" or "viewer GPU cannot
  // render file browser" over the cause.
  NativeWindow(qz_gpu::shell::Shell& shell, Gpu gpu, const std::string& name);
  ~NativeWindow();
  NativeWindow(const NativeWindow&) = delete;
  NativeWindow& operator=(const NativeWindow&) = delete;

  qz_gpu::shell::Window& window() { return *window_; }
  // Input for the toolkit (pointer, keys, text).
  void feed(const SDL_Event& event);
  // A new surface size in pixels; a zero side keeps the old one.
  void resize(qz_gpu::shell::Size pixels);
  // One toolkit frame of the model, presented; false when nothing was presented.
  bool frame(BrowserModel& model, const std::string& name);
  const qz_gpu::SurfaceConfig& config() const noexcept { return config_; }
  // Where the drag messages of this window are recognised (X11 only; zero elsewhere).
  const XdndAtoms& xdnd() const noexcept { return xdnd_; }

 private:
  class Host;
  void configure();
  void release() noexcept;

  qz_gpu::Device& device_;
  std::shared_ptr<qz_gpu::shell::Window> window_;
  std::unique_ptr<qz_gpu::Surface> surface_;
  qz_gpu::SurfaceConfig config_;
  std::unique_ptr<qz_gpu::Swapchain> swapchain_;
  struct Gui;
  std::unique_ptr<Gui> gui_;
  XdndAtoms xdnd_;
  bool system_events_ = false;  // it holds the window system's events for its drags
};

class BrowserWindow {
 public:
  // A new model on the home folder, with its window open.
  BrowserWindow(qz_gpu::shell::Shell& shell, Gpu gpu, std::string name, qz_base::Clock& clock = qz_base::default_clock());
  // Around `model` (a test plays its worker).
  BrowserWindow(qz_gpu::shell::Shell& shell, Gpu gpu, std::string name, std::unique_ptr<BrowserModel> model,
                qz_base::Clock& clock);
  ~BrowserWindow();
  BrowserWindow(const BrowserWindow&) = delete;
  BrowserWindow& operator=(const BrowserWindow&) = delete;

  // Shows the window again when it was closed, brings it to the front and lists both panes anew.
  void open(qz_gpu::shell::Shell& shell, Gpu gpu);
  // Binds the model to the session (or none), polls it, closes the window when asked and asks
  // for the redraws the model's changes and running work need.
  void sync(std::optional<Session> session);
  // True when the event was the browser window's and was handled.
  bool event(const SDL_Event& event);
  // Draws a frame when one was asked for; the viewer calls it every loop turn.
  void turn();
  std::optional<std::uint32_t> id() const;

  BrowserModel& model() { return *model_; }
  NativeWindow* native() { return native_.get(); }
  // Frames presented so far.
  std::uint64_t frames() const noexcept { return frames_; }

 private:
  void close();
  void frame();
  bool system_event(const SDL_Event& event);

  std::unique_ptr<BrowserModel> model_;
  std::unique_ptr<NativeWindow> native_;
  std::string name_;
  qz_base::Clock& clock_;
  qz_base::Instant last_redraw_;
  std::pair<float, float> pointer_{0, 0};
  bool drag_reported_ = false;  // the window system told where a drag from outside is
  int settle_ = 0;  // frames still drawn after input, so a click's effect is on screen
  std::uint64_t frames_ = 0;
};

}  // namespace qz_stream::viewer_file_browser::native
