// The GPU presenter of one viewer window: it keeps the window's Vulkan surface matched to the
// window's size and mode (replacing it when the window changes, retrying a few times when
// acquisition fails), uploads a decoded picture, places it in the window (letterboxed or
// stretched, below a top inset and left of a right inset), converts it with the renderer, paints
// the overlay on top, waits for the presentation slot and presents.
//
// Diagnostics go to standard error as one-line key=value records with a budget per window, so a
// long session cannot flood the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "codec/decoded_frame.hpp"
#include "gpu/vulkan.hpp"
#include "gpu/window.hpp"
#include "gpu/corner_mask.hpp"
#include "gpu/shape.hpp"
#include "client/window/present_pace.hpp"
#include "client/window/render.hpp"
#include "client/window/render_planar.hpp"

namespace qz_client::linux {

using Instant = std::chrono::steady_clock::time_point;

// What the presenter compares to decide whether its surface still fits the window.
struct SurfaceWindowState {
  qz_gpu::shell::Size physical;
  bool fullscreen = false;
  bool maximized = false;

  static SurfaceWindowState observe(const qz_gpu::shell::Window& window);
  std::string debug() const;
  friend bool operator==(const SurfaceWindowState&, const SurfaceWindowState&) = default;
};

// Stage lines: 1 before configure, 2 after configure, 3 texture acquired, 4 suboptimal texture
// acquired, 5 after present. Printed when what they report changed, 64 in all per window.
class SurfaceStageLog {
 public:
  void observe(int stage, const qz_gpu::shell::Window& window, const qz_gpu::SurfaceConfig& config,
               std::uint8_t backend, bool shape_applied, float shape_radius);
  std::uint8_t budget() const noexcept { return budget_; }

 private:
  struct Slot {
    bool printed = false;
    std::uint32_t pw = 0, ph = 0, cw = 0, ch = 0;
    bool fullscreen = false;
  };
  Slot slots_[5];
  std::uint8_t budget_ = 64;
};

// Choices made when a surface is set up, kept apart from the GPU so they can be tested alone.
// The first listed format that is not sRGB-encoded, else the first; none for an empty list.
std::optional<VkSurfaceFormatKHR> choose_format(const std::vector<VkSurfaceFormatKHR>& formats);
// FIFO with vsync; without it mailbox, else immediate, else FIFO.
VkPresentModeKHR choose_present_mode(const std::vector<VkPresentModeKHR>& modes, bool vsync);
// X11 needs opaque (an error text when the surface does not offer it); a shaped window elsewhere
// prefers premultiplied, then postmultiplied, then opaque; otherwise the first offered mode.
std::optional<VkCompositeAlphaFlagBitsKHR> choose_alpha(VkCompositeAlphaFlagsKHR offered, bool x11, bool shaped,
                                                        std::string& error);
// The first mismatch between a configuration and what the surface offers, as its error text.
std::optional<std::string> validate_surface_contract(const qz_gpu::SurfaceCaps& caps,
                                                     const qz_gpu::SurfaceConfig& config);

// Where the picture goes in a W x H surface (surface pixels).
qz_stream::render::Viewport video_rect(std::uint32_t surface_w, std::uint32_t surface_h, std::uint32_t frame_w,
                                       std::uint32_t frame_h, std::optional<qz_stream::render::UvTransform> crop,
                                       std::uint32_t top_inset, std::uint32_t right_inset, bool stretch);

// What a picture shows: 0 exactly limited-range black, 1 something, 2 cannot tell.
std::uint8_t frame_content(const qz_codec_core::DecodedFrame& frame);

// The overlay's part of a frame: recorded into the frame's command buffer after the picture, on
// a target of `screen` pixels. Absent while there is no overlay.
struct OverlayPaint {
  qz_gpu::shell::Size screen;
  std::function<void(VkCommandBuffer, const qz_gpu::RenderTarget&)> record;
};

class Gpu {
 public:
  // Creates the instance, surface, adapter, device and renderer for `window` and configures the
  // surface when the window has a size. `renderer` is the viewer's option ("vulkan" or "auto");
  // only the Vulkan backend is built, so both pick it.
  static std::unique_ptr<Gpu> create(std::shared_ptr<qz_gpu::shell::Window> window, qz_gpu::shell::Shell& shell,
                                     const std::string& renderer, bool vsync, bool transparent);
  ~Gpu();
  Gpu(const Gpu&) = delete;
  Gpu& operator=(const Gpu&) = delete;

  // Draws and presents `frame`. True when the present happened while the window still had the
  // state the surface was set up for ("settled"); false when the surface was not ready (a redraw
  // is requested). Throws on errors that leave the picture unpresented.
  bool draw(const qz_codec_core::DecodedFrame& frame, const OverlayPaint* overlay,
            qz_stream::present_pace::Pacer* pacer, Instant reference,
            std::optional<qz_stream::render::UvTransform> crop, std::uint32_t top_inset, std::uint32_t right_inset);
  // Draws the last picture again (or black before the first one) with the overlay.
  void redraw_last(const OverlayPaint* overlay, qz_stream::present_pace::Pacer* pacer, Instant reference,
                   std::optional<qz_stream::render::UvTransform> crop, std::uint32_t top_inset,
                   std::uint32_t right_inset);
  // True when it changed the surface set-up (window state change, surface replaced, replacement
  // failed).
  bool sync_window_geometry();
  bool recover_surface_geometry();
  void begin_transition(std::uint64_t generation, std::uint64_t epoch, Instant now);
  // Forgets the picture on screen (approval refused, desktop status).
  void reset_picture();

  qz_gpu::Device& device() { return *device_; }
  qz_gpu::Instance& instance() { return *instance_; }
  const qz_gpu::SurfaceConfig& config() const noexcept { return config_; }
  qz_gpu::shell::Window& window() { return *window_; }
  VkPresentModeKHR present_mode() const noexcept { return config_.present_mode; }
  std::uint8_t backend() const noexcept { return qz_gpu::kBackendVulkan; }

  // State the viewer reads and writes.
  bool configured = false;
  bool settled = false;
  bool stretch = false;
  std::uint8_t recreate_attempts = 0;
  std::optional<Instant> retry_at;
  std::optional<Instant> transition_until;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> presented;
  std::uint8_t last_content = 2;
  std::optional<qz_gpu::shell::Size> last_frame_size;
  std::optional<qz_stream::render::Viewport> last_viewport;
  SurfaceWindowState window_state;
  // The presenter's clock; tests replace it.
  std::function<Instant()> now = [] { return std::chrono::steady_clock::now(); };

 private:
  Gpu() = default;
  enum class Outcome : std::uint8_t { Presented, NotReady };
  // The shared body of draw and redraw_last.
  Outcome present(const qz_codec_core::DecodedFrame* frame, bool redraw, const OverlayPaint* overlay,
                  qz_stream::present_pace::Pacer* pacer, Instant reference,
                  std::optional<qz_stream::render::UvTransform> crop, std::uint32_t top_inset,
                  std::uint32_t right_inset, bool& drew_picture);
  bool acquired_geometry_matches(VkExtent2D texture);
  void configure_surface();
  void observe_geometry(int cause, std::optional<VkExtent2D> texture);
  void observe_sampling(std::uint32_t decoded_w, std::uint32_t decoded_h, const qz_stream::render::Viewport& rect,
                        std::optional<qz_stream::render::UvTransform> crop);
  void reset_snapshots();
  // Native line: phase 1 before configure, 2 after, 3 acquired image being checked, 4 after
  // present; 64 in all, and two acquire and two present lines per surface generation.
  void observe_native(int phase, VkImage acquired);
  // The planes' crop: the caller's crop within the visible part of the textures.
  std::optional<qz_stream::render::UvTransform> plane_crop(std::optional<qz_stream::render::UvTransform> crop) const;

  std::shared_ptr<qz_gpu::shell::Window> window_;
  std::unique_ptr<qz_gpu::Instance> instance_;
  std::unique_ptr<qz_gpu::Surface> surface_;
  std::unique_ptr<qz_gpu::Device> device_;
  std::unique_ptr<qz_gpu::Swapchain> swapchain_;
  std::unique_ptr<qz_stream::render::NvRenderer> renderer_;
  std::unique_ptr<qz_stream::render_planar::PlaneTextures> planes_;
  // Present while the window manager does not decorate the window.
  std::unique_ptr<qz_gpu::linux_window_shape::WindowShape> shape_;
  float shape_radius_ = 0;
  // The rounded corners' smooth edge on a surface that carries alpha; the same radius as the shape.
  std::unique_ptr<qz_gpu::linux_corner_mask::CornerMask> corner_mask_;
  qz_gpu::SurfaceConfig config_;
  std::uint32_t generation_ = 0;
  SurfaceStageLog stage_log_;
  std::uint8_t native_budget_ = 64;
  std::uint8_t native_acquire_lines_ = 2;
  std::uint8_t native_present_lines_ = 2;
  // Geometry and sampling lines.
  struct GeometrySnapshot {
    bool printed = false;
    qz_gpu::shell::Size physical, configured;
    std::optional<VkExtent2D> texture;
    double scale = 0;
    bool fullscreen = false;
  } geometry_;
  std::uint8_t geometry_budget_ = 64;
  std::optional<VkExtent2D> acquired_size_;
  struct SamplingSnapshot {
    bool printed = false;
    std::uint32_t dw = 0, dh = 0;
    std::optional<qz_gpu::shell::Size> planes;
    std::uint32_t sw = 0, sh = 0;
    qz_stream::render::Viewport rect;
    std::optional<qz_stream::render::UvTransform> crop;
  } sampling_;
  std::uint8_t sampling_budget_ = 16;
};

}  // namespace qz_client::linux
