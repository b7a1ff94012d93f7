// The viewer's status-notifier item in the desktop's top bar: the target's name, a choice among
// the host's displays and a full-screen switch, served on the session bus with a menu by the
// tray service both programs share (stream/tray.hpp).
//
// The menu's actions only send on two queues (display selection to the network side, tray
// commands to the window thread); the window thread keeps the item's state current through the
// handle. Also here: starting the launcher's connection list from the viewer's menu.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "stream/tray.hpp"

namespace qz_client::linux {

struct TrayCmd {
  enum class Kind : std::uint8_t { ToggleFullscreen } kind = Kind::ToggleFullscreen;
};

using TrayMenuEntry = qz_stream::tray::MenuEntry;
using TrayService = qz_stream::tray::TrayService;

// The viewer's item: its title, the display choices and the full-screen switch.
class StatusItem : public qz_stream::tray::Item {
 public:
  StatusItem(qz_base::UnboundedSender<TrayCmd> tray, qz_base::UnboundedSender<std::uint8_t> displays, std::string name)
      : tray_(std::move(tray)), displays_(std::move(displays)), name_(std::move(name)) {}

  std::string id() const override { return "quenzel-viewer"; }
  std::string title() const override;
  std::string icon_name() const override { return "video-display-symbolic"; }
  bool item_is_menu() const override { return true; }
  std::vector<TrayMenuEntry> menu() const override;
  // A menu item was clicked: a display choice or the full-screen switch. Sends are dropped
  // silently once the other side is gone.
  void menu_clicked(std::int32_t id) override { activate(id); }
  void activate(std::int32_t id) const;

  // The window thread's view, reflected in the next menu.
  void set_fullscreen(bool on);
  // The host's displays with the geometry's entries (x, y, width, height) that name them.
  void set_displays(std::uint8_t count, std::uint8_t selected, std::vector<std::array<std::uint16_t, 4>> entries = {});

 private:
  mutable std::mutex mutex_;
  qz_base::UnboundedSender<TrayCmd> tray_;
  qz_base::UnboundedSender<std::uint8_t> displays_;
  std::string name_;
  bool fullscreen_ = false;
  std::uint8_t selected_ = 0;
  std::uint8_t count_ = 1;
  std::vector<std::array<std::uint16_t, 4>> entries_;
};

// The label of a host display in menus.
std::string display_label(std::uint8_t index, std::uint8_t count);

// Starts the launcher beside this executable ("Quenzel", else "qz-launcher") without arguments
// and reaps it on a thread of its own. Errors: the executable path, "뷰어 설치 경로를 확인할 수
// 없습니다", "Quenzel 연결 목록 프로그램을 찾을 수 없습니다" (not found), the start failure.
void open_launcher_connection_list();
// The same for an explicit executable path (what the tests use).
void open_launcher_beside(const std::string& executable);

}  // namespace qz_client::linux
