// The main of every GoogleTest program of ours.
//
// Under the leak checker it first keeps Mesa's software Vulkan driver loaded for the whole
// process. The Vulkan loader unloads the driver when the last instance goes, and a few of the
// driver's own allocations then become unreachable; the leak checker runs after that and reports
// them against "<unknown module>", a frame no suppression can name. Kept mapped, the driver's
// frames have its name (tests/lsan.supp names that library alone) and what it still holds stays
// reachable. Which of the driver's paths leak depends on the processor, so this is done for every
// program that links the loader, not for the tests that happened to show it. Programs that do not
// link the loader, and builds without the leak checker, start exactly as GoogleTest's own main.
//
// The tests run on the main thread, and its blocking waits for another thread (block_on's wait for
// a task, a channel's *_blocking) give up after a bound of real time with what they waited for: a
// step of a test that never ends fails with its reason, well before the test runner's limit. The
// bound is a whole step's (block_on often runs several exchanges), so twice one event's.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include "base/thread.hpp"
#include "base/wait_expired.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define QZ_TEST_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QZ_TEST_LEAK_CHECKER 1
#endif
#endif

namespace {

void keep_software_vulkan_driver_loaded() {
#ifdef QZ_TEST_LEAK_CHECKER
  // RTLD_NOLOAD: only a program that links the loader goes on to map the driver.
  if (void* loader = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_NOLOAD)) {
    dlclose(loader);
    // An absent driver is no error here: the tests that need one skip on their own.
    static void* driver = dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
    (void)driver;
  }
#endif
}

}  // namespace

int main(int argc, char** argv) {
  keep_software_vulkan_driver_loaded();
  qz_base::set_blocking_wait_bound(2 * qz_base::kWaitBound);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
