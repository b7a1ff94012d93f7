// Where this user's profile lives: settings, credentials and Team configuration.
//
// All four programs link this module so that they agree on one place. The answer comes from
// QUENZEL_PROFILE_DIR (an isolated profile, used by tests and side-by-side installs) and HOME,
// read once per process on first use; later changes of the environment have no effect. Nothing
// here creates, checks or canonicalises the directory: whoever writes into it does that with the
// modes it needs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"

namespace qz_stream::configdir {

inline constexpr std::string_view kProfileDirVar = "QUENZEL_PROFILE_DIR";

// QUENZEL_PROFILE_DIR is set but cannot be used. Code that cannot go on without the profile
// root throws this; its message is the display text.
class ProfileDirError : public qz_base::ErrorType<ProfileDirError> {
 public:
  enum class Kind { Empty, Relative };

  // "QUENZEL_PROFILE_DIR must not be empty"
  static ProfileDirError empty();
  // "QUENZEL_PROFILE_DIR must be an absolute path, got {path}"
  static ProfileDirError relative(std::filesystem::path path);

  Kind kind() const noexcept { return kind_; }
  // The offending value; empty for Kind::Empty.
  const std::filesystem::path& path() const noexcept { return path_; }
  // "Empty", or "Relative(<path>)".
  std::string debug() const;

 private:
  ProfileDirError(Kind kind, std::filesystem::path path, std::string message);
  Kind kind_;
  std::filesystem::path path_;
};

// The outcome of reading QUENZEL_PROFILE_DIR: not set (the user's normal profile), a usable
// absolute path (an isolated profile rooted there), or an error.
class ProfileRoot {
 public:
  ProfileRoot() = default;  // not set
  explicit ProfileRoot(std::filesystem::path root) : state_(std::move(root)) {}
  explicit ProfileRoot(ProfileDirError error) : state_(std::move(error)) {}

  // Classifies a raw environment value (nullopt: the variable is not set).
  static ProfileRoot from_env_value(const std::optional<std::string>& value);

  bool is_none() const noexcept { return std::holds_alternative<std::monostate>(state_); }
  const std::filesystem::path* path() const noexcept { return std::get_if<std::filesystem::path>(&state_); }
  const ProfileDirError* error() const noexcept { return std::get_if<ProfileDirError>(&state_); }
  // The root for code that cannot go on with an unusable variable: the path, nullopt when the
  // variable is not set; throws the ProfileDirError otherwise.
  std::optional<std::filesystem::path> require() const;

 private:
  std::variant<std::monostate, std::filesystem::path, ProfileDirError> state_;
};

// The process's profile root, resolved on the first call and the same on every later one.
ProfileRoot profile_root();

// The configuration directory for a profile root and a HOME value (nullopt: HOME not set):
// "<root>/config" for an isolated profile, "<HOME>/.quenzel" otherwise (HOME taken as it is, so
// an empty HOME gives the relative ".quenzel"), none without HOME or with an unusable root.
std::optional<std::filesystem::path> config_dir_from(const ProfileRoot& root,
                                                     const std::optional<std::filesystem::path>& home);

// The process's configuration directory, resolved once.
std::optional<std::filesystem::path> dir();

// The configuration directory joined with `name`, or none.
std::optional<std::filesystem::path> file(std::string_view name);

// `file(name)` when there is a configuration directory. Otherwise ".quenzel/<name>" relative to
// the working directory when neither variable is set, and the empty path when
// QUENZEL_PROFILE_DIR is unusable, so that the normal profile is never used in its place (every
// open of the empty path fails).
std::filesystem::path file_or_relative(std::string_view name);

}  // namespace qz_stream::configdir
