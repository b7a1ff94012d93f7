/*
 * Decodes H.264 and HEVC access units through NVIDIA's callback-driven parser, and asks the driver
 * which formats it can decode. Decoder::decode turns a unit into Annex B bytes and feeds the
 * parser, which calls back into on_sequence to create the hardware decoder and on_decode to submit
 * the picture. In realtime mode on_decode also copies the finished picture to host memory. The
 * callbacks and decode() communicate through one Shared object: frames go into output, and the
 * first failure goes into error, because a callback can return no more than an integer. The
 * probing code at the end is independent of that path and reduces the driver's answers to a list
 * of session formats.
 */
#include "codec/nvdec.hpp"

#include <cstdlib>
#include <cstring>

#include <fmt/core.h>

#include "base/log.hpp"
#include "codec/annexb.hpp"
#include "codec/dynlib.hpp"

namespace qz_codec_nvenc {

namespace cuvid {

namespace {
constexpr std::string_view kWhat = "NVIDIA decode library";
}  // namespace

Api Api::load(const std::initializer_list<const char*>& names) {
  using qz_codec_core::dynlib::resolve;
  // Copied into strings because the initializer list holds bare pointers.
  const std::vector<std::string> list(names.begin(), names.end());
  // Never closed: the table lives as long as the process.
  const auto lib = qz_codec_core::dynlib::open_first_or_throw(list, kWhat);
  Api api;
  resolve(lib, "cuvidCreateVideoParser", api.create_parser, kWhat);
  resolve(lib, "cuvidParseVideoData", api.parse, kWhat);
  resolve(lib, "cuvidDestroyVideoParser", api.destroy_parser, kWhat);
  resolve(lib, "cuvidGetDecoderCaps", api.get_decoder_caps, kWhat);
  resolve(lib, "cuvidCreateDecoder", api.create_decoder, kWhat);
  resolve(lib, "cuvidDestroyDecoder", api.destroy_decoder, kWhat);
  resolve(lib, "cuvidDecodePicture", api.decode_picture, kWhat);
  // The 64-bit variants of map and unmap are used, matching the std::uint64_t device address in
  // map_and_copy.
  resolve(lib, "cuvidMapVideoFrame64", api.map, kWhat);
  resolve(lib, "cuvidUnmapVideoFrame64", api.unmap, kWhat);
  return api;
}

// The table is held in a function-local static, so its address stays valid for decoders that keep
// a pointer to it in Shared::api.
const Api& Api::get() {
  static const qz_codec_core::dynlib::LoadedOnce<Api> loaded([] { return load({"libnvcuvid.so.1", "libnvcuvid.so"}); });
  return loaded.get();
}

}  // namespace cuvid

namespace decoder {

using qz_codec_core::DecodedFrame;
using Clock = std::chrono::steady_clock;

// Matches a picture to the packet that carried its number and records how long it took. With 10
// packets fed, number 7 has a lag of 3. A number no longer in pending counts as a timestamp miss
// but is still listed, without a time.
void DecodeTrace::display(std::uint64_t number) {
  bool found = false;
  double ms = 0;
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    if (it->number == number) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - it->fed).count();
      // The erase invalidates the iterator, so the time is read before it and the loop is left
      // right after it.
      pending.erase(it);
      found = true;
      break;
    }
  }
  if (!found) ++timestamp_misses;
  const std::int64_t n = static_cast<std::int64_t>(number);
  // The lag is held at 0 when the number is not below the packets fed, so it is never negative.
  const std::int64_t lag = fed > n ? fed - n : 0;
  max_packet_lag = std::max(max_packet_lag, lag);
  displayed.push_back({number, lag, found, ms});
}

// Formats the trace without changing it. An entry looks like 7(-3 packets,4.2ms). The displayed
// list covers the latest unit, since decode() clears it, while the counters run on from the start.
std::string DecodeTrace::line() const {
  std::string list;
  for (std::size_t i = 0; i < displayed.size(); ++i) {
    const auto& d = displayed[i];
    if (i > 0) list += ",";
    if (d.timing_found) {
      list += fmt::format("{}(-{} packets,{:.1f}ms)", d.number, d.lag, d.ms);
    } else {
      list += fmt::format("{}(-{} packets,time unavailable)", d.number, d.lag);
    }
  }
  return fmt::format("[nvdec-latency] fed={} displayed=[{}] pending={} no_output={} max_packet_lag={} timestamp_misses={}",
                     fed, list, pending.size(), no_output, max_packet_lag, timestamp_misses);
}

namespace {

const char* chroma_name(int format) {
  switch (format) {
    case cuvid::kChromaMonochrome: return "cudaVideoChromaFormat_Monochrome";
    case cuvid::kChroma420: return "cudaVideoChromaFormat_420";
    case cuvid::kChroma422: return "cudaVideoChromaFormat_422";
    case cuvid::kChroma444: return "cudaVideoChromaFormat_444";
    default: return "cudaVideoChromaFormat_Unknown";
  }
}

void record(Shared& s, std::string text) {
  // Keeps the first message, because later failures in the same unit are often consequences of it.
  // decode() clears it before parsing and throws it afterwards.
  if (!s.error) s.error = std::move(text);
}

// Runs when the parser meets a new sequence header. Returning 0 reports failure to the parser; a
// value above 1 replaces the number of decode surfaces the parser was created with. The format
// checks come before the old decoder is destroyed, so a refused format leaves it in place.
int on_sequence(void* user, cuvid::VideoFormat* format) {
  auto& s = *static_cast<Shared*>(user);
  if (format->bit_depth_luma_minus8 != 0 || format->chroma_format != cuvid::kChroma420) {
    record(s, fmt::format("stream is {}-bit chroma format {}; this decoder handles 8-bit 4:2:0",
                          format->bit_depth_luma_minus8 + 8, chroma_name(format->chroma_format)));
    return 0;
  }
  if (s.realtime && format->progressive_sequence == 0) {
    record(s, "realtime NVDEC requires a progressive sequence");
    return 0;
  }
  // At least four surfaces: a stream that asks for 2 gets 4, one that asks for 9 gets 9.
  const unsigned surfaces = std::max<unsigned>(format->min_num_decode_surfaces, 4);
  if (s.decoder != nullptr) {
    s.api->destroy_decoder(s.decoder);
    // Cleared before the new decoder is created. If creation then fails, on_decode sees a null
    // handle and the destructor does not destroy the old one twice.
    s.decoder = nullptr;
  }
  cuvid::DecodeCreateInfo info;
  info.width = info.max_width = format->coded_width;
  info.height = info.max_height = format->coded_height;
  info.num_decode_surfaces = surfaces;
  info.codec_type = s.codec_type;
  info.chroma_format = cuvid::kChroma420;
  info.bit_depth_minus8 = 0;
  info.intra_decode_only = 0;
  info.display_area = {static_cast<short>(format->display_left), static_cast<short>(format->display_top),
                       static_cast<short>(format->display_right), static_cast<short>(format->display_bottom)};
  info.output_format = cuvid::kSurfaceNv12;
  info.deinterlace_mode = cuvid::kDeinterlaceWeave;
  // The output takes the size of the display rectangle, so a 1920x1088 coded picture shown as
  // 1920x1080 is cropped and not scaled. An inverted rectangle gives 0 and not a huge unsigned
  // size.
  const int tw = std::max(0, format->display_right - format->display_left);
  const int th = std::max(0, format->display_bottom - format->display_top);
  info.target_width = static_cast<unsigned long>(tw);
  info.target_height = static_cast<unsigned long>(th);
  // One output surface is enough because map_and_copy unmaps each picture before it returns.
  info.num_output_surfaces = 1;
  info.vid_lock = nullptr;
  cuvid::DecoderHandle handle = nullptr;
  if (cuvid::Result rc = s.api->create_decoder(&handle, &info); rc != cuda::kSuccess) {
    record(s, fmt::format("cuvidCreateDecoder failed: {}", cuda::result_name(rc)));
    return 0;
  }
  // Stored only after creation succeeds, together with the size that map_and_copy uses for its
  // buffers.
  s.decoder = handle;
  s.target_width = static_cast<std::uint32_t>(tw);
  s.target_height = static_cast<std::uint32_t>(th);
  return static_cast<int>(surfaces);
}

// Maps one decoded surface and copies it into a tightly packed NV12 picture.
std::optional<DecodedFrame> map_and_copy(Shared& s, int index) {
  cuvid::ProcParams proc;
  proc.progressive_frame = 1;
  std::uint64_t device = 0;
  unsigned int pitch = 0;
  // When mapping fails there is nothing to unmap, so this is the one early return before the unmap
  // call.
  if (cuvid::Result rc = s.api->map(s.decoder, index, &device, &pitch, &proc); rc != cuda::kSuccess) {
    record(s, fmt::format("cuvidMapVideoFrame failed: {}", cuda::result_name(rc)));
    return std::nullopt;
  }
  const std::size_t w = s.target_width;
  const std::size_t h = s.target_height;
  DecodedFrame f;
  f.width = s.target_width;
  f.height = s.target_height;
  // Both strides equal the width: the driver's row padding is dropped during the copy. A 1920x1080
  // picture takes 2,073,600 luma bytes and 1,036,800 bytes of interleaved chroma.
  f.y_stride = f.uv_stride = s.target_width;
  f.format = DecodedFrame::kNv12;
  f.y.assign(w * h, 0);
  f.uv.assign(w * (h / 2), 0);
  // Copies rows of w bytes from device memory, where rows are pitch bytes apart, to host memory,
  // where they are w bytes apart.
  auto copy = [&](cuda::DevicePtr src, std::uint8_t* dst, std::size_t rows) {
    cuda::Memcpy2D c;
    c.src_memory_type = cuda::kMemoryDevice;
    c.src_device = src;
    c.src_pitch = pitch;
    c.dst_memory_type = cuda::kMemoryHost;
    c.dst_host = dst;
    c.dst_pitch = w;
    c.width_in_bytes = w;
    c.height = rows;
    return s.driver->cuMemcpy2D(&c);
  };
  cuda::Result rc = cuda::kSuccess;
  if (w > 0 && h > 0) rc = copy(device, f.y.data(), h);
  // The chroma plane follows the luma rows at the same pitch: with a pitch of 2048 and 1080 rows
  // it starts 2,211,840 bytes in. It is skipped if the luma copy failed, so rc keeps that first
  // error.
  if (rc == cuda::kSuccess && w > 0 && h / 2 > 0) rc = copy(device + std::uint64_t{pitch} * h, f.uv.data(), h / 2);
  // Unmapped before rc is examined, so a failed copy also gives back the single output surface.
  s.api->unmap(s.decoder, device);
  if (rc != cuda::kSuccess) {
    record(s, fmt::format("cuMemcpy2D failed: {}", cuda::result_name(rc)));
    return std::nullopt;
  }
  return f;
}

// Runs once per parsed picture. Returning 0 reports failure to the parser, and the recorded text
// becomes the exception thrown by decode().
int on_decode(void* user, cuvid::PicParams* picture) {
  auto& s = *static_cast<Shared*>(user);
  // The handle is null when no sequence header has been accepted or the last decoder creation
  // failed. In the latter case, within the same unit, record() keeps the creation error.
  if (s.decoder == nullptr) {
    record(s, "a picture arrived before the sequence header");
    return 0;
  }
  if (s.realtime) {
    // decode() resets this count for each unit, so it enforces one picture per call. A second
    // picture fails the whole call, even though the first was already copied.
    if (++s.pictures_in_unit > 1) {
      record(s, "realtime NVDEC received multiple pictures in one access unit");
      return 0;
    }
    if (picture->field_pic_flag != 0) {
      record(s, "realtime NVDEC requires progressive frame pictures");
      return 0;
    }
  }
  if (cuvid::Result rc = s.api->decode_picture(s.decoder, picture); rc != cuda::kSuccess) {
    record(s, fmt::format("cuvidDecodePicture failed: {}", cuda::result_name(rc)));
    return 0;
  }
  if (s.realtime) {
    // The picture is mapped straight after submission, by its decode index, without waiting for
    // the display callback. Frames therefore leave in decode order, which equals display order
    // only when the stream does not reorder pictures.
    auto frame = map_and_copy(s, picture->curr_pic_idx);
    if (!frame) return 0;
    // Uses the number of the packet just fed, which decode() pushed onto pending before parsing.
    if (s.trace) s.trace->display(static_cast<std::uint64_t>(s.trace->fed));
    s.output.push_back(std::move(*frame));
  }
  return 1;
}

// Does nothing but report success, because realtime frames have already been taken in on_decode.
int on_display(void*, void*) { return 1; }

}  // namespace

// Sets up in order of dependence: context, shared state, parser. If a step throws, the destructor
// of d releases what exists so far; before shared_ is set it has no handles to destroy.
Decoder Decoder::open(const qz_codec_core::CodecConfig& config, bool realtime, const cuvid::Api& api,
                      const cuda::Driver& driver) {
  Decoder d;
  try {
    d.context_ = cuda::PrimaryContext::retain(driver);
  } catch (const qz_base::Error& e) {
    throw Error(fmt::format("CUDA device 0: {}", e.message()));
  }
  try {
    d.context_->bind();
  } catch (const qz_base::Error& e) {
    throw Error(fmt::format("bind CUDA context: {}", e.message()));
  }
  // Allocated on the heap because the parser keeps its address as user data. Moving the Decoder
  // moves only the pointer, so the callbacks still find the same object.
  d.shared_ = std::make_unique<Shared>();
  if (qz_base::log::trace_on("QZ_NVDEC_TRACE_LATENCY")) d.shared_->trace.emplace();
  d.shared_->api = &api;
  d.shared_->driver = &driver;
  d.shared_->realtime = realtime;
  d.shared_->codec_type = config.codec == qz_codec_core::Codec::H264 ? cuvid::kCodecH264 : cuvid::kCodecHevc;
  cuvid::ParserParams params;
  params.codec_type = d.shared_->codec_type;
  params.max_num_decode_surfaces = 8;
  params.clock_rate = 0;
  params.error_threshold = 0;
  // Asks the parser not to hold pictures back for display.
  params.max_display_delay = 0;
  params.user_data = d.shared_.get();
  params.sequence = on_sequence;
  params.decode = on_decode;
  params.display = on_display;
  if (cuvid::Result rc = api.create_parser(&d.parser_, &params); rc != cuda::kSuccess) {
    // Reset so that the destructor of d does not pass a handle from a failed call to
    // destroy_parser.
    d.parser_ = nullptr;
    throw Error(fmt::format("cuvidCreateVideoParser failed: {}", cuda::result_name(rc)));
  }
  // Converted once here. decode() then passes the result, along with primed_, to annexb_input for
  // each unit.
  qz_codec_core::config_to_annexb(config, d.parameter_sets_);
  d.primed_ = false;
  d.nal_length_size_ = config.nal_length_size;
  return d;
}

// Loads the decode library first and the CUDA driver second, turning either failure into this
// namespace's Error. The CUDA failure also gets a device prefix.
Decoder Decoder::new_realtime(const qz_codec_core::CodecConfig& config) {
  const cuvid::Api* api = nullptr;
  try {
    api = &cuvid::Api::get();
  } catch (const qz_base::Error& e) {
    throw Error(e.message());
  }
  const cuda::Driver* driver = nullptr;
  try {
    driver = &cuda::Driver::get();
  } catch (const qz_base::Error& e) {
    throw Error(fmt::format("CUDA device 0: {}", e.message()));
  }
  return open(config, true, *api, *driver);
}

// The parser handle is a plain pointer, so it is exchanged for null; otherwise both objects would
// destroy it. The moved-from object also loses shared_, which makes its destructor do nothing and
// its decode() throw.
Decoder::Decoder(Decoder&& other) noexcept
    : parameter_sets_(std::move(other.parameter_sets_)),
      scratch_(std::move(other.scratch_)),
      shared_(std::move(other.shared_)),
      context_(std::move(other.context_)),
      parser_(std::exchange(other.parser_, nullptr)),
      primed_(other.primed_),
      nal_length_size_(other.nal_length_size_) {}

Decoder::~Decoder() {
  if (!shared_) return;
  // The parser goes first, since its callbacks use the decoder. Both calls need shared_ for the
  // function table, so they must happen in this body, before the members are destroyed.
  if (parser_ != nullptr) shared_->api->destroy_parser(parser_);
  if (shared_->decoder != nullptr) shared_->api->destroy_decoder(shared_->decoder);
  // The context goes with context_, after both.
}

// Takes one access unit and returns at most one frame. An empty result means the unit yielded no
// picture, which is not an error.
std::optional<DecodedFrame> Decoder::decode(qz_codec_core::ByteView access_unit) {
  if (!shared_ || parser_ == nullptr) throw Error("decoder was moved away");
  Shared& s = *shared_;
  try {
    qz_codec_core::annexb_input(access_unit, nal_length_size_, parameter_sets_, primed_, scratch_);
  } catch (const qz_base::Error& e) {
    throw Error(e.message());
  }
  cuvid::SourceDataPacket packet;
  // The packet points into scratch_, so that buffer must not change until parse() returns.
  packet.payload = scratch_.data();
  packet.payload_size = scratch_.size();
  // Tells the parser that the packet completes a picture. Without it the parser would wait for the
  // start of the next picture, delaying output by one unit.
  packet.flags = cuvid::kPacketEndOfPicture;
  packet.timestamp = 0;
  if (s.trace) {
    // Counted before use, so packet numbers start at 1 and also serve as the timestamps.
    ++s.trace->fed;
    s.trace->displayed.clear();
    s.trace->pending.push_back({static_cast<std::uint64_t>(s.trace->fed), Clock::now()});
    // Units that produce no picture are never matched, so the oldest entry is dropped beyond 512
    // to keep the queue bounded.
    if (s.trace->pending.size() > 512) s.trace->pending.pop_front();
    packet.flags |= cuvid::kPacketTimestamp;
    packet.timestamp = s.trace->fed;
  }
  // These three resets must come before parse(), because the callbacks add to this state while it
  // runs.
  s.output.clear();
  s.error.reset();
  s.pictures_in_unit = 0;
  try {
    // CUDA's current context belongs to the calling thread, and this call may come from a
    // different thread than open().
    context_->bind();
  } catch (const qz_base::Error& e) {
    throw Error(fmt::format("bind CUDA context: {}", e.message()));
  }
  const cuvid::Result rc = s.api->parse(parser_, &packet);
  if (s.trace) {
    if (s.trace->displayed.empty()) ++s.trace->no_output;
    // Logs the first 30 units and then each unit whose number is a multiple of 120. It comes
    // before the error checks, so failing units are logged too.
    if (s.trace->fed <= 30 || s.trace->fed % 120 == 0) qz_base::log::warn(s.trace->line());
  }
  // The callback's message is checked before rc because it names the actual cause, while the
  // parser's code is generic.
  if (s.error) throw Error(*s.error);
  if (rc != cuda::kSuccess) throw Error(fmt::format("cuvidParseVideoData failed: {}", cuda::result_name(rc)));
  if (s.output.empty()) return std::nullopt;
  DecodedFrame newest = std::move(s.output.back());
  s.output.pop_back();
  return newest;
}

}  // namespace decoder

namespace caps {

// Asks about each codec with each format and depth, giving 12 records with H.264 first.
// Unsupported combinations are included, with supported left at its default.
std::vector<ProbeRecord> probe(const cuvid::Api& api, const cuda::Driver& driver) {
  std::shared_ptr<cuda::PrimaryContext> context;
  try {
    context = cuda::PrimaryContext::retain(driver);
  } catch (const qz_base::Error& e) {
    throw qz_base::Error(fmt::format("CUDA device 0: {}", e.message()));
  }
  try {
    // The capability query needs a current CUDA context on this thread.
    context->bind();
  } catch (const qz_base::Error& e) {
    throw qz_base::Error(fmt::format("bind CUDA context: {}", e.message()));
  }
  using qz_codec_core::Chroma;
  using qz_codec_core::Codec;
  struct Combo {
    int format;
    int depth;
  };
  constexpr Combo kCombos[] = {{cuvid::kChroma420, 8}, {cuvid::kChroma420, 10}, {cuvid::kChroma422, 8},
                               {cuvid::kChroma422, 10}, {cuvid::kChroma444, 8}, {cuvid::kChroma444, 10}};
  // Maps a combination to the session's Chroma value, or to nothing if there is none. H.264 has a
  // match for 8-bit 4:2:0 alone, and HEVC has none for 8-bit 4:2:2.
  auto matching = [](Codec codec, Combo c) -> std::optional<Chroma> {
    if (c.format == cuvid::kChroma420 && c.depth == 8) return Chroma::Yuv420_8;
    if (codec != Codec::Hevc) return std::nullopt;
    if (c.format == cuvid::kChroma420 && c.depth == 10) return Chroma::Yuv420_10;
    if (c.format == cuvid::kChroma422 && c.depth == 10) return Chroma::Yuv422_10;
    if (c.format == cuvid::kChroma444 && c.depth == 8) return Chroma::Yuv444_8;
    if (c.format == cuvid::kChroma444 && c.depth == 10) return Chroma::Yuv444_10;
    return std::nullopt;
  };
  auto short_chroma = [](int f) { return f == cuvid::kChroma420 ? "420" : f == cuvid::kChroma422 ? "422" : "444"; };
  std::vector<ProbeRecord> out;
  for (Codec codec : {Codec::H264, Codec::Hevc}) {
    for (Combo c : kCombos) {
      cuvid::DecodeCaps caps;
      caps.codec_type = codec == Codec::H264 ? cuvid::kCodecH264 : cuvid::kCodecHevc;
      caps.chroma_format = c.format;
      caps.bit_depth_minus8 = static_cast<unsigned>(c.depth - 8);
      ProbeRecord r{codec, c.format, c.depth, matching(codec, c)};
      const cuvid::Result rc = api.get_decoder_caps(&caps);
      // Not supported counts as a normal negative answer. Any other failure abandons the whole
      // probe, so a partial list is never returned.
      if (rc != cuda::kSuccess && rc != cuda::kNotSupported) {
        throw qz_base::Error(fmt::format("cuvidGetDecoderCaps({} {} {}-bit) failed: {}", qz_codec_core::to_string(codec),
                                         short_chroma(c.format), c.depth, cuda::result_name(rc)));
      }
      if (rc == cuda::kSuccess && caps.is_supported != 0) {
        r.supported = true;
        r.max_width = caps.max_width;
        r.max_height = caps.max_height;
        r.output_format_mask = caps.output_format_mask;
      }
      out.push_back(r);
    }
  }
  return out;
}

std::vector<ProbeRecord> probe() {
  const cuvid::Api& api = cuvid::Api::get();  // its loading failure is returned as it is
  const cuda::Driver* driver = nullptr;
  try {
    driver = &cuda::Driver::get();
  } catch (const qz_base::Error& e) {
    throw qz_base::Error(fmt::format("CUDA device 0: {}", e.message()));
  }
  return probe(api, *driver);
}

// Keeps the records that the driver supports and that have a Chroma value, in probing order. If a
// device reports H.264 4:2:2 10-bit as supported, the record exists but is left out here.
std::vector<qz_codec_core::SessionFormat> decode_caps(const std::vector<ProbeRecord>& records) {
  std::vector<qz_codec_core::SessionFormat> out;
  for (const auto& r : records) {
    if (r.supported && r.chroma) out.push_back({r.codec, *r.chroma});
  }
  return out;
}

std::vector<qz_codec_core::SessionFormat> decode_caps() { return decode_caps(probe()); }

}  // namespace caps

}  // namespace qz_codec_nvenc
