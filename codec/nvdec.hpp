// The viewer's NVIDIA hardware decoder: H.264 or HEVC through NVDEC, each picture handed back as
// an NV12 DecodedFrame in host memory.
//
// NVDEC and the CUDA driver are opened by name at run time ("libnvcuvid.so.1", then
// "libnvcuvid.so") through our own declarations of the structures and entry points below; no
// vendor header is used. Only the fields this decoder reads or sets are named; reserved tails
// are zero and generously sized, because the library reads (and for the capability record
// writes) its own full layout.
//
// Real-time mode, the only one the viewer opens: maximum display delay 0, end-of-picture on
// every packet, and each picture mapped and copied from inside the decode callback, so a picture
// leaves in the same decode() call as its access unit. The parser calls back synchronously
// inside cuvidParseVideoData on the decoding thread, so the callbacks' state needs no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/core.hpp"
#include "codec/cuda_driver.hpp"
#include "codec/decoded_frame.hpp"
#include "codec/nvenc_error.hpp"

namespace qz_codec_nvenc::cuvid {

using Result = cuda::Result;
using Parser = struct ParserHandle*;
using DecoderHandle = struct DecoderHandle_*;

inline constexpr int kCodecH264 = 4;
inline constexpr int kCodecHevc = 8;
inline constexpr int kChromaMonochrome = 0;
inline constexpr int kChroma420 = 1;
inline constexpr int kChroma422 = 2;
inline constexpr int kChroma444 = 3;
inline constexpr int kSurfaceNv12 = 0;
inline constexpr int kDeinterlaceWeave = 0;
inline constexpr unsigned long kPacketEndOfStream = 0x01;
inline constexpr unsigned long kPacketTimestamp = 0x02;
inline constexpr unsigned long kPacketEndOfPicture = 0x08;

// The stream's format as the sequence callback receives it (only the leading fields are read).
struct VideoFormat {
  int codec;
  unsigned int frame_rate_num;
  unsigned int frame_rate_den;
  unsigned char progressive_sequence;
  unsigned char bit_depth_luma_minus8;
  unsigned char bit_depth_chroma_minus8;
  unsigned char min_num_decode_surfaces;
  unsigned int coded_width;
  unsigned int coded_height;
  int display_left;
  int display_top;
  int display_right;
  int display_bottom;
  int chroma_format;
};

// The leading fields of the picture parameters; the record passes on to the decoder untouched.
struct PicParams {
  int pic_width_in_mbs;
  int frame_height_in_mbs;
  int curr_pic_idx;
  int field_pic_flag;
  int bottom_field_flag;
  int second_field;
};

struct SourceDataPacket {
  unsigned long flags = 0;
  unsigned long payload_size = 0;
  const unsigned char* payload = nullptr;
  long long timestamp = 0;
};

using SequenceCallback = int (*)(void* user, VideoFormat* format);
using DecodeCallback = int (*)(void* user, PicParams* picture);
using DisplayCallback = int (*)(void* user, void* display_info);

struct ParserParams {
  int codec_type = 0;
  unsigned int max_num_decode_surfaces = 0;
  unsigned int clock_rate = 0;
  unsigned int error_threshold = 0;
  unsigned int max_display_delay = 0;
  unsigned int flags = 0;
  unsigned int reserved1[4] = {};
  void* user_data = nullptr;
  SequenceCallback sequence = nullptr;
  DecodeCallback decode = nullptr;
  DisplayCallback display = nullptr;
  void* operating_point = nullptr;
  void* sei = nullptr;
  void* reserved2[5] = {};
  void* ext_video_info = nullptr;
  std::uint64_t tail[8] = {};
};

struct Rect16 {
  short left = 0;
  short top = 0;
  short right = 0;
  short bottom = 0;
};

struct DecodeCreateInfo {
  unsigned long width = 0;
  unsigned long height = 0;
  unsigned long num_decode_surfaces = 0;
  int codec_type = 0;
  int chroma_format = 0;
  unsigned long creation_flags = 0;
  unsigned long bit_depth_minus8 = 0;
  unsigned long intra_decode_only = 0;
  unsigned long max_width = 0;
  unsigned long max_height = 0;
  unsigned long reserved1 = 0;
  Rect16 display_area;
  int output_format = 0;
  int deinterlace_mode = 0;
  unsigned long target_width = 0;
  unsigned long target_height = 0;
  unsigned long num_output_surfaces = 0;
  void* vid_lock = nullptr;
  Rect16 target_rect;
  unsigned long enable_histogram = 0;
  unsigned long reserved2[4] = {};
  std::uint64_t tail[16] = {};
};

struct ProcParams {
  int progressive_frame = 0;
  int second_field = 0;
  int top_field_first = 0;
  int unpaired_field = 0;
  unsigned int reserved_flags = 0;
  unsigned int reserved_zero = 0;
  std::uint64_t raw_input_dptr = 0;
  unsigned int raw_input_pitch = 0;
  unsigned int raw_input_format = 0;
  std::uint64_t raw_output_dptr = 0;
  unsigned int raw_output_pitch = 0;
  unsigned int reserved1 = 0;
  void* output_stream = nullptr;
  unsigned int reserved[46] = {};
  void* reserved2[2] = {};
  std::uint64_t tail[16] = {};
};

struct DecodeCaps {
  int codec_type = 0;
  int chroma_format = 0;
  unsigned int bit_depth_minus8 = 0;
  unsigned int reserved1[3] = {};
  unsigned char is_supported = 0;
  unsigned char num_nvdecs = 0;
  unsigned short output_format_mask = 0;
  unsigned int max_width = 0;
  unsigned int max_height = 0;
  unsigned int max_mb_count = 0;
  unsigned short min_width = 0;
  unsigned short min_height = 0;
  std::uint64_t tail[16] = {};  // the library writes the rest of its record here
};

// The nine entry points, resolved in this order.
struct Api {
  Result (*create_parser)(Parser* parser, ParserParams* params) = nullptr;
  Result (*parse)(Parser parser, SourceDataPacket* packet) = nullptr;
  Result (*destroy_parser)(Parser parser) = nullptr;
  Result (*get_decoder_caps)(DecodeCaps* caps) = nullptr;
  Result (*create_decoder)(DecoderHandle* decoder, DecodeCreateInfo* info) = nullptr;
  Result (*destroy_decoder)(DecoderHandle decoder) = nullptr;
  Result (*decode_picture)(DecoderHandle decoder, PicParams* picture) = nullptr;
  Result (*map)(DecoderHandle decoder, int index, std::uint64_t* device_ptr, unsigned int* pitch,
                ProcParams* params) = nullptr;
  Result (*unmap)(DecoderHandle decoder, std::uint64_t device_ptr) = nullptr;

  // The process-wide table, loaded on first use; a failure is kept and thrown (qz_base::Error)
  // to every later caller without trying again: "failed to dlopen the NVIDIA decode library
  // (tried ["libnvcuvid.so.1", "libnvcuvid.so"])" or "symbol {} missing from the NVIDIA decode
  // library: {}".
  static const Api& get();
  // Loading from the given names, not cached.
  static Api load(const std::initializer_list<const char*>& names);
};

}  // namespace qz_codec_nvenc::cuvid

namespace qz_codec_nvenc::decoder {

struct DecodeTrace {
  struct Pending {
    std::uint64_t number;
    std::chrono::steady_clock::time_point fed;
  };
  struct Displayed {
    std::uint64_t number;
    std::int64_t lag;
    bool timing_found;
    double ms;
  };
  std::deque<Pending> pending;  // at most 512
  std::vector<Displayed> displayed;
  std::int64_t fed = 0;
  std::uint64_t no_output = 0;
  std::uint64_t timestamp_misses = 0;
  std::int64_t max_packet_lag = 0;

  void display(std::uint64_t number);
  std::string line() const;
};

// What the parser callbacks work on; its address is the parser's user data and never moves.
struct Shared {
  std::vector<qz_codec_core::DecodedFrame> output;
  std::optional<std::string> error;
  std::optional<DecodeTrace> trace;
  const cuvid::Api* api = nullptr;
  const cuda::Driver* driver = nullptr;
  cuvid::DecoderHandle decoder = nullptr;
  int codec_type = 0;
  std::uint32_t target_width = 0;
  std::uint32_t target_height = 0;
  std::uint32_t pictures_in_unit = 0;
  bool realtime = true;
};

class Decoder {
 public:
  // Open with real-time mode on, through the process-wide bindings. Throws Error.
  static Decoder new_realtime(const qz_codec_core::CodecConfig& config);
  // Open through the given bindings (what new_realtime uses; tests hand in their own).
  static Decoder open(const qz_codec_core::CodecConfig& config, bool realtime, const cuvid::Api& api,
                      const cuda::Driver& driver);

  Decoder(Decoder&& other) noexcept;
  Decoder& operator=(Decoder&&) = delete;
  Decoder(const Decoder&) = delete;
  ~Decoder();

  // The newest picture of one length-prefixed access unit, or nullopt. Throws Error.
  std::optional<qz_codec_core::DecodedFrame> decode(qz_codec_core::ByteView access_unit);

 private:
  Decoder() = default;

  qz_codec_core::Bytes parameter_sets_;
  qz_codec_core::Bytes scratch_;
  std::unique_ptr<Shared> shared_;
  std::shared_ptr<cuda::PrimaryContext> context_;
  cuvid::Parser parser_ = nullptr;
  bool primed_ = false;
  std::uint8_t nal_length_size_ = 4;
};

}  // namespace qz_codec_nvenc::decoder

namespace qz_codec_nvenc::caps {

struct ProbeRecord {
  qz_codec_core::Codec codec;
  int chroma_format;  // cuvid::kChroma420, 422 or 444
  int bit_depth;      // 8 or 10
  std::optional<qz_codec_core::Chroma> chroma;
  bool supported = false;
  std::uint32_t max_width = 0;
  std::uint32_t max_height = 0;
  std::uint16_t output_format_mask = 0;
};

// Every combination of (H.264, HEVC) x (4:2:0, 4:2:2, 4:4:4) x (8, 10 bits). Throws qz_base::Error.
std::vector<ProbeRecord> probe();
std::vector<ProbeRecord> probe(const cuvid::Api& api, const cuda::Driver& driver);
// The supported combinations that have a Chroma, in probe order.
std::vector<qz_codec_core::SessionFormat> decode_caps();
std::vector<qz_codec_core::SessionFormat> decode_caps(const std::vector<ProbeRecord>& records);

}  // namespace qz_codec_nvenc::caps
