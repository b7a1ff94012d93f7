// The launcher's display cache of the signed-in account's e-mail address ("verified-account.json"
// in the profile directory), so the account shows at once on start, before the profile is fetched
// again. Bound to the directory address and to the SHA-256 of the viewer credential it was fetched
// with: anything that does not match, cannot be read or looks wrong reads as nothing cached. It
// is changed under the credential lock, and the credential store removes it whenever the viewer
// credential is saved or forgotten.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace qz_launcher::account {

inline constexpr std::string_view kVerifiedAccountFile = "verified-account.json";
inline constexpr std::size_t kMaxVerifiedAccount = 16384;

struct VerifiedAccountDisplay {
  std::uint8_t version = 1;
  std::string directory;
  std::string credential_sha256;
  std::string email;
};
constexpr auto qz_json_describe(const VerifiedAccountDisplay*) {
  using namespace qz_base::json;
  return record<VerifiedAccountDisplay>("VerifiedAccountDisplay", ignore_unknown,
                                        field("version", &VerifiedAccountDisplay::version),
                                        field("directory", &VerifiedAccountDisplay::directory),
                                        field("credential_sha256", &VerifiedAccountDisplay::credential_sha256),
                                        field("email", &VerifiedAccountDisplay::email));
}

// Writes the cache (the e-mail trimmed; directory and credential digest as passed) in the profile
// directory. Errors: "no home directory for the account display cache", "account directory is
// empty", "viewer credential is empty", "verified account email is empty", "verified account
// cache is too large", the lock's ("credential store is busy"), the private-file checks', the
// system's.
void save_verified_display_email(std::string_view directory, std::string_view credential, std::string_view email);
void save_verified_display_email_in(const std::filesystem::path& dir, std::string_view directory,
                                    std::string_view credential, std::string_view email);

// The cached address when the cache is for exactly this directory address and credential; every
// failure reads as none.
std::optional<std::string> verified_display_email(std::string_view directory, std::string_view credential);
std::optional<std::string> verified_display_email_in(const std::filesystem::path& dir, std::string_view directory,
                                                     std::string_view credential);

}  // namespace qz_launcher::account
