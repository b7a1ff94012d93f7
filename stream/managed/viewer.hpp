// The Team viewer's registration: `managed-viewer.json` in the profile directory, written once
// by enrollment and only read here.
//
// Two shapes, told apart by their keys: version 1 pins one host (workspace, host and the host
// certificate's fingerprint), version 2 carries only the controller and the credential, the host
// being chosen later through the Team directory. The file is private (the reader of the host's
// policy file: no links, owned by this user, mode 0600 or stricter, at most 16384 bytes) and is
// never repaired or rewritten here.
//
// `ManagedViewerPolicy` is the statement "this viewer may open a managed session to this host":
// built once for the selected host and shared read-only by admission, directory and rediscovery.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "base/secret.hpp"

namespace qz_stream::managed_session {

inline constexpr std::string_view kViewerFile = "managed-viewer.json";

// The HTTP settings of every controller and directory request of a viewer: 5 s to connect, 5 s
// for the whole exchange unless a request sets its own, redirects never followed (a 3xx reaches
// the caller as a status). Each request runs on a fresh libcurl handle, so one client serves any
// number of concurrent requests.
struct ControllerClient {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds total{5000};
};
using ClientRef = std::shared_ptr<const ControllerClient>;
ClientRef http_client();

struct ViewerFileV1 {
  std::uint8_t version = 0;
  std::string authority;
  std::string workspace_id;
  std::string host_id;
  std::string host_fingerprint;
  std::string viewer_token;
};

constexpr auto qz_json_describe(const ViewerFileV1*) {
  using namespace qz_base::json;
  return record<ViewerFileV1>("ViewerFileV1", deny_unknown, field("version", &ViewerFileV1::version),
                              field("authority", &ViewerFileV1::authority),
                              field("workspace_id", &ViewerFileV1::workspace_id),
                              field("host_id", &ViewerFileV1::host_id),
                              field("host_fingerprint", &ViewerFileV1::host_fingerprint),
                              field("viewer_token", &ViewerFileV1::viewer_token).secret());
}

struct ViewerFileV2 {
  std::uint8_t version = 0;
  std::string authority;
  std::string viewer_token;
};

constexpr auto qz_json_describe(const ViewerFileV2*) {
  using namespace qz_base::json;
  return record<ViewerFileV2>("ViewerFileV2", deny_unknown, field("version", &ViewerFileV2::version),
                              field("authority", &ViewerFileV2::authority),
                              field("viewer_token", &ViewerFileV2::viewer_token).secret());
}

// Version 1's six keys are tried first, so a document is read as the shape its keys make and
// its "version" is checked afterwards.
using ViewerFile = std::variant<ViewerFileV1, ViewerFileV2>;

constexpr auto qz_json_describe(const ViewerFile*) {
  using namespace qz_base::json;
  return untagged<ViewerFile>("ViewerFile", alt<ViewerFileV1>(), alt<ViewerFileV2>());
}

struct ViewerPinnedTarget {
  std::string workspace_id;
  std::string host_id;
  std::array<std::uint8_t, 32> host_fingerprint{};
};

struct ViewerCredentials {
  std::string authority;     // "scheme://host[:port]/"
  std::string viewer_token;  // 64 hex digits as stored: the bearer of every request
  std::optional<ViewerPinnedTarget> pinned;
  ClientRef client;

  ViewerCredentials() = default;
  ViewerCredentials(const ViewerCredentials&) = default;
  ViewerCredentials& operator=(const ViewerCredentials&) = default;
  ~ViewerCredentials() { qz_base::wipe(viewer_token); }
};

struct ManagedViewerPolicy;
using ViewerPolicyRef = std::shared_ptr<const ManagedViewerPolicy>;

struct ManagedViewerPolicy {
  std::string authority;
  std::string workspace_id;
  std::string host_id;
  std::string viewer_token;
  ClientRef client;
  std::array<std::uint8_t, 32> host_fingerprint{};

  ManagedViewerPolicy() = default;
  ManagedViewerPolicy(const ManagedViewerPolicy&) = delete;
  ManagedViewerPolicy& operator=(const ManagedViewerPolicy&) = delete;
  ~ManagedViewerPolicy() { qz_base::wipe(viewer_token); }

  // The policy of a host chosen through the Team directory (the pinned host is not consulted):
  // "invalid managed workspace_id" / "invalid managed host_id" for ids outside the id rule.
  static ViewerPolicyRef selected(const ViewerCredentials& credentials, std::string_view workspace_id,
                                  std::string_view host_id, const std::array<std::uint8_t, 32>& fingerprint);
};

// The checks of a decoded registration, in their order; `path` names the file in the context of
// a document that is not one of the two shapes.
ViewerCredentials credentials_from_text(std::string_view text, const std::filesystem::path& path);
// The registration at `path`: none when there is no file.
std::optional<ViewerCredentials> load_viewer_credentials_at(const std::filesystem::path& path);
// The registration of this profile: none without a profile directory or a file.
std::optional<ViewerCredentials> load_viewer_credentials();
// The policy of the pinned host when it is the host about to be reached: none without a
// registration or with a version 2 one; "managed viewer target fingerprint does not match the
// selected host" when the pinned host is another.
ViewerPolicyRef load_viewer_policy(const std::array<std::uint8_t, 32>& expected);
ViewerPolicyRef policy_for_pinned(const std::optional<ViewerCredentials>& credentials,
                                  const std::array<std::uint8_t, 32>& expected);

}  // namespace qz_stream::managed_session
