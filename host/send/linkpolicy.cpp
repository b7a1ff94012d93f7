/*
 * Maps option text to enum values by exact, case-sensitive comparison. Empty text selects the
 * default, Adaptive or Balanced, and text that matches nothing goes to qz_base::fail with the
 * rejected text in the message, so it never becomes a default.
 */
#include "host/send/linkpolicy.hpp"

#include <string>

#include "base/error.hpp"

namespace qz_stream::linkpolicy {

Fec fec_from_str(std::string_view text) {
  if (text.empty() || text == "adaptive") return Fec::Adaptive;
  if (text == "fixed") return Fec::Fixed;
  if (text == "off" || text == "none") return Fec::Off;
  qz_base::fail("--fec expects adaptive, fixed or off, got \"{}\"", text);
}

Congestion congestion_from_str(std::string_view text) {
  if (text == "sensitive") return Congestion::Sensitive;
  if (text.empty() || text == "balanced") return Congestion::Balanced;
  if (text == "aggressive") return Congestion::Aggressive;
  qz_base::fail("--congestion expects sensitive, balanced or aggressive, got {}", text);
}

}  // namespace qz_stream::linkpolicy
