// The CUDA devices that can carry an NVENC encoder. The CUDA driver is opened by name at run time
// ("libcuda.so.1", then "libcuda.so") through our own declarations of the five calls the
// listing needs; nothing is kept loaded between listings.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codec/nvenc_error.hpp"

namespace qz_codec_nvenc {

struct DeviceInfo {
  std::string name;                 // "CUDA device {ordinal}" when the name cannot be read
  std::int32_t ordinal = 0;
  std::optional<bool> integrated;   // CU_DEVICE_ATTRIBUTE_INTEGRATED; nullopt when the query failed
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// The CUDA driver's default names, in the order they are tried.
std::vector<std::string> cuda_driver_names();

// Lists the devices through the first of `names` that opens. Throws Error "CUDA driver library
// unavailable" or "enumerate CUDA devices: {driver error}"; a device that cannot be got is
// skipped with "CUDA device {} unavailable: {}" on standard error.
std::vector<DeviceInfo> available_devices(std::span<const std::string> names);
inline std::vector<DeviceInfo> available_devices() {
  const auto names = cuda_driver_names();
  return available_devices(names);
}

// Fails with "NVENC resolution {}x{} outside supported width {}..={}, height {}..={}".
void check_encode_dimensions(std::uint32_t width, std::uint32_t height, std::uint32_t min_width,
                             std::uint32_t max_width, std::uint32_t min_height, std::uint32_t max_height);

}  // namespace qz_codec_nvenc
