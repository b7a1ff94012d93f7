#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "base/bounded_wait.hpp"
#include "base/json.hpp"
#include "host/session/participants.hpp"

namespace {

namespace hp = qz_stream::host_participants;

TEST(Participants, StatusListsEightCleanedNames) {
  std::string kana;
  for (int i = 0; i < 22; ++i) kana += "\xE3\x81\x82";  // 66 bytes of three-byte characters
  std::vector<std::optional<std::string>> names = {"  Ann ", std::nullopt, "\x01 \t", kana, "E", "F", "G", "H", "ninth"};
  const auto status = hp::Status::make(names);
  EXPECT_EQ(status.pid, static_cast<std::uint32_t>(::getpid()));
  ASSERT_EQ(status.viewers.size(), 8u);
  EXPECT_EQ(status.viewers[0].display_name, "Ann");
  EXPECT_EQ(status.viewers[1].display_name, std::nullopt);
  EXPECT_EQ(status.viewers[2].display_name, std::nullopt);
  EXPECT_EQ(status.viewers[3].display_name, kana.substr(0, 63)) << "cut at a character boundary";
  EXPECT_EQ(status.viewers[7].display_name, "H");
  const std::string json = qz_base::json::encode(status);
  EXPECT_NE(json.find("{\"display_name\":null}"), std::string::npos) << json;
  EXPECT_EQ(json.find("\"version\":1,\"pid\":"), 1u) << json;
  EXPECT_NE(qz_base::json::encode(hp::Status::make({})).find("\"viewers\":[]"), std::string::npos);
}

TEST(Participants, PublisherWritesAPrivateFileAndRemovesItOnRelease) {
  char tmpl[] = "/tmp/qz-participants-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path root = tmpl;
  // The directory does not exist yet: it is created private.
  const auto path = root / "runtime" / "host-participants-1.json";
  std::mutex m;
  std::vector<std::optional<std::string>> names = {"first", std::nullopt};
  auto publisher = hp::Publisher::start(
      [&] {
        std::lock_guard lock(m);
        return names;
      },
      path);
  qz_base::poll_bounded(fmt::format("{} to exist", path.string()), [&] { return std::filesystem::exists(path); },
                        [] { return std::string("no file"); });
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const auto read = qz_base::json::decode<hp::Status>(std::string_view(
      [&] {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      }()));
  ASSERT_EQ(read.viewers.size(), 2u);
  EXPECT_EQ(read.viewers[0].display_name, "first");
  EXPECT_EQ(read.viewers[1].display_name, std::nullopt);
  publisher.reset();
  EXPECT_FALSE(std::filesystem::exists(path));
  for (const auto& e : std::filesystem::directory_iterator(path.parent_path())) ADD_FAILURE() << "left " << e.path();
  std::filesystem::remove_all(root);
}

}  // namespace
