#include "stream/account_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

#include "base/secret.hpp"
#include "signal/login.hpp"
#include "stream/configdir.hpp"

namespace qz_stream::account {

namespace {

constexpr std::string_view kLegacyFile = "device-token";
constexpr std::string_view kVerifiedAccountFile = "verified-account.json";

bool same_kind(qz_signal::login::CredentialKind kind, Role role) {
  return (kind == qz_signal::login::CredentialKind::Host) == (role == Role::Host);
}

// The status of `dir` (following links) can be read.
bool dir_status_readable(const std::filesystem::path& dir) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0;
}

// A present marker (strictly checked: a marker that is a link or not private is an error).
bool signed_out(const std::filesystem::path& dir, Role role) {
  return validate_private_file(logout_marker_path(dir, role), false);
}

// Drops the verified-account display cache of the viewer role; failures are ignored, as the cache
// only ever shows what the next refresh replaces.
void drop_display_cache(const std::filesystem::path& dir) {
  const auto path = dir / kVerifiedAccountFile;
  try {
    if (validate_private_file(path, false)) ::unlink(path.c_str());
  } catch (const std::exception&) {
  }
}

void remove_marker(const std::filesystem::path& dir, Role role) {
  const auto marker = logout_marker_path(dir, role);
  if (!validate_private_file(marker, false)) return;
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
    qz_base::with_contextf([] { throw qz_base::IoError::last(); }, "remove {}", marker.string());
  }
}

using qz_base::wipe;

std::optional<std::string> locked_read(const std::filesystem::path& dir, Role role) {
  if (signed_out(dir, role)) return std::nullopt;
  return read_token_in(dir, role);
}

std::filesystem::path save_locked(const std::filesystem::path& dir, Role role, std::string_view credential) {
  if (role == Role::Viewer) drop_display_cache(dir);
  auto path = save_token_in_mode(dir, role, credential, true);
  remove_marker(dir, role);
  return path;
}

void forget_locked(const std::filesystem::path& dir, Role role) {
  write_private_marker(dir, logout_marker_path(dir, role));
  if (role == Role::Viewer) drop_display_cache(dir);
  forget_token_at(dir / credential_file_name(role));
}

[[noreturn]] void no_home() { qz_base::fail("no home directory to save the credential in"); }

}  // namespace

std::optional<std::string> read_token_in(const std::filesystem::path& dir, Role role) {
  validate_directory_if_present(dir);
  return read_token_at(dir / credential_file_name(role));
}

std::filesystem::path logout_marker_path(const std::filesystem::path& dir, Role role) {
  return dir / fmt::format("{}-logged-out", credential_file_name(role));
}

std::filesystem::path legacy_token_path(const std::filesystem::path& dir) { return dir / kLegacyFile; }

std::optional<std::string> migrate_verified_legacy_locked(const std::filesystem::path& dir, Role role,
                                                          std::string_view verified) {
  if (signed_out(dir, role)) return std::nullopt;
  if (auto existing = read_token_in(dir, role)) return existing;
  const auto legacy_path = legacy_token_path(dir);
  auto legacy = read_token_at(legacy_path);
  if (!legacy) return std::nullopt;
  const bool same = *legacy == verified;
  wipe(legacy);
  if (!same) qz_base::fail("the legacy credential changed while its role was being verified");

  // A hard link: a role file that appeared meanwhile is never overwritten.
  save_token_in_mode(dir, role, verified, false);
  auto written = read_token_in(dir, role);
  const bool written_ok = written && *written == verified;
  wipe(written);
  if (!written_ok) qz_base::fail("the separated credential could not be verified after writing");
  auto again = read_token_at(legacy_path);
  const bool unchanged = again && *again == verified;
  wipe(again);
  if (!unchanged) qz_base::fail("the legacy credential changed before migration completed");
  forget_token_at(legacy_path);
  return std::string(verified);
}

boost::asio::awaitable<std::optional<std::string>> resolve_token(std::string directory_url, Role role) {
  auto dir = configdir::dir();
  if (!dir) co_return std::nullopt;
  auto inner = resolve_token_in(std::move(directory_url), std::move(*dir), role);
  co_return co_await std::move(inner);
}

boost::asio::awaitable<std::optional<std::string>> resolve_token_in(std::string directory_url,
                                                                    std::filesystem::path dir, Role role) {
  std::optional<std::string> legacy;
  {
    const auto lock = CredentialLock::acquire(dir);
    if (signed_out(dir, role)) co_return std::nullopt;
    if (auto own = read_token_in(dir, role)) co_return own;
    legacy = read_token_at(legacy_token_path(dir));
    if (!legacy) co_return std::nullopt;
  }  // released: no lock is held across the network request

  const qz_base::WipeOnExit wipe_legacy(legacy);

  auto request = qz_signal::login::fetch_device_identity(directory_url, *legacy);
  const auto identity = co_await std::move(request);
  if (!same_kind(identity.kind, role)) co_return std::nullopt;

  const auto lock = CredentialLock::acquire(dir);
  if (signed_out(dir, role)) co_return std::nullopt;
  if (auto own = read_token_in(dir, role)) co_return own;
  co_return migrate_verified_legacy_locked(dir, role, *legacy);
}

std::optional<std::string> strict_token_in(const std::filesystem::path& dir, Role role) {
  if (!dir_status_readable(dir)) return std::nullopt;
  const auto lock = CredentialLock::acquire(dir);
  return locked_read(dir, role);
}

std::optional<std::string> strict_token_for(Role role) {
  const auto dir = configdir::dir();
  if (!dir) return std::nullopt;
  return strict_token_in(*dir, role);
}

std::optional<std::string> token_for(Role role) {
  try {
    return strict_token_for(role);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> token() { return token_for(Role::Viewer); }

std::filesystem::path save_token_in(const std::filesystem::path& dir, Role role, std::string_view credential) {
  const auto lock = CredentialLock::acquire(dir);
  return save_locked(dir, role, credential);
}

std::filesystem::path save_token_for(Role role, std::string_view credential) {
  const auto dir = configdir::dir();
  if (!dir) no_home();
  return save_token_in(*dir, role, credential);
}

std::filesystem::path compare_and_save_token_in(const std::filesystem::path& dir, Role role,
                                                const std::optional<std::string>& expected,
                                                std::string_view credential) {
  const auto lock = CredentialLock::acquire(dir);
  auto current = read_token_in(dir, role);
  const bool matches = current.has_value() == expected.has_value() && (!current || *current == *expected);
  wipe(current);
  if (!matches) qz_base::fail("the role credential changed while registration was in progress");
  return save_locked(dir, role, credential);
}

std::filesystem::path compare_and_save_token_for(Role role, const std::optional<std::string>& expected,
                                                 std::string_view credential) {
  const auto dir = configdir::dir();
  if (!dir) no_home();
  return compare_and_save_token_in(*dir, role, expected, credential);
}

void forget_token_in(const std::filesystem::path& dir, Role role) {
  prepare_private_directory(dir);
  const auto lock = CredentialLock::acquire(dir);
  forget_locked(dir, role);
}

void forget_token_for(Role role) {
  const auto dir = configdir::dir();
  if (!dir) return;
  forget_token_in(*dir, role);
}

bool compare_and_forget_token_in(const std::filesystem::path& dir, Role role, std::string_view expected) {
  if (!dir_status_readable(dir)) return false;
  const auto lock = CredentialLock::acquire(dir);
  auto current = read_token_in(dir, role);
  const bool matches = current && *current == expected;
  wipe(current);
  if (!matches) return false;
  forget_locked(dir, role);
  return true;
}

bool compare_and_forget_token_for(Role role, std::string_view expected) {
  const auto dir = configdir::dir();
  if (!dir) return false;
  return compare_and_forget_token_in(*dir, role, expected);
}

bool legacy_token_exists_in(const std::filesystem::path& dir) {
  try {
    if (!dir_status_readable(dir)) return false;
    const auto lock = CredentialLock::acquire(dir);
    if (signed_out(dir, Role::Viewer)) return false;
    return validate_private_file(legacy_token_path(dir), false);
  } catch (const std::exception&) {
    return false;
  }
}

bool legacy_token_exists() {
  const auto dir = configdir::dir();
  return dir && legacy_token_exists_in(*dir);
}

std::string default_device_name(std::string_view configured) {
  if (!configured.empty()) return std::string(configured);
  // The kernel's host name, as the hostname program prints it, without starting a program.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "unnamed";
  std::string_view name(buf);
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!name.empty() && space(name.front())) name.remove_prefix(1);
  while (!name.empty() && space(name.back())) name.remove_suffix(1);
  name = name.substr(0, name.find('.'));
  return name.empty() ? std::string("unnamed") : std::string(name);
}

}  // namespace qz_stream::account
