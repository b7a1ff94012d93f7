// What the "Remote connection" tab needs from the application's saved access: whether a
// personal credential may go to the hosted support service, and whether the company
// registration holds a token for it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qz_launcher {

// Whether a directory address is the hosted service's own: an https or wss URL without user
// information, query or fragment, whose host is the service's web host or its dashboard host and
// whose port (443 when none is written) is the web address's. Any other text is false.
bool support_personal_directory_matches(std::string_view address);

// The saved registration's token for support sessions: released only for a registration with
// the hosted Team service (never for a self-hosted directory). None when it cannot be read.
std::optional<std::string> team_support_token();

// The company registration file as the Remote connection tab last saw it. The tab asks in every
// frame it draws; the file is read (and its token looked at) only when the file or the hosted
// service's origins changed since, so no token is read in the frames in between.
class TeamSupportWatch {
 public:
  // Whether the saved registration holds a token the hosted website may use for support
  // sessions. A registration that cannot be read counts as none until the file changes.
  bool available();
  // How the registration's support token is read when the file changed (tests watch it).
  std::function<std::optional<std::string>()> read = team_support_token;

 private:
  struct Stamp {
    bool exists = false;
    int error = 0;
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modified_ns = 0, changed_ns = 0;
    std::string web, team_api;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };
  static Stamp stamp_now();
  std::optional<Stamp> seen_;
  bool available_ = false;
};

}  // namespace qz_launcher
