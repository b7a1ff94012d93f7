/*
 * Captures the X11 desktop, encodes it and queues the results for the worker's loop, while a
 * second thread sends the cursor. The capture thread opens the source, probes an encoder with the
 * first frame and then streams, each stage building on state the one before left in CaptureRun.
 * Both threads wait for the shared gate to become live and look at it again around their slow
 * steps. The probe's frames and the first frame after a recovery wait for an acknowledgement;
 * later frames do not. A run can reopen a failed capture source once, and an error that ends it is
 * reported as a FailedOut.
 */
#include "host/worker/media.hpp"

#include <cstdio>
#include <limits>
#include <thread>

#include "base/error.hpp"
#include "host/capture/cursor_x11.hpp"
#include "host/encode/scale_bgra.hpp"
#include "host/encode/stats.hpp"
#include "host/worker/route.hpp"
#include "proto/cursor.hpp"
#include "proto/frame_payload.hpp"

namespace qz_host::linux::linux_session_worker::media {

namespace ipc = qz_stream::linux_session_ipc;
using Clock = std::chrono::steady_clock;
using qz_host::linux::capture::CapturedFrame;

namespace {

// The unit of waiting in the polling loops, and so roughly how long a stopped gate can go
// unnoticed there.
constexpr auto kStep = std::chrono::milliseconds(20);
constexpr std::uint64_t kIdMax = std::numeric_limits<std::uint64_t>::max();

qz_base::Instant mono_now() { return qz_base::default_clock().now(); }

bool stopped(SharedGate& g) {
  std::lock_guard lock(g.mutex);
  return g.gate.stopped;
}

class X11CursorSource final : public MediaEnv::CursorSource {
 public:
  X11CursorSource() : watcher_(qz_stream::cursor_x11::CursorWatcher::connect()) {}
  std::optional<std::vector<std::uint8_t>> poll_full() override { return record(watcher_.poll_full()); }
  std::optional<std::vector<std::uint8_t>> snapshot_full() override { return record(watcher_.snapshot_full()); }

 private:
  static std::optional<std::vector<std::uint8_t>> record(const std::optional<qz_proto::cursor::CursorMsg>& msg) {
    if (!msg) return std::nullopt;
    std::vector<std::uint8_t> out;
    qz_proto::cursor::encode(*msg, out);
    return out;
  }
  qz_stream::cursor_x11::CursorWatcher watcher_;
};

// The sides are bounded first, then the area: 8192 by 4320 just meets the limit, while 8192 by
// 8192 passes the side checks and fails here. The buffer must hold exactly four bytes per pixel
// with no row padding, so 1920 by 1080 takes 8,294,400 bytes.
bool frame_geometry_ok(const CapturedFrame& f) {
  return f.width >= 2 && f.height >= 2 && f.width <= 8192 && f.height <= 8192 &&
         std::uint64_t{f.width} * f.height <= 35'389'440 && f.pixels.size() == std::size_t{f.width} * f.height * 4;
}

// Waits up to 2 s for the loop's acknowledgement; false when it did not come.
bool wait_ack(const Ack& ack) {
  return ack->recv_for(std::chrono::seconds(2)).status == Queue<bool>::Status::Value;
}

// The capture thread's state between its steps.
struct CaptureRun {
  const WorkerConfig& config;
  std::shared_ptr<SharedGate> gate;
  QueueSender<Output>& out;
  const MediaEnv& env;

  std::unique_ptr<capture::Capture> capture;
  std::optional<qz_stream::capture_x11::DisplayInfo> assigned;
  std::optional<CapturedFrame> current;
  // The source size is fixed by the first frame and must not change during the run. The encoder's
  // size may be smaller, and then each frame is scaled before encoding.
  std::uint32_t source_w = 0, source_h = 0, enc_w = 0, enc_h = 0;
  codec::HostEncoder encoder;
  // The latest decoder configuration an encoder frame brought along. payload() updates it and uses
  // it for keyframes that arrive without one.
  std::optional<qz_codec_core::CodecConfig> decoder_config;
  std::uint64_t next_id = 1;
  bool force_keyframe = false;
  // When a viewer asked for a keyframe. While it is set no frame is encoded; a frame captured at
  // that time or later clears it, so the keyframe does not show a picture older than the request.
  std::optional<qz_base::Instant> keyframe_request;
  // The lowest frame id that can settle a keyframe request: at 41, a keyframe numbered 41 or
  // higher clears force_keyframe.
  std::uint64_t keyframe_min_id = 0;
  // Set by a recovery and cleared once the recovered keyframe is acknowledged; passing it ends the
  // run.
  std::optional<qz_base::Instant> keyframe_deadline;
  bool recovering = false;
  bool recovery_used = false;
  qz_stream::linux_encode_stats::StatsPublisher stats;
  std::optional<qz_stream::linux_encode_stats::Accumulator> accumulator;
  std::uint64_t stats_epoch = 0;
  std::vector<std::uint8_t> scratch;

  bool is_live() { return live(*gate); }

  // Ids start at 1 and count encoded frames. The largest 64-bit value is refused because id + 1
  // would wrap to 0.
  std::uint64_t take_id() {
    const std::uint64_t id = next_id;
    if (id == kIdMax) qz_base::fail("worker frame id exhausted");
    next_id = std::max(next_id, id + 1);
    return id;
  }

  // The first frame after a capture request; `deadline` bounds the wait. Errors that end only an
  // attempt of a recovery are thrown as AttemptFailed by the caller's wrapper.
  std::optional<CapturedFrame> first_frame(capture::Capture& c, qz_base::Instant deadline, const char* not_live) {
    for (;;) {
      if (!is_live()) qz_base::fail("{}", not_live);
      if (c.terminal_error()) qz_base::fail("X11 capture route ended");
      // A frame the capture already has is taken without waiting. The deadline is looked at after
      // the attempt, so a frame that is there at the last moment still counts.
      auto f = c.last_frame();
      if (!f) f = c.next_frame(kStep);
      if (f) return f;
      if (mono_now() >= deadline) qz_base::fail("X11 first frame timed out");
    }
  }

  bool open();
  void probe_and_ready();
  void stream();
  void stream_once();
  void encode_and_send();
  CapturedFrame recover();
  std::optional<CapturedFrame> recovery_attempt(qz_base::Instant deadline);
};

// Returns false when the gate was stopped before it became live, which ends the thread quietly;
// other failures throw. The configuration is checked first, so an unsupported one fails before any
// waiting or X11 work.
bool CaptureRun::open() {
  (void)supported(config);
  for (;;) {
    if (is_live()) break;
    if (stopped(*gate)) return false;
    std::this_thread::sleep_for(kStep);
  }
  auto prepared = env.prepare(config.frame_rate);
  capture = std::move(prepared.capture);
  // An index past the list leaves this empty. The ready message then gives the frame's own size at
  // origin 0,0, and a recovery must find no display again.
  if (prepared.index < prepared.displays.size()) assigned = prepared.displays[prepared.index];
  const auto deadline = mono_now() + std::chrono::seconds(4);
  if (!is_live()) qz_base::fail("permit expired before X11 capture request");
  capture->capture_once();
  current = first_frame(*capture, deadline, "permit expired while waiting for first X11 frame");
  if (!frame_geometry_ok(*current)) qz_base::fail("invalid captured X11 frame geometry");
  source_w = current->width;
  source_h = current->height;
  std::tie(enc_w, enc_h) = encoded_size(config.viewport_width, config.viewport_height, source_w, source_h);
  return true;
}

void CaptureRun::probe_and_ready() {
  const auto inventory = env.inventory();
  codec::SelectRequest req;
  switch (config.encoder_preference) {
    case 0: req.kind = codec::EncoderKind::Auto; break;
    case 1: req.kind = codec::EncoderKind::Nvenc; break;
    case 4: req.kind = codec::EncoderKind::Software; break;
    default: qz_base::fail("unsupported Linux worker encoder preference");
  }
  const auto want_codec = *qz_codec_core::codec_from_code(config.codec);
  const auto want_chroma = *qz_codec_core::chroma_from_code(config.chroma);
  req.codec = want_codec;
  req.chroma = want_chroma;
  // The format is already negotiated, so it is the only one offered, and the result is compared
  // with it below. The probe may still settle on another size, which replaces enc_w and enc_h.
  req.viewer_formats = {codec::FormatList{std::vector<codec::SessionFormat>{{want_codec, want_chroma}}}};
  req.codec_automatic = false;
  req.target_width = enc_w;
  req.target_height = enc_h;
  req.capture_width = source_w;
  req.capture_height = source_h;
  req.use_ladder = config.selection;
  req.fps = config.frame_rate;
  req.bitrate = config.bitrate;
  codec::DefaultEncoderFactory default_factory;
  codec::SelectEnv senv;
  senv.inventory = &inventory;
  senv.factory = env.factory ? env.factory : &default_factory;
  senv.clock = &qz_base::default_clock();
  senv.log = qz_host::linux::default_log();
  auto probed = codec::select_and_probe_encoder(req, current->pixels.bytes(), senv);
  if (probed.codec != want_codec || probed.chroma != want_chroma) {
    qz_base::fail("Linux worker encoder changed negotiated format");
  }
  if (!is_live()) qz_base::fail("permit expired during X11 encoder probe");
  if (capture->terminal_error()) qz_base::fail("X11 capture route ended during encoder probe");
  encoder = std::move(probed.encoder);
  enc_w = probed.width;
  enc_h = probed.height;
  ReadyOut ready;
  std::uint32_t ow = source_w, oh = source_h;
  ready.rectangle = Bounds{0, 0, double(source_w), double(source_h)};
  if (assigned) {
    ow = assigned->width;
    oh = assigned->height;
    ready.rectangle = Bounds{assigned->x, assigned->y, double(assigned->width), double(assigned->height)};
  }
  // The probe's encoder goes on to encode the stream, so what it has produced is the start of that
  // stream and is delivered with the ready message, in order. The first frame must be a keyframe,
  // since a decoder cannot start on anything else.
  for (const auto& f : probed.frames) {
    (void)take_id();
    auto [key, bytes] = payload(f, decoder_config);
    if (ready.payloads.empty() && !key) qz_base::fail("first worker output is not a keyframe");
    ready.payloads.push_back(std::move(bytes));
  }
  if (ready.payloads.empty()) qz_base::fail("X11 encoder probe produced no frame");
  ready.ack = std::make_shared<Queue<bool>>(1);
  ready.geometry = CaptureGeometry{source_w, source_h, ow, oh, enc_w, enc_h};
  ready.codec = config.codec;
  ready.chroma = config.chroma;
  // Copied out first, because ready is moved into the output queue and the acknowledgement arrives
  // on this shared queue.
  Ack ack = ready.ack;
  if (!out->send_blocking(std::move(ready))) qz_base::fail("Linux worker media output closed");
  if (!wait_ack(ack)) {
    throw qz_base::Error("initial configured media acknowledgement timed out", qz_base::Error("no acknowledgement"));
  }
  if (!is_live()) qz_base::fail("permit expired before first media acknowledgement");
}

// Each pass checks the permit, statistics, recovery deadline and feedback before it looks at the
// frame clock, so these are served while the next frame is not yet due. A lost permit ends the
// loop with a normal return and no FailedOut.
void CaptureRun::stream() {
  {
    std::lock_guard lock(gate->mutex);
    stats = gate->gate.statistics;
    stats_epoch = gate->gate.epoch;
  }
  if (stats) {
    try {
      accumulator.emplace(stats_epoch, ipc::boot_ms());
    } catch (...) {
      // Without a readable boot clock the accumulator starts out stopped; the loop starts it
      // afresh once the clock can be read and the gate is active.
      accumulator.emplace();  // stopped
    }
  }
  const auto interval = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(
      1.0 / config.frame_rate));
  // Waiting for a frame lasts one frame interval at most, and no more than 20 ms: at 60 frames per
  // second it is about 16.7 ms, at 30 it is 20 ms rather than 33.3.
  const auto poll = std::min<std::chrono::nanoseconds>(interval, kStep);
  auto next_frame_time = mono_now();
  for (;;) {
    if (!is_live()) {
      stats.publish(std::nullopt);
      return;
    }
    if (stats) {
      std::uint64_t b = 0;
      bool have = true;
      try {
        b = ipc::boot_ms();
      } catch (...) {
        have = false;
      }
      if (!have) {
        stats.publish(std::nullopt);
        accumulator->stop();
      } else {
        bool active = false;
        std::uint64_t epoch = 0;
        {
          std::lock_guard lock(gate->mutex);
          active = gate->gate.active;
          epoch = gate->gate.epoch;
        }
        // While the gate is inactive the accumulator is restarted on each pass, so the first
        // interval after activation does not include the pause.
        if (!active) {
          stats.publish(std::nullopt);
          accumulator.emplace(epoch, b);
        } else {
          if (accumulator->stopped()) accumulator.emplace(epoch, b);
          if (auto s = accumulator->interval(b)) stats.publish(*s);
        }
      }
    }
    if (keyframe_deadline && mono_now() >= *keyframe_deadline) {
      qz_base::fail("recovered X11 encoder did not produce a keyframe in time");
    }
    std::optional<std::pair<std::uint32_t, std::uint8_t>> feedback;
    {
      std::lock_guard lock(gate->mutex);
      Gate& g = gate->gate;
      // A value of 2 means no feedback is waiting. It is put back under the same lock that read
      // it, so a piece of feedback is applied once; 1 asks for a keyframe besides the new bitrate.
      if (g.feedback_keyframe != 2) feedback = std::make_pair(g.feedback_bitrate, g.feedback_keyframe);
      g.feedback_keyframe = 2;
    }
    if (feedback) {
      if (!is_live()) qz_base::fail("permit expired before encoder feedback");
      encoder.set_bitrate(feedback->first);
      if (feedback->second == 1) {
        force_keyframe = true;
        // A repeated request keeps the earlier time, so a stream of requests cannot keep pushing
        // back the frame that satisfies them. The capture request below asks for a new picture
        // even if the desktop is still.
        if (!keyframe_request) keyframe_request = mono_now();
        keyframe_min_id = std::max(keyframe_min_id, next_id);
        if (!capture) qz_base::fail("X11 capture resource absent");
        capture->capture_once();
      }
    }
    const auto now = mono_now();
    if (now < next_frame_time) {
      // Slept in slices of at most 20 ms: at 1 frame per second the pause takes some 50 passes,
      // and a stop or feedback is noticed in between.
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(next_frame_time - now, kStep));
      continue;
    }
    if (!capture) qz_base::fail("X11 capture resource absent");
    auto frame = capture->next_frame(poll);
    // Looked at even when a frame came back, which is then dropped. The gate is told of the
    // recovery before the reopening starts, and a second failure in the same run is final.
    if (auto terminal = capture->terminal_error()) {
      if (recovery_used) throw qz_base::Error("X11 capture recovery already used: " + *terminal);
      {
        std::lock_guard lock(gate->mutex);
        gate->gate.begin_recovery();
      }
      current = recover();
      // The first output after a recovery has to be a keyframe. This flag also lets the next pass
      // encode the recovered picture when the desktop delivers no newer one.
      force_keyframe = true;
      keyframe_request.reset();
      keyframe_deadline = mono_now() + std::chrono::seconds(2);
      next_frame_time = mono_now();
      recovering = true;
      recovery_used = true;
      continue;
    }
    const bool fresh = frame.has_value();
    if (frame) {
      if (keyframe_request && frame->captured_at >= *keyframe_request) keyframe_request.reset();
      current = std::move(frame);
    }
    // Nothing is encoded while a requested keyframe still waits for a recent enough picture, or
    // when there is no new picture and no keyframe is owed. The due time stays put, so the next
    // pass looks for a frame again at once.
    if (keyframe_request || (!fresh && !force_keyframe)) continue;
    // Counted from now, not from the previous due time, so a late frame is not followed by a burst
    // to catch up.
    next_frame_time = mono_now() + interval;
    encode_and_send();
  }
}

void CaptureRun::encode_and_send() {
  if (!is_live()) qz_base::fail("permit expired before encoding X11 frame");
  if (current->width != source_w || current->height != source_h) {
    qz_base::fail("capture geometry changed within assigned route");
  }
  // Refusing 2^62 pixels or more keeps the multiplication by four below from wrapping around in 64
  // bits.
  if (std::uint64_t{current->width} * current->height >= (1ull << 62) ||
      current->pixels.size() != std::size_t{current->width} * current->height * 4) {
    qz_base::fail("captured X11 frame has invalid BGRA length");
  }
  std::span<const std::uint8_t> pixels = current->pixels.bytes();
  if (enc_w != source_w || enc_h != source_h) {
    // scratch belongs to the run so that its memory serves frame after frame; the span points into
    // it until the encoder is done.
    qz_stream::scale_bgra::scale_bgra_into(pixels, source_w, source_h, enc_w, enc_h, scratch);
    pixels = scratch;
  }
  auto call = [&] { return encoder.encode_bgra_ltr(pixels, force_keyframe, {}); };
  const bool measuring = accumulator && !accumulator->stopped();
  auto frames = measuring ? accumulator->measure_with_clock(qz_base::default_clock(), call) : call();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (!is_live()) qz_base::fail("permit expired during X11 encode");
    const std::uint64_t id = take_id();
    auto [key, bytes] = payload(frames[i], decoder_config);
    // The first frame after a recovery travels as a RecoveredOut, and the thread waits for its
    // acknowledgement before it sends anything further. That acknowledgement also lifts the
    // two-second keyframe deadline.
    if (recovering && i == 0) {
      if (!key) qz_base::fail("recovered X11 source did not produce an IDR");
      RecoveredOut r{std::move(bytes), std::make_shared<Queue<bool>>(1)};
      Ack ack = r.ack;
      if (!out->send_blocking(std::move(r))) qz_base::fail("Linux worker media output closed");
      if (!wait_ack(ack)) {
        throw qz_base::Error("recovered media acknowledgement timed out", qz_base::Error("no acknowledgement"));
      }
      if (!is_live()) qz_base::fail("permit expired before recovered media acknowledgement");
      keyframe_deadline.reset();
      continue;
    }
    // Cleared by a keyframe that really came out, not by the request for one. If the encoder
    // returns no keyframe, the flag stays set and the next call asks again.
    if (key && !keyframe_request && id >= keyframe_min_id) force_keyframe = false;
    if (!out->send_blocking(FrameOut{std::move(bytes)})) qz_base::fail("Linux worker media output closed");
  }
  recovering = false;
}

// One reopening; none when the attempt failed (its error in `last`).
struct AttemptFailed : qz_base::ErrorType<AttemptFailed> {
  using ErrorType::ErrorType;
};

// Fails in two ways. AttemptFailed leaves recover() free to try again, while a plain error passes
// through it and ends the run, as when the permit is gone, the time is up or the display has
// changed.
std::optional<CapturedFrame> CaptureRun::recovery_attempt(qz_base::Instant deadline) {
  if (!is_live()) qz_base::fail("capture recovery permit ended");
  if (mono_now() >= deadline) qz_base::fail("capture recovery deadline expired");
  capture::PreparedSessionCapture prepared;
  try {
    prepared = env.prepare(config.frame_rate);
  } catch (const qz_base::Error& e) {
    throw AttemptFailed(e.message(), e.source_ptr());
  }
  if (!is_live()) qz_base::fail("capture recovery permit ended after reopen");
  std::optional<qz_stream::capture_x11::DisplayInfo> now_assigned;
  if (prepared.index < prepared.displays.size()) now_assigned = prepared.displays[prepared.index];
  // The ready message has already announced the display's rectangle and the source size, so
  // another display or size cannot take over in the middle of a stream. The size is checked again
  // on the frame itself below.
  if (now_assigned != assigned) qz_base::fail("assigned X11 display changed during capture recovery");
  const auto sizes = prepared.capture->sizes();
  if (sizes.width != source_w || sizes.height != source_h) {
    qz_base::fail("X11 capture resource changed source geometry");
  }
  auto attempt = [&]() -> CapturedFrame {
    if (!is_live()) throw AttemptFailed("permit expired before X11 capture request");
    prepared.capture->capture_once();
    for (;;) {
      if (!is_live()) throw AttemptFailed("permit expired while waiting for first X11 frame");
      if (prepared.capture->terminal_error()) throw AttemptFailed("X11 capture route ended");
      auto f = prepared.capture->last_frame();
      if (!f) f = prepared.capture->next_frame(kStep);
      if (f) {
        if (!frame_geometry_ok(*f)) throw AttemptFailed("invalid captured X11 frame geometry");
        if (f->width != source_w || f->height != source_h) {
          qz_base::fail("capture recovery changed encoded source geometry");
        }
        return *f;
      }
      if (mono_now() >= deadline) throw AttemptFailed("X11 first frame timed out");
    }
  };
  CapturedFrame f = attempt();
  if (!is_live()) qz_base::fail("capture recovery permit ended before commit");
  // Taken over only after a valid first frame. Until then the reopened capture belongs to this
  // attempt and is closed with it on failure.
  capture = std::move(prepared.capture);
  return f;
}

CapturedFrame CaptureRun::recover() {
  // The failed capture is dropped before a new one is opened. The three seconds cover both
  // attempts together: if the first uses 2.5 s, the second has about half a second left.
  capture.reset();
  const auto deadline = mono_now() + std::chrono::seconds(3);
  std::shared_ptr<const qz_base::Error> last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      if (auto f = recovery_attempt(deadline)) return *f;
    } catch (const AttemptFailed& e) {
      // Kept as a clone because the caught exception ends with this handler, while its message is
      // wanted as the cause after the loop.
      last = e.clone();
    }
    if (!is_live()) qz_base::fail("capture recovery permit ended");
    if (attempt == 0 && mono_now() < deadline) std::this_thread::sleep_for(kStep);
  }
  if (last) throw qz_base::Error("X11 capture recovery exhausted", last);
  throw qz_base::Error("X11 capture recovery exhausted", qz_base::Error("X11 capture unavailable"));
}

}  // namespace

std::pair<std::uint8_t, std::uint8_t> supported(const WorkerConfig& c) {
  for (const auto& x : c.exclusions) {
    if (x) qz_base::fail("Linux worker does not accept external encoder exclusions");
  }
  if (c.frame_rate < 1 || c.frame_rate > 60 || c.bitrate < 1 || c.bitrate > 100'000'000 ||
      !valid_viewport_envelope(c.viewport_width, c.viewport_height)) {
    qz_base::fail("unsupported Linux worker configuration");
  }
  if (c.codec > 1) qz_base::fail("unsupported Linux worker codec");
  return {c.codec, c.chroma};
}

MediaEnv MediaEnv::production() {
  // No encoder factory is set here; probe_and_ready uses the default one when the pointer is null.
  MediaEnv env;
  env.prepare = [](std::uint32_t fps) { return capture::prepare_session_capture(0, fps); };
  env.inventory = [] { return codec::EncoderInventory::discover(); };
  env.cursor = []() -> std::unique_ptr<CursorSource> { return std::make_unique<X11CursorSource>(); };
  return env;
}

// Fits the source into the viewport without enlarging it, keeps its proportions and makes both
// sides even and at least 2. A 1366 by 768 source in a 1000 by 1000 viewport gets height 1000 *
// 768 / 1366 = 562, then width 562 * 1366 / 768 = 999, and ends as 998 by 562. The source sides
// must not be zero, as they are divisors; open() has refused such frames by then.
std::pair<std::uint32_t, std::uint32_t> encoded_size(std::uint32_t vw, std::uint32_t vh, std::uint32_t w,
                                                     std::uint32_t h) {
  auto max2 = [](std::uint64_t x) { return x >= 2 ? x : std::uint64_t{2}; };
  auto even = [](std::uint64_t x) { return x & ~std::uint64_t{1}; };
  std::uint64_t ew = max2(std::min(vw, w));
  std::uint64_t eh = max2(std::min(vh, h));
  eh = max2(std::min<std::uint64_t>(eh, ew * h / w));
  ew = std::min<std::uint64_t>(ew, even(eh) * w / h);
  ew = max2(ew);
  return {static_cast<std::uint32_t>(even(ew)), static_cast<std::uint32_t>(even(eh))};
}

// Builds the wire payload and says whether it is a keyframe. A configuration that comes with any
// frame is remembered in config, but only keyframes carry one; a keyframe before any configuration
// is an error.
std::pair<bool, std::vector<std::uint8_t>> payload(const codec::EncodedFrame& frame,
                                                   std::optional<qz_codec_core::CodecConfig>& config) {
  if (frame.config) config = frame.config;
  std::optional<qz_proto::frame_payload::ConfigBytes> bytes;
  if (frame.keyframe) {
    if (!config) qz_base::fail("worker keyframe lacks decoder config");
    const std::size_t total = config->vps.size() + config->sps.size() + config->pps.size();
    // The three parts together may come to 65,526 bytes: with the 9 added that makes 65,535, the
    // last value below the limit.
    if (config->vps.size() > 65535 || config->sps.size() > 65535 || config->pps.size() > 65535 ||
        total + 9 >= 65536) {
      qz_base::fail("worker decoder config exceeds wire limit");
    }
    bytes = codec::payload_config(*config);
  }
  auto out = qz_proto::frame_payload::encode(frame.keyframe ? 1 : 0, bytes, frame.data);
  if (out.size() > kMaxPayload) qz_base::fail("worker frame exceeds media limit");
  return {frame.keyframe, std::move(out)};
}

// The run keeps references to config and env, so both must outlive the thread. An exception turns
// into a log line and a FailedOut, offered without waiting so that a full queue cannot hold up the
// end of the thread.
void capture_thread(const WorkerConfig& config, std::shared_ptr<SharedGate> gate, QueueSender<Output> out,
                    const MediaEnv& env) {
  try {
    CaptureRun run{config, gate, out, env};
    if (!run.open()) return;
    run.probe_and_ready();
    run.stream();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Linux session capture stopped: %s\n", e.what());
    Output failed = FailedOut{};
    (void)out->try_send(failed);
  }
}

void cursor_thread(std::shared_ptr<SharedGate> gate, QueueSender<Output> out, const MediaEnv& env) {
  for (;;) {
    if (live(*gate)) break;
    if (stopped(*gate)) return;
    std::this_thread::sleep_for(kStep);
  }
  std::unique_ptr<MediaEnv::CursorSource> source;
  try {
    source = env.cursor();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Linux session cursor unavailable: %s\n", e.what());
    return;
  }
  auto next_full = mono_now();
  bool force_full = true;
  std::optional<std::vector<std::uint8_t>> pending;
  // The sleep sits in the loop header so that a continue passes through it too; a pass without a
  // cursor change still waits 20 ms.
  for (;; std::this_thread::sleep_for(kStep)) {
    if (!live(*gate)) return;
    bool active = false;
    {
      std::lock_guard lock(gate->mutex);
      active = gate->gate.active;
    }
    if (!active) {
      // A record from before the pause is stale and is dropped. Once the gate is active again a
      // full snapshot goes out first, whether or not the cursor has changed meanwhile.
      pending.reset();
      std::this_thread::sleep_for(kStep);
      for (;;) {
        if (!live(*gate)) return;
        {
          std::lock_guard lock(gate->mutex);
          if (gate->gate.active) break;
        }
        std::this_thread::sleep_for(kStep);
      }
      force_full = true;
    }
    // One record is held at a time. While the output queue is full it is offered again on later
    // passes and the watcher is not polled. Between changes, a full snapshot is due one second
    // after the last.
    if (!pending) {
      if (force_full || mono_now() >= next_full) {
        pending = source->snapshot_full();
        next_full = mono_now() + std::chrono::seconds(1);
      } else {
        pending = source->poll_full();
      }
      force_full = false;
      if (!pending) continue;
    }
    if (!live(*gate)) return;
    // Sent as a copy, so that pending still has the record if the queue turns out to be full.
    Output o = CursorOut{*pending};
    switch (out->try_send(o)) {
      case Offer::Sent:
        pending.reset();
        break;
      case Offer::Closed:
        return;
      case Offer::Full:
        break;
    }
  }
}

}  // namespace qz_host::linux::linux_session_worker::media
