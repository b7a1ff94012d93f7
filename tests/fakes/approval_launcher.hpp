// The launcher's side of the local approval exchange, as a test drives it: read the host's
// status file, then drop a decision on some of its requests. Knobs make the decision stale,
// future, replayed, malformed or unsafe, so that the host's checks can be seen refusing it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/json.hpp"
#include "base/wait_expired.hpp"
#include "stream/private_files.hpp"

namespace qz_test::approval {

struct Request {
  std::string id;
  std::string user_id;
  std::string permission;
  bool clipboard = false;
};

struct Snapshot {
  std::uint32_t pid = 0;
  std::string nonce;
  std::uint64_t updated_ms = 0;
  std::vector<Request> pending;
};

QZ_JSON_RECORD(Request, id, user_id, permission, clipboard)
QZ_JSON_RECORD(Snapshot, pid, nonce, updated_ms, pending)

// The host's status file, or none when it is missing or unreadable.
inline std::optional<Snapshot> read_status(const std::filesystem::path& dir, std::uint32_t pid) {
  try {
    const auto text =
        qz_stream::host_actions::read_private_file(dir / fmt::format("status-{}.json", pid), 4096);
    return qz_base::json::decode<Snapshot>(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

struct Decision {
  bool approve = true;
  std::vector<std::string> ids;
  std::uint64_t issued_ms = 0;
  std::optional<std::string> request_id;  // fresh when none
  std::optional<std::uint32_t> pid;       // the snapshot's when none
  std::optional<std::string> nonce;       // the snapshot's when none
  std::string extra_field;                // e.g. "\"note\":1" adds an unknown field
  std::size_t pad_to = 0;                 // pads the file with spaces to this size
  mode_t mode = 0600;                     // a mode other than 0600 makes the file not private
};

// Writes `request-{pid}.json` as the launcher does (temporary, then rename); returns the
// decision's request id so that a test can replay it.
inline std::string write_decision(const std::filesystem::path& dir, const Snapshot& snap, const Decision& d) {
  const std::string request_id = d.request_id.value_or(qz_stream::host_actions::random_id());
  std::vector<std::string> quoted;
  for (const auto& id : d.ids) quoted.push_back(fmt::format("\"{}\"", id));
  std::string text = fmt::format(
      "{{\"version\":1,\"pid\":{},\"nonce\":\"{}\",\"request_id\":\"{}\",\"issued_ms\":{},\"approve\":{},"
      "\"ids\":[{}]{}{}}}",
      d.pid.value_or(snap.pid), d.nonce.value_or(snap.nonce), request_id, d.issued_ms, d.approve ? "true" : "false",
      fmt::join(quoted, ","), d.extra_field.empty() ? "" : ",", d.extra_field);
  if (text.size() < d.pad_to) text.append(d.pad_to - text.size(), ' ');
  const auto temp = dir / fmt::format(".launcher-{}.tmp", request_id);
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(temp.c_str(), d.mode);
  std::filesystem::rename(temp, dir / fmt::format("request-{}.json", snap.pid));
  return request_id;
}

// Calls `done` each time a file in `dir` is written or renamed into place (and once at the
// start) until it returns true; false when nothing changed for 30 s, or after two minutes in all.
inline bool watch_until(const std::filesystem::path& dir, const std::function<bool()>& done) {
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ::inotify_add_watch(watch, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE);
  bool ok = false;
  // The host rewrites its status files twice a second, so a quiet folder is not the only end: a
  // condition that never holds gives up after two minutes in all.
  const auto give_up = std::chrono::steady_clock::now() + 2 * qz_base::kWaitBound;
  for (;;) {
    if (done()) {
      ok = true;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 30'000))) <= 0) break;
    char buffer[4096];
    (void)::read(watch, buffer, sizeof buffer);
  }
  ::close(watch);
  return ok;
}


// Answers the host's first pending request once its status file lists one; false when none
// appeared within watch_until's limit.
inline bool answer_first_request(const std::filesystem::path& dir, std::uint32_t host_pid, bool approve) {
  return watch_until(dir, [&] {
    auto snap = read_status(dir, host_pid);
    if (!snap || snap->pending.empty()) return false;
    Decision d;
    d.approve = approve;
    d.ids = {snap->pending[0].id};
    d.issued_ms = qz_stream::host_actions::now_ms();
    write_decision(dir, *snap, d);
    return true;
  });
}

}  // namespace qz_test::approval
