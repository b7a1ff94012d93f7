/*
 * Draws Dear ImGui's output with Vulkan. Textures live in a map from id to image and descriptor
 * set, and that id is what ImGui carries in its draw commands. record copies the draw lists of a
 * frame into two shared host buffers, then replays their commands with a scissor and texture for
 * each. Released textures only join a queue; collect destroys them later, so it must run when the
 * GPU no longer uses them. upload_fonts has to run before text can be drawn, since it gives the
 * atlas its id.
 */
#include "gpu/imgui_renderer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/shaders.hpp"

namespace qz_gpu::imgui {

namespace {

// Each texture needs one descriptor set; the launcher's pages hold a few hundred at most.
constexpr std::uint32_t kMaxTextures = 1024;

}  // namespace

// Builds the objects in the order they depend on each other: the set layout goes into the pipeline
// layout, and that into the pipeline together with the render pass. The pass clears its target, so
// the GUI is the first thing drawn in a frame.
Renderer::Renderer(Device& device, VkFormat format) : device_(device) {
  VkDevice dev = device.handle();
  pass_ = device.render_pass(format, LoadOp::Clear);
  VkSamplerCreateInfo si{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  si.magFilter = VK_FILTER_LINEAR;
  si.minFilter = VK_FILTER_LINEAR;
  si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  si.maxLod = 0.0f;
  check(vkCreateSampler(dev, &si, nullptr, &sampler_), "create GUI sampler");

  VkDescriptorSetLayoutBinding binding{};
  binding.binding = 0;
  binding.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  binding.descriptorCount = 1;
  binding.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
  VkDescriptorSetLayoutCreateInfo li{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  li.bindingCount = 1;
  li.pBindings = &binding;
  check(vkCreateDescriptorSetLayout(dev, &li, nullptr, &set_layout_), "create GUI descriptor layout");

  VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kMaxTextures};
  VkDescriptorPoolCreateInfo pi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  // Without this flag collect could not return single sets to the pool with vkFreeDescriptorSets.
  pi.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
  pi.maxSets = kMaxTextures;
  pi.poolSizeCount = 1;
  pi.pPoolSizes = &size;
  check(vkCreateDescriptorPool(dev, &pi, nullptr, &pool_), "create GUI descriptor pool");

  // The 16 bytes are the four floats of the transform that record pushes; the two sizes must
  // change together.
  VkPushConstantRange push{VK_SHADER_STAGE_VERTEX_BIT, 0, 16};
  VkPipelineLayoutCreateInfo pli{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  pli.setLayoutCount = 1;
  pli.pSetLayouts = &set_layout_;
  pli.pushConstantRangeCount = 1;
  pli.pPushConstantRanges = &push;
  check(vkCreatePipelineLayout(dev, &pli, nullptr, &layout_), "create GUI pipeline layout");

  PipelineDesc desc;
  desc.vertex = shaders::imgui_vert();
  desc.fragment = shaders::imgui_frag();
  desc.layout = layout_;
  desc.render_pass = pass_;
  desc.vertex_bindings = {{0, sizeof(ImDrawVert), VK_VERTEX_INPUT_RATE_VERTEX}};
  desc.vertex_attributes = {
      {0, 0, VK_FORMAT_R32G32_SFLOAT, static_cast<std::uint32_t>(offsetof(ImDrawVert, pos))},
      {1, 0, VK_FORMAT_R32G32_SFLOAT, static_cast<std::uint32_t>(offsetof(ImDrawVert, uv))},
      {2, 0, VK_FORMAT_R8G8B8A8_UNORM, static_cast<std::uint32_t>(offsetof(ImDrawVert, col))},
  };
  // Straight-alpha vertex colours and textures over what is drawn.
  desc.blend = blend_state(VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, VK_BLEND_FACTOR_ONE,
                           VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA);
  pipeline_ = create_pipeline(device, desc);
}

// Waits for the device first, because submitted frames may still read these objects. The textures
// go before the pool and sampler that their sets refer to.
Renderer::~Renderer() {
  VkDevice dev = device_.handle();
  vkDeviceWaitIdle(dev);
  textures_.clear();  // the pool frees their sets
  vertices_.reset();
  indices_.reset();
  if (pipeline_) vkDestroyPipeline(dev, pipeline_, nullptr);
  if (layout_) vkDestroyPipelineLayout(dev, layout_, nullptr);
  if (pool_) vkDestroyDescriptorPool(dev, pool_, nullptr);
  if (set_layout_) vkDestroyDescriptorSetLayout(dev, set_layout_, nullptr);
  if (sampler_) vkDestroySampler(dev, sampler_, nullptr);
}

// Makes a sampled image from tightly packed RGBA rows, with a descriptor set of its own, and
// returns the id that draw commands use. Once kMaxTextures sets are in use, a further allocation
// may fail, and check handles its result.
ImTextureID Renderer::create_texture(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba,
                                     std::string label) {
  // Widening before the multiplication keeps large sizes from wrapping in 32 bits. A 640x480
  // texture must come with exactly 1228800 bytes.
  if (width == 0 || height == 0 || rgba.size() != std::size_t(width) * height * 4) {
    throw qz_base::Error("texture " + label + ": the pixels do not match its size");
  }
  Slot slot;
  slot.texture = std::make_unique<Texture>(device_, width, height, VK_FORMAT_R8G8B8A8_UNORM, Texture::Kind::Sampled,
                                           std::move(label));
  slot.texture->write(rgba);
  VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  ai.descriptorPool = pool_;
  ai.descriptorSetCount = 1;
  ai.pSetLayouts = &set_layout_;
  check(vkAllocateDescriptorSets(device_.handle(), &ai, &slot.set), "allocate GUI texture set");
  VkDescriptorImageInfo image{sampler_, slot.texture->view(), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  write.dstSet = slot.set;
  write.descriptorCount = 1;
  write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  write.pImageInfo = &image;
  vkUpdateDescriptorSets(device_.handle(), 1, &write, 0, nullptr);
  const std::uintptr_t id = next_id_++;
  texture_bytes_ += std::uint64_t(width) * height * 4;
  textures_.emplace(id, std::move(slot));
  return reinterpret_cast<ImTextureID>(id);
}

// Only queues the id. The texture stays drawable until collect runs, so a frame already recorded
// with it remains valid.
void Renderer::release_texture(ImTextureID id) { released_.push_back(reinterpret_cast<std::uintptr_t>(id)); }

// Frees the queued textures at once, without waiting for the GPU. An id that is unknown or was
// queued twice is skipped, so its bytes are not subtracted a second time.
void Renderer::collect() {
  for (std::uintptr_t id : released_) {
    auto it = textures_.find(id);
    if (it == textures_.end()) continue;
    // Must mirror the sum added in create_texture, or the running total drifts.
    texture_bytes_ -= std::uint64_t(it->second.texture->width()) * it->second.texture->height() * 4;
    vkFreeDescriptorSets(device_.handle(), pool_, 1, &it->second.set);
    textures_.erase(it);
  }
  released_.clear();
}

// May be called again when the fonts change: a nonzero font_id_ marks an earlier atlas, which is
// retired first. After the wait, collect also frees any other texture in the queue.
void Renderer::upload_fonts() {
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  atlas->GetTexDataAsRGBA32(&pixels, &w, &h);
  const std::span<const std::uint8_t> rgba(pixels, std::size_t(w) * h * 4);
  if (font_id_) {
    // The font texture is replaced between frames; the previous one may still be in flight.
    vkDeviceWaitIdle(device_.handle());
    release_texture(reinterpret_cast<ImTextureID>(font_id_));
    collect();
  }
  font_id_ = reinterpret_cast<std::uintptr_t>(create_texture(std::uint32_t(w), std::uint32_t(h), rgba, "gui-font-atlas"));
  atlas->SetTexID(reinterpret_cast<ImTextureID>(font_id_));
  // The pixels pointer belongs to the atlas and dies here, so this must follow the upload in
  // create_texture.
  atlas->ClearTexData();
}

// Buffers only grow, doubling from 64 KiB: a need of 100000 bytes gives 131072. Growing drops the
// old buffer and its contents immediately, so no submitted frame may still be reading it.
void Renderer::ensure_buffers(std::size_t vertex_bytes, std::size_t index_bytes) {
  auto grow = [&](std::unique_ptr<HostBuffer>& buffer, std::size_t bytes, VkBufferUsageFlags usage) {
    if (buffer && buffer->size() >= bytes) return;
    VkDeviceSize size = 64 * 1024;
    while (size < bytes) size *= 2;
    buffer = std::make_unique<HostBuffer>(device_, size, usage);
  };
  grow(vertices_, vertex_bytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
  grow(indices_, index_bytes, VK_BUFFER_USAGE_INDEX_BUFFER_BIT);
}

// Must be called inside a render pass compatible with pass_, which the caller begins. Each call
// writes from the start of the same buffers, so the previous frame's commands must have finished
// on the GPU.
void Renderer::record(VkCommandBuffer cmd, const ImDrawData& data, std::uint32_t width, std::uint32_t height) {
  if (data.TotalVtxCount <= 0 || width == 0 || height == 0) return;
  const std::size_t vbytes = std::size_t(data.TotalVtxCount) * sizeof(ImDrawVert);
  const std::size_t ibytes = std::size_t(data.TotalIdxCount) * sizeof(ImDrawIdx);
  ensure_buffers(vbytes, ibytes);
  std::uint8_t* vdst = vertices_->data();
  std::uint8_t* idst = indices_->data();
  // Packs the lists back to back in the order the drawing loop below walks them; its base offsets
  // rely on that.
  for (int n = 0; n < data.CmdListsCount; ++n) {
    const ImDrawList* list = data.CmdLists[n];
    std::memcpy(vdst, list->VtxBuffer.Data, std::size_t(list->VtxBuffer.Size) * sizeof(ImDrawVert));
    std::memcpy(idst, list->IdxBuffer.Data, std::size_t(list->IdxBuffer.Size) * sizeof(ImDrawIdx));
    vdst += std::size_t(list->VtxBuffer.Size) * sizeof(ImDrawVert);
    idst += std::size_t(list->IdxBuffer.Size) * sizeof(ImDrawIdx);
  }
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_);
  VkBuffer vb = vertices_->handle();
  VkDeviceSize offset = 0;
  vkCmdBindVertexBuffers(cmd, 0, 1, &vb, &offset);
  // ImDrawIdx is 16 bits by default, but an ImGui build may widen it.
  vkCmdBindIndexBuffer(cmd, indices_->handle(), 0, sizeof(ImDrawIdx) == 2 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
  VkViewport viewport{0, 0, float(width), float(height), 0, 1};
  vkCmdSetViewport(cmd, 0, 1, &viewport);
  const ImVec2 fb_scale = data.FramebufferScale;
  // Two scales, then two offsets, mapping ImGui's display area to clip space. With DisplayPos.x
  // 100 and DisplaySize.x 800 they are 0.0025 and -1.25, so x = 100 lands on -1 and x = 900 on 1.
  const std::array<float, 4> transform{2.0f / data.DisplaySize.x, 2.0f / data.DisplaySize.y,
                                       -1.0f - data.DisplayPos.x * 2.0f / data.DisplaySize.x,
                                       -1.0f - data.DisplayPos.y * 2.0f / data.DisplaySize.y};
  vkCmdPushConstants(cmd, layout_, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(transform), transform.data());
  // Indices count from the start of their own list. If the first list has 4 vertices and 6
  // indices, the second draws with bases 4 and 6, and its index 2 reads vertex 6.
  std::int32_t vertex_base = 0;
  std::uint32_t index_base = 0;
  VkDescriptorSet bound = VK_NULL_HANDLE;
  for (int n = 0; n < data.CmdListsCount; ++n) {
    const ImDrawList* list = data.CmdLists[n];
    for (const ImDrawCmd& c : list->CmdBuffer) {
      if (c.UserCallback) continue;  // the launcher draws no callbacks
      // Clip rectangles are in display units, so they are moved and scaled to pixels: 110 with
      // DisplayPos.x 100 and scale 2 becomes 20. Clamping at zero matters because Vulkan forbids
      // negative scissor offsets.
      const float x0 = std::max(0.0f, (c.ClipRect.x - data.DisplayPos.x) * fb_scale.x);
      const float y0 = std::max(0.0f, (c.ClipRect.y - data.DisplayPos.y) * fb_scale.y);
      const float x1 = std::min(float(width), (c.ClipRect.z - data.DisplayPos.x) * fb_scale.x);
      const float y1 = std::min(float(height), (c.ClipRect.w - data.DisplayPos.y) * fb_scale.y);
      if (x1 <= x0 || y1 <= y0) continue;
      auto it = textures_.find(reinterpret_cast<std::uintptr_t>(c.GetTexID()));
      // A command whose texture has already been collected is dropped instead of using a freed
      // set.
      if (it == textures_.end()) continue;
      // Neighbouring commands often share the font atlas, so the set is bound only when it
      // changes.
      if (it->second.set != bound) {
        bound = it->second.set;
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout_, 0, 1, &bound, 0, nullptr);
      }
      // The offset is truncated, so the extent is measured from the floored edge: 10.4 to 20 gives
      // offset 10 and width 10, where 20 - 10.4 would lose the last column.
      VkRect2D scissor{{std::int32_t(x0), std::int32_t(y0)},
                       {std::uint32_t(x1 - std::floor(x0)), std::uint32_t(y1 - std::floor(y0))}};
      vkCmdSetScissor(cmd, 0, 1, &scissor);
      vkCmdDrawIndexed(cmd, c.ElemCount, 1, index_base + c.IdxOffset, vertex_base + std::int32_t(c.VtxOffset), 0);
    }
    // Advances even when every command of the list was skipped, since its vertices were copied all
    // the same.
    vertex_base += list->VtxBuffer.Size;
    index_base += static_cast<std::uint32_t>(list->IdxBuffer.Size);
  }
}

}  // namespace qz_gpu::imgui
