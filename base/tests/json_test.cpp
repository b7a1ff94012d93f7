/*
 * Pins down how the JSON library parses, decodes, encodes and debug-prints, down to exact error
 * texts and positions. The types in jt are described once, by macro or by a qz_json_describe
 * overload, and the same description drives decoding, encoding and debug output. Most failure
 * tests run a table through outcome or parse_outcome, which turn a json::Error into its text so
 * that success and failure compare as strings. Tests of accepted input compare decoded values, and
 * several encode a value and decode it again.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace jt {

enum class Color { high, low, true_color };
// The enumerator names double as the JSON strings and are matched by exact case, so renaming one
// changes the format.
QZ_JSON_ENUM(Color, high, low, true_color)

struct QualitySettings {
  Color color = Color::high;
  std::uint8_t quality = 0;
  std::string streaming;
  friend bool operator==(const QualitySettings&, const QualitySettings&) = default;
};
// The listed order matters: it is the order of writing, the order of elements in the array form,
// and the order in which a missing field is looked for.
QZ_JSON_RECORD_DENY_UNKNOWN(QualitySettings, color, quality, streaming)

struct Telemetry {
  double cpu = 0;
  double mem = 0;
  std::uint64_t age_ms = 0;
  friend bool operator==(const Telemetry&, const Telemetry&) = default;
};
// The pointer parameter is unnamed and never read; it just selects the overload for the type. With
// all three fields defaulted, {} decodes to a value equal to Telemetry{}.
constexpr auto qz_json_describe(const Telemetry*) {
  using namespace qz_base::json;
  return record<Telemetry>("Telemetry", ignore_unknown, field("cpu", &Telemetry::cpu).defaulted(),
                           field("mem", &Telemetry::mem).defaulted(),
                           field("age_ms", &Telemetry::age_ms).defaulted());
}

struct HostInfo {
  std::string name;
  std::uint32_t width = 0;
  std::vector<std::string> candidates;
  std::optional<std::string> punch_token;
  std::optional<std::uint16_t> port;
  Telemetry telemetry;
  friend bool operator==(const HostInfo&, const HostInfo&) = default;
};
// The two optionals differ on output: an empty punch_token is left out, while an empty port is
// written as null. Marking punch_token secret keeps its value out of debug output and out of
// decode errors, but encode still writes it. The fields name, width and candidates must be
// present.
constexpr auto qz_json_describe(const HostInfo*) {
  using namespace qz_base::json;
  return record<HostInfo>("HostInfo", ignore_unknown, field("name", &HostInfo::name),
                          field("width", &HostInfo::width), field("candidates", &HostInfo::candidates),
                          field("punch_token", &HostInfo::punch_token).secret(),
                          field("port", &HostInfo::port).write_null(),
                          field("telemetry", &HostInfo::telemetry).defaulted());
}

struct Registered {
  std::string observed_addr;
  bool accepts_telemetry = false;
  friend bool operator==(const Registered&, const Registered&) = default;
};
constexpr auto qz_json_describe(const Registered*) {
  using namespace qz_base::json;
  return record<Registered>("Registered", ignore_unknown, field("observed_addr", &Registered::observed_addr),
                            field("accepts_telemetry", &Registered::accepts_telemetry).defaulted());
}

struct Hosts {
  std::vector<HostInfo> hosts;
  friend bool operator==(const Hosts&, const Hosts&) = default;
};
QZ_JSON_RECORD(Hosts, hosts)

struct InventoryReady {
  friend bool operator==(const InventoryReady&, const InventoryReady&) = default;
};
QZ_JSON_RECORD(InventoryReady)

struct UnknownResponse {
  friend bool operator==(const UnknownResponse&, const UnknownResponse&) = default;
};
QZ_JSON_RECORD(UnknownResponse)

using Response = std::variant<Registered, HostInfo, Hosts, InventoryReady, UnknownResponse>;
// The "type" member picks the alternative. The catch-all takes tags that match none of the others,
// so a new kind of response still decodes. The name "Host" affects debug output and not the JSON
// tag, which stays "host".
constexpr auto qz_json_describe(const Response*) {
  using namespace qz_base::json;
  return internally_tagged<Response>("Response", "type", alt<Registered>("registered"),
                                     alt<HostInfo>("host").named("Host"), alt<Hosts>("hosts"),
                                     alt<InventoryReady>("inventory_ready"),
                                     alt<UnknownResponse>("unknown").catch_all());
}

// A variant without a catch-all, whose alternatives refuse unknown keys.
struct Draw {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Draw&, const Draw&) = default;
};
QZ_JSON_RECORD_DENY_UNKNOWN(Draw, x, y)
struct Clear {
  friend bool operator==(const Clear&, const Clear&) = default;
};
QZ_JSON_RECORD_DENY_UNKNOWN(Clear)
using Action = std::variant<Draw, Clear>;
// With no catch-all, an unlisted "action" is an error that names the accepted tags.
constexpr auto qz_json_describe(const Action*) {
  using namespace qz_base::json;
  return internally_tagged<Action>("Action", "action", alt<Draw>("draw"), alt<Clear>("clear"));
}

// Adjacently tagged, with several alternatives of the same type and a unit one.
struct Ping {
  friend bool operator==(const Ping&, const Ping&) = default;
};
QZ_JSON_RECORD(Ping)
struct Reply : std::variant<std::string, std::string, std::vector<QualitySettings>, Ping> {
  using variant::variant;
  friend bool operator==(const Reply&, const Reply&) = default;
};
// The tag goes in "result" and the payload in "value". Alternatives are matched to the variant by
// position, so this list must keep the order of the variant's types, above all for the two
// strings.
constexpr auto qz_json_describe(const Reply*) {
  using namespace qz_base::json;
  return adjacently_tagged<Reply>("Reply", "result", "value", alt<std::string>("text").named("Text"),
                                  alt<std::string>("ack").named("Ack"),
                                  alt<std::vector<QualitySettings>>("settings").named("Settings"),
                                  alt<Ping>("ping"));
}

struct Keys {
  // The array fixes the length at exactly 4 elements, whereas blob takes any length, including
  // zero.
  std::array<std::uint8_t, 4> key{};
  std::vector<std::uint8_t> blob;
  friend bool operator==(const Keys&, const Keys&) = default;
};
QZ_JSON_RECORD_DENY_UNKNOWN(Keys, key, blob)

struct FileV1 {
  std::uint8_t version = 0;
  std::string host;
  friend bool operator==(const FileV1&, const FileV1&) = default;
};
QZ_JSON_RECORD_DENY_UNKNOWN(FileV1, version, host)
struct FileV2 {
  std::uint8_t version = 0;
  std::vector<std::string> hosts;
  friend bool operator==(const FileV2&, const FileV2&) = default;
};
QZ_JSON_RECORD_DENY_UNKNOWN(FileV2, version, hosts)
using ViewerFile = std::variant<FileV1, FileV2>;
// Nothing in the text names the alternative, so the shapes are tried in turn. Both records refuse
// unknown keys, which is what separates them: a "hosts" key makes FileV1 fail and lets FileV2 have
// its try. The number in version does not take part in the choice.
constexpr auto qz_json_describe(const ViewerFile*) {
  using namespace qz_base::json;
  return untagged<ViewerFile>("ViewerFile", alt<FileV1>(), alt<FileV2>());
}

struct Pin {
  std::uint32_t pin = 0;
};
// A secret number, so that the redaction of errors can be checked for integers as well as strings.
constexpr auto qz_json_describe(const Pin*) {
  using namespace qz_base::json;
  return record<Pin>("Pin", deny_unknown, field("pin", &Pin::pin).secret());
}

// Gathers field types the other records lack. An int8_t must be handled as a number and not as a
// character, and vector<bool> hands out proxy objects instead of references to bool, so generic
// element code can break on it.
struct Misc {
  std::int8_t i8 = 0;
  std::int64_t i64 = 0;
  float f32 = 0;
  std::pair<std::string, std::string> fact;
  std::map<std::string, std::uint32_t> counts;
  qz_base::json::Value extra;
  std::vector<bool> flags;
  friend bool operator==(const Misc&, const Misc&) = default;
};
QZ_JSON_RECORD(Misc, i8, i64, f32, fact, counts, extra, flags)

}  // namespace jt

namespace {

namespace json = qz_base::json;

// The error text of decoding `text` as T, or "ok".
template <class T>
std::string outcome(std::string_view text, const json::Limits& limits = {}) {
  try {
    (void)json::decode<T>(text, limits);
    return "ok";
  } catch (const json::Error& e) {
    return e.what();
  }
}

// Works on the syntax alone, with no target type, so type and field errors can't appear in its
// result.
std::string parse_outcome(std::string_view text, const json::Limits& limits = {}) {
  try {
    (void)json::parse(text, limits);
    return "ok";
  } catch (const json::Error& e) {
    return e.what();
  }
}

TEST(JsonParse, SyntaxErrorsHaveTheReaderTextsAndPositions) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {" \t\r\n[1, 2]\r\n\t ", "ok"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}}", "trailing characters at line 1 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"01", "trailing characters at line 1 column 2"},
      {"\f1", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"\xEF{}", "expected value at line 1 column 2"},
      {"x", "expected value at line 1 column 1"},
      {"]", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 10"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc3\x28\"", "invalid unicode code point at line 1 column 3"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\udc00\"", "invalid unicode code point at line 1 column 7"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[\n  1,\n  x]", "expected value at line 3 column 3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_outcome(c.text), c.error) << c.text;
  }
}

TEST(JsonParse, ErrorCarriesReasonLineAndColumn) {
  try {
    (void)json::parse("[\n\n   tx]");
    FAIL();
  } catch (const json::Error& e) {
    EXPECT_EQ(e.reason(), "expected ident");
    EXPECT_EQ(e.line(), 3u);
    EXPECT_EQ(e.column(), 5u);
    // Adding context must not hide the json::Error type from callers who search for it.
    EXPECT_TRUE(qz_base::has<json::Error>(e.context("read reply")));
  }
}

TEST(JsonParse, DuplicateKeysAreRefusedAtAnyLevel) {
  // The repetition is reported as soon as the second key has been read, before its value: its
  // closing quote is byte 10.
  EXPECT_EQ(parse_outcome("{\"a\":1,\"a\":2}"), "duplicate field `a` at line 1 column 10");
  EXPECT_EQ(parse_outcome("[{\"b\":{\"c\":1,\"d\":[],\"c\":2}}]"), "duplicate field `c` at line 1 column 23");
  // The same key in sibling or nested objects is no repetition.
  EXPECT_EQ(parse_outcome("{\"a\":{\"a\":1},\"b\":{\"a\":2}}"), "ok");

  // A large object switches to hashing; a repetition far apart is still found.
  std::string big = "{";
  // Each round leaves a trailing comma, so the text is completed by the one member appended below.
  // Appending k499 repeats the last key of the loop, while k500 is new and shows that size alone
  // is no error.
  for (int i = 0; i < 500; ++i) big += fmt::format("\"k{}\":{},", i, i);
  EXPECT_EQ(parse_outcome(big + "\"k499\":0}").substr(0, 23), "duplicate field `k499` ");
  EXPECT_EQ(parse_outcome(big + "\"k500\":0}"), "ok");
}

TEST(JsonParse, DuplicateKeysCanBeLeftToTheRecord) {
  // This mode refuses a repeated key just where the target reads it. A map reads whatever keys it
  // finds, so a repeated "k" is still refused, and the tag of a variant counts as a key that is
  // read.
  const json::Limits lenient{.duplicates = json::DuplicateKeys::refuse_known};
  // A repeated key the record does not read is skipped; one it reads is refused.
  EXPECT_EQ(outcome<jt::Registered>(R"({"x":1,"observed_addr":"a","x":2})", lenient), "ok");
  EXPECT_EQ(outcome<jt::Registered>(R"({"observed_addr":"a","observed_addr":"a"})", lenient),
            "duplicate field `observed_addr` at line 1 column 36");
  EXPECT_EQ((outcome<std::map<std::string, int>>(R"({"k":1,"k":2})", lenient)),
            "duplicate field `k` at line 1 column 10");
  EXPECT_EQ(outcome<jt::Response>(R"({"type":"hosts","type":"hosts","hosts":[]})", lenient),
            "duplicate field `type` at line 1 column 22");
}

TEST(JsonParse, SizeBoundIsCheckedBeforeParsing) {
  // Malformed text over the bound reports the bound, so it was never handed to the lexer.
  EXPECT_EQ(parse_outcome("[[[[[[[[[[[", {.max_bytes = 10}),
            "JSON text of 11 bytes exceeds the limit of 10 bytes");
  // This text is exactly 10 bytes long, which shows that the bound itself is still allowed.
  EXPECT_EQ(parse_outcome("[1,2,3,44]", {.max_bytes = 10}), "ok");
  try {
    (void)json::parse("12345", {.max_bytes = 4});
    FAIL();
  } catch (const json::Error& e) {
    // The size check fails before any text is read, so there is no line or column to give.
    EXPECT_FALSE(e.has_position());
  }
}

TEST(JsonParse, DepthLimitCountsTheOuterValueAsLevelOne) {
  // Builds depth levels of one container around inner. An object needs a key before each nested
  // value, so depth 2 with '{' and "1" gives {"k":{"k":1}}.
  auto nested = [](std::size_t depth, char open, std::string_view inner, char close) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) {
      s += open;
      if (open == '{') s += "\"k\":";
    }
    s += inner;
    s.append(depth, close);
    return s;
  };
  EXPECT_EQ(parse_outcome(nested(127, '[', "", ']')), "ok");
  // With the default limits 127 levels pass, and the 128th opening bracket is refused at its own
  // column, before its content is looked at.
  EXPECT_EQ(parse_outcome(nested(128, '[', "", ']')), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(parse_outcome(nested(127, '{', "1", '}')), "ok");
  EXPECT_EQ(parse_outcome(nested(128, '{', "1", '}')).substr(0, 24), "recursion limit exceeded");
  // Far deeper input fails the same way without exhausting anything.
  EXPECT_EQ(parse_outcome(nested(100000, '[', "", ']'), {.max_bytes = 1 << 20}).substr(0, 24),
            "recursion limit exceeded");
  // The outer bracket uses up the single allowed level, so the second one, at column 2, already
  // fails.
  EXPECT_EQ(parse_outcome("[[1]]", {.max_depth = 1}), "recursion limit exceeded at line 1 column 2");
}

TEST(JsonParse, NumbersKeepTheirKindAndHugeIntegersBecomeFloats) {
  // The values sit on both sides of the 64-bit limits. 18446744073709551615 is the largest uint64,
  // and one more becomes a float; -9223372036854775808 is the smallest int64, and one less becomes
  // a float. A minus sign makes -0 an int64, and a fraction or exponent makes a float even when
  // the value is whole, as in 1.0 and 1e2.
  const auto doc = json::parse("[0, -0, 18446744073709551615, 18446744073709551616, -9223372036854775808,"
                               " -9223372036854775809, 1.0, 1e2]");
  std::vector<json::Kind> kinds;
  for (const auto v : doc.root().elements()) kinds.push_back(v.kind());
  using K = json::Kind;
  EXPECT_EQ(kinds, (std::vector<K>{K::uint64, K::int64, K::uint64, K::float64, K::int64, K::float64,
                                   K::float64, K::float64}));
  EXPECT_EQ(doc.root().at(2).as_u64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(doc.root().at(4).as_i64(), std::numeric_limits<std::int64_t>::min());

  EXPECT_EQ(outcome<std::uint64_t>("18446744073709551615"), "ok");
  EXPECT_EQ(outcome<std::uint64_t>("18446744073709551616"),
            "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 20");
  // The value printed differs from the input by one, because the nearest double to
  // -9223372036854775809 is -9223372036854775808.
  EXPECT_EQ(outcome<std::int64_t>("-9223372036854775809"),
            "invalid type: floating point `-9223372036854775808.0`, expected i64 at line 1 column 20");
}

TEST(JsonDecode, ScalarRulesAreStrict) {
  struct Case {
    std::string got;
    std::string_view want;
  };
  // "invalid type" means the wrong kind of JSON value, and "invalid value" the right kind out of
  // range: 300 for a u8 is the latter, "5" for a u16 the former. Floats are not taken as integers
  // even when whole, so 1920.0 and 1e3 fail, but integers are taken as floats. The value -0 fits
  // an unsigned type because it equals zero. Scalars are reported at their last byte, containers
  // at their opening bracket. An optional reports the expectation of the type it holds.
  const Case cases[] = {
      {outcome<std::uint8_t>("255"), "ok"},
      {outcome<std::uint8_t>("300"), "invalid value: integer `300`, expected u8 at line 1 column 3"},
      {outcome<std::uint32_t>("-1"), "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {outcome<std::uint32_t>("-0"), "ok"},
      {outcome<std::uint32_t>("4294967295"), "ok"},
      {outcome<std::uint32_t>("4294967296"), "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {outcome<std::int32_t>("-2147483648"), "ok"},
      {outcome<std::int32_t>("-2147483649"), "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
      {outcome<std::int32_t>("2147483648"), "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
      {outcome<std::uint32_t>("1920.0"), "invalid type: floating point `1920.0`, expected u32 at line 1 column 6"},
      {outcome<std::uint32_t>("1e3"), "invalid type: floating point `1000.0`, expected u32 at line 1 column 3"},
      {outcome<std::uint16_t>("\"5\""), "invalid type: string \"5\", expected u16 at line 1 column 3"},
      {outcome<std::int8_t>("true"), "invalid type: boolean `true`, expected i8 at line 1 column 4"},
      {outcome<bool>("null"), "invalid type: null, expected a boolean at line 1 column 4"},
      {outcome<bool>("0"), "invalid type: integer `0`, expected a boolean at line 1 column 1"},
      {outcome<std::string>("[]"), "invalid type: sequence, expected a string at line 1 column 1"},
      {outcome<std::string>("{}"), "invalid type: map, expected a string at line 1 column 1"},
      {outcome<std::string>("\"a\\\"b\""), "ok"},
      {outcome<double>("60"), "ok"},
      {outcome<double>("-1"), "ok"},
      {outcome<double>("\"1\""), "invalid type: string \"1\", expected f64 at line 1 column 3"},
      {outcome<float>("1e300"), "invalid value: floating point `1e+300`, expected f32 at line 1 column 5"},
      {outcome<float>("3.4028235e+38"), "ok"},
      {outcome<std::vector<int>>("{}"), "invalid type: map, expected a sequence at line 1 column 1"},
      {(outcome<std::map<std::string, int>>("[]")), "invalid type: sequence, expected a map at line 1 column 1"},
      {outcome<std::optional<std::uint8_t>>("null"), "ok"},
      {outcome<std::optional<std::uint8_t>>("256"), "invalid value: integer `256`, expected u8 at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_EQ(json::decode<double>("60"), 60.0);
  EXPECT_EQ(json::decode<double>("59.94"), 59.94);
  // The escape for U+00E9 becomes the two UTF-8 bytes C3 A9. In the next check two surrogate
  // escapes join into one code point, U+1F600, which takes four bytes.
  EXPECT_EQ(json::decode<std::string>(R"("a\u00e9\n")"), "a\xC3\xA9\n");
  EXPECT_EQ(json::decode<std::string>(R"("\ud83d\ude00")"), "\xF0\x9F\x98\x80");
}

TEST(JsonRecord, ReadsObjectsInAnyOrderAndArraysInDeclaredOrder) {
  const jt::QualitySettings want{jt::Color::high, 12, "adaptive"};
  EXPECT_EQ(json::decode<jt::QualitySettings>(R"({"color":"high","quality":12,"streaming":"adaptive"})"), want);
  EXPECT_EQ(json::decode<jt::QualitySettings>(R"({"streaming":"adaptive","color":"high","quality":12})"), want);
  // In the array form the elements have no names, so position decides which field each one fills.
  EXPECT_EQ(json::decode<jt::QualitySettings>(R"(["high",12,"adaptive"])"), want);
  // An enumeration may also be written as an object with one key and a null value; it decodes to
  // the same enumerator.
  EXPECT_EQ(json::decode<jt::QualitySettings>(R"({"color":{"high":null},"quality":12,"streaming":"adaptive"})"),
            want);
}

TEST(JsonRecord, FailuresNameTheFieldAndStopWhereReadingStopped) {
  using QS = jt::QualitySettings;
  struct Case {
    std::string got;
    std::string_view want;
  };
  // A missing field is reported at the closing brace, since a later member could still have
  // supplied it: {"color":"high","quality":12} ends at byte 29. When several are missing, the
  // first in declared order is named, so color comes before quality. An array that is too short
  // gives a length error, but one that is too long stops at the first extra element with "trailing
  // characters". Enumerator names are compared by case, so "High" is unknown. A null does not
  // stand in for a default: "telemetry":null fails although the field may be left out.
  const Case cases[] = {
      {outcome<QS>(R"({"color":"high","quality":12,"streaming":"adaptive","fps":30})"),
       "unknown field `fps`, expected one of `color`, `quality`, `streaming` at line 1 column 57"},
      {outcome<QS>(R"({"color":"high","quality":12})"), "missing field `streaming` at line 1 column 29"},
      {outcome<QS>(R"({"streaming":"x"})"), "missing field `color` at line 1 column 17"},
      {outcome<QS>(R"({"color":"high","color":"low"})"), "duplicate field `color` at line 1 column 23"},
      {outcome<QS>(R"(["high",12])"), "invalid length 2, expected struct QualitySettings with 3 elements at line 1 column 11"},
      {outcome<QS>(R"(["high",12,"a",4])"), "trailing characters at line 1 column 16"},
      {outcome<QS>(R"("high")"), "invalid type: string \"high\", expected struct QualitySettings at line 1 column 6"},
      {outcome<QS>(R"({"color":"High","quality":1,"streaming":""})"),
       "unknown variant `High`, expected one of `high`, `low`, `true_color` at line 1 column 15"},
      {outcome<QS>(R"({"color":"","quality":1,"streaming":""})"),
       "unknown variant ``, expected one of `high`, `low`, `true_color` at line 1 column 11"},
      {outcome<QS>(R"({"color":3,"quality":1,"streaming":""})"), "expected value at line 1 column 10"},
      {outcome<QS>(R"({"color":{"high":{}},"quality":1,"streaming":""})"),
       "invalid type: map, expected unit at line 1 column 18"},
      {outcome<QS>(R"({"color":{"high":null,"low":null},"quality":1,"streaming":""})"),
       "expected value at line 1 column 10"},
      {outcome<QS>(R"({"color":"high","quality":256,"streaming":""})"),
       "invalid value: integer `256`, expected u8 at line 1 column 29"},
      // Not an object: a record of the host kind ignores unknown keys but checks the rest.
      {outcome<jt::HostInfo>(R"({"name":"a","width":1,"candidates":[1]})"),
       "invalid type: integer `1`, expected a string at line 1 column 37"},
      {outcome<jt::HostInfo>(R"({"width":1,"candidates":[]})"), "missing field `name` at line 1 column 27"},
      {outcome<jt::HostInfo>(R"({"name":null,"width":1,"candidates":[]})"),
       "invalid type: null, expected a string at line 1 column 12"},
      {outcome<jt::HostInfo>("{\n\"name\":\"a\",\n\"width\":1.5,\n\"candidates\":[]}"),
       "invalid type: floating point `1.5`, expected u32 at line 3 column 11"},
      {outcome<jt::HostInfo>(R"({"name":"a","width":1,"candidates":[],"telemetry":null})"),
       "invalid type: null, expected struct Telemetry at line 1 column 54"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(JsonRecord, OptionalAndDefaultedFields) {
  // Absent and null optionals read alike; defaulted fields keep their defaults; unknown keys of
  // an ignoring record are skipped whatever they hold.
  const auto a = json::decode<jt::HostInfo>(R"({"name":"a","width":1,"candidates":[],"x":{"y":[1,{}]}})");
  const auto b = json::decode<jt::HostInfo>(
      R"({"name":"a","width":1,"candidates":[],"punch_token":null,"port":null,"telemetry":{}})");
  // The first text has an extra "x" and lacks three members, the second spells those members out
  // as null or {}. Equality shows that neither difference reaches the decoded value.
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a.punch_token.has_value());
  EXPECT_FALSE(a.port.has_value());
  EXPECT_EQ(a.telemetry, jt::Telemetry{});

  const auto c = json::decode<jt::Registered>(R"({"observed_addr":"1.2.3.4:5"})");
  EXPECT_FALSE(c.accepts_telemetry);
  // In the array form a defaulted field may be left out at the end; an optional one may not.
  EXPECT_EQ(json::decode<jt::Registered>(R"(["1.2.3.4:5"])"), c);
  // Three elements leave out punch_token, port and telemetry. Just the last of these is defaulted,
  // so the two optionals need explicit nulls, as in the next check.
  EXPECT_EQ(outcome<jt::HostInfo>(R"(["a",1,[]])"),
            "invalid length 3, expected struct HostInfo with 6 elements at line 1 column 10");
  EXPECT_EQ(outcome<jt::HostInfo>(R"(["a",1,[],null,null])"), "ok");
}

TEST(JsonRecord, WritesFieldsInDeclaredOrderWithBothOptionalStyles) {
  // The last braces fill Telemetry. Its mem is given as 2 but is a double, so it is written as
  // 2.0, whereas the integer age_ms stays 7.
  jt::HostInfo h{"pc", 1920, {"10.0.0.1:9", "[::1]:9"}, std::nullopt, std::nullopt, {0.5, 2, 7}};
  // An empty punch_token is left out; an empty port is written as null.
  EXPECT_EQ(json::encode(h),
            R"({"name":"pc","width":1920,"candidates":["10.0.0.1:9","[::1]:9"],"port":null,)"
            R"("telemetry":{"cpu":0.5,"mem":2.0,"age_ms":7}})");
  h.punch_token = "t";
  h.port = 9;
  EXPECT_EQ(json::encode(h),
            R"({"name":"pc","width":1920,"candidates":["10.0.0.1:9","[::1]:9"],"punch_token":"t",)"
            R"("port":9,"telemetry":{"cpu":0.5,"mem":2.0,"age_ms":7}})");
  // Reading the text back gives an equal record, secret included, because encode does not redact.
  EXPECT_EQ(json::decode<jt::HostInfo>(json::encode(h)), h);
  EXPECT_EQ(json::encode(jt::QualitySettings{jt::Color::high, 12, "adaptive"}),
            R"({"color":"high","quality":12,"streaming":"adaptive"})");
}

TEST(JsonTagged, InternallyTaggedReadsTheTagAnywhere) {
  // The next three checks must all give this value: tag first, tag last, and the array form, where
  // the tag is element 0 and the fields follow. With the tag last, the earlier members have to be
  // held until the alternative is known.
  const jt::Response want = jt::Registered{"1.2.3.4:5", true};
  EXPECT_EQ(json::decode<jt::Response>(R"({"type":"registered","observed_addr":"1.2.3.4:5","accepts_telemetry":true})"),
            want);
  EXPECT_EQ(json::decode<jt::Response>(R"({"observed_addr":"1.2.3.4:5","accepts_telemetry":true,"type":"registered"})"),
            want);
  EXPECT_EQ(json::decode<jt::Response>(R"(["registered","1.2.3.4:5",true])"), want);

  // A "type" inside a host record of a list is an ordinary unknown key there.
  const auto hosts = json::decode<jt::Response>(
      R"({"hosts":[{"type":"x","name":"a","width":1,"candidates":[]}],"type":"hosts"})");
  // ASSERT stops the test if the wrong alternative was chosen, so the std::get below doesn't
  // throw.
  ASSERT_TRUE(std::holds_alternative<jt::Hosts>(hosts));
  EXPECT_EQ(std::get<jt::Hosts>(hosts).hosts.at(0).name, "a");

  // Unit alternatives and unknown tags ignore every other member.
  EXPECT_TRUE(std::holds_alternative<jt::InventoryReady>(
      json::decode<jt::Response>(R"({"type":"inventory_ready","x":[1,{"y":null}]})")));
  EXPECT_TRUE(std::holds_alternative<jt::UnknownResponse>(
      json::decode<jt::Response>(R"({"name":5,"type":"future_thing","hosts":"?"})")));
  // The catch-all also covers the array form, where the elements after the unknown tag are
  // ignored.
  EXPECT_TRUE(std::holds_alternative<jt::UnknownResponse>(json::decode<jt::Response>(R"(["future",1,2])")));
}

TEST(JsonTagged, InternallyTaggedFailures) {
  struct Case {
    std::string got;
    std::string_view want;
  };
  // In the array form the tag is taken off before the record counts its elements, so
  // ["registered"] reports length 0 and not 1. Errors found after the tag is known come from the
  // chosen record: {"x":1,"action":"draw"} keeps x and then misses y. Clear refuses unknown keys
  // when declared on its own, yet as an alternative without fields it lets "z" pass.
  const Case cases[] = {
      {outcome<jt::Response>(R"({"observed_addr":"a"})"), "missing field `type` at line 1 column 21"},
      {outcome<jt::Response>(R"({"type":5})"), "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {outcome<jt::Response>(R"({"type":"registered"})"), "missing field `observed_addr` at line 1 column 21"},
      {outcome<jt::Response>(R"("registered")"),
       "invalid type: string \"registered\", expected internally tagged enum Response at line 1 column 12"},
      {outcome<jt::Response>("[]"), "invalid length 0, expected internally tagged enum Response at line 1 column 2"},
      {outcome<jt::Response>(R"(["registered"])"),
       "invalid length 0, expected struct Registered with 2 elements at line 1 column 14"},
      {outcome<jt::Response>(R"({"type":"registered","observed_addr":"a"} x)"), "trailing characters at line 1 column 43"},
      {outcome<jt::Action>(R"({"action":"paint"})"), "unknown variant `paint`, expected `draw` or `clear` at line 1 column 17"},
      {outcome<jt::Action>(R"({"action":"draw","x":1,"y":2,"z":3})"),
       "unknown field `z`, expected `x` or `y` at line 1 column 32"},
      {outcome<jt::Action>(R"({"x":1,"action":"draw"})"), "missing field `y` at line 1 column 23"},
      {outcome<jt::Action>(R"({"action":"clear","z":3})"), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(JsonTagged, InternallyTaggedWritesTheTagFirst) {
  EXPECT_EQ(json::encode(jt::Response{jt::Registered{"a", false}}),
            R"({"type":"registered","observed_addr":"a","accepts_telemetry":false})");
  EXPECT_EQ(json::encode(jt::Response{jt::InventoryReady{}}), R"({"type":"inventory_ready"})");
  // The record has no place for the tag it was read with, so a decoded "future_thing" is written
  // back as "unknown".
  EXPECT_EQ(json::encode(jt::Response{jt::UnknownResponse{}}), R"({"type":"unknown"})");
  // All optionals are filled here, so the nested host's secret token has to survive the round trip
  // as well.
  const jt::Response hosts = jt::Hosts{{jt::HostInfo{"a", 1, {}, "tok", 3, {}}}};
  EXPECT_EQ(json::decode<jt::Response>(json::encode(hosts)), hosts);
}

TEST(JsonTagged, AdjacentlyTaggedReadsBothOrdersAndBothForms) {
  // Built by index because "done" could equally be the "text" alternative.
  const jt::Reply ack{std::in_place_index<1>, "done"};
  EXPECT_EQ(json::decode<jt::Reply>(R"({"result":"ack","value":"done"})"), ack);
  EXPECT_EQ(json::decode<jt::Reply>(R"({"value":"done","result":"ack"})"), ack);
  // Unknown members before, between and after the two known ones are skipped.
  EXPECT_EQ(json::decode<jt::Reply>(R"({"x":1,"value":"done","y":[],"result":"ack","z":{}})"), ack);
  EXPECT_EQ(json::decode<jt::Reply>(R"({"result":{"ack":null},"value":"done"})"), ack);
  EXPECT_EQ(json::decode<jt::Reply>(R"(["ack","done"])"), ack);
  // An empty settings list is still a payload, so it is distinct from a missing "value".
  EXPECT_EQ(json::decode<jt::Reply>(R"(["settings",[]])"), jt::Reply(std::in_place_index<2>));
  // Ping has no content: "value" may be absent or null for it.
  EXPECT_EQ(json::decode<jt::Reply>(R"({"result":"ping"})"), jt::Reply(jt::Ping{}));
  EXPECT_EQ(json::decode<jt::Reply>(R"({"result":"ping","value":null})"), jt::Reply(jt::Ping{}));

  // A content that came before its tag is read as a kept value, where an enumeration written as
  // an object may carry {} instead of null.
  const std::string kept = R"({"value":[{"color":{"low":{}},"quality":1,"streaming":"s"}],"result":"settings"})";
  const auto settings = json::decode<jt::Reply>(kept);
  // Index 2 is the settings list; checking it first keeps the std::get below from throwing.
  ASSERT_EQ(settings.index(), 2u);
  EXPECT_EQ(std::get<2>(settings).at(0).color, jt::Color::low);
  // The same content after its tag is read straight from the text, where {} is not taken for null.
  // The order of the two members thus decides whether this input is accepted.
  EXPECT_EQ(outcome<jt::Reply>(R"({"result":"settings","value":[{"color":{"low":{}},"quality":1,"streaming":"s"}]})"),
            "invalid type: map, expected unit at line 1 column 47");
  // A kept value has its own wording for a bad enumeration, where the direct reading of a record
  // says "expected value". It still remembers its place: the 3 is byte 20.
  EXPECT_EQ(outcome<jt::Reply>(R"({"value":[{"color":3,"quality":1,"streaming":"s"}],"result":"settings"})"),
            "invalid type: integer `3`, expected string or map at line 1 column 20");
  EXPECT_EQ(outcome<jt::Reply>(R"({"value":[{"color":{},"quality":1,"streaming":"s"}],"result":"settings"})"),
            "invalid value: map, expected map with a single key at line 1 column 20");
}

TEST(JsonTagged, AdjacentlyTaggedFailures) {
  struct Case {
    std::string got;
    std::string_view want;
  };
  // A string alternative needs its "value", and null does not count as one. Repeated "result" and
  // "value" members are refused in either order, at the closing quote of the second key. Tags are
  // the lower-case ones, so the debug name "Ack" is unknown. The object form of a tag,
  // {"ack":null}, works inside an object but not as the first element of an array. An array must
  // hold both parts: one element is a length error, and a third gives "trailing characters".
  const Case cases[] = {
      {outcome<jt::Reply>(R"({"result":"ack"})"), "missing field `value` at line 1 column 16"},
      {outcome<jt::Reply>(R"({"result":"ack","value":null})"), "invalid type: null, expected a string at line 1 column 28"},
      {outcome<jt::Reply>(R"({"value":"x"})"), "missing field `result` at line 1 column 13"},
      {outcome<jt::Reply>(R"({"x":1})"), "missing field `result` at line 1 column 7"},
      {outcome<jt::Reply>(R"({"result":"ack","result":"ack","value":"x"})"),
       "duplicate field `result` at line 1 column 24"},
      {outcome<jt::Reply>(R"({"value":"x","value":"y","result":"ack"})"), "duplicate field `value` at line 1 column 20"},
      {outcome<jt::Reply>(R"({"result":"ack","value":"x","result":"ack"})"),
       "duplicate field `result` at line 1 column 36"},
      {outcome<jt::Reply>(R"({"result":"Ack","value":"x"})"),
       "unknown variant `Ack`, expected one of `text`, `ack`, `settings`, `ping` at line 1 column 15"},
      {outcome<jt::Reply>(R"({"result":"","value":"x"})"),
       "unknown variant ``, expected one of `text`, `ack`, `settings`, `ping` at line 1 column 12"},
      {outcome<jt::Reply>(R"(["ack"])"), "invalid length 1, expected adjacently tagged enum Reply at line 1 column 7"},
      {outcome<jt::Reply>(R"(["ack","x","y"])"), "trailing characters at line 1 column 14"},
      {outcome<jt::Reply>(R"([{"ack":null},"x"])"),
       "invalid type: map, expected variant identifier at line 1 column 2"},
      {outcome<jt::Reply>(R"("ack")"), "invalid type: string \"ack\", expected adjacently tagged enum Reply at line 1 column 5"},
      {outcome<jt::Reply>(R"({"result":"ping","value":1})"), "invalid type: integer `1`, expected unit at line 1 column 26"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(JsonTagged, AdjacentlyTaggedWritesTagThenContent) {
  EXPECT_EQ(json::encode(jt::Reply(std::in_place_index<0>, "hi")), R"({"result":"text","value":"hi"})");
  // An alternative without content is written with no "value" member at all, not even null.
  EXPECT_EQ(json::encode(jt::Reply(jt::Ping{})), R"({"result":"ping"})");
  const jt::Reply list(std::in_place_index<2>,
                       std::vector<jt::QualitySettings>{{jt::Color::true_color, 70, "adaptive"}});
  EXPECT_EQ(json::encode(list),
            R"({"result":"settings","value":[{"color":"true_color","quality":70,"streaming":"adaptive"}]})");
  EXPECT_EQ(json::decode<jt::Reply>(json::encode(list)), list);
}

TEST(JsonTagged, UntaggedTriesEachShapeInOrder) {
  EXPECT_EQ(json::decode<jt::ViewerFile>(R"({"version":1,"host":"a"})"), jt::ViewerFile(jt::FileV1{1, "a"}));
  EXPECT_EQ(json::decode<jt::ViewerFile>(R"({"version":2,"hosts":["a"]})"), jt::ViewerFile(jt::FileV2{2, {"a"}}));
  // The "x" makes FileV2 fail after "host" was already missing for FileV1. The final error does
  // not say why each shape failed, and it points at the end of the object.
  EXPECT_EQ(outcome<jt::ViewerFile>(R"({"version":2,"hosts":["a"],"x":1})"),
            "data did not match any variant of untagged enum ViewerFile at line 1 column 33");
  EXPECT_EQ(json::encode(jt::ViewerFile(jt::FileV2{2, {"a"}})), R"({"version":2,"hosts":["a"]})");
}

TEST(JsonBytes, ByteStringsAreArraysOfSmallIntegers) {
  // The values 254 and 255 check that bytes are written as unsigned numbers.
  const jt::Keys k{{1, 2, 254, 255}, {0, 9}};
  EXPECT_EQ(json::encode(k), R"({"key":[1,2,254,255],"blob":[0,9]})");
  EXPECT_EQ(json::decode<jt::Keys>(json::encode(k)), k);
  struct Case {
    std::string got;
    std::string_view want;
  };
  // A short array is found at its closing bracket, and a long one at the first surplus element:
  // the 5 is byte 17. Elements follow the u8 range rules, so 256 and -1 fail at their own
  // position. A string is not accepted in place of the array.
  const Case cases[] = {
      {outcome<jt::Keys>(R"({"key":[1,2,3],"blob":[]})"), "invalid length 3, expected an array of length 4 at line 1 column 14"},
      {outcome<jt::Keys>(R"({"key":[1,2,3,4,5],"blob":[]})"), "trailing characters at line 1 column 17"},
      {outcome<jt::Keys>(R"({"key":[1,2,3,256],"blob":[]})"), "invalid value: integer `256`, expected u8 at line 1 column 17"},
      {outcome<jt::Keys>(R"({"key":[1,2,3,4],"blob":[-1]})"), "invalid value: integer `-1`, expected u8 at line 1 column 27"},
      {outcome<jt::Keys>(R"({"key":"AQID","blob":[]})"), "invalid type: string \"AQID\", expected an array of length 4 at line 1 column 13"},
      {outcome<jt::Keys>(R"({"key":[1,2,3,4],"blob":[],"extra":1})"),
       "unknown field `extra`, expected `key` or `blob` at line 1 column 34"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(JsonMisc, TuplesMapsRawValuesAndBoolVectors) {
  const auto m = json::decode<jt::Misc>(
      R"({"i8":-128,"i64":-5,"f32":0.1,"fact":["k","v"],"counts":{"b":2,"a":1},"extra":{"z":[1,-2,3.5,null,true,"s"]},"flags":[true,false]})");
  EXPECT_EQ(m.fact, (std::pair<std::string, std::string>{"k", "v"}));
  EXPECT_EQ(m.counts.at("a"), 1u);
  EXPECT_EQ(m.flags, (std::vector<bool>{true, false}));
  EXPECT_EQ(json::encode(m.extra), R"({"z":[1,-2,3.5,null,true,"s"]})");
  // Counts come out sorted by key because std::map orders them, so "b" before "a" in the input is
  // not kept. The raw value in extra is written back just as it was read. The float prints as 0.1,
  // the shortest text for a float, and not with the longer digits it would show as a double.
  EXPECT_EQ(json::encode(m),
            R"({"i8":-128,"i64":-5,"f32":0.1,"fact":["k","v"],"counts":{"a":1,"b":2},)"
            R"("extra":{"z":[1,-2,3.5,null,true,"s"]},"flags":[true,false]})");
  EXPECT_EQ(json::decode<jt::Misc>(json::encode(m)), m);
  // A pair is an array of exactly two elements; a shorter one gives a length error and a longer
  // one stops at the third element.
  EXPECT_EQ(outcome<jt::Misc>(R"({"i8":0,"i64":0,"f32":0,"fact":["k"],"counts":{},"extra":null,"flags":[]})"),
            "invalid length 1, expected a tuple of size 2 at line 1 column 36");
  EXPECT_EQ(outcome<jt::Misc>(R"({"i8":0,"i64":0,"f32":0,"fact":["k","v","w"],"counts":{},"extra":null,"flags":[]})"),
            "trailing characters at line 1 column 43");
}

TEST(JsonValue, OwnedValuesRoundTripAndDecodeAsKeptValues) {
  json::Value v;
  // Setting a member on a fresh Value makes it an object, and members keep the order in which they
  // were set, as the text below shows.
  v.set("color", "low");
  v.set("quality", 7);
  v.set("streaming", "s");
  EXPECT_EQ(json::to_string(v), R"({"color":"low","quality":7,"streaming":"s"})");
  EXPECT_EQ(json::from_value<jt::QualitySettings>(v), (jt::QualitySettings{jt::Color::low, 7, "s"}));
  EXPECT_EQ(json::to_value(jt::QualitySettings{jt::Color::low, 7, "s"}), v);

  // Setting an existing key replaces its value, so the record now sees -1 and not a duplicate
  // field.
  v.set("quality", -1);
  try {
    (void)json::from_value<jt::QualitySettings>(v);
    FAIL();
  } catch (const json::Error& e) {
    EXPECT_STREQ(e.what(), "invalid value: integer `-1`, expected u8");
    // A Value built in code did not come from text, so the error has no line or column and its
    // message ends after the expectation.
    EXPECT_FALSE(e.has_position());
  }
  // Integers compare by value whatever their sign was written as.
  EXPECT_EQ(json::Value(0), json::Value::from(json::parse("-0").root()));
}

TEST(JsonValue, DocumentGivesRawAccess) {
  const auto doc = json::parse(R"({"a":[1,"x",{"b":null}],"c":true})");
  const auto root = doc.root();
  ASSERT_TRUE(root.is_object());
  EXPECT_EQ(root.size(), 2u);
  const auto a = root.find("a");
  // find gives an empty optional for an absent key, so the result is checked before it is
  // dereferenced.
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->size(), 3u);
  EXPECT_EQ(a->at(1).as_string(), "x");
  EXPECT_TRUE(a->at(2).find("b")->is_null());
  EXPECT_TRUE(root.find("c")->as_bool());
  EXPECT_FALSE(root.find("d").has_value());
  std::vector<std::string> keys;
  // Members are visited in the order of the text.
  for (const auto m : root.members()) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(json::to_string(root), R"({"a":[1,"x",{"b":null}],"c":true})");
  // Views of parsed text keep their position, so even a late access with the wrong type can name
  // the place: true ends at byte 32.
  try {
    (void)root.find("c")->as_string();
    FAIL();
  } catch (const json::Error& e) {
    EXPECT_STREQ(e.what(), "invalid type: boolean `true`, expected a string at line 1 column 32");
  }
}

TEST(JsonWriter, EscapesMinimallyAndWritesShortestFloats) {
  // Quotes, backslashes and control bytes below 0x20 are escaped, by short form where one exists
  // and otherwise as four lower-case hex digits. The slash, byte 0x7F and valid UTF-8 go out as
  // they are.
  EXPECT_EQ(json::encode(std::string("q\"b\\s/\n\t\r\b\f\x01\x1f\x7f caf\xC3\xA9 \xF0\x9F\x98\x80")),
            "\"q\\\"b\\\\s/\\n\\t\\r\\b\\f\\u0001\\u001f\x7f caf\xC3\xA9 \xF0\x9F\x98\x80\"");
  // Bytes that are not UTF-8 cannot be written as JSON; they become U+FFFD.
  EXPECT_EQ(json::encode(std::string("a\xFF" "b\xC3")), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
  // These three bytes are a surrogate encoded as if it were a character, which UTF-8 forbids. Each
  // byte is replaced on its own, giving three U+FFFD and not one.
  EXPECT_EQ(json::encode(std::string("\xED\xA0\x80")), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");

  struct Case {
    double value;
    std::string_view text;
  };
  // Whole doubles keep a ".0" so that they parse as floats again, and negative zero keeps its
  // sign. JSON has no form for NaN or the infinities, so these become null and can't be told apart
  // afterwards.
  const Case cases[] = {
      {1.0, "1.0"},        {0.1, "0.1"},     {-0.0, "-0.0"},  {1e300, "1e+300"},
      {59.94, "59.94"},    {1e21, "1e+21"},  {123456.0, "123456.0"},
      {std::nan(""), "null"}, {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::encode(c.value), c.text) << c.value;
  // A float needs its own shortest form; widened to double first, 0.1f would print as
  // 0.10000000149011612.
  EXPECT_EQ(json::encode(0.1f), "0.1");
  EXPECT_EQ(json::decode<float>(json::encode(std::numeric_limits<float>::max())),
            std::numeric_limits<float>::max());
  // Exact equality is intended: the shortest text must read back to the same double, from the
  // smallest subnormal 5e-324 up to the largest finite value.
  for (const double d : {0.1, 1.0 / 3, 5e-324, 1.7976931348623157e308, 123456789.125}) {
    EXPECT_EQ(json::decode<double>(json::encode(d)), d);
  }
  EXPECT_EQ(json::encode(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(json::encode(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
}

TEST(JsonWriter, UndeclaredEnumValueIsNotWritten) {
  // The cast itself is valid for a scoped enum, but 9 has no declared name. Encoding throws
  // instead of inventing one, while debug output must not fail and shows the number.
  EXPECT_THROW((void)json::encode(static_cast<jt::Color>(9)), json::Error);
  EXPECT_EQ(json::debug(static_cast<jt::Color>(9)), "Color(9)");
}

TEST(JsonDebug, RendersRecordsAndVariantsAndRedactsSecrets) {
  // The name contains a quote, which debug output must escape, and the token is a text that can be
  // searched for in the result.
  const jt::HostInfo h{"pc\"1", 2, {"a"}, "s3cr3t", std::nullopt, {0.5, 1, 3}};
  // Redaction still shows that a token is present: Some(<redacted>) as against None.
  EXPECT_EQ(json::debug(h),
            "HostInfo { name: \"pc\\\"1\", width: 2, candidates: [\"a\"], punch_token: Some(<redacted>), "
            "port: None, telemetry: Telemetry { cpu: 0.5, mem: 1.0, age_ms: 3 } }");
  EXPECT_EQ(json::debug(h).find("s3cr3t"), std::string::npos);
  // A secret written with the wrong type is not echoed by the error either.
  EXPECT_EQ(outcome<jt::HostInfo>(R"({"name":"a","width":1,"candidates":[],"punch_token":987654})"),
            "invalid type: integer, expected a string at line 1 column 58");
  // For a secret field the error names the kind of value but leaves out the value itself, both for
  // a wrong type and for a number out of range. The plain width field further down still quotes
  // what it got.
  EXPECT_EQ(outcome<jt::Pin>(R"({"pin":"12345"})"), "invalid type: string, expected u32 at line 1 column 14");
  EXPECT_EQ(outcome<jt::Pin>(R"({"pin":123456789012})"), "invalid value: integer, expected u32 at line 1 column 19");
  EXPECT_EQ(outcome<jt::HostInfo>(R"({"name":"a","width":"k3y","candidates":[]})"),
            "invalid type: string \"k3y\", expected u32 at line 1 column 25");
  // The alternative's name wraps the record when the two differ, as with Host and HostInfo. When
  // they are the same, as with Registered, the record is printed alone. The first 20 characters
  // are enough to show this.
  EXPECT_EQ(json::debug(jt::Response{h}).substr(0, 20), "Host(HostInfo { name");
  EXPECT_EQ(json::debug(jt::Response{jt::Registered{"a", true}}),
            "Registered { observed_addr: \"a\", accepts_telemetry: true }");
  EXPECT_EQ(json::debug(jt::Response{jt::InventoryReady{}}), "InventoryReady");
  EXPECT_EQ(json::debug(jt::Response{jt::UnknownResponse{}}), "UnknownResponse");
  // The name Ack tells the two string alternatives apart in debug output, and the newline is shown
  // escaped.
  EXPECT_EQ(json::debug(jt::Reply(std::in_place_index<1>, "ok\n")), "Ack(\"ok\\n\")");
  EXPECT_EQ(json::debug(jt::Keys{{1, 2, 3, 4}, {}}), "Keys { key: [1, 2, 3, 4], blob: [] }");
  EXPECT_EQ(json::debug(jt::QualitySettings{}), "QualitySettings { color: high, quality: 0, streaming: \"\" }");
}

TEST(JsonDecode, BytesEntryPointReadsLikeText) {
  // The bytes spell {"observed_addr":"é"}, with the last letter given as its two UTF-8 bytes.
  const std::vector<std::uint8_t> good{'{', '"', 'o', 'b', 's', 'e', 'r', 'v', 'e', 'd', '_', 'a',
                                       'd', 'd', 'r', '"', ':', '"', 0xC3, 0xA9, '"', '}'};
  EXPECT_EQ(json::decode<jt::Registered>(good).observed_addr, "\xC3\xA9");
  // The byte 0xC3 starts a two-byte sequence, but the quote that follows can't continue it, so the
  // string is refused.
  const std::vector<std::uint8_t> bad{'"', 0xC3, '"'};
  EXPECT_THROW((void)json::decode<std::string>(bad), json::Error);
}

}  // namespace

namespace {

TEST(JsonWrite, IndentedFormPutsEveryMemberAndElementOnItsOwnLine) {
  const auto doc = qz_base::json::Document::parse(R"({"a":1,"b":{},"c":[],"d":{"e":[true,"x"]}})");
  // Each level indents by two spaces and a space follows the colon. Empty containers stay on one
  // line as {} and [], and there is no newline at the end.
  EXPECT_EQ(qz_base::json::to_pretty_string(doc.root()),
            "{\n  \"a\": 1,\n  \"b\": {},\n  \"c\": [],\n  \"d\": {\n    \"e\": [\n      true,\n      \"x\"\n    ]\n  }\n}");
  const auto scalar = qz_base::json::Document::parse("\"s\"");
  // A lone scalar has nothing to break over lines, so it looks the same as in the compact form.
  EXPECT_EQ(qz_base::json::to_pretty_string(scalar.root()), "\"s\"");
}

}  // namespace
