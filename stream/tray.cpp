/*
 * Publishes an Item on D-Bus through sdbus-c++ as two objects, one for the icon and one for its
 * menu. start() claims a bus name, registers both objects, subscribes to owner changes, starts the
 * event loop thread and only then announces itself to the desktop's watcher. From there on the
 * desktop's calls arrive on that thread and are answered by asking the Item afresh, so no menu or
 * title is cached here. The state shared between threads is the menu revision, under a mutex, and
 * the atomic `available` flag.
 */
#include "stream/tray.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include <fmt/core.h>
#include <sdbus-c++/sdbus-c++.h>

#include "base/error.hpp"

namespace qz_stream::tray {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

using Props = std::map<std::string, sdbus::Variant>;
using Layout = sdbus::Struct<std::int32_t, Props, std::vector<sdbus::Variant>>;
using IconPixmap = sdbus::Struct<std::int32_t, std::int32_t, std::vector<std::uint8_t>>;

Props entry_props(const MenuEntry& e) {
  Props p;
  // A separator carries nothing but its type. Other entries omit the key, since the menu protocol
  // takes a missing type to mean a standard entry.
  if (e.type == "separator") {
    p["type"] = sdbus::Variant(std::string("separator"));
    return p;
  }
  p["label"] = sdbus::Variant(e.label);
  p["enabled"] = sdbus::Variant(e.enabled);
  p["visible"] = sdbus::Variant(true);
  if (!e.toggle_type.empty()) {
    p["toggle-type"] = sdbus::Variant(e.toggle_type);
    p["toggle-state"] = sdbus::Variant(std::int32_t{e.toggled ? 1 : 0});
  }
  return p;
}

// Each service in a process gets its own bus name.
std::atomic<unsigned> g_instances{0};

}  // namespace

Pixmap pixmap_from_rgba(std::int32_t width, std::int32_t height, const std::uint8_t* rgba) {
  Pixmap p{width, height, {}};
  // Negative sizes are clamped before the cast, as -1 would otherwise become an enormous count.
  // `rgba` must hold four bytes for each of the n pixels and is not read when n is 0.
  const std::size_t n = std::size_t(std::max(width, 0)) * std::size_t(std::max(height, 0));
  p.argb.resize(n * 4);
  // Moves alpha from the last place to the first: the bytes 10, 20, 30, 255 become 255, 10, 20,
  // 30.
  for (std::size_t i = 0; i < n; ++i) {
    p.argb[4 * i + 0] = rgba[4 * i + 3];
    p.argb[4 * i + 1] = rgba[4 * i + 0];
    p.argb[4 * i + 2] = rgba[4 * i + 1];
    p.argb[4 * i + 3] = rgba[4 * i + 2];
  }
  return p;
}

struct TrayService::Impl {
  std::shared_ptr<Item> item;
  // Declared before the objects and the proxy built on it, so it is destroyed after them, also
  // when start() fails halfway.
  std::unique_ptr<sdbus::IConnection> connection;
  std::unique_ptr<sdbus::IObject> item_object;
  std::unique_ptr<sdbus::IObject> menu_object;
  std::unique_ptr<sdbus::IProxy> bus_proxy;
  std::string name;
  // Guards `revision` alone; the item locks its own state.
  std::mutex mutex;
  std::uint32_t revision = 1;
  // Shared so that the signal handler and holders of available_flag() can still read it after the
  // service is gone.
  std::shared_ptr<std::atomic<bool>> available = std::make_shared<std::atomic<bool>>(false);

  // Builds a tree one level deep: the root with id 0, and under it each entry with no children of
  // its own. Entries 1 and 2 give {0, root properties, [{1, ...}, {2, ...}]}. Since 0 names the
  // root, entries need other ids.
  Layout layout() {
    std::vector<sdbus::Variant> children;
    for (const auto& e : item->menu()) {
      children.emplace_back(Layout{e.id, entry_props(e), std::vector<sdbus::Variant>{}});
    }
    Props root;
    root["children-display"] = sdbus::Variant(std::string("submenu"));
    return Layout{0, root, std::move(children)};
  }

  void register_item() {
    // The handlers keep this raw pointer. It stays valid because Impl lives on the heap and only
    // its owning pointer moves, and because the objects are released before Impl goes.
    Impl* self = this;
    item_object = sdbus::createObject(*connection, kItemPath);
    auto& o = *item_object;
    o.registerProperty("Category").onInterface(kItemInterface).withGetter([] { return std::string("ApplicationStatus"); });
    o.registerProperty("Id").onInterface(kItemInterface).withGetter([self] { return self->item->id(); });
    o.registerProperty("Title").onInterface(kItemInterface).withGetter([self] { return self->item->title(); });
    o.registerProperty("Status").onInterface(kItemInterface).withGetter([] { return std::string("Active"); });
    o.registerProperty("IconName").onInterface(kItemInterface).withGetter([self] { return self->item->icon_name(); });
    o.registerProperty("IconPixmap").onInterface(kItemInterface).withGetter([self] {
      std::vector<IconPixmap> out;
      for (auto& p : self->item->icon_pixmaps()) out.emplace_back(p.width, p.height, std::move(p.argb));
      return out;
    });
    o.registerProperty("ItemIsMenu").onInterface(kItemInterface).withGetter([self] { return self->item->item_is_menu(); });
    o.registerProperty("Menu").onInterface(kItemInterface).withGetter([] { return sdbus::ObjectPath(kMenuPath); });
    o.registerMethod("Activate").onInterface(kItemInterface).implementedAs([self](std::int32_t, std::int32_t) {
      self->item->activate();
    });
    // This and Scroll do nothing, but being registered they give the caller a normal reply instead
    // of an unknown-method error.
    o.registerMethod("SecondaryActivate").onInterface(kItemInterface).implementedAs([](std::int32_t, std::int32_t) {});
    o.registerMethod("Scroll").onInterface(kItemInterface).implementedAs([](std::int32_t, const std::string&) {});
    o.registerSignal("NewTitle").onInterface(kItemInterface);
    o.finishRegistration();
  }

  void register_menu() {
    Impl* self = this;
    menu_object = sdbus::createObject(*connection, kMenuPath);
    auto& m = *menu_object;
    m.registerProperty("Version").onInterface(kMenuInterface).withGetter([] { return std::uint32_t{3}; });
    m.registerProperty("Status").onInterface(kMenuInterface).withGetter([] { return std::string("normal"); });
    m.registerMethod("GetLayout")
        .onInterface(kMenuInterface)
        .implementedAs([self](std::int32_t, std::int32_t, const std::vector<std::string>&) {
          std::uint32_t revision = 0;
          {
            // The revision is read before the layout. If the menu changes in between, newer
            // content goes out under an older number and the following signal prompts another
            // fetch; the reverse order could label old content as current. The lock is released
            // before the item is asked, so it is never held together with the item's own.
            std::lock_guard lock(self->mutex);
            revision = self->revision;
          }
          return std::make_tuple(revision, self->layout());
        });
    m.registerMethod("GetGroupProperties")
        .onInterface(kMenuInterface)
        .implementedAs([self](const std::vector<std::int32_t>& ids, const std::vector<std::string>&) {
          std::vector<sdbus::Struct<std::int32_t, Props>> out;
          for (const auto& e : self->item->menu()) {
            // An empty list asks for all entries, and ids without an entry are skipped: with
            // entries 1, 2 and 3, asking for 2 and 9 returns just 2.
            if (ids.empty() || std::find(ids.begin(), ids.end(), e.id) != ids.end()) out.emplace_back(e.id, entry_props(e));
          }
          return out;
        });
    m.registerMethod("Event")
        .onInterface(kMenuInterface)
        .implementedAs([self](std::int32_t id, const std::string& event, const sdbus::Variant&, std::uint32_t) {
          // Other events are ignored. The id is passed on unchecked, so the item has to cope with
          // one its menu no longer contains.
          if (event == "clicked") self->item->menu_clicked(id);
        });
    m.registerMethod("AboutToShow").onInterface(kMenuInterface).implementedAs([](std::int32_t) { return false; });
    m.registerSignal("LayoutUpdated").onInterface(kMenuInterface).withParameters<std::uint32_t, std::int32_t>();
    m.finishRegistration();
  }

  // The panel going away shows as the watcher's name losing its owner.
  void watch_watcher() {
    // The handler gets its own shared copies instead of `this`, so it does not depend on Impl.
    auto flag = available;
    auto owner = item;
    bus_proxy = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    bus_proxy->uponSignal("NameOwnerChanged")
        .onInterface("org.freedesktop.DBus")
        .call([flag, owner](const std::string& name, const std::string&, const std::string& new_owner) {
          // The signal arrives for every name on the bus, and an empty new owner means the name
          // was given up. exchange() returns the previous value, so the item is told only on the
          // step from true to false, with the flag already down; nothing in the handler raises it
          // again.
          if (name == kWatcherName && new_owner.empty() && flag->exchange(false)) owner->watcher_gone();
        });
    bus_proxy->finishRegistration();
  }
};

TrayService::TrayService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TrayService::~TrayService() {
  try {
    // Ends the loop and joins its thread first, so no handler is running while the objects below
    // are released. Nothing may escape a destructor, hence the catch-all.
    impl_->connection->leaveEventLoop();
  } catch (...) {
  }
  impl_->bus_proxy.reset();
  impl_->menu_object.reset();
  impl_->item_object.reset();
}

const std::string& TrayService::bus_name() const { return impl_->name; }

bool TrayService::available() const { return impl_->available->load(); }

std::shared_ptr<const std::atomic<bool>> TrayService::available_flag() const { return impl_->available; }

void TrayService::menu_changed() {
  std::uint32_t revision = 0;
  {
    std::lock_guard lock(impl_->mutex);
    // Change the item's state before calling, since the desktop may fetch the menu as soon as the
    // signal arrives. The first call announces revision 2.
    revision = ++impl_->revision;
  }
  try {
    // The 0 is the root's id, which says that the whole menu is out of date. The argument types
    // must match those declared for the signal in register_menu().
    impl_->menu_object->emitSignal("LayoutUpdated").onInterface(kMenuInterface).withArguments(revision, std::int32_t{0});
  } catch (const sdbus::Error&) {
    // A bus that went away costs only the tray.
  }
}

std::unique_ptr<TrayService> TrayService::start(std::shared_ptr<Item> item,
                                                std::unique_ptr<sdbus::IConnection> connection) {
  auto impl = std::make_unique<Impl>();
  impl->item = std::move(item);
  try {
    // Incremented before use, so the first service of process 1234 ends in "-1234-1".
    impl->name = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), ++g_instances);
    impl->connection = connection ? std::move(connection) : sdbus::createSessionBusConnection();
    impl->connection->requestName(impl->name);
    impl->register_item();
    impl->register_menu();
    impl->watch_watcher();
    // The loop starts once both objects and the signal handler are in place, but before the
    // watcher hears of the item, so that any question it asks in response can be answered.
    impl->connection->enterEventLoopAsync();
    auto watcher = sdbus::createProxy(*impl->connection, kWatcherName, "/StatusNotifierWatcher");
    // Waits for the reply, so a desktop without a watcher ends up in the handler below and
    // `available` is never set.
    watcher->callMethod("RegisterStatusNotifierItem").onInterface(kWatcherName).withArguments(impl->name);
    impl->available->store(true);
  } catch (const sdbus::Error& e) {
    // Still null if opening the session bus was what failed. Otherwise the loop may be running
    // already and has to stop before Impl is destroyed.
    if (impl->connection) {
      try {
        impl->connection->leaveEventLoop();
      } catch (...) {
      }
    }
    throw qz_base::Error(fmt::format("{}: {}", e.getName(), e.getMessage()));
  }
  // The constructor is private, which std::make_unique could not reach.
  return std::unique_ptr<TrayService>(new TrayService(std::move(impl)));
}

std::unique_ptr<TrayService> TrayService::start(std::shared_ptr<Item> item) { return start(std::move(item), nullptr); }

}  // namespace qz_stream::tray
