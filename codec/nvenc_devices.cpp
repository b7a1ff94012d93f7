/*
 * Lists CUDA devices through a driver opened just for the call, and checks a frame size against
 * given encoder limits. The listing resolves its five driver functions up front, initializes the
 * driver, then queries each ordinal in turn. Driver-wide failures throw, while a failure on one
 * device costs only that device or one of its fields.
 */
#include "codec/nvenc_devices.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "codec/cuda_driver.hpp"
#include "codec/dynlib.hpp"

namespace qz_codec_nvenc {

namespace {

constexpr int kAttributeIntegrated = 18;  // CU_DEVICE_ATTRIBUTE_INTEGRATED

}  // namespace

std::vector<std::string> cuda_driver_names() { return {"libcuda.so.1", "libcuda.so"}; }

std::vector<DeviceInfo> available_devices(std::span<const std::string> names) {
  // Closed again once the listing is done.
  auto lib = qz_codec_core::dynlib::Library::open_first(names);
  // The function pointers below are valid only while lib lives, so none may be kept beyond this
  // call. The throwing paths close the library as well.
  if (lib) lib->close_on_drop(true);
  using InitFn = int (*)(unsigned);
  using CountFn = int (*)(int*);
  using GetFn = int (*)(int*, int);
  using NameFn = int (*)(char*, int, int);
  using AttrFn = int (*)(int*, int, int);
  const auto init = lib ? lib->function<InitFn>("cuInit") : nullptr;
  const auto count_fn = lib ? lib->function<CountFn>("cuDeviceGetCount") : nullptr;
  const auto get = lib ? lib->function<GetFn>("cuDeviceGet") : nullptr;
  const auto name_fn = lib ? lib->function<NameFn>("cuDeviceGetName") : nullptr;
  const auto attr = lib ? lib->function<AttrFn>("cuDeviceGetAttribute") : nullptr;
  // A driver without one of the calls is as unusable as a missing one.
  if (!init || !count_fn || !get || !name_fn || !attr) throw Error("CUDA driver library unavailable");

  int count = 0;
  // cuInit has to succeed before the count is asked for; r holds the first failure of the two.
  int r = init(0);
  if (r == 0) r = count_fn(&count);
  if (r != 0) throw Error(fmt::format("enumerate CUDA devices: {}", cuda::result_name(r)));

  std::vector<DeviceInfo> out;
  for (int ordinal = 0; ordinal < count; ++ordinal) {
    int device = 0;
    r = get(&device, ordinal);
    if (r != 0) {
      qz_base::log::warn("CUDA device {} unavailable: {}", ordinal, cuda::result_name(r));
      continue;
    }
    DeviceInfo info;
    // The ordinal is stored rather than the position in the list, because skipped devices leave
    // gaps: if 1 of 0 to 2 fails, the result holds ordinals 0 and 2. The name and attribute calls
    // take the handle from cuDeviceGet instead.
    info.ordinal = ordinal;
    char buf[256] = {};
    // Passing one byte less than the zeroed buffer's size keeps a terminator at its end.
    if (name_fn(buf, sizeof buf - 1, device) == 0 && buf[0] != '\0') {
      info.name = buf;
    } else {
      info.name = fmt::format("CUDA device {}", ordinal);
    }
    int integrated = 0;
    // On failure the field stays empty, so "unknown" remains distinct from "not integrated".
    if (attr(&integrated, kAttributeIntegrated, device) == 0) info.integrated = integrated != 0;
    out.push_back(std::move(info));
  }
  return out;
}

// Both ends of each range are allowed: with a maximum width of 4096, 4096 passes and 4097 throws.
void check_encode_dimensions(std::uint32_t width, std::uint32_t height, std::uint32_t min_width,
                             std::uint32_t max_width, std::uint32_t min_height, std::uint32_t max_height) {
  if (width < min_width || width > max_width || height < min_height || height > max_height) {
    throw Error(fmt::format("NVENC resolution {}x{} outside supported width {}..={}, height {}..={}", width, height,
                            min_width, max_width, min_height, max_height));
  }
}

}  // namespace qz_codec_nvenc
