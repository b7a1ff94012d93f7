// The thin Vulkan layer the viewer, the launcher and the file browser draw through.
//
// It holds only what the presenters need: an instance, one adapter with its device and graphics
// queue, sampled plane textures (R8, RG8, R16, RG16, BGRA8), colour render targets (offscreen
// images and swapchain images), render passes by load operation, graphics pipelines from SPIR-V,
// and surfaces with their swapchains. Every failing call throws VulkanError naming the call and
// the result. Objects are used on one thread (the window thread); nothing here locks.
#pragma once

#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace qz_gpu {

// The backend numbers of the presenter's log lines: 0 none, 1 Vulkan, 2 Metal, 3 DirectX 12,
// 4 OpenGL, 5 browser. Only Vulkan is built.
inline constexpr std::uint8_t kBackendVulkan = 1;

class VulkanError : public qz_base::ErrorType<VulkanError> {
 public:
  VulkanError(std::string message, VkResult result) : ErrorType(std::move(message)), result_(result) {}
  VkResult result() const noexcept { return result_; }

 private:
  VkResult result_;
};

// "VK_ERROR_OUT_OF_DATE_KHR" and so on; the number for results this table does not know.
std::string result_name(VkResult result);
// Throws VulkanError "{what}: {result}" unless the result is VK_SUCCESS.
void check(VkResult result, const char* what);

std::string format_name(VkFormat format);
std::string present_mode_name(VkPresentModeKHR mode);
std::string alpha_mode_name(VkCompositeAlphaFlagBitsKHR mode);

class Instance {
 public:
  // A Vulkan 1.3 instance with the given instance extensions (the window shell's surface
  // extensions; none for offscreen work).
  explicit Instance(const std::vector<std::string>& extensions);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  VkInstance handle() const noexcept { return instance_; }

 private:
  VkInstance instance_ = VK_NULL_HANDLE;
};

struct AdapterInfo {
  std::uint32_t vendor_id = 0;
  std::uint32_t device_id = 0;
  std::string name;
  std::string driver;
  std::string driver_info;
  std::uint8_t backend = kBackendVulkan;
};

enum class LoadOp : std::uint8_t { DontCare, Clear, Load };

class Device {
 public:
  // The first adapter with a graphics queue that can present to `surface` (when one is given)
  // and offers Vulkan 1.3. Throws "no suitable GPU adapter" when there is none.
  Device(const Instance& instance, VkSurfaceKHR surface);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  VkInstance instance() const noexcept { return instance_; }
  VkPhysicalDevice physical() const noexcept { return physical_; }
  VkDevice handle() const noexcept { return device_; }
  VkQueue queue() const noexcept { return queue_; }
  std::uint32_t queue_family() const noexcept { return family_; }
  const AdapterInfo& info() const noexcept { return info_; }

  // 16-bit normalised one- and two-channel formats can be sampled, filtered and copied into.
  bool ten_bit() const noexcept { return ten_bit_; }
  // The largest 2D texture side; the presenter keeps within the portable 8192 as well.
  std::uint32_t max_texture_2d() const noexcept { return max_2d_; }
  // Whether the queue family can present to `surface`.
  bool can_present(VkSurfaceKHR surface) const;

  std::uint32_t memory_type(std::uint32_t allowed, VkMemoryPropertyFlags wanted) const;

  // Records `record` into a fresh command buffer, submits it and waits for it to finish.
  void run_once(const std::function<void(VkCommandBuffer)>& record);
  void wait_idle();

  VkCommandPool command_pool() const noexcept { return pool_; }

  // A colour render pass for `format` (cached). DontCare and Clear start from an undefined
  // layout, Load from colour-attachment layout; every pass leaves the image in
  // colour-attachment layout. All passes of one format are compatible, so one framebuffer
  // serves them all.
  VkRenderPass render_pass(VkFormat format, LoadOp load);

 private:
  VkInstance instance_;
  VkPhysicalDevice physical_ = VK_NULL_HANDLE;
  VkDevice device_ = VK_NULL_HANDLE;
  VkQueue queue_ = VK_NULL_HANDLE;
  std::uint32_t family_ = 0;
  VkCommandPool pool_ = VK_NULL_HANDLE;
  AdapterInfo info_;
  bool ten_bit_ = false;
  std::uint32_t max_2d_ = 0;
  VkPhysicalDeviceMemoryProperties memory_{};
  std::map<std::pair<VkFormat, LoadOp>, VkRenderPass> passes_;
};

// A buffer in host-visible, host-coherent memory, mapped for its whole life.
class HostBuffer {
 public:
  HostBuffer(Device& device, VkDeviceSize size, VkBufferUsageFlags usage);
  ~HostBuffer();
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;

  VkBuffer handle() const noexcept { return buffer_; }
  VkDeviceSize size() const noexcept { return size_; }
  std::uint8_t* data() const noexcept { return static_cast<std::uint8_t*>(mapped_); }

 private:
  VkDevice device_;
  VkBuffer buffer_ = VK_NULL_HANDLE;
  VkDeviceMemory memory_ = VK_NULL_HANDLE;
  VkDeviceSize size_ = 0;
  void* mapped_ = nullptr;
};

// A colour image one render pass can draw into: an image, its view, its size and format, and
// the framebuffer built for the format's render passes. The image itself may be owned elsewhere
// (a swapchain image).
class RenderTarget {
 public:
  RenderTarget(Device& device, VkImage image, VkFormat format, VkExtent2D extent);
  ~RenderTarget();
  RenderTarget(const RenderTarget&) = delete;
  RenderTarget& operator=(const RenderTarget&) = delete;

  VkImage image() const noexcept { return image_; }
  VkImageView view() const noexcept { return view_; }
  VkFormat format() const noexcept { return format_; }
  VkExtent2D extent() const noexcept { return extent_; }
  VkFramebuffer framebuffer() const noexcept { return framebuffer_; }

 private:
  VkDevice device_;
  VkImage image_;
  VkImageView view_ = VK_NULL_HANDLE;
  VkFramebuffer framebuffer_ = VK_NULL_HANDLE;
  VkFormat format_;
  VkExtent2D extent_;
};

// A 2D image with its own memory: a sampled texture that uploads go into, or an offscreen
// render target that can be read back.
class Texture {
 public:
  enum class Kind : std::uint8_t { Sampled, Target };

  Texture(Device& device, std::uint32_t width, std::uint32_t height, VkFormat format, Kind kind,
          std::string label);
  ~Texture();
  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;

  std::uint32_t width() const noexcept { return width_; }
  std::uint32_t height() const noexcept { return height_; }
  VkFormat format() const noexcept { return format_; }
  VkImage image() const noexcept { return image_; }
  VkImageView view() const noexcept { return view_; }
  const std::string& label() const noexcept { return label_; }
  // The render target of a Target texture; null for a sampled one.
  RenderTarget* target() const noexcept { return target_.get(); }

  // Replaces the whole image with `rows` tightly packed rows (height() rows of width() texels)
  // and leaves it ready for sampling. Waits for the copy to finish.
  void write(std::span<const std::uint8_t> rows);
  // The two halves of write(), so that several textures share one submission: copy the rows
  // into this texture's staging buffer, then record the copy and the layout change.
  void stage(std::span<const std::uint8_t> rows);
  void record_upload(VkCommandBuffer cmd);

  // The whole image, tightly packed (Target textures, read after rendering has finished).
  std::vector<std::uint8_t> read_back();

  static std::uint32_t texel_bytes(VkFormat format);

 private:
  Device& device_;
  std::uint32_t width_;
  std::uint32_t height_;
  VkFormat format_;
  std::string label_;
  VkImage image_ = VK_NULL_HANDLE;
  VkDeviceMemory memory_ = VK_NULL_HANDLE;
  VkImageView view_ = VK_NULL_HANDLE;
  std::unique_ptr<RenderTarget> target_;
  std::unique_ptr<HostBuffer> staging_;
};

// Records a layout change of a whole colour image with a full barrier (the presenter's few
// passes per frame do not need finer stages).
void transition(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to);

// SPIR-V words compiled into the program.
using Spirv = std::span<const std::uint32_t>;

struct PipelineDesc {
  Spirv vertex;
  Spirv fragment;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkRenderPass render_pass = VK_NULL_HANDLE;
  bool blend_premultiplied = false;  // else no blending, all channels written
  // Vertex buffers, when the vertex stage reads any.
  std::vector<VkVertexInputBindingDescription> vertex_bindings;
  std::vector<VkVertexInputAttributeDescription> vertex_attributes;
  // A blend state of the caller's own, in place of the two above.
  std::optional<VkPipelineColorBlendAttachmentState> blend;
};

// A blend state writing all four channels: colour = src x sc + dst x dc, alpha = src x sa + dst x da.
VkPipelineColorBlendAttachmentState blend_state(VkBlendFactor sc, VkBlendFactor dc, VkBlendFactor sa, VkBlendFactor da);

// A triangle-list pipeline without vertex buffers, depth or multisampling, with dynamic viewport
// and scissor.
VkPipeline create_pipeline(Device& device, const PipelineDesc& desc);

// The surface's offer for this adapter.
struct SurfaceCaps {
  std::vector<VkSurfaceFormatKHR> formats;
  std::vector<VkPresentModeKHR> present_modes;
  VkCompositeAlphaFlagsKHR alpha_modes = 0;
  VkImageUsageFlags usages = 0;
  std::optional<VkExtent2D> current_extent;
  std::uint32_t min_images = 1;
  std::uint32_t max_images = 0;  // 0: no limit
};

SurfaceCaps query_surface(VkPhysicalDevice physical, VkSurfaceKHR surface);

// What the presenter configures a surface with.
struct SurfaceConfig {
  VkFormat format = VK_FORMAT_B8G8R8A8_UNORM;
  VkColorSpaceKHR colour_space = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  VkPresentModeKHR present_mode = VK_PRESENT_MODE_FIFO_KHR;
  VkCompositeAlphaFlagBitsKHR alpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  VkImageUsageFlags usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  // One frame in flight: the presenter waits for the previous frame before recording the next.
  std::uint32_t frame_latency = 1;
};

// The result of acquiring a swapchain image, in the presenter's terms.
enum class Acquire : std::uint8_t { Success, Suboptimal, Timeout, Occluded, Outdated, Lost, Validation };
std::string acquire_name(Acquire acquire);

// A configured surface: the swapchain with one render target per image, and the per-frame
// synchronisation of a single frame in flight.
class Swapchain {
 public:
  Swapchain(Device& device, VkSurfaceKHR surface, const SurfaceConfig& config);
  ~Swapchain();
  Swapchain(const Swapchain&) = delete;
  Swapchain& operator=(const Swapchain&) = delete;

  struct Frame {
    Acquire result = Acquire::Lost;
    std::uint32_t index = 0;
    RenderTarget* target = nullptr;
    VkCommandBuffer cmd = VK_NULL_HANDLE;  // begun, ready to record
  };

  // Waits for the previous frame, acquires the next image (timeout 1 s) and begins its command
  // buffer. The target is in undefined layout until a pass writes it.
  Frame acquire();
  // Ends and submits the frame's commands and presents the image; the result of the present.
  VkResult submit_and_present(const Frame& frame);
  // Ends and submits without presenting (an acquired image that must not be shown); the image is
  // released at the next acquire or with the swapchain.
  void abandon(const Frame& frame);

  VkSwapchainKHR handle() const noexcept { return swapchain_; }
  const SurfaceConfig& config() const noexcept { return config_; }
  VkExtent2D extent() const noexcept { return extent_; }
  VkSurfaceKHR surface() const noexcept { return surface_; }

 private:
  void release();

  Device& device_;
  VkSurfaceKHR surface_;
  SurfaceConfig config_;
  VkSwapchainKHR swapchain_ = VK_NULL_HANDLE;
  VkExtent2D extent_{};
  std::vector<VkImage> images_;
  std::vector<std::unique_ptr<RenderTarget>> targets_;
  VkCommandBuffer cmd_ = VK_NULL_HANDLE;
  VkSemaphore acquired_ = VK_NULL_HANDLE;
  VkSemaphore rendered_ = VK_NULL_HANDLE;
  VkFence fence_ = VK_NULL_HANDLE;
  bool fence_pending_ = false;
};

// Destroys a surface when it goes (the presenter replaces surfaces).
class Surface {
 public:
  Surface(VkInstance instance, VkSurfaceKHR surface) : instance_(instance), surface_(surface) {}
  ~Surface();
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;
  VkSurfaceKHR handle() const noexcept { return surface_; }

 private:
  VkInstance instance_;
  VkSurfaceKHR surface_;
};

}  // namespace qz_gpu
