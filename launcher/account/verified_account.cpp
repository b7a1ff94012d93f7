/*
 * Keeps one small JSON record on disk, replacing it whole on a save and checking it against the
 * caller's directory and credential on a read. Both take the credential lock, so neither sees the
 * other's work half done. A save throws on any problem up to and including the rename, while a
 * read turns each one into "nothing cached". The functions without a `dir` argument look up the
 * profile directory and pass it on.
 */
#include "launcher/account/verified_account.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "stream/account.hpp"
#include "stream/configdir.hpp"

namespace qz_launcher::account {

namespace store = qz_stream::account;

namespace {

// The open file's bytes, at most `limit` + 1 of them.
std::string read_bounded(int fd, std::size_t limit) {
  std::string out;
  char buf[4096];
  // The test is "up to the limit" so that a file of exactly that size is followed by one more
  // read; its result tells whether the file ends there or is too long.
  while (out.size() <= limit) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data came, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) qz_base::fail("read the account display cache: {}", std::strerror(errno));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Syncing the directory makes the rename itself last through a crash. It is best effort: the new
// file is already in place, so failures here are not reported.
void flush_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

void save_verified_display_email_in(const std::filesystem::path& dir, std::string_view directory,
                                    std::string_view credential, std::string_view email) {
  const std::string_view trimmed = qz_base::utf8::trim(email);
  // Trimmed only to find out whether anything is there. The record keeps the directory as passed,
  // and a read must pass the very same text.
  if (qz_base::utf8::trim(directory).empty()) qz_base::fail("account directory is empty");
  if (qz_base::utf8::trim(credential).empty()) qz_base::fail("viewer credential is empty");
  if (trimmed.empty()) qz_base::fail("verified account email is empty");
  const VerifiedAccountDisplay record{1, std::string(directory), store::credential_sha256(credential),
                                      std::string(trimmed)};
  const std::string json = qz_base::json::encode(record);
  if (json.size() > kMaxVerifiedAccount) qz_base::fail("verified account cache is too large");

  // Comes before the lock, which is taken inside this directory.
  store::prepare_private_directory(dir);
  const auto lock = store::CredentialLock::acquire(dir);
  const std::filesystem::path target = dir / kVerifiedAccountFile;
  // Written in the same directory as the target, so the rename stays within one file system and
  // swaps the file in one step.
  const std::filesystem::path temporary = store::write_private_temporary(
      dir, json + "\n",
      {.name = [] { return store::temporary_name("verified-account"); },
       .exhausted = "could not create a temporary file for the account display cache",
       .create_context = ""});
  try {
    if (store::validate_private_file(target, true)) store::set_private_permissions(target);
    std::error_code ec;
    std::filesystem::rename(temporary, target, ec);
    if (ec) qz_base::fail("replace {}: {}", target.string(), ec.message());
  } catch (...) {
    // Removal reports through an error code, so a failed cleanup cannot replace the exception
    // being passed on.
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    throw;
  }
  flush_directory(dir);
}

void save_verified_display_email(std::string_view directory, std::string_view credential, std::string_view email) {
  const auto dir = qz_stream::configdir::dir();
  if (!dir) qz_base::fail("no home directory for the account display cache");
  save_verified_display_email_in(*dir, directory, credential, email);
}

std::optional<std::string> verified_display_email_in(const std::filesystem::path& dir, std::string_view directory,
                                                     std::string_view credential) {
  try {
    struct stat st{};
    // Without the directory there is nothing to read, so this returns before trying for a lock in
    // it.
    if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
    const auto lock = store::CredentialLock::acquire(dir);
    const std::filesystem::path path = dir / kVerifiedAccountFile;
    if (!store::validate_private_file(path, false)) return std::nullopt;
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    try {
      // Checked again on the open descriptor, since the path could have come to name another file
      // after the first check.
      store::validate_open_private_file(fd);
      text = read_bounded(fd, kMaxVerifiedAccount);
    } catch (...) {
      ::close(fd);
      throw;
    }
    ::close(fd);
    if (text.size() > kMaxVerifiedAccount) qz_base::fail("verified account cache is unexpectedly large");
    const auto record = qz_base::json::decode<VerifiedAccountDisplay>(text, {.max_bytes = kMaxVerifiedAccount});
    if (record.version != 1 || record.directory != directory ||
        record.credential_sha256 != store::credential_sha256(credential) || qz_base::utf8::trim(record.email).empty()) {
      return std::nullopt;
    }
    return record.email;
  } catch (const std::exception&) {
    // A busy lock, a refused file and malformed JSON all end here, so a caller cannot tell them
    // from an empty cache.
    return std::nullopt;
  }
}

std::optional<std::string> verified_display_email(std::string_view directory, std::string_view credential) {
  const auto dir = qz_stream::configdir::dir();
  // Having no profile directory is an ordinary miss here, whereas the save throws.
  if (!dir) return std::nullopt;
  return verified_display_email_in(*dir, directory, credential);
}

}  // namespace qz_launcher::account
