/*
 * Pins the wire format of the file-transfer messages and the path rules, with tables of literal
 * text and the exact error messages. Encoded frames are split into a four-byte length and a JSON
 * body; the body is compared byte for byte, and response bodies are also decoded and compared with
 * the value they came from. Bad input goes through the failure helper, which turns a thrown error
 * into its message and a normal return into an empty string, so one table holds accepted and
 * refused rows side by side. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stream/file_transfer/protocol.hpp"
#include "stream/file_transfer/tests/helpers.hpp"

namespace {

namespace ft = qz_stream::file_transfer;
namespace fs = qz_stream::file_transfer_fs;
using qz_test::files::failure;

// The decoders are fed bytes, so text is copied one char to one byte, with no terminator and no
// length prefix.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The expected JSON is literal text, so a reordered key, an added space or an omitted null fails
// here even though a JSON parser would see the same value.
TEST(FileTransferRecords, WritersAreCompactInFixedOrderWithNulls) {
  struct C {
    ft::Response response;
    std::string json;
  };
  // One entry has both optional fields set and the other has neither, so a single listing shows
  // both the written values and the explicit nulls.
  fs::Entry full{"a.txt", false, 5, 1700000000, std::string(64, 'a')};
  fs::Entry bare{"dir", true, 0, std::nullopt, std::nullopt};
  const std::vector<C> cases = {
      {ft::Ready{7}, R"({"version":1,"response":{"type":"ready","size":7}})"},
      {ft::Done{}, R"({"version":1,"response":{"type":"done"}})"},
      {ft::ErrorResponse{"list directory"}, R"({"version":1,"response":{"type":"error","message":"list directory"}})"},
      {ft::ListingResponse{ft::Listing{"x", {full, bare}, true}},
       R"({"version":1,"response":{"type":"listing","listing":{"path":"x","entries":[)"
       R"({"name":"a.txt","directory":false,"size":5,"modified_unix_secs":1700000000,"delete_token":")" +
           std::string(64, 'a') +
           R"("},{"name":"dir","directory":true,"size":0,"modified_unix_secs":null,"delete_token":null}],)"
           R"("delete_supported":true}}})"},
  };
  for (const auto& c : cases) {
    // A frame is four length bytes followed by the JSON, hence the offset of 4 here and in the
    // request checks below.
    const auto frame = ft::encode_frame(ft::ResponseFrame{1, c.response});
    const std::string json(frame.begin() + 4, frame.end());
    EXPECT_EQ(json, c.json);
    // The length is big-endian and counts the JSON alone, not itself. The ready frame has 50 bytes
    // of JSON, so its prefix is 00 00 00 32 in hex. The first byte is widened to unsigned before
    // the shift by 24; the others fit in an int after promotion.
    const std::uint32_t n = std::uint32_t{frame[0]} << 24 | frame[1] << 16 | frame[2] << 8 | frame[3];
    EXPECT_EQ(n, json.size());
    // The decoder takes the body without its prefix, and comparing whole responses also covers the
    // fields that were written as null.
    EXPECT_EQ(ft::decode_response(bytes(json)).response, c.response) << "reads back";
  }
  // Requests use the key "request" where responses use "response"; the length prefix is skipped
  // here.
  const auto put = ft::encode_frame(ft::RequestFrame{1, ft::Put{"a/b", 3}});
  EXPECT_EQ(std::string(put.begin() + 4, put.end()), R"({"version":1,"request":{"type":"put","path":"a/b","size":3}})");
  const auto del = ft::encode_frame(ft::RequestFrame{1, ft::Delete{"a", "t"}});
  EXPECT_EQ(std::string(del.begin() + 4, del.end()),
            R"({"version":1,"request":{"type":"delete","path":"a","expected_token":"t"}})");
}

// Inside the response the "type" key comes after the "listing" it describes, and "version" comes
// last, so a reader that needs the type first fails. The unknown "extra" key holds nested values,
// which have to be skipped whole.
TEST(FileTransferRecords, ReadersSkipUnknownKeysAndTakeMissingOptionals) {
  const auto listing = ft::decode_response(bytes(
      R"({"extra":[1,{"x":2}],"response":{"listing":{"entries":[{"name":"n","directory":false,"size":1,"more":0}],)"
      R"("path":""},"type":"listing"},"version":1})"));
  const auto& l = std::get<ft::ListingResponse>(listing.response).listing;
  EXPECT_FALSE(l.delete_supported) << "a missing delete_supported reads as false";
  // An ASSERT, since the next lines index the first entry and must not run on an empty list.
  ASSERT_EQ(l.entries.size(), 1u);
  EXPECT_FALSE(l.entries[0].modified_unix_secs);
  EXPECT_FALSE(l.entries[0].delete_token);
}

TEST(FileTransferFrames, RequestTable) {
  struct C {
    const char* what;
    std::string body;
    std::string error;  // empty: accepted
  };
  // Every refusal carries the same outer message, whether the JSON is broken or only a field is
  // out of range. The size rows sit on both sides of the 64-bit limit: 18446744073709551615 is
  // accepted and one more is refused, neither wrapped to 0 nor rounded.
  const std::vector<C> cases = {
      {"list", R"({"version":1,"request":{"type":"list","path":""}})", ""},
      {"keys in any order", R"({"request":{"path":"a","type":"get"},"version":1})", ""},
      {"version 2 decodes (refused later)", R"({"version":2,"request":{"type":"mkdir","path":"a"}})", ""},
      {"largest put", R"({"version":1,"request":{"type":"put","path":"a","size":18446744073709551615}})", ""},
      {"not JSON", "{version:1}", "invalid file transfer control frame"},
      {"trailing value", R"({"version":1,"request":{"type":"list","path":""}} 1)", "invalid file transfer control frame"},
      {"duplicate key", R"({"version":1,"version":1,"request":{"type":"list","path":""}})",
       "invalid file transfer control frame"},
      {"duplicate inner key", R"({"version":1,"request":{"type":"list","path":"","path":"a"}})",
       "invalid file transfer control frame"},
      {"unknown type", R"({"version":1,"request":{"type":"rename","path":"a"}})", "invalid file transfer control frame"},
      {"missing path", R"({"version":1,"request":{"type":"get"}})", "invalid file transfer control frame"},
      {"version 256", R"({"version":256,"request":{"type":"list","path":""}})", "invalid file transfer control frame"},
      {"negative version", R"({"version":-1,"request":{"type":"list","path":""}})",
       "invalid file transfer control frame"},
      {"negative size", R"({"version":1,"request":{"type":"put","path":"a","size":-1}})",
       "invalid file transfer control frame"},
      {"fractional size", R"({"version":1,"request":{"type":"put","path":"a","size":1.5}})",
       "invalid file transfer control frame"},
      {"size 2^64", R"({"version":1,"request":{"type":"put","path":"a","size":18446744073709551616}})",
       "invalid file transfer control frame"},
      {"string size", R"({"version":1,"request":{"type":"put","path":"a","size":"1"}})",
       "invalid file transfer control frame"},
      {"path not a string", R"({"version":1,"request":{"type":"get","path":1}})", "invalid file transfer control frame"},
      {"frame as an array", R"([1,{"type":"list","path":""}])", "invalid file transfer control frame"},
      {"request as an array", R"({"version":1,"request":["list",""]})", "invalid file transfer control frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An accepted row expects an empty string, which is what failure returns when the decoder does
    // not throw.
    EXPECT_EQ(failure([&] { (void)ft::decode_request(bytes(c.body)); }), c.error);
  }
  // The reader's own words are the cause, below the one message the host answers with.
  try {
    (void)ft::decode_request(bytes(R"({"version":1,"request":{"type":"rename","path":"a"}})"));
    // Reached only when the decoder accepts the unknown type; without it the test would pass with
    // nothing checked.
    ADD_FAILURE();
  } catch (const qz_base::Error& e) {
    // Stops the test before the next line dereferences a missing cause.
    ASSERT_NE(e.source(), nullptr);
    EXPECT_NE(std::string(e.source()->what()).find("rename"), std::string::npos) << e.what();
  }
}

TEST(FileTransferFrames, LengthsAndWriterLimits) {
  struct C {
    std::uint32_t length;
    bool accepted;
  };
  // The accepted range is 1 to 65,536 inclusive: both ends and their outer neighbours are tried,
  // plus the largest value four bytes can hold.
  for (const auto& c : std::vector<C>{{0, false}, {1, true}, {65'536, true}, {65'537, false}, {0xFFFFFFFF, false}}) {
    // Splits the length most significant byte first: 65,537 becomes 00 01 00 01.
    const std::array<std::uint8_t, 4> prefix{std::uint8_t(c.length >> 24), std::uint8_t(c.length >> 16),
                                             std::uint8_t(c.length >> 8), std::uint8_t(c.length)};
    // The inner comparison runs only when frame_length returns; for a refused length the throw
    // skips it and the message is compared instead.
    EXPECT_EQ(failure([&] { EXPECT_EQ(ft::frame_length(prefix, ft::kFrameMax), c.length); }),
              c.accepted ? "" : "invalid file transfer control frame length")
        << c.length;
  }
  // A request whose JSON would exceed 65536 bytes is never produced.
  EXPECT_EQ(failure([] { (void)ft::encode_frame(ft::RequestFrame{1, ft::Get{std::string(70'000, 'a')}}); }),
            "file transfer control frame too large");
  // Only a listing may be larger, up to its own bound.
  EXPECT_EQ(failure([] { (void)ft::encode_frame(ft::ResponseFrame{1, ft::ErrorResponse{std::string(70'000, 'a')}}); }),
            "file transfer control frame too large");
  // The same 70,000 characters that were refused in an error response pass as the path of a
  // listing.
  EXPECT_EQ(failure([] {
              (void)ft::encode_frame(ft::ResponseFrame{1, ft::ListingResponse{ft::Listing{std::string(70'000, 'a'), {}, true}}});
            }),
            "");
  // The path alone is as long as the listing bound, so the JSON around it pushes the frame over.
  EXPECT_EQ(failure([] {
              (void)ft::encode_frame(
                  ft::ResponseFrame{1, ft::ListingResponse{ft::Listing{std::string(ft::kListingFrameMax, 'a'), {}, true}}});
            }),
            "file transfer control frame too large");
}

TEST(FileTransferPaths, ComponentsTable) {
  using V = std::vector<std::string_view>;
  struct C {
    std::string path;
    bool allow_empty;
    // An engaged but empty list means accepted with no components, which is how the root folder
    // itself is named; that differs from no value, which means refused.
    std::optional<V> pieces;  // none: "invalid relative file path"
  };
  // The accepted rows at the end mark how narrow the bans are: three dots are an ordinary name,
  // and the temporary prefix is refused only at the start of a component and only with its final
  // dash. The row with a NUL gives its length explicitly, as the literal would otherwise end at
  // "a".
  const std::vector<C> cases = {
      {"a/b", false, V{"a", "b"}},
      {"", true, V{}},
      {"", false, std::nullopt},
      {"/a", false, std::nullopt},
      {"a/", false, std::nullopt},
      {"a//b", false, std::nullopt},
      {".", false, std::nullopt},
      {"a/..", false, std::nullopt},
      {"a\\b", false, std::nullopt},
      {std::string("a\0b", 3), false, std::nullopt},
      {".quenzel-upload-", false, std::nullopt},
      {"d/.quenzel-upload-0123456789abcdef.tmp", false, std::nullopt},
      {"...", false, V{"..."}},
      {".quenzel-upload", false, V{".quenzel-upload"}},
      {"x.quenzel-upload-", false, V{"x.quenzel-upload-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      const auto got = fs::components(c.path, c.allow_empty);
      // Fails when a path that should be refused gets through, and keeps the next line from
      // reading an absent value.
      ASSERT_TRUE(c.pieces) << "accepted";
      EXPECT_EQ(got, *c.pieces);
    } catch (const qz_base::IoError& e) {
      // Only IoError is caught, so an error of another type fails the test too; an accepted row
      // that throws is caught by this check.
      EXPECT_FALSE(c.pieces);
      EXPECT_EQ(e.message(), "invalid relative file path");
      EXPECT_EQ(e.kind(), qz_base::IoKind::InvalidInput);
    }
  }
}

}  // namespace
