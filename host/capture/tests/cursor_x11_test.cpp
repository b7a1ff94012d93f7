// The cursor watcher's decisions, without an X server: which image goes out in full, which as a
// known identifier, when the hidden message is sent, and how the bounded tables forget.
#include "host/capture/cursor_x11.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

namespace cx = qz_stream::cursor_x11;
namespace pc = qz_proto::cursor;

struct Image {
  std::uint32_t serial, w, h, xhot, yhot;
  std::vector<std::uint32_t> argb;
  cx::CursorImage view() const { return {serial, w, h, xhot, yhot, argb}; }
};

Image solid(std::uint32_t serial, std::uint32_t argb, std::uint32_t w = 2, std::uint32_t h = 2) {
  return Image{serial, w, h, 0, 0, std::vector<std::uint32_t>(static_cast<std::size_t>(w) * h, argb)};
}

// "full:<id>", "known:<id>", "hidden" or "none".
std::string describe(const std::optional<cx::CursorMsg>& m) {
  if (!m) return "none";
  if (auto* s = std::get_if<pc::Shape>(&*m)) return "full:" + std::to_string(s->id);
  if (auto* k = std::get_if<pc::KnownShape>(&*m)) return "known:" + std::to_string(k->id);
  if (std::holds_alternative<pc::Hidden>(*m)) return "hidden";
  return "other";
}

std::uint64_t id_of(const Image& i) {
  return pc::shape_id(static_cast<std::uint16_t>(i.w), static_cast<std::uint16_t>(i.h), static_cast<std::uint16_t>(i.xhot),
                      static_cast<std::uint16_t>(i.yhot), cx::argb_to_rgba(i.argb));
}

TEST(CursorX11, ArgbBecomesRgbaUnchangedAndPremultiplied) {
  const std::vector<std::uint32_t> argb = {0x80402010u, 0x00FFFFFFu};
  EXPECT_EQ(cx::argb_to_rgba(argb), (std::vector<std::uint8_t>{0x40, 0x20, 0x10, 0x80, 0xFF, 0xFF, 0xFF, 0x00}));
}

TEST(CursorX11, ShapeCarriesItsFieldsAndTheProtocolIdentifier) {
  cx::ShapeTracker t;
  Image i{7, 3, 2, 2, 1, {0xFF000001u, 0xFF000002u, 0xFF000003u, 0xFF000004u, 0xFF000005u, 0xFF000006u}};
  auto m = t.report(i.view(), true, false);
  ASSERT_TRUE(m && std::holds_alternative<pc::Shape>(*m));
  const auto& s = std::get<pc::Shape>(*m);
  EXPECT_EQ(s.id, id_of(i));
  EXPECT_EQ(s.width, 3);
  EXPECT_EQ(s.height, 2);
  EXPECT_EQ(s.hot_x, 2);
  EXPECT_EQ(s.hot_y, 1);
  EXPECT_EQ(s.pixels, cx::argb_to_rgba(i.argb));
}

TEST(CursorX11, SequencesOfImagesGiveTheExpectedMessages) {
  const Image a = solid(1, 0xFF112233u), b = solid(2, 0xFF445566u), clear = solid(3, 0x00000000u);
  const std::string A = std::to_string(id_of(a)), B = std::to_string(id_of(b));
  enum class Call { Poll, PollFull, Snapshot };
  struct Step {
    const Image* image;
    Call call;
    std::string expected;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"poll refers to shapes sent before",
       {{&a, Call::Poll, "full:" + A}, {&b, Call::Poll, "full:" + B}, {&a, Call::Poll, "known:" + A},
        {&b, Call::Poll, "known:" + B}, {&b, Call::Poll, "none"}}},
      {"poll_full sends every change in full",
       {{&a, Call::PollFull, "full:" + A}, {&b, Call::PollFull, "full:" + B}, {&a, Call::PollFull, "full:" + A},
        {&a, Call::PollFull, "none"}}},
      {"snapshot repeats the current shape in full",
       {{&a, Call::Snapshot, "full:" + A}, {&a, Call::Snapshot, "full:" + A}, {&a, Call::Poll, "none"}}},
      {"a transparent cursor is hidden once",
       {{&a, Call::Poll, "full:" + A}, {&clear, Call::Poll, "hidden"}, {&clear, Call::Poll, "none"},
        {&clear, Call::Snapshot, "hidden"}, {&a, Call::Poll, "known:" + A}}},
      {"a shape after hidden is sent again even by poll_full",
       {{&a, Call::PollFull, "full:" + A}, {&clear, Call::PollFull, "hidden"}, {&a, Call::PollFull, "full:" + A}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cx::ShapeTracker t;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      std::optional<cx::CursorMsg> m = s.call == Call::Poll       ? t.report(s.image->view(), true, false)
                                       : s.call == Call::PollFull ? t.report(s.image->view(), false, false)
                                                                  : t.report(s.image->view(), false, true);
      EXPECT_EQ(describe(m), s.expected) << "step " << i;
    }
  }
}

TEST(CursorX11, UnusableImagesAreNeverReported) {
  Image big = solid(1, 0xFFFFFFFFu, 257, 257);
  Image hot_x = solid(2, 0xFFFFFFFFu, 4, 4);
  hot_x.xhot = 4;
  Image hot_y = solid(3, 0xFFFFFFFFu, 4, 4);
  hot_y.yhot = 5;
  Image short_pixels = solid(4, 0xFFFFFFFFu, 4, 4);
  short_pixels.argb.pop_back();
  Image empty{5, 0, 0, 0, 0, {}};
  for (const Image* i : {&big, &hot_x, &hot_y, &short_pixels, &empty}) {
    SCOPED_TRACE(i->serial);
    cx::ShapeTracker t;
    EXPECT_EQ(describe(t.report(i->view(), true, true)), "none");
  }
}

TEST(CursorX11, ProducedSetIsEmptiedPastSixtyFourShapes) {
  cx::ShapeTracker t;
  std::vector<Image> shapes;
  for (std::uint32_t n = 0; n < 66; ++n) shapes.push_back(solid(100 + n, 0xFF000000u | n));
  for (std::uint32_t n = 0; n < 65; ++n) {
    ASSERT_EQ(describe(t.report(shapes[n].view(), true, false)), "full:" + std::to_string(id_of(shapes[n])));
  }
  EXPECT_EQ(t.produced_count(), 65u);
  // Shape 1 is still remembered; the 66th new shape empties the set first.
  EXPECT_EQ(describe(t.report(shapes[1].view(), true, false)), "known:" + std::to_string(id_of(shapes[1])));
  EXPECT_EQ(describe(t.report(shapes[65].view(), true, false)), "full:" + std::to_string(id_of(shapes[65])));
  EXPECT_EQ(t.produced_count(), 1u);
  EXPECT_EQ(describe(t.report(shapes[0].view(), true, false)), "full:" + std::to_string(id_of(shapes[0])));
}

TEST(CursorX11, SerialCacheKeepsTheIdentifierOfTheFirstImageSeen) {
  // The serial names one cursor: its identifier is computed once.
  cx::ShapeTracker t;
  const Image a = solid(9, 0xFF010101u);
  Image same_serial = solid(9, 0xFF020202u);
  EXPECT_EQ(describe(t.report(a.view(), true, false)), "full:" + std::to_string(id_of(a)));
  EXPECT_EQ(describe(t.report(same_serial.view(), false, true)), "full:" + std::to_string(id_of(a)));
}

}  // namespace
