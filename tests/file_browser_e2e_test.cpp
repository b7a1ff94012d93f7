// qz-client against the loopback test host on a private Xvfb, driven with XTEST: the tools
// toolbar's files button opens the browser's own window, a local file and folder dragged onto
// the remote pane arrive in the host's shared folder and a host file and folder dragged onto the
// local pane arrive in the viewer's home, all with the same bytes; "닫기" closes the window and the button opens
// it again. Every wait is on the X server's notices (a window's contents changed, bounded where a
// window may have nothing new to draw) or on the viewer's output lines.
#include <poll.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "host/tools/host_tools.hpp"
#include "stream/session_tools/records.hpp"
#include "tests/harness/process.hpp"
#include "tests/harness/x_person.hpp"
#include "tests/harness/xvfb.hpp"
#include "tests/host/host_process.hpp"
#include "tests/support/loopback_host.hpp"
#include "tests/support/temp_root.hpp"
#include "tests/support/tools_peer.hpp"
#include "tests/support/window_shot.hpp"
#include "tests/support/window_viewer.hpp"
#include "tests/support/browser_window.hpp"

namespace {

using qz_test::changed_within;
using qz_test::drag;

namespace shot = qz_test::shot;
namespace st = qz_stream::session_tools;
namespace stdfs = std::filesystem;

std::optional<std::string> contents(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// An empty text once the viewer shows pictures and knows the host's tools; else why not (a
// leading "skip: " on a machine without Vulkan presentation).
std::string viewer_ready(qz_test::HostProcess& client) {
  if (!qz_test::wait_presented(client)) {
    const std::string out = client.all();
    if (out.find("could not start") != std::string::npos) return "skip: no Vulkan presentation here\n" + out;
    return "the viewer presented nothing\n" + out;
  }
  if (!client.line("E linux_inspect state=ready")) return "the host's tools were not found\n" + client.all();
  return {};
}

// Both panes of the browser `w` listed: a dark pixel of a name in row 0 of each, waiting on the
// window's changes for a while.
bool both_panes_listed(qz_test::Person& person, shot::Connection& x, xcb_window_t w) {
  const auto row_text = [](const shot::Image& image, int left) {
    for (int y = 238; y < 252; ++y) {
      for (int xx = left + 22; xx < left + 90; ++xx) {
        if (image.at(xx, y).r < 120) return true;
      }
    }
    return false;
  };
  for (int i = 0; i < 30; ++i) {
    const auto image = shot::grab(x, w);
    if (row_text(image, 20) && row_text(image, 510)) return true;
    changed_within(person);
  }
  return false;
}

TEST(FileBrowserFromTheViewer, OpensFromTheToolbarAndDragsFilesAndFoldersBothWays) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  qz_test::Xvfb xvfb("1280x800x24");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  ::unsetenv("WAYLAND_DISPLAY");

  qz_test::TempDir shared("qz-browser-shared"), home("qz-browser-home");
  std::ofstream(home.path() / "upload.txt") << "bytes from the viewer\n";
  stdfs::create_directories(home.path() / "album" / "inner");
  std::ofstream(home.path() / "album" / "a.txt") << "first of the album\n";
  std::ofstream(home.path() / "album" / "inner" / "b.txt") << "deep in the album\n";
  std::ofstream(shared.path() / "remote.txt") << "bytes from the host\n";
  stdfs::create_directories(shared.path() / "reports");
  std::ofstream(shared.path() / "reports" / "q1.txt") << "first quarter\n";
  qz_test::LoopbackHostOptions options;
  options.file_root = shared.path().string();
  options.tools = [](const std::string&) {
    st::Snapshot s;
    s.hostname = "test-host";
    s.platform = "linux";
    s.version = "1";
    s.capabilities = {"file_transfer"};  // a shared folder, no File box
    return qz_test::reply_bytes(st::Reply::snapshot(s));
  };
  qz_test::LoopbackHost host(options);
  qz_test::HostProcess client({"--connect", host.address(), "--fp", host.fingerprint_hex(), "--no-audio", "--no-overlay",
                               "--window", "640x412"},
                              {{"HOME", home.path().string()}}, QZ_CLIENT_BIN);
  {
    const std::string why = viewer_ready(client);
    if (why.starts_with("skip: ")) GTEST_SKIP() << why;
    ASSERT_TRUE(why.empty()) << why;
  }
  shot::Connection x;
  const auto viewer = shot::find_window(x, "Quenzel");
  ASSERT_TRUE(viewer) << client.all();
  qz_test::Person person;
  person.focus(*viewer);
  person.watch(*viewer);
  const auto open_browser = [&] { return qz_test::open_file_browser(person, x, *viewer); };
  auto browser = open_browser();
  ASSERT_TRUE(browser) << client.all();
  const std::string title = shot::window_name(x, *browser);
  EXPECT_EQ(title.substr(title.size() - std::string(" | Quenzel").size()), " | Quenzel") << title;
  person.watch(*browser);
  person.focus(*browser);
  {
    const auto image = shot::grab(x, *browser);
    EXPECT_EQ(image.width, 1000u);
    EXPECT_EQ(image.height, 700u);
  }

  ASSERT_TRUE(both_panes_listed(person, x, *browser)) << client.all();

  // Local rows: the folder "album" first, then "upload.txt"; each dragged onto the remote pane
  // is an upload. The window system hands a newly shown window its keyboard focus a moment
  // late, and until then the toolkit does not follow the pointer: a drag that went unseen is
  // made again.
  const auto arrives = [&](int x0, int row, int x1, const stdfs::path& from, const stdfs::path& to) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      drag(person, *browser, x0 + 16 + 60, 234 + 26 * row + 11, x1, 330);
      for (int i = 0; i < 40; ++i) {
        if (contents(to) && contents(to) == contents(from)) return true;
        changed_within(person, std::chrono::milliseconds(250));
      }
    }
    return false;
  };
  EXPECT_TRUE(arrives(20, 1, 700, home.path() / "upload.txt", shared.path() / "upload.txt")) << client.all();
  EXPECT_TRUE(arrives(20, 0, 700, home.path() / "album" / "inner" / "b.txt", shared.path() / "album" / "inner" / "b.txt"))
      << client.all();
  EXPECT_EQ(contents(shared.path() / "album" / "a.txt"), contents(home.path() / "album" / "a.txt"));

  // The remote pane listed again after the uploads, by name: album, remote.txt, reports,
  // upload.txt. Rows 1 and 2 onto the local pane are downloads.
  bool relisted = false;
  for (int i = 0; i < 40 && !relisted; ++i) {
    const auto image = shot::grab(x, *browser);
    for (int y = 234 + 26 * 3 + 4; y < 234 + 26 * 3 + 18 && !relisted; ++y) {
      for (int xx = 532; xx < 600 && !relisted; ++xx) relisted = image.at(xx, y).r < 120;
    }
    if (!relisted) changed_within(person, std::chrono::milliseconds(250));
  }
  ASSERT_TRUE(relisted) << "the remote pane shows no fourth row";
  EXPECT_TRUE(arrives(510, 1, 200, shared.path() / "remote.txt", home.path() / "remote.txt")) << client.all();
  EXPECT_TRUE(arrives(510, 2, 200, shared.path() / "reports" / "q1.txt", home.path() / "reports" / "q1.txt"))
      << client.all();
  if (const char* dir = std::getenv("QZ_SCREENSHOT_DIR"); dir && *dir) {
    shot::write_png(shot::grab(x, *browser), std::string(dir) + "/file-browser-e2e.png");
  }

  // "닫기" closes the window; the files button opens it again.
  person.click(*browser, 886 + 47, 658 + 15);
  bool gone = false;
  for (int i = 0; i < 20 && !gone; ++i) {
    gone = !shot::find_window(x, "파일 전송 — ");
    if (!gone) changed_within(person);
  }
  EXPECT_TRUE(gone);
  person.focus(*viewer);
  EXPECT_TRUE(open_browser()) << client.all();

  client.signal(SIGTERM);
  EXPECT_EQ(client.wait(), 0) << client.all();
}

// Against a host whose tools the real executor answers with a File box over its shared folder,
// the browser works in File box mode: a host offer dragged onto the local pane is downloaded
// whole, a local file dragged onto the remote pane becomes the viewer's offer, and a folder is
// never offered (the box holds files only).
TEST(FileBrowserFromTheViewer, InFileBoxModeDraggedFilesAreOfferedAndHostOffersDownloaded) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  qz_test::Xvfb xvfb("1280x800x24");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  namespace st_linux = qz_stream::session_tools_linux;
  namespace wb = qz_stream::whiteboard_x11;

  qz_test::TempDir shared("qz-box-shared"), home("qz-box-home"), desk("qz-box-desk");
  stdfs::create_directories(home.path() / "album");
  std::ofstream(home.path() / "album" / "a.txt") << "a folder is not offered\n";
  std::ofstream(home.path() / "mine.txt") << "offered by the viewer\n";
  const std::string payload(150000, 'h');
  std::ofstream(desk.path() / "report.bin", std::ios::binary) << payload;
  auto area = std::make_shared<const wb::AreaSource>([]() -> std::optional<wb::Area> { return wb::Area{0, 0, 320, 240}; });
  auto tools = st_linux::HostTools::create(area, false, true);
  tools = st_linux::HostTools::with_files(tools, "box-session", qz_test::open_temp_root(shared.path().string()),
                                          [] { return true; });
  tools->files()->share_host_file((desk.path() / "report.bin").string());
  qz_test::LoopbackHostOptions options;
  options.file_root = shared.path().string();
  options.tools = [tools](const std::string& json) {
    try {
      st::Request request = st::Request::from_json(json);
      request.validate();
      return qz_test::reply_bytes(tools->execute(request, [] { return true; }));
    } catch (const std::exception& e) {
      return qz_test::reply_bytes(st::Reply::error(e.what()));
    }
  };
  qz_test::LoopbackHost host(options);
  qz_test::HostProcess client({"--connect", host.address(), "--fp", host.fingerprint_hex(), "--no-audio", "--no-overlay",
                               "--window", "640x412"},
                              {{"HOME", home.path().string()}}, QZ_CLIENT_BIN);
  {
    const std::string why = viewer_ready(client);
    if (why.starts_with("skip: ")) GTEST_SKIP() << why;
    ASSERT_TRUE(why.empty()) << why;
  }
  shot::Connection x;
  const auto viewer = shot::find_window(x, "Quenzel");
  ASSERT_TRUE(viewer) << client.all();
  qz_test::Person person;
  person.focus(*viewer);
  person.watch(*viewer);
  const auto browser = qz_test::open_file_browser(person, x, *viewer);
  ASSERT_TRUE(browser) << client.all();
  person.watch(*browser);
  person.focus(*browser);
  ASSERT_TRUE(both_panes_listed(person, x, *browser)) << client.all();

  // Drags row `row` of the pane at `x0` to `x1` until `done` holds; a drag the toolkit did not
  // see yet (the focus of a new window comes late) is made again.
  const auto drag_until = [&](int x0, int row, int x1, const std::function<bool()>& done) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      drag(person, *browser, x0 + 16 + 60, 234 + 26 * row + 11, x1, 330);
      for (int i = 0; i < 40; ++i) {
        if (done()) return true;
        changed_within(person, std::chrono::milliseconds(250));
      }
    }
    return done();
  };
  const auto viewer_offers = [&] {
    std::vector<std::string> names;
    for (const auto& offer : tools->files()->list()) {
      if (offer.sender == st::FileSender::viewer) names.push_back(offer.file.name);
    }
    return names;
  };

  // The host's offer, the remote pane's only row, onto the local pane: downloaded whole.
  EXPECT_TRUE(drag_until(510, 0, 200, [&] { return contents(home.path() / "report.bin") == payload; })) << client.all();
  // The local rows: the folder "album", then "mine.txt" (and now "report.bin").
  EXPECT_TRUE(drag_until(20, 1, 700, [&] { return viewer_offers() == std::vector<std::string>{"mine.txt"}; }))
      << client.all();
  const auto offered = tools->files()->list();
  const auto mine = std::find_if(offered.begin(), offered.end(), [](const auto& o) { return o.sender == st::FileSender::viewer; });
  ASSERT_NE(mine, offered.end());
  EXPECT_EQ(contents(shared.path() / mine->file.path), contents(home.path() / "mine.txt"));
  // The folder: refused in the browser itself, so the box keeps its two offers.
  drag(person, *browser, 20 + 16 + 60, 234 + 11, 700, 330);
  for (int i = 0; i < 8; ++i) changed_within(person, std::chrono::milliseconds(250));
  EXPECT_EQ(viewer_offers(), std::vector<std::string>{"mine.txt"});
  EXPECT_EQ(tools->files()->list().size(), 2u);

  client.signal(SIGTERM);
  EXPECT_EQ(client.wait(), 0) << client.all();
}

}  // namespace
