// The parts of the portal capture that need no portal: repacking mapped buffers into packed
// even-sized frames, the host session directory, and the restore-token files.
#include "host/capture/pipewire.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "host/session/lock.hpp"

namespace {

namespace cp = qz_stream::capture_pipewire;
using std::filesystem::path;

// A buffer of `rows` rows of `stride` bytes after `offset` bytes, each pixel (x, y) holding the
// bytes x, y, 7, 9 and the padding 0xAA.
std::vector<std::uint8_t> picture(std::uint32_t w, std::uint32_t rows, std::uint32_t stride, std::uint32_t offset) {
  std::vector<std::uint8_t> b(offset + std::size_t{stride} * rows, 0xAA);
  for (std::uint32_t y = 0; y < rows; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &b[offset + std::size_t{y} * stride + x * 4];
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = 7;
      p[3] = 9;
    }
  }
  return b;
}

TEST(CapturePipeWireRepack, StripsPaddingAndCutsToEvenSizes) {
  struct Case {
    const char* name;
    std::uint32_t w, h, stride_bytes, offset;
    std::int32_t chunk_stride;
  };
  const Case cases[] = {
      {"padded rows", 6, 4, 6 * 4 + 16, 0, 6 * 4 + 16},
      {"stride 0 means width * 4", 6, 4, 24, 0, 0},
      {"negative stride means width * 4", 6, 4, 24, 0, -5},
      {"odd size and an offset", 7, 5, 7 * 4 + 4, 12, 7 * 4 + 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = picture(c.w, c.h, c.stride_bytes, c.offset);
    cp::BufferView v{bytes.data(), bytes.size(), c.offset, static_cast<std::uint32_t>(bytes.size() - c.offset), c.chunk_stride};
    auto out = cp::repack(v, c.w, c.h);
    ASSERT_TRUE(out);
    const std::uint32_t ew = c.w & ~1u, eh = c.h & ~1u;
    ASSERT_EQ(out->size(), std::size_t{ew} * eh * 4);
    for (std::uint32_t y = 0; y < eh; ++y) {
      for (std::uint32_t x = 0; x < ew; ++x) {
        const std::uint8_t* p = out->data() + (std::size_t{y} * ew + x) * 4;
        ASSERT_EQ(p[0], x);
        ASSERT_EQ(p[1], y);
        ASSERT_EQ(p[3], 9);
      }
    }
  }
}

TEST(CapturePipeWireRepack, UnusableBuffersYieldNoFrame) {
  auto bytes = picture(4, 4, 16, 0);
  struct Case {
    const char* name;
    cp::BufferView view;
    std::uint32_t w, h;
  };
  const Case cases[] = {
      {"not mapped", {nullptr, 0, 0, 64, 16}, 4, 4},
      {"empty chunk", {bytes.data(), bytes.size(), 0, 0, 16}, 4, 4},
      {"mapped memory too short", {bytes.data(), bytes.size() - 1, 0, 64, 16}, 4, 4},
      {"offset pushes it past the end", {bytes.data(), bytes.size(), 4, 60, 16}, 4, 4},
      {"no format yet", {bytes.data(), bytes.size(), 0, 64, 16}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cp::repack(c.view, c.w, c.h), std::nullopt);
  }
}

TEST(HostSessions, CountsServedSessionsAndNeverGoesBelowZero) {
  namespace hl = qz_stream::hostlock;
  const std::uint32_t before = hl::sessions();
  hl::session_started();
  hl::session_started();
  EXPECT_EQ(hl::sessions(), before + 2);
  hl::session_ended();
  hl::session_ended();
  EXPECT_EQ(hl::sessions(), before);
  for (std::uint32_t i = 0; i <= before; ++i) hl::session_ended();  // one more end than starts
  EXPECT_EQ(hl::sessions(), 0u);
}

class RestoreToken : public testing::Test {
 protected:
  path dir_ = [] {
    std::string t = (std::filesystem::temp_directory_path() / "qz-token-XXXXXX").string();
    return path(::mkdtemp(t.data()));
  }();
  void TearDown() override { std::filesystem::remove_all(dir_); }
};

TEST_F(RestoreToken, ReadingTrimsAndRefusesWhatIsNotAToken) {
  struct Case {
    std::string content;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"abc", "abc"},
      {"  abc\n", "abc"},
      {"\n\r\n  ", std::nullopt},
      {"", std::nullopt},
      {std::string("ab\0c", 4), std::nullopt},
      {std::string(20000, 'a'), std::nullopt},
  };
  for (const Case& c : cases) {
    std::ofstream(dir_ / "t", std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(cp::read_token(dir_ / "t"), c.token) << c.content.size();
  }
  EXPECT_EQ(cp::read_token(dir_ / "missing"), std::nullopt);
}

TEST_F(RestoreToken, WritingMakesAPrivateFileInAPrivateDirectory) {
  const path file = dir_ / "session" / "nested" / "screencast.token";
  cp::write_token(file, "grant");
  cp::write_token(file, "grant-2");  // replaced whole
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "grant-2");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // No temporary file is left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(RestoreToken, ADirectoryOthersMayWriteIsRefused) {
  const path shared = dir_ / "shared";
  std::filesystem::create_directories(shared);
  ::chmod(shared.c_str(), 0777);
  EXPECT_THROW(cp::write_token(shared / "screencast.token", "grant"), qz_base::Error);
  EXPECT_FALSE(std::filesystem::exists(shared / "screencast.token"));
}

}  // namespace
