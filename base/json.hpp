// Strict JSON records: declare a C++ type once, then read it from outside input, write it in
// compact form and render it for diagnostics.
//
//   struct Telemetry { double cpu = 0; double mem = 0; };
//   QZ_JSON_RECORD(Telemetry, cpu, mem)                     // unknown keys ignored
//   QZ_JSON_RECORD_DENY_UNKNOWN(Settings, color, quality)  // unknown keys refused
//
//   constexpr auto qz_json_describe(const Request*) {      // renames, rules, secrets
//     using namespace qz_base::json;
//     return record<Request>("Request", deny_unknown,
//                            field("type", &Request::kind),
//                            field("token", &Request::token).secret(),
//                            field("retries", &Request::retries).defaulted(),
//                            field("note", &Request::note).write_null());
//   }
//
//   using Response = std::variant<Registered, HostInfo, InventoryReady, UnknownResponse>;
//   constexpr auto qz_json_describe(const Response*) {
//     using namespace qz_base::json;
//     return internally_tagged<Response>("Response", "type",
//         alt<Registered>("registered"), alt<HostInfo>("host").named("Host"),
//         alt<InventoryReady>("inventory_ready"), alt<UnknownResponse>("unknown").catch_all());
//   }
//
//   Response r = qz_base::json::decode<Response>(text, {.max_bytes = 65536});
//   std::string out = qz_base::json::encode(r);
//   fmt::print("unexpected response: {}\n", qz_base::json::debug(r));
//
// Declarations are found by argument-dependent lookup: write them in the namespace of the type
// (for a std::variant alias, in the namespace of one of its alternatives), after its definition.
//
// Reading rules. A record reads from an object (keys in any order, each at most once) or from
// an array of its fields in declared order. A required field must be present; an optional one
// (std::optional) may be absent or null; a defaulted one keeps the value the type's default
// constructor gave it when absent (also when a shorter array leaves it out). Integers are
// range-checked and must be written as integers; floats take any number. Every failure throws
// json::Error with the reader's texts ("missing field `x`", "invalid type: ..., expected ...",
// ...) and the position; a decode either returns a whole value or throws.
//
// Two sources differ in a few forms, as a reader that first keeps a member uninterpreted and
// reads it later would: Source::text (read straight from the text) and Source::kept (read
// from a value held back, e.g. an adjacently tagged content that came before its tag, or a
// json::Value). They differ only in how unit enumeration values written as objects are judged
// and in how an over-long array is reported.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/json_value.hpp"

namespace qz_base::json {

enum class Source : std::uint8_t { text, kept };

// The codec of a type: how it reads, writes and shows itself. Specialize it for a type of your
// own with these static members:
//   static std::string expecting();                          // "a string", "struct Foo", ...
//   static void decode(ValueRef v, T& out, Source source);    // throw json::Error on failure
//   static void encode(Writer& w, const T& value);
//   static void debug(std::string& out, const T& value);
template <class T, class Enable = void>
struct Codec;

// ---- error helpers shared by the codecs ------------------------------------------------------

namespace detail {

// "expected `a`", "expected `a` or `b`", "expected one of `a`, `b`, `c`", or `none`.
std::string expected_names(std::span<const std::string_view> names, std::string_view none);
[[noreturn]] void unknown_field(const Member& m, std::span<const std::string_view> names);
[[noreturn]] void unknown_variant(ValueRef at, std::string_view name, std::span<const std::string_view> names);
[[noreturn]] void invalid_value(ValueRef v, std::string_view expected);
[[noreturn]] void invalid_length(ValueRef container, std::size_t length, std::string_view expected);
[[noreturn]] void missing_field(ValueRef object, std::string_view name);
[[noreturn]] void duplicate_field(const Member& m);
// An array with more elements than the reader takes: from text the element past the last one
// read is "trailing characters"; a kept value reports the whole length.
[[noreturn]] void too_many(ValueRef array, std::size_t taken, Source source);

inline constexpr std::size_t npos = static_cast<std::size_t>(-1);

// Reads the name of a unit variant: a string, or (when `object_form`) an object with exactly
// one member whose name is the variant and whose value is null (from a kept value also {}).
// Returns the index in `names`; an unknown name returns `fallback` when that is not npos and
// fails with "unknown variant" otherwise.
std::size_t read_variant_name(ValueRef v, std::span<const std::string_view> names, Source source,
                              bool object_form, std::size_t fallback);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
consteval std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

// Calls f.template operator()<I>() for the I (below K) equal to `index`.
template <std::size_t K, class F>
void with_index(std::size_t index, F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((index == I ? (f.template operator()<I>(), true) : false) || ...);
  }(std::make_index_sequence<K>{});
}

}  // namespace detail

// ---- declarations ------------------------------------------------------------------------------

enum class Unknown : std::uint8_t { ignore, deny };
inline constexpr Unknown ignore_unknown = Unknown::ignore;
inline constexpr Unknown deny_unknown = Unknown::deny;

enum class Presence : std::uint8_t { required, optional, defaulted };

template <class T, class M>
struct Field {
  using record_type = T;
  using member_type = M;

  std::string_view name;
  M T::*member;
  Presence presence;
  bool null_when_none = false;
  bool is_secret = false;

  // Absent (or left out of a shorter array): the member keeps its default value.
  constexpr Field defaulted() const {
    Field f = *this;
    f.presence = Presence::defaulted;
    return f;
  }
  // An empty optional is written as null instead of being left out.
  constexpr Field write_null() const {
    static_assert(detail::is_optional<M>::value, "write_null() applies to std::optional members");
    Field f = *this;
    f.null_when_none = true;
    return f;
  }
  // Diagnostics show "<redacted>" (an optional shows only whether it is present), and errors
  // raised while reading it name the kind of an offending value but not its content.
  constexpr Field secret() const {
    Field f = *this;
    f.is_secret = true;
    return f;
  }
};

// A field with wire name `name`. A std::optional member is optional (absent or null reads as
// empty, an empty one is left out when writing); any other member is required.
template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member) {
  return Field<T, M>{name, member,
                     detail::is_optional<M>::value ? Presence::optional : Presence::required};
}

template <class T, class... F>
struct RecordDesc {
  std::string_view name;
  Unknown unknown;
  std::tuple<F...> fields;
};

template <class T, class... F>
constexpr RecordDesc<T, F...> record(std::string_view name, Unknown unknown, F... fields) {
  return RecordDesc<T, F...>{name, unknown, std::tuple<F...>(fields...)};
}

template <class E>
struct EnumEntry {
  E value;
  std::string_view name;
};

template <class E>
constexpr EnumEntry<E> entry(E value, std::string_view name) {
  return EnumEntry<E>{value, name};
}

template <class E, std::size_t N>
struct EnumDesc {
  std::string_view name;
  std::array<EnumEntry<E>, N> entries;
};

// An enumeration of unit variants, written as the strings of its entries.
template <class E, class... X>
constexpr EnumDesc<E, sizeof...(X)> enumeration(std::string_view name, X... entries) {
  return EnumDesc<E, sizeof...(X)>{name, {EnumEntry<E>(entries)...}};
}

// One alternative of a tagged variant.
template <class A>
struct Alt {
  using type = A;
  std::string_view tag;
  std::string_view name;  // shown as "Name(...)" in diagnostics when set
  bool is_catch_all = false;

  constexpr Alt named(std::string_view n) const {
    Alt a = *this;
    a.name = n;
    return a;
  }
  // Reads every tag that names no other alternative; the alternative must have no fields, and
  // the other members of the value are ignored. Written with its own tag.
  constexpr Alt catch_all() const {
    Alt a = *this;
    a.is_catch_all = true;
    return a;
  }
};

template <class A>
constexpr Alt<A> alt(std::string_view tag = {}) {
  return Alt<A>{tag};
}

enum class Tagging : std::uint8_t { internal, adjacent, untagged };

template <class V, class... A>
struct VariantDesc {
  Tagging tagging;
  std::string_view name;
  std::string_view tag_key;
  std::string_view content_key;
  std::tuple<A...> alts;
};

// {"type":"tag", <the alternative's fields>} with the tag member anywhere, or [tag, fields...].
// Alternatives are records (a record without fields is a unit alternative: others ignored).
template <class V, class... A>
constexpr VariantDesc<V, A...> internally_tagged(std::string_view name, std::string_view tag_key, A... alts) {
  return VariantDesc<V, A...>{Tagging::internal, name, tag_key, {}, std::tuple<A...>(alts...)};
}

// {"kind":"tag","content":<the alternative>} in any order, or [tag, content]. The tag may also
// be written {"tag":null} in the object form. Alternatives may be any type; a record without
// fields is a unit alternative, whose content may be absent or null.
template <class V, class... A>
constexpr VariantDesc<V, A...> adjacently_tagged(std::string_view name, std::string_view tag_key,
                                                 std::string_view content_key, A... alts) {
  return VariantDesc<V, A...>{Tagging::adjacent, name, tag_key, content_key, std::tuple<A...>(alts...)};
}

// The first alternative (in declared order) that reads the value; otherwise "data did not
// match any variant of untagged enum Name".
template <class V, class... A>
constexpr VariantDesc<V, A...> untagged(std::string_view name, A... alts) {
  return VariantDesc<V, A...>{Tagging::untagged, name, {}, {}, std::tuple<A...>(alts...)};
}

template <class T>
concept Described = requires(const T* p) { qz_json_describe(p); };

template <class T>
inline constexpr auto descriptor = qz_json_describe(static_cast<const T*>(nullptr));

// ---- the entry points ---------------------------------------------------------------------------

template <class T>
T decode(ValueRef value, Source source = Source::text) {
  T out{};
  Codec<T>::decode(value, out, source);
  return out;
}

// Reads one T from one complete JSON text, bounded by `limits` before anything is parsed.
template <class T>
T decode(std::string_view text, const Limits& limits = {}) {
  const Document doc = Document::parse(text, limits);
  return decode<T>(doc.root());
}

template <class T>
T decode(std::span<const std::uint8_t> bytes, const Limits& limits = {}) {
  const Document doc = Document::parse(bytes, limits);
  return decode<T>(doc.root());
}

// Reads a T from an owned value (read as a kept value; errors carry no position).
template <class T>
T from_value(const Value& value) {
  const Document doc = Document::from(value);
  return decode<T>(doc.root(), Source::kept);
}

template <class T>
void encode_to(std::string& out, const T& value) {
  Writer w(out);
  Codec<T>::encode(w, value);
}

// Compact JSON text: fields in declared order, no white space.
template <class T>
std::string encode(const T& value) {
  std::string out;
  out.reserve(128);
  encode_to(out, value);
  return out;
}

// The indented form of to_pretty_string, fields in declared order.
template <class T>
std::string encode_pretty(const T& value) {
  const Document doc = Document::parse(encode(value), Limits{.max_bytes = std::numeric_limits<std::size_t>::max(),
                                                             .max_depth = std::numeric_limits<std::size_t>::max()});
  return to_pretty_string(doc.root());
}

template <class T>
Value to_value(const T& value) {
  const Document doc = Document::parse(encode(value), Limits{.max_bytes = std::numeric_limits<std::size_t>::max(),
                                                             .max_depth = std::numeric_limits<std::size_t>::max()});
  return Value::from(doc.root());
}

// One-line diagnostic text: "Name { field: value, ... }", strings quoted, secrets redacted.
template <class T>
std::string debug(const T& value) {
  std::string out;
  Codec<T>::debug(out, value);
  return out;
}

// ---- codecs of the standard types ---------------------------------------------------------------

template <>
struct Codec<bool> {
  static std::string expecting() { return "a boolean"; }
  static void decode(ValueRef v, bool& out, Source) {
    if (!v.is_bool()) v.invalid_type(expecting());
    out = v.bool_unchecked();
  }
  static void encode(Writer& w, bool b) { w.boolean(b); }
  static void debug(std::string& out, bool b) { out += b ? "true" : "false"; }
};

template <class T>
concept WireInteger = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                      !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> &&
                      !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>;

template <WireInteger T>
struct Codec<T> {
  static std::string expecting() { return std::string(detail::integer_name<T>()); }
  static void decode(ValueRef v, T& out, Source) {
    switch (v.kind()) {
      case Kind::uint64: {
        const std::uint64_t u = v.u64_unchecked();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
          detail::invalid_value(v, detail::integer_name<T>());
        }
        out = static_cast<T>(u);
        return;
      }
      case Kind::int64: {
        const std::int64_t i = v.i64_unchecked();
        if constexpr (std::is_signed_v<T>) {
          if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
            detail::invalid_value(v, detail::integer_name<T>());
          }
        } else {
          if (i < 0) detail::invalid_value(v, detail::integer_name<T>());
        }
        out = static_cast<T>(i);
        return;
      }
      default:
        v.invalid_type(expecting());
    }
  }
  static void encode(Writer& w, T value) {
    if constexpr (std::is_signed_v<T>) {
      w.i64(value);
    } else {
      w.u64(value);
    }
  }
  static void debug(std::string& out, T value) { fmt::format_to(std::back_inserter(out), "{}", value); }
};

template <>
struct Codec<double> {
  static std::string expecting() { return "f64"; }
  static void decode(ValueRef v, double& out, Source) {
    switch (v.kind()) {
      case Kind::uint64: out = static_cast<double>(v.u64_unchecked()); return;
      case Kind::int64: out = static_cast<double>(v.i64_unchecked()); return;
      case Kind::float64: out = v.f64_unchecked(); return;
      default: v.invalid_type(expecting());
    }
  }
  static void encode(Writer& w, double d) { w.f64(d); }
  static void debug(std::string& out, double d) { append_float(out, d); }
};

template <>
struct Codec<float> {
  static std::string expecting() { return "f32"; }
  static void decode(ValueRef v, float& out, Source source);
  static void encode(Writer& w, float f) { w.f32(f); }
  static void debug(std::string& out, float f) { append_float(out, f); }
};

template <>
struct Codec<std::string> {
  static std::string expecting() { return "a string"; }
  static void decode(ValueRef v, std::string& out, Source) {
    if (!v.is_string()) v.invalid_type(expecting());
    out.assign(v.string_unchecked());
  }
  static void encode(Writer& w, const std::string& s) { w.string(s); }
  static void debug(std::string& out, const std::string& s) { append_debug_string(out, s); }
};

// Any JSON value, kept as it is.
template <>
struct Codec<Value> {
  static std::string expecting() { return "any valid JSON value"; }
  static void decode(ValueRef v, Value& out, Source) { out = Value::from(v); }
  static void encode(Writer& w, const Value& v) { w.value(v); }
  static void debug(std::string& out, const Value& v) { out += to_string(v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static std::string expecting() { return Codec<T>::expecting(); }
  static void decode(ValueRef v, std::optional<T>& out, Source source) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    if (!out) out.emplace();
    Codec<T>::decode(v, *out, source);
  }
  static void encode(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::encode(w, *v);
    } else {
      w.null();
    }
  }
  static void debug(std::string& out, const std::optional<T>& v) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    Codec<T>::debug(out, *v);
    out += ')';
  }
};

template <class T, class Alloc>
struct Codec<std::vector<T, Alloc>> {
  static std::string expecting() { return "a sequence"; }
  static void decode(ValueRef v, std::vector<T, Alloc>& out, Source source) {
    if (!v.is_array()) v.invalid_type(expecting());
    out.clear();
    out.reserve(v.size());
    for (const ValueRef e : v.elements()) {
      if constexpr (std::is_same_v<T, bool>) {
        bool b = false;
        Codec<bool>::decode(e, b, source);
        out.push_back(b);
      } else {
        Codec<T>::decode(e, out.emplace_back(), source);
      }
    }
  }
  static void encode(Writer& w, const std::vector<T, Alloc>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::encode(w, e);
    w.end_array();
  }
  static void debug(std::string& out, const std::vector<T, Alloc>& v) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      Codec<T>::debug(out, e);
    }
    out += ']';
  }
};

// A fixed-size array: exactly N elements.
template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static std::string expecting() { return fmt::format("an array of length {}", N); }
  static void decode(ValueRef v, std::array<T, N>& out, Source source) {
    if (!v.is_array()) v.invalid_type(expecting());
    if (v.size() < N) detail::invalid_length(v, v.size(), expecting());
    if (v.size() > N) detail::too_many(v, N, source);
    std::size_t i = 0;
    for (const ValueRef e : v.elements()) Codec<T>::decode(e, out[i++], source);
  }
  static void encode(Writer& w, const std::array<T, N>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::encode(w, e);
    w.end_array();
  }
  static void debug(std::string& out, const std::array<T, N>& v) {
    out += '[';
    for (std::size_t i = 0; i < N; ++i) {
      if (i != 0) out += ", ";
      Codec<T>::debug(out, v[i]);
    }
    out += ']';
  }
};

namespace detail {

template <class Tuple>
struct TupleCodec {
  static constexpr std::size_t N = std::tuple_size_v<Tuple>;
  static std::string expecting() { return fmt::format("a tuple of size {}", N); }
  static void decode(ValueRef v, Tuple& out, Source source) {
    if (!v.is_array()) v.invalid_type(expecting());
    if (v.size() < N) invalid_length(v, v.size(), expecting());
    if (v.size() > N) too_many(v, N, source);
    auto it = v.elements().begin();
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((Codec<std::tuple_element_t<I, Tuple>>::decode(*it++, std::get<I>(out), source)), ...);
    }(std::make_index_sequence<N>{});
  }
  static void encode(Writer& w, const Tuple& v) {
    w.begin_array();
    std::apply([&](const auto&... e) { (Codec<std::remove_cvref_t<decltype(e)>>::encode(w, e), ...); }, v);
    w.end_array();
  }
  static void debug(std::string& out, const Tuple& v) {
    out += '(';
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((out += (I == 0 ? "" : ", "), Codec<std::tuple_element_t<I, Tuple>>::debug(out, std::get<I>(v))), ...);
    }(std::make_index_sequence<N>{});
    out += ')';
  }
};

}  // namespace detail

template <class A, class B>
struct Codec<std::pair<A, B>> : detail::TupleCodec<std::pair<A, B>> {};
template <class... T>
struct Codec<std::tuple<T...>> : detail::TupleCodec<std::tuple<T...>> {};

// An object whose member names are the keys; a repeated key is refused.
template <class T, class Compare, class Alloc>
struct Codec<std::map<std::string, T, Compare, Alloc>> {
  using Map = std::map<std::string, T, Compare, Alloc>;
  static std::string expecting() { return "a map"; }
  static void decode(ValueRef v, Map& out, Source source) {
    if (!v.is_object()) v.invalid_type(expecting());
    out.clear();
    for (const Member m : v.members()) {
      auto [it, fresh] = out.try_emplace(std::string(m.key()));
      if (!fresh) detail::duplicate_field(m);
      Codec<T>::decode(m.value(), it->second, source);
    }
  }
  static void encode(Writer& w, const Map& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      Codec<T>::encode(w, e);
    }
    w.end_object();
  }
  static void debug(std::string& out, const Map& v) {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += ", ";
      first = false;
      append_debug_string(out, k);
      out += ": ";
      Codec<T>::debug(out, e);
    }
    out += '}';
  }
};

// ---- codecs of declared types -------------------------------------------------------------------

namespace detail {

template <class T>
struct RecordInfo : std::false_type {};
template <class T>
  requires Described<T>
struct RecordInfo<T> {
  template <class D>
  struct check : std::false_type {};
  template <class... F>
  struct check<RecordDesc<T, F...>> : std::true_type {
    static constexpr std::size_t fields = sizeof...(F);
  };
  using info = check<std::remove_cvref_t<decltype(descriptor<T>)>>;
  static constexpr bool value = info::value;
};

}  // namespace detail

// A declared record type.
template <class T>
concept Record = detail::RecordInfo<T>::value;

template <class T>
concept UnitRecord = Record<T> && detail::RecordInfo<T>::info::fields == 0;

template <class T, class... F>
struct RecordCodec {
  static constexpr std::size_t N = sizeof...(F);
  static constexpr const RecordDesc<T, F...>& desc = descriptor<T>;
  static constexpr std::array<std::string_view, N> names = [] {
    std::array<std::string_view, N> a{};
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((a[I] = std::get<I>(descriptor<T>.fields).name), ...);
    }(std::make_index_sequence<N>{});
    return a;
  }();

  static std::string expecting() { return fmt::format("struct {}", desc.name); }

  static void decode(ValueRef v, T& out, Source source) {
    if (v.is_object()) {
      decode_members(v, out, source, nullptr);
    } else if (v.is_array()) {
      decode_elements(v, 0, out, source);
    } else {
      v.invalid_type(expecting());
    }
  }

  // The members of `object` as this record's fields; a member named `*skip` is passed over.
  static void decode_members(ValueRef object, T& out, Source source, const std::string_view* skip) {
    std::bitset<(N == 0 ? 1 : N)> seen;
    for (const Member m : object.members()) {
      const std::string_view key = m.key();
      if (skip != nullptr && key == *skip) continue;
      const std::size_t i = find(key);
      if (i == N) {
        if (desc.unknown == Unknown::deny) detail::unknown_field(m, names);
        continue;
      }
      if (seen[i]) detail::duplicate_field(m);
      seen.set(i);
      decode_field(i, m.value(), out, source);
    }
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (finish_field<I>(object, seen[I], out), ...);
    }(std::make_index_sequence<N>{});
  }

  // The elements of `array` from index `skip` on as this record's fields in order.
  static void decode_elements(ValueRef array, std::size_t skip, T& out, Source source) {
    const std::size_t n = array.size() - skip;
    auto it = array.elements().begin();
    for (std::size_t i = 0; i < skip; ++i) ++it;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((I < n ? (decode_one<I>(*it, out, source), ++it, 0) : (missing_element<I>(array, n), 0)), ...);
    }(std::make_index_sequence<N>{});
    if (n > N) detail::too_many(array, skip + N, source);
  }

  static void encode(Writer& w, const T& v) {
    w.begin_object();
    encode_fields(w, v);
    w.end_object();
  }

  static void encode_fields(Writer& w, const T& v) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (encode_one<I>(w, v), ...);
    }(std::make_index_sequence<N>{});
  }

  static void debug(std::string& out, const T& v) {
    out += desc.name;
    if constexpr (N != 0) {
      out += " { ";
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (debug_one<I>(out, v), ...);
      }(std::make_index_sequence<N>{});
      out += " }";
    }
  }

 private:
  static std::size_t find(std::string_view key) {
    std::size_t found = N;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((key == names[I] ? (found = I, true) : false) || ...);
    }(std::make_index_sequence<N>{});
    return found;
  }

  template <std::size_t I>
  using member_t = typename std::tuple_element_t<I, std::tuple<F...>>::member_type;

  template <std::size_t I>
  static void decode_one(ValueRef v, T& out, Source source) {
    if constexpr (std::get<I>(desc.fields).is_secret) {
      const RedactValues redact;
      Codec<member_t<I>>::decode(v, out.*(std::get<I>(desc.fields).member), source);
    } else {
      Codec<member_t<I>>::decode(v, out.*(std::get<I>(desc.fields).member), source);
    }
  }

  static void decode_field(std::size_t i, ValueRef v, T& out, Source source) {
    detail::with_index<N>(i, [&]<std::size_t I>() { decode_one<I>(v, out, source); });
  }

  template <std::size_t I>
  static void finish_field(ValueRef object, bool seen, T& out) {
    if (seen) return;
    constexpr const auto& f = std::get<I>(desc.fields);
    if constexpr (f.presence == Presence::required) {
      detail::missing_field(object, f.name);
    } else if constexpr (f.presence == Presence::optional) {
      if constexpr (detail::is_optional<member_t<I>>::value) (out.*(f.member)).reset();
    }
  }

  template <std::size_t I>
  static void missing_element(ValueRef array, std::size_t n) {
    if constexpr (std::get<I>(desc.fields).presence != Presence::defaulted) {
      detail::invalid_length(array, n, fmt::format("struct {} with {} elements", desc.name, N));
    }
  }

  template <std::size_t I>
  static void encode_one(Writer& w, const T& v) {
    constexpr const auto& f = std::get<I>(desc.fields);
    const auto& m = v.*(f.member);
    if constexpr (detail::is_optional<member_t<I>>::value) {
      if (!m && !f.null_when_none) return;
    }
    w.key(f.name);
    Codec<member_t<I>>::encode(w, m);
  }

  template <std::size_t I>
  static void debug_one(std::string& out, const T& v) {
    constexpr const auto& f = std::get<I>(desc.fields);
    if constexpr (I != 0) out += ", ";
    out += f.name;
    out += ": ";
    const auto& m = v.*(f.member);
    if constexpr (f.is_secret) {
      if constexpr (detail::is_optional<member_t<I>>::value) {
        out += m ? "Some(<redacted>)" : "None";
      } else {
        out += "<redacted>";
      }
    } else {
      Codec<member_t<I>>::debug(out, m);
    }
  }
};

template <class E, std::size_t N>
struct EnumCodec {
  static constexpr const EnumDesc<E, N>& desc = descriptor<E>;
  static constexpr std::array<std::string_view, N> names = [] {
    std::array<std::string_view, N> a{};
    for (std::size_t i = 0; i < N; ++i) a[i] = descriptor<E>.entries[i].name;
    return a;
  }();

  static std::string expecting() { return fmt::format("enum {}", desc.name); }
  static void decode(ValueRef v, E& out, Source source) {
    out = desc.entries[detail::read_variant_name(v, names, source, true, detail::npos)].value;
  }
  static void encode(Writer& w, E value) { w.string(name_of(value)); }
  static void debug(std::string& out, E value) {
    for (const auto& e : desc.entries) {
      if (e.value == value) {
        out += e.name;
        return;
      }
    }
    fmt::format_to(std::back_inserter(out), "{}({})", desc.name,
                   static_cast<std::underlying_type_t<E>>(value));
  }

 private:
  static std::string_view name_of(E value) {
    for (const auto& e : desc.entries) {
      if (e.value == value) return e.name;
    }
    // Only a value cast from a number lands here: writing it would lose it.
    throw Error(fmt::format("enum {} has no name for the value {}", desc.name,
                            static_cast<std::underlying_type_t<E>>(value)));
  }
};

namespace detail {

template <class... A>
std::variant<A...>& as_std_variant(std::variant<A...>& v) {
  return v;
}
template <class... A>
const std::variant<A...>& as_std_variant(const std::variant<A...>& v) {
  return v;
}

}  // namespace detail

template <class V, class... A>
struct VariantCodec {
  using StdVariant = std::remove_cvref_t<decltype(detail::as_std_variant(std::declval<V&>()))>;
  static constexpr std::size_t K = sizeof...(A);
  static constexpr const VariantDesc<V, A...>& desc = descriptor<V>;

  static_assert(std::variant_size_v<StdVariant> == K, "declare one alternative for each type of the variant");
  static_assert([]<std::size_t... I>(std::index_sequence<I...>) {
    return (std::is_same_v<typename A::type, std::variant_alternative_t<I, StdVariant>> && ...);
  }(std::make_index_sequence<K>{}), "alternatives must be declared in the order of the variant's types");

  template <std::size_t I>
  using alt_t = std::variant_alternative_t<I, StdVariant>;

  static constexpr std::array<std::string_view, K> tags = [] {
    std::array<std::string_view, K> a{};
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((a[I] = std::get<I>(descriptor<V>.alts).tag), ...);
    }(std::make_index_sequence<K>{});
    return a;
  }();

  static constexpr std::size_t catch_all = [] {
    std::size_t found = detail::npos;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((std::get<I>(descriptor<V>.alts).is_catch_all ? (found = I, 0) : 0), ...);
    }(std::make_index_sequence<K>{});
    return found;
  }();

  static_assert(catch_all == detail::npos || desc.tagging != Tagging::untagged,
                "an untagged variant has no catch-all alternative");
  static_assert([]<std::size_t... I>(std::index_sequence<I...>) {
    return ((!std::get<I>(descriptor<V>.alts).is_catch_all || UnitRecord<alt_t<I>>) && ...);
  }(std::make_index_sequence<K>{}), "the catch-all alternative must be a record without fields");
  static_assert(desc.tagging != Tagging::internal || (Record<typename A::type> && ...),
                "the alternatives of an internally tagged variant are records");

  static std::string expecting() {
    switch (desc.tagging) {
      case Tagging::internal: return fmt::format("internally tagged enum {}", desc.name);
      case Tagging::adjacent: return fmt::format("adjacently tagged enum {}", desc.name);
      case Tagging::untagged: break;
    }
    return fmt::format("untagged enum {}", desc.name);
  }

  static void decode(ValueRef v, V& out, Source source) {
    if constexpr (desc.tagging == Tagging::internal) {
      decode_internal(v, out, source);
    } else if constexpr (desc.tagging == Tagging::adjacent) {
      decode_adjacent(v, out, source);
    } else {
      decode_untagged(v, out, source);
    }
  }

  static void encode(Writer& w, const V& v) {
    const StdVariant& sv = detail::as_std_variant(v);
    detail::with_index<K>(sv.index(), [&]<std::size_t I>() {
      constexpr const auto& a = std::get<I>(desc.alts);
      const auto& value = std::get<I>(sv);
      if constexpr (desc.tagging == Tagging::internal) {
        w.begin_object();
        w.key(desc.tag_key);
        w.string(a.tag);
        Codec<alt_t<I>>::encode_fields(w, value);
        w.end_object();
      } else if constexpr (desc.tagging == Tagging::adjacent) {
        w.begin_object();
        w.key(desc.tag_key);
        w.string(a.tag);
        if constexpr (!UnitRecord<alt_t<I>>) {
          w.key(desc.content_key);
          Codec<alt_t<I>>::encode(w, value);
        }
        w.end_object();
      } else {
        Codec<alt_t<I>>::encode(w, value);
      }
    });
  }

  static void debug(std::string& out, const V& v) {
    const StdVariant& sv = detail::as_std_variant(v);
    detail::with_index<K>(sv.index(), [&]<std::size_t I>() {
      constexpr const auto& a = std::get<I>(desc.alts);
      if constexpr (UnitRecord<alt_t<I>>) {
        if (!a.name.empty()) {
          out += a.name;
        } else {
          Codec<alt_t<I>>::debug(out, std::get<I>(sv));
        }
      } else if (!a.name.empty()) {
        out += a.name;
        out += '(';
        Codec<alt_t<I>>::debug(out, std::get<I>(sv));
        out += ')';
      } else {
        Codec<alt_t<I>>::debug(out, std::get<I>(sv));
      }
    });
  }

 private:
  static std::size_t tag_index(ValueRef name_value, std::string_view name) {
    for (std::size_t i = 0; i < K; ++i) {
      if (tags[i] == name) return i;
    }
    if (catch_all != detail::npos) return catch_all;
    detail::unknown_variant(name_value, name, tags);
  }

  // A tag written as a plain string.
  static std::size_t plain_tag(ValueRef v) {
    if (!v.is_string()) v.invalid_type("variant identifier");
    return tag_index(v, v.string_unchecked());
  }

  static void decode_internal(ValueRef v, V& out, Source source) {
    StdVariant& sv = detail::as_std_variant(out);
    if (v.is_object()) {
      std::optional<Member> tag;
      for (const Member m : v.members()) {
        if (m.key() != desc.tag_key) continue;
        if (tag) detail::duplicate_field(m);
        tag = m;
      }
      if (!tag) detail::missing_field(v, desc.tag_key);
      const std::size_t index = plain_tag(tag->value());
      detail::with_index<K>(index, [&]<std::size_t I>() {
        auto& a = sv.template emplace<I>();
        if constexpr (!UnitRecord<alt_t<I>>) {
          Codec<alt_t<I>>::decode_members(v, a, source, &desc.tag_key);
        }
      });
    } else if (v.is_array()) {
      if (v.size() == 0) detail::invalid_length(v, 0, expecting());
      const std::size_t index = plain_tag(*v.elements().begin());
      detail::with_index<K>(index, [&]<std::size_t I>() {
        auto& a = sv.template emplace<I>();
        if constexpr (!UnitRecord<alt_t<I>>) {
          Codec<alt_t<I>>::decode_elements(v, 1, a, source);
        }
      });
    } else {
      v.invalid_type(expecting());
    }
  }

  static void decode_content(std::size_t index, ValueRef content, StdVariant& sv, Source source) {
    detail::with_index<K>(index, [&]<std::size_t I>() {
      auto& a = sv.template emplace<I>();
      if constexpr (UnitRecord<alt_t<I>>) {
        if (I != catch_all && !content.is_null()) content.invalid_type("unit");
      } else {
        Codec<alt_t<I>>::decode(content, a, source);
      }
    });
  }

  static bool is_unit(std::size_t index) {
    bool unit = false;
    detail::with_index<K>(index, [&]<std::size_t I>() { unit = UnitRecord<alt_t<I>>; });
    return unit;
  }

  static void decode_adjacent(ValueRef v, V& out, Source source) {
    StdVariant& sv = detail::as_std_variant(out);
    if (v.is_object()) {
      std::size_t index = detail::npos;
      std::optional<ValueRef> kept;
      bool content_read = false;
      for (const Member m : v.members()) {
        const std::string_view key = m.key();
        if (key == desc.tag_key) {
          if (index != detail::npos) detail::duplicate_field(m);
          index = detail::read_variant_name(m.value(), tags, source, true, catch_all);
          if (kept) {
            decode_content(index, *kept, sv, Source::kept);
            content_read = true;
            kept.reset();
          }
        } else if (key == desc.content_key) {
          if (content_read || kept) detail::duplicate_field(m);
          if (index != detail::npos) {
            decode_content(index, m.value(), sv, source);
            content_read = true;
          } else {
            kept = m.value();
          }
        }
      }
      if (index == detail::npos) detail::missing_field(v, desc.tag_key);
      if (!content_read) {
        if (!is_unit(index)) detail::missing_field(v, desc.content_key);
        detail::with_index<K>(index, [&]<std::size_t I>() { sv.template emplace<I>(); });
      }
    } else if (v.is_array()) {
      if (v.size() < 2) detail::invalid_length(v, v.size(), expecting());
      auto it = v.elements().begin();
      const std::size_t index = plain_tag(*it);
      ++it;
      decode_content(index, *it, sv, source);
      if (v.size() > 2) detail::too_many(v, 2, source);
    } else {
      v.invalid_type(expecting());
    }
  }

  static void decode_untagged(ValueRef v, V& out, Source source) {
    bool done = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((try_alternative<I>(v, out, source) ? (done = true) : false) || ...);
    }(std::make_index_sequence<K>{});
    if (!done) v.fail_at_end(fmt::format("data did not match any variant of untagged enum {}", desc.name));
  }

  template <std::size_t I>
  static bool try_alternative(ValueRef v, V& out, Source source) {
    alt_t<I> candidate{};
    try {
      Codec<alt_t<I>>::decode(v, candidate, source);
    } catch (const Error&) {
      return false;
    }
    detail::as_std_variant(out).template emplace<I>(std::move(candidate));
    return true;
  }
};

namespace detail {

template <class T, class D>
struct DescribedCodec;
template <class T, class... F>
struct DescribedCodec<T, RecordDesc<T, F...>> {
  using type = RecordCodec<T, F...>;
};
template <class E, std::size_t N>
struct DescribedCodec<E, EnumDesc<E, N>> {
  using type = EnumCodec<E, N>;
};
template <class V, class... A>
struct DescribedCodec<V, VariantDesc<V, A...>> {
  using type = VariantCodec<V, A...>;
};

}  // namespace detail

template <class T>
  requires Described<T>
struct Codec<T> : detail::DescribedCodec<T, std::remove_cvref_t<decltype(descriptor<T>)>>::type {};

}  // namespace qz_base::json

// ---- declaration macros ---------------------------------------------------------------------------

#define QZ_JSON_PARENS_ ()
#define QZ_JSON_EXPAND_(...) QZ_JSON_EXPAND4_(QZ_JSON_EXPAND4_(QZ_JSON_EXPAND4_(QZ_JSON_EXPAND4_(__VA_ARGS__))))
#define QZ_JSON_EXPAND4_(...) QZ_JSON_EXPAND3_(QZ_JSON_EXPAND3_(QZ_JSON_EXPAND3_(QZ_JSON_EXPAND3_(__VA_ARGS__))))
#define QZ_JSON_EXPAND3_(...) QZ_JSON_EXPAND2_(QZ_JSON_EXPAND2_(QZ_JSON_EXPAND2_(QZ_JSON_EXPAND2_(__VA_ARGS__))))
#define QZ_JSON_EXPAND2_(...) QZ_JSON_EXPAND1_(QZ_JSON_EXPAND1_(QZ_JSON_EXPAND1_(QZ_JSON_EXPAND1_(__VA_ARGS__))))
#define QZ_JSON_EXPAND1_(...) __VA_ARGS__
#define QZ_JSON_FOR_EACH_(macro, type, ...) \
  __VA_OPT__(QZ_JSON_EXPAND_(QZ_JSON_FOR_EACH_STEP_(macro, type, __VA_ARGS__)))
#define QZ_JSON_FOR_EACH_STEP_(macro, type, a, ...) \
  macro(type, a) __VA_OPT__(QZ_JSON_FOR_EACH_AGAIN_ QZ_JSON_PARENS_(macro, type, __VA_ARGS__))
#define QZ_JSON_FOR_EACH_AGAIN_() QZ_JSON_FOR_EACH_STEP_
#define QZ_JSON_FIELD_(type, member) , ::qz_base::json::field(#member, &type::member)
#define QZ_JSON_ENTRY_(type, value) , ::qz_base::json::entry(type::value, #value)

#define QZ_JSON_RECORD_WITH_(type, policy, ...)                                          \
  [[maybe_unused]] constexpr auto qz_json_describe(const type*) {                        \
    return ::qz_base::json::record<type>(#type, policy QZ_JSON_FOR_EACH_(QZ_JSON_FIELD_, \
                                                                         type, __VA_ARGS__)); \
  }

// A record whose wire names are its member names; unknown keys are ignored.
#define QZ_JSON_RECORD(type, ...) QZ_JSON_RECORD_WITH_(type, ::qz_base::json::Unknown::ignore, __VA_ARGS__)
// The same, refusing unknown keys ("unknown field `x`, expected one of ...").
#define QZ_JSON_RECORD_DENY_UNKNOWN(type, ...) \
  QZ_JSON_RECORD_WITH_(type, ::qz_base::json::Unknown::deny, __VA_ARGS__)

// An enumeration written as the names of its enumerators.
#define QZ_JSON_ENUM(type, ...)                                                        \
  [[maybe_unused]] constexpr auto qz_json_describe(const type*) {                      \
    return ::qz_base::json::enumeration<type>(#type QZ_JSON_FOR_EACH_(QZ_JSON_ENTRY_, type, \
                                                                      __VA_ARGS__));   \
  }
