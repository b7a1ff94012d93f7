// What a wait that gives up throws, and the bound it gives up after.
#pragma once

#include <chrono>
#include <cstdio>
#include <string_view>

#include <fmt/core.h>

#include "base/error.hpp"

namespace qz_base {

// The real time a wait for an event gives it: far beyond what any event of a working program
// takes, even in the sanitizer build beside busy processes, and far below the test runner's own
// limit, so that the failure is this one's, with its reason.
inline constexpr std::chrono::seconds kWaitBound{60};

// What a wait that reached its bound throws. It says so on standard error as well, at once: the
// way out may itself wait (for a thread that a destructor joins), and the reason must not wait
// with it.
class WaitExpired : public ErrorType<WaitExpired> {
 public:
  WaitExpired(std::string_view what, std::string_view seen, std::chrono::seconds bound)
      : ErrorType(fmt::format("waited {} s for {}; saw {}", bound.count(), what, seen)) {
    std::fprintf(stderr, "%s\n", this->what());
    std::fflush(stderr);
  }
};

}  // namespace qz_base
