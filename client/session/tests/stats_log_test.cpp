// The statistics log as the window uses it: its lines, an existing file left untouched, a write
// failure that stops it for good (on /dev/full), and the hold that drops the log after one.
#include "client/session/stats_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/json_value.hpp"
#include "tests/support/temp_folder.hpp"

namespace sl = qz_stream::session_log;

namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(SessionStatsLog, AFrameLinePerRecordFlushedWhenDropped) {
  qz_test::TempFolder dir("qz-stats-log");
  const auto path = dir.path / "stats.jsonl";
  {
    auto log = sl::SessionLog::create(path);
    sl::FramePresented f;
    f.frame_id = 7;
    f.decode_ms = INFINITY;
    f.decoded_to_present_ms = 0.1;
    f.target_already_passed = true;
    log->record_frame_presented(f);
    f.frame_id = 8;
    f.decode_ms = 2.5;
    log->record_frame_presented(f);
  }
  const std::string text = read_file(path);
  std::istringstream lines(text);
  std::string line;
  std::vector<std::string> got;
  while (std::getline(lines, line)) got.push_back(line);
  ASSERT_EQ(got.size(), 2u) << text;
  EXPECT_TRUE(got[0].starts_with(
      R"({"schema_version":1,"source":"quenzel_viewer","event":"viewer_frame_presented","monotonic_ns":)"))
      << got[0];
  EXPECT_NE(got[0].find(R"("frame_id":7,"decode_ms":null,"decoded_to_present_ms":0.1,)"), std::string::npos) << got[0];
  EXPECT_TRUE(got[0].ends_with(R"("target_already_passed":true})")) << got[0];
  EXPECT_NE(got[1].find(R"("frame_id":8,"decode_ms":2.5,)"), std::string::npos) << got[1];
  // The wall clock is the monotonic one moved by one offset: the same difference on every line.
  auto offset = [](const std::string& l) {
    const auto value = [&](const std::string& key) {
      const auto at = l.find("\"" + key + "\":") + key.size() + 3;
      return std::stoull(l.substr(at));
    };
    return value("wall_time_unix_ns") - value("monotonic_ns");
  };
  EXPECT_EQ(offset(got[0]), offset(got[1]));
}

TEST(SessionStatsLog, AnExistingFileIsRefusedAndUntouched) {
  qz_test::TempFolder dir("qz-stats-log");
  const auto path = dir.path / "stats.jsonl";
  std::ofstream(path) << "keep me";
  try {
    (void)sl::SessionLog::create(path);
    ADD_FAILURE() << "an existing file was taken";
  } catch (const qz_base::Error& e) {
    EXPECT_EQ(e.chain(), fmt::format("create stats log {}: File exists (os error 17)", path.string()));
  }
  EXPECT_EQ(read_file(path), "keep me");
}

TEST(SessionStatsLog, AWriteFailureStopsTheLogAndTheHoldDropsIt) {
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  auto log = sl::SessionLog::over(fd);
  sl::FramePresented f;
  std::string failure;
  // Enough lines to pass the write buffer; the writer then fails and every later record does.
  for (int i = 0; i < 200000 && failure.empty(); ++i) {
    try {
      log->record_frame_presented(f);
    } catch (const qz_base::Error& e) {
      if (e.chain().find("queue exceeded") == std::string::npos) failure = e.chain();
    }
  }
  EXPECT_TRUE(failure.starts_with("session stats writer stopped: write stats log: No space left on device")) << failure;

  sl::StatsLogHold hold(std::move(log));
  ::testing::internal::CaptureStderr();
  hold.frame_presented(f);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("disabling session stats log after write failure: session stats writer stopped: "))
      << err;
  EXPECT_FALSE(hold.active());
}

TEST(SessionStatsLog, ASnapshotLineCarriesTheTwentyFiguresAfterTheCommonKeys) {
  qz_test::TempFolder dir("qz-stats-log");
  const auto path = dir.path / "stats.jsonl";
  qz_client::session_hud::Snapshot s;
  s.encode_ms = 1.5F;
  s.fps = NAN;
  s.fec = 3;
  s.congested = true;
  s.video_codec = 1;
  {
    sl::StatsLogHold hold(sl::SessionLog::create(path));
    hold.snapshot(s);
  }
  const std::string line = read_file(path);
  ASSERT_TRUE(line.ends_with("}\n")) << line;
  EXPECT_TRUE(line.starts_with(R"({"schema_version":1,"source":"quenzel_viewer","event":"session_snapshot","monotonic_ns":)"))
      << line;
  EXPECT_NE(line.find(R"(,"encode_ms":1.5,)"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("fps":null,"fec":3,)"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("congested":true,"video_codec":1,)"), std::string::npos) << line;
  EXPECT_NO_THROW((void)qz_base::json::parse(line.substr(0, line.size() - 1))) << line;
}

// The writer is held on a pipe nobody reads: the queue fills, and the record after its 1024th
// line is refused without waiting.
TEST(SessionStatsLog, AFullQueueRefusesTheNextLineWithoutWaiting) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  auto log = sl::SessionLog::over(p[1]);
  sl::FramePresented f;
  std::string failure;
  for (int i = 0; i < 100000 && failure.empty(); ++i) {
    try {
      log->record_frame_presented(f);
    } catch (const qz_base::Error& e) {
      failure = e.chain();
    }
  }
  EXPECT_EQ(failure, "session stats writer queue exceeded 1024 events");
  // Reading the pipe lets the writer finish, so the log can go.
  std::thread drain([fd = p[0]] {
    char buffer[65536];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
  });
  log.reset();
  drain.join();
  ::close(p[0]);
}

}  // namespace
