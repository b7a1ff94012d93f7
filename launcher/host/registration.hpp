// Whether the company host registration saved in "managed-host.json" is still accepted by the
// company's directory, bound to the exact bytes of the file that was asked about; and the
// removal of a revoked or rejected registration, which happens only while the file is still
// exactly the one that was judged so, judged so again by a fresh check.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace qz_stream::team_host {

enum class RegistrationVerdict : std::uint8_t { Active, Revoked, Rejected };

struct CheckedRegistration {
  std::string fingerprint;              // 64 lowercase hexadecimal characters
  std::array<std::uint8_t, 32> digest{};  // SHA-256 of the file as read at the start of the check
  RegistrationVerdict verdict = RegistrationVerdict::Active;
  friend bool operator==(const CheckedRegistration&, const CheckedRegistration&) = default;
};

// None: no registration is saved. Every doubt is an error: "registration status unavailable",
// "registration response too large", "unknown registration status", "registration response
// identity mismatch", "registration changed while checking", "registration changed",
// "configuration unavailable", the policy's and the transport's errors.
std::optional<CheckedRegistration> check_host_registration();
// The same for the file at `path`.
std::optional<CheckedRegistration> check_host_registration_at(const std::filesystem::path& path);

// Removes `path` when `fresh` (a check made just before, whose error is passed on unchanged)
// still finds `expected`'s non-active verdict, fingerprint and bytes, and the file still holds
// those bytes: else "registration changed" or "registration changed; check again before
// re-registering".
void remove_checked_registration(const std::filesystem::path& path, const CheckedRegistration& expected,
                                 const std::function<std::optional<CheckedRegistration>()>& fresh);

// The reset of a rejected registration: refused for an active one ("active registration cannot
// be reset") or without a profile ("configuration unavailable"); else under the enrollment lock
// and the managed-host run lock, with no host holding the capture, a fresh check and
// remove_checked_registration.
void reset_rejected_host_registration(const CheckedRegistration& rejected);

}  // namespace qz_stream::team_host
