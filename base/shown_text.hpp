// The one check of outside text that this system shows to a person as a name or a note: that
// it reads as it is stored. A control character can break a line or restyle a terminal, and a
// bidirectional formatting character can reorder what follows it: "invoice" U+202E "gpj.exe"
// shows as "invoiceexe.jpg".
#pragma once

#include <cstddef>
#include <string_view>

#include "base/utf8.hpp"

namespace qz_base::shown_text {

// A bidirectional formatting character (the Unicode Bidi_Control set): the marks U+061C, U+200E
// and U+200F, the embeddings and overrides U+202A-U+202E and the isolates U+2066-U+2069.
constexpr bool is_bidi_control(char32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// What a text may hold besides plain characters.
struct Allowed {
  bool line_breaks = false;    // tab and line feed
  bool bidi_controls = false;  // is_bidi_control
};

// Whether `text` is UTF-8 with no C0 or C1 control character and no bidirectional formatting
// character, but for those `allowed` lets through.
inline bool as_stored(std::string_view text, Allowed allowed = {}) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = utf8::decode(text, i, cp);
    if (n == 0) return false;
    const bool line_break = cp == U'\t' || cp == U'\n';
    if (utf8::is_control(cp) && !(allowed.line_breaks && line_break)) return false;
    if (is_bidi_control(cp) && !allowed.bidi_controls) return false;
    i += n;
  }
  return true;
}

}  // namespace qz_base::shown_text
