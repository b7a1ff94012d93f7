// The launcher's tray item: id "quenzel-launcher", title "Quenzel", the card-stack icon, and a
// menu to open the window, open this computer's connection settings or quit. It only sends
// launcher commands to the window thread; every reaction happens there.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/channel.hpp"
#include "launcher/shell/launcher_menu.hpp"
#include "stream/tray.hpp"

namespace sdbus {
class IConnection;
}

namespace qz_launcher::resident_tray::platform {

using MenuSender = qz_base::UnboundedSender<qz_stream::launcher_menu::Action>;

inline constexpr std::int32_t kOpenEntry = 1;
inline constexpr std::int32_t kSettingsEntry = 2;
inline constexpr std::int32_t kQuitEntry = 4;

class StatusItem : public qz_stream::tray::Item {
 public:
  StatusItem(MenuSender sender, std::function<void()> wake) : sender_(std::move(sender)), wake_(std::move(wake)) {}
  std::string id() const override { return "quenzel-launcher"; }
  std::string title() const override { return "Quenzel"; }
  std::string icon_name() const override { return ""; }
  std::vector<qz_stream::tray::Pixmap> icon_pixmaps() const override;
  std::vector<qz_stream::tray::MenuEntry> menu() const override;
  void menu_clicked(std::int32_t id) override;
  void activate() override;
  void watcher_gone() override;

 private:
  void send(qz_stream::launcher_menu::Action action);
  std::mutex mutex_;
  MenuSender sender_;
  std::function<void()> wake_;
};

class Tray {
 public:
  // Registers the item on the session bus (or `connection`); none when the tray is not
  // available, after "Quenzel tray unavailable: {reason}" on standard error.
  // `wake` runs after each command is queued, so that the window thread looks at once.
  static std::optional<Tray> install(MenuSender sender, std::function<void()> wake,
                                     std::unique_ptr<sdbus::IConnection> connection);
  static std::optional<Tray> install(MenuSender sender, std::function<void()> wake);
  // Installed, its service running and the desktop's watcher still there.
  bool available() const;
  const std::string& bus_name() const { return service_->bus_name(); }

 private:
  explicit Tray(std::shared_ptr<qz_stream::tray::TrayService> service) : service_(std::move(service)) {}
  std::shared_ptr<qz_stream::tray::TrayService> service_;
};

}  // namespace qz_launcher::resident_tray::platform
