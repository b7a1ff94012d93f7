// The presenter's and the viewer's decisions that need no GPU: placement, picture content,
// surface choices, and which pictures a window may show.
#include <gtest/gtest.h>

#include "client/window/app.hpp"
#include "client/window/presenter.hpp"

namespace {

using namespace qz_client::linux;
using qz_codec_core::DecodedFrame;
using qz_stream::render::UvTransform;

// Aspect case: the area under the inset is 1000 x 760, the width limits the scale, 1000 * 1080 /
// 1920 gives 562.5, and the spare 197.5 is halved, so y is 40 + 98.75 = 138.75.
TEST(VideoRect, LetterboxesBelowTheTopInsetOrStretches) {
  struct Case {
    const char* name;
    std::uint32_t W, H, fw, fh, top, right;
    bool stretch;
    std::optional<UvTransform> crop;
    float x, y, w, h;
  };
  // An inset taller than the window is cut down: stretching leaves a height of 0 at y 50, while
  // keeping the aspect leaves one pixel at y 49, 16 / 9 wide. The side panel's 252 comes off the
  // width before fitting. The half crop makes the 2000 x 1000 picture count as 1000 x 1000, so it
  // fills the square window.
  for (const Case& c : {
           Case{"aspect", 1000, 800, 1920, 1080, 40, 0, false, std::nullopt, 0, 138.75f, 1000, 562.5f},
           Case{"stretch", 1000, 800, 1920, 1080, 40, 0, true, std::nullopt, 0, 40, 1000, 760},
           Case{"inset above height, stretch", 100, 50, 16, 9, 80, 0, true, std::nullopt, 0, 50, 100, 0},
           Case{"inset above height, aspect", 100, 50, 16, 9, 80, 0, false, std::nullopt, 49.111111f, 49, 16.0f / 9, 1},
           Case{"side panel", 1252, 720, 1280, 720, 0, 252, false, std::nullopt, 0, 78.75f, 1000, 562.5f},
           Case{"half crop", 1000, 1000, 2000, 1000, 0, 0, false, UvTransform{0.5f, 1, 0.5f, 0}, 0, 0, 1000, 1000},
       }) {
    SCOPED_TRACE(c.name);
    auto r = video_rect(c.W, c.H, c.fw, c.fh, c.crop, c.top, c.right, c.stretch);
    EXPECT_NEAR(r.x, c.x, 1e-3);
    EXPECT_NEAR(r.y, c.y, 1e-3);
    EXPECT_NEAR(r.width, c.w, 1e-3);
    EXPECT_NEAR(r.height, c.h, 1e-3);
  }
}

// Limited-range black in NV12: luma 16 and neutral chroma 128, with no row padding. The chroma
// plane has h / 2 rows, so h should be even; 8 x 4 gives 32 luma and 16 chroma bytes.
DecodedFrame black(std::uint32_t w, std::uint32_t h) {
  DecodedFrame f;
  f.width = w;
  f.height = h;
  f.y_stride = f.uv_stride = w;
  f.y.assign(std::size_t(w) * h, 16);
  f.uv.assign(std::size_t(w) * (h / 2), 128);
  return f;
}

// The result is 0 for black, 1 for content and 2 for undecided. Only exact black values count as
// black: one chroma byte of 129 or a last luma byte of 17 already makes content, while a first
// luma byte of 15, an odd width or a short plane stays undecided.
TEST(FrameContent, TellsBlackFromContentAndUndecided) {
  auto all_black = black(8, 4);
  auto first_low = black(8, 4);
  first_low.y[0] = 15;
  auto tinted = black(8, 4);
  tinted.uv[5] = 129;
  auto bright = black(8, 4);
  bright.y[31] = 17;
  auto odd = black(8, 4);
  odd.width = 7;
  auto short_plane = black(8, 4);
  short_plane.uv.pop_back();
  EXPECT_EQ(frame_content(all_black), 0);
  EXPECT_EQ(frame_content(first_low), 2);
  EXPECT_EQ(frame_content(tinted), 1);
  EXPECT_EQ(frame_content(bright), 1);
  EXPECT_EQ(frame_content(odd), 2);
  EXPECT_EQ(frame_content(short_plane), 2);
}

TEST(SurfaceChoices, FormatPresentModeAndAlpha) {
  using F = VkSurfaceFormatKHR;
  const auto srgb = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  // The UNORM format wins even when it is listed second. Without one the first entry is taken, and
  // an empty list gives no format.
  EXPECT_EQ(choose_format({F{VK_FORMAT_B8G8R8A8_SRGB, srgb}, F{VK_FORMAT_B8G8R8A8_UNORM, srgb}})->format,
            VK_FORMAT_B8G8R8A8_UNORM);
  EXPECT_EQ(choose_format({F{VK_FORMAT_B8G8R8A8_SRGB, srgb}, F{VK_FORMAT_R8G8B8A8_SRGB, srgb}})->format,
            VK_FORMAT_B8G8R8A8_SRGB);
  EXPECT_FALSE(choose_format({}));

  // With the flag false, mailbox beats immediate and immediate beats FIFO, whatever the list
  // order. With it true the answer is FIFO even though the list lacks it; Vulkan requires every
  // surface to support FIFO.
  EXPECT_EQ(choose_present_mode({VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_IMMEDIATE_KHR}, false),
            VK_PRESENT_MODE_IMMEDIATE_KHR);
  EXPECT_EQ(choose_present_mode({VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_MAILBOX_KHR}, false),
            VK_PRESENT_MODE_MAILBOX_KHR);
  EXPECT_EQ(choose_present_mode({VK_PRESENT_MODE_MAILBOX_KHR}, true), VK_PRESENT_MODE_FIFO_KHR);

  std::string error;
  const auto opaque = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR, pre = VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR;
  // The first flag demands opaque composition, so a surface offering only pre-multiplied alpha is
  // refused with an error. The second flag asks for pre-multiplied alpha and is honoured only
  // while the first is false.
  EXPECT_FALSE(choose_alpha(pre, true, false, error));
  EXPECT_EQ(error, "X11 surface does not support explicit opaque composition");
  EXPECT_EQ(*choose_alpha(opaque | pre, true, true, error), opaque);
  EXPECT_EQ(*choose_alpha(opaque | pre, false, true, error), pre);
  EXPECT_EQ(*choose_alpha(opaque | pre, false, false, error), opaque);
  // With neither flag set, opaque is returned even when the surface reports no alpha modes at all.
  EXPECT_EQ(*choose_alpha(0, false, false, error), opaque);
}

TEST(SurfaceContract, FirstMismatchWins) {
  qz_gpu::SurfaceCaps caps;
  caps.formats = {{VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}};
  caps.present_modes = {VK_PRESENT_MODE_FIFO_KHR};
  caps.alpha_modes = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  caps.usages = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  qz_gpu::SurfaceConfig ok;
  // The capabilities above match a default SurfaceConfig in every checked field, so each case
  // below fails through its own change alone.
  EXPECT_FALSE(validate_surface_contract(caps, ok));
  struct Case {
    std::function<void(qz_gpu::SurfaceConfig&)> change;
    const char* error;
  };
  for (const Case& c : {
           Case{[](auto& k) { k.format = VK_FORMAT_R8G8B8A8_UNORM; }, "replacement surface format unsupported"},
           Case{[](auto& k) { k.usage |= VK_IMAGE_USAGE_STORAGE_BIT; }, "replacement surface usage unsupported"},
           Case{[](auto& k) { k.present_mode = VK_PRESENT_MODE_MAILBOX_KHR; },
                "replacement surface present mode unsupported"},
           Case{[](auto& k) { k.alpha = VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR; },
                "replacement surface alpha mode unsupported"},
           Case{[](auto& k) { k.colour_space = VK_COLOR_SPACE_DISPLAY_P3_NONLINEAR_EXT; },
                "replacement surface color space unsupported"},
       }) {
    // A new config for each case keeps one change from leaking into the next, which would let an
    // earlier mismatch supply the error.
    qz_gpu::SurfaceConfig config;
    c.change(config);
    // value_or turns an unexpected acceptance into a failed comparison instead of a read of an
    // empty optional.
    EXPECT_EQ(validate_surface_contract(caps, config).value_or(""), c.error);
  }
}

// Every mode needs the link's generation, 5 here. Mode 0 also needs epoch 0. Mode 1 needs a
// non-zero floor, the link's capture epoch and a number at or above the floor: with floor 3,
// picture 3 passes and picture 2 does not. Mode 2 refuses even a picture that mode 1 would take.
TEST(FrameAcceptance, GenerationAndCaptureEpochMustMatch) {
  struct Case {
    const char* name;
    std::uint8_t mode;
    std::uint64_t floor, link_epoch, gen, epoch, number;
    bool accepted;
  };
  for (const Case& c : {
           Case{"plain host, current", 0, 0, 0, 5, 0, 1, true},
           Case{"plain host, old generation", 0, 0, 0, 4, 0, 1, false},
           Case{"plain host, epoch set", 0, 0, 0, 5, 1, 1, false},
           Case{"epochs, floor 0", 1, 0, 2, 5, 2, 9, false},
           Case{"epochs, current", 1, 3, 2, 5, 2, 3, true},
           Case{"epochs, below floor", 1, 3, 2, 5, 2, 2, false},
           Case{"epochs, other epoch", 1, 3, 2, 5, 1, 9, false},
           Case{"invalidated", 2, 3, 2, 5, 2, 9, false},
       }) {
    SessionLink link;
    link.generation = 5;
    link.epoch_mode = c.mode;
    link.frame_floor = c.floor;
    link.capture_epoch = c.link_epoch;
    EXPECT_EQ(accepts_frame(link, c.gen, c.epoch, c.number), c.accepted) << c.name;
  }
}

TEST(ViewerTexts, TitlesAndPlaceholders) {
  EXPECT_EQ(approval_title(1), "Quenzel — Waiting for host approval…");
  EXPECT_EQ(approval_title(2), "Quenzel");
  EXPECT_EQ(approval_title(3), "Quenzel — Host denied this connection");
  // An approval state outside the known ones falls back to the plain title.
  EXPECT_EQ(approval_title(9), "Quenzel");
  // Denial outranks the text passed in, and that text outranks the approval wait. Only without
  // either do the connection stages show.
  EXPECT_EQ(placeholder_for(3, std::string("Locked"), 0).text, "Host denied this connection");
  EXPECT_EQ(placeholder_for(1, std::string("Locked"), 0).text, "Locked");
  EXPECT_FALSE(placeholder_for(1, std::string("Locked"), 0).progress);
  EXPECT_EQ(placeholder_for(1, std::nullopt, 0).text, "Waiting for host approval…");
  EXPECT_EQ(placeholder_for(0, std::nullopt, 1).text, "Preparing screen…");
  EXPECT_EQ(placeholder_for(0, std::nullopt, 0).text, "Connecting…");
  EXPECT_TRUE(placeholder_for(0, std::nullopt, 0).progress);
}

}  // namespace

namespace {

// Positions are clamped to the rectangle first, then scaled so that its far edge is 65535. The
// centre gives 0.5 * 65535 = 32767.5, which rounds to 32768.
TEST(PointerMapping, ClampsOntoTheVideoAndScalesTo16Bits) {
  const qz_stream::render::Viewport rect{100, 50, 800, 450};
  struct Case {
    double x, y;
    std::uint16_t hx, hy;
  };
  for (Case c : {Case{100, 50, 0, 0}, Case{900, 500, 65535, 65535}, Case{99, 49, 0, 0}, Case{500, 275, 32768, 32768},
                 Case{2000, -10, 65535, 0}}) {
    auto p = pointer_normalized(rect, c.x, c.y);
    ASSERT_TRUE(p) << c.x << "," << c.y;
    EXPECT_EQ(p->first, c.hx) << c.x;
    EXPECT_EQ(p->second, c.hy) << c.y;
  }
  // A rectangle without width has no position to map, so the result is empty rather than a
  // division by zero.
  EXPECT_FALSE(pointer_normalized({0, 0, 0, 10}, 1, 1));
}

// The border is 12 units wide and its inner limit is exclusive: 11 is still in the top left
// corner, 12 is interior, zone 8. The other zones run 0 right, 1 top, 2 top right, 3 top left, 4
// bottom, 5 bottom right, 6 bottom left and 7 left.
TEST(PointerMapping, EdgeZonesOfTheSurface) {
  struct Case {
    double x, y;
    std::uint8_t zone;
  };
  for (Case c : {Case{11, 11, 3}, Case{12, 12, 8}, Case{50, 5, 1}, Case{95, 5, 2}, Case{95, 50, 0}, Case{95, 95, 5},
                 Case{50, 95, 4}, Case{5, 95, 6}, Case{5, 50, 7}}) {
    EXPECT_EQ(edge_zone(c.x, c.y, 100, 100), c.zone) << c.x << "," << c.y;
  }
}

}  // namespace

namespace {

TEST(DisplayAnnouncement, LogicalSizesScaleAndClamping) {
  // Each size is divided by its own scale, and the window's scale travels as a percentage between
  // them: 2560 / 2 = 1280, 2.0 becomes 200, 3840 / 2 = 1920.
  auto a = display_announcement(2560, 1440, 2.0, 3840, 2160, 2.0);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (std::array<std::uint16_t, 5>{1280, 720, 200, 1920, 1080}));
  // Sizes beyond 16 bits are clamped to 65535; a plain cast would wrap 200000 to 3392.
  auto big = display_announcement(200000, 100, 1.0, 100000, 1000, 1.0);
  ASSERT_TRUE(big);
  EXPECT_EQ((*big)[0], 65535);
  EXPECT_EQ((*big)[3], 65535);
  EXPECT_FALSE(display_announcement(100, 100, 1.0, 0.5, 1000, 1.0));
}

}  // namespace
