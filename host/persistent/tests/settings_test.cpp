#include "host/persistent/run.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.hpp"

namespace {

using qz_host::linux_persistent::PersistentHostSettings;
using Args = std::vector<std::string>;

PersistentHostSettings walk(const Args& args, std::vector<std::string>* warnings = nullptr) {
  return qz_host::linux_persistent::settings_from_args(args, [&](const std::string& line) {
    if (warnings) warnings->push_back(line);
  });
}

std::string refusal(const Args& args) {
  try {
    walk(args);
  } catch (const qz_base::Error& e) {
    return e.chain();
  }
  return "(accepted)";
}

TEST(PersistentSettings, DefaultsAndValues) {
  const auto d = walk({});
  EXPECT_EQ(d.fps, 60u);
  EXPECT_EQ(d.mbps, 12u);
  EXPECT_EQ(d.port, 7000);
  EXPECT_FALSE(d.encode_height);
  EXPECT_FALSE(d.codec_chosen);
  EXPECT_TRUE(d.upnp);
  EXPECT_TRUE(d.clipboard);

  // A later occurrence wins; settings the host has no use for are taken quietly.
  std::vector<std::string> warnings;
  const auto s = walk({"--fps", "+30", "--fps", "45", "--mbps", "100", "--port", "7200", "--encode-height", "1080",
                       "--codec", "hevc", "--encoder", "OpenH264", "--no-upnp", "--stay-awake", "--no-clipboard",
                       "--require-local-approval", "--capture-backend", "auto", "--display", "0", "--idle-kick-time",
                       "0", "--file-root", "/srv", "--name", "desk", "--capture", "--no-audio", "--upnp"},
                      &warnings);
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(s.fps, 45u);
  EXPECT_EQ(s.mbps, 100u);
  EXPECT_EQ(s.port, 7200);
  EXPECT_EQ(s.encode_height, 1080u);
  EXPECT_TRUE(s.codec_chosen);
  EXPECT_EQ(s.encoder, 4);
  EXPECT_TRUE(s.upnp);
  EXPECT_TRUE(s.stay_awake);
  EXPECT_FALSE(s.clipboard);
  EXPECT_TRUE(s.require_local_approval);

  // "auto" in any case leaves the codec not given, whatever came before.
  const auto a = walk({"--codec", "hevc", "--codec", "AUTO", "--encoder", "nvenc"});
  EXPECT_FALSE(a.codec_chosen);
  EXPECT_EQ(a.codec, 0);
  EXPECT_EQ(a.encoder, 1);
}

TEST(PersistentSettings, UnknownSettingsAreReportedAndSkipped) {
  std::vector<std::string> warnings;
  const auto s = walk({"--foo", "bar", "--fps", "30"}, &warnings);
  EXPECT_EQ(s.fps, 30u);
  EXPECT_EQ(warnings, (std::vector<std::string>{"persistent Linux host ignores saved setting --foo",
                                                "persistent Linux host ignores saved setting bar"}));
}

TEST(PersistentSettings, Refusals) {
  const struct {
    Args args;
    std::string error;
  } cases[] = {
      {{"--fps"}, "missing --fps value"},
      {{"--fps", "x"}, "invalid host fps: invalid digit found in string"},
      {{"--mbps", "-1"}, "invalid host bitrate: invalid digit found in string"},
      {{"--port", "70000"}, "invalid host port: number too large to fit in target type"},
      {{"--encode-height", ""}, "invalid encode height: cannot parse integer from empty string"},
      {{"--encoder", "VAAPI"}, "unsupported persistent Linux encoder vaapi"},
      {{"--capture-backend", "pipewire"}, "persistent Linux host requires X11 capture"},
      {{"--capture-backend", "X11"}, "persistent Linux host requires X11 capture"},
      {{"--display", "1"}, "persistent Linux host currently supports display zero only"},
      {{"--idle-kick-time", "5"}, "persistent Linux host does not support idle kick"},
      {{"--no-input"}, "--no-input is not supported by the persistent Linux host"},
      {{"--lock-desktop"}, "--lock-desktop is not supported by the persistent Linux host"},
      {{"--adaptive-scale"}, "--adaptive-scale is not supported by the persistent Linux host"},
      {{"--allow-microphone"}, "--allow-microphone is not supported by the persistent Linux host"},
      {{"--virtual-displays"}, "--virtual-displays is not supported by the persistent Linux host"},
      {{"--kick-on-owner-disconnect"}, "--kick-on-owner-disconnect is not supported by the persistent Linux host"},
      // The ranges are checked after the walk, in order.
      {{"--port", "0", "--fps", "0"}, "persistent host port must be nonzero"},
      {{"--fps", "0"}, "persistent host fps out of range"},
      {{"--fps", "61"}, "persistent host fps out of range"},
      {{"--mbps", "0"}, "persistent host bitrate out of range"},
      {{"--mbps", "101"}, "persistent host bitrate out of range"},
      {{"--chroma", "444"}, "persistent Linux worker currently requires 8-bit 4:2:0 video"},
      {{"--encode-height", "1"}, "persistent Linux encode height out of range"},
      {{"--encode-height", "8193"}, "persistent Linux encode height out of range"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(c.args), c.error) << c.args.front();
  }
  // The edges of each range are taken.
  EXPECT_NO_THROW(walk({"--fps", "1", "--mbps", "1", "--encode-height", "2", "--chroma", "420"}));
  EXPECT_NO_THROW(walk({"--fps", "60", "--mbps", "100", "--encode-height", "8192"}));
}

}  // namespace
