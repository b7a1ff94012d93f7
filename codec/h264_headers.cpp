#include "codec/h264_headers.hpp"

#include <fmt/format.h>

namespace qz_codec_vaapi {

std::string to_string(H264Level level) {
  const unsigned v = static_cast<unsigned>(level);
  return v % 10 == 0 ? fmt::format("L{}", v / 10) : fmt::format("L{}_{}", v / 10, v % 10);
}

H264Level h264_level(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate) {
  struct Row {
    H264Level level;
    std::uint64_t max_mb_rate, max_mbs, max_bitrate;
  };
  static constexpr Row kRows[] = {
      {H264Level::L4, 245'760, 8'192, 20'000'000},      {H264Level::L4_1, 245'760, 8'192, 50'000'000},
      {H264Level::L4_2, 522'240, 8'704, 50'000'000},    {H264Level::L5, 589'824, 22'080, 135'000'000},
      {H264Level::L5_1, 983'040, 36'864, 240'000'000},  {H264Level::L5_2, 2'073'600, 36'864, 240'000'000},
  };
  const std::uint64_t mbs = ((std::uint64_t{width} + 15) / 16) * ((std::uint64_t{height} + 15) / 16);
  const std::uint64_t rate = mbs * fps;
  for (const Row& r : kRows) {
    if (rate <= r.max_mb_rate && mbs <= r.max_mbs && bitrate <= r.max_bitrate) return r.level;
  }
  throw qz_base::Error(fmt::format("{}x{} at {} FPS / {} bps exceeds H.264 level 5.2", width, height, fps, bitrate));
}

}  // namespace qz_codec_vaapi

namespace qz_codec_vaapi::h264_headers {

namespace {

bool known_level(std::uint8_t idc) {
  switch (idc) {
    case 40: case 41: case 42: case 50: case 51: case 52: return true;
    default: return false;
  }
}

}  // namespace

void HeaderConfig::validate() const {
  const bool ok = width != 0 && height != 0 && width % 2 == 0 && height % 2 == 0 &&       //
                  coded_width % 16 == 0 && coded_height % 16 == 0 &&                      //
                  coded_width >= width && coded_height >= height &&                       //
                  coded_width - width < 16 && coded_height - height < 16 &&               //
                  coded_width / 16 <= 8192 && coded_height / 16 <= 8192 &&                //
                  fps != 0 && known_level(level_idc) &&                                   //
                  log2_max_frame_num_minus4 <= 12 && log2_max_poc_lsb_minus4 <= 12 &&     //
                  max_num_ref_frames >= 1 && max_num_ref_frames <= 16;
  if (!ok) throw HeaderError(kInvalidConfig);
}

PackedHeader nal_unit(Bits bits, std::uint8_t nal_ref_idc, std::uint8_t nal_unit_type, bool trailing) {
  if (trailing) {
    bits.bit(true);
    while (bits.position() % 8 != 0) bits.bit(false);
  }
  const auto& rbsp = bits.bytes();
  PackedHeader out;
  out.data.reserve(5 + rbsp.size() + rbsp.size() / 2);
  out.data = {0x00, 0x00, 0x00, 0x01, static_cast<std::uint8_t>((nal_ref_idc & 3) << 5 | (nal_unit_type & 0x1F))};
  int zeros = 0;
  for (std::uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 0x03) {
      out.data.push_back(0x03);
      zeros = 0;
    }
    out.data.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  // Without trailing bits the last byte may be partly used: count only the bits written.
  const std::uint64_t unused = (8 - bits.position() % 8) % 8;
  out.bit_length = static_cast<std::uint32_t>(out.data.size() * 8 - unused);
  out.has_emulation_bytes = true;
  return out;
}

PackedHeader sps(const HeaderConfig& c) {
  c.validate();
  Bits b;
  b.u(77, 8);           // profile_idc: Main
  b.u(0, 1);            // constraint_set0_flag
  b.u(1, 1);            // constraint_set1_flag: also decodable as constrained to Main
  b.u(0, 6);            // constraint_set2..5_flag, reserved_zero_2bits
  b.u(c.level_idc, 8);  // level_idc
  b.ue(0);              // seq_parameter_set_id
  b.ue(c.log2_max_frame_num_minus4);
  b.ue(0);              // pic_order_cnt_type
  b.ue(c.log2_max_poc_lsb_minus4);
  b.ue(c.max_num_ref_frames);
  b.u(0, 1);            // gaps_in_frame_num_value_allowed_flag
  b.ue(c.coded_width / 16 - 1);   // pic_width_in_mbs_minus1
  b.ue(c.coded_height / 16 - 1);  // pic_height_in_map_units_minus1
  b.u(1, 1);            // frame_mbs_only_flag
  b.u(1, 1);            // direct_8x8_inference_flag
  const bool crop = c.coded_width != c.width || c.coded_height != c.height;
  b.u(crop ? 1 : 0, 1);  // frame_cropping_flag
  if (crop) {
    // In units of two luma samples both ways (4:2:0, frames only).
    b.ue(0);
    b.ue((c.coded_width - c.width) / 2);
    b.ue(0);
    b.ue((c.coded_height - c.height) / 2);
  }
  b.u(1, 1);            // vui_parameters_present_flag
  b.u(0, 1);            //   aspect_ratio_info_present_flag
  b.u(0, 1);            //   overscan_info_present_flag
  hevc_headers::bt709_video_signal_type(b);
  b.u(0, 1);            //   chroma_loc_info_present_flag
  b.u(1, 1);            //   timing_info_present_flag
  b.u(1, 32);           //     num_units_in_tick
  b.u(std::uint64_t{c.fps} * 2, 32);  // time_scale: two ticks per frame
  b.u(0, 1);            //     fixed_frame_rate_flag: capture may skip frames
  b.u(0, 1);            //   nal_hrd_parameters_present_flag
  b.u(0, 1);            //   vcl_hrd_parameters_present_flag
  b.u(0, 1);            //   pic_struct_present_flag
  b.u(1, 1);            //   bitstream_restriction_flag
  b.u(1, 1);            //     motion_vectors_over_pic_boundaries_flag
  b.ue(2);              //     max_bytes_per_pic_denom
  b.ue(1);              //     max_bits_per_mb_denom
  b.ue(16);             //     log2_max_mv_length_horizontal
  b.ue(16);             //     log2_max_mv_length_vertical
  b.ue(0);              //     max_num_reorder_frames: output at once
  b.ue(c.max_num_ref_frames);  // max_dec_frame_buffering
  return nal_unit(std::move(b), 3, 7, true);
}

PackedHeader pps(const HeaderConfig& c) {
  c.validate();
  Bits b;
  b.ue(0);                    // pic_parameter_set_id
  b.ue(0);                    // seq_parameter_set_id
  b.u(c.cabac ? 1 : 0, 1);    // entropy_coding_mode_flag
  b.u(0, 1);                  // bottom_field_pic_order_in_frame_present_flag
  b.ue(0);                    // num_slice_groups_minus1
  b.ue(0);                    // num_ref_idx_l0_default_active_minus1
  b.ue(0);                    // num_ref_idx_l1_default_active_minus1
  b.u(0, 1);                  // weighted_pred_flag
  b.u(0, 2);                  // weighted_bipred_idc
  b.se(0);                    // pic_init_qp_minus26
  b.se(0);                    // pic_init_qs_minus26
  b.se(0);                    // chroma_qp_index_offset
  b.u(0, 1);                  // deblocking_filter_control_present_flag
  b.u(0, 1);                  // constrained_intra_pred_flag
  b.u(0, 1);                  // redundant_pic_cnt_present_flag
  return nal_unit(std::move(b), 3, 8, true);
}

Bits slice_header_bits(const HeaderConfig& c, const SliceParams& p) {
  c.validate();
  const unsigned frame_bits = c.log2_max_frame_num_minus4 + 4u;
  const unsigned poc_bits = c.log2_max_poc_lsb_minus4 + 4u;
  bool ok = std::uint64_t{p.frame_num} < (std::uint64_t{1} << frame_bits) &&
            std::uint64_t{p.poc_lsb} < (std::uint64_t{1} << poc_bits) && p.idr_pic_id <= 65535;
  if (p.idr) {
    // An IDR starts the buffer afresh: frame_num 0, nothing to refer to, and only long-term
    // index 0 can be given to it.
    ok = ok && p.frame_num == 0 && !p.use_long_term && (!p.mark_long_term || *p.mark_long_term == 0);
  } else {
    // Marking needs a long-term index below MaxLongTermFrameIdx + 1 = max_num_ref_frames - 1,
    // which leaves one frame for the short-term reference.
    if (p.mark_long_term) ok = ok && *p.mark_long_term + 1 < c.max_num_ref_frames;
    if (p.use_long_term) ok = ok && *p.use_long_term + 1 < c.max_num_ref_frames;
  }
  if (!ok) throw HeaderError(kFieldOutOfRange);

  Bits b;
  b.ue(0);                      // first_mb_in_slice
  b.ue(p.idr ? 7 : 5);          // slice_type: I or P, the same for every slice of the picture
  b.ue(0);                      // pic_parameter_set_id
  b.u(p.frame_num, frame_bits); // frame_num
  if (p.idr) b.ue(p.idr_pic_id);
  b.u(p.poc_lsb, poc_bits);     // pic_order_cnt_lsb
  if (!p.idr) {
    b.u(0, 1);                  // num_ref_idx_active_override_flag: one reference
    if (p.use_long_term) {
      b.u(1, 1);                // ref_pic_list_modification_flag_l0
      b.ue(2);                  //   modification_of_pic_nums_idc: long-term
      b.ue(*p.use_long_term);   //   long_term_pic_num
      b.ue(3);                  //   end of the list
    } else {
      b.u(0, 1);                // ref_pic_list_modification_flag_l0
    }
  }
  // dec_ref_pic_marking (every picture is a reference)
  if (p.idr) {
    b.u(0, 1);                                // no_output_of_prior_pics_flag
    b.u(p.mark_long_term ? 1 : 0, 1);         // long_term_reference_flag
  } else if (p.mark_long_term) {
    b.u(1, 1);                                // adaptive_ref_pic_marking_mode_flag
    b.ue(4);                                  //   MMCO 4: set MaxLongTermFrameIdx
    b.ue(c.max_num_ref_frames - 1u);          //     max_long_term_frame_idx_plus1
    b.ue(6);                                  //   MMCO 6: current picture to long-term
    b.ue(*p.mark_long_term);                  //     long_term_frame_idx
    b.ue(0);                                  //   end
  } else {
    b.u(0, 1);                                // adaptive_ref_pic_marking_mode_flag: sliding window
  }
  if (c.cabac && !p.idr) b.ue(0);  // cabac_init_idc
  b.se(0);                         // slice_qp_delta
  return b;
}

PackedHeader slice(const HeaderConfig& config, const SliceParams& params) {
  return nal_unit(slice_header_bits(config, params), 3, params.idr ? 5 : 1, false);
}

}  // namespace qz_codec_vaapi::h264_headers
