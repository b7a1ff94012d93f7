// Keeps Mesa's software Vulkan driver loaded for the whole test process. The Vulkan loader
// unloads the driver when the last instance goes, which leaves a few of the driver's own
// allocations unreachable from then on, and the leak checker of the sanitizer build reports
// them against an unknown module. With the driver never unloaded they stay reachable.
#pragma once

#include <dlfcn.h>

namespace qz_test {

inline void keep_vulkan_driver_loaded() {
  static void* handle = dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
  (void)handle;  // absent driver: the tests skip on their own
}

}  // namespace qz_test
