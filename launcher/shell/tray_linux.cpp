/*
 * Puts the launcher's item in the desktop tray and turns what the user does there into launcher
 * commands. Tray::install shares a StatusItem with the tray service; menu clicks and activation
 * end in StatusItem::send, which queues an Action and then wakes the window thread. Failure to
 * start the service is reported on standard error and leaves the launcher without a tray.
 */
#include "launcher/shell/tray_linux.hpp"

#include <cstdio>

#include <sdbus-c++/sdbus-c++.h>

#include "base/error.hpp"
#include "launcher/shell/brand.hpp"

namespace qz_launcher::resident_tray::platform {

using qz_stream::launcher_menu::Action;

std::vector<qz_stream::tray::Pixmap> StatusItem::icon_pixmaps() const {
  return {qz_stream::tray::pixmap_from_rgba(32, 32, brand::tray_icon().data())};
}

std::vector<qz_stream::tray::MenuEntry> StatusItem::menu() const {
  // The labels are Korean in every interface language.
  return {
      {kOpenEntry, "standard", "Quenzel 열기", true, "", false},
      {kSettingsEntry, "standard", "이 컴퓨터 접속 설정", true, "", false},
      {3, "separator", "", true, "", false},
      {kQuitEntry, "standard", "Quenzel 종료", true, "", false},
  };
}

void StatusItem::send(Action action) {
  // The lock is held while wake_ runs, so wake_ must not call back into this item's send: the
  // mutex is not recursive.
  std::lock_guard lock(mutex_);
  // A failed send means the launcher is shutting down.
  if (sender_.send(action) && wake_) wake_();
}

void StatusItem::menu_clicked(std::int32_t id) {
  // Ids without a command, such as the separator's 3, fall through and send nothing.
  if (id == kOpenEntry) send(Action::Open);
  if (id == kSettingsEntry) send(Action::ThisComputerSettings);
  if (id == kQuitEntry) send(Action::Quit);
}

void StatusItem::activate() { send(Action::Open); }

void StatusItem::watcher_gone() {
  // Nothing is queued: the window thread sees the tray gone when it looks.
  if (wake_) wake_();
}

std::optional<Tray> Tray::install(MenuSender sender, std::function<void()> wake,
                                  std::unique_ptr<sdbus::IConnection> connection) {
  auto item = std::make_shared<StatusItem>(std::move(sender), std::move(wake));
  try {
    return Tray(std::shared_ptr<qz_stream::tray::TrayService>(
        qz_stream::tray::TrayService::start(item, std::move(connection))));
  } catch (const qz_base::Error& e) {
    std::fprintf(stderr, "Quenzel tray unavailable: %s\n", e.chain().c_str());
    return std::nullopt;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Quenzel tray unavailable: %s\n", e.what());
    return std::nullopt;
  }
}

std::optional<Tray> Tray::install(MenuSender sender, std::function<void()> wake) {
  return install(std::move(sender), std::move(wake), nullptr);
}

// A moved-from Tray has an empty service_, which counts as unavailable.
bool Tray::available() const { return service_ && service_->available(); }

}  // namespace qz_launcher::resident_tray::platform
