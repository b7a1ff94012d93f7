#include "host/encode/loop.hpp"
#include "host/session/helpers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "host/encode/scale_bgra.hpp"
#include "host/managed/decoded_ack.hpp"

namespace qz_host::linux::codec {

ProbedEncoder probe_rebuild_encoder(EncoderKind kind, SessionFormat format, qz_proto::scale::Size target,
                                    qz_proto::scale::Size capture, std::uint32_t fps, std::uint32_t bitrate,
                                    const CapturedImage& frame, const std::vector<std::shared_ptr<Viewer>>& viewers,
                                    const SelectEnv& env) {
  if (frame.width != capture.width || frame.height != capture.height) {
    throw qz_base::Error("captured frame geometry changed before encoder rebuild");
  }
  SelectRequest req;
  req.kind = kind;
  req.codec = format.codec;
  req.chroma = format.chroma;
  for (const auto& v : viewers) {
    std::lock_guard fb(v->feedback->mutex);
    req.viewer_formats.push_back(v->feedback->formats);
  }
  // With nobody sent pictures yet (a Team viewer's format asked for while only tools-only viewers
  // remain), the encoder is made for the one viewer that asked: with no list at all, selection
  // would settle on 4:2:0 8-bit whatever was asked.
  if (viewers.empty()) req.viewer_formats.push_back(codec::FormatList{std::vector<codec::SessionFormat>{format}});
  req.codec_automatic = false;
  req.target_width = target.width;
  req.target_height = target.height;
  req.capture_width = capture.width;
  req.capture_height = capture.height;
  req.use_ladder = false;
  req.fps = fps;
  req.bitrate = bitrate;
  return select_and_probe_encoder(req, frame.bgra, env);
}

const std::vector<SessionFormat>& encodable_formats() {
  static const std::vector<SessionFormat> all{{Codec::Hevc, Chroma::Yuv420_8},
                                              {Codec::H264, Chroma::Yuv420_8},
                                              {Codec::Hevc, Chroma::Yuv420_10},
                                              {Codec::Hevc, Chroma::Yuv444_8},
                                              {Codec::Hevc, Chroma::Yuv444_10}};
  return all;
}

std::vector<SessionFormat> producible_formats(EncoderKind kind, const EncoderInventory& inventory) {
  bool cuda = false;
  bool vaapi = false;
  if (kind != EncoderKind::Software) {
    for (GpuTier t : {GpuTier::Discrete, GpuTier::Integrated, GpuTier::Unknown}) {
      for (const auto& d : inventory.tier(t)) {
        cuda = cuda || d.kind == InventoryDevice::Kind::Cuda;
        vaapi = vaapi || (kind == EncoderKind::Auto && d.kind == InventoryDevice::Kind::Vaapi);
      }
    }
  }
  const bool software = kind != EncoderKind::Nvenc;
  std::vector<SessionFormat> out;
  for (const auto& f : encodable_formats()) {
    const bool by_vaapi = vaapi && f.chroma == Chroma::Yuv420_8;
    const bool by_software = software && f.codec == Codec::H264 && f.chroma == Chroma::Yuv420_8;
    if (cuda || by_vaapi || by_software) out.push_back(f);
  }
  return out;
}

}  // namespace qz_host::linux::codec

namespace qz_host::linux::encoder {

namespace vs = qz_stream::viewer_send;
using qz_base::Instant;
using namespace std::chrono_literals;

namespace {
// A viewer's sender is behind when a frame waits behind the one it is sending.
constexpr std::size_t kBacklog = 2;
// The longest the loop waits for one stall of a viewer's sender (a key frame takes three
// intervals to pace) before it goes on for the viewers that keep up and lets the slow one's
// queue take or drop frames.
constexpr int kGiveWayIntervals = 4;
// How soon a waiting loop looks again.
constexpr auto kGiveWayPoll = 1ms;
}  // namespace

std::uint32_t bitrate_bps(std::uint64_t mbps) {
  // mbps x 10^6 overflows 32 bits above 4294 Mbit/s; the product is taken in 64 bits.
  const std::uint64_t bps = mbps * 1000000u;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(bps, std::numeric_limits<std::uint32_t>::max()));
}

struct EncodeLoop::Snapshot {
  std::vector<std::pair<const void*, codec::FormatList>> entries;
  bool operator==(const Snapshot&) const = default;
};

namespace {

// Only the automatic choice may scale the capture to another size of the ladder at the start.
bool uses_ladder(const Options& o) { return o.encoder_kind == codec::EncoderKind::Auto && !o.encode_height; }

// The sizes part of the first selection's request.
void first_size_fields(codec::SelectRequest& req, const Options& o, const qz_proto::scale::ScaleController& scale) {
  const auto target = scale.current_size();
  req.target_width = target.width;
  req.target_height = target.height;
  req.capture_width = o.width;
  req.capture_height = o.height;
  req.use_ladder = uses_ladder(o);
}

}  // namespace

std::vector<qz_proto::scale::Size> EncodeLoop::first_sizes(const Options& options) {
  codec::SelectRequest req;
  first_size_fields(req, options,
                    qz_proto::scale::ScaleController(options.width, options.height, options.encode_height,
                                                     options.adaptive));
  return codec::planned_sizes(req);
}

EncodeLoop::EncodeLoop(Options options, std::shared_ptr<ViewerList> viewers, capture::Source& source,
                       std::shared_ptr<EncoderLifecycle> lifecycle, Env env)
    : opt_(options),
      viewers_(std::move(viewers)),
      source_(source),
      lifecycle_(std::move(lifecycle)),
      env_(std::move(env)),
      inventory_(env_.inventory ? *env_.inventory : codec::EncoderInventory::discover()),
      scale_(opt_.width, opt_.height, opt_.encode_height, opt_.adaptive) {
  if (!env_.log) env_.log = default_log();
  if (opt_.fps == 0) opt_.fps = 1;
  explicit_codec_ = opt_.codec_option.has_value();
  session_codec_ = opt_.codec_option.value_or(opt_.encoder_kind == codec::EncoderKind::Software ? codec::Codec::H264
                                                                                          : codec::Codec::Hevc);
  use_ladder_ = uses_ladder(opt_);
  interval_ = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(1.0 / opt_.fps));
}

EncodeLoop::~EncodeLoop() = default;

Instant EncodeLoop::now() const { return env_.clock ? env_.clock->now() : qz_base::default_clock().now(); }

void EncodeLoop::log(LogStream s, std::string_view line) { env_.log(s, line); }

bool EncodeLoop::idle_for(std::int64_t ms) const {
  if (!env_.signals) return true;
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
  const std::int64_t idle = std::max<std::int64_t>(0, now_ms - env_.signals->last_input_ms.load());
  return idle >= ms;
}

bool EncodeLoop::copy_viewers(std::vector<std::shared_ptr<Viewer>>& out) {
  std::lock_guard life(lifecycle_->mutex);
  {
    std::lock_guard list(viewers_->mutex);
    auto& v = viewers_->viewers;
    v.erase(std::remove_if(v.begin(), v.end(), [](const auto& x) { return x->connection->close_reason().has_value(); }),
            v.end());
    out = v;
  }
  // The session's other viewers are asked with the lifecycle still locked, so that one joining
  // meanwhile either counts here or finds the encoder stopped.
  if (!out.empty() || (env_.others_open && env_.others_open())) return true;
  lifecycle_->running = false;
  return false;
}

bool EncodeLoop::idle_turn() {
  // The desktop going away still closes everyone, and a Team request is still answered, so that
  // a Team viewer joining is not refused for want of an answer.
  if (close_terminal_capture()) return false;
  if (env_.managed_format) managed_format_step({});
  if (!idle_) {
    idle_ = true;
    leave_still();
    // Whatever a viewer that left acknowledged or lost tells nothing of the next one's stream.
    reset_recovery();
  }
  key_owed_ = true;
  deadline_ = now() + interval_;
  return true;
}

void EncodeLoop::end_idle() {
  // Nothing was read while nobody was sent pictures: the viewer that ends the wait starts from
  // the desktop as it is now, and a fresh grab follows.
  idle_ = false;
  catch_up_last_frame();
  if (auto* live = std::get_if<std::unique_ptr<capture::Capture>>(&source_); live && *live) (*live)->capture_once();
}

EncodeLoop::Snapshot EncodeLoop::snapshot_locked() {
  Snapshot s;
  for (const auto& v : viewers_->viewers) {
    if (v->connection->close_reason()) continue;
    std::lock_guard fb(v->feedback->mutex);
    s.entries.emplace_back(v->connection.get(), v->feedback->formats);
  }
  return s;
}

EncodeLoop::Snapshot EncodeLoop::snapshot() {
  std::lock_guard list(viewers_->mutex);
  return snapshot_locked();
}

void EncodeLoop::require_same_viewers_locked(const Snapshot& before, const char* changed) {
  if (!(snapshot_locked() == before)) throw qz_base::Error(changed);
}

std::vector<codec::FormatList> EncodeLoop::format_lists(const Snapshot& s) const {
  std::vector<codec::FormatList> out;
  for (const auto& e : s.entries) out.push_back(e.second);
  return out;
}

void EncodeLoop::close_all(std::uint32_t code, const std::string& reason) {
  std::vector<std::shared_ptr<Viewer>> copy;
  {
    std::lock_guard list(viewers_->mutex);
    copy = viewers_->viewers;
  }
  for (const auto& v : copy) v->connection->close(code, reason);
}

codec::SelectEnv EncodeLoop::select_env() {
  codec::SelectEnv e;
  e.inventory = &inventory_;
  e.factory = env_.factory ? env_.factory : &default_factory_;
  e.clock = env_.clock;
  e.log = env_.log;
  return e;
}

std::optional<EncodeLoop::LastFrame> EncodeLoop::newest_captured() {
  auto* live = std::get_if<std::unique_ptr<capture::Capture>>(&source_);
  if (!live || !*live) return std::nullopt;
  auto& cap = **live;
  // The queue may hold pictures from before this session or from a while with nobody to send
  // them to; the last one published may be newer still when the queue would take no more.
  std::optional<capture::CapturedFrame> f = cap.next_frame(std::chrono::nanoseconds(0));
  if (auto published = cap.last_frame(); published && (!f || published->captured_at > f->captured_at)) {
    f = std::move(published);
  }
  if (!f) return std::nullopt;
  auto bytes = f->pixels.bytes();
  return LastFrame{f->captured_at, std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end()),
                   f->width, f->height};
}

void EncodeLoop::catch_up_last_frame() {
  auto newest = newest_captured();
  if (newest && (!last_frame_ || newest->at >= last_frame_->at)) last_frame_ = std::move(newest);
}

std::optional<EncodeLoop::LastFrame> EncodeLoop::acquire_first_frame() {
  if (auto* synth = std::get_if<capture::SyntheticBgra>(&source_)) {
    auto px = synth->next();
    return LastFrame{now(), std::make_shared<const std::vector<std::uint8_t>>(px.begin(), px.end()), synth->width(),
                     synth->height()};
  }
  auto& cap = *std::get<std::unique_ptr<capture::Capture>>(source_);
  auto first = newest_captured();
  // The session starts from what the capture holds, and a fresh grab follows at once: the
  // screen may have changed since that was read.
  cap.capture_once();
  if (first) return first;
  std::optional<capture::CapturedFrame> f;
  const Instant until = now() + 2s;
  while (!f && now() < until) {
    f = cap.next_frame(50ms);
    if (!f && env_.clock == nullptr) continue;
    if (!f) break;  // a test clock does not move by itself: one bounded wait is all there is
  }
  if (!f) return std::nullopt;
  auto bytes = f->pixels.bytes();
  return LastFrame{f->captured_at, std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end()),
                   f->width, f->height};
}

std::optional<EncodeLoop::LastFrame> EncodeLoop::acquire_frame(bool& timed_out) {
  timed_out = false;
  if (auto* synth = std::get_if<capture::SyntheticBgra>(&source_)) {
    auto px = synth->next();
    return LastFrame{now(), std::make_shared<const std::vector<std::uint8_t>>(px.begin(), px.end()), synth->width(),
                     synth->height()};
  }
  auto& cap = *std::get<std::unique_ptr<capture::Capture>>(source_);
  auto f = cap.next_frame(2 * interval_);
  if (f) {
    const auto age = now() - f->captured_at;
    stats_.age_ns += static_cast<std::uint64_t>(std::max<std::int64_t>(0, age.count()));
    ++stats_.age_count;
  } else {
    timed_out = true;
    ++stats_.static_turns;
    const Instant t = now();
    const bool quiet = stats_.frames > 0 && idle_for(600);
    if (!quiet && (!last_capture_request_ || t - *last_capture_request_ > 80ms)) {
      cap.capture_once();
      ++stats_.forced;
      last_capture_request_ = t;
    }
    return std::nullopt;
  }
  auto bytes = f->pixels.bytes();
  return LastFrame{f->captured_at, std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end()),
                   f->width, f->height};
}

codec::ProbedEncoder EncodeLoop::rebuild(codec::SessionFormat format, qz_proto::scale::Size target,
                                         std::uint32_t bitrate, const std::vector<std::shared_ptr<Viewer>>& viewers) {
  if (!last_frame_) throw qz_base::Error("no authorized capture frame for encoder format switch");
  const codec::CapturedImage frame{last_frame_->width, last_frame_->height, *last_frame_->pixels};
  return codec::probe_rebuild_encoder(opt_.encoder_kind, format, target, {opt_.width, opt_.height}, opt_.fps, bitrate,
                                      frame, viewers, select_env());
}

void EncodeLoop::reset_stream() {
  stream_start_ = counter_ == std::numeric_limits<std::uint64_t>::max() ? counter_ : counter_ + 1;
  tracker_ = qz_proto::rfi::HostFrameTracker(16);
  slots_ = qz_proto::rfi::LtrSlots(4);
  cached_config_.reset();
}

void EncodeLoop::reset_recovery() {
  tracker_ = qz_proto::rfi::HostFrameTracker(16);
  slots_ = qz_proto::rfi::LtrSlots(4);
  force_key_ = true;
}

void EncodeLoop::install(codec::ProbedEncoder probed, bool set_size, bool set_ceiling, const char* ceiling_error,
                         bool managed_active) {
  encoder_ = std::move(probed.encoder);
  key_ = probed.key;
  codec_ = probed.codec;
  chroma_ = probed.chroma;
  waiting_ = std::move(probed.frames);
  if (set_size) {
    enc_w_ = probed.width;
    enc_h_ = probed.height;
  }
  reset_stream();
  if (set_ceiling) {
    try {
      scale_.set_encoder_ceiling(qz_proto::scale::Size{probed.width, probed.height});
    } catch (const qz_proto::scale::EncoderCeilingFailure& e) {
      throw qz_base::Error(fmt::format(fmt::runtime(ceiling_error), e.what()));
    }
  }
  if (managed_active && env_.managed_format) {
    std::lock_guard managed(env_.managed_format->mutex);
    env_.managed_format->current = codec::SessionFormat{codec_, chroma_};
  }
}

bool EncodeLoop::first_selection(const LastFrame& first, std::optional<codec::ProbedEncoder>& probed) {
  codec::SelectRequest req;
  req.kind = opt_.encoder_kind;
  req.codec = session_codec_;
  req.chroma = opt_.chroma;
  req.codec_automatic = !explicit_codec_;
  first_size_fields(req, opt_, scale_);
  req.fps = opt_.fps;
  req.bitrate = bitrate_bps(opt_.mbps);
  auto give_up = [&](const std::string& reason) {
    log(LogStream::Err, "closing viewer: " + reason);
    close_all(0, reason);
    return false;
  };
  for (int attempt = 1;; ++attempt) {
    const Snapshot before = snapshot();
    req.viewer_formats = format_lists(before);
    try {
      probed = codec::select_and_probe_encoder(req, *first.pixels, select_env());
    } catch (const qz_base::Error& e) {
      return give_up(fmt::format("no common video encoder: {}", e.what()));
    }
    std::unique_lock list(viewers_->mutex);
    if (!(snapshot_locked() == before)) {
      list.unlock();
      probed.reset();
      if (attempt == 3) return give_up("viewer capabilities kept changing during encoder validation");
      log(LogStream::Err, "viewer membership or capabilities changed during encoder validation; retrying");
      continue;
    }
    if (!capture::source_authority_matches(source_, opt_.width, opt_.height)) {
      throw qz_base::Error("capture authority or geometry changed during encoder validation");
    }
    install(std::move(*probed), true, true, "selected encoder size cannot bound scale ladder: {}", true);
    if (env_.managed_format) {
      std::lock_guard managed(env_.managed_format->mutex);
      auto& mf = *env_.managed_format;
      mf.failed = failed_formats_;
      mf.supported = codec::producible_formats(opt_.encoder_kind, inventory_);
    }
    return true;
  }
}

bool EncodeLoop::start() {
  log(LogStream::Out, fmt::format("encode ladder: {}  (adaptive: {})", qz_proto::scale::ladder_text(scale_.ladder()),
                                  opt_.adaptive));
  auto first = acquire_first_frame();
  // A capture that ended before its first picture is the desktop going away, not a fault of
  // this session: the viewers are told so as when it ends later.
  if (!first && close_terminal_capture()) return false;
  if (!first) {
    const std::string reason = "no authorized capture frame was available for encoder validation";
    log(LogStream::Err, "closing viewer: " + reason);
    close_all(0, reason);
    return false;
  }
  if (first->width != opt_.width || first->height != opt_.height) {
    throw qz_base::Error("authorized capture geometry changed before encoder selection");
  }
  const Instant t0 = now();
  std::optional<codec::ProbedEncoder> probed;
  if (!first_selection(*first, probed)) return false;
  const double ms = std::chrono::duration<double, std::milli>(now() - t0).count();
  log(LogStream::Out, fmt::format("encoder built in {}ms ({}x{})", ms, enc_w_, enc_h_));
  if (enc_w_ != opt_.width || enc_h_ != opt_.height) {
    log(LogStream::Out, fmt::format("encoding at {}x{} (capture {}x{})", enc_w_, enc_h_, opt_.width, opt_.height));
  }
  start_time_ = now();
  next_mark_ = start_time_;
  deadline_ = start_time_;
  backoff_changed_ = start_time_ - 10s;
  last_frame_ = std::move(first);
  return true;
}

bool EncodeLoop::close_terminal_capture() {
  // The session service's viewers may come back once the desktop has changed hands; those of
  // other roles are told the desktop is gone.
  const bool service = static_cast<bool>(env_.handoff_requested);
  auto close_viewers = [&] {
    capture_ended_ = true;
    const std::uint32_t code = service ? 75 : 77;
    const std::string reason = service ? "Linux desktop changing" : "Linux desktop unavailable";
    close_all(code, reason);
    if (env_.close_others) env_.close_others(code, reason);
  };
  if (service && env_.handoff_requested()) {
    log(LogStream::Err, "Linux session handoff requested");
    close_viewers();
    return true;
  }
  auto* live = std::get_if<std::unique_ptr<capture::Capture>>(&source_);
  if (!live || !*live) return false;
  auto err = (*live)->terminal_error();
  if (!err) return false;
  log(LogStream::Err, "capture session ended: " + *err);
  if (env_.capture_failed) env_.capture_failed->store(true);
  close_viewers();
  return true;
}

void EncodeLoop::display_switch(std::uint8_t c) {
  auto& sw = *env_.switching;
  const std::size_t n = sw.displays.size();
  if (n == 0) {
    log(LogStream::Err, "display switching is not available on this capture backend");
    return;
  }
  const auto choices = capture::display_choices(sw.displays);
  if (c >= choices.size()) {
    log(LogStream::Err,
        fmt::format("client asked for choice {}, which this host does not offer ({} available)", c, choices.size()));
    return;
  }
  const std::optional<std::size_t> target = capture::target_of(c, n);
  auto* live = std::get_if<std::unique_ptr<capture::Capture>>(&source_);
  if (target == sw.current || !live) return;
  std::unique_ptr<capture::Capture> next = sw.parked ? sw.parked->take(target) : nullptr;
  if (!next) {
    try {
      next = sw.start ? sw.start(target)
                      : capture::start_capture(capture::Backend::X11, target, opt_.fps, false, sw.show_cursor);
    } catch (const qz_base::Error& e) {
      log(LogStream::Err, fmt::format("could not switch: {}", e.chain()));
      return;
    }
  }
  std::unique_ptr<capture::Capture> old = std::move(*live);
  *live = std::move(next);
  if (sw.park_replaced && sw.parked && old && old->can_park()) {
    sw.parked->park(sw.current, std::move(old));
  }
  old.reset();
  auto& cap = **live;
  cap.set_paused(false);
  sw.current = target;
  const auto sizes = cap.sizes();
  if (sw.aim_input) {
    sw.aim_input(capture::input_rect(sw.displays, target, static_cast<double>(sizes.logical_width),
                                     static_cast<double>(sizes.logical_height)));
  }
  if (sw.announce) sw.announce(choices, sizes, c);
  opt_.width = sizes.width;
  opt_.height = sizes.height;
  scale_ = qz_proto::scale::ScaleController(opt_.width, opt_.height, opt_.encode_height, opt_.adaptive);
  last_frame_.reset();
  // A capture resumed from the parked ones still holds the picture of when it was paused; it
  // reads a fresh one on resuming, which is worth a short wait.
  std::optional<LastFrame> first;
  if (auto fresh = cap.next_frame(200ms)) {
    auto bytes = fresh->pixels.bytes();
    first = LastFrame{fresh->captured_at, std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end()),
                      fresh->width, fresh->height};
  }
  if (!first) first = acquire_first_frame();
  if (!first) throw qz_base::Error("display changed but no authorized capture frame arrived");
  waiting_.clear();
  encoder_.release();
  codec::SelectRequest req;
  req.kind = opt_.encoder_kind;
  req.codec = session_codec_;
  req.chroma = chroma_;
  req.codec_automatic = !explicit_codec_;
  first_size_fields(req, opt_, scale_);
  req.fps = opt_.fps;
  req.bitrate = bitrate_bps(opt_.mbps);
  const Snapshot before = snapshot();
  req.viewer_formats = format_lists(before);
  auto probed = codec::select_and_probe_encoder(req, *first->pixels, select_env());
  if (!capture::source_authority_matches(source_, opt_.width, opt_.height)) {
    throw qz_base::Error("capture authority changed during display encoder reset");
  }
  {
    std::lock_guard list(viewers_->mutex);
    require_same_viewers_locked(before, "viewer capabilities changed during display encoder reset");
    install(std::move(probed), true, true, "display encoder size cannot bound scale ladder: {}", true);
  }
  last_frame_ = std::move(first);
  log(LogStream::Out, target ? fmt::format("display {} is live", *target) : std::string("every display is live"));
  pending_key_ = true;
  leave_still();
}

double EncodeLoop::session_bitrate(const std::vector<std::shared_ptr<Viewer>>& viewers) const {
  double b = std::numeric_limits<double>::max();
  for (const auto& v : viewers) {
    if (!v->cells.bitrate) continue;
    const std::uint32_t parity = v->cells.parity ? v->cells.parity->load() : 0;
    b = std::min(b, vs::video_share_of_estimate(static_cast<double>(v->cells.bitrate->load()), parity));
  }
  return b;
}

static std::uint32_t clamp_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

bool EncodeLoop::format_step(const std::vector<std::shared_ptr<Viewer>>& viewers) {
  if (env_.managed_format) {
    managed_format_step(viewers);
    return true;
  }
  for (;;) {
    auto lists = format_lists(snapshot());
    codec::SessionFormat wanted;
    try {
      wanted = qz_codec_core::session_format::negotiate_session_format(session_codec_, opt_.chroma, lists,
                                                                       failed_formats_, explicit_codec_);
    } catch (const qz_base::Error& e) {
      for (const auto& v : viewers) {
        codec::FormatList formats;
        {
          std::lock_guard fb(v->feedback->mutex);
          formats = v->feedback->formats;
        }
        if (!qz_codec_core::session_format::can_receive_session_format(codec_, chroma_, formats, explicit_codec_)) {
          log(LogStream::Err, fmt::format("closing incompatible viewer while preserving current stream: {}", e.what()));
          v->connection->close(0, e.what());
        }
      }
      return false;  // the turn ends here
    }
    if (std::find(failed_formats_.begin(), failed_formats_.end(), wanted) != failed_formats_.end()) {
      log(LogStream::Err, fmt::format("encoder format {}/{} already failed; retaining current stream",
                                      qz_codec_core::to_string(wanted.codec), qz_codec_core::to_string(wanted.chroma)));
      return true;
    }
    if (wanted.codec == codec_ && wanted.chroma == chroma_) return true;
    if (format_switch(wanted, viewers, std::nullopt) != Switch::TryNext) return true;
  }
}

void EncodeLoop::managed_format_step(const std::vector<std::shared_ptr<Viewer>>& viewers) {
  auto& mf = *env_.managed_format;
  const std::optional<managed_format::Request> request = mf.pending();
  if (!request) return;
  const codec::SessionFormat wanted = request->format;
  if (std::find(failed_formats_.begin(), failed_formats_.end(), wanted) != failed_formats_.end()) {
    // The request stays until the session withdraws it; it is reported once, not every turn.
    if (retained_request_ != request->generation) {
      log(LogStream::Err, fmt::format("encoder format {}/{} already failed; retaining current stream",
                                      qz_codec_core::to_string(wanted.codec), qz_codec_core::to_string(wanted.chroma)));
      retained_request_ = request->generation;
    }
    return;
  }
  if (wanted.codec == codec_ && wanted.chroma == chroma_) {
    (void)mf.complete(*request, true);
    return;
  }
  (void)format_switch(wanted, viewers, request);
}

EncodeLoop::Switch EncodeLoop::format_switch(codec::SessionFormat wanted,
                                             const std::vector<std::shared_ptr<Viewer>>& viewers,
                                             const std::optional<managed_format::Request>& request) {
  const Snapshot before = snapshot();
  // The current encoder stays alive while the new one is probed.
  codec::ProbedEncoder probed;
  try {
    probed = rebuild(wanted, {enc_w_, enc_h_}, bitrate_bps(opt_.mbps), viewers);
    // A Team request is met only by the format it asked for: another one is no answer to it.
    if (request && (probed.codec != wanted.codec || probed.chroma != wanted.chroma)) {
      throw qz_base::Error(fmt::format("the encoder built {}/{}", qz_codec_core::to_string(probed.codec),
                                       qz_codec_core::to_string(probed.chroma)));
    }
  } catch (const qz_base::Error& e) {
    if (request) {
      log(LogStream::Err, fmt::format("managed encoder format switch failed: {}", e.chain()));
      std::lock_guard managed(env_.managed_format->mutex);
      if (env_.managed_format->fail_locked(*request)) failed_formats_.push_back(wanted);
      return Switch::Kept;
    }
    if (wanted.codec == codec::Codec::H264 || (explicit_codec_ && wanted.chroma == codec::Chroma::Yuv420_8)) throw;
    log(LogStream::Err, fmt::format("encoder format {}/{} unavailable ({}); trying the next common format",
                                    qz_codec_core::to_string(wanted.codec), qz_codec_core::to_string(wanted.chroma),
                                    e.what()));
    failed_formats_.push_back(wanted);
    return Switch::TryNext;
  }
  std::lock_guard list(viewers_->mutex);
  if (!(snapshot_locked() == before)) {
    // A viewer joined, left or sent its formats while the probe ran (a joining viewer's list
    // comes on its control stream, after it is in the list): the wanted format may no longer be
    // the common one. The current stream goes on for everyone and the next turn negotiates
    // again, where ending the loop would leave every viewer without a picture. A Team request
    // stays pending for that turn.
    log(LogStream::Err, "viewer capabilities changed during encoder format switch; keeping the current stream");
    return Switch::Kept;
  }
  // A Team request is answered under its lock, so the session cannot change it in between.
  std::unique_lock<std::mutex> managed;
  if (request) {
    managed = std::unique_lock(env_.managed_format->mutex);
    if (env_.managed_format->requested != *request) return Switch::Kept;
  }
  log(LogStream::Out, fmt::format("encoder format {}/{} -> {}/{} for live viewer capabilities",
                                  qz_codec_core::to_string(codec_), qz_codec_core::to_string(chroma_),
                                  qz_codec_core::to_string(probed.codec), qz_codec_core::to_string(probed.chroma)));
  install(std::move(probed), false, false, "");
  if (request) {
    (void)env_.managed_format->complete_locked(*request, true);
    env_.managed_format->current = codec::SessionFormat{codec_, chroma_};
  }
  force_key_ = true;
  leave_still();
  return Switch::Switched;
}

void EncodeLoop::follow_managed_membership(const std::vector<std::shared_ptr<Viewer>>& viewers) {
  if (!env_.managed_format) return;
  std::vector<const void*> identities;
  identities.reserve(viewers.size());
  for (const auto& v : viewers) identities.push_back(v->connection.get());
  if (identities == managed_identities_) return;
  managed_identities_ = std::move(identities);
  reset_recovery();
}

void EncodeLoop::leave_still(bool keep_bytes) {
  still_since_.reset();
  still_active_ = false;
  still_first_ = 0;
  still_sent_at_.reset();
  still_displayed_ = false;
  if (!keep_bytes) still_bytes_ = 0;
}

std::vector<codec::EncodedFrame> EncodeLoop::fallback(const qz_base::Error& error, const LastFrame& frame) {
  log(LogStream::Err, fmt::format("active encoder failed; running bounded fallback selection: {}", error.what()));
  const Instant t = now();
  if (!budget_start_) {
    budget_start_ = t;
    budget_attempts_ = 0;
  }
  if (budget_attempts_ >= 3) throw qz_base::Error("encoder recovery exhausted three attempts in 30 seconds");
  stable_since_.reset();
  excluded_.push_back(key_);
  waiting_.clear();
  encoder_.release();
  codec::SelectRequest req;
  req.kind = codec::EncoderKind::Auto;
  req.codec = session_codec_;
  req.chroma = opt_.chroma;
  req.codec_automatic = !explicit_codec_;
  req.target_width = enc_w_;
  req.target_height = enc_h_;
  req.capture_width = opt_.width;
  req.capture_height = opt_.height;
  req.use_ladder = !opt_.encode_height;
  req.fps = opt_.fps;
  req.bitrate = std::max<std::uint32_t>(1, clamp_u32(last_bitrate_));
  req.excluded = excluded_;
  const Snapshot before = snapshot();
  req.viewer_formats = format_lists(before);
  auto probed = codec::select_and_probe_encoder(req, *frame.pixels, select_env());
  if (!capture::source_authority_matches(source_, opt_.width, opt_.height)) {
    throw qz_base::Error("capture authority changed during encoder recovery");
  }
  {
    std::lock_guard list(viewers_->mutex);
    require_same_viewers_locked(before, "viewer capabilities changed during encoder recovery");
    install(std::move(probed), true, true, "fallback encoder size cannot bound scale ladder: {}", true);
  }
  ++budget_attempts_;
  ++stats_.fallbacks;
  auto out = std::move(waiting_);
  waiting_.clear();
  for (const auto& f : out) {
    if (f.keyframe) limiter_.key_sent(now());
  }
  leave_still();
  fallback_clears_force_ = true;
  return out;
}

void EncodeLoop::budget_on_output() {
  if (!budget_start_) return;
  const Instant t = now();
  if (!stable_since_) stable_since_ = t;
  if (t - *stable_since_ >= 30s) {
    excluded_.clear();
    log(LogStream::Out, "encoder recovery budget reset after 30 seconds of stable output");
    budget_attempts_ = 0;
    budget_start_.reset();
    stable_since_.reset();
  }
}

std::vector<codec::EncodedFrame> EncodeLoop::encode(const LastFrame& frame, bool key_now,
                                                    const std::vector<std::shared_ptr<Viewer>>& viewers) {
  (void)viewers;
  const Instant t = now();
  qz_proto::rfi::RecoveryDecision decision = qz_proto::rfi::RecoverNone{};
  if (tracker_.pending_loss() && !tracker_.recovery_from() && limiter_.ready(t)) decision = tracker_.decide();
  const bool requested = limiter_.take_ready_request(viewer_key_request_, t);
  const bool ltr_path = encoder_.long_term_references() && codec_ == codec::Codec::H264;
  bool key = requested;
  std::optional<std::uint32_t> mask;
  if (opt_.idr_only) {
    key = key || !std::holds_alternative<qz_proto::rfi::RecoverNone>(decision);
  } else {
    if (std::holds_alternative<qz_proto::rfi::Recover>(decision) && ltr_path) mask = slots_.best_acked(tracker_.last_acked());
    key = key || std::holds_alternative<qz_proto::rfi::Idr>(decision) ||
          (std::holds_alternative<qz_proto::rfi::Recover>(decision) && !ltr_path);
  }
  // The size of every frame is checked against the encoder's before it is encoded: a format
  // change of the capture can change it, and the encoder takes one size only.
  const std::size_t expected = std::size_t{frame.width} * frame.height * 4;
  if (frame.pixels->size() != expected) return {};
  std::span<const std::uint8_t> pixels = *frame.pixels;
  if (frame.width != enc_w_ || frame.height != enc_h_) {
    qz_stream::scale_bgra::scale_bgra_into(pixels, frame.width, frame.height, enc_w_, enc_h_, scale_buffer_);
    pixels = scale_buffer_;
  }
  key = key || key_now;
  // QZ_TRACE_RECOVERY=1: why each key or repair frame is made, to follow a freeze back to its cause.
  if ((key || mask) && trace_recovery_) {
    log(LogStream::Err, fmt::format("recovery: frame {} {} (viewer request {}, lost frame {}, decision {}, forced {})",
                                    counter_ + 1, mask ? "predicts from an acknowledged reference" : "is a key frame",
                                    requested, tracker_.pending_loss() ? std::to_string(*tracker_.pending_loss()) : "none",
                                    std::holds_alternative<qz_proto::rfi::Idr>(decision)       ? "key"
                                    : std::holds_alternative<qz_proto::rfi::Recover>(decision) ? "recover"
                                                                                               : "none",
                                    key_now));
  }
  codec::LtrRequest ltr;
  ltr_repair_ = false;
  if (mask) {
    ltr = {codec::LtrRequest::Mode::Reference, *mask};
    ltr_repair_ = true;
  } else if (!key && ltr_path && t >= next_mark_) {
    ltr = {codec::LtrRequest::Mode::Mark, static_cast<std::uint32_t>(slots_.mark(counter_ + 1))};
    next_mark_ = t + 1s;
  }
  try {
    auto out = encoder_.encode_bgra_ltr(pixels, key, ltr);
    if (key && !out.empty()) limiter_.key_sent(now());
    return out;
  } catch (const qz_base::Error& e) {
    if (opt_.encoder_kind != codec::EncoderKind::Auto) throw;
    ltr_repair_ = false;
    return fallback(e, frame);
  }
}

void EncodeLoop::send(const codec::EncodedFrame& frame, bool ltr_repair,
                      const std::vector<std::shared_ptr<Viewer>>& viewers, double session_bitrate) {
  const std::uint64_t id = ++counter_;
  std::optional<qz_proto::frame_payload::ConfigBytes> config;
  // Every viewer a frame goes to is told the stream's format, not only those there when the
  // encoder gave its configuration: most encoders give it with their first output alone, and a
  // viewer that joined later would never learn what it is sent.
  for (const auto& v : viewers) {
    std::lock_guard fb(v->feedback->mutex);
    v->feedback->stream_format = codec::SessionFormat{codec_, chroma_};
  }
  if (frame.config) {
    const auto c = codec::payload_config(*frame.config);
    cached_config_ = c;
    config = c;
  } else if (frame.keyframe) {
    config = cached_config_;
  }
  auto payload = std::make_shared<const std::vector<std::uint8_t>>(
      qz_proto::frame_payload::encode(frame.keyframe ? 1 : 0, config, frame.data));
  bool refused = false;
  if (frame.keyframe) {
    slots_ = qz_proto::rfi::LtrSlots(4);
    next_mark_ = now();
    key_owed_ = false;
  }
  for (const auto& v : viewers) {
    vs::FrameToSend f;
    f.payload = payload;
    f.frame_id = id;
    f.keyframe = frame.keyframe;
    f.reliable = false;
    f.flags = (frame.keyframe || ltr_repair) ? 1 : 0;
    auto r = vs::try_offer(v->frames, v->in_flight, std::move(f));
    const void* who = v->connection.get();
    const auto was_refusing = std::find(refusing_.begin(), refusing_.end(), who);
    if (r.status != vs::OfferStatus::Sent) {
      ++stats_.refused;
      if (was_refusing == refusing_.end()) {
        refused = true;
        refusing_.push_back(who);
      }
    } else if (was_refusing != refusing_.end()) {
      refusing_.erase(was_refusing);
    }
  }
  if (frame.keyframe) ++stats_.key_frames;
  tracker_.on_sent(id);
  // A frame a viewer's queue refused never reaches it, and the next frames are predicted from
  // it: the stream is repaired as for a frame the viewer lost (once for a run of refusals; a
  // viewer whose queue stays full reports its own gap when it catches up).
  if (refused && id >= stream_start_) tracker_.on_loss(id);
  ++stats_.frames;
  stats_.bytes += payload->size();
  std::uint64_t backoffs = 0;
  for (const auto& v : viewers) {
    if (v->cells.backoffs) backoffs += v->cells.backoffs->load();
  }
  const Instant t = now();
  if (backoffs != backoff_sum_) {
    backoff_sum_ = backoffs;
    backoff_changed_ = t;
  }
  const bool hold = t - backoff_changed_ < 10s;
  if (auto s = scale_.on_frame(session_bitrate, frame.data.size(), frame.keyframe, opt_.fps, hold)) resize_target_ = s;
}

bool EncodeLoop::shows_still(Viewer& viewer) const {
  std::lock_guard fb(viewer.feedback->mutex);
  return viewer.feedback->highest_decoded && *viewer.feedback->highest_decoded >= still_first_;
}

bool EncodeLoop::send_still(const std::vector<std::shared_ptr<Viewer>>& viewers) {
  const auto& f = *last_frame_;
  const std::uint64_t px = std::uint64_t{f.width} * f.height;
  if (px >= (std::uint64_t{1} << 62) || f.pixels->size() != px * 4) {
    log(LogStream::Err, fmt::format("build-to-lossless: captured BGRA size is invalid for {}x{}", f.width, f.height));
    still_since_.reset();
    return false;
  }
  // A copy of the picture already out goes only to the viewers that do not show it yet: the
  // others would only be sent the same desktop again.
  const bool first_copy = !still_active_;
  const std::uint64_t id = ++counter_;
  if (first_copy) still_first_ = id;
  qz_proto::frame_payload::ConfigBytes c;
  c.codec = qz_proto::frame_payload::kLosslessCodec;
  c.chroma = qz_proto::frame_payload::kLosslessChroma;
  c.nal_length_size = 0;
  auto payload = std::make_shared<const std::vector<std::uint8_t>>(qz_proto::frame_payload::encode(1, c, *f.pixels));
  for (const auto& v : viewers) {
    if (!first_copy && shows_still(*v)) continue;
    vs::FrameToSend fr;
    fr.payload = payload;
    fr.frame_id = id;
    fr.keyframe = true;
    fr.reliable = true;
    fr.flags = 1;
    fr.still_first = still_first_;
    auto r = vs::try_offer(v->frames, v->in_flight, std::move(fr));
    if (r.status != vs::OfferStatus::Sent) ++stats_.refused;
  }
  tracker_.on_sent(id);
  ++stats_.frames;
  ++stats_.still_frames;
  ++stats_.key_frames;
  stats_.bytes += payload->size();
  still_sent_at_ = now();
  still_frame_ = id;
  still_bytes_ = static_cast<std::uint32_t>(std::min<std::size_t>(payload->size(), 0xFFFFFFFFu));
  still_displayed_ = false;
  still_active_ = true;
  log(LogStream::Out, fmt::format("build-to-lossless: still for 2s; sent BGRA 4:4:4:4 frame {} ({}x{}, {} bytes)", id,
                                  f.width, f.height, px * 4));
  return true;
}

void EncodeLoop::adaptive_resize(qz_proto::scale::Size target, double session_bitrate,
                                 const std::vector<std::shared_ptr<Viewer>>& viewers) {
  const Snapshot before = snapshot();
  codec::ProbedEncoder probed;
  try {
    probed = rebuild({codec_, chroma_}, target, std::max<std::uint32_t>(1, clamp_u32(session_bitrate)), viewers);
  } catch (const qz_base::Error& e) {
    log(LogStream::Err, fmt::format("could not switch to {}x{}: {}", target.width, target.height, e.what()));
    return;
  }
  std::lock_guard list(viewers_->mutex);
  require_same_viewers_locked(before, "viewer capabilities changed during adaptive encoder resize");
  log(LogStream::Out, fmt::format("encode resolution {}x{} -> {}x{} (target {:.1f} Mbps)", enc_w_, enc_h_, probed.width,
                                  probed.height, session_bitrate / 1e6));
  install(std::move(probed), true, false, "");
  ++stats_.resizes;
  force_key_ = true;
}

bool EncodeLoop::give_way(const std::vector<std::shared_ptr<Viewer>>& viewers) {
  const Instant t = now();
  bool behind = false;
  std::vector<const void*> still_overrun;
  for (const auto& v : viewers) {
    const bool backlog = v->in_flight && v->in_flight->load() >= kBacklog;
    const void* who = v->connection.get();
    const bool overrun = std::find(overrun_.begin(), overrun_.end(), who) != overrun_.end();
    if (backlog && overrun) still_overrun.push_back(who);
    if (backlog && !overrun) behind = true;
  }
  overrun_ = std::move(still_overrun);
  // Forget viewers that left (a later connection may reuse the address).
  std::erase_if(refusing_, [&](const void* who) {
    return std::none_of(viewers.begin(), viewers.end(), [&](const auto& v) { return v->connection.get() == who; });
  });
  if (!behind) {
    giving_way_since_.reset();
    return false;
  }
  if (!giving_way_since_) giving_way_since_ = t;
  if (t - *giving_way_since_ < kGiveWayIntervals * interval_) return true;
  // Waited long enough for this stall. When every viewer is behind, there is no one to serve
  // sooner: waiting on costs nothing, while a frame dropped now would cost a key frame, which
  // takes the sender longer still. Otherwise the viewers still behind are served by their
  // queues, so that one slow viewer does not hold back the others.
  std::size_t behind_now = 0;
  for (const auto& v : viewers) {
    if (v->in_flight && v->in_flight->load() >= kBacklog) ++behind_now;
  }
  if (behind_now == viewers.size()) return true;
  for (const auto& v : viewers) {
    if (v->in_flight && v->in_flight->load() >= kBacklog) overrun_.push_back(v->connection.get());
  }
  giving_way_since_.reset();
  return false;
}

// Step 6 of a turn: every viewer's acknowledgements, losses and display choice, taken in; the
// display choice asked for last in the turn, if any.
std::optional<std::uint8_t> EncodeLoop::feedback_step(const std::vector<std::shared_ptr<Viewer>>& viewers) {
  std::optional<std::uint8_t> choice;
  // With several viewers a reference frame is safe only once every viewer has decoded it: the
  // tracker hears of the smallest acknowledgement they share, and only when they all have one.
  const bool shared_mode = viewers.size() > 1;
  for (const auto& v : viewers) {
    std::lock_guard fb(v->feedback->mutex);
    auto& r = *v->feedback;
    for (std::uint64_t a : r.acks) {
      if (!r.highest_decoded || a > *r.highest_decoded) r.highest_decoded = a;
      if (a >= stream_start_ && !shared_mode) tracker_.on_ack(a);
    }
    r.acks.clear();
    for (std::uint64_t l : r.losses) {
      if (l >= stream_start_) tracker_.on_loss(l);
      if (trace_recovery_) log(LogStream::Err, fmt::format("recovery: the viewer lost frame {}", l));
    }
    r.losses.clear();
    if (r.keyframe_request) {
      if (trace_recovery_) log(LogStream::Err, "recovery: the viewer asks for a key frame");
      viewer_key_request_ = true;
      r.keyframe_request = false;
    }
    if (r.display_choice) choice = r.display_choice;  // the last one taken in the turn wins
    r.display_choice.reset();
  }
  if (shared_mode) {
    std::vector<std::shared_ptr<Feedback>> feedbacks;
    feedbacks.reserve(viewers.size());
    for (const auto& v : viewers) feedbacks.push_back(v->feedback);
    const auto [all, smallest] = qz_stream::managed_session::shared_decoded_ack(feedbacks, stream_start_);
    if (all) tracker_.on_ack(smallest);
  }
  return choice;
}

// Frames a viewer's sender could not send whole are repaired like frames the viewer lost.
void EncodeLoop::repair_unsent(const std::vector<std::shared_ptr<Viewer>>& viewers) {
  for (const auto& v : viewers) {
    if (!v->cells.unsent) continue;
    const std::uint64_t id = v->cells.unsent->exchange(0);
    if (id != 0 && id >= stream_start_) tracker_.on_loss(id);
    if (id != 0 && trace_recovery_) log(LogStream::Err, fmt::format("recovery: frame {} did not leave whole", id));
  }
}

// Whether every viewer can take still frames, noting whether they all displayed the current one
// and reporting a change of either.
bool EncodeLoop::still_frame_status(const std::vector<std::shared_ptr<Viewer>>& viewers) {
  bool enabled = true;
  bool displayed_by_all = true;
  for (const auto& v : viewers) {
    std::lock_guard fb(v->feedback->mutex);
    enabled = enabled && (v->feedback->capabilities & 3u) == 3u;
    displayed_by_all = displayed_by_all && v->feedback->highest_decoded && *v->feedback->highest_decoded >= still_first_;
  }
  if (still_active_) {
    if (displayed_by_all) {
      if (!still_displayed_) {
        log(LogStream::Out,
            fmt::format("build-to-lossless: BGRA 4:4:4:4 frame {} displayed by every viewer", still_frame_));
      }
      still_displayed_ = true;
    } else {
      still_displayed_ = false;
    }
  }
  if (enabled_reported_ != enabled) {
    log(LogStream::Out, fmt::format("build-to-lossless: enabled={} format=BGRA 4:4:4:4 8-bit", enabled));
    enabled_reported_ = enabled;
  }
  return enabled;
}

bool EncodeLoop::turn() {
  if (env_.signals && env_.signals->shutting_down.load()) {
    close_all(0, "Linux host stopping");
    return false;
  }
  const bool counter_was_zero = counter_ == 0;
  // 1-3: viewers, their count, the capture.
  std::vector<std::shared_ptr<Viewer>> viewers;
  if (!copy_viewers(viewers)) return false;
  if (viewers.empty()) return idle_turn();
  if (idle_) end_idle();
  for (const auto& v : viewers) {
    std::lock_guard fb(v->feedback->mutex);
    v->feedback->viewers = static_cast<std::uint32_t>(viewers.size());
  }
  if (close_terminal_capture()) return false;
  // 4-5: a Team session's membership, the session format.
  follow_managed_membership(viewers);
  if (!format_step(viewers)) return true;
  // 6: feedback.
  const std::optional<std::uint8_t> choice = feedback_step(viewers);
  // 8: a display choice.
  if (choice && env_.switching) display_switch(*choice);
  repair_unsent(viewers);
  // The cadence gives way to a sender that has not caught up (a slow encoder, a key frame being
  // paced, a congested path): no frame is made that would have to wait or be dropped.
  if (give_way(viewers)) {
    ++stats_.held_back;
    deadline_ = now() + kGiveWayPoll;
    return true;
  }
  // 7: still-frame bookkeeping.
  const bool enabled = still_frame_status(viewers);
  const bool idle = idle_for(500);
  const bool applies = enabled && idle;
  if (!applies) {
    if (still_active_) {
      force_key_ = true;
      if (!idle) log(LogStream::Out, "build-to-lossless: input detected; returning to realtime HEVC");
      leave_still();
    } else {
      still_since_.reset();
    }
  }
  // 9-10: key flags and bitrate.
  const bool first = counter_ == 0;
  bool key_now = force_key_ || first || key_owed_;
  if (!key_now && pending_key_) {
    key_now = true;
    pending_key_ = false;
  }
  const double bitrate = session_bitrate(viewers);
  last_bitrate_ = bitrate;
  try {
    encoder_.set_bitrate(clamp_u32(bitrate));
  } catch (const qz_base::Error&) {
  }
  // 11: the frame.
  const Instant acquired = now();
  bool timed_out = false;
  auto frame = acquire_frame(timed_out);
  const Instant acquisition_end = now();
  std::optional<LastFrame> to_encode;
  if (frame) {
    to_encode = frame;
  } else if (timed_out && last_frame_) {
    const bool repair_due = limiter_.ready(acquired) &&
                            (viewer_key_request_ || (tracker_.pending_loss() && !tracker_.recovery_from()));
    if (counter_ == 0 || key_now || repair_due) {
      catch_up_last_frame();
      to_encode = last_frame_;
    }
  }
  if (close_terminal_capture()) return false;
  // 13: still frames.
  bool encode_this_turn = true;
  bool changed = false;
  if (applies) {
    if (frame) {
      const auto& prev = last_frame_;
      changed = !prev || prev->width != frame->width || prev->height != frame->height ||
                *prev->pixels != *frame->pixels;
    }
    if (changed && still_active_) {
      log(LogStream::Out, "build-to-lossless: captured pixels changed; returning to realtime HEVC");
      still_since_ = acquired;
      still_sent_at_.reset();
      still_displayed_ = false;
      still_bytes_ = 0;
      key_now = true;
    } else if (changed) {
      still_since_ = acquired;
    } else if (!still_since_) {
      still_since_ = acquired;
    }
  }
  if (frame) last_frame_ = frame;
  if (applies && !changed) {
    const bool resend = still_active_ && !still_displayed_ && still_sent_at_ && acquired - *still_sent_at_ >= 5s;
    if (still_since_ && acquired - *still_since_ >= 2s && (!still_active_ || resend)) send_still(viewers);
    if (still_active_) encode_this_turn = false;
  }
  // 14: output.
  std::vector<codec::EncodedFrame> output;
  ltr_repair_ = false;
  if (!waiting_.empty()) {
    output = std::move(waiting_);
    waiting_.clear();
    for (const auto& f : output) {
      if (f.keyframe) limiter_.key_sent(now());
    }
  } else if (encode_this_turn && to_encode && to_encode->width == opt_.width && to_encode->height == opt_.height) {
    output = encode(*to_encode, key_now, viewers);
    if (!output.empty()) still_active_ = false;
  }
  if (encode_this_turn) still_active_ = false;
  stats_.encode_ns += static_cast<std::uint64_t>(std::max<std::int64_t>(0, (now() - acquisition_end).count()));
  if (ltr_repair_ && !output.empty()) ++stats_.ltr_repairs;
  // Input to encode: a new picture that was encoded, within 500 ms of the last input.
  if (frame && !output.empty() && env_.signals) {
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
    const std::int64_t idle = std::max<std::int64_t>(0, now_ms - env_.signals->last_input_ms.load());
    if (idle <= 499) input_samples_.push_back(static_cast<std::uint64_t>(idle));
  }
  // 15: send.
  resize_target_.reset();
  for (const auto& f : output) send(f, ltr_repair_, viewers, bitrate);
  if (!output.empty()) budget_on_output();
  // 16: resize.
  if (resize_target_) adaptive_resize(*resize_target_, bitrate, viewers);
  // 18: cadence.
  deadline_ = qz_stream::host_schedule::advance_cadence(deadline_, interval_, now(),
                                                       qz_stream::host_schedule::CadencePolicy::KeepPace);
  // 19: force-key for the next turn.
  const bool resized = stats_.resizes != resizes_seen_;
  resizes_seen_ = stats_.resizes;
  if (fallback_clears_force_) {
    force_key_ = false;
    fallback_clears_force_ = false;
  } else {
    force_key_ = (force_key_ && counter_was_zero) || resized;
  }
  return true;
}

StillReport EncodeLoop::still_report() const {
  StillReport r;
  if (!enabled_reported_.value_or(false)) return r;
  r.state = !still_active_ ? 1 : still_displayed_ ? 3 : 2;
  r.shown = still_active_ && idle_for(500);
  const auto since = still_sent_at_ ? still_sent_at_ : still_since_;
  if (since) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now() - *since).count();
    r.age_ms = static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, 0, 4294967295));
  }
  r.bytes = still_bytes_;
  return r;
}

void EncodeLoop::run() {
  if (!start()) return;
  qz_base::Clock& clock = env_.clock ? *env_.clock : qz_base::default_clock();
  while (turn()) {
    const Instant t = clock.now();
    if (deadline_ <= t) continue;
    if (env_.clock == nullptr) {
      vs::spin_sleep(deadline_ - t);
    } else {
      clock.block_until(deadline_);
    }
  }
}

}  // namespace qz_host::linux::encoder
