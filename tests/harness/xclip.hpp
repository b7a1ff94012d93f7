// xclip owns or reads CLIPBOARD on one display, for tests of clipboard text crossing a link.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "tests/harness/process.hpp"

namespace qz_test {

// xclip owns or reads CLIPBOARD on one display.
struct Xclip {
  static std::optional<std::string> missing() {
    if (!find_program("xclip")) return "xclip is not installed (package xclip)";
    return std::nullopt;
  }
  // Offers the file's bytes until one program has taken them, in the foreground (its pid is ours).
  static Child offer(const std::string& display, const std::filesystem::path& file, int loops = 1) {
    return Child::spawn({"xclip", "-selection", "clipboard", "-quiet", "-loops", std::to_string(loops), "-i",
                         file.string()},
                        {{"DISPLAY", display}}, {}, file.string() + ".log");
  }
  // What the display's CLIPBOARD holds now.
  static std::string read(const std::string& display, const TempDir& dir) {
    const auto out = dir.path() / "out";
    std::filesystem::remove(out);  // the child's log is appended to
    auto c = Child::spawn({"xclip", "-selection", "clipboard", "-o"}, {{"DISPLAY", display}}, {}, out);
    c.wait();
    std::ifstream in(out, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Reads until the display holds `want` (a copy crosses within the link's 250 ms turns).
  static bool wait_for(const std::string& display, const TempDir& dir, const std::string& want) {
    // The limit guards a broken run; each try ends when xclip has read the selection.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      if (read(display, dir) == want) return true;
    }
    return false;
  }
};

}  // namespace qz_test
