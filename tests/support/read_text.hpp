// The words a picture shows, read by the tesseract program (packages tesseract-ocr and
// tesseract-ocr-kor): for tests that check what a person would read on a window, not only its
// pixels.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "tests/harness/process.hpp"
#include "tests/support/window_shot.hpp"

namespace qz_test {

// `image` enlarged `factor` times with bilinear filtering: the panels' 10-pixel text is below the
// size text recognition reads reliably.
inline shot::Image enlarged(const shot::Image& image, std::uint32_t factor) {
  shot::Image out;
  out.width = image.width * factor;
  out.height = image.height * factor;
  out.rgb.resize(std::size_t(out.width) * out.height * 3);
  const auto sample = [&](std::uint32_t x, std::uint32_t y, int c) {
    return float(image.rgb[(std::size_t(std::min(y, image.height - 1)) * image.width + std::min(x, image.width - 1)) * 3 +
                           std::size_t(c)]);
  };
  for (std::uint32_t y = 0; y < out.height; ++y) {
    const float fy = std::max(0.0f, (float(y) + 0.5f) / float(factor) - 0.5f);
    const auto y0 = std::uint32_t(fy);
    const float wy = fy - float(y0);
    for (std::uint32_t x = 0; x < out.width; ++x) {
      const float fx = std::max(0.0f, (float(x) + 0.5f) / float(factor) - 0.5f);
      const auto x0 = std::uint32_t(fx);
      const float wx = fx - float(x0);
      for (int c = 0; c < 3; ++c) {
        const float top = sample(x0, y0, c) * (1 - wx) + sample(x0 + 1, y0, c) * wx;
        const float bottom = sample(x0, y0 + 1, c) * (1 - wx) + sample(x0 + 1, y0 + 1, c) * wx;
        out.rgb[(std::size_t(y) * out.width + x) * 3 + std::size_t(c)] =
            std::uint8_t(top * (1 - wy) + bottom * wy + 0.5f);
      }
    }
  }
  return out;
}

struct ReadText {
  std::optional<std::string> text;  // none when the picture could not be read
  std::string why;                  // why not, for the test's skip or failure message
};

// The text tesseract reads in `image` (enlarged three times) in `language`, as a block of lines.
inline ReadText read_text(const shot::Image& image, const std::string& language) {
  const auto program = find_program("tesseract");
  if (!program) return {std::nullopt, "tesseract is not installed (packages tesseract-ocr, tesseract-ocr-" + language + ")"};
  TempDir dir("qz-read-text");
  shot::write_png(enlarged(image, 3), (dir.path() / "in.png").string());
  auto child = Child::spawn({program->string(), (dir.path() / "in.png").string(), (dir.path() / "out").string(), "-l",
                             language, "--psm", "6"},
                            {{"OMP_THREAD_LIMIT", "1"}}, {}, dir.path() / "log");
  const int status = child.wait();
  std::ifstream out(dir.path() / "out.txt");
  std::stringstream text;
  text << out.rdbuf();
  if (status != 0 || !out) {
    std::ifstream log(dir.path() / "log");
    std::stringstream why;
    why << "tesseract -l " << language << " failed (exit " << status << "; package tesseract-ocr-" << language
        << "?): " << log.rdbuf();
    return {std::nullopt, why.str()};
  }
  return {text.str(), {}};
}

}  // namespace qz_test
