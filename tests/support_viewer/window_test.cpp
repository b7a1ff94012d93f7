// The support viewer program with its window, started as the launcher starts it, against a real
// qz-host support window that shares X server A: the session is the launch record's alone, so a
// view-only switch or a malformed line in the profile's saved viewer settings neither takes the
// person's input away nor stops the session.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "tests/harness/input_pair.hpp"
#include "tests/support_viewer/world.hpp"

namespace {

using qz_test::support_viewer::has_offerable_address;
using qz_test::support_viewer::kPassword;
using qz_test::support_viewer::SupportWorld;

class SupportViewerWindow : public ::testing::Test, protected qz_test::InputPair {
 protected:
  void SetUp() override {
    if (!has_offerable_address()) GTEST_SKIP() << "no interface address a descriptor may offer";
    if (auto why = start_displays()) GTEST_SKIP() << *why;
  }
};

TEST_F(SupportViewerWindow, TheProfilesSavedViewerSettingsLeaveTheSessionAlone) {
  for (const char* saved : {"no-input =\n", "window = abc\n"}) {
    SCOPED_TRACE(saved);
    SupportWorld world({"--capture"}, {{"DISPLAY", a_->display()}});
    ASSERT_TRUE(world.published()) << world.host->all();
    qz_test::TempDir profile("qz-support-viewer-profile");
    std::filesystem::create_directories(profile.path() / "config");
    std::ofstream(profile.path() / "config" / "config") << saved;
    qz_test::HostProcess viewer({"--support-viewer-stdin"},
                                {{"DISPLAY", b_->display()}, {"QUENZEL_PROFILE_DIR", profile.path().string()}},
                                QZ_CLIENT_BIN, true);
    viewer.write_stdin(world.launch_line(kPassword));
    // The window shows the host's picture and a key typed into it reaches A.
    const bool up = attach(viewer, [&] { return world.host->all(); });
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(up) << failure_;
    viewer.signal(SIGTERM);
    EXPECT_EQ(viewer.wait(), 0) << viewer.all();
  }
}

}  // namespace
