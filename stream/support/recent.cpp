#include "stream/support/recent.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "stream/display_name.hpp"
#include "stream/private_files.hpp"
#include "stream/support/broker.hpp"
#include "stream/support/launch.hpp"

namespace qz_stream::support_runtime {

namespace {

// The list's lock file, held exclusively (waiting for the launcher's edit to end) while the
// list is read, changed and replaced. Not followed through a link; a private regular file only.
qz_base::Fd lock_recent(const std::filesystem::path& dir) {
  const auto path = dir / kRecentLockName;
  const int raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) throw qz_base::IoError::last();
  qz_base::Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw qz_base::IoError::last();
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    qz_base::fail("recent support list lock is not private and owned");
  }
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) throw qz_base::IoError::last();
  }
  return fd;
}

bool same_entry(const RecentConnection& entry, std::string_view authority, std::string_view public_id) {
  return entry.authority == authority && entry.public_id == public_id;
}

}  // namespace

std::vector<RecentConnection> read_recent_in(const std::filesystem::path& dir) {
  try {
    return host_actions::read_private_json<std::vector<RecentConnection>>(dir / kRecentName, kMaxRecentBytes);
  } catch (const qz_base::IoError& e) {
    if (e.kind() == qz_base::IoKind::NotFound) return {};
    throw;
  }
}

std::vector<RecentConnection> read_recent() { return read_recent_in(private_dir()); }

void record_recent_in(const std::filesystem::path& dir, std::string_view authority, std::string_view public_id,
                      const support_auth::Key32& installation_key, const support_auth::Key32& host_fingerprint,
                      std::uint64_t now_ms) {
  const qz_base::Fd lock = lock_recent(dir);
  std::vector<RecentConnection> list = read_recent_in(dir);
  std::string name(public_id);
  const auto known = std::find_if(list.begin(), list.end(),
                                  [&](const RecentConnection& e) { return same_entry(e, authority, public_id); });
  if (known != list.end()) {
    if (auto kept = display_name::sanitize(known->name)) name = std::move(*kept);
  }
  std::erase_if(list, [&](const RecentConnection& e) { return same_entry(e, authority, public_id); });
  for (RecentConnection& e : list) {
    if (!e.is_hidden()) e.hidden.reset();
  }
  list.insert(list.begin(), RecentConnection{.public_id = std::string(public_id),
                                             .name = std::move(name),
                                             .last_connected_at = now_ms,
                                             .authority = std::string(authority),
                                             .installation_key = installation_key,
                                             .host_fingerprint = host_fingerprint,
                                             .hidden = std::nullopt});
  if (list.size() > kMaxRecent) list.resize(kMaxRecent);
  host_actions::write_private_json(dir, kRecentName, list, kMaxRecentBytes);
}

void record_recent(std::string_view authority, std::string_view public_id, const support_auth::Key32& installation_key,
                   const support_auth::Key32& host_fingerprint) {
  record_recent_in(private_dir(), authority, public_id, installation_key, host_fingerprint, host_actions::now_ms());
}

std::vector<RecentConnection> recent_in(const std::filesystem::path& dir) noexcept {
  try {
    std::vector<RecentConnection> list = read_recent_in(dir);
    std::erase_if(list, [](const RecentConnection& e) { return e.is_hidden(); });
    return list;
  } catch (...) {
    return {};
  }
}

std::vector<RecentConnection> recent() noexcept {
  try {
    return recent_in(private_dir());
  } catch (...) {
    return {};
  }
}

namespace {

// Reads, changes and replaces the list under its lock; `change` says whether any entry matched.
template <class Change>
bool edit_recent(const std::filesystem::path& dir, Change change) {
  const qz_base::Fd lock = lock_recent(dir);
  std::vector<RecentConnection> list = read_recent_in(dir);
  bool matched = false;
  for (RecentConnection& e : list) {
    matched = change(e) || matched;
    // "hidden" is written only when true.
    if (!e.is_hidden()) e.hidden.reset();
  }
  if (matched) host_actions::write_private_json(dir, kRecentName, list, kMaxRecentBytes);
  return matched;
}

}  // namespace

void remove_recent_in(const std::filesystem::path& dir, std::string_view public_id) {
  const std::string id = normalize_id(public_id);
  (void)edit_recent(dir, [&](RecentConnection& e) {
    if (e.public_id != id) return false;
    e.hidden = true;
    return true;
  });
}

void remove_recent(std::string_view public_id) {
  const std::string id = normalize_id(public_id);
  remove_recent_in(private_dir(), id);
}

void rename_recent_in(const std::filesystem::path& dir, std::string_view public_id, std::string_view name) {
  const std::string id = normalize_id(public_id);
  const std::string cleaned = display_name::sanitize(name).value_or(id);
  const bool matched = edit_recent(dir, [&](RecentConnection& e) {
    if (e.public_id != id) return false;
    e.name = cleaned;
    return true;
  });
  if (!matched) qz_base::fail("recent connection not found");
}

void rename_recent(std::string_view public_id, std::string_view name) {
  const std::string id = normalize_id(public_id);
  rename_recent_in(private_dir(), id, name);
}

void check_pinned_installation_in(const std::filesystem::path& dir, std::string_view authority,
                                  std::string_view public_id, const support_auth::Key32& installation_key) {
  for (const RecentConnection& e : read_recent_in(dir)) {
    if (same_entry(e, authority, public_id) && e.installation_key != installation_key) {
      qz_base::fail("support host identity changed; explicit identity review required");
    }
  }
}

void check_pinned_installation(std::string_view authority, std::string_view public_id,
                               const support_auth::Key32& installation_key) {
  check_pinned_installation_in(private_dir(), authority, public_id, installation_key);
}

std::optional<std::string> append_lifecycle_line(const std::filesystem::path& dir, std::string_view line) {
  if (line.empty() || line.size() > kMaxLifecycleLine || line.back() != '\n') return "invalid lifecycle record";
  const auto path = dir / kLifecycleName;
  constexpr int kFlags = O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  int raw = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
  if (raw < 0 && errno == EEXIST) raw = ::open(path.c_str(), kFlags);
  if (raw < 0) return "open lifecycle file";
  const qz_base::Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return "unsafe lifecycle file";
  struct stat dir_st {};
  const bool dir_private = ::lstat(dir.c_str(), &dir_st) == 0 && S_ISDIR(dir_st.st_mode) &&
                           (dir_st.st_mode & 077) == 0 && dir_st.st_uid == ::geteuid();
  if (!dir_private || st.st_nlink != 1 || (st.st_mode & 07777) != 0600 || st.st_uid != ::geteuid()) {
    return "lifecycle file is not private and owned";
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return "lifecycle file busy";
  if (static_cast<std::uint64_t>(st.st_size) + line.size() > kMaxLifecycleLog && ::ftruncate(fd.get(), 0) != 0) {
    return "truncate lifecycle file";
  }
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd.get(), line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "write lifecycle file";
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

void viewer_lifecycle_audit(const LifecycleRecord& record) noexcept {
  // The file lock turns a second writer away rather than wait; within this process the writers
  // (the two endpoint bindings finish at once) take turns instead, so only another process can
  // cost a line.
  static std::mutex turns;
  try {
    const auto line = lifecycle_audit_line(record);
    if (!line) return;
    std::lock_guard lock(turns);
    (void)append_lifecycle_line(private_dir(), *line);
  } catch (...) {
    // The log is best effort: a record that cannot be written is lost, never reported.
  }
}

}  // namespace qz_stream::support_runtime
