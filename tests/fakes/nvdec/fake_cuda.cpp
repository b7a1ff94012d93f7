// A stand-in CUDA driver for the NVDEC tests: one device, one primary context, and "device
// memory" that is host memory, so 2D copies are plain row copies.
#include <cstring>

#include "codec/cuda_driver.hpp"
#include "tests/fakes/nvdec/fake_nvdec.hpp"

namespace {
qz_test_nvdec::CudaControl g_control;
int g_context_object = 0;
// One per thread, as in CUDA: a context made current on one thread is not current on another, and
// a new thread starts with none.
thread_local qz_codec_nvenc::cuda::Context g_current = nullptr;
}  // namespace

using qz_codec_nvenc::cuda::Context;
using qz_codec_nvenc::cuda::Memcpy2D;

extern "C" {

qz_test_nvdec::CudaControl* qz_fake_cuda_control() { return &g_control; }

int cuInit(unsigned int) { return g_control.fail_init; }
int cuDeviceGet(int* device, int ordinal) {
  if (ordinal != 0) return 101;
  *device = 0;
  return 0;
}
// Counts successful retains only, so `retained` returns to 0 when each of them was released. The
// handle is just the address of a static int, a non-null token.
int cuDevicePrimaryCtxRetain(Context* context, int) {
  if (g_control.fail_retain != 0) return g_control.fail_retain;
  ++g_control.retained;
  *context = reinterpret_cast<Context>(&g_context_object);
  return 0;
}
int cuDevicePrimaryCtxRelease_v2(int) {
  --g_control.retained;
  return 0;
}
int cuCtxGetCurrent(Context* context) {
  *context = g_control.no_current != 0 ? nullptr : g_current;
  return 0;
}
// The call is counted even when it is told to fail; the current context then stays as it was.
int cuCtxSetCurrent(Context context) {
  ++g_control.set_current_calls;
  if (g_control.fail_set_current != 0) return g_control.fail_set_current;
  g_current = context;
  return 0;
}
int cuMemcpy2D_v2(const Memcpy2D* c) {
  if (g_control.fail_memcpy != 0) return g_control.fail_memcpy;
  // Only a copy from src_device to dst_host is modelled, and a destination pitch below the row
  // width would make rows overlap.
  if (c->src_memory_type != 2 || c->dst_memory_type != 1 || c->dst_pitch < c->width_in_bytes) return 1;
  const auto* src = reinterpret_cast<const unsigned char*>(c->src_device);
  auto* dst = static_cast<unsigned char*>(c->dst_host);
  // With width 100, source pitch 128 and destination pitch 100, row 2 is copied from offset 256 to
  // offset 200.
  for (std::size_t r = 0; r < c->height; ++r) std::memcpy(dst + r * c->dst_pitch, src + r * c->src_pitch, c->width_in_bytes);
  return 0;
}

}  // extern "C"
