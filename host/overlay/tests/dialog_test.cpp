// The file dialog through a fake dialog program of the test's own (the product runs only its
// fixed path), and share and save on a real File box over a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/error.hpp"
#include "host/files/file_box.hpp"
#include "host/overlay/dialog.hpp"
#include "host/overlay/files.hpp"
#include "host/overlay/sections.hpp"
#include "tests/support/temp_root.hpp"

namespace {

using namespace qz_stream::linux_host_wing;
namespace fs = std::filesystem;

// Gives each test its own folder, named after the process id and the test, so that test processes
// running side by side do not share scripts or files.
class Dialog : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qz-dialog-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A fake dialog: a shell script with `body`.
  std::string program(const std::string& body) {
    // There is one script path per test, so each call replaces the previous script, and a
    // FileDialog built earlier would run the new one.
    const fs::path p = dir_ / "dialog";
    // The temporary stream closes the file at the end of this statement. Linux refuses to execute
    // a file that is still open for writing.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }

  // Runs the dialog with a session that stays alive and returns the full error chain, or "no
  // error" when choose() returns normally, whether with a path or a cancel.
  std::string error_of(const std::string& body, bool save = false) {
    try {
      (void)FileDialog(program(body)).choose(save, std::nullopt, [] { return true; });
    } catch (const qz_base::Error& e) {
      return e.chain();
    }
    return "no error";
  }

  fs::path dir_;
};

TEST_F(Dialog, OutcomesOfTheDialogProgram) {
  EXPECT_EQ(FileDialog(program("printf '/tmp/a b\\n'")).choose(false, std::nullopt, [] { return true; }), "/tmp/a b");
  // All trailing line ends are stripped, carriage return included, while the space inside the path
  // above is kept.
  EXPECT_EQ(FileDialog(program("printf '/tmp/c\\r\\n\\n'")).choose(false, std::nullopt, [] { return true; }), "/tmp/c");
  // Exit status 1 means the user cancelled: an empty result, not an error. Other failing statuses,
  // such as 3 and 4 below, are errors.
  EXPECT_EQ(FileDialog(program("exit 1")).choose(false, std::nullopt, [] { return true; }), std::nullopt);
  // The doubled backslashes leave the escapes for the shell's printf. In the second body the
  // control byte between the words becomes a space and the outer blanks are trimmed, giving "bad
  // thing". Long diagnostics are cut and marked, whereas an overlong path is refused outright,
  // since a shortened path would name another file.
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"kill -KILL $$", "zenity exited with signal: 9 (SIGKILL): no diagnostic"},
      {"printf '  bad\\001thing \\n' >&2; exit 3", "zenity exited with exit status: 3: bad thing"},
      {"head -c 3000 /dev/zero | tr '\\0' x >&2; exit 4", "[diagnostic truncated]"},
      {"head -c 20000 /dev/zero | tr '\\0' x", "file dialog selected path is too long"},
      {"printf '\\n'", "invalid selected path"},
      {"printf 'a\\000b'", "invalid selected path"},
      {"printf '\\377'", "file dialog output is not valid UTF-8"},
  };
  for (const auto& c : cases) EXPECT_NE(error_of(c.body).find(c.error), std::string::npos) << c.body << ": " << error_of(c.body);
}

TEST_F(Dialog, ArgumentsAreAListAndNeverAShellLine) {
  const fs::path args = dir_ / "args";
  // The script writes each argument on its own line, then its LC_ALL, and exits as cancelled. An
  // argument split at its spaces would show up as extra lines.
  const std::string body = "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args.string() +
                           "'; printf '%s\\n' \"$LC_ALL\" >> '" + args.string() + "'; exit 1";
  (void)FileDialog(program(body)).choose(true, std::string("x; rm -rf $HOME.txt"), [] { return true; });
  std::ifstream in(args);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // The suggested name arrives as one argument with its semicolon and $HOME untouched, which shows
  // that no shell has read it.
  EXPECT_EQ(all, "--file-selection\n--save\n--title=받은 파일 저장\n--filename=x; rm -rf $HOME.txt\nC.UTF-8\n");
  // The real command is only built and compared here, not run. Without saving there is no --save,
  // and without a name no --filename.
  EXPECT_EQ(file_dialog_command(false, std::nullopt).program, "/usr/bin/zenity");
  EXPECT_EQ(file_dialog_command(false, std::nullopt).arguments,
            (std::vector<std::string>{"--file-selection", "--title=공유할 파일 선택"}));
}

TEST_F(Dialog, ADialogThatOutlivesItsSessionIsKilled) {
  // Counts the liveness checks: the first two answer true and the third false, so the session ends
  // while the dialog is already running.
  std::atomic<int> asked{0};
  const auto started = std::chrono::steady_clock::now();
  try {
    (void)FileDialog(program("exec sleep 600")).choose(false, std::nullopt, [&] { return ++asked < 3; });
    FAIL() << "no error";
  } catch (const qz_base::Error& e) {
    EXPECT_EQ(e.chain(), "session ended during file selection");
  }
  // The readers ended, so the dialog's end closed its output: it was killed, not left running.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

TEST(FileRows, SizesAndSenders) {
  struct Case {
    std::uint64_t size;
    const char* text;
  } cases[] = {{0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KB"}, {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}};
  for (const auto& c : cases) EXPECT_EQ(size_text(c.size), c.text);
  qz_stream::session_tools::SharedFile mine{{"a", "a.txt", 10}, qz_stream::session_tools::FileSender::host};
  qz_stream::session_tools::SharedFile theirs{{"b", "b.txt", 2048}, qz_stream::session_tools::FileSender::viewer};
  // The 3 is the participant's number, shown only for files that came from a viewer. The host's
  // own files leave it out and cannot be saved.
  EXPECT_EQ(file_row(mine, "상대방 다운로드 대기", 3).detail, "10 B · 내가 공유함 · 상대방 다운로드 대기");
  EXPECT_FALSE(file_row(mine, "", 3).savable);
  EXPECT_EQ(file_row(theirs, "저장 위치 선택 대기", 3).detail, "2.0 KB · 참가자 #3 · 저장 위치 선택 대기");
  EXPECT_TRUE(file_row(theirs, "", 3).savable);
}

class FileSharing : public Dialog {
 protected:
  void SetUp() override {
    // Must run first, because it empties and creates the folder that the box is opened in.
    Dialog::SetUp();
    fs::create_directories(dir_ / "shared");
    box_ = qz_stream::linux_file_box::SessionFiles::create("whole", qz_test::open_temp_root((dir_ / "shared").string()),
                                                           [this] { return live_.load(); });
  }
  // The file section's state with one box and a scripted dialog. The box is captured by value, so
  // the state's callback holds its own share of it.
  FileWingState state(const std::string& body) {
    auto box = box_;
    return FileWingState(FileDialog(program(body)), [box] { return std::vector{box}; });
  }
  std::shared_ptr<qz_stream::linux_file_box::SessionFiles> box_;
  // The box asks this for its authority; setting it to false plays the end of the session. It is
  // atomic because the dialog runs apart from the test's thread.
  std::atomic<bool> live_{true};
  Snapshot whole{std::nullopt, 5, {0, 0, 800, 600}};
};

TEST_F(FileSharing, ShareCopiesTheChosenFileIntoTheBox) {
  const fs::path file = dir_ / "report.txt";
  std::ofstream(file) << "numbers";
  auto s = state("printf '%s\\n' '" + file.string() + "'");
  auto r = s.refresh(whole, true);
  EXPECT_TRUE(r.record.available);
  // Returns while the dialog is still running. The outcome reaches busy and status only through
  // wait_for_result(), so busy can be checked here without a race.
  s.share(whole);
  EXPECT_TRUE(s.busy);
  s.share(whole);  // a second press while one runs does nothing
  ASSERT_TRUE(s.wait_for_result());
  EXPECT_FALSE(s.busy);
  EXPECT_EQ(s.status, "공유됨: report.txt");
  r = s.refresh(whole, true);
  // One row also shows that the second press did not share the file twice.
  ASSERT_EQ(r.record.rows.size(), 1u);
  EXPECT_EQ(r.record.rows[0].name, "report.txt");
  EXPECT_FALSE(r.record.rows[0].savable);
}

TEST_F(FileSharing, CancelAndFailureBecomeTheStatusLine) {
  struct Case {
    const char* body;
    const char* status;
  } cases[] = {
      {"exit 1", "취소됨"},
      {"kill -TERM $$", "파일 선택 실패: zenity exited with signal: 15 (SIGTERM): no diagnostic"},
      {"printf '/nonexistent/file\\n'", "공유 실패: "},
  };
  for (const auto& c : cases) {
    auto s = state(c.body);
    (void)s.refresh(whole, true);
    s.share(whole);
    ASSERT_TRUE(s.wait_for_result());
    // rfind at position 0 tests for a prefix, because the end of the third status is the reason
    // for the failed open.
    EXPECT_EQ(s.status.rfind(c.status, 0), 0u) << c.body << ": " << s.status;
  }
}

TEST_F(FileSharing, ADialogIsKilledWhenItsBoxLosesAuthority) {
  auto s = state("exec sleep 600");
  (void)s.refresh(whole, true);
  s.share(whole);
  ASSERT_TRUE(s.busy);
  live_ = false;  // the session ended while the dialog was open
  // The dialog would sleep for 600 seconds, so a result can come this soon only because the lost
  // authority ended it.
  ASSERT_TRUE(s.wait_for_result());
  EXPECT_EQ(s.status, "파일 선택 실패: session ended during file selection");
}

TEST_F(FileSharing, TwoTargetsNeedAChoice) {
  auto other = qz_stream::linux_file_box::SessionFiles::create(participant_session_key({1, 2, 4}, 5),
                                                               qz_test::open_temp_root((dir_ / "shared").string()),
                                                               [] { return true; });
  auto first = qz_stream::linux_file_box::SessionFiles::create(participant_session_key({1, 2, 3}, 5),
                                                               qz_test::open_temp_root((dir_ / "shared").string()),
                                                               [] { return true; });
  // The callback holds both boxes by reference, so they are declared before the state and outlive
  // it. It lists first before other, which matches the participant order in the snapshot.
  FileWingState s(FileDialog(program("exit 1")), [&] { return std::vector{first, other}; });
  Snapshot two{std::vector<ParticipantKey>{{1, 2, 3}, {1, 2, 4}}, 5, {0, 0, 800, 600}};
  auto r = s.refresh(two, true);
  EXPECT_EQ(r.record.target_count, 2u);
  // Targets carry the participant's own number, here 4, and not their position in the list.
  EXPECT_EQ(r.record.target_numbers[1], 4u);
  s.share(two);
  // Without a choice nothing is started: no dialog opens, and the status line asks for a
  // participant.
  EXPECT_FALSE(s.busy);
  EXPECT_EQ(s.status, "참가자를 선택하세요");
  // A position in the target list, as the participants' numbers are 3 and 4. With it set, the same
  // call starts the dialog, whose exit status 1 comes back as a cancel.
  s.selection = 1;
  s.share(two);
  ASSERT_TRUE(s.busy);
  ASSERT_TRUE(s.wait_for_result());
  EXPECT_EQ(s.status, "취소됨");
}

}  // namespace
