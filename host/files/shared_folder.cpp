/*
 * Turns a setting or the user's own configuration into an opened shared folder, and clears away
 * what broken uploads left in it. Paths are judged twice: first as text, split into components,
 * then on the file system by owner, mode and identity, because two different texts can lead to one
 * folder. The Downloads route runs from the environment through the config text to a decoded path
 * and only then opens anything. The sweep walks down from the root's descriptor, either before the
 * root is returned or, through sweep_once, on a blocking thread. Refusals are thrown as errors,
 * except where a caller wants a plain yes or no.
 */
#include "host/files/shared_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"

namespace qz_stream {

namespace fs = qz_stream::file_transfer_fs;
using qz_base::Error;
using qz_base::IoError;

namespace {

// The normal components of an absolute or relative path text, and whether a ".." occurs.
struct Pieces {
  // Views into the text given to pieces, so that text must outlive them.
  std::vector<std::string_view> normal;
  bool parent = false;
};
// Splits by text alone: a ".." is only flagged, not resolved, so "/home//ann/./x/.." gives home,
// ann, x with parent set. Callers that care must look at the flag as well as the list.
Pieces pieces(std::string_view path) {
  Pieces out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const auto piece = path.substr(start, slash - start);
    start = slash + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") out.parent = true;
    else out.normal.push_back(piece);
  }
  return out;
}

bool absolute(std::string_view p) { return !p.empty() && p.front() == '/'; }

// One UTF-8 code point at `i` (the text is valid UTF-8); advances `i`.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const int length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  // The shift leaves just the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
  // 0x07 for four. For C3 A9 that is 3, then 3 << 6 | 0x29 = 0xE9.
  char32_t c = length == 1 ? b : b & (0x7F >> length);
  for (int k = 1; k < length; ++k) c = c << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<std::size_t>(length);
  return c;
}

// Undoes the backslash escapes of a double-quoted shell string and refuses whatever a shell would
// expand, so the result is a literal path.
std::string decode_value(std::string_view inner) {
  std::string out;
  for (std::size_t i = 0; i < inner.size();) {
    const std::size_t at = i;
    const char32_t c = next_code_point(inner, i);
    if (c == '\\') {
      if (i >= inner.size()) throw Error("XDG Downloads assignment has an invalid escape");
      const char n = inner[i];
      if (n != '"' && n != '$' && n != '\\' && n != '`') throw Error("XDG Downloads assignment has an invalid escape");
      out.push_back(n);
      ++i;
      continue;
    }
    if (c == '"' || c == '$' || c == '`') throw Error("XDG Downloads assignment contains unsupported expansion");
    // Tested on whole code points: the bytes 0x80 to 0x9F also occur inside ordinary characters,
    // which a test byte by byte would refuse.
    if (c <= 31 || (c >= 127 && c <= 159)) throw Error("XDG Downloads assignment contains a control character");
    out.append(inner.substr(at, i - at));
  }
  return out;
}

std::string join_home(const std::string& home, const std::string& rest) {
  if (absolute(rest)) return rest;
  if (rest.empty()) return home;
  return home.ends_with('/') ? home + rest : home + "/" + rest;
}

// With home "/home/ann", the value "$HOME/Downloads" in its quotes becomes "/home/ann/Downloads".
// A leading $HOME must be taken off here, since decode_value throws on a bare dollar sign;
// "$HOMEX" therefore fails.
std::string decode_assignment(std::string_view value, const std::string& home) {
  // The length test comes first because a single quote character would otherwise count as both the
  // opening and the closing one.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') {
    throw Error("XDG Downloads assignment must be quoted");
  }
  const std::string_view inner = value.substr(1, value.size() - 2);
  if (inner == "$HOME") return home;
  if (inner.starts_with("$HOME/")) return join_home(home, decode_value(inner.substr(6)));
  return decode_value(inner);
}

std::string read_config(const std::string& file) {
  // O_NONBLOCK keeps the open from waiting for a writer should the name be a pipe; the type is
  // checked on the descriptor afterwards, so it is the file being read that was checked.
  const int raw = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) throw Error("XDG Downloads configuration is unavailable", IoError::last());
  fs::Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw Error("XDG Downloads configuration cannot be read", IoError::last());
  if (!S_ISREG(st.st_mode)) throw Error("XDG Downloads configuration is not a regular file");
  constexpr std::size_t kMax = 65'536;
  // One byte more than the limit, so that a file of exactly 65,536 bytes passes and a longer one
  // shows itself without being read to its end.
  std::string text(kMax + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error("XDG Downloads configuration cannot be read", IoError::last());
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  if (got > kMax) throw Error("XDG Downloads configuration is too large");
  if (!qz_base::utf8::is_valid(text)) {
    throw Error("XDG Downloads configuration cannot be read", Error("stream did not contain valid UTF-8"));
  }
  return text;
}

fs::FileRoot open_downloads(const std::string& path, const std::string& home) {
  if (!absolute(path)) throw Error("Downloads location is not absolute");
  const auto p = pieces(path);
  // Catches the home folder by its text, even when spelled with extra slashes or dots; the
  // identity check below catches it under another name.
  if (p.normal.empty() || p.parent || p.normal == pieces(home).normal) {
    throw Error("Downloads location is a filesystem root or the entire home directory");
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw Error("Downloads folder is unavailable", IoError::last());
  if (!S_ISDIR(st.st_mode)) throw Error("Downloads is not a normal directory");
  auto root = fs::FileRoot::open(path);
  std::optional<fs::FileRoot> home_root;
  try {
    home_root.emplace(fs::FileRoot::open(home));
  } catch (const Error& e) {
    throw Error("user home identity is unavailable", e);
  }
  if (root.identity() == home_root->identity()) throw Error("Downloads resolves to the entire home directory");
  return root;
}

[[noreturn]] void untrusted() { throw Error("file root has an untrusted directory component"); }

// The mask 022 is write permission for group and others: 0755 passes, 0775 leaves 020 and fails.
// Read permission for others is no obstacle.
bool trusted_folder(const struct stat& st, uid_t uid) {
  return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 022) == 0;
}

// Whether the entry `name` of `dir` lies on file system `device` and is no mount point, asked
// from what the kernel has cached where it can: a mount point below the shared folder may be a
// network file system that no longer answers.
bool same_file_system(int dir, const char* name, dev_t device) {
  struct statx sx {};
  if (::statx(dir, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC, STATX_TYPE, &sx) != 0) {
    return false;
  }
  // A folder bind-mounted from the same file system has the same device number, so only this
  // attribute gives it away. Where the kernel does not report the attribute, the device comparison
  // below decides alone.
  if ((sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT)) return false;
  return ::makedev(sx.stx_dev_major, sx.stx_dev_minor) == device;
}

// The sweep of stale temporaries: a walk of the folders below the shared folder, on its own
// file system only (a folder mounted below it is another one's, and may hang).
struct Sweep {
  static constexpr std::size_t kMaxDepth = 64;  // as deep as a folder transfer reaches
  static constexpr std::size_t kMaxEntries = 100'000;
  uid_t owner = 0;
  // Set from the folder at depth 0 before any other is compared with it.
  dev_t device = 0;
  // Counted over the whole walk, not per folder; once past the limit it stays there, which ends
  // every level of the recursion.
  std::size_t entries = 0;
  std::size_t removed = 0;

  // `dir` is an open folder `depth` levels below the shared folder.
  void folder(fs::Fd dir, std::size_t depth) {
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0 || !trusted_folder(st, owner)) return;
    if (depth == 0) device = st.st_dev;
    if (st.st_dev != device) return;
    // Names are gathered first and entered after the listing is closed, so each level of the
    // recursion keeps one descriptor open instead of two.
    std::vector<std::string> below;
    {
      // closedir closes the descriptor its stream was made from, while `dir` is still needed for
      // the openat calls below. The copy is released only once fdopendir has taken it over; on
      // failure it closes itself.
      fs::Fd copy = fs::Fd::duplicate_of(dir.get());
      DIR* stream = ::fdopendir(copy.get());
      if (!stream) return;
      (void)copy.release();
      while (const dirent* e = ::readdir(stream)) {
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        if (++entries > kMaxEntries) break;
        if (name.starts_with(fs::kUploadPrefix)) {
          if (fs::unix::remove_stale_temporary(dir.get(), name, owner)) ++removed;
        } else if (depth < kMaxDepth && (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN)) {
          // Some file systems give no entry type. Such names are kept too, and O_DIRECTORY below
          // turns away those that are not folders.
          below.emplace_back(name);
        }
      }
      ::closedir(stream);
    }
    for (const auto& name : below) {
      if (entries > kMaxEntries) return;
      // Must come before the openat, which could itself hang on a dead mount. The device is
      // compared again on the opened descriptor, in case the name changed in between.
      if (!same_file_system(dir.get(), name.c_str(), device)) continue;
      const int fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) folder(fs::Fd(fd), depth + 1);
    }
  }
};

}  // namespace

namespace download_directory {

// Each matching line is decoded as it is met, so a malformed one throws even if a good one
// follows. A commented-out line drops out because its key then begins with "#".
std::string configured_path(std::string_view text, const std::string& home) {
  std::optional<std::string> found;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = qz_base::utf8::trim(line);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (qz_base::utf8::trim(line.substr(0, eq)) != "XDG_DOWNLOAD_DIR") continue;
    found = decode_assignment(qz_base::utf8::trim(line.substr(eq + 1)), home);
  }
  if (!found) throw Error("XDG Downloads location is not configured");
  return *found;
}

fs::FileRoot open() {
  const char* home_env = std::getenv("HOME");
  if (!home_env) throw Error("user home is unavailable");
  const std::string home = home_env;
  if (!absolute(home)) throw Error("user home is not absolute");
  const char* config_env = std::getenv("XDG_CONFIG_HOME");
  // The null test must stay first, since a string view cannot be made from a null pointer.
  const std::string config = config_env && absolute(config_env) ? std::string(config_env) : join_home(home, ".config");
  const std::string text = read_config(join_home(config, "user-dirs.dirs"));
  return open_downloads(configured_path(text, home), home);
}

}  // namespace download_directory

namespace file_transfer_host {

// An explicit root lets its errors through to the caller and ignores `owner_default`; the
// Downloads route turns every failure into a warning and null. In both, the sweep is finished
// before the root is returned.
SharedRoot open_configured(const std::optional<std::string>& file_root, bool real_desktop_capture,
                           bool owner_default) {
  if (file_root) {
    if (!real_desktop_capture) throw Error("file sharing requires a real desktop capture session");
    if (qz_base::utf8::trim(*file_root).empty() || !absolute(*file_root)) {
      throw Error("--file-root requires an absolute shared-folder path");
    }
    // Texts such as "/", "//" and "/./" have no normal component.
    if (pieces(*file_root).normal.empty()) throw Error("a filesystem root cannot be shared");
    auto root = std::make_shared<const fs::FileRoot>(fs::FileRoot::open(*file_root));
    (void)remove_stale_uploads(*root);
    return root;
  }
  if (!real_desktop_capture || !owner_default) return nullptr;
  try {
    auto root = std::make_shared<const fs::FileRoot>(download_directory::open());
    (void)remove_stale_uploads(*root);
    return root;
  } catch (const std::exception&) {
    // The reason stays unshown: the line tells the owner what to do about it.
    qz_base::log::warn(
        "Owner file transfer unavailable: Downloads folder could not be opened safely; choose an existing transfer "
        "folder in Settings.");
    return nullptr;
  }
}

// Stricter than pieces, which skips empty and "." parts: here they are refused, and so is a
// trailing slash. With home "/home/ann", "/home/ann/box" is valid, "/home/ann" is not (2
// components against 2), and "/home/annex/box" fails because whole components are compared.
bool service_path_valid(std::string_view path, std::string_view home) {
  if (!absolute(path) || !absolute(home)) return false;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const auto piece = path.substr(start, slash - start);
    if (piece.empty() || piece == "." || piece == "..") return false;
    start = slash + 1;
  }
  const auto p = pieces(path).normal;
  const auto h = pieces(home);
  if (h.parent || p.size() <= h.normal.size()) return false;
  return std::equal(h.normal.begin(), h.normal.end(), p.begin());
}

SharedRoot open_service_root(const std::string& path, const std::string& home, uid_t uid) {
  if (uid == 0 || uid != ::geteuid()) throw Error("file service must run as enrolled non-root user");
  if (!service_path_valid(path, home)) throw Error("file root must be a folder inside enrolled home");
  auto root = std::make_shared<const fs::FileRoot>(fs::FileRoot::open(path));
  // From the folder up to the home: every folder must be the user's own and closed to others,
  // or someone else could swap a folder on the way.
  const auto depth = pieces(home).normal.size();
  // For "/home/ann/a/b" and a home of two components this checks "/home/ann/a/b", "/home/ann/a"
  // and "/home/ann", then stops.
  auto p = pieces(path).normal;
  while (p.size() >= depth) {
    std::string text;
    for (auto piece : p) (text += '/') += piece;
    if (text.empty()) text = "/";
    struct stat st {};
    if (::lstat(text.c_str(), &st) != 0) throw IoError::last();
    if (!trusted_folder(st, uid)) untrusted();
    // Leaves before the pop: with a home of "/" the depth is 0, the loop condition would hold
    // forever and the next pop would hit an empty vector.
    if (p.size() == depth) break;
    p.pop_back();
  }
  return root;
}

// Looks at the path afresh, so a different folder put in its place shows by its device and inode.
// Any failure counts as no match; of the folders on the way, none is checked here.
bool service_root_matches(const std::string& path, const std::string& home, uid_t uid,
                          const fs::Identity& identity) {
  if (!service_path_valid(path, home)) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  const fs::Identity now{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return now == identity && trusted_folder(st, uid);
}

fs::Identity service_root_identity(const SharedRoot& root) {
  if (!root) throw Error("no shared folder");
  return root->identity();
}

std::size_t remove_stale_uploads(const fs::FileRoot& root) {
  // Declared outside the try, so what was removed before an exception is still counted.
  Sweep sweep;
  sweep.owner = ::geteuid();
  try {
    sweep.folder(fs::Fd::duplicate_of(root.descriptor()), 0);
  } catch (const std::exception&) {
    // Only a descriptor could not be had: what is left stays for the next start.
  }
  return sweep.removed;
}

void sweep_once(const qz_base::RuntimeHandle& rt, SharedRoot root, UploadSweep sweep) {
  if (!root || !sweep) return;
  static std::mutex mutex;
  static std::vector<fs::Identity> swept;
  {
    const fs::Identity identity = root->identity();
    std::lock_guard lock(mutex);
    if (std::find(swept.begin(), swept.end(), identity) != swept.end()) return;
    // Recorded under the same lock as the search and before the task starts, so of two viewers
    // arriving together only one starts a sweep.
    swept.push_back(identity);
  }
  // Captures nothing on purpose: the lambda object is gone when sweep_once returns, while its
  // parameters live on in the coroutine's frame.
  auto task = [](SharedRoot folder, UploadSweep sweep) -> boost::asio::awaitable<void> {
    // Holds its own share of the root, which keeps the folder open until the sweep ends even if
    // the viewer has left.
    auto work = [folder, sweep = std::move(sweep)] { (void)sweep(*folder); };
    try {
      co_await qz_base::spawn_blocking(std::move(work));
    } catch (const std::exception&) {
      // The runtime is going away: what is left stays for the next start.
    }
  };
  try {
    rt.spawn("qz-upload-sweep", task(std::move(root), std::move(sweep))).detach();
  } catch (const std::exception&) {
  }
}

std::string enrolled_home() {
  const uid_t uid = ::geteuid();
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may answer -1 for no fixed limit; the size is only a first guess either way.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16'384);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    // Doubles up to 1 MiB: from 16,384 bytes that takes six steps. If that is still too small,
    // ERANGE falls through to the error below.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // getpwuid_r returns its error number instead of setting errno. A user without an entry is no
    // error to it: rc is 0 and `found` stays null.
    if (rc != 0) throw Error("enrolled home is unavailable", IoError::from_errno(rc));
    if (!found || !found->pw_dir || !absolute(found->pw_dir)) throw Error("enrolled home is unavailable");
    // pw_dir points into `buffer`, so the path is copied into the returned string before the
    // buffer goes.
    return found->pw_dir;
  }
}

}  // namespace file_transfer_host

}  // namespace qz_stream
