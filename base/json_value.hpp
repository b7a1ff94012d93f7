// The strict JSON reader, its read-only document, an owned value and the compact writer.
//
// Every wire record and private file of the system is read through here (base/json.hpp declares
// records on top). The lexer is nlohmann-json's, driven through its SAX interface; this layer adds
// what that reader lacks: a byte bound checked before parsing, a nesting limit, refusal of
// duplicate keys and of a leading byte-order mark, and errors that say where reading stopped.
//
// A parsed Document is a flat vector of nodes plus one arena for every decoded string, so a
// message costs two allocations however many members it has. Each node remembers the byte offset
// where its token ended (for arrays and objects also where they closed), which is the position a
// later decoding error reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace qz_base::json {

// A failure to read or decode JSON. The message is the reason followed by " at line L column C"
// when the position is known (it is not for values built in memory, nor for the size bound).
class Error : public qz_base::ErrorType<Error> {
 public:
  explicit Error(std::string reason);
  Error(std::string reason, std::size_t line, std::size_t column);

  // The text without the position.
  const std::string& reason() const noexcept { return reason_; }
  bool has_position() const noexcept { return line_ != 0; }
  // 1-based line; the column counts the bytes read on that line (0 before the first).
  std::size_t line() const noexcept { return line_; }
  std::size_t column() const noexcept { return column_; }

 private:
  std::string reason_;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
};

// What happens to a key that occurs twice in one object.
enum class DuplicateKeys : std::uint8_t {
  // Refused at any level while parsing: "duplicate field `k`".
  refuse,
  // Left to the decoder: a repeated key that a record reads is refused, a repeated key it skips
  // is skipped. Raw documents parsed this way may hold both members.
  refuse_known,
};

// Bounds applied to outside input. The byte bound is checked before anything is parsed.
struct Limits {
  std::size_t max_bytes = std::size_t{1} << 20;
  // Arrays and objects nested deeper than this are refused; the outer value is level 1.
  std::size_t max_depth = 127;
  DuplicateKeys duplicates = DuplicateKeys::refuse;
};

// Number kinds are kept apart as the text had them: non-negative integers are uint64, negative
// ones int64, anything with a fraction or exponent (or an integer too large for 64 bits) float64.
enum class Kind : std::uint8_t { null, boolean, int64, uint64, float64, string, array, object };

class Document;
class ValueRef;

namespace detail {

struct Node {
  // int64/uint64/double bits; for strings and keys the arena offset; for arrays and objects the
  // index one past the last descendant (low half) and the offset of the closing bracket (high).
  std::uint64_t payload;
  std::uint32_t offset;  // byte offset just past the token (past the opening bracket)
  std::uint32_t count;   // string length, element count or member count
  Kind kind;
  bool key;              // an object member's name
};

}  // namespace detail

// One member of an object: its name and its value.
struct Member;

// A read-only view of one value inside a Document. Cheap to copy; valid while the Document lives.
class ValueRef {
 public:
  ValueRef() = default;

  Kind kind() const noexcept { return node().kind; }
  bool is_null() const noexcept { return kind() == Kind::null; }
  bool is_bool() const noexcept { return kind() == Kind::boolean; }
  bool is_integer() const noexcept { return kind() == Kind::int64 || kind() == Kind::uint64; }
  bool is_number() const noexcept { return is_integer() || kind() == Kind::float64; }
  bool is_string() const noexcept { return kind() == Kind::string; }
  bool is_array() const noexcept { return kind() == Kind::array; }
  bool is_object() const noexcept { return kind() == Kind::object; }

  // Typed reads; the wrong kind throws Error "invalid type: ..., expected ...".
  bool as_bool() const;
  std::string_view as_string() const;
  std::int64_t as_i64() const;   // any integer that fits
  std::uint64_t as_u64() const;  // any non-negative integer
  double as_f64() const;         // any number

  // Unchecked payloads, for code that switched on kind() already.
  bool bool_unchecked() const noexcept { return node().payload != 0; }
  std::int64_t i64_unchecked() const noexcept { return static_cast<std::int64_t>(node().payload); }
  std::uint64_t u64_unchecked() const noexcept { return node().payload; }
  double f64_unchecked() const noexcept;
  std::string_view string_unchecked() const noexcept;

  // Elements of an array or members of an object; 0 for anything else.
  std::size_t size() const noexcept {
    return (is_array() || is_object()) ? node().count : 0;
  }

  class ElementIterator;
  class MemberIterator;
  struct Elements;
  struct Members;
  // The elements of an array (empty for anything else).
  Elements elements() const noexcept;
  // The members of an object in text order (empty for anything else).
  Members members() const noexcept;
  // The element at `index` of an array; throws when out of range.
  ValueRef at(std::size_t index) const;
  // The value of the first member named `key` of an object.
  std::optional<ValueRef> find(std::string_view key) const noexcept;

  const Document& document() const noexcept { return *doc_; }
  std::size_t index() const noexcept { return index_; }

  // Errors positioned at this value (where its token ended, or at its opening bracket) and at
  // its end (the closing bracket of an array or object).
  [[noreturn]] void fail(std::string reason) const;
  [[noreturn]] void fail_at_end(std::string reason) const;
  Error error(std::string reason) const;
  Error error_at_end(std::string reason) const;

  // How this value reads in an "invalid type" message: `string "abc"`, "integer `5`", "map"...
  // Inside a RedactValues scope only the kind is shown ("string", "integer").
  std::string unexpected() const;
  // Throws "invalid type: <unexpected>, expected <expected>".
  [[noreturn]] void invalid_type(std::string_view expected) const;

 private:
  friend class Document;
  friend struct Member;
  ValueRef(const Document* doc, std::uint32_t index) : doc_(doc), index_(index) {}
  const detail::Node& node() const noexcept;
  std::uint32_t next() const noexcept;  // index of the node after this value's subtree

  const Document* doc_ = nullptr;
  std::uint32_t index_ = 0;
};

struct Member {
  std::string_view key() const noexcept;
  ValueRef value() const noexcept { return ValueRef(doc, index + 1); }
  // Errors positioned at the member's name.
  [[noreturn]] void fail(std::string reason) const;

  const Document* doc;
  std::uint32_t index;  // of the key node
};

class ValueRef::ElementIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = ValueRef;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = ValueRef;

  ElementIterator() = default;
  ValueRef operator*() const noexcept { return ValueRef(doc_, index_); }
  ElementIterator& operator++() noexcept {
    index_ = ValueRef(doc_, index_).next();
    return *this;
  }
  ElementIterator operator++(int) noexcept {
    auto copy = *this;
    ++*this;
    return copy;
  }
  bool operator==(const ElementIterator& other) const noexcept { return index_ == other.index_; }

 private:
  friend class ValueRef;
  ElementIterator(const Document* doc, std::uint32_t index) : doc_(doc), index_(index) {}
  const Document* doc_ = nullptr;
  std::uint32_t index_ = 0;
};

class ValueRef::MemberIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Member;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = Member;

  MemberIterator() = default;
  Member operator*() const noexcept { return Member{doc_, index_}; }
  MemberIterator& operator++() noexcept {
    index_ = ValueRef(doc_, index_ + 1).next();
    return *this;
  }
  MemberIterator operator++(int) noexcept {
    auto copy = *this;
    ++*this;
    return copy;
  }
  bool operator==(const MemberIterator& other) const noexcept { return index_ == other.index_; }

 private:
  friend class ValueRef;
  MemberIterator(const Document* doc, std::uint32_t index) : doc_(doc), index_(index) {}
  const Document* doc_ = nullptr;
  std::uint32_t index_ = 0;
};

struct ValueRef::Elements {
  ElementIterator first, last;
  ElementIterator begin() const noexcept { return first; }
  ElementIterator end() const noexcept { return last; }
};

struct ValueRef::Members {
  MemberIterator first, last;
  MemberIterator begin() const noexcept { return first; }
  MemberIterator end() const noexcept { return last; }
};

// While one lives on this thread, error messages name the kind of an offending value but not
// its content, so a secret written with the wrong type does not end up in a log.
class RedactValues {
 public:
  RedactValues() noexcept { ++depth_; }
  ~RedactValues() { --depth_; }
  RedactValues(const RedactValues&) = delete;
  RedactValues& operator=(const RedactValues&) = delete;
  static bool active() noexcept { return depth_ != 0; }

 private:
  static thread_local int depth_;
};

class Value;

// A parsed JSON text (or an owned Value turned into the same form). Move-only in spirit: copying
// is allowed but every ValueRef points into the Document it came from.
class Document {
 public:
  Document() = default;

  // Parses one complete JSON text: whitespace (space, tab, line feed, carriage return) around
  // one value, nothing else. Throws Error.
  static Document parse(std::string_view text, const Limits& limits = {});
  static Document parse(std::span<const std::uint8_t> bytes, const Limits& limits = {});
  // The same tree as `value`; its values carry no position.
  static Document from(const Value& value);

  ValueRef root() const noexcept { return ValueRef(this, 0); }
  bool has_positions() const noexcept { return positions_; }
  // 1-based line and the column (bytes read on that line) of a byte offset.
  std::pair<std::size_t, std::size_t> line_column(std::size_t offset) const noexcept;
  Error error_at(std::size_t offset, std::string reason) const;

  // Node storage, for the builders in json_value.cpp.
  std::vector<detail::Node>& nodes() noexcept { return nodes_; }
  const std::vector<detail::Node>& nodes() const noexcept { return nodes_; }
  std::string& arena() noexcept { return arena_; }
  const std::string& arena() const noexcept { return arena_; }

 private:
  std::vector<detail::Node> nodes_;
  std::string arena_;
  std::vector<std::uint32_t> newlines_;  // offsets of the line feeds of the text
  bool positions_ = false;
};

// Parses `text` (see Document::parse).
inline Document parse(std::string_view text, const Limits& limits = {}) {
  return Document::parse(text, limits);
}

// An owned, writable JSON value. Objects keep their members in insertion order.
class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::vector<std::pair<std::string, Value>>;

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : data_(b) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Value(I i) noexcept {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        data_ = static_cast<std::int64_t>(i);
        return;
      }
    }
    data_ = static_cast<std::uint64_t>(i);
  }
  Value(double d) noexcept : data_(d) {}
  Value(std::string s) noexcept : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) noexcept : data_(std::move(a)) {}
  Value(Object o) noexcept : data_(std::move(o)) {}

  // A deep copy of a parsed value.
  static Value from(ValueRef ref);

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  bool is_null() const noexcept { return kind() == Kind::null; }

  // Pointers to the payload when the kind matches, else null.
  const bool* if_bool() const noexcept { return std::get_if<bool>(&data_); }
  const std::int64_t* if_i64() const noexcept { return std::get_if<std::int64_t>(&data_); }
  const std::uint64_t* if_u64() const noexcept { return std::get_if<std::uint64_t>(&data_); }
  const double* if_f64() const noexcept { return std::get_if<double>(&data_); }
  const std::string* if_string() const noexcept { return std::get_if<std::string>(&data_); }
  const Array* if_array() const noexcept { return std::get_if<Array>(&data_); }
  const Object* if_object() const noexcept { return std::get_if<Object>(&data_); }
  Array* if_array() noexcept { return std::get_if<Array>(&data_); }
  Object* if_object() noexcept { return std::get_if<Object>(&data_); }

  // The first member named `key`, or null.
  const Value* find(std::string_view key) const noexcept;
  // Sets member `key` (replacing an existing one) of an object; a null value becomes an object.
  Value& set(std::string_view key, Value value);
  // Appends to an array; a null value becomes an array.
  Value& push_back(Value value);

  friend bool operator==(const Value& a, const Value& b) noexcept;

 private:
  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object>
      data_;
};

// The compact writer: no white space, strings escaped minimally (", \, control characters as
// \n \t \r \b \f or \u00XX; other characters as they are), floats in their shortest form that
// reads back to the same number, with ".0" when integral; NaN and infinities as null. Commas
// are placed by the writer. Bytes that are not valid UTF-8 are written as U+FFFD, so the output
// is always valid JSON.
class Writer {
 public:
  explicit Writer(std::string& out) noexcept : out_(out) {}

  void null() { value_prefix(); out_ += "null"; }
  void boolean(bool b) { value_prefix(); out_ += b ? "true" : "false"; }
  void i64(std::int64_t v);
  void u64(std::uint64_t v);
  void f64(double v);
  void f32(float v);
  void string(std::string_view s) { value_prefix(); append_string(out_, s); }
  void begin_object() { value_prefix(); out_ += '{'; need_comma_ = false; }
  void key(std::string_view k) {
    if (need_comma_) out_ += ',';
    append_string(out_, k);
    out_ += ':';
    need_comma_ = false;
  }
  void end_object() { out_ += '}'; need_comma_ = true; }
  void begin_array() { value_prefix(); out_ += '['; need_comma_ = false; }
  void end_array() { out_ += ']'; need_comma_ = true; }
  void value(ValueRef v);
  void value(const Value& v);

  std::string& out() noexcept { return out_; }

  // `s` as a quoted JSON string appended to `out`.
  static void append_string(std::string& out, std::string_view s);

 private:
  void value_prefix() {
    if (need_comma_) out_ += ',';
    need_comma_ = true;
  }

  std::string& out_;
  bool need_comma_ = false;
};

// Shortest round-trip text of a double, with ".0" when integral ("1.0", "0.1", "1e+300").
void append_float(std::string& out, double v);
void append_float(std::string& out, float v);

// `s` as diagnostics show a string: in double quotes, with quotes, backslashes and control
// characters escaped (\" \\ \n \r \t \0, others as \u{1b}).
void append_debug_string(std::string& out, std::string_view s);

// Compact JSON text of a value.
std::string to_string(ValueRef v);
// Indented JSON text: each member and element on its own line, two spaces per level, ": "
// between a key and its value, empty objects and arrays as {} and [], no final line break.
std::string to_pretty_string(ValueRef v);
std::string to_string(const Value& v);

// ---- inline definitions ----

inline const detail::Node& ValueRef::node() const noexcept { return doc_->nodes()[index_]; }

inline std::uint32_t ValueRef::next() const noexcept {
  const auto& n = node();
  if (n.kind == Kind::array || n.kind == Kind::object) {
    return static_cast<std::uint32_t>(n.payload);
  }
  return index_ + 1;
}

inline std::string_view ValueRef::string_unchecked() const noexcept {
  const auto& n = node();
  return std::string_view(doc_->arena()).substr(static_cast<std::size_t>(n.payload), n.count);
}

inline std::string_view Member::key() const noexcept {
  const auto& n = doc->nodes()[index];
  return std::string_view(doc->arena()).substr(static_cast<std::size_t>(n.payload), n.count);
}

inline ValueRef::Elements ValueRef::elements() const noexcept {
  if (!is_array()) return {ElementIterator(doc_, 0), ElementIterator(doc_, 0)};
  return {ElementIterator(doc_, index_ + 1), ElementIterator(doc_, next())};
}

inline ValueRef::Members ValueRef::members() const noexcept {
  if (!is_object()) return {MemberIterator(doc_, 0), MemberIterator(doc_, 0)};
  return {MemberIterator(doc_, index_ + 1), MemberIterator(doc_, next())};
}

}  // namespace qz_base::json
