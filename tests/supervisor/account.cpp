/*
 * Writes a passwd copy with one extra user to a temporary folder, then bind-mounts it over the
 * real one for the calling process alone. The AccountFile must still exist when its path is
 * mounted.
 */
#include "tests/supervisor/account.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

namespace qz_test::host_mode {

AccountFile::AccountFile(std::uint32_t uid, const std::string& home) {
  std::string dir = "/tmp/qz-account-XXXXXX";
  // mkdtemp fills in the X's in place, so `dir` holds the real name only from here on.
  if (!::mkdtemp(dir.data())) throw std::runtime_error("mkdtemp " + dir);
  ::chmod(dir.c_str(), 0755);
  dir_ = dir;
  path_ = dir + "/passwd";
  std::ostringstream all;
  {
    std::ifstream in("/etc/passwd");
    all << in.rdbuf();
  }
  std::string text = all.str();
  // Without this, a last line lacking its newline would merge with the added entry.
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += fmt::format("qz-test:x:{}:{}:Quenzel test user:{}:/usr/sbin/nologin\n", uid, uid, home);
  std::ofstream out(path_, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so the check below also catches a late write error such as a full
  // disk.
  out.close();
  if (!out || ::chmod(path_.c_str(), 0644) != 0) throw std::runtime_error("cannot write " + path_);
}

AccountFile::~AccountFile() {
  // With an error code, remove_all reports a failed removal without throwing out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool enter_account_namespace(const std::string& file) {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  // Private first, so that the bind mount never shows outside this namespace.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  // A failure here still leaves the caller in its new namespace, seeing the machine's own file.
  return ::mount(file.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace qz_test::host_mode
