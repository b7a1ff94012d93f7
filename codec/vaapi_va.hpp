// The VA-API encoders' view of libva: one thin interface over the libva calls they make, so the
// flows run unchanged against a recording fake in the tests. LibVa forwards each call to libva on
// one display; the encoders never call libva directly.
//
// The error of every VA-API failure lives here too: qz_codec_vaapi::Error displays as
// "VA-API: {}" with its message, libva's status text where a libva call failed.
#pragma once

#include <va/va.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace qz_codec_vaapi {

class Error : public qz_base::ErrorType<Error> {
 public:
  explicit Error(std::string message) : ErrorType("VA-API: " + message), message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

class VaApi {
 public:
  virtual ~VaApi() = default;
  // libva's text for a status (vaErrorStr).
  virtual std::string status_text(VAStatus status) = 0;

  virtual VAStatus query_image_formats(std::vector<VAImageFormat>& formats) = 0;
  virtual VAStatus create_image(const VAImageFormat& format, int width, int height, VAImage& image) = 0;
  virtual VAStatus get_image(VASurfaceID surface, int x, int y, unsigned width, unsigned height, VAImageID image) = 0;
  virtual VAStatus put_image(VASurfaceID surface, VAImageID image, int src_x, int src_y, unsigned src_w,
                             unsigned src_h, int dst_x, int dst_y, unsigned dst_w, unsigned dst_h) = 0;
  virtual VAStatus destroy_image(VAImageID image) = 0;
  virtual VAStatus map_buffer(VABufferID buffer, void** data) = 0;
  virtual VAStatus unmap_buffer(VABufferID buffer) = 0;

  // The encoders' calls: configuration, context, surfaces, buffers and one picture.
  virtual VAStatus query_config_entrypoints(VAProfile profile, std::vector<VAEntrypoint>& out) = 0;
  virtual VAStatus get_config_attributes(VAProfile profile, VAEntrypoint entrypoint,
                                         std::vector<VAConfigAttrib>& attribs) = 0;
  virtual VAStatus create_config(VAProfile profile, VAEntrypoint entrypoint, std::vector<VAConfigAttrib> attribs,
                                 VAConfigID& config) = 0;
  virtual VAStatus destroy_config(VAConfigID config) = 0;
  virtual VAStatus create_context(VAConfigID config, int width, int height, int flag, VAContextID& context) = 0;
  virtual VAStatus destroy_context(VAContextID context) = 0;
  // Surfaces of `rt_format` with fourcc NV12 and the encoder usage hint.
  virtual VAStatus create_surfaces(unsigned rt_format, unsigned width, unsigned height, unsigned count,
                                   std::vector<VASurfaceID>& out) = 0;
  virtual VAStatus destroy_surface(VASurfaceID surface) = 0;
  // `data` may be null (the driver's own memory, as for a coded buffer).
  virtual VAStatus create_buffer(VAContextID context, VABufferType type, unsigned size, const void* data,
                                 VABufferID& buffer) = 0;
  virtual VAStatus destroy_buffer(VABufferID buffer) = 0;
  virtual VAStatus begin_picture(VAContextID context, VASurfaceID target) = 0;
  virtual VAStatus render_picture(VAContextID context, std::vector<VABufferID> buffers) = 0;
  virtual VAStatus end_picture(VAContextID context) = 0;
  virtual VAStatus sync_surface(VASurfaceID surface) = 0;
};

// libva on one initialised display (not owned).
class LibVa final : public VaApi {
 public:
  explicit LibVa(VADisplay display) : display_(display) {}
  std::string status_text(VAStatus status) override;
  VAStatus query_image_formats(std::vector<VAImageFormat>& formats) override;
  VAStatus create_image(const VAImageFormat& format, int width, int height, VAImage& image) override;
  VAStatus get_image(VASurfaceID surface, int x, int y, unsigned width, unsigned height, VAImageID image) override;
  VAStatus put_image(VASurfaceID surface, VAImageID image, int src_x, int src_y, unsigned src_w, unsigned src_h,
                     int dst_x, int dst_y, unsigned dst_w, unsigned dst_h) override;
  VAStatus destroy_image(VAImageID image) override;
  VAStatus map_buffer(VABufferID buffer, void** data) override;
  VAStatus unmap_buffer(VABufferID buffer) override;
  VAStatus query_config_entrypoints(VAProfile profile, std::vector<VAEntrypoint>& out) override;
  VAStatus get_config_attributes(VAProfile profile, VAEntrypoint entrypoint,
                                 std::vector<VAConfigAttrib>& attribs) override;
  VAStatus create_config(VAProfile profile, VAEntrypoint entrypoint, std::vector<VAConfigAttrib> attribs,
                         VAConfigID& config) override;
  VAStatus destroy_config(VAConfigID config) override;
  VAStatus create_context(VAConfigID config, int width, int height, int flag, VAContextID& context) override;
  VAStatus destroy_context(VAContextID context) override;
  VAStatus create_surfaces(unsigned rt_format, unsigned width, unsigned height, unsigned count,
                           std::vector<VASurfaceID>& out) override;
  VAStatus destroy_surface(VASurfaceID surface) override;
  VAStatus create_buffer(VAContextID context, VABufferType type, unsigned size, const void* data,
                         VABufferID& buffer) override;
  VAStatus destroy_buffer(VABufferID buffer) override;
  VAStatus begin_picture(VAContextID context, VASurfaceID target) override;
  VAStatus render_picture(VAContextID context, std::vector<VABufferID> buffers) override;
  VAStatus end_picture(VAContextID context) override;
  VAStatus sync_surface(VASurfaceID surface) override;

 private:
  VADisplay display_;
};

namespace hevc {

// Copies an NV12 picture (width x height, luma rows then Cb/Cr rows, width x height x 3 / 2
// bytes) into `surface` of the coded size through a VA image, painting the rest of the coded
// area black (Y 16, Cb/Cr 128). Every row is checked against the image's reported data size
// before it is written. Throws Error.
void upload_nv12_image(VaApi& va, VASurfaceID surface, std::uint32_t width, std::uint32_t height,
                       std::uint32_t coded_width, std::uint32_t coded_height, std::span<const std::uint8_t> nv12);

}  // namespace hevc

}  // namespace qz_codec_vaapi
