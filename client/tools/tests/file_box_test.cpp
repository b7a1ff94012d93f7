// The File box's name rules, the check of a host's File box list, and what the tools do with a
// dropped or offered file before anything reaches a host.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "client/tools/file_box.hpp"
#include "client/tools/tests/host_snapshot.hpp"
#include "client/tools/tools.hpp"

namespace {

namespace lt = qz_client::linux::linux_session_tools;
namespace st = qz_stream::session_tools;

TEST(FileBox, SafeComponents) {
  struct Case {
    std::string name;
    bool safe;
  };
  for (const Case& c : {Case{"report.pdf", true}, Case{".hidden", true}, Case{"with space \xC3\xA9t\xC3\xA9", true},
                        Case{std::string(255, 'a'), true}, Case{std::string(256, 'a'), false}, Case{"", false},
                        Case{".", false}, Case{"..", false}, Case{".quenzel-upload-1234", false},
                        Case{"a/b", false}, Case{"a\\b", false}, Case{std::string("a\0b", 3), false}}) {
    EXPECT_EQ(lt::safe_component(c.name), c.safe) << c.name;
  }
}

TEST(FileBox, HostListsAreChecked) {
  auto offer = [](std::string path, std::string name, std::uint64_t size = 1) {
    return st::SharedFile{st::OfferedFile{std::move(path), std::move(name), size}, st::FileSender::host};
  };
  struct Case {
    const char* what;
    std::vector<st::SharedFile> files;
    std::optional<std::string> error;
  };
  std::vector<st::SharedFile> many;
  for (int i = 0; i < 65; ++i) many.push_back(offer("d/f" + std::to_string(i), "f"));
  std::vector<st::SharedFile> sixty_four(many.begin(), many.begin() + 64);
  const std::vector<Case> cases = {
      {"fine", {offer("file-box-1/0-2", "a.txt"), offer("x", "b")}, std::nullopt},
      {"64 offers", sixty_four, std::nullopt},
      {"65 offers", many, lt::kTooManyOffers},
      {"name ..", {offer("d/f", "..")}, lt::kInvalidOffer},
      {"upload temporary", {offer("d/f", ".quenzel-upload-x")}, lt::kInvalidOffer},
      {"empty path", {offer("", "a")}, lt::kInvalidOffer},
      {"leading slash", {offer("/d/f", "a")}, lt::kInvalidOffer},
      {"trailing slash", {offer("d/f/", "a")}, lt::kInvalidOffer},
      {"double slash", {offer("d//f", "a")}, lt::kInvalidOffer},
      {"part ..", {offer("d/../f", "a")}, lt::kInvalidOffer},
      {"part over 255 bytes", {offer("d/" + std::string(256, 'p'), "a")}, lt::kInvalidOffer},
      {"same path twice", {offer("d/f", "a"), offer("d/f", "b")}, lt::kInvalidOffer},
      {"64 GiB", {offer("d/f", "a", lt::kMaxSharedFileSize)}, std::nullopt},
      {"a byte more", {offer("d/f", "a", lt::kMaxSharedFileSize + 1)}, lt::kInvalidOffer},
  };
  for (const auto& c : cases) {
    auto got = lt::validate_shared_files(c.files);
    if (c.error) {
      ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.what;
      EXPECT_EQ(std::get<std::string>(got), *c.error) << c.what;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::vector<st::SharedFile>>(got)) << c.what;
      EXPECT_EQ(std::get<std::vector<st::SharedFile>>(got), c.files) << c.what;
    }
  }
}

TEST(FileBox, UploadNamesCarrySixteenHexDigits) {
  EXPECT_EQ(lt::upload_folder_name(0xAB), "file-box-00000000000000ab");
  EXPECT_EQ(lt::upload_file_name(~std::uint64_t{0}), "0-ffffffffffffffff");
}

class FileBoxTools : public ::testing::Test {
 protected:
  void host(std::vector<std::string> caps) { lt::testing::apply_host(tools, std::move(caps)); }
  qz_base::ManualClock clock;
  lt::Tools tools{clock, [](const std::string&) {}};
};

TEST_F(FileBoxTools, DropsGoToTheFileBoxOnlyWhileItsPanelIsOpen) {
  host({"file_box", "whiteboard", "participants"});
  for (lt::Panel other : {lt::Panel::none, lt::Panel::whiteboard, lt::Panel::participants}) {
    tools.panel = other;
    EXPECT_FALSE(tools.dropped_file("/tmp/a.txt"));
  }
  tools.panel = lt::Panel::file_box;
  EXPECT_TRUE(tools.dropped_file("relative.txt"));
  EXPECT_EQ(tools.notice(), lt::kChooseRegularFile);
  host({});
  tools.panel = lt::Panel::file_box;
  EXPECT_TRUE(tools.dropped_file("/tmp/a.txt"));
  EXPECT_EQ(tools.notice(), lt::kNoFileBox);
}

TEST_F(FileBoxTools, OfferedPathsNeedAnAbsolutePathAndASafeName) {
  for (const char* path : {"relative.txt", "/", "/tmp/back\\slash", "/tmp/not-utf8-\xFF", "/tmp/.quenzel-upload-1", "/tmp/"}) {
    tools.offer_local_file(path);
    EXPECT_EQ(tools.notice(), lt::kChooseRegularFile) << path;
    EXPECT_FALSE(tools.transfer_running());
  }
}

}  // namespace
