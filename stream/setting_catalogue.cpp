/*
 * Holds the tables of settings a user can edit and converts between a configuration document and
 * the values shown for them. A caller takes a field from one of the tables, shows it with read(),
 * choices() and choice_label(), passes a new value to validate_edit() and, if no message comes
 * back, stores it with write(). write() does no checking, so validation has to come first. An
 * empty value means "on" for a toggle and "use the default" for text, and toggles are stored as
 * the presence or absence of a key. The functions keep no state of their own; the document belongs
 * to the caller.
 */
#include "stream/setting_catalogue.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <mutex>

#include <fmt/format.h>

#include "base/parse.hpp"
#include "base/utf8.hpp"
#include "stream/clientconf.hpp"
#include "stream/hotkeys.hpp"

namespace qz_stream::settings {

namespace {

using K = SettingKind;

// With inverted set, the key's presence means off, as for "no-audio". The on and off labels keep
// the defaults of SettingField unless the caller changes them afterwards.
constexpr SettingField toggle(std::string_view key, std::string_view label, std::string_view help,
                              bool inverted = false, bool unavailable = false) {
  SettingField f;
  f.kind = K::Toggle;
  f.inverted = inverted;
  f.key = key;
  f.label = label;
  f.help = help;
  f.unavailable = unavailable;
  return f;
}

// The field keeps a span over the list and not a copy, so the list must live as long as the field.
// The constant arrays below do.
constexpr SettingField choice(std::string_view key, std::string_view label, std::span<const SettingChoice> list,
                              std::string_view help, bool unavailable = false) {
  SettingField f;
  f.kind = K::Choice;
  f.choices = list;
  f.key = key;
  f.label = label;
  f.help = help;
  f.unavailable = unavailable;
  return f;
}

// The hint is more than a placeholder for hot keys: hotkey_rule() takes it as the combination in
// use while nothing is saved.
constexpr SettingField text(std::string_view key, std::string_view label, std::string_view hint,
                            std::string_view help) {
  SettingField f;
  f.kind = K::Text;
  f.hint = hint;
  f.key = key;
  f.label = label;
  f.help = help;
  return f;
}

// The empty value stands for an unsaved key, and its label names the default. Since 12 is offered
// only through that entry, an explicit "12" in the document is shown as "12 Mbps" by
// choice_label() but refused as a new value by validate_edit().
constexpr std::array<SettingChoice, 6> kMbps{{{"", "12 Mbps"},
                                              {"10", "10 Mbps"},
                                              {"20", "20 Mbps"},
                                              {"40", "40 Mbps"},
                                              {"60", "60 Mbps"},
                                              {"100", "100 Mbps"}}};
constexpr std::array<SettingChoice, 3> kFps{{{"", "60 fps"}, {"30", "30 fps"}, {"120", "120 fps"}}};
constexpr std::array<SettingChoice, 3> kEncoder{{{"", "Automatic"}, {"nvenc", "NVIDIA NVENC"}, {"sw", "CPU (OpenH264)"}}};
constexpr std::array<SettingChoice, 3> kCodec{{{"", "Automatic"}, {"h264", "H.264"}, {"hevc", "H.265 (HEVC)"}}};
constexpr std::array<SettingChoice, 5> kChroma{{{"", "Automatic"},
                                                {"420", "4:2:0 8-bit"},
                                                {"420-10", "4:2:0 10-bit (HEVC)"},
                                                {"444", "4:4:4 8-bit (HEVC)"},
                                                {"444-10", "4:4:4 10-bit (HEVC)"}}};
constexpr std::array<SettingChoice, 2> kDaisy{{{"", "Allowed"}, {"never", "Blocked"}}};
constexpr std::array<SettingChoice, 2> kAspect{{{"16:9", "16:9"}, {"16:10", "16:10"}}};
constexpr std::array<SettingChoice, 2> kRenderer{{{"", "Automatic"}, {"vulkan", "Vulkan"}}};
constexpr std::array<SettingChoice, 3> kDecoder{{{"", "Automatic"}, {"hardware", "Hardware"}, {"software", "Software"}}};
constexpr std::array<SettingChoice, 2> kAudioCodec{{{"opus", "Compressed (Opus)"}, {"pcm", "Uncompressed (PCM)"}}};
constexpr std::array<SettingChoice, 2> kGamepad{{{"xbox", "Xbox 360"}, {"ds4", "DualShock 4"}}};
constexpr std::array<SettingChoice, 3> kCongestion{{{"", "Balanced"},
                                                    {"sensitive", "Sensitive — back off early"},
                                                    {"aggressive", "Aggressive — hold the rate"}}};
constexpr std::array<SettingChoice, 3> kFec{{{"", "Adaptive"}, {"fixed", "Fixed"}, {"off", "Off"}}};

// Names for bare true arguments. In toggle() the inverted flag comes before the unavailable one,
// so kUnavailable needs an explicit false in front of it; given alone it would compile and invert
// the setting instead.
constexpr bool kInverted = true;
constexpr bool kUnavailable = true;

// The array size is written out and must match the entries: one too many does not compile, but one
// too few leaves a last field with no key or label. Keys such as "no-input" and "no-audio" are
// also in the client table, and read() and write() look at the key alone, so in one shared
// document both fields would be the same setting.
const std::array<SettingField, 27> kHost{{
    toggle("capture", "Screen Capture", "Share this computer's screen with viewers that connect."),
    text("name", "Computer Name", "this machine's name", "The name viewers see for this computer."),
    toggle("stay-awake", "Stay Awake", "Keep this computer from sleeping while it hosts."),
    choice("mbps", "Initial Bitrate", kMbps, "The video bitrate a session starts at before it adapts to the link."),
    choice("fps", "Initial Frame Rate", kFps, "The frame rate a session starts at."),
    choice("encoder", "Video Encoder", kEncoder,
           "Automatic tries discrete GPUs, then integrated GPUs, then CPU H.264. NVIDIA uses NVENC; compatible Intel "
           "and AMD GPUs use VA-API H.264. Choose Automatic for Video Codec to allow CPU fallback."),
    choice("codec", "Video Codec", kCodec,
           "Automatic prefers GPU HEVC when supported by the encoder and viewer. Without a supported GPU encoder it "
           "uses CPU H.264 4:2:0 8-bit."),
    choice("chroma", "Chroma", kChroma,
           "Automatic uses 4:2:0 8-bit. Advanced formats need compatible hardware and viewers; CPU encoding supports "
           "H.264 4:2:0 8-bit."),
    text("encode-height", "Encode Height", "Source / automatic",
         "Scale the picture to this height before encoding. Blank encodes at the source size."),
    toggle("adaptive-scale", "Adaptive Scaling", "Lower the encode size while the link cannot carry the full one."),
    text("display", "Display", "0", "Which display of this computer is shared first, counted from 0."),
    toggle("no-input", "Remote Input", "Let viewers use this computer's keyboard and mouse.", kInverted),
    toggle("no-clipboard", "Clipboard Sharing", "Share the clipboard with viewers.", kInverted),
    text("file-root", "Owner File Transfer Folder", "Downloads (default)",
         "Ordinary desktop hosting uses your Downloads folder by default. Leave blank for Downloads or enter another "
         "absolute shared-folder path. Only authenticated Team owner control sessions can transfer files; other "
         "participants and legacy connections are denied. Existing files are never replaced. On Linux installed "
         "sign-in hosting, choose an existing folder inside your home that you own and others cannot write, then "
         "reapply Enable to update its service sandbox and restart hosting. Ordinary hosting applies on restart."),
    toggle("no-audio", "Audio", "Send this computer's sound to viewers.", kInverted),
    toggle("show-cursor", "Draw Cursor Into Video", "Draw the mouse pointer into the video instead of sending it apart."),
    toggle("no-prestart-displays", "Prestart Displays", "Prepare the capture of every display before a viewer asks.",
           kInverted),
    toggle("lock-desktop", "Lock Desktop", "Lock this computer's desktop when the last viewer leaves."),
    toggle("privacy-mode", "Privacy Mode", "Blank this computer's own screen while a viewer controls it.", false,
           kUnavailable),
    toggle("allow-microphone", "Allow Remote Microphone",
           "Create a temporary Linux PipeWire microphone for one controlling viewer. Off by default; the viewer must "
           "also enable microphone sharing. Takes effect after host restart. Disconnect the viewer to revoke "
           "immediately."),
    toggle("allow-camera", "Allow Remote Camera", "Let a viewer's camera appear as a camera on this computer.", false,
           kUnavailable),
    toggle("require-local-approval", "Require Local Approval",
           "For Team hosts, require approval in this computer’s launcher before sharing screen, audio or input. "
           "Requests expire after 60 seconds. Requires an updated viewer and takes effect when the host restarts."),
    toggle("kick-on-owner-disconnect", "Kick All Guests On Owner Disconnect",
           "For Team hosts, disconnect current non-owner viewers when the last authenticated Team owner leaves. "
           "Requires a server supporting owner roles; this setting is unavailable for personal/direct hosts. Takes "
           "effect on host restart."),
    choice("block-daisy-chain", "Block Daisy-Chaining", kDaisy,
           "Block this launcher from connecting outward while its host is active. A saved owner-only value is "
           "unsupported and must be changed."),
    text("idle-kick-timer", "Idle Kick Timer", "0",
         "Minutes of no input after which a viewer is disconnected. 0 never disconnects. Watching without touching "
         "anything counts as idle, so somebody reading a long build log is disconnected too."),
    toggle("virtual-displays", "Virtual Displays", "Offer viewers extra displays that exist only for the session."),
    choice("virtual-display-aspect", "Virtual Display Aspect Ratio", kAspect, "The shape of the virtual displays.",
           kUnavailable),
}};

// Makes a toggle that reads as a choice between two modes. A present "fullscreen" key shows
// Fullscreen and a missing one shows Windowed, with Windowed listed first. The function is not
// constexpr, so kClient may be filled at program start; static initialisers in other files must
// not depend on it.
SettingField fullscreen_field() {
  SettingField f = toggle("fullscreen", "Window Mode", "How the session window opens.");
  f.on_label = "Fullscreen";
  f.off_label = "Windowed";
  f.off_first = true;
  return f;
}

const std::array<SettingField, 23> kClient{{
    fullscreen_field(),
    text("window", "Window Size", "1600x900",
         "The size the session window opens at, as WIDTHxHEIGHT. Blank follows the host's own size."),
    text("local-display", "Open On Display", "0", "Which of your displays the session window opens on."),
    toggle("auto-open-screens", "Automatically Open Additional Screens",
           "Open a window for each further screen the host shares."),
    choice("renderer", "Renderer", kRenderer, "How the session window draws the picture."),
    toggle("vsync", "VSync", "Wait for the display's refresh before showing a frame; smoother, a little later."),
    choice("decoder", "Decoder", kDecoder, "Decode the video on the graphics hardware or on the processor."),
    toggle("no-hevc", "H.265 (HEVC)", "Accept H.265 video from hosts that offer it.", kInverted),
    choice("audio-codec", "Audio Codec", kAudioCodec, "How the host's sound is sent."),
    text("audio-output-device", "Audio Output Device", "System Default",
         "Exact local output device name. Empty uses the system default at the next audio start."),
    text("audio-volume", "Audio Volume", "100",
         "Viewer playback volume from 0 to 100. Empty uses 100. Applies at the next audio start."),
    toggle("no-audio", "Allow Remote Audio", "Play the host's sound here.", kInverted),
    toggle("no-clipboard", "Allow Clipboard Sharing", "Share the clipboard with the host.", kInverted),
    toggle("no-input", "Allow Keyboard and Mouse", "Send your keyboard and mouse to the host.", kInverted),
    toggle("no-overlay", "Overlay", "Show the status bar over the session.", kInverted),
    toggle("no-overlay-warnings", "Status Bar Warnings", "Show link and decode warnings in the status bar.", kInverted),
    toggle("immersive", "Immersive Mode", "Send system key combinations to the host instead of this computer."),
    toggle("swap-cmd-ctrl", "Swap Command and Ctrl", "Exchange Command and Control for hosts of the other kind."),
    toggle("hid-compat", "HID Compatibility Options", "Extra compatibility for unusual input devices.", false,
           kUnavailable),
    toggle("enhanced-pen", "Enhanced Pen", "Send pen pressure and tilt to the host."),
    toggle("mic-passthrough", "Microphone Passthrough",
           "Send your microphone only after an opted-in Linux PipeWire host accepts it. One viewer at a time; select "
           "Quenzel Remote Microphone in the remote app. Takes effect on reconnect."),
    toggle("camera-passthrough", "Camera Passthrough", "Send your camera to the host.", false, kUnavailable),
    toggle("log-input", "Log Input", "Write every input event to the viewer's log, for troubleshooting."),
}};

constexpr std::string_view kChordHelp = "The key combination for this action inside the session window.";

// Keys here must start with "hotkey-", which is how validate_edit() finds the fields that need a
// chord check. The hints have to differ from one another, because two equal defaults would each be
// refused as a duplicate of the other.
const std::array<SettingField, 14> kHotkeys{{
    text("hotkey-disconnect", "Disconnect", "Command+Alt+D", kChordHelp),
    text("hotkey-menu", "Toggle Status Bar", "Command+Shift+M", kChordHelp),
    text("hotkey-switch-display", "Switch Display", "Command+Shift+D", kChordHelp),
    text("hotkey-add-screen", "Add Screen", "Command+Shift+N", kChordHelp),
    text("hotkey-window-mode", "Window Mode", "Command+Shift+F", kChordHelp),
    text("hotkey-immersive", "Immersive Mode", "Command+Shift+I", kChordHelp),
    text("hotkey-detach-mouse", "Release Input", "Command+Alt+M", kChordHelp),
    text("hotkey-relative-mouse", "Game Mouse", "Command+Shift+R", kChordHelp),
    text("hotkey-send-cad", "Send Ctrl+Alt+Del", "Ctrl+Alt+Backspace", kChordHelp),
    text("hotkey-clipboard-sync", "Sync Clipboard", "Command+Shift+V", kChordHelp),
    text("hotkey-stats", "Show Statistics", "Command+Shift+S", kChordHelp),
    text("hotkey-ignore", "Ignore Hotkey", "none", "Hold this combination to send the next hot key to the host."),
    text("hotkey-accept-all", "Accept All", "Ctrl+F1",
         "Approve the currently waiting, authorized Team connections on this computer. Works while the launcher is "
         "focused and no text field is being edited."),
    text("hotkey-kick-all", "Kick All", "Ctrl+F3",
         "Disconnect all current viewers from this computer’s running host. Works while the launcher is focused and "
         "no text field is being edited."),
}};

// "auto-host" looks like a plain toggle but is stored under several keys; read() and write()
// handle it before their general rules.
const std::array<SettingField, 4> kAccount{{
    text("display-name", "Display Name", "this machine's name", "The name hosts show for you when you connect."),
    toggle("auto-start", "Open at Login",
           "Start Quenzel when you log in. Windows and Linux run in the system tray when available. Enable Host "
           "Automatically to also share this computer."),
    toggle("auto-host", "Host Automatically",
           "Start hosting for the saved Personal or Team account when this launcher opens. To host after desktop "
           "login, also turn on Open at Login. Signing out stops Personal hosting and a pending automatic start; an "
           "existing managed Team host keeps running until you choose Stop or quit the launcher. Requires valid saved "
           "credentials. A sole verified Team can register this computer automatically. With multiple Teams, use the "
           "Team registration control to choose one."),
    toggle("no-trust-prompt", "Ask Before Trusting",
           "Show the certificate and ask, the first time a host is dialled by address. Off trusts a new address's "
           "first certificate without asking; a certificate that changed is always shown and asked about.",
           kInverted),
}};

const std::array<SettingField, 5> kGamepad_{{
    toggle("no-gamepad", "Gamepad Support", "Send connected game controllers to the host.", kInverted),
    choice("gamepad-type", "Gamepad Type", kGamepad, "The controller the host sees."),
    toggle("gamepad-rumble", "Vibration", "Pass the host's vibration back to your controller."),
    text("gamepad-deadzone", "Stick Deadzone", "10",
         "How far a stick must move before it counts, as a percentage. Worn sticks need more."),
    toggle("no-gamepad-hotplug", "Hot Plug", "Pick up controllers plugged in during a session.", kInverted),
}};

// Shared by the host and client pages; the two network_field_in_ functions below decide which
// entries each page shows.
const std::array<SettingField, 7> kNetwork{{
    text("signal", "Directory Address", "directory.example.net:8443",
         "Where hosts register and viewers look them up: a WSS or HTTPS URL, or a self-hosted host:port address. "
         "Blank removes the saved directory; explicit direct connections still work."),
    text("signal-fp", "Directory Fingerprint", "64 hex characters",
         "Pin the certificate of a self-hosted directory. Leave blank for a WSS directory, whose certificate is "
         "checked by the system trust store."),
    text("port", "Host Port", "7000", "The UDP port the host listens on."),
    text("client-port", "Client Port", "chosen by the system", "The UDP port the viewer sends from; 0 lets the system choose."),
    toggle("no-upnp", "UPnP", "Ask the router to forward the host's port.", kInverted),
    choice("congestion", "Congestion Algorithm", kCongestion, "How the host's rate reacts to a congested link."),
    choice("fec", "Forward Error Correction", kFec,
           "Parity shards sent alongside the video so a lost packet need not cost a frame. Adaptive follows the "
           "measured loss; fixed holds 5%; off means a lost packet costs a frame."),
}};

// The viewer's own chord syntax, so that the page never saves a chord the viewer reads otherwise.
ChordParse parse_chord(std::string_view text) {
  auto parsed = qz_stream::hotkeys::Chord::parse_checked(text);
  // There are three outcomes: an error text, an empty optional for input that names no
  // combination, and the keys themselves. The second is not an error, and callers must treat it
  // apart from the first.
  if (auto* error = std::get_if<std::string>(&parsed)) return *error;
  const auto& chord = std::get<std::optional<qz_stream::hotkeys::Chord>>(parsed);
  if (!chord) return std::optional<ChordKeys>{};
  return std::optional<ChordKeys>(ChordKeys{chord->ctrl, chord->alt, chord->shift, chord->command, chord->key});
}

// Decimal digits with an optional leading '+', nothing else, within [min, max].
bool whole_in(std::string_view v, std::uint64_t min, std::uint64_t max) {
  try {
    // Parsing as 64 bits lets a value just over a 32-bit limit, such as 4294967296, be read and
    // then refused by the comparison. Text that is not a number throws and is reported as out of
    // range too.
    const auto n = qz_base::parse_int<std::uint64_t>(v);
    return n >= min && n <= max;
  } catch (const qz_base::Error&) {
    return false;
  }
}

// True when trimming would shorten the text, which means there is space at the start or the end.
bool edge_space(std::string_view v) { return qz_base::utf8::trim(v).size() != v.size(); }

bool has_control(std::string_view v) { return qz_base::utf8::has_control(v); }

// Changes A to Z and leaves other bytes alone, so the result does not depend on the locale and
// UTF-8 text stays intact.
std::string ascii_lower(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool deadzone_ok(std::string_view v) {
  double d = 0;
  try {
    d = qz_base::parse_double(v);
  } catch (const qz_base::Error&) {
    return false;
  }
  // Fractions such as 12.5 pass and both ends are included. NaN and infinity are refused even if
  // the parser accepts them.
  return !std::isnan(d) && d >= 0.0 && d <= 90.0;
}

// The per-key rule of a non-empty value; none when it passes or the key has no rule.
std::optional<std::string> key_rule(std::string_view key, std::string_view v) {
  auto fail = [](std::string_view m) { return std::optional<std::string>(std::string(m)); };
  if (key == "fps" || key == "mbps" || key == "encode-height") {
    // Zero is refused; a blank value, which selects the default, does not come through here.
    if (!whole_in(v, 1, 4294967295u)) return fail("value must be a positive number");
  } else if (key == "port") {
    if (!whole_in(v, 1, 65535)) return fail("host port must be between 1 and 65535");
  } else if (key == "client-port") {
    // Unlike the host port, 0 is allowed, as the field's help offers it for letting the system
    // choose.
    if (!whole_in(v, 0, 65535)) return fail("client port must be between 0 and 65535");
  } else if (key == "name") {
    if (edge_space(v)) return fail("computer name must not have leading or trailing spaces");
    // The length is counted in UTF-16 units, so a character outside the basic plane counts as two
    // and 64 such characters fill the limit. Text for which no length can be given is refused with
    // the same message.
    const auto units = qz_base::utf8::utf16_length(v);
    if (!units || *units > 128) return fail("computer name must be 128 characters or fewer");
    if (has_control(v)) return fail("computer name must not contain control characters");
  } else if (key == "window") {
    // Splits at the first lower-case x: "1600x900" gives 1600 and 900. In "1600x900x2" the second
    // part is "900x2", which is not a number and is refused.
    const std::size_t x = v.find('x');
    if (x == std::string_view::npos) return fail("window size must be WIDTHxHEIGHT");
    if (!whole_in(v.substr(0, x), 1, 4294967295u) || !whole_in(v.substr(x + 1), 1, 4294967295u)) {
      return fail("window width and height must be positive numbers");
    }
  } else if (key == "display" || key == "local-display") {
    if (!whole_in(v, 0, 4294967295u)) return fail("display must be a non-negative number");
  } else if (key == "idle-kick-timer") {
    if (!whole_in(v, 0, 4294967295u)) return fail("idle timer must be a non-negative number");
  } else if (key == "audio-volume") {
    if (!whole_in(v, 0, 100)) return fail("audio volume must be a whole number from 0 to 100");
  } else if (key == "gamepad-deadzone") {
    if (!deadzone_ok(v)) return fail("deadzone must be between 0 and 90 percent");
  } else if (key == "file-root") {
    // front() needs at least one character; validate_edit() calls this function with non-empty
    // values only.
    if (edge_space(v) || has_control(v) || v.front() != '/') {
      return fail("file transfer folder must be an absolute path without control characters or edge spaces");
    }
  } else if (key == "signal-fp") {
    if (!clientconf::valid_fingerprint(v)) return fail("fingerprint must be exactly 64 hexadecimal characters");
  } else if (key == "display-name") {
    // The limit is in bytes here, unlike the computer name: a letter that takes two bytes in UTF-8
    // fits 32 times.
    if (v.size() > 64 || edge_space(v) || has_control(v)) {
      return fail("display name must be at most 64 UTF-8 bytes, without edge spaces or control characters");
    }
  } else if (key == "audio-output-device") {
    if (v.size() > 512 || edge_space(v) || has_control(v)) {
      return fail("output device name must be at most 512 bytes without control characters or edge spaces");
    }
  }
  return std::nullopt;
}

// Refuses a combination that cannot be read or that another hot key already uses. With nothing
// saved, setting "hotkey-menu" to Command+Shift+D is refused with "hotkey duplicates Switch
// Display", because that is the other field's default.
std::optional<std::string> hotkey_rule(const Conf& doc, const SettingField& field, std::string_view v) {
  // Clearing the field brings its default back, so the default is what has to be free of clashes.
  const std::string_view own = v.empty() ? field.hint : v;
  ChordParse parsed = parse_chord(own);
  if (auto* error = std::get_if<std::string>(&parsed)) return *error;
  const auto& chord = std::get<std::optional<ChordKeys>>(parsed);
  // A value that names no combination cannot clash, so several hot keys may be without one at the
  // same time.
  if (!chord) return std::nullopt;
  for (const SettingField& other : hotkey_fields()) {
    if (other.key == field.key || other.unavailable) continue;
    const auto saved = doc.get(other.key);
    // A hot key that was not saved still occupies its default, so the hint takes part in the
    // comparison.
    const std::string other_text = saved ? *saved : std::string(other.hint);
    ChordParse theirs = parse_chord(other_text);
    const auto* other_chord = std::get_if<std::optional<ChordKeys>>(&theirs);
    // Another field whose saved text is unreadable or names no combination is passed over, so it
    // does not block this edit.
    if (!other_chord || !*other_chord) continue;
    // Compares the parsed keys and not the text, so two spellings that give the same keys count as
    // duplicates.
    if (**other_chord == *chord) return fmt::format("hotkey duplicates {}", other.label);
  }
  return std::nullopt;
}

bool is_one_of(std::string_view v, std::initializer_list<std::string_view> list) {
  for (auto item : list) {
    if (v == item) return true;
  }
  return false;
}

// Checks settings that depend on each other by joining the new value of the edited key with the
// saved value of its partner. The order of edits therefore matters: with codec "hevc" saved, the
// encoder cannot be set to "sw" until the codec has been changed to Automatic or H.264.
std::optional<std::string> codec_rules(const Conf& doc, std::string_view key, std::string_view v) {
  // A missing key gives an empty string, the same value as Automatic in the choice lists, and case
  // is ignored for saved text.
  auto saved = [&](std::string_view k) { return ascii_lower(doc.get(k).value_or("")); };
  if (key == "encoder" || key == "codec") {
    const std::string encoder = key == "encoder" ? ascii_lower(v) : saved("encoder");
    const std::string codec = key == "codec" ? ascii_lower(v) : saved("codec");
    // The lists hold more spellings than the choice tables offer, such as "software" or "avc". A
    // new value has already been checked against its table, so these spellings matter for the
    // saved partner. An empty codec passes.
    if (is_one_of(encoder, {"sw", "software", "openh264"}) && !codec.empty() &&
        !is_one_of(codec, {"auto", "avc", "h264"})) {
      return std::string("CPU encoding requires Automatic or H.264 Video Codec");
    }
  }
  if (key == "codec" || key == "chroma") {
    const std::string codec = key == "codec" ? ascii_lower(v) : saved("codec");
    const std::string chroma = key == "chroma" ? ascii_lower(v) : saved("chroma");
    // An empty codec is not in the first list, so Automatic may be combined with 4:4:4 or 10-bit
    // chroma. With codec "h264" saved, choosing "444-10" is refused, and so is choosing "h264"
    // while "444-10" is saved.
    if (is_one_of(codec, {"avc", "h264"}) &&
        is_one_of(chroma, {"422", "444", "p010", "422v", "444v", "42010", "444-8", "44410", "420-10", "yuv422",
                           "yuv444", "444-10", "yuv42010", "yuv44410", "yuv420-10", "yuv444-10"})) {
      return std::string("H.264 supports 4:2:0 8-bit only; choose HEVC or Automatic for 10-bit or 4:4:4");
    }
  }
  return std::nullopt;
}

}  // namespace

// The spans view arrays that last until the program ends, so callers may keep them and need not
// free anything.
std::span<const SettingField> host_fields() { return kHost; }
std::span<const SettingField> client_fields() { return kClient; }
std::span<const SettingField> hotkey_fields() { return kHotkeys; }
std::span<const SettingField> account_fields() { return kAccount; }
std::span<const SettingField> gamepad_fields() { return kGamepad_; }
std::span<const SettingField> network_fields() { return kNetwork; }

// The host page shows the whole network table except the client port.
bool network_field_in_host(const SettingField& field) { return field.key != "client-port"; }
// The directory address, its fingerprint and UPnP appear on both pages; the host port, congestion
// and error correction settings do not appear for the client.
bool network_field_in_client(const SettingField& field) {
  return is_one_of(field.key, {"signal", "signal-fp", "no-upnp", "client-port"});
}

// Returns the value in the form that choices() lists and write() accepts: for toggles, empty for
// on and "off" for off.
std::string read(const Conf& doc, const SettingField& field) {
  // Only the disabling key is looked at, so a document with neither key reads as on.
  if (field.key == "auto-host") return doc.has("automatic-team-host-disabled") ? "off" : "";
  if (field.kind == K::Toggle) {
    const bool present = doc.has(field.key);
    // A key that is present turns a normal toggle on and an inverted one off. Without "vsync" the
    // answer is "off"; without "no-audio" it is empty, so sound is on by default.
    return present != field.inverted ? "" : "off";
  }
  return doc.get(field.key).value_or("");
}

// Stores a value without checking it. For toggles, every non-empty value counts as off, even "on",
// so callers must pass the values that choices() gives.
void write(Conf& doc, const SettingField& field, std::string_view value) {
  if (field.key == "auto-host") {
    // Removed whichever way the setting goes, so that this key does not stay behind next to the
    // two set below.
    doc.remove("auto-personal-host");
    if (value.empty()) {
      doc.remove("automatic-team-host-disabled");
      doc.set("auto-host", "");
    } else {
      // Off has to leave a key of its own, because read() takes a missing one as on. The two
      // branches mirror each other, so the document does not end up with both keys.
      doc.set("automatic-team-host-disabled", "");
      doc.remove("auto-host");
    }
    return;
  }
  // Dropped on both settings of the toggle, which leaves "no-upnp" as the one key of the two that
  // records the choice.
  if (field.key == "no-upnp") doc.remove("upnp");
  if (field.kind == K::Toggle) {
    // The reverse of the test in read(), and the two must change together. Turning on a normal
    // toggle or turning off an inverted one sets the key; the other two cases remove it. For
    // "no-audio", "off" adds the key and an empty value deletes it.
    if (value.empty() != field.inverted) {
      doc.set(field.key, "");
    } else {
      doc.remove(field.key);
    }
    return;
  }
  // An empty value is not stored but removes the key, so the default applies again.
  if (value.empty()) {
    doc.remove(field.key);
  } else {
    doc.set(field.key, value);
  }
}

// Text fields give an empty list, having nothing to pick from. The strings are copies, so the
// result does not depend on the field.
std::vector<OwnedChoice> choices(const SettingField& field) {
  std::vector<OwnedChoice> out;
  if (field.kind == K::Toggle) {
    // The values "" and "off" are the ones read() returns; a different spelling here would leave
    // the current state without a matching entry.
    OwnedChoice on{"", std::string(field.on_label)};
    OwnedChoice off{"off", std::string(field.off_label)};
    if (field.off_first) {
      out = {off, on};
    } else {
      out = {on, off};
    }
  } else if (field.kind == K::Choice) {
    for (const auto& c : field.choices) out.push_back({std::string(c.value), std::string(c.label)});
  }
  return out;
}

// Gives the text to show for a value, including values that could not be chosen on the page, so
// that what stands in the document stays visible.
std::string choice_label(const SettingField& field, std::string_view value) {
  if (field.kind == K::Toggle) return std::string(value.empty() ? field.on_label : field.off_label);
  if (field.kind == K::Text) return std::string(value);
  for (const auto& c : field.choices) {
    if (c.value == value) return std::string(c.label);
  }
  // A rate outside the list still gets its unit: "75" is shown as "75 fps". Text that is not a
  // whole number falls through and is shown as it is.
  if (field.key == "fps" && whole_in(value, 0, 4294967295u)) return fmt::format("{} fps", value);
  if (field.key == "mbps" && whole_in(value, 0, 4294967295u)) return fmt::format("{} Mbps", value);
  if (field.key == "renderer" && (value == "dx12" || value == "metal")) return fmt::format("Unsupported: {}", value);
  // "owner" is not in the list, so validate_edit() refuses it as a new value; a saved one is
  // labelled here as unsupported.
  if (field.key == "block-daisy-chain" && value == "owner") return "Unsupported: owner";
  return std::string(value);
}

// Returns the first objection as a message for the user, or nothing if the value may be written.
// The document is only read, for settings that depend on one another, so it must still hold the
// values from before the edit.
std::optional<std::string> validate_edit(const Conf& doc, const SettingField& field, std::string_view value) {
  if (field.unavailable) return fmt::format("{} is not available on this platform", field.label);
  if (field.kind == K::Choice) {
    bool listed = false;
    // The empty value is compared like the others, so it passes only for lists that contain an
    // empty entry.
    for (const auto& c : field.choices) listed = listed || c.value == value;
    if (!listed) return fmt::format("unsupported value {} for {}", value, field.label);
  }
  // Blank skips the per-key rules, because it removes the setting; those rules also rely on having
  // at least one character.
  if (!value.empty()) {
    if (auto message = key_rule(field.key, value)) return message;
  }
  // Runs for blank values too: going back to the default can clash with a combination that was
  // saved for another action in the meantime.
  if (field.key.starts_with("hotkey-")) {
    if (auto message = hotkey_rule(doc, field, value)) return message;
  }
  // Called for all keys; it finds nothing to check unless the key is the encoder, the codec or the
  // chroma.
  return codec_rules(doc, field.key, value);
}

}  // namespace qz_stream::settings
