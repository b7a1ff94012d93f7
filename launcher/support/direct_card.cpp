#include "launcher/support/direct_card.hpp"

#include "base/utf8.hpp"

namespace qz_launcher::support_view {

std::optional<std::string> compose_direct_address(std::string_view host, std::string_view port) {
  const std::string_view h = qz_base::utf8::trim(host);
  if (h.empty()) return std::nullopt;
  if (h.find(':') != std::string_view::npos) return std::string(h);
  const std::string_view p = qz_base::utf8::trim(port);
  if (p.empty()) return std::string(h);
  return std::string(h) + ":" + std::string(p);
}

}  // namespace qz_launcher::support_view
