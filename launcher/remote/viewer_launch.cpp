/*
 * Builds the argument lists for viewers, starts them as child processes and later collects their
 * exit states, with the checks that decide whether a launch may go ahead. A plan from one of the
 * three factories goes to spawn_viewer, whose pid the caller keeps in a ViewerChild for
 * reap_viewer_children. The two launch checks are separate functions that spawn_viewer does not
 * call, so a caller has to ask them first.
 */
#include "launcher/remote/viewer_launch.hpp"

#include "stream/hostlock.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/error.hpp"
#include "launcher/shell/i18n.hpp"
#include "stream/child.hpp"

extern char** environ;

namespace qz_launcher::viewer_launch {

ViewerLaunchPlan ViewerLaunchPlan::team(const std::string& workspace, const std::string& host) {
  ViewerLaunchPlan p;
  p.args = {"--team-workspace", workspace, "--team-host", host};
  p.team_key = TeamKey{workspace, host};
  return p;
}

// Without a stored fingerprint the "--signal-fp" option is left out entirely, not passed with an
// empty value.
ViewerLaunchPlan ViewerLaunchPlan::named(const std::string& name, const std::string& directory,
                                         const std::optional<std::string>& directory_fingerprint) {
  ViewerLaunchPlan p;
  p.args = {"--signal", directory, "--host", name};
  if (directory_fingerprint) {
    p.args.push_back("--signal-fp");
    p.args.push_back(*directory_fingerprint);
  }
  p.touch_connection = true;
  return p;
}

ViewerLaunchPlan ViewerLaunchPlan::address(const std::string& address, const std::string& fingerprint) {
  ViewerLaunchPlan p;
  p.args = {"--connect", address, "--fp", fingerprint};
  p.touch_connection = true;
  return p;
}

pid_t spawn_viewer(const std::filesystem::path& program, const ViewerLaunchPlan& plan) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), plan.args.begin(), plan.args.end());
  qz_stream::child::Options options;
  options.in = options.out = options.err = qz_stream::child::Stream::inherit;
  if (plan.target_name) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
      // The 22 characters compared include the "=", so a variable whose name merely starts the
      // same way is kept. Dropping the inherited entry first leaves exactly one value for the
      // child to find.
      if (std::strncmp(*e, "QZ_VIEWER_TARGET_NAME=", 22) != 0) env.emplace_back(*e);
    }
    env.push_back("QZ_VIEWER_TARGET_NAME=" + *plan.target_name);
    options.env = std::move(env);
  }
  return qz_stream::child::spawn(argv, options).pid;
}

ReapedViewers reap_viewer_children(std::vector<ViewerChild>& children) {
  ReapedViewers out;
  // The index moves on only past a child that still runs. After a removal the former last child
  // sits at i and has to be checked in the same pass.
  for (std::size_t i = 0; i < children.size();) {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(children[i].pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
      ++i;
      continue;
    }
    // r < 0: the state cannot be read (it was collected elsewhere): counted as a failure.
    if (r < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) out.failed = true;
    // The key refers into children[i], so it must be copied out before the last child overwrites
    // that element.
    if (const auto& key = children[i].team_key;
        key && std::find(out.team_exits.begin(), out.team_exits.end(), *key) == out.team_exits.end()) {
      out.team_exits.push_back(*key);
    }
    children[i] = std::move(children.back());
    children.pop_back();
  }
  return out;
}

// Unknown counts as no: a missing count or a list that is not fresh refuses. With 2 viewers
// running, 1 active session listed and a maximum of 3, max(1, 2) = 2 is below 3 and one more may
// start; with 3 running it may not.
bool may_launch_additional_team_viewer(const TeamKey& key, std::uint64_t running, const TeamList& list) {
  if (running < 1) return false;
  if (!list.selected_workspace || *list.selected_workspace != key.first) return false;
  if (!list.loaded || list.stale || list.refreshing || list.unverified || list.hosts == nullptr) return false;
  const std::uint64_t capped = std::min<std::uint64_t>(running, 0xFFFFFFFFu);
  for (const auto& h : *list.hosts) {
    if (h.id != key.second) continue;
    if (h.status != account_effects::TeamHost::Status::Online || !h.control || h.can_join != true) continue;
    if (!h.active_count || !h.max_clients || *h.max_clients < 1 || *h.max_clients > 20) continue;
    // The larger count decides, so viewers started here count even when the list does not show
    // them yet.
    if (std::max<std::uint64_t>(*h.active_count, capped) < *h.max_clients) return true;
  }
  return false;
}

LiveHost running_host() {
  try {
    const auto pid = qz_stream::hostlock::live_pid();
    return pid ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*pid)) : std::optional<std::uint32_t>();
  } catch (const std::exception& e) {
    // A lock that cannot be read is no proof that nothing hosts here: the launch stays blocked.
    return i18n::format_text("Cannot check for a running host; daisy-chaining stays blocked: {}", {{"0", e.what()}});
  }
}

std::optional<std::string> daisy_chain_refusal(const qz_stream::settings::Conf& host_settings,
                                               const std::function<LiveHost()>& live_host) {
  if (host_settings.get("block-daisy-chain") != "never") return std::nullopt;
  const LiveHost live = live_host();
  // A failed check yields its own text as the refusal, so uncertainty blocks the launch just as a
  // live host does.
  if (const auto* why = std::get_if<std::string>(&live)) return *why;
  if (std::get<std::optional<std::uint32_t>>(live)) return std::string("Daisy-chaining is blocked while this machine is hosting");
  return std::nullopt;
}

std::optional<std::filesystem::path> viewer_program() {
  std::error_code ec;
  // The error_code overload makes a failed read end in an empty result, not an exception. Whether
  // the viewer exists at the resulting path is not checked here.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return std::nullopt;
  return self.parent_path() / "qz-client";
}

}  // namespace qz_launcher::viewer_launch
