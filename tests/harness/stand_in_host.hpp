// A process that every reader of the capture lock and the session files takes for a host of
// this user: a copy of sleep named qz-host, in a folder of its own, running until it goes.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "tests/harness/process.hpp"

namespace qz_test {

class StandInHost {
 public:
  StandInHost() {
    std::filesystem::copy_file("/bin/sleep", program_);
    ::chmod(program_.c_str(), 0755);
    ::chmod(dir_.path().c_str(), 0755);
    child_ = Child::spawn({program_.string(), "600"});
    // /proc names the program only once exec happened.
    const auto expected = std::filesystem::canonical(program_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      std::error_code ec;
      const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(child_.pid()) + "/exe", ec);
      if (!ec && exe == expected) break;
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the stand-in host never ran qz-host");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  pid_t pid() const { return child_.pid(); }

 private:
  TempDir dir_{"qz-stand-in-host"};
  std::filesystem::path program_ = dir_.path() / "qz-host";
  Child child_;
};

}  // namespace qz_test
