/*
 * Turns decoded frames into tightly packed, even-sized planes and keeps them in a pair of GPU
 * textures. An upload first packs the frame on the CPU, which checks the plane sizes, pads odd
 * edges and shrinks pictures beyond the size limit; it then recreates the textures if size or
 * layout changed, and copies both planes in one submission. Two sizes are kept beside the
 * textures: the part of them that holds real picture, and the size the decoder delivered. They are
 * updated last, once the copy has gone through.
 */
#include "client/window/render_planar.hpp"

#include <algorithm>
#include <cstring>

namespace qz_stream::render_planar {

using qz_codec_core::DecodedFrame;
using qz_gpu::Texture;

// Does no bounds check: the source must hold stride * (rows - 1) + row_bytes bytes, which pack
// establishes with holds before it gets here.
std::vector<std::uint8_t> row_pack(std::span<const std::uint8_t> source, std::size_t stride, std::size_t row_bytes,
                                   std::size_t rows) {
  std::vector<std::uint8_t> out(row_bytes * rows);
  if (rows == 0 || row_bytes == 0) return out;
  if (stride == row_bytes) {
    std::memcpy(out.data(), source.data(), row_bytes * rows);
    return out;
  }
  for (std::size_t row = 0; row < rows; ++row)
    std::memcpy(out.data() + row * row_bytes, source.data() + row * stride, row_bytes);
  return out;
}

namespace {

constexpr const char* kLimits = "decoded frame dimensions exceed this display adapter's limits";
constexpr const char* kTruncated = "truncated decoded picture planes";

// Whether a plane of `stride` bytes a row holds `rows` rows of `row_bytes`.
bool holds(std::size_t plane, std::uint64_t stride, std::uint64_t row_bytes, std::uint64_t rows) {
  // Rejecting zero rows first also keeps rows - 1 below from wrapping round.
  if (rows == 0 || row_bytes == 0 || stride < row_bytes) return false;
  // The last row needs no padding after it: 1920 x 1080 bytes at stride 2048 need 2048 * 1079 +
  // 1920 = 2211712 bytes, not 2048 * 1080.
  return plane >= row_bytes + stride * (rows - 1);
}

// `rows` x `cols` elements of `elem` bytes out of a plane, widened to `out_cols` x `out_rows` by
// repeating the last element of each row and the last row.
std::vector<std::uint8_t> pack_padded(std::span<const std::uint8_t> plane, std::size_t stride, std::size_t elem,
                                      std::size_t cols, std::size_t rows, std::size_t out_cols, std::size_t out_rows) {
  const std::size_t row_bytes = cols * elem;
  const std::size_t out_row = out_cols * elem;
  // Needs at least one row and one column, and an output no smaller than the input. A 5 x 3 plane
  // widened to 6 x 4 gets column 5 from column 4 and row 3 from row 2.
  if (out_cols == cols && out_rows == rows) return row_pack(plane, stride, row_bytes, rows);
  std::vector<std::uint8_t> out(out_row * out_rows);
  for (std::size_t row = 0; row < out_rows; ++row) {
    const std::uint8_t* src = plane.data() + std::min(row, rows - 1) * stride;
    std::uint8_t* dst = out.data() + row * out_row;
    std::memcpy(dst, src, row_bytes);
    // Copying whole elements keeps a chroma pair together, so U and V are never swapped or mixed.
    for (std::size_t col = cols; col < out_cols; ++col) std::memcpy(dst + col * elem, src + (cols - 1) * elem, elem);
  }
  return out;
}

// Every `factor`-th element of a tightly packed plane, into `out_cols` x `out_rows`.
std::vector<std::uint8_t> decimate(const std::vector<std::uint8_t>& plane, std::size_t elem, std::size_t cols,
                                   std::size_t rows, std::size_t factor, std::size_t out_cols, std::size_t out_rows) {
  std::vector<std::uint8_t> out(out_cols * out_rows * elem);
  for (std::size_t row = 0; row < out_rows; ++row) {
    // The clamp matters when the output was rounded up to even: 6 columns at factor 2 into 4
    // outputs read 0, 2, 4 and then 5 instead of 6.
    const std::size_t sr = std::min(row * factor, rows - 1);
    for (std::size_t col = 0; col < out_cols; ++col) {
      const std::size_t sc = std::min(col * factor, cols - 1);
      std::memcpy(out.data() + (row * out_cols + col) * elem, plane.data() + (sr * cols + sc) * elem, elem);
    }
  }
  return out;
}

std::uint32_t even_up(std::uint32_t v) { return v + (v & 1u); }

}  // namespace

// On failure the error text is set and the planes come back empty, so callers must test the error
// before using the result.
PackedPlanes pack(const DecodedFrame& frame, std::uint32_t limit, std::string& error) {
  PackedPlanes out;
  error.clear();
  const bool ten = frame.format == DecodedFrame::kP210;
  if (frame.format != DecodedFrame::kNv12 && !ten) {
    error = "unknown decoded picture layout";
    return out;
  }
  const std::uint32_t w = frame.width;
  const std::uint32_t h = frame.height;
  // Textures are made even-sized, so the smallest one is 2 x 2 and a limit below 2 cannot be met.
  if (w == 0 || h == 0 || limit < 2) {
    error = kLimits;
    return out;
  }
  const std::size_t sample = ten ? 2 : 1;  // bytes of one luma sample
  const std::size_t pair = 2 * sample;     // bytes of one (U, V) pair
  if (!holds(frame.y.size(), frame.y_stride, std::uint64_t(w) * sample, h)) {
    error = kTruncated;
    return out;
  }
  // Chroma: a whole pair for the last odd column and a whole row for the last odd row when the
  // decoder wrote them; otherwise the last one is repeated.
  const std::uint64_t full_pairs = (w + 1) / 2, min_pairs = w / 2;
  // P210 halves chroma only horizontally, so it has a chroma row for each luma row; NV12 halves
  // both ways.
  const std::uint64_t full_rows = ten ? h : (h + 1) / 2, min_rows = ten ? h : h / 2;
  std::uint64_t pairs = 0, rows = 0;
  // Tried from most to least complete. A 5 x 3 NV12 frame with chroma stride 4 cannot hold 3 pairs
  // (6 bytes) a row, so 2 pairs by 2 rows is taken if the plane has 8 bytes. At width 1 the
  // smaller count is 0, which holds refuses, so a full pair is required.
  for (auto [p, r] : {std::pair{full_pairs, full_rows}, std::pair{min_pairs, full_rows},
                      std::pair{full_pairs, min_rows}, std::pair{min_pairs, min_rows}}) {
    if (holds(frame.uv.size(), frame.uv_stride, p * pair, r)) {
      pairs = p;
      rows = r;
      break;
    }
  }
  if (pairs == 0) {
    error = kTruncated;
    return out;
  }

  // Even sizes make the chroma texture exactly half the luma width, so the same normalised
  // coordinates address the same spot in both. The picture size keeps the unpadded extent.
  std::uint32_t tw = even_up(w), th = even_up(h);
  const std::uint32_t chroma_rows = ten ? th : th / 2;
  out.luma = pack_padded(frame.y, frame.y_stride, sample, w, h, tw, th);
  out.chroma = pack_padded(frame.uv, frame.uv_stride, pair, pairs, rows, tw / 2, chroma_rows);
  out.width = tw;
  out.height = th;
  out.picture_width = w;
  out.picture_height = h;
  out.ten_bit = ten;

  if (tw > limit || th > limit) {
    // Larger than the adapter can sample: show it smaller rather than not at all.
    std::uint32_t factor = 2;
    while ((tw + factor - 1) / factor > limit || (th + factor - 1) / factor > limit) ++factor;
    // One factor for both axes keeps the proportions. With limit 16384, a 20001 x 1000 frame gets
    // factor 2: the picture becomes 10001 x 500 in a 10002 x 500 texture.
    const std::uint32_t pw = (w + factor - 1) / factor, ph = (h + factor - 1) / factor;
    const std::uint32_t nw = even_up(pw), nh = even_up(ph);
    out.luma = decimate(out.luma, sample, tw, th, factor, nw, nh);
    out.chroma = decimate(out.chroma, pair, tw / 2, chroma_rows, factor, nw / 2, ten ? nh : nh / 2);
    out.width = nw;
    out.height = nh;
    out.picture_width = pw;
    out.picture_height = ph;
  }
  return out;
}

// Width and height must be even and not zero, since the chroma size is found by halving them.
PlaneTextures PlaneTextures::create(qz_gpu::Device& device, std::uint32_t width, std::uint32_t height, bool ten_bit) {
  PlaneTextures t;
  t.luma_ = std::make_unique<Texture>(device, width, height, ten_bit ? VK_FORMAT_R16_UNORM : VK_FORMAT_R8_UNORM,
                                      Texture::Kind::Sampled, "luma");
  t.chroma_ = std::make_unique<Texture>(device, width / 2, ten_bit ? height : height / 2,
                                        ten_bit ? VK_FORMAT_R16G16_UNORM : VK_FORMAT_R8G8_UNORM,
                                        Texture::Kind::Sampled, "chroma");
  t.width_ = width;
  t.height_ = height;
  t.format_ = ten_bit ? DecodedFrame::kP210 : DecodedFrame::kNv12;
  t.picture_width_ = width;
  t.picture_height_ = height;
  t.decoded_width_ = width;
  t.decoded_height_ = height;
  // Sampling an image that was never written is undefined: start as limited-range black.
  std::vector<std::uint8_t> y(std::size_t(width) * height * (ten_bit ? 2 : 1), ten_bit ? 0 : 16);
  std::vector<std::uint8_t> c(std::size_t(width / 2) * (ten_bit ? height : height / 2) * (ten_bit ? 4 : 2),
                              ten_bit ? 0 : 128);
  if (ten_bit) {
    // Samples are stored low byte first, so only the odd bytes need setting; the rest are already
    // zero.
    for (std::size_t i = 0; i < y.size(); i += 2) y[i + 1] = 0x10;  // 64 << 6 = 0x1000
    for (std::size_t i = 0; i < c.size(); i += 2) c[i + 1] = 0x80;  // 512 << 6 = 0x8000
  }
  t.luma_->write(y);
  t.chroma_->write(c);
  return t;
}

// Starts with the 8-bit layout; the first P210 frame makes upload replace the textures.
PlaneTextures::PlaneTextures(qz_gpu::Device& device, std::uint32_t width, std::uint32_t height)
    : PlaneTextures(create(device, width, height, false)) {}

std::optional<std::string> PlaneTextures::upload(qz_gpu::Device& device, const DecodedFrame& frame) {
  if (frame.format == DecodedFrame::kP210 && !device.ten_bit())
    return std::string("this display adapter cannot upload 10-bit normalized textures");
  std::string error;
  // Even an adapter that allows larger textures is held to 16384 a side; pack shrinks anything
  // beyond that.
  PackedPlanes packed = pack(frame, std::min<std::uint32_t>(device.max_texture_2d(), 16384), error);
  if (!error.empty()) return error;
  const std::uint8_t layout = packed.ten_bit ? DecodedFrame::kP210 : DecodedFrame::kNv12;
  try {
    // Compares padded sizes, so frames 1919 and 1920 wide share textures. Replacing them
    // invalidates references to the old ones, so callers must fetch the textures again after an
    // upload.
    if (packed.width != width_ || packed.height != height_ || layout != format_) {
      *this = create(device, packed.width, packed.height, packed.ten_bit);
    }
    luma_->stage(packed.luma);
    chroma_->stage(packed.chroma);
    device.run_once([&](VkCommandBuffer cmd) {
      luma_->record_upload(cmd);
      chroma_->record_upload(cmd);
    });
  } catch (const qz_base::Error& e) {
    // Only this error type becomes a returned text; others, such as a failed allocation, pass
    // through to the caller.
    return e.chain();
  }
  // The picture size counts texture pixels, the decoded size frame pixels: 10001 against 20001
  // wide for a frame shrunk by 2.
  picture_width_ = packed.picture_width;
  picture_height_ = packed.picture_height;
  decoded_width_ = frame.width;
  decoded_height_ = frame.height;
  return std::nullopt;
}

}  // namespace qz_stream::render_planar
