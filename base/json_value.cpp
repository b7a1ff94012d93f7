/*
 * Parses JSON text into a flat document, reads it through light references, copies it to and from
 * an owned tree, and writes either form back as text. Parsing drives nlohmann's SAX parser over a
 * tracking iterator; its events append nodes in pre-order to one vector and decoded string bytes
 * to one arena. A container's node records its child count and the index one past its last
 * descendant, which bounds its subtree. Offsets kept in the nodes become a line and column only
 * when an error is raised. References read from the document and depend on it, while the tree owns
 * its data.
 */
#include "base/json_value.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qz_base::json {

namespace {

std::string with_position(const std::string& reason, std::size_t line, std::size_t column) {
  return fmt::format("{} at line {} column {}", reason, line, column);
}

}  // namespace

Error::Error(std::string reason) : ErrorType(reason), reason_(std::move(reason)) {}

// The base class is initialised before the members, so with_position still sees the full reason;
// the move into reason_ comes after it.
Error::Error(std::string reason, std::size_t line, std::size_t column)
    : ErrorType(with_position(reason, line, column)),
      reason_(std::move(reason)),
      line_(line),
      column_(column) {}

// ---------------------------------------------------------------------------------------------
// Parsing

namespace {

// nlohmann's SAX events carry no position. Its input adapter reads through this iterator, which
// moves a shared cursor, so the handler sees how far the lexer has read at every event. The
// lexer reads one character past a number (and nothing past other tokens); the handler takes
// that look-ahead back.
struct Cursor {
  const char* pos;
  const char* end;
  bool eof = false;  // the lexer asked for a character past the end
};

// All copies made from one cursor share its position, so advancing any of them advances the rest.
// The end sentinel has no cursor: it can be compared, but must not be dereferenced or incremented.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  explicit TrackingIterator(Cursor* cursor) : cursor_(cursor) {}
  // The end sentinel.
  explicit TrackingIterator(const char* end) : end_(end) {}

  reference operator*() const { return *cursor_->pos; }
  TrackingIterator& operator++() {
    ++cursor_->pos;
    return *this;
  }
  TrackingIterator operator++(int) {
    auto copy = *this;
    ++cursor_->pos;
    return copy;
  }
  friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) {
    const char* pa = a.cursor_ != nullptr ? a.cursor_->pos : a.end_;
    const char* pb = b.cursor_ != nullptr ? b.cursor_->pos : b.end_;
    if (pa != pb) return false;
    // The lexer compares with the sentinel before it reads, so equality means it wanted a
    // character that is not there. Merely having consumed the last character does not set the
    // flag; number_end and classify depend on that difference.
    if (a.cursor_ != nullptr) a.cursor_->eof = true;
    if (b.cursor_ != nullptr) b.cursor_->eof = true;
    return true;
  }

 private:
  Cursor* cursor_ = nullptr;
  const char* end_ = nullptr;
};

// Number of keys in one object at which unique_key stops comparing one by one and builds a hash
// set.
constexpr std::size_t kLinearKeyScan = 16;

// SAX handler that fills the document's nodes and arena. A handler that returns false stops the
// parse, and by then offset_ and reason_ hold what Document::parse throws. The cursor, the limits
// and the document are held by reference and must outlive it.
class Builder {
 public:
  using json = nlohmann::json;

  Builder(Document& doc, Cursor& cursor, const char* begin, const Limits& limits)
      : nodes_(doc.nodes()), arena_(doc.arena()), cursor_(cursor), begin_(begin),
        limits_(limits) {}

  bool null() { return scalar(Kind::null, 0, consumed()); }
  bool boolean(bool b) { return scalar(Kind::boolean, b ? 1 : 0, consumed()); }
  // The negative value is kept as its two's complement bits in the unsigned payload, and the kind
  // tells readers to turn it back.
  bool number_integer(json::number_integer_t v) {
    return scalar(Kind::int64, static_cast<std::uint64_t>(v), number_end());
  }
  bool number_unsigned(json::number_unsigned_t v) { return scalar(Kind::uint64, v, number_end()); }
  bool number_float(json::number_float_t v, const std::string&) {
    return scalar(Kind::float64, std::bit_cast<std::uint64_t>(v), number_end());
  }
  bool string(std::string& s) {
    // Taken before the append, so it is where this string starts in the arena. The node stores
    // start and length, not a pointer, because the arena may move as it grows.
    const auto at = static_cast<std::uint64_t>(arena_.size());
    arena_.append(s);
    count_element();
    nodes_.push_back({at, consumed(), static_cast<std::uint32_t>(s.size()), Kind::string, false});
    return true;
  }
  // JSON text has no binary values; the member is here because nlohmann's SAX interface requires
  // it.
  bool binary(json::binary_t&) { return fail_here("expected value"); }

  bool start_object(std::size_t) { return open(Kind::object); }
  bool start_array(std::size_t) { return open(Kind::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    Frame& frame = stack_.back();
    auto& object = nodes_[frame.node];
    // An object counts its members here, as each key arrives, and count_element skips objects so
    // that the value is not counted again. The increment must come before the push_back below,
    // which may reallocate nodes_ and leave this reference dangling.
    ++object.count;
    const auto at = static_cast<std::uint32_t>(arena_.size());
    arena_.append(k);
    const auto index = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back({at, consumed(), static_cast<std::uint32_t>(k.size()), Kind::string, true});
    // The key's node must already be in place, since unique_key reads the text through its index.
    // The error points at the closing quote of the repeated key: for {"a":1,"a":2} that is column
    // 10. When duplicates are allowed, keys_ stays empty and nothing is compared.
    if (limits_.duplicates == DuplicateKeys::refuse && !unique_key(frame, index)) {
      return fail_here(fmt::format("duplicate field `{}`", k));
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // nlohmann's position takes a number's look-ahead back but counts a read past the end.
    offset_ = std::min(position, static_cast<std::size_t>(consumed()));
    reason_ = classify(ex);
    return false;
  }

  std::size_t error_offset() const { return offset_; }
  const std::string& error_reason() const { return reason_; }

 private:
  // Hash and equality work on node indices and look the text up on each call. Storing string views
  // in the set instead would leave them dangling once the arena grows.
  struct KeyHash {
    const Builder* b;
    std::size_t operator()(std::uint32_t i) const noexcept {
      return std::hash<std::string_view>{}(b->key_text(i));
    }
  };
  struct KeyEq {
    const Builder* b;
    bool operator()(std::uint32_t x, std::uint32_t y) const noexcept {
      return b->key_text(x) == b->key_text(y);
    }
  };
  using KeySet = std::unordered_set<std::uint32_t, KeyHash, KeyEq>;

  // One open container. It names its node by index because nodes_ reallocates while the children
  // are added.
  struct Frame {
    std::uint32_t node;
    std::size_t keys_begin;  // into keys_, for objects
    std::unique_ptr<KeySet> set;
  };

  std::string_view key_text(std::uint32_t index) const noexcept {
    const auto& n = nodes_[index];
    return std::string_view(arena_).substr(static_cast<std::size_t>(n.payload), n.count);
  }

  // Returns false if the key at index already occurs in the frame's object. The first keys are
  // compared one by one; the 16th distinct key moves them all into a set, and from the 17th on
  // only the set is consulted and keys_ no longer grows for this object.
  bool unique_key(Frame& frame, std::uint32_t index) {
    const std::size_t have = keys_.size() - frame.keys_begin;
    if (frame.set == nullptr) {
      const std::string_view k = key_text(index);
      for (std::size_t i = frame.keys_begin; i < keys_.size(); ++i) {
        if (key_text(keys_[i]) == k) return false;
      }
      keys_.push_back(index);
      if (have + 1 >= kLinearKeyScan) {
        // Past a few members a hash set keeps a huge object from costing quadratic time.
        frame.set = std::make_unique<KeySet>(64, KeyHash{this}, KeyEq{this});
        for (std::size_t i = frame.keys_begin; i < keys_.size(); ++i) frame.set->insert(keys_[i]);
      }
      return true;
    }
    return frame.set->insert(index).second;
  }

  // Number of characters read so far, which is also the 1-based position of the last one read.
  // Called while a token's event is handled, it therefore marks the token's last character, not
  // its first.
  std::uint32_t consumed() const noexcept { return static_cast<std::uint32_t>(cursor_.pos - begin_); }
  std::uint32_t number_end() const noexcept {
    // The look-ahead character after a number was read unless the text ended there.
    return cursor_.eof ? consumed() : consumed() - 1;
  }

  void count_element() {
    if (!stack_.empty()) {
      auto& parent = nodes_[stack_.back().node];
      if (parent.kind == Kind::array) ++parent.count;
    }
  }

  bool scalar(Kind kind, std::uint64_t payload, std::uint32_t offset) {
    count_element();
    nodes_.push_back({payload, offset, 0, kind, false});
    return true;
  }

  bool open(Kind kind) {
    // The container about to open counts towards the depth: with max_depth 2, [[ is accepted and a
    // third [ fails. A max_depth of 0 refuses every array and object.
    if (stack_.size() + 1 > limits_.max_depth) return fail_here("recursion limit exceeded");
    // Must run before the new frame is pushed, so that the count goes to the enclosing array and
    // not to the container itself.
    count_element();
    const auto index = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back({0, consumed(), 0, kind, false});
    // keys_ works as a stack shared by the open objects. This frame's keys start at the current
    // size, and close cuts the vector back to that point, so the outer object's keys are on top
    // again.
    stack_.push_back(Frame{index, keys_.size(), nullptr});
    return true;
  }

  bool close() {
    Frame& frame = stack_.back();
    auto& n = nodes_[frame.node];
    // The high half is the offset of the closing bracket, read by error_at_end; the low half is
    // the index one past the last descendant. For [1,2] the nodes are the array, 1 and 2, and 5
    // characters are read, so the payload is 5 << 32 | 3. Until this point the payload is 0.
    n.payload = (static_cast<std::uint64_t>(consumed()) << 32) | static_cast<std::uint32_t>(nodes_.size());
    keys_.resize(frame.keys_begin);
    stack_.pop_back();
    return true;
  }

  bool fail_here(std::string reason) {
    offset_ = consumed();
    reason_ = std::move(reason);
    return false;
  }

  // The first character of the word the lexer stopped in.
  char token_start() const noexcept {
    const char* p = cursor_.pos;
    while (p > begin_) {
      const char c = *(p - 1);
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '[' || c == ']' || c == '{' ||
          c == '}' || c == ',' || c == ':' || c == '"') {
        break;
      }
      --p;
    }
    return p < cursor_.pos ? *p : '\0';
  }

  // Turns the lexer's complaint into the reader's own texts. nlohmann builds its message as
  // "syntax error while parsing <context> - <what>; expected <token>".
  std::string classify(const nlohmann::detail::exception& ex) const {
    const std::string_view what = ex.what();
    auto has = [&](std::string_view s) { return what.find(s) != std::string_view::npos; };

    // The order of the tests matters from here on. Text left over after the value is also reported
    // as "while parsing value", so the end-of-input test must come before the context is examined.
    if (ex.id == 406 || has("number overflow")) return "number out of range";
    if (has("; expected end of input")) return "trailing characters";

    std::string_view context;
    // The longer object phrases are tested before plain "while parsing object", which is a prefix
    // of both and would otherwise catch key and separator errors.
    if (has("while parsing value")) {
      context = "value";
    } else if (has("while parsing object key")) {
      context = "key";
    } else if (has("while parsing object separator")) {
      context = "separator";
    } else if (has("while parsing object")) {
      context = "object";
    } else if (has("while parsing array")) {
      context = "array";
    }

    const bool string_error = has("invalid string");
    if (context == "value" || context == "key" || context.empty()) {
      if (string_error) {
        if (cursor_.eof || has("missing closing quote")) return "EOF while parsing a string";
        if (has("control character")) return "control character (\\u0000-\\u001F) found while parsing a string";
        if (has("ill-formed UTF-8")) return "invalid unicode code point";
        if (has("must be followed by U+DC00")) return "lone leading surrogate in hex escape";
        if (has("must follow U+D800")) return "invalid unicode code point";
        return "invalid escape";
      }
    }
    // Running out of text is checked after the string errors, which have their own wording, and
    // before the checks on unexpected tokens. An object that ends early gets one text whether a
    // key, a colon or a comma was due.
    if (cursor_.eof) {
      if (context == "value") return "EOF while parsing a value";
      if (context == "array") return "EOF while parsing a list";
      if (context.empty()) return "EOF while parsing a value";
      return "EOF while parsing an object";
    }
    if (context == "value") {
      if (has("invalid number")) return "invalid number";
      if (has("invalid literal")) {
        // A word that began like true, false or null, or anything else.
        const char c = token_start();
        // For [nulx the word starts with n, giving "expected ident"; for [abc it starts with a,
        // giving "expected value".
        return (c == 't' || c == 'f' || c == 'n') ? "expected ident" : "expected value";
      }
      // In [1,] the array has already counted one element when the ] turns up where a value was
      // due, so the comma before it is to blame.
      if (has("unexpected ']'") && !stack_.empty() && nodes_[stack_.back().node].count > 0) {
        return "trailing comma";
      }
      return "expected value";
    }
    if (context == "key") {
      if (has("unexpected '}'") && !stack_.empty() && nodes_[stack_.back().node].count > 0) {
        return "trailing comma";
      }
      return "key must be a string";
    }
    if (context == "separator") return "expected `:`";
    if (context == "object") return "expected `,` or `}`";
    if (context == "array") return "expected `,` or `]`";
    return "expected value";
  }

  std::vector<detail::Node>& nodes_;
  std::string& arena_;
  Cursor& cursor_;
  const char* begin_;
  const Limits& limits_;
  std::vector<Frame> stack_;
  std::vector<std::uint32_t> keys_;  // key nodes of the open objects, innermost last
  std::size_t offset_ = 0;
  std::string reason_;
};

// Every 32-bit cast in Builder rests on this bound. Each node takes at least one character of
// text, and a decoded string is never longer than its source, so node indices, arena positions and
// offsets all fit if the text length does.
constexpr std::size_t kMaxOffset = std::numeric_limits<std::uint32_t>::max() - 1;

}  // namespace

Document Document::parse(std::span<const std::uint8_t> bytes, const Limits& limits) {
  return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), limits);
}

Document Document::parse(std::string_view text, const Limits& limits) {
  const std::size_t bound = std::min(limits.max_bytes, kMaxOffset);
  if (text.size() > bound) {
    throw Error(fmt::format("JSON text of {} bytes exceeds the limit of {} bytes", text.size(), bound));
  }

  Document doc;
  // Set before anything can fail, together with the newline table, because error_at needs both to
  // give a line and column.
  doc.positions_ = true;
  for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
    doc.newlines_.push_back(static_cast<std::uint32_t>(at));
  }

  // nlohmann skips a byte-order mark silently; a JSON text may not begin with one.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    throw doc.error_at(1, "expected value");
  }

  // Both reservations are estimates that save reallocations. Nodes and arena may still outgrow
  // them, so nothing may rely on their addresses staying put during the parse.
  doc.nodes_.reserve(text.size() / 8 + 4);
  doc.arena_.reserve(text.size() / 2);

  Cursor cursor{text.data(), text.data() + text.size()};
  Builder builder(doc, cursor, text.data(), limits);
  // The two flags after the format ask for strict parsing, where anything but whitespace after the
  // value is an error, and for comments to be rejected.
  const bool ok = nlohmann::json::sax_parse(TrackingIterator(&cursor), TrackingIterator(cursor.end),
                                            &builder, nlohmann::json::input_format_t::json, true,
                                            false);
  if (!ok) {
    // The partly filled document is used here only to translate the offset, then dropped with the
    // throw. Callers never see a half-parsed document.
    throw doc.error_at(std::min(builder.error_offset(), text.size()), builder.error_reason());
  }
  return doc;
}

std::pair<std::size_t, std::size_t> Document::line_column(std::size_t offset) const noexcept {
  const auto it = std::lower_bound(newlines_.begin(), newlines_.end(), offset);
  const std::size_t line = static_cast<std::size_t>(it - newlines_.begin()) + 1;
  const std::size_t line_start = it == newlines_.begin() ? 0 : *(it - 1) + 1;
  return {line, offset - line_start};
}

Error Document::error_at(std::size_t offset, std::string reason) const {
  // A document built from a Value has no text behind it; its nodes carry offset 0, which must not
  // be shown as a place.
  if (!positions_) return Error(std::move(reason));
  const auto [line, column] = line_column(offset);
  return Error(std::move(reason), line, column);
}

namespace {

// Appends v and everything below it in the same pre-order layout that the parser produces, with
// each key node directly before its value. Offsets stay 0 throughout.
void build_from(Document& doc, const Value& v) {
  auto& nodes = doc.nodes();
  // Remembered as an index, since the recursive calls push more nodes and may move the vector.
  const auto index = static_cast<std::uint32_t>(nodes.size());
  switch (v.kind()) {
    case Kind::null:
      nodes.push_back({0, 0, 0, Kind::null, false});
      return;
    case Kind::boolean:
      nodes.push_back({*v.if_bool() ? 1u : 0u, 0, 0, Kind::boolean, false});
      return;
    case Kind::int64:
      nodes.push_back({static_cast<std::uint64_t>(*v.if_i64()), 0, 0, Kind::int64, false});
      return;
    case Kind::uint64:
      nodes.push_back({*v.if_u64(), 0, 0, Kind::uint64, false});
      return;
    case Kind::float64:
      // A NaN or infinity has no JSON form; it reads as the null the writer gives it.
      if (!std::isfinite(*v.if_f64())) {
        nodes.push_back({0, 0, 0, Kind::null, false});
      } else {
        nodes.push_back({std::bit_cast<std::uint64_t>(*v.if_f64()), 0, 0, Kind::float64, false});
      }
      return;
    case Kind::string: {
      const auto& s = *v.if_string();
      // The node is pushed before the text is appended, so the arena size is the string's starting
      // position.
      nodes.push_back({doc.arena().size(), 0, static_cast<std::uint32_t>(s.size()), Kind::string, false});
      doc.arena() += s;
      return;
    }
    case Kind::array: {
      const auto& a = *v.if_array();
      nodes.push_back({0, 0, static_cast<std::uint32_t>(a.size()), Kind::array, false});
      for (const auto& e : a) build_from(doc, e);
      break;
    }
    case Kind::object: {
      const auto& o = *v.if_object();
      nodes.push_back({0, 0, static_cast<std::uint32_t>(o.size()), Kind::object, false});
      for (const auto& [k, e] : o) {
        nodes.push_back({doc.arena().size(), 0, static_cast<std::uint32_t>(k.size()), Kind::string, true});
        doc.arena() += k;
        build_from(doc, e);
      }
      break;
    }
  }
  // Reached only by arrays and objects, as the scalar cases return. The subtree's end is known
  // only now: for [1,2] built into an empty document it is 3. The high half, where the parser puts
  // the closing offset, stays 0.
  nodes[index].payload = static_cast<std::uint32_t>(nodes.size());
}

}  // namespace

Document Document::from(const Value& value) {
  Document doc;
  build_from(doc, value);
  return doc;
}

// ---------------------------------------------------------------------------------------------
// ValueRef

double ValueRef::f64_unchecked() const noexcept { return std::bit_cast<double>(node().payload); }

Error ValueRef::error(std::string reason) const {
  return doc_->error_at(node().offset, std::move(reason));
}

Error ValueRef::error_at_end(std::string reason) const {
  const auto& n = node();
  // A container's own offset is that of its opening bracket, so the closing one comes from the
  // high half of the payload. Scalars have a single position, used for both kinds of error.
  const std::size_t at = (n.kind == Kind::array || n.kind == Kind::object)
                             ? static_cast<std::size_t>(n.payload >> 32)
                             : n.offset;
  return doc_->error_at(at, std::move(reason));
}

void ValueRef::fail(std::string reason) const { throw error(std::move(reason)); }
void ValueRef::fail_at_end(std::string reason) const { throw error_at_end(std::move(reason)); }

void Member::fail(std::string reason) const {
  throw doc->error_at(doc->nodes()[index].offset, std::move(reason));
}

void append_debug_string(std::string& out, std::string_view s) {
  out += '"';
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// One counter per thread, so a change made in one thread is not seen in another.
thread_local int RedactValues::depth_ = 0;

std::string ValueRef::unexpected() const {
  if (RedactValues::active()) {
    switch (kind()) {
      case Kind::boolean: return "boolean";
      case Kind::int64:
      case Kind::uint64: return "integer";
      case Kind::float64: return "floating point";
      case Kind::string: return "string";
      // Null, arrays and objects go on to the normal texts below, which name only the type and so
      // reveal no content.
      default: break;
    }
  }
  std::string out;
  switch (kind()) {
    case Kind::null: return "null";
    case Kind::boolean: return bool_unchecked() ? "boolean `true`" : "boolean `false`";
    case Kind::int64: return fmt::format("integer `{}`", i64_unchecked());
    case Kind::uint64: return fmt::format("integer `{}`", u64_unchecked());
    case Kind::float64:
      out = "floating point `";
      append_float(out, f64_unchecked());
      out += '`';
      return out;
    case Kind::string:
      out = "string ";
      append_debug_string(out, string_unchecked());
      return out;
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "value";
}

// Does not return, since fail throws. The as_ accessors rely on this: they read the payload
// unchecked right after the call.
void ValueRef::invalid_type(std::string_view expected) const {
  fail(fmt::format("invalid type: {}, expected {}", unexpected(), expected));
}

bool ValueRef::as_bool() const {
  if (!is_bool()) invalid_type("a boolean");
  return bool_unchecked();
}

std::string_view ValueRef::as_string() const {
  if (!is_string()) invalid_type("a string");
  return string_unchecked();
}

std::int64_t ValueRef::as_i64() const {
  if (kind() == Kind::int64) return i64_unchecked();
  if (kind() == Kind::uint64) {
    // 9223372036854775807 still fits; one more is reported as an invalid value rather than an
    // invalid type, because the kind is an integer and only the range is wrong.
    if (u64_unchecked() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      fail(fmt::format("invalid value: {}, expected i64", unexpected()));
    }
    return static_cast<std::int64_t>(u64_unchecked());
  }
  invalid_type("i64");
}

std::uint64_t ValueRef::as_u64() const {
  if (kind() == Kind::uint64) return u64_unchecked();
  // Any int64 node is refused here, whatever number it holds; as_i64, in contrast, accepts a
  // uint64 that fits.
  if (kind() == Kind::int64) fail(fmt::format("invalid value: {}, expected u64", unexpected()));
  invalid_type("u64");
}

double ValueRef::as_f64() const {
  switch (kind()) {
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    case Kind::int64: return static_cast<double>(i64_unchecked());
    case Kind::uint64: return static_cast<double>(u64_unchecked());
    case Kind::float64: return f64_unchecked();
    default: invalid_type("f64");
  }
}

ValueRef ValueRef::at(std::size_t index) const {
  if (!is_array()) invalid_type("a sequence");
  if (index >= size()) {
    fail(fmt::format("index {} out of range for an array of {} elements", index, size()));
  }
  auto it = elements().begin();
  // Elements take up differing numbers of nodes, so the position cannot be computed and must be
  // reached step by step. A loop calling at for each index takes quadratic time; iterate over
  // elements instead.
  for (std::size_t i = 0; i < index; ++i) ++it;
  return *it;
}

// Scans the members in document order, so if the parse allowed duplicate keys the first one wins.
std::optional<ValueRef> ValueRef::find(std::string_view key) const noexcept {
  for (const Member m : members()) {
    if (m.key() == key) return m.value();
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Value

Value Value::from(ValueRef ref) {
  switch (ref.kind()) {
    case Kind::null: return Value();
    case Kind::boolean: return Value(ref.bool_unchecked());
    case Kind::int64: return Value(ref.i64_unchecked());
    case Kind::uint64: return Value(ref.u64_unchecked());
    case Kind::float64: return Value(ref.f64_unchecked());
    case Kind::string: return Value(std::string(ref.string_unchecked()));
    case Kind::array: {
      Array a;
      a.reserve(ref.size());
      for (const ValueRef e : ref.elements()) a.push_back(from(e));
      return Value(std::move(a));
    }
    case Kind::object: {
      Object o;
      o.reserve(ref.size());
      for (const Member m : ref.members()) o.emplace_back(std::string(m.key()), from(m.value()));
      return Value(std::move(o));
    }
  }
  return Value();
}

const Value* Value::find(std::string_view key) const noexcept {
  if (const Object* o = if_object()) {
    for (const auto& [k, v] : *o) {
      if (k == key) return &v;
    }
  }
  return nullptr;
}

// Turns a null into an empty object first, so a fresh Value can be filled directly. An existing
// key keeps its place and gets the new value; a new key goes to the end. The returned reference
// points into the member list, and a later append may move that list.
Value& Value::set(std::string_view key, Value value) {
  if (is_null()) data_ = Object{};
  Object* o = if_object();
  if (o == nullptr) throw Error("cannot set a member of a value that is not an object");
  for (auto& [k, v] : *o) {
    if (k == key) {
      v = std::move(value);
      return v;
    }
  }
  o->emplace_back(std::string(key), std::move(value));
  return o->back().second;
}

Value& Value::push_back(Value value) {
  if (is_null()) data_ = Array{};
  Array* a = if_array();
  if (a == nullptr) throw Error("cannot append to a value that is not an array");
  a->push_back(std::move(value));
  return a->back();
}

bool operator==(const Value& a, const Value& b) noexcept { return a.data_ == b.data_; }

// ---------------------------------------------------------------------------------------------
// Writer

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    // The bounds test comes first, so a sequence cut off by the end of the string counts as
    // invalid instead of being read past.
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms. They end at the final
  // return 0, as do stray continuation bytes and leads above 0xF4. ASCII gives 0 too, so the
  // caller must deal with it beforehand.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

// Bytes that need no change are gathered into a run and copied in one go when an escape or the end
// is reached. For a"b the quote flushes a, writes \" and restarts the run at b, which the last
// append copies.
void Writer::append_string(std::string& out, std::string_view s) {
  out += '"';
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t len = utf8_length(s, i);
      if (len != 0) {
        i += len;
        continue;
      }
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          // Only one byte is replaced before scanning resumes, so a three-byte character cut short
          // after two bytes yields two replacement characters.
          out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not valid UTF-8
        }
    }
    ++i;
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void Writer::i64(std::int64_t v) {
  value_prefix();
  // The longest 64-bit integer takes 20 characters, sign included, so to_chars cannot run out of
  // room and its error code needs no check.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::u64(std::uint64_t v) {
  value_prefix();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::f64(double v) {
  value_prefix();
  // JSON has no form for NaN or infinity. The prefix has already been written, so the null takes
  // the place of a normal value.
  if (!std::isfinite(v)) {
    out_ += "null";
    return;
  }
  append_float(out_, v);
}

void Writer::f32(float v) {
  value_prefix();
  if (!std::isfinite(v)) {
    out_ += "null";
    return;
  }
  append_float(out_, v);
}

namespace {

template <class F>
void append_float_impl(std::string& out, F v) {
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  out += text;
  // to_chars gives the shortest text that reads back as the same value, which for 1.0 is just 1.
  // The added .0 keeps it from being parsed as an integer next time. Text with a point or
  // exponent, such as 0.5 or 1e+30, is left alone.
  if (std::isfinite(v) && text.find_first_of(".eEn") == std::string_view::npos) out += ".0";
}

}  // namespace

void append_float(std::string& out, double v) { append_float_impl(out, v); }
// The float overload must not forward to the double one: 0.1f prints as 0.1, but widened first it
// would print as 0.10000000149011612.
void append_float(std::string& out, float v) { append_float_impl(out, v); }

// Recurses once per nesting level and writes members in stored order, so repeated keys are written
// again as they stand.
void Writer::value(ValueRef v) {
  switch (v.kind()) {
    case Kind::null: null(); return;
    case Kind::boolean: boolean(v.bool_unchecked()); return;
    case Kind::int64: i64(v.i64_unchecked()); return;
    case Kind::uint64: u64(v.u64_unchecked()); return;
    case Kind::float64: f64(v.f64_unchecked()); return;
    case Kind::string: string(v.string_unchecked()); return;
    case Kind::array:
      begin_array();
      for (const ValueRef e : v.elements()) value(e);
      end_array();
      return;
    case Kind::object:
      begin_object();
      for (const Member m : v.members()) {
        key(m.key());
        value(m.value());
      }
      end_object();
      return;
  }
}

void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Kind::null: null(); return;
    case Kind::boolean: boolean(*v.if_bool()); return;
    case Kind::int64: i64(*v.if_i64()); return;
    case Kind::uint64: u64(*v.if_u64()); return;
    case Kind::float64: f64(*v.if_f64()); return;
    case Kind::string: string(*v.if_string()); return;
    case Kind::array:
      begin_array();
      for (const auto& e : *v.if_array()) value(e);
      end_array();
      return;
    case Kind::object:
      begin_object();
      for (const auto& [k, e] : *v.if_object()) {
        key(k);
        value(e);
      }
      end_object();
      return;
  }
}

namespace {

// Writes v at the given depth, two spaces per level; the caller has already indented the first
// line. {"a":[1]} puts "a" after 2 spaces, 1 after 4, the ] after 2 and the } at the margin.
void pretty(std::string& out, ValueRef v, std::size_t depth) {
  auto indent = [&](std::size_t d) { out.append(2 * d, ' '); };
  const bool object = v.is_object();
  // Scalars and empty containers have nothing to spread over lines and go through a new Writer,
  // which starts with no state from the surrounding container. Commas, line breaks and keys around
  // them are therefore written here.
  if ((!object && !v.is_array()) || v.size() == 0) {
    Writer w(out);
    w.value(v);
    return;
  }
  out += object ? "{\n" : "[\n";
  bool first = true;
  // A null key marks an array element. The view it points to need only live for the duration of
  // the call.
  auto item = [&](ValueRef e, const std::string_view* key) {
    if (!first) out += ",\n";
    first = false;
    indent(depth + 1);
    if (key) {
      Writer::append_string(out, *key);
      out += ": ";
    }
    pretty(out, e, depth + 1);
  };
  if (object) {
    for (const Member m : v.members()) {
      const std::string_view k = m.key();
      item(m.value(), &k);
    }
  } else {
    for (const ValueRef e : v.elements()) item(e, nullptr);
  }
  out += '\n';
  indent(depth);
  out += object ? '}' : ']';
}

}  // namespace

std::string to_pretty_string(ValueRef v) {
  std::string out;
  pretty(out, v, 0);
  return out;
}

std::string to_string(ValueRef v) {
  std::string out;
  Writer(out).value(v);
  return out;
}

std::string to_string(const Value& v) {
  std::string out;
  Writer(out).value(v);
  return out;
}

}  // namespace qz_base::json
