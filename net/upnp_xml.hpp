// The strict XML reader for what a router sends (device descriptions and SOAP answers).
//
// Router XML is untrusted: before the packaged parser sees a byte, the text must be UTF-8 without
// NUL bytes, must not declare a document type or entities (in any letter case, so no DTD and no
// entity expansion can happen), and may hold at most 1024 '<' characters, which bounds the tree.
// The parser never loads anything external. Callers cap the size (65536 bytes) before reading.
//
// The tree keeps what the UPnP client looks at: each element's local name (without namespace
// prefix), its child elements in document order, and its text content (its direct text and CDATA
// children joined), absent when it has none.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz_net::portmap {

inline constexpr std::size_t kXmlTagLimit = 1024;

struct XmlElement {
  std::string name;
  std::vector<XmlElement> children;
  std::optional<std::string> text;
};

// The root element. Errors: "UPnP XML must use UTF-8", "UPnP XML declarations or complexity are
// not allowed", or the parser's own error.
XmlElement parse_xml(std::string_view bytes);

// Depth first from `element`: the first element named `name` decides for its subtree (its text,
// trimmed, or absent when it has none, in which case the search goes on after that subtree).
std::optional<std::string> text(const XmlElement& element, std::string_view name);
// Whether `element` or any element below it is named `name`.
bool contains(const XmlElement& element, std::string_view name);

struct ControlService {
  std::string service_type;
  std::string control_url;
};
// The first accepted WAN connection service with a control URL, in document order.
std::optional<ControlService> control(const XmlElement& description);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view bytes);

}  // namespace qz_net::portmap
