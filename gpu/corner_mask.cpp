/*
 * Fades a finished frame at the window's rounded corners by multiplying what is already there with
 * a coverage from the fragment shader. corner_boxes turns surface size and radius into small
 * scissor rectangles, and record draws once inside each of them. The pass is begun and ended in
 * record itself, so the call belongs after the frame's drawing and outside any other render pass.
 */
#include "gpu/corner_mask.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "gpu/shaders.hpp"

namespace qz_gpu::linux_corner_mask {

// At 800x600 with radius 12, n is 13 and the bottom boxes are 13x13 at (0, 587) and (787, 587). A
// width of 1 has no left half, so only the right box comes out.
std::vector<VkRect2D> corner_boxes(std::uint32_t width, std::uint32_t height, float radius, Corners corners) {
  if (width == 0 || height == 0 || !std::isfinite(radius) || !(radius > 0)) return {};
  const double r = std::min<double>(radius, std::min(width, height) / 2.0);
  const double ceiled = std::ceil(r) + 1.0;
  // The limit is tested as a double because converting an out-of-range value to an integer is
  // undefined.
  const std::uint32_t n = ceiled >= double(std::numeric_limits<std::uint32_t>::max())
                              ? std::numeric_limits<std::uint32_t>::max()
                              : static_cast<std::uint32_t>(ceiled);
  const std::uint32_t half = width / 2;
  // An odd width gives its spare column to the right: 5 splits into 2 and 3, so the two boxes
  // cannot share a column.
  const std::uint32_t bw = std::min(n, width - half);
  std::vector<VkRect2D> boxes;
  auto row = [&](std::int32_t top, std::uint32_t bh) {
    if (half > 0) boxes.push_back({{0, top}, {std::min(n, half), bh}});
    boxes.push_back({{static_cast<std::int32_t>(width - bw), top}, {bw, bh}});
  };
  // The top boxes take the upper half at most, the bottom ones the rest, so none overlap (an
  // overlap would apply the coverage twice).
  if (corners == Corners::All && height / 2 > 0) row(0, std::min(n, height / 2));
  const std::uint32_t bh = std::min(n, height - height / 2);
  row(static_cast<std::int32_t>(height - bh), bh);
  return boxes;
}

CornerMask::CornerMask(Device& device, VkFormat format, VkCompositeAlphaFlagBitsKHR alpha) : device_(device) {
  // Blending multiplies the stored pixels, so the pass must load them rather than clear.
  pass_ = device.render_pass(format, LoadOp::Load);
  VkPushConstantRange push{VK_SHADER_STAGE_FRAGMENT_BIT, 0, 16};
  VkPipelineLayoutCreateInfo pli{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  pli.pushConstantRangeCount = 1;
  pli.pPushConstantRanges = &push;
  check(vkCreatePipelineLayout(device.handle(), &pli, nullptr, &layout_), "create window corner pipeline layout");
  PipelineDesc desc;
  desc.vertex = shaders::corner_mask_vert();
  desc.fragment = shaders::corner_mask_frag();
  desc.layout = layout_;
  desc.render_pass = pass_;
  // Destination times coverage: colour and alpha for premultiplied frames, alpha alone for
  // postmultiplied ones.
  desc.blend = blend_state(
      VK_BLEND_FACTOR_ZERO,
      alpha == VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR ? VK_BLEND_FACTOR_ONE : VK_BLEND_FACTOR_SRC_ALPHA,
      VK_BLEND_FACTOR_ZERO, VK_BLEND_FACTOR_SRC_ALPHA);
  // A constructor that throws never runs its destructor, so the layout has to be released here.
  try {
    pipeline_ = create_pipeline(device, desc);
  } catch (...) {
    vkDestroyPipelineLayout(device.handle(), layout_, nullptr);
    throw;
  }
}

CornerMask::~CornerMask() {
  vkDestroyPipeline(device_.handle(), pipeline_, nullptr);
  vkDestroyPipelineLayout(device_.handle(), layout_, nullptr);
}

void CornerMask::record(VkCommandBuffer cmd, const RenderTarget& target, float radius, Corners corners) {
  const VkExtent2D e = target.extent();
  const auto boxes = corner_boxes(e.width, e.height, radius, corners);
  if (boxes.empty()) return;
  // The same clamp as in corner_boxes, so that the shader's arc fits the boxes.
  const float r = std::min<float>(radius, std::min(e.width, e.height) / 2.0f);
  const std::array<float, 4> geometry{float(e.width), float(e.height), r, 0.0f};
  VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
  begin.renderPass = pass_;  // "window corner mask"
  begin.framebuffer = target.framebuffer();
  begin.renderArea = {{0, 0}, e};
  vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_);
  vkCmdPushConstants(cmd, layout_, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(geometry), geometry.data());
  VkViewport viewport{0, 0, float(e.width), float(e.height), 0, 1};
  vkCmdSetViewport(cmd, 0, 1, &viewport);
  // No vertex buffer is bound; the vertex shader makes the three positions itself, and the scissor
  // confines each draw to its box.
  for (const VkRect2D& box : boxes) {
    vkCmdSetScissor(cmd, 0, 1, &box);
    vkCmdDraw(cmd, 3, 1, 0, 0);
  }
  vkCmdEndRenderPass(cmd);
}

}  // namespace qz_gpu::linux_corner_mask
