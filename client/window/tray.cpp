#include "client/window/tray.hpp"

#include "client/overlay/labels.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <system_error>

#include <fmt/core.h>
#include <sdbus-c++/sdbus-c++.h>

#include "base/error.hpp"
#include "base/thread.hpp"

extern char** environ;

namespace qz_client::linux {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr std::int32_t kTitleId = 1;
constexpr std::int32_t kFullscreenId = 2;
constexpr std::int32_t kFirstDisplayId = 100;

using Props = std::map<std::string, sdbus::Variant>;
using Layout = sdbus::Struct<std::int32_t, Props, std::vector<sdbus::Variant>>;

Props entry_props(const TrayMenuEntry& e) {
  Props p;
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

}  // namespace

std::string StatusItem::title() const {
  std::lock_guard lock(mutex_);
  return "Quenzel \u2014 " + name_;
}

std::vector<TrayMenuEntry> StatusItem::menu() const {
  std::lock_guard lock(mutex_);
  std::vector<TrayMenuEntry> out;
  out.push_back({kTitleId, "standard", "Quenzel \u2014 " + name_, false, "", false});
  std::int32_t separator = 3;
  out.push_back({separator++, "separator", "", true, "", false});
  if (count_ >= 1) {
    for (std::uint8_t i = 0; i < count_; ++i) {
      out.push_back({kFirstDisplayId + i, "standard", client_overlay::display_label(i, count_, entries_), true, "radio", i == selected_});
    }
    out.push_back({separator++, "separator", "", true, "", false});
  }
  out.push_back({kFullscreenId, "standard", "전체화면", true, "checkmark", fullscreen_});
  return out;
}

void StatusItem::activate(std::int32_t id) const {
  std::lock_guard lock(mutex_);
  if (id == kFullscreenId) {
    (void)tray_.send(TrayCmd{});
  } else if (id >= kFirstDisplayId && id < kFirstDisplayId + count_) {
    (void)displays_.send(static_cast<std::uint8_t>(id - kFirstDisplayId));
  }
}

void StatusItem::set_fullscreen(bool on) {
  std::lock_guard lock(mutex_);
  fullscreen_ = on;
}

void StatusItem::set_displays(std::uint8_t count, std::uint8_t selected,
                              std::vector<std::array<std::uint16_t, 4>> entries) {
  std::lock_guard lock(mutex_);
  count_ = count;
  selected_ = selected;
  entries_ = std::move(entries);
}

struct TrayService::Impl {
  std::shared_ptr<StatusItem> item;
  std::unique_ptr<sdbus::IConnection> connection;
  std::unique_ptr<sdbus::IObject> item_object;
  std::unique_ptr<sdbus::IObject> menu_object;
  std::string name;
  std::mutex mutex;
  std::uint32_t revision = 1;

  Layout layout() {
    std::vector<sdbus::Variant> children;
    for (const auto& e : item->menu()) {
      children.emplace_back(Layout{e.id, entry_props(e), std::vector<sdbus::Variant>{}});
    }
    Props root;
    root["children-display"] = sdbus::Variant(std::string("submenu"));
    return Layout{0, root, std::move(children)};
  }
};

TrayService::TrayService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TrayService::~TrayService() {
  try {
    impl_->connection->leaveEventLoop();
  } catch (...) {
  }
  impl_->menu_object.reset();
  impl_->item_object.reset();
}

const std::string& TrayService::bus_name() const { return impl_->name; }

void TrayService::menu_changed() {
  std::uint32_t revision = 0;
  {
    std::lock_guard lock(impl_->mutex);
    revision = ++impl_->revision;
  }
  try {
    impl_->menu_object->emitSignal("LayoutUpdated").onInterface(kMenuInterface).withArguments(revision, std::int32_t{0});
  } catch (const sdbus::Error&) {
    // A bus that went away costs only the tray.
  }
}

std::unique_ptr<TrayService> TrayService::start(std::shared_ptr<StatusItem> item,
                                                std::unique_ptr<sdbus::IConnection> connection) {
  auto impl = std::make_unique<Impl>();
  impl->item = std::move(item);
  try {
    impl->name = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
    impl->connection = connection ? std::move(connection) : sdbus::createSessionBusConnection();
    impl->connection->requestName(impl->name);
    Impl* self = impl.get();

    impl->item_object = sdbus::createObject(*impl->connection, kItemPath);
    auto& o = *impl->item_object;
    o.registerProperty("Category").onInterface(kItemInterface).withGetter([] { return std::string("ApplicationStatus"); });
    o.registerProperty("Id").onInterface(kItemInterface).withGetter([] { return std::string("quenzel-viewer"); });
    o.registerProperty("Title").onInterface(kItemInterface).withGetter([self] { return self->item->title(); });
    o.registerProperty("Status").onInterface(kItemInterface).withGetter([] { return std::string("Active"); });
    o.registerProperty("IconName").onInterface(kItemInterface).withGetter([] { return std::string("video-display-symbolic"); });
    o.registerProperty("ItemIsMenu").onInterface(kItemInterface).withGetter([] { return true; });
    o.registerProperty("Menu").onInterface(kItemInterface).withGetter([] { return sdbus::ObjectPath(kMenuPath); });
    o.registerMethod("Activate").onInterface(kItemInterface).implementedAs([](std::int32_t, std::int32_t) {});
    o.registerMethod("SecondaryActivate").onInterface(kItemInterface).implementedAs([](std::int32_t, std::int32_t) {});
    o.registerSignal("NewTitle").onInterface(kItemInterface);
    o.finishRegistration();

    impl->menu_object = sdbus::createObject(*impl->connection, kMenuPath);
    auto& m = *impl->menu_object;
    m.registerProperty("Version").onInterface(kMenuInterface).withGetter([] { return std::uint32_t{3}; });
    m.registerProperty("Status").onInterface(kMenuInterface).withGetter([] { return std::string("normal"); });
    m.registerMethod("GetLayout")
        .onInterface(kMenuInterface)
        .implementedAs([self](std::int32_t, std::int32_t, const std::vector<std::string>&) {
          std::uint32_t revision = 0;
          {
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
            if (ids.empty() || std::find(ids.begin(), ids.end(), e.id) != ids.end()) out.emplace_back(e.id, entry_props(e));
          }
          return out;
        });
    m.registerMethod("Event")
        .onInterface(kMenuInterface)
        .implementedAs([self](std::int32_t id, const std::string& event, const sdbus::Variant&, std::uint32_t) {
          if (event == "clicked") self->item->activate(id);
        });
    m.registerMethod("AboutToShow").onInterface(kMenuInterface).implementedAs([](std::int32_t) { return false; });
    m.registerSignal("LayoutUpdated").onInterface(kMenuInterface).withParameters<std::uint32_t, std::int32_t>();
    m.finishRegistration();

    impl->connection->enterEventLoopAsync();
    auto watcher = sdbus::createProxy(*impl->connection, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher");
    watcher->callMethod("RegisterStatusNotifierItem").onInterface("org.kde.StatusNotifierWatcher").withArguments(impl->name);
  } catch (const sdbus::Error& e) {
    throw qz_base::Error(fmt::format("{}: {}", e.getName(), e.getMessage()));
  }
  return std::unique_ptr<TrayService>(new TrayService(std::move(impl)));
}

std::unique_ptr<TrayService> TrayService::start(std::shared_ptr<StatusItem> item) {
  return start(std::move(item), nullptr);
}

void open_launcher_beside(const std::string& executable) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(executable).parent_path();
  if (dir.empty()) throw qz_base::IoError(qz_base::IoKind::Other, "뷰어 설치 경로를 확인할 수 없습니다");
  std::optional<fs::path> program;
  for (const char* name : {"Quenzel", "qz-launcher"}) {
    std::error_code ec;
    if (fs::is_regular_file(dir / name, ec)) {
      program = dir / name;
      break;
    }
  }
  if (!program) {
    throw qz_base::IoError(qz_base::IoKind::NotFound, "Quenzel 연결 목록 프로그램을 찾을 수 없습니다");
  }
  const std::string path = program->string();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  if (int rc = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ); rc != 0) {
    throw qz_base::IoError(std::error_code(rc, std::generic_category())).context("start " + path);
  }
  qz_base::Thread reaper("qz-launcher-reaper", [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  reaper.detach();
}

void open_launcher_connection_list() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw qz_base::IoError(ec).context("find the viewer's executable");
  open_launcher_beside(self.string());
}

}  // namespace qz_client::linux
