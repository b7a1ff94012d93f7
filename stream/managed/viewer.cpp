/*
 * Turns the text of a viewer registration into credentials, and credentials into the policy for
 * one host. The load functions read the private file and hand its bytes to
 * `credentials_from_text`, which decodes them, runs the checks of the matching version and
 * attaches a client. `policy_for_pinned` then compares the pinned fingerprint with the expected
 * one before `selected` builds the policy. The file bytes and the decoded token are wiped as their
 * scopes end, also on a throw.
 */
#include "stream/managed/viewer.hpp"

#include <openssl/crypto.h>

#include "base/error.hpp"
#include "stream/configdir.hpp"
#include "stream/managed/policy.hpp"

namespace qz_stream::managed_session {

namespace {

// The order of the checks decides which message a file with several faults gets: version, ids,
// token, fingerprint, then authority.
ViewerCredentials from_v1(ViewerFileV1& file) {
  if (file.version != 1) qz_base::fail("unsupported managed configuration version {}", file.version);
  validate_id("workspace_id", file.workspace_id);
  validate_id("host_id", file.host_id);
  validate_token("viewer_token", file.viewer_token);
  ViewerCredentials out;
  out.pinned = ViewerPinnedTarget{file.workspace_id, file.host_id, parse_fingerprint(file.host_fingerprint)};
  out.authority = validate_authority(file.authority);
  out.viewer_token = file.viewer_token;
  return out;
}

ViewerCredentials from_v2(ViewerFileV2& file) {
  if (file.version != 2) qz_base::fail("unsupported managed configuration version {}", file.version);
  validate_token("viewer_token", file.viewer_token);
  ViewerCredentials out;
  out.authority = validate_authority(file.authority);
  out.viewer_token = file.viewer_token;
  return out;
}

}  // namespace

ClientRef http_client() { return std::make_shared<const ControllerClient>(); }

ViewerPolicyRef ManagedViewerPolicy::selected(const ViewerCredentials& credentials, std::string_view workspace_id,
                                              std::string_view host_id,
                                              const std::array<std::uint8_t, 32>& fingerprint) {
  validate_id("workspace_id", workspace_id);
  validate_id("host_id", host_id);
  // Filled through a mutable pointer, then returned as a pointer to const, so holders share it
  // read-only.
  auto policy = std::make_shared<ManagedViewerPolicy>();
  policy->authority = credentials.authority;
  policy->workspace_id = std::string(workspace_id);
  policy->host_id = std::string(host_id);
  policy->viewer_token = credentials.viewer_token;
  policy->client = credentials.client;
  policy->host_fingerprint = fingerprint;
  return policy;
}

ViewerCredentials credentials_from_text(std::string_view text, const std::filesystem::path& path) {
  ViewerFile file;
  try {
    file = qz_base::json::decode<ViewerFile>(text, {.max_bytes = kPolicyMaxBytes});
  } catch (const qz_base::Error& e) {
    throw qz_base::Error(fmt::format("invalid managed viewer configuration {}", path.string()), e);
  }
  // Set up before the checks so that the decoded token is cleared when one of them throws as well;
  // `from_v1` and `from_v2` copy the token and leave this one in place.
  struct Wipe {
    ViewerFile& f;
    ~Wipe() {
      std::visit([](auto& v) { qz_base::wipe(v.viewer_token); }, f);
    }
  } wipe{file};
  ViewerCredentials out = std::visit(
      [](auto& v) {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, ViewerFileV1>) return from_v1(v);
        else return from_v2(v);
      },
      file);
  try {
    out.client = http_client();
  } catch (const qz_base::Error& e) {
    throw qz_base::Error("build managed controller client", e);
  }
  return out;
}

std::optional<ViewerCredentials> load_viewer_credentials_at(const std::filesystem::path& path) {
  std::optional<std::string> bytes = read_optional_private(path);
  if (!bytes) return std::nullopt;
  // The decoder is given a view of `bytes`, so the wipe has to wait until the call below is done.
  qz_base::WipeOnExit wipe(*bytes);
  return credentials_from_text(*bytes, path);
}

std::optional<ViewerCredentials> load_viewer_credentials() {
  const auto path = configdir::file(kViewerFile);
  if (!path) return std::nullopt;
  return load_viewer_credentials_at(*path);
}

ViewerPolicyRef policy_for_pinned(const std::optional<ViewerCredentials>& credentials,
                                  const std::array<std::uint8_t, 32>& expected) {
  // Null means that no host is pinned, which is no error; a pinned host with another fingerprint
  // throws instead.
  if (!credentials || !credentials->pinned) return nullptr;
  const ViewerPinnedTarget& pinned = *credentials->pinned;
  // Takes the same time wherever the first difference lies; 0 means equal.
  if (CRYPTO_memcmp(pinned.host_fingerprint.data(), expected.data(), expected.size()) != 0) {
    qz_base::fail("managed viewer target fingerprint does not match the selected host");
  }
  return ManagedViewerPolicy::selected(*credentials, pinned.workspace_id, pinned.host_id, expected);
}

ViewerPolicyRef load_viewer_policy(const std::array<std::uint8_t, 32>& expected) {
  return policy_for_pinned(load_viewer_credentials(), expected);
}

}  // namespace qz_stream::managed_session
