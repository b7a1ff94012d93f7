// A stand-in for the CUDA driver, built by the tests, scripted through the environment:
//   QZ_FAKE_CUDA_COUNT         number of devices (default 2)
//   QZ_FAKE_CUDA_COUNT_STATUS  status of cuDeviceGetCount (default 0)
//   QZ_FAKE_CUDA_BAD_DEVICE    ordinal whose cuDeviceGet fails with 101 (default none)
//   QZ_FAKE_CUDA_NO_NAME       ordinal whose name query fails (default none)
//   QZ_FAKE_CUDA_NO_ATTR       ordinal whose attribute query fails (default none)
//   QZ_FAKE_CUDA_CTX_STATUS    status of cuCtxCreate_v2 (default 0)
// Device k is named "Fake GPU k" and is integrated when k is odd.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {
int g_contexts = 0;
int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::atoi(v) : fallback;
}
}  // namespace

extern "C" {
__attribute__((visibility("default"))) int cuInit(unsigned) { return 0; }
__attribute__((visibility("default"))) int cuDeviceGetCount(int* count) {
  *count = env_int("QZ_FAKE_CUDA_COUNT", 2);
  return env_int("QZ_FAKE_CUDA_COUNT_STATUS", 0);
}
__attribute__((visibility("default"))) int cuDeviceGet(int* device, int ordinal) {
  if (ordinal == env_int("QZ_FAKE_CUDA_BAD_DEVICE", -1)) return 101;
  *device = ordinal + 100;
  return 0;
}
__attribute__((visibility("default"))) int cuDeviceGetName(char* name, int len, int device) {
  if (device - 100 == env_int("QZ_FAKE_CUDA_NO_NAME", -1)) return 1;
  std::snprintf(name, static_cast<std::size_t>(len), "Fake GPU %d", device - 100);
  return 0;
}
__attribute__((visibility("default"))) int cuDeviceGetAttribute(int* value, int attribute, int device) {
  if (attribute != 18 || device - 100 == env_int("QZ_FAKE_CUDA_NO_ATTR", -1)) return 1;
  *value = (device - 100) % 2;
  return 0;
}
__attribute__((visibility("default"))) int cuCtxCreate_v2(void** ctx, unsigned, int device) {
  if (int s = env_int("QZ_FAKE_CUDA_CTX_STATUS", 0); s != 0) return s;
  *ctx = reinterpret_cast<void*>(static_cast<std::uintptr_t>(0xC0000 + device));
  ++g_contexts;
  return 0;
}
__attribute__((visibility("default"))) int cuCtxDestroy_v2(void*) {
  --g_contexts;
  return 0;
}
// For the tests: contexts created and not destroyed.
__attribute__((visibility("default"))) int qz_fake_cuda_live_contexts() { return g_contexts; }
}
