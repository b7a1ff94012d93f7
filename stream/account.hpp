// Private files of the credential store and the lock that serialises it.
//
// The launcher, the viewer and the host of one user work on the same credential files at the
// same time. Every check looks at the path itself, never through a symbolic link, and compares
// with the effective user. New content only ever comes into place through a rename or a hard
// link of a fully written, flushed private temporary file, so a reader (or a crash) sees the old
// file or the new one, whole. Writers hold the ".credential.lock" advisory lock, which is never
// waited for: a holder elsewhere makes the operation fail at once with CredentialStoreBusy.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.hpp"

namespace qz_stream::account {

// Which program role a device credential belongs to.
enum class Role { Host, Viewer };

// "host-token" or "viewer-token".
std::string_view credential_file_name(Role role);

// Another holder has the credential lock: "credential store is busy".
class CredentialStoreBusy : public qz_base::ErrorType<CredentialStoreBusy> {
 public:
  CredentialStoreBusy() : ErrorType("credential store is busy") {}
  static constexpr std::string_view debug() { return "CredentialStoreBusy"; }
};

// Whether `error` carries CredentialStoreBusy anywhere in its chain. Callers keep their state
// on it instead of reading it as signed out or as a fault.
bool credential_store_busy(const std::exception& error);

// Runs `read` (which takes the lock) and asks again while the store is busy, for up to `bound`.
// The user's programs hold the lock only for the moment a file read or write takes, so a busy
// store most often means someone else is reading: for a step that must not take it for a
// sign-out or a fault (a start, a save), asking again for a moment is the answer.
template <class Read>
auto asking_again_while_busy(Read&& read, std::chrono::milliseconds bound = std::chrono::seconds(2)) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  for (;;) {
    try {
      return read();
    } catch (const std::exception& e) {
      if (!credential_store_busy(e) || std::chrono::steady_clock::now() >= give_up) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The exclusive, non-waiting, non-re-entrant lock of one account directory. A second acquire
// fails with CredentialStoreBusy even in the same process: each acquire opens the file anew, and
// flock locks belong to the open file. Released (unlocked and closed) when it goes.
class CredentialLock {
 public:
  // Prepares `dir` as a private directory, opens or creates ".credential.lock" (mode 0600,
  // never through a link) and locks it without waiting.
  static CredentialLock acquire(const std::filesystem::path& dir);

  CredentialLock(CredentialLock&& other) noexcept;
  CredentialLock& operator=(CredentialLock&& other) noexcept;
  CredentialLock(const CredentialLock&) = delete;
  CredentialLock& operator=(const CredentialLock&) = delete;
  ~CredentialLock();

 private:
  explicit CredentialLock(int fd) : fd_(fd) {}
  void release() noexcept;
  int fd_ = -1;
};

// Checks a credential path without following a final link: false when it does not exist, true
// for a regular file of ours without group or other permission bits (bits allowed when
// `allow_loose_permissions`). Throws "credential path is a symlink", "credential path is not a
// regular file", "credential file is owned by another user", "credential file permissions are
// not private", or the OS error.
bool validate_private_file(const std::filesystem::path& path, bool allow_loose_permissions);

// The same checks on an open descriptor, with loose permissions never accepted.
void validate_open_private_file(int fd);

// Nothing when `dir` does not exist; else it must be a real directory of ours that group and
// others cannot write ("credential directory is a symlink", "... is not a directory",
// "credential directory is owned by another user", "... is writable by another user").
void validate_directory_if_present(const std::filesystem::path& dir);

// How prepare_private_directory names a directory in its refusals, and what it does with one
// that group or others may write: refuse it (the credential directories), or tighten it too.
struct PrivateDirectory {
  std::string what = "credential directory";
  bool tighten_writable = false;
  // Told the old permission bits when a mode that let group or others in was set to 0700.
  std::function<void(unsigned)> tightened;
};

// Creates `dir` (and missing parents) with mode 0700 when nothing is at its path, checks it
// without following a link ("{what} is a symlink", "{what} is not a directory", "{what} is
// owned by another user", "{what} is writable by another user" unless `tighten_writable`) and
// sets its mode to exactly 0700.
void prepare_private_directory(const std::filesystem::path& dir, const PrivateDirectory& how = {});

// A fresh name for a temporary file beside the one named `stem`: ".{stem}.tmp-{pid}-{random}",
// the random 64-bit number in lowercase hex (exactly 16 digits when `fixed_width`).
std::string temporary_name(std::string_view stem, bool fixed_width = false);

// mkdir -p, each directory it makes with `mode`; an existing directory is success.
void make_directories(const std::filesystem::path& dir, unsigned mode);

// How write_private_temporary names its file and reports its failures.
struct PrivateTemporary {
  std::function<std::string()> name;  // a fresh file name on each call
  std::string exhausted;              // all 32 names tried already existed
  std::string create_context;         // put over another creation error; empty: the error alone
};

// The first step of every publication of a private file: `content` in a new file of `dir`
// (created exclusively, never through a link, mode 0600), flushed and closed. Returns its path;
// on a failure after the creation the file is removed again. The caller renames or links it
// into place and removes the temporary name.
std::filesystem::path write_private_temporary(const std::filesystem::path& dir, std::string_view content,
                                              const PrivateTemporary& how);

// Sets the permission bits of `path` to 0600.
void set_private_permissions(const std::filesystem::path& path);

// Reads a credential file: none when it is missing or holds only white space, else the trimmed
// text. Refuses links, foreign and non-private files, more than 16384 bytes ("credential file
// is unexpectedly large") and text that is not UTF-8.
std::optional<std::string> read_token_at(const std::filesystem::path& path);

// Saves the trimmed `credential` and a line feed as the role's credential file in `dir` (caller
// holds the lock). Replace mode renames over an existing file (repairing loose permissions);
// otherwise an existing file fails with "a newer role credential already exists" and the file is
// put in place by a hard link that fails if one appeared meanwhile. Returns the file's path.
std::filesystem::path save_token_in_mode(const std::filesystem::path& dir, Role role, std::string_view credential,
                                         bool replace);

// Creates the owner-only marker file `marker` in `dir` holding "logged out" (caller holds the
// lock); nothing when it already exists.
void write_private_marker(const std::filesystem::path& dir, const std::filesystem::path& marker);

// Removes a credential file after the strict check, so a link or a foreign or non-private file
// is never removed. A missing file is success.
void forget_token_at(const std::filesystem::path& path);

// SHA-256 of the bytes as they are, in 64 lowercase hex characters.
std::string credential_sha256(std::string_view credential);

}  // namespace qz_stream::account
