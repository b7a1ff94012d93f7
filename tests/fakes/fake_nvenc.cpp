// A stand-in for the driver's encode library, built by the tests. Its behaviour is scripted
// through the environment, read on every call:
//   QZ_FAKE_NVENC_VERSION         value reported as the newest API version (default 0xC1)
//   QZ_FAKE_NVENC_VERSION_STATUS  status of the version query (default 0)
//   QZ_FAKE_NVENC_CREATE_STATUS   status of the instance creation (default 0)
//   QZ_FAKE_NVENC_NULL            comma-separated entry names left null in the function list
// Built without NvEncodeAPICreateInstance when QZ_FAKE_NVENC_NO_CREATE is defined.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace {

// The driver's order of its function list slots ("" is the reserved slot).
const char* const kSlotNames[43] = {
    "nvEncOpenEncodeSession", "nvEncGetEncodeGUIDCount", "nvEncGetEncodeProfileGUIDCount",
    "nvEncGetEncodeProfileGUIDs", "nvEncGetEncodeGUIDs", "nvEncGetInputFormatCount", "nvEncGetInputFormats",
    "nvEncGetEncodeCaps", "nvEncGetEncodePresetCount", "nvEncGetEncodePresetGUIDs", "nvEncGetEncodePresetConfig",
    "nvEncInitializeEncoder", "nvEncCreateInputBuffer", "nvEncDestroyInputBuffer", "nvEncCreateBitstreamBuffer",
    "nvEncDestroyBitstreamBuffer", "nvEncEncodePicture", "nvEncLockBitstream", "nvEncUnlockBitstream",
    "nvEncLockInputBuffer", "nvEncUnlockInputBuffer", "nvEncGetEncodeStats", "nvEncGetSequenceParams",
    "nvEncRegisterAsyncEvent", "nvEncUnregisterAsyncEvent", "nvEncMapInputResource", "nvEncUnmapInputResource",
    "nvEncDestroyEncoder", "nvEncInvalidateRefFrames", "nvEncOpenEncodeSessionEx", "nvEncRegisterResource",
    "nvEncUnregisterResource", "nvEncReconfigureEncoder", "", "nvEncCreateMVBuffer", "nvEncDestroyMVBuffer",
    "nvEncRunMotionEstimationOnly", "nvEncGetLastErrorString", "nvEncSetIOCudaStreams",
    "nvEncGetEncodePresetConfigEx", "nvEncGetSequenceParamEx", "nvEncRestoreEncoderState", "nvEncLookaheadPicture",
};

template <int N>
std::uint32_t entry() {
  static volatile int marker = N;  // keeps every instance distinct
  return static_cast<std::uint32_t>(marker * 0);
}

template <int... N>
void* const* make_entries(std::integer_sequence<int, N...>) {
  static void* const table[] = {reinterpret_cast<void*>(&entry<N>)...};
  return table;
}
void* const* const kEntries = make_entries(std::make_integer_sequence<int, 43>{});

std::uint32_t env_number(const char* name, std::uint32_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? static_cast<std::uint32_t>(std::strtoul(v, nullptr, 0)) : fallback;
}

[[maybe_unused]] bool listed_null(const char* entry_name) {
  const char* v = std::getenv("QZ_FAKE_NVENC_NULL");
  if (v == nullptr) return false;
  const std::string list = std::string(",") + v + ",";
  return list.find(std::string(",") + entry_name + ",") != std::string::npos;
}

int g_calls = 0;

// nvEncGetLastErrorString: QZ_FAKE_NVENC_LAST_ERROR, counted as a driver call.
const char* last_error(void*) {
  ++g_calls;
  const char* v = std::getenv("QZ_FAKE_NVENC_LAST_ERROR");
  return v != nullptr ? v : "";
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) std::uint32_t NvEncodeAPIGetMaxSupportedVersion(std::uint32_t* version) {
  ++g_calls;
  *version = env_number("QZ_FAKE_NVENC_VERSION", 0xC1);
  return env_number("QZ_FAKE_NVENC_VERSION_STATUS", 0);
}

#ifndef QZ_FAKE_NVENC_NO_CREATE
__attribute__((visibility("default"))) std::uint32_t NvEncodeAPICreateInstance(void* list) {
  ++g_calls;
  auto* words = static_cast<std::uint32_t*>(list);
  if (words[0] != 0x7102000Cu) return 15;  // NV_ENC_ERR_INVALID_VERSION
  const std::uint32_t status = env_number("QZ_FAKE_NVENC_CREATE_STATUS", 0);
  if (status != 0) return status;
  void** slots = reinterpret_cast<void**>(words + 2);
  for (int i = 0; i < 43; ++i) {
    slots[i] = (kSlotNames[i][0] == '\0' || listed_null(kSlotNames[i])) ? nullptr : kEntries[i];
    if (slots[i] != nullptr && std::strcmp(kSlotNames[i], "nvEncGetLastErrorString") == 0) {
      slots[i] = reinterpret_cast<void*>(&last_error);
    }
  }
  return 0;
}
#endif

// For the tests: the pointer placed for an entry name, and the number of driver calls so far.
__attribute__((visibility("default"))) void* qz_fake_nvenc_entry(const char* name) {
  if (std::strcmp(name, "nvEncGetLastErrorString") == 0) return reinterpret_cast<void*>(&last_error);
  for (int i = 0; i < 43; ++i) {
    if (std::strcmp(kSlotNames[i], name) == 0) return kEntries[i];
  }
  return nullptr;
}
__attribute__((visibility("default"))) int qz_fake_nvenc_calls() { return g_calls; }
}
