// The CUDA driver, opened by name at run time ("libcuda.so.1", then "libcuda.so") through our
// own declarations of the few entry points the video binding needs: initialising the driver,
// the primary context of a device, making a context current, and 2D copies to host memory.
//
// Loading happens once per process; the result (the table, or the failure text) is kept and
// handed to every later caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qz_codec_nvenc::cuda {

using Result = int;  // CUresult; 0 is success
using Device = int;
using Context = struct ContextHandle*;
using DevicePtr = std::uint64_t;

inline constexpr Result kSuccess = 0;
inline constexpr Result kNotSupported = 801;

// The 2D copy descriptor, field for field as the driver reads it.
struct Memcpy2D {
  std::size_t src_x_in_bytes = 0;
  std::size_t src_y = 0;
  int src_memory_type = 0;  // 1 host, 2 device
  const void* src_host = nullptr;
  DevicePtr src_device = 0;
  void* src_array = nullptr;
  std::size_t src_pitch = 0;
  std::size_t dst_x_in_bytes = 0;
  std::size_t dst_y = 0;
  int dst_memory_type = 0;
  void* dst_host = nullptr;
  DevicePtr dst_device = 0;
  void* dst_array = nullptr;
  std::size_t dst_pitch = 0;
  std::size_t width_in_bytes = 0;
  std::size_t height = 0;
};
inline constexpr int kMemoryHost = 1;
inline constexpr int kMemoryDevice = 2;

// The driver's result names ("CUDA_ERROR_INVALID_VALUE"); "CUresult({})" for a code without one.
std::string result_name(Result code);

struct Driver {
  Result (*cuInit)(unsigned int flags) = nullptr;
  Result (*cuDeviceGet)(Device* device, int ordinal) = nullptr;
  Result (*cuDevicePrimaryCtxRetain)(Context* context, Device device) = nullptr;
  Result (*cuDevicePrimaryCtxRelease)(Device device) = nullptr;  // the _v2 entry point
  Result (*cuCtxGetCurrent)(Context* context) = nullptr;
  Result (*cuCtxSetCurrent)(Context context) = nullptr;
  Result (*cuMemcpy2D)(const Memcpy2D* copy) = nullptr;  // the _v2 entry point

  // The process-wide table; throws qz_base::Error with the loading failure.
  static const Driver& get();
  // Loads from the first name that opens; throws "failed to dlopen the CUDA driver (tried
  // {names})" or "symbol {} missing from the CUDA driver: {}". Not cached.
  static Driver load(const std::initializer_list<const char*>& names);
};

// The retained primary context of device 0, released when the last owner goes.
class PrimaryContext {
 public:
  // Throws qz_base::Error "{call} failed: {result name}"; callers put the device in front.
  static std::shared_ptr<PrimaryContext> retain(const Driver& driver);
  ~PrimaryContext();
  PrimaryContext(const PrimaryContext&) = delete;
  PrimaryContext& operator=(const PrimaryContext&) = delete;

  // Makes the context current on the calling thread; throws "{call} failed: {result name}".
  void bind() const;
  const Driver& driver() const { return *driver_; }

 private:
  PrimaryContext(const Driver& driver, Device device, Context context)
      : driver_(&driver), device_(device), context_(context) {}
  const Driver* driver_;
  Device device_;
  Context context_;
};

}  // namespace qz_codec_nvenc::cuda
