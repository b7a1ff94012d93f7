/*
 * Drives an NVENC hardware encoder that takes BGRA pictures from host memory and returns
 * length-prefixed access units with their parameter sets. Setup opens a CUDA context, checks what
 * the GPU offers, adjusts a low-latency preset, starts the session and creates two slots, each an
 * input buffer paired with a bitstream. Submitting converts a picture, copies it into a free slot
 * and queues a record; receiving takes the oldest record, reads its slot's bitstream and frees the
 * slot. That queue and the frame counter tie the two halves together, so pictures must be received
 * in the order they were submitted. Timings gathered along the way are logged as per-frame
 * averages.
 */
#include "codec/nvenc.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/log.hpp"
#include "codec/colour.hpp"
#include "codec/cuda_driver.hpp"
#include "codec/dynlib.hpp"

namespace qz_codec_nvenc {

namespace core = qz_codec_core;

namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Only the exact value "1" turns a switch on; an unset variable, "true" or "01" all count as off.
bool env_on(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// Owns a CUDA context together with the library it came from. The destroy function's address lies
// inside that library, so the two must live and die together.
class OrdinalContext final : public CudaContext {
 public:
  using DestroyFn = int (*)(void*);
  OrdinalContext(qz_codec_core::dynlib::Library lib, DestroyFn destroy, void* ctx)
      : lib_(std::move(lib)), destroy_(destroy), ctx_(ctx) {}
  // The destructor body runs before the members are destroyed, so lib_ is still held while
  // destroy_ is called.
  ~OrdinalContext() override { destroy_(ctx_); }
  void* handle() const override { return ctx_; }

 private:
  qz_codec_core::dynlib::Library lib_;
  DestroyFn destroy_;
  void* ctx_;
};

struct FormatRow {
  std::uint32_t format;
  std::uint32_t bytes_per_pixel;  // per row and plane
  int planes;
};

// Both sizes depend on the layout: a 1920-pixel row takes 7680 bytes in the packed formats, but
// 1920 bytes per plane in 8-bit 4:4:4 and 3840 in 10-bit 4:4:4. The default row serves 8-bit
// 4:2:0; 4:2:2 would land there too, but encoder creation rejects it first.
FormatRow format_for(core::Chroma chroma) {
  switch (chroma) {
    case core::Chroma::Yuv420_10: return {sys::kFormatArgb10, 4, 1};
    case core::Chroma::Yuv444_8: return {sys::kFormatYuv444, 1, 3};
    case core::Chroma::Yuv444_10: return {sys::kFormatYuv444_10, 2, 3};
    default: return {sys::kFormatArgb, 4, 1};
  }
}

// One frame's share of the bitrate in bits, rounded up: 10,000,000 bps at 60 fps gives 166,667.
// The sum is done in 64 bits so that a bitrate near the 32-bit limit cannot wrap. fps must not be
// zero; callers pass the value already raised to at least 1.
std::uint32_t vbv_for(std::uint32_t bitrate, std::uint32_t fps) {
  const std::uint64_t v = (std::uint64_t{bitrate} + fps - 1) / fps;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 4294967295u));
}

}  // namespace

// Opens the first library that loads from the names and creates a context on the device with the
// given ordinal. A library that won't open and one lacking any of the four symbols end in the same
// error.
CudaContextPtr create_cuda_context(std::span<const std::string> names, int ordinal) {
  auto lib = qz_codec_core::dynlib::Library::open_first(names);
  using InitFn = int (*)(unsigned);
  using GetFn = int (*)(int*, int);
  using CreateFn = int (*)(void**, unsigned, int);
  using DestroyFn = int (*)(void*);
  const auto init = lib ? lib->function<InitFn>("cuInit") : nullptr;
  const auto get = lib ? lib->function<GetFn>("cuDeviceGet") : nullptr;
  const auto create = lib ? lib->function<CreateFn>("cuCtxCreate_v2") : nullptr;
  const auto destroy = lib ? lib->function<DestroyFn>("cuCtxDestroy_v2") : nullptr;
  if (!init || !get || !create || !destroy) throw Error("CUDA driver library unavailable");
  int device = 0;
  void* ctx = nullptr;
  // Each step runs only if the one before returned 0, so r holds the first failure and the message
  // names that one.
  int r = init(0);
  if (r == 0) r = get(&device, ordinal);
  if (r == 0) r = create(&ctx, 0, device);
  if (r != 0) throw Error(fmt::format("CUDA device {}: {}", ordinal, cuda::result_name(r)));
  return std::make_shared<OrdinalContext>(std::move(*lib), destroy, ctx);
}

// Builds a ready encoder or throws. Argument checks come first because they need no driver; the
// capability queries follow on the open session, before it is handed on to be started with the
// final configuration.
std::unique_ptr<Encoder> Encoder::new_with_chroma_on_device(core::Codec codec, core::Chroma chroma, std::uint32_t width,
                                                            std::uint32_t height, std::uint32_t fps_in,
                                                            std::uint32_t bitrate, std::int32_t ordinal,
                                                            const Platform& platform) {
  if (chroma == core::Chroma::Yuv422_10) throw Error("NVENC supports 420, 420-10, 444, or 444-10 input");
  if (chroma != core::Chroma::Yuv420_8 && codec == core::Codec::H264) throw Error("10-bit and 4:4:4 input require HEVC");
  if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0) {
    throw Error(fmt::format("bad dimensions {}x{} (must be even)", width, height));
  }
  const bool single_frame_vbv = env_on("QZ_NVENC_SINGLE_FRAME_VBV");
  const bool single_pass = env_on("QZ_NVENC_SINGLE_PASS");
  // A frame rate of 0 becomes 1, which keeps the division in vbv_for and the session's frame rate
  // valid.
  const std::uint32_t fps = std::max<std::uint32_t>(fps_in, 1);
  // A zero bitrate would make vbv_for return 0; with 1 the buffer is at least one bit. set_bitrate
  // applies the same floor.
  if (single_frame_vbv && bitrate == 0) bitrate = 1;

  auto context = create_cuda_context(platform.cuda_names, ordinal);
  // Puts the name of the failing step in front of an EncodeError and rethrows it as Error; other
  // exception types pass through unchanged.
  auto wrap = [](const char* what, auto&& call) {
    try {
      return call();
    } catch (const EncodeError& e) {
      throw Error(fmt::format("{}: {}", what, e.what()));
    }
  };
  binding::Encoder enc = wrap("open NVENC session", [&] { return binding::Encoder::initialize_with_cuda(context, platform.api); });
  context.reset();

  const bool hevc = codec == core::Codec::Hevc;
  const sys::Guid codec_guid = hevc ? sys::kCodecHevc : sys::kCodecH264;
  const auto guids = wrap("query codecs", [&] { return enc.get_encode_guids(); });
  if (std::find(guids.begin(), guids.end(), codec_guid) == guids.end()) {
    throw Error(fmt::format("this GPU's NVENC does not offer {}", core::to_string(codec)));
  }
  // An EncodeError here is only logged: setup goes on and leaves it to the session start to accept
  // or refuse the size.
  try {
    const auto d = enc.get_encode_dimensions(codec_guid);
    check_encode_dimensions(width, height, d[0], d[1], d[2], d[3]);
  } catch (const EncodeError& e) {
    qz_base::log::warn("NVENC {} dimension caps unavailable on CUDA device {}: {}; trying encoder initialization",
                       core::to_string(codec), ordinal, e.what());
  }
  const FormatRow row = format_for(chroma);
  const auto formats = wrap("query input formats", [&] { return enc.get_supported_input_formats(codec_guid); });
  if (std::find(formats.begin(), formats.end(), row.format) == formats.end()) {
    throw Error(fmt::format("this GPU does not offer {} input for {}", binding::buffer_format_name(row.format),
                            core::to_string(codec)));
  }
  // main10 and frext are never both true. 10-bit 4:4:4 counts as frext and has its depth set
  // separately through ten_bit, while 8-bit 4:2:0 sets none of the three and keeps the preset's
  // profile.
  const bool main10 = chroma == core::Chroma::Yuv420_10;
  const bool frext = chroma == core::Chroma::Yuv444_8 || chroma == core::Chroma::Yuv444_10;
  const bool ten_bit = chroma == core::Chroma::Yuv420_10 || chroma == core::Chroma::Yuv444_10;
  if (main10 || frext) {
    const auto profiles = wrap("query profiles", [&] { return enc.get_profile_guids(codec_guid); });
    const sys::Guid want = main10 ? sys::kHevcProfileMain10 : sys::kHevcProfileFrext;
    if (std::find(profiles.begin(), profiles.end(), want) == profiles.end()) {
      throw Error(fmt::format("this GPU does not offer HEVC {}", main10 ? "Main10" : "FRExt (4:4:4)"));
    }
  }
  auto preset = wrap("query preset", [&] { return enc.get_preset_config(codec_guid, sys::kPresetP4, sys::kTuningUltraLowLatency); });
  // cfg refers into the preset object, and init.encode_config later points at the same place, so
  // preset has to stay alive until start_session has returned.
  sys::Config& cfg = preset->preset_cfg;
  // No periodic key frames and no B-frames: a key frame comes only when submit_bgra_ltr forces
  // one, and pictures come out in the order they went in, which receive_oldest checks.
  cfg.gop_length = sys::kInfiniteGop;
  cfg.frame_interval_p = 1;
  cfg.rc_params.rate_control_mode = sys::kRcCbr;
  cfg.rc_params.average_bit_rate = bitrate;
  // Without the switch, the preset's own multi-pass setting stays in place.
  if (single_pass) cfg.rc_params.multi_pass = sys::kMultiPassDisabled;
  if (single_frame_vbv) {
    cfg.rc_params.vbv_buffer_size = vbv_for(bitrate, fps);
    cfg.rc_params.vbv_initial_delay = vbv_for(bitrate, fps);
  }
  if (!hevc) {
    auto& h = cfg.codec.h264;
    h.idr_period = sys::kInfiniteGop;
    h.flags |= sys::kH264RepeatSpsPps | sys::kH264EnableLtr;
    // Four long-term slots. A Mark request passes its value as one slot index, a Use request as a
    // bitmap of slots, so index 2 is marked with 2 but used with binary 100, which is 4.
    h.ltr_num_frames = 4;
    h.ltr_trust_mode = 0;
  } else {
    auto& h = cfg.codec.hevc;
    h.idr_period = sys::kInfiniteGop;
    h.flags |= sys::kHevcRepeatSpsPps;
    if (main10) {
      cfg.profile_guid = sys::kHevcProfileMain10;
      // The depth field holds the bits above eight, so 10-bit is written as 2. The old field is
      // cleared first, since OR alone could leave preset bits mixed in.
      h.flags = (h.flags & ~sys::kHevcDepthMask) | (2u << sys::kHevcDepthShift);
    }
    if (frext) {
      cfg.profile_guid = sys::kHevcProfileFrext;
      // 3 is the HEVC chroma format number for 4:4:4.
      h.flags = (h.flags & ~sys::kHevcChromaMask) | (3u << sys::kHevcChromaShift);
      if (ten_bit) h.flags = (h.flags & ~sys::kHevcDepthMask) | (2u << sys::kHevcDepthShift);
      // Tells decoders that the 4:4:4 stream is limited-range BT.709; code 1 stands for BT.709 in
      // all three colour fields.
      h.vui.video_signal_type_present_flag = 1;
      h.vui.video_full_range_flag = 0;
      h.vui.colour_description_present_flag = 1;
      h.vui.colour_primaries = 1;
      h.vui.transfer_characteristics = 1;
      h.vui.colour_matrix = 1;
    }
  }
  // Read after all the overrides, so the log shows the values really handed to the session,
  // including those left to the preset.
  const auto& rc = cfg.rc_params;
  qz_base::log::info(
      "[nvenc config] P4 ULL {}/{} {}x{} {}fps | multipass policy={} effective={} | lookahead {} "
      "depth {} | AQ {} temporalAQ {} | reorder {} | VBV {} delay {}",
      core::to_string(codec), core::to_string(chroma), width, height, fps,
      single_pass ? "single_pass" : "preset_default", binding::multi_pass_name(rc.multi_pass),
      (rc.flags & sys::kRcLookahead) ? 1 : 0, rc.lookahead_depth, (rc.flags & sys::kRcAq) ? 1 : 0,
      (rc.flags & sys::kRcTemporalAq) ? 1 : 0, (rc.flags & sys::kRcZeroReorderDelay) ? 1 : 0, rc.vbv_buffer_size,
      rc.vbv_initial_delay);
  qz_base::log::info("[nvenc config] VBV policy={} bitrate={}bps fps={} buffer={}bits initial_delay={}bits",
                     single_frame_vbv ? "single_frame" : "preset_default", bitrate, fps, rc.vbv_buffer_size,
                     rc.vbv_initial_delay);

  sys::InitializeParams init{};
  std::memset(&init, 0, sizeof init);
  init.version = sys::kInitParamsVer;
  init.encode_guid = codec_guid;
  init.preset_guid = sys::kPresetP4;
  init.encode_width = init.dar_width = width;
  init.encode_height = init.dar_height = height;
  init.frame_rate_num = fps;
  init.frame_rate_den = 1;
  init.enable_encode_async = 0;
  init.enable_ptd = 0;  // the encoder sets each picture's type itself
  init.encode_config = &cfg;
  init.max_encode_width = 0;
  init.max_encode_height = 0;
  init.tuning_info = sys::kTuningUltraLowLatency;
  auto out = std::unique_ptr<Encoder>(new Encoder());
  // The session takes over enc, so every query that needs it has to come before this point.
  out->session_ = wrap("initialize encoder", [&] { return binding::Encoder::start_session(std::move(enc), row.format, init); });
  // Two slots match the limit of two pictures in flight that submit_bgra_ltr enforces.
  for (int i = 0; i < 2; ++i) {
    auto input = wrap("create input buffer", [&] { return out->session_->create_input_buffer(); });
    auto output = wrap("create bitstream", [&] { return out->session_->create_output_bitstream(); });
    out->slots_.push_back(Slot{std::move(input), std::move(output)});
  }
  out->width_ = width;
  out->height_ = height;
  // The adjusted fps and bitrate are stored, not the caller's, because set_bitrate computes from
  // the one and compares with the other.
  out->fps_ = fps;
  out->bitrate_ = bitrate;
  out->format_ = row.format;
  out->codec_ = codec;
  out->chroma_ = chroma;
  out->single_frame_vbv_ = single_frame_vbv;
  return out;
}

Encoder::~Encoder() {
  // Pictures still in flight are received and dropped, up to the first failure.
  while (!in_flight_.empty()) {
    // A failure while reading the bitstream leaves its record at the front of the queue, so
    // carrying on could repeat it forever. Nothing may escape a destructor either.
    try {
      receive_oldest();
    } catch (const std::exception&) {
      break;
    }
  }
  // Each slot in turn: its input buffer, then its bitstream.
  for (auto& slot : slots_) {
    { auto input = std::move(slot.input); }
    { auto output = std::move(slot.output); }
  }
  // Done in the destructor body, so the slots are gone before session_ and the other members are
  // destroyed.
  slots_.clear();
}

// Fills a free slot and hands it to the encoder without waiting for the result. The queue, frame
// number and picture order count change only after encode_picture succeeds, so a call that throws
// leaves them as they were.
void Encoder::submit_bgra_ltr(std::span<const std::uint8_t> bgra, bool force_keyframe, LtrMode ltr) {
  if (in_flight_.size() >= 2) throw Error("NVENC input/output slots are full");
  const bool hevc = codec_ == core::Codec::Hevc;
  if (hevc && ltr.mode == LtrMode::Mark) throw Error("HEVC NVENC long-term reference marking is unsupported");
  // Rows must be tightly packed: 1920x1080 needs exactly 8,294,400 bytes. The product is 64-bit to
  // avoid overflow.
  const std::uint64_t expected = std::uint64_t{width_} * height_ * 4;
  if (bgra.size() != expected) {
    throw Error(fmt::format("frame is {} bytes, expected {} ({}x{}x4)", bgra.size(), expected, width_, height_));
  }
  std::optional<std::size_t> slot;
  for (std::size_t k = 0; k < slots_.size(); ++k) {
    // The search starts at the frame number modulo the slot count and wraps round: with two slots,
    // frame 5 tries slot 1, then slot 0.
    const std::size_t i = (frame_number_ % slots_.size() + k) % slots_.size();
    const bool used = std::any_of(in_flight_.begin(), in_flight_.end(), [&](const InFlight& f) { return f.slot == i; });
    if (!used) {
      slot = i;
      break;
    }
  }
  if (!slot) throw Error("no free NVENC slot");
  // HEVC cannot predict from long-term references: it recovers with a key frame instead.
  const bool forced = force_keyframe || (hevc && ltr.mode == LtrMode::Use);

  const FormatRow row = format_for(chroma_);
  // The zeros are the timings, filled in below and summed by account once the picture has been
  // received.
  InFlight record{*slot, frame_number_, 0, 0, 0, 0, 0};
  {
    auto t = Clock::now();
    binding::BufferLock lock = [&] {
      try {
        return slots_[*slot].input.lock();
      } catch (const EncodeError& e) {
        throw Error(fmt::format("lock input: {}", e.what()));
      }
    }();
    record.lock_ms = ms_since(t);
    const std::uint64_t row_bytes = std::uint64_t{width_} * row.bytes_per_pixel;
    // The driver may pad rows, so a larger pitch is fine; a smaller one would make rows overlap.
    if (lock.pitch() < row_bytes) throw Error(fmt::format("pitch {} < row {}", lock.pitch(), row_bytes));
    t = Clock::now();
    std::span<const std::uint8_t> src = bgra;
    if (chroma_ == core::Chroma::Yuv420_10) {
      src = bgra8_to_a2r10g10b10(bgra, scratch_rgb10_);
    } else if (chroma_ == core::Chroma::Yuv444_8 || chroma_ == core::Chroma::Yuv444_10) {
      src = yuv444::bgra8_to_yuv444(bgra, chroma_ == core::Chroma::Yuv444_10, scratch_444_);
    }
    record.convert_ms = ms_since(t);
    t = Clock::now();
    const std::size_t plane = static_cast<std::size_t>(row_bytes) * height_;
    for (int k = 0; k < row.planes; ++k) {
      // Planes lie pitch times height apart in the locked buffer but are packed in the source. For
      // 8-bit 4:4:4 at 1920x1080 with a pitch of 2048, plane 1 is written at byte 2,211,840 and
      // read from byte 2,073,600.
      lock.write_rows(std::size_t{lock.pitch()} * height_ * static_cast<std::size_t>(k), lock.pitch(),
                      src.subspan(plane * static_cast<std::size_t>(k), plane), static_cast<std::size_t>(row_bytes),
                      height_);
    }
    record.upload_ms = ms_since(t);
    t = Clock::now();
    {
      // Moving the lock into this small scope ends it here, so the unlock can be timed and is done
      // before the buffer goes to encode_picture.
      auto end = std::move(lock);
    }
    record.unlock_ms = ms_since(t);
  }

  binding::PictureParams params;
  // receive_oldest compares this number with the timestamp on the output to prove that the
  // bitstream belongs to the record.
  params.input_timestamp = frame_number_;
  params.picture_type = forced ? sys::kPicTypeIdr : sys::kPicTypeP;
  params.force_idr = forced;
  // The order count restarts at 0 on a key frame and otherwise goes up by one; poc_ takes the new
  // value only after a successful submit.
  const std::uint32_t new_poc = forced ? 0 : poc_ + 1;
  if (!hevc) {
    sys::PicParamsH264 h{};
    std::memset(&h, 0, sizeof h);
    h.display_poc_syntax = new_poc;
    // Every picture is kept as a reference, so the next P picture can predict from it.
    h.ref_pic_flag = 1;
    // A forced key frame carries no long-term request: a Mark or Use that arrives with it is
    // dropped.
    if (!forced && ltr.mode == LtrMode::Mark) {
      h.flags |= sys::kPicLtrMark;
      h.ltr_mark_frame_idx = ltr.value;
    } else if (!forced && ltr.mode == LtrMode::Use) {
      h.flags |= sys::kPicLtrUse;
      h.ltr_use_frame_bitmap = ltr.value;
    }
    params.codec = h;
  } else {
    sys::PicParamsHevc h{};
    std::memset(&h, 0, sizeof h);
    h.display_poc_syntax = new_poc;
    h.ref_pic_flag = 1;
    params.codec = h;
  }
  const auto ts = Clock::now();
  try {
    session_->encode_picture(slots_[*slot].input, slots_[*slot].output, params);
  } catch (const EncodeError& e) {
    throw Error(fmt::format("encode: {}", e.what()));
  }
  record.submit_ms = ms_since(ts);
  poc_ = new_poc;
  in_flight_.push_back(record);
  ++frame_number_;
}

// Returns the oldest queued picture, or nullopt when nothing is queued or the output held no
// picture data. Errors thrown while the bitstream is being read leave the record queued; the
// parameter-set errors further down come after it has been removed.
std::optional<core::EncodedFrame> Encoder::receive_oldest() {
  if (in_flight_.empty()) return std::nullopt;
  const auto t0 = Clock::now();
  // A copy, because the queue entry is removed while its slot, frame number and timings are still
  // needed.
  const InFlight record = in_flight_.front();
  core::AvccBuilder builder;
  std::uint32_t picture_type = 0;
  double lock_ms = 0, repack_ms = 0;
  {
    auto t = Clock::now();
    binding::BitstreamLock lock = [&] {
      try {
        return slots_[record.slot].output.lock();
      } catch (const EncodeError& e) {
        throw Error(fmt::format("lock bitstream: {}", e.what()));
      }
    }();
    lock_ms = ms_since(t);
    if (lock.output_timestamp() != record.frame) {
      throw Error(fmt::format("NVENC output timestamp {} did not match submitted frame {}", lock.output_timestamp(),
                              record.frame));
    }
    t = Clock::now();
    builder.push_annexb(codec_ == core::Codec::Hevc, lock.data());
    repack_ms = ms_since(t);
    picture_type = lock.picture_type();
  }
  // Removing the record is what frees the slot, so it waits until the bitstream lock has been
  // released.
  in_flight_.pop_front();
  account(record, lock_ms, repack_ms, ms_since(t0));

  const bool changed = sets_.update(builder);
  if (builder.body.empty()) return std::nullopt;
  // sets_ persists between calls, so a picture without its own parameter sets passes as long as
  // earlier output supplied them.
  if (sets_.sps.empty() || sets_.pps.empty()) throw Error("bitstream produced no SPS/PPS");
  if (codec_ == core::Codec::Hevc && sets_.vps.empty()) throw Error("HEVC bitstream produced no VPS");
  core::EncodedFrame f;
  f.keyframe = picture_type == sys::kPicTypeI || picture_type == sys::kPicTypeIdr;
  // The configuration goes out with key frames, with the first picture returned and whenever the
  // parameter sets change; other pictures carry none.
  if (f.keyframe || !config_sent_ || changed) {
    core::CodecConfig c;
    c.vps = sets_.vps;
    c.sps = sets_.sps;
    c.pps = sets_.pps;
    c.codec = codec_;
    c.chroma = chroma_;
    c.nal_length_size = 4;
    f.config = std::move(c);
    config_sent_ = true;
  }
  f.data = std::move(builder.body);
  // The timestamp is the frame number counted from submission, not a clock time.
  f.pts = record.frame;
  return f;
}

// Adds one picture to the running window and logs averages once at least a second has passed since
// the window began. It runs only when a picture is received, so an idle encoder logs nothing. The
// receive total already contains the output-lock and repack times.
void Encoder::account(const InFlight& f, double output_lock_ms, double repack_ms, double receive_ms) {
  auto& w = stats_;
  w.copy += f.convert_ms + f.lock_ms + f.upload_ms + f.unlock_ms;
  w.submit += f.submit_ms;
  w.receive += receive_ms;
  w.convert += f.convert_ms;
  w.in_lock += f.lock_ms;
  w.upload += f.upload_ms;
  w.in_unlock += f.unlock_ms;
  w.out_lock += output_lock_ms;
  w.repack += repack_ms;
  ++w.frames;
  if (Clock::now() - w.start < std::chrono::seconds(1)) return;
  const double n = static_cast<double>(w.frames);
  qz_base::log::info("[nvenc] {} frames | copy {:.1f} ms | submit {:.1f} ms | wait+read {:.1f} ms (per frame)",
                     w.frames, w.copy / n, w.submit / n, w.receive / n);
  qz_base::log::info(
      "[nvenc phases] convert {:.2f} | input-lock {:.2f} | upload {:.2f} | input-unlock {:.2f} | "
      "output-lock {:.2f} | repack {:.2f} ms/frame",
      w.convert / n, w.in_lock / n, w.upload / n, w.in_unlock / n, w.out_lock / n, w.repack / n);
  w = Window{};
}

// Submits one picture and receives it at once, giving a list of one entry or none. The queue must
// be empty, or receive_oldest would return an earlier picture instead.
std::vector<core::EncodedFrame> Encoder::encode_bgra_ltr(std::span<const std::uint8_t> bgra, bool force_keyframe,
                                                         LtrMode ltr) {
  if (!in_flight_.empty()) throw Error("synchronous encode cannot run with queued NVENC frames");
  submit_bgra_ltr(bgra, force_keyframe, ltr);
  std::vector<core::EncodedFrame> out;
  if (auto f = receive_oldest()) out.push_back(std::move(*f));
  return out;
}

// Changes the rate of the running session. In single-frame mode the buffer is resized along with
// it: 6,000,000 bps at 60 fps gives 100,000 bits. An unchanged rate returns early without touching
// the session.
void Encoder::set_bitrate(std::uint32_t b) {
  if (single_frame_vbv_) {
    b = std::max<std::uint32_t>(b, 1);
    if (b == bitrate_) return;
    const std::uint32_t vbv = vbv_for(b, fps_);
    try {
      session_->reconfigure_rate_control(b, vbv, vbv);
    } catch (const EncodeError& e) {
      throw Error(fmt::format("reconfigure bitrate and VBV: {}", e.what()));
    }
  } else {
    if (b == bitrate_) return;
    try {
      session_->reconfigure(b);
    } catch (const EncodeError& e) {
      throw Error(fmt::format("reconfigure bitrate: {}", e.what()));
    }
  }
  // Reached only on success, so after a failure the same rate can be requested again without being
  // taken for unchanged.
  bitrate_ = b;
}

}  // namespace qz_codec_nvenc
