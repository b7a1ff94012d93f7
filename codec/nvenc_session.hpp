// The upper half of the NVENC binding: opening an encoder on a CUDA context, the capability and
// preset queries, the encode session with its input buffers and output bitstreams and their
// locks, pictures, rate-control changes and the end of the stream. This layer only builds the
// driver's structures, makes the call and converts the status; the host encoder
// (codec/nvenc.hpp) decides parameters and frame handling.
//
// Release order: locks before their buffer or bitstream is used again, buffers and bitstreams
// before their session, the session before nothing (it releases its encoder and the CUDA
// context). Every object is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "codec/nvenc_api.hpp"
#include "codec/nvenc_sys.hpp"

namespace qz_codec_nvenc {

// A CUDA context created on one device ordinal, destroyed when its last holder goes.
class CudaContext {
 public:
  virtual ~CudaContext() = default;
  virtual void* handle() const = 0;
};
using CudaContextPtr = std::shared_ptr<CudaContext>;

}  // namespace qz_codec_nvenc

namespace qz_codec_nvenc::binding {

class Session;

class Encoder {
 public:
  // Opens an encoder on `context` through `api` (the process-wide table of api_init() when
  // null). Throws EncodeError: the stored load error, or the open status (or a failing destroy's
  // status), never with a driver text.
  static Encoder initialize_with_cuda(CudaContextPtr context, const EncodeAPI* api = nullptr);
  Encoder(Encoder&& other) noexcept;
  Encoder& operator=(Encoder&&) = delete;
  Encoder(const Encoder&) = delete;
  ~Encoder();

  std::vector<sys::Guid> get_encode_guids();
  std::vector<sys::Guid> get_profile_guids(const sys::Guid& codec);
  std::vector<std::uint32_t> get_supported_input_formats(const sys::Guid& codec);
  // Minimum width, maximum width, minimum height, maximum height. Throws Generic "NVENC returned
  // invalid {cap} value {v}" or "NVENC returned inconsistent dimensions: ...".
  std::array<std::uint32_t, 4> get_encode_dimensions(const sys::Guid& codec);
  std::unique_ptr<sys::PresetConfig> get_preset_config(const sys::Guid& codec, const sys::Guid& preset,
                                                       std::uint32_t tuning);
  // Consumes the encoder; on failure the encoder is destroyed.
  static std::unique_ptr<Session> start_session(Encoder encoder, std::uint32_t buffer_format,
                                                const sys::InitializeParams& params);

  void* handle() const { return handle_; }
  const EncodeAPI& api() const { return *api_; }
  // Status conversion with the driver's last-error text where the table allows one.
  void check(std::uint32_t status) const { check_status(*api_, handle_, status); }

 private:
  Encoder(const EncodeAPI* api, CudaContextPtr context, void* handle)
      : api_(api), context_(std::move(context)), handle_(handle) {}
  const EncodeAPI* api_;
  CudaContextPtr context_;
  void* handle_;
};

class Buffer;
class Bitstream;

struct PictureParams {
  std::uint64_t input_timestamp = 0;
  std::variant<std::monostate, sys::PicParamsH264, sys::PicParamsHevc> codec;
  std::uint32_t picture_type = sys::kPicTypeP;
  void* completion_event = nullptr;
  bool force_idr = false;
};

class BufferLock {
 public:
  BufferLock(BufferLock&& other) noexcept;
  BufferLock& operator=(BufferLock&&) = delete;
  ~BufferLock();
  // Copies `rows` rows of `row_length` bytes, source rows back to back, destination row i at
  // offset + i * stride. The caller keeps both within bounds; a short source is refused.
  void write_rows(std::size_t offset, std::size_t stride, std::span<const std::uint8_t> source,
                  std::size_t row_length, std::size_t rows);
  std::uint32_t pitch() const { return pitch_; }
  void* data() const { return data_; }

 private:
  friend class Buffer;
  BufferLock(Buffer* buffer, void* data, std::uint32_t pitch) : buffer_(buffer), data_(data), pitch_(pitch) {}
  Buffer* buffer_;
  void* data_;
  std::uint32_t pitch_;
};

class Buffer {
 public:
  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&&) = delete;
  ~Buffer();
  BufferLock lock();
  std::uint32_t pitch() const { return pitch_; }
  void* handle() const { return handle_; }

 private:
  friend class Session;
  friend class BufferLock;
  Buffer(Session* session, void* handle, std::uint32_t pitch) : session_(session), handle_(handle), pitch_(pitch) {}
  Session* session_;
  void* handle_;
  std::uint32_t pitch_;
};

class BitstreamLock {
 public:
  BitstreamLock(BitstreamLock&& other) noexcept;
  BitstreamLock& operator=(BitstreamLock&&) = delete;
  ~BitstreamLock();
  std::span<const std::uint8_t> data() const { return {static_cast<const std::uint8_t*>(data_), size_}; }
  std::uint64_t output_timestamp() const { return timestamp_; }
  std::uint64_t output_duration() const { return duration_; }
  std::uint32_t frame_index() const { return frame_index_; }
  std::uint32_t picture_type() const { return picture_type_; }

 private:
  friend class Bitstream;
  BitstreamLock() = default;
  Bitstream* bitstream_ = nullptr;
  const void* data_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint64_t timestamp_ = 0, duration_ = 0;
  std::uint32_t frame_index_ = 0, picture_type_ = 0;
};

class Bitstream {
 public:
  Bitstream(Bitstream&& other) noexcept;
  Bitstream& operator=(Bitstream&&) = delete;
  ~Bitstream();
  BitstreamLock lock();
  void* handle() const { return handle_; }

 private:
  friend class Session;
  friend class BitstreamLock;
  Bitstream(Session* session, void* handle) : session_(session), handle_(handle) {}
  Session* session_;
  void* handle_;
};

class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Buffer create_input_buffer();
  Bitstream create_output_bitstream();
  // A codec-specific part for another codec than the session's is a programming error.
  void encode_picture(const Buffer& input, const Bitstream& output, const PictureParams& params);
  void reconfigure(std::uint32_t average_bitrate);
  // Throws InvalidParam "session was started without an encode config to reconfigure".
  void reconfigure_rate_control(std::uint32_t average_bitrate, std::uint32_t vbv_buffer_size,
                                std::uint32_t vbv_initial_delay);
  // Once sent, succeeds at once; after a failed attempt, InvalidCall "NVENC EOS was already attempted".
  void end_of_stream();

  const sys::Config* config() const { return config_.get(); }
  const sys::InitializeParams& params() const { return params_; }
  const Encoder& encoder() const { return encoder_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

 private:
  friend class Encoder;
  Session(Encoder encoder, std::uint32_t format, const sys::InitializeParams& params);

  sys::InitializeParams params_;
  Encoder encoder_;
  sys::Guid codec_;
  std::unique_ptr<sys::Config> config_;
  std::uint32_t buffer_format_;
  std::uint32_t width_, height_;
  bool eos_sent_ = false;
  bool eos_attempted_ = false;
};

// "NV_ENC_CAPS_WIDTH_MIN", ... for the capabilities the binding queries; "NV_ENC_CAPS({})" else.
std::string caps_name(std::uint32_t caps);
// "NV_ENC_BUFFER_FORMAT_ARGB", ...
std::string buffer_format_name(std::uint32_t format);
// "NV_ENC_MULTI_PASS_DISABLED", "NV_ENC_TWO_PASS_QUARTER_RESOLUTION", "NV_ENC_TWO_PASS_FULL_RESOLUTION".
std::string multi_pass_name(std::uint32_t mode);

}  // namespace qz_codec_nvenc::binding
