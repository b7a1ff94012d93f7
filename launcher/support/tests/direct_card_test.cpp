// The direct connection card: the address composed from the typed host and port, and its
// layout breakpoint.
#include <gtest/gtest.h>

#include "launcher/support/direct_card.hpp"

namespace {

namespace sv = qz_launcher::support_view;

TEST(DirectConnectionCard, ComposedAddress) {
  struct Case {
    const char* host;
    const char* port;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"  desk.lan  ", " 7000 ", "desk.lan:7000"},
      {"192.0.2.7", "", "192.0.2.7"},
      {"192.0.2.7", "   ", "192.0.2.7"},
      {" desk.lan:9000 ", "7000", "desk.lan:9000"},
      {"[::1]:7000", "8000", "[::1]:7000"},
      {"fe80::1", "7000", "fe80::1"},
      {"   ", "7000", std::nullopt},
      {"", "", std::nullopt},
      // The form is the probe's to judge: a bad port is passed on as typed.
      {"desk", "seventy", "desk:seventy"},
  };
  for (const Case& c : cases) EXPECT_EQ(sv::compose_direct_address(c.host, c.port), c.want) << c.host << "|" << c.port;
}

TEST(DirectConnectionCard, NarrowBelow620) {
  EXPECT_FALSE(sv::direct_wide_layout(619.0f));
  EXPECT_TRUE(sv::direct_wide_layout(620.0f));
}

}  // namespace
