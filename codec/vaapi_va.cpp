/*
 * Adapts libva's pointer-and-count calls to vectors and references, and builds an NV12 upload on
 * top of the abstract interface. The wrappers hand libva's status back unchanged and leave the
 * decision to the caller, while the upload turns a failing status into an Error. The upload picks
 * an NV12 format, creates an image, fetches the surface into it, maps it, rewrites the pixels and
 * puts it back. It takes a VaApi rather than LibVa, so it works with whichever implementation it
 * is given.
 */
#include "codec/vaapi_va.hpp"

#include <algorithm>
#include <cstring>
#include <span>

namespace qz_codec_vaapi {

std::string LibVa::status_text(VAStatus status) { return vaErrorStr(status); }

// libva gets no capacity for the array, so it must be sized to the display's maximum beforehand.
// The reported count is then clamped to that size: with a maximum of 10, a count of 3 keeps 3
// entries and a count of 12 keeps 10. On failure the list is empty.
VAStatus LibVa::query_image_formats(std::vector<VAImageFormat>& formats) {
  const int max = vaMaxNumImageFormats(display_);
  formats.assign(static_cast<std::size_t>(max > 0 ? max : 0), VAImageFormat{});
  int n = 0;
  const VAStatus s = vaQueryImageFormats(display_, formats.data(), &n);
  formats.resize(s == VA_STATUS_SUCCESS ? static_cast<std::size_t>(std::max(0, std::min(n, max))) : 0);
  return s;
}

VAStatus LibVa::create_image(const VAImageFormat& format, int width, int height, VAImage& image) {
  // vaCreateImage takes a non-const pointer, so it gets a local copy.
  VAImageFormat f = format;
  return vaCreateImage(display_, &f, width, height, &image);
}

VAStatus LibVa::get_image(VASurfaceID surface, int x, int y, unsigned width, unsigned height, VAImageID image) {
  return vaGetImage(display_, surface, x, y, width, height, image);
}

VAStatus LibVa::put_image(VASurfaceID surface, VAImageID image, int src_x, int src_y, unsigned src_w, unsigned src_h,
                          int dst_x, int dst_y, unsigned dst_w, unsigned dst_h) {
  return vaPutImage(display_, surface, image, src_x, src_y, src_w, src_h, dst_x, dst_y, dst_w, dst_h);
}

VAStatus LibVa::destroy_image(VAImageID image) { return vaDestroyImage(display_, image); }
VAStatus LibVa::map_buffer(VABufferID buffer, void** data) { return vaMapBuffer(display_, buffer, data); }
VAStatus LibVa::unmap_buffer(VABufferID buffer) { return vaUnmapBuffer(display_, buffer); }

// Same sizing and clamping as query_image_formats: allocate the display's maximum, then trim to
// the count or to nothing on failure.
VAStatus LibVa::query_config_entrypoints(VAProfile profile, std::vector<VAEntrypoint>& out) {
  const int max = vaMaxNumEntrypoints(display_);
  out.assign(static_cast<std::size_t>(max > 0 ? max : 0), VAEntrypoint{});
  int n = 0;
  const VAStatus s = vaQueryConfigEntrypoints(display_, profile, out.data(), &n);
  out.resize(s == VA_STATUS_SUCCESS ? static_cast<std::size_t>(std::max(0, std::min(n, max))) : 0);
  return s;
}

// The vector is both input and output: the caller sets the attribute types, and libva fills in the
// values in place.
VAStatus LibVa::get_config_attributes(VAProfile profile, VAEntrypoint entrypoint, std::vector<VAConfigAttrib>& attribs) {
  return vaGetConfigAttributes(display_, profile, entrypoint, attribs.data(), static_cast<int>(attribs.size()));
}

// The list is taken by value because libva wants a mutable pointer; the caller's vector stays
// untouched.
VAStatus LibVa::create_config(VAProfile profile, VAEntrypoint entrypoint, std::vector<VAConfigAttrib> attribs,
                              VAConfigID& config) {
  return vaCreateConfig(display_, profile, entrypoint, attribs.data(), static_cast<int>(attribs.size()), &config);
}

VAStatus LibVa::destroy_config(VAConfigID config) { return vaDestroyConfig(display_, config); }

VAStatus LibVa::create_context(VAConfigID config, int width, int height, int flag, VAContextID& context) {
  // No render targets are named up front; begin_picture names the surface for each picture.
  return vaCreateContext(display_, config, width, height, flag, nullptr, 0, &context);
}

VAStatus LibVa::destroy_context(VAContextID context) { return vaDestroyContext(display_, context); }

// On success `out` holds `count` surface ids, on failure it is empty, so placeholder ids never
// reach the caller.
VAStatus LibVa::create_surfaces(unsigned rt_format, unsigned width, unsigned height, unsigned count,
                                std::vector<VASurfaceID>& out) {
  VASurfaceAttrib attribs[2]{};
  attribs[0].type = VASurfaceAttribPixelFormat;
  attribs[0].flags = VA_SURFACE_ATTRIB_SETTABLE;
  attribs[0].value.type = VAGenericValueTypeInteger;
  attribs[0].value.value.i = VA_FOURCC_NV12;
  attribs[1].type = VASurfaceAttribUsageHint;
  attribs[1].flags = VA_SURFACE_ATTRIB_SETTABLE;
  attribs[1].value.type = VAGenericValueTypeInteger;
  attribs[1].value.value.i = VA_SURFACE_ATTRIB_USAGE_HINT_ENCODER;
  out.assign(count, VA_INVALID_SURFACE);
  const VAStatus s = vaCreateSurfaces(display_, rt_format, width, height, out.data(), count, attribs, 2);
  if (s != VA_STATUS_SUCCESS) out.clear();
  return s;
}

// libva destroys surfaces by array; the address of the parameter serves as an array of one.
VAStatus LibVa::destroy_surface(VASurfaceID surface) { return vaDestroySurfaces(display_, &surface, 1); }

VAStatus LibVa::create_buffer(VAContextID context, VABufferType type, unsigned size, const void* data,
                              VABufferID& buffer) {
  // The buffer is one element of `size` bytes. The cast is needed only because libva's parameter
  // is not const; the data is copied from, not written to.
  return vaCreateBuffer(display_, context, type, size, 1, const_cast<void*>(data), &buffer);
}

VAStatus LibVa::destroy_buffer(VABufferID buffer) { return vaDestroyBuffer(display_, buffer); }
VAStatus LibVa::begin_picture(VAContextID context, VASurfaceID target) { return vaBeginPicture(display_, context, target); }
VAStatus LibVa::render_picture(VAContextID context, std::vector<VABufferID> buffers) {
  return vaRenderPicture(display_, context, buffers.data(), static_cast<int>(buffers.size()));
}
VAStatus LibVa::end_picture(VAContextID context) { return vaEndPicture(display_, context); }
// vaEndPicture only submits the work. Waiting here is what makes the surface's pending operations
// complete before their results are used.
VAStatus LibVa::sync_surface(VASurfaceID surface) { return vaSyncSurface(display_, surface); }

namespace hevc {

// Until the image is mapped, errors are handled step by step; after that, `fill` does the work
// that may throw and `release` runs exactly once whether it throws or not.
void upload_nv12_image(VaApi& va, VASurfaceID surface, std::uint32_t width, std::uint32_t height,
                       std::uint32_t coded_width, std::uint32_t coded_height, std::span<const std::uint8_t> nv12) {
  auto check = [&](VAStatus s) {
    if (s != VA_STATUS_SUCCESS) throw Error(va.status_text(s));
  };
  std::vector<VAImageFormat> formats;
  check(va.query_image_formats(formats));
  // Points into `formats`, so that vector must not change before create_image has used the entry.
  const VAImageFormat* nv12_format = nullptr;
  for (const auto& f : formats) {
    if (f.fourcc == VA_FOURCC_NV12) {
      nv12_format = &f;
      break;
    }
  }
  if (nv12_format == nullptr) throw Error("VA display has no NV12 image upload format");

  VAImage image{};
  check(va.create_image(*nv12_format, static_cast<int>(coded_width), static_cast<int>(coded_height), image));
  void* mapped = nullptr;
  // Fetching comes before mapping because it writes the image's buffer. Bytes not overwritten
  // later keep what the surface held.
  VAStatus s = va.get_image(surface, 0, 0, coded_width, coded_height, image.image_id);
  if (s == VA_STATUS_SUCCESS) s = va.map_buffer(image.buf, &mapped);
  // Nothing is mapped yet, so only the image is destroyed. `s` keeps the first failure for the
  // message.
  if (s != VA_STATUS_SUCCESS) {
    va.destroy_image(image.image_id);
    throw Error(va.status_text(s));
  }

  // From here the image is written back, unmapped and destroyed on every path.
  auto fill = [&] {
    auto* data = static_cast<std::uint8_t*>(mapped);
    // Held in 64 bits so that the offset and pitch sums below are not computed in 32 bits, where
    // they could wrap.
    const std::uint64_t size = image.data_size;
    // An image smaller than asked for is refused before anything is written.
    if (image.width < coded_width || image.height < coded_height) throw Error("VA image is smaller than the coded size");
    const std::uint64_t px = std::uint64_t{width} * height;
    // The product of two 32-bit sizes fits in 64 bits, but tripling it might not, so this comes
    // before px * 3.
    if (px > UINT64_MAX / 3) throw Error("NV12 upload size overflow");
    // For 1920 x 1080, px is 2073600 and the expected length is 3110400 bytes.
    if (nv12.size() != px * 3 / 2) throw Error("NV12 upload length does not match HEVC geometry");
    const std::uint64_t y_off = image.offsets[0], y_pitch = image.pitches[0];
    const std::uint64_t c_off = image.offsets[1], c_pitch = image.pitches[1];
    // The whole coded area is painted first and the picture copied over it. With 1080 rows in a
    // coded height of 1088, luma rows 1080 to 1087 stay at 16. Pitch padding beyond coded_width is
    // not touched.
    for (std::uint64_t r = 0; r < coded_height; ++r) {
      const std::uint64_t start = y_off + r * y_pitch;
      if (start + coded_width > size) throw Error("NV12 padded luma row exceeds mapped image");
      std::memset(data + start, 16, coded_width);
    }
    // Chroma has half the rows but the same row length in bytes, since Cb and Cr alternate at half
    // horizontal resolution. A coded height of 1088 gives 544 rows.
    for (std::uint64_t r = 0; r < coded_height / 2; ++r) {
      const std::uint64_t start = c_off + r * c_pitch;
      if (start + coded_width > size) throw Error("NV12 padded chroma row exceeds mapped image");
      std::memset(data + start, 128, coded_width);
    }
    // Source rows are packed at `width` bytes, while image rows are spaced by the driver's pitch,
    // so the copy goes row by row.
    for (std::uint64_t r = 0; r < height; ++r) {
      const std::uint64_t dst = y_off + r * y_pitch;
      if (dst + width > size) throw Error("NV12 luma image pitch/offset exceeds mapped image");
      std::memcpy(data + dst, nv12.data() + r * width, width);
    }
    for (std::uint64_t r = 0; r < height / 2; ++r) {
      const std::uint64_t dst = c_off + r * c_pitch;
      if (dst + width > size) throw Error("NV12 chroma image pitch/offset exceeds mapped image");
      // The source chroma starts right after the px luma bytes.
      std::memcpy(data + dst, nv12.data() + px + r * width, width);
    }
  };
  // Writing back has to precede destroying the image it reads from. Only the put status is
  // returned; those of unmapping and destroying are dropped.
  auto release = [&] {
    const VAStatus put = va.put_image(surface, image.image_id, 0, 0, coded_width, coded_height, 0, 0, coded_width,
                                      coded_height);
    va.unmap_buffer(image.buf);
    va.destroy_image(image.image_id);
    return put;
  };
  try {
    fill();
  } catch (...) {
    // The status is ignored so that the original exception reaches the caller. The surface still
    // gets the image as far as it was filled; after a length mismatch that is the content fetched
    // earlier.
    release();
    throw;
  }
  // A picture that never reached the surface must not pass for an upload.
  check(release());
}

}  // namespace hevc

}  // namespace qz_codec_vaapi
