// Turns a decoded picture held as two plane textures into RGB on a render target: planar
// Y'CbCr in BT.709 limited range to RGB in one full-target triangle, with an optional crop of
// the source and an optional viewport on the target. One renderer per window, built for the
// window's surface format; the presenter calls it once per drawn picture, before the overlay.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "gpu/vulkan.hpp"

namespace qz_stream::render {

struct Viewport {
  float x = 0, y = 0, width = 0, height = 0;
};

// The part of the picture shown, in normalised texture coordinates. Callers hold it as an
// optional crop; absence means the whole picture.
struct UvTransform {
  float scale_x = 1, scale_y = 1, offset_x = 0, offset_y = 0;
  friend bool operator==(const UvTransform&, const UvTransform&) = default;
};

// Pipeline by kind: 1, 2 the 8-bit conversion; 3, 4, 5 the 10-bit one; 0 and 6 and above the
// lossless BGRA copy. The presenter passes 1 for NV12 planes and 4 for P210 planes.
enum class Pipeline : std::uint8_t { Yuv8, Yuv10, Bgra };
Pipeline pipeline_for(std::uint8_t kind);

class NvRenderer {
 public:
  NvRenderer(qz_gpu::Device& device, VkFormat target_format);
  ~NvRenderer();
  NvRenderer(const NvRenderer&) = delete;
  NvRenderer& operator=(const NvRenderer&) = delete;

  // Records one render pass ("nv12 pass") into `cmd`. With a viewport of at least 1 x 1 the
  // target is cleared to opaque black first and the picture drawn into the viewport; otherwise
  // the triangle covers the whole target and its old contents are not needed. At most kSlots
  // draws of one renderer may be in flight on the GPU at once.
  void draw(qz_gpu::Device& device, VkCommandBuffer cmd, const qz_gpu::RenderTarget& target,
            const qz_gpu::Texture& luma, const qz_gpu::Texture& chroma, std::uint8_t kind,
            std::optional<Viewport> viewport, std::optional<UvTransform> crop);

  VkFormat format() const noexcept { return format_; }

  static constexpr std::size_t kSlots = 8;

 private:
  void release() noexcept;

  struct Slot {
    std::unique_ptr<qz_gpu::HostBuffer> uniform;  // "uv xform", 16 bytes
    VkDescriptorSet set = VK_NULL_HANDLE;          // "nv12 frame"
  };

  VkDevice device_;
  VkFormat format_;
  VkDescriptorSetLayout layout_ = VK_NULL_HANDLE;  // "nv12 bgl"
  VkPipelineLayout pipeline_layout_ = VK_NULL_HANDLE;  // "nv12 layout"
  VkSampler sampler_ = VK_NULL_HANDLE;             // "nv12 sampler"
  // "yuv 8-bit pipeline", "yuv 10-bit pipeline", "bgra lossless pipeline"
  std::array<VkPipeline, 3> pipelines_{};
  VkDescriptorPool pool_ = VK_NULL_HANDLE;
  std::array<Slot, kSlots> slots_;
  std::size_t next_ = 0;
};

}  // namespace qz_stream::render
