// The persistent host's chain on loopback, for the root tests and the job program: the fake
// Team controller, an enrolled host profile whose host.conf names a port of this run's own, a
// Team viewer's registration, and the test supervisor running qz-host --linux-session-host on a
// desktop display until its ready line.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/fakes/team_controller.hpp"
#include "tests/harness/spare_port.hpp"
#include "tests/host/host_process.hpp"
#include "tests/managed/enrollment.hpp"

namespace qz_test::persistent {

inline const std::string kHostToken(64, 'd');
inline const std::string kViewerToken = std::string(32, 'c') + std::string(32, 'E');

class Chain {
 public:
  Chain() : host_profile(fake.http_address(), kHostToken), viewer_profile(fake.http_address()) {
    fake.set_host_token(kHostToken);
    fake.set_viewer_token(kViewerToken);
    host_profile.enroll_host();
    team::Enrollment::write_private(host_profile.config() / "host.conf",
                                    fmt::format("port = {}\nencoder = sw\n", port));
    team::Enrollment::write_private(
        viewer_profile.config() / "managed-viewer.json",
        fmt::format(R"({{"version":2,"authority":"{}","viewer_token":"{}"}})", fake.http_address(), kViewerToken));
  }

  // The supervisor on `display` with `extra` arguments; the rest of the ready line (the port and
  // what follows), or none when the host did not get ready within a minute. The Team directory
  // lists the host once it is ready.
  std::optional<std::string> start(const std::string& display, const std::vector<std::string>& extra = {},
                                   std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args{"host", "--display", display, "--program", QZ_HOST_BIN, "--profile",
                                  host_profile.root().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    supervisor.emplace(args, std::move(env), QZ_SUPERVISOR_BIN);
    auto ready = supervisor->line_within("E persistent Linux host ready on UDP ", std::chrono::seconds(60));
    if (ready) {
      fake.set_target("ws-1", "host-1", host_profile.identity().fingerprint_hex(),
                      {fmt::format("127.0.0.1:{}", port)});
    }
    return ready;
  }

  // Why the supervisor could not give the host the installed service's places (this machine
  // has no overlay mounts or no writable cgroup hierarchy); none when it could.
  std::optional<std::string> no_installed_service() {
    const std::string text = supervisor ? supervisor->all() : std::string();
    const std::string mark = "no installed-service environment: ";
    const auto at = text.find(mark);
    if (at == std::string::npos) return std::nullopt;
    return text.substr(at + mark.size(), text.find('\n', at) - at - mark.size());
  }

  // qz-client choosing the Team host, with `extra` arguments and environment.
  std::unique_ptr<HostProcess> viewer(const std::vector<std::string>& extra,
                                      std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args{"--team-workspace", "ws-1", "--team-host", "host-1", "--no-audio"};
    args.insert(args.end(), extra.begin(), extra.end());
    env.emplace("QUENZEL_PROFILE_DIR", viewer_profile.root().string());
    return std::make_unique<HostProcess>(args, std::move(env), QZ_CLIENT_BIN);
  }

  FakeTeamController fake;
  team::Enrollment host_profile;
  team::Enrollment viewer_profile;
  // A port free now and below the range the system hands out for port 0: one derived from the
  // process id alone could be taken by any other socket meanwhile, and the host then ends with
  // "Address already in use".
  const std::uint16_t port = qz_test::spare_udp_port();
  std::optional<HostProcess> supervisor;
};

}  // namespace qz_test::persistent
