/*
 * Builds the JSON text of the Team configuration records and handles their files with checks on
 * type, owner and mode. Text from serialise goes to write_private_no_replace, which writes a
 * temporary, links it to its final name and flushes the directory; the host identity is published
 * through the same function, after prepare_private_directory has accepted the directory. Removal
 * repeats that directory check and then takes the enrollment lock before it looks at the file.
 * Failures leave as exceptions, with the failing path in most of the messages.
 */
#include "stream/enrollment/files.hpp"

#include "stream/managed/viewer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/json.hpp"
#include "stream/account.hpp"
#include "stream/configdir.hpp"
#include "stream/enrollment/cancellation.hpp"

namespace qz_stream::team_enrollment {

namespace {

using qz_base::Error;
using qz_base::IoError;

// One member line of the indented layout.
struct Member {
  // A view, so the name must outlive the call; the serialise overloads pass string literals.
  std::string_view name;
  std::string value;  // already JSON
};

// Names are written between quotes without escaping, so they must be plain literals, while values
// must already be encoded. With two members, i is 1 after the first, giving ",\n", and 2 after the
// second, giving a bare "\n", so no comma trails the last member.
std::string indented(std::initializer_list<Member> members) {
  std::string out = "{\n";
  std::size_t i = 0;
  for (const auto& m : members) {
    out += fmt::format("  \"{}\": {}", m.name, m.value);
    out += ++i < members.size() ? ",\n" : "\n";
  }
  out += "}";
  return out;
}

// The encoder supplies the quotes and escapes, as indented inserts values bare.
std::string str(const std::string& s) { return qz_base::json::encode(s); }
// fmt prints a std::uint8_t as a number, so version 2 becomes 2 and not a control character.
std::string num(std::uint8_t n) { return fmt::format("{}", n); }

// The path as lstat must see it: a trailing slash would make the kernel follow a final link.
std::string no_trailing_slash(const std::filesystem::path& path) {
  std::string s = path.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Expects the result of lstat, not stat: a link to a directory then shows up as a link and is
// refused. The mask 022 picks the write bits of group and others: 0755 passes, 0775 leaves 020 and
// is refused.
void check_private_directory(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) qz_base::fail("configuration directory must be a real directory");
  if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    qz_base::fail("configuration directory must be owned by this user and not group/other writable");
  }
}

// The new name is an entry of the directory, so the directory itself has to be synced for the name
// to survive a crash; syncing the file covers just its contents.
void flush_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  const int rc = ::fsync(fd);
  // Saved before close, which may change errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) throw IoError::from_errno(err);
}

}  // namespace

std::string serialise(const HostConfig& c) {
  return indented({{"version", num(c.version)},
                   {"authority", str(c.authority)},
                   {"workspace_id", str(c.workspace_id)},
                   {"host_id", str(c.host_id)},
                   {"host_token", str(c.host_token)},
                   {"host_fingerprint", str(c.host_fingerprint)}});
}

std::string serialise(const ViewerConfig& c) {
  return indented({{"version", num(c.version)},
                   {"authority", str(c.authority)},
                   {"workspace_id", str(c.workspace_id)},
                   {"host_id", str(c.host_id)},
                   {"host_fingerprint", str(c.host_fingerprint)},
                   {"viewer_token", str(c.viewer_token)}});
}

// Both viewer versions share one file name, so the version member tells a reader which members to
// expect.
std::string serialise(const ViewerConfigV2& c) {
  return indented({{"version", num(c.version)}, {"authority", str(c.authority)}, {"viewer_token", str(c.viewer_token)}});
}

// `dir` must be the directory of `destination`: the temporary is made there, and a hard link
// cannot cross file systems.
void write_private_no_replace(const std::filesystem::path& dir, const std::filesystem::path& destination,
                              std::string_view bytes) {
  std::string content(bytes);
  content.push_back('\n');
  const account::PrivateTemporary how{.name = [] { return account::temporary_name("team-enrollment", true); },
                                      .exhausted = "could not allocate a private temporary file",
                                      .create_context = "create private temporary file"};
  const std::filesystem::path tmp = account::write_private_temporary(dir, content, how);
  std::fill(content.begin(), content.end(), '\0');
  // A link never replaces: whatever appeared at the destination meanwhile (a link included) wins.
  if (::link(tmp.c_str(), destination.c_str()) != 0) {
    // The cause is taken before unlink can overwrite errno. An occupied destination arrives here
    // as EEXIST, and the temporary is removed so that no second copy of the secret stays behind.
    const IoError cause = IoError::last();
    ::unlink(tmp.c_str());
    throw Error(fmt::format("publish {} without replacement", destination.string()), cause);
  }
  // The destination is already published at this point, so an exception from here on does not mean
  // that the file is absent.
  if (::unlink(tmp.c_str()) != 0) throw IoError::last();
  flush_directory(dir);
}

// An early refusal that holds for this moment alone. A name that appears later is still caught by
// the link step of write_private_no_replace.
void ensure_destination_absent(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(no_trailing_slash(path).c_str(), &st) == 0) {
    qz_base::fail("{} already exists; refusing to overwrite or reassign it", path.string());
  }
  // ENOENT is the one failure that proves absence; others, such as EACCES, leave the question open
  // and are reported.
  if (errno != ENOENT) throw Error(fmt::format("inspect {}", path.string()), IoError::last());
}

void prepare_private_directory(const std::filesystem::path& dir) {
  const std::string name = no_trailing_slash(dir);
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0) {
    if (errno != ENOENT) throw Error(fmt::format("inspect {}", dir.string()), IoError::last());
    qz_base::with_contextf([&] { account::make_directories(dir, 0700); }, "create configuration directory {}",
                           dir.string());
    // The failed lstat left nothing usable in st, so what now stands at the path is read again and
    // goes through the same check as a directory that was there before.
    if (::lstat(name.c_str(), &st) != 0) throw IoError::last();
  }
  check_private_directory(st);
}

bool remove_viewer_registration_in(const std::filesystem::path& config_dir) {
  struct stat st {};
  if (::lstat(no_trailing_slash(config_dir).c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    throw Error(fmt::format("inspect configuration directory {}", config_dir.string()), IoError::last());
  }
  check_private_directory(st);
  // Taken after the directory check and before the file is inspected, so the inspection and the
  // unlink happen under one lock.
  const EnrollmentLock lock = EnrollmentLock::acquire(config_dir);
  const auto file = config_dir / kViewerConfigFile;
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    throw Error(fmt::format("inspect {}", file.string()), IoError::last());
  }
  if (!S_ISREG(st.st_mode)) qz_base::fail("Team viewer configuration must be a regular file");
  // The mask 077 is stricter than the directory's 022, as the file holds a token: 0600 passes,
  // 0640 leaves 040 and is refused.
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    qz_base::fail("Team viewer configuration must be owned by this user and private");
  }
  if (::unlink(file.c_str()) != 0) throw Error(fmt::format("remove {}", file.string()), IoError::last());
  return true;
}

bool remove_viewer_registration() {
  std::optional<std::filesystem::path> dir;
  // The try covers the lookup alone: errors from the removal itself still reach the caller.
  try {
    dir = configdir::dir();
  } catch (const std::exception&) {
    return false;
  }
  if (!dir) return false;
  return remove_viewer_registration_in(*dir);
}

// Hands on the authority and leaves the token behind; errors from loading the registration pass
// through.
std::optional<std::string> employee_authority() {
  const auto credentials = managed_session::load_viewer_credentials();
  if (!credentials) return std::nullopt;
  return credentials->authority;
}

}  // namespace qz_stream::team_enrollment
