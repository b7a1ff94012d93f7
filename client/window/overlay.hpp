// The overlay of the main window: an immediate-mode GUI context with its window-shell input
// state and its Vulkan renderer, painted over the picture in the pass "overlay menu bar" (the
// video stays: the pass loads the target). What the overlay shows is built between begin_frame
// and end_frame with the GUI toolkit's calls.
#pragma once

#include <SDL2/SDL.h>

#include <memory>

#include "client/window/bar.hpp"
#include "client/window/fonts.hpp"
#include "client/window/presenter.hpp"

struct ImGuiContext;

namespace qz_client::linux {

class ViewerOverlay {
 public:
  // On the presenter's device, for the surface's colour format. Throws when the toolkit's
  // renderer cannot start.
  explicit ViewerOverlay(Gpu& gpu);
  ~ViewerOverlay();
  ViewerOverlay(const ViewerOverlay&) = delete;
  ViewerOverlay& operator=(const ViewerOverlay&) = delete;

  // Window events for the GUI (pointer, keys, text); true when the GUI wants them for itself.
  bool process_event(const SDL_Event& event);
  // The toolkit sets the shell's one cursor on every frame; while the viewer shows the host's
  // pointer shape (or hides the pointer over the picture) it must leave the cursor alone.
  void keep_cursor(bool viewer_owns);
  // Builds the glyph atlas again first when a text wanted characters it lacked.
  void begin_frame();
  // Finishes the GUI frame; the paint records the overlay pass into the frame.
  OverlayPaint end_frame();

  OverlayPass& pass() noexcept { return *pass_; }
  client_overlay::OverlayFonts& fonts() noexcept { return fonts_; }

 private:
  void release() noexcept;
  void start_renderer();

  Gpu& gpu_;
  ImGuiContext* context_ = nullptr;
  VkDescriptorPool pool_ = VK_NULL_HANDLE;
  VkRenderPass vk_pass_ = VK_NULL_HANDLE;
  bool sdl_ready_ = false;
  bool vulkan_ready_ = false;
  client_overlay::OverlayFonts fonts_;
  std::unique_ptr<OverlayPass> pass_;
};

}  // namespace qz_client::linux
