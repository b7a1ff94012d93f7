// The file browser's records shared by its model (window thread) and its worker (thread
// "qz-file-browser"): the bound session and the model's permit on it, the stamp of what the
// person was looking at, the transfer job, the job and result records between the two threads,
// and the checks of names, remote paths, desktop drops and File box lists.
//
// Flags shared between the two threads (a permit's revoke flag, a transfer's cancel flag, a
// folder change's mutation token) are only ever set, never cleared: a fresh one replaces them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "net/quic/endpoint.hpp"
#include "stream/file_transfer/protocol.hpp"
#include "stream/session_tools/records.hpp"

namespace qz_stream::viewer_file_browser {

using Entry = file_transfer_fs::Entry;
using SessionKey = std::array<std::uint64_t, 3>;
using SharedFlag = std::shared_ptr<std::atomic<bool>>;

inline SharedFlag fresh_flag() { return std::make_shared<std::atomic<bool>>(false); }
inline bool is_set(const SharedFlag& flag) { return flag && flag->load(); }

// What the viewer hands to the model: the session's connection, its key (compared only) and
// whether the host shares files through its File box instead of a shared folder.
struct Session {
  qz_net::quic::Connection connection;
  SessionKey key{};
  bool file_box = false;
};

// The model's hold on a bound session; every copy shares the revoke flag.
struct Permit {
  SharedFlag revoke = fresh_flag();
  qz_net::quic::Connection connection;
  SessionKey key{};
  bool file_box = false;

  static Permit from(Session session);
  bool live() const;
};

struct Stamp {
  std::optional<SessionKey> session_key;
  std::filesystem::path local;
  std::string remote;
  std::uint64_t local_generation = 0;
  std::uint64_t remote_generation = 0;
  // Local folders compare component by component, remote ones byte for byte.
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

enum class Side : std::uint8_t { Local, Remote };

inline constexpr std::uint8_t kKindFile = 0, kKindFolder = 1, kKindExternal = 2;

struct Job {
  std::string label;
  std::filesystem::path local;
  std::string remote;
  std::uint64_t id = 0;
  bool upload = false;
  bool file_box = false;
  std::uint8_t kind = kKindFile;
};

// Bytes done and bytes in total of one transfer: the worker writes, the model reads.
struct ProgressPair {
  std::mutex mutex;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  void store(std::uint64_t d, std::uint64_t t) {
    std::lock_guard lock(mutex);
    done = d;
    total = t;
  }
  std::pair<std::uint64_t, std::uint64_t> load() {
    std::lock_guard lock(mutex);
    return {done, total};
  }
};
using SharedProgress = std::shared_ptr<ProgressPair>;

namespace work {
struct ListLocal {
  std::uint64_t generation = 0;
  std::filesystem::path path;
};
struct ListRemote {
  std::uint64_t generation = 0;
  Permit permit;
  std::string path;
};
struct ListBox {
  Permit permit;
};
struct Transfer {
  std::uint64_t id = 0;
  SharedFlag cancel;
  SharedProgress progress;
  Permit permit;
  Job job;
};
struct MakeFolder {
  SharedFlag token;
  Side side = Side::Local;
  std::optional<Permit> permit;
  std::string name;
  Stamp stamp;
};
struct Delete {
  SharedFlag token;
  Side side = Side::Local;
  std::optional<Permit> permit;
  std::vector<Entry> entries;
  Stamp stamp;
};
}  // namespace work
using Work = std::variant<work::ListLocal, work::ListRemote, work::ListBox, work::Transfer, work::MakeFolder,
                          work::Delete>;

namespace scope {
struct Stamp {
  viewer_file_browser::Stamp stamp;
};
struct Local {
  std::filesystem::path path;
  std::uint64_t generation = 0;
};
struct Remote {
  std::string path;
  std::uint64_t generation = 0;
};
struct Box {};
struct Transfer {
  std::uint64_t id = 0;
};
}  // namespace scope
using EventScope = std::variant<scope::Stamp, scope::Local, scope::Remote, scope::Box, scope::Transfer>;

namespace result {
struct Changed {
  Stamp stamp;
};
struct Local {
  std::filesystem::path path;
  std::vector<Entry> entries;
  std::uint64_t generation = 0;
};
struct Remote {
  file_transfer::Listing listing;
  std::uint64_t generation = 0;
};
struct Box {
  std::vector<session_tools::SharedFile> files;
};
struct Transfer {
  std::uint64_t id = 0;
  std::optional<std::string> error;  // none: the transfer succeeded
};
}  // namespace result
using ResultData = std::variant<result::Changed, result::Local, result::Remote, result::Box, result::Transfer>;

struct Event {
  std::optional<SessionKey> session_key;
  EventScope scope;
  std::variant<ResultData, std::string> result;  // the data, or the failure text shown as it is
  SharedFlag revoke;                              // the revoke flag of the job's permit, if it had one
};

// Not empty, not "." or "..", and no NUL, "/" or backslash; nothing else is refused.
bool valid_name(std::string_view name);
// `folder` "/" `name` (or `name` alone at the top), when the folder's pieces and the name are valid.
std::optional<std::string> remote_join(std::string_view folder, std::string_view name);
// Whether a path dropped from the desktop names a folder, from a listing of its parent (never
// following a link); throws with the browser's text when it cannot tell.
bool external_kind(const std::filesystem::path& path);
// Whether the host's File box list can be shown and offered from.
bool valid_box_catalog(const std::vector<session_tools::SharedFile>& files);

}  // namespace qz_stream::viewer_file_browser
