/*
 * Turns host, client and video-format events into the texts of a status strip, the members of a
 * JSON object and at most one warning at a time. HudFeed::handle() first offers a host or client
 * sample to the warning State, which refuses one of another scope or one no newer than the last,
 * and only then stores it. strip() picks from the stored figures at display time and leaves out
 * host and client figures that have reached the age kFresh. sync_scope() must see a new link
 * before that link's samples are handled, since State accepts its own scope only.
 */
#include "client/overlay/hud.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

namespace qz_client::session_hud {

namespace {

// JSON has no notation for NaN or infinity, so such a figure is written as null and the record
// stays parseable.
void put_float(std::string& out, const char* key, float v) {
  if (std::isfinite(v)) {
    out += fmt::format("\"{}\":{}", key, v);
  } else {
    out += fmt::format("\"{}\":null", key);
  }
}

// Booleans need their own branch because the unary plus would turn true into 1. For the other
// types it promotes a one-byte value to int, so 255 is written as digits and not as a character.
template <typename T>
void put_plain(std::string& out, const char* key, T v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += fmt::format("\"{}\":{}", key, v ? "true" : "false");
  } else {
    out += fmt::format("\"{}\":{}", key, +v);
  }
}

}  // namespace

// Returns the members without the enclosing braces, so the caller has to add them and can put
// members of its own beside these. The last member has no separator after it, as JSON allows no
// trailing comma.
std::string json_members(const Snapshot& s) {
  std::string out;
  const auto sep = [&out] { out += ','; };
  put_float(out, "encode_ms", s.encode_ms), sep();
  put_float(out, "decode_ms", s.decode_ms), sep();
  put_float(out, "rtt_ms", s.rtt_ms), sep();
  put_float(out, "out_mbps", s.out_mbps), sep();
  put_float(out, "target_mbps", s.target_mbps), sep();
  put_float(out, "recv_mbps", s.recv_mbps), sep();
  put_float(out, "fps", s.fps), sep();
  put_plain(out, "fec", s.fec), sep();
  put_plain(out, "rfi", s.rfi), sep();
  put_plain(out, "idr", s.idr), sep();
  put_plain(out, "cong", s.cong), sep();
  put_float(out, "stall_ms", s.stall_ms), sep();
  put_plain(out, "producer_stall", s.producer_stall), sep();
  put_plain(out, "decode_stall", s.decode_stall), sep();
  put_plain(out, "congested", s.congested), sep();
  put_plain(out, "video_codec", s.video_codec), sep();
  put_plain(out, "video_chroma", s.video_chroma), sep();
  put_plain(out, "lossless_state", s.lossless_state), sep();
  put_plain(out, "lossless_wait_ms", s.lossless_wait_ms), sep();
  put_plain(out, "lossless_bytes", s.lossless_bytes);
  return out;
}

// Squeezes each run of whitespace into one space and drops it at both ends: "a\n  b " becomes "a
// b", and a blank text becomes empty. Only ASCII whitespace is matched, so the bytes of a
// multi-byte UTF-8 character stay together.
std::string one_line(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    // Trailing whitespace leaves an empty word at the end, which must not add a space.
    if (i > start) {
      if (!out.empty()) out += ' ';
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

// The order of the tests is the priority: a failed output is reported even if it had started.
// Enabled audio that has neither started nor failed has no label yet.
std::optional<std::string> audio_label(bool enabled, bool output_failed, bool output_started) {
  if (!enabled) return "Audio off";
  if (output_failed) return "Audio unavailable";
  if (output_started) return "Audio on";
  return std::nullopt;
}

std::optional<std::string> format_name(std::uint8_t codec, std::uint8_t chroma) {
  static constexpr const char* kHevc[] = {"4:2:0 8-bit", "4:2:2 10-bit", "4:2:0 10-bit", "4:4:4 8-bit", "4:4:4 10-bit"};
  // Only the pair 255/255 means that no format is known. A pair with a single 255 falls through to
  // the unknown text.
  if (codec == 255 && chroma == 255) return std::nullopt;
  if (codec == 0 && chroma == 0) return "H.264 4:2:0 8-bit";
  // The limit on chroma keeps the index inside the five names; codec 1 with chroma 2 gives "HEVC
  // 4:2:0 10-bit".
  if (codec == 1 && chroma <= 4) return fmt::format("HEVC {}", kHevc[chroma]);
  if (codec == 2 && chroma == 4) return "ProRes 4444 4:4:4 10-bit";
  if (codec == 3 && chroma == 3) return "Lossless BGRA 4:4:4:4";
  return "unknown video format";
}

// Returns six texts in a fixed order, with a dash for a missing figure, so a value that comes and
// goes does not shift its neighbours. A measured 12.5 reads "Decode 12.50ms".
std::array<std::string, 6> StatusStrip::fields() const {
  const auto measured = [](const char* label, const std::optional<float>& v, const char* unit) {
    return v ? fmt::format("{} {:.2f}{}", label, *v, unit) : fmt::format("{} —", label);
  };
  std::vector<std::string> items;
  // Kinds other than 0 and 1 add no text, which includes the 2 that HudFeed::strip() sets for
  // other decoders.
  if (decoder_kind == 0) items.emplace_back("Software decode");
  if (decoder_kind == 1) items.emplace_back("Hardware decode");
  if (video_format) {
    if (auto name = format_name(video_format->first, video_format->second)) {
      // The strip names HEVC by its other name, which viewers of the figures know better.
      if (name->starts_with("HEVC")) name = "H.265" + name->substr(4);
      items.push_back(*name);
    }
  }
  if (video_size && video_size->first != 0 && video_size->second != 0) {
    items.push_back(fmt::format("{}×{}", video_size->first, video_size->second));
  }
  // Both texts are free-form, so line breaks are squeezed out to keep the strip on one line.
  if (detail) items.push_back(one_line(*detail));
  if (warning) items.push_back(fmt::format("⚠ {}", one_line(*warning)));
  std::string details = items.empty() ? "—" : fmt::format("{}", fmt::join(items, " · "));
  return {measured("Decode", decode_ms, "ms"),
          measured("Encode", encode_ms, "ms"),
          measured("Network RTT", rtt_ms, "ms"),
          measured("Bitrate", bitrate_mbps, "Mbps"),
          fps ? fmt::format("FPS {:.1f}", *fps) : std::string("FPS —"),
          std::move(details)};
}

}  // namespace qz_client::session_hud

namespace qz_client::viewer_hud_warnings {

namespace {

// The limit is exclusive: a sample exactly kFresh old is stale. One dated after ref gives a
// negative age and counts as fresh.
bool fresh(const std::optional<Instant>& at, Instant ref) { return at && ref - *at < kFresh; }
bool usable_rate(double r) { return std::isfinite(r) && r > 0; }
// Slow means longer than one frame lasts at this rate. At 60 frames per second that is 1000 / 60,
// about 16.7 ms, so 17 is slow and 16 is not. A rate of 0 has no frame time and is never slow.
bool slow(double ms, double rate) { return std::isfinite(ms) && ms >= 0 && usable_rate(rate) && ms > 1000.0 / rate; }

void clear(State::Streak& s) { s = {}; }

// Adds one slow sample to a streak. After a gap of kFresh or more, or after clear(), the streak
// starts over at t with a count of 1.
void advance(State::Streak& s, Instant t) {
  if (fresh(s.last, t)) {
    if (!s.start) s.start = t;
  } else {
    s.count = 0;
    s.start = t;
  }
  s.last = t;
  // The count stops at its maximum, since wrapping to 0 would silence a warning that still holds.
  if (s.count != std::numeric_limits<std::uint32_t>::max()) ++s.count;
}

}  // namespace

const char* warning_text(std::uint8_t code) {
  switch (code) {
    case kCongestion: return "Network congestion";
    case kDecode: return "High decode time";
    case kEncode: return "High encode time";
    case kCapture: return "Capture delay";
    default: return nullptr;
  }
}

void State::reset(Scope scope) {
  *this = State{};
  scope_ = scope;
}

// Takes the higher of the two rates while the host's figures are fresh: client 30 and host 60 give
// 60, so a decode has about 16.7 ms and not 33.3. An idle host gives no rate at all, and with
// stale host figures the client's rate stands alone.
std::optional<double> State::decode_rate(Instant t) const {
  double rate = client_fps_;
  if (fresh(host_at_, t)) {
    if (host_idle_) return std::nullopt;
    rate = std::max(client_fps_, host_fps_known_ ? host_fps_ : 0.0);
  }
  return rate;
}

bool State::decode_slow(Instant t) const {
  auto rate = decode_rate(t);
  return rate && slow(client_decode_ms_, *rate);
}

// Returns false and changes nothing for a sample of another scope or one no later than the last.
// HudFeed::handle() relies on this to drop the same sample.
bool State::observe_host(Scope scope, Instant t, const HostFigures& h) {
  if (scope != scope_ || (host_at_ && t <= *host_at_)) return false;
  // Judged before the members below are overwritten, because decode_slow() reads the host's rate
  // and idle state from them.
  const bool slow_before = client_present_ && fresh(client_at_, t) && decode_slow(t);
  // The counter is compared with the previous sample, so this must come before host_congestion_
  // and host_at_ are replaced. After a gap of kFresh or more a higher counter is not taken as a
  // rise.
  congestion_rising_ = fresh(host_at_, t) && host_seen_ && h.congestion > host_congestion_;
  host_seen_ = true;
  host_congestion_ = h.congestion;
  host_at_ = t;
  host_idle_ = (h.flags & 2) != 0;
  host_fps_ = h.fps;
  host_fps_known_ = h.fps != 0 && !host_idle_;
  // An idle host gets rate 0, for which slow() is false, so both host streaks end.
  const double r = host_idle_ ? 0.0 : h.fps;
  if (slow(h.encode_us / 1000.0, r)) advance(encode_streak_, t); else clear(encode_streak_);
  if (slow(h.stall_us / 1000.0, r)) advance(capture_streak_, t); else clear(capture_streak_);
  // The decode streak survives only if decoding was slow under the old host figures and still is
  // under the new ones. With a client rate of 30 and a 20 ms decode, a host going from 60 to 30
  // raises the limit from 16.7 to 33.3 ms and ends the streak.
  if (!(client_present_ && fresh(client_at_, t) && slow_before && decode_slow(t))) clear(decode_streak_);
  return true;
}

bool State::observe_client(Scope scope, Instant t, double d, double f) {
  if (scope != scope_ || (client_at_ && t <= *client_at_)) return false;
  client_at_ = t;
  client_present_ = true;
  client_decode_ms_ = d;
  client_fps_ = f;
  // The sample is still accepted and its figures kept; there is merely no frame rate to judge the
  // decode time by.
  if (!usable_rate(f) || (fresh(host_at_, t) && host_idle_)) {
    clear(decode_streak_);
    return true;
  }
  if (decode_slow(t)) advance(decode_streak_, t); else clear(decode_streak_);
  return true;
}

bool State::streak_warns(const Streak& s, Instant now) const {
  // Needs three slow samples that span two seconds, the last of them still fresh. With gaps below
  // kFresh, samples at 0, 1 and 2 s warn, while those at 0, 0.5 and 1 s do not yet.
  return s.count >= 3 && fresh(s.last, now) && s.start && *s.last - *s.start >= std::chrono::seconds(2);
}

std::uint8_t State::warning(Instant now) const {
  // The order of the tests is the priority. Congestion needs no streak: one rise of the counter
  // warns until the next host sample or until this one goes stale.
  if (fresh(host_at_, now) && congestion_rising_) return kCongestion;
  // Decoding is judged again at the present moment, since the rate it is measured against changes
  // once the host's figures go stale.
  if (streak_warns(decode_streak_, now) && client_present_ && decode_slow(now)) return kDecode;
  if (streak_warns(encode_streak_, now)) return kEncode;
  if (streak_warns(capture_streak_, now)) return kCapture;
  return kNoWarning;
}

}  // namespace qz_client::viewer_hud_warnings

namespace qz_client::linux {

void HudFeed::sync_scope(const Link& link) {
  // Cheap to call repeatedly: with an unchanged scope it leaves the figures and streaks alone.
  if (link.scope == warnings_.scope()) return;
  warnings_.reset(link.scope);
  host_stats_at_.reset();
  client_stats_at_.reset();
  format_at_.reset();
  video_flowing_ = false;
  client_fps_seen_.reset();
  host_stats_.reset();
  host_congested_ = false;
  format_.reset();
  prev_congestion_ = 0;
}

void HudFeed::host_derived(const hud::HostFigures& h) {
  snapshot_.encode_ms = static_cast<float>(h.encode_us / 1000.0);
  snapshot_.stall_ms = static_cast<float>(h.stall_us / 1000.0);
  snapshot_.out_mbps = static_cast<float>(h.out_kbps / 1000.0);
  snapshot_.target_mbps = static_cast<float>(h.target_kbps / 1000.0);
  snapshot_.rfi = h.rfi;
  snapshot_.idr = h.idr;
  snapshot_.cong = h.congestion;
  snapshot_.lossless_wait_ms = h.lossless_wait_ms;
  snapshot_.lossless_bytes = h.lossless_bytes;
  // 255 means the host named no codec; the format of the last accepted format event is used then,
  // and 255 stays if there is none.
  if (h.codec != 255) {
    snapshot_.video_codec = h.codec;
    snapshot_.video_chroma = h.chroma;
  } else {
    snapshot_.video_codec = format_ ? format_->codec : 255;
    snapshot_.video_chroma = format_ ? format_->chroma : 255;
  }
  snapshot_.lossless_state = h.lossless_state;
  // Either the host's own flag or an encode time above 15 ms counts: 15000 µs does not, 15001
  // does.
  snapshot_.producer_stall = (h.flags & 1) != 0 || h.encode_us > 15000;
}

void HudFeed::handle(const hud::HudEvent& event, const Link& link) {
  if (const auto* e = std::get_if<hud::HostStats>(&event)) {
    if (!warnings_.observe_host(e->scope, e->at, e->figures)) return;
    // Only an earlier sample of this scope tells whether the counter rose: the first one of a
    // connection or capture epoch is no congestion.
    const bool had_sample = host_stats_.has_value();
    host_stats_at_ = e->at;
    host_stats_ = e->figures;
    // Must precede the next line, which overwrites the counter it compares with.
    host_congested_ = had_sample && prev_congestion_ < e->figures.congestion;
    prev_congestion_ = e->figures.congestion;
    host_derived(e->figures);
    // A host rate of 0 leaves the last shown rate in place.
    if (e->figures.fps != 0) snapshot_.fps = e->figures.fps;
    snapshot_.decode_stall = snapshot_.decode_ms > 15;
    snapshot_.congested = host_congested_;
  } else if (const auto* e = std::get_if<hud::VideoFormat>(&event)) {
    if (e->scope != link.scope || link.epoch_mode == 2) return;
    if (format_at_ && e->at <= *format_at_) return;
    // The format packs three bytes, lowest first, for the last three members: 0x010201 unpacks to
    // 1, 2 and 1.
    format_ = Format{e->scope.epoch, e->width, e->height, static_cast<std::uint8_t>(e->format & 0xff),
                     static_cast<std::uint8_t>((e->format >> 8) & 0xff), static_cast<std::uint8_t>((e->format >> 16) & 0xff)};
    format_at_ = e->at;
    snapshot_.video_codec = format_->codec;
    snapshot_.video_chroma = format_->chroma;
  } else if (const auto* e = std::get_if<hud::ClientStats>(&event)) {
    if (!warnings_.observe_client(e->scope, e->at, e->decode_ms, e->fps)) return;
    client_stats_at_ = e->at;
    video_flowing_ = e->fps > 0;
    client_fps_seen_ = e->fps;
    snapshot_.fec = e->fec;
    snapshot_.decode_ms = e->decode_ms;
    snapshot_.recv_mbps = e->recv_mbps;
    snapshot_.rtt_ms = e->rtt_ms;
    // The host's rate wins whenever it is above 0; the client's fills in otherwise.
    snapshot_.fps = host_stats_ && host_stats_->fps > 0 ? host_stats_->fps : e->fps;
    if (host_stats_) {
      host_derived(*host_stats_);
    } else {
      // Without a host sample in this scope, default figures replace whatever an earlier scope
      // left in the snapshot.
      host_derived(hud::HostFigures{});
      snapshot_.producer_stall = false;
    }
    snapshot_.decode_stall = snapshot_.decode_ms > 15;
    snapshot_.congested = host_stats_ && host_congested_;
    // One record is written per accepted client sample, after the whole snapshot is up to date.
    // The first failure drops the recorder, so a broken log is reported once and not on each
    // sample.
    if (record_) {
      if (auto failure = record_(snapshot_)) {
        std::fprintf(stderr, "disabling session stats log after write failure: %s\n", failure->c_str());
        record_ = nullptr;
      }
    }
  }
}

// Forgets only the arrival times; the figures stay, because the next sample is still compared with
// them. strip() tests the ages itself and does not depend on this having run.
void HudFeed::expire(hud::Instant now) {
  if (host_stats_at_ && now - *host_stats_at_ >= viewer_hud_warnings::kFresh) host_stats_at_.reset();
  if (client_stats_at_ && now - *client_stats_at_ >= viewer_hud_warnings::kFresh) client_stats_at_.reset();
}

session_hud::StatusStrip HudFeed::strip(hud::Instant now, std::uint64_t current_epoch, bool warnings_on) const {
  session_hud::StatusStrip s;
  const bool host_fresh = host_stats_at_ && now - *host_stats_at_ < viewer_hud_warnings::kFresh;
  const bool client_fresh = client_stats_at_ && now - *client_stats_at_ < viewer_hud_warnings::kFresh;
  if (host_fresh && host_stats_) {
    s.encode_ms = host_stats_->encode_us / 1000.0f;
    s.bitrate_mbps = host_stats_->out_kbps / 1000.0f;
    if (host_stats_->fps != 0) s.fps = host_stats_->fps;
  }
  if (client_fresh) {
    s.decode_ms = snapshot_.decode_ms;
    s.rtt_ms = snapshot_.rtt_ms;
    // The client's rate is used only when the host gave none, so the host's figure wins while it
    // is fresh and not 0.
    if (!s.fps && client_fps_seen_) s.fps = *client_fps_seen_;
  }
  // The format has no age limit, as it is reported separately from the periodic figures. It is
  // tied to the epoch instead, so that of an earlier one is not shown.
  if (format_ && format_->epoch == current_epoch) {
    s.video_size = std::pair{format_->width, format_->height};
    s.video_format = std::pair{format_->codec, format_->chroma};
    s.decoder_kind = format_->decoder <= 1 ? format_->decoder : 2;
  }
  if (warnings_on) {
    if (const char* text = viewer_hud_warnings::warning_text(warnings_.warning(now))) s.warning = text;
  }
  return s;
}

}  // namespace qz_client::linux
