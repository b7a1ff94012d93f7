/*
 * Adapts the shell's three-field connection record to the fuller records of the connections file,
 * rereading the file for each operation.
 */
#include "launcher/settings/connection_store.hpp"

namespace qz_launcher {

namespace {
constexpr const char* kNoProfile = "there is no profile directory to keep connections in";
}

std::optional<Connection> SavedConnections::find(const std::string& key) {
  if (!file_) return std::nullopt;
  auto c = file_->find(key);
  if (!c) return std::nullopt;
  // The shell's record is named by the key it was found under, so a save finds it again.
  return Connection{key, c->address, c->seen_address};
}

std::optional<std::string> SavedConnections::upsert(const Connection& edited) {
  if (!file_) return std::string(kNoProfile);
  auto [list, unreadable] = file_->read();
  // Stops before any write, so a file that could not be read is not replaced by a list holding
  // just this entry.
  if (unreadable) return unreadable;
  for (auto& c : list) {
    if (qz_stream::connections::identity(c) != edited.name) continue;
    // Changes two fields of the record just read, so its fingerprint, scale and other values are
    // written back unchanged.
    c.address = edited.address;
    c.seen_address = edited.seen_address;
    return file_->write_all(list);
  }
  qz_stream::connections::Connection added{edited.name};
  added.address = edited.address;
  added.seen_address = edited.seen_address;
  list.push_back(std::move(added));
  return file_->write_all(list);
}

std::optional<std::string> SavedConnections::remove(const std::string& key) {
  if (!file_) return std::string(kNoProfile);
  return file_->remove(key);
}

}  // namespace qz_launcher
