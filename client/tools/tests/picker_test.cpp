// The file pickers' program run: a stand-in "zenity" that records its arguments and answers with
// scripted output and exit status.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "client/tools/picker.hpp"

namespace {

namespace lt = qz_client::linux::linux_session_tools;

// Gives each test its own temporary directory with a shell script named zenity in it. The script
// writes its arguments to args, one a line, prints the file answer and exits with the number in
// status, so script() has to run before the picker does.
class FakePicker : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "qz-picker-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so pattern names the real directory only after this
    // call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    program = dir + "/zenity";
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << dir << "/args'\ncat '" << dir
                           << "/answer'\nexit $(cat '" << dir << "/status')\n";
    ::chmod(program.c_str(), 0755);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  void script(const std::string& answer, int status) {
    std::ofstream(dir + "/answer", std::ios::binary) << answer;
    std::ofstream(dir + "/status") << status;
  }
  std::string args() {
    std::ifstream in(dir + "/args");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir, program;
};

TEST_F(FakePicker, AnswersAndRefusals) {
  struct Case {
    std::string output;
    int status;
    std::optional<std::string> path;
  };
  // Line ends after the path are stripped, even a doubled \r\n, while inner spaces stay. Empty
  // output with status 0 is an empty path, not a refusal. A non-zero status, a byte that cannot
  // occur in UTF-8 and 70 KiB of output each give nullopt.
  for (const Case& c : {Case{"/home/a/file.txt\n", 0, "/home/a/file.txt"}, Case{"/x y/z\r\n\r\n", 0, "/x y/z"},
                        Case{"relative\n", 0, "relative"}, Case{"", 0, ""}, Case{"/a\n", 1, std::nullopt},
                        Case{"/a\n", 5, std::nullopt}, Case{"/bad-\xFF\n", 0, std::nullopt},
                        Case{std::string(70 * 1024, 'a'), 0, std::nullopt}}) {
    script(c.output, c.status);
    EXPECT_EQ(lt::run_picker({program, "--file-selection"}), c.path) << c.output.substr(0, 20) << " " << c.status;
  }
  // A program that cannot be started looks the same to the caller as a refusal.
  EXPECT_EQ(lt::run_picker({dir + "/missing"}), std::nullopt);
}

TEST_F(FakePicker, SaveArgumentsKeepTheNameInOneArgument) {
  // Status 1 makes the run a refusal; this test is about the arguments the script recorded.
  script("", 1);
  auto argv = lt::save_picker_args("/home/a", "name; rm -rf ~ $(x).txt");
  argv[0] = program;
  EXPECT_EQ(lt::run_picker(argv), std::nullopt);
  // The script prints one argument a line, so a name still whole on its line shows that no shell
  // split it at the spaces or the semicolon, or expanded $(x).
  EXPECT_EQ(args(), "--file-selection\n--save\n--confirm-overwrite\n--title=공유 파일 저장\n"
                    "--filename=/home/a/name; rm -rf ~ $(x).txt\n");
  // Without a directory the name stands alone, with no slash put before it.
  EXPECT_EQ(lt::save_picker_args("", "n.bin").back(), "--filename=n.bin");
  EXPECT_EQ(lt::offer_picker_args(), (std::vector<std::string>{"zenity", "--file-selection", "--title=공유할 파일 선택"}));
}

}  // namespace
