// Where the launcher may enrol at all, where a key registration goes, and which approval page a
// device code may open. Enrollment from the launcher goes only to the hosted directory over
// HTTPS, and the approval page opens only on that directory's own web origin, with the code after
// "#code=" (never a query): a page elsewhere, or one that a browser would read as an option,
// is refused before any program is started.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qz_launcher::enrollment {

// The enrollment address: the hosted directory's web origin followed by "/"; else why not
// (one of four fixed sentences). `directory` is the configured directory address, none when no
// directory is configured.
struct Refusal {
  std::string text;
};
std::variant<std::string, Refusal> team_enrollment_authority(const std::optional<std::string>& directory);

// The address a key registration goes to: the hosted Team service origin followed by "/" when
// `authority`, without its trailing slashes, is the hosted website's or dashboard's origin; else
// `authority` unchanged.
std::string key_registration_authority(std::string_view authority);

// "{origin}{path}#code={code}" for a verification address on the configured directory's web
// origin. Throws "Invalid approval code", "Approval page is not on the configured Quenzel
// website", "Invalid approval page", or the origin's own error.
std::string approval_url(std::string_view directory, std::string_view verification_url, std::string_view code);

// A device or computer name as typed: not empty, not changed by trimming white space, at most
// 128 UTF-16 code units, no control character.
bool enrollment_name_valid(std::string_view name);

}  // namespace qz_launcher::enrollment
