#include "stream/support/launch.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/secret.hpp"
#include "stream/private_files.hpp"
#include "stream/support/broker.hpp"
#include "stream/support/labels.hpp"

namespace qz_stream::support_runtime {

namespace {

bool is_hex_token(const std::string& token) {
  return token.size() == 64 && std::all_of(token.begin(), token.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The launcher looks for this text and its zero byte in the program file before it starts a
// support child: the table is kept in every program that reads a launch line, and the empty
// asm makes its address escape so that no optimiser drops the text.
[[gnu::used]] const char* const kMarkerTable[] = {support_auth::labels::kLauncherMarker.data(), nullptr};
void keep_marker_referenced() { asm volatile("" : : "r"(kMarkerTable) : "memory"); }

// The written form: relay_only appears only when it is true, which the reading record (where it
// defaults to false) cannot say.
struct LaunchLine {
  std::string authority;
  std::optional<std::string> public_id;
  std::string password;
  std::optional<std::string> viewer_token;
  bool require_approval = false;
  std::optional<bool> relay_only;

  ~LaunchLine() {
    qz_base::wipe(password);
    qz_base::wipe(viewer_token);
  }
};
constexpr auto qz_json_describe(const LaunchLine*) {
  using namespace qz_base::json;
  return record<LaunchLine>("LaunchConfig", deny_unknown, field("authority", &LaunchLine::authority),
                            field("public_id", &LaunchLine::public_id).write_null(),
                            field("password", &LaunchLine::password).secret(),
                            field("viewer_token", &LaunchLine::viewer_token).secret(),
                            field("require_approval", &LaunchLine::require_approval),
                            field("relay_only", &LaunchLine::relay_only));
}

}  // namespace

qz_base::SecretBytes launch_line(const LaunchConfig& config) {
  LaunchLine line{config.authority, config.public_id, config.password, config.viewer_token, config.require_approval,
                  config.relay_only ? std::optional<bool>(true) : std::nullopt};
  std::string text = qz_base::json::encode(line);
  // Copied once into the wiped buffer with its line feed: growing `text` would leave a copy.
  qz_base::SecretBytes out(text.size() + 1);
  std::copy(text.begin(), text.end(), out.data());
  out.data()[text.size()] = '\n';
  qz_base::wipe(text);
  return out;
}

LaunchConfig::~LaunchConfig() {
  qz_base::wipe(password);
  qz_base::wipe(viewer_token);
}

LaunchConfig read_config_from(int fd) {
  keep_marker_referenced();
  qz_base::SecretBytes buffer(kMaxLaunchLine + 1);
  std::size_t length = 0;
  while (length < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + length, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw qz_base::IoError::last();
    }
    if (n == 0) break;
    ++length;
    if (buffer.data()[length - 1] == '\n') break;
  }
  if (length == 0 || length > kMaxLaunchLine || buffer.data()[length - 1] != '\n') {
    qz_base::fail("invalid support IPC frame");
  }
  LaunchConfig config = qz_base::json::decode<LaunchConfig>(buffer.span().first(length), {.max_bytes = kMaxLaunchLine});
  return validate_config(std::move(config));
}

LaunchConfig read_config() { return read_config_from(STDIN_FILENO); }

LaunchConfig validate_config(LaunchConfig config) {
  (void)authority(config.authority);
  if (config.password.empty() || config.password.size() > 128) qz_base::fail("invalid support password");
  if (config.public_id) {
    if (!config.viewer_token || !is_hex_token(*config.viewer_token)) {
      qz_base::fail("sign in to connect with an ID and password");
    }
  } else if (config.viewer_token) {
    qz_base::fail("host cannot carry viewer sign-in");
  }
  return config;
}

void validate_host_config(const LaunchConfig& config) {
  if (config.relay_only) qz_base::fail("relay-only support is viewer-only");
  if (config.viewer_token) qz_base::fail("host cannot carry viewer sign-in");
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(config.password.data());
  if (!valid_window_password({bytes, config.password.size()})) qz_base::fail("invalid support password format");
}

bool valid_window_password(std::span<const std::uint8_t> password) {
  return password.size() == 10 && std::all_of(password.begin(), password.end(), [](std::uint8_t c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
         });
}

std::string normalize_id(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '-') continue;
    out.push_back(c);
  }
  if (out.size() != 12 || !std::all_of(out.begin(), out.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    qz_base::fail("ID는 숫자 12자리입니다.");
  }
  return out;
}

std::filesystem::path required_marker() { return private_dir() / kMarkerName; }

bool has_required_marker_in(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kMarkerName;
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) throw qz_base::IoError(ec);
  if (!std::filesystem::exists(status)) return false;
  const bool value = host_actions::read_private_json<bool>(path, kMaxMarker);
  if (!value) qz_base::fail("invalid support protection marker");
  return true;
}

bool has_required_marker() { return has_required_marker_in(private_dir()); }

}  // namespace qz_stream::support_runtime
