/*
 * Loads two yes/no preferences from a settings file and saves them back without losing edits made
 * to the file in between. Loading and saving share from_conf as the validity check, so a document
 * that could not be loaded is not written either. Store keeps the last known document as the
 * baseline that save compares against.
 */
#include "launcher/settings/attended_preferences.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "stream/configdir.hpp"

namespace qz_stream::attended_preferences {

bool Preferences::boolean(const settings::Conf& conf, std::string_view key, bool fallback) {
  const std::optional<std::string> value = conf.get(key);
  if (!value) return fallback;
  if (*value == "true") return true;
  if (*value == "false") return false;
  throw qz_base::IoError(qz_base::IoKind::InvalidData, fmt::format("invalid {}", key));
}

Preferences Preferences::from_conf(const settings::Conf& conf) {
  Preferences out;
  out.enabled = boolean(conf, kEnabledKey, true);
  out.require_approval = boolean(conf, kRequireApprovalKey, false);
  return out;
}

std::pair<Store, Preferences> Store::local() {
  const std::optional<std::filesystem::path> path = configdir::file(kFileName);
  if (!path) throw qz_base::IoError(qz_base::IoKind::NotFound, "launcher settings directory unavailable");
  return at(*path);
}

std::pair<Store, Preferences> Store::at(std::filesystem::path path) {
  settings::Conf document = settings::Conf::try_load(path);
  // Parsed before the document is moved into the store, so an invalid value throws and no Store
  // comes into being.
  const Preferences preferences = Preferences::from_conf(document);
  return {Store(std::move(path), std::move(document)), preferences};
}

void Store::save(bool enabled, bool require_approval) {
  settings::Conf edited = document_;
  edited.set(kEnabledKey, enabled ? "true" : "false");
  edited.set(kRequireApprovalKey, require_approval ? "true" : "false");
  // A preference edited by hand into something unreadable refuses the save rather than be
  // written back around the user's change.
  settings::Conf saved = edited.save_changes_checked(path_, document_, [](const settings::Conf& merged) {
    (void)Preferences::from_conf(merged);
  });
  // Reached only when the save did not throw. The merged result, including changes found in the
  // file, becomes the next baseline.
  document_ = std::move(saved);
}

}  // namespace qz_stream::attended_preferences
