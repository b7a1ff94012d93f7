// The viewer's tray item on a private session bus with a stand-in watcher, and the launcher
// hand-off with stand-in launchers that report through a pipe.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include "base/error.hpp"
#include "client/window/tray.hpp"
#include "tests/harness/private_bus.hpp"
#include "tests/harness/process.hpp"

namespace {

using namespace qz_client::linux;
using Props = std::map<std::string, sdbus::Variant>;
using Layout = sdbus::Struct<std::int32_t, Props, std::vector<sdbus::Variant>>;

using qz_test::PrivateBus;
using qz_test::Watcher;

TEST(Tray, MenuOnTheBusSendsDisplayChoicesAndFullScreenToggles) {
  if (!qz_test::find_program("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed (package dbus)";
  PrivateBus bus;
  Watcher watcher(bus);
  auto [tray_tx, tray_rx] = qz_base::unbounded_channel<TrayCmd>();
  auto [display_tx, display_rx] = qz_base::unbounded_channel<std::uint8_t>();
  auto item = std::make_shared<StatusItem>(tray_tx, display_tx, "office-pc");
  item->set_displays(2, 0);
  auto service = TrayService::start(item, bus.connect());
  {
    std::lock_guard lock(watcher.mutex);
    ASSERT_EQ(watcher.items, std::vector<std::string>{service->bus_name()});
  }

  auto client = bus.connect();
  auto sni = sdbus::createProxy(*client, service->bus_name(), "/StatusNotifierItem");
  const std::string title = sni->getProperty("Title").onInterface("org.kde.StatusNotifierItem");
  EXPECT_EQ(title, "Quenzel \u2014 office-pc");
  const std::string icon = sni->getProperty("IconName").onInterface("org.kde.StatusNotifierItem");
  EXPECT_EQ(icon, "video-display-symbolic");

  auto menu = sdbus::createProxy(*client, service->bus_name(), "/MenuBar");
  std::uint32_t revision = 0;
  Layout layout;
  menu->callMethod("GetLayout")
      .onInterface("com.canonical.dbusmenu")
      .withArguments(std::int32_t{0}, std::int32_t{-1}, std::vector<std::string>{})
      .storeResultsTo(revision, layout);
  std::vector<std::string> labels;
  std::vector<std::int32_t> ids;
  for (auto& child : std::get<2>(layout)) {
    auto entry = child.get<Layout>();
    auto& props = std::get<1>(entry);
    ids.push_back(std::get<0>(entry));
    labels.push_back(props.count("label") ? props["label"].get<std::string>() : "-");
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Quenzel \u2014 office-pc", "-", "전체 (모든 디스플레이)", "디스플레이 2", "-", "전체화면"}));

  auto click = [&](std::int32_t id) {
    menu->callMethod("Event")
        .onInterface("com.canonical.dbusmenu")
        .withArguments(id, std::string("clicked"), sdbus::Variant(std::int32_t{0}), std::uint32_t{0});
  };
  click(ids[3]);  // the second display
  auto chosen = display_rx.try_recv();
  ASSERT_EQ(chosen.status, qz_base::RecvStatus::Value);
  EXPECT_EQ(*chosen.value, 1);
  click(ids[5]);
  click(ids[5]);
  EXPECT_EQ(tray_rx.size(), 2u);
  click(ids[0]);  // the title does nothing
  EXPECT_EQ(tray_rx.size(), 2u);
  EXPECT_EQ(display_rx.size(), 0u);
}

TEST(Tray, WithoutWatcherTheTrayFailsToStart) {
  if (!qz_test::find_program("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed (package dbus)";
  PrivateBus bus;
  auto [tray_tx, tray_rx] = qz_base::unbounded_channel<TrayCmd>();
  auto [display_tx, display_rx] = qz_base::unbounded_channel<std::uint8_t>();
  auto item = std::make_shared<StatusItem>(tray_tx, display_tx, "x");
  EXPECT_THROW(TrayService::start(item, bus.connect()), qz_base::Error);
}

// Stand-in launchers write their own name into a pipe, so the test reads which one started
// without waiting on a clock.
struct LauncherDir {
  qz_test::TempDir dir{"qz-launcher"};
  std::filesystem::path fifo = dir.path() / "started";
  LauncherDir() { ::mkfifo(fifo.c_str(), 0600); }
  void launcher(const std::string& name) {
    const auto path = dir.path() / name;
    std::ofstream(path) << "#!/bin/sh\necho " << name << " > " << fifo.string() << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  std::string started() {
    std::ifstream in(fifo);
    std::string name;
    std::getline(in, name);
    return name;
  }
  std::string viewer() const { return (dir.path() / "qz-client").string(); }
};

TEST(LauncherHandOff, PicksTheLauncherBesideTheViewer) {
  {
    LauncherDir d;
    d.launcher("Quenzel");
    d.launcher("qz-launcher");
    open_launcher_beside(d.viewer());
    EXPECT_EQ(d.started(), "Quenzel");
  }
  {
    LauncherDir d;
    std::filesystem::create_directory(d.dir.path() / "Quenzel");
    d.launcher("qz-launcher");
    open_launcher_beside(d.viewer());
    EXPECT_EQ(d.started(), "qz-launcher");
  }
  {
    LauncherDir d;
    try {
      open_launcher_beside(d.viewer());
      ADD_FAILURE() << "started something";
    } catch (const qz_base::IoError& e) {
      EXPECT_EQ(e.kind(), qz_base::IoKind::NotFound);
      EXPECT_STREQ(e.what(), "Quenzel 연결 목록 프로그램을 찾을 수 없습니다");
    }
  }
}

}  // namespace
