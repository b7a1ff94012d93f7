/*
 * Writes a record in one go and reads it in two steps: body_length on the header, then parse_body
 * once the body has arrived. Failures are returned as ClipError values, which message turns into
 * text.
 */
#include "proto/clipboard.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "proto/wire.hpp"

namespace qz_proto::clipboard {

std::string message(const ClipError& error) {
  struct {
    std::string operator()(const TooLarge& e) const {
      return fmt::format("clipboard content is {} bytes, over the {}-byte limit", e.length, kMaxText);
    }
    std::string operator()(const UnknownKind& e) const { return fmt::format("unknown clipboard kind {}", e.kind); }
    std::string operator()(const NotUtf8&) const { return "clipboard text is not valid UTF-8"; }
  } text;
  return std::visit(text, error);
}

std::optional<ClipError> ClipboardMsg::encode(std::vector<std::uint8_t>& out) const {
  if (text.size() > kMaxText) return TooLarge{text.size()};
  out.clear();
  out.reserve(kHeaderLen + text.size());
  out.push_back(kKindText);
  wire::put_be(out, static_cast<std::uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
  return std::nullopt;
}

std::variant<std::size_t, ClipError> body_length(std::span<const std::uint8_t, kHeaderLen> header) {
  // Offset 1 skips the kind byte, which is not judged here, so a record of an unknown kind can
  // still be stepped over.
  const std::uint32_t len = wire::get_be<std::uint32_t>(header, 1);
  if (len > kMaxText) return ClipError{TooLarge{len}};
  return std::size_t{len};
}

std::optional<ClipError> check_body(std::uint8_t kind, std::string_view body) {
  // Kind comes first, so a body of another kind is not held to UTF-8.
  if (kind != kKindText) return ClipError{UnknownKind{kind}};
  if (!qz_base::utf8::is_valid(body)) return ClipError{NotUtf8{}};
  return std::nullopt;
}

std::variant<ClipboardMsg, ClipError> parse_body(std::uint8_t kind, std::string body) {
  // Checked while body is still intact; the move follows only on success.
  if (auto error = check_body(kind, body)) return *error;
  return ClipboardMsg{std::move(body)};
}

}  // namespace qz_proto::clipboard
