// qz-window-shot TITLE OUT.png [WIDTH HEIGHT]: saves a PNG of the viewable top-level window
// whose name starts with TITLE on $DISPLAY. With WIDTH and HEIGHT it also checks that the
// window shows the host's synthetic test picture 1:1 and exits 3 when it does not.
#include <cstdio>
#include <exception>
#include <string>

#include "tests/support/window_shot.hpp"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: qz-window-shot TITLE OUT.png [WIDTH HEIGHT]\n");
    return 2;
  }
  try {
    qz_test::shot::Connection x;
    const auto window = qz_test::shot::find_window(x, argv[1]);
    if (!window) {
      std::fprintf(stderr, "no viewable window named \"%s...\"\n", argv[1]);
      return 1;
    }
    const auto image = qz_test::shot::grab(x, *window);
    qz_test::shot::write_png(image, argv[2]);
    std::printf("%s: %ux%u\n", argv[2], image.width, image.height);
    if (argc == 5) {
      const auto m = qz_test::shot::match_synthetic(image, static_cast<std::uint32_t>(std::stoul(argv[3])),
                                                    static_cast<std::uint32_t>(std::stoul(argv[4])));
      std::printf("synthetic picture: %d of %d sample points match\n", m.matching, m.checked);
      if (m.checked == 0 || m.matching * 10 < m.checked * 9) {
        if (!m.first_miss.empty()) std::printf("first mismatch %s\n", m.first_miss.c_str());
        return 3;
      }
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qz-window-shot: %s\n", e.what());
    return 1;
  }
}
