// The Team configuration files an enrollment ends with, "managed-host.json" and
// "managed-viewer.json", and the way they (and the host identity) are written, checked and
// removed. A file is written once, as a private temporary in the same directory that is flushed
// and then hard-linked to its name, so an existing file is never replaced and a reader never sees
// a partial one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qz_stream::team_enrollment {

inline constexpr std::string_view kHostConfigFile = "managed-host.json";
inline constexpr std::string_view kViewerConfigFile = "managed-viewer.json";

struct HostConfig {
  std::uint8_t version = 1;
  std::string authority;  // no trailing "/"
  std::string workspace_id;
  std::string host_id;
  std::string host_token;  // a secret
  std::string host_fingerprint;
};

// Version 1: a viewer bound to one Team host.
struct ViewerConfig {
  std::uint8_t version = 1;
  std::string authority;
  std::string workspace_id;
  std::string host_id;
  std::string host_fingerprint;
  std::string viewer_token;  // a secret
};

// Version 2: a viewer of the whole Team directory.
struct ViewerConfigV2 {
  std::uint8_t version = 2;
  std::string authority;
  std::string viewer_token;  // a secret
};

// The file text: indented JSON (two spaces, one member a line, in the record's order) without
// the final newline, which the private write adds.
std::string serialise(const HostConfig& config);
std::string serialise(const ViewerConfig& config);
std::string serialise(const ViewerConfigV2& config);

// Writes `bytes` and a newline to `destination` in `dir` without ever replacing an entry there.
void write_private_no_replace(const std::filesystem::path& dir, const std::filesystem::path& destination,
                              std::string_view bytes);

// Nothing exists at `path` (not even a dangling link), else "{} already exists; refusing to
// overwrite or reassign it".
void ensure_destination_absent(const std::filesystem::path& path);

// Creates `dir` (and missing parents) with mode 0700 when missing; it must be a real directory
// of this user that group and others cannot write. Nothing is repaired.
void prepare_private_directory(const std::filesystem::path& dir);

// Removes "managed-viewer.json" from `config_dir` under the enrollment lock: true when it was
// removed, false when there was nothing to remove. A file that is not a private regular file of
// this user is refused and kept.
bool remove_viewer_registration_in(const std::filesystem::path& config_dir);
// The same in the profile directory; false when there is none.
bool remove_viewer_registration();

// The Team service of the saved Team employee sign-in (the saved viewer registration's
// authority, whichever version the file has); none without a registration.
std::optional<std::string> employee_authority();

}  // namespace qz_stream::team_enrollment
