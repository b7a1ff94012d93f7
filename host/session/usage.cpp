#include "host/session/usage.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace qz_host::linux {

namespace {

constexpr std::array<std::string_view, 20> kValueOptions = {
    "--key-path", "--external-address",
    "--width", "--height", "--fps", "--mbps", "--encode-height", "--idle-kick-time", "--port", "--display", "--name",
    "--signal", "--signal-fp", "--file-root", "--codec", "--chroma", "--encoder", "--fec", "--congestion",
    "--capture-backend"};

}  // namespace

std::string usage_text(std::string_view settings_file) {
  return fmt::format(
      "usage: qz-host [options]\n"
      "Shares this computer's screen (or a synthetic test picture) with a qz-client viewer.\n"
      "\n"
      "picture:\n"
      "  --capture                  share the real desktop instead of the synthetic test picture\n"
      "  --capture-backend B        auto (X11 when DISPLAY is set, else the desktop portal), x11, or portal\n"
      "  --display N                the monitor to share first (0: the primary one)\n"
      "  --virtual-displays         give each viewer a virtual monitor of its own (Wayland portal; needs --capture)\n"
      "  --no-prestart-displays     do not keep the other monitors' captures ready for a quick switch\n"
      "  --show-cursor              draw the cursor into the picture\n"
      "  --width W, --height H      the synthetic picture's size (default 1280x720)\n"
      "  --fps N                    frames per second (default 60)\n"
      "  --mbps N                   starting bitrate in Mbit/s (default 12)\n"
      "  --encoder E                auto, nvenc or sw\n"
      "  --codec C                  auto, h264 or hevc\n"
      "  --chroma C                 420, 420-10, 444 or 444-10\n"
      "  --encode-height N          encode at this height of the scaling ladder\n"
      "  --adaptive-scale           step the encode size down and up with the link\n"
      "  --idr-only                 repair losses with key frames only\n"
      "  --fec F                    forward error correction: adaptive, fixed or off\n"
      "  --congestion C             sensitive, balanced or aggressive\n"
      "\n"
      "session:\n"
      "  --no-audio                 do not send this computer's sound\n"
      "  --no-input                 do not take keyboard and mouse input from viewers\n"
      "  --no-clipboard             do not share the clipboard\n"
      "  --allow-microphone         play a viewer's microphone into this desktop\n"
      "  --file-root DIR            the folder viewers may transfer files in\n"
      "  --idle-kick-time MIN       disconnect a viewer idle this many minutes (0: never)\n"
      "  --stay-awake               keep this machine awake while hosting\n"
      "  --lock-desktop             lock the desktop when a viewer leaves\n"
      "  --kick-on-owner-disconnect, --require-local-approval   Team host policies\n"
      "  --log-keys, --log-input    log the input viewers send\n"
      "\n"
      "network and directory:\n"
      "  --port N                   UDP media port (default 7000)\n"
      "  --name NAME                the name viewers see (default: this computer's name)\n"
      "  --signal ADDR              register with this directory\n"
      "  --signal-fp HEX            the self-hosted directory's certificate fingerprint\n"
      "  --upnp, --no-upnp          map the port on the router (QUENZEL_UPNP overrides)\n"
      "  --login, --logout          sign this host in to the directory (with --signal), or forget the sign-in\n"
      "\n"
      "roles (started by the launcher or the system service):\n"
      "  --support-host-stdin, --require-managed-host, --require-personal-host, --managed-host-capabilities,\n"
      "  --linux-session-host, --linux-session-worker, --linux-session-service\n"
      "\n"
      "  -h, --help                 print this and exit\n"
      "\n"
      "Started without arguments, qz-host reads its options from {}, one \"key = value\" line each.\n",
      settings_file);
}

bool asks_for_help(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "--help" || a == "-h") return true;
    if (std::find(kValueOptions.begin(), kValueOptions.end(), a) != kValueOptions.end()) ++i;
  }
  return false;
}

}  // namespace qz_host::linux
