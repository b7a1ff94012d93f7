// The clipboard record: its writer, the header check made before any body exists, and the body
// reader's refusals.
#include <gtest/gtest.h>

#include "proto/clipboard.hpp"

namespace {

using namespace qz_proto::clipboard;
using Bytes = std::vector<std::uint8_t>;

TEST(Clipboard, TheWriterRefusesOversizedTextWholeAndLeavesTheBufferAlone) {
  struct Case {
    std::string text;
    Bytes head;  // the first bytes written; empty when refused
  } cases[] = {
      {"", {1, 0, 0, 0, 0}},
      {"abc", {1, 0, 0, 0, 3, 0x61, 0x62, 0x63}},
      {std::string(kMaxText, 'x'), {1, 0, 0x10, 0, 0}},
      {std::string(kMaxText + 1, 'x'), {}},
  };
  for (const auto& c : cases) {
    Bytes out{9};
    auto err = ClipboardMsg{c.text}.encode(out);
    if (c.head.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(message(*err), "clipboard content is 1048577 bytes, over the 1048576-byte limit");
      EXPECT_EQ(out, Bytes{9});
    } else {
      EXPECT_FALSE(err);
      EXPECT_EQ(out.size(), 5 + c.text.size());
      EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(c.head.size())), c.head);
    }
  }
}

TEST(Clipboard, HeadersAreCheckedBeforeABodyAndBadBodiesAreRefusedOneByOne) {
  auto len = [](Bytes h) { return body_length(std::span<const std::uint8_t, 5>(h.data(), 5)); };
  EXPECT_EQ(std::get<std::size_t>(len({1, 0, 0x10, 0, 0})), kMaxText);
  auto over = len({1, 0, 0x10, 0, 1});
  ASSERT_TRUE(std::holds_alternative<ClipError>(over));
  EXPECT_EQ(message(std::get<ClipError>(over)), "clipboard content is 1048577 bytes, over the 1048576-byte limit");
  EXPECT_TRUE(std::holds_alternative<ClipError>(len({2, 0xFF, 0xFF, 0xFF, 0xFF})));

  struct Case {
    std::uint8_t kind;
    std::string body;
    std::string error;  // empty: accepted
  } cases[] = {
      {1, "from host \xE2\x9C\x93", ""},
      {1, "", ""},
      {2, "abc", "unknown clipboard kind 2"},
      {0, "", "unknown clipboard kind 0"},
      {1, "\xC3\x28", "clipboard text is not valid UTF-8"},
      {1, std::string("a\0b", 3), ""},
  };
  for (const auto& c : cases) {
    auto got = parse_body(c.kind, c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<ClipboardMsg>(got)) << c.body;
      EXPECT_EQ(std::get<ClipboardMsg>(got).text, c.body);
    } else {
      ASSERT_TRUE(std::holds_alternative<ClipError>(got)) << c.body;
      EXPECT_EQ(message(std::get<ClipError>(got)), c.error);
    }
  }
}

}  // namespace
