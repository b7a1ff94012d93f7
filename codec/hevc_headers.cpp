/*
 * Builds HEVC parameter sets and slice segment headers one syntax element at a time. Each NAL
 * writer validates the configuration, appends its fields to a local Bits in the order a decoder
 * reads them, and ends with Bits::finish, which adds the framing and the escaping. Bits knows
 * nothing of the syntax, so the sequence of calls and their widths is itself the format: one field
 * added, dropped or resized shifts all that follow. The headers also depend on each other, because
 * flags and widths written in the SPS and PPS decide which fields slice() must carry.
 */
#include "codec/hevc_headers.hpp"

#include <bit>

namespace qz_codec_vaapi::hevc_headers {

// Even sizes keep the cropping offsets in sps() exact, since they are written in units of two luma
// samples. Multiples of 8 match the 8x8 minimum coding block that the SPS declares. A
// poc_lsb_bits_minus4 of 12 gives the widest POC field, 16 bits.
void HeaderConfig::validate() const {
  const bool ok = width != 0 && height != 0 && width % 2 == 0 && height % 2 == 0 &&  //
                  coded_width >= width && coded_height >= height &&                  //
                  coded_width % 8 == 0 && coded_height % 8 == 0 &&                   //
                  coded_width < 65536 && coded_height < 65536 &&                     //
                  fps != 0 && bitrate != 0 && poc_lsb_bits_minus4 <= 12;
  if (!ok) throw HeaderError(kInvalidConfig);
}

// Worked example: 1920x1088 is 2,088,960 samples. At 30 fps that is 62,668,800 samples per second,
// which the second row admits up to 20 Mbit/s; at 25 Mbit/s the same picture moves on to the row
// for 150.
std::uint8_t level_idc(const HeaderConfig& config) {
  struct Level {
    std::uint8_t idc;
    std::uint64_t max_ps, max_sr, max_br;
  };
  // The sample-rate bounds of the first five rows are half the standard's MaxLumaSr for the
  // level written, which keeps the driver's headroom: 1920x1088 at 60 fps is written as level 5.
  static constexpr Level kLevels[] = {
      {120, 2'228'224, 33'423'360, 12'000'000},     {123, 2'228'224, 66'846'720, 20'000'000},
      {150, 8'912'896, 133'693'440, 25'000'000},    {153, 8'912'896, 267'386'880, 40'000'000},
      {156, 8'912'896, 534'773'760, 60'000'000},    {180, 35'651'584, 1'069'547'520, 60'000'000},
      {183, 35'651'584, 2'139'095'040, 120'000'000},
  };
  // For a validated configuration the picture size stays below 2^32, so multiplying it by a 32-bit
  // fps still fits in 64 bits.
  const std::uint64_t ps = std::uint64_t{config.coded_width} * config.coded_height;
  const std::uint64_t sr = ps * config.fps;
  // The rows rise in all three bounds or repeat them, so the first match is the lowest level. Keep
  // that order when adding a row.
  for (const auto& l : kLevels) {
    if (ps <= l.max_ps && sr <= l.max_sr && config.bitrate <= l.max_br) return l.idc;
  }
  // Even a configuration that passes validate() can end here, so vps() and sps() may throw where
  // pps() does not.
  throw HeaderError(kLevelExceeded);
}

// A zero byte is appended at each byte boundary, so a false bit only has to advance pos_. With
// pos_ at 10, a true bit sets mask 0x20 in bytes_[1].
void Bits::bit(bool one) {
  if (pos_ % 8 == 0) bytes_.push_back(0);
  if (one) bytes_[pos_ / 8] |= static_cast<std::uint8_t>(0x80u >> (pos_ % 8));
  ++pos_;
}

// A count of 0 writes nothing, which ue() relies on for the value 0. Bits of value above count are
// dropped without an error, so callers check ranges first, as slice() does for the POC.
void Bits::u(std::uint64_t value, unsigned count) {
  for (unsigned i = count; i-- > 0;) bit(((value >> i) & 1) != 0);
}

// Writes value + 1 in binary, preceded by one zero fewer than it has digits. For 3 that is 100
// after two zeros, giving 00100; for 0 it is the single bit 1. The sum is taken in 64 bits so that
// the largest 32-bit value does not wrap to 0.
void Bits::ue(std::uint32_t value) {
  const std::uint64_t v = std::uint64_t{value} + 1;
  const unsigned n = static_cast<unsigned>(std::bit_width(v));
  u(0, n - 1);
  u(v, n);
}

void Bits::se(std::int32_t value) {
  // 0 -> 0, k > 0 -> 2k - 1, k < 0 -> -2k.
  const std::int64_t v = value;
  // For example 2 maps to 3 and is written 00100, while -2 maps to 4 and is written 00101.
  ue(static_cast<std::uint32_t>(v > 0 ? 2 * v - 1 : -2 * v));
}

// Adds 30 bits in the middle of a VUI, at whatever bit position the caller has reached. The three
// colour codes are part of the syntax because the description flag before them is 1.
void bt709_video_signal_type(Bits& b) {
  b.u(1, 1);  // video_signal_type_present_flag
  b.u(5, 3);  //   video_format: unspecified
  b.u(0, 1);  //   video_full_range_flag: limited
  b.u(1, 1);  //   colour_description_present_flag
  b.u(1, 8);  //     colour_primaries: BT.709
  b.u(1, 8);  //     transfer_characteristics: BT.709
  b.u(1, 8);  //     matrix_coefficients: BT.709
}

// Call this once, as the last step: it appends the stop bit to the writer's own buffer. The stop
// bit is written even when the payload is already aligned, which then adds a whole byte 0x80.
PackedHeader Bits::finish(std::uint8_t nal_unit_type) {
  bit(true);
  while (pos_ % 8 != 0) bit(false);

  PackedHeader out;
  // Escaping adds at most one byte for every two payload bytes, the worst case being a long run of
  // zeros, so this reserve covers the result.
  out.data.reserve(6 + bytes_.size() + bytes_.size() / 2);
  // The start code is placed here, outside the loop below, because escaping it would destroy it.
  // The type sits one bit up in the first header byte: 33 becomes 0x42.
  out.data = {0x00, 0x00, 0x00, 0x01, static_cast<std::uint8_t>(nal_unit_type << 1), 0x01};
  int zeros = 0;
  for (std::uint8_t b : bytes_) {
    // A payload of 00 00 01 would look like a start code, so it goes out as 00 00 03 01. The count
    // restarts after an insertion and then includes the current byte, so 00 00 00 00 becomes 00 00
    // 03 00 00. The stop bit keeps the last payload byte non-zero, so no escape is needed at the
    // end.
    if (zeros >= 2 && b <= 0x03) {
      out.data.push_back(0x03);
      zeros = 0;
    }
    out.data.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  out.bit_length = static_cast<std::uint32_t>(out.data.size() * 8);
  out.has_emulation_bytes = true;
  return out;
}

// Writes 96 bits. No sub-layer entries follow, because both callers signal a single temporal
// sub-layer.
void profile_tier_level(Bits& bits, std::uint8_t general_level_idc) {
  bits.u(0, 2);  // general_profile_space
  bits.u(0, 1);  // general_tier_flag: Main
  bits.u(1, 5);  // general_profile_idc: Main
  for (int j = 0; j < 32; ++j) bits.bit(j == 1);  // general_profile_compatibility_flag[j]
  bits.u(1, 1);  // general_progressive_source_flag
  bits.u(0, 1);  // general_interlaced_source_flag
  bits.u(1, 1);  // general_non_packed_constraint_flag
  bits.u(1, 1);  // general_frame_only_constraint_flag
  bits.u(0, 43);  // general_reserved_zero_43bits
  bits.u(0, 1);   // general_inbld_flag position
  bits.u(general_level_idc, 8);
}

PackedHeader vps(const HeaderConfig& config) {
  config.validate();
  const std::uint8_t level = level_idc(config);
  Bits b;
  b.u(0, 4);       // vps_video_parameter_set_id
  b.u(1, 1);       // vps_base_layer_internal_flag
  b.u(1, 1);       // vps_base_layer_available_flag
  b.u(0, 6);       // vps_max_layers_minus1
  b.u(0, 3);       // vps_max_sub_layers_minus1
  b.u(1, 1);       // vps_temporal_id_nesting_flag
  b.u(0xFFFF, 16); // vps_reserved_0xffff_16bits
  profile_tier_level(b, level);
  b.u(0, 1);  // vps_sub_layer_ordering_info_present_flag
  // Two picture buffers: the current picture and its one reference. This and the next two values
  // are repeated in sps() and should change together.
  b.ue(1);    // vps_max_dec_pic_buffering_minus1[0]
  b.ue(0);    // vps_max_num_reorder_pics[0]
  b.ue(0);    // vps_max_latency_increase_plus1[0]
  b.u(0, 6);  // vps_max_layer_id
  b.ue(0);    // vps_num_layer_sets_minus1
  b.u(0, 1);  // vps_timing_info_present_flag
  b.u(0, 1);  // vps_extension_flag
  return b.finish(32);
}

PackedHeader sps(const HeaderConfig& config) {
  config.validate();
  const std::uint8_t level = level_idc(config);
  Bits b;
  b.u(0, 4);  // sps_video_parameter_set_id
  b.u(0, 3);  // sps_max_sub_layers_minus1
  b.u(1, 1);  // sps_temporal_id_nesting_flag
  profile_tier_level(b, level);
  b.ue(0);  // sps_seq_parameter_set_id
  b.ue(1);  // chroma_format_idc: 4:2:0
  b.ue(config.coded_width);
  b.ue(config.coded_height);
  const bool crop = config.coded_width != config.width || config.coded_height != config.height;
  b.u(crop ? 1 : 0, 1);  // conformance_window_flag
  if (crop) {
    // In chroma sample units (4:2:0 halves both directions); the window crops right and bottom.
    b.ue(0);
    // A 1920x1080 picture in a 1920x1088 surface gives a right offset of 0 and a bottom offset of
    // 4.
    b.ue((config.coded_width - config.width) / 2);
    b.ue(0);
    b.ue((config.coded_height - config.height) / 2);
  }
  b.ue(0);                          // bit_depth_luma_minus8
  b.ue(0);                          // bit_depth_chroma_minus8
  // slice() writes its POC with this same width. If the two differed, a decoder would misread the
  // rest of each non-IDR slice header.
  b.ue(config.poc_lsb_bits_minus4); // log2_max_pic_order_cnt_lsb_minus4
  b.u(0, 1);                        // sps_sub_layer_ordering_info_present_flag
  b.ue(1);                          // sps_max_dec_pic_buffering_minus1[0]
  b.ue(0);                          // sps_max_num_reorder_pics[0]
  b.ue(0);                          // sps_max_latency_increase_plus1[0]
  b.ue(0);                          // log2_min_luma_coding_block_size_minus3: 8x8
  b.ue(3);                          // log2_diff_max_min_luma_coding_block_size: 64x64 CTB
  b.ue(0);                          // log2_min_luma_transform_block_size_minus2: 4x4
  b.ue(3);                          // log2_diff_max_min_luma_transform_block_size: 32x32
  b.ue(2);                          // max_transform_hierarchy_depth_inter
  b.ue(2);                          // max_transform_hierarchy_depth_intra
  b.u(0, 1);                        // scaling_list_enabled_flag
  b.u(1, 1);                        // amp_enabled_flag
  // With this tool off, slice() has no SAO flags to write. The same holds for the long-term
  // reference and temporal motion vector flags below.
  b.u(0, 1);                        // sample_adaptive_offset_enabled_flag
  b.u(0, 1);                        // pcm_enabled_flag
  // No reference sets are stored here, so slice() spells out its own in each non-IDR header.
  b.ue(0);                          // num_short_term_ref_pic_sets
  b.u(0, 1);                        // long_term_ref_pics_present_flag
  b.u(0, 1);                        // sps_temporal_mvp_enabled_flag
  b.u(0, 1);                        // strong_intra_smoothing_enabled_flag
  b.u(1, 1);                        // vui_parameters_present_flag
  b.u(0, 1);                        //   aspect_ratio_info_present_flag
  b.u(0, 1);                        //   overscan_info_present_flag
  bt709_video_signal_type(b);
  b.u(0, 1);                        //   chroma_loc_info_present_flag
  b.u(0, 1);                        //   neutral_chroma_indication_flag
  b.u(0, 1);                        //   field_seq_flag
  b.u(0, 1);                        //   frame_field_info_present_flag
  b.u(0, 1);                        //   default_display_window_flag
  b.u(1, 1);                        //   vui_timing_info_present_flag
  b.u(1, 32);                       //     vui_num_units_in_tick
  // With one unit per tick, a time scale equal to fps makes one tick per frame. The H.264 SPS
  // writer doubles it instead.
  b.u(config.fps, 32);              //     vui_time_scale
  b.u(0, 1);                        //     vui_poc_proportional_to_timing_flag
  b.u(0, 1);                        //     vui_hrd_parameters_present_flag
  b.u(0, 1);                        //   bitstream_restriction_flag
  b.u(0, 1);                        // sps_extension_present_flag
  return b.finish(33);
}

// The configuration decides only whether this throws; no field depends on it. Turning on an option
// here may add a field to the slice header, so check slice() with each change.
PackedHeader pps(const HeaderConfig& config) {
  config.validate();
  Bits b;
  b.ue(0);    // pps_pic_parameter_set_id
  b.ue(0);    // pps_seq_parameter_set_id
  b.u(0, 1);  // dependent_slice_segments_enabled_flag
  b.u(0, 1);  // output_flag_present_flag
  b.u(0, 3);  // num_extra_slice_header_bits
  b.u(0, 1);  // sign_data_hiding_enabled_flag
  b.u(0, 1);  // cabac_init_present_flag
  b.ue(0);    // num_ref_idx_l0_default_active_minus1
  b.ue(0);    // num_ref_idx_l1_default_active_minus1
  b.se(0);    // init_qp_minus26
  b.u(0, 1);  // constrained_intra_pred_flag
  b.u(0, 1);  // transform_skip_enabled_flag
  b.u(1, 1);  // cu_qp_delta_enabled_flag
  // Present only because the flag before it is 1. Three halvings of the 64x64 block let the QP
  // change per 8x8 area.
  b.ue(3);    // diff_cu_qp_delta_depth
  b.se(0);    // pps_cb_qp_offset
  b.se(0);    // pps_cr_qp_offset
  b.u(0, 1);  // pps_slice_chroma_qp_offsets_present_flag
  b.u(0, 1);  // weighted_pred_flag
  b.u(0, 1);  // weighted_bipred_flag
  b.u(0, 1);  // transquant_bypass_enabled_flag
  b.u(0, 1);  // tiles_enabled_flag
  b.u(0, 1);  // entropy_coding_sync_enabled_flag
  b.u(1, 1);  // pps_loop_filter_across_slices_enabled_flag
  b.u(0, 1);  // deblocking_filter_control_present_flag
  b.u(0, 1);  // pps_scaling_list_data_present_flag
  b.u(0, 1);  // lists_modification_present_flag
  b.ue(0);    // log2_parallel_merge_level_minus2
  b.u(0, 1);  // slice_segment_header_extension_present_flag
  b.u(0, 1);  // pps_extension_present_flag
  return b.finish(34);
}

// The caller passes the POC already wrapped to the field. With poc_lsb_bits_minus4 at 0 the field
// has 4 bits, so 15 is accepted and 16 throws.
PackedHeader slice(const HeaderConfig& config, bool idr, std::uint32_t poc) {
  config.validate();
  const unsigned poc_bits = config.poc_lsb_bits_minus4 + 4u;
  if ((idr && poc != 0) || std::uint64_t{poc} >= (std::uint64_t{1} << poc_bits)) throw HeaderError(kPocOutOfRange);
  Bits b;
  b.u(1, 1);  // first_slice_segment_in_pic_flag
  // An IDR header has no POC field or reference set, and a decoder takes its POC as 0. That is why
  // any other value is refused above.
  if (idr) {
    b.u(0, 1);  // no_output_of_prior_pics_flag
    b.ue(0);    // slice_pic_parameter_set_id
    b.ue(2);    // slice_type: I
  } else {
    b.ue(0);                               // slice_pic_parameter_set_id
    b.ue(config.low_delay_b ? 0 : 1);      // slice_type: B or P
    b.u(poc, poc_bits);                    // slice_pic_order_cnt_lsb
    b.u(0, 1);                             // short_term_ref_pic_set_sps_flag
    b.ue(1);                               // st_ref_pic_set(0): num_negative_pics
    b.ue(0);                               //   num_positive_pics
    // The value 0 means a distance of one, so the POC must rise by exactly one from each picture
    // to the next for the reference to be found.
    b.ue(0);                               //   delta_poc_s0_minus1[0]: the previous picture
    b.u(1, 1);                             //   used_by_curr_pic_s0_flag[0]
    // Without an override the PPS defaults apply: one reference per list. In a B slice both lists
    // then hold the previous picture.
    b.u(0, 1);                             // num_ref_idx_active_override_flag
    if (config.low_delay_b) b.u(0, 1);     // mvd_l1_zero_flag
    b.ue(0);                               // five_minus_max_num_merge_cand
  }
  b.se(0);    // slice_qp_delta
  // Present because the PPS enables filtering across slices and leaves deblocking on.
  b.u(1, 1);  // slice_loop_filter_across_slices_enabled_flag
  return b.finish(idr ? 20 : 1);
}

}  // namespace qz_codec_vaapi::hevc_headers
