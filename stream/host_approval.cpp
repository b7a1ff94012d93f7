/*
 * Lets a local user answer the connection requests a running host has pending, through files named
 * by the host's pid. read_pending returns a validated status to display; the caller hands that
 * same status back to decide_selected, which compares it with a newly read one and writes a single
 * decision file. decide_all goes through the same path with all displayed ids. The pid, the nonce
 * and the unchanged entries tie a decision to what was on screen.
 */
#include "stream/host_approval.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "stream/hostlock.hpp"
#include "stream/private_files.hpp"

namespace qz_stream::host_approval {

namespace {

constexpr std::uint64_t kFreshMs = 3000;

std::uint32_t live_host(const Channel& channel) {
  const auto pid = channel.live_pid();
  if (!pid) qz_base::fail("no live host");
  if (*pid <= 0) qz_base::fail("invalid host PID");
  return static_cast<std::uint32_t>(*pid);
}

Status read_status(const Channel& channel, std::uint32_t pid) {
  return host_actions::read_private_json<Status>(channel.dir() / status_name(pid), kStatusMaxBytes);
}

// The pointer leads into s.pending, so it holds only while that status lives unchanged; null means
// the id is absent.
const PendingEntry* find(const Status& s, std::string_view id) {
  const auto it = std::find_if(s.pending.begin(), s.pending.end(), [&](const PendingEntry& p) { return p.id == id; });
  return it == s.pending.end() ? nullptr : &*it;
}

}  // namespace

std::string status_name(std::uint32_t pid) { return fmt::format("status-{}.json", pid); }
std::string request_name(std::uint32_t pid) { return fmt::format("request-{}.json", pid); }
std::string processing_name(std::uint32_t pid) { return fmt::format(".processing-{}.json", pid); }
std::filesystem::path request_path(const std::filesystem::path& dir, std::uint32_t pid) { return dir / request_name(pid); }

bool valid_id(std::string_view text) { return host_actions::valid_id(text); }

bool valid_user_id(std::string_view text) {
  // The limit counts bytes, not characters: 64 two-byte characters fill it.
  if (text.empty() || text.size() > 128) return false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = qz_base::utf8::decode(text, i, cp);
    // Malformed UTF-8 ends the check here; a zero length would also keep the loop from advancing.
    if (n == 0) return false;
    // Refuses control characters, including DEL and the range up to U+009F, so U+00A0 is the first
    // one accepted after that gap.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
    i += n;
  }
  return true;
}

bool valid_at(const Status& s, std::uint32_t pid, std::uint64_t now) {
  if (s.version != 1 || s.pid != pid || !valid_id(s.nonce)) return false;
  // With updated_ms 5000, a now of 8000 passes and 8001 is stale. A status from the future fails
  // first, before the subtraction could wrap.
  if (now < s.updated_ms || now - s.updated_ms > kFreshMs) return false;
  if (s.pending.size() > kMaxPending) return false;
  std::set<std::string_view> seen;
  return std::all_of(s.pending.begin(), s.pending.end(), [&](const PendingEntry& p) {
    // Repeated ids are refused because a decision names its requests by id alone.
    return valid_id(p.id) && seen.insert(p.id).second && valid_user_id(p.user_id) &&
           (p.permission == "control" || p.permission == "view");
  });
}

Channel Channel::local() {
  return Channel{[] { return hostlock::live_pid(); },
                 [] { return host_actions::ensure_private_dir_named("approval-actions"); },
                 [] { return host_actions::now_ms(); }};
}

Status read_pending(const Channel& channel) {
  const std::uint32_t pid = live_host(channel);
  Status s = read_status(channel, pid);
  if (!valid_at(s, pid, channel.now_ms())) qz_base::fail("approval channel is stale");
  return s;
}

void decide_selected(const Status& displayed, const std::vector<std::string>& ids, bool approve, const Channel& channel) {
  const std::uint32_t pid = live_host(channel);
  // The displayed status must itself still be fresh, so a caller has to keep refreshing it with
  // read_pending while the user decides.
  if (!valid_at(displayed, pid, channel.now_ms())) qz_base::fail("approval snapshot is stale");
  std::set<std::string_view> chosen;
  const bool ok = !ids.empty() && ids.size() <= kMaxPending && std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
    // The insert fails on a repeated id, and find ensures that the user was actually shown this
    // request.
    return chosen.insert(id).second && find(displayed, id) != nullptr;
  });
  if (!ok) qz_base::fail("select one or more distinct requests from the displayed snapshot");
  const Status live = read_status(channel, pid);
  if (!valid_at(live, pid, channel.now_ms()) || live.nonce != displayed.nonce) qz_base::fail("approval host changed");
  for (const auto& id : ids) {
    // `was` can't be null, as the ids were matched against `displayed` above; `now` is null once
    // the host has dropped the request.
    const PendingEntry* was = find(displayed, id);
    const PendingEntry* now = find(live, id);
    // The same id isn't enough: the user approved a particular user, permission, clipboard setting
    // and expiry. One mismatch fails the whole decision before anything is written.
    if (now == nullptr || now->user_id != was->user_id || now->permission != was->permission ||
        now->clipboard != was->clipboard || now->expires_at_ms != was->expires_at_ms) {
      qz_base::fail("selected request expired or changed; refresh before deciding");
    }
  }
  Decision d;
  d.version = 1;
  d.pid = pid;
  d.nonce = displayed.nonce;
  d.request_id = host_actions::random_id();
  d.issued_ms = channel.now_ms();
  d.approve = approve;
  d.ids = ids;
  const auto dir = channel.dir();
  host_actions::write_private_json(dir, request_name(pid), d, kDecisionMaxBytes);
}

void decide_all(const Status& displayed, bool approve, const Channel& channel) {
  std::vector<std::string> ids;
  // Requests that arrived after the display aren't included. An empty list leads decide_selected
  // to fail rather than write an empty decision.
  for (const auto& p : displayed.pending) ids.push_back(p.id);
  decide_selected(displayed, ids, approve, channel);
}

}  // namespace qz_stream::host_approval
