#include "client/files/browser.hpp"

#include "base/utf8.hpp"
#include "stream/file_transfer/root.hpp"

namespace qz_stream::viewer_file_browser {

Permit Permit::from(Session session) {
  Permit permit;
  permit.connection = std::move(session.connection);
  permit.key = session.key;
  permit.file_box = session.file_box;
  return permit;
}

bool Permit::live() const {
  if (is_set(revoke) || !connection) return false;
  return !connection.close_reason().has_value();
}

bool valid_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("\0/\\", 3)) == std::string_view::npos;
}

namespace {

// Every piece between "/" (empty pieces included) is a valid name.
bool valid_folder(std::string_view folder) {
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = folder.find('/', start);
    if (!valid_name(folder.substr(start, slash - start))) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

std::optional<std::string> remote_join(std::string_view folder, std::string_view name) {
  if (!valid_name(name)) return std::nullopt;
  if (folder.empty()) return std::string(name);
  if (!valid_folder(folder)) return std::nullopt;
  std::string out(folder);
  out += '/';
  out += name;
  return out;
}

bool external_kind(const std::filesystem::path& path) {
  if (!path.has_relative_path() || path.parent_path().empty()) throw qz_base::Error("상위 폴더 없음");
  const std::filesystem::path parent = path.parent_path();
  const std::string name = path.filename().string();
  if (!qz_base::utf8::is_valid(name) || !valid_name(name)) throw qz_base::Error("잘못된 경로");
  const auto root = file_transfer_fs::FileRoot::open(parent.string());
  for (const Entry& entry : root.list("")) {
    if (entry.name == name) return entry.directory;
  }
  throw qz_base::Error("전송할 항목을 확인할 수 없습니다");
}

bool valid_box_catalog(const std::vector<session_tools::SharedFile>& files) {
  for (const auto& shared : files) {
    const auto& name = shared.file.name;
    if (!valid_name(name)) return false;
    try {
      if (file_transfer_fs::components(name, false).size() != 1) return false;
    } catch (const qz_base::Error&) {
      return false;
    }
    if (!shared.file.path.empty() && !valid_folder(shared.file.path)) return false;
  }
  try {
    session_tools::Reply::file_box_files(files).validate();
  } catch (const qz_base::Error&) {
    return false;
  }
  return true;
}

}  // namespace qz_stream::viewer_file_browser
