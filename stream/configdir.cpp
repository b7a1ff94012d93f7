#include "stream/configdir.hpp"

#include <cstdlib>

#include <fmt/core.h>

namespace qz_stream::configdir {

namespace {

std::optional<std::string> raw_env(const char* name) {
  // Taken as bytes: a profile path need not be valid UTF-8.
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

ProfileDirError::ProfileDirError(Kind kind, std::filesystem::path path, std::string message)
    : ErrorType(std::move(message)), kind_(kind), path_(std::move(path)) {}

ProfileDirError ProfileDirError::empty() {
  return ProfileDirError(Kind::Empty, {}, fmt::format("{} must not be empty", kProfileDirVar));
}

ProfileDirError ProfileDirError::relative(std::filesystem::path path) {
  std::string message = fmt::format("{} must be an absolute path, got {}", kProfileDirVar, path.native());
  return ProfileDirError(Kind::Relative, std::move(path), std::move(message));
}

std::string ProfileDirError::debug() const {
  if (kind_ == Kind::Empty) return "Empty";
  return fmt::format("Relative({})", path_.native());
}

ProfileRoot ProfileRoot::from_env_value(const std::optional<std::string>& value) {
  if (!value) return ProfileRoot();
  if (value->empty()) return ProfileRoot(ProfileDirError::empty());
  if (value->front() != '/') return ProfileRoot(ProfileDirError::relative(*value));
  return ProfileRoot(std::filesystem::path(*value));
}

std::optional<std::filesystem::path> ProfileRoot::require() const {
  if (const auto* e = error()) throw *e;
  if (const auto* p = path()) return *p;
  return std::nullopt;
}

ProfileRoot profile_root() {
  // A function-local static is initialised once, and concurrent first callers wait for it.
  static const ProfileRoot root = ProfileRoot::from_env_value(raw_env(kProfileDirVar.data()));
  return root;
}

std::optional<std::filesystem::path> config_dir_from(const ProfileRoot& root,
                                                     const std::optional<std::filesystem::path>& home) {
  if (root.error() != nullptr) return std::nullopt;
  if (const auto* p = root.path()) return *p / "config";
  if (home) return *home / ".quenzel";
  return std::nullopt;
}

std::optional<std::filesystem::path> dir() {
  static const std::optional<std::filesystem::path> resolved = [] {
    std::optional<std::filesystem::path> home;
    if (auto value = raw_env("HOME")) home = std::filesystem::path(*value);
    return config_dir_from(profile_root(), home);
  }();
  return resolved;
}

std::optional<std::filesystem::path> file(std::string_view name) {
  auto d = dir();
  if (!d) return std::nullopt;
  return *d / std::filesystem::path(name);
}

std::filesystem::path file_or_relative(std::string_view name) {
  if (auto f = file(name)) return *f;
  if (profile_root().is_none()) return std::filesystem::path(".quenzel") / std::filesystem::path(name);
  return {};
}

}  // namespace qz_stream::configdir
