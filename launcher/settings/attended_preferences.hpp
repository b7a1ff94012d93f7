// Whether this computer accepts attended support sessions and whether each one needs the local
// user's approval: two keys of the launcher's own settings file, "launcher.conf" in the profile
// directory. Other keys of the file are kept as they are.
#pragma once

#include <filesystem>
#include <string_view>
#include <utility>

#include "stream/settings.hpp"

namespace qz_stream::attended_preferences {

inline constexpr std::string_view kFileName = "launcher.conf";
inline constexpr std::string_view kEnabledKey = "attended-enabled";
inline constexpr std::string_view kRequireApprovalKey = "attended-require-approval";

struct Preferences {
  bool enabled = true;
  bool require_approval = false;

  // The last entry of `key`: absent is `fallback`, "true" and "false" as written; any other
  // value (also "True", "1", "yes" or empty) is an I/O error of kind invalid data, "invalid {key}".
  static bool boolean(const settings::Conf& conf, std::string_view key, bool fallback);
  // Both keys with their defaults (enabled, no approval).
  static Preferences from_conf(const settings::Conf& conf);

  friend bool operator==(const Preferences&, const Preferences&) = default;
};

// The file and the document as last loaded or saved: the baseline of the next save, so that a
// value changed by hand in the meantime survives unless the user changed the same preference.
class Store {
 public:
  // "launcher.conf" of the profile directory: "launcher settings directory unavailable" (kind
  // not found) without one; otherwise as at().
  static std::pair<Store, Preferences> local();
  // A missing file is an empty document (the defaults); other read errors and invalid values
  // are thrown.
  static std::pair<Store, Preferences> at(std::filesystem::path path);

  // Writes the keys whose value changed against the baseline, only after the merged document
  // reads as valid preferences; on success the baseline becomes the document as saved. On
  // failure the file and the store stay as they were.
  void save(bool enabled, bool require_approval);

  const std::filesystem::path& path() const noexcept { return path_; }
  const settings::Conf& document() const noexcept { return document_; }

 private:
  Store(std::filesystem::path path, settings::Conf document) : path_(std::move(path)), document_(std::move(document)) {}

  std::filesystem::path path_;
  settings::Conf document_;
};

}  // namespace qz_stream::attended_preferences
