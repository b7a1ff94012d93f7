/*
 * Holds the limits and JSON entry points for the session-tools requests and replies. Reading and
 * checking are separate steps: from_json only builds the record, and validate then throws at the
 * first limit it finds broken, so a caller needs both before relying on the contents.
 * Request::validate picks its checks by the action held, Reply::validate by the kind of reply, and
 * both hand nested lists to the check functions in the unnamed namespace. The name tables are
 * indexed by variant position.
 */
#include "stream/session_tools/records.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "base/error.hpp"
#include "base/shown_text.hpp"
#include "stream/file_transfer/protocol.hpp"

namespace qz_stream::session_tools {

// Request::action() looks names up by variant index, so the order must stay that of
// RequestVariant: index 0 is "inspect", index 24 "check_update". A new action has to be added at
// the same position in both, and with the same name in the request's JSON description.
const std::array<std::string_view, 25> kActionNames = {
    "inspect",       "note",          "lock",
    "log_out",       "restart",       "force_quit_dialog",
    "get_clipboard", "paste_text",    "set_wallpaper",
    "display_modes", "set_display_mode", "windows",
    "select_window", "show_desktop",  "set_quality",
    "set_quality_v2", "set_video_format", "set_lock_on_disconnect",
    "whiteboard",    "whiteboard_v2", "file_box",
    "file_box_list", "file_box_remove", "participants",
    "check_update"};

namespace {

// Indexed by Reply's variant index, so it follows the order of ReplyVariant and ReplyKind. Three
// alternatives are plain strings, which makes position the one thing that tells "text", "ack" and
// "error" apart.
constexpr std::array<std::string_view, 8> kReplyKinds = {"snapshot",       "text", "display_modes", "windows",
                                                         "participants",   "file_box_files", "ack", "error"};

// 2^36 bytes, or 64 GiB; a file of exactly this size still passes.
constexpr std::uint64_t kMaxFileSize = std::uint64_t{1} << 36;

[[noreturn]] void fail(const char* text) { throw qz_base::Error(text); }

// Both ends included; NaN and the infinities fail every range.
bool within(float v, float lo, float hi) { return std::isfinite(v) && v >= lo && v <= hi; }

bool unit_color(const Color& c) {
  return std::all_of(c.begin(), c.end(), [](float v) { return within(v, 0, 1); });
}

bool unit_point(const Point& p) { return within(p[0], 0, 1) && within(p[1], 0, 1); }

// The totals are checked before any single stroke, which bounds the work of the second loop. The
// point limit is shared by all strokes: 256 strokes can average 16 points each. A stroke without
// points passes unless it has a fill.
void check_strokes(const std::vector<Stroke>& strokes) {
  if (strokes.size() > 256) fail("too many whiteboard strokes");
  std::size_t points = 0;
  for (const Stroke& s : strokes) points += s.points.size();
  if (points > 4096) fail("too many whiteboard points");
  // The closure tolerance is the float nearest to 0.00001; a difference equal to it passes.
  constexpr float kClosed = 0.00001f;
  for (const Stroke& s : strokes) {
    if (!within(s.width, 1, 32)) fail("invalid pen width");
    if (!unit_color(s.color)) fail("invalid pen color");
    if (!std::all_of(s.points.begin(), s.points.end(), unit_point)) fail("invalid pen point");
    // The remaining rules concern filled shapes only; a flat stroke without a fill is accepted.
    if (!s.style || !s.style->fill) continue;
    if (s.style->flat) fail("flat marker cannot also be a filled shape");
    if (!unit_color(*s.style->fill)) fail("invalid shape fill");
    // The last point repeats the first, so a triangle already needs four. This also guarantees
    // that front and back exist below.
    if (s.points.size() < 4) fail("filled shape requires a closed polygon");
    const Point& a = s.points.front();
    const Point& b = s.points.back();
    if (!(std::fabs(a[0] - b[0]) <= kClosed && std::fabs(a[1] - b[1]) <= kClosed)) {
      fail("filled shape must be closed");
    }
  }
}

// A note of several lines, in any script: tabs, line feeds and direction marks belong to it.
bool board_text_characters(std::string_view text) {
  return qz_base::shown_text::as_stored(text, {.line_breaks = true, .bidi_controls = true});
}

// Sizes count UTF-8 bytes, not characters. The shared total is the tighter limit for long texts:
// eight of 1024 bytes reach 8192, and a ninth text of any length is refused.
void check_texts(const std::vector<BoardText>& texts) {
  if (texts.size() > 32) fail("too many whiteboard texts");
  std::size_t bytes = 0;
  for (const BoardText& t : texts) bytes += t.text.size();
  if (bytes > 8192) fail("whiteboard text is too large");
  for (const BoardText& t : texts) {
    if (t.text.empty() || t.text.size() > 1024) fail("invalid whiteboard text length");
    if (!board_text_characters(t.text)) fail("invalid whiteboard text character");
    if (!unit_point(t.point)) fail("invalid whiteboard text point");
    if (!unit_color(t.color)) fail("invalid whiteboard text color");
    if (!within(t.size, 8, 96)) fail("invalid whiteboard text size");
  }
}

bool plain_name(std::string_view name) {
  // The explicit length 3 is needed because the set begins with NUL; without it the view would end
  // there, be empty and match nothing.
  return !name.empty() && name.size() <= 255 && name.find_first_of(std::string_view("\0/\\", 3)) == std::string_view::npos;
}

void check_offered(const std::vector<OfferedFile>& files) {
  if (files.size() > 64) fail("too many offered files");
  for (const OfferedFile& f : files) {
    check_relative_path(f.path);
    if (!plain_name(f.name)) fail("invalid offered name");
    if (f.size > kMaxFileSize) fail("offered file too large");
  }
}

void check_shared(const std::vector<SharedFile>& files) {
  if (files.size() > 64) fail("too many shared files");
  // Holds views into the paths of files, which stay unchanged while the set lives, so no path is
  // copied. Paths count as duplicates only when equal byte for byte.
  std::set<std::string_view> seen;
  for (const SharedFile& f : files) {
    check_relative_path(f.file.path);
    if (!seen.insert(f.file.path).second) fail("duplicate shared file path");
    if (!plain_name(f.file.name)) fail("invalid shared file name");
    if (f.file.size > kMaxFileSize) fail("shared file too large");
  }
}

// Both optional parts may be absent, and an absent part is not checked.
void check_snapshot(const Snapshot& s) {
  if (s.quality_settings && s.quality_settings->quality > 100) fail("quality must be between 0 and 100");
  if (!s.video_format) return;
  const VideoFormatState& v = *s.video_format;
  // Accepts three pairs of codec and chroma: 0 with 0, 1 with 0 and 1 with 1. Codec 0 with chroma
  // 1 is refused, as is any higher value of either.
  const bool pair = (v.codec == 0 && v.chroma == 0) || (v.codec == 1 && (v.chroma == 0 || v.chroma == 1));
  if (!pair) fail("invalid video format state");
  if (v.supported.empty() || v.supported.size() > 3) fail("invalid supported video formats");
  // Compares each entry with those before it, at most three comparisons given the size limit
  // above.
  for (std::size_t i = 0; i < v.supported.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (v.supported[i] == v.supported[j]) fail("duplicate supported video format");
    }
  }
  // An empty reason passes; the limit of 512 is in bytes.
  if (v.reason && (v.reason->size() > 512 || v.reason->find('\0') != std::string::npos)) {
    fail("invalid video format reason");
  }
}

}  // namespace

// Each row reads color, quality and streaming, then mbps and fps. Custom leaves the switch and
// yields nullopt, which consistent takes as "anything goes".
std::optional<PresetRow> preset_row(Quality preset) {
  switch (preset) {
    case Quality::auto_: return PresetRow{{ColorQuality::true_color, 70, VideoStreaming::adaptive}, 20, 60};
    case Quality::speed: return PresetRow{{ColorQuality::high, 12, VideoStreaming::adaptive}, 8, 30};
    case Quality::quality: return PresetRow{{ColorQuality::true_color, 100, VideoStreaming::enabled}, 40, 60};
    case Quality::custom: break;
  }
  return std::nullopt;
}

// Speed with quality 13 is inconsistent because its row holds 12. Only the settings are compared,
// not the row's bit rate or frame rate.
bool consistent(Quality preset, const QualitySettings& settings) {
  const auto row = preset_row(preset);
  return !row || row->settings == settings;
}

// These strings must stay equal to the names in VideoFormat's JSON description, which is written
// separately.
std::string_view json_value(VideoFormat f) {
  switch (f) {
    case VideoFormat::Yuv4208: return "yuv4208";
    case VideoFormat::Yuv42210: return "yuv42210";
    case VideoFormat::Auto: break;
  }
  return "auto";
}

// The split components are discarded; the call is made for the error it throws on a bad path.
void check_relative_path(std::string_view path) { (void)file_transfer_fs::components(path, false); }

bool Request::slow() const {
  return is<action::SetDisplayMode>() || is<action::SelectWindow>() || is<action::ShowDesktop>() ||
         is<action::SetQuality>() || is<action::SetQualityV2>() || is<action::SetVideoFormat>();
}

// An action without a branch here has no limits and passes. The visitor chooses its branch at
// compile time, so a new action with limits needs its own branch, and leaving it out causes no
// compile error.
void Request::validate() const {
  std::visit(
      [](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, action::Note> || std::is_same_v<A, action::PasteText>) {
          if (a.text.size() > 16384 || a.text.find('\0') != std::string::npos) fail("text is too large or invalid");
        } else if constexpr (std::is_same_v<A, action::SetDisplayMode>) {
          // Both ends of each range are allowed, so 320 x 200 and 16384 x 16384 pass. The mode id
          // is not checked.
          if (a.display == 0 || a.pixel_w < 320 || a.pixel_w > 16384 || a.pixel_h < 200 || a.pixel_h > 16384) {
            fail("invalid display mode");
          }
        } else if constexpr (std::is_same_v<A, action::SelectWindow>) {
          if (a.id == 0) fail("invalid window");
        } else if constexpr (std::is_same_v<A, action::SetQuality>) {
          if (a.mbps < 1 || a.mbps > 100 || a.fps < 5 || a.fps > 60) fail("quality is outside supported range");
        } else if constexpr (std::is_same_v<A, action::SetQualityV2>) {
          // The field is unsigned, so only the upper bound needs a test.
          if (a.settings.quality > 100) fail("quality must be between 0 and 100");
        } else if constexpr (std::is_same_v<A, action::Whiteboard>) {
          check_strokes(a.strokes);
        } else if constexpr (std::is_same_v<A, action::WhiteboardV2>) {
          check_strokes(a.strokes);
          check_texts(a.texts);
        } else if constexpr (std::is_same_v<A, action::FileBox>) {
          check_offered(a.files);
        } else if constexpr (std::is_same_v<A, action::FileBoxRemove>) {
          check_relative_path(a.path);
        }
      },
      static_cast<const RequestVariant&>(*this));
}

std::string Request::to_json() const { return qz_base::json::encode(*this); }

Request Request::from_json(std::string_view text) {
  // The size limit applies to the whole text, before any member is read.
  const auto doc = qz_base::json::Document::parse(text, {.max_bytes = kMaxFrame});
  Request out;
  // Members are read as a buffered value would be: the action decides their record only once it
  // was found, wherever it stands in the object.
  qz_base::json::Codec<Request>::decode(doc.root(), out, qz_base::json::Source::kept);
  return out;
}

std::string_view Reply::kind_name() const { return kReplyKinds[index()]; }

// Fetches by index because std::string occurs three times in the variant, where a lookup by type
// would not compile. The pointer refers into this reply and is valid only while the reply keeps
// its value.
const std::string* Reply::as_text() const {
  switch (kind()) {
    case ReplyKind::text: return std::get_if<1>(this);
    case ReplyKind::ack: return std::get_if<6>(this);
    case ReplyKind::error: return std::get_if<7>(this);
    default: return nullptr;
  }
}

// Only snapshots and file lists have limits; replies of the other kinds pass unchecked.
void Reply::validate() const {
  if (const auto* s = as_snapshot()) check_snapshot(*s);
  if (const auto* files = as_files()) check_shared(*files);
}

std::string Reply::to_json() const { return qz_base::json::encode(*this); }

Reply Reply::from_json(std::string_view text) {
  return qz_base::json::decode<Reply>(text, {.max_bytes = kMaxFrame});
}

// Matches the whole name exactly, including case.
bool Snapshot::has(std::string_view capability) const {
  return std::find(capabilities.begin(), capabilities.end(), capability) != capabilities.end();
}

}  // namespace qz_stream::session_tools
