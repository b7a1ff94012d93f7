/*
 * Turns the host's geometry, identity and link statistics, and batches of control items, into
 * little-endian bytes and back. Each record opens with a two-byte magic and a byte fixed at 1, and
 * its parser answers nullopt when the framing does not fit. A batch is a count followed by items
 * of type, length and body; the type comes from the item's position in the ControlMsg variant.
 * decode_batch and put_item therefore have to agree on both the codes and the body layouts.
 * Encoding checks the name and epoch items by the same rules that decoding applies.
 */
#include "proto/control.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "proto/wire.hpp"

namespace qz_proto::control {

using namespace qz_proto::wire;

GeometryMismatch::GeometryMismatch(std::size_t entries, std::uint8_t count)
    : ErrorType(fmt::format("host geometry holds {} display entries for a display count of {}", entries, count)) {}

Bytes HostGeometry::encode() const {
  // No sizes at all is allowed. Otherwise the list must match display_count, since parse works out
  // the entry bytes from that count and would refuse the record.
  if (!display_sizes.empty() && display_sizes.size() != display_count) {
    throw GeometryMismatch(display_sizes.size(), display_count);
  }
  Bytes out;
  out.reserve(kHeadLen + 8 * display_sizes.size());
  put_le(out, kGeometryMagic);
  out.push_back(1);
  put_le(out, width_px);
  put_le(out, height_px);
  put_le(out, width_pt);
  put_le(out, height_pt);
  out.push_back(display_index);
  out.push_back(display_count);
  for (const auto& e : display_sizes)
    for (std::uint16_t v : e) put_le(out, v);
  return out;
}

std::optional<HostGeometry> HostGeometry::parse(ByteView b) {
  // The length test stands first so that the reads after it, up to byte 20, stay in range.
  if (b.size() < kHeadLen || get_le<std::uint16_t>(b, 0) != kGeometryMagic || b[2] != 1) return std::nullopt;
  HostGeometry g;
  g.width_px = get_le<std::uint32_t>(b, 3);
  g.height_px = get_le<std::uint32_t>(b, 7);
  g.width_pt = get_le<std::uint32_t>(b, 11);
  g.height_pt = get_le<std::uint32_t>(b, 15);
  if (g.width_px == 0 || g.height_px == 0 || g.width_pt == 0 || g.height_pt == 0) return std::nullopt;
  g.display_index = b[19];
  g.display_count = b[20];
  // A record that ends after the head is complete and leaves display_sizes empty, whatever
  // display_count says.
  if (b.size() == kHeadLen) return g;
  if (!fill_sizes(g, b.subspan(kHeadLen))) return std::nullopt;
  return g;
}

// Takes exactly 8 bytes per display, four u16 values each: three displays need 24 bytes, and 23 or
// 25 are refused. The list is moved into g only once it is fully read.
bool HostGeometry::fill_sizes(HostGeometry& g, ByteView entries) {
  if (entries.size() != 8 * std::size_t{g.display_count}) return false;
  std::vector<std::array<std::uint16_t, 4>> list(g.display_count);
  for (std::size_t i = 0; i < list.size(); ++i)
    for (std::size_t k = 0; k < 4; ++k) list[i][k] = get_le<std::uint16_t>(entries, 8 * i + 2 * k);
  g.display_sizes = std::move(list);
  return true;
}

Bytes HostIdentity::encode() const {
  // Longer names are cut to 64 bytes, the most that parse accepts.
  std::size_t n = std::min<std::size_t>(name.size(), 64);
  Bytes out;
  out.reserve(4 + n);
  put_le(out, kIdentityMagic);
  out.push_back(1);
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), name.begin(), name.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

std::optional<HostIdentity> HostIdentity::parse(ByteView b) {
  if (b.size() < 4 || get_le<std::uint16_t>(b, 0) != kIdentityMagic || b[2] != 1) return std::nullopt;
  // The length byte must account for the whole record: a 5-byte name means exactly 9 bytes, with
  // nothing trailing.
  if (b[3] > 64 || b.size() != 4 + std::size_t{b[3]}) return std::nullopt;
  return HostIdentity{std::string(b.begin() + 4, b.end())};
}

namespace {
// Writes both layouts, chosen at compile time by the array size. Bytes 0 to 35 are the same in
// each, so a reader of the short form finds its fields at the same offsets. The size also goes
// into byte 3, which parse checks against the real length.
template <std::size_t N>
void write_stats(const HostLinkStats& s, std::array<std::uint8_t, N>& out) {
  std::uint8_t* p = out.data();
  store_le<std::uint16_t>(p, kLinkStatsMagic);
  p[2] = 1;
  p[3] = static_cast<std::uint8_t>(N);
  store_le(p + 4, s.encode_us);
  store_le(p + 8, s.frame_age_us);
  store_le(p + 12, s.sent_kbps);
  store_le(p + 16, s.target_kbps);
  store_le(p + 20, s.rfi_resyncs);
  store_le(p + 24, s.idr_frames);
  store_le(p + 28, s.bwe_backoffs);
  store_le(p + 32, s.frames);
  store_le(p + 34, s.slow);
  if constexpr (N == HostLinkStats::kFullLen) {
    p[36] = s.codec;
    p[37] = s.chroma;
    p[38] = s.lossless_state;
    p[39] = 0;
    store_le(p + 40, s.lossless_age_ms);
    store_le(p + 44, s.lossless_bytes);
  }
}
}  // namespace

std::array<std::uint8_t, HostLinkStats::kFullLen> HostLinkStats::encode() const {
  std::array<std::uint8_t, kFullLen> out{};
  write_stats(*this, out);
  return out;
}

std::array<std::uint8_t, HostLinkStats::kLegacyLen> HostLinkStats::encode_legacy() const {
  std::array<std::uint8_t, kLegacyLen> out{};
  write_stats(*this, out);
  return out;
}

std::optional<HostLinkStats> HostLinkStats::parse(ByteView b) {
  if (b.size() < 4 || get_le<std::uint16_t>(b, 0) != kLinkStatsMagic || b[2] != 1) return std::nullopt;
  bool full;
  // The short form may state its length or leave byte 3 at zero; the full form has to state it.
  if ((b[3] == 0 || b[3] == kLegacyLen) && b.size() == kLegacyLen) {
    full = false;
  } else if (b[3] == kFullLen && b.size() == kFullLen) {
    full = true;
  } else {
    return std::nullopt;
  }
  HostLinkStats s;
  s.encode_us = get_le<std::uint32_t>(b, 4);
  s.frame_age_us = get_le<std::uint32_t>(b, 8);
  s.sent_kbps = get_le<std::uint32_t>(b, 12);
  s.target_kbps = get_le<std::uint32_t>(b, 16);
  s.rfi_resyncs = get_le<std::uint32_t>(b, 20);
  s.idr_frames = get_le<std::uint32_t>(b, 24);
  s.bwe_backoffs = get_le<std::uint32_t>(b, 28);
  s.frames = get_le<std::uint16_t>(b, 32);
  s.slow = get_le<std::uint16_t>(b, 34);
  // For a short record the remaining fields keep their defaults. Byte 39 is written as zero and
  // not read back.
  if (full) {
    s.codec = b[36];
    s.chroma = b[37];
    s.lossless_state = b[38];
    s.lossless_age_ms = get_le<std::uint32_t>(b, 40);
    s.lossless_bytes = get_le<std::uint32_t>(b, 44);
  }
  return s;
}

std::uint16_t HostLinkStats::frames_field(std::uint64_t frames) {
  // Saturates instead of wrapping: 70000 frames become 65535, where a plain cast would give 4464.
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(frames, 65535));
}

std::uint16_t HostLinkStats::slow_field(std::uint32_t encode_us, std::uint32_t frame_age_us) {
  // Either time alone is enough, and the limit itself is not slow: 15000 gives 0 and 15001 gives
  // 1.
  return encode_us >= 15001 || frame_age_us >= 15001 ? 1 : 0;
}

std::string_view to_string(CaptureEpochPhase phase) { return phase == CaptureEpochPhase::Ready ? "Ready" : "Pending"; }

// ---------------------------------------------------------------------------------------------

bool valid_viewer_name(ByteView b) {
  // The limit counts bytes, not characters, so a name of two-byte characters may hold 32 of them.
  if (b.empty() || b.size() > 64) return false;
  std::vector<char32_t> cps;
  for (std::size_t i = 0; i < b.size();) {
    char32_t cp = 0;
    std::size_t n = qz_base::utf8::decode(b, i, cp);
    if (n == 0) return false;
    // Refuses the control characters below the space, DEL, and the range from 0x80 to 0x9F.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
    cps.push_back(cp);
    i += n;
  }
  // front() and back() are valid because b is not empty and each pass of the loop adds a code
  // point. White space inside the name is allowed.
  return !qz_base::utf8::is_white_space(cps.front()) && !qz_base::utf8::is_white_space(cps.back());
}

// Index 0, FrameAck, becomes 1. A new alternative belongs at the end, as one placed earlier would
// shift the code of each one after it.
std::uint8_t type_code(const ControlMsg& msg) {
  // The alternatives of ControlMsg are declared in the order of their codes.
  return static_cast<std::uint8_t>(msg.index() + 1);
}

// Broken framing or a bad epoch item discards the whole batch, while an item of another type with
// an unfit body is just left out. The result can thus hold fewer items than the count byte says.
// Bytes after the last counted item are ignored.
std::optional<std::vector<ControlMsg>> decode_batch(ByteView b) {
  if (b.size() < 4 || get_le<std::uint16_t>(b, 0) != kBatchMagic || b[2] != 1) return std::nullopt;
  const std::size_t count = b[3];
  std::vector<ControlMsg> items;
  std::size_t at = 4;
  for (std::size_t k = 0; k < count; ++k) {
    // at never passes b.size(), so this subtraction cannot wrap; the length test below relies on
    // the same rule.
    if (b.size() - at < 2) return std::nullopt;
    const std::uint8_t type = b[at];
    const std::size_t len = b[at + 1];
    at += 2;
    if (b.size() - at < len) return std::nullopt;
    ByteView v = b.subspan(at, len);
    // Advanced before the body is looked at, so skipping an item leaves the next one correctly
    // placed.
    at += len;
    // The two epoch types are handled ahead of the switch because a wrong length or value in them
    // fails the batch.
    if (type == 16) {
      if (len != 17) return std::nullopt;
      CaptureEpochState s{get_le<std::uint64_t>(v, 0), static_cast<CaptureEpochPhase>(v[8]), get_le<std::uint64_t>(v, 9)};
      if (s.epoch == 0 || v[8] > 1) return std::nullopt;
      // A nonzero frame floor goes with Ready and zero with Pending; either mismatch is refused.
      if ((s.frame_floor != 0) != (s.phase == CaptureEpochPhase::Ready)) return std::nullopt;
      items.emplace_back(s);
      continue;
    }
    if (type == 17) {
      if (len != 16) return std::nullopt;
      CaptureEpochAck a{get_le<std::uint64_t>(v, 0), get_le<std::uint64_t>(v, 8)};
      if (a.epoch == 0 || a.frame_floor == 0) return std::nullopt;
      items.emplace_back(a);
      continue;
    }
    // A length that does not match drops the item and goes on. Each case tests the length before
    // it reads from v.
    switch (type) {
      case 1:
        if (len == 8) items.emplace_back(FrameAck{get_le<std::uint64_t>(v, 0)});
        break;
      case 2:
        if (len == 11) items.emplace_back(FrameReport{get_le<std::uint64_t>(v, 0), v[8], v[9], v[10] != 0});
        break;
      case 3:
        if (len == 16) items.emplace_back(RecoveryRequest{get_le<std::uint64_t>(v, 0), get_le<std::uint64_t>(v, 8)});
        break;
      case 4:
        if (len == 0) items.emplace_back(KeyframeRequest{});
        break;
      case 5:
        if (len == 12) items.emplace_back(Kind5{get_le<std::uint32_t>(v, 0), get_le<std::uint64_t>(v, 4)});
        break;
      case 6:
        if (len == 12) items.emplace_back(Kind6{get_le<std::uint32_t>(v, 0), get_le<std::uint64_t>(v, 4)});
        break;
      case 7:
        if (len == 16)
          items.emplace_back(Kind7{get_le<std::uint64_t>(v, 0), get_le<std::uint32_t>(v, 8), get_le<std::uint32_t>(v, 12)});
        break;
      case 8:
        if (len == 4) items.emplace_back(Kind8{get_le<std::uint16_t>(v, 0), get_le<std::uint16_t>(v, 2)});
        break;
      case 9:
        if (len == 1) items.emplace_back(DisplayChoice{v[0]});
        break;
      case 10: {
        // An empty body has no count byte to read, so this must come before v[0].
        if (len == 0) break;
        std::size_t n = v[0];
        // One count byte plus two per format: three formats take 7 bytes.
        if (n > 16 || len != 2 * n + 1) break;
        VideoFormats f;
        for (std::size_t i = 0; i < n; ++i) f.formats.emplace_back(v[1 + 2 * i], v[2 + 2 * i]);
        items.emplace_back(std::move(f));
        break;
      }
      case 11:
        if (len == 10) {
          Kind11 k;
          for (std::size_t i = 0; i < 5; ++i) k.values[i] = get_le<std::uint16_t>(v, 2 * i);
          items.emplace_back(k);
        }
        break;
      case 12:
        if (len == 4) items.emplace_back(Capabilities{get_le<std::uint32_t>(v, 0)});
        break;
      case 13:
        if (len == 16)
          items.emplace_back(Kind13{v[0], v[1], v[2], get_le<std::uint32_t>(v, 3), get_le<std::uint64_t>(v, 7), v[15]});
        break;
      case 14:
        if (valid_viewer_name(v)) items.emplace_back(ViewerName{std::string(v.begin(), v.end())});
        break;
      case 15:
        if (len == 1 && v[0] <= 1) items.emplace_back(Kind15{v[0]});
        break;
      default:
        break;  // unknown types are skipped and still count towards N
    }
  }
  return items;
}

namespace {

// Holds outgoing items to what decode_batch demands. A bad epoch item would otherwise cost the
// receiver every other item in the same batch.
void check_item(const ControlMsg& m) {
  if (auto* n = std::get_if<ViewerName>(&m)) {
    if (!valid_viewer_name(n->name)) qz_base::fail("invalid viewer name");
  } else if (auto* s = std::get_if<CaptureEpochState>(&m)) {
    if (s->epoch == 0) qz_base::fail("capture epoch must be nonzero");
    auto phase = static_cast<std::uint8_t>(s->phase);
    // The phase is tested as a number first, since an enum can carry a value outside its named
    // ones.
    if (phase > 1 || (s->frame_floor != 0) != (s->phase == CaptureEpochPhase::Ready)) {
      qz_base::fail("invalid capture epoch phase/frame floor");
    }
  } else if (auto* a = std::get_if<CaptureEpochAck>(&m)) {
    if (a->epoch == 0 || a->frame_floor == 0) qz_base::fail("invalid capture epoch ack");
  }
}

void put_item(const ControlMsg& m, Bytes& out) {
  out.push_back(type_code(m));
  // The body length is not known yet, so a zero holds its place and is overwritten at the end. An
  // index is kept, not a pointer, because out may reallocate as it grows.
  std::size_t len_at = out.size();
  out.push_back(0);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, FrameAck>) {
          put_le(out, v.frame);
        } else if constexpr (std::is_same_v<T, FrameReport>) {
          put_le(out, v.frame);
          out.push_back(v.received);
          out.push_back(v.total);
          out.push_back(v.completed ? 1 : 0);
        } else if constexpr (std::is_same_v<T, RecoveryRequest>) {
          put_le(out, v.frame);
          put_le(out, v.second);
        } else if constexpr (std::is_same_v<T, KeyframeRequest>) {
        } else if constexpr (std::is_same_v<T, Kind5> || std::is_same_v<T, Kind6>) {
          put_le(out, v.a);
          put_le(out, v.b);
        } else if constexpr (std::is_same_v<T, Kind7>) {
          put_le(out, v.a);
          put_le(out, v.b);
          put_le(out, v.c);
        } else if constexpr (std::is_same_v<T, Kind8>) {
          put_le(out, v.a);
          put_le(out, v.b);
        } else if constexpr (std::is_same_v<T, DisplayChoice>) {
          out.push_back(v.index);
        } else if constexpr (std::is_same_v<T, VideoFormats>) {
          // Formats past the sixteenth are dropped without an error, as decode_batch skips an item
          // that lists more.
          std::size_t n = std::min<std::size_t>(v.formats.size(), 16);
          out.push_back(static_cast<std::uint8_t>(n));
          for (std::size_t i = 0; i < n; ++i) {
            out.push_back(v.formats[i].first);
            out.push_back(v.formats[i].second);
          }
        } else if constexpr (std::is_same_v<T, Kind11>) {
          for (std::uint16_t x : v.values) put_le(out, x);
        } else if constexpr (std::is_same_v<T, Capabilities>) {
          put_le(out, v.flags);
        } else if constexpr (std::is_same_v<T, Kind13>) {
          out.push_back(v.a);
          out.push_back(v.b);
          out.push_back(v.c);
          put_le(out, v.d);
          put_le(out, v.e);
          out.push_back(v.f);
        } else if constexpr (std::is_same_v<T, ViewerName>) {
          out.insert(out.end(), v.name.begin(), v.name.end());
        } else if constexpr (std::is_same_v<T, Kind15>) {
          out.push_back(v.flag);
        } else if constexpr (std::is_same_v<T, CaptureEpochState>) {
          put_le(out, v.epoch);
          out.push_back(static_cast<std::uint8_t>(v.phase));
          put_le(out, v.frame_floor);
        } else if constexpr (std::is_same_v<T, CaptureEpochAck>) {
          put_le(out, v.epoch);
          put_le(out, v.frame_floor);
        }
      },
      m);
  // Counts the body only, without the type and length bytes: a FrameAck stores 8 and takes 10
  // bytes in all.
  out[len_at] = static_cast<std::uint8_t>(out.size() - len_at - 1);
}

}  // namespace

void encode_batch(std::span<const ControlMsg> items, Bytes& out) {
  out.clear();
  // The count has to fit the single byte written below.
  if (items.size() > 255) qz_base::fail("batch too large");
  // The whole batch is checked before its first byte is written, so a refused one leaves out
  // empty, not half filled.
  for (const ControlMsg& m : items) check_item(m);
  put_le(out, kBatchMagic);
  out.push_back(1);
  out.push_back(static_cast<std::uint8_t>(items.size()));
  for (const ControlMsg& m : items) put_item(m, out);
}

}  // namespace qz_proto::control
