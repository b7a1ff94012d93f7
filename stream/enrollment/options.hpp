// The options of one Team enrollment and the rules they must meet before anything is locked,
// written or sent. Every text is stored as given: a value that would need repairing (trimming,
// case folding) is refused, never repaired; only the authority is normalised, to the origin of
// the Team service with the path "/".
//
// The messages name the options of qz-team-enroll ("--authority", "--name", ...); the launcher
// fills the same record and maps the same texts to its own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "signal/web_origin.hpp"

namespace qz_stream::team_enrollment {

enum class EnrollmentKind { Host, Viewer };

// "host" or "viewer".
std::string_view kind_text(EnrollmentKind kind);
// Exactly "host" or "viewer"; anything else fails with "--kind must be host or viewer".
EnrollmentKind parse_kind(std::string_view text);

struct EnrollmentOptions {
  std::string authority;
  EnrollmentKind kind = EnrollmentKind::Host;
  std::string name;
  std::filesystem::path config_dir;
  std::optional<std::filesystem::path> identity_path;  // host only
  std::optional<std::string> workspace;                // viewer target: all three or none
  std::optional<std::string> host;
  std::optional<std::string> fingerprint;
};

struct ViewerTarget {
  std::string workspace;
  std::string host;
  std::string fingerprint;
};

struct ValidatedOptions {
  // Consumes `options`; fails with the message of the first rule it breaks.
  static ValidatedOptions from(EnrollmentOptions options);

  qz_signal::web_origin::WebUrl authority;  // an origin with the path "/"
  EnrollmentKind kind = EnrollmentKind::Host;
  std::string name;
  std::filesystem::path config_dir;
  std::optional<std::filesystem::path> identity_path;  // present exactly for a host
  std::optional<ViewerTarget> target;                  // viewer only

  // "scheme://host[:port]/".
  std::string authority_text() const { return authority.text(); }
  // The authority with every trailing "/" removed, as the configuration files keep it.
  std::string saved_authority() const { return authority.origin(); }
};

// The normalised origin of `text` with the path "/", by the authority rules: "invalid --authority
// URL" (with the parser's reason), the HTTPS rule and the origin-only rule.
qz_signal::web_origin::WebUrl parse_authority(std::string_view text);

// 1 to 128 bytes of ASCII letters, digits, "_" and "-", else "--{label} is invalid".
void validate_id(std::string_view label, std::string_view value);
// Exactly `length` bytes of 0-9 a-f, else "{label} must be {length} lowercase hexadecimal
// characters".
void validate_lower_hex(std::string_view label, std::string_view value, std::size_t length);
// Untrimmed, at most 320 bytes, no controls, exactly one "@" that is neither first nor last;
// else "enter a valid email address".
void validate_email(std::string_view value);
// The last component is exactly "host-identity.pem" and there is a non-empty parent, else
// "--identity-path must name host-identity.pem inside an explicit directory".
void validate_identity_path_shape(const std::filesystem::path& path);

inline constexpr std::string_view kIdentityFileName = "host-identity.pem";

}  // namespace qz_stream::team_enrollment
