#include <gtest/gtest.h>

#include "host/session/serve.hpp"

namespace {

namespace hl = qz_host::linux;

TEST(FileAccess, OnlyALiveTeamOwnerWithControlReachesTheFolder) {
  const hl::FileLease owner{"control", true};
  struct C {
    const char* what;
    bool root, support, input;
    std::optional<hl::FileLease> lease;
    bool granted;
  };
  const std::vector<C> cases = {
      {"Team owner with control", true, false, true, owner, true},
      {"no shared folder", false, false, true, owner, false},
      {"ordinary viewer without a lease", true, false, true, std::nullopt, false},
      {"support mode", true, true, true, owner, false},
      {"no input", true, false, false, owner, false},
      {"not an owner", true, false, true, hl::FileLease{"control", false}, false},
      {"owner value missing", true, false, true, hl::FileLease{"control", std::nullopt}, false},
      {"owner with view", true, false, true, hl::FileLease{"view", true}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hl::file_access(c.root, c.support, c.input, c.lease), c.granted) << c.what;
  }
}

}  // namespace
