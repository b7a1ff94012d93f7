#include "host/session/options.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/parse.hpp"
#include "base/utf8.hpp"
#include "codec/openh264.hpp"
#include "host/encode/loop.hpp"
#include "host/send/pipeline.hpp"

namespace qz_host {

namespace {

bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

bool any_starts_with(const Args& args, std::string_view prefix) {
  for (const auto& a : args) {
    if (starts_with(a, prefix)) return true;
  }
  return false;
}

std::size_t count_exact(const Args& args, std::string_view name) {
  std::size_t n = 0;
  for (const auto& a : args) n += a == name ? 1 : 0;
  return n;
}

bool rfc1918(const boost::asio::ip::address_v4& a) {
  const auto b = a.to_bytes();
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

boost::asio::ip::address_v4 lab_address(const Args& args, std::size_t& i, std::size_t count, const std::string& name) {
  if (i + 1 >= count) qz_base::fail("{} requires an RFC1918 IPv4 address", name);
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address_v4(args[i + 1], ec);
  if (ec) {
    throw qz_base::Error(fmt::format("{} requires an RFC1918 IPv4 address", name),
                         qz_base::Error("invalid IPv4 address syntax"));
  }
  ++i;
  if (!rfc1918(a)) qz_base::fail("{} must be an RFC1918 IPv4 address", name);
  return a;
}

}  // namespace

void check_lab_options(const Args& args) {
  const LabMode mode = parse_lab_mode(args, args.size());
  const bool lab = !std::holds_alternative<std::monostate>(mode);
  const std::size_t trims = count_exact(args, "--lab-replay-ack-trim");
  if (trims > 1) qz_base::fail("--lab-replay-ack-trim may only be specified once");
  if (trims == 1 && !lab) qz_base::fail("--lab-replay-ack-trim requires --lab-loopback or --lab-bind/--lab-peer");
  for (const auto& a : args) {
    if (starts_with(a, "--lab-bounded-pacing") && a != "--lab-bounded-pacing") {
      qz_base::fail("--lab-bounded-pacing takes no value");
    }
  }
  const std::size_t pacing = count_exact(args, "--lab-bounded-pacing");
  if (pacing > 1) qz_base::fail("--lab-bounded-pacing may only be specified once");
  if (pacing == 1 && !lab) qz_base::fail("--lab-bounded-pacing requires --lab-loopback or --lab-bind/--lab-peer");
  if (!lab) return;
  static const char* const kAllowed[] = {
      "--lab-loopback", "--lab-bind", "--lab-peer", "--lab-bounded-pacing", "--lab-replay-ack-trim", "--port",
      "--width", "--height", "--codec", "--fps", "--encode-height", "--mbps", "--max-mbps", "--max-qp", "--chroma",
      "--name", "--stats-log", "--trace-control-reads", "--no-input", "--no-clipboard", "--no-audio", "--no-upnp"};
  for (const auto& a : args) {
    if (!starts_with(a, "--")) continue;
    bool ok = false;
    for (const char* allowed : kAllowed) ok = ok || a == allowed;
    if (!ok) qz_base::fail("{} is not allowed in lab mode", a);
  }
  qz_base::fail("lab modes are currently supported only by the macOS host");
}

LabMode parse_lab_mode(const Args& args, std::size_t count) {
  count = std::min(count, args.size());
  bool loopback = false;
  std::optional<boost::asio::ip::address_v4> bind, peer;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& a = args[i];
    if (a == "--lab-loopback") {
      if (loopback) qz_base::fail("--lab-loopback may only be specified once");
      loopback = true;
    } else if (a == "--lab-bind") {
      if (bind) qz_base::fail("--lab-bind may only be specified once");
      bind = lab_address(args, i, count, a);
    } else if (a == "--lab-peer") {
      if (peer) qz_base::fail("--lab-peer may only be specified once");
      peer = lab_address(args, i, count, a);
    }
  }
  if (loopback && (bind || peer)) qz_base::fail("--lab-loopback conflicts with --lab-bind and --lab-peer");
  if (loopback) return LabLoopback{};
  if (bind && peer) return LabPair{*bind, *peer};
  if (bind) qz_base::fail("--lab-bind requires --lab-peer");
  if (peer) qz_base::fail("--lab-peer requires --lab-bind");
  return std::monostate{};
}

Role decide_role(Args args) {
  if (any_starts_with(args, "--linux-session-host") || any_starts_with(args, "--linux-session-worker")) {
    if (args.size() != 1) qz_base::fail("Linux persistent service roles require exactly one argument");
    if (args[0] == "--linux-session-host") return {RoleKind::PersistentHost, {}};
    if (args[0] == "--linux-session-worker") return {RoleKind::SessionWorker, {}};
    qz_base::fail("Linux persistent service roles require exactly one argument");
  }
  if (any_starts_with(args, "--linux-session-service")) {
    if (args.size() != 1 || args[0] != "--linux-session-service") {
      qz_base::fail("--linux-session-service must be the only argument");
    }
    return {RoleKind::SessionService, {"--require-managed-host", "--capture", "--capture-backend", "x11"}};
  }
  return {RoleKind::Dispatch, std::move(args)};
}

}  // namespace qz_host

namespace qz_host {

// Kept in the program file although no code reads it.
[[gnu::used]] const char LINUX_SESSION_SERVICE_MARKER[kSessionServiceMarkerLength + 1] =
    "quenzel-linux-session-service-role-marker-v1-001";
static_assert(sizeof(LINUX_SESSION_SERVICE_MARKER) == kSessionServiceMarkerLength + 1);

}  // namespace qz_host

namespace qz_host::linux {

std::atomic<bool> SESSION_SERVICE{false};
std::atomic<bool> PRESTART_DISPLAYS{true};

const char* const kNothingToDo =
    "qz-host (linux): nothing to do. Pass --capture for the real screen or --width/--height for the synthetic test "
    "source. See mac's usage block; flags are the same.";

namespace {

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Lower-cases ASCII and the Latin-1, Greek and Cyrillic capital letters: the host names seen
// in practice. Other characters pass unchanged.
std::string unicode_lower(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = qz_base::utf8::decode(text, i, cp);
    if (n == 0) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    if ((cp >= U'A' && cp <= U'Z') || (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) || (cp >= 0x391 && cp <= 0x3AB) ||
        (cp >= 0x410 && cp <= 0x42F)) {
      cp += 0x20;
    } else if (cp >= 0x400 && cp <= 0x40F) {
      cp += 0x50;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

template <class T>
T number(const Args& args, std::size_t& i) {
  if (i + 1 >= args.size()) qz_base::fail("missing value");
  return qz_base::parse_int<T>(args[++i]);
}

const std::string& value(const Args& args, std::size_t& i) {
  if (i + 1 >= args.size()) qz_base::fail("missing value");
  return args[++i];
}

// The largest picture side the host takes: one BGRA frame of 16384x16384 is already 1 GiB, and
// the source, the scaler and the encoder probe each hold one.
constexpr std::uint32_t kMaxPictureSide = 16384;

// A picture size the encoders cannot take is refused here, naming the option, so that the host
// never starts with a picture no viewer can be sent. The software encoder is the one every
// machine has: with the automatic choice or --encoder sw, some size the first encoder selection
// tries (the ladder's sizes, or the one size --encode-height fixes) must be one it takes. A
// captured desktop brings its own size, so only the bounds apply to it.
void check_picture_size(const HostRunOptions& o) {
  for (const auto& [option, side] : {std::pair{"--width", o.width}, std::pair{"--height", o.height}}) {
    if (side == 0 || side > kMaxPictureSide) {
      qz_base::fail("{} {}: the host takes picture sides of 1 to {} pixels", option, side, kMaxPictureSide);
    }
  }
  if (o.capture || o.encoder == codec::EncoderKind::Nvenc) return;
  const auto sizes = encoder::EncodeLoop::first_sizes(encode_options(o, o.width, o.height));
  for (const auto& s : sizes) {
    if (!qz_codec_openh264::size_refusal(s.width, s.height)) return;
  }
  const bool wide = o.width >= o.height;
  if (auto refused = qz_codec_openh264::size_refusal(o.width, o.height)) {
    // The side at fault: the short one of a picture too small, else the one over its limit.
    namespace h264 = qz_codec_openh264;
    const bool small = std::min(o.width, o.height) < h264::kMinSide;
    const bool width_at_fault =
        small ? o.width < h264::kMinSide : (std::max(o.width, o.height) > h264::kMaxLongSide ? wide : !wide);
    qz_base::fail("{} {}: the software encoder cannot take it ({})", width_at_fault ? "--width" : "--height",
                  width_at_fault ? o.width : o.height, *refused);
  }
  // The picture itself would do; the size --encode-height picks from the ladder does not.
  const auto& s = sizes.back();
  qz_base::fail("--encode-height {}: the software encoder cannot take it ({})", o.encode_height.value_or(0),
                qz_codec_openh264::size_refusal(s.width, s.height).value_or("refused"));
}

}  // namespace

encoder::Options encode_options(const StreamSettings& settings, std::uint32_t width, std::uint32_t height) {
  encoder::Options eo;
  eo.width = width;
  eo.height = height;
  eo.fps = std::max<std::uint32_t>(1, settings.fps);
  eo.mbps = settings.mbps;
  eo.encoder_kind = settings.encoder;
  eo.codec_option = settings.codec;
  eo.chroma = settings.chroma;
  eo.idr_only = settings.idr_only;
  eo.encode_height = settings.encode_height;
  eo.adaptive = settings.adaptive_scale;
  return eo;
}

std::string default_host_name(const std::optional<std::string>& hostname_env,
                              const std::optional<std::string>& etc_hostname) {
  std::string_view raw;
  if (hostname_env && qz_base::utf8::is_valid(*hostname_env)) {
    raw = *hostname_env;
  } else if (etc_hostname) {
    raw = *etc_hostname;
  } else {
    return "host";
  }
  std::string name = unicode_lower(qz_base::utf8::trim(raw));
  return name.empty() ? "host" : name;
}

std::string default_host_name() {
  std::optional<std::string> env;
  if (const char* v = std::getenv("HOSTNAME")) env = v;
  std::optional<std::string> file;
  if (!env || !qz_base::utf8::is_valid(*env)) {
    std::ifstream in("/etc/hostname");
    if (in) file = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return default_host_name(env, file);
}

ParsedOptions parse_options(const Args& args, std::string default_name,
                            const std::function<void(const std::string&)>& warn) {
  ParsedOptions parsed;
  HostRunOptions& o = parsed.options;
  o.name = std::move(default_name);
  for (const auto& a : args) {
    if (!qz_base::utf8::is_valid(a)) qz_base::fail("argument is not valid UTF-8 text");
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--width") o.width = number<std::uint32_t>(args, i);
    else if (a == "--height") o.height = number<std::uint32_t>(args, i);
    else if (a == "--fps") o.fps = number<std::uint32_t>(args, i);
    else if (a == "--mbps") o.mbps = number<std::uint32_t>(args, i);
    else if (a == "--encode-height") o.encode_height = number<std::uint32_t>(args, i);
    else if (a == "--idle-kick-time") o.idle_kick_minutes = number<std::uint32_t>(args, i);
    else if (a == "--port") o.port = number<std::uint16_t>(args, i);
    else if (a == "--display") o.display = number<std::size_t>(args, i);
    else if (a == "--name") o.name = value(args, i);
    else if (a == "--signal") o.signal = value(args, i);
    else if (a == "--signal-fp") o.signal_fp = value(args, i);
    else if (a == "--file-root") o.file_root = value(args, i);
    else if (a == "--codec") {
      const std::string& v = value(args, i);
      if (ascii_lower(v) == "auto") o.codec.reset();
      else o.codec = qz_codec_core::codec_from_str(v);
    } else if (a == "--chroma") o.chroma = qz_codec_core::chroma_from_str(value(args, i));
    else if (a == "--encoder") o.encoder = codec::encoder_kind_from_str(value(args, i));
    else if (a == "--fec") o.fec = qz_stream::linkpolicy::fec_from_str(value(args, i));
    else if (a == "--congestion") o.congestion = qz_stream::linkpolicy::congestion_from_str(value(args, i));
    else if (a == "--capture-backend") {
      const std::string v = ascii_lower(value(args, i));
      if (v == "auto") o.capture_backend = CaptureBackend::Auto;
      else if (v == "x11") o.capture_backend = CaptureBackend::X11;
      else if (v == "portal" || v == "wayland" || v == "pipewire") o.capture_backend = CaptureBackend::Portal;
      else qz_base::fail("unknown backend {} (expected auto, x11 or pipewire)", qz_codec_core::debug_quote(v));
    } else if (a == "--key-path" || a == "--external-address") (void)value(args, i);
    else if (a == "--capture") o.capture = true;
    else if (a == "--stay-awake") o.stay_awake = true;
    else if (a == "--lock-desktop") o.lock_desktop = true;
    else if (a == "--kick-on-owner-disconnect") o.kick_on_owner_disconnect = true;
    else if (a == "--require-local-approval") o.require_local_approval = true;
    else if (a == "--allow-microphone") o.allow_microphone = true;
    else if (a == "--show-cursor") o.show_cursor = true;
    else if (a == "--log-keys") o.log_keys = true;
    else if (a == "--log-input") o.log_input = true;
    else if (a == "--virtual-displays") o.virtual_displays = true;
    else if (a == "--idr-only") o.idr_only = true;
    else if (a == "--adaptive-scale") o.adaptive_scale = true;
    else if (a == "--no-input") o.input = false;
    else if (a == "--no-clipboard") o.clipboard = false;
    else if (a == "--no-audio") o.audio = false;
    else if (a == "--no-prestart-displays") PRESTART_DISPLAYS = false;
    else if (a == "--login") parsed.login = true;
    else if (a == "--logout") parsed.logout = true;
    else if (a == "--upnp" || a == "--no-upnp") {
    } else {
      warn(fmt::format("ignoring {}", a));
    }
  }
  using qz_codec_core::Chroma;
  if (o.chroma == Chroma::Yuv422_10) {
    qz_base::fail("the Linux NVENC host does not encode 4:2:2; use --chroma 420, 420-10, 444, or 444-10");
  }
  if (o.chroma != Chroma::Yuv420_8 && o.codec == qz_codec_core::Codec::H264) {
    qz_base::fail("--chroma 420-10, 444, and 444-10 require --codec hevc");
  }
  if (o.virtual_displays) {
    if (!o.capture) qz_base::fail("--virtual-displays requires --capture");
    if (o.capture_backend == CaptureBackend::X11) {
      qz_base::fail("--virtual-displays requires a Wayland ScreenCast portal, not X11");
    }
    if (o.display != 0) qz_base::fail("--virtual-displays creates one portal output; --display must be 0");
    if (o.input) qz_base::fail("--virtual-displays is view-only until Wayland input is supported; also pass --no-input");
  }
  if (!o.codec && o.encoder == codec::EncoderKind::Software) o.chroma = Chroma::Yuv420_8;
  check_picture_size(o);
  // The encoder cannot be built for no bitrate, nor can the sender estimate up from it.
  if (o.mbps == 0) {
    qz_base::fail("--mbps 0: the host takes at least 1 Mbit/s (its encoder and sender cannot start from 0)");
  }
  // A viewer's sender keeps its estimate between a tenth of this bitrate and the host's highest:
  // past ten times that highest the range would be empty and the sender could not start.
  constexpr std::uint32_t most = qz_stream::viewer_send::kOrdinaryHostMaxMbps * 10;
  if (o.mbps > most) {
    qz_base::fail("--mbps {}: the host takes at most {} Mbit/s (its sender estimates from a tenth of it up to {} Mbit/s)",
                  o.mbps, most, qz_stream::viewer_send::kOrdinaryHostMaxMbps);
  }
  return parsed;
}

void check_start_roles(const StartRoles& r) {
  if (r.support && r.managed) qz_base::fail("anonymous support is unavailable on Team hosts");
  if (r.authentication_required && !r.support && !r.managed) {
    qz_base::fail("this installation requires authenticated support or Team hosting");
  }
  if (r.managed) return;
  if (r.kick_on_owner_disconnect) qz_base::fail("--kick-on-owner-disconnect requires a managed Team host");
  if (r.require_local_approval) qz_base::fail("--require-local-approval requires a managed Team host");
}

std::uint16_t first_media_port(const std::vector<std::uint16_t>& local_ports, const char* refusal) {
  if (local_ports.empty()) qz_base::fail("{}", refusal);
  return local_ports.front();
}

void check_session_service(const HostRunOptions& o) {
  if (SESSION_SERVICE && (!o.capture || !o.managed || o.capture_backend != CaptureBackend::X11 || o.virtual_displays)) {
    qz_base::fail("Linux session service requires managed X11 capture");
  }
}

codec::Codec preferred_codec(const HostRunOptions& options) {
  if (options.codec) return *options.codec;
  return options.encoder == codec::EncoderKind::Software ? qz_codec_core::Codec::H264 : qz_codec_core::Codec::Hevc;
}

}  // namespace qz_host::linux
