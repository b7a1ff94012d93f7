// Who is connected, for the launcher: `host-participants-{pid}.json` in the host session
// directory, rewritten about twice a second by the thread `qz-participants` from the session's
// viewer list and removed when the publisher is released.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/thread.hpp"

namespace qz_stream::host_participants {

inline constexpr std::size_t kMaxListed = 8;
inline constexpr std::size_t kMaxBytes = 4096;

struct Participant {
  std::optional<std::string> display_name;
};

struct Status {
  std::uint8_t version = 1;
  std::uint32_t pid = 0;
  std::uint64_t updated_ms = 0;
  std::vector<Participant> viewers;

  // This process, now, and the first eight names, each cleaned; a name that cleans to nothing
  // is listed as null.
  static Status make(const std::vector<std::optional<std::string>>& names);
};

constexpr auto qz_json_describe(const Participant*) {
  using namespace qz_base::json;
  return record<Participant>("Participant", deny_unknown,
                             field("display_name", &Participant::display_name).write_null());
}
QZ_JSON_RECORD_DENY_UNKNOWN(Status, version, pid, updated_ms, viewers)

// `host-participants-{pid}.json` in the host session directory, or none without one.
std::optional<std::filesystem::path> path_for(std::uint32_t pid);

// Writes the file at `path` as a private file: its directory is created 0700 where missing, the
// JSON (at most 4096 bytes) goes to an exclusive temporary of mode 0600 that is renamed over
// the name. Errors are thrown; nothing half-written is left.
void write_status_at(const std::filesystem::path& path, const Status& status);
// The same at path_for(status.pid); "host runtime directory missing" without one.
void write_status(const Status& status);

class Publisher {
 public:
  using Names = std::function<std::vector<std::optional<std::string>>()>;
  // Starts the thread over `names` (the viewer list read under its lock); `path` replaces the
  // file's place (tests). A thread that cannot start leaves a publisher without a file.
  static std::unique_ptr<Publisher> start(Names names, std::optional<std::filesystem::path> path = std::nullopt);
  // Stops the thread at once and removes the file.
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

 private:
  Publisher() = default;
  void run();

  Names names_;
  std::optional<std::filesystem::path> path_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::optional<qz_base::Thread> thread_;
};

}  // namespace qz_stream::host_participants
