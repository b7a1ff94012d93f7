// The chain of the error a call throws, for tests that compare it with the expected text.
#pragma once

#include <functional>
#include <string>

#include "base/error.hpp"

namespace qz_test {

// The chain of the error `f` throws, or "" when it returns.
inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const qz_base::Error& e) {
    return e.chain();
  }
  return "";
}

}  // namespace qz_test
