/*
 * Builds a preference-ordered list of DRM render nodes by joining two independent sources on
 * device number. One pass asks Vulkan for the type and render node numbers of the GPUs, the other
 * lists character devices in a directory and splits their st_rdev into the same major and minor.
 * The directory decides which nodes appear and the Vulkan table only supplies their tier, so an
 * empty table still yields a usable list. Sorting comes last, once the tiers are filled in.
 */
#include "codec/vaapi_devices.hpp"

#include <sys/stat.h>

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <system_error>

#include "codec/dynlib.hpp"

namespace qz_codec_vaapi::devices {

namespace {

// The C library's split of a device number (12 + 20 bits of major, 8 + 24 bits of minor).
std::uint64_t dev_major(std::uint64_t d) { return ((d >> 8) & 0xFFF) | ((d >> 32) & ~std::uint64_t{0xFFF}); }
// Bits 12 to 19 belong to the major number and land in the low byte after the shift, so the mask
// drops them. For example 0xE280 splits into major 0xE2 = 226 and minor 0x80 = 128.
std::uint64_t dev_minor(std::uint64_t d) { return (d & 0xFF) | ((d >> 12) & ~std::uint64_t{0xFF}); }

// Accepts "renderD128" but neither "renderD" nor "renderD12a".
bool render_node_name(std::string_view name) {
  constexpr std::string_view kPrefix = "renderD";
  // The strict size test demands at least one digit; all_of would accept an empty rest.
  if (name.size() <= kPrefix.size() || name.substr(0, kPrefix.size()) != kPrefix) return false;
  return std::all_of(name.begin() + kPrefix.size(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Returns early only while no instance exists; later errors set `failed` and run on to the shared
// cleanup.
std::vector<GpuClass> classify_gpus(const char* loader_name) {
  // Opened for this call only and closed again.
  const std::string names[] = {loader_name};
  auto loader = qz_codec_core::dynlib::Library::open_first(names, false);
  if (!loader) return {};
  loader->close_on_drop(true);
  auto gipa = loader->function<PFN_vkGetInstanceProcAddr>("vkGetInstanceProcAddr");
  if (gipa == nullptr) return {};
  // vkCreateInstance is looked up with a null instance because none exists yet; the later
  // functions are looked up through the created one.
  auto create = reinterpret_cast<PFN_vkCreateInstance>(gipa(nullptr, "vkCreateInstance"));
  if (create == nullptr) return {};

  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "Quenzel GPU classification";
  // vkGetPhysicalDeviceProperties2 is core from Vulkan 1.1, so asking for that version avoids
  // enabling an instance extension.
  app.apiVersion = VK_API_VERSION_1_1;
  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  info.pApplicationInfo = &app;
  VkInstance instance = VK_NULL_HANDLE;
  if (create(&info, nullptr, &instance) != VK_SUCCESS || instance == VK_NULL_HANDLE) return {};

  auto destroy = reinterpret_cast<PFN_vkDestroyInstance>(gipa(instance, "vkDestroyInstance"));
  auto enumerate = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(gipa(instance, "vkEnumeratePhysicalDevices"));
  auto extensions = reinterpret_cast<PFN_vkEnumerateDeviceExtensionProperties>(
      gipa(instance, "vkEnumerateDeviceExtensionProperties"));
  auto properties2 =
      reinterpret_cast<PFN_vkGetPhysicalDeviceProperties2>(gipa(instance, "vkGetPhysicalDeviceProperties2"));

  std::vector<GpuClass> table;
  bool failed = enumerate == nullptr || extensions == nullptr || properties2 == nullptr;
  std::vector<VkPhysicalDevice> gpus;
  if (!failed) {
    std::uint32_t n = 0;
    failed = enumerate(instance, &n, nullptr) != VK_SUCCESS;
    if (!failed) {
      gpus.resize(n);
      const VkResult r = enumerate(instance, &n, gpus.data());
      // VK_INCOMPLETE means the list grew between the two calls. The entries written are still
      // valid, and n now holds their number.
      failed = r != VK_SUCCESS && r != VK_INCOMPLETE;
      gpus.resize(n);
    }
  }
  for (std::size_t i = 0; !failed && i < gpus.size(); ++i) {
    std::uint32_t n = 0;
    if (extensions(gpus[i], nullptr, &n, nullptr) != VK_SUCCESS) {
      failed = true;
      break;
    }
    std::vector<VkExtensionProperties> exts(n);
    const VkResult r = extensions(gpus[i], nullptr, &n, exts.data());
    if (r != VK_SUCCESS && r != VK_INCOMPLETE) {
      failed = true;
      break;
    }
    exts.resize(n);
    const bool has_drm = std::any_of(exts.begin(), exts.end(), [](const VkExtensionProperties& e) {
      // Exact name: the field is a NUL-terminated array.
      return std::strncmp(e.extensionName, "VK_EXT_physical_device_drm", VK_MAX_EXTENSION_NAME_SIZE) == 0;
    });
    // The DRM structure may only be chained for a device that offers the extension. A GPU skipped
    // here leaves its node at Unknown.
    if (!has_drm) continue;
    VkPhysicalDeviceDrmPropertiesEXT drm{};
    drm.sType = static_cast<VkStructureType>(1000353000);
    VkPhysicalDeviceProperties2 props{};
    props.sType = static_cast<VkStructureType>(1000059001);
    // The driver identifies a chained structure by its sType, so both tags must be set before the
    // call.
    props.pNext = &drm;
    properties2(gpus[i], &props);
    // Without a render node the render numbers mean nothing and could match a wrong device.
    if (drm.hasRender == VK_FALSE) continue;
    // Other device types, such as virtual or CPU ones, stay Unknown.
    RenderTier tier = RenderTier::Unknown;
    if (props.properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU) tier = RenderTier::Discrete;
    if (props.properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU) tier = RenderTier::Integrated;
    table.push_back({static_cast<std::uint64_t>(drm.renderMajor), static_cast<std::uint64_t>(drm.renderMinor), tier});
  }
  // Must happen before the return, since leaving the function closes the library that this pointer
  // leads into.
  if (destroy != nullptr) destroy(instance, nullptr);
  if (failed) table.clear();
  return table;
}

std::vector<RenderDevice> scan_render_nodes(const std::filesystem::path& dir, const std::vector<GpuClass>& classes) {
  std::vector<RenderDevice> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return out;
  // An error while advancing ends the scan and keeps the nodes found so far.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!render_node_name(name)) continue;  // also rules out names that are not ASCII
    const std::filesystem::path path = dir / name;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
    // st_rdev is the device the node stands for; st_dev would be the filesystem holding it.
    const std::uint64_t rdev = st.st_rdev;
    RenderTier tier = RenderTier::Unknown;
    for (const auto& c : classes) {
      if (c.major == dev_major(rdev) && c.minor == dev_minor(rdev)) {
        tier = c.tier;
        break;
      }
    }
    out.push_back({path, tier});
  }
  return out;
}

void rank(std::vector<RenderDevice>& devices) {
  std::stable_sort(devices.begin(), devices.end(), [](const RenderDevice& a, const RenderDevice& b) {
    // Relies on the numeric order of RenderTier, where a smaller value is preferred.
    if (a.tier != b.tier) return a.tier < b.tier;
    // Digits are compared as text, so "renderD1000" sorts before "renderD128".
    return a.path < b.path;  // component-wise, bytes within components
  });
}

std::vector<RenderDevice> ranked_render_devices() {
  auto devices = scan_render_nodes("/dev/dri", classify_gpus());
  rank(devices);
  return devices;
}

}  // namespace qz_codec_vaapi::devices
