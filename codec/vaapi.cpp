/*
 * Encodes BGRA pictures to HEVC or H.264 through libva and packages the result with its stream
 * configuration. Encoder converts a picture to NV12 and gives it to HevcEncoder or H264Stream,
 * which uploads it to a surface, builds parameter buffers and packed headers, submits them in a
 * fixed order and reads the coded bytes back. Each stream keeps one reconstructed surface, the
 * sole reference for its next picture, and replaces it only after a success. Objects of a single
 * picture belong to a FrameObjects and go away with it. Package then splits the bytes into NALs
 * and attaches the parameter sets when they are new.
 */
#include "codec/vaapi.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <va/va_drm.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "codec/colour.hpp"

namespace qz_codec_vaapi {

namespace {

// Turns a driver status into an Error; success returns without doing anything. An empty `what`
// counts as none, so the text is then the status alone.
void check(VaApi& va, VAStatus s, const char* what = nullptr) {
  if (s == VA_STATUS_SUCCESS) return;
  if (what != nullptr && *what != '\0') throw Error(fmt::format("{}: {}", what, va.status_text(s)));
  throw Error(va.status_text(s));
}

// Fills reference slots that are not in use. A zeroed entry would not do, because 0 can be a valid
// surface ID.
VAPictureHEVC invalid_hevc_picture() {
  VAPictureHEVC p{};
  p.picture_id = VA_INVALID_SURFACE;
  p.pic_order_cnt = 0;
  p.flags = VA_PICTURE_HEVC_INVALID;
  return p;
}

VAPictureH264 invalid_h264_picture() {
  VAPictureH264 p{};
  p.picture_id = VA_INVALID_SURFACE;
  p.flags = VA_PICTURE_H264_INVALID;
  return p;
}

// Prefers the full encode entry point and falls back to the low-power one, whatever order the
// driver lists them in. *low_power is written only on success; `unavailable` is the text thrown
// when neither is there.
VAEntrypoint pick_entrypoint(VaApi& va, VAProfile profile, const char* unavailable, bool* low_power = nullptr) {
  std::vector<VAEntrypoint> eps;
  check(va, va.query_config_entrypoints(profile, eps));
  if (std::find(eps.begin(), eps.end(), VAEntrypointEncSlice) != eps.end()) {
    if (low_power != nullptr) *low_power = false;
    return VAEntrypointEncSlice;
  }
  if (std::find(eps.begin(), eps.end(), VAEntrypointEncSliceLP) != eps.end()) {
    if (low_power != nullptr) *low_power = true;
    return VAEntrypointEncSliceLP;
  }
  throw Error(unavailable);
}

constexpr std::uint32_t kPackedHeaders =
    VA_ENC_PACKED_HEADER_SEQUENCE | VA_ENC_PACKED_HEADER_PICTURE | VA_ENC_PACKED_HEADER_SLICE;

// The encoders write every header themselves and rate at a constant bitrate: a driver that takes
// no packed headers or no CBR would produce a stream without them. Queries YUV420 render targets,
// CBR and packed sequence, picture and slice headers of `profile` at `ep` (and the `extra`
// attributes along, whose answers come back in order); a missing one fails with a text that
// starts with `codec` ("HEVC", "H.264").
std::vector<std::uint32_t> check_encode_attributes(VaApi& va, VAProfile profile, VAEntrypoint ep, const char* codec,
                                                   std::initializer_list<VAConfigAttribType> extra = {}) {
  // The three required attributes take indexes 0 to 2, so the answers to `extra` start at 3, where
  // the loop at the end picks them up.
  std::vector<VAConfigAttrib> attribs(3);
  attribs[0].type = VAConfigAttribRTFormat;
  attribs[1].type = VAConfigAttribRateControl;
  attribs[2].type = VAConfigAttribEncPackedHeaders;
  for (VAConfigAttribType type : extra) attribs.push_back({type, 0});
  check(va, va.get_config_attributes(profile, ep, attribs));
  if ((attribs[0].value & VA_RT_FORMAT_YUV420) == 0) {
    throw Error(fmt::format("{} Main encoder does not accept YUV420 render targets", codec));
  }
  if ((attribs[1].value & VA_RC_CBR) == 0) throw Error(fmt::format("{} Main encoder does not support CBR rate control", codec));
  // All three bits must be present. A driver offering sequence and picture only (0x3) is refused
  // like one that does not know the attribute.
  if (attribs[2].value == VA_ATTRIB_NOT_SUPPORTED || (attribs[2].value & kPackedHeaders) != kPackedHeaders) {
    throw Error(fmt::format("{} Main encoder lacks required sequence/picture/slice packed headers", codec));
  }
  std::vector<std::uint32_t> answers;
  for (std::size_t i = 3; i < attribs.size(); ++i) answers.push_back(attribs[i].value);
  return answers;
}

// A context of the coded size on a config with the attributes check_encode_attributes asked for;
// the config is released again whether the context came or not.
VAContextID create_encode_context(VaApi& va, VAProfile profile, VAEntrypoint ep, std::uint32_t coded_width,
                                  std::uint32_t coded_height) {
  std::vector<VAConfigAttrib> wanted(3);
  wanted[0] = {VAConfigAttribRTFormat, VA_RT_FORMAT_YUV420};
  wanted[1] = {VAConfigAttribRateControl, VA_RC_CBR};
  wanted[2] = {VAConfigAttribEncPackedHeaders, kPackedHeaders};
  VAConfigID config = VA_INVALID_ID;
  check(va, va.create_config(profile, ep, wanted, config));
  VAContextID context = VA_INVALID_ID;
  // The status is kept and checked only after the config was destroyed; checking it at once would
  // leak the config when the context is refused.
  const VAStatus s =
      va.create_context(config, static_cast<int>(coded_width), static_cast<int>(coded_height), VA_PROGRESSIVE, context);
  va.destroy_config(config);
  check(va, s);
  return context;
}

}  // namespace

// Destroys whatever is still listed, on the normal way out as well as during an exception.
FrameObjects::~FrameObjects() {
  for (VABufferID b : buffers_) va_.destroy_buffer(b);
  for (VASurfaceID s : surfaces_) va_.destroy_surface(s);
}

// Takes a surface out of the list so that it outlives the picture; from then on the caller has to
// destroy it. An ID that is not listed changes nothing.
void FrameObjects::keep(VASurfaceID s) { surfaces_.erase(std::remove(surfaces_.begin(), surfaces_.end(), s), surfaces_.end()); }

// One surface is asked for, but the list that comes back may be longer: the last is kept and the
// others are destroyed here, or nobody would own them. An empty list throws `none`. The caller
// owns the result.
VASurfaceID create_nv12_surface(VaApi& va, std::uint32_t width, std::uint32_t height, const char* none) {
  std::vector<VASurfaceID> out;
  check(va, va.create_surfaces(VA_RT_FORMAT_YUV420, width, height, 1, out));
  if (out.empty()) throw Error(none);
  for (std::size_t i = 0; i + 1 < out.size(); ++i) va.destroy_surface(out[i]);
  return out.back();
}

// The size is narrowed to unsigned, so a caller with a computed size has to bound it first, as
// coded_buffer does. Null data makes a buffer without initial content.
VABufferID create_buffer(VaApi& va, VAContextID context, VABufferType type, const void* data, std::size_t size,
                         const char* what) {
  VABufferID id = VA_INVALID_ID;
  check(va, va.create_buffer(context, type, static_cast<unsigned>(size), data, id), what);
  return id;
}

// Appends the data of all segments of a coded buffer to `out`. When a later segment is refused,
// the earlier ones are already in there, so the caller must drop `out` on an exception.
void read_coded_buffer(VaApi& va, VABufferID coded, const char* prefix, Bytes& out) {
  void* mapped = nullptr;
  check(va, va.map_buffer(coded, &mapped), fmt::format("{} coded buffer map", prefix).c_str());
  // Unmaps on every way out, including the throws inside the loop. It is declared after the map
  // was checked, so a failed map is not unmapped.
  struct Unmap {
    VaApi& va;
    VABufferID id;
    ~Unmap() { va.unmap_buffer(id); }
  } unmap{va, coded};
  for (auto* seg = static_cast<VACodedBufferSegment*>(mapped); seg != nullptr;
       seg = static_cast<VACodedBufferSegment*>(seg->next)) {
    // The status is looked at before the bytes are copied. Other status bits do not stop the
    // picture.
    if ((seg->status & (VA_CODED_BUF_STATUS_SLICE_OVERFLOW_MASK | VA_CODED_BUF_STATUS_BAD_BITSTREAM)) != 0) {
      throw Error(fmt::format("{} coded buffer reported status {:#x}", prefix, seg->status));
    }
    // Segments are joined as whole bytes; one starting inside a byte could not be appended this
    // way.
    if (seg->bit_offset != 0) throw Error(fmt::format("{} coded segment has a nonzero bit offset", prefix));
    const auto* bytes = static_cast<const std::uint8_t*>(seg->buf);
    if (seg->size != 0 && bytes == nullptr) throw Error(fmt::format("{} coded segment has no data", prefix));
    out.insert(out.end(), bytes, bytes + seg->size);
  }
}

namespace {

// The buffers of one picture in the order they are rendered. Each is owned by the picture's
// objects from the moment it exists, so a failure part-way destroys what was already made.
// `codec` ("HEVC", "H.264") starts every failure text.
struct PictureBuffers {
  VaApi& va;
  VAContextID context;
  FrameObjects& objects;
  const char* codec;
  std::vector<VABufferID> render;

  // Ownership comes first, then the place in the render order. The coded buffer does not go
  // through here: it is owned but not rendered, and the picture parameters name it instead.
  void add(VABufferID b) {
    objects.buffer(b);
    render.push_back(b);
  }
  std::string what(const char* buffer) const { return fmt::format("{} {}", codec, buffer); }
};

// The coded buffer of a picture: three bytes a coded pixel, within what libva's size field holds.
VABufferID coded_buffer(PictureBuffers& b, std::uint32_t coded_width, std::uint32_t coded_height) {
  // The product is formed in 64 bits and checked before it is tripled and again against the
  // unsigned size. For 1368x768 that is 1050624 pixels and 3151872 bytes.
  const std::uint64_t coded_px = std::uint64_t{coded_width} * coded_height;
  if (coded_px > std::numeric_limits<std::uint64_t>::max() / 3 || coded_px * 3 > std::numeric_limits<unsigned>::max()) {
    throw Error(fmt::format("{} coded buffer size overflow", b.codec));
  }
  const VABufferID coded = create_buffer(b.va, b.context, VAEncCodedBufferType, nullptr, coded_px * 3, "");
  b.objects.buffer(coded);
  return coded;
}

// Constant bitrate: the rate-control, frame-rate and HRD (two seconds of buffer) parameters.
struct RateBuffers {
  std::uint32_t bitrate = 0;
  std::uint32_t fps = 0;
  std::uint32_t min_qp = 0;
  std::uint32_t max_qp = 0;
};

// Sent with each picture, not just with IDR pictures, so a new bitrate takes effect at the next
// one.
void add_rate_buffers(PictureBuffers& b, const RateBuffers& rate) {
  VAEncMiscParameterRateControl rc{};
  rc.bits_per_second = rate.bitrate;
  rc.target_percentage = 100;
  // The window is in milliseconds: the bitrate is to be met over one second.
  rc.window_size = 1000;
  rc.initial_qp = 26;
  rc.min_qp = rate.min_qp;
  rc.max_qp = rate.max_qp;
  // The driver must not drop a picture to save bits, since each submitted picture is expected to
  // give coded data.
  rc.rc_flags.bits.disable_frame_skip = 1;
  b.add(create_misc(b.va, b.context, VAEncMiscParameterTypeRateControl, rc, b.what("rate-control buffer creation").c_str()));
  VAEncMiscParameterFrameRate fr{};
  fr.framerate = rate.fps;
  b.add(create_misc(b.va, b.context, VAEncMiscParameterTypeFrameRate, fr, b.what("frame-rate buffer creation").c_str()));
  VAEncMiscParameterHRD hrd{};
  hrd.initial_buffer_fullness = rate.bitrate;
  // Two seconds of bits, formed in 64 bits and capped: 3000000000 bps would need 6000000000 and
  // gets 4294967295. The initial fullness above is one second, half the buffer when the cap does
  // not apply.
  hrd.buffer_size = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{rate.bitrate} * 2, 0xFFFFFFFFu));
  b.add(create_misc(b.va, b.context, VAEncMiscParameterTypeHRD, hrd, b.what("HRD buffer creation").c_str()));
}

// One packed header: its parameter buffer, then its data buffer.
void add_packed_header(PictureBuffers& b, unsigned type, const hevc_headers::PackedHeader& header) {
  VAEncPackedHeaderParameterBuffer param{};
  param.type = type;
  // The length is in bits because a slice header need not end on a byte boundary; the driver's
  // slice data continues from there.
  param.bit_length = header.bit_length;
  // Tells the driver whether emulation prevention bytes are already in the data, so that it does
  // not insert them twice.
  param.has_emulation_bytes = header.has_emulation_bytes ? 1 : 0;
  b.add(create_param(b.va, b.context, VAEncPackedHeaderParameterBufferType, param,
                     b.what("packed-header parameter creation").c_str()));
  b.add(create_buffer(b.va, b.context, VAEncPackedHeaderDataBufferType, header.data.data(), header.data.size(),
                      b.what("packed-header data creation").c_str()));
}

// A header writer's result; its HeaderError becomes this binding's Error with the same text.
template <class HeaderError, class Write>
auto written_header(Write&& write) {
  try {
    return write();
  } catch (const HeaderError& e) {
    throw Error(e.what());
  }
}

// Renders the picture's buffers into `input`, waits for it and returns the coded bytes.
Bytes encode_picture(PictureBuffers& b, VASurfaceID input, VABufferID coded) {
  // The render order is the order of the add calls. end_picture only submits the work, so the sync
  // has to come before the coded buffer is mapped.
  check(b.va, b.va.begin_picture(b.context, input), b.what("vaBeginPicture").c_str());
  check(b.va, b.va.render_picture(b.context, b.render), b.what("vaRenderPicture").c_str());
  check(b.va, b.va.end_picture(b.context), b.what("vaEndPicture").c_str());
  check(b.va, b.va.sync_surface(input), b.what("surface sync").c_str());
  Bytes out;
  read_coded_buffer(b.va, coded, b.codec, out);
  return out;
}

}  // namespace

namespace hevc {

// Returns the first row whose bitrate, sample rate and picture size all suffice. The rows ascend,
// so that is the lowest fitting level, written as 30 times its number: 153 is level 5.1. 1920x1080
// at 60 FPS has 124416000 samples a second and gets 150 up to 25 Mbit/s, 153 up to 40 Mbit/s. A
// value equal to a limit still fits.
std::uint8_t hevc_level_idc(std::uint32_t cw, std::uint32_t ch, std::uint32_t fps, std::uint32_t bitrate) {
  struct Row {
    std::uint8_t idc;
    std::uint64_t bitrate, sample_rate, pic_size;
  };
  static constexpr Row kRows[] = {
      {120, 12000000, 33423360, 2228224},    {123, 20000000, 66846720, 2228224},
      {150, 25000000, 133693440, 8912896},   {153, 40000000, 267386880, 8912896},
      {156, 60000000, 534773760, 8912896},   {180, 60000000, 1069547520, 35651584},
      {183, 120000000, 2139095040, 35651584},
  };
  const std::uint64_t pic = std::uint64_t{cw} * ch;
  // With sides below 65536, as the encoder guarantees, the product with a 32-bit frame rate stays
  // within 64 bits.
  const std::uint64_t rate = pic * fps;
  for (const auto& r : kRows) {
    if (bitrate <= r.bitrate && rate <= r.sample_rate && pic <= r.pic_size) return r.idc;
  }
  throw Error(fmt::format("{}x{} at {} FPS / {} bps exceeds supported HEVC Main-tier limits", cw, ch, fps, bitrate));
}

// Asks the driver for all it needs before creating anything, so the early refusals have nothing to
// release.
HevcEncoder::HevcEncoder(std::shared_ptr<VaApi> va, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                         std::uint32_t bitrate)
    : va_(std::move(va)), width_(width), height_(height), fps_(fps), bitrate_(bitrate) {
  VaApi& v = *va_;
  const VAEntrypoint ep = pick_entrypoint(v, VAProfileHEVCMain, "HEVC Main encode entrypoint unavailable");
  const auto prediction =
      check_encode_attributes(v, VAProfileHEVCMain, ep, "HEVC", {VAConfigAttribPredictionDirection}).at(0);
  // Rounding up to 8 takes 65529 to 65536, which no longer fits the 16-bit size fields; 65528 is
  // the largest side that does.
  if (width >= 65529) throw Error("HEVC coded width exceeds u16");
  if (height >= 65529) throw Error("HEVC coded height exceeds u16");
  // The coded size is a multiple of the smallest coding block, 8x8. The visible size goes into the
  // headers separately.
  coded_width_ = (width + 7) / 8 * 8;
  coded_height_ = (height + 7) / 8 * 8;
  // A driver that does not know the attribute answers VA_ATTRIB_NOT_SUPPORTED, whose bit 2 is clear.
  low_delay_b_ = (prediction & VA_PREDICTION_DIRECTION_BI_NOT_EMPTY) != 0;

  context_ = create_encode_context(v, VAProfileHEVCMain, ep, coded_width_, coded_height_);
  try {
    level_ = hevc_level_idc(coded_width_, coded_height_, fps_, bitrate_);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the context has to be
    // released by hand.
    v.destroy_context(context_);
    throw;
  }
}

HevcEncoder::~HevcEncoder() {
  if (reference_) va_->destroy_surface(*reference_);
  va_->destroy_context(context_);
}

// The level is part of the parameter sets, which only an IDR picture carries, so a change is
// remembered until the next picture is encoded. Setting the old level again before that does not
// clear the flag. A change of bitrate alone needs no IDR picture. The caller works out the level.
void HevcEncoder::set_rate(std::uint8_t level, std::uint32_t bitrate) {
  if (level != level_) level_changed_ = true;
  level_ = level;
  bitrate_ = bitrate;
}

hevc_headers::HeaderConfig HevcEncoder::header_config() const {
  hevc_headers::HeaderConfig c;
  c.coded_width = coded_width_;
  c.coded_height = coded_height_;
  c.width = width_;
  c.height = height_;
  c.fps = fps_;
  c.bitrate = bitrate_;
  // 4 + 4 = 8 bits for the POC in slice headers. It has to match the 0xFF mask in encode.
  c.poc_lsb_bits_minus4 = 4;
  c.low_delay_b = low_delay_b_;
  return c;
}

// Encodes one NV12 picture of the visible size and returns its number with the Annex B bytes. On
// an exception no number is used up and the reference stays the same.
std::pair<std::uint64_t, Bytes> HevcEncoder::encode(std::span<const std::uint8_t> nv12, bool force_keyframe) {
  VaApi& v = *va_;
  // An IDR picture comes on request, when there is no reference yet, after a change of level, or
  // when the POC would pass 32767.
  const bool idr = force_keyframe || !reference_ || level_changed_ || frames_since_idr_ > 32767;
  if (idr) frames_since_idr_ = 0;
  const std::int32_t poc = frames_since_idr_;

  FrameObjects objects(v);
  const VASurfaceID input = create_nv12_surface(v, coded_width_, coded_height_, "HEVC input surface allocation returned none");
  objects.surface(input);
  upload_nv12_image(v, input, width_, height_, coded_width_, coded_height_, nv12);
  // The driver writes the decoded form of this picture here. The next picture predicts from it and
  // not from the input, as a decoder has only the decoded form.
  const VASurfaceID recon =
      create_nv12_surface(v, coded_width_, coded_height_, "HEVC reconstructed surface allocation returned none");
  objects.surface(recon);
  PictureBuffers buffers{v, context_, objects, "HEVC", {}};
  const VABufferID coded = coded_buffer(buffers, coded_width_, coded_height_);

  if (idr) {
    VAEncSequenceParameterBufferHEVC seq{};
    seq.general_profile_idc = 1;
    seq.general_level_idc = level_;
    seq.general_tier_flag = 0;
    // The same distance at which the test above starts a new IDR picture by itself, so driver and
    // headers agree on the structure.
    seq.intra_period = 32768;
    seq.intra_idr_period = 32768;
    seq.ip_period = 1;
    seq.bits_per_second = bitrate_;
    if (coded_width_ > 0xFFFF) throw Error("HEVC width exceeds u16");
    if (coded_height_ > 0xFFFF) throw Error("HEVC height exceeds u16");
    seq.pic_width_in_luma_samples = static_cast<std::uint16_t>(coded_width_);
    seq.pic_height_in_luma_samples = static_cast<std::uint16_t>(coded_height_);
    seq.seq_fields.bits.chroma_format_idc = 1;
    seq.seq_fields.bits.amp_enabled_flag = 1;
    seq.seq_fields.bits.low_delay_seq = 1;
    // Coding blocks go from 8 up to 64 (8 << 3) and transforms from 4 up to 32 (4 << 3). The slice
    // below counts its units by that 64.
    seq.log2_min_luma_coding_block_size_minus3 = 0;
    seq.log2_diff_max_min_luma_coding_block_size = 3;
    seq.log2_min_transform_block_size_minus2 = 0;
    seq.log2_diff_max_min_transform_block_size = 3;
    seq.max_transform_hierarchy_depth_inter = 2;
    seq.max_transform_hierarchy_depth_intra = 2;
    seq.pcm_sample_bit_depth_luma_minus1 = 7;
    seq.pcm_sample_bit_depth_chroma_minus1 = 7;
    seq.vui_num_units_in_tick = 1;
    // With one unit in a tick, a tick lasts one picture; the H.264 stream counts two ticks a frame
    // instead.
    seq.vui_time_scale = fps_;
    seq.max_bytes_per_pic_denom = 2;
    seq.max_bits_per_min_cu_denom = 1;
    buffers.add(create_param(v, context_, VAEncSequenceParameterBufferType, seq, "HEVC sequence buffer creation"));
  }

  VAPictureHEVC ref = invalid_hevc_picture();
  if (!idr) {
    ref.picture_id = *reference_;
    // The reference is the picture just before this one, so its POC is one lower.
    ref.pic_order_cnt = poc - 1;
    ref.flags = VA_PICTURE_HEVC_RPS_ST_CURR_BEFORE;
  }
  VAEncPictureParameterBufferHEVC pic{};
  pic.decoded_curr_pic.picture_id = recon;
  pic.decoded_curr_pic.pic_order_cnt = poc;
  pic.decoded_curr_pic.flags = 0;
  for (auto& r : pic.reference_frames) r = invalid_hevc_picture();
  if (!idr) pic.reference_frames[0] = ref;
  pic.coded_buf = coded;
  pic.collocated_ref_pic_index = idr ? 255 : 0;
  pic.last_picture = 0;
  // Equal to the initial QP in the rate-control buffer.
  pic.pic_init_qp = 26;
  pic.diff_cu_qp_delta_depth = 3;
  pic.slice_pic_parameter_set_id = 0;
  pic.nal_unit_type = idr ? 20 : 1;
  pic.pic_fields.bits.idr_pic_flag = idr ? 1 : 0;
  pic.pic_fields.bits.coding_type = idr ? 1 : 2;
  // Each picture may be referenced, as the next one predicts from it.
  pic.pic_fields.bits.reference_pic_flag = 1;
  // Lets the QP vary within a picture. The depth of 3 set above allows that down to 8x8 blocks (64
  // >> 3).
  pic.pic_fields.bits.cu_qp_delta_enabled_flag = 1;
  pic.pic_fields.bits.pps_loop_filter_across_slices_enabled_flag = 1;
  buffers.add(create_param(v, context_, VAEncPictureParameterBufferType, pic, "HEVC picture buffer creation"));

  add_rate_buffers(buffers, {bitrate_, fps_, 1, 51});

  VAEncSliceParameterBufferHEVC slice{};
  slice.slice_segment_address = 0;
  // One slice covers the whole picture, with partial units at the edges counted in full: 1368x768
  // gives 22 * 12 = 264.
  slice.num_ctu_in_slice = ((coded_width_ + 63) / 64) * ((coded_height_ + 63) / 64);
  // 2 is I, 0 is B and 1 is P. The B form is for drivers that want both lists filled; both then
  // hold the same past picture, so no picture waits for a later one.
  slice.slice_type = idr ? 2 : (low_delay_b_ ? 0 : 1);
  slice.slice_pic_parameter_set_id = 0;
  for (auto& r : slice.ref_pic_list0) r = invalid_hevc_picture();
  for (auto& r : slice.ref_pic_list1) r = invalid_hevc_picture();
  if (!idr) {
    slice.ref_pic_list0[0] = ref;
    if (low_delay_b_) slice.ref_pic_list1[0] = ref;
  }
  slice.max_num_merge_cand = 5;
  slice.slice_fields.bits.last_slice_of_pic_flag = 1;
  slice.slice_fields.bits.slice_loop_filter_across_slices_enabled_flag = 1;
  slice.slice_fields.bits.collocated_from_l0_flag = 1;
  buffers.add(create_param(v, context_, VAEncSliceParameterBufferType, slice, "HEVC slice buffer creation"));

  // The header writers have an error type of their own; callers of the encoder are to see only
  // this binding's Error.
  auto header = [](auto&& write) { return written_header<hevc_headers::HeaderError>(write); };
  const auto cfg = header_config();
  auto packed = [&](unsigned type, const hevc_headers::PackedHeader& h) { add_packed_header(buffers, type, h); };
  // A decoder needs the parameter sets before the slice that uses them, and they refer to each
  // other in this order. The VPS has no packed type of its own here and goes as a sequence header.
  if (idr) {
    packed(VAEncPackedHeaderSequence, header([&] { return hevc_headers::vps(cfg); }));
    packed(VAEncPackedHeaderSequence, header([&] { return hevc_headers::sps(cfg); }));
    packed(VAEncPackedHeaderPicture, header([&] { return hevc_headers::pps(cfg); }));
  }
  // Only the low eight bits of the POC are written: 300 becomes 44.
  packed(VAEncPackedHeaderSlice,
         header([&] { return hevc_headers::slice(cfg, idr, static_cast<std::uint32_t>(poc) & 0xFF); }));

  Bytes out = encode_picture(buffers, input, coded);

  // Reached only when the coded data was read. The new surface leaves the picture's objects first,
  // then the old reference is destroyed, so exactly one surface outlives the call.
  objects.keep(recon);
  if (reference_) v.destroy_surface(*reference_);
  reference_ = recon;
  level_changed_ = false;
  const std::uint64_t number = frame_number_;
  // Both counters stop at their highest value and do not wrap.
  if (frame_number_ != std::numeric_limits<std::uint64_t>::max()) ++frame_number_;
  if (frames_since_idr_ != std::numeric_limits<std::int32_t>::max()) ++frames_since_idr_;
  return {number, std::move(out)};
}

}  // namespace hevc

namespace h264 {

// Both planes lie in one block with rows of `width` bytes; chroma starts right after luma, at 4096
// for 64x64.
FrameLayout FrameLayout::nv12(std::uint32_t width, std::uint32_t height) {
  FrameLayout l;
  l.width = width;
  l.height = height;
  l.planes[0] = {0, 0, width};
  l.planes[1] = {0, width * height, width};
  return l;
}

// Uploads at the visible size without padding, where the HEVC path pads to the coded size. The
// caller owns the surface that is returned; when the upload fails nobody does yet, so it is
// destroyed here.
VASurfaceID CpuNv12Frame::surface(VaApi& va) const {
  const VASurfaceID s = create_nv12_surface(va, width, height, "H.264 input surface allocation returned none");
  try {
    hevc::upload_nv12_image(va, s, width, height, width, height, data);
  } catch (const Error& e) {
    va.destroy_surface(s);
    throw Error(e.what());
  }
  return s;
}

// Rounds the size up to whole macroblocks, so 1080 lines become 1088. Creating the context is the
// last step that can fail, so nothing has to be undone after it. config.low_power must say which
// entry point the driver really has.
H264Stream::H264Stream(std::shared_ptr<VaApi> va, const StreamConfig& config) : va_(std::move(va)), config_(config) {
  VaApi& v = *va_;
  coded_width_ = (config.width + 15) / 16 * 16;
  coded_height_ = (config.height + 15) / 16 * 16;
  const VAEntrypoint ep = config.low_power ? VAEntrypointEncSliceLP : VAEntrypointEncSlice;
  check_encode_attributes(v, VAProfileH264Main, ep, "H.264");
  context_ = create_encode_context(v, VAProfileH264Main, ep, coded_width_, coded_height_);
}

H264Stream::~H264Stream() {
  if (reference_) va_->destroy_surface(*reference_);
  va_->destroy_context(context_);
}

h264_headers::HeaderConfig H264Stream::header_config() const {
  h264_headers::HeaderConfig c;
  c.coded_width = coded_width_;
  c.coded_height = coded_height_;
  c.width = config_.width;
  c.height = config_.height;
  c.fps = config_.rate.fps;
  c.level_idc = static_cast<std::uint8_t>(config_.level);
  // 4 + 4 = 8 bits each for the frame number and the POC; submit masks both with 0xFF to match.
  c.log2_max_frame_num_minus4 = 4;
  c.log2_max_poc_lsb_minus4 = 4;
  c.max_num_ref_frames = 1;
  c.cabac = true;
  return c;
}

// Encodes one picture at once and queues its bytes with the timestamp from `meta`; poll hands them
// out. An exception queues nothing and keeps the old reference.
void H264Stream::submit(const CpuNv12Frame& frame, const FrameMeta& meta) {
  VaApi& v = *va_;
  // frame_count_ is 0 for the first picture and again after each frame_limit pictures, which gives
  // the regular IDR pictures.
  const bool idr = frame_count_ == 0 || meta.force_keyframe || !reference_;
  if (idr) since_idr_ = 0;
  // Both restart at an IDR picture and wrap at 256. The POC goes up by two a frame, so 130
  // pictures after the IDR picture frame_num is 130 and the POC is 260 & 0xFF = 4.
  const std::uint32_t frame_num = since_idr_ & 0xFF;
  const std::uint32_t poc = (since_idr_ * 2) & 0xFF;

  FrameObjects objects(v);
  const VASurfaceID input = frame.surface(v);
  objects.surface(input);
  const VASurfaceID recon =
      create_nv12_surface(v, coded_width_, coded_height_, "H.264 reconstructed surface allocation returned none");
  objects.surface(recon);
  PictureBuffers buffers{v, context_, objects, "H.264", {}};
  const VABufferID coded = coded_buffer(buffers, coded_width_, coded_height_);
  const auto cfg = header_config();
  const std::uint32_t mbs_w = coded_width_ / 16, mbs_h = coded_height_ / 16;

  if (idr) {
    VAEncSequenceParameterBufferH264 seq{};
    seq.seq_parameter_set_id = 0;
    seq.level_idc = cfg.level_idc;
    seq.intra_period = config_.frame_limit;
    seq.intra_idr_period = config_.frame_limit;
    seq.ip_period = 1;
    seq.bits_per_second = config_.rate.bitrate;
    seq.max_num_ref_frames = cfg.max_num_ref_frames;
    seq.picture_width_in_mbs = static_cast<std::uint16_t>(mbs_w);
    seq.picture_height_in_mbs = static_cast<std::uint16_t>(mbs_h);
    seq.seq_fields.bits.chroma_format_idc = 1;
    seq.seq_fields.bits.frame_mbs_only_flag = 1;
    seq.seq_fields.bits.direct_8x8_inference_flag = 1;
    seq.seq_fields.bits.log2_max_frame_num_minus4 = cfg.log2_max_frame_num_minus4;
    seq.seq_fields.bits.pic_order_cnt_type = 0;
    seq.seq_fields.bits.log2_max_pic_order_cnt_lsb_minus4 = cfg.log2_max_poc_lsb_minus4;
    // Cropping hides the padding to whole macroblocks. For 4:2:0 frames the offsets count in steps
    // of two pixels: 1366 coded as 1376 gives a right offset of 5.
    const bool crop = coded_width_ != config_.width || coded_height_ != config_.height;
    seq.frame_cropping_flag = crop ? 1 : 0;
    seq.frame_crop_right_offset = (coded_width_ - config_.width) / 2;
    seq.frame_crop_bottom_offset = (coded_height_ - config_.height) / 2;
    seq.vui_parameters_present_flag = 1;
    seq.vui_fields.bits.timing_info_present_flag = 1;
    seq.vui_fields.bits.bitstream_restriction_flag = 1;
    seq.vui_fields.bits.motion_vectors_over_pic_boundaries_flag = 1;
    seq.vui_fields.bits.log2_max_mv_length_horizontal = 16;
    seq.vui_fields.bits.log2_max_mv_length_vertical = 16;
    seq.num_units_in_tick = 1;
    // H.264 counts time in fields, two to a frame, so 60 FPS needs a time scale of 120.
    seq.time_scale = config_.rate.fps * 2;
    buffers.add(create_param(v, context_, VAEncSequenceParameterBufferType, seq, "H.264 sequence buffer creation"));
  }

  VAEncPictureParameterBufferH264 pic{};
  pic.CurrPic.picture_id = recon;
  pic.CurrPic.frame_idx = frame_num;
  pic.CurrPic.TopFieldOrderCnt = static_cast<std::int32_t>(poc);
  pic.CurrPic.BottomFieldOrderCnt = static_cast<std::int32_t>(poc);
  for (auto& r : pic.ReferenceFrames) r = invalid_h264_picture();
  VAPictureH264 ref = invalid_h264_picture();
  if (!idr) {
    ref.picture_id = *reference_;
    // The numbers of the previous picture, wrapped the same way: at 256 pictures after the IDR
    // picture this one has frame_num 0 and the reference 255.
    ref.frame_idx = (since_idr_ - 1) & 0xFF;
    ref.flags = VA_PICTURE_H264_SHORT_TERM_REFERENCE;
    ref.TopFieldOrderCnt = ref.BottomFieldOrderCnt = static_cast<std::int32_t>(((since_idr_ - 1) * 2) & 0xFF);
    pic.ReferenceFrames[0] = ref;
  }
  pic.coded_buf = coded;
  pic.pic_parameter_set_id = 0;
  pic.seq_parameter_set_id = 0;
  pic.frame_num = static_cast<std::uint16_t>(frame_num);
  pic.pic_init_qp = 26;
  pic.pic_fields.bits.idr_pic_flag = idr ? 1 : 0;
  pic.pic_fields.bits.reference_pic_flag = 1;
  pic.pic_fields.bits.entropy_coding_mode_flag = cfg.cabac ? 1 : 0;
  buffers.add(create_param(v, context_, VAEncPictureParameterBufferType, pic, "H.264 picture buffer creation"));

  // The quality bounds 0 and "no bound" leave the driver its own QP range.
  add_rate_buffers(buffers, {config_.rate.bitrate, config_.rate.fps, 0, 0});

  VAEncSliceParameterBufferH264 slice{};
  slice.macroblock_address = 0;
  slice.num_macroblocks = mbs_w * mbs_h;
  slice.slice_type = idr ? 2 : 0;  // I or P
  slice.pic_parameter_set_id = 0;
  slice.idr_pic_id = static_cast<std::uint16_t>(idr_pic_id_);
  slice.pic_order_cnt_lsb = static_cast<std::uint16_t>(poc);
  slice.num_ref_idx_active_override_flag = 0;
  for (auto& r : slice.RefPicList0) r = invalid_h264_picture();
  for (auto& r : slice.RefPicList1) r = invalid_h264_picture();
  if (!idr) slice.RefPicList0[0] = ref;
  slice.cabac_init_idc = 0;
  slice.slice_qp_delta = 0;
  buffers.add(create_param(v, context_, VAEncSliceParameterBufferType, slice, "H.264 slice buffer creation"));

  auto header = [](auto&& write) { return written_header<h264_headers::HeaderError>(write); };
  auto packed = [&](unsigned type, const h264_headers::PackedHeader& h) { add_packed_header(buffers, type, h); };
  if (idr) {
    packed(VAEncPackedHeaderSequence, header([&] { return h264_headers::sps(cfg); }));
    packed(VAEncPackedHeaderPicture, header([&] { return h264_headers::pps(cfg); }));
  }
  // The packed header has to repeat the numbers of the slice and picture buffers above, as the
  // driver works from those while the decoder reads these.
  h264_headers::SliceParams sp;
  sp.idr = idr;
  sp.frame_num = frame_num;
  sp.poc_lsb = poc;
  sp.idr_pic_id = idr_pic_id_;
  packed(VAEncPackedHeaderSlice, header([&] { return h264_headers::slice(cfg, sp); }));

  Bytes out = encode_picture(buffers, input, coded);

  objects.keep(recon);
  if (reference_) v.destroy_surface(*reference_);
  reference_ = recon;
  // Two IDR pictures in a row must have different IDs so that a decoder can tell them apart, hence
  // the step after each one.
  if (idr) idr_pic_id_ = (idr_pic_id_ + 1) & 0xFFFF;
  ++since_idr_;
  // Counts all pictures, and a forced IDR picture does not restart it. frame_limit must not be 0.
  frame_count_ = (frame_count_ + 1) % config_.frame_limit;
  outputs_.emplace_back(meta.timestamp, std::move(out));
}

// Hands out the oldest picture first, and nothing when the queue is empty.
std::optional<std::pair<std::uint64_t, Bytes>> H264Stream::poll() {
  if (outputs_.empty()) return std::nullopt;
  auto front = std::move(outputs_.front());
  outputs_.erase(outputs_.begin());
  return front;
}

}  // namespace h264

// Resizes `nv12` to one and a half bytes a pixel, so a buffer passed in again is reused. Width and
// height must be even.
void bgra_to_nv12(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height, Bytes& nv12) {
  // The shared BT.709 conversion (AVX2 where the processor has it).
  nv12.resize(std::size_t{width} * height * 3 / 2);
  qz_codec_colour::bgra_to_nv12(bgra, width, height, nv12);
}

namespace {

// What both ways of making an encoder refuse before they touch a device.
void check_request(bool non_420_8bit, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                   std::uint32_t bitrate) {
  if (non_420_8bit) throw Error("only H.264/HEVC 4:2:0 8-bit is supported");
  // Chroma has half the size in both directions, so an odd side would leave half a sample.
  if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0 || fps == 0 || bitrate == 0) {
    throw Error("width and height must be nonzero and even; FPS and bitrate must be nonzero");
  }
  if (std::uint64_t{width} * height > std::numeric_limits<std::uint64_t>::max() / 3) throw Error("NV12 buffer size overflow");
}

}  // namespace

// Holds the device file and the display on it. The display is terminated before the file is
// closed, since libva works through that descriptor. Either may still be unset when opening failed
// part-way.
struct Encoder::Owner {
  int fd = -1;
  VADisplay display = nullptr;
  ~Owner() {
    if (display != nullptr) vaTerminate(display);
    if (fd >= 0) ::close(fd);
  }
};

Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;
Encoder::~Encoder() = default;

Encoder Encoder::new_on_device(const std::filesystem::path& path, bool hevc, bool non_420_8bit, std::uint32_t width,
                               std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate) {
  check_request(non_420_8bit, width, height, fps, bitrate);
  auto owner = std::make_shared<Owner>();
  // The descriptor goes straight into the owner, so each throw below closes it.
  owner->fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (owner->fd < 0) throw Error(fmt::format("cannot open DRM device: {}", std::strerror(errno)));
  owner->display = vaGetDisplayDRM(owner->fd);
  if (owner->display == nullptr) throw Error("vaGetDisplayDRM returned NULL");
  int major = 0, minor = 0;
  if (const VAStatus s = vaInitialize(owner->display, &major, &minor); s != VA_STATUS_SUCCESS) {
    // The owner still terminates the display: that frees what vaGetDisplayDRM allocated.
    throw Error(fmt::format("call to vaInitialize failed: {}", vaErrorStr(s)));
  }
  auto va = std::make_shared<LibVa>(owner->display);
  Encoder e = new_on_display(std::move(va), path, hevc, false, width, height, fps, bitrate);
  // Attached last: if new_on_display throws, the local owner still ends the display and closes the
  // file. From here on the encoder keeps both open.
  e.owner_ = std::move(owner);
  return e;
}

// Builds an encoder on a display that the caller provides and keeps open. The path is stored but
// not opened.
Encoder Encoder::new_on_display(std::shared_ptr<VaApi> va, std::filesystem::path path, bool hevc, bool non_420_8bit,
                                std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate) {
  check_request(non_420_8bit, width, height, fps, bitrate);
  Encoder e;
  e.va_ = va;
  e.device_path_ = std::move(path);
  e.width_ = width;
  e.height_ = height;
  e.fps_ = fps;
  e.bitrate_ = bitrate;
  e.hevc_ = hevc;
  if (hevc) {
    e.inner_ = std::make_unique<hevc::HevcEncoder>(va, width, height, fps, bitrate);
    // Only a value to fill the field: set_bitrate compares it on the H.264 path alone, and
    // HevcEncoder keeps its own level.
    e.signalled_level_ = H264Level::L5_2;
  } else {
    H264Level level;
    try {
      // The level is found before the driver is asked, so a size or rate beyond H.264 fails
      // without touching it. An Error passes as it is; another qz_base::Error is rewrapped as one.
      level = h264_level(width, height, fps, bitrate);
    } catch (const Error&) {
      throw;
    } catch (const qz_base::Error& err) {
      throw Error(err.what());
    }
    bool low_power = false;
    pick_entrypoint(*va, VAProfileH264Main, "H.264 Main encode entrypoint unavailable", &low_power);
    h264::StreamConfig sc;
    sc.width = width;
    sc.height = height;
    sc.level = level;
    // The quality bounds 0 and the highest 32-bit value stand for "no bound".
    sc.rate = {bitrate, fps, 0, 4294967295u};
    sc.frame_limit = 32768;
    sc.low_power = low_power;
    e.inner_ = std::make_unique<h264::H264Stream>(va, sc);
    e.signalled_level_ = level;
  }
  e.layout_ = h264::FrameLayout::nv12(width, height);
  e.staging_.assign(std::size_t{width} * height * 3 / 2, 0);
  return e;
}

// Encodes one BGRA picture and returns exactly one frame. The size is checked before the
// conversion, so a wrong one changes neither the staging buffer nor the counter.
std::vector<qz_codec_core::EncodedFrame> Encoder::encode_bgra(std::span<const std::uint8_t> bgra, bool force_keyframe) {
  const std::uint64_t expected = std::uint64_t{width_} * height_ * 4;
  if (bgra.size() != expected) throw Error(fmt::format("expected {} BGRA bytes, got {}", expected, bgra.size()));
  bgra_to_nv12(bgra, width_, height_, staging_);
  if (auto* hevc = hevc_encoder()) {
    // The HEVC encoder numbers its pictures itself, and that number becomes the timestamp; the
    // H.264 path passes frame_counter_ in and gets it back from poll.
    auto [index, bytes] = hevc->encode(staging_, force_keyframe);
    ++frame_counter_;
    return {package(index, bytes)};
  }
  auto* stream = h264_stream();
  h264::CpuNv12Frame frame{staging_, width_, height_};
  h264::FrameMeta meta{layout_, frame_counter_, force_keyframe};
  stream->submit(frame, meta);
  stream->drain();
  std::vector<std::pair<std::uint64_t, Bytes>> outputs;
  while (auto o = stream->poll()) outputs.push_back(std::move(*o));
  // The stream does not reorder or delay pictures, so one submit must give one output.
  if (outputs.size() != 1) throw Error(fmt::format("expected one low-delay frame, got {}", outputs.size()));
  auto out = package(outputs[0].first, outputs[0].second);
  ++frame_counter_;
  return {std::move(out)};
}

// Turns the Annex B bytes of one picture into an EncodedFrame with four-byte lengths, and marks
// key frames by NAL type. `timestamp` becomes the pts unchanged.
qz_codec_core::EncodedFrame Encoder::package(std::uint64_t timestamp, std::span<const std::uint8_t> annexb) {
  const auto nals = qz_codec_core::split_annexb(annexb);
  if (nals.empty()) throw Error("encoded access unit has no Annex B NALs");
  qz_codec_core::AvccBuilder builder;
  builder.push_annexb(hevc_, annexb);
  bool key = false;
  for (auto nal : nals) {
    const auto body = nal;
    // An empty NAL has no header byte to read.
    if (body.empty()) continue;
    if (!hevc_ && (body[0] & 0x1F) == 5) key = true;
    if (hevc_) {
      // Types 16 to 21 are the HEVC pictures at which decoding can start: BLA, IDR and CRA.
      const int t = (body[0] >> 1) & 0x3F;
      if (t >= 16 && t <= 21) key = true;
    }
  }
  const bool changed = sets_.update(builder);
  // sets_ remembers earlier parameter sets, so a predicted picture without any passes once an IDR
  // picture has brought them. An empty body means that there was no slice.
  if (sets_.sps.empty() || sets_.pps.empty() || (hevc_ && sets_.vps.empty()) || builder.body.empty()) {
    throw Error("encoded frame lacks parameter sets or video NALs");
  }
  qz_codec_core::EncodedFrame f;
  // The configuration goes out with the first frame and again only when the sets differ; a forced
  // IDR picture that repeats them carries none.
  if (!config_sent_ || changed) {
    config_sent_ = true;
    qz_codec_core::CodecConfig c;
    c.codec = hevc_ ? qz_codec_core::Codec::Hevc : qz_codec_core::Codec::H264;
    c.chroma = qz_codec_core::Chroma::Yuv420_8;
    c.nal_length_size = 4;
    c.vps = sets_.vps;
    c.sps = sets_.sps;
    c.pps = sets_.pps;
    f.config = std::move(c);
  }
  f.data = std::move(builder.body);
  f.pts = timestamp;
  f.keyframe = key;
  return f;
}

// Changes the bitrate from the next picture on. bitrate_ is set at the end, so a refused value
// leaves the old one in force; the current value again does nothing.
void Encoder::set_bitrate(std::uint32_t bitrate) {
  if (bitrate == 0) throw Error("bitrate must be nonzero");
  if (bitrate == bitrate_) return;
  if (auto* stream = h264_stream()) {
    H264Level needed;
    try {
      needed = h264_level(width_, height_, fps_, bitrate);
    } catch (const qz_base::Error& err) {
      throw Error(err.what());
    }
    // The level in the running H.264 stream is not raised, so a bitrate that needs more is
    // refused. One that needs less is accepted and the signalled level stays.
    if (static_cast<int>(needed) > static_cast<int>(signalled_level_)) {
      throw Error(fmt::format("bitrate {} bps needs H.264 level {}, but the active stream signals {}", bitrate,
                              to_string(needed), to_string(signalled_level_)));
    }
    stream->tune({bitrate, fps_, 0, 4294967295u});
  } else if (auto* hevc = hevc_encoder()) {
    // Throws before set_rate when no level fits, so the encoder is not left half changed. A
    // different level makes the next picture an IDR picture.
    const std::uint8_t level = hevc::hevc_level_idc(hevc->coded_width(), hevc->coded_height(), fps_, bitrate);
    hevc->set_rate(level, bitrate);
  }
  bitrate_ = bitrate;
}

}  // namespace qz_codec_vaapi
