/*
 * Keeps a catalogue of offered files per session, each held open by descriptor, and copies files
 * into and out of a shared root folder. A host file is copied into a new folder under the root and
 * then listed; a viewer's file already lies under the root and is opened, listed and later copied
 * to a chosen destination. Both copies go to a pending file, committed only after copy_checked
 * finds the source unchanged. Authority and root identity are tested again around slow steps, and
 * catalogue_mutex_ is not held while data is copied. A process-wide registry refers weakly to the
 * sessions.
 */
#include "host/files/file_box.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/random.hpp"
#include "base/shown_text.hpp"
#include "base/utf8.hpp"
#include "host/files/shared_folder.hpp"
#include "stream/hostconf.hpp"

namespace qz_stream::file_offer_catalog {

// Adds all of fresh or nothing: the limit and the paths are checked before entries_ is touched.
// Callers must hold the lock that guards the catalogue.
void FileOfferCatalog::append(std::vector<Entry> fresh, std::size_t reserved) {
  std::size_t total = entries_.size() + fresh.size();
  // Both sums saturate at SIZE_MAX, so a huge reserved count cannot wrap to a small total and pass
  // the limit.
  total = total < entries_.size() ? SIZE_MAX : total;
  total = total + reserved < total ? SIZE_MAX : total + reserved;
  if (total > linux_file_box::kMaxOffers) throw qz_base::Error("File box contains 64 offers");
  // The views point into the Pinned objects, which the shared pointers keep alive. Each insert
  // also records the new path, so two equal paths within fresh are refused as well.
  std::set<std::string_view> paths;
  for (const auto& e : entries_) paths.insert(e->file().path);
  for (const auto& e : fresh) {
    if (!paths.insert(e->file().path).second) throw qz_base::Error("Offered path is already in the File box");
  }
  for (auto& e : fresh) entries_.push_back(std::move(e));
}

}  // namespace qz_stream::file_offer_catalog

namespace qz_stream::linux_file_box {

namespace {

namespace fs = std::filesystem;
using file_transfer_fs::Fd;

constexpr const char* kChanged = "File box authority or shared root changed";

// Weak pointers, so being registered does not keep a session alive. The mutex guards boxes.
struct Registry {
  std::mutex mutex;
  std::vector<std::weak_ptr<SessionFiles>> boxes;
};

Registry& registry() {
  static Registry r;
  return r;
}

struct stat fstat_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw qz_base::IoError::last();
  return st;
}

// The parent folder and the final name of a host path chosen by the host's user.
std::pair<std::string, std::string> split_host_path(const std::string& path, const char* no_parent,
                                                    const char* not_utf8) {
  // "/home/u/a.txt" gives "/home/u" and "a.txt". A bare "a.txt" has no parent and "dir/" has no
  // final name; both throw no_parent.
  const fs::path p(path);
  if (!p.has_parent_path() || !p.has_filename()) throw qz_base::Error(no_parent);
  std::string name = p.filename().string();
  if (!qz_base::utf8::is_valid(name)) throw qz_base::Error(not_utf8);
  valid_name(name);
  return {p.parent_path().string(), std::move(name)};
}

// A write may take only part of the data, so the loop moves on by what was accepted and repeats a
// call interrupted by a signal.
void write_all(int fd, const unsigned char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw qz_base::IoError::last();
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

// May return fewer bytes than asked, and 0 at end of file. Reading at an explicit offset neither
// uses nor moves the descriptor's own position, so descriptors that share one do not disturb each
// other.
ssize_t pread_some(int fd, unsigned char* data, std::size_t n, off_t at) {
  for (;;) {
    const ssize_t r = ::pread(fd, data, n, at);
    if (r >= 0) return r;
    if (errno != EINTR) throw qz_base::IoError::last();
  }
}

}  // namespace

Modified modified_of(const struct stat& st) { return st.st_mtim; }

// Two absent times are equal; an absent and a present one differ. Nanoseconds count, so two
// changes within one second can be told apart.
bool same_time(const Modified& a, const Modified& b) {
  if (!a || !b) return !a && !b;
  return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

Pinned::Pinned(OfferedFile file, Modified modified, std::string status, Fd handle, FileSender sender)
    : file_(std::move(file)), modified_(modified), status_(std::move(status)), handle_(std::move(handle)),
      sender_(sender) {}

std::string Pinned::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

// The status has its own mutex because a finished save sets it without holding the catalogue lock,
// while list_for_wing may be reading it.
void Pinned::set_status(std::string status) {
  std::lock_guard lock(status_mutex_);
  status_ = std::move(status);
}

// The limit is 255 bytes, not characters: 128 two-byte characters are refused. With both
// separators, "." and ".." excluded, a name can be joined to a folder without leading out of it.
void valid_name(std::string_view name) {
  // Shown to the host's user as it is: no control character and no direction override that
  // would make it read as another name.
  const bool ok = !name.empty() && name.size() <= 255 && qz_base::shown_text::as_stored(name) &&
                  name.find_first_of(std::string_view("/\\", 2)) == std::string_view::npos && name != "." &&
                  name != "..";
  if (!ok) throw qz_base::Error("invalid file name");
}

// Copies exactly expected_size bytes and throws if the source no longer matches what was recorded.
// With size 10 and a block of 4, the reads ask for 4, 4 and 2. The destination is written from its
// current position and may hold partial data after a throw, so it should be a file the caller can
// discard.
void copy_checked(int source, int destination, std::uint64_t expected_size, const Modified& expected_modified,
                  const SessionFiles& box) {
  std::vector<unsigned char> block(kCopyBlock);
  std::uint64_t at = 0;
  while (at < expected_size) {
    // Tested before each block, so a session that ends during a long copy stops it at the next
    // block.
    box.check();
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyBlock, expected_size - at));
    const ssize_t got = pread_some(source, block.data(), want, static_cast<off_t>(at));
    if (got == 0) throw qz_base::Error("source shortened during copy");
    write_all(destination, block.data(), static_cast<std::size_t>(got));
    at += static_cast<std::uint64_t>(got);
  }
  box.check();
  unsigned char extra = 0;
  // One byte is requested just past the end: for an expected size of 100, offset 100 must give
  // nothing.
  if (pread_some(source, &extra, 1, static_cast<off_t>(expected_size)) > 0) {
    throw qz_base::Error("source grew during copy");
  }
  // A rewrite that keeps the length passes both tests above; the modification time is what reveals
  // it.
  const struct stat st = fstat_of(source);
  if (static_cast<std::uint64_t>(st.st_size) != expected_size || !same_time(modified_of(st), expected_modified)) {
    throw qz_base::Error("source changed during copy");
  }
}

SessionFiles::SessionFiles(std::string key, std::shared_ptr<const FileRoot> root, Check authority, Check second,
                           Identity identity)
    : key_(std::move(key)), root_(std::move(root)), authority_(std::move(authority)), second_(std::move(second)),
      root_identity_(identity) {}

std::shared_ptr<SessionFiles> SessionFiles::create(std::string key, std::shared_ptr<const FileRoot> root, Check authority) {
  return create_checked(std::move(key), std::move(root), std::move(authority), [] { return true; });
}

std::shared_ptr<SessionFiles> SessionFiles::create_checked(std::string key, std::shared_ptr<const FileRoot> root,
                                                           Check authority, Check second) {
  if (key.empty() || key.size() > 256) throw qz_base::Error("invalid File box participant key");
  // The null tests come first, so an empty callable or root is never used.
  if (!root || !authority || !second || !authority() || !second()) {
    throw qz_base::Error("session authority or root expired");
  }
  // Read before root is moved away below. This is the baseline that live() compares against later.
  const Identity identity = root->identity();
  auto box = std::make_shared<SessionFiles>(std::move(key), std::move(root), std::move(authority), std::move(second),
                                            identity);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Only destroyed sessions are removed here. One that still exists counts towards kMaxBoxes even
  // if its authority has ended, until live_sessions drops it.
  std::erase_if(r.boxes, [](const std::weak_ptr<SessionFiles>& w) { return w.expired(); });
  if (r.boxes.size() >= kMaxBoxes) throw qz_base::Error("too many live File boxes");
  r.boxes.push_back(box);
  return box;
}

// A root whose identity cannot be read counts as not live. Exceptions from the two callables are
// outside the try and reach the caller.
bool SessionFiles::live() const {
  if (!authority_() || !second_()) return false;
  try {
    return root_->identity() == root_identity_;
  } catch (const std::exception&) {
    return false;
  }
}

void SessionFiles::check() const {
  if (!live()) throw qz_base::Error(kChanged);
}

std::vector<SharedFile> SessionFiles::list() const {
  check();
  std::lock_guard lock(catalogue_mutex_);
  // Waiting for the lock can take time, so the authority is tested again before anything is
  // disclosed. The callables run under the lock here and must not call back into the catalogue.
  check();
  std::vector<SharedFile> out;
  for (const auto& e : catalogue_.entries()) out.push_back({e->file(), e->sender()});
  return out;
}

std::vector<std::pair<SharedFile, std::string>> SessionFiles::list_for_wing() const {
  check();
  std::lock_guard lock(catalogue_mutex_);
  check();
  std::vector<std::pair<SharedFile, std::string>> out;
  for (const auto& e : catalogue_.entries()) out.emplace_back(SharedFile{e->file(), e->sender()}, e->status());
  return out;
}

OfferedFile SessionFiles::share_host_file(const std::string& host_path) {
  check();
  {
    // An early refusal that saves a useless copy. The lock is released during the copy, so the
    // limit is tested again before the commit.
    std::lock_guard lock(catalogue_mutex_);
    if (catalogue_.entries().size() >= kMaxOffers) throw qz_base::Error("File box is full");
  }
  const auto [parent, name] = split_host_path(host_path, "file has no parent directory", "file name must be UTF-8");
  const auto folder = FileRoot::open(parent);
  Fd source = folder.open_regular(name);
  // Taken from the open descriptor, so size and time belong to the very file being copied even if
  // the path is replaced.
  const struct stat st = fstat_of(source.get());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxFileSize) throw qz_base::Error("file is too large");
  const Modified modified = modified_of(st);

  // A random folder lets the same name be shared twice without a path clash. A value of 255 gives
  // "file-box-host-00000000000000ff".
  const std::string dir = fmt::format("file-box-host-{:016x}", qz_base::random_u64());
  check();
  root_->mkdir(dir);
  OfferedFile offered{dir + "/" + name, name, size};
  auto pending = root_->create_pending(offered.path);
  // Dropping the pending file discards its temporary file.
  copy_checked(source.get(), pending.fd(), size, modified, *this);
  // The commit consumes pending, so a second descriptor is kept for the entry.
  Fd handle = Fd::duplicate_of(pending.fd());
  // Held from the last limit test through commit and append, so no other offer can take the final
  // place in between.
  std::lock_guard lock(catalogue_mutex_);
  check();
  if (catalogue_.entries().size() >= kMaxOffers) throw qz_base::Error("File box is full");
  file_transfer_fs::unix::PendingFile::commit_with_guard(std::move(pending), [this] { return live(); });
  // The copy has its own modification time; the one in modified belongs to the source.
  const Modified published = modified_of(fstat_of(handle.get()));
  auto entry = std::make_shared<Pinned>(offered, published, kWaitingDownload, std::move(handle), FileSender::host);
  catalogue_.append({std::move(entry)}, 0);
  return offered;
}

void SessionFiles::offer_from_viewer(const std::vector<OfferedFile>& files) {
  check();
  if (files.size() > kMaxOffers) throw qz_base::Error("too many offered files");
  // Entries gather here first. If the second of two files fails, the first is dropped with its
  // descriptor and the catalogue stays as it was.
  std::vector<file_offer_catalog::FileOfferCatalog::Entry> fresh;
  for (const OfferedFile& f : files) {
    check();
    session_tools::check_relative_path(f.path);
    valid_name(f.name);
    if (f.size > kMaxFileSize) throw qz_base::Error("offered file is too large");
    Fd fd = root_->open_regular(f.path);
    const struct stat st = fstat_of(fd.get());
    if (static_cast<std::uint64_t>(st.st_size) != f.size) throw qz_base::Error("offered file size changed");
    fresh.push_back(std::make_shared<Pinned>(f, modified_of(st), kWaitingSave, std::move(fd), FileSender::viewer));
  }
  std::lock_guard lock(catalogue_mutex_);
  check();
  catalogue_.append(std::move(fresh), 0);
}

void SessionFiles::remove_viewer_offer(std::string_view path) {
  check();
  std::lock_guard lock(catalogue_mutex_);
  check();
  auto& entries = catalogue_.entries();
  const auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) {
    return e->file().path == path && e->sender() == FileSender::viewer;
  });
  if (it == entries.end()) throw qz_base::Error("Offer is not in this session File box");
  // Only the entry goes; the file is not deleted here. A save already under way holds its own
  // reference and descriptor and can finish.
  entries.erase(it);
}

std::string SessionFiles::save_dialog_path(std::string_view name) const {
  check();
  // Needed before the join: an absolute name on the right of the path operator would replace the
  // root.
  valid_name(name);
  return (fs::path(root_->path()) / std::string(name)).string();
}

void SessionFiles::save_viewer_offer_matching(std::string_view path, const std::optional<OfferedFile>& expected,
                                              const std::string& destination) {
  check();
  std::shared_ptr<Pinned> entry;
  Fd source;
  {
    std::lock_guard lock(catalogue_mutex_);
    for (const auto& e : catalogue_.entries()) {
      if (e->sender() != FileSender::viewer || e->file().path != path) continue;
      // The path alone may by now stand for a newer offer, so a caller can also require the name
      // and size it was shown.
      if (expected && (e->file().name != expected->name || e->file().size != expected->size)) continue;
      entry = e;
      break;
    }
    if (!entry) throw qz_base::Error("viewer offer is not in this File box");
    // Duplicated under the lock, after which the copy no longer depends on the entry staying in
    // the catalogue.
    source = entry->handle().duplicate();
  }
  const struct stat st = fstat_of(source.get());
  if (static_cast<std::uint64_t>(st.st_size) != entry->file().size || !same_time(modified_of(st), entry->modified())) {
    throw qz_base::Error("offered file changed");
  }
  const auto [parent, name] =
      split_host_path(destination, "destination has no parent directory", "destination name must be UTF-8");
  const auto folder = FileRoot::open(parent);
  auto pending = folder.create_pending(name);
  copy_checked(source.get(), pending.fd(), entry->file().size, entry->modified(), *this);
  check();
  file_transfer_fs::unix::PendingFile::commit_with_guard(std::move(pending), [this] { return live(); });
  // Reached only after the commit; any earlier throw leaves the old status in place.
  entry->set_status(kSaved);
}

std::vector<std::shared_ptr<SessionFiles>> live_sessions() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<std::shared_ptr<SessionFiles>> out;
  std::vector<std::weak_ptr<SessionFiles>> kept;
  for (const auto& w : r.boxes) {
    auto box = w.lock();
    // A session found not live leaves the registry for good, since only create_checked adds one.
    // live() runs under the registry mutex, so its callables must not create or list sessions.
    if (!box || !box->live()) continue;
    kept.push_back(w);
    out.push_back(std::move(box));
  }
  r.boxes = std::move(kept);
  return out;
}

std::optional<std::shared_ptr<const FileRoot>> configured_root() {
  const std::vector<std::string> args = hostconf::as_args();
  std::optional<std::string> candidate;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    // The last occurrence wins, and a flag at the very end without a value is ignored.
    if (args[i] == "--file-root") candidate = args[i + 1];
  }
  if (!candidate) return std::nullopt;
  std::array<char, 16'384> buffer{};
  struct passwd entry {};
  struct passwd* found = nullptr;
  const uid_t uid = ::geteuid();
  // A return of 0 with found still null means there is no such account. The strings in entry lie
  // in buffer, so home is copied while buffer exists.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    throw qz_base::Error("host account unavailable");
  }
  const std::string home = found->pw_dir ? found->pw_dir : "";
  if (!qz_base::utf8::is_valid(home)) throw qz_base::Error("host account home is not UTF-8");
  return file_transfer_host::open_service_root(*candidate, home, uid);
}

// Looks the configuration up and opens the root anew on each call. No configured root and any
// standard exception both give false.
bool configured_root_matches(const Identity& identity) {
  try {
    const auto root = configured_root();
    return root && *root && (*root)->identity() == identity;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace qz_stream::linux_file_box
