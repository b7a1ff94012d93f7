#include <gtest/gtest.h>

#include "host/session/foreground_tools.hpp"

namespace {

namespace tl = qz_host::linux::tools;

class View final : public tl::LeaseView {
 public:
  explicit View(bool live) : live_(live) {}
  std::chrono::milliseconds remaining() const override {
    if (!live_) throw qz_base::Error("lease ended");
    return std::chrono::milliseconds(1000);
  }

 private:
  bool live_;
};

TEST(SessionToolsAuthority, Table) {
  const tl::Lease owner{"control", true};
  struct C {
    const char* what;
    bool input, support;
    std::optional<tl::Lease> lease;
    bool view_live;
    bool open;
    bool allowed;
  };
  const std::vector<C> cases = {
      {"Team owner with control", true, false, owner, true, true, true},
      {"ordinary viewer without a lease", true, false, std::nullopt, true, true, false},
      {"control but not an owner", true, false, tl::Lease{"control", false}, true, true, false},
      {"owner without a team_owner value", true, false, tl::Lease{"control", std::nullopt}, true, true, false},
      {"owner with view only", true, false, tl::Lease{"view", true}, true, true, false},
      {"no input", false, false, owner, true, true, false},
      {"support mode", true, true, owner, true, true, false},
      {"lease ended", true, false, owner, false, true, false},
      {"connection closed", true, false, owner, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto authority = tl::session_tools_authority(c.input, c.support, c.lease, std::make_shared<View>(c.view_live),
                                                 [open = c.open] { return open; });
    EXPECT_EQ(authority(), c.allowed);
  }
  EXPECT_FALSE(tl::session_tools_authority(true, false, owner, nullptr, [] { return true; })()) << "no lease view";
}

TEST(SessionTools, ErrorReplyText) {
  EXPECT_EQ(tl::error_reply("session tools require live Team owner control"),
            "{\"result\":\"error\",\"value\":\"session tools require live Team owner control\"}");
  EXPECT_EQ(tl::error_reply("a \"b\""), "{\"result\":\"error\",\"value\":\"a \\\"b\\\"\"}");
}

}  // namespace
