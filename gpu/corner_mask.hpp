// The smooth edge of a window's rounded corners on a surface that carries alpha: after the UI is
// drawn, a small pass multiplies the frame's alpha (and, for premultiplied frames, its colour)
// near the corners by the anti-aliased coverage of the rounded rectangle, so a compositing
// desktop shows the corners transparent. Only the corner boxes are touched: the two bottom ones
// (the launcher, whose top corners the window manager draws) or all four (the undecorated
// viewer). A pixel keeps some coverage exactly where the window's SHAPE spans cover it.
#pragma once

#include <cstdint>
#include <vector>

#include "gpu/vulkan.hpp"

namespace qz_gpu::linux_corner_mask {

enum class Corners : std::uint8_t { Bottom, All };

// The scissor boxes of the pass for a width x height surface and radius r (physical pixels):
// per masked row of corners the left box (when the width allows one) and the right box; empty
// when nothing is masked.
std::vector<VkRect2D> corner_boxes(std::uint32_t width, std::uint32_t height, float radius,
                                   Corners corners = Corners::Bottom);

class CornerMask {
 public:
  // For frames of `format` presented with `alpha` (premultiplied or postmultiplied).
  CornerMask(Device& device, VkFormat format, VkCompositeAlphaFlagBitsKHR alpha);
  ~CornerMask();
  CornerMask(const CornerMask&) = delete;
  CornerMask& operator=(const CornerMask&) = delete;

  // Records the pass "window corner mask" on `target`, keeping what is drawn.
  void record(VkCommandBuffer cmd, const RenderTarget& target, float radius, Corners corners = Corners::Bottom);

 private:
  Device& device_;
  VkRenderPass pass_ = VK_NULL_HANDLE;
  VkPipelineLayout layout_ = VK_NULL_HANDLE;
  VkPipeline pipeline_ = VK_NULL_HANDLE;
};

}  // namespace qz_gpu::linux_corner_mask
