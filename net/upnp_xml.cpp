#include "net/upnp_xml.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "base/error.hpp"

namespace qz_net::portmap {

namespace {

constexpr std::string_view kServiceTypes[] = {
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string_view local_name(std::string_view name) {
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

XmlElement convert(const pugi::xml_node& node) {
  XmlElement out;
  out.name = std::string(local_name(node.name()));
  for (auto child = node.first_child(); child; child = child.next_sibling()) {
    switch (child.type()) {
      case pugi::node_element:
        out.children.push_back(convert(child));
        break;
      case pugi::node_pcdata:
      case pugi::node_cdata:
        if (!out.text) out.text.emplace();
        out.text->append(child.value());
        break;
      default:
        break;
    }
  }
  return out;
}

std::optional<ControlService> find_control(const XmlElement& e) {
  if (e.name == "service") {
    auto type = text(e, "serviceType");
    if (!type) return std::nullopt;
    if (std::find(std::begin(kServiceTypes), std::end(kServiceTypes), *type) != std::end(kServiceTypes)) {
      auto url = text(e, "controlURL");
      if (!url) return std::nullopt;
      return ControlService{*type, *url};
    }
  }
  for (const auto& child : e.children) {
    if (auto hit = find_control(child)) return hit;
  }
  return std::nullopt;
}

}  // namespace

bool valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    p += extra + 1;
  }
  return true;
}

XmlElement parse_xml(std::string_view bytes) {
  if (!valid_utf8(bytes)) throw qz_base::Error("UPnP XML must use UTF-8");
  const char* kRefused = "UPnP XML declarations or complexity are not allowed";
  if (bytes.find('\0') != std::string_view::npos) throw qz_base::Error(kRefused);
  std::string upper(bytes);
  for (auto& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper.find("<!DOCTYPE") != std::string::npos || upper.find("<!ENTITY") != std::string::npos) {
    throw qz_base::Error(kRefused);
  }
  if (static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '<')) > kXmlTagLimit) {
    throw qz_base::Error(kRefused);
  }
  pugi::xml_document doc;
  // Whitespace-only text is kept: an element holding only spaces has a (blank) text, unlike an
  // empty one. pugixml knows the predefined entities and character references only; a DOCTYPE
  // never reaches it.
  const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata;
  const auto result = doc.load_buffer(bytes.data(), bytes.size(), options, pugi::encoding_utf8);
  if (!result) throw qz_base::Error(fmt::format("XML parse error at offset {}: {}", result.offset, result.description()));
  const auto root = doc.document_element();
  if (!root) throw qz_base::Error("XML document has no root element");
  return convert(root);
}

std::optional<std::string> text(const XmlElement& element, std::string_view name) {
  if (element.name == name) {
    if (!element.text) return std::nullopt;
    return trim(*element.text);
  }
  for (const auto& child : element.children) {
    if (auto hit = text(child, name)) return hit;
  }
  return std::nullopt;
}

bool contains(const XmlElement& element, std::string_view name) {
  if (element.name == name) return true;
  return std::any_of(element.children.begin(), element.children.end(),
                     [&](const XmlElement& c) { return contains(c, name); });
}

std::optional<ControlService> control(const XmlElement& description) { return find_control(description); }

}  // namespace qz_net::portmap
