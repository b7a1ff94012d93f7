// Clipboard text on the clipboard stream, both ways: a kind byte (1, UTF-8 text), the body
// length as a u32 big-endian (at most 1 MiB) and the body, records back to back.
//
// A reader checks the declared length before it makes any body buffer; a record of another
// kind or with bad UTF-8 costs only that record, since the length says where the next begins.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qz_proto::clipboard {

inline constexpr std::size_t kMaxText = 1'048'576;
inline constexpr std::size_t kHeaderLen = 5;
inline constexpr std::uint8_t kKindText = 1;

// "clipboard content is {} bytes, over the {}-byte limit"
struct TooLarge {
  std::uint64_t length = 0;
};
// "unknown clipboard kind {}"
struct UnknownKind {
  std::uint8_t kind = 0;
};
// "clipboard text is not valid UTF-8"
struct NotUtf8 {};

using ClipError = std::variant<TooLarge, UnknownKind, NotUtf8>;
std::string message(const ClipError& error);

struct ClipboardMsg {
  std::string text;

  // Empties `out` and writes the record; text over 1 MiB is refused whole and `out` untouched.
  std::optional<ClipError> encode(std::vector<std::uint8_t>& out) const;
  friend bool operator==(const ClipboardMsg&, const ClipboardMsg&) = default;
};

// The body length a header declares, or the too-large error (checked before any body is read).
std::variant<std::size_t, ClipError> body_length(std::span<const std::uint8_t, kHeaderLen> header);

// A record from its kind byte and body; the body becomes the text without a copy.
std::variant<ClipboardMsg, ClipError> parse_body(std::uint8_t kind, std::string body);
// What parse_body would refuse in a body, without taking it.
std::optional<ClipError> check_body(std::uint8_t kind, std::string_view body);

}  // namespace qz_proto::clipboard
