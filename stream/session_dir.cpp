#include "stream/session_dir.hpp"

#include <cstdlib>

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

}  // namespace qz_stream::hostlock
