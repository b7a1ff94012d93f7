#include "host/session/lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/error.hpp"

namespace qz_stream::hostlock {

namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::filesystem::path(v);
}

}  // namespace

std::optional<std::filesystem::path> session_dir_for(const configdir::ProfileRoot& root,
                                                     const std::optional<std::filesystem::path>& xdg_data_home,
                                                     const std::optional<std::filesystem::path>& home) {
  if (root.error() != nullptr) return std::nullopt;
  if (const auto* p = root.path()) return *p / "runtime";
  if (xdg_data_home) return *xdg_data_home / "quenzel";
  if (home) return *home / ".local" / "share" / "quenzel";
  return std::nullopt;
}

std::optional<std::filesystem::path> session_dir_from(const configdir::ProfileRoot& root) {
  return session_dir_for(root, env_path("XDG_DATA_HOME"), env_path("HOME"));
}

std::optional<std::filesystem::path> session_dir() {
  static const std::optional<std::filesystem::path> dir = session_dir_from(configdir::profile_root());
  return dir;
}

namespace {
std::atomic<bool> g_held{false};
}  // namespace

void hold_in(const std::filesystem::path& dir, int pid) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw qz_base::Error(fmt::format("create {}: {}", dir.string(), ec.message()));
  const auto path = dir / "capture.lock";
  const auto tmp = dir / fmt::format(".capture.lock.{}.tmp", pid);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw qz_base::IoError::last().context(fmt::format("create {}", tmp.string()));
  const std::string text = std::to_string(pid) + "\n";
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    auto e = qz_base::IoError::last().context(fmt::format("write {}", path.string()));
    ::unlink(tmp.c_str());
    throw e;
  }
}

bool release_in(const std::filesystem::path& dir, int pid) {
  const auto path = dir / "capture.lock";
  std::ifstream in(path);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // Another host's lock stays where it is.
  if (text != std::to_string(pid)) return false;
  return ::unlink(path.c_str()) == 0;
}

void hold() {
  const auto dir = session_dir();
  if (!dir) return;
  hold_in(*dir, static_cast<int>(::getpid()));
  g_held = true;
}

void release() noexcept {
  if (!g_held.exchange(false)) return;
  try {
    if (const auto dir = session_dir()) (void)release_in(*dir, static_cast<int>(::getpid()));
  } catch (...) {
  }
}

namespace {
std::atomic<std::uint32_t> serving{0};
}  // namespace

std::uint32_t sessions() { return serving.load(); }
void session_started() { serving.fetch_add(1); }
void session_ended() {
  // Never below zero, whatever an unbalanced caller does.
  std::uint32_t n = serving.load();
  while (n > 0 && !serving.compare_exchange_weak(n, n - 1)) {
  }
}

}  // namespace qz_stream::hostlock
