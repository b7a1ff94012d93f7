// fuzz-library: qz_base
// Every wire message and private file goes through the strict JSON layer, so any bytes must
// either read or fail cleanly, and whatever reads must write back to text that reads as the
// same value (and writes as the same text again).
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"

namespace fz {

enum class Mode { fast, quality, custom };
QZ_JSON_ENUM(Mode, fast, quality, custom)

struct Telemetry {
  // The defaulted equality compares floating members by value, so 0.0 and -0.0 count as equal
  // here; only the text comparison at the end of round_trip can notice a lost sign.
  double cpu = 0;
  float mem = 0;
  std::uint64_t age_ms = 0;
  friend bool operator==(const Telemetry&, const Telemetry&) = default;
};
// The pointer parameter is unnamed and never read: it only carries the type, so that overload
// resolution picks this descriptor.
constexpr auto qz_json_describe(const Telemetry*) {
  using namespace qz_base::json;
  return record<Telemetry>("Telemetry", ignore_unknown, field("cpu", &Telemetry::cpu).defaulted(),
                           field("mem", &Telemetry::mem).defaulted(),
                           field("age_ms", &Telemetry::age_ms).defaulted());
}

struct Host {
  std::string name;
  std::array<std::uint8_t, 4> key{};
  std::vector<std::string> candidates;
  std::optional<std::string> token;
  std::optional<std::int16_t> port;
  std::uint32_t width = 0;
  Telemetry telemetry;
  Mode mode = Mode::fast;
  // A member added to the struct joins this comparison by itself, but not the descriptor below.
  // Left out there, it would keep its default on both sides and the round trip would pass without
  // testing it.
  friend bool operator==(const Host&, const Host&) = default;
};
constexpr auto qz_json_describe(const Host*) {
  using namespace qz_base::json;
  // The token takes part in the equality, so encode has to write its real text even though the
  // field is marked secret; a masked one would fail the round trip.
  return record<Host>("Host", ignore_unknown, field("name", &Host::name), field("key", &Host::key),
                      field("candidates", &Host::candidates), field("token", &Host::token).secret(),
                      field("port", &Host::port).write_null(), field("width", &Host::width),
                      field("telemetry", &Host::telemetry).defaulted(),
                      field("mode", &Host::mode).defaulted());
}

struct Hosts {
  std::vector<Host> hosts;
  std::map<std::string, std::int64_t> counts;
  friend bool operator==(const Hosts&, const Hosts&) = default;
};
QZ_JSON_RECORD_DENY_UNKNOWN(Hosts, hosts, counts)

struct Ready {
  friend bool operator==(const Ready&, const Ready&) = default;
};
QZ_JSON_RECORD(Ready)
struct Other {
  friend bool operator==(const Other&, const Other&) = default;
};
QZ_JSON_RECORD(Other)

using Message = std::variant<Host, Hosts, Ready, Other>;
// Variant equality compares the index before the content, so a message that comes back as another
// alternative fails even between Ready and Other, which have no members to differ in.
constexpr auto qz_json_describe(const Message*) {
  using namespace qz_base::json;
  return internally_tagged<Message>("Message", "type", alt<Host>("host").named("Host"), alt<Hosts>("hosts"),
                                    alt<Ready>("ready"), alt<Other>("other").catch_all());
}

struct Pair {
  std::pair<std::string, std::string> fact;
  std::vector<std::uint8_t> bytes;
  qz_base::json::Value raw;
  // std::vector<bool> hands out proxy objects instead of bool references, so its elements need
  // handling that other vectors do not.
  std::vector<bool> flags;
  friend bool operator==(const Pair&, const Pair&) = default;
};
QZ_JSON_RECORD_DENY_UNKNOWN(Pair, fact, bytes, raw, flags)

using ReplyBase = std::variant<std::string, std::vector<Mode>, Pair, Ready>;
struct Reply : ReplyBase {
  using ReplyBase::ReplyBase;
  // Reply adds no members, so the defaulted comparison is that of its variant base.
  friend bool operator==(const Reply&, const Reply&) = default;
};
constexpr auto qz_json_describe(const Reply*) {
  using namespace qz_base::json;
  return adjacently_tagged<Reply>("Reply", "result", "value", alt<std::string>("text"),
                                  alt<std::vector<Mode>>("modes"), alt<Pair>("pair"), alt<Ready>("ping"));
}

struct V1 {
  std::uint8_t version = 0;
  std::string host;
  friend bool operator==(const V1&, const V1&) = default;
};
QZ_JSON_RECORD_DENY_UNKNOWN(V1, version, host)
struct V2 {
  std::uint8_t version = 0;
  std::vector<std::string> hosts;
  friend bool operator==(const V2&, const V2&) = default;
};
QZ_JSON_RECORD_DENY_UNKNOWN(V2, version, hosts)
using File = std::variant<V1, V2>;
// No tag is named, so the shape decides: {"version":1,"hosts":[]} cannot be a V1, which refuses
// the unknown hosts, whatever number version holds.
constexpr auto qz_json_describe(const File*) {
  using namespace qz_base::json;
  return untagged<File>("File", alt<V1>(), alt<V2>());
}

[[noreturn]] void die(const char* what, std::string_view a, std::string_view b) {
  // The views need not end in a NUL, so each is printed with an explicit length, which printf
  // takes as an int.
  std::fprintf(stderr, "%s\n  first:  %.*s\n  second: %.*s\n", what, static_cast<int>(a.size()), a.data(),
               static_cast<int>(b.size()), b.data());
  // An abort cannot be swallowed by the json::Error handlers around some callers, as an exception
  // could.
  std::abort();
}

template <class T>
void round_trip(std::string_view text) {
  T first;
  try {
    // Refusing the input is a valid outcome and ends the check for this type only.
    first = qz_base::json::decode<T>(text);
  } catch (const qz_base::json::Error&) {
    return;
  }
  (void)qz_base::json::debug(first);
  // This stands outside the try blocks: a value that was read but cannot be written lets its
  // exception escape and ends the run.
  const std::string once = qz_base::json::encode(first);
  T second;
  try {
    // The second read has its own handler, because a refusal here concerns text the encoder wrote
    // and must be reported, not passed over.
    second = qz_base::json::decode<T>(once);
  } catch (const qz_base::json::Error& e) {
    die("written text does not read back", once, e.what());
  }
  // Values are compared, not texts, since the input may differ from the written form in spacing
  // alone.
  if (!(first == second)) die("value changed across a round trip", text, once);
  const std::string twice = qz_base::json::encode(second);
  if (once != twice) die("writing is not stable", once, twice);
}

}  // namespace fz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The raw document: what parses writes back to text that parses to the same text.
  try {
    const auto doc = qz_base::json::parse(text);
    const std::string once = qz_base::json::to_string(doc.root());
    // The temporary document lives until the end of the full expression, so its root is still
    // valid while to_string runs.
    const std::string twice = qz_base::json::to_string(qz_base::json::parse(once).root());
    if (once != twice) fz::die("document text is not stable", once, twice);
    const auto value = qz_base::json::Value::from(doc.root());
    // The owned copy must write the same text as the parsed document it was taken from.
    if (qz_base::json::to_string(value) != once) fz::die("owned value differs", once, qz_base::json::to_string(value));
  } catch (const qz_base::json::Error&) {
  }

  fz::round_trip<fz::Message>(text);
  fz::round_trip<fz::Reply>(text);
  fz::round_trip<fz::File>(text);
  // Hosts is also an alternative of Message; here it is read bare, without the type tag.
  fz::round_trip<fz::Hosts>(text);
  return 0;
}
