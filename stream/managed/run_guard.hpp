// The managed host's run lock, which a Team host enrollment also takes: while an enrollment
// holds it in the identity's directory, no managed host starts from there and no second host
// enrollment begins; while a host runs, no enrollment begins.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace qz_stream::team_host {

inline constexpr std::string_view kRunLockName = ".managed-host-run.lock";

class ManagedHostRunGuard {
 public:
  // The lock of `state_dir` (this process's host session directory when none is given), and
  // under a profile override also the one beside the capture lock, which every profile of the
  // user shares, so that a start from another profile is refused as well: "managed host state
  // directory is unavailable", the profile's error, "physical capture lock directory is
  // unavailable". When the second lock fails the first is let go. Every host start, host
  // enrollment and registration reset takes it this way.
  static ManagedHostRunGuard acquire(const std::optional<std::filesystem::path>& state_dir = std::nullopt);

  ManagedHostRunGuard(ManagedHostRunGuard&& other) noexcept;
  ManagedHostRunGuard& operator=(ManagedHostRunGuard&& other) noexcept;
  ManagedHostRunGuard(const ManagedHostRunGuard&) = delete;
  ~ManagedHostRunGuard();

 private:
  // Creates `state_dir` (0700) when missing; it must be a real directory of this user that
  // group and others cannot write. Locks ".managed-host-run.lock" there without waiting.
  static ManagedHostRunGuard acquire_at(const std::filesystem::path& state_dir);
  explicit ManagedHostRunGuard(int fd) : fd_(fd) {}
  void unlock() noexcept;
  int fd_ = -1;
  std::unique_ptr<ManagedHostRunGuard> shared_;  // the capture lock directory's, under an override
};


}  // namespace qz_stream::team_host
