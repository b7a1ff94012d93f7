#include "stream/hostconf.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace hc = qz_stream::hostconf;
using Args = std::vector<std::string>;

TEST(HostConf, SavedSettingsBecomeArguments) {
  struct Case {
    std::string text;
    Args args;
  };
  const Case cases[] = {
      {"", {}},
      {"# c\nwidth = 1920\nfile-root = /srv/files\ncapture =\nname = Box One\nnoequals\n",
       {"--width", "1920", "--capture", "--name", "Box One", "--file-root", "/srv/files"}},
      {"a=b=c\r\n  # not\r\n= x\r\n", {"--a", "b=c"}},
      {"file-root = /x\nfile-root =\nfps = 30", {"--fps", "30"}},
      {"fps=30\nfps=50\n", {"--fps", "30", "--fps", "50"}},
      {"capture =   \n", {"--capture"}},
  };
  for (const auto& c : cases) EXPECT_EQ(hc::args_from_text(c.text), c.args) << c.text;
}

}  // namespace
