/*
 * Pins down codec and chroma names and numbers, the choice of one session format for a set of
 * viewers, and the splitting and repacking of H.264 and HEVC byte streams. Inputs go straight into
 * the library functions, and results are compared exactly, error texts included, so rewording a
 * message breaks tests here. Failures pass through one helper that turns a thrown error into a
 * string, which lets success and failure be checked with the same comparison. The tests keep no
 * mutable state between them and can run in any order.
 */
#include "codec/core.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace qz_codec_core;
using session_format::can_receive_session_format;
using session_format::negotiate_session_format;

// Catches qz_base::Error and types derived from it; any other exception leaves the helper and
// fails the test. A body that does not throw yields "(no error)", so a missing error shows up as a
// text mismatch.
std::string error_of(auto&& body) {
  try {
    body();
  } catch (const qz_base::Error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(CodecVocabulary, CodesAndNamesAreTheWireValues) {
  EXPECT_EQ(code(Codec::H264), 0);
  EXPECT_EQ(code(Codec::Hevc), 1);
  // Not in order of quality: 1 is 4:2:2 10-bit, 2 is 4:2:0 10-bit.
  EXPECT_EQ(code(Chroma::Yuv420_8), 0);
  EXPECT_EQ(code(Chroma::Yuv422_10), 1);
  EXPECT_EQ(code(Chroma::Yuv420_10), 2);
  EXPECT_EQ(code(Chroma::Yuv444_8), 3);
  EXPECT_EQ(code(Chroma::Yuv444_10), 4);
  // Round trip over the whole range 0 to 4, so the two directions cannot drift apart; 5 and codec
  // code 2 are the first values past the end.
  for (std::uint8_t c = 0; c <= 4; ++c) EXPECT_EQ(code(*chroma_from_code(c)), c);
  EXPECT_FALSE(chroma_from_code(5));
  EXPECT_FALSE(codec_from_code(2));
  EXPECT_EQ(to_string(Chroma::Yuv444_10), "Yuv444_10");
  EXPECT_EQ(to_string(Codec::Hevc), "Hevc");
}

TEST(CodecVocabulary, ParsesTheAcceptedFormsInAnyCase) {
  struct Case {
    const char* text;
    Chroma expected;
  };
  const Case cases[] = {
      {"420", Chroma::Yuv420_8},       {"YUV420", Chroma::Yuv420_8},     {"420V", Chroma::Yuv420_8},
      {"422v", Chroma::Yuv422_10},     {"yuv422", Chroma::Yuv422_10},    {"420-10", Chroma::Yuv420_10},
      {"Yuv42010", Chroma::Yuv420_10}, {"444-8", Chroma::Yuv444_8},      {"444", Chroma::Yuv444_8},
      {"44410", Chroma::Yuv444_10},    {"YUV444-10", Chroma::Yuv444_10},
  };
  for (const Case& c : cases) EXPECT_EQ(chroma_from_str(c.text), c.expected) << c.text;
  EXPECT_EQ(codec_from_str("AVC"), Codec::H264);
  EXPECT_EQ(codec_from_str("H265"), Codec::Hevc);
  EXPECT_EQ(codec_from_str("hevc"), Codec::Hevc);
}

TEST(CodecVocabulary, RefusesOtherFormsWithTheLowerCasedInputQuoted) {
  // "44410" and "YUV444-10" parse but "yuv44410" does not, although "Yuv42010" does. The accepted
  // spellings are therefore a fixed set, not an optional prefix plus an optional dash.
  EXPECT_EQ(error_of([] { chroma_from_str("yuv44410"); }),
            "unknown chroma \"yuv44410\" (expected 420, 420-10, 422, 444, or 444-10)");
  // Surrounding blanks are not trimmed; they make the name unknown.
  EXPECT_EQ(error_of([] { chroma_from_str(" 420"); }),
            "unknown chroma \" 420\" (expected 420, 420-10, 422, 444, or 444-10)");
  // The tab comes back as a backslash and a t, and the quote in the next case is escaped too, so
  // the quoted input stays on one line and its end is unambiguous.
  EXPECT_EQ(error_of([] { codec_from_str("VP9\t"); }), "unknown codec \"vp9\\t\" (expected h264 or hevc)");
  EXPECT_EQ(error_of([] { codec_from_str("a\"b"); }), "unknown codec \"a\\\"b\" (expected h264 or hevc)");
  EXPECT_EQ(error_of([] { codec_from_str("auto"); }), "unknown codec \"auto\" (expected h264 or hevc)");
}

const SessionFormat kH264{Codec::H264, Chroma::Yuv420_8};
const SessionFormat kHevc420{Codec::Hevc, Chroma::Yuv420_8};
const SessionFormat kHevc444{Codec::Hevc, Chroma::Yuv444_8};
const SessionFormat kHevc444_10{Codec::Hevc, Chroma::Yuv444_10};

TEST(SessionFormatNegotiation, Table) {
  struct Case {
    const char* name;
    Codec codec;
    Chroma chroma;
    // One entry per viewer. A nullopt entry is a viewer without a list, which counts as taking
    // 4:2:0 in HEVC when the codec is explicit and in H.264 when it is automatic.
    std::vector<FormatList> viewers;
    // These pairs are removed from the viewers' lists before matching. With no viewers an excluded
    // HEVC 4:2:0 is still chosen, yet an excluded H.264 blocks the automatic fallback even then.
    std::vector<SessionFormat> excluded;
    // True forbids switching codec. For HEVC 4:4:4 10-bit with one viewer listing that and 4:2:0,
    // plus one without a list, true gives HEVC 4:2:0; false fails until the first viewer also
    // lists H.264.
    bool explicit_codec;
    std::optional<SessionFormat> expected;  // nullopt: fails with "no common video format"
  };
  const std::vector<Case> cases = {
      {"no viewers, richer rungs need a viewer", Codec::Hevc, Chroma::Yuv444_10, {}, {}, false, kHevc420},
      {"ladder falls to 4:4:4 8-bit", Codec::Hevc, Chroma::Yuv444_10, {std::vector{kHevc444, kHevc420}}, {}, false,
       kHevc444},
      {"explicit codec, a list-less viewer takes 4:2:0", Codec::Hevc, Chroma::Yuv444_10,
       {std::vector{kHevc444_10, kHevc420}, std::nullopt}, {}, true, kHevc420},
      {"explicit codec, first viewer only 4:4:4 10-bit", Codec::Hevc, Chroma::Yuv444_10,
       {std::vector{kHevc444_10}, std::nullopt}, {}, true, std::nullopt},
      {"automatic codec, no fallback without H.264 in the list", Codec::Hevc, Chroma::Yuv444_10,
       {std::vector{kHevc444_10, kHevc420}, std::nullopt}, {}, false, std::nullopt},
      {"automatic codec, H.264 fallback", Codec::Hevc, Chroma::Yuv444_10,
       {std::vector{kHevc444_10, kHevc420, kH264}, std::nullopt}, {}, false, kH264},
      {"list-less viewer, explicit HEVC", Codec::Hevc, Chroma::Yuv420_8, {std::nullopt}, {}, true, kHevc420},
      {"list-less viewer, automatic codec", Codec::Hevc, Chroma::Yuv420_8, {std::nullopt}, {}, false, kH264},
      {"4:2:2 falls back to H.264 when automatic", Codec::Hevc, Chroma::Yuv422_10, {std::vector{kH264}}, {}, false,
       kH264},
      {"4:2:2 with explicit codec fails", Codec::Hevc, Chroma::Yuv422_10, {std::vector{kH264}}, {}, true,
       std::nullopt},
      {"H.264 has no fallback", Codec::H264, Chroma::Yuv420_8, {std::vector{kHevc420}}, {}, false, std::nullopt},
      {"excluded H.264 blocks the fallback even with no viewers", Codec::Hevc, Chroma::Yuv422_10, {}, {kH264}, false,
       std::nullopt},
      {"excluded only filters lists", Codec::Hevc, Chroma::Yuv420_8, {}, {kHevc420}, false, kHevc420},
      {"a list of only excluded pairs blocks 4:2:0 too", Codec::Hevc, Chroma::Yuv420_8, {std::vector{kHevc420}},
       {kHevc420}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.expected) {
      EXPECT_EQ(negotiate_session_format(c.codec, c.chroma, c.viewers, c.excluded, c.explicit_codec), *c.expected);
    } else {
      // The message names the pair that was asked for, not the last one tried: a failed descent
      // from 4:4:4 10-bit still reports Hevc/Yuv444_10.
      EXPECT_EQ(error_of([&] { negotiate_session_format(c.codec, c.chroma, c.viewers, c.excluded, c.explicit_codec); }),
                "no common video format for " + std::string(to_string(c.codec)) + "/" +
                    std::string(to_string(c.chroma)));
    }
  }
}

TEST(SessionFormatNegotiation, ChromaStepMessages) {
  std::vector<FormatList> none;
  // The chroma step has its own, more precise texts. Through negotiate_session_format the same
  // 4:2:2 request with an explicit codec ends in "no common video format" instead, as the table
  // above shows.
  EXPECT_EQ(error_of([&] { negotiate_chroma(Codec::Hevc, Chroma::Yuv422_10, none); }),
            "4:2:2 negotiation is not supported by this encoder path");
  EXPECT_EQ(error_of([&] { negotiate_chroma(Codec::H264, Chroma::Yuv444_8, none); }),
            "10-bit and 4:4:4 streaming require HEVC");
  // One viewer whose list is present but empty. Unlike no viewers, or a viewer without a list, it
  // accepts nothing, so even the 4:2:0 rung fails.
  std::vector<FormatList> empty_list{std::vector<SessionFormat>{}};
  EXPECT_EQ(error_of([&] { negotiate_chroma(Codec::Hevc, Chroma::Yuv420_10, empty_list); }),
            "no common Hevc format for preference Yuv420_10");
}

TEST(SessionFormatNegotiation, PerViewerCheckAgreesWithTheNegotiation) {
  EXPECT_TRUE(can_receive_session_format(Codec::Hevc, Chroma::Yuv444_8, std::vector{kHevc444}, false));
  EXPECT_FALSE(can_receive_session_format(Codec::Hevc, Chroma::Yuv420_8, std::vector{kHevc444}, true));
  EXPECT_TRUE(can_receive_session_format(Codec::Hevc, Chroma::Yuv420_8, std::nullopt, true));
  // Without a list a viewer is held to 4:2:0, even when HEVC was chosen explicitly; the next two
  // lines show that an automatic choice narrows it further to H.264.
  EXPECT_FALSE(can_receive_session_format(Codec::Hevc, Chroma::Yuv444_8, std::nullopt, true));
  EXPECT_FALSE(can_receive_session_format(Codec::Hevc, Chroma::Yuv420_8, std::nullopt, false));
  EXPECT_TRUE(can_receive_session_format(Codec::H264, Chroma::Yuv420_8, std::nullopt, false));
}

Bytes bytes(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// Copies each view into its own buffer, so the result can be compared by value and does not depend
// on the stream staying alive.
std::vector<Bytes> units_of(const Bytes& stream) {
  std::vector<Bytes> out;
  for (ByteView u : split_annexb(stream)) out.emplace_back(u.begin(), u.end());
  return out;
}

TEST(AnnexB, SplitTable) {
  struct Case {
    Bytes stream;
    std::vector<Bytes> units;
  };
  // Zeros before a start code belong to no unit: 65 AA 00 00 00 01 yields 65 AA, and a unit of
  // zeros alone disappears. Bytes ahead of the first start code are dropped. 00 00 02 does not
  // split, and 00 00 03 stays in the unit unchanged.
  const std::vector<Case> cases = {
      {bytes({0, 0, 1, 0x65, 0xAA, 0, 0, 0, 1, 0x41, 0xBB, 0}), {bytes({0x65, 0xAA}), bytes({0x41, 0xBB})}},
      {bytes({0, 0, 0, 0, 1, 0x65}), {bytes({0x65})}},
      {bytes({0, 0, 1, 0x65, 0, 0, 2, 0x66}), {bytes({0x65, 0, 0, 2, 0x66})}},
      {bytes({0, 0, 1, 0, 0, 0, 0, 1, 0x65}), {bytes({0x65})}},
      {bytes({0, 0, 1}), {}},
      {bytes({0x65, 0x66, 0x67}), {}},
      {bytes({9, 9, 0, 0, 1, 0x67, 0, 0, 3, 1}), {bytes({0x67, 0, 0, 3, 1})}},
      {bytes({0, 0}), {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(units_of(cases[i].stream), cases[i].units) << i;
}

TEST(AnnexB, StripStartCode) {
  auto rest = [](const Bytes& b) -> std::optional<Bytes> {
    auto r = strip_start_code(b);
    if (!r) return std::nullopt;
    return Bytes(r->begin(), r->end());
  };
  // A bare start code gives an empty remainder, which is distinct from the nullopt returned when
  // there is no start code, as with a single leading zero below.
  EXPECT_EQ(rest(bytes({0, 0, 1})), Bytes{});
  EXPECT_EQ(rest(bytes({0, 0, 0, 1, 0x67})), bytes({0x67}));
  EXPECT_EQ(rest(bytes({0, 0, 1, 0x67})), bytes({0x67}));
  EXPECT_EQ(rest(bytes({0, 1, 0x67})), std::nullopt);
}

TEST(AvccBuilder, H264FilesParameterSetsApartAndDropsDelimiters) {
  // The low five bits of an H.264 header byte give the unit type: 0x67 & 0x1F is 7, an SPS, and
  // 0x65 gives 5, an IDR slice.
  Bytes stream = bytes({0, 0, 0, 1, 0x09, 0xF0,         // AUD
                        0, 0, 0, 1, 0x67, 0x01,         // SPS 1
                        0, 0, 0, 1, 0x68, 0x02,         // PPS
                        0, 0, 1, 0x06, 0x05, 0x01,      // SEI
                        0, 0, 1, 0x65, 0x88, 0x99,      // IDR
                        0, 0, 1, 0x67, 0x03});          // SPS 2
  AvccBuilder b;
  b.push_annexb(false, stream);
  // Each remaining unit gets a four-byte big-endian length, whichever start code length it had.
  EXPECT_EQ(b.body, bytes({0, 0, 0, 3, 0x06, 0x05, 0x01, 0, 0, 0, 3, 0x65, 0x88, 0x99}));
  // The later SPS replaces the earlier one; they are not collected.
  EXPECT_EQ(b.sps, bytes({0x67, 0x03}));
  EXPECT_EQ(b.pps, bytes({0x68, 0x02}));
  EXPECT_FALSE(b.vps);
}

TEST(AvccBuilder, HevcFilesAllThreeParameterSets) {
  // HEVC keeps the unit type in bits 1 to 6 of the first header byte, hence the shift: a VPS, type
  // 32, starts with 0x40. Reading these bytes by the H.264 rule would misfile them, which is why
  // push_annexb is told the codec.
  Bytes stream = bytes({0, 0, 1, 35 << 1, 1, 0x50,  // AUD
                        0, 0, 1, 32 << 1, 1, 0xA1,  // VPS
                        0, 0, 1, 33 << 1, 1, 0xA2,  // SPS
                        0, 0, 1, 34 << 1, 1, 0xA3,  // PPS
                        0, 0, 1, 19 << 1, 1, 0xB0,  // IDR_W_RADL
                        0, 0, 1, 40 << 1, 1, 0xC0});  // suffix SEI
  AvccBuilder b;
  b.push_annexb(true, stream);
  EXPECT_EQ(b.vps, bytes({32 << 1, 1, 0xA1}));
  EXPECT_EQ(b.sps, bytes({33 << 1, 1, 0xA2}));
  EXPECT_EQ(b.pps, bytes({34 << 1, 1, 0xA3}));
  EXPECT_EQ(b.body, bytes({0, 0, 0, 3, 19 << 1, 1, 0xB0, 0, 0, 0, 3, 40 << 1, 1, 0xC0}));
}

}  // namespace
