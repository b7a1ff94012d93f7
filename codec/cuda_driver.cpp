/*
 * Builds a table of CUDA entry points and uses it to hold the primary context of device 0.
 * Driver::get fills the table on first use, and PrimaryContext::retain then initialises the
 * driver, looks up the device and retains its context through that table. The shared
 * PrimaryContext keeps a pointer to the table, so the table must outlive it. A thread calls bind
 * before work that needs the context. Except in the destructor, a result other than success
 * becomes a qz_base::Error worded by result_name.
 */
#include "codec/cuda_driver.hpp"

#include <string_view>
#include <vector>

#include <fmt/core.h>
#include <fmt/format.h>

#include "base/error.hpp"
#include "codec/dynlib.hpp"

namespace qz_codec_nvenc::cuda {

std::string result_name(Result code) {
  switch (code) {
    case 0: return "CUDA_SUCCESS";
    case 1: return "CUDA_ERROR_INVALID_VALUE";
    case 2: return "CUDA_ERROR_OUT_OF_MEMORY";
    case 3: return "CUDA_ERROR_NOT_INITIALIZED";
    case 4: return "CUDA_ERROR_DEINITIALIZED";
    case 100: return "CUDA_ERROR_NO_DEVICE";
    case 101: return "CUDA_ERROR_INVALID_DEVICE";
    case 200: return "CUDA_ERROR_INVALID_IMAGE";
    case 201: return "CUDA_ERROR_INVALID_CONTEXT";
    case 205: return "CUDA_ERROR_MAP_FAILED";
    case 206: return "CUDA_ERROR_UNMAP_FAILED";
    case 207: return "CUDA_ERROR_ARRAY_IS_MAPPED";
    case 208: return "CUDA_ERROR_ALREADY_MAPPED";
    case 209: return "CUDA_ERROR_NO_BINARY_FOR_GPU";
    case 210: return "CUDA_ERROR_ALREADY_ACQUIRED";
    case 211: return "CUDA_ERROR_NOT_MAPPED";
    case 300: return "CUDA_ERROR_INVALID_SOURCE";
    case 301: return "CUDA_ERROR_FILE_NOT_FOUND";
    case 400: return "CUDA_ERROR_INVALID_HANDLE";
    case 401: return "CUDA_ERROR_ILLEGAL_STATE";
    case 500: return "CUDA_ERROR_NOT_FOUND";
    case 600: return "CUDA_ERROR_NOT_READY";
    case 700: return "CUDA_ERROR_ILLEGAL_ADDRESS";
    case 701: return "CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES";
    case 702: return "CUDA_ERROR_LAUNCH_TIMEOUT";
    case 709: return "CUDA_ERROR_CONTEXT_IS_DESTROYED";
    case 719: return "CUDA_ERROR_LAUNCH_FAILED";
    case 800: return "CUDA_ERROR_NOT_PERMITTED";
    case 801: return "CUDA_ERROR_NOT_SUPPORTED";
    case 802: return "CUDA_ERROR_SYSTEM_NOT_READY";
    case 803: return "CUDA_ERROR_SYSTEM_DRIVER_MISMATCH";
    case 999: return "CUDA_ERROR_UNKNOWN";
    default: return fmt::format("CUresult({})", code);
  }
}

namespace {
constexpr std::string_view kWhat = "CUDA driver";
}  // namespace

Driver Driver::load(const std::initializer_list<const char*>& names) {
  using qz_codec_core::dynlib::resolve;
  const std::vector<std::string> list(names.begin(), names.end());
  // The library stays open for the life of the process.
  const auto lib = qz_codec_core::dynlib::open_first_or_throw(list, kWhat);
  // Each resolve throws when its symbol is missing, so a table that gets returned has no null slot
  // and callers can call through it unchecked.
  Driver d;
  resolve(lib, "cuInit", d.cuInit, kWhat);
  resolve(lib, "cuDeviceGet", d.cuDeviceGet, kWhat);
  resolve(lib, "cuDevicePrimaryCtxRetain", d.cuDevicePrimaryCtxRetain, kWhat);
  // Symbols are looked up by exact exported name, so the suffix that cuda.h normally adds by macro
  // has to be spelled out here.
  resolve(lib, "cuDevicePrimaryCtxRelease_v2", d.cuDevicePrimaryCtxRelease, kWhat);
  resolve(lib, "cuCtxGetCurrent", d.cuCtxGetCurrent, kWhat);
  resolve(lib, "cuCtxSetCurrent", d.cuCtxSetCurrent, kWhat);
  resolve(lib, "cuMemcpy2D_v2", d.cuMemcpy2D, kWhat);
  return d;
}

const Driver& Driver::get() {
  // The table lives in a static, so the reference stays good after this call and PrimaryContext
  // can store its address.
  static const qz_codec_core::dynlib::LoadedOnce<Driver> loaded([] { return load({"libcuda.so.1", "libcuda.so"}); });
  return loaded.get();
}

std::shared_ptr<PrimaryContext> PrimaryContext::retain(const Driver& driver) {
  auto check = [](const char* call, Result rc) {
    if (rc != kSuccess) throw qz_base::Error(fmt::format("{} failed: {}", call, result_name(rc)));
  };
  // cuInit has to come first: other driver calls answer CUDA_ERROR_NOT_INITIALIZED until it has
  // run.
  check("cuInit", driver.cuInit(0));
  Device device = 0;
  check("cuDeviceGet", driver.cuDeviceGet(&device, 0));
  Context context = nullptr;
  check("cuDevicePrimaryCtxRetain", driver.cuDevicePrimaryCtxRetain(&context, device));
  // The object is built only once the retain has succeeded, so its destructor releases a reference
  // that was really taken. The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<PrimaryContext>(new PrimaryContext(driver, device, context));
}

// Gives back the one reference taken in retain. The result is dropped because a destructor has no
// way to report it.
PrimaryContext::~PrimaryContext() { driver_->cuDevicePrimaryCtxRelease(device_); }

void PrimaryContext::bind() const {
  // The current context belongs to the calling thread. With none set the driver reports null,
  // which differs from context_, so the context is then set below.
  Context current = nullptr;
  if (Result rc = driver_->cuCtxGetCurrent(&current); rc != kSuccess) {
    throw qz_base::Error(fmt::format("cuCtxGetCurrent failed: {}", result_name(rc)));
  }
  if (current == context_) return;
  if (Result rc = driver_->cuCtxSetCurrent(context_); rc != kSuccess) {
    throw qz_base::Error(fmt::format("cuCtxSetCurrent failed: {}", result_name(rc)));
  }
}

}  // namespace qz_codec_nvenc::cuda
