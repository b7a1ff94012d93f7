/*
 * Builds the status item's menu from state held under one mutex, turns clicks into queue messages,
 * and starts the launcher as a separate process. menu() gives entries their ids and activate()
 * decodes the same ids, so the two must change together. A click leaves the state here untouched:
 * the marks move when set_fullscreen or set_displays is next called.
 */
#include "client/window/tray.hpp"

#include "client/overlay/labels.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/core.h>

#include "base/error.hpp"
#include "base/thread.hpp"

extern char** environ;

namespace qz_client::linux {

namespace {

// Display i gets id 100 + i, at most 354 for an 8-bit count, clear of the title, the switch and
// the separators (3 and 4).
constexpr std::int32_t kTitleId = 1;
constexpr std::int32_t kFullscreenId = 2;
constexpr std::int32_t kFirstDisplayId = 100;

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
  // A count of 0 drops the second separator too, so two never stand together.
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
  // Other ids do nothing: with two displays, 101 sends 1, while 102, perhaps from an older menu,
  // is ignored.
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

void open_launcher_beside(const std::string& executable) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(executable).parent_path();
  if (dir.empty()) throw qz_base::IoError(qz_base::IoKind::Other, "뷰어 설치 경로를 확인할 수 없습니다");
  std::optional<fs::path> program;
  for (const char* name : {"Quenzel", "qz-launcher"}) {
    // With an error code, a missing file yields false instead of throwing, so the next name is
    // tried.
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
  // posix_spawn returns its error number, so the exception is built from rc, not errno.
  if (int rc = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ); rc != 0) {
    throw qz_base::IoError(std::error_code(rc, std::generic_category())).context("start " + path);
  }
  // An exited child stays a zombie until waited for; waiting here would block the caller for the
  // launcher's lifetime.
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
