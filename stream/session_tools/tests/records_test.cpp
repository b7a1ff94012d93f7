/*
 * Pins the JSON form and the limits of session tool requests and replies. The round-trip tests
 * compare written text byte for byte and read it back to an equal value. The reading tests feed
 * missing, extra, reordered or mistyped JSON and compare the start of the reason, while the limit
 * tests call validate() on values built in memory and compare the whole message. Both kinds of
 * table depend on error_of(), which turns a thrown error into its text and gives an empty string
 * for success.
 */
#include "stream/session_tools/records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/error.hpp"

namespace st = qz_stream::session_tools;
namespace act = qz_stream::session_tools::action;
using st::Reply;
using st::Request;

namespace {

// Four points with the last equal to the first, which closes the outline that the fill needs. The
// limit tests start from this stroke and break one property at a time: erasing a point leaves
// three, and moving the last one by 0.001 leaves the outline open.
st::Stroke filled_square() {
  st::Stroke s;
  s.points = {{0.1f, 0.1f}, {0.5f, 0.1f}, {0.5f, 0.5f}, {0.1f, 0.1f}};
  s.color = {1, 0, 0, 1};
  s.width = 2.5f;
  s.style = st::StrokeStyle{st::Color{0, 0.25f, 1, 0.5f}, false};
  return s;
}

// Runs f and returns the text of what it threw. Handlers are tried in order, so a json::Error
// gives its reason() even if it can also be caught as a qz_base::Error. An exception of another
// type escapes and fails the test.
std::string error_of(auto&& f) {
  try {
    f();
  } catch (const qz_base::json::Error& e) {
    return e.reason();
  } catch (const qz_base::Error& e) {
    return e.message();
  }
  // Empty stands for "nothing was thrown", so an error whose own text is empty would look like a
  // success to the callers.
  return "";
}

// Reads `json` as a T: with an empty `error` it must read, else fail with a reason starting so.
template <class T>
void expect_read(const char* json, const char* error) {
  SCOPED_TRACE(json);
  const std::string got = error_of([&] { (void)T::from_json(json); });
  // Success needs its own branch: every string starts with the empty string, so starts_with alone
  // would also pass when the read failed.
  if (*error == '\0') {
    EXPECT_EQ(got, "");
  } else {
    EXPECT_TRUE(got.starts_with(error)) << got;
  }
}

}  // namespace

// Compares each action with its exact text in both directions, which fixes the key order, the
// number format and which fields are left out.
TEST(SessionToolsRecords, EveryActionRoundTripsByteForByte) {
  st::Stroke plain;
  // The second x checks float printing: 0.333333343f must appear as 0.33333334, short but still
  // reading back to the same float. In the same way 0.1f appears as 0.1, without the extra digits
  // it would gain as a double, and a whole 0 appears as 0.0.
  plain.points = {{0, 1}, {0.333333343f, 0.1f}};
  plain.color = {0, 0, 0, 1};
  plain.width = 3;
  st::Stroke marker = plain;
  // Style set but fill empty: the JSON must hold only the flat flag, with no null fill. The plain
  // stroke has no style at all, so its style key must be missing too.
  marker.style = st::StrokeStyle{std::nullopt, true};
  st::BoardText text{{0.5f, 0.25f}, "hi", {1, 1, 1, 1}, 16, true};
  struct Row {
    Request request;
    std::string json;
  };
  const Row rows[] = {
      {act::Inspect{}, R"({"action":"inspect"})"},
      {act::Note{"a \"note\""}, R"({"action":"note","text":"a \"note\""})"},
      {act::Lock{}, R"({"action":"lock"})"},
      {act::LogOut{}, R"({"action":"log_out"})"},
      {act::Restart{}, R"({"action":"restart"})"},
      {act::ForceQuitDialog{}, R"({"action":"force_quit_dialog"})"},
      {act::GetClipboard{}, R"({"action":"get_clipboard"})"},
      {act::PasteText{"x"}, R"({"action":"paste_text","text":"x"})"},
      {act::SetWallpaper{true}, R"({"action":"set_wallpaper","hidden":true})"},
      {act::DisplayModes{}, R"({"action":"display_modes"})"},
      {act::SetDisplayMode{1, -1, 1920, 1080}, R"({"action":"set_display_mode","display":1,"id":-1,"pixel_w":1920,"pixel_h":1080})"},
      {act::Windows{}, R"({"action":"windows"})"},
      {act::SelectWindow{7}, R"({"action":"select_window","id":7})"},
      {act::ShowDesktop{}, R"({"action":"show_desktop"})"},
      {act::SetQuality{st::Quality::speed, 8, 30}, R"({"action":"set_quality","preset":"speed","mbps":8,"fps":30})"},
      {act::SetQualityV2{st::Quality::speed, {st::ColorQuality::high, 12, st::VideoStreaming::adaptive}},
       R"({"action":"set_quality_v2","preset":"speed","settings":{"color":"high","quality":12,"streaming":"adaptive"}})"},
      {act::SetVideoFormat{st::VideoFormat::Yuv42210}, R"({"action":"set_video_format","format":"yuv42210"})"},
      {act::SetLockOnDisconnect{false}, R"({"action":"set_lock_on_disconnect","enabled":false})"},
      {act::Whiteboard{true, {plain, marker}},
       R"({"action":"whiteboard","visible":true,"strokes":[{"points":[[0.0,1.0],[0.33333334,0.1]],"color":[0.0,0.0,0.0,1.0],"width":3.0},)"
       R"({"points":[[0.0,1.0],[0.33333334,0.1]],"color":[0.0,0.0,0.0,1.0],"width":3.0,"style":{"flat":true}}]})"},
      {act::WhiteboardV2{false, {filled_square()}, {text}},
       R"({"action":"whiteboard_v2","visible":false,"strokes":[{"points":[[0.1,0.1],[0.5,0.1],[0.5,0.5],[0.1,0.1]],)"
       R"("color":[1.0,0.0,0.0,1.0],"width":2.5,"style":{"fill":[0.0,0.25,1.0,0.5],"flat":false}}],)"
       R"("texts":[{"point":[0.5,0.25],"text":"hi","color":[1.0,1.0,1.0,1.0],"size":16.0,"bubble":true}]})"},
      {act::FileBox{{{"up/a.txt", "a.txt", 68719476736}}},
       R"({"action":"file_box","files":[{"path":"up/a.txt","name":"a.txt","size":68719476736}]})"},
      {act::FileBoxList{}, R"({"action":"file_box_list"})"},
      {act::FileBoxRemove{"up/a.txt"}, R"({"action":"file_box_remove","path":"up/a.txt"})"},
      {act::Participants{}, R"({"action":"participants"})"},
      {act::CheckUpdate{}, R"({"action":"check_update"})"},
  };
  // One row for each action in the table. The assertion stops the test before the loop when a row
  // is added or lost without changing the count.
  ASSERT_EQ(std::size(rows), 25u);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    EXPECT_EQ(row.request.to_json(), row.json);
    // Equality covers the floats as well, so a number printed with too few digits would fail here
    // although its text looked right.
    EXPECT_EQ(Request::from_json(row.json), row.request);
    // The name table is looked up by the request's index, so both must keep the same order. An
    // action inserted in one but not the other would shift the names of those after it.
    EXPECT_EQ(row.request.action(), st::kActionNames[row.request.index()]);
  }
}

// Does the same for replies, where the kind stands under "result" and the content under "value".
TEST(SessionToolsRecords, EveryReplyKindRoundTripsByteForByte) {
  // Fills the optional parts of a snapshot. The default Snapshot in the second row is its
  // counterpart: there quality_settings and video_format must be left out, not written as null,
  // while empty strings and lists are still written.
  st::Snapshot snap;
  snap.hostname = "box";
  snap.platform = "Linux";
  snap.version = "6.1";
  snap.capabilities = {"file_box", "participants"};
  snap.facts = {{"Quenzel", "0.1.0"}};
  snap.quality = st::Quality::custom;
  snap.quality_settings = st::QualitySettings{st::ColorQuality::low, 5, st::VideoStreaming::disabled};
  snap.video_format = st::VideoFormatState{st::VideoFormat::Auto, 1, 0, {st::VideoFormat::Auto}, "why"};
  struct Row {
    Reply reply;
    std::string json;
  };
  // The window id 4294967295 is the largest 32-bit unsigned value and must be written in full, not
  // as a negative number. The 59.94 rate must likewise keep its short form.
  const Row rows[] = {
      {Reply::snapshot(snap),
       R"({"result":"snapshot","value":{"hostname":"box","platform":"Linux","version":"6.1","capabilities":["file_box","participants"],)"
       R"("facts":[["Quenzel","0.1.0"]],"wallpaper_hidden":false,"lock_on_disconnect":false,"quality":"custom",)"
       R"("quality_settings":{"color":"low","quality":5,"streaming":"disabled"},)"
       R"("video_format":{"requested":"auto","codec":1,"chroma":0,"supported":["auto"],"reason":"why"}}})"},
      {Reply::snapshot(st::Snapshot{}),
       R"({"result":"snapshot","value":{"hostname":"","platform":"","version":"","capabilities":[],"facts":[],)"
       R"("wallpaper_hidden":false,"lock_on_disconnect":false,"quality":"auto"}})"},
      {Reply::text("clip"), R"({"result":"text","value":"clip"})"},
      {Reply::display_modes({{1, -1, 1920, 1080, 3840, 2160, 59.94, true}}),
       R"({"result":"display_modes","value":[{"display":1,"id":-1,"width":1920,"height":1080,"pixel_w":3840,"pixel_h":2160,"hz":59.94,"current":true}]})"},
      {Reply::windows({{4294967295u, "t", "a"}}), R"({"result":"windows","value":[{"id":4294967295,"title":"t","app":"a"}]})"},
      {Reply::participants({{"Participant 1", "Owner"}}),
       R"({"result":"participants","value":[{"name":"Participant 1","role":"Owner"}]})"},
      {Reply::file_box_files({{{"d/f", "f", 3}, st::FileSender::host}}),
       R"({"result":"file_box_files","value":[{"file":{"path":"d/f","name":"f","size":3},"sender":"host"}]})"},
      {Reply::ack("whiteboard applied"), R"({"result":"ack","value":"whiteboard applied"})"},
      {Reply::error("X11 whiteboard unavailable"), R"({"result":"error","value":"X11 whiteboard unavailable"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    EXPECT_EQ(row.reply.to_json(), row.json);
    EXPECT_EQ(Reply::from_json(row.json), row.reply);
  }
}

// Strictness differs from record to record, so a change to shared reading code can break one while
// the others still pass.
TEST(SessionToolsRecords, RequestReadingRefusesAndIgnoresPerRecord) {
  struct Row {
    const char* json;
    // Compared as a prefix, so a row can stop before the list of expected names or other detail
    // that follows.
    const char* error;  // the reason's start; empty: read
  };
  // Note, whiteboard_v2 and a stroke's style refuse unknown keys; inspect, file_box_list, a stroke
  // and a board text ignore them. The array form holds the action name first and then the fields
  // in order, and the length in its errors leaves the name out: ["select_window"] reports 0, and
  // ["set_quality","auto",20] reports 2 because one of three fields is missing. A bare string is
  // refused even for an action without fields.
  const Row rows[] = {
      {R"({"text":"x"})", "missing field `action`"},
      {R"({"action":"Lock"})", "unknown variant `Lock`, expected one of `inspect`, `note`"},
      {R"({"action":"note"})", "missing field `text`"},
      {R"({"action":"note","text":"x","extra":1})", "unknown field `extra`"},
      {R"({"action":"file_box_list","extra":{"a":1}})", ""},
      {R"({"extra":1,"action":"inspect"})", ""},
      {R"({"action":"whiteboard_v2","visible":true,"strokes":[]})", "missing field `texts`"},
      {R"({"action":"whiteboard_v2","visible":true,"strokes":[],"texts":[],"x":0})", "unknown field `x`"},
      {R"({"action":"whiteboard","visible":true,"strokes":[{"points":[],"color":[0,0,0,1],"width":1,"style":{"flat":true,"x":1}}]})",
       "unknown field `x`"},
      {R"({"action":"whiteboard","visible":true,"strokes":[{"points":[],"color":[0,0,0,1],"width":1,"x":1}]})", ""},
      {R"({"action":"whiteboard_v2","visible":true,"strokes":[],"texts":[{"point":[0,0],"text":"t","color":[0,0,0,1],"size":9,"bubble":false,"x":1}]})",
       ""},
      {R"({"action":"whiteboard","visible":true,"strokes":[{"points":[[0]],"color":[0,0,0,1],"width":1}]})", "invalid length 1"},
      {R"({"action":"whiteboard","visible":true,"strokes":[{"points":[[0,0,0]],"color":[0,0,0,1],"width":1}]})", "invalid length 3"},
      {R"({"action":"whiteboard","visible":true,"strokes":[{"points":[],"color":[0,0,1],"width":1}]})", "invalid length 3"},
      {R"({"action":"select_window","id":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"action":"select_window","id":1.5})", "invalid type"},
      {R"(["select_window",7])", ""},
      {R"(["select_window"])", "invalid length 0"},
      {R"(["set_quality","auto",20])", "invalid length 2"},
      {R"({"action":"set_quality_v2","preset":{"custom":{}},"settings":["high",12,"adaptive"]})", ""},
      {R"("inspect")", "invalid type: string \"inspect\", expected internally tagged enum Request"},
  };
  for (const Row& row : rows) expect_read<Request>(row.json, row.error);
  // The table shows only that the array form reads without error; this shows that the 7 lands in
  // the id.
  EXPECT_EQ(Request::from_json(R"(["select_window",7])"), Request(act::SelectWindow{7}));
}

// Covers replies whose kind and content are sibling keys that may come in either order, with
// unknown keys between them ignored and a repeated kind refused.
TEST(SessionToolsRecords, ReplyReadingFollowsTheAdjacentForm) {
  struct Row {
    const char* json;
    const char* error;
  };
  // The order of the keys can matter: a sender written as {"host":{}} is refused when "result"
  // comes first, but accepted when "value" comes before it. The array form counts its name here,
  // so ["windows"] reports length 1, unlike the request form. Null stands for "absent" in
  // quality_settings and video_format, yet is an invalid type as the text of an ack. Whole-number
  // fields refuse 1920.0 although nothing would be lost.
  const Row rows[] = {
      {R"({"value":"ok","result":"ack"})", ""},
      {R"({"x":[1],"result":"ack","y":null,"value":"ok","z":2})", ""},
      {R"({"result":"ack"})", "missing field `value`"},
      {R"({"result":"ack","value":null})", "invalid type: null"},
      {R"({"result":"ack","result":"ack","value":"x"})", "duplicate field `result`"},
      {R"({"result":"Ack","value":"x"})", "unknown variant `Ack`"},
      {R"({"result":"","value":"x"})", "unknown variant ``"},
      {R"({"result":"nope","value":"x"})", "unknown variant `nope`"},
      {R"(["windows",[]])", ""},
      {R"(["windows"])", "invalid length 1"},
      {R"({"result":"ack","value":"x"} x)", "trailing characters"},
      {R"( {"result":"ack","value":"x"} )", ""},
      {R"({"result":"snapshot","value":{"hostname":"h","capabilities":[],"facts":[],"wallpaper_hidden":false,"lock_on_disconnect":false,"quality":"auto"}})",
       "missing field `platform`"},
      {R"({"result":"snapshot","value":{"hostname":"h","platform":"p","version":"v","capabilities":[],"facts":[["a"]],"wallpaper_hidden":false,"lock_on_disconnect":false,"quality":"auto"}})",
       "invalid length 1, expected a tuple of size 2"},
      {R"({"result":"snapshot","value":{"hostname":"h","platform":"p","version":"v","capabilities":[],"facts":[],"wallpaper_hidden":false,"lock_on_disconnect":false,"quality":"auto","quality_settings":null,"video_format":null,"new":1}})",
       ""},
      {R"({"result":"file_box_files","value":[{"file":{"path":"a","name":"a","size":1},"sender":{"host":null}}]})", ""},
      {R"({"result":"file_box_files","value":[{"file":{"path":"a","name":"a","size":1},"sender":{"host":{}}}]})", "invalid type"},
      {R"({"value":[{"file":{"path":"a","name":"a","size":1},"sender":{"host":{}}}],"result":"file_box_files"})", ""},
      {R"({"result":"file_box_files","value":[{"file":{"path":"a","name":"a","size":1},"sender":"Host"}]})", "unknown variant `Host`"},
      {R"({"result":"display_modes","value":[{"display":-1,"id":0,"width":1,"height":1,"pixel_w":1,"pixel_h":1,"hz":60,"current":true}]})",
       "invalid value"},
      {R"({"result":"display_modes","value":[{"display":1,"id":0,"width":1920.0,"height":1,"pixel_w":1,"pixel_h":1,"hz":60,"current":true}]})",
       "invalid type"},
  };
  for (const Row& row : rows) expect_read<Reply>(row.json, row.error);
  // Reads the reversed key order again, this time to check the content and not just the success.
  EXPECT_EQ(Reply::from_json(R"({"value":"ok","result":"ack"})"), Reply::ack("ok"));
}

// Pairs accepted values with refused neighbours, so a limit moved by one shows up as a failing
// row.
TEST(SessionToolsRecords, RequestLimitsHoldAtEachBoundary) {
  // Builds a board whose total is strokes times points_each. 2 × 2048 = 4096 passes, while 17 ×
  // 241 = 4097 fails although 17 strokes are few, so points are counted over the whole board. 4097
  // strokes of one point break both limits and must report the stroke count.
  auto board = [](std::size_t strokes, std::size_t points_each) {
    act::Whiteboard w{true, {}};
    for (std::size_t i = 0; i < strokes; ++i) {
      st::Stroke s;
      s.color = {0, 0, 0, 1};
      s.width = 1;
      s.points.assign(points_each, st::Point{0.5f, 0.5f});
      w.strokes.push_back(s);
    }
    return Request(w);
  };
  // Applies one change to the closed, filled stroke, so a row names just the property it breaks.
  auto stroke = [](auto change) {
    st::Stroke s = filled_square();
    change(s);
    return Request(act::Whiteboard{true, {s}});
  };
  // The unchanged text already sits on several edges: a point of (0, 1), size 8, and a tab and a
  // line feed as the accepted control characters. The "text tab lf" row passes it as it is.
  auto text = [](auto change) {
    st::BoardText t{{0, 1}, "a\tb\nc", {0, 0, 0, 1}, 8, false};
    change(t);
    return Request(act::WhiteboardV2{true, {}, {t}});
  };
  // Wraps a single offered file; path, name and size are checked separately, with a different
  // message for each.
  auto offer = [](std::string path, std::string name, std::uint64_t size) {
    return Request(act::FileBox{{{std::move(path), std::move(name), size}}});
  };
  struct Row {
    const char* what;
    Request request;
    const char* error;
  };
  // Some rows also fix which check reports first: the flat stroke has a fill colour of 2, outside
  // the range, but must be refused for being flat and filled. The NUL row gives the length 3,
  // since a string made from the bare literal would end at "a". The bytes c2 85 are U+0085, a
  // control character that takes two bytes in UTF-8. The largest accepted file size, 68719476736,
  // is 64 × 2^30 bytes, and one byte more is refused.
  const Row rows[] = {
      {"note 16384", act::Note{std::string(16384, 'a')}, ""},
      {"note 16385", act::Note{std::string(16385, 'a')}, "text is too large or invalid"},
      {"note NUL", act::PasteText{std::string("a\0b", 3)}, "text is too large or invalid"},
      {"mode floor", act::SetDisplayMode{1, -5, 320, 200}, ""},
      {"mode 319", act::SetDisplayMode{1, 0, 319, 200}, "invalid display mode"},
      {"mode 16385", act::SetDisplayMode{1, 0, 320, 16385}, "invalid display mode"},
      {"mode display 0", act::SetDisplayMode{0, 0, 320, 200}, "invalid display mode"},
      {"window 0", act::SelectWindow{0}, "invalid window"},
      {"quality floor", act::SetQuality{st::Quality::auto_, 1, 5}, ""},
      {"mbps 101", act::SetQuality{st::Quality::auto_, 101, 30}, "quality is outside supported range"},
      {"fps 4", act::SetQuality{st::Quality::auto_, 10, 4}, "quality is outside supported range"},
      {"v2 101", act::SetQualityV2{st::Quality::custom, {st::ColorQuality::low, 101, st::VideoStreaming::enabled}},
       "quality must be between 0 and 100"},
      {"256 strokes", board(256, 0), ""},
      {"257 strokes", board(257, 0), "too many whiteboard strokes"},
      {"4096 points", board(2, 2048), ""},
      {"4097 points", board(4097, 1), "too many whiteboard strokes"},
      {"4097 points in 17", board(17, 241), "too many whiteboard points"},
      {"width 0.5", stroke([](st::Stroke& s) { s.width = 0.5f; }), "invalid pen width"},
      {"width 32.01", stroke([](st::Stroke& s) { s.width = 32.01f; }), "invalid pen width"},
      {"width NaN", stroke([](st::Stroke& s) { s.width = NAN; }), "invalid pen width"},
      {"color 1.0001", stroke([](st::Stroke& s) { s.color[2] = 1.0001f; }), "invalid pen color"},
      {"point 1.01", stroke([](st::Stroke& s) { s.points[1] = {1.01f, 0}; }), "invalid pen point"},
      {"flat filled", stroke([](st::Stroke& s) { s.style = st::StrokeStyle{st::Color{2, 2, 2, 2}, true}; }),
       "flat marker cannot also be a filled shape"},
      {"fill 1.5", stroke([](st::Stroke& s) { s.style->fill = st::Color{1.5f, 0, 0, 0}; }), "invalid shape fill"},
      {"fill 3 points", stroke([](st::Stroke& s) { s.points.erase(s.points.begin() + 1); }),
       "filled shape requires a closed polygon"},
      {"fill open", stroke([](st::Stroke& s) { s.points.back()[0] += 0.001f; }), "filled shape must be closed"},
      {"flat single point", stroke([](st::Stroke& s) {
         // Replacing the whole style also removes the fill, so the closed outline is no longer
         // required and the single point left by resize is enough.
         s.style = st::StrokeStyle{std::nullopt, true};
         s.points.resize(1);
       }),
       ""},
      {"text tab lf", text([](st::BoardText&) {}), ""},
      {"text CR", text([](st::BoardText& t) { t.text = "a\rb"; }), "invalid whiteboard text character"},
      {"text C1", text([](st::BoardText& t) { t.text = "a\xc2\x85"; }), "invalid whiteboard text character"},
      {"text 1024", text([](st::BoardText& t) { t.text.assign(1024, 'x'); }), ""},
      {"text 1025", text([](st::BoardText& t) { t.text.assign(1025, 'x'); }), "invalid whiteboard text length"},
      {"text empty", text([](st::BoardText& t) { t.text.clear(); }), "invalid whiteboard text length"},
      {"text size 7.99", text([](st::BoardText& t) { t.size = 7.99f; }), "invalid whiteboard text size"},
      {"text size 96.5", text([](st::BoardText& t) { t.size = 96.5f; }), "invalid whiteboard text size"},
      {"text point", text([](st::BoardText& t) { t.point = {0, -0.1f}; }), "invalid whiteboard text point"},
      {"offer ok", offer("a/b", std::string(255, 'n'), 68719476736ull), ""},
      {"offer ..", offer("a/../b", "n", 1), "invalid relative file path"},
      {"offer /", offer("/a", "n", 1), "invalid relative file path"},
      {"offer //", offer("a//b", "n", 1), "invalid relative file path"},
      {"offer empty", offer("", "n", 1), "invalid relative file path"},
      {"offer upload", offer("a/.quenzel-upload-x", "n", 1), "invalid relative file path"},
      {"offer name 256", offer("a", std::string(256, 'n'), 1), "invalid offered name"},
      {"offer name /", offer("a", "x/y", 1), "invalid offered name"},
      {"offer name \\", offer("a", "x\\y", 1), "invalid offered name"},
      {"offer size", offer("a", "n", 68719476737ull), "offered file too large"},
      {"remove", act::FileBoxRemove{"a\\b"}, "invalid relative file path"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The whole message must match here, not just its start as in the reading tests; an empty
    // expectation means that validate() returned normally.
    EXPECT_EQ(error_of([&] { row.request.validate(); }), row.error);
  }
  // The texts are one character long, so their number is refused and not their size.
  std::vector<st::BoardText> many(33, st::BoardText{{0, 0}, "t", {0, 0, 0, 1}, 9, false});
  EXPECT_EQ(error_of([&] { Request(act::WhiteboardV2{true, {}, many}).validate(); }), "too many whiteboard texts");
  // 9 × 911 = 8199 bytes. Each text is below the 1024 that a single one may have, and nine are far
  // fewer than 33, so the refusal comes from the sum of the lengths.
  std::vector<st::BoardText> big(9, st::BoardText{{0, 0}, std::string(911, 'x'), {0, 0, 0, 1}, 9, false});
  EXPECT_EQ(error_of([&] { Request(act::WhiteboardV2{true, {}, big}).validate(); }), "whiteboard text is too large");
}

// Does for replies what the test above does for requests, with most of the rows on shared files
// and the video format state.
TEST(SessionToolsRecords, ReplyLimitsHoldAtEachBoundary) {
  // Makes n files with different paths (f0, f1 and so on) but the same name "f", so the accepted
  // 64-file row also shows that names may repeat.
  auto files = [](std::size_t n) {
    std::vector<st::SharedFile> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back({{"f" + std::to_string(i), "f", 1}, st::FileSender::viewer});
    return v;
  };
  // Starts from codec 1, chroma 1 and two supported formats, then applies one change. The optional
  // is filled before the callback dereferences it.
  auto format = [](auto change) {
    st::Snapshot s;
    s.video_format = st::VideoFormatState{st::VideoFormat::Auto, 1, 1, {st::VideoFormat::Auto, st::VideoFormat::Yuv4208}, std::nullopt};
    change(*s.video_format);
    return Reply::snapshot(s);
  };
  auto dup = files(2);
  // Gives both files the path "f0"; nothing else differs from a list that would pass.
  dup[1].file.path = dup[0].file.path;
  st::Snapshot q;
  // 101 fits the field's type, so it is for validate() to refuse it.
  q.quality_settings = st::QualitySettings{st::ColorQuality::high, 101, st::VideoStreaming::enabled};
  struct Row {
    const char* what;
    Reply reply;
    const char* error;
  };
  // The row with four supported formats also lists Auto twice, but the length must be reported
  // before the repeat; the "twice" row has an allowed length and so reaches the duplicate check.
  // Codec 0 is refused together with chroma 1, and codec 2 even with chroma 0. An error reply
  // passes with an empty message.
  const Row rows[] = {
      {"64 files", Reply::file_box_files(files(64)), ""},
      {"65 files", Reply::file_box_files(files(65)), "too many shared files"},
      {"duplicate", Reply::file_box_files(dup), "duplicate shared file path"},
      {"codec 0 chroma 1", format([](st::VideoFormatState& v) { v.codec = 0; }), "invalid video format state"},
      {"codec 2", format([](st::VideoFormatState& v) { v.codec = 2; v.chroma = 0; }), "invalid video format state"},
      {"none supported", format([](st::VideoFormatState& v) { v.supported.clear(); }), "invalid supported video formats"},
      {"four supported", format([](st::VideoFormatState& v) { v.supported = {st::VideoFormat::Auto, st::VideoFormat::Yuv4208, st::VideoFormat::Yuv42210, st::VideoFormat::Auto}; }),
       "invalid supported video formats"},
      {"twice", format([](st::VideoFormatState& v) { v.supported = {st::VideoFormat::Auto, st::VideoFormat::Auto}; }),
       "duplicate supported video format"},
      {"reason 512", format([](st::VideoFormatState& v) { v.reason = std::string(512, 'r'); }), ""},
      {"reason 513", format([](st::VideoFormatState& v) { v.reason = std::string(513, 'r'); }), "invalid video format reason"},
      {"quality 101", Reply::snapshot(q), "quality must be between 0 and 100"},
      {"no quality settings", Reply::snapshot(st::Snapshot{}), ""},
      {"error passes", Reply::error(""), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(error_of([&] { row.reply.validate(); }), row.error);
  }
}

// Decodes the nested types on their own, with no request or reply around them, where some forms
// are read more strictly.
TEST(SessionToolsRecords, VideoFormatStateAndQualityReadStrictly) {
  using qz_base::json::decode;
  const auto s = decode<st::VideoFormatState>(
      R"({"reason":null,"supported":["auto","yuv4208"],"chroma":0,"codec":1,"requested":"yuv4208"})");
  EXPECT_FALSE(s.reason);
  // The keys went in reversed and come out in the fixed order, and the null reason is dropped
  // instead of being written back.
  EXPECT_EQ(qz_base::json::encode(s), R"({"requested":"yuv4208","codec":1,"chroma":0,"supported":["auto","yuv4208"]})");
  // The array form has four elements for five fields: the reason comes last and may be left off.
  EXPECT_EQ(decode<st::VideoFormatState>(R"(["auto",0,0,["auto"]])").supported, std::vector{st::VideoFormat::Auto});
  EXPECT_TRUE(error_of([] { decode<st::VideoFormatState>(R"({"requested":"auto","codec":1,"chroma":0,"supported":[],"note":1})"); })
                  .starts_with("unknown field `note`"));
  EXPECT_TRUE(error_of([] { decode<st::VideoFormatState>(R"({"requested":"auto","chroma":0})"); })
                  .starts_with("missing field `codec`"));
  // 256 does not fit the codec's range and fails while reading, whereas codec 2 can be held and is
  // left for validate() to refuse.
  EXPECT_TRUE(error_of([] { decode<st::VideoFormatState>(R"({"requested":"auto","codec":256,"chroma":0,"supported":[]})"); })
                  .starts_with("invalid value"));
  EXPECT_TRUE(error_of([] { decode<st::VideoFormat>(R"("yuv420")"); }).starts_with("unknown variant `yuv420`"));
  EXPECT_EQ(decode<st::VideoFormat>(R"({"auto":null})"), st::VideoFormat::Auto);
  // Refused when read directly, although the same {"custom":{}} is accepted as the preset inside a
  // set_quality_v2 request. {"auto":null} above passes even on its own.
  EXPECT_TRUE(error_of([] { decode<st::Quality>(R"({"custom":{}})"); }).starts_with("invalid type"));
  EXPECT_FALSE(error_of([] { decode<st::Quality>("3"); }).empty());
  EXPECT_TRUE(error_of([] { decode<st::ColorQuality>(R"("True_color")"); }).starts_with("unknown variant"));
  // The object may list its keys in any order; the array must follow color, quality, streaming.
  EXPECT_EQ(decode<st::QualitySettings>(R"({"streaming":"adaptive","color":"high","quality":12})"),
            decode<st::QualitySettings>(R"(["high",12,"adaptive"])"));
  EXPECT_TRUE(error_of([] { decode<st::QualitySettings>(R"({"color":"high","quality":12,"streaming":"adaptive","fps":30})"); })
                  .starts_with("unknown field `fps`"));
  // None of the three settings is optional, so a short array is an error here, unlike the video
  // format state with its missing reason.
  EXPECT_TRUE(error_of([] { decode<st::QualitySettings>(R"(["high",12])"); })
                  .starts_with("invalid length 2, expected struct QualitySettings with 3 elements"));
  EXPECT_TRUE(error_of([] { decode<st::QualitySettings>(R"({"color":"high","quality":256,"streaming":"adaptive"})"); })
                  .starts_with("invalid value"));
  // The auto preset accepts quality 70 with these settings but not 71, while custom accepts even
  // 255. The helper compares preset and settings and does not apply the limit of 100, which
  // belongs to validate().
  EXPECT_TRUE(st::consistent(st::Quality::auto_, {st::ColorQuality::true_color, 70, st::VideoStreaming::adaptive}));
  EXPECT_FALSE(st::consistent(st::Quality::auto_, {st::ColorQuality::true_color, 71, st::VideoStreaming::adaptive}));
  EXPECT_TRUE(st::consistent(st::Quality::custom, {st::ColorQuality::low, 255, st::VideoStreaming::enabled}));
}
