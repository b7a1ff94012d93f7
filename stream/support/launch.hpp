// The launch record a support child reads from its launcher: one JSON line on standard input,
// read with a bound into a buffer that is wiped on every path, then checked. The record's
// password and token are wiped when the record is released. Also the support ID's normal form
// and the marker that turns the ordinary host away once this installation has hosted an
// authenticated support session.
#pragma once

#include <filesystem>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/secret.hpp"

namespace qz_stream::support_runtime {

inline constexpr std::size_t kMaxLaunchLine = 4096;
inline constexpr std::size_t kMaxMarker = 64;
inline constexpr std::string_view kMarkerName = "authentication-required.json";

struct LaunchConfig {
  std::string authority;
  std::optional<std::string> public_id;
  std::string password;
  std::optional<std::string> viewer_token;
  bool require_approval = false;
  bool relay_only = false;

  LaunchConfig() = default;
  LaunchConfig(const LaunchConfig&) = default;
  LaunchConfig(LaunchConfig&&) = default;
  LaunchConfig& operator=(const LaunchConfig&) = default;
  LaunchConfig& operator=(LaunchConfig&&) = default;
  ~LaunchConfig();
};
constexpr auto qz_json_describe(const LaunchConfig*) {
  using namespace qz_base::json;
  return record<LaunchConfig>("LaunchConfig", deny_unknown, field("authority", &LaunchConfig::authority),
                              field("public_id", &LaunchConfig::public_id).write_null(),
                              field("password", &LaunchConfig::password).secret(),
                              field("viewer_token", &LaunchConfig::viewer_token).secret(),
                              field("require_approval", &LaunchConfig::require_approval).defaulted(),
                              field("relay_only", &LaunchConfig::relay_only).defaulted());
}

// The launch line a launcher writes to a support child: the record as one line of JSON and a
// line feed, members in the order authority, public_id (null for a host), password, then
// viewer_token only when there is one, require_approval, and relay_only only when true. The
// bytes hold the password and the token: they are wiped when released. The line is not measured
// here; a child refuses one over 4096 bytes.
qz_base::SecretBytes launch_line(const LaunchConfig& config);

// Reads one line (at most 4096 bytes, newline included) from `fd` a byte at a time, so nothing
// after the line is taken from the pipe: "invalid support IPC frame" for an empty input, a line
// without its newline, or a longer one. Then parses and validates it.
LaunchConfig read_config_from(int fd);
// The same on standard input.
LaunchConfig read_config();

// The authority rule; a password of 1 to 128 bytes ("invalid support password"); a viewer's
// record (with a public ID) needs a 64-digit hexadecimal token ("sign in to connect with an ID
// and password"); a host's record carries none ("host cannot carry viewer sign-in").
LaunchConfig validate_config(LaunchConfig config);
// "relay-only support is viewer-only", "host cannot carry viewer sign-in", and the one-time
// password's format ("invalid support password format"), so that a record the window would
// refuse is refused before anything reaches the broker or the disk.
void validate_host_config(const LaunchConfig& config);

// The format of a support window's one-time password: exactly 10 ASCII letters and digits.
bool valid_window_password(std::span<const std::uint8_t> password);

// Tabs, line breaks, spaces and hyphens removed, 12 ASCII digits must be left.
std::string normalize_id(std::string_view text);

// The marker's path, its private directory made when missing.
std::filesystem::path required_marker();
// Whether the marker in `dir` says `true`; absent is false; `false` is "invalid support
// protection marker"; anything unreadable is an error.
bool has_required_marker_in(const std::filesystem::path& dir);
bool has_required_marker();

}  // namespace qz_stream::support_runtime
