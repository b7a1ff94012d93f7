// The corner mask drawn offscreen on the software Vulkan driver and read back: a pixel keeps some
// alpha exactly where the window's SHAPE spans cover it, so the smooth edge and the cut-out
// outline agree pixel for pixel.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "gpu/corner_mask.hpp"
#include "gpu/shape.hpp"
#include "gpu/vulkan.hpp"

namespace {

namespace cm = qz_gpu::linux_corner_mask;
namespace ws = qz_gpu::linux_window_shape;

// Which pixels of a w x h window the spans cover, row by row.
std::vector<bool> covered(std::uint32_t w, std::uint32_t h, const std::vector<ws::Span>& spans) {
  std::vector<bool> in(std::size_t(w) * h, false);
  for (const auto& s : spans)
    for (int y = s.y; y < s.y + s.height; ++y)
      for (int x = s.x; x < s.x + s.width; ++x) in[std::size_t(y) * w + x] = true;
  return in;
}

// For each case, clears a target to opaque white, lets the mask multiply its alpha, and compares
// the pixels read back with the spans built for the same size, radius and corners. The match is
// checked both ways: a covered pixel without alpha fails just like an uncovered one with some.
TEST(CornerMask, OffscreenMaskMatchesTheShapeSpans) {
  std::unique_ptr<qz_gpu::Instance> instance;
  std::unique_ptr<qz_gpu::Device> device;
  try {
    instance = std::make_unique<qz_gpu::Instance>(std::vector<std::string>{});
    device = std::make_unique<qz_gpu::Device>(*instance, VK_NULL_HANDLE);
  } catch (const qz_base::Error& e) {
    // GTEST_SKIP returns from the test, so the code below can rely on the device.
    GTEST_SKIP() << "no Vulkan device here (install mesa-vulkan-drivers): " << e.chain();
  }
  struct Case {
    const char* what;
    std::uint32_t w, h;
    float radius;
    cm::Corners corners;
  };
  // At 30 x 30 with radius 15 the corner bands meet and no straight row is left between them; at
  // 61 x 47 the middle row and column are their own mirrors.
  const Case cases[] = {
      {"the viewer at scale 1", 800, 600, 12.0f, cm::Corners::All},
      {"the viewer at scale 2", 400, 300, 24.0f, cm::Corners::All},
      {"a window as small as twice the radius", 30, 30, 15.0f, cm::Corners::All},
      {"an odd size", 61, 47, 18.0f, cm::Corners::All},
      {"the launcher's bottom corners", 200, 100, 12.0f, cm::Corners::Bottom},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto spans = ws::build_spans(c.w, c.h, c.radius, c.corners == cm::Corners::Bottom);
    ASSERT_TRUE(spans);
    const auto want = covered(c.w, c.h, *spans);

    qz_gpu::Texture target(*device, c.w, c.h, VK_FORMAT_R8G8B8A8_UNORM, qz_gpu::Texture::Kind::Target, "mask target");
    // Post-multiplied: colour stays, alpha is multiplied by the coverage.
    cm::CornerMask mask(*device, VK_FORMAT_R8G8B8A8_UNORM, VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR);
    device->run_once([&](VkCommandBuffer cmd) {
      VkClearValue white{};
      white.color = {{1.0f, 1.0f, 1.0f, 1.0f}};
      VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
      begin.renderPass = device->render_pass(VK_FORMAT_R8G8B8A8_UNORM, qz_gpu::LoadOp::Clear);
      begin.framebuffer = target.target()->framebuffer();
      begin.renderArea = {{0, 0}, {c.w, c.h}};
      begin.clearValueCount = 1;
      begin.pClearValues = &white;
      vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
      // Nothing is drawn in this pass: beginning it clears the target to white with alpha 255, so
      // a lower alpha read back comes from the mask.
      vkCmdEndRenderPass(cmd);
      mask.record(cmd, *target.target(), c.radius, c.corners);
    });
    const auto pixels = target.read_back();
    ASSERT_EQ(pixels.size(), std::size_t(c.w) * c.h * 4);
    int mismatches = 0, partial = 0;
    for (std::uint32_t y = 0; y < c.h; ++y) {
      for (std::uint32_t x = 0; x < c.w; ++x) {
        const std::uint8_t* p = &pixels[(std::size_t(y) * c.w + x) * 4];
        const std::uint8_t alpha = p[3];
        if (alpha > 0 && alpha < 255) ++partial;
        // The increment runs only for a mismatch, so the count covers them all while just the
        // first five are printed.
        if ((alpha > 0) != want[std::size_t(y) * c.w + x] && mismatches++ < 5) {
          ADD_FAILURE() << "pixel " << x << "," << y << ": alpha " << int(alpha) << ", spans "
                        << (want[std::size_t(y) * c.w + x] ? "cover it" : "leave it out");
        }
        EXPECT_EQ(p[0], 255) << "the colour stays (" << x << "," << y << ")";
        // Leaves only the current row: a wrong colour gives at most one failure a row, and the
        // row's remaining pixels go unchecked.
        if (p[0] != 255) break;
      }
    }
    EXPECT_EQ(mismatches, 0);
    // A hard-edged mask of only 0 and 255 could match the spans as well; values in between are
    // what show the smoothing.
    EXPECT_GT(partial, 0) << "the edge is smooth, not cut";
  }
}

}  // namespace
