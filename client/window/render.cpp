/*
 * Draws a picture held in two plane textures onto a render target. The constructor builds the
 * shared Vulkan objects, three pipelines that differ only in their fragment shader, and a ring of
 * kSlots slots, each with its own uniform buffer and descriptor set. A draw takes the next slot,
 * writes the crop and the texture views into it, and records one render pass into the caller's
 * command buffer; submitting is left to the caller. Slots are rewritten without any wait, so the
 * earlier draw that used a slot must have finished on the GPU before its turn comes round again.
 */
#include "client/window/render.hpp"

#include <cstring>

#include "gpu/shaders.hpp"

namespace qz_stream::render {

using qz_gpu::check;

// The result is used as an index into pipelines_, so the enum's order must match the order of the
// fragment shaders in the constructor. An unknown kind falls through to the copy instead of
// failing.
Pipeline pipeline_for(std::uint8_t kind) {
  if (kind == 1 || kind == 2) return Pipeline::Yuv8;
  if (kind >= 3 && kind <= 5) return Pipeline::Yuv10;
  return Pipeline::Bgra;
}

NvRenderer::NvRenderer(qz_gpu::Device& device, VkFormat target_format)
    : device_(device.handle()), format_(target_format) {
  try {
    std::array<VkDescriptorSetLayoutBinding, 4> bindings{};
    bindings[0] = {0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    bindings[1] = {1, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    bindings[2] = {2, VK_DESCRIPTOR_TYPE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    // The crop is visible to the vertex stage alone; a fragment shader that wanted it would need
    // its stage flag here too.
    bindings[3] = {3, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT, nullptr};
    VkDescriptorSetLayoutCreateInfo li{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    li.bindingCount = bindings.size();
    li.pBindings = bindings.data();
    check(vkCreateDescriptorSetLayout(device_, &li, nullptr, &layout_), "create nv12 bgl");

    VkPipelineLayoutCreateInfo pl{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pl.setLayoutCount = 1;
    pl.pSetLayouts = &layout_;
    check(vkCreatePipelineLayout(device_, &pl, nullptr, &pipeline_layout_), "create nv12 layout");

    VkSamplerCreateInfo si{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    si.magFilter = VK_FILTER_LINEAR;
    si.minFilter = VK_FILTER_LINEAR;
    si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    // Clamping keeps linear filtering at the picture's border from blending in the opposite edge.
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    si.minLod = 0;
    si.maxLod = 32;
    si.maxAnisotropy = 1;
    check(vkCreateSampler(device_, &si, nullptr, &sampler_), "create nv12 sampler");

    // The pipelines are built against the clearing pass but also run in the DontCare one: Vulkan's
    // render pass compatibility ignores load operations, though not the attachment format.
    VkRenderPass pass = device.render_pass(target_format, qz_gpu::LoadOp::Clear);
    const std::array<qz_gpu::Spirv, 3> fragments{qz_gpu::shaders::fs_main(), qz_gpu::shaders::fs_main_10bit(),
                                                 qz_gpu::shaders::fs_bgra()};
    for (std::size_t i = 0; i < fragments.size(); ++i) {
      qz_gpu::PipelineDesc desc;
      desc.vertex = qz_gpu::shaders::vs_main();
      desc.fragment = fragments[i];
      desc.layout = pipeline_layout_;
      desc.render_pass = pass;
      pipelines_[i] = qz_gpu::create_pipeline(device, desc);
    }

    // Sized for exactly kSlots sets of two images, one sampler and one uniform buffer: 16, 8 and 8
    // descriptors. A binding added to the layout needs its share here as well.
    std::array<VkDescriptorPoolSize, 3> sizes{{{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 2 * kSlots},
                                               {VK_DESCRIPTOR_TYPE_SAMPLER, kSlots},
                                               {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, kSlots}}};
    VkDescriptorPoolCreateInfo pi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pi.maxSets = kSlots;
    pi.poolSizeCount = sizes.size();
    pi.pPoolSizes = sizes.data();
    check(vkCreateDescriptorPool(device_, &pi, nullptr, &pool_), "create nv12 descriptor pool");
    for (Slot& slot : slots_) {
      slot.uniform = std::make_unique<qz_gpu::HostBuffer>(device, 16, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
      VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
      ai.descriptorPool = pool_;
      ai.descriptorSetCount = 1;
      ai.pSetLayouts = &layout_;
      check(vkAllocateDescriptorSets(device_, &ai, &slot.set), "allocate nv12 frame");
    }
  } catch (...) {
    // The destructor does not run when a constructor throws, so whatever exists by now has to be
    // destroyed here.
    release();
    throw;
  }
}

NvRenderer::~NvRenderer() { release(); }

// Copes with a partly built renderer, because handles not yet created are still null. Destroying
// the pool also frees the slots' descriptor sets. Nothing here waits for the GPU, so submitted
// draws must have finished first.
void NvRenderer::release() noexcept {
  for (Slot& slot : slots_) slot.uniform.reset();
  if (pool_) vkDestroyDescriptorPool(device_, pool_, nullptr);
  for (VkPipeline& p : pipelines_)
    if (p) vkDestroyPipeline(device_, p, nullptr);
  if (sampler_) vkDestroySampler(device_, sampler_, nullptr);
  if (pipeline_layout_) vkDestroyPipelineLayout(device_, pipeline_layout_, nullptr);
  if (layout_) vkDestroyDescriptorSetLayout(device_, layout_, nullptr);
  pool_ = VK_NULL_HANDLE;
  pipelines_ = {};
  sampler_ = VK_NULL_HANDLE;
  pipeline_layout_ = VK_NULL_HANDLE;
  layout_ = VK_NULL_HANDLE;
}

void NvRenderer::draw(qz_gpu::Device& device, VkCommandBuffer cmd, const qz_gpu::RenderTarget& target,
                      const qz_gpu::Texture& luma, const qz_gpu::Texture& chroma, std::uint8_t kind,
                      std::optional<Viewport> viewport, std::optional<UvTransform> crop) {
  // After slot 7 comes (7 + 1) % 8 = 0, so the ninth draw overwrites the buffer and set that the
  // first one used.
  Slot& slot = slots_[next_];
  next_ = (next_ + 1) % kSlots;
  const UvTransform uv = crop.value_or(UvTransform{});
  const float xform[4] = {uv.scale_x, uv.scale_y, uv.offset_x, uv.offset_y};
  std::memcpy(slot.uniform->data(), xform, sizeof xform);

  // No barrier is recorded in this method, so both textures must already be in this layout when
  // the pass executes.
  VkDescriptorImageInfo luma_info{VK_NULL_HANDLE, luma.view(), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  VkDescriptorImageInfo chroma_info{VK_NULL_HANDLE, chroma.view(), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  VkDescriptorImageInfo sampler_info{sampler_, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
  VkDescriptorBufferInfo buffer_info{slot.uniform->handle(), 0, 16};
  std::array<VkWriteDescriptorSet, 4> writes{};
  // The array index doubles as the binding number, so the entries filled in below must keep the
  // order of the constructor's layout.
  for (std::uint32_t i = 0; i < writes.size(); ++i) {
    writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    writes[i].dstSet = slot.set;
    writes[i].dstBinding = i;
    writes[i].descriptorCount = 1;
  }
  writes[0].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
  writes[0].pImageInfo = &luma_info;
  writes[1].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
  writes[1].pImageInfo = &chroma_info;
  writes[2].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
  writes[2].pImageInfo = &sampler_info;
  writes[3].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
  writes[3].pBufferInfo = &buffer_info;
  vkUpdateDescriptorSets(device_, writes.size(), writes.data(), 0, nullptr);

  const VkExtent2D extent = target.extent();
  const bool use_viewport = viewport && viewport->width >= 1 && viewport->height >= 1;
  VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
  // Without a viewport the triangle covers every pixel and clearing would be wasted. A viewport
  // below 1 x 1 still selects the clear, although the picture then fills the whole target.
  begin.renderPass = device.render_pass(target.format(), viewport ? qz_gpu::LoadOp::Clear : qz_gpu::LoadOp::DontCare);
  begin.framebuffer = target.framebuffer();
  begin.renderArea = {{0, 0}, extent};
  VkClearValue black{};
  black.color = {{0.0f, 0.0f, 0.0f, 1.0f}};
  begin.clearValueCount = 1;
  begin.pClearValues = &black;
  vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
  // The target's format has to equal the one the renderer was built with, or this pipeline is not
  // compatible with the pass just begun.
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelines_[static_cast<std::size_t>(pipeline_for(kind))]);
  VkViewport vp{0, 0, float(extent.width), float(extent.height), 0, 1};
  if (use_viewport) vp = {viewport->x, viewport->y, viewport->width, viewport->height, 0, 1};
  vkCmdSetViewport(cmd, 0, 1, &vp);
  // The scissor can stay at full size: the triangle is clipped to the viewport, which leaves the
  // bars around the picture black.
  VkRect2D scissor{{0, 0}, extent};
  vkCmdSetScissor(cmd, 0, 1, &scissor);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout_, 0, 1, &slot.set, 0, nullptr);
  vkCmdDraw(cmd, 3, 1, 0, 0);
  vkCmdEndRenderPass(cmd);
}

}  // namespace qz_stream::render
