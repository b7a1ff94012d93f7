// The credential store on top of the private files: one credential per role, the per-role
// signed-out markers, and the role-less "device-token" of earlier versions, which is moved to the
// role the account API confirms for it.
//
// Nothing is cached: every call reads the files, under the credential lock where it decides
// anything. A signed-out marker wins over everything else a role has. Resolving a credential
// never holds the lock across the network: it is released before the device identity request
// and taken again after it, and every decision is checked again under the second hold.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "stream/account.hpp"

namespace qz_stream::account {

// The role's credential file in `dir`, checked and read; the marker is not consulted. Takes no
// lock (the caller's). The directory, when it exists, must be private (as CredentialLock asks).
std::optional<std::string> read_token_in(const std::filesystem::path& dir, Role role);

// "<dir>/host-token-logged-out" or "<dir>/viewer-token-logged-out".
std::filesystem::path logout_marker_path(const std::filesystem::path& dir, Role role);

// "<dir>/device-token", the credential file of earlier versions.
std::filesystem::path legacy_token_path(const std::filesystem::path& dir);

// With the lock held by the caller: moves the verified legacy credential to the role's file.
// None when the role is signed out or the legacy file has gone; the role's own credential when
// one is there. Fails when the legacy file changed, or when the written file does not read back.
std::optional<std::string> migrate_verified_legacy_locked(const std::filesystem::path& dir, Role role,
                                                          std::string_view verified);

// The role's credential for talking to `directory_url` in the profile directory, migrating a
// legacy credential once the account API has confirmed its role. None without a profile
// directory. Asynchronous because of that request, which runs on the blocking pool.
boost::asio::awaitable<std::optional<std::string>> resolve_token(std::string directory_url, Role role);
boost::asio::awaitable<std::optional<std::string>> resolve_token_in(std::string directory_url,
                                                                    std::filesystem::path dir, Role role);

// The lock-taking reads: none without a profile directory (nothing is created), none when the
// role is signed out, else read_token_in. token_for turns every failure into none.
std::optional<std::string> strict_token_for(Role role);
std::optional<std::string> token_for(Role role);
std::optional<std::string> token();

// The same operations on an explicit account directory (what the profile-directory forms call).
std::optional<std::string> strict_token_in(const std::filesystem::path& dir, Role role);
std::filesystem::path save_token_in(const std::filesystem::path& dir, Role role, std::string_view credential);
std::filesystem::path compare_and_save_token_in(const std::filesystem::path& dir, Role role,
                                                const std::optional<std::string>& expected,
                                                std::string_view credential);
void forget_token_in(const std::filesystem::path& dir, Role role);
bool compare_and_forget_token_in(const std::filesystem::path& dir, Role role, std::string_view expected);
bool legacy_token_exists_in(const std::filesystem::path& dir);

// Saves the role's credential and clears its signed-out marker. "no home directory to save the
// credential in" without a profile directory.
std::filesystem::path save_token_for(Role role, std::string_view credential);
// Saves only when the role's current credential is `expected` (both absent counts); otherwise
// "the role credential changed while registration was in progress".
std::filesystem::path compare_and_save_token_for(Role role, const std::optional<std::string>& expected,
                                                 std::string_view credential);
// Writes the signed-out marker first, then removes the credential. Nothing without a profile
// directory.
void forget_token_for(Role role);
// forget_token_for, only when the saved credential is `expected`; whether it was forgotten.
bool compare_and_forget_token_for(Role role, std::string_view expected);
// A usable "device-token" exists and the viewer role is not signed out; every failure is false.
bool legacy_token_exists();

// The configured name when it is not empty, else the machine's host name up to its first ".",
// else "unnamed".
std::string default_device_name(std::string_view configured);

}  // namespace qz_stream::account
