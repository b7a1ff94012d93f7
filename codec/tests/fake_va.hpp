// A recording fake of the libva calls the VA-API encoders make: it logs every call in order,
// keeps image memory and surface contents, and fails a named call on request, so tests check
// call order, buffer contents and that nothing is written outside what a driver reported.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "codec/vaapi_va.hpp"

namespace qz_test {

// Tests set the public fields before running an encoder and read the records afterwards. Calls
// that can fail log their name first and then consult fail, so a refused call still shows up in
// calls.
class FakeVa final : public qz_codec_vaapi::VaApi {
 public:
  // The image layout the "driver" reports for NV12 images of the requested size; zeros mean the
  // natural layout (pitch = width, chroma right after luma, size = w * h * 3 / 2).
  struct Layout {
    // Each zero falls back on its own. For a 48x32 request the pitch is 48, chroma starts at 48 *
    // 32 = 1536, and the size is 1536 + 48 * 32 / 2 = 2304 bytes.
    std::uint32_t pitch0 = 0, pitch1 = 0, offset1 = 0, data_size = 0;
    // Lowers just the reported width and height; pitches, offsets and data size still follow the
    // requested size.
    std::int32_t shrink = 0;  // report an image this many pixels smaller each way
  } layout;
  std::vector<std::uint32_t> formats = {VA_FOURCC('Y', 'V', '1', '2'), VA_FOURCC_NV12};
  // Keys are bare call names without the logged arguments, except create_buffer, whose key also
  // carries the type number. An entry stays in force for repeated calls until the test removes it.
  std::map<std::string, VAStatus> fail;  // call name -> status to return
  std::vector<std::string> calls;
  // Mapped memory of the live image, with guard bytes after the reported size.
  std::vector<std::uint8_t> image_memory;
  // Bytes kept behind the reported image size, so an overrun lands in owned memory where
  // guard_intact can see it.
  static constexpr std::size_t kGuard = 64;
  std::map<VASurfaceID, std::vector<std::uint8_t>> surfaces;  // contents after put_image
  // Back at zero once every created image has been destroyed, so a test can detect a leak.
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
    // The product is formed before the halving, since NV12 chroma has half as many rows as luma at
    // the same pitch.
    image.data_size = layout.data_size ? layout.data_size : image.offsets[1] + image.pitches[1] * static_cast<std::uint32_t>(h) / 2;
    // Fills image and guard alike with 0xEE, so image bytes the caller never writes keep that
    // value too.
    image_memory.assign(image.data_size + kGuard, 0xEE);
    last_image = image;
    ++live_images;
    return VA_STATUS_SUCCESS;
  }
  VAStatus get_image(VASurfaceID surface, int x, int y, unsigned w, unsigned h, VAImageID) override {
    // Logs the request but copies no pixels; image_memory keeps what it held before.
    calls.push_back(fmt("get_image", surface, x, y, w, h));
    return failing("get_image");
  }
  VAStatus put_image(VASurfaceID surface, VAImageID, int sx, int sy, unsigned sw, unsigned sh, int dx, int dy,
                     unsigned dw, unsigned dh) override {
    // The second fmt call has an empty name and so drops the id, giving one entry such as
    // "put_image 1000 0,0 48x32 0,0 48x32": source rectangle, then destination.
    calls.push_back(fmt("put_image", surface, sx, sy, sw, sh) + fmt("", 0, dx, dy, dw, dh));
    if (auto s = failing("put_image")) return s;
    // Snapshots the whole reported image whatever the rectangles say, and leaves the guard bytes
    // out.
    surfaces[surface].assign(image_memory.begin(), image_memory.begin() + last_image.data_size);
    return VA_STATUS_SUCCESS;
  }
  VAStatus destroy_image(VAImageID) override {
    calls.push_back("destroy_image");
    // The count drops even when a failure is about to be returned, so a scripted failure here does
    // not look like a leak.
    --live_images;
    return failing("destroy_image");
  }
  VAStatus map_buffer(VABufferID id, void** data) override {
    // An id is a coded buffer if create_buffer entered it in coded_; every other id is treated as
    // the image's buffer.
    if (coded_.count(id) != 0) {
      calls.push_back("map_coded");
      if (auto s = failing("map_coded")) return s;
      auto& segs = coded_[id];
      // The links are set at map time because end_picture builds the list with push_back, which
      // may move the segments. With two segments the first points to the second and the second to
      // null.
      for (std::size_t i = 0; i < segs.size(); ++i) segs[i].next = i + 1 < segs.size() ? &segs[i + 1] : nullptr;
      *data = segs.empty() ? nullptr : segs.data();
      ++mapped_coded;
      return VA_STATUS_SUCCESS;
    }
    calls.push_back("map_buffer");
    if (auto s = failing("map_buffer")) return s;
    *data = image_memory.data();
    return VA_STATUS_SUCCESS;
  }
  VAStatus unmap_buffer(VABufferID id) override {
    if (coded_.count(id) != 0) {
      calls.push_back("unmap_coded");
      // Pairs with the increment in map_buffer, so mapped_coded is zero when each successful coded
      // map was undone.
      --mapped_coded;
      return VA_STATUS_SUCCESS;
    }
    calls.push_back("unmap_buffer");
    return failing("unmap_buffer");
  }

  // ---- the encoders' calls ----
  std::map<VAProfile, std::vector<VAEntrypoint>> entrypoints = {
      {VAProfileHEVCMain, {VAEntrypointEncSlice}}, {VAProfileH264Main, {VAEntrypointEncSlice}}};
  // A type without an entry here is answered with VA_ATTRIB_NOT_SUPPORTED, so erasing one
  // simulates a driver that lacks it.
  std::map<VAConfigAttribType, std::uint32_t> attributes = {
      {VAConfigAttribRTFormat, VA_RT_FORMAT_YUV420},
      {VAConfigAttribRateControl, VA_RC_CBR | VA_RC_VBR},
      {VAConfigAttribEncPackedHeaders, 0x1F},
      {VAConfigAttribPredictionDirection, VA_ATTRIB_NOT_SUPPORTED}};
  struct Buffer {
    VABufferType type;
    std::vector<std::uint8_t> data;
  };
  // destroy_buffer removes entries, so whatever remains after teardown was leaked.
  std::map<VABufferID, Buffer> buffers;  // live buffers
  // Holds copies, so the contents can still be inspected after the encoder destroys its buffers.
  std::vector<Buffer> rendered;          // every buffer rendered, in order, for the current picture
  std::vector<std::vector<Buffer>> pictures;  // the rendered buffers of every finished picture
  std::set<VASurfaceID> live_surfaces;
  unsigned surfaces_per_call = 1;        // more than one: the encoder must keep the last
  std::vector<VAConfigAttrib> config_attribs;
  VAEntrypoint config_entrypoint{};
  int live_configs = 0, live_contexts = 0, mapped_coded = 0;
  // The driver's output for the next pictures: slice data after the packed headers, and a
  // status per segment. Empty: one good segment.
  struct Segment {
    std::uint32_t status = 0, bit_offset = 0;
  };
  // Applies to each following picture until the test changes it. Every scripted segment carries
  // the same complete output and differs only in status and bit offset.
  std::vector<Segment> next_segments;
  std::vector<std::uint8_t> slice_data = {0x88, 0x84, 0x00, 0x10};

  VAStatus query_config_entrypoints(VAProfile profile, std::vector<VAEntrypoint>& out) override {
    calls.push_back("query_config_entrypoints");
    if (auto s = failing("query_config_entrypoints")) return s;
    // An unknown profile yields an empty list together with success, as the lookup creates an
    // empty entry.
    out = entrypoints[profile];
    return VA_STATUS_SUCCESS;
  }
  VAStatus get_config_attributes(VAProfile, VAEntrypoint, std::vector<VAConfigAttrib>& attribs) override {
    calls.push_back("get_config_attributes");
    if (auto s = failing("get_config_attributes")) return s;
    for (auto& a : attribs) a.value = attributes.count(a.type) ? attributes[a.type] : VA_ATTRIB_NOT_SUPPORTED;
    return VA_STATUS_SUCCESS;
  }
  VAStatus create_config(VAProfile, VAEntrypoint ep, std::vector<VAConfigAttrib> attribs, VAConfigID& config) override {
    calls.push_back("create_config");
    if (auto s = failing("create_config")) return s;
    // Recorded after the failure check, so these fields describe the last config that was really
    // created.
    config_attribs = attribs;
    config_entrypoint = ep;
    config = 11;
    ++live_configs;
    return VA_STATUS_SUCCESS;
  }
  VAStatus destroy_config(VAConfigID) override {
    calls.push_back("destroy_config");
    --live_configs;
    return VA_STATUS_SUCCESS;
  }
  VAStatus create_context(VAConfigID, int w, int h, int flag, VAContextID& context) override {
    calls.push_back("create_context " + std::to_string(w) + "x" + std::to_string(h) + " " + std::to_string(flag));
    if (auto s = failing("create_context")) return s;
    context = 22;
    ++live_contexts;
    return VA_STATUS_SUCCESS;
  }
  VAStatus destroy_context(VAContextID) override {
    calls.push_back("destroy_context");
    --live_contexts;
    return VA_STATUS_SUCCESS;
  }
  VAStatus create_surfaces(unsigned rt, unsigned w, unsigned h, unsigned, std::vector<VASurfaceID>& out) override {
    calls.push_back("create_surfaces " + std::to_string(w) + "x" + std::to_string(h) + " rt " + std::to_string(rt));
    if (auto s = failing("create_surfaces")) return s;
    out.clear();
    for (unsigned i = 0; i < surfaces_per_call; ++i) {
      // Surfaces and buffers draw from one counter starting at 1000, so their ids never collide
      // with each other or with the image's buffer id 70.
      out.push_back(next_id_++);
      live_surfaces.insert(out.back());
    }
    return VA_STATUS_SUCCESS;
  }
  VAStatus destroy_surface(VASurfaceID s) override {
    calls.push_back("destroy_surface");
    live_surfaces.erase(s);
    return VA_STATUS_SUCCESS;
  }
  VAStatus create_buffer(VAContextID, VABufferType type, unsigned size, const void* data, VABufferID& id) override {
    calls.push_back("create_buffer " + std::to_string(type));
    if (auto s = failing("create_buffer " + std::to_string(type))) return s;
    id = next_id_++;
    Buffer b{type, {}};
    // Null data means storage without initial contents, which is recorded as an empty vector
    // whatever the size.
    if (data != nullptr) {
      const auto* p = static_cast<const std::uint8_t*>(data);
      b.data.assign(p, p + size);
    }
    // The bare lookup creates an empty segment list, which marks the id as coded. Mapping it
    // before a picture has ended yields a null pointer.
    if (type == VAEncCodedBufferType) coded_[id];
    buffers[id] = std::move(b);
    return VA_STATUS_SUCCESS;
  }
  VAStatus destroy_buffer(VABufferID id) override {
    // Destruction is not logged, and erasing an id that is not present does nothing.
    buffers.erase(id);
    coded_.erase(id);
    return VA_STATUS_SUCCESS;
  }
  VAStatus begin_picture(VAContextID, VASurfaceID target) override {
    calls.push_back("begin_picture");
    // Cleared before the failure check, so a refused begin leaves no buffers of the previous
    // picture behind; finished pictures keep their own copies.
    rendered.clear();
    if (auto s = failing("begin_picture")) return s;
    target_ = target;
    return VA_STATUS_SUCCESS;
  }
  VAStatus render_picture(VAContextID, std::vector<VABufferID> ids) override {
    calls.push_back("render_picture");
    if (auto s = failing("render_picture")) return s;
    // at() throws for an id that is not live, so rendering a destroyed or unknown buffer cannot
    // pass unnoticed.
    for (auto id : ids) rendered.push_back(buffers.at(id));
    return VA_STATUS_SUCCESS;
  }
  VAStatus end_picture(VAContextID) override {
    calls.push_back("end_picture");
    if (auto s = failing("end_picture")) return s;
    // The driver's coded output: the packed headers as given, then its slice data.
    std::vector<std::uint8_t> out;
    // Parameter buffers are skipped; packed header bytes are joined in the order they were
    // rendered.
    for (const auto& b : rendered) {
      if (b.type == VAEncPackedHeaderDataBufferType) out.insert(out.end(), b.data.begin(), b.data.end());
    }
    out.insert(out.end(), slice_data.begin(), slice_data.end());
    // Outputs are kept for the life of the fake because segments point into them. When the outer
    // vector grows, the inner vectors are moved and their bytes stay where they are.
    output_.push_back(out);
    // Every live coded buffer receives this output, not just the one the picture's parameters
    // name.
    for (auto& [id, segs] : coded_) {
      (void)id;
      segs.clear();
      auto script = next_segments.empty() ? std::vector<Segment>{{}} : next_segments;
      for (const auto& sc : script) {
        VACodedBufferSegment seg{};
        seg.size = static_cast<std::uint32_t>(output_.back().size());
        seg.buf = output_.back().data();
        seg.status = sc.status;
        seg.bit_offset = sc.bit_offset;
        segs.push_back(seg);
      }
    }
    // Reached only on success, so the index n in params, misc and types counts pictures whose
    // end_picture succeeded.
    pictures.push_back(rendered);
    return VA_STATUS_SUCCESS;
  }
  VAStatus sync_surface(VASurfaceID) override {
    calls.push_back("sync_surface");
    return failing("sync_surface");
  }

  // The rendered buffers of picture `n` of the given type, decoded as T.
  template <class T>
  std::vector<T> params(std::size_t n, VABufferType type) const {
    std::vector<T> out;
    for (const auto& b : pictures.at(n)) {
      if (b.type == type && b.data.size() >= sizeof(T)) {
        T v;
        // Copying avoids reading a T through a byte pointer that may not be aligned for it.
        std::memcpy(&v, b.data.data(), sizeof(T));
        out.push_back(v);
      }
    }
    return out;
  }
  // The misc payloads of picture `n` of a misc type.
  template <class T>
  std::vector<T> misc(std::size_t n, VAEncMiscParameterType type) const {
    std::vector<T> out;
    for (const auto& b : pictures.at(n)) {
      if (b.type != VAEncMiscParameterBufferType) continue;
      VAEncMiscParameterBuffer head;
      std::memcpy(&head, b.data.data(), sizeof head);
      if (head.type != type) continue;
      T v;
      // The payload follows directly after the fixed header that holds the type.
      std::memcpy(&v, b.data.data() + sizeof head, sizeof(T));
      out.push_back(v);
    }
    return out;
  }
  std::vector<VABufferType> types(std::size_t n) const {
    std::vector<VABufferType> out;
    for (const auto& b : pictures.at(n)) out.push_back(b.type);
    return out;
  }

  // True when no byte past the reported data size was touched.
  bool guard_intact() const {
    // Covers the latest image, since create_image replaces the memory. Before the first image
    // there is nothing to scan and the result is true.
    for (std::size_t i = last_image.data_size; i < image_memory.size(); ++i) {
      if (image_memory[i] != 0xEE) return false;
    }
    return true;
  }

 private:
  std::map<VABufferID, std::vector<VACodedBufferSegment>> coded_;
  std::vector<std::vector<std::uint8_t>> output_;
  VASurfaceID target_ = 0;
  unsigned next_id_ = 1000;

  // VA_STATUS_SUCCESS is zero, which lets callers write "if (auto s = failing(...)) return s" and
  // leave early on errors alone.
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
