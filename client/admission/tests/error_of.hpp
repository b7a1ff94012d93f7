// What the Team admission tests share: the chain of the error a call throws.
#pragma once

#include "tests/harness/error_of.hpp"

namespace qz_test::admission {

using qz_test::error_of;

}  // namespace qz_test::admission
