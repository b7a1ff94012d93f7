// The attended desktop trust checks: before the persistent service and the launcher talk over
// the attended control socket, each proves that the service is installed and enrolled for
// exactly this user, that the caller runs as that ordinary user, that the user's unlocked local
// graphical session is the active one of seat0, that the control directory and its socket are
// that user's alone, and (the launcher) that the peer is the installed service. Every failure is
// one short error; nothing is repaired, retried or logged here.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace qz_stream::linux_service_attended::trust {

struct Enrollment {
  std::string user;
  std::string seat;
  std::string executable;
  std::optional<qz_base::json::Value> persistent_group_validation;
};
QZ_JSON_RECORD_DENY_UNKNOWN(Enrollment, user, seat, executable, persistent_group_validation)

struct TrustConfig {
  std::filesystem::path home;
  std::string raw;  // the enrollment file's bytes as read
  std::uint32_t uid = 0;
};

// A password database entry as the checks need it.
struct Account {
  std::string name;
  std::string home;
};

// The fixed places the checks examine and the ways they reach the system. Production uses
// Checks::system(), whose places are fixed; tests build their own.
struct Places {
  std::filesystem::path loginctl = "/usr/bin/loginctl";
  std::filesystem::path enrollment = "/etc/quenzel/session-host.json";
  std::filesystem::path service = "/usr/lib/quenzel/qz-host";
  std::filesystem::path proc = "/proc";
  std::string service_unit = "/system.slice/quenzel-session.service";
};

struct Runners {
  // The password database entry of a user id; none when there is none.
  std::function<std::optional<Account>(uid_t)> account;
  // The program run for the desktop queries (its argv[0]); it must be the protected loginctl in
  // production.
  std::filesystem::path query_program;
};

class Checks {
 public:
  Checks(Places places, Runners runners);
  static Checks system();

  // A protected path: absolute, every component root-owned, not group- or other-writable, not
  // a link, directories down to a regular file.
  void root_path(const std::filesystem::path& path) const;
  TrustConfig load_config() const;
  void validate_local(const TrustConfig& config) const;
  // `peer_again` (for a socket peer) reads the peer's credentials once more after the process
  // was examined: a process id that was reused meanwhile fails.
  void validate_service(pid_t pid, uid_t uid,
                        const std::function<std::optional<std::pair<pid_t, uid_t>>()>& peer_again = {}) const;
  // `loginctl show-{kind} {name} --no-pager -p key...` with a clean environment, at most 2 s
  // and 4096 bytes of UTF-8 output.
  std::string properties(std::string_view kind, std::string_view name, const std::vector<std::string>& keys) const;

  const Places& places() const { return places_; }

 private:
  Places places_;
  Runners runners_;
};

// The value of the one line "key=value"; absent when no line or more than one begins so.
std::optional<std::string> property(std::string_view text, std::string_view key);

// What the kernel says of the process at the other end of a connected Unix socket.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
// "peer credentials unavailable" when the query fails or answers a record of another size.
PeerCredentials peer(int socket_fd);

// No POSIX ACL on the descriptor (a file system without extended attributes passes).
void no_acl(int fd);

// The control directory home/.quenzel/service-control, held open for the value's lifetime.
class ControlDirectory {
 public:
  static ControlDirectory open(const TrustConfig& config, bool create);
  ~ControlDirectory();
  ControlDirectory(ControlDirectory&& other) noexcept;
  ControlDirectory& operator=(ControlDirectory&&) = delete;
  ControlDirectory(const ControlDirectory&) = delete;

  void validate() const;
  // The descriptor of "attended.lock", locked exclusively: "attended service already running"
  // when another process holds it.
  int lock() const;
  void validate_socket() const;
  void prepare_socket() const;
  void restrict_socket() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  ControlDirectory(std::filesystem::path path, int fd, uid_t uid) : path_(std::move(path)), fd_(fd), uid_(uid) {}
  std::filesystem::path path_;
  int fd_ = -1;
  uid_t uid_ = 0;
};

}  // namespace qz_stream::linux_service_attended::trust
