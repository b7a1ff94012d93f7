// qz-client against qz-host on loopback: the program's own end-to-end run.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "base/parse.hpp"
#include "tests/host/host_process.hpp"
#include "tests/host/viewer_client.hpp"

namespace {

std::string run_client(const std::string& args, int& status) {
  const std::string command = "QUENZEL_UPNP=0 " + std::string(QZ_CLIENT_BIN) + " " + args + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string output;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) output.append(buf.data(), n);
  status = ::pclose(pipe);
  return output;
}

TEST(ClientAgainstHost, ConnectsDecodesAndSummarises) {
  qz_test::HostProcess host({"--width", "640", "--height", "360", "--port", "0", "--encoder", "sw"});
  auto listening = host.line("O qz-host listening on ");
  auto fp = host.line("O fingerprint: ");
  ASSERT_TRUE(listening && fp) << host.all();
  const auto banner = qz_test::parse_banner("qz-host listening on " + *listening, *fp);
  int status = 0;
  const std::string output = run_client("--connect 127.0.0.1:" + std::to_string(banner.port) + " --fp " + *fp +
                                            " --seconds 3 --no-audio --drop 0.1 --burst 3",
                                        status);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  for (const char* line : {"connected in", "remote display: 640x360 pixels", "=== client summary ===",
                           "linux_viewer_shutdown pid=", "stage=4"}) {
    EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
  }
  // Frames came through and some were repaired from parity.
  const auto at = output.find("assembler: delivered ");
  ASSERT_NE(at, std::string::npos) << output;
  const auto delivered = qz_base::parse_int<std::uint64_t>(
      output.substr(at + 21, output.find(' ', at + 21) - at - 21));
  EXPECT_GT(delivered, 0u) << output;
  EXPECT_EQ(output.find("fec-recovered 0 |", at), std::string::npos) << output;
}

}  // namespace
