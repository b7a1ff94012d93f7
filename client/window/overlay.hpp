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
#include "gpu/pointer_queue.hpp"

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
  // The pointer's events of other windows are not the overlay's.
  bool process_event(const SDL_Event& event);
  // Where the pointer is over the main window, from a move the overlay is not otherwise given
  // (one that goes to the host): what it hovers follows the pointer all the same.
  void track_pointer(const SDL_Event& motion);
  // The toolkit sets the shell's one cursor on every frame; while the viewer shows the host's
  // pointer shape (or hides the pointer over the picture) it must leave the cursor alone.
  void keep_cursor(bool viewer_owns);
  // Builds the glyph atlas again first when a text wanted characters it lacked. The frame
  // takes the pointer's events up to its first press or release.
  void begin_frame();
  // Pointer events are left for the next frames: they are drawn without waiting for input.
  bool pointer_pending() const { return pointer_.pending(); }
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
  // The toolkit's own backend keeps only whether a press came since the last frame and reads
  // the pointer's place when the frame starts: two clicks before a frame (a loaded machine)
  // become one, made where the pointer is by then.
  qz_gpu::PointerQueue pointer_;
  client_overlay::OverlayFonts fonts_;
  std::unique_ptr<OverlayPass> pass_;
};

}  // namespace qz_client::linux
