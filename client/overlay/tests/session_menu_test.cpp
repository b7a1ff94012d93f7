#include "client/overlay/session_menu.hpp"

#include <gtest/gtest.h>

namespace {

using namespace qz_client::session_menu;

std::vector<SessionAction> enabled_for(const std::vector<std::string>& caps) {
  std::vector<SessionAction> out;
  for (std::uint16_t code = 500; code <= 523; ++code) {
    if (action_enabled({caps, std::nullopt}, *action_from_code(code))) out.push_back(*action_from_code(code));
  }
  return out;
}

TEST(SessionMenu, ActionEnabledTable) {
  using A = SessionAction;
  struct Case {
    const char* name;
    std::vector<std::string> caps;
    std::vector<A> enabled;
  };
  const Case cases[] = {
      {"empty list", {}, {A::Dashboard, A::EditCustomQuality}},
      {"lists modes but cannot set them", {"display_modes", "windows"}, {A::Dashboard, A::EditCustomQuality}},
      {"modes and windows whole",
       {"display_modes", "set_display_mode", "windows", "select_window"},
       {A::DisplayModes, A::SelectWindow, A::Dashboard, A::EditCustomQuality}},
      {"quality v2", {"set_quality_v2"},
       {A::QualityAuto, A::QualitySpeed, A::QualityBest, A::QualityCustom, A::Dashboard, A::EditCustomQuality}},
      {"quality v1", {"set_quality"},
       {A::QualityAuto, A::QualitySpeed, A::QualityBest, A::Dashboard, A::EditCustomQuality}},
      {"safe restart never", {"safe_restart", "restart"}, {A::Restart, A::Dashboard, A::EditCustomQuality}},
      {"case differs", {"Lock"}, {A::Dashboard, A::EditCustomQuality}},
      {"lock also ends and locks", {"lock"}, {A::Lock, A::LockAndEnd, A::Dashboard, A::EditCustomQuality}},
      {"file box and whiteboard", {"file_box", "whiteboard", "wallpaper"},
       {A::Dashboard, A::FileSharing, A::Whiteboard, A::EditCustomQuality}},
  };
  for (const auto& c : cases) EXPECT_EQ(enabled_for(c.caps), c.enabled) << c.name;
}

TEST(SessionMenu, VideoFormatEnabled) {
  const std::vector<std::string> caps{"set_video_format_v1"};
  const std::vector<std::uint8_t> formats{0, 2};
  const std::vector<std::uint8_t> none;
  EXPECT_FALSE(video_format_enabled(std::nullopt, 0));
  EXPECT_FALSE(video_format_enabled(HostOffer{caps, std::nullopt}, 0)) << "no video-format state";
  EXPECT_FALSE(video_format_enabled(HostOffer{caps, none}, 0)) << "empty supported list";
  EXPECT_TRUE(video_format_enabled(HostOffer{caps, formats}, 2));
  EXPECT_FALSE(video_format_enabled(HostOffer{caps, formats}, 1));
  EXPECT_FALSE(video_format_enabled(HostOffer{{}, formats}, 2)) << "capability missing";
}

TEST(SessionMenu, Codes) {
  EXPECT_FALSE(action_from_code(kNoAction));
  EXPECT_FALSE(action_from_code(524));
}

}  // namespace
