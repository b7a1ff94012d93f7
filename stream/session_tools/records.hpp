// The session-tools records the viewer and the host exchange: one request per stream, answered
// by exactly one reply. The viewer writes requests and reads replies; the host (the interactive
// host, the desktop-session worker and the persistent host) does the reverse, with the same code,
// so both sides accept and refuse exactly the same inputs.
//
// Everything is written compact with optional members left out. Readers take members in any
// order; what a record does with unknown members is fixed per record below. A request is held in
// a buffered form until its action is known, so its members read as kept values (a nested record
// also as an array of its fields, an enumeration also as {"name":{}}).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.hpp"

namespace qz_stream::session_tools {

// ---- quality ---------------------------------------------------------------------------------

enum class Quality : std::uint8_t { auto_ = 0, speed = 1, quality = 2, custom = 3 };
enum class ColorQuality : std::uint8_t { low = 0, high = 1, true_color = 2 };
enum class VideoStreaming : std::uint8_t { disabled = 0, adaptive = 1, enabled = 2 };

[[maybe_unused]] constexpr auto qz_json_describe(const Quality*) {
  using namespace qz_base::json;
  return enumeration<Quality>("Quality", entry(Quality::auto_, "auto"), entry(Quality::speed, "speed"),
                              entry(Quality::quality, "quality"), entry(Quality::custom, "custom"));
}
QZ_JSON_ENUM(ColorQuality, low, high, true_color)
QZ_JSON_ENUM(VideoStreaming, disabled, adaptive, enabled)

struct QualitySettings {
  ColorQuality color = ColorQuality::true_color;
  // 0 to 100 when valid; the record itself holds any byte.
  std::uint8_t quality = 70;
  VideoStreaming streaming = VideoStreaming::adaptive;
  friend bool operator==(const QualitySettings&, const QualitySettings&) = default;
};
QZ_JSON_RECORD_DENY_UNKNOWN(QualitySettings, color, quality, streaming)

// The fixed settings, bit rate and frame rate a preset other than custom stands for.
struct PresetRow {
  QualitySettings settings;
  std::uint32_t mbps = 0;
  std::uint32_t fps = 0;
};
// None for custom.
std::optional<PresetRow> preset_row(Quality preset);
// Custom with anything, or another preset with exactly its row's settings.
bool consistent(Quality preset, const QualitySettings& settings);

// ---- video format ----------------------------------------------------------------------------

enum class VideoFormat : std::uint8_t { Auto = 0, Yuv4208 = 1, Yuv42210 = 2 };
[[maybe_unused]] constexpr auto qz_json_describe(const VideoFormat*) {
  using namespace qz_base::json;
  return enumeration<VideoFormat>("VideoFormat", entry(VideoFormat::Auto, "auto"),
                                  entry(VideoFormat::Yuv4208, "yuv4208"), entry(VideoFormat::Yuv42210, "yuv42210"));
}
// "auto", "yuv4208", "yuv42210".
std::string_view json_value(VideoFormat f);

// The host's report of its video-format control. Unknown members are refused.
struct VideoFormatState {
  VideoFormat requested = VideoFormat::Auto;
  std::uint8_t codec = 0;   // 0 H.264, 1 HEVC
  std::uint8_t chroma = 0;  // 0 4:2:0 8-bit, 1 4:2:2 10-bit, 2 4:2:0 10-bit, 3 4:4:4 8-bit, 4 4:4:4 10-bit
  std::vector<VideoFormat> supported;
  std::optional<std::string> reason;
  friend bool operator==(const VideoFormatState&, const VideoFormatState&) = default;
};
[[maybe_unused]] constexpr auto qz_json_describe(const VideoFormatState*) {
  using namespace qz_base::json;
  using S = VideoFormatState;
  return record<S>("VideoFormatState", deny_unknown, field("requested", &S::requested), field("codec", &S::codec),
                   field("chroma", &S::chroma), field("supported", &S::supported),
                   field("reason", &S::reason).defaulted());
}

// ---- nested request records ------------------------------------------------------------------

using Point = std::array<float, 2>;
using Color = std::array<float, 4>;

// Unknown members are refused.
struct StrokeStyle {
  std::optional<Color> fill;
  bool flat = false;
  friend bool operator==(const StrokeStyle&, const StrokeStyle&) = default;
};
QZ_JSON_RECORD_DENY_UNKNOWN(StrokeStyle, fill, flat)

struct Stroke {
  std::vector<Point> points;
  Color color{};
  float width = 0;
  std::optional<StrokeStyle> style;
  friend bool operator==(const Stroke&, const Stroke&) = default;
};
QZ_JSON_RECORD(Stroke, points, color, width, style)

struct BoardText {
  Point point{};
  std::string text;
  Color color{};
  float size = 0;
  bool bubble = false;
  friend bool operator==(const BoardText&, const BoardText&) = default;
};
QZ_JSON_RECORD(BoardText, point, text, color, size, bubble)

struct OfferedFile {
  std::string path;  // relative, '/'-separated
  std::string name;
  std::uint64_t size = 0;
  friend bool operator==(const OfferedFile&, const OfferedFile&) = default;
};
QZ_JSON_RECORD(OfferedFile, path, name, size)

// ---- requests --------------------------------------------------------------------------------

// One record per action; an action with members refuses members it does not name, one without
// ignores every other member.
namespace action {

struct Inspect { friend bool operator==(const Inspect&, const Inspect&) = default; };
struct Note { std::string text; friend bool operator==(const Note&, const Note&) = default; };
struct Lock { friend bool operator==(const Lock&, const Lock&) = default; };
struct LogOut { friend bool operator==(const LogOut&, const LogOut&) = default; };
struct Restart { friend bool operator==(const Restart&, const Restart&) = default; };
struct ForceQuitDialog { friend bool operator==(const ForceQuitDialog&, const ForceQuitDialog&) = default; };
struct GetClipboard { friend bool operator==(const GetClipboard&, const GetClipboard&) = default; };
struct PasteText { std::string text; friend bool operator==(const PasteText&, const PasteText&) = default; };
struct SetWallpaper { bool hidden = false; friend bool operator==(const SetWallpaper&, const SetWallpaper&) = default; };
struct DisplayModes { friend bool operator==(const DisplayModes&, const DisplayModes&) = default; };
struct SetDisplayMode {
  std::uint32_t display = 0;
  std::int32_t id = 0;
  std::uint32_t pixel_w = 0;
  std::uint32_t pixel_h = 0;
  friend bool operator==(const SetDisplayMode&, const SetDisplayMode&) = default;
};
struct Windows { friend bool operator==(const Windows&, const Windows&) = default; };
struct SelectWindow { std::uint32_t id = 0; friend bool operator==(const SelectWindow&, const SelectWindow&) = default; };
struct ShowDesktop { friend bool operator==(const ShowDesktop&, const ShowDesktop&) = default; };
struct SetQuality {
  Quality preset = Quality::auto_;
  std::uint32_t mbps = 0;
  std::uint32_t fps = 0;
  friend bool operator==(const SetQuality&, const SetQuality&) = default;
};
struct SetQualityV2 {
  Quality preset = Quality::auto_;
  QualitySettings settings;
  friend bool operator==(const SetQualityV2&, const SetQualityV2&) = default;
};
struct SetVideoFormat {
  VideoFormat format = VideoFormat::Auto;
  friend bool operator==(const SetVideoFormat&, const SetVideoFormat&) = default;
};
struct SetLockOnDisconnect {
  bool enabled = false;
  friend bool operator==(const SetLockOnDisconnect&, const SetLockOnDisconnect&) = default;
};
struct Whiteboard {
  bool visible = false;
  std::vector<Stroke> strokes;
  friend bool operator==(const Whiteboard&, const Whiteboard&) = default;
};
struct WhiteboardV2 {
  bool visible = false;
  std::vector<Stroke> strokes;
  std::vector<BoardText> texts;
  friend bool operator==(const WhiteboardV2&, const WhiteboardV2&) = default;
};
struct FileBox { std::vector<OfferedFile> files; friend bool operator==(const FileBox&, const FileBox&) = default; };
struct FileBoxList { friend bool operator==(const FileBoxList&, const FileBoxList&) = default; };
struct FileBoxRemove { std::string path; friend bool operator==(const FileBoxRemove&, const FileBoxRemove&) = default; };
struct Participants { friend bool operator==(const Participants&, const Participants&) = default; };
struct CheckUpdate { friend bool operator==(const CheckUpdate&, const CheckUpdate&) = default; };

QZ_JSON_RECORD(Inspect)
QZ_JSON_RECORD_DENY_UNKNOWN(Note, text)
QZ_JSON_RECORD(Lock)
QZ_JSON_RECORD(LogOut)
QZ_JSON_RECORD(Restart)
QZ_JSON_RECORD(ForceQuitDialog)
QZ_JSON_RECORD(GetClipboard)
QZ_JSON_RECORD_DENY_UNKNOWN(PasteText, text)
QZ_JSON_RECORD_DENY_UNKNOWN(SetWallpaper, hidden)
QZ_JSON_RECORD(DisplayModes)
QZ_JSON_RECORD_DENY_UNKNOWN(SetDisplayMode, display, id, pixel_w, pixel_h)
QZ_JSON_RECORD(Windows)
QZ_JSON_RECORD_DENY_UNKNOWN(SelectWindow, id)
QZ_JSON_RECORD(ShowDesktop)
QZ_JSON_RECORD_DENY_UNKNOWN(SetQuality, preset, mbps, fps)
QZ_JSON_RECORD_DENY_UNKNOWN(SetQualityV2, preset, settings)
QZ_JSON_RECORD_DENY_UNKNOWN(SetVideoFormat, format)
QZ_JSON_RECORD_DENY_UNKNOWN(SetLockOnDisconnect, enabled)
QZ_JSON_RECORD_DENY_UNKNOWN(Whiteboard, visible, strokes)
QZ_JSON_RECORD_DENY_UNKNOWN(WhiteboardV2, visible, strokes, texts)
QZ_JSON_RECORD_DENY_UNKNOWN(FileBox, files)
QZ_JSON_RECORD(FileBoxList)
QZ_JSON_RECORD_DENY_UNKNOWN(FileBoxRemove, path)
QZ_JSON_RECORD(Participants)
QZ_JSON_RECORD(CheckUpdate)

}  // namespace action

using RequestVariant =
    std::variant<action::Inspect, action::Note, action::Lock, action::LogOut, action::Restart,
                 action::ForceQuitDialog, action::GetClipboard, action::PasteText, action::SetWallpaper,
                 action::DisplayModes, action::SetDisplayMode, action::Windows, action::SelectWindow,
                 action::ShowDesktop, action::SetQuality, action::SetQualityV2, action::SetVideoFormat,
                 action::SetLockOnDisconnect, action::Whiteboard, action::WhiteboardV2, action::FileBox,
                 action::FileBoxList, action::FileBoxRemove, action::Participants, action::CheckUpdate>;

// The 25 action names in declaration order.
extern const std::array<std::string_view, 25> kActionNames;

struct Request : RequestVariant {
  using RequestVariant::RequestVariant;
  Request() = default;

  // The action's name, as written in "action".
  std::string_view action() const { return kActionNames[index()]; }
  template <class A>
  bool is() const { return std::holds_alternative<A>(*this); }

  // Whether the request may be sent or executed: throws qz_base::Error naming the first broken
  // limit.
  void validate() const;
  // The kinds whose exchange may take 22 s at the viewer (20 s at the host); every other 12 s.
  bool slow() const;

  // Compact JSON, "action" first.
  std::string to_json() const;
  // Reads one request from one JSON text (the host's reader); throws qz_base::json::Error.
  static Request from_json(std::string_view text);
};

[[maybe_unused]] constexpr auto qz_json_describe(const Request*) {
  using namespace qz_base::json;
  using namespace action;
  return internally_tagged<Request>(
      "Request", "action", alt<Inspect>("inspect"), alt<Note>("note"), alt<Lock>("lock"), alt<LogOut>("log_out"),
      alt<Restart>("restart"), alt<ForceQuitDialog>("force_quit_dialog"), alt<GetClipboard>("get_clipboard"),
      alt<PasteText>("paste_text"), alt<SetWallpaper>("set_wallpaper"), alt<DisplayModes>("display_modes"),
      alt<SetDisplayMode>("set_display_mode"), alt<Windows>("windows"), alt<SelectWindow>("select_window"),
      alt<ShowDesktop>("show_desktop"), alt<SetQuality>("set_quality"), alt<SetQualityV2>("set_quality_v2"),
      alt<SetVideoFormat>("set_video_format"), alt<SetLockOnDisconnect>("set_lock_on_disconnect"),
      alt<Whiteboard>("whiteboard"), alt<WhiteboardV2>("whiteboard_v2"), alt<FileBox>("file_box"),
      alt<FileBoxList>("file_box_list"), alt<FileBoxRemove>("file_box_remove"), alt<Participants>("participants"),
      alt<CheckUpdate>("check_update"));
}

// ---- list records ----------------------------------------------------------------------------

struct DisplayMode {
  std::uint32_t display = 0;
  std::int32_t id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pixel_w = 0;
  std::uint32_t pixel_h = 0;
  double hz = 0;
  bool current = false;
  friend bool operator==(const DisplayMode&, const DisplayMode&) = default;
};
QZ_JSON_RECORD(DisplayMode, display, id, width, height, pixel_w, pixel_h, hz, current)

struct WindowInfo {
  std::uint32_t id = 0;
  std::string title;
  std::string app;
  friend bool operator==(const WindowInfo&, const WindowInfo&) = default;
};
QZ_JSON_RECORD(WindowInfo, id, title, app)

enum class FileSender : std::uint8_t { viewer = 0, host = 1 };
QZ_JSON_ENUM(FileSender, viewer, host)

struct SharedFile {
  OfferedFile file;
  FileSender sender = FileSender::viewer;
  friend bool operator==(const SharedFile&, const SharedFile&) = default;
};
QZ_JSON_RECORD(SharedFile, file, sender)

struct Participant {
  std::string name;
  std::string role;
  friend bool operator==(const Participant&, const Participant&) = default;
};
QZ_JSON_RECORD(Participant, name, role)

// ---- replies ---------------------------------------------------------------------------------

using Fact = std::pair<std::string, std::string>;

// The host's state as the tools need it. Unknown members are skipped.
struct Snapshot {
  std::string hostname;
  std::string platform;
  std::string version;
  std::vector<std::string> capabilities;
  std::vector<Fact> facts;
  bool wallpaper_hidden = false;
  bool lock_on_disconnect = false;
  Quality quality = Quality::auto_;
  std::optional<QualitySettings> quality_settings;
  std::optional<VideoFormatState> video_format;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;

  bool has(std::string_view capability) const;
};
QZ_JSON_RECORD(Snapshot, hostname, platform, version, capabilities, facts, wallpaper_hidden, lock_on_disconnect,
               quality, quality_settings, video_format)

using ReplyVariant = std::variant<Snapshot, std::string, std::vector<DisplayMode>, std::vector<WindowInfo>,
                                  std::vector<Participant>, std::vector<SharedFile>, std::string, std::string>;

enum class ReplyKind : std::uint8_t { snapshot, text, display_modes, windows, participants, file_box_files, ack, error };

struct Reply : ReplyVariant {
  using ReplyVariant::ReplyVariant;
  Reply() = default;

  static Reply snapshot(Snapshot s) { return Reply(std::in_place_index<0>, std::move(s)); }
  static Reply text(std::string t) { return Reply(std::in_place_index<1>, std::move(t)); }
  static Reply display_modes(std::vector<DisplayMode> v) { return Reply(std::in_place_index<2>, std::move(v)); }
  static Reply windows(std::vector<WindowInfo> v) { return Reply(std::in_place_index<3>, std::move(v)); }
  static Reply participants(std::vector<Participant> v) { return Reply(std::in_place_index<4>, std::move(v)); }
  static Reply file_box_files(std::vector<SharedFile> v) { return Reply(std::in_place_index<5>, std::move(v)); }
  static Reply ack(std::string t) { return Reply(std::in_place_index<6>, std::move(t)); }
  static Reply error(std::string t) { return Reply(std::in_place_index<7>, std::move(t)); }

  ReplyKind kind() const { return static_cast<ReplyKind>(index()); }
  // "snapshot", "text", ... as written in "result".
  std::string_view kind_name() const;
  // The snapshot, the list or the text of the matching kind; null for another kind.
  Snapshot* as_snapshot() { return std::get_if<0>(this); }
  const Snapshot* as_snapshot() const { return std::get_if<0>(this); }
  const std::vector<SharedFile>* as_files() const { return std::get_if<5>(this); }
  const std::vector<Participant>* as_participants() const { return std::get_if<4>(this); }
  // The text of a "text", "ack" or "error" reply; null for the others.
  const std::string* as_text() const;

  // Whether the viewer may use the reply: throws qz_base::Error naming the first broken limit.
  void validate() const;

  // Compact JSON, "result" then "value".
  std::string to_json() const;
  // Reads one reply from one JSON text (the viewer's reader); throws qz_base::json::Error.
  static Reply from_json(std::string_view text);
};

[[maybe_unused]] constexpr auto qz_json_describe(const Reply*) {
  using namespace qz_base::json;
  return adjacently_tagged<Reply>("Reply", "result", "value", alt<Snapshot>("snapshot"), alt<std::string>("text"),
                                  alt<std::vector<DisplayMode>>("display_modes"),
                                  alt<std::vector<WindowInfo>>("windows"),
                                  alt<std::vector<Participant>>("participants"),
                                  alt<std::vector<SharedFile>>("file_box_files"), alt<std::string>("ack"),
                                  alt<std::string>("error"));
}

// The largest JSON body of one frame.
inline constexpr std::size_t kMaxFrame = 262'144;

// A valid relative path of the File box: not empty, not beginning with '/', no NUL or '\',
// and, split at every '/', no empty, "." or ".." component and none beginning with
// ".quenzel-upload-". Throws qz_base::Error "invalid relative file path".
void check_relative_path(std::string_view path);

}  // namespace qz_stream::session_tools
