#include "stream/enrollment/options.hpp"

#include <algorithm>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "signal/tls_trust.hpp"

namespace qz_stream::team_enrollment {

namespace {

bool is_id_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

void validate_name(std::string_view name) {
  const auto refuse = [] { qz_base::fail("--name must be 1..128 characters without surrounding whitespace or controls"); };
  if (name.empty() || qz_base::utf8::trim(name) != name) refuse();
  const auto units = qz_base::utf8::utf16_length(name);
  if (!units || *units > 128) refuse();
  if (qz_base::utf8::has_control(name)) refuse();
}

std::optional<ViewerTarget> viewer_target(EnrollmentOptions& o) {
  const int given = int(o.workspace.has_value()) + int(o.host.has_value()) + int(o.fingerprint.has_value());
  if (given == 0) return std::nullopt;
  if (given != 3) {
    qz_base::fail("viewer target options must provide all of --workspace, --host, and --fingerprint, or none of them");
  }
  validate_id("workspace", *o.workspace);
  validate_id("host", *o.host);
  validate_lower_hex("fingerprint", *o.fingerprint, 64);
  return ViewerTarget{std::move(*o.workspace), std::move(*o.host), std::move(*o.fingerprint)};
}

}  // namespace

std::string_view kind_text(EnrollmentKind kind) { return kind == EnrollmentKind::Host ? "host" : "viewer"; }

EnrollmentKind parse_kind(std::string_view text) {
  if (text == "host") return EnrollmentKind::Host;
  if (text == "viewer") return EnrollmentKind::Viewer;
  qz_base::fail("--kind must be host or viewer");
}

qz_signal::web_origin::WebUrl parse_authority(std::string_view text) {
  auto url = qz_base::with_context("invalid --authority URL", [&] { return qz_signal::web_origin::parse(text); });
  const bool https = url.scheme == "https";
  const bool loopback_http = url.scheme == "http" && qz_signal::tls_trust::is_loopback_literal([&] {
    std::string_view h = url.host;
    while (!h.empty() && h.front() == '[') h.remove_prefix(1);
    while (!h.empty() && h.back() == ']') h.remove_suffix(1);
    return std::string(h);
  }());
  if (!https && !loopback_http) qz_base::fail("--authority must use HTTPS (HTTP is allowed only for explicit loopback hosts)");
  if (!url.username.empty() || !url.password.empty() || url.query || url.fragment || url.path != "/") {
    qz_base::fail("--authority must contain only a trusted web origin");
  }
  return url;
}

void validate_id(std::string_view label, std::string_view value) {
  if (value.empty() || value.size() > 128 || !std::all_of(value.begin(), value.end(), is_id_byte)) {
    qz_base::fail("--{} is invalid", label);
  }
}

void validate_lower_hex(std::string_view label, std::string_view value, std::size_t length) {
  const bool ok = value.size() == length && std::all_of(value.begin(), value.end(), [](char c) {
                    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                  });
  if (!ok) qz_base::fail("{} must be {} lowercase hexadecimal characters", label, length);
}

void validate_email(std::string_view value) {
  const auto at = value.find('@');
  const bool ok = qz_base::utf8::trim(value) == value && value.size() <= 320 && !qz_base::utf8::has_control(value) &&
                  at != std::string_view::npos && at != 0 && at + 1 != value.size() &&
                  value.find('@', at + 1) == std::string_view::npos;
  if (!ok) qz_base::fail("enter a valid email address");
}

void validate_identity_path_shape(const std::filesystem::path& path) {
  const std::string file = path.filename().string();
  const bool ok = qz_base::utf8::is_valid(file) && file == kIdentityFileName && !path.parent_path().empty();
  if (!ok) qz_base::fail("--identity-path must name {} inside an explicit directory", kIdentityFileName);
}

ValidatedOptions ValidatedOptions::from(EnrollmentOptions options) {
  ValidatedOptions v;
  v.authority = parse_authority(options.authority);
  validate_name(options.name);
  if (options.config_dir.empty()) qz_base::fail("--config-dir must not be empty");
  v.kind = options.kind;
  v.name = std::move(options.name);
  v.config_dir = std::move(options.config_dir);
  if (options.kind == EnrollmentKind::Host) {
    if (!options.identity_path || options.identity_path->empty()) {
      qz_base::fail("--identity-path is required for host enrollment");
    }
    validate_identity_path_shape(*options.identity_path);
    if (options.workspace || options.host || options.fingerprint) {
      qz_base::fail("--workspace, --host, and --fingerprint are only valid for viewer enrollment");
    }
    v.identity_path = std::move(options.identity_path);
  } else {
    if (options.identity_path) qz_base::fail("--identity-path is only valid for host enrollment");
    v.target = viewer_target(options);
  }
  return v;
}

}  // namespace qz_stream::team_enrollment
