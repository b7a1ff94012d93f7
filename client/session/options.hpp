// The viewer's command line: the option table, the parser, the saved settings placed under the
// command line, and the checks that choose between a directory name, a direct address and a
// Team host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qz_client::linux {

enum class AudioCodec : std::uint8_t { Opus = 0, Pcm = 1 };
enum class GamepadType : std::uint8_t { Xbox = 0, Ds4 = 1 };

// How the viewer's window opens, as the command line says; the window side takes it whole.
struct WindowChoice {
  std::optional<std::uint64_t> local_display;  // --local-display N: the monitor to open on
  bool fullscreen = false;
  bool vsync = false;
};

struct ClientOptions : WindowChoice {
  std::string connect;
  std::string fp;
  std::string signal;
  std::string signal_fp;
  std::string host;
  std::string team_workspace;
  std::string team_host;
  std::string display_name;
  std::vector<std::pair<std::string, std::string>> hotkeys;
  std::string renderer;
  std::string decoder;
  std::optional<std::string> stats_log;
  std::uint64_t seconds = 0;
  double drop = 0.0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> window;
  float gamepad_deadzone = 0.1f;
  std::uint32_t burst = 1;
  std::uint16_t client_port = 0;
  bool no_input = false;
  bool no_audio = false;
  bool mic_passthrough = false;
  AudioCodec audio_codec = AudioCodec::Opus;
  bool no_clipboard = false;
  bool gamepad = true;
  GamepadType gamepad_type = GamepadType::Xbox;
  bool gamepad_hotplug = true;
  bool gamepad_rumble = false;
  bool immersive = false;
  bool overlay = true;
  bool log_keys = false;
  bool log_input = false;
  bool swap_cmd_ctrl = false;
  bool relay_only = false;
  bool from_relay = false;
  bool overlay_warnings = true;
  bool no_hevc = false;
  bool auto_open_screens = false;
  bool enhanced_pen = false;
};

// The three lines printed when no target is usable.
extern const std::string_view kUsage;
// True when "--help" or "-h" stands as an option (not as the value of one).
bool asks_for_help(const std::vector<std::string>& args);

// Parses `args` into `options` (last occurrence wins; hot keys are appended). Unknown arguments
// print "ignoring {}" on standard error and are skipped; the first bad value throws
// qz_base::Error and stops the walk.
void parse_arguments(const std::vector<std::string>& args, ClientOptions& options);

// The role checks and the Team/direct/directory cross-checks over the argument list (`args`,
// already the synthesised list in support mode) and the saved settings (`saved`, none in support
// mode). Throws qz_base::Error with the first failure.
ClientOptions resolve_options(const std::vector<std::string>& args, const std::vector<std::string>& saved);

// Whether the launch is a Team launch: "--team-workspace" or "--team-host" among the arguments.
bool is_team_launch(const std::vector<std::string>& args);

// The arguments to parse: in support mode "--connect", the support target, "--fp", 64 zeros,
// "--no-clipboard", "--no-audio"; otherwise the process arguments without the program name.
std::vector<std::string> viewer_args(const std::vector<std::string>& process_args, bool support_mode,
                                     const std::string& support_target);

// "support viewer requires exactly one role argument" when any argument begins with
// "--support-viewer-stdin" and the list is not exactly that one argument.
void check_role_argument(const std::vector<std::string>& process_args);

// A direct target (`--connect`) is raced as a socket address: an IP literal and a port, an IPv6
// literal in brackets. Any other text would only fail in the race, as if the host were down, so
// it is refused at start with what is wrong with it (no port, a name, a bad port, an IPv6
// literal without brackets, an interface zone).
void check_connect_address(std::string_view text);

// `text` in double quotes with backslash escapes, as error messages show values.
std::string quoted(std::string_view text);

}  // namespace qz_client::linux
