// The host program beside the launcher: proving it before each start, and the three starts.
//
// Before the launcher starts `qz-host` as company host, Personal Host or support host it proves
// that the program file is a bounded regular executable that carries the managed-host build
// marker and answers the capability probe, and that the file did not change while it was being
// examined; a live host owning the capture lock refuses the start, before and after the check.
// Every doubt refuses the start and no host process is started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "launcher/host/child.hpp"

namespace qz_stream::team_host {

// Size, device, inode and modification time of a program file: equal identities before and
// after the check mean the file checked is the file started.
struct ExecutableIdentity {
  std::uint64_t size = 0;
  dev_t device = 0;
  ino_t inode = 0;
  std::optional<std::pair<std::int64_t, std::int64_t>> modified;  // seconds, nanoseconds
  bool operator==(const ExecutableIdentity&) const = default;
};

inline constexpr std::uint64_t kMaxHostProgram = 1ULL << 30;

// The identity of `path` itself (a link is not followed): "managed host executable must be a
// bounded regular file" (not regular, empty, above 1 GiB), "managed host executable is not
// executable" (no execute bit); a failed lstat has the context "inspect managed host executable {}".
ExecutableIdentity executable_identity(const std::filesystem::path& path);

// The probe's child: killed (SIGKILL) and waited for when dropped before it was seen to exit.
namespace run_bounded {
class Probe {
 public:
  explicit Probe(pid_t pid) : pid_(pid) {}
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  ~Probe();
  // Its wait status once it has exited, without blocking; a failed wait is thrown.
  std::optional<int> poll();

 private:
  pid_t pid_;
  std::optional<int> status_;
};
}  // namespace run_bounded

// The marker search over the whole file (read as a bounded regular file, streamed), then the
// capability probe: `path --managed-host-capabilities` must print exactly the capability label
// and a line feed and exit with status 0 within 2 seconds, with its output closed.
void verify_host_compatibility(const std::filesystem::path& path);

// Which start the host program is checked for; only the message of a changed file differs.
enum class HostStart { managed, personal, support };

// The host program check: `qz-host` beside `launcher`, its identity, the compatibility check,
// its identity again ("managed host executable changed during validation" for the company host,
// "Host executable changed during validation" otherwise). Returns the program's path.
std::filesystem::path checked_host_program(const std::filesystem::path& launcher, HostStart start);

// The checked program that a support host is started from.
std::filesystem::path support_host_executable(const std::filesystem::path& launcher);

// The running launcher's own program file ("locate the running launcher" when it cannot be
// found). A test may put another path in its place for this process.
std::filesystem::path launcher_executable();
void set_launcher_executable_for_tests(std::optional<std::filesystem::path> path);

// The company host: an installed policy, the capture lock clear around the program check, then
// `qz-host --require-managed-host --capture`, standard input from the null device.
ManagedHostChild launch_managed_host();
// The Personal Host from `launcher`'s directory with `args` (the host settings as arguments),
// then `--require-personal-host --capture`; refused while a company policy is installed.
ManagedHostChild launch_personal_host_from(const std::filesystem::path& launcher, const std::vector<std::string>& args);
ManagedHostChild launch_personal_host_with_args(const std::vector<std::string>& args);

}  // namespace qz_stream::team_host
