// The shell's view of the saved connections (find, save an edited address, remove) on the
// profile's connections file. The file's other fields of an edited connection stay as they are.
#pragma once

#include <optional>
#include <string>

#include "launcher/settings/connections.hpp"
#include "launcher/shell/frame.hpp"

namespace qz_launcher {

class SavedConnections final : public Connections {
 public:
  // `file` is read at every call: none (no profile directory) finds nothing and saves nothing.
  explicit SavedConnections(const std::optional<qz_stream::connections::File>& file) : file_(file) {}
  std::optional<Connection> find(const std::string& key) override;
  std::optional<std::string> upsert(const Connection& connection) override;
  std::optional<std::string> remove(const std::string& key) override;

 private:
  const std::optional<qz_stream::connections::File>& file_;
};

}  // namespace qz_launcher
