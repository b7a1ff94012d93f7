// Programs that a test runs as another user (a worker's uid, the persistent host's). A clone may
// lie inside a folder that only its owner may enter (as `mktemp -d` makes one): exec then fails
// for that user with EACCES before the program says a word. Such a program is run from a link to
// it (a copy across file systems) in a folder of this test process that every user may enter.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

namespace qz_test {

// Whether `uid` (in group `gid`) may enter every folder above `path` (a search permission each).
inline bool folders_enterable(const std::filesystem::path& path, uid_t uid, gid_t gid) {
  const std::filesystem::path absolute = std::filesystem::absolute(path);
  for (auto dir = absolute.parent_path();; dir = dir.parent_path()) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return false;
    const bool ok = uid == 0 || (st.st_uid == uid ? (st.st_mode & S_IXUSR) != 0
                                 : st.st_gid == gid ? (st.st_mode & S_IXGRP) != 0
                                                    : (st.st_mode & S_IXOTH) != 0);
    if (!ok) return false;
    if (dir == dir.parent_path()) return true;
  }
}

namespace detail {

// This process's folder of reachable programs, removed when the process ends normally.
class ReachablePrograms {
 public:
  static ReachablePrograms& instance() {
    static ReachablePrograms programs;
    return programs;
  }
  std::string place(const std::filesystem::path& program) {
    std::lock_guard lock(mutex_);
    if (auto it = placed_.find(program.string()); it != placed_.end()) return it->second;
    if (folder_.empty()) {
      auto parent = std::filesystem::temp_directory_path();
      if (!folders_enterable(parent / "x", 65534, 65534)) parent = "/tmp";
      std::string templ = (parent / "qz-programs-XXXXXX").string();
      if (::mkdtemp(templ.data()) == nullptr || ::chmod(templ.c_str(), 0755) != 0) {
        throw std::runtime_error("cannot make a folder for programs other users run in " + parent.string());
      }
      folder_ = templ;
    }
    // Each program in a folder of its own, under its own file name: two programs of one name
    // (builds of two trees) never meet, and nothing is ever written through an existing link,
    // which would overwrite the program it links to.
    const auto dir = folder_ / std::to_string(placed_.size());
    std::filesystem::create_directory(dir);
    ::chmod(dir.c_str(), 0755);
    const auto target = dir / program.filename();
    std::error_code ec;
    std::filesystem::create_hard_link(program, target, ec);
    if (ec) std::filesystem::copy_file(program, target);
    ::chmod(target.c_str(), 0755);
    return placed_[program.string()] = target.string();
  }
  ~ReachablePrograms() {
    if (folder_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

 private:
  std::mutex mutex_;
  std::filesystem::path folder_;
  std::map<std::string, std::string> placed_;
};

}  // namespace detail

// A path from which `uid` can run `program`: the program itself when that user may enter every
// folder above it, else its link in this process's folder of reachable programs. Call it before
// a fork, never in the child.
inline std::string program_for_user(const std::string& program, uid_t uid, gid_t gid) {
  if (folders_enterable(program, uid, gid)) return program;
  return detail::ReachablePrograms::instance().place(program);
}

}  // namespace qz_test
