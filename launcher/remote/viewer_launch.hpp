// Starting viewers for the computers the user picks, and collecting the ones that ended.
//
// The viewer (qz-client beside the launcher) gets its target as an argument array, never through
// a shell; a name that a directory or the Team service sends and that begins with "--" stays an
// argument value (the viewer's parser refuses it as "{} needs a value"), so it never becomes an
// option. The launcher keeps no pipes to a viewer: it only asks, without waiting, whether each
// one has ended, once a frame and before every launch.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "launcher/settings/rows.hpp"
#include "launcher/shell/results.hpp"
#include "stream/settings.hpp"

namespace qz_launcher::viewer_launch {

using TeamKey = std::pair<std::string, std::string>;  // workspace id, host id

struct ViewerLaunchPlan {
  std::vector<std::string> args;  // without the program name
  std::optional<TeamKey> team_key;
  std::optional<std::string> target_name;  // QZ_VIEWER_TARGET_NAME
  bool touch_connection = false;           // record the use in the connections file

  static ViewerLaunchPlan team(const std::string& workspace, const std::string& host);
  static ViewerLaunchPlan named(const std::string& name, const std::string& directory,
                                const std::optional<std::string>& directory_fingerprint);
  static ViewerLaunchPlan address(const std::string& address, const std::string& fingerprint);
};

struct ViewerChild {
  std::optional<TeamKey> team_key;
  pid_t pid = -1;
};

// Starts `program` with the plan's arguments, the launcher's environment plus
// QZ_VIEWER_TARGET_NAME, and the launcher's standard streams. Throws the system's reason.
pid_t spawn_viewer(const std::filesystem::path& program, const ViewerLaunchPlan& plan);

// Removes the children that ended (or whose state cannot be read) and says which Team targets
// they showed, each once, and whether one of them failed. Never waits; order is not kept.
ReapedViewers reap_viewer_children(std::vector<ViewerChild>& children);

// What is known of the selected workspace's Team host list.
struct TeamList {
  std::optional<std::string> selected_workspace;
  bool loaded = false;
  bool stale = false;
  bool refreshing = false;
  bool unverified = false;  // company access is not confirmed
  const std::vector<account_effects::TeamHost>* hosts = nullptr;
};

// Whether one more viewer may start for a Team target that already has `running` viewers: only
// when the fresh host list says the host takes more sessions than run (counts capped at 2^32-1).
bool may_launch_additional_team_viewer(const TeamKey& key, std::uint64_t running, const TeamList& list);

// Whether a host runs on this computer: its process id, none, or why that cannot be told.
using LiveHost = std::variant<std::optional<std::uint32_t>, std::string>;
// Whether a host runs here, from its capture lock: the process the lock names when it is this
// user's live host; why it cannot be told when the lock cannot be read.
LiveHost running_host();
// The refusal of a launch by the host setting "block-daisy-chain" (exactly "never"): while a
// host runs here, "Daisy-chaining is blocked while this machine is hosting"; when that cannot be
// told, its reason. Any other value, or no live host, lets the launch go on.
std::optional<std::string> daisy_chain_refusal(const qz_stream::settings::Conf& host_settings,
                                               const std::function<LiveHost()>& live_host);

// qz-client beside the running launcher; none when the launcher's own path is unknown.
std::optional<std::filesystem::path> viewer_program();

}  // namespace qz_launcher::viewer_launch
