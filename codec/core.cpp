#include "codec/core.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace qz_codec_core {

std::string_view to_string(Codec codec) {
  switch (codec) {
    case Codec::H264: return "H264";
    case Codec::Hevc: return "Hevc";
  }
  return "Unknown";
}

std::string_view to_string(Chroma chroma) {
  switch (chroma) {
    case Chroma::Yuv420_8: return "Yuv420_8";
    case Chroma::Yuv422_10: return "Yuv422_10";
    case Chroma::Yuv420_10: return "Yuv420_10";
    case Chroma::Yuv444_8: return "Yuv444_8";
    case Chroma::Yuv444_10: return "Yuv444_10";
  }
  return "Unknown";
}

std::optional<Codec> codec_from_code(std::uint8_t value) {
  if (value <= 1) return static_cast<Codec>(value);
  return std::nullopt;
}

std::optional<Chroma> chroma_from_code(std::uint8_t value) {
  if (value <= 4) return static_cast<Chroma>(value);
  return std::nullopt;
}

int bit_depth(Chroma chroma) {
  switch (chroma) {
    case Chroma::Yuv422_10:
    case Chroma::Yuv420_10:
    case Chroma::Yuv444_10: return 10;
    default: return 8;
  }
}

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t n = qz_base::utf8::decode(text, i, cp);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

Codec codec_from_str(std::string_view text) {
  std::string t = ascii_lower(text);
  if (t == "h264" || t == "avc") return Codec::H264;
  if (t == "hevc" || t == "h265") return Codec::Hevc;
  throw qz_base::Error(fmt::format("unknown codec {} (expected h264 or hevc)", debug_quote(t)));
}

Chroma chroma_from_str(std::string_view text) {
  std::string t = ascii_lower(text);
  if (t == "420" || t == "yuv420" || t == "420v") return Chroma::Yuv420_8;
  if (t == "422" || t == "yuv422" || t == "422v") return Chroma::Yuv422_10;
  if (t == "420-10" || t == "42010" || t == "yuv420-10" || t == "yuv42010") return Chroma::Yuv420_10;
  if (t == "444" || t == "yuv444" || t == "444-8") return Chroma::Yuv444_8;
  if (t == "444-10" || t == "44410" || t == "yuv444-10") return Chroma::Yuv444_10;
  throw qz_base::Error(
      fmt::format("unknown chroma {} (expected 420, 420-10, 422, 444, or 444-10)", debug_quote(t)));
}

namespace {

bool contains(const std::vector<SessionFormat>& list, SessionFormat f) {
  return std::find(list.begin(), list.end(), f) != list.end();
}

bool contains(std::span<const SessionFormat> list, SessionFormat f) {
  return std::find(list.begin(), list.end(), f) != list.end();
}

std::span<const Chroma> ladder(Chroma preference) {
  static constexpr std::array<Chroma, 1> k420{Chroma::Yuv420_8};
  static constexpr std::array<Chroma, 2> k420_10{Chroma::Yuv420_10, Chroma::Yuv420_8};
  static constexpr std::array<Chroma, 2> k444{Chroma::Yuv444_8, Chroma::Yuv420_8};
  static constexpr std::array<Chroma, 4> k444_10{Chroma::Yuv444_10, Chroma::Yuv444_8, Chroma::Yuv420_10,
                                                 Chroma::Yuv420_8};
  switch (preference) {
    case Chroma::Yuv420_10: return k420_10;
    case Chroma::Yuv444_8: return k444;
    case Chroma::Yuv444_10: return k444_10;
    default: return k420;
  }
}

}  // namespace

Chroma negotiate_chroma(Codec codec, Chroma preference, std::span<const FormatList> entries) {
  if (preference == Chroma::Yuv422_10) {
    throw qz_base::Error("4:2:2 negotiation is not supported by this encoder path");
  }
  if (codec == Codec::H264 && preference != Chroma::Yuv420_8) {
    throw qz_base::Error("10-bit and 4:4:4 streaming require HEVC");
  }
  for (Chroma candidate : ladder(preference)) {
    SessionFormat pair{codec, candidate};
    bool accepted;
    if (candidate == Chroma::Yuv420_8) {
      // A viewer without a list is taken to decode 4:2:0 8-bit.
      accepted = std::all_of(entries.begin(), entries.end(),
                             [&](const FormatList& e) { return !e || contains(*e, pair); });
    } else {
      accepted = !entries.empty() && std::all_of(entries.begin(), entries.end(), [&](const FormatList& e) {
        return e && contains(*e, pair);
      });
    }
    if (accepted) return candidate;
  }
  throw qz_base::Error(fmt::format("no common {} format for preference {}", to_string(codec), to_string(preference)));
}

namespace session_format {

SessionFormat negotiate_session_format(Codec codec, Chroma chroma, std::span<const FormatList> viewers,
                                       std::span<const SessionFormat> excluded, bool codec_explicit) {
  const SessionFormat h264_420{Codec::H264, Chroma::Yuv420_8};
  std::vector<FormatList> entries;
  entries.reserve(viewers.size());
  for (const FormatList& viewer : viewers) {
    std::vector<SessionFormat> base;
    if (viewer) {
      base = *viewer;
    } else if (!codec_explicit) {
      base = {h264_420};
    } else {
      entries.emplace_back(std::nullopt);
      continue;
    }
    std::vector<SessionFormat> kept;
    for (const SessionFormat& f : base) {
      if (!contains(excluded, f)) kept.push_back(f);
    }
    entries.emplace_back(std::move(kept));
  }
  try {
    return SessionFormat{codec, negotiate_chroma(codec, chroma, entries)};
  } catch (const qz_base::Error&) {
    // The chroma step's message is dropped; only the fallback or our own message remain.
  }
  if (codec == Codec::Hevc && !codec_explicit && !contains(excluded, h264_420) &&
      std::all_of(entries.begin(), entries.end(), [&](const FormatList& e) { return e && contains(*e, h264_420); })) {
    return h264_420;
  }
  throw qz_base::Error(fmt::format("no common video format for {}/{}", to_string(codec), to_string(chroma)));
}

bool can_receive_session_format(Codec codec, Chroma chroma, const FormatList& list, bool codec_explicit) {
  if (list) return contains(*list, SessionFormat{codec, chroma});
  if (codec_explicit) return chroma == Chroma::Yuv420_8;
  return codec == Codec::H264 && chroma == Chroma::Yuv420_8;
}

}  // namespace session_format

// ---------------------------------------------------------------------------------------------

std::vector<ByteView> split_annexb(ByteView s) {
  std::vector<ByteView> units;
  if (s.size() < 3) return units;
  struct Start {
    std::size_t pos;
    std::size_t code_len;
  };
  std::vector<Start> starts;
  std::size_t p = 0;
  while (p + 3 <= s.size()) {
    if (s[p] == 0 && s[p + 1] == 0 && s[p + 2] == 1) {
      starts.push_back({p + 3, 3});
      p += 3;
    } else if (p + 4 <= s.size() && s[p] == 0 && s[p + 1] == 0 && s[p + 2] == 0 && s[p + 3] == 1) {
      starts.push_back({p + 4, 4});
      p += 4;
    } else {
      ++p;
    }
  }
  for (std::size_t k = 0; k < starts.size(); ++k) {
    std::size_t begin = starts[k].pos;
    std::size_t end = k + 1 < starts.size() ? starts[k + 1].pos - starts[k + 1].code_len : s.size();
    while (end > begin && s[end - 1] == 0) --end;
    if (end > begin) units.push_back(s.subspan(begin, end - begin));
  }
  return units;
}

std::optional<ByteView> strip_start_code(ByteView unit) {
  if (unit.size() >= 4 && unit[0] == 0 && unit[1] == 0 && unit[2] == 0 && unit[3] == 1) return unit.subspan(4);
  if (unit.size() >= 3 && unit[0] == 0 && unit[1] == 0 && unit[2] == 1) return unit.subspan(3);
  return std::nullopt;
}

bool ParameterSets::update(AvccBuilder& builder) {
  bool changed = false;
  auto take = [&](std::optional<Bytes>& seen, Bytes& kept) {
    if (!seen) return;
    if (*seen != kept) changed = true;
    kept = std::move(*seen);
    seen.reset();
  };
  take(builder.vps, vps);
  take(builder.sps, sps);
  take(builder.pps, pps);
  return changed;
}

void AvccBuilder::push_annexb(bool hevc, ByteView stream) {
  for (ByteView nal : split_annexb(stream)) {
    if (hevc) {
      push_hevc_nal(nal);
    } else {
      push_h264_nal(nal);
    }
  }
}

void AvccBuilder::append_body(ByteView nal) {
  auto n = static_cast<std::uint32_t>(nal.size());
  body.reserve(body.size() + 4 + nal.size());
  body.push_back(static_cast<std::uint8_t>(n >> 24));
  body.push_back(static_cast<std::uint8_t>(n >> 16));
  body.push_back(static_cast<std::uint8_t>(n >> 8));
  body.push_back(static_cast<std::uint8_t>(n));
  body.insert(body.end(), nal.begin(), nal.end());
}

void AvccBuilder::push_h264_nal(ByteView nal) {
  if (nal.empty()) return;
  switch (nal[0] & 0x1F) {
    case 7: sps.emplace(nal.begin(), nal.end()); break;
    case 8: pps.emplace(nal.begin(), nal.end()); break;
    case 9: break;
    default: append_body(nal);
  }
}

void AvccBuilder::push_hevc_nal(ByteView nal) {
  if (nal.empty()) return;
  switch ((nal[0] >> 1) & 0x3F) {
    case 32: vps.emplace(nal.begin(), nal.end()); break;
    case 33: sps.emplace(nal.begin(), nal.end()); break;
    case 34: pps.emplace(nal.begin(), nal.end()); break;
    case 35: break;
    default: append_body(nal);
  }
}

}  // namespace qz_codec_core
