/*
 * Checks both directions of the host's settings file: its text turned into command-line arguments,
 * and the edit that a personal start makes to it. The second test feeds the edited file back
 * through the first function, so that what is saved is also what a host would be started with.
 */
#include "stream/hostconf.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "tests/harness/process.hpp"

namespace {

namespace hc = qz_stream::hostconf;
using Args = std::vector<std::string>;

TEST(HostConf, SavedSettingsBecomeArguments) {
  struct Case {
    std::string text;
    Args args;
  };
  // Lines split at the first "=", and comments, lines without "=" and empty keys are skipped. An
  // empty value yields the bare option. Repeated keys stay in order, except file-root: its last
  // value wins, goes to the end, and disappears when empty.
  const Case cases[] = {
      {"", {}},
      {"# c\nwidth = 1920\nfile-root = /srv/files\ncapture =\nname = Box One\nnoequals\n",
       {"--width", "1920", "--capture", "--name", "Box One", "--file-root", "/srv/files"}},
      {"a=b=c\r\n  # not\r\n= x\r\n", {"--a", "b=c"}},
      {"file-root = /x\nfile-root =\nfps = 30", {"--fps", "30"}},
      {"fps=30\nfps=50\n", {"--fps", "30", "--fps", "50"}},
      {"capture =   \n", {"--capture"}},
      // The settings page's key for the idle timer names the host's older option.
      {"idle-kick-timer = 15\n", {"--idle-kick-time", "15"}},
      {"file-root = /a\nidle-kick-time = 3\n", {"--idle-kick-time", "3", "--file-root", "/a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(hc::args_from_text(c.text), c.args) << c.text;
}

// Binary mode keeps the bytes exact; a file that cannot be opened reads as empty text.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(HostConf, PersonalStartRecordsOnlyWhatTheStartNeeds) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file
    const char* fingerprint;
    std::string after;
  };
  // Existing lines are edited in place and missing keys appended. In the last row the empty name
  // is filled, both signal-fp lines go because the new fingerprint is empty, signal keeps its
  // position, and capture is added at the end.
  const Case cases[] = {
      {"no file", std::nullopt, "ab12", "capture =\nname = Desk\nsignal = https://dir.test\nsignal-fp = ab12\n"},
      {"saved name kept, comments kept",
       std::string("# mine\nname = Studio\nfps = 30\n"), "",
       "# mine\nname = Studio\nfps = 30\ncapture =\nsignal = https://dir.test\n"},
      {"empty name replaced, old pin dropped",
       std::string("name =\nsignal-fp = old\nsignal = wss://old\nsignal-fp = older\n"), "",
       "name = Desk\nsignal = https://dir.test\ncapture =\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qz_test::TempDir tmp("qz-hostconf");
    const auto path = tmp.path() / "host.conf";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // save reads it.
    if (c.before) std::ofstream(path, std::ios::binary) << *c.before;
    hc::save_personal_start_at(path, "Desk", "https://dir.test", c.fingerprint);
    EXPECT_EQ(read(path), c.after);
    const Args args = hc::args_from_text(read(path));
    const auto signal = std::find(args.begin(), args.end(), "--signal");
    ASSERT_NE(signal, args.end());
    // Guards the dereference below in case --signal is the last argument.
    ASSERT_NE(signal + 1, args.end());
    EXPECT_EQ(*(signal + 1), "https://dir.test");
  }
}

TEST(HostConf, UnreadableFileIsAnErrorAndStaysUntouched) {
  qz_test::TempDir tmp("qz-hostconf");
  const auto path = tmp.path() / "host.conf";
  // The byte 0xff never occurs in valid UTF-8.
  std::ofstream(path, std::ios::binary) << "name = \xff\n";
  EXPECT_THROW(hc::save_personal_start_at(path, "Desk", "https://dir.test", ""), qz_base::Error);
  EXPECT_EQ(read(path), "name = \xff\n");
}

}  // namespace
