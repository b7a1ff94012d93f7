// The portal path end to end: a fake desktop portal on a private bus hands over a real PipeWire
// remote and the node of a test video source; the capture repacks its padded BGRx buffers into
// packed even-sized frames, follows a format change, and keeps the restore tokens as private
// files.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "host/capture/pipewire.hpp"
#include "tests/fakes/fake_portal.hpp"
#include "tests/fakes/video_producer.hpp"
#include "tests/harness/pipewire_env.hpp"

namespace {

using namespace std::chrono_literals;
namespace cp = qz_stream::capture_pipewire;
using Sizes = qz_host::linux::capture::Sizes;

std::uint32_t pattern(int x, int y, std::uint64_t) {
  return (static_cast<std::uint32_t>(x * 5 + y) & 0xFF) << 16 | (static_cast<std::uint32_t>(y * 3) & 0xFF) << 8 |
         (static_cast<std::uint32_t>(x) & 0xFF);
}

bool shows_pattern(const cp::CapturedFrame& f) {
  if (f.pixels.size() != std::size_t{f.width} * f.height * 4) return false;
  for (std::uint32_t y = 0; y < f.height; ++y) {
    for (std::uint32_t x = 0; x < f.width; ++x) {
      const std::uint8_t* p = f.pixels.data() + (std::size_t{y} * f.width + x) * 4;
      const std::uint32_t v = pattern(static_cast<int>(x), static_cast<int>(y), 0);
      if (p[0] != (v & 0xFF) || p[1] != ((v >> 8) & 0xFF) || p[2] != ((v >> 16) & 0xFF)) return false;
    }
  }
  return true;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// One PipeWire world, one video source and one profile for the whole suite: the session
// directory is resolved once per process.
class PortalCapture : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (qz_test::PipeWireEnv::missing()) return;
    profile_ = new qz_test::TempDir("qz-profile");
    ::setenv("QUENZEL_PROFILE_DIR", profile_->path().c_str(), 1);
    env_ = new qz_test::PipeWireEnv();
    producer_ = new qz_test::VideoProducer(321, 241, 24, pattern);
  }
  static void TearDownTestSuite() {
    delete producer_;
    delete env_;
    delete profile_;
    producer_ = nullptr;
    env_ = nullptr;
    profile_ = nullptr;
  }
  void SetUp() override {
    if (auto why = qz_test::PipeWireEnv::missing()) GTEST_SKIP() << *why;
    std::filesystem::remove_all(runtime());
  }

  static std::filesystem::path runtime() { return profile_->path() / "runtime"; }

  static qz_test::FakePortalConfig config(std::optional<std::pair<std::int32_t, std::int32_t>> size = std::pair{640, 480}) {
    qz_test::FakePortalConfig c;
    c.streams.push_back({producer_->node_id(), size, 1});
    c.pipewire_socket = env_->dir() / "run" / "pipewire-0";
    return c;
  }

  static std::string start_error(bool virtual_capture) {
    try {
      cp::ScreenCapture::start_with_source(30, 3, false, virtual_capture);
    } catch (const qz_base::Error& e) {
      return e.chain();
    }
    return "started";
  }

  static qz_test::TempDir* profile_;
  static qz_test::PipeWireEnv* env_;
  static qz_test::VideoProducer* producer_;
};

qz_test::TempDir* PortalCapture::profile_ = nullptr;
qz_test::PipeWireEnv* PortalCapture::env_ = nullptr;
qz_test::VideoProducer* PortalCapture::producer_ = nullptr;

TEST_F(PortalCapture, RepacksFramesAndKeepsTheRestoreTokenPrivate) {
  auto cfg = config();
  cfg.restore_token = "grant-1";
  qz_test::FakePortal portal(cfg);
  {
    auto cap = cp::ScreenCapture::start_with_cursor(30, 3, false);
    EXPECT_EQ(cap->sizes(), (Sizes{320, 240, 640, 480}));
    std::optional<cp::CapturedFrame> frame;
    for (int i = 0; i < 100 && !frame; ++i) {
      if (auto f = cap->next_frame(100ms); f && shows_pattern(*f)) frame = f;
    }
    ASSERT_TRUE(frame) << "no frame showed the producer's pattern without its padding";
    EXPECT_EQ(frame->width, 320u);
    EXPECT_EQ(frame->height, 240u);
    EXPECT_EQ(cap->terminal_error(), std::nullopt);
    EXPECT_FALSE(cap->can_park());
    cap->stop();
    cap->stop();
  }
  auto log = portal.log();
  EXPECT_EQ(log.calls, (std::vector<std::string>{"CreateSession", "SelectSources", "Start", "OpenPipeWireRemote", "Close"}));
  EXPECT_EQ(log.select_options, (std::map<std::string, std::string>{
                                    {"types", "1"}, {"multiple", "false"}, {"cursor_mode", "1"}, {"persist_mode", "2"}}));

  const auto token = runtime() / "screencast.token";
  EXPECT_EQ(slurp(token), "grant-1");
  EXPECT_EQ(mode_of(token), 0600u);
  EXPECT_EQ(mode_of(runtime()), 0700u);
  EXPECT_FALSE(std::filesystem::exists(runtime() / "screencast-virtual.token"));

  // The next start sends the saved grant; a start whose results carry no token leaves it.
  cfg.restore_token.reset();
  portal.set_config(cfg);
  auto again = cp::ScreenCapture::start_with_cursor(30, 3, true);
  EXPECT_EQ(portal.log().select_options["restore_token"], "grant-1");
  EXPECT_EQ(portal.log().select_options["cursor_mode"], "2");
  again.reset();
  EXPECT_EQ(slurp(token), "grant-1");
}

TEST_F(PortalCapture, TokenFilesAreTrimmedAndBlankOnesSendNothing) {
  qz_test::FakePortal portal(config());
  std::filesystem::create_directories(runtime());
  struct Case {
    std::string content;
    std::optional<std::string> sent;
  };
  for (const Case& c : {Case{"  grant-2\n", "grant-2"}, Case{" \n\r\n", std::nullopt}}) {
    SCOPED_TRACE(c.content);
    std::ofstream(runtime() / "screencast.token", std::ios::trunc) << c.content;
    auto cap = cp::ScreenCapture::start_with_cursor(30, 3, false);
    auto options = portal.log().select_options;
    if (c.sent) {
      EXPECT_EQ(options["restore_token"], *c.sent);
    } else {
      EXPECT_EQ(options.count("restore_token"), 0u);
    }
  }
}

TEST_F(PortalCapture, RefusalsCloseTheSessionAndSayWhy) {
  struct Case {
    const char* name;
    bool virtual_capture;
    std::uint32_t available;
    std::uint32_t start_response;
    bool no_streams;
    std::string error;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"virtual without the virtual bit", true, 1, 0, false,
       "portal/pipewire setup failed: the desktop portal does not advertise virtual monitors", {}},
      {"virtual answered with a monitor", true, 5, 0, false,
       "portal/pipewire setup failed: the desktop portal did not return a virtual monitor",
       {"CreateSession", "SelectSources", "Start", "Close"}},
      {"dismissed dialog", false, 1, 1, false,
       "portal/pipewire setup failed: Start response (was the consent dialog dismissed?): the portal answered with "
       "response code 1",
       {"CreateSession", "SelectSources", "Start", "Close"}},
      {"no streams", false, 1, 0, true, "portal/pipewire setup failed: portal returned no streams",
       {"CreateSession", "SelectSources", "Start", "Close"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config();
    cfg.available_source_types = c.available;
    cfg.start_response = c.start_response;
    if (c.no_streams) cfg.streams.clear();
    qz_test::FakePortal portal(cfg);
    EXPECT_EQ(start_error(c.virtual_capture), c.error);
    EXPECT_EQ(portal.log().calls, c.calls);
    EXPECT_EQ(portal.log().sessions_open, 0);
  }
}

TEST_F(PortalCapture, VirtualCaptureKeepsItsOwnToken) {
  auto cfg = config();
  cfg.streams[0].source_type = 4;
  cfg.restore_token = "virtual-grant";
  qz_test::FakePortal portal(cfg);
  auto cap = cp::ScreenCapture::start_virtual(30, 3, false);
  EXPECT_EQ(portal.log().select_options["types"], "4");
  cap.reset();
  EXPECT_EQ(slurp(runtime() / "screencast-virtual.token"), "virtual-grant");
  EXPECT_FALSE(std::filesystem::exists(runtime() / "screencast.token"));
}

TEST_F(PortalCapture, FormatChangeIsReportedThroughSizesAndFrames) {
  qz_test::FakePortal portal(config(std::nullopt));  // no size from the portal
  auto cap = cp::ScreenCapture::start_with_cursor(30, 0, false);
  EXPECT_EQ(cap->sizes(), (Sizes{320, 240, 321, 241}));

  // A reader that never reads: the queue of depth 0 holds one frame, the rest are counted, not
  // queued. (The source goes on sending, so the count cannot tell a queue of one from one of two;
  // the queue's own test shows how many it holds.)
  ASSERT_TRUE(cap->wait_for_published(4, 10s));
  EXPECT_GE(cap->dropped_frames(), 3u);
  auto last = cap->last_frame();
  auto next = cap->next_frame(0ms);
  ASSERT_TRUE(last && next);

  producer_->resize(161, 121);
  struct Restore {
    ~Restore() { producer_->resize(321, 241); }
  } restore;
  std::optional<cp::CapturedFrame> small;
  for (int i = 0; i < 100 && !small; ++i) {
    if (auto f = cap->next_frame(100ms); f && f->width == 160) small = f;
  }
  ASSERT_TRUE(small) << "frames never followed the new format";
  EXPECT_EQ(small->height, 120u);
  EXPECT_EQ(small->pixels.size(), 160u * 120u * 4u);
  EXPECT_EQ(cap->sizes().width, 160u);
  EXPECT_EQ(cap->sizes().height, 120u);
}

}  // namespace
