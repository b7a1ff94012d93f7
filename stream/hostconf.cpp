#include "stream/hostconf.hpp"

#include <fstream>
#include <iterator>
#include <optional>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "stream/configdir.hpp"
#include "stream/settings.hpp"

namespace qz_stream::hostconf {

std::string option_for(std::string_view key) {
  // The setting keeps the name users know from the settings page; the host's option is older.
  if (key == "idle-kick-timer") return "idle-kick-time";
  return std::string(key);
}

std::vector<std::string> args_from_text(std::string_view text) {
  std::vector<std::string> out;
  std::optional<std::string> file_root;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = qz_base::utf8::trim(line);
    if (!line.empty() && line.front() != '#') {
      const std::size_t eq = line.find('=');
      if (eq != std::string_view::npos) {
        const std::string_view key = qz_base::utf8::trim(line.substr(0, eq));
        const std::string_view value = qz_base::utf8::trim(line.substr(eq + 1));
        if (!key.empty()) {
          if (key == "file-root") {
            file_root = std::string(value);
          } else {
            out.push_back("--" + option_for(key));
            if (!value.empty()) out.emplace_back(value);
          }
        }
      }
    }
    if (last) break;
  }
  if (file_root && !file_root->empty()) {
    out.emplace_back("--file-root");
    out.push_back(*file_root);
  }
  return out;
}

std::vector<std::string> as_args() {
  const auto path = configdir::file("host.conf");
  if (!path) return {};
  std::ifstream in(*path, std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return {};
  if (!qz_base::utf8::is_valid(text)) return {};
  return args_from_text(text);
}

void save_personal_start_at(const std::filesystem::path& path, std::string_view name, std::string_view directory,
                            std::string_view fingerprint) {
  const settings::Conf loaded = settings::Conf::try_load(path);
  settings::Conf edit = loaded;
  edit.set("capture", "");
  const auto saved_name = loaded.get("name");
  if (!saved_name || saved_name->empty()) edit.set("name", name);
  edit.set("signal", directory);
  if (!fingerprint.empty()) edit.set("signal-fp", fingerprint);
  else edit.remove("signal-fp");
  (void)edit.save_changes(path, loaded);
}

void save_personal_start(std::string_view name, std::string_view directory, std::string_view fingerprint) {
  const auto path = configdir::file("host.conf");
  if (!path) qz_base::fail("no home directory");
  save_personal_start_at(*path, name, directory, fingerprint);
}

}  // namespace qz_stream::hostconf
