// qz-host's command line: the choice of role, the lab-mode checks and the interactive host's
// options, as pure functions of the argument list so that every refusal is checked before
// anything is opened.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

#include "codec/core.hpp"
#include "host/encode/codec.hpp"
#include "host/send/linkpolicy.hpp"

namespace qz_stream::file_transfer_fs {
class FileRoot;
}  // namespace qz_stream::file_transfer_fs

namespace qz_host {

using Args = std::vector<std::string>;

// The role arguments at the front of the decision.
struct LabLoopback {};
struct LabPair {
  boost::asio::ip::address_v4 bind;
  boost::asio::ip::address_v4 peer;
};
using LabMode = std::variant<std::monostate, LabLoopback, LabPair>;

// Reads the first `count` arguments for the lab options.
LabMode parse_lab_mode(const Args& args, std::size_t count);

// The role `qz_host::main` finds on the command line before anything else happens.
enum class RoleKind {
  PersistentHost,  // --linux-session-host
  SessionWorker,   // --linux-session-worker
  SessionService,  // --linux-session-service (arguments replaced)
  Dispatch,        // every other role: `qz_host::dispatch_args` decides
};
struct Role {
  RoleKind kind = RoleKind::Dispatch;
  Args args;  // what the dispatch receives
};

// The persistent-service and session-service roles, in their order; every refusal is thrown as
// qz_base::Error with its fixed text.
Role decide_role(Args args);

// The lab options of the dispatch: every path that finds a lab mode is refused on this platform.
void check_lab_options(const Args& args);

// A fixed text of 48 ASCII characters the program file carries so that installers can tell a
// host program that has the session-service role; nothing in this program reads it.
inline constexpr std::size_t kSessionServiceMarkerLength = 48;
extern const char LINUX_SESSION_SERVICE_MARKER[kSessionServiceMarkerLength + 1];

}  // namespace qz_host

namespace qz_host::linux {

// Set once by the role dispatch for the per-desktop session service.
extern std::atomic<bool> SESSION_SERVICE;
// Cleared by --no-prestart-displays.
extern std::atomic<bool> PRESTART_DISPLAYS;

enum class CaptureBackend { Auto, X11, Portal };

// What the command line says about the stream each session sends; the run hands it to every
// session whole.
struct StreamSettings {
  std::uint32_t fps = 60;
  std::uint32_t mbps = 12;
  bool input = true;
  bool clipboard = true;
  bool audio = true;
  bool allow_microphone = false;
  bool idr_only = false;
  bool adaptive_scale = false;
  std::optional<std::uint32_t> encode_height;
  codec::EncoderKind encoder = codec::EncoderKind::Auto;
  std::optional<codec::Codec> codec;
  codec::Chroma chroma = codec::Chroma::Yuv420_8;
  qz_stream::linkpolicy::Fec fec = qz_stream::linkpolicy::Fec::Adaptive;
  qz_stream::linkpolicy::Congestion congestion = qz_stream::linkpolicy::Congestion::Balanced;
};

}  // namespace qz_host::linux

namespace qz_host::linux::encoder {
struct Options;
}  // namespace qz_host::linux::encoder

namespace qz_host::linux {

// The encode loop's options for a picture of `width` x `height` sent with `settings` (at least
// one frame a second).
encoder::Options encode_options(const StreamSettings& settings, std::uint32_t width, std::uint32_t height);

struct HostRunOptions : StreamSettings {
  std::string name;
  std::optional<std::string> signal;
  std::optional<std::string> signal_fp;
  std::optional<std::string> file_root;
  // The folder shared for file transfer, opened once at start-up (none: no file transfer).
  std::shared_ptr<const qz_stream::file_transfer_fs::FileRoot> shared_folder;
  std::size_t display = 0;
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  std::uint32_t idle_kick_minutes = 0;
  std::uint16_t port = 7000;
  bool capture = false;
  bool stay_awake = false;
  bool lock_desktop = false;
  bool kick_on_owner_disconnect = false;
  bool require_local_approval = false;
  bool show_cursor = false;
  bool log_keys = false;
  bool log_input = false;
  bool virtual_displays = false;
  CaptureBackend capture_backend = CaptureBackend::Auto;
  // Whether a managed runtime was handed over (the managed role).
  bool managed = false;
};

struct ParsedOptions {
  HostRunOptions options;
  bool login = false;
  bool logout = false;
};

// Steps 3 to 5 and 7 of the option handling: the walk, the cross-checks and the settled chroma.
// `warn` receives the "ignoring {}" lines. Throws qz_base::Error.
ParsedOptions parse_options(const Args& args, std::string default_name,
                            const std::function<void(const std::string&)>& warn);
// The session service serves one assigned X11 display of a Team host: the options must capture
// it through X11, with the managed runtime handed over (`managed`), and without virtual
// monitors. Checked once the role has settled `managed`; nothing to check in other roles.
void check_session_service(const HostRunOptions& options);

// What start-up knows of its run before anything is opened.
struct StartRoles {
  bool support = false;                  // started as a support host
  bool managed = false;                  // a Team host (a managed policy)
  bool authentication_required = false;  // the installation demands authenticated support
  bool kick_on_owner_disconnect = false;
  bool require_local_approval = false;
};
// The role checks of start-up, in their order; every refusal is its fixed text.
void check_start_roles(const StartRoles& roles);

// The port of the first of the endpoints' local addresses; `refusal` when there is none.
std::uint16_t first_media_port(const std::vector<std::uint16_t>& local_ports, const char* refusal);

// HOSTNAME when set and text, else /etc/hostname; trimmed and lower-cased; "host" when empty.
std::string default_host_name(const std::optional<std::string>& hostname_env,
                              const std::optional<std::string>& etc_hostname);
std::string default_host_name();

// The codec named in the banner: the chosen one, else H.264 for the software encoder, else HEVC.
codec::Codec preferred_codec(const HostRunOptions& options);

// The text that is printed when there is nothing to do (the process then ends with status 2).
extern const char* const kNothingToDo;

}  // namespace qz_host::linux
