// The two plane textures one window's renderer samples: the luma plane and the interleaved
// chroma plane of the last uploaded picture. Re-created only when the picture's size or pixel
// layout changes; the last upload stays for redraws when only the overlay changed.
//
//   NV12: luma R8 unorm w x h, chroma RG8 unorm (w / 2) x (h / 2)
//   P210: luma R16 unorm w x h, chroma RG16 unorm (w / 2) x h   (needs Device::ten_bit)
//
// Pictures of odd width or height are shown, not refused: the textures are one texel larger
// (the last column or row repeated) and `picture_width` / `picture_height` tell the renderer how
// much of them to show. A picture larger than the adapter's texture limit is decimated on upload
// by the smallest whole factor that fits it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codec/decoded_frame.hpp"
#include "gpu/vulkan.hpp"

namespace qz_stream::render_planar {

// Rows of `row_bytes` out of a plane with `stride` bytes a row, packed without padding. The
// caller has checked that the plane holds them.
std::vector<std::uint8_t> row_pack(std::span<const std::uint8_t> source, std::size_t stride, std::size_t row_bytes,
                                   std::size_t rows);

class PlaneTextures {
 public:
  // NV12 textures of that size (the presenter makes a 2 x 2 set before its first upload).
  PlaneTextures(qz_gpu::Device& device, std::uint32_t width, std::uint32_t height);
  // The two textures of the table above.
  static PlaneTextures create(qz_gpu::Device& device, std::uint32_t width, std::uint32_t height, bool ten_bit);

  // Re-creates the textures when needed and writes both planes. An error text, and the textures
  // as they were, when the picture cannot be uploaded.
  std::optional<std::string> upload(qz_gpu::Device& device, const qz_codec_core::DecodedFrame& frame);

  const qz_gpu::Texture& luma() const { return *luma_; }
  const qz_gpu::Texture& chroma() const { return *chroma_; }
  // Texture size and layout (0 NV12, 1 P210) the textures were made for.
  std::uint32_t width() const noexcept { return width_; }
  std::uint32_t height() const noexcept { return height_; }
  std::uint8_t format() const noexcept { return format_; }
  // The size of the picture inside the textures (odd pictures are one texel smaller).
  std::uint32_t picture_width() const noexcept { return picture_width_; }
  std::uint32_t picture_height() const noexcept { return picture_height_; }
  // The size of the decoded picture last uploaded, before any decimation.
  std::uint32_t decoded_width() const noexcept { return decoded_width_; }
  std::uint32_t decoded_height() const noexcept { return decoded_height_; }

 private:
  PlaneTextures() = default;

  std::unique_ptr<qz_gpu::Texture> luma_;
  std::unique_ptr<qz_gpu::Texture> chroma_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint8_t format_ = 0;
  std::uint32_t picture_width_ = 0;
  std::uint32_t picture_height_ = 0;
  std::uint32_t decoded_width_ = 0;
  std::uint32_t decoded_height_ = 0;
};

// The CPU side of an upload, checked and packed: exactly what goes into the two textures.
struct PackedPlanes {
  std::uint32_t width = 0;  // texture size, even
  std::uint32_t height = 0;
  std::uint32_t picture_width = 0;  // visible part
  std::uint32_t picture_height = 0;
  bool ten_bit = false;
  std::vector<std::uint8_t> luma;    // width x height samples
  std::vector<std::uint8_t> chroma;  // (width / 2) x (height / 2, or height for P210) pairs
};

// Checks `frame` against the plane rules and packs it for textures of at most `limit` texels a
// side; the error text on failure. Kept apart from the GPU so the rules can be tested alone.
PackedPlanes pack(const qz_codec_core::DecodedFrame& frame, std::uint32_t limit, std::string& error);

}  // namespace qz_stream::render_planar
