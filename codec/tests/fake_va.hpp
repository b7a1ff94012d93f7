// A recording fake of the libva calls the VA-API encoders make: it logs every call in order,
// keeps image memory and surface contents, and fails a named call on request, so tests check
// call order, buffer contents and that nothing is written outside what a driver reported.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "codec/vaapi_va.hpp"

namespace qz_test {

class FakeVa final : public qz_codec_vaapi::VaApi {
 public:
  // The image layout the "driver" reports for NV12 images of the requested size; zeros mean the
  // natural layout (pitch = width, chroma right after luma, size = w * h * 3 / 2).
  struct Layout {
    std::uint32_t pitch0 = 0, pitch1 = 0, offset1 = 0, data_size = 0;
    std::int32_t shrink = 0;  // report an image this many pixels smaller each way
  } layout;
  std::vector<std::uint32_t> formats = {VA_FOURCC('Y', 'V', '1', '2'), VA_FOURCC_NV12};
  std::map<std::string, VAStatus> fail;  // call name -> status to return
  std::vector<std::string> calls;
  // Mapped memory of the live image, with guard bytes after the reported size.
  std::vector<std::uint8_t> image_memory;
  static constexpr std::size_t kGuard = 64;
  std::map<VASurfaceID, std::vector<std::uint8_t>> surfaces;  // contents after put_image
  int live_images = 0;
  VAImage last_image{};

  std::string status_text(VAStatus s) override { return "fake status " + std::to_string(s); }

  VAStatus query_image_formats(std::vector<VAImageFormat>& out) override {
    calls.push_back("query_image_formats");
    if (auto s = failing("query_image_formats")) return s;
    out.clear();
    for (auto f : formats) {
      VAImageFormat v{};
      v.fourcc = f;
      out.push_back(v);
    }
    return VA_STATUS_SUCCESS;
  }
  VAStatus create_image(const VAImageFormat& format, int w, int h, VAImage& image) override {
    calls.push_back("create_image " + std::to_string(w) + "x" + std::to_string(h));
    if (auto s = failing("create_image")) return s;
    image = {};
    image.image_id = 7;
    image.buf = 70;
    image.format = format;
    image.width = static_cast<std::uint16_t>(w - layout.shrink);
    image.height = static_cast<std::uint16_t>(h - layout.shrink);
    image.num_planes = 2;
    image.pitches[0] = layout.pitch0 ? layout.pitch0 : static_cast<std::uint32_t>(w);
    image.pitches[1] = layout.pitch1 ? layout.pitch1 : image.pitches[0];
    image.offsets[0] = 0;
    image.offsets[1] = layout.offset1 ? layout.offset1 : image.pitches[0] * static_cast<std::uint32_t>(h);
    image.data_size = layout.data_size ? layout.data_size : image.offsets[1] + image.pitches[1] * static_cast<std::uint32_t>(h) / 2;
    image_memory.assign(image.data_size + kGuard, 0xEE);
    last_image = image;
    ++live_images;
    return VA_STATUS_SUCCESS;
  }
  VAStatus get_image(VASurfaceID surface, int x, int y, unsigned w, unsigned h, VAImageID) override {
    calls.push_back(fmt("get_image", surface, x, y, w, h));
    return failing("get_image");
  }
  VAStatus put_image(VASurfaceID surface, VAImageID, int sx, int sy, unsigned sw, unsigned sh, int dx, int dy,
                     unsigned dw, unsigned dh) override {
    calls.push_back(fmt("put_image", surface, sx, sy, sw, sh) + fmt("", 0, dx, dy, dw, dh));
    if (auto s = failing("put_image")) return s;
    surfaces[surface].assign(image_memory.begin(), image_memory.begin() + last_image.data_size);
    return VA_STATUS_SUCCESS;
  }
  VAStatus destroy_image(VAImageID) override {
    calls.push_back("destroy_image");
    --live_images;
    return failing("destroy_image");
  }
  VAStatus map_buffer(VABufferID, void** data) override {
    calls.push_back("map_buffer");
    if (auto s = failing("map_buffer")) return s;
    *data = image_memory.data();
    return VA_STATUS_SUCCESS;
  }
  VAStatus unmap_buffer(VABufferID) override {
    calls.push_back("unmap_buffer");
    return failing("unmap_buffer");
  }

  // True when no byte past the reported data size was touched.
  bool guard_intact() const {
    for (std::size_t i = last_image.data_size; i < image_memory.size(); ++i) {
      if (image_memory[i] != 0xEE) return false;
    }
    return true;
  }

 private:
  VAStatus failing(const std::string& name) {
    auto it = fail.find(name);
    return it == fail.end() ? VA_STATUS_SUCCESS : it->second;
  }
  static std::string fmt(const std::string& name, unsigned id, int x, int y, unsigned w, unsigned h) {
    return name + (name.empty() ? "" : " " + std::to_string(id)) + " " + std::to_string(x) + "," + std::to_string(y) +
           " " + std::to_string(w) + "x" + std::to_string(h);
  }
};

}  // namespace qz_test
