// The Personal Host registration: this computer registered as a Host device of the signed-in
// account, its Host credential obtained with the Viewer credential and saved only while nothing
// changed meanwhile. A small retry record ("personal-host-pending.json") keeps the device code
// between a requested code and a saved credential, so that a registration that failed after the
// code was issued reuses that code instead of making a second Host device.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "signal/login.hpp"

namespace qz_stream::personal_host {

inline constexpr std::string_view kPendingName = "personal-host-pending.json";

// The signed-in Viewer as the directory describes it; compared byte for byte.
struct ViewerBinding {
  std::string directory;
  std::string viewer_device_id;
  std::string viewer_org_id;
  friend bool operator==(const ViewerBinding&, const ViewerBinding&) = default;
};

// The retry record.
struct Pending {
  std::uint8_t version = 1;
  std::string directory;
  std::string viewer_device_id;
  std::string viewer_org_id;
  std::string device_code;  // a secret: never shown
  std::uint64_t expires_at = 0;
  friend bool operator==(const Pending&, const Pending&) = default;
};

// What a registration gives back for the saving step. The token is wiped when this goes.
struct Registration {
  ViewerBinding binding;
  std::string token;
  std::optional<qz_signal::login::DeviceInfo> device;
  std::optional<std::string> previous;  // the Host credential saved when the registration began
  Registration() = default;
  Registration(const Registration&) = default;
  Registration(Registration&&) = default;
  Registration& operator=(const Registration&) = default;
  Registration& operator=(Registration&&) = default;
  ~Registration();
};

// The directory's answers a registration needs, replaceable in tests; the defaults are the
// account API requests.
struct Directory {
  std::function<qz_signal::login::DeviceIdentity(const std::string& directory, const std::string& credential)> identity;
  std::function<qz_signal::login::DeviceCode(const std::string& directory, const std::string& name)> request_code;
  std::function<qz_signal::login::IssuedDevice(const std::string& directory, const std::string& viewer_credential,
                                               const std::string& device_code)>
      approve;
  static Directory real();
};

// The Unix time in whole seconds; 0 before 1970.
std::uint64_t now();

// The saved Host credential, none when there is none. The launcher's own list and profile
// fetches (and the user's viewers and hosts) hold the store's lock for a moment to read it, also
// right as a start or a registration comes: a busy store is someone reading, not "none", so it
// is asked again for a moment before the busy store is thrown.
std::optional<std::string> saved_host_credential();

// "the signed-in credential is not a Viewer".
ViewerBinding viewer_binding(const Directory& directory, const std::string& address, const std::string& credential);

// Registers this computer under `name` with the Viewer credential (blocking; run on a worker).
// Every failure is thrown with the text to show. Nothing is saved except the retry record.
Registration register_host(const Directory& directory, const std::string& address, const std::string& viewer_credential,
                           const std::string& name);
// Saves the Host credential of `registration` (made under `binding`) and removes the retry
// record: "the signed-in account changed during Host registration", "the Personal Host
// response has no device", "the issued credential is not a Host", "the issued Host belongs to
// another account", or the credential store's "the role credential changed while registration
// was in progress".
void commit_registration(const Registration& registration, const ViewerBinding& binding);

// "a Host credential for another account already exists", "the saved credential is not a Host".
void validate_host_identity(const qz_signal::login::DeviceIdentity& identity, const ViewerBinding& binding);

// The retry record in the profile directory: "the Quenzel configuration folder is unavailable".
std::filesystem::path pending_path();
// None when there is no record; "Personal Host retry state is unsafe", "... is not private",
// "... is too large", the JSON reader's errors.
std::optional<Pending> load_pending();
std::optional<Pending> load_pending_at(const std::filesystem::path& path);
// Writes the record for `device_code`, valid `expires_in` seconds from now, by a private
// temporary renamed over the old one.
void persist_pending(const ViewerBinding& binding, const std::string& device_code, std::uint64_t expires_in);
void persist_pending_at(const std::filesystem::path& path, const ViewerBinding& binding,
                        const std::string& device_code, std::uint64_t expires_in, std::uint64_t at);
// Version 1, the same binding, and `at` strictly before the record's end.
bool pending_matches(const Pending& pending, const ViewerBinding& binding, std::uint64_t at);

}  // namespace qz_stream::personal_host
