#include "base/shown_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Names and notes shown to a person: every control and direction character refused where the
// text may not hold it, and the characters just beside those ranges let through.
TEST(ShownText, NamesAndNotes) {
  namespace shown = qz_base::shown_text;
  struct Case {
    std::string text;
    bool name;  // as a name: nothing but plain characters
    bool note;  // as a note: tab, line feed and direction characters too
  };
  const Case cases[] = {
      {"", true, true},
      {"r\u00e9sum\u00e9 \u05e9\u05dc\u05d5\u05dd \u65e5\u672c", true, true},  // any script
      {"new\nline", false, true},
      {"tab\there", false, true},
      {"cr\rhere", false, false},
      {"ctl-\x01\x1b[31mred", false, false},
      {"del\x7f", false, false},
      {"nel\u0085", false, false},
      {"a\u00a0b", true, true},                     // no-break space: the first after C1
      {"invoice\u202egpj.exe", false, true},        // right-to-left override
      {"\u202a\u202b\u202c\u202d", false, true},  // embeddings and their end
      {"\u2066x\u2069", false, true},              // an isolate
      {"\u200e\u200f\u061c", false, true},        // the marks
      {"\u2029\u202f\u2065\u206a", true, true},  // beside the ranges
      {"a\x85", false, false},                     // not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown::as_stored(c.text), c.name) << c.text;
    EXPECT_EQ(shown::as_stored(c.text, {.line_breaks = true, .bidi_controls = true}), c.note)
        << c.text;
  }
}

}  // namespace
