// A StatusNotifierItem with its menu on the session bus: the tray item of the viewer and of the
// launcher, each with its own properties and menu (the `Item` it serves).
//
// The service registers the item with the desktop's StatusNotifierWatcher and answers the
// item's and the menu's calls on the bus connection's own thread; the item's callbacks run
// there. The service also watches the watcher: when the watcher's bus name loses its owner (the
// panel went away) the `available` flag drops to false, once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sdbus {
class IConnection;
}

namespace qz_stream::tray {

// One entry of a tray menu as the menu protocol shows it.
struct MenuEntry {
  std::int32_t id = 0;
  std::string type;         // "standard" or "separator"
  std::string label;
  bool enabled = true;
  std::string toggle_type;  // "", "radio" or "checkmark"
  bool toggled = false;
};

// An icon image for the item: ARGB32, 4 bytes a pixel in the order A, R, G, B, rows top-down.
struct Pixmap {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> argb;
};

// RGBA bytes (straight alpha) reordered to the item protocol's A, R, G, B.
Pixmap pixmap_from_rgba(std::int32_t width, std::int32_t height, const std::uint8_t* rgba);

// What one program shows in the tray. Called on the bus thread; implementations lock their own
// state.
class Item {
 public:
  virtual ~Item() = default;
  virtual std::string id() const = 0;
  virtual std::string title() const = 0;
  virtual std::string icon_name() const = 0;
  virtual std::vector<Pixmap> icon_pixmaps() const { return {}; }
  // Whether a primary click opens the menu rather than activating the item.
  virtual bool item_is_menu() const { return false; }
  virtual std::vector<MenuEntry> menu() const = 0;
  // A menu entry was clicked.
  virtual void menu_clicked(std::int32_t id) = 0;
  // The item was activated (a primary click).
  virtual void activate() {}
  // The desktop's watcher went away (after `available` dropped).
  virtual void watcher_gone() {}
};

class TrayService {
 public:
  // Registers `item` on `connection` (the session bus when null) and with the desktop's
  // StatusNotifierWatcher. Throws qz_base::Error "{D-Bus error name}: {message}" when the bus or
  // the watcher refuses.
  static std::unique_ptr<TrayService> start(std::shared_ptr<Item> item,
                                            std::unique_ptr<sdbus::IConnection> connection);
  // The same on the session bus.
  static std::unique_ptr<TrayService> start(std::shared_ptr<Item> item);
  // Takes the item off the bus and stops the bus thread.
  ~TrayService();
  TrayService(const TrayService&) = delete;
  TrayService& operator=(const TrayService&) = delete;

  // The bus name the item is published under.
  const std::string& bus_name() const;
  // Tells the desktop that the menu changed (after the item's state changed).
  void menu_changed();
  // True from registration until the watcher's name lost its owner.
  bool available() const;
  std::shared_ptr<const std::atomic<bool>> available_flag() const;

  struct Impl;

 private:
  explicit TrayService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qz_stream::tray
