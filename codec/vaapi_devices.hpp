// The DRM render nodes the host could open for VA-API encoding, best first: discrete GPUs, then
// integrated ones, then nodes whose kind is unknown. The kind comes from the Vulkan loader
// (opened by name at run time), which reports each physical device's type and, through its DRM
// properties, the device numbers of its render node.
//
// Nothing here fails: a missing loader, a refused instance, failing enumerations or a missing
// /dev/dri only remove information, down to an empty list. Nothing is cached between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qz_codec_vaapi::devices {

enum class RenderTier : std::uint8_t { Discrete = 0, Integrated = 1, Unknown = 2 };

struct RenderDevice {
  std::filesystem::path path;  // "/dev/dri/renderD128"
  RenderTier tier = RenderTier::Unknown;
  friend bool operator==(const RenderDevice&, const RenderDevice&) = default;
};

// One classified GPU: the numbers of its render node and its tier, in enumeration order.
struct GpuClass {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  RenderTier tier = RenderTier::Unknown;
};

// Classifies the GPUs through the Vulkan loader `loader`; empty when anything on the way fails
// (a failing enumeration drops what was already collected).
std::vector<GpuClass> classify_gpus(const char* loader = "libvulkan.so.1");

// The render nodes of `dir` (entries "renderD" + digits that are character devices themselves,
// links not followed), each with the tier of the first class entry of its numbers.
std::vector<RenderDevice> scan_render_nodes(const std::filesystem::path& dir, const std::vector<GpuClass>& classes);

// Stable sort by tier, ties by path compared component by component as bytes.
void rank(std::vector<RenderDevice>& devices);

// classify_gpus(), scan_render_nodes("/dev/dri", ...), rank().
std::vector<RenderDevice> ranked_render_devices();

}  // namespace qz_codec_vaapi::devices
