// A renderer of the immediate-mode GUI's draw lists on our Vulkan layer, with textures of the
// caller's own (Debian's build of the GUI's Vulkan backend binds only its font atlas).
//
// Textures are RGBA8 with straight alpha, linear filtering and clamp-to-edge wrapping; a texture
// id is what ImGui::Image and ImDrawList::AddImage take. Everything runs on the window thread;
// the caller's swapchain waits for the previous frame before the next is recorded, so the one set
// of vertex buffers is never overwritten while the GPU reads it.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "gpu/vulkan.hpp"

namespace qz_gpu::imgui {

class Renderer {
 public:
  // For render targets of `format`.
  Renderer(Device& device, VkFormat format);
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // A new texture of `rgba` (width x height x 4 bytes, rows top-down); its id for draw lists.
  ImTextureID create_texture(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba,
                             std::string label);
  // Frees a texture once no frame still uses it (at the next frame's start).
  void release_texture(ImTextureID id);
  // Builds the current context's font atlas into a texture (replacing the previous one) and
  // hands its id to the atlas.
  void upload_fonts();
  std::size_t texture_count() const noexcept { return textures_.size(); }
  // Bytes of texture memory held (4 a texel).
  std::uint64_t texture_bytes() const noexcept { return texture_bytes_; }

  // Frees what release_texture set aside; call after the previous frame has finished.
  void collect();
  // Records the draw data into `cmd` inside an already begun render pass on a target of
  // `width` x `height` pixels.
  void record(VkCommandBuffer cmd, const ImDrawData& data, std::uint32_t width, std::uint32_t height);

  VkRenderPass render_pass() const noexcept { return pass_; }

 private:
  struct Slot {
    std::unique_ptr<Texture> texture;
    VkDescriptorSet set = VK_NULL_HANDLE;
  };
  void ensure_buffers(std::size_t vertex_bytes, std::size_t index_bytes);

  Device& device_;
  VkRenderPass pass_ = VK_NULL_HANDLE;
  VkSampler sampler_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
  VkDescriptorPool pool_ = VK_NULL_HANDLE;
  VkPipelineLayout layout_ = VK_NULL_HANDLE;
  VkPipeline pipeline_ = VK_NULL_HANDLE;
  std::unique_ptr<HostBuffer> vertices_;
  std::unique_ptr<HostBuffer> indices_;
  std::map<std::uintptr_t, Slot> textures_;
  std::vector<std::uintptr_t> released_;
  std::uintptr_t next_id_ = 1;
  std::uintptr_t font_id_ = 0;
  std::uint64_t texture_bytes_ = 0;
};

}  // namespace qz_gpu::imgui
