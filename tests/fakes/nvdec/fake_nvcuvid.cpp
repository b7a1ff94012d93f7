// A stand-in NVIDIA decode library for the NVDEC tests. The parser reads the toy stream that
// fake_nvdec.hpp describes and calls the binding's callbacks synchronously, as the real parser
// does; decoded surfaces live in host memory with a padded pitch.
#include <cstring>
#include <map>
#include <vector>

#include "codec/nvdec.hpp"
#include "tests/fakes/nvdec/fake_nvdec.hpp"

namespace cuvid = qz_codec_nvenc::cuvid;

namespace {

qz_test_nvdec::CuvidControl g_control;

// A surface comes into being when a picture is first decoded into its index, so mapping an index
// that was never decoded can be told apart.
struct FakeDecoder {
  unsigned long width = 0, height = 0, target_w = 0, target_h = 0;
  std::map<int, std::vector<unsigned char>> surfaces;
  unsigned pitch = 0;
};

// Holds a copy of the caller's parameters, callbacks included. `surfaces` is 8 until a sequence
// callback answers with a positive number.
struct FakeParser {
  cuvid::ParserParams params;
  int surfaces = 8;
  int next_index = 0;
};

}  // namespace

extern "C" {

qz_test_nvdec::CuvidControl* qz_fake_cuvid_control() { return &g_control; }

// A scripted failure returns before anything is recorded or written to `parser`.
int cuvidCreateVideoParser(cuvid::Parser* parser, cuvid::ParserParams* params) {
  if (g_control.fail_create_parser != 0) return g_control.fail_create_parser;
  auto* p = new FakeParser{*params};
  g_control.last_max_display_delay = params->max_display_delay;
  g_control.last_max_surfaces = params->max_num_decode_surfaces;
  ++g_control.parsers_live;
  *parser = reinterpret_cast<cuvid::Parser>(p);
  return 0;
}

int cuvidDestroyVideoParser(cuvid::Parser parser) {
  delete reinterpret_cast<FakeParser*>(parser);
  --g_control.parsers_live;
  return 0;
}

// The callbacks run on the calling thread, inside this call. fail_parse is returned only at the
// end, so a test can have the callbacks succeed and the parse still fail.
int cuvidParseVideoData(cuvid::Parser parser, cuvid::SourceDataPacket* packet) {
  auto* p = reinterpret_cast<FakeParser*>(parser);
  g_control.last_packet_flags = packet->flags;
  g_control.last_timestamp = packet->timestamp;
  const unsigned char* d = packet->payload;
  const std::size_t n = packet->payload_size;
  // Units start after each 00 00 00 01.
  for (std::size_t i = 0; i + 4 < n; ++i) {
    // The loop bound i + 4 < n keeps both the start code and the unit's first byte inside the
    // packet.
    if (!(d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1)) continue;
    const unsigned char* u = d + i + 4;
    const std::size_t left = n - i - 4;
    // A sequence header needs its letter and nine more bytes, u[1] to u[9]; a shorter one is
    // ignored.
    if (u[0] == 'S' && left >= 10) {
      cuvid::VideoFormat f{};
      f.codec = p->params.codec_type;
      const unsigned w = u[1] | (u[2] << 8);
      const unsigned h = u[3] | (u[4] << 8);
      f.bit_depth_luma_minus8 = u[5];
      f.chroma_format = u[6];
      f.progressive_sequence = u[7];
      f.min_num_decode_surfaces = u[8];
      // The coded size is rounded up to a multiple of 16: a height of 1080 becomes 1088, while the
      // display area below keeps 1080 less the crop.
      f.coded_width = (w + 15) & ~15u;
      f.coded_height = (h + 15) & ~15u;
      f.display_right = static_cast<int>(w);
      f.display_bottom = static_cast<int>(h) - u[9];
      const int r = p->params.sequence(p->params.user_data, &f);
      g_control.sequence_result = r;
      // Zero or a negative answer keeps the earlier surface count.
      if (r > 0) p->surfaces = r;
    } else if (u[0] == 'P' && left >= 3) {
      // Carries the fill byte behind the binding's view of the picture. The callback has to hand
      // on this very object, not a copy of the base, because cuvidDecodePicture casts back to a
      // struct of the same layout; the two definitions must change together.
      struct Params : cuvid::PicParams {
        unsigned char fill;
      } pic{};
      // Indices go round the surfaces: with 3 of them, pictures get 0, 1, 2, 0 and so on.
      pic.curr_pic_idx = p->next_index++ % p->surfaces;
      pic.field_pic_flag = u[2];
      pic.fill = u[1];
      // A callback that returns 0 drops the rest of the packet.
      if (p->params.decode(p->params.user_data, &pic) == 0) break;
    }
  }
  return g_control.fail_parse;
}

int cuvidGetDecoderCaps(cuvid::DecodeCaps* caps) {
  const int codec = caps->codec_type == cuvid::kCodecH264 ? 0 : 1;
  // Two columns per chroma format, 8-bit first: format 1 at 8 bits is column 0, format 1 at 10
  // bits column 1, format 3 at 10 bits column 5. The format must be 1 to 3 to stay within the six
  // columns.
  const int combo = (caps->chroma_format - 1) * 2 + (caps->bit_depth_minus8 == 2 ? 1 : 0);
  if (g_control.caps_result[codec][combo] != 0) return g_control.caps_result[codec][combo];
  caps->is_supported = static_cast<unsigned char>(g_control.caps_supported[codec][combo]);
  caps->max_width = caps->is_supported ? 4096 : 0;
  caps->max_height = caps->is_supported ? 4096 : 0;
  return 0;
}

int cuvidCreateDecoder(cuvid::DecoderHandle* decoder, cuvid::DecodeCreateInfo* info) {
  if (g_control.fail_create_decoder != 0) return g_control.fail_create_decoder;
  auto* d = new FakeDecoder;
  d->width = info->width;
  d->height = info->height;
  d->target_w = info->target_width;
  d->target_h = info->target_height;
  // Rows are padded to a multiple of 64, so a width of 100 gives a pitch of 128 and a reader that
  // takes width for pitch gets skewed rows.
  d->pitch = static_cast<unsigned>((info->target_width + 63) & ~63ul);
  g_control.last_target_width = info->target_width;
  g_control.last_target_height = info->target_height;
  g_control.last_num_decode_surfaces = info->num_decode_surfaces;
  ++g_control.decoders_created;
  ++g_control.decoders_live;
  *decoder = reinterpret_cast<cuvid::DecoderHandle>(d);
  return 0;
}

int cuvidDestroyDecoder(cuvid::DecoderHandle decoder) {
  delete reinterpret_cast<FakeDecoder*>(decoder);
  --g_control.decoders_live;
  return 0;
}

int cuvidDecodePicture(cuvid::DecoderHandle decoder, cuvid::PicParams* picture) {
  if (g_control.fail_decode_picture != 0) return g_control.fail_decode_picture;
  auto* d = reinterpret_cast<FakeDecoder*>(decoder);
  struct Params : cuvid::PicParams {
    unsigned char fill;
  };
  const unsigned char fill = static_cast<Params*>(picture)->fill;
  auto& s = d->surfaces[picture->curr_pic_idx];
  // Holds the luma rows, half as many chroma rows and one spare row. Bytes that no picture data
  // covers stay 0xEE, so reading padding shows up in a comparison. Pitch 128 and height 64 make
  // 128 * 97 = 12416 bytes.
  s.assign(std::size_t{d->pitch} * (d->target_h + d->target_h / 2 + 1), 0xEE);
  for (std::size_t r = 0; r < d->target_h; ++r) std::memset(s.data() + r * d->pitch, fill, d->target_w);
  for (std::size_t r = 0; r < d->target_h / 2; ++r) {
    // memset keeps the low byte only, so a fill of 255 gives chroma 0.
    std::memset(s.data() + (d->target_h + r) * d->pitch, fill + 1, d->target_w);
  }
  return 0;
}

int cuvidMapVideoFrame64(cuvid::DecoderHandle decoder, int index, std::uint64_t* device, unsigned* pitch,
                         cuvid::ProcParams* params) {
  if (g_control.fail_map != 0) return g_control.fail_map;
  auto* d = reinterpret_cast<FakeDecoder*>(decoder);
  if (params->progressive_frame != 1) return 1;
  auto it = d->surfaces.find(index);
  // The picture must have been decoded by this decoder first. The "device" address handed out
  // below is a plain host pointer, which the fake cuMemcpy2D_v2 can read directly.
  if (it == d->surfaces.end()) return 400;
  *device = reinterpret_cast<std::uint64_t>(it->second.data());
  *pitch = d->pitch;
  ++g_control.maps_live;
  return 0;
}

// Frees nothing, as the surface belongs to the decoder; only the balance of maps and unmaps is
// kept.
int cuvidUnmapVideoFrame64(cuvid::DecoderHandle, std::uint64_t) {
  --g_control.maps_live;
  return 0;
}

}  // extern "C"
