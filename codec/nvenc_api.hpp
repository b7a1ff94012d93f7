// The lower half of the NVENC binding: the driver's encode library opened by name at run time
// ("libnvidia-encode.so.1", then "libnvidia-encode.so"), the API version check, the function
// table and the binding's error model. Nothing links against the driver; every declaration the
// binding hands over is our own, written to the layouts of NVENC API 12.1.
//
// The process-wide load happens at most once (api_init()); its outcome, a table or an error,
// stays for the life of the process and a failed load is never retried.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace qz_codec_nvenc {

// The API version the binding is written against and the version words of its structures:
// 12 | 1 << 24, plus the structure's own version in bits 16-23, 7 in bits 28-30 and bit 31 for
// the structures marked so.
inline constexpr std::uint32_t kApiVersion = 12u | (1u << 24);
constexpr std::uint32_t struct_version(std::uint32_t ver, bool high_bit = false) {
  return kApiVersion | (ver << 16) | (0x7u << 28) | (high_bit ? 0x8000'0000u : 0u);
}
inline constexpr std::uint32_t kFunctionListVersion = struct_version(2);  // 0x7102000C

// The non-success NVENC statuses, numerically equal to the driver's codes.
enum class ErrorKind : std::uint32_t {
  NoEncodeDevice = 1, UnsupportedDevice, InvalidEncoderDevice, InvalidDevice, DeviceNotExist, InvalidPtr,
  InvalidEvent, InvalidParam, InvalidCall, OutOfMemory, EncoderNotInitialized, UnsupportedParam, LockBusy,
  NotEnoughBuffer, InvalidVersion, MapFailed, NeedMoreInput, EncoderBusy, EventNotRegistered, Generic,
  IncompatibleClientKey, Unimplemented, ResourceRegisterFailed, ResourceNotRegistered, ResourceNotMapped,
  NeedMoreOutput,
};
std::string_view to_string(ErrorKind kind);
// Whether the driver's last-error text is worth fetching for this status (not for out of
// memory, lock busy, need more input, encoder busy).
bool fetches_driver_text(ErrorKind kind);
// The kind of a status 1..26; nullopt for 0 and for codes the table does not know.
std::optional<ErrorKind> kind_of_status(std::uint32_t status);

// The binding's error: a kind and an optional, non-empty text. what() is "Kind" or "Kind: text".
class EncodeError : public qz_base::ErrorType<EncodeError> {
 public:
  explicit EncodeError(ErrorKind kind, std::optional<std::string> text = std::nullopt);
  ErrorKind kind() const { return kind_; }
  const std::optional<std::string>& text() const { return text_; }
  // "EncodeError { kind: InvalidParam, string: Some(\"...\") }"-like debugging form.
  std::string debug() const;
  friend bool operator==(const EncodeError& a, const EncodeError& b) { return a.kind_ == b.kind_ && a.text_ == b.text_; }

 private:
  ErrorKind kind_;
  std::optional<std::string> text_;
};

// Status conversion for statuses that arise before an encoder exists: never a text. Throws
// EncodeError for non-success; a code outside the table counts as Generic.
void check_status(std::uint32_t status);

class EncodeAPI;
// Status conversion for a call made on an open encoder: for the statuses that allow it the
// driver's last-error text (nvEncGetLastErrorString on `encoder`) is attached, invalid UTF-8
// replaced by U+FFFD, an empty text attaching nothing. Throws EncodeError for non-success.
void check_status(const EncodeAPI& api, void* encoder, std::uint32_t status);
// Invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

// The 42 entry points, in the order the load checks them.
enum class Entry : std::uint8_t {
  OpenEncodeSession, OpenEncodeSessionEx, InitializeEncoder, ReconfigureEncoder, DestroyEncoder,
  GetEncodeGUIDCount, GetEncodeGUIDs, GetEncodeProfileGUIDCount, GetEncodeProfileGUIDs, GetInputFormatCount,
  GetInputFormats, GetEncodePresetCount, GetEncodePresetGUIDs, GetEncodePresetConfig, GetEncodePresetConfigEx,
  GetEncodeCaps, CreateInputBuffer, DestroyInputBuffer, LockInputBuffer, UnlockInputBuffer, CreateBitstreamBuffer,
  DestroyBitstreamBuffer, LockBitstream, UnlockBitstream, MapInputResource, UnmapInputResource, RegisterResource,
  UnregisterResource, CreateMVBuffer, DestroyMVBuffer, EncodePicture, GetEncodeStats, GetSequenceParams,
  GetSequenceParamEx, RegisterAsyncEvent, UnregisterAsyncEvent, InvalidateRefFrames, RunMotionEstimationOnly,
  GetLastErrorString, SetIOCudaStreams, RestoreEncoderState, LookaheadPicture,
};
inline constexpr std::size_t kEntryCount = 42;
// "nvEncOpenEncodeSession", ...
std::string_view entry_name(Entry entry);

namespace sys {

// The function list as the driver fills it: version, a reserved word, then the entry points in
// the driver's own order with one reserved slot after nvEncReconfigureEncoder, then reserved
// pointers. The tail is kept generous: a driver never writes past the version it was given, and
// a short buffer here would be written past.
struct FunctionList {
  std::uint32_t version = 0;
  std::uint32_t reserved = 0;
  void* slots[43] = {};
  void* reserved2[320] = {};
};
// The slot of each entry in FunctionList::slots.
std::size_t slot_of(Entry entry);

using GetMaxSupportedVersionFn = std::uint32_t (*)(std::uint32_t* version);
using CreateInstanceFn = std::uint32_t (*)(FunctionList* list);

}  // namespace sys

// The function table: one pointer per entry point, none null.
class EncodeAPI {
 public:
  std::array<void*, kEntryCount> entries{};

  template <class Fn>
  Fn get(Entry e) const {
    return reinterpret_cast<Fn>(entries[static_cast<std::size_t>(e)]);
  }

  // Loads from the first of `names` that opens (lazy binding), checks the version and fills the
  // table. Throws EncodeError: NoEncodeDevice "failed to load the NVIDIA encode library (tried
  // [\"a\", \"b\"])", Generic "{symbol}: {dlerror}", the status's kind, InvalidVersion "NVENC
  // driver supports API {}.{}, but bindings require 12.1", Unimplemented "{entry} missing from
  // the NVIDIA encode API". Once both entry symbols resolve the library is never closed.
  static EncodeAPI load(std::span<const std::string> names);
  // The process's own names, in order.
  static std::vector<std::string> default_names();
};

// The once-per-process outcome of EncodeAPI::load(default_names()): the table, or throws a copy
// of the stored error (without touching the driver again).
const EncodeAPI& api_init();

// The process-wide copy of that table through which the encoders of this process call the
// driver, filled on first use. Using it while the load failed is a fault of the program: it
// says "initialize the encoder before using ENCODE_API" and stops. An encoder exists only after
// a successful load, so the binding's own operations never get there.
const EncodeAPI& encode_api();

// The driver's newest API version (value >> 4 major, & 0xF minor) is accepted from 12.1 on.
bool version_accepted(std::uint32_t value);

}  // namespace qz_codec_nvenc
