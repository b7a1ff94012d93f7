// The session's live figures on the window thread: the HUD events the session side sends (the
// host's statistics, the video format in use, the viewer's own decode statistics), the warning
// detector that turns them into at most one warning, the statistics snapshot the status strip and
// the statistics log read, and the status strip's six texts.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qz_client::session_hud {

// One statistics sample, every field always present.
struct Snapshot {
  float encode_ms = 0, decode_ms = 0, rtt_ms = 0, out_mbps = 0, target_mbps = 0, recv_mbps = 0, fps = 0;
  std::uint64_t fec = 0;
  std::uint32_t rfi = 0, idr = 0, cong = 0;
  float stall_ms = 0;
  bool producer_stall = false, decode_stall = false, congested = false;
  std::uint8_t video_codec = 255, video_chroma = 255, lossless_state = 255;
  std::uint32_t lossless_wait_ms = 0, lossless_bytes = 0;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
// The twenty members, in their order, as members of an enclosing JSON object (no braces); a
// float that is not finite is null.
std::string json_members(const Snapshot& snapshot);

// The status strip's figures for one frame.
struct StatusStrip {
  std::optional<float> decode_ms, encode_ms, rtt_ms, bitrate_mbps, fps;
  std::optional<std::string> detail, warning;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> video_size;
  std::optional<std::pair<std::uint8_t, std::uint8_t>> video_format;  // codec kind, chroma
  std::uint8_t decoder_kind = 2;  // 0 software, 1 hardware, 2 not known

  // Decode, encode, round trip, bitrate, frame rate, details.
  std::array<std::string, 6> fields() const;
};
// The strip's audio item: "Audio off" when the viewer switched sound off, "Audio unavailable"
// when it is on and the output failed, "Audio on" once the output started; none while it is
// still starting.
std::optional<std::string> audio_label(bool enabled, bool output_failed, bool output_started);
// The words of `text` joined by single spaces.
std::string one_line(std::string_view text);
// The stream format's name ("HEVC 4:2:0 8-bit", ...; the strip shows "H.265" for "HEVC"); none
// for codec and chroma 255.
std::optional<std::string> format_name(std::uint8_t codec, std::uint8_t chroma);

}  // namespace qz_client::session_hud

namespace qz_client::linux::hud {

using Instant = std::chrono::steady_clock::time_point;

// A connection generation and capture epoch: events of another scope change nothing.
struct Scope {
  std::uint64_t generation = 0, epoch = 0;
  friend bool operator==(const Scope&, const Scope&) = default;
};

struct HostFigures {
  std::uint32_t encode_us = 0, stall_us = 0, out_kbps = 0, target_kbps = 0, rfi = 0, idr = 0, congestion = 0;
  std::uint32_t lossless_wait_ms = 0, lossless_bytes = 0;
  std::uint16_t fps = 0;
  std::uint16_t flags = 0;  // bit 0: the host's producer stalled; bit 1: the host is idle
  std::uint8_t codec = 255, chroma = 255, lossless_state = 255;
};

struct HostStats {
  Instant at{};
  Scope scope;
  HostFigures figures;
};
struct VideoFormat {
  Instant at{};
  Scope scope;
  std::uint32_t width = 0, height = 0;
  std::uint32_t format = 0;  // byte 0 decoder kind, byte 1 codec, byte 2 chroma
};
struct ClientStats {
  Instant at{};
  Scope scope;
  std::uint64_t fec = 0;
  float decode_ms = 0, recv_mbps = 0, fps = 0, rtt_ms = 0;
};
using HudEvent = std::variant<HostStats, VideoFormat, ClientStats>;
// What the session side may have queued for the window at once; the newest beyond it is dropped.
inline constexpr std::size_t kHudCapacity = 64;

}  // namespace qz_client::linux::hud

namespace qz_client::viewer_hud_warnings {

using qz_client::linux::hud::HostFigures;
using qz_client::linux::hud::Instant;
using qz_client::linux::hud::Scope;

inline constexpr std::chrono::milliseconds kFresh{2500};

enum Warning : std::uint8_t { kCongestion = 0, kDecode = 1, kEncode = 2, kCapture = 3, kNoWarning = 4 };
const char* warning_text(std::uint8_t code);

class State {
 public:
  bool observe_host(Scope scope, Instant at, const HostFigures& host);
  bool observe_client(Scope scope, Instant at, double decode_ms, double fps);
  std::uint8_t warning(Instant now) const;
  // Forgets everything and follows `scope` from now on.
  void reset(Scope scope);
  const Scope& scope() const noexcept { return scope_; }

  struct Streak {
    std::optional<Instant> start, last;
    std::uint32_t count = 0;
  };

 private:
  // The frame rate the decode time is measured against at `t`; none: the check is abandoned
  // (the host is idle).
  std::optional<double> decode_rate(Instant t) const;
  bool decode_slow(Instant t) const;
  bool streak_warns(const Streak& s, Instant now) const;

  bool host_fps_known_ = false;
  double host_fps_ = 0;
  bool client_present_ = false;
  double client_decode_ms_ = 0, client_fps_ = 0;
  bool host_seen_ = false;
  std::uint32_t host_congestion_ = 0;
  std::optional<Instant> host_at_, client_at_;
  Streak decode_streak_, encode_streak_, capture_streak_;
  Scope scope_;
  bool host_idle_ = false;
  bool congestion_rising_ = false;
};

}  // namespace qz_client::viewer_hud_warnings

namespace qz_client::linux {

// The window thread's HUD figures: the events drained each turn, the warning detector, and the
// snapshot the status strip and the statistics log read.
class HudFeed {
 public:
  struct Link {
    hud::Scope scope;
    std::uint8_t epoch_mode = 0;  // 2: the capture epoch was invalidated
  };
  // Where accepted client samples' snapshots go (the statistics log); an error text stops it.
  using Record = std::function<std::optional<std::string>(const session_hud::Snapshot&)>;

  // Aligns the detector with the link's scope: a new scope forgets every figure but the snapshot.
  void sync_scope(const Link& link);
  // One event; `link` is the session link as it is now.
  void handle(const hud::HudEvent& event, const Link& link);
  // After a batch: figures 2.5 s old are no longer fresh.
  void expire(hud::Instant now);

  void set_record(Record record) { record_ = std::move(record); }

  const session_hud::Snapshot& snapshot() const noexcept { return snapshot_; }
  const viewer_hud_warnings::State& warnings() const noexcept { return warnings_; }
  const std::optional<hud::HostFigures>& host_stats() const noexcept { return host_stats_; }
  const std::optional<hud::Instant>& host_stats_at() const noexcept { return host_stats_at_; }
  const std::optional<hud::Instant>& client_stats_at() const noexcept { return client_stats_at_; }
  bool video_flowing() const noexcept { return video_flowing_; }
  struct Format {
    std::uint64_t epoch = 0;
    std::uint32_t width = 0, height = 0;
    std::uint8_t decoder = 2, codec = 255, chroma = 255;
  };
  const std::optional<Format>& format() const noexcept { return format_; }

  // The strip's figures for a frame at `now` with the link's current epoch (HUD warnings on or off).
  session_hud::StatusStrip strip(hud::Instant now, std::uint64_t current_epoch, bool warnings_on) const;

 private:
  void host_derived(const hud::HostFigures& h);

  viewer_hud_warnings::State warnings_;
  std::optional<hud::HostFigures> host_stats_;
  bool host_congested_ = false;
  std::optional<hud::Instant> host_stats_at_, client_stats_at_, format_at_;
  std::optional<float> client_fps_seen_;
  bool video_flowing_ = false;
  std::uint32_t prev_congestion_ = 0;
  std::optional<Format> format_;
  session_hud::Snapshot snapshot_;
  Record record_;
};

}  // namespace qz_client::linux
