/*
 * Works as the launcher's side of a file-based exchange with the running host. Reads start in
 * live_status, which finds the host's pid, loads that pid's status file and rejects it unless it
 * passes the checks below. A caller keeps the resulting Snapshot, passes it to submit, which reads
 * the status again and writes a request tied to the same pid and nonce, then polls read_result
 * with the returned ticket. Nothing is cached between calls; the files and the Channel functions
 * hold the shared state.
 */
#include "stream/host_actions.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "base/error.hpp"
#include "stream/display_name.hpp"
#include "stream/hostlock.hpp"
#include "stream/private_files.hpp"

namespace qz_stream::host_actions {

namespace {

constexpr std::string_view kStale = "host action channel is stale";
constexpr std::uint64_t kFreshMs = 3000;
constexpr std::uint64_t kResultMs = 5000;
constexpr std::uint64_t kMaxDisconnected = 4096;

bool distinct_valid(const std::vector<StatusViewer>& viewers) {
  std::set<std::string_view> seen;
  for (const auto& v : viewers) {
    // The set holds views into the viewers' own strings, so it must not outlive the vector. A
    // failed insert means a repeated id, which would make a target ambiguous.
    if (!valid_id(v.target_id) || !seen.insert(v.target_id).second) return false;
  }
  return true;
}

bool listed(const std::vector<StatusViewer>& viewers, std::string_view id) {
  return std::any_of(viewers.begin(), viewers.end(), [&](const StatusViewer& v) { return v.target_id == id; });
}

// The status may be acted on: this host's, of this run, fresh and well formed.
bool acceptable(const ActionStatus& s, std::uint32_t pid, std::uint64_t now) {
  if (s.version != 1 || s.pid != pid || !valid_id(s.nonce)) return false;
  // The first test also keeps the unsigned subtraction from wrapping. With updated_ms 10000, a now
  // of 13000 passes, while 13001 and 9999 are refused.
  if (now < s.updated_ms || now - s.updated_ms > kFreshMs) return false;
  // A host that doesn't support the viewer list must send an empty one.
  if (s.viewers.size() > kMaxTargets || (!s.viewers.empty() && !s.supports_viewer_list)) return false;
  if (s.result) {
    const auto& r = *s.result;
    // A result travels inside a status, so it can't have completed after that status was written.
    if (!valid_id(r.request_id) || r.completed_ms > s.updated_ms || r.outcome.disconnected > kMaxDisconnected) {
      return false;
    }
    // A vanished target and a nonzero disconnect count contradict each other.
    if (r.outcome.disconnected != 0 && r.outcome.target_gone) return false;
  }
  if (!distinct_valid(s.viewers)) return false;
  // A name the host would have cleaned is not a name the host wrote.
  return std::all_of(s.viewers.begin(), s.viewers.end(), [](const StatusViewer& v) {
    return !v.display_name || display_name::sanitize(*v.display_name) == *v.display_name;
  });
}

// Examined without following a link: a real directory of this user that others cannot write,
// and with `strict` no group or other bits at all.
void check_dir(const std::filesystem::path& path, bool strict) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) qz_base::fail("unsafe runtime directory");
  // Under strict, mode 0700 passes and 0750 fails; otherwise 0755 passes and 0775 fails.
  const mode_t loose = strict ? 077 : 022;
  if (st.st_uid != ::geteuid() || (st.st_mode & loose) != 0) qz_base::fail("runtime directory is not private and owned");
}

}  // namespace

std::string status_name(std::uint32_t pid) { return fmt::format("status-{}.json", pid); }
std::string request_name(std::uint32_t pid) { return fmt::format("request-{}.json", pid); }
std::string processing_name(std::uint32_t pid) { return fmt::format(".processing-{}.json", pid); }

std::filesystem::path request_path(const std::filesystem::path& dir, std::uint32_t pid) {
  return dir / request_name(pid);
}

Channel Channel::local() {
  return Channel{[] { return hostlock::live_pid(); }, [] { return ensure_private_dir_named("local-actions"); },
                 [] { return host_actions::now_ms(); }};
}

ActionStatus live_status(const Channel& channel) {
  const auto pid = channel.live_pid();
  if (!pid) qz_base::fail("no live host");
  // Checked before the cast, which would turn -1 into 4294967295 and look for that pid's file.
  if (*pid <= 0) qz_base::fail("invalid host PID");
  const auto live = static_cast<std::uint32_t>(*pid);
  const auto dir = channel.dir();
  ActionStatus status = read_private_json<ActionStatus>(dir / status_name(live), kStatusLimit);
  if (!acceptable(status, live, channel.now_ms())) qz_base::fail("{}", kStale);
  return status;
}

std::optional<Snapshot> read_latest(const Channel& channel) {
  try {
    ActionStatus s = live_status(channel);
    // The status's result is left out; read_result looks for it in a newly read status.
    return Snapshot{s.pid,        std::move(s.nonce), s.supports_viewer_list, std::move(s.runtime_policy),
                    std::move(s.viewers), s.updated_ms};
  } catch (const qz_base::Error&) {
    return std::nullopt;
  }
}

RequestTicket submit(const Snapshot& snapshot, const std::optional<std::string>& target, bool checked,
                     const Channel& channel) {
  // The snapshot may be old by now, so the request is checked against the host's current status as
  // well.
  const ActionStatus live = live_status(channel);
  // The nonce catches a new host run that happens to have the same pid.
  if (snapshot.pid != live.pid || snapshot.nonce != live.nonce) qz_base::fail("host session changed");
  // A plain kick-all skips this check, so it also works with a host that has no viewer list.
  if ((target || checked) && !(snapshot.supports_viewer_list && live.supports_viewer_list)) {
    qz_base::fail("this host does not support individual connection controls");
  }
  // The snapshot comes from the caller, so its list is validated again. An empty one is refused,
  // as the request would name nobody.
  if (checked && (snapshot.viewers.empty() || snapshot.viewers.size() > kMaxTargets || !distinct_valid(snapshot.viewers))) {
    qz_base::fail("invalid connection snapshot");
  }
  // The target must be both in the list the user saw and still connected.
  if (target && (!valid_id(*target) || !listed(snapshot.viewers, *target) || !listed(live.viewers, *target))) {
    qz_base::fail("selected viewer is no longer connected");
  }
  ActionRequest request;
  request.version = 1;
  request.pid = snapshot.pid;
  request.nonce = live.nonce;
  request.request_id = random_id();
  request.issued_ms = channel.now_ms();
  if (target) {
    request.action = "kick_one";
    request.target_id = *target;
  } else if (checked) {
    request.action = "kick_selected";
    // Ids come from the snapshot, not the live status: if the user saw A and B and C has joined
    // since, only A and B are named.
    for (const auto& v : snapshot.viewers) request.target_ids.push_back(v.target_id);
  } else {
    request.action = "kick_all";
  }
  const auto dir = channel.dir();
  // The name depends on the pid alone, so a later request takes the place of one still lying
  // there.
  write_private_atomic(dir, request_path(dir, snapshot.pid), request);
  return RequestTicket{request.pid, request.nonce, request.request_id};
}

RequestTicket request_kick_one(const Snapshot& snapshot, const std::string& target_id, const Channel& channel) {
  return submit(snapshot, target_id, false, channel);
}

RequestTicket request_kick_all_checked(const Snapshot& snapshot, const Channel& channel) {
  return submit(snapshot, std::nullopt, true, channel);
}

void request_kick_all(const Channel& channel) {
  // No user-seen snapshot is involved here, so the latest one serves; submit still reads the
  // status again and fails if the host changed in between.
  const auto snapshot = read_latest(channel);
  if (!snapshot) qz_base::fail("no fresh host action channel");
  (void)submit(*snapshot, std::nullopt, false, channel);
}

std::optional<ActionResult> read_result(const RequestTicket& ticket, const Channel& channel) {
  const ActionStatus live = live_status(channel);
  if (live.pid != ticket.pid || live.nonce != ticket.nonce) qz_base::fail("host session changed");
  // Covers both a request not yet answered and a status that carries the result of another
  // request.
  if (!live.result || live.result->request_id != ticket.request_id) return std::nullopt;
  // For a result completed at 20000, a now of 25000 still returns it and 25001 gives none. The
  // comparison with now comes first so the subtraction can't wrap.
  const std::uint64_t now = channel.now_ms();
  // A clock before 1970 reads 0: the age cannot be judged, so it is not.
  if (now != 0 && (live.result->completed_ms > now || now - live.result->completed_ms > kResultMs)) return std::nullopt;
  return live.result->outcome;
}

void write_private_atomic(const std::filesystem::path& dir, const std::filesystem::path& path,
                          const ActionRequest& request) {
  // Only the last component of `path` is used; the directory is taken from `dir`.
  write_private_json(dir, path.filename().string(), request, kRequestLimit);
}

std::filesystem::path existing_private_dir_named(std::string_view name) {
  // With no slash or dot allowed, the name can't lead out of the session directory.
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; })) {
    qz_base::fail("invalid private directory name");
  }
  const auto base = hostlock::session_dir();
  if (!base) qz_base::fail("host runtime directory unavailable");
  const auto path = *base / std::string(name);
  if (!path.has_parent_path()) qz_base::fail("runtime path has no parent");
  // The parent may be readable by others but not writable, since a writer there could swap the
  // directory; the directory itself must be closed to them entirely.
  check_dir(path.parent_path(), false);
  check_dir(path, true);
  return path;
}

}  // namespace qz_stream::host_actions
