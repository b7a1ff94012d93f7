#include "client/session/options.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <variant>

#include <fmt/core.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/parse.hpp"
#include "stream/hotkeys.hpp"
#include "net/hostport.hpp"

namespace qz_client::linux {

const std::string_view kUsage =
    "usage: qz-client --host <name> --signal <addr> [--signal-fp <hex>]\n"
    "   or: qz-client --connect <ip:port> --fp <64 hex chars>\n"
    "   or: qz-client --team-workspace <id> --team-host <id>\n"
    "   or: qz-client --support-viewer-stdin\n"
    "all accept [--seconds N] [--window WxH] [--fullscreen] [--immersive] [--overlay] [--no-overlay] "
    "[--no-overlay-warnings] [--vsync] [--no-vsync] [--decoder NAME] [--renderer NAME] [--no-hevc] "
    "[--no-audio] [--audio-codec opus|pcm] [--mic-passthrough] [--no-input] [--no-clipboard] [--log-keys] "
    "[--log-input] [--swap-cmd-ctrl] [--no-gamepad] [--gamepad-type xbox|ds4] [--gamepad-deadzone PCT] "
    "[--no-gamepad-hotplug] [--gamepad-rumble] [--no-gamepad-rumble] [--enhanced-pen] [--no-enhanced-pen] "
    "[--auto-open-screens] [--local-display NAME] [--display-name NAME] [--stats-log FILE] [--client-port N] "
    "[--relay-only] [--from-relay] [--upnp] [--no-upnp] [--drop R] [--burst N] [--hotkey-menu CHORD] "
    "[--hotkey-stats CHORD] [--hotkey-ignore CHORD] [--hotkey-send-cad CHORD] [--hotkey-immersive CHORD] "
    "[--hotkey-disconnect CHORD] [--hotkey-add-screen CHORD] [--hotkey-window-mode CHORD] "
    "[--hotkey-detach-mouse CHORD] [--hotkey-switch-display CHORD] [--hotkey-relative-mouse CHORD] "
    "[--hotkey-clipboard-sync CHORD] [-h|--help]";

namespace {

constexpr std::array<std::string_view, 12> kHotkeyOptions = {
    "--hotkey-menu",        "--hotkey-stats",          "--hotkey-ignore",         "--hotkey-send-cad",
    "--hotkey-immersive",   "--hotkey-disconnect",     "--hotkey-add-screen",     "--hotkey-window-mode",
    "--hotkey-detach-mouse", "--hotkey-switch-display", "--hotkey-relative-mouse", "--hotkey-clipboard-sync"};

constexpr std::array<std::string_view, 20> kValueOptions = {
    "--fp",        "--host",        "--drop",        "--burst",        "--signal",       "--window",        "--connect",
    "--seconds",   "--decoder",     "--renderer",    "--signal-fp",    "--team-host",    "--stats-log",     "--client-port",
    "--audio-codec", "--display-name", "--gamepad-type", "--local-display", "--team-workspace", "--gamepad-deadzone"};

bool is_hotkey_option(std::string_view a) {
  return std::find(kHotkeyOptions.begin(), kHotkeyOptions.end(), a) != kHotkeyOptions.end();
}

bool takes_value(std::string_view a) {
  return is_hotkey_option(a) || std::find(kValueOptions.begin(), kValueOptions.end(), a) != kValueOptions.end();
}

// Unsigned decimal with an optional "+", with the integer parser's own texts.
template <class T>
T unsigned_value(std::string_view v) {
  return qz_base::parse_int<T>(v);
}

// Applies a flag; false when `a` is no flag of the table.
bool apply_flag(std::string_view a, ClientOptions& o) {
  struct Flag {
    std::string_view name;
    bool ClientOptions::*field;
    bool value;
  };
  static const Flag kFlags[] = {
      {"--no-input", &ClientOptions::no_input, true},
      {"--no-audio", &ClientOptions::no_audio, true},
      {"--mic-passthrough", &ClientOptions::mic_passthrough, true},
      {"--no-clipboard", &ClientOptions::no_clipboard, true},
      {"--no-gamepad", &ClientOptions::gamepad, false},
      {"--no-gamepad-hotplug", &ClientOptions::gamepad_hotplug, false},
      {"--gamepad-rumble", &ClientOptions::gamepad_rumble, true},
      {"--no-gamepad-rumble", &ClientOptions::gamepad_rumble, false},
      {"--immersive", &ClientOptions::immersive, true},
      {"--overlay", &ClientOptions::overlay, true},
      {"--no-overlay", &ClientOptions::overlay, false},
      {"--vsync", &ClientOptions::vsync, true},
      {"--no-vsync", &ClientOptions::vsync, false},
      {"--log-keys", &ClientOptions::log_keys, true},
      {"--log-input", &ClientOptions::log_input, true},
      {"--swap-cmd-ctrl", &ClientOptions::swap_cmd_ctrl, true},
      {"--relay-only", &ClientOptions::relay_only, true},
      {"--from-relay", &ClientOptions::from_relay, true},
      {"--fullscreen", &ClientOptions::fullscreen, true},
      {"--no-overlay-warnings", &ClientOptions::overlay_warnings, false},
      {"--no-hevc", &ClientOptions::no_hevc, true},
      {"--auto-open-screens", &ClientOptions::auto_open_screens, true},
      {"--enhanced-pen", &ClientOptions::enhanced_pen, true},
      {"--no-enhanced-pen", &ClientOptions::enhanced_pen, false},
      // The port-mapping switch reads these from the process arguments itself.
      {"--upnp", nullptr, false},
      {"--no-upnp", nullptr, false},
  };
  for (const Flag& f : kFlags) {
    if (f.name != a) continue;
    if (f.field != nullptr) o.*(f.field) = f.value;
    return true;
  }
  return false;
}

void apply_value(std::string_view a, const std::string& v, ClientOptions& o) {
  if (is_hotkey_option(a)) {
    auto parsed = qz_stream::hotkeys::Chord::parse_checked(v);
    if (auto* err = std::get_if<std::string>(&parsed)) qz_base::fail("{}", *err);
    o.hotkeys.emplace_back(std::string(a.substr(2)), v);
  } else if (a == "--fp") {
    o.fp = v;
  } else if (a == "--host") {
    o.host = v;
    o.connect.clear();
  } else if (a == "--connect") {
    o.connect = v;
    o.host.clear();
  } else if (a == "--signal") {
    o.signal = v;
  } else if (a == "--signal-fp") {
    o.signal_fp = v;
  } else if (a == "--team-host") {
    o.team_host = v;
  } else if (a == "--team-workspace") {
    o.team_workspace = v;
  } else if (a == "--display-name") {
    o.display_name = v;
  } else if (a == "--stats-log") {
    o.stats_log = v;
  } else if (a == "--drop") {
    o.drop = qz_base::parse_double(v);
  } else if (a == "--burst") {
    o.burst = unsigned_value<std::uint32_t>(v);
  } else if (a == "--seconds") {
    o.seconds = unsigned_value<std::uint64_t>(v);
  } else if (a == "--client-port") {
    o.client_port = unsigned_value<std::uint16_t>(v);
  } else if (a == "--local-display") {
    o.local_display = unsigned_value<std::uint64_t>(v);
  } else if (a == "--window") {
    const std::size_t x = v.find('x');
    if (x == std::string::npos) qz_base::fail("--window expects WxH, e.g. 1600x900");
    const auto w = unsigned_value<std::uint32_t>(std::string_view(v).substr(0, x));
    const auto h = unsigned_value<std::uint32_t>(std::string_view(v).substr(x + 1));
    if (w == 0 || h == 0) qz_base::fail("--window width and height must be positive");
    o.window = std::make_pair(w, h);
  } else if (a == "--gamepad-deadzone") {
    const double pct = qz_base::parse_double(v);
    if (!std::isfinite(pct) || pct < 0.0 || pct > 90.0) qz_base::fail("--gamepad-deadzone expects a percentage from 0 to 90");
    o.gamepad_deadzone = static_cast<float>(pct / 100.0);
  } else if (a == "--decoder") {
    if (v != "" && v != "auto" && v != "hardware" && v != "software") qz_base::fail("unsupported decoder {}", linux::quoted(v));
    o.decoder = v;
  } else if (a == "--renderer") {
    if (v != "" && v != "auto" && v != "vulkan") qz_base::fail("unsupported renderer {}", linux::quoted(v));
    o.renderer = v;
  } else if (a == "--audio-codec") {
    if (v == "opus") {
      o.audio_codec = AudioCodec::Opus;
    } else if (v == "pcm") {
      o.audio_codec = AudioCodec::Pcm;
    } else {
      qz_base::fail("--audio-codec expects opus or pcm");
    }
  } else if (a == "--gamepad-type") {
    if (v == "xbox") {
      o.gamepad_type = GamepadType::Xbox;
    } else if (v == "ds4") {
      o.gamepad_type = GamepadType::Ds4;
    } else {
      qz_base::fail("--gamepad-type supports xbox or ds4; Xbox One and Switch Pro are unavailable");
    }
  }
}

bool contains(const std::vector<std::string>& args, std::string_view a) {
  return std::find(args.begin(), args.end(), a) != args.end();
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

void parse_arguments(const std::vector<std::string>& args, ClientOptions& options) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (takes_value(a)) {
      const bool has_value = i + 1 < args.size() && (args[i + 1].size() < 2 || args[i + 1].rfind("--", 0) != 0);
      if (!has_value) qz_base::fail("{} needs a value", a);
      apply_value(a, args[++i], options);
    } else if (!apply_flag(a, options)) {
      qz_base::log::warn("ignoring {}", a);
    }
  }
}

bool is_team_launch(const std::vector<std::string>& args) {
  return contains(args, "--team-workspace") || contains(args, "--team-host");
}

void check_role_argument(const std::vector<std::string>& process_args) {
  const bool any = std::any_of(process_args.begin(), process_args.end(),
                               [](const std::string& a) { return a.rfind("--support-viewer-stdin", 0) == 0; });
  if (any && !(process_args.size() == 1 && process_args[0] == "--support-viewer-stdin")) {
    qz_base::fail("support viewer requires exactly one role argument");
  }
}

std::vector<std::string> viewer_args(const std::vector<std::string>& process_args, bool support_mode,
                                     const std::string& support_target) {
  if (!support_mode) return process_args;
  return {"--connect", support_target, "--fp", std::string(64, '0'), "--no-clipboard", "--no-audio"};
}

ClientOptions resolve_options(const std::vector<std::string>& args, const std::vector<std::string>& saved) {
  const bool team = is_team_launch(args);
  if (team) {
    for (std::string_view legacy : {"--fp", "--host", "--signal", "--connect", "--signal-fp", "--relay-only", "--from-relay"}) {
      if (contains(args, legacy)) {
        qz_base::fail("--team-workspace/--team-host cannot be combined with legacy destination or relay options");
      }
    }
  }
  ClientOptions o;
  parse_arguments(saved, o);
  // Input logging writes Enter, Backspace, arrows and pointer positions to the log: a line in the
  // settings file, which anyone who can write to the profile can add, never turns it on.
  if (o.log_input) {
    o.log_input = false;
    qz_base::log::warn("ignoring log-input in the saved settings: input is logged only with --log-input on the command line");
  }
  if (team) {
    o.connect.clear();
    o.fp.clear();
    o.signal.clear();
    o.signal_fp.clear();
    o.host.clear();
    o.relay_only = false;
    o.from_relay = false;
  }
  // The later of --connect and --host on the command line decides which saved destination goes.
  std::optional<std::size_t> last_connect, last_host;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--connect") last_connect = i;
    if (args[i] == "--host") last_host = i;
  }
  if (last_connect && (!last_host || *last_connect > *last_host)) {
    o.host.clear();
    o.fp.clear();
  } else if (last_host) {
    o.connect.clear();
    o.fp.clear();
  }
  parse_arguments(args, o);
  if (team) {
    if (o.team_workspace.empty() || o.team_host.empty()) {
      qz_base::fail("Team launch requires both --team-workspace ID and --team-host ID");
    }
  } else if (!o.host.empty()) {
    if (o.signal.empty()) qz_base::fail("--host needs --signal <addr> to resolve the name against");
  } else if (o.connect.empty() || o.fp.size() != 64) {
    qz_base::fail("{}", kUsage);
  }
  return o;
}

void check_connect_address(std::string_view text) {
  if (qz_net::hostport::endpoint(text) && text.find('%') == std::string_view::npos) return;
  const std::string shown = quoted(text);
  constexpr std::string_view kForm = "give the host's IP address and the port it printed, e.g. 192.168.1.20:7000 or [::1]:7000";
  if (const auto parts = qz_net::hostport::split(text)) {
    if (parts->bracketed) qz_base::fail("--connect {}: an interface zone (%) is not supported; {}", shown, kForm);
    const bool dotted = parts->host.find_first_not_of("0123456789.") == std::string_view::npos;
    if (dotted) qz_base::fail("--connect {}: {} is not an IPv4 address; {}", shown, quoted(parts->host), kForm);
    qz_base::fail("--connect {}: {} is a name, not an IP address{}; {}", shown, quoted(parts->host),
                  parts->host == "localhost" ? " (this machine is 127.0.0.1)" : "", kForm);
  }
  // Not host:port at all: say which half is missing or malformed.
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) qz_base::fail("--connect {}: the \"[\" of an IPv6 address is not closed; {}", shown, kForm);
    if (close + 1 >= text.size()) qz_base::fail("--connect {}: no port after the address; {}", shown, kForm);
    if (text[close + 1] != ':') qz_base::fail("--connect {}: a \":\" and the port must follow the \"]\"; {}", shown, kForm);
    const auto host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (host.find('%') != std::string_view::npos) {
      qz_base::fail("--connect {}: an interface zone (%) is not supported; {}", shown, kForm);
    }
    if (!qz_net::hostport::split(fmt::format("[{}]:1", host))) {
      qz_base::fail("--connect {}: {} is not an IPv6 address; {}", shown, quoted(host), kForm);
    }
  } else {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) qz_base::fail("--connect {}: no port; {}", shown, kForm);
    if (text.find(':', colon + 1) != std::string_view::npos) {
      qz_base::fail("--connect {}: an IPv6 address goes in brackets; {}", shown, kForm);
    }
    if (colon == 0) qz_base::fail("--connect {}: no address before the port; {}", shown, kForm);
    port = text.substr(colon + 1);
  }
  if (port.empty()) qz_base::fail("--connect {}: no port after the \":\"; {}", shown, kForm);
  qz_base::fail("--connect {}: the port must be a number from 1 to 65535; {}", shown, kForm);
}

bool asks_for_help(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") return true;
    if (takes_value(args[i])) ++i;
  }
  return false;
}

}  // namespace qz_client::linux
