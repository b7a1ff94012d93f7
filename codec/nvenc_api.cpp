/*
 * Opens the NVIDIA encode library at run time, checks its API version and turns the driver's
 * function list into a table indexed by Entry. A load goes in fixed order: open, resolve two
 * exported symbols, ask for the version, create the instance, copy the pointers. api_init() keeps
 * the one outcome of that load, and encode_api() copies its table. Driver statuses become
 * EncodeError through the two check_status overloads, which differ in whether the driver's own
 * text can be attached.
 */
#include "codec/nvenc_api.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/log.hpp"
#include "codec/dynlib.hpp"

namespace qz_codec_nvenc {

namespace {

// Indexed by status minus one, so the order must follow ErrorKind: InvalidParam is 8 and sits at
// index 7. Inserting a name in the middle would shift every later one.
constexpr std::string_view kKindNames[] = {
    "NoEncodeDevice", "UnsupportedDevice", "InvalidEncoderDevice", "InvalidDevice", "DeviceNotExist", "InvalidPtr",
    "InvalidEvent", "InvalidParam", "InvalidCall", "OutOfMemory", "EncoderNotInitialized", "UnsupportedParam",
    "LockBusy", "NotEnoughBuffer", "InvalidVersion", "MapFailed", "NeedMoreInput", "EncoderBusy",
    "EventNotRegistered", "Generic", "IncompatibleClientKey", "Unimplemented", "ResourceRegisterFailed",
    "ResourceNotRegistered", "ResourceNotMapped", "NeedMoreOutput",
};

// Indexed by Entry, in step with kSlots below. These names only appear in messages; the pointers
// are found by slot number, not by looking up these strings.
constexpr std::string_view kEntryNames[kEntryCount] = {
    "nvEncOpenEncodeSession", "nvEncOpenEncodeSessionEx", "nvEncInitializeEncoder", "nvEncReconfigureEncoder",
    "nvEncDestroyEncoder", "nvEncGetEncodeGUIDCount", "nvEncGetEncodeGUIDs", "nvEncGetEncodeProfileGUIDCount",
    "nvEncGetEncodeProfileGUIDs", "nvEncGetInputFormatCount", "nvEncGetInputFormats", "nvEncGetEncodePresetCount",
    "nvEncGetEncodePresetGUIDs", "nvEncGetEncodePresetConfig", "nvEncGetEncodePresetConfigEx", "nvEncGetEncodeCaps",
    "nvEncCreateInputBuffer", "nvEncDestroyInputBuffer", "nvEncLockInputBuffer", "nvEncUnlockInputBuffer",
    "nvEncCreateBitstreamBuffer", "nvEncDestroyBitstreamBuffer", "nvEncLockBitstream", "nvEncUnlockBitstream",
    "nvEncMapInputResource", "nvEncUnmapInputResource", "nvEncRegisterResource", "nvEncUnregisterResource",
    "nvEncCreateMVBuffer", "nvEncDestroyMVBuffer", "nvEncEncodePicture", "nvEncGetEncodeStats",
    "nvEncGetSequenceParams", "nvEncGetSequenceParamEx", "nvEncRegisterAsyncEvent", "nvEncUnregisterAsyncEvent",
    "nvEncInvalidateRefFrames", "nvEncRunMotionEstimationOnly", "nvEncGetLastErrorString", "nvEncSetIOCudaStreams",
    "nvEncRestoreEncoderState", "nvEncLookaheadPicture",
};

// The driver's order of the entry points in its function list, by Entry; slot 33 is reserved.
constexpr std::size_t kSlots[kEntryCount] = {
    0,   // OpenEncodeSession
    29,  // OpenEncodeSessionEx
    11,  // InitializeEncoder
    32,  // ReconfigureEncoder
    27,  // DestroyEncoder
    1,   // GetEncodeGUIDCount
    4,   // GetEncodeGUIDs
    2,   // GetEncodeProfileGUIDCount
    3,   // GetEncodeProfileGUIDs
    5,   // GetInputFormatCount
    6,   // GetInputFormats
    8,   // GetEncodePresetCount
    9,   // GetEncodePresetGUIDs
    10,  // GetEncodePresetConfig
    39,  // GetEncodePresetConfigEx
    7,   // GetEncodeCaps
    12,  // CreateInputBuffer
    13,  // DestroyInputBuffer
    19,  // LockInputBuffer
    20,  // UnlockInputBuffer
    14,  // CreateBitstreamBuffer
    15,  // DestroyBitstreamBuffer
    17,  // LockBitstream
    18,  // UnlockBitstream
    25,  // MapInputResource
    26,  // UnmapInputResource
    30,  // RegisterResource
    31,  // UnregisterResource
    34,  // CreateMVBuffer
    35,  // DestroyMVBuffer
    16,  // EncodePicture
    21,  // GetEncodeStats
    22,  // GetSequenceParams
    40,  // GetSequenceParamEx
    23,  // RegisterAsyncEvent
    24,  // UnregisterAsyncEvent
    28,  // InvalidateRefFrames
    36,  // RunMotionEstimationOnly
    37,  // GetLastErrorString
    38,  // SetIOCudaStreams
    41,  // RestoreEncoderState
    42,  // LookaheadPicture
};


}  // namespace

// The range check keeps a value cast from an unknown number from reading past the array; such a
// value prints as "Generic", as does the real Generic, 20.
std::string_view to_string(ErrorKind kind) {
  const auto i = static_cast<std::uint32_t>(kind);
  return i >= 1 && i <= 26 ? kKindNames[i - 1] : std::string_view("Generic");
}

bool fetches_driver_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::OutOfMemory:
    case ErrorKind::LockBusy:
    case ErrorKind::NeedMoreInput:
    case ErrorKind::EncoderBusy: return false;
    default: return true;
  }
}

// The range test has to come before the cast, since only 1 to 26 have an enumerator. Callers map
// the empty result to Generic, so status 27 is thrown as Generic; they handle 0 beforehand.
std::optional<ErrorKind> kind_of_status(std::uint32_t status) {
  if (status >= 1 && status <= 26) return static_cast<ErrorKind>(status);
  return std::nullopt;
}

// An empty text is treated as no text, both in the message and in text_, so operator== sees the
// two as equal. The base is initialized before text_, so the message is formatted while text still
// holds its content; only then is it moved.
EncodeError::EncodeError(ErrorKind kind, std::optional<std::string> text)
    : ErrorType(text && !text->empty() ? fmt::format("{}: {}", to_string(kind), *text) : std::string(to_string(kind))),
      kind_(kind),
      text_(text && !text->empty() ? std::move(text) : std::nullopt) {}

std::string EncodeError::debug() const {
  return fmt::format("EncodeError {{ kind: {}, string: {} }}", to_string(kind_),
                     text_ ? fmt::format("Some(\"{}\")", *text_) : std::string("None"));
}

void check_status(std::uint32_t status) {
  if (status == 0) return;
  // A code the table does not know is still a failure, never success.
  throw EncodeError(kind_of_status(status).value_or(ErrorKind::Generic));
}

// Walks the bytes once, copying each valid sequence whole and replacing each byte that starts none
// by one U+FFFD. After a bad byte it resumes at the very next one, so a truncated E2 82 at the end
// yields two replacements, and a good character following a broken sequence is kept.
std::string lossy_utf8(std::string_view text) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    // Length from the lead byte's high bits; 0 marks a byte that cannot start a sequence, which is
    // a continuation byte (80 to BF) or F8 and above.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The bound is tested before the continuation bytes are read, so a sequence cut off by the end
    // of the text never reads beyond it.
    bool ok = len != 0 && i + len <= n;
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; ok && k < len; ++k) {
      ok = (p[i + k] & 0xC0) == 0x80;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are invalid too.
    if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
               (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)) {
      ok = false;
    }
    if (ok) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// The status kinds excluded by fetches_driver_text are thrown without another driver call. For the
// rest, the text is asked for on the same encoder right after the failed call and copied into a
// string of our own; a null pointer attaches nothing.
void check_status(const EncodeAPI& api, void* encoder, std::uint32_t status) {
  if (status == 0) return;
  const ErrorKind kind = kind_of_status(status).value_or(ErrorKind::Generic);
  if (!fetches_driver_text(kind)) throw EncodeError(kind);
  using LastErrorFn = const char* (*)(void*);
  const char* text = api.get<LastErrorFn>(Entry::GetLastErrorString)(encoder);
  throw EncodeError(kind, text != nullptr ? std::optional<std::string>(lossy_utf8(text)) : std::nullopt);
}

std::string_view entry_name(Entry entry) { return kEntryNames[static_cast<std::size_t>(entry)]; }

std::size_t sys::slot_of(Entry entry) { return kSlots[static_cast<std::size_t>(entry)]; }

// Accepts 12.1 and later. 12.0 (0xC0) fails the first test, 11.1 (0xB1) is below 0xC0 and fails
// the second, while 12.1 (0xC1) and 13.0 (0xD0) pass.
bool version_accepted(std::uint32_t value) {
  const std::uint32_t major = value >> 4;
  const std::uint32_t minor = value & 0xF;
  if (major == 12 && minor == 0) return false;
  if (major != 12 && value < 0xC0) return false;
  return true;
}

std::vector<std::string> EncodeAPI::default_names() { return {"libnvidia-encode.so.1", "libnvidia-encode.so"}; }

EncodeAPI EncodeAPI::load(std::span<const std::string> names) {
  auto lib = qz_codec_core::dynlib::Library::open_first(names);
  if (!lib) {
    throw EncodeError(ErrorKind::NoEncodeDevice, fmt::format("failed to load the NVIDIA encode library (tried {})",
                                                             qz_codec_core::dynlib::quoted_list(names)));
  }
  // Closed again unless both entry symbols resolve.
  lib->close_on_drop(true);
  // Receives the loader's reason when a symbol is not found, and is reused for both lookups.
  std::string why;
  void* max_version = lib->symbol("NvEncodeAPIGetMaxSupportedVersion", &why);
  if (max_version == nullptr) throw EncodeError(ErrorKind::Generic, fmt::format("NvEncodeAPIGetMaxSupportedVersion: {}", why));
  void* create = lib->symbol("NvEncodeAPICreateInstance", &why);
  if (create == nullptr) throw EncodeError(ErrorKind::Generic, fmt::format("NvEncodeAPICreateInstance: {}", why));
  // Must come before the first call into the driver: the pointers copied into the table point into
  // this library and would dangle if it were unloaded when lib goes out of scope. A failure
  // further down therefore leaves it loaded too.
  lib->close_on_drop(false);
  // From here on the library stays loaded for the life of the process.
  std::uint32_t version = 0;
  // No encoder exists yet, so the overload without driver text is the one to use here and for the
  // instance creation.
  check_status(reinterpret_cast<sys::GetMaxSupportedVersionFn>(max_version)(&version));
  if (!version_accepted(version)) {
    throw EncodeError(ErrorKind::InvalidVersion, fmt::format("NVENC driver supports API {}.{}, but bindings require {}.{}",
                                                             version >> 4, version & 0xF, 12, 1));
  }
  auto list = std::make_unique<sys::FunctionList>();
  // The driver reads this word to learn which layout it is to fill, so it is set before the call.
  list->version = kFunctionListVersion;
  check_status(reinterpret_cast<sys::CreateInstanceFn>(create)(list.get()));
  EncodeAPI api;
  for (std::size_t i = 0; i < kEntryCount; ++i) {
    // Translates from Entry order to the driver's order: i = 1, OpenEncodeSessionEx, is read from
    // slot 29. One null pointer fails the whole load, which is what lets get() callers skip a null
    // check.
    void* fn = list->slots[kSlots[i]];
    if (fn == nullptr) {
      throw EncodeError(ErrorKind::Unimplemented,
                        fmt::format("{} missing from the NVIDIA encode API", kEntryNames[i]));
    }
    api.entries[i] = fn;
  }
  return api;
}

// The function-local static makes concurrent first callers wait for a single load.
const EncodeAPI& api_init() {
  // The failure is kept with its kind, so every later caller gets an equal copy.
  static const qz_codec_core::dynlib::LoadedOnce<EncodeAPI, EncodeError> loaded([] {
    const auto names = EncodeAPI::default_names();
    return EncodeAPI::load(names);
  });
  return loaded.get();
}

// The failure branch ends the process, so no caller ever sees a partly filled table. Callers that
// need to handle a failed load go through api_init(), which throws instead.
const EncodeAPI& encode_api() {
  static const EncodeAPI table = [] {
    try {
      return api_init();
    } catch (const EncodeError&) {
      qz_base::log::warn("initialize the encoder before using ENCODE_API");
      std::abort();
    }
  }();
  return table;
}

}  // namespace qz_codec_nvenc
