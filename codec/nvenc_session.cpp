/*
 * Drives an NVENC encoder through the driver's function table, from opening it on a CUDA context
 * to reading the encoded bytes. An Encoder owns the driver handle and answers the capability and
 * preset queries; start_session consumes it and yields a Session, which creates input Buffers and
 * output Bitstreams. For a picture, the caller locks a Buffer, writes rows, drops the lock, calls
 * encode_picture and locks the Bitstream to read the result. Failed calls go through check, while
 * releases in destructors only log. Buffers, Bitstreams and locks keep raw pointers to their
 * parent, which must outlive them and stay at its address.
 */
#include "codec/nvenc_session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include "base/log.hpp"

namespace qz_codec_nvenc::binding {

namespace {

// Gives a heap-allocated driver structure with every byte zero, padding and all union members
// included, so reserved words and fields the caller leaves alone reach the driver as 0 or null.
// The memset overwrites the whole object, so T must be a plain structure without owning members.
template <class T>
std::unique_ptr<T> zeroed() {
  auto p = std::make_unique<T>();
  std::memset(static_cast<void*>(p.get()), 0, sizeof(T));
  return p;
}

// A release whose handles were no longer valid: the binding's invariant is broken. Nothing can
// be recovered at that point; it is said on standard error and the release goes on.
void broken_invariant(std::uint32_t status, const char* text) {
  // Destructors come here rather than to Encoder::check, because an exception leaving a destructor
  // would end the program. Status 0 is success and logs nothing.
  if (status != 0) qz_base::log::warn("{} (NVENC status {})", text, status);
}

}  // namespace

// The capability value is the index into the table, so the order of the names is what makes the
// answer right.
std::string caps_name(std::uint32_t caps) {
  // The capability enumeration of API 12.1, by value.
  static constexpr std::array<std::string_view, 56> kNames{
      "NV_ENC_CAPS_NUM_MAX_BFRAMES",
      "NV_ENC_CAPS_SUPPORTED_RATECONTROL_MODES",
      "NV_ENC_CAPS_SUPPORT_FIELD_ENCODING",
      "NV_ENC_CAPS_SUPPORT_MONOCHROME",
      "NV_ENC_CAPS_SUPPORT_FMO",
      "NV_ENC_CAPS_SUPPORT_QPELMV",
      "NV_ENC_CAPS_SUPPORT_BDIRECT_MODE",
      "NV_ENC_CAPS_SUPPORT_CABAC",
      "NV_ENC_CAPS_SUPPORT_ADAPTIVE_TRANSFORM",
      "NV_ENC_CAPS_SUPPORT_STEREO_MVC",
      "NV_ENC_CAPS_NUM_MAX_TEMPORAL_LAYERS",
      "NV_ENC_CAPS_SUPPORT_HIERARCHICAL_PFRAMES",
      "NV_ENC_CAPS_SUPPORT_HIERARCHICAL_BFRAMES",
      "NV_ENC_CAPS_LEVEL_MAX",
      "NV_ENC_CAPS_LEVEL_MIN",
      "NV_ENC_CAPS_SEPARATE_COLOUR_PLANE",
      "NV_ENC_CAPS_WIDTH_MAX",
      "NV_ENC_CAPS_HEIGHT_MAX",
      "NV_ENC_CAPS_SUPPORT_TEMPORAL_SVC",
      "NV_ENC_CAPS_SUPPORT_DYN_RES_CHANGE",
      "NV_ENC_CAPS_SUPPORT_DYN_BITRATE_CHANGE",
      "NV_ENC_CAPS_SUPPORT_DYN_FORCE_CONSTQP",
      "NV_ENC_CAPS_SUPPORT_DYN_RCMODE_CHANGE",
      "NV_ENC_CAPS_SUPPORT_SUBFRAME_READBACK",
      "NV_ENC_CAPS_SUPPORT_CONSTRAINED_ENCODING",
      "NV_ENC_CAPS_SUPPORT_INTRA_REFRESH",
      "NV_ENC_CAPS_SUPPORT_CUSTOM_VBV_BUF_SIZE",
      "NV_ENC_CAPS_SUPPORT_DYNAMIC_SLICE_MODE",
      "NV_ENC_CAPS_SUPPORT_REF_PIC_INVALIDATION",
      "NV_ENC_CAPS_PREPROC_SUPPORT",
      "NV_ENC_CAPS_ASYNC_ENCODE_SUPPORT",
      "NV_ENC_CAPS_MB_NUM_MAX",
      "NV_ENC_CAPS_MB_PER_SEC_MAX",
      "NV_ENC_CAPS_SUPPORT_YUV444_ENCODE",
      "NV_ENC_CAPS_SUPPORT_LOSSLESS_ENCODE",
      "NV_ENC_CAPS_SUPPORT_SAO",
      "NV_ENC_CAPS_SUPPORT_MEONLY_MODE",
      "NV_ENC_CAPS_SUPPORT_LOOKAHEAD",
      "NV_ENC_CAPS_SUPPORT_TEMPORAL_AQ",
      "NV_ENC_CAPS_SUPPORT_10BIT_ENCODE",
      "NV_ENC_CAPS_NUM_MAX_LTR_FRAMES",
      "NV_ENC_CAPS_SUPPORT_WEIGHTED_PREDICTION",
      "NV_ENC_CAPS_DYNAMIC_QUERY_ENCODER_CAPACITY",
      "NV_ENC_CAPS_SUPPORT_BFRAME_REF_MODE",
      "NV_ENC_CAPS_SUPPORT_EMPHASIS_LEVEL_MAP",
      "NV_ENC_CAPS_WIDTH_MIN",
      "NV_ENC_CAPS_HEIGHT_MIN",
      "NV_ENC_CAPS_SUPPORT_MULTIPLE_REF_FRAMES",
      "NV_ENC_CAPS_SUPPORT_ALPHA_LAYER_ENCODING",
      "NV_ENC_CAPS_NUM_ENCODER_ENGINES",
      "NV_ENC_CAPS_SINGLE_SLICE_INTRA_REFRESH",
      "NV_ENC_CAPS_DISABLE_ENC_STATE_ADVANCE",
      "NV_ENC_CAPS_OUTPUT_RECON_SURFACE",
      "NV_ENC_CAPS_OUTPUT_BLOCK_STATS",
      "NV_ENC_CAPS_OUTPUT_ROW_STATS",
      "NV_ENC_CAPS_EXPOSED_COUNT",
  };
  // Ties the constants used by get_encode_dimensions to the positions their names hold above,
  // counted from 0. It compares numbers only, so swapping two strings would still compile.
  static_assert(sys::kCapsWidthMax == 16 && sys::kCapsHeightMax == 17 && sys::kCapsWidthMin == 45 &&
                sys::kCapsHeightMin == 46);
  // The last index is 55; a value of 56 falls through and is shown as "NV_ENC_CAPS(56)".
  if (caps < kNames.size()) return std::string(kNames[caps]);
  return fmt::format("NV_ENC_CAPS({})", caps);
}

// Matches whole values, not single bits: two known formats combined by OR would land in the
// default case.
std::string buffer_format_name(std::uint32_t format) {
  switch (format) {
    case 0x0: return "NV_ENC_BUFFER_FORMAT_UNDEFINED";
    case 0x1: return "NV_ENC_BUFFER_FORMAT_NV12";
    case 0x10: return "NV_ENC_BUFFER_FORMAT_YV12";
    case 0x100: return "NV_ENC_BUFFER_FORMAT_IYUV";
    case 0x1000: return "NV_ENC_BUFFER_FORMAT_YUV444";
    case 0x10000: return "NV_ENC_BUFFER_FORMAT_YUV420_10BIT";
    case 0x100000: return "NV_ENC_BUFFER_FORMAT_YUV444_10BIT";
    case 0x1000000: return "NV_ENC_BUFFER_FORMAT_ARGB";
    case 0x2000000: return "NV_ENC_BUFFER_FORMAT_ARGB10";
    case 0x4000000: return "NV_ENC_BUFFER_FORMAT_AYUV";
    case 0x10000000: return "NV_ENC_BUFFER_FORMAT_ABGR";
    case 0x20000000: return "NV_ENC_BUFFER_FORMAT_ABGR10";
    case 0x40000000: return "NV_ENC_BUFFER_FORMAT_U8";
    // The number is printed in hexadecimal with its prefix, so 0x3 gives
    // "NV_ENC_BUFFER_FORMAT(0x3)".
    default: return fmt::format("NV_ENC_BUFFER_FORMAT({:#x})", format);
  }
}

// Unknown modes are kept readable by number: 3 gives "NV_ENC_MULTI_PASS(3)".
std::string multi_pass_name(std::uint32_t mode) {
  switch (mode) {
    case 0: return "NV_ENC_MULTI_PASS_DISABLED";
    case 1: return "NV_ENC_TWO_PASS_QUARTER_RESOLUTION";
    case 2: return "NV_ENC_TWO_PASS_FULL_RESOLUTION";
    default: return fmt::format("NV_ENC_MULTI_PASS({})", mode);
  }
}

// Picks the function table, fills the open parameters and makes the call. The returned Encoder
// takes over both the driver handle and a share of the CUDA context, so the context cannot go away
// while the encoder is open.
Encoder Encoder::initialize_with_cuda(CudaContextPtr context, const EncodeAPI* api) {
  if (api == nullptr) {
    (void)api_init();  // throws a copy of the stored load error
    api = &encode_api();
  }
  auto params = zeroed<sys::OpenSessionExParams>();
  params->version = sys::kOpenSessionVer;
  params->device_type = sys::kDeviceTypeCuda;
  params->device = context->handle();
  params->api_version = kApiVersion;
  void* handle = nullptr;
  const auto open = api->get<sys::OpenEncodeSessionExFn>(Entry::OpenEncodeSessionEx);
  const std::uint32_t status = open(params.get(), &handle);
  if (status != 0) {
    // The driver may hand back a half-open handle: it is destroyed, and a failing destroy is
    // what gets reported.
    const std::uint32_t destroyed = api->get<sys::DestroyEncoderFn>(Entry::DestroyEncoder)(handle);
    // With an open status of 2 and a destroy status of 0, 2 is reported; had the destroy returned
    // 8, 8 would be. The form of check_status without a handle is used because no opened encoder
    // is left to ask for a text.
    check_status(destroyed != 0 ? destroyed : status);
  }
  return Encoder(api, std::move(context), handle);
}

// Nulling the source's handle leaves exactly one owner, so the driver's destroy call is made once.
// The source keeps its table pointer but no context and must not be used for calls.
Encoder::Encoder(Encoder&& other) noexcept
    : api_(other.api_), context_(std::move(other.context_)), handle_(std::exchange(other.handle_, nullptr)) {}

// The body runs before the members are destroyed, so context_ still holds the CUDA context during
// the driver call. A moved-from encoder has a null handle and does nothing.
Encoder::~Encoder() {
  if (handle_ == nullptr) return;
  broken_invariant(api_->get<sys::DestroyEncoderFn>(Entry::DestroyEncoder)(handle_), "The encoder pointer should be valid.");
}

// Asks for the count first, sizes the vector by it and then lets the driver fill it. The other two
// list queries below follow the same pattern for one codec.
std::vector<sys::Guid> Encoder::get_encode_guids() {
  std::uint32_t n = 0;
  check(api_->get<sys::GetCountFn>(Entry::GetEncodeGUIDCount)(handle_, &n));
  std::vector<sys::Guid> guids(n, sys::Guid{});
  std::uint32_t written = 0;
  check(api_->get<sys::GetGuidsFn>(Entry::GetEncodeGUIDs)(handle_, guids.data(), n, &written));
  // The driver may write fewer entries than it announced: with 3 announced and 2 written, the
  // empty third is cut off. The min also keeps a larger written count from growing the list with
  // zero entries.
  guids.resize(std::min(n, written));
  return guids;
}

std::vector<sys::Guid> Encoder::get_profile_guids(const sys::Guid& codec) {
  std::uint32_t n = 0;
  check(api_->get<sys::GetCountForCodecFn>(Entry::GetEncodeProfileGUIDCount)(handle_, codec, &n));
  std::vector<sys::Guid> guids(n, sys::Guid{});
  std::uint32_t written = 0;
  check(api_->get<sys::GetProfileGuidsFn>(Entry::GetEncodeProfileGUIDs)(handle_, codec, guids.data(), n, &written));
  guids.resize(std::min(n, written));
  return guids;
}

std::vector<std::uint32_t> Encoder::get_supported_input_formats(const sys::Guid& codec) {
  std::uint32_t n = 0;
  check(api_->get<sys::GetCountForCodecFn>(Entry::GetInputFormatCount)(handle_, codec, &n));
  std::vector<std::uint32_t> formats(n, 0);
  std::uint32_t written = 0;
  check(api_->get<sys::GetInputFormatsFn>(Entry::GetInputFormats)(handle_, codec, formats.data(), n, &written));
  formats.resize(std::min(n, written));
  return formats;
}

// Makes one capability query for each limit and fills the result in the order of caps, so the
// ranges can be compared by index afterwards.
std::array<std::uint32_t, 4> Encoder::get_encode_dimensions(const sys::Guid& codec) {
  const std::uint32_t caps[4] = {sys::kCapsWidthMin, sys::kCapsWidthMax, sys::kCapsHeightMin, sys::kCapsHeightMax};
  std::array<std::uint32_t, 4> out{};
  const auto query = api_->get<sys::GetEncodeCapsFn>(Entry::GetEncodeCaps);
  for (int i = 0; i < 4; ++i) {
    sys::CapsParam param{};
    param.version = sys::kCapsParamVer;
    param.caps_to_query = caps[i];
    int value = 0;
    check(query(handle_, codec, &param, &value));
    // The driver answers in a signed int. Refusing zero and negative values here is what makes the
    // cast to unsigned below keep the value.
    if (value <= 0) {
      throw EncodeError(ErrorKind::Generic, fmt::format("NVENC returned invalid {} value {}", caps_name(caps[i]), value));
    }
    out[i] = static_cast<std::uint32_t>(value);
  }
  // Indexes 0 and 1 are the width range, 2 and 3 the height range. Equal limits pass; a width of
  // 4096 to 145 is refused.
  if (out[0] > out[1] || out[2] > out[3]) {
    throw EncodeError(ErrorKind::Generic,
                      fmt::format("NVENC returned inconsistent dimensions: width {}..={}, height {}..={}", out[0], out[1],
                                  out[2], out[3]));
  }
  return out;
}

// The driver fills the structure in place and the caller receives ownership. The nested preset_cfg
// is what a caller can adapt and pass on as an encode_config.
std::unique_ptr<sys::PresetConfig> Encoder::get_preset_config(const sys::Guid& codec, const sys::Guid& preset,
                                                              std::uint32_t tuning) {
  auto config = zeroed<sys::PresetConfig>();
  config->version = sys::kPresetConfigVer;
  // The nested configuration carries its own version word, and the driver checks it separately
  // from the outer one.
  config->preset_cfg.version = sys::kConfigVer;
  check(api_->get<sys::GetPresetConfigExFn>(Entry::GetEncodePresetConfigEx)(handle_, codec, preset, tuning, config.get()));
  return config;
}

// The encoder is taken by value: if the driver refuses the parameters, the exception destroys it
// on the way out, and otherwise it moves into the Session.
std::unique_ptr<Session> Encoder::start_session(Encoder encoder, std::uint32_t buffer_format,
                                                const sys::InitializeParams& params) {
  // The driver takes a non-const pointer, so it gets a copy and the caller's structure stays as it
  // was. The copy is shallow: encode_config still points to the caller's configuration.
  sys::InitializeParams copy = params;
  encoder.check(encoder.api_->get<sys::InitializeEncoderFn>(Entry::InitializeEncoder)(encoder.handle_, &copy));
  return std::unique_ptr<Session>(new Session(std::move(encoder), buffer_format, params));
}

// Keeps the start parameters, because a later reconfigure has to send the full set again, and
// notes the codec to check picture parameters against.
Session::Session(Encoder encoder, std::uint32_t format, const sys::InitializeParams& params)
    : params_(params), encoder_(std::move(encoder)), codec_(params.encode_guid), buffer_format_(format),
      width_(params.encode_width), height_(params.encode_height) {
  if (params.encode_config != nullptr) {
    // The caller's configuration may be gone after start_session, so the session copies it and
    // points params_ at the copy. Without a configuration, config_ stays empty and both
    // reconfigure methods refuse.
    config_ = std::make_unique<sys::Config>(*params.encode_config);
    params_.encode_config = config_.get();
  }
}

// Sends the end of stream if nobody has tried yet. Buffers and bitstreams must already be gone,
// since their destructors reach the encoder through this session.
Session::~Session() {
  // A session dropped while an error unwinds the stack sends no end of stream.
  if (!eos_attempted_ && std::uncaught_exceptions() == 0) {
    try {
      end_of_stream();
    } catch (const EncodeError&) {
    }
  }
  // The encoder member then destroys the NVENC encoder and drops the CUDA context.
}

Buffer Session::create_input_buffer() {
  auto p = zeroed<sys::CreateInputBuffer>();
  p->version = sys::kCreateInputVer;
  p->width = width_;
  p->height = height_;
  p->memory_heap = 0;
  p->buffer_fmt = buffer_format_;
  encoder_.check(encoder_.api().get<sys::CreateInputBufferFn>(Entry::CreateInputBuffer)(encoder_.handle(), p.get()));
  // The width stands in as the pitch until Buffer::lock learns the real one from the driver. The
  // buffer stores this session's address, which holds because a Session is neither copied nor
  // moved.
  return Buffer(this, p->input_buffer, width_);
}

Bitstream Session::create_output_bitstream() {
  auto p = zeroed<sys::CreateBitstreamBuffer>();
  p->version = sys::kCreateBitstreamVer;
  encoder_.check(
      encoder_.api().get<sys::CreateBitstreamBufferFn>(Entry::CreateBitstreamBuffer)(encoder_.handle(), p.get()));
  return Bitstream(this, p->bitstream_buffer);
}

// Submits one picture. The bytes appear in output and are read through Bitstream::lock, which
// waits for them; input should be unlocked before this call.
void Session::encode_picture(const Buffer& input, const Bitstream& output, const PictureParams& params) {
  auto p = zeroed<sys::PicParams>();
  p->version = sys::kPicParamsVer;
  p->input_width = width_;
  p->input_height = height_;
  p->input_pitch = input.pitch();
  p->encode_pic_flags = params.force_idr ? sys::kPicFlagForceIdr : 0;
  p->frame_idx = 0;
  // NVENC hands this value back with the encoded picture, where BitstreamLock::output_timestamp
  // returns it.
  p->input_time_stamp = params.input_timestamp;
  p->input_duration = 0;
  p->input_buffer = input.handle();
  p->output_bitstream = output.handle();
  p->completion_event = params.completion_event;
  p->buffer_fmt = buffer_format_;
  p->picture_struct = sys::kPicStructFrame;
  p->picture_type = params.picture_type;
  // With std::monostate neither branch runs and the codec part stays zero. A mismatch throws
  // before the driver call, so nothing is submitted; writing the wrong union member would make the
  // driver read one codec's fields as the other's.
  if (const auto* h = std::get_if<sys::PicParamsH264>(&params.codec)) {
    if (!(codec_ == sys::kCodecH264)) throw std::logic_error("The provided codec specific params must match the codec used");
    p->codec_pic_params.h264 = *h;
  } else if (const auto* h = std::get_if<sys::PicParamsHevc>(&params.codec)) {
    if (!(codec_ == sys::kCodecHevc)) throw std::logic_error("The provided codec specific params must match the codec used");
    p->codec_pic_params.hevc = *h;
  }
  encoder_.check(encoder_.api().get<sys::EncodePictureFn>(Entry::EncodePicture)(encoder_.handle(), p.get()));
}

// Changes the bitrate alone by passing the current VBV values along. The check is needed here too,
// because config_ is dereferenced before the other method could test it.
void Session::reconfigure(std::uint32_t average_bitrate) {
  if (!config_) {
    throw EncodeError(ErrorKind::InvalidParam, "session was started without an encode config to reconfigure");
  }
  reconfigure_rate_control(average_bitrate, config_->rc_params.vbv_buffer_size, config_->rc_params.vbv_initial_delay);
}

void Session::reconfigure_rate_control(std::uint32_t average_bitrate, std::uint32_t vbv_buffer_size,
                                       std::uint32_t vbv_initial_delay) {
  if (!config_) {
    throw EncodeError(ErrorKind::InvalidParam, "session was started without an encode config to reconfigure");
  }
  // Works on a copy so that a refused change leaves no trace: if the driver rejects going from
  // 8000000 to 4000000, config() still shows 8000000. max_bit_rate keeps its value.
  auto changed = std::make_unique<sys::Config>(*config_);
  changed->rc_params.average_bit_rate = average_bitrate;
  changed->rc_params.vbv_buffer_size = vbv_buffer_size;
  changed->rc_params.vbv_initial_delay = vbv_initial_delay;
  auto p = zeroed<sys::ReconfigureParams>();
  p->version = sys::kReconfigureVer;
  p->re_init_encode_params = params_;
  p->re_init_encode_params.encode_config = changed.get();
  p->flags = 0;  // neither reset nor forced IDR
  encoder_.check(encoder_.api().get<sys::ReconfigureEncoderFn>(Entry::ReconfigureEncoder)(encoder_.handle(), p.get()));
  // Reached only after the driver accepted the change. The move frees the old configuration, so
  // params_.encode_config must be redirected right after it.
  config_ = std::move(changed);
  params_.encode_config = config_.get();
}

// The two flags give three states: untried sends the marker, sent returns at once, and tried
// without success throws.
void Session::end_of_stream() {
  if (eos_sent_) return;
  if (eos_attempted_) throw EncodeError(ErrorKind::InvalidCall, "NVENC EOS was already attempted");
  // Set before the call, so that a failure is remembered and the destructor does not try again.
  eos_attempted_ = true;
  auto p = zeroed<sys::PicParams>();
  p->version = sys::kPicParamsVer;
  p->encode_pic_flags = sys::kPicFlagEos;
  encoder_.check(encoder_.api().get<sys::EncodePictureFn>(Entry::EncodePicture)(encoder_.handle(), p.get()));
  eos_sent_ = true;
}

// Only the new object keeps the handle and destroys it. Do not move a Buffer while a BufferLock
// exists, because the lock points to the old object.
Buffer::Buffer(Buffer&& other) noexcept
    : session_(other.session_), handle_(std::exchange(other.handle_, nullptr)), pitch_(other.pitch_) {}

Buffer::~Buffer() {
  if (handle_ == nullptr) return;
  const auto& enc = session_->encoder();
  broken_invariant(enc.api().get<sys::DestroyHandleFn>(Entry::DestroyInputBuffer)(enc.handle(), handle_),
                   "The encoder and buffer pointers should be valid.");
}

// Maps the buffer for writing and returns a guard that unlocks it on destruction. If the driver
// call fails, no guard exists and nothing is unlocked.
BufferLock Buffer::lock() {
  const auto& enc = session_->encoder();
  auto p = zeroed<sys::LockInputBuffer>();
  p->version = sys::kLockInputVer;
  p->flags = 0;  // wait until the buffer is free
  p->input_buffer = handle_;
  enc.check(enc.api().get<sys::LockInputBufferFn>(Entry::LockInputBuffer)(enc.handle(), p.get()));
  // The driver's row pitch can exceed the width. It is stored here because encode_picture sends it
  // as input_pitch after the lock is gone.
  pitch_ = p->pitch;
  return BufferLock(this, p->buffer_data_ptr, p->pitch);
}

BufferLock::BufferLock(BufferLock&& other) noexcept
    : buffer_(std::exchange(other.buffer_, nullptr)), data_(other.data_), pitch_(other.pitch_) {}

// The handle is read from the Buffer at this moment, so the Buffer must still be alive and in
// place.
BufferLock::~BufferLock() {
  if (buffer_ == nullptr) return;
  const auto& enc = buffer_->session_->encoder();
  broken_invariant(enc.api().get<sys::DestroyHandleFn>(Entry::UnlockInputBuffer)(enc.handle(), buffer_->handle_),
                   "The encoder and buffer pointers should be valid.");
}

void BufferLock::write_rows(std::size_t offset, std::size_t stride, std::span<const std::uint8_t> source,
                            std::size_t row_length, std::size_t rows) {
  if (rows == 0) return;
  // Counts the whole rows the source holds: 100 bytes in rows of 30 give 3, so asking for 4 throws
  // before anything is copied. Dividing avoids the overflow that rows * row_length could have.
  if (source.size() / row_length < rows) throw std::logic_error("NVENC row copy source is shorter than its rows");
  auto* dst = static_cast<std::uint8_t*>(data_) + offset;
  // With a row length of 200 and a stride of 256, source bytes 0, 200 and 400 go to 0, 256 and 512
  // past the offset; the 56 bytes between rows are left untouched.
  for (std::size_t i = 0; i < rows; ++i) std::memcpy(dst + i * stride, source.data() + i * row_length, row_length);
}

Bitstream::Bitstream(Bitstream&& other) noexcept
    : session_(other.session_), handle_(std::exchange(other.handle_, nullptr)) {}

Bitstream::~Bitstream() {
  if (handle_ == nullptr) return;
  const auto& enc = session_->encoder();
  broken_invariant(enc.api().get<sys::DestroyHandleFn>(Entry::DestroyBitstreamBuffer)(enc.handle(), handle_),
                   "The encoder and bitstream pointers should be valid.");
}

// Returns a guard over the driver's own memory, not a copy: the span from data() is valid only
// until the guard is destroyed, so bytes needed longer must be copied out first.
BitstreamLock Bitstream::lock() {
  const auto& enc = session_->encoder();
  auto p = zeroed<sys::LockBitstream>();
  p->version = sys::kLockBitstreamVer;
  p->flags = 0;  // wait until the picture is encoded
  p->output_bitstream = handle_;
  enc.check(enc.api().get<sys::LockBitstreamFn>(Entry::LockBitstream)(enc.handle(), p.get()));
  // Built only after the status check, so a failed lock leaves no guard that would unlock a
  // bitstream that was not locked.
  BitstreamLock lock;
  lock.bitstream_ = this;
  lock.data_ = p->bitstream_buffer_ptr;
  lock.size_ = p->bitstream_size_in_bytes;
  lock.timestamp_ = p->output_time_stamp;
  lock.duration_ = p->output_duration;
  lock.frame_index_ = p->frame_idx;
  lock.picture_type_ = p->picture_type;
  return lock;
}

// The source loses its bitstream pointer and so will not unlock; the data pointer and size are
// plain copies that stay usable through the new guard.
BitstreamLock::BitstreamLock(BitstreamLock&& other) noexcept
    : bitstream_(std::exchange(other.bitstream_, nullptr)), data_(other.data_), size_(other.size_),
      timestamp_(other.timestamp_), duration_(other.duration_), frame_index_(other.frame_index_),
      picture_type_(other.picture_type_) {}

BitstreamLock::~BitstreamLock() {
  if (bitstream_ == nullptr) return;
  const auto& enc = bitstream_->session_->encoder();
  broken_invariant(enc.api().get<sys::DestroyHandleFn>(Entry::UnlockBitstream)(enc.handle(), bitstream_->handle_),
                   "The encoder and bitstream pointers should be valid.");
}

}  // namespace qz_codec_nvenc::binding
