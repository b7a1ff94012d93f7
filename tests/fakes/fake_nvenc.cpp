// A stand-in for the driver's encode library, built by the tests. Its behaviour is scripted
// through the environment, read on every call:
//   QZ_FAKE_NVENC_VERSION         value reported as the newest API version (default 0xC1)
//   QZ_FAKE_NVENC_VERSION_STATUS  status of the version query (default 0)
//   QZ_FAKE_NVENC_CREATE_STATUS   status of the instance creation (default 0)
//   QZ_FAKE_NVENC_NULL            comma-separated entry names left null in the function list
// and for the encoder's calls:
//   QZ_FAKE_NVENC_FAIL            "nvEncInitializeEncoder=8,..." statuses of named calls
//   QZ_FAKE_NVENC_CODECS          "h264,hevc" (default both)
//   QZ_FAKE_NVENC_GUIDS_FILLED    how many codec GUIDs the fill call writes (default all)
//   QZ_FAKE_NVENC_CAPS            "wmin,wmax,hmin,hmax" (default "16,8192,16,8192")
//   QZ_FAKE_NVENC_FORMATS         buffer formats offered, numbers (default ARGB, ARGB10, YUV444, YUV444_10)
//   QZ_FAKE_NVENC_PROFILES        "main10,frext" (default both)
//   QZ_FAKE_NVENC_PITCH_PAD       bytes added to the natural row pitch of a locked input (default 64)
//   QZ_FAKE_NVENC_TS_SKEW         added to the output timestamp (default 0)
//   QZ_FAKE_NVENC_BARE            "1": outputs carry no parameter sets
// Every call is logged; the tests read the log and the last structures through qz_fake_nvenc_*.
// Built without NvEncodeAPICreateInstance when QZ_FAKE_NVENC_NO_CREATE is defined.
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "codec/nvenc_sys.hpp"
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace {

// The driver's order of its function list slots ("" is the reserved slot).
const char* const kSlotNames[43] = {
    "nvEncOpenEncodeSession", "nvEncGetEncodeGUIDCount", "nvEncGetEncodeProfileGUIDCount",
    "nvEncGetEncodeProfileGUIDs", "nvEncGetEncodeGUIDs", "nvEncGetInputFormatCount", "nvEncGetInputFormats",
    "nvEncGetEncodeCaps", "nvEncGetEncodePresetCount", "nvEncGetEncodePresetGUIDs", "nvEncGetEncodePresetConfig",
    "nvEncInitializeEncoder", "nvEncCreateInputBuffer", "nvEncDestroyInputBuffer", "nvEncCreateBitstreamBuffer",
    "nvEncDestroyBitstreamBuffer", "nvEncEncodePicture", "nvEncLockBitstream", "nvEncUnlockBitstream",
    "nvEncLockInputBuffer", "nvEncUnlockInputBuffer", "nvEncGetEncodeStats", "nvEncGetSequenceParams",
    "nvEncRegisterAsyncEvent", "nvEncUnregisterAsyncEvent", "nvEncMapInputResource", "nvEncUnmapInputResource",
    "nvEncDestroyEncoder", "nvEncInvalidateRefFrames", "nvEncOpenEncodeSessionEx", "nvEncRegisterResource",
    "nvEncUnregisterResource", "nvEncReconfigureEncoder", "", "nvEncCreateMVBuffer", "nvEncDestroyMVBuffer",
    "nvEncRunMotionEstimationOnly", "nvEncGetLastErrorString", "nvEncSetIOCudaStreams",
    "nvEncGetEncodePresetConfigEx", "nvEncGetSequenceParamEx", "nvEncRestoreEncoderState", "nvEncLookaheadPicture",
};

// Placeholder for a slot without a working function: it takes no notice of arguments and returns
// 0. Each instance reads its own static, so the functions have different bodies and their
// addresses can be told apart.
template <int N>
std::uint32_t entry() {
  static volatile int marker = N;  // keeps every instance distinct
  return static_cast<std::uint32_t>(marker * 0);
}

// Expands 0 to 42 into one table of placeholder addresses. The table is static, so the returned
// pointer stays valid, and index i belongs to kSlotNames[i].
template <int... N>
void* const* make_entries(std::integer_sequence<int, N...>) {
  static void* const table[] = {reinterpret_cast<void*>(&entry<N>)...};
  return table;
}
void* const* const kEntries = make_entries(std::make_integer_sequence<int, 43>{});

// Base 0 lets the value be decimal or hexadecimal: "193" and "0xC1" give the same number. Text
// that is not a number gives 0, not the fallback.
std::uint32_t env_number(const char* name, std::uint32_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? static_cast<std::uint32_t>(std::strtoul(v, nullptr, 0)) : fallback;
}

// Commas around both the list and the name make only whole names match: listing
// nvEncOpenEncodeSessionEx does not also null nvEncOpenEncodeSession. The sole caller is
// NvEncodeAPICreateInstance, which a build option removes, hence the attribute.
[[maybe_unused]] bool listed_null(const char* entry_name) {
  const char* v = std::getenv("QZ_FAKE_NVENC_NULL");
  if (v == nullptr) return false;
  const std::string list = std::string(",") + v + ",";
  return list.find(std::string(",") + entry_name + ",") != std::string::npos;
}

// Counts the two exported API functions and last_error; the encoder's other entry points do not
// touch it.
int g_calls = 0;

// nvEncGetLastErrorString: QZ_FAKE_NVENC_LAST_ERROR, counted as a driver call.
const char* last_error(void*) {
  ++g_calls;
  const char* v = std::getenv("QZ_FAKE_NVENC_LAST_ERROR");
  return v != nullptr ? v : "";
}


namespace sys = qz_codec_nvenc::sys;

std::string g_log;
// Copies of the structures last passed in, so tests can read them after the caller's own are gone.
// A copied structure still holds the caller's encode_config pointer, which is why the
// configurations are copied separately.
sys::PicParams g_last_pic{};
sys::InitializeParams g_last_init{};
sys::Config g_last_init_config{};
sys::ReconfigureParams g_last_reconf{};
sys::Config g_last_reconf_config{};
sys::OpenSessionExParams g_last_open{};
std::vector<std::uint8_t> g_last_input;
// Raised on creation or lock and lowered on destruction or unlock, so a value above zero after
// teardown shows what the client did not give back.
int g_live_encoders = 0, g_live_buffers = 0, g_live_bitstreams = 0, g_locked = 0;
// One counter supplies the handles of encoders, input buffers and bitstreams, so a handle of one
// kind is not found in another kind's map. Handles are mere map keys, not addresses that can be
// read.
std::uint32_t g_next = 0x100;

struct Input {
  std::uint32_t width, height, format, pitch;
  std::vector<std::uint8_t> memory;
};
// What encode leaves in a bitstream buffer for lock_bitstream to hand out.
struct Output {
  std::vector<std::uint8_t> bytes;
  std::uint64_t ts = 0;
  std::uint32_t type = 0;
};
std::map<void*, Input> g_inputs;
std::map<void*, Output> g_outputs;
std::map<void*, bool> g_first;  // per encoder: nothing encoded yet

void log(const std::string& line) { g_log += line + "\n"; }

// Finds the status scripted for one call, or 0. With
// "nvEncInitializeEncoder=8,nvEncLockBitstream=3" the search for ",nvEncLockBitstream=" succeeds
// and strtoul reads 3; for the first name it reads 8 and stops at the comma. The comma and equals
// sign in the key prevent a match on part of a longer name.
std::uint32_t scripted(const char* call) {
  const char* v = std::getenv("QZ_FAKE_NVENC_FAIL");
  if (v == nullptr) return 0;
  const std::string list = std::string(",") + v;
  const std::string key = std::string(",") + call + "=";
  const auto at = list.find(key);
  if (at == std::string::npos) return 0;
  return static_cast<std::uint32_t>(std::strtoul(list.c_str() + at + key.size(), nullptr, 0));
}

// A variable that is set replaces the default entirely: codecs set to "hevc" leave h264 out, and
// an empty value leaves out both.
bool listed(const char* var, const char* word, bool fallback) {
  const char* v = std::getenv(var);
  if (v == nullptr) return fallback;
  const std::string list = std::string(",") + v + ",";
  return list.find(std::string(",") + word + ",") != std::string::npos;
}

// Reads "16,4096" as 16, steps over the comma, reads 4096 and ends at the terminator. An empty
// value gives an empty list.
std::vector<std::uint32_t> numbers(const char* var, std::vector<std::uint32_t> fallback) {
  const char* v = std::getenv(var);
  if (v == nullptr) return fallback;
  std::vector<std::uint32_t> out;
  const char* p = v;
  while (*p != '\0') {
    char* end = nullptr;
    out.push_back(static_cast<std::uint32_t>(std::strtol(p, &end, 0)));
    // strtol did not advance, so p would stay where it is and the loop would never end.
    if (end == p) break;
    p = *end == ',' ? end + 1 : end;
  }
  return out;
}

// The handle is given out and counted before the checks below, so even an open that returns an
// error leaves a live encoder until destroy_encoder is called for it.
std::uint32_t open_ex(sys::OpenSessionExParams* p, void** encoder) {
  g_last_open = *p;
  *encoder = reinterpret_cast<void*>(static_cast<std::uintptr_t>(g_next++));
  ++g_live_encoders;
  g_first[*encoder] = true;
  log("open");
  if (p->version != sys::kOpenSessionVer || p->api_version != (12u | (1u << 24))) return 15;
  return scripted("nvEncOpenEncodeSessionEx");
}
// A null handle is logged but not counted. Otherwise the count falls even if a failing status is
// scripted. Buffers are not released here, so those the client forgot stay visible in their own
// counters.
std::uint32_t destroy_encoder(void* e) {
  log("destroy_encoder");
  if (e == nullptr) return scripted("nvEncDestroyEncoder");
  --g_live_encoders;
  return scripted("nvEncDestroyEncoder");
}
std::vector<sys::Guid> codecs() {
  std::vector<sys::Guid> out;
  if (listed("QZ_FAKE_NVENC_CODECS", "h264", true)) out.push_back(sys::kCodecH264);
  if (listed("QZ_FAKE_NVENC_CODECS", "hevc", true)) out.push_back(sys::kCodecHevc);
  return out;
}
// The count ignores QZ_FAKE_NVENC_GUIDS_FILLED, which guids obeys. With both codecs and that
// variable at 1, this reports 2 while guids writes 1, so a client must use the number the fill
// call returns.
std::uint32_t guid_count(void*, std::uint32_t* n) {
  *n = static_cast<std::uint32_t>(codecs().size());
  return scripted("nvEncGetEncodeGUIDCount");
}
std::uint32_t guids(void*, sys::Guid* out, std::uint32_t size, std::uint32_t* n) {
  const auto all = codecs();
  std::uint32_t fill = std::min<std::uint32_t>(size, static_cast<std::uint32_t>(all.size()));
  // The variable can only lower the number: 5 with two codecs still fills 2, so neither out nor
  // all is overrun.
  if (const char* v = std::getenv("QZ_FAKE_NVENC_GUIDS_FILLED")) fill = std::min<std::uint32_t>(fill, std::atoi(v));
  for (std::uint32_t i = 0; i < fill; ++i) out[i] = all[i];
  *n = fill;
  return scripted("nvEncGetEncodeGUIDs");
}
std::vector<sys::Guid> profiles() {
  std::vector<sys::Guid> out;
  if (listed("QZ_FAKE_NVENC_PROFILES", "main10", true)) out.push_back(sys::kHevcProfileMain10);
  if (listed("QZ_FAKE_NVENC_PROFILES", "frext", true)) out.push_back(sys::kHevcProfileFrext);
  return out;
}
std::uint32_t profile_count(void*, sys::Guid, std::uint32_t* n) {
  *n = static_cast<std::uint32_t>(profiles().size());
  return scripted("nvEncGetEncodeProfileGUIDCount");
}
// Writes no more than size entries and reports how many were written, which may be fewer than
// profile_count announced.
std::uint32_t profile_guids(void*, sys::Guid, sys::Guid* out, std::uint32_t size, std::uint32_t* n) {
  const auto all = profiles();
  *n = std::min<std::uint32_t>(size, static_cast<std::uint32_t>(all.size()));
  for (std::uint32_t i = 0; i < *n; ++i) out[i] = all[i];
  return scripted("nvEncGetEncodeProfileGUIDs");
}
std::vector<std::uint32_t> formats() {
  return numbers("QZ_FAKE_NVENC_FORMATS", {sys::kFormatArgb, sys::kFormatArgb10, sys::kFormatYuv444, sys::kFormatYuv444_10});
}
std::uint32_t format_count(void*, sys::Guid, std::uint32_t* n) {
  *n = static_cast<std::uint32_t>(formats().size());
  return scripted("nvEncGetInputFormatCount");
}
std::uint32_t input_formats(void*, sys::Guid, std::uint32_t* out, std::uint32_t size, std::uint32_t* n) {
  const auto all = formats();
  *n = std::min<std::uint32_t>(size, static_cast<std::uint32_t>(all.size()));
  for (std::uint32_t i = 0; i < *n; ++i) out[i] = all[i];
  return scripted("nvEncGetInputFormats");
}
// Logged before the version check, so refused queries appear in the log too. An unknown capability
// leaves value untouched.
std::uint32_t caps(void*, sys::Guid, sys::CapsParam* p, int* value) {
  log("caps " + std::to_string(p->caps_to_query));
  if (p->version != sys::kCapsParamVer) return 15;
  if (auto s = scripted("nvEncGetEncodeCaps")) return s;
  // The variable needs all four numbers in this order, because at throws when a queried position
  // is absent.
  const auto v = numbers("QZ_FAKE_NVENC_CAPS", {16, 8192, 16, 8192});
  switch (p->caps_to_query) {
    case sys::kCapsWidthMin: *value = static_cast<int>(v.at(0)); break;
    case sys::kCapsWidthMax: *value = static_cast<int>(v.at(1)); break;
    case sys::kCapsHeightMin: *value = static_cast<int>(v.at(2)); break;
    case sys::kCapsHeightMax: *value = static_cast<int>(v.at(3)); break;
    default: return 8;
  }
  return 0;
}
// The caller must set the version of both the outer structure and the nested configuration. Only
// the fields assigned below change, so the rest keeps what the caller put there. The tuning is
// logged but not checked.
std::uint32_t preset_ex(void*, sys::Guid, sys::Guid preset, std::uint32_t tuning, sys::PresetConfig* c) {
  log("preset tuning " + std::to_string(tuning));
  if (c->version != sys::kPresetConfigVer || c->preset_cfg.version != sys::kConfigVer) return 15;
  if (!(preset == sys::kPresetP4)) return 8;
  // A preset as a driver might give it: two-pass quarter resolution, a VBV of one second.
  c->preset_cfg.gop_length = 250;
  c->preset_cfg.frame_interval_p = 3;
  c->preset_cfg.rc_params.version = sys::kRcParamsVer;
  c->preset_cfg.rc_params.multi_pass = 1;
  c->preset_cfg.rc_params.vbv_buffer_size = 5000000;
  c->preset_cfg.rc_params.vbv_initial_delay = 4000000;
  c->preset_cfg.rc_params.flags = sys::kRcZeroReorderDelay;
  return scripted("nvEncGetEncodePresetConfigEx");
}
// The structures are copied before the version check, so a refused call can be inspected as well.
// encode later takes the codec and the bitrate from these copies, which all encoders share: the
// last one initialised decides.
std::uint32_t initialize(void*, sys::InitializeParams* p) {
  log("initialize");
  g_last_init = *p;
  if (p->encode_config != nullptr) g_last_init_config = *p->encode_config;
  if (p->version != sys::kInitParamsVer) return 15;
  return scripted("nvEncInitializeEncoder");
}
// Bytes per sample within one plane. The two planar formats take 1 or 2 bytes in each of three
// planes; any other format counts as one packed plane of 4 bytes per pixel.
std::uint32_t bytes_per_pixel(std::uint32_t format) {
  return format == sys::kFormatYuv444 ? 1 : format == sys::kFormatYuv444_10 ? 2 : 4;
}
std::uint32_t planes(std::uint32_t format) { return format == sys::kFormatYuv444 || format == sys::kFormatYuv444_10 ? 3 : 1; }
std::uint32_t create_input(void*, sys::CreateInputBuffer* p) {
  log("create_input " + std::to_string(p->width) + "x" + std::to_string(p->height));
  if (p->version != sys::kCreateInputVer) return 15;
  // Unlike in open_ex, a failure returns before a handle exists, so there is nothing for the
  // client to destroy.
  if (auto s = scripted("nvEncCreateInputBuffer")) return s;
  void* h = reinterpret_cast<void*>(static_cast<std::uintptr_t>(g_next++));
  const char* pad = std::getenv("QZ_FAKE_NVENC_PITCH_PAD");
  // An ARGB row 1920 pixels wide takes 1920 * 4 + 64 = 7744 bytes; a YUV444 row takes 1984 in each
  // plane. The padding makes a client that assumes pitch equals row size put its rows in the wrong
  // place.
  const std::uint32_t pitch = p->width * bytes_per_pixel(p->buffer_fmt) + (pad ? std::atoi(pad) : 64);
  g_inputs[h] = Input{p->width, p->height, p->buffer_fmt, pitch,
                      std::vector<std::uint8_t>(std::size_t{pitch} * p->height * planes(p->buffer_fmt), 0)};
  p->input_buffer = h;
  ++g_live_buffers;
  return 0;
}
std::uint32_t destroy_input(void*, void* h) {
  log("destroy_input");
  // An unknown or already destroyed handle erases nothing and returns an error, so a double
  // destroy does not lower the count twice.
  if (g_inputs.erase(h) == 0) return 8;
  --g_live_buffers;
  return 0;
}
std::uint32_t create_bitstream(void*, sys::CreateBitstreamBuffer* p) {
  log("create_bitstream");
  if (p->version != sys::kCreateBitstreamVer) return 15;
  if (auto s = scripted("nvEncCreateBitstreamBuffer")) return s;
  void* h = reinterpret_cast<void*>(static_cast<std::uintptr_t>(g_next++));
  g_outputs[h] = Output{};
  p->bitstream_buffer = h;
  ++g_live_bitstreams;
  return 0;
}
std::uint32_t destroy_bitstream(void*, void* h) {
  log("destroy_bitstream");
  // As in destroy_input, a handle that is not in the map leaves the count alone.
  if (g_outputs.erase(h) == 0) return 8;
  --g_live_bitstreams;
  return 0;
}
std::uint32_t lock_input(void*, sys::LockInputBuffer* p) {
  log("lock_input");
  if (p->version != sys::kLockInputVer) return 15;
  if (auto s = scripted("nvEncLockInputBuffer")) return s;
  auto it = g_inputs.find(p->input_buffer);
  if (it == g_inputs.end()) return 6;
  // The client writes straight into the stored buffer. Map elements do not move when others are
  // added or erased, so the pointer holds until this buffer is destroyed.
  p->buffer_data_ptr = it->second.memory.data();
  p->pitch = it->second.pitch;
  ++g_locked;
  return 0;
}
// The handle is not looked at; an unlock without a matching lock shows as a count below the
// expected one.
std::uint32_t unlock_input(void*, void*) {
  log("unlock_input");
  --g_locked;
  return 0;
}
// Appends one unit in Annex B form: the four-byte start code, then the given bytes.
void nal(std::vector<std::uint8_t>& out, std::initializer_list<std::uint8_t> bytes) {
  out.insert(out.end(), {0, 0, 0, 1});
  out.insert(out.end(), bytes);
}
// Turns one picture into a tiny made-up stream whose content does not depend on the pixels; the
// input is merely copied for the tests. The result waits in the bitstream buffer until
// lock_bitstream fetches it.
std::uint32_t encode(void* e, sys::PicParams* p) {
  g_last_pic = *p;
  if (p->version != sys::kPicParamsVer) return 15;
  // End of stream is handled before any buffer lookup, since it carries no picture. Its status is
  // scripted under the name "eos", so "eos=8" fails the flush while ordinary pictures still
  // succeed.
  if (p->encode_pic_flags & sys::kPicFlagEos) {
    log("eos");
    return scripted("eos");
  }
  log("encode");
  // Failures return before g_first is cleared, so the next picture that succeeds is still the
  // encoder's first and becomes an IDR.
  if (auto s = scripted("nvEncEncodePicture")) return s;
  auto in = g_inputs.find(p->input_buffer);
  auto out = g_outputs.find(p->output_bitstream);
  if (in == g_inputs.end() || out == g_outputs.end()) return 6;
  // Copies the whole buffer, row padding included, so the client may reuse the input without
  // changing what the tests see.
  g_last_input = in->second.memory;
  const bool hevc = g_last_init.encode_guid == sys::kCodecHevc;
  const bool idr = (p->encode_pic_flags & sys::kPicFlagForceIdr) != 0 || g_first[e];
  g_first[e] = false;
  Output o;
  o.ts = p->input_time_stamp;
  o.type = idr ? sys::kPicTypeIdr : sys::kPicTypeP;
  const bool bare = std::getenv("QZ_FAKE_NVENC_BARE") != nullptr;
  // Parameter sets go in front of IDR pictures alone, three units for HEVC and two for H.264. In
  // bare mode the picture unit below stands by itself.
  if (idr && !bare) {
    if (hevc) {
      nal(o.bytes, {0x40, 0x01, 0x0c, 0x01});
      nal(o.bytes, {0x42, 0x01, 0x01, 0x01});
      nal(o.bytes, {0x44, 0x01, 0xc1, 0x72});
    } else {
      // The bitrate lands in the SPS, so a reconfigured stream shows changed parameter sets.
      const auto rate = static_cast<std::uint8_t>(g_last_init_config.rc_params.average_bit_rate >> 20);
      // At 20000000 bits per second the shift gives 19 (0x13) and the byte becomes 0x93; at
      // 5000000 it is 4 and becomes 0x84. Rates that differ by less than 1048576 may give the same
      // byte. The set high bit keeps the byte from being zero, so it cannot become part of a start
      // code.
      nal(o.bytes, {0x67, 0x4d, 0x00, 0x28, static_cast<std::uint8_t>(rate | 0x80)});
      nal(o.bytes, {0x68, 0xee, 0x3c, 0x80});
    }
  }
  if (hevc) {
    nal(o.bytes, {static_cast<std::uint8_t>(idr ? 0x28 : 0x02), 0x01, 0xaf});
  } else {
    nal(o.bytes, {static_cast<std::uint8_t>(idr ? 0x65 : 0x41), 0x88, 0x84});
  }
  // Replaces whatever the buffer held, so output that was not fetched before the buffer is reused
  // is lost.
  out->second = std::move(o);
  return 0;
}
std::uint32_t lock_bitstream(void*, sys::LockBitstream* p) {
  log("lock_bitstream");
  if (p->version != sys::kLockBitstreamVer) return 15;
  if (auto s = scripted("nvEncLockBitstream")) return s;
  auto it = g_outputs.find(p->output_bitstream);
  if (it == g_outputs.end()) return 6;
  // Points into the stored vector, which the next encode into the same buffer replaces; the client
  // has to copy the bytes before that.
  p->bitstream_buffer_ptr = it->second.bytes.data();
  p->bitstream_size_in_bytes = static_cast<std::uint32_t>(it->second.bytes.size());
  const char* skew = std::getenv("QZ_FAKE_NVENC_TS_SKEW");
  // An input timestamp of 1000 comes back as 1005 with a skew of 5 and as 999 with -1, so a client
  // that matches outputs by timestamp sees a mismatch.
  p->output_time_stamp = it->second.ts + (skew ? std::atoi(skew) : 0);
  p->picture_type = it->second.type;
  return 0;
}
// Bitstream locks are not part of g_locked, which counts input locks.
std::uint32_t unlock_bitstream(void*, void*) {
  log("unlock_bitstream");
  return 0;
}
// A refused call is recorded for the tests but leaves g_last_init_config as it was, so the stream
// keeps the old bitrate. After a success the new bitrate shows with the next IDR picture; this
// call does not itself cause one.
std::uint32_t reconfigure(void*, sys::ReconfigureParams* p) {
  log("reconfigure");
  g_last_reconf = *p;
  if (p->re_init_encode_params.encode_config != nullptr) g_last_reconf_config = *p->re_init_encode_params.encode_config;
  if (p->version != sys::kReconfigureVer) return 15;
  if (auto s = scripted("nvEncReconfigureEncoder")) return s;
  g_last_init_config = g_last_reconf_config;
  return 0;
}

// The working entry points by name; the others stay distinct do-nothing functions.
void* real_entry(const char* name) {
  // The casts drop the signatures, so each function must match the type the client calls it
  // through. A name absent here yields null, and the callers fall back to the placeholder.
  static const std::map<std::string, void*> table = {
      {"nvEncOpenEncodeSessionEx", reinterpret_cast<void*>(&open_ex)},
      {"nvEncDestroyEncoder", reinterpret_cast<void*>(&destroy_encoder)},
      {"nvEncGetEncodeGUIDCount", reinterpret_cast<void*>(&guid_count)},
      {"nvEncGetEncodeGUIDs", reinterpret_cast<void*>(&guids)},
      {"nvEncGetEncodeProfileGUIDCount", reinterpret_cast<void*>(&profile_count)},
      {"nvEncGetEncodeProfileGUIDs", reinterpret_cast<void*>(&profile_guids)},
      {"nvEncGetInputFormatCount", reinterpret_cast<void*>(&format_count)},
      {"nvEncGetInputFormats", reinterpret_cast<void*>(&input_formats)},
      {"nvEncGetEncodeCaps", reinterpret_cast<void*>(&caps)},
      {"nvEncGetEncodePresetConfigEx", reinterpret_cast<void*>(&preset_ex)},
      {"nvEncInitializeEncoder", reinterpret_cast<void*>(&initialize)},
      {"nvEncCreateInputBuffer", reinterpret_cast<void*>(&create_input)},
      {"nvEncDestroyInputBuffer", reinterpret_cast<void*>(&destroy_input)},
      {"nvEncCreateBitstreamBuffer", reinterpret_cast<void*>(&create_bitstream)},
      {"nvEncDestroyBitstreamBuffer", reinterpret_cast<void*>(&destroy_bitstream)},
      {"nvEncLockInputBuffer", reinterpret_cast<void*>(&lock_input)},
      {"nvEncUnlockInputBuffer", reinterpret_cast<void*>(&unlock_input)},
      {"nvEncEncodePicture", reinterpret_cast<void*>(&encode)},
      {"nvEncLockBitstream", reinterpret_cast<void*>(&lock_bitstream)},
      {"nvEncUnlockBitstream", reinterpret_cast<void*>(&unlock_bitstream)},
      {"nvEncReconfigureEncoder", reinterpret_cast<void*>(&reconfigure)},
      {"nvEncGetLastErrorString", reinterpret_cast<void*>(&last_error)},
  };
  auto it = table.find(name);
  return it == table.end() ? nullptr : it->second;
}

}  // namespace

extern "C" {

// The version is written even when a failing status is scripted.
__attribute__((visibility("default"))) std::uint32_t NvEncodeAPIGetMaxSupportedVersion(std::uint32_t* version) {
  ++g_calls;
  *version = env_number("QZ_FAKE_NVENC_VERSION", 0xC1);
  return env_number("QZ_FAKE_NVENC_VERSION_STATUS", 0);
}

#ifndef QZ_FAKE_NVENC_NO_CREATE
__attribute__((visibility("default"))) std::uint32_t NvEncodeAPICreateInstance(void* list) {
  ++g_calls;
  auto* words = static_cast<std::uint32_t*>(list);
  // A refused or failed creation returns before the slots are touched, so the caller's list keeps
  // its contents.
  if (words[0] != 0x7102000Cu) return 15;  // NV_ENC_ERR_INVALID_VERSION
  const std::uint32_t status = env_number("QZ_FAKE_NVENC_CREATE_STATUS", 0);
  if (status != 0) return status;
  // The slots begin after two 32-bit words, the version and one more, which puts them at byte
  // offset 8.
  void** slots = reinterpret_cast<void**>(words + 2);
  for (int i = 0; i < 43; ++i) {
    // The reserved slot and the names listed as null stay null; the rest get a placeholder, which
    // the next step replaces if a working function exists. The variable is read here, so changing
    // it later does not affect a list already filled.
    slots[i] = (kSlotNames[i][0] == '\0' || listed_null(kSlotNames[i])) ? nullptr : kEntries[i];
    if (slots[i] != nullptr) {
      if (void* real = real_entry(kSlotNames[i])) slots[i] = real;
    }
  }
  return 0;
}
#endif

// For the tests: the pointer placed for an entry name, and the number of driver calls so far.
__attribute__((visibility("default"))) void* qz_fake_nvenc_entry(const char* name) {
  // Same preference as in NvEncodeAPICreateInstance, but QZ_FAKE_NVENC_NULL is not consulted: a
  // name listed there still gives its function here.
  if (void* real = real_entry(name)) return real;
  for (int i = 0; i < 43; ++i) {
    if (std::strcmp(kSlotNames[i], name) == 0) return kEntries[i];
  }
  return nullptr;
}
// Runs on for the life of the library, as qz_fake_nvenc_reset does not clear it; compare values
// from before and after.
__attribute__((visibility("default"))) int qz_fake_nvenc_calls() { return g_calls; }

// The call log since the last reset, one line per call.
__attribute__((visibility("default"))) const char* qz_fake_nvenc_log() { return g_log.c_str(); }
// Clears the log alone: the recorded structures, live counts and handles carry on. A pointer
// obtained earlier from qz_fake_nvenc_log must not be used after this or after another logged
// call.
__attribute__((visibility("default"))) void qz_fake_nvenc_reset() { g_log.clear(); }
// Returns the address of the stored copy, which later calls overwrite, so read it first. The
// caller casts it to the type that belongs to the word; an unknown word gives null.
__attribute__((visibility("default"))) const void* qz_fake_nvenc_last(const char* what) {
  const std::string w = what;
  if (w == "pic") return &g_last_pic;
  if (w == "init") return &g_last_init;
  if (w == "init_config") return &g_last_init_config;
  if (w == "reconfigure") return &g_last_reconf;
  if (w == "reconfigure_config") return &g_last_reconf_config;
  if (w == "open") return &g_last_open;
  if (w == "input") return g_last_input.data();
  return nullptr;
}
// Live encoders, input buffers, bitstreams and input locks.
__attribute__((visibility("default"))) int qz_fake_nvenc_live(const char* what) {
  const std::string w = what;
  // Any word other than the three named here gives the number of input locks.
  return w == "encoders" ? g_live_encoders : w == "buffers" ? g_live_buffers : w == "bitstreams" ? g_live_bitstreams : g_locked;
}
}
