// Our own declarations of the NVENC structures, constants and entry-point signatures the binding
// uses, written to the layouts of NVENC API 12.1 (field order, widths and reserved tails). Only
// the fields the binding sets or reads carry names; the rest are reserved words of the same size.
// The test-built fake driver uses these same declarations.
#pragma once

#include <cstdint>
#include <cstring>

namespace qz_codec_nvenc::sys {

using Status = std::uint32_t;  // NVENCSTATUS

// Passed by value in several entry points and embedded in the structures below, so its size and
// field order are part of the driver interface.
struct Guid {
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::uint8_t data4[8];
  // Comparing raw bytes is exact here because the fields, 4 + 2 + 2 + 8 bytes, fill all 16 bytes
  // without padding.
  friend bool operator==(const Guid& a, const Guid& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
};

// Codec, preset and profile identifiers.
inline constexpr Guid kCodecH264 = {0x6bc82762, 0x4e63, 0x4ca4, {0xaa, 0x85, 0x1e, 0x50, 0xf3, 0x21, 0xf6, 0xbf}};
// Session::encode_picture compares the session's codec with this one and the H.264 one to decide
// which codec-specific picture parameters it accepts.
inline constexpr Guid kCodecHevc = {0x790cdc88, 0x4522, 0x4d7b, {0x94, 0x25, 0xbd, 0xa9, 0x97, 0x5f, 0x76, 0x03}};
inline constexpr Guid kCodecAv1 = {0x0a352289, 0x0aa7, 0x4759, {0x86, 0x2d, 0x5d, 0x15, 0xcd, 0x16, 0xd2, 0x54}};
inline constexpr Guid kPresetP4 = {0x90a7b826, 0xdf06, 0x4862, {0xb9, 0xd2, 0xcd, 0x6d, 0x73, 0xa0, 0x86, 0x81}};
inline constexpr Guid kHevcProfileMain10 = {0xfa4d2b6c, 0x3a5b, 0x411a, {0x80, 0x18, 0x0a, 0x3f, 0x5e, 0x3c, 0x9b, 0xe5}};
inline constexpr Guid kHevcProfileFrext = {0x51ec32b5, 0x1b4c, 0x453c, {0x99, 0x17, 0x9c, 0x93, 0x1e, 0x6b, 0x14, 0x83}};

// Buffer formats.
inline constexpr std::uint32_t kFormatUndefined = 0x0;
// These values must agree with the cases of buffer_format_name, which writes them out as literals.
inline constexpr std::uint32_t kFormatNv12 = 0x1;
inline constexpr std::uint32_t kFormatYuv444 = 0x1000;
inline constexpr std::uint32_t kFormatYuv444_10 = 0x100000;
inline constexpr std::uint32_t kFormatArgb = 0x1000000;
inline constexpr std::uint32_t kFormatArgb10 = 0x2000000;

// Capabilities queried.
inline constexpr std::uint32_t kCapsWidthMax = 16;
// The width and height capability numbers double as indexes into the name table of caps_name,
// where a static assertion pins all four.
inline constexpr std::uint32_t kCapsHeightMax = 17;
inline constexpr std::uint32_t kCapsWidthMin = 45;
inline constexpr std::uint32_t kCapsHeightMin = 46;

// Picture types, flags and structure.
inline constexpr std::uint32_t kPicTypeP = 0;
inline constexpr std::uint32_t kPicTypeI = 2;
inline constexpr std::uint32_t kPicTypeIdr = 3;
// The picture flags are bits of encode_pic_flags, unlike the picture types above, which are plain
// values of picture_type.
inline constexpr std::uint32_t kPicFlagForceIdr = 2;
// Session::end_of_stream sends this flag in a picture that has neither an input buffer nor an
// output bitstream.
inline constexpr std::uint32_t kPicFlagEos = 8;
inline constexpr std::uint32_t kPicStructFrame = 1;

inline constexpr std::uint32_t kRcCbr = 2;
inline constexpr std::uint32_t kMultiPassDisabled = 0;
inline constexpr std::uint32_t kTuningUltraLowLatency = 3;
inline constexpr std::uint32_t kDeviceTypeCuda = 1;
// All bits set, the largest 32-bit value, stands for a group of pictures without an end.
inline constexpr std::uint32_t kInfiniteGop = 0xFFFFFFFFu;

// Version words: API 12.1 plus the structure's own version, 7 << 28 and bit 31 where marked.
constexpr std::uint32_t version_word(std::uint32_t ver, bool high = false) {
  // For ver 6 with high set: 12 and bit 24 give 0x0100000C, 6 << 16 adds 0x00060000, 7 << 28 adds
  // 0x70000000 and bit 31 makes it 0xF106000C. ver has to stay below 256 or it would run into bit
  // 24.
  return (12u | (1u << 24)) | (ver << 16) | (0x7u << 28) | (high ? 0x80000000u : 0u);
}
// Several structures share the same word, so a mix-up among them would go unnoticed; each call
// should still use the constant named for its structure. The driver rejects a structure whose word
// it does not expect.
inline constexpr std::uint32_t kOpenSessionVer = version_word(1);      // 0x7101000C
inline constexpr std::uint32_t kCapsParamVer = version_word(1);        // 0x7101000C
inline constexpr std::uint32_t kCreateInputVer = version_word(1);      // 0x7101000C
inline constexpr std::uint32_t kCreateBitstreamVer = version_word(1);  // 0x7101000C
inline constexpr std::uint32_t kLockInputVer = version_word(1);        // 0x7101000C
inline constexpr std::uint32_t kLockBitstreamVer = version_word(1, true);  // 0xF101000C
inline constexpr std::uint32_t kPicParamsVer = version_word(6, true);      // 0xF106000C
inline constexpr std::uint32_t kPresetConfigVer = version_word(4, true);   // 0xF104000C
inline constexpr std::uint32_t kConfigVer = version_word(8, true);         // 0xF108000C
inline constexpr std::uint32_t kInitParamsVer = version_word(6, true);     // 0xF106000C
inline constexpr std::uint32_t kReconfigureVer = version_word(1, true);    // 0xF101000C
inline constexpr std::uint32_t kRcParamsVer = version_word(1);             // 0x7101000C

// The order is P, B, I, which matters when the three are filled by position.
struct Qp {
  std::uint32_t p, b, i;
};

// The fields add up to 128 bytes without padding. A changed width anywhere would shift everything
// after it, including the codec part that follows in Config.
struct RcParams {
  std::uint32_t version;
  std::uint32_t rate_control_mode;
  Qp const_qp;
  // Session::reconfigure_rate_control changes this field and the two vbv fields; the others keep
  // the values the session was started with.
  std::uint32_t average_bit_rate;
  std::uint32_t max_bit_rate;
  std::uint32_t vbv_buffer_size;
  std::uint32_t vbv_initial_delay;
  // enableMinQP, enableMaxQP, enableInitialRCQP, enableAQ (bit 3), reserved, enableLookahead
  // (bit 5), disableIadapt, disableBadapt, enableTemporalAQ (bit 8), zeroReorderDelay (bit 9), ...
  std::uint32_t flags;
  Qp min_qp, max_qp, initial_rc_qp;
  std::uint32_t temporal_layer_idx_mask;
  std::uint8_t temporal_layer_qp[8];
  std::uint8_t target_quality, target_quality_lsb;
  std::uint16_t lookahead_depth;
  std::uint8_t low_delay_key_frame_scale;
  std::int8_t y_dc_qp_index_offset, u_dc_qp_index_offset, v_dc_qp_index_offset;
  std::uint32_t qp_map_mode;
  std::uint32_t multi_pass;
  std::uint32_t alpha_layer_bitrate_ratio;
  std::int8_t cb_qp_index_offset, cr_qp_index_offset;
  std::uint16_t reserved2;
  std::uint32_t reserved[4];
};
// Masks for RcParams::flags, to be combined by OR: adaptive quantisation with zero reorder delay
// is 0x8 | 0x200 = 0x208.
inline constexpr std::uint32_t kRcAq = 1u << 3;
inline constexpr std::uint32_t kRcLookahead = 1u << 5;
inline constexpr std::uint32_t kRcTemporalAq = 1u << 8;
inline constexpr std::uint32_t kRcZeroReorderDelay = 1u << 9;

// 16 named words and 12 reserved ones make 112 bytes. Both codec configurations embed it, so a
// change here moves the later fields of each.
struct VuiParameters {
  std::uint32_t overscan_info_present_flag, overscan_info, video_signal_type_present_flag, video_format,
      video_full_range_flag, colour_description_present_flag, colour_primaries, transfer_characteristics,
      colour_matrix, chroma_sample_location_flag, chroma_sample_location_top, chroma_sample_location_bot,
      bitstream_restriction_flag, timing_info_present_flag, num_unit_in_ticks, time_scale;
  std::uint32_t reserved[12];
};

// With 8-byte pointers this comes to 1792 bytes, 1280 of words and 512 of pointers. A named field
// taken from the reserved words must shorten reserved1 by the same size.
struct ConfigH264 {
  // ... repeatSPSPPS (bit 12), enableVFR, enableLTR (bit 14) ...
  std::uint32_t flags;
  std::uint32_t level, idr_period, separate_colour_plane_flag, disable_deblocking_filter_idc, num_temporal_layers,
      sps_id, pps_id, adaptive_transform_mode, fmo_mode, bdirect_mode, entropy_coding_mode, stereo_mode,
      intra_refresh_period, intra_refresh_cnt, max_num_ref_frames, slice_mode, slice_mode_data;
  VuiParameters vui;
  std::uint32_t ltr_num_frames, ltr_trust_mode, chroma_format_idc, max_temporal_layers, use_bframes_as_ref,
      num_ref_l0, num_ref_l1;
  std::uint32_t reserved1[267];
  void* reserved2[64];
};
// Masks for ConfigH264::flags only; the HEVC configuration keeps the same switches at other bits.
inline constexpr std::uint32_t kH264RepeatSpsPps = 1u << 12;
inline constexpr std::uint32_t kH264EnableLtr = 1u << 14;

// The flags word comes after the four leading fields here, not first as in ConfigH264, so code
// must pick the union member that fits the codec.
struct ConfigHevc {
  std::uint32_t level, tier, min_cu_size, max_cu_size;
  // ... enableLTR (bit 5), disableSPSPPS, repeatSPSPPS (bit 7), enableIntraRefresh,
  // chromaFormatIDC (bits 9-10), pixelBitDepthMinus8 (bits 11-13) ...
  std::uint32_t flags;
  std::uint32_t idr_period, intra_refresh_period, intra_refresh_cnt, max_num_ref_frames_in_dpb, ltr_num_frames,
      vps_id, sps_id, pps_id, slice_mode, slice_mode_data, max_temporal_layers_minus1;
  VuiParameters vui;
  std::uint32_t ltr_trust_mode, use_bframes_as_ref, num_ref_l0, num_ref_l1;
  std::uint32_t reserved1[214];
  void* reserved2[64];
};
inline constexpr std::uint32_t kHevcRepeatSpsPps = 1u << 7;
// A field inside flags is changed by clearing its mask and then adding the shifted value. Chroma
// format 3 becomes 3 << 9 = 0x600.
inline constexpr std::uint32_t kHevcChromaShift = 9;
inline constexpr std::uint32_t kHevcChromaMask = 3u << 9;
// The stored depth is the bit depth minus 8: 10 bits give 2 << 11 = 0x1000, and 8 bits give 0.
inline constexpr std::uint32_t kHevcDepthShift = 11;
inline constexpr std::uint32_t kHevcDepthMask = 7u << 11;

// The members overlap, and nothing in the union says which is in use; the encode_guid given at
// initialisation decides. ConfigH264 is the largest member and sets the size.
union CodecConfig {
  ConfigH264 h264;
  ConfigHevc hevc;
  std::uint32_t reserved[320];
};

// A plain structure that can be copied by assignment, which Session uses to keep its own
// configuration. With 8-byte pointers it takes 3584 bytes, so an extra field must come out of the
// reserved words.
struct Config {
  std::uint32_t version;
  Guid profile_guid;
  std::uint32_t gop_length;
  std::int32_t frame_interval_p;
  std::uint32_t mono_chrome_encoding;
  std::uint32_t frame_field_mode;
  std::uint32_t mv_precision;
  RcParams rc_params;
  CodecConfig codec;
  std::uint32_t reserved[278];
  void* reserved2[64];
};

// Needs two version words before the query, its own and the one inside preset_cfg. The compiler
// pads after version to align the pointers inside preset_cfg.
struct PresetConfig {
  std::uint32_t version;
  Config preset_cfg;
  std::uint32_t reserved1[255];
  void* reserved2[64];
};

// Describes the whole encoder setup. Session keeps a copy for its lifetime, since a
// reconfiguration repeats it in full.
struct InitializeParams {
  std::uint32_t version;
  Guid encode_guid;
  Guid preset_guid;
  std::uint32_t encode_width, encode_height, dar_width, dar_height, frame_rate_num, frame_rate_den;
  std::uint32_t enable_encode_async;
  std::uint32_t enable_ptd;
  std::uint32_t flags;
  std::uint32_t priv_data_size;
  void* priv_data;
  // Not owned by this structure. Copying InitializeParams copies only the pointer, so whoever
  // keeps the copy must also keep the configuration alive or replace the pointer.
  Config* encode_config;
  std::uint32_t max_encode_width, max_encode_height;
  std::uint32_t me_hint_counts[2][4];
  std::uint32_t tuning_info;
  std::uint32_t buffer_format;
  std::uint32_t num_state_buffers;
  std::uint32_t output_stats_level;
  std::uint32_t reserved[285];
  void* reserved2[64];
};

// Embeds the parameters by value but reaches the configuration through their pointer, which must
// stay valid during the call.
struct ReconfigureParams {
  std::uint32_t version;
  InitializeParams re_init_encode_params;
  std::uint32_t flags;  // resetEncoder (bit 0), forceIDR (bit 1)
  std::uint32_t reserved;
};

// api_version states the interface version the caller was written for, in addition to the
// structure's own version word.
struct OpenSessionExParams {
  std::uint32_t version;
  std::uint32_t device_type;
  void* device;
  void* reserved;
  std::uint32_t api_version;
  std::uint32_t reserved1[253];
  void* reserved2[64];
};

// One structure asks for one capability; the answer comes back through a separate int of the entry
// point.
struct CapsParam {
  std::uint32_t version;
  std::uint32_t caps_to_query;
  std::uint32_t reserved[62];
};

// width to buffer_fmt go in, and input_buffer comes back as the handle used for locking, encoding
// and destruction.
struct CreateInputBuffer {
  std::uint32_t version, width, height, memory_heap, buffer_fmt, reserved;
  void* input_buffer;
  void* p_sys_mem_buffer;
  std::uint32_t reserved1[57];
  void* reserved2[63];
};

// Session::create_output_bitstream leaves size and memory_heap at zero and takes only
// bitstream_buffer, the handle, from the answer.
struct CreateBitstreamBuffer {
  std::uint32_t version, size, memory_heap, reserved;
  void* bitstream_buffer;
  void* bitstream_buffer_ptr;
  std::uint32_t reserved1[58];
  void* reserved2[64];
};

// input_buffer goes in; buffer_data_ptr and pitch come back. Rows must be placed by this pitch,
// not by the picture width.
struct LockInputBuffer {
  std::uint32_t version;
  std::uint32_t flags;  // doNotWait (bit 0)
  void* input_buffer;
  void* buffer_data_ptr;
  std::uint32_t pitch;
  std::uint32_t reserved1[251];
  void* reserved2[64];
};

// output_bitstream goes in and the rest describes the finished picture. bitstream_buffer_ptr is
// driver memory of bitstream_size_in_bytes bytes and must not be read after the unlock.
struct LockBitstream {
  std::uint32_t version;
  std::uint32_t flags;  // doNotWait (bit 0), ltrFrame, getRCStats
  void* output_bitstream;
  std::uint32_t* slice_offsets;
  std::uint32_t frame_idx, hw_encode_status, num_slices, bitstream_size_in_bytes;
  std::uint64_t output_time_stamp, output_duration;
  void* bitstream_buffer_ptr;
  std::uint32_t picture_type, picture_struct, frame_avg_qp, frame_satd, ltr_frame_idx, ltr_frame_bitmap, temporal_id;
  std::uint32_t reserved[12];
  std::uint32_t intra_mb_count, inter_mb_count;
  std::int32_t average_mvx, average_mvy;
  std::uint32_t alpha_layer_size_in_bytes, output_stats_ptr_size;
  void* output_stats_ptr;
  std::uint32_t frame_idx_display;
  std::uint32_t reserved1[219];
  void* reserved2[63];
  std::uint32_t reserved_internal[8];
};

// Pointers such as slice_type_data and sei_payload_array refer to caller memory that has to be
// valid when the picture is submitted; left at zero they carry nothing.
struct PicParamsH264 {
  std::uint32_t display_poc_syntax, reserved3, ref_pic_flag, colour_plane_id, force_intra_refresh_with_frame_cnt;
  std::uint32_t flags;  // constrainedFrame, sliceModeDataUpdate, ltrMarkFrame (bit 2), ltrUseFrames (bit 3)
  std::uint8_t* slice_type_data;
  std::uint32_t slice_type_array_cnt, sei_payload_array_cnt;
  void* sei_payload_array;
  std::uint32_t slice_mode, slice_mode_data, ltr_mark_frame_idx, ltr_use_frame_bitmap, ltr_usage_mode,
      force_intra_slice_count;
  std::uint32_t* force_intra_slice_idx;
  std::uint32_t ext[32];
  std::uint32_t time_code[8];
  std::uint32_t reserved[203];
  void* reserved2[61];
};
// Bits for the flags of both codecs' picture parameters. A mark goes with ltr_mark_frame_idx and a
// use with ltr_use_frame_bitmap, so each bit needs its companion field set.
inline constexpr std::uint32_t kPicLtrMark = 1u << 2;
inline constexpr std::uint32_t kPicLtrUse = 1u << 3;

// Holds much the same settings as the H.264 structure but at different offsets, so the two cannot
// stand in for each other.
struct PicParamsHevc {
  std::uint32_t display_poc_syntax, ref_pic_flag, temporal_id, force_intra_refresh_with_frame_cnt;
  std::uint32_t flags;  // as for H.264
  std::uint8_t* slice_type_data;
  std::uint32_t slice_type_array_cnt, slice_mode, slice_mode_data, ltr_mark_frame_idx, ltr_use_frame_bitmap,
      ltr_usage_mode, sei_payload_array_cnt, reserved;
  void* sei_payload_array;
  std::uint32_t time_code[8];
  std::uint32_t reserved2[236];
  void* reserved3[61];
};

// encode_picture fills at most one member, by assignment, after checking it against the session's
// codec.
union CodecPicParams {
  PicParamsH264 h264;
  PicParamsHevc hevc;
  std::uint32_t reserved[256];
};

// Used for pictures and for the end of the stream alike; encode_pic_flags tells them apart.
// Zeroing it first turns off the motion hints, the QP map and the alpha buffer, since their
// pointers are null.
struct PicParams {
  std::uint32_t version, input_width, input_height, input_pitch, encode_pic_flags, frame_idx;
  std::uint64_t input_time_stamp, input_duration;
  void* input_buffer;
  void* output_bitstream;
  void* completion_event;
  std::uint32_t buffer_fmt, picture_struct, picture_type;
  CodecPicParams codec_pic_params;
  std::uint32_t me_hint_counts[2][4];
  void* me_external_hints;
  std::uint32_t reserved1[6];
  void* reserved2[2];
  std::int8_t* qp_delta_map;
  std::uint32_t qp_delta_map_size, reserved_bit_fields;
  std::uint16_t me_hint_ref_pic_dist[2];
  std::uint32_t reserved4;
  void* alpha_buffer;
  void* me_external_sb_hints;
  std::uint32_t me_sb_hints_count, state_buffer_idx;
  void* output_recon_buffer;
  std::uint32_t reserved3[284];
  void* reserved5[57];
};

// Entry-point signatures.
using OpenEncodeSessionExFn = Status (*)(OpenSessionExParams*, void** encoder);
using DestroyEncoderFn = Status (*)(void* encoder);
using GetCountFn = Status (*)(void* encoder, std::uint32_t* count);
using GetGuidsFn = Status (*)(void* encoder, Guid* guids, std::uint32_t size, std::uint32_t* count);
using GetCountForCodecFn = Status (*)(void* encoder, Guid codec, std::uint32_t* count);
using GetProfileGuidsFn = Status (*)(void* encoder, Guid codec, Guid* guids, std::uint32_t size, std::uint32_t* count);
using GetInputFormatsFn = Status (*)(void* encoder, Guid codec, std::uint32_t* formats, std::uint32_t size,
                                     std::uint32_t* count);
using GetEncodeCapsFn = Status (*)(void* encoder, Guid codec, CapsParam* param, int* value);
using GetPresetConfigExFn = Status (*)(void* encoder, Guid codec, Guid preset, std::uint32_t tuning, PresetConfig*);
using InitializeEncoderFn = Status (*)(void* encoder, InitializeParams*);
using CreateInputBufferFn = Status (*)(void* encoder, CreateInputBuffer*);
using DestroyHandleFn = Status (*)(void* encoder, void* handle);
using CreateBitstreamBufferFn = Status (*)(void* encoder, CreateBitstreamBuffer*);
using LockInputBufferFn = Status (*)(void* encoder, LockInputBuffer*);
using LockBitstreamFn = Status (*)(void* encoder, LockBitstream*);
using EncodePictureFn = Status (*)(void* encoder, PicParams*);
using ReconfigureEncoderFn = Status (*)(void* encoder, ReconfigureParams*);

}  // namespace qz_codec_nvenc::sys
