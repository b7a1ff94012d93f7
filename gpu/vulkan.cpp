/*
 * Wraps Vulkan for drawing to a window or an offscreen image. An Instance leads to a Device, which
 * picks the adapter and queue and holds the command pool, memory types and render pass cache that
 * textures, targets, pipelines and the swapchain draw on. These keep raw handles or a reference to
 * the Device, so they must be destroyed before it, and it before the Instance. One-off work goes
 * through run_once and blocks; window frames go from Swapchain::acquire to either
 * submit_and_present or abandon. Failed calls mostly become exceptions through check, while
 * acquiring and presenting report their results to the caller.
 */
#include "gpu/vulkan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace qz_gpu {

// Gives the enumerator's own spelling for the listed results. Any other value still yields a
// usable text with its number: VK_EVENT_SET, which is 3, becomes "VkResult(3)".
std::string result_name(VkResult result) {
  switch (result) {
// The macro writes the case label and the string from one token, so the two cannot drift apart. It
// is undefined again right after the list.
#define QZ_RESULT(name) \
  case name:            \
    return #name;
    QZ_RESULT(VK_SUCCESS)
    QZ_RESULT(VK_NOT_READY)
    QZ_RESULT(VK_TIMEOUT)
    QZ_RESULT(VK_INCOMPLETE)
    QZ_RESULT(VK_SUBOPTIMAL_KHR)
    QZ_RESULT(VK_ERROR_OUT_OF_HOST_MEMORY)
    QZ_RESULT(VK_ERROR_OUT_OF_DEVICE_MEMORY)
    QZ_RESULT(VK_ERROR_INITIALIZATION_FAILED)
    QZ_RESULT(VK_ERROR_DEVICE_LOST)
    QZ_RESULT(VK_ERROR_MEMORY_MAP_FAILED)
    QZ_RESULT(VK_ERROR_LAYER_NOT_PRESENT)
    QZ_RESULT(VK_ERROR_EXTENSION_NOT_PRESENT)
    QZ_RESULT(VK_ERROR_FEATURE_NOT_PRESENT)
    QZ_RESULT(VK_ERROR_INCOMPATIBLE_DRIVER)
    QZ_RESULT(VK_ERROR_FORMAT_NOT_SUPPORTED)
    QZ_RESULT(VK_ERROR_SURFACE_LOST_KHR)
    QZ_RESULT(VK_ERROR_NATIVE_WINDOW_IN_USE_KHR)
    QZ_RESULT(VK_ERROR_OUT_OF_DATE_KHR)
    QZ_RESULT(VK_ERROR_VALIDATION_FAILED_EXT)
#undef QZ_RESULT
    default:
      return fmt::format("VkResult({})", static_cast<int>(result));
  }
}

// Everything except VK_SUCCESS throws, including the non-error codes VK_INCOMPLETE, VK_TIMEOUT and
// VK_SUBOPTIMAL_KHR. Calls for which such a code is a normal outcome must look at the result
// themselves, as Swapchain::acquire does. The exception carries the raw result next to the text,
// so a handler can test it without parsing.
void check(VkResult result, const char* what) {
  if (result != VK_SUCCESS) throw VulkanError(fmt::format("{}: {}", what, result_name(result)), result);
}

// The UNORM and SRGB variants get different names because they share a memory layout but differ in
// how stored values are converted. An unlisted format falls back to its number, so
// VK_FORMAT_R8_UNORM gives "VkFormat(9)".
std::string format_name(VkFormat format) {
  switch (format) {
    case VK_FORMAT_B8G8R8A8_UNORM: return "Bgra8Unorm";
    case VK_FORMAT_B8G8R8A8_SRGB: return "Bgra8UnormSrgb";
    case VK_FORMAT_R8G8B8A8_UNORM: return "Rgba8Unorm";
    case VK_FORMAT_R8G8B8A8_SRGB: return "Rgba8UnormSrgb";
    case VK_FORMAT_A2B10G10R10_UNORM_PACK32: return "Rgb10a2Unorm";
    default: return fmt::format("VkFormat({})", static_cast<int>(format));
  }
}

std::string present_mode_name(VkPresentModeKHR mode) {
  switch (mode) {
    case VK_PRESENT_MODE_IMMEDIATE_KHR: return "Immediate";
    case VK_PRESENT_MODE_MAILBOX_KHR: return "Mailbox";
    case VK_PRESENT_MODE_FIFO_KHR: return "Fifo";
    case VK_PRESENT_MODE_FIFO_RELAXED_KHR: return "FifoRelaxed";
    default: return fmt::format("VkPresentMode({})", static_cast<int>(mode));
  }
}

// Expects a single bit, not a mask. The supported set that query_surface stores in alpha_modes may
// have several bits; opaque and pre-multiplied together are 3, which matches no case and prints
// "VkCompositeAlpha(3)".
std::string alpha_mode_name(VkCompositeAlphaFlagBitsKHR mode) {
  switch (mode) {
    case VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR: return "Opaque";
    case VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR: return "PreMultiplied";
    case VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR: return "PostMultiplied";
    case VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR: return "Inherit";
    default: return fmt::format("VkCompositeAlpha({})", static_cast<int>(mode));
  }
}

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// Acquire grows.
std::string acquire_name(Acquire acquire) {
  switch (acquire) {
    case Acquire::Success: return "Success";
    case Acquire::Suboptimal: return "Suboptimal";
    case Acquire::Timeout: return "Timeout";
    case Acquire::Occluded: return "Occluded";
    case Acquire::Outdated: return "Outdated";
    case Acquire::Lost: return "Lost";
    case Acquire::Validation: return "Validation";
  }
  // Reached only by a value outside the listed enumerators, for example one cast from an integer.
  return "Unknown";
}

// ---- instance ----------------------------------------------------------------------------

Instance::Instance(const std::vector<std::string>& extensions) {
  // The pointers refer to the caller's strings, so `extensions` must stay unchanged until
  // vkCreateInstance returns. No copy is made here.
  std::vector<const char*> names;
  for (const auto& e : extensions) names.push_back(e.c_str());
  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.pApplicationName = "quenzel";
  // Version 1.3 matches the adapter filter in Device, and makes vkGetPhysicalDeviceProperties2 and
  // the driver properties struct core features that need no extension.
  app.apiVersion = VK_API_VERSION_1_3;
  VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  info.pApplicationInfo = &app;
  info.enabledExtensionCount = static_cast<std::uint32_t>(names.size());
  info.ppEnabledExtensionNames = names.data();
  check(vkCreateInstance(&info, nullptr, &instance_), "vkCreateInstance");
}

// Device and Surface store only the VkInstance handle, so both have to be gone before this runs.
Instance::~Instance() {
  if (instance_) vkDestroyInstance(instance_, nullptr);
}

// ---- device ------------------------------------------------------------------------------

namespace {

// True only if every wanted bit is present for optimal tiling, the tiling Texture uses. Comparing
// with `wanted` rather than testing for non-zero matters: a format that can be sampled but not
// linearly filtered would otherwise pass.
bool format_allows(VkPhysicalDevice physical, VkFormat format, VkFormatFeatureFlags wanted) {
  VkFormatProperties props{};
  vkGetPhysicalDeviceFormatProperties(physical, format, &props);
  return (props.optimalTilingFeatures & wanted) == wanted;
}

// Stops at the terminator or at `cap`, whichever comes first, so a fixed-size array filled to its
// last byte is not read past its end.
std::string cstr(const char* text, std::size_t cap) { return std::string(text, strnlen(text, cap)); }

}  // namespace

// Takes the first adapter, in the driver's order, that has Vulkan 1.3 and a graphics queue family;
// there is no scoring by adapter type. With a surface, the same family must also be able to
// present to it, since one queue does both jobs. With a null surface any graphics family will do,
// and the device is made without the swapchain extension.
Device::Device(const Instance& instance, VkSurfaceKHR surface) : instance_(instance.handle()) {
  std::uint32_t count = 0;
  // The first call only asks for the count and the second fills the array. With no adapters the
  // loop below does nothing and the constructor ends in the "no suitable GPU adapter" error.
  check(vkEnumeratePhysicalDevices(instance_, &count, nullptr), "vkEnumeratePhysicalDevices");
  std::vector<VkPhysicalDevice> all(count);
  check(vkEnumeratePhysicalDevices(instance_, &count, all.data()), "vkEnumeratePhysicalDevices");
  for (VkPhysicalDevice candidate : all) {
    VkPhysicalDeviceProperties props{};
    vkGetPhysicalDeviceProperties(candidate, &props);
    if (props.apiVersion < VK_API_VERSION_1_3) continue;
    std::uint32_t families = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(candidate, &families, nullptr);
    std::vector<VkQueueFamilyProperties> fam(families);
    vkGetPhysicalDeviceQueueFamilyProperties(candidate, &families, fam.data());
    for (std::uint32_t i = 0; i < families; ++i) {
      if (!(fam[i].queueFlags & VK_QUEUE_GRAPHICS_BIT)) continue;
      if (surface) {
        VkBool32 ok = VK_FALSE;
        // A failed query counts as "cannot present", so one misbehaving adapter does not stop the
        // search through the others.
        if (vkGetPhysicalDeviceSurfaceSupportKHR(candidate, i, surface, &ok) != VK_SUCCESS || !ok) continue;
      }
      physical_ = candidate;
      family_ = i;
      // Leaves only the family loop; the test of physical_ after it ends the adapter loop. Without
      // that second break a later adapter would replace the first match.
      break;
    }
    if (physical_) break;
  }
  if (!physical_) throw qz_base::Error("no suitable GPU adapter");

  VkPhysicalDeviceDriverProperties driver{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES};
  VkPhysicalDeviceProperties2 props2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
  // The driver struct is chained through pNext, so a single query fills both the general
  // properties and the driver's name and version text.
  props2.pNext = &driver;
  vkGetPhysicalDeviceProperties2(physical_, &props2);
  info_.vendor_id = props2.properties.vendorID;
  info_.device_id = props2.properties.deviceID;
  info_.name = cstr(props2.properties.deviceName, VK_MAX_PHYSICAL_DEVICE_NAME_SIZE);
  info_.driver = cstr(driver.driverName, VK_MAX_DRIVER_NAME_SIZE);
  info_.driver_info = cstr(driver.driverInfo, VK_MAX_DRIVER_INFO_SIZE);
  max_2d_ = props2.properties.limits.maxImageDimension2D;
  // Kept for the life of the Device because memory_type searches it on each allocation.
  vkGetPhysicalDeviceMemoryProperties(physical_, &memory_);

  const VkFormatFeatureFlags plane = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT |
                                     VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT |
                                     VK_FORMAT_FEATURE_TRANSFER_SRC_BIT | VK_FORMAT_FEATURE_TRANSFER_DST_BIT;
  // Both the one-channel and the two-channel 16-bit format must allow sampling, linear filtering
  // and copies in both directions. If either lacks one of these, the flag is false for both.
  ten_bit_ = format_allows(physical_, VK_FORMAT_R16_UNORM, plane) &&
             format_allows(physical_, VK_FORMAT_R16G16_UNORM, plane);

  // The create info stores a pointer to this local, so it has to live until vkCreateDevice has
  // returned.
  float priority = 1.0f;
  VkDeviceQueueCreateInfo queue{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  queue.queueFamilyIndex = family_;
  queue.queueCount = 1;
  queue.pQueuePriorities = &priority;
  std::vector<const char*> extensions;
  if (surface) extensions.push_back(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
  VkDeviceCreateInfo info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  info.queueCreateInfoCount = 1;
  info.pQueueCreateInfos = &queue;
  info.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
  info.ppEnabledExtensionNames = extensions.data();
  try {
    check(vkCreateDevice(physical_, &info, nullptr, &device_), "vkCreateDevice");
  } catch (const qz_base::Error& e) {
    // Adds which step failed to the error text. Only device creation gets this label; an error
    // from the command pool below goes out as check made it.
    throw e.context("request device");
  }
  // The queue belongs to the device, so the destructor has nothing to release for it.
  vkGetDeviceQueue(device_, family_, 0, &queue_);
  VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  // Needed by Swapchain::acquire, which resets its one command buffer for each frame. Without this
  // flag buffers could only be reset by resetting the whole pool, which would also hit those of
  // other users.
  pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pool.queueFamilyIndex = family_;
  check(vkCreateCommandPool(device_, &pool, nullptr, &pool_), "vkCreateCommandPool");
}

// Waits for the GPU first, because render passes and the pool may not be destroyed while submitted
// work uses them. The device itself goes last, as every other destroy call here needs it.
Device::~Device() {
  if (!device_) return;
  vkDeviceWaitIdle(device_);
  for (auto& [key, pass] : passes_) vkDestroyRenderPass(device_, pass, nullptr);
  vkDestroyCommandPool(device_, pool_, nullptr);
  vkDestroyDevice(device_, nullptr);
}

// Asks about the queue family chosen at construction, not about the adapter as a whole. A failed
// query reads as false.
bool Device::can_present(VkSurfaceKHR surface) const {
  VkBool32 ok = VK_FALSE;
  return vkGetPhysicalDeviceSurfaceSupportKHR(physical_, family_, surface, &ok) == VK_SUCCESS && ok;
}

// Returns the first type that the resource accepts and that has all the wanted properties. Bit i
// of `allowed` stands for type i: with allowed = 6 (binary 110), type 0 is skipped and types 1 and
// 2 are tried in that order. Extra properties on a type do no harm. Throws when nothing fits, so
// callers must undo what they have already created.
std::uint32_t Device::memory_type(std::uint32_t allowed, VkMemoryPropertyFlags wanted) const {
  for (std::uint32_t i = 0; i < memory_.memoryTypeCount; ++i) {
    if ((allowed & (1u << i)) && (memory_.memoryTypes[i].propertyFlags & wanted) == wanted) return i;
  }
  throw qz_base::Error("no GPU memory of the kind needed");
}

// Records through the callback, submits, and blocks until the GPU has finished. Because of that
// wait, anything the callback refers to, such as a local staging buffer, may be freed as soon as
// this returns. The pool and the queue are used without a lock, so calls must not overlap with
// other uses of them on another thread.
void Device::run_once(const std::function<void(VkCommandBuffer)>& record) {
  VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  alloc.commandPool = pool_;
  alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  alloc.commandBufferCount = 1;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  check(vkAllocateCommandBuffers(device_, &alloc, &cmd), "vkAllocateCommandBuffers");
  VkFence fence = VK_NULL_HANDLE;
  // Captures `fence` by reference, so it sees the value at the time it runs: still null if
  // recording failed before the fence was made. It serves the error path and the normal path
  // alike.
  auto cleanup = [&] {
    if (fence) vkDestroyFence(device_, fence, nullptr);
    vkFreeCommandBuffers(device_, pool_, 1, &cmd);
  };
  try {
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    check(vkBeginCommandBuffer(cmd, &begin), "vkBeginCommandBuffer");
    record(cmd);
    check(vkEndCommandBuffer(cmd), "vkEndCommandBuffer");
    VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    check(vkCreateFence(device_, &fi, nullptr, &fence), "vkCreateFence");
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    check(vkQueueSubmit(queue_, 1, &submit, fence), "vkQueueSubmit");
    // The maximum 64-bit timeout means waiting without a practical limit. The command buffer may
    // not be freed while pending, which is why cleanup has to come after this.
    check(vkWaitForFences(device_, 1, &fence, VK_TRUE, std::numeric_limits<std::uint64_t>::max()),
          "vkWaitForFences");
  } catch (...) {
    cleanup();
    throw;
  }
  cleanup();
}

void Device::wait_idle() { check(vkDeviceWaitIdle(device_), "vkDeviceWaitIdle"); }

// Builds a one-attachment pass on first request and returns the cached one afterwards, keyed by
// format and load operation. The Device owns the passes and destroys them, so callers must not.
// Whatever the load operation, the image ends in the colour attachment layout, which
// Texture::read_back and Swapchain::submit_and_present rely on.
VkRenderPass Device::render_pass(VkFormat format, LoadOp load) {
  auto key = std::make_pair(format, load);
  if (auto it = passes_.find(key); it != passes_.end()) return it->second;
  VkAttachmentDescription colour{};
  colour.format = format;
  colour.samples = VK_SAMPLE_COUNT_1_BIT;
  colour.loadOp = load == LoadOp::Clear  ? VK_ATTACHMENT_LOAD_OP_CLEAR
                  : load == LoadOp::Load ? VK_ATTACHMENT_LOAD_OP_LOAD
                                         : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  colour.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  colour.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  // Starting from UNDEFINED lets the driver drop the old pixels, which is fine for clearing or not
  // caring. Loading needs them, so there the image must already be in the colour attachment
  // layout, as an earlier pass leaves it.
  colour.initialLayout =
      load == LoadOp::Load ? VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL : VK_IMAGE_LAYOUT_UNDEFINED;
  colour.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  VkAttachmentReference ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkSubpassDescription subpass{};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = 1;
  subpass.pColorAttachments = &ref;
  // Earlier passes and the acquire wait come before this pass's colour writes.
  VkSubpassDependency dep{};
  dep.srcSubpass = VK_SUBPASS_EXTERNAL;
  dep.dstSubpass = 0;
  // The transfer stage is included so that a copy into the image recorded before the pass is
  // finished and visible when drawing starts.
  dep.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT;
  dep.dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  dep.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
  dep.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  VkRenderPassCreateInfo info{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
  info.attachmentCount = 1;
  info.pAttachments = &colour;
  info.subpassCount = 1;
  info.pSubpasses = &subpass;
  info.dependencyCount = 1;
  info.pDependencies = &dep;
  VkRenderPass pass = VK_NULL_HANDLE;
  check(vkCreateRenderPass(device_, &info, nullptr, &pass), "vkCreateRenderPass");
  passes_.emplace(key, pass);
  return pass;
}

// ---- buffers, targets, textures -----------------------------------------------------------

HostBuffer::HostBuffer(Device& device, VkDeviceSize size, VkBufferUsageFlags usage)
    : device_(device.handle()), size_(size) {
  // Makes a buffer that stays mapped for its whole life. Coherent memory means that CPU writes
  // need no explicit flush, so Texture::stage can simply copy into it.
  VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  info.size = size;
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  check(vkCreateBuffer(device_, &info, nullptr, &buffer_), "vkCreateBuffer");
  VkMemoryRequirements req{};
  vkGetBufferMemoryRequirements(device_, buffer_, &req);
  VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  alloc.allocationSize = req.size;
  try {
    alloc.memoryTypeIndex = device.memory_type(
        req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    check(vkAllocateMemory(device_, &alloc, nullptr, &memory_), "vkAllocateMemory");
    check(vkBindBufferMemory(device_, buffer_, memory_, 0), "vkBindBufferMemory");
    check(vkMapMemory(device_, memory_, 0, size, 0, &mapped_), "vkMapMemory");
  } catch (...) {
    // The destructor does not run when a constructor throws, so this undoes the steps by hand.
    // memory_ may still be null here, because the search for a memory type or the allocation
    // itself may be what failed.
    if (memory_) vkFreeMemory(device_, memory_, nullptr);
    vkDestroyBuffer(device_, buffer_, nullptr);
    throw;
  }
}

HostBuffer::~HostBuffer() {
  // Freeing the memory also ends the mapping, so no separate unmap is needed. Pointers obtained
  // from data() are dead from here on.
  if (memory_) vkFreeMemory(device_, memory_, nullptr);
  vkDestroyBuffer(device_, buffer_, nullptr);
}

namespace {

VkImageView make_view(VkDevice device, VkImage image, VkFormat format) {
  VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  info.image = image;
  info.viewType = VK_IMAGE_VIEW_TYPE_2D;
  info.format = format;
  // One mip level and one array layer, which is all that the images made in Texture and Swapchain
  // have.
  info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  VkImageView view = VK_NULL_HANDLE;
  check(vkCreateImageView(device, &info, nullptr, &view), "vkCreateImageView");
  return view;
}

}  // namespace

// Adds a view and a framebuffer to an image that it does not own; the image belongs to a Texture
// or to the swapchain and must outlive this object.
RenderTarget::RenderTarget(Device& device, VkImage image, VkFormat format, VkExtent2D extent)
    : device_(device.handle()), image_(image), format_(format), extent_(extent) {
  view_ = make_view(device_, image, format);
  VkFramebufferCreateInfo info{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
  // The Clear pass serves here only as a template. Vulkan treats passes that differ just in load
  // operations and layouts as compatible, so the same framebuffer also works with the Load variant
  // of this format.
  info.renderPass = device.render_pass(format, LoadOp::Clear);
  info.attachmentCount = 1;
  info.pAttachments = &view_;
  info.width = extent.width;
  info.height = extent.height;
  info.layers = 1;
  // Tested by hand instead of through check, so that the view can be destroyed before the
  // exception leaves. The check below then always throws, since r is known to be a failure.
  if (VkResult r = vkCreateFramebuffer(device_, &info, nullptr, &framebuffer_); r != VK_SUCCESS) {
    vkDestroyImageView(device_, view_, nullptr);
    check(r, "vkCreateFramebuffer");
  }
}

RenderTarget::~RenderTarget() {
  vkDestroyFramebuffer(device_, framebuffer_, nullptr);
  vkDestroyImageView(device_, view_, nullptr);
}

// Used to size staging and read-back buffers, so a new format must be added here before a Texture
// of it can be written or read. R16G16 has two channels of 2 bytes, hence 4.
std::uint32_t Texture::texel_bytes(VkFormat format) {
  switch (format) {
    case VK_FORMAT_R8_UNORM: return 1;
    case VK_FORMAT_R8G8_UNORM:
    case VK_FORMAT_R16_UNORM: return 2;
    case VK_FORMAT_R16G16_UNORM:
    case VK_FORMAT_B8G8R8A8_UNORM:
    case VK_FORMAT_B8G8R8A8_SRGB:
    case VK_FORMAT_R8G8B8A8_UNORM:
    case VK_FORMAT_R8G8B8A8_SRGB: return 4;
    default: throw qz_base::Error(fmt::format("texture format {} is not used here", static_cast<int>(format)));
  }
}

Texture::Texture(Device& device, std::uint32_t width, std::uint32_t height, VkFormat format, Kind kind,
                 std::string label)
    : device_(device), width_(width), height_(height), format_(format), label_(std::move(label)) {
  VkDevice dev = device.handle();
  VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  info.imageType = VK_IMAGE_TYPE_2D;
  info.format = format;
  info.extent = {width, height, 1};
  info.mipLevels = 1;
  info.arrayLayers = 1;
  info.samples = VK_SAMPLE_COUNT_1_BIT;
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  // Both kinds can be copied from and to. Beyond that a Target can only be drawn into, and any
  // other kind can only be sampled.
  info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
               (kind == Kind::Target ? VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT : VK_IMAGE_USAGE_SAMPLED_BIT);
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  // Uses label_, because the parameter `label` has already been moved from. The call sits outside
  // the try block as there is nothing to undo if it fails.
  check(vkCreateImage(dev, &info, nullptr, &image_), ("create texture " + label_).c_str());
  try {
    VkMemoryRequirements req{};
    vkGetImageMemoryRequirements(dev, image_, &req);
    VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    alloc.allocationSize = req.size;
    alloc.memoryTypeIndex = device.memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    check(vkAllocateMemory(dev, &alloc, nullptr, &memory_), "vkAllocateMemory");
    check(vkBindImageMemory(dev, image_, memory_, 0), "vkBindImageMemory");
    view_ = make_view(dev, image_, format);
    // The target is the last step, so the handler below never has a finished one to take down; it
    // frees only the view, the memory and the image.
    if (kind == Kind::Target) target_ = std::make_unique<RenderTarget>(device, image_, format, VkExtent2D{width, height});
  } catch (...) {
    if (view_) vkDestroyImageView(dev, view_, nullptr);
    if (memory_) vkFreeMemory(dev, memory_, nullptr);
    vkDestroyImage(dev, image_, nullptr);
    throw;
  }
}

Texture::~Texture() {
  VkDevice dev = device_.handle();
  // The target's framebuffer and view refer to image_, so they go before it, and the image goes
  // before the memory bound to it. The GPU must be done with the texture by now; nothing here
  // waits.
  target_.reset();
  staging_.reset();
  vkDestroyImageView(dev, view_, nullptr);
  vkDestroyImage(dev, image_, nullptr);
  vkFreeMemory(dev, memory_, nullptr);
}

// A deliberately broad barrier: all earlier commands finish before any later one starts. That
// costs some parallelism but is right for any pair of layouts used here, so callers need not name
// stages. `from` must be the image's real current layout, or UNDEFINED if its contents may be
// lost. Ownership stays with the same queue family.
void transition(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to) {
  VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  barrier.oldLayout = from;
  barrier.newLayout = to;
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = image;
  barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0,
                       nullptr, 1, &barrier);
}

void Texture::stage(std::span<const std::uint8_t> rows) {
  // The cast makes the product 64-bit. In 32 bits, 32768 x 32768 texels of 4 bytes would come to
  // 4294967296 and wrap to 0.
  const VkDeviceSize bytes = VkDeviceSize(width_) * height_ * texel_bytes(format_);
  // Rows must be tightly packed, first to last, with no padding. A wrong size is refused here,
  // since the copy to the image would otherwise read stale or missing bytes.
  if (rows.size() != bytes)
    throw qz_base::Error(fmt::format("texture {} write of {} bytes, expected {}", label_, rows.size(), bytes));
  // The buffer is kept between writes, so repeated uploads do not allocate. It is also overwritten
  // in place: an upload recorded earlier must have finished on the GPU before new rows are staged.
  if (!staging_ || staging_->size() < bytes)
    staging_ = std::make_unique<HostBuffer>(device_, bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
  std::memcpy(staging_->data(), rows.data(), rows.size());
}

// Copies what stage last stored, so stage must have been called first. Recording is separate from
// submitting so that an upload can go into a caller's command buffer; the texture must then live
// until that buffer has run.
void Texture::record_upload(VkCommandBuffer cmd) {
  // The old contents may be dropped, because the copy covers the whole image. It also makes the
  // first upload and later ones take the same path, whatever layout the image was in.
  transition(cmd, image_, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  // The zeroed row length and image height mean tightly packed rows, matching the size that stage
  // demands.
  VkBufferImageCopy copy{};
  copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  copy.imageExtent = {width_, height_, 1};
  vkCmdCopyBufferToImage(cmd, staging_->handle(), image_, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
  transition(cmd, image_, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
}

void Texture::write(std::span<const std::uint8_t> rows) {
  stage(rows);
  // run_once waits for the copy, so the staging buffer is free again when write returns and the
  // next write may follow at once.
  device_.run_once([&](VkCommandBuffer cmd) { record_upload(cmd); });
}

// Meant for an image that a render pass has drawn, because it takes the colour attachment layout
// as the starting point. It returns the image to that layout, so a later pass can load it again.
// The result has no row padding: 4 x 2 texels of a 4-byte format give 32 bytes. Blocks until the
// GPU is done.
std::vector<std::uint8_t> Texture::read_back() {
  const VkDeviceSize bytes = VkDeviceSize(width_) * height_ * texel_bytes(format_);
  HostBuffer out(device_, bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
  device_.run_once([&](VkCommandBuffer cmd) {
    transition(cmd, image_, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {width_, height_, 1};
    vkCmdCopyImageToBuffer(cmd, image_, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, out.handle(), 1, &copy);
    transition(cmd, image_, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  });
  return std::vector<std::uint8_t>(out.data(), out.data() + bytes);
}

// ---- pipelines ------------------------------------------------------------------------------

namespace {

VkShaderModule make_module(VkDevice device, Spirv code) {
  VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  // Vulkan wants the size in bytes although the code pointer is to 32-bit words, hence
  // size_bytes() and not the element count.
  info.codeSize = code.size_bytes();
  info.pCode = code.data();
  VkShaderModule module = VK_NULL_HANDLE;
  check(vkCreateShaderModule(device, &info, nullptr, &module), "vkCreateShaderModule");
  return module;
}

}  // namespace

// Builds a state for PipelineDesc's `blend` field from the colour and alpha factors, in the order
// source colour, destination colour, source alpha, destination alpha. Both equations add, and all
// four channels are written.
VkPipelineColorBlendAttachmentState blend_state(VkBlendFactor sc, VkBlendFactor dc, VkBlendFactor sa,
                                                VkBlendFactor da) {
  VkPipelineColorBlendAttachmentState blend{};
  blend.blendEnable = VK_TRUE;
  blend.srcColorBlendFactor = sc;
  blend.dstColorBlendFactor = dc;
  blend.colorBlendOp = VK_BLEND_OP_ADD;
  blend.srcAlphaBlendFactor = sa;
  blend.dstAlphaBlendFactor = da;
  blend.alphaBlendOp = VK_BLEND_OP_ADD;
  blend.colorWriteMask =
      VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
  return blend;
}

// Builds a pipeline for triangle lists without culling, depth or multisampling. The caller owns
// the result and must destroy it; the layout and the render pass come from the description and are
// not taken over.
VkPipeline create_pipeline(Device& device, const PipelineDesc& desc) {
  VkDevice dev = device.handle();
  VkShaderModule vs = make_module(dev, desc.vertex);
  VkShaderModule fs = VK_NULL_HANDLE;
  try {
    fs = make_module(dev, desc.fragment);
  } catch (...) {
    vkDestroyShaderModule(dev, vs, nullptr);
    throw;
  }
  std::array<VkPipelineShaderStageCreateInfo, 2> stages{};
  stages[0] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = vs;
  stages[0].pName = "main";
  stages[1] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = fs;
  stages[1].pName = "main";
  VkPipelineVertexInputStateCreateInfo vertex{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  vertex.vertexBindingDescriptionCount = static_cast<std::uint32_t>(desc.vertex_bindings.size());
  vertex.pVertexBindingDescriptions = desc.vertex_bindings.data();
  vertex.vertexAttributeDescriptionCount = static_cast<std::uint32_t>(desc.vertex_attributes.size());
  vertex.pVertexAttributeDescriptions = desc.vertex_attributes.data();
  VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  // Only the counts are given, because viewport and scissor are dynamic states. Each command
  // buffer must set both before it draws with this pipeline, and in return a window resize needs
  // no new pipeline.
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  raster.polygonMode = VK_POLYGON_MODE_FILL;
  raster.cullMode = VK_CULL_MODE_NONE;
  raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
  raster.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  VkPipelineColorBlendAttachmentState blend{};
  // Set even when blending is off: a zero mask would discard every write to the target.
  blend.colorWriteMask =
      VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
  if (desc.blend_premultiplied) {
    blend.blendEnable = VK_TRUE;
    // Source colour is already multiplied by its alpha, so it is added unscaled. A source of 0.25
    // with alpha 0.5 over 0.6 gives 0.25 + 0.6 x 0.5 = 0.55.
    blend.srcColorBlendFactor = VK_BLEND_FACTOR_ONE;
    blend.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.colorBlendOp = VK_BLEND_OP_ADD;
    blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.alphaBlendOp = VK_BLEND_OP_ADD;
  }
  // An explicit state replaces the whole struct, write mask included, and so wins over
  // blend_premultiplied when both are given.
  if (desc.blend) blend = *desc.blend;
  VkPipelineColorBlendStateCreateInfo blending{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  blending.attachmentCount = 1;
  blending.pAttachments = &blend;
  std::array<VkDynamicState, 2> dynamic_states{VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  dynamic.dynamicStateCount = dynamic_states.size();
  dynamic.pDynamicStates = dynamic_states.data();
  VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  info.stageCount = stages.size();
  info.pStages = stages.data();
  info.pVertexInputState = &vertex;
  info.pInputAssemblyState = &assembly;
  info.pViewportState = &viewport;
  info.pRasterizationState = &raster;
  info.pMultisampleState = &multisample;
  info.pColorBlendState = &blending;
  info.pDynamicState = &dynamic;
  info.layout = desc.layout;
  info.renderPass = desc.render_pass;
  info.subpass = 0;
  VkPipeline pipeline = VK_NULL_HANDLE;
  // The result is held back until both modules are destroyed. They are needed only during
  // creation, so this order frees them on success and on failure alike.
  VkResult r = vkCreateGraphicsPipelines(dev, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline);
  vkDestroyShaderModule(dev, vs, nullptr);
  vkDestroyShaderModule(dev, fs, nullptr);
  check(r, "vkCreateGraphicsPipelines");
  return pipeline;
}

// ---- surfaces and swapchains ---------------------------------------------------------------

SurfaceCaps query_surface(VkPhysicalDevice physical, VkSurfaceKHR surface) {
  SurfaceCaps caps;
  VkSurfaceCapabilitiesKHR c{};
  check(vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physical, surface, &c), "vkGetPhysicalDeviceSurfaceCapabilitiesKHR");
  caps.alpha_modes = c.supportedCompositeAlpha;
  caps.usages = c.supportedUsageFlags;
  caps.min_images = c.minImageCount;
  caps.max_images = c.maxImageCount;
  // The all-ones width is Vulkan's way of saying that the window has no size of its own and takes
  // that of the swapchain. In that case current_extent is left as it was initialised.
  if (c.currentExtent.width != 0xFFFFFFFFu) caps.current_extent = c.currentExtent;
  std::uint32_t n = 0;
  check(vkGetPhysicalDeviceSurfaceFormatsKHR(physical, surface, &n, nullptr), "vkGetPhysicalDeviceSurfaceFormatsKHR");
  caps.formats.resize(n);
  check(vkGetPhysicalDeviceSurfaceFormatsKHR(physical, surface, &n, caps.formats.data()),
        "vkGetPhysicalDeviceSurfaceFormatsKHR");
  // The second call writes back how many entries it filled, which may be fewer than were asked
  // for; the resize cuts off the unused tail. If the list grew in between, the call returns
  // VK_INCOMPLETE and check throws.
  caps.formats.resize(n);
  n = 0;
  check(vkGetPhysicalDeviceSurfacePresentModesKHR(physical, surface, &n, nullptr),
        "vkGetPhysicalDeviceSurfacePresentModesKHR");
  caps.present_modes.resize(n);
  check(vkGetPhysicalDeviceSurfacePresentModesKHR(physical, surface, &n, caps.present_modes.data()),
        "vkGetPhysicalDeviceSurfacePresentModesKHR");
  caps.present_modes.resize(n);
  return caps;
}

Surface::~Surface() {
  if (surface_) vkDestroySurfaceKHR(instance_, surface_, nullptr);
}

Swapchain::Swapchain(Device& device, VkSurfaceKHR surface, const SurfaceConfig& config)
    : device_(device), surface_(surface), config_(config) {
  VkDevice dev = device.handle();
  SurfaceCaps caps = query_surface(device.physical(), surface);
  // A minimised window can report a size of 0, which Vulkan does not accept for a swapchain, so
  // each side is at least 1.
  extent_ = {std::max(config.width, 1u), std::max(config.height, 1u)};
  // Frame latency n on a swapchain: n + 1 images (the fewest the surface allows, at least two so
  // that one can be shown while the next is drawn).
  std::uint32_t images = std::max(caps.min_images, std::max(config.frame_latency + 1, 2u));
  // A maximum of 0 means no limit. With latency 2, a minimum of 2 and no limit this gives 3
  // images; with a maximum of 2 it gives 2.
  if (caps.max_images != 0) images = std::min(images, caps.max_images);
  VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
  info.surface = surface;
  info.minImageCount = images;
  info.imageFormat = config.format;
  info.imageColorSpace = config.colour_space;
  info.imageExtent = extent_;
  info.imageArrayLayers = 1;
  info.imageUsage = config.usage;
  info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.preTransform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
  info.compositeAlpha = config.alpha;
  info.presentMode = config.present_mode;
  info.clipped = VK_TRUE;
  check(vkCreateSwapchainKHR(dev, &info, nullptr, &swapchain_), "vkCreateSwapchainKHR");
  try {
    // The count asked for was only a minimum, so the real number of images is read back. targets_
    // is filled in the same order, which lets acquire use the image index directly.
    std::uint32_t n = 0;
    check(vkGetSwapchainImagesKHR(dev, swapchain_, &n, nullptr), "vkGetSwapchainImagesKHR");
    images_.resize(n);
    check(vkGetSwapchainImagesKHR(dev, swapchain_, &n, images_.data()), "vkGetSwapchainImagesKHR");
    for (VkImage image : images_) targets_.push_back(std::make_unique<RenderTarget>(device, image, config.format, extent_));
    VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    alloc.commandPool = device.command_pool();
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    check(vkAllocateCommandBuffers(dev, &alloc, &cmd_), "vkAllocateCommandBuffers");
    VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    check(vkCreateSemaphore(dev, &si, nullptr, &acquired_), "vkCreateSemaphore");
    check(vkCreateSemaphore(dev, &si, nullptr, &rendered_), "vkCreateSemaphore");
    VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    check(vkCreateFence(dev, &fi, nullptr, &fence_), "vkCreateFence");
  } catch (...) {
    // The destructor will not run for a half-built object, so release is called here; it tests
    // each handle because any of the later ones may not exist yet.
    release();
    throw;
  }
}

Swapchain::~Swapchain() { release(); }

void Swapchain::release() {
  VkDevice dev = device_.handle();
  // Waits only if a submission will signal the fence. Waiting on a fence that was never submitted
  // would block forever.
  if (fence_ && fence_pending_) vkWaitForFences(dev, 1, &fence_, VK_TRUE, std::numeric_limits<std::uint64_t>::max());
  fence_pending_ = false;
  // The presentation engine may still read an image: let the queue drain before the swapchain goes.
  vkQueueWaitIdle(device_.queue());
  // The views and framebuffers refer to swapchain images, which vanish with the swapchain, so they
  // have to go first.
  targets_.clear();
  if (fence_) vkDestroyFence(dev, fence_, nullptr);
  if (rendered_) vkDestroySemaphore(dev, rendered_, nullptr);
  if (acquired_) vkDestroySemaphore(dev, acquired_, nullptr);
  if (cmd_) vkFreeCommandBuffers(dev, device_.command_pool(), 1, &cmd_);
  if (swapchain_) vkDestroySwapchainKHR(dev, swapchain_, nullptr);
  fence_ = VK_NULL_HANDLE;
  rendered_ = acquired_ = VK_NULL_HANDLE;
  cmd_ = VK_NULL_HANDLE;
  swapchain_ = VK_NULL_HANDLE;
}

// Starts a frame: waits for the previous one, asks for an image and opens the command buffer. Only
// Success and Suboptimal fill in the target and the command buffer; a frame with any other result
// must go neither to submit_and_present nor to abandon. Each good frame must go to exactly one of
// them before the next acquire.
Swapchain::Frame Swapchain::acquire() {
  VkDevice dev = device_.handle();
  Frame frame;
  // There is one command buffer and one fence, so the previous frame has to finish before either
  // is reused. Clearing the flag here means that an acquire that then times out does not make the
  // next call wait on a fence nobody will signal.
  if (fence_pending_) {
    check(vkWaitForFences(dev, 1, &fence_, VK_TRUE, std::numeric_limits<std::uint64_t>::max()), "vkWaitForFences");
    check(vkResetFences(dev, 1, &fence_), "vkResetFences");
    fence_pending_ = false;
  }
  std::uint32_t index = 0;
  // Waits up to 1 second (the value is in nanoseconds), so a window that yields no images cannot
  // hang the caller. On success acquired_ is signalled once the image is really free, which may be
  // after this call returns.
  VkResult r = vkAcquireNextImageKHR(dev, swapchain_, 1'000'000'000ull, acquired_, VK_NULL_HANDLE, &index);
  switch (r) {
    case VK_SUCCESS: frame.result = Acquire::Success; break;
    // Suboptimal still delivers a usable image, so the frame goes on; the caller can see from the
    // result that a new swapchain would fit better.
    case VK_SUBOPTIMAL_KHR: frame.result = Acquire::Suboptimal; break;
    case VK_TIMEOUT:
    case VK_NOT_READY: frame.result = Acquire::Timeout; return frame;
    case VK_ERROR_OUT_OF_DATE_KHR: frame.result = Acquire::Outdated; return frame;
    case VK_ERROR_SURFACE_LOST_KHR: frame.result = Acquire::Lost; return frame;
    // Every other failure, a lost device included, is reported under this one value.
    default: frame.result = Acquire::Validation; return frame;
  }
  frame.index = index;
  frame.target = targets_.at(index).get();
  frame.cmd = cmd_;
  check(vkResetCommandBuffer(cmd_, 0), "vkResetCommandBuffer");
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  check(vkBeginCommandBuffer(cmd_, &begin), "vkBeginCommandBuffer");
  return frame;
}

// Closes the frame's command buffer, submits it and queues the image for showing. The result of
// the present call is returned, not thrown, because out-of-date and suboptimal are ordinary after
// a resize and the caller decides when to rebuild. Failures before that point do throw.
VkResult Swapchain::submit_and_present(const Frame& frame) {
  // Expects the image in the colour attachment layout, so at least one render pass must have run
  // on the target in this frame.
  transition(frame.cmd, frame.target->image(), VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
             VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
  check(vkEndCommandBuffer(frame.cmd), "vkEndCommandBuffer");
  // The whole batch waits for the acquire semaphore, so no command, copies included, can touch the
  // image before it is released for drawing.
  VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
  VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  submit.waitSemaphoreCount = 1;
  submit.pWaitSemaphores = &acquired_;
  submit.pWaitDstStageMask = &wait_stage;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &frame.cmd;
  submit.signalSemaphoreCount = 1;
  submit.pSignalSemaphores = &rendered_;
  check(vkQueueSubmit(device_.queue(), 1, &submit, fence_), "vkQueueSubmit");
  // Set only after the submission has succeeded, so that acquire and release never wait for a
  // signal that will not come.
  fence_pending_ = true;
  VkPresentInfoKHR present{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
  present.waitSemaphoreCount = 1;
  // Presenting waits on rendered_, which the submission above signals, so the image is not shown
  // before its drawing is complete.
  present.pWaitSemaphores = &rendered_;
  present.swapchainCount = 1;
  present.pSwapchains = &swapchain_;
  present.pImageIndices = &frame.index;
  return vkQueuePresentKHR(device_.queue(), &present);
}

// Ends a frame without showing it. The recorded commands are closed but never submitted, so none
// of this frame's drawing takes effect.
void Swapchain::abandon(const Frame& frame) {
  // The acquired image cannot be handed back without presenting it; submitting an empty batch
  // consumes the acquire semaphore so the swapchain stays usable until it is replaced.
  check(vkEndCommandBuffer(frame.cmd), "vkEndCommandBuffer");
  VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
  VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  submit.waitSemaphoreCount = 1;
  submit.pWaitSemaphores = &acquired_;
  submit.pWaitDstStageMask = &wait_stage;
  // The fence goes along with the empty batch, so the next acquire or release waits for it just as
  // after a normal frame.
  check(vkQueueSubmit(device_.queue(), 1, &submit, fence_), "vkQueueSubmit");
  fence_pending_ = true;
}

}  // namespace qz_gpu
