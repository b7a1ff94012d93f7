// qz-test-persistent-job [--route-change-after S] [--out DIR] (as root): the persistent host's
// whole chain on this machine, for scripts/persistent-job. A quadrant pattern is painted on the
// desktop's Xvfb; the fake Team controller serves loopback; a test profile is enrolled; the test
// supervisor runs qz-host --linux-session-host as the test user with a worker on the desktop;
// qz-client --team-workspace ws-1 --team-host host-1 opens its window on a second Xvfb; the window
// is read back into a PNG and must show the pattern. SIGTERM then stops the host, which must end
// with status 0.
//
// Exit status: 0 the picture was there, 1 no window (or the chain did not start), 3 the window
// shows another picture.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/harness/xvfb.hpp"
#include "tests/persistent/chain.hpp"
#include "tests/support/window_shot.hpp"

namespace {

using namespace std::chrono_literals;
constexpr int kWidth = 640, kHeight = 480, kTitleBar = 52;

// The desktop's picture: red, green, blue and grey quadrants.
std::uint32_t quadrant(int x, int y) {
  const bool right = x >= kWidth / 2, bottom = y >= kHeight / 2;
  if (!right && !bottom) return 0x00d02020;
  if (right && !bottom) return 0x0020d020;
  if (!right && bottom) return 0x002020d0;
  return 0x00808080;
}

// Points inside each quadrant, away from its edges, that the viewer's picture must match.
int matching_points(const qz_test::shot::Image& image, int& checked) {
  const std::uint32_t top = image.height > kHeight ? image.height - kHeight : 0;
  int matching = 0;
  checked = 0;
  for (int y = 40; y < kHeight - 40; y += 37) {
    for (int x = 40; x < kWidth - 40; x += 41) {
      if (std::abs(x - kWidth / 2) < 24 || std::abs(y - kHeight / 2) < 24) continue;
      if (static_cast<std::uint32_t>(x) >= image.width || y + top >= image.height) continue;
      const std::uint32_t want = quadrant(x, y);
      const auto got = image.at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y) + top);
      ++checked;
      const int r = static_cast<int>(want >> 16 & 0xff), g = static_cast<int>(want >> 8 & 0xff),
                b = static_cast<int>(want & 0xff);
      if (std::abs(got.r - r) <= 40 && std::abs(got.g - g) <= 40 && std::abs(got.b - b) <= 40) ++matching;
    }
  }
  return matching;
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int run(std::optional<int> route_change_after, const std::filesystem::path& out) {
  if (::geteuid() != 0) {
    say("persistent-job: needs root (the root link carries credentials of uid 0)");
    return 1;
  }
  if (auto why = qz_test::Xvfb::missing()) {
    say("persistent-job: " + *why);
    return 1;
  }
  qz_test::Xvfb desktop(fmt::format("{}x{}x24", kWidth, kHeight));
  qz_test::Xvfb screen(fmt::format("{}x{}x24", kWidth + 160, kHeight + kTitleBar + 160));
  ::setenv("DISPLAY", desktop.display().c_str(), 1);
  {
    qz_test::XClient painter;
    painter.paint(quadrant);
  }

  qz_test::persistent::Chain chain;
  std::vector<std::string> extra;
  if (route_change_after) extra = {"--route-change-after", std::to_string(*route_change_after)};
  auto write_log = [&](const std::string& name, const std::string& text) {
    std::FILE* f = std::fopen((out / name).c_str(), "w");
    if (!f) return;
    std::fputs(text.c_str(), f);
    std::fclose(f);
  };
  const auto ready = chain.start(desktop.display(), extra);
  auto& supervisor = *chain.supervisor;
  if (!ready) {
    write_log("supervisor.log", supervisor.all());
    say(fmt::format("persistent-job: the host did not get ready; logs: {}", out.string()));
    return 1;
  }
  say("persistent Linux host ready on UDP " + *ready);
  auto viewer_process = chain.viewer({"--no-overlay", "--window", fmt::format("{}x{}", kWidth, kHeight + kTitleBar)},
                                     {{"DISPLAY", screen.display()}, {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}});
  auto& viewer = *viewer_process;
  int status = 0;
  const auto presented = supervisor.line_within("E persistent capture presented epoch=1", 60s);
  if (presented) say("persistent capture presented epoch=1" + *presented);
  if (presented && route_change_after) {
    const auto second = supervisor.line_within("E persistent capture presented epoch=2", 60s);
    if (second) say("persistent capture presented epoch=2" + *second);
    if (!second) status = 1;
  }
  // The desktop changes rarely, so the viewer presents few frames: its window is read back until
  // it shows the pattern or 10 s have passed.
  const bool shown = presented && viewer.line_within("O remote display: ", 30s).has_value();
  ::setenv("DISPLAY", screen.display().c_str(), 1);
  std::optional<qz_test::shot::Image> image;
  int checked = 0, matching = 0;
  for (int attempt = 0; shown && attempt < 50; ++attempt) {
    qz_test::shot::Connection x;
    if (const auto window = qz_test::shot::find_window(x, "Quenzel")) {
      image = qz_test::shot::grab(x, *window);
      matching = matching_points(*image, checked);
      if (checked > 0 && matching * 10 >= checked * 9) break;
    }
    std::this_thread::sleep_for(200ms);  // the window's next picture
  }
  if (!image) {
    say("picture: no viewer window showed the desktop");
    status = 1;
  } else {
    const auto png = out / "viewer.png";
    qz_test::shot::write_png(*image, png.string());
    if (checked == 0 || matching * 10 < checked * 9) {
      say(fmt::format("picture: the viewer window does NOT show the desktop's pattern ({} of {} points)", matching,
                      checked));
      status = 3;
    } else {
      say(fmt::format("picture: the viewer window shows the desktop's pattern ({} of {} points)", matching, checked));
    }
    say("screenshot: " + png.string());
  }

  supervisor.signal(SIGTERM);
  const int host_status = supervisor.wait();
  (void)viewer.wait();
  write_log("supervisor.log", supervisor.all());
  write_log("viewer.log", viewer.all());
  const bool stopping = viewer.all().find("host stopping") != std::string::npos;
  say(fmt::format("host exit status {}{}", host_status, stopping ? "; the viewer was told \"host stopping\"" : ""));
  if (host_status != 0 && status == 0) status = 1;
  say("logs: " + out.string());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<int> route_change_after;
  std::filesystem::path out;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--route-change-after" && i + 1 < argc) {
      route_change_after = std::atoi(argv[++i]);
    } else if (a == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else {
      std::fprintf(stderr, "usage: qz-test-persistent-job [--route-change-after S] [--out DIR]   (as root)\n");
      return 2;
    }
  }
  if (out.empty()) {
    std::string dir = "/tmp/qz-persistent-job.XXXXXX";
    if (!::mkdtemp(dir.data())) return 1;
    out = dir;
  }
  std::filesystem::create_directories(out);
  try {
    return run(route_change_after, out);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "persistent-job: %s\n", e.what());
    return 1;
  }
}
