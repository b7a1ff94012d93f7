// The file browser's checks of names, remote paths, desktop drops and File box lists, and the
// texts of its status line, sizes and modified times.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <fstream>

#include "client/files/browser.hpp"
#include "client/files/presentation.hpp"
#include "tests/support/temp_folder.hpp"

namespace {

namespace vfb = qz_stream::viewer_file_browser;
namespace pres = qz_stream::file_transfer_presentation;
namespace st = qz_stream::session_tools;

// Only qz_base::Error is turned into text; an exception of another type escapes and fails the
// calling test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const qz_base::Error& e) {
    return e.message();
  }
  return "";
}

TEST(BrowserRecords, NamesAndJoins) {
  struct Row {
    std::string name;
    bool valid;
  };
  // Only one or two dots are special, so three dots pass. The 300-character row shows that this
  // check sets no 255-byte limit. The last row gives an explicit length because a plain literal
  // would end at the NUL and test just "a".
  const Row names[] = {{"...", true},       {"a b", true},  {"한글.txt", true}, {std::string(300, 'x'), true},
                       {"", false},          {".", false},   {"..", false},     {"a/b", false},
                       {"a\\b", false},      {std::string("a\0b", 3), false}};
  for (const auto& row : names) EXPECT_EQ(vfb::valid_name(row.name), row.valid) << row.name;

  struct Join {
    std::string folder, name;
    std::optional<std::string> joined;
  };
  // An empty folder stands for the top level, so the joined path gets no leading slash. The
  // refused rows cover a parent step, an absolute folder, a trailing slash, a doubled slash and an
  // empty name.
  const Join joins[] = {{"", "x", "x"},        {"a/b", "x", "a/b/x"}, {"", "..", std::nullopt},
                        {"/a", "x", std::nullopt}, {"a/", "x", std::nullopt}, {"a//b", "x", std::nullopt},
                        {"a/../b", "x", std::nullopt}, {"a", "", std::nullopt}};
  for (const auto& row : joins) EXPECT_EQ(vfb::remote_join(row.folder, row.name), row.joined) << row.folder;
}

TEST(BrowserRecords, BoxCatalogue) {
  // The default size of 1 lets most rows differ only in path and name, so a refusal points at
  // those.
  auto file = [](std::string path, std::string name, std::uint64_t size = 1) {
    return st::SharedFile{st::OfferedFile{std::move(path), std::move(name), size}, st::FileSender::host};
  };
  struct Row {
    const char* what;
    std::vector<st::SharedFile> files;
    bool valid;
  };
  std::vector<st::SharedFile> too_many;
  // The paths run from d/f0 to d/f64 and are all different, so this list cannot be refused for a
  // repeated path.
  for (int i = 0; i < 65; ++i) too_many.push_back(file("d/f" + std::to_string(i), "f"));
  // The duplicate row repeats the path under two different names, which shows that the path alone
  // must be unique. The oversized row is one byte above 2^36, or 64 GiB.
  const Row rows[] = {
      {"empty", {}, true},
      {"two offers", {file("file-box-host-1/a.txt", "a.txt"), file("file-box-1/b", "b")}, true},
      {"name with slash", {file("x/a", "a/b")}, false},
      {"name dot-dot", {file("x/a", "..")}, false},
      {"path with empty piece", {file("x//a", "a")}, false},
      {"path up", {file("../a", "a")}, false},
      {"duplicate path", {file("x/a", "a"), file("x/a", "b")}, false},
      {"too large", {file("x/a", "a", (std::uint64_t{1} << 36) + 1)}, false},
      {"65 files", too_many, false},
  };
  for (const auto& row : rows) EXPECT_EQ(vfb::valid_box_catalog(row.files), row.valid) << row.what;
}

TEST(BrowserRecords, ExternalKindListsTheParentAndFollowsNoLink) {
  qz_test::TempFolder dir("qz-fb-drop");
  std::filesystem::create_directory(dir.path / "folder");
  // The temporary stream is destroyed at the end of this statement, so the file is written and
  // closed before the checks look at it.
  std::ofstream(dir.path / "file.txt") << "x";
  std::filesystem::create_symlink(dir.path / "folder", dir.path / "link");
  EXPECT_TRUE(vfb::external_kind(dir.path / "folder"));
  EXPECT_FALSE(vfb::external_kind(dir.path / "file.txt"));
  struct Row {
    std::filesystem::path path;
    const char* error;
  };
  // The name ending in byte 0xff, which cannot occur in UTF-8, is never created on disk. It still
  // expects the invalid-path text and not the one for a missing entry, so the name has to be
  // checked before the disk is asked.
  const Row rows[] = {
      {"/", "상위 폴더 없음"},
      {dir.path / "gone.txt", "전송할 항목을 확인할 수 없습니다"},
      {dir.path / std::string("bad\xff"), "잘못된 경로"},
      // A link to a folder is not a folder: it is listed as what it is, and a link is not sent.
      {dir.path / "link", "전송할 항목을 확인할 수 없습니다"},
  };
  for (const auto& row : rows) EXPECT_EQ(error_of([&] { vfb::external_kind(row.path); }), row.error) << row.path;
}

TEST(TransferPresentation, SizesAndTimes) {
  struct Size {
    std::uint64_t bytes;
    const char* text;
  };
  // The rows sit on the unit boundaries: 1023 stays in bytes, 1024 moves to KB, and 1536 / 1024
  // gives 1.5. The last row stays in GB although it is 2 TiB.
  const Size sizes[] = {{0, "0 B"},          {1023, "1023 B"},         {1024, "1.0 KB"},
                        {1536, "1.5 KB"},    {1048576, "1.0 MB"},      {std::uint64_t{1} << 30, "1.0 GB"},
                        {std::uint64_t{2} << 40, "2048.0 GB"}};
  for (const auto& row : sizes) EXPECT_EQ(pres::format_size(row.bytes), row.text) << row.bytes;

  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // modified_text uses local time, so the zone is fixed to UTC first; tzset is needed because
  // localtime_r may not reread TZ itself. Month, day, hour and minute are all single digits here,
  // which checks the zero padding.
  EXPECT_EQ(pres::modified_text(1709629620), "2024-03-05 09:07");
  EXPECT_EQ(pres::modified_text(std::nullopt), "—");
  EXPECT_EQ(pres::modified_text(std::uint64_t{1} << 63), "—");
  EXPECT_EQ(pres::modified_text(~std::uint64_t{0}), "—");
}

TEST(TransferPresentation, StatusLine) {
  using Outcome = pres::TransferPresentation::Outcome;
  pres::TransferPresentation p;
  EXPECT_EQ(p.view(std::nullopt, 0, false), std::make_pair(std::string("연결 안 됨"), std::uint8_t{0}));
  EXPECT_EQ(p.view(std::nullopt, 0, true).first, "준비");

  struct Active {
    pres::ActiveView view;
    const char* text;
    std::uint8_t bar;
  };
  // The percent is 512 * 100 / 2048 = 25 in the first row and 0 for a zero total. With 5000 of 10
  // the percent is capped at 100 while the text keeps the raw size. One byte short of the 64-bit
  // maximum must round down to 99, although both sizes print alike as doubles.
  const Active actives[] = {
      {{"a.bin", 512, 2048, true, false}, "보내는 중 a.bin · 25% · 512 B / 2.0 KB · 대기 3개", 25},
      {{"a.bin", 0, 0, false, false}, "받는 중 a.bin · 0% · 0 B / 0 B · 대기 3개", 0},
      {{"a.bin", 5000, 10, false, true}, "취소 중 a.bin · 100% · 4.9 KB / 10 B · 대기 3개", 100},
      {{"huge", ~std::uint64_t{0} - 1, ~std::uint64_t{0}, true, false},
       "보내는 중 huge · 99% · 17179869184.0 GB / 17179869184.0 GB · 대기 3개", 99},
  };
  for (const auto& row : actives) {
    EXPECT_EQ(p.view(row.view, 3, true), std::make_pair(std::string(row.text), row.bar));
  }

  p.notice = "알림";
  EXPECT_EQ(p.view(std::nullopt, 0, true).first, "알림");
  EXPECT_EQ(p.view(actives[0].view, 3, true).first, actives[0].text);  // a running transfer comes first

  // The 40 passed here is stored, but a Done text shows a fixed 100.
  p.finish("a.bin", std::nullopt, true, 40);  // done although cancelling was asked
  EXPECT_FALSE(p.notice);
  EXPECT_EQ(p.view(std::nullopt, 0, true), std::make_pair(std::string("전송 완료: a.bin · 100%"), std::uint8_t{100}));
  p.finish("b.bin", "host went away", false, 40);
  EXPECT_EQ(p.view(std::nullopt, 0, true), std::make_pair(std::string("전송 실패: b.bin · 40% · host went away"),
                                                          std::uint8_t{40}));
  // A failure together with a cancel request gives AfterCancel, and the error text is still shown.
  p.finish("c.bin", "file transfer cancelled", true, 7);
  EXPECT_EQ(p.outcome, Outcome::AfterCancel);
  EXPECT_EQ(p.view(std::nullopt, 0, true).first, "취소 요청 후 결과: c.bin · 7% · file transfer cancelled");
  p.start();
  EXPECT_EQ(p.outcome, Outcome::AfterCancel);  // start keeps the outcome
  p.reset();
  EXPECT_EQ(p.view(std::nullopt, 0, false).first, "연결 안 됨");
}

}  // namespace
