// The managed host's run lock, which a Team host enrollment also takes: while an enrollment
// holds it in the identity's directory, no managed host starts from there and no second host
// enrollment begins. It moves to the shared library once the managed host links it too.
#pragma once

#include <filesystem>

namespace qz_stream::team_host {

class ManagedHostRunGuard {
 public:
  // Creates `state_dir` (0700) when missing; it must be a real directory of this user that
  // group and others cannot write. Locks ".managed-host-run.lock" there without waiting.
  static ManagedHostRunGuard acquire_at(const std::filesystem::path& state_dir);

  ManagedHostRunGuard(ManagedHostRunGuard&& other) noexcept;
  ManagedHostRunGuard& operator=(ManagedHostRunGuard&&) = delete;
  ManagedHostRunGuard(const ManagedHostRunGuard&) = delete;
  ~ManagedHostRunGuard();

 private:
  explicit ManagedHostRunGuard(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The standard capture lock of the user's data directory. Its place is the host session
// directory's rule, which only the host links so far: this build refuses instead of guessing it.
void ensure_capture_lock_clear();

}  // namespace qz_stream::team_host
