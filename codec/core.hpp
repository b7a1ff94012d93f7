// Codec vocabulary: which compression standard and which chroma format a stream uses, how the
// session's format is chosen so that the encoder and every viewer agree, and the AVCC access
// units every encoder hands to the rest of the host.
//
// The numeric codes of Codec and Chroma are the bytes that travel in every record that carries
// a codec or a chroma value; the printed names ("H264", "Yuv420_8") are what messages show.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace qz_codec_core {

enum class Codec : std::uint8_t {
  H264 = 0,
  Hevc = 1,
};

// Codes are not in order of quality: 1 is 4:2:2 10-bit, 2 is 4:2:0 10-bit. There is no 4:2:2
// 8-bit value.
enum class Chroma : std::uint8_t {
  Yuv420_8 = 0,
  Yuv422_10 = 1,
  Yuv420_10 = 2,
  Yuv444_8 = 3,
  Yuv444_10 = 4,
};

// The printed (debug) names: "H264", "Hevc"; "Yuv420_8", "Yuv422_10", ...
std::string_view to_string(Codec codec);
std::string_view to_string(Chroma chroma);

constexpr std::uint8_t code(Codec codec) { return static_cast<std::uint8_t>(codec); }
constexpr std::uint8_t code(Chroma chroma) { return static_cast<std::uint8_t>(chroma); }
// The value for a wire code, or nullopt for a code that names nothing.
std::optional<Codec> codec_from_code(std::uint8_t code);
std::optional<Chroma> chroma_from_code(std::uint8_t code);

// 10 for the 10-bit formats, else 8.
int bit_depth(Chroma chroma);

// The forms of --codec and --chroma, compared after ASCII lower-casing and without trimming.
// The caller handles "auto" itself. Failures throw qz_base::Error with
// "unknown codec {} (expected h264 or hevc)" or
// "unknown chroma {} (expected 420, 420-10, 422, 444, or 444-10)", the lower-cased input quoted
// and escaped.
Codec codec_from_str(std::string_view text);
Chroma chroma_from_str(std::string_view text);

// A text quoted and escaped as the messages above show it ("a\"b" for a"b, control characters as
// \u{..}, bytes that are not UTF-8 as \x..).
std::string debug_quote(std::string_view text);

// A session format: the pair (codec, chroma) one stream is encoded in.
struct SessionFormat {
  Codec codec = Codec::H264;
  Chroma chroma = Chroma::Yuv420_8;
  friend bool operator==(const SessionFormat&, const SessionFormat&) = default;
};

// One viewer's receivable formats. Absent (a viewer that announced nothing) is a state of its own
// and is never the same as an empty list.
using FormatList = std::optional<std::vector<SessionFormat>>;

// The chroma step of the negotiation, exposed for reuse: the first acceptable rung of the
// preference's fallback ladder. Throws qz_base::Error with the exact messages
// "4:2:2 negotiation is not supported by this encoder path",
// "10-bit and 4:4:4 streaming require HEVC" or "no common {} format for preference {}".
Chroma negotiate_chroma(Codec codec, Chroma preference, std::span<const FormatList> entries);

namespace session_format {

// Chooses the session's format from the host's preference and the viewers' lists, never picking
// a format in `excluded`. Throws qz_base::Error "no common video format for {}/{}" (the requested
// codec and chroma); the chroma step's own message never reaches the caller.
SessionFormat negotiate_session_format(Codec codec, Chroma chroma, std::span<const FormatList> viewers,
                                       std::span<const SessionFormat> excluded, bool codec_explicit);

// True when a viewer with `list` can receive (codec, chroma).
bool can_receive_session_format(Codec codec, Chroma chroma, const FormatList& list, bool codec_explicit);

}  // namespace session_format

// ---------------------------------------------------------------------------------------------
// Annex B splitting and AVCC access units

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The NAL units of an Annex B stream, in order, as views into `stream` (nothing is copied).
// Bytes before the first start code are ignored; trailing zeros of each unit are dropped and a
// unit that is empty or all zeros is left out.
std::vector<ByteView> split_annexb(ByteView stream);

// The bytes after a leading 4- or 3-byte start code (possibly empty), or nullopt when `unit` does
// not begin with one.
std::optional<ByteView> strip_start_code(ByteView unit);

// The decoder configuration that goes with an access unit when it is new or changed.
struct CodecConfig {
  Bytes vps;  // empty for H.264
  Bytes sps;
  Bytes pps;
  Codec codec = Codec::H264;
  Chroma chroma = Chroma::Yuv420_8;
  std::uint8_t nal_length_size = 4;  // every encoder of the host writes 4
  friend bool operator==(const CodecConfig&, const CodecConfig&) = default;
};

// One encoded access unit as every encoder returns it.
struct EncodedFrame {
  Bytes data;                         // AVCC: 4-byte big-endian length before each unit
  std::optional<CodecConfig> config;  // present when the encoder attaches its configuration
  std::uint64_t pts = 0;
  bool keyframe = false;
};

// The access unit under construction: slices, SEI and the rest go into `body` with a 4-byte
// big-endian length; parameter sets are kept apart (the last one of each kind wins) and access
// unit delimiters are dropped.
struct AvccBuilder {
  Bytes body;
  std::optional<Bytes> vps;
  std::optional<Bytes> sps;
  std::optional<Bytes> pps;

  void push_annexb(bool hevc, ByteView stream);
  void push_h264_nal(ByteView nal);
  void push_hevc_nal(ByteView nal);

 private:
  void append_body(ByteView nal);
};

// The newest parameter sets an encoder's output has carried: an access unit without a set keeps
// the one before it.
struct ParameterSets {
  Bytes vps, sps, pps;
  // Takes the sets `builder` found (leaving them empty there); true when one differs from the
  // set it replaces.
  bool update(AvccBuilder& builder);
};

}  // namespace qz_codec_core
