// The smooth edge of a window's rounded bottom corners on a surface that carries alpha: after
// the UI is drawn, a small pass multiplies the frame's alpha (and, for premultiplied frames, its
// colour) near the two bottom corners by the anti-aliased coverage of the rounded rectangle, so
// a compositing desktop shows the corners transparent. Only the two corner boxes are touched.
#pragma once

#include <cstdint>
#include <vector>

#include "gpu/vulkan.hpp"

namespace qz_gpu::linux_corner_mask {

// The scissor boxes of the pass for a width x height surface and radius r (physical pixels):
// the left box (when the width allows one) and the right box; empty when nothing is masked.
std::vector<VkRect2D> corner_boxes(std::uint32_t width, std::uint32_t height, float radius);

class CornerMask {
 public:
  // For frames of `format` presented with `alpha` (premultiplied or postmultiplied).
  CornerMask(Device& device, VkFormat format, VkCompositeAlphaFlagBitsKHR alpha);
  ~CornerMask();
  CornerMask(const CornerMask&) = delete;
  CornerMask& operator=(const CornerMask&) = delete;

  // Records the pass "window corner mask" on `target`, keeping what is drawn.
  void record(VkCommandBuffer cmd, const RenderTarget& target, float radius);

 private:
  Device& device_;
  VkRenderPass pass_ = VK_NULL_HANDLE;
  VkPipelineLayout layout_ = VK_NULL_HANDLE;
  VkPipeline pipeline_ = VK_NULL_HANDLE;
};

}  // namespace qz_gpu::linux_corner_mask
