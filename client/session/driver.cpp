#include "client/session/driver.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <tuple>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address.hpp>
#include <fmt/core.h>
#include <fmt/ranges.h>

#include "audio/jitter.hpp"
#include "audio/packet.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/parse.hpp"
#include "base/runtime.hpp"
#include "codec/ffmpeg.hpp"
#include "codec/nvdec.hpp"
#include "net/hostport.hpp"
#include "net/quic/error.hpp"
#include "net/stun.hpp"
#include "proto/assembler.hpp"
#include "proto/packet.hpp"
#include "client/audio/output.hpp"
#include "client/admission/connect.hpp"
#include "client/session/control.hpp"
#include "client/session/reconnect.hpp"
#include "client/session/recovery.hpp"
#include "client/session/summary.hpp"
#include "client/session/conf.hpp"
#include "client/session/promotion.hpp"
#include "client/session/managed.hpp"
#include "stream/managed/viewer.hpp"
#include "stream/team/directory.hpp"
#include "stream/configdir.hpp"
#include "client/decode/lane.hpp"
#include "client/connect/reach.hpp"
#include "client/connect/signal_lookup.hpp"
#include "client/decode/support.hpp"
#include "client/tools/quality_preferences.hpp"
#include "client/tools/video_format_preferences.hpp"

namespace qz_client::linux {

namespace asio = boost::asio;
namespace pc = qz_proto::control;
namespace quic = qz_net::quic;
namespace ms = qz_stream::managed_session;
using boost::asio::ip::udp;
using Clock = std::chrono::steady_clock;
using qz_codec_core::Chroma;
using qz_codec_core::Codec;
using qz_codec_core::SessionFormat;
using Lane = linux_decode::Lane<>;

namespace {

std::string_view codec_name(Codec c) { return c == Codec::Hevc ? "Hevc" : "H264"; }
std::string_view chroma_name(Chroma c) {
  switch (c) {
    case Chroma::Yuv420_8: return "Yuv420_8";
    case Chroma::Yuv422_10: return "Yuv422_10";
    case Chroma::Yuv420_10: return "Yuv420_10";
    case Chroma::Yuv444_8: return "Yuv444_8";
    case Chroma::Yuv444_10: return "Yuv444_10";
  }
  return "?";
}

// What the host's close codes 1 to 3 and 77 mean; a close with one of them ends the viewer as a
// failure. A 77 reaches here only when no desktop-recovery window runs (one that runs dials again).
std::optional<std::string_view> host_failure_close(std::uint64_t code) {
  switch (code) {
    case 1: return "capture unavailable";
    case 2: return "session limits reached";
    case 3: return "authorization refused";
    case qz_client::recovery::kDesktopUnavailableCode: return "desktop unavailable";
    default: return std::nullopt;
  }
}

// The reason the host closes its viewers with when it is told to stop.
constexpr std::string_view kHostStopping = "Linux host stopping";
// The reason when the person at the host stops the viewer from the host's control panel.
constexpr std::string_view kStoppedLocally = "stopped by local host";

// How a close by the host (`c`, found in `error`) ends the session: a refusal or failure code
// is an error; an orderly close (code 0) ends the session, successfully only when a picture was
// shown in the run: a viewer that never got one was not served, whatever the host called it.
// The host's reason travels in the error's causes.
void end_by_host_close(const quic::ConnectionError& c, const qz_base::Error& error, bool picture_delivered) {
  if (c.code() == 0 && (c.reason() == kHostStopping || c.reason() == kStoppedLocally)) {
    qz_base::log::info(fmt::format("the host stopped ({})", c.reason()));
  }
  if (auto what = host_failure_close(c.code())) {
    std::string context = fmt::format("host closed the session with code {} ({})", c.code(), *what);
    // Typed, so that the label and every caller know the desktop, not the network, is what failed.
    if (c.code() == qz_client::recovery::kDesktopUnavailableCode) {
      throw qz_base::Error(std::move(context), qz_net::reach::HostDesktopUnavailable(error));
    }
    throw qz_base::Error(std::move(context), error);
  }
  if (c.code() != 0) throw qz_base::Error("connection lost", error);
  if (!picture_delivered) throw qz_base::Error("host ended the session before any picture arrived", error);
}

// ---------------------------------------------------------------------------------------------
// Events of the media loop: each source has a small task that forwards into one queue, so the
// loop waits on one thing and handles sources in the order their events came.

namespace ev {
struct Datagram {
  std::vector<std::uint8_t> bytes;
};
struct ConnectionEnded {
  std::shared_ptr<const qz_base::Error> error;
};
struct Completion {
  linux_decode::Completion completion;
};
struct LaneClosed {};
struct QueueItem {
  std::optional<pc::ControlMsg> item;
};
struct Watch {
  bool alive = true;
};
struct Tick {};
struct RunDeadline {};
// The desktop-recovery window this phase began in ran out.
struct RecoveryDeadline {};
struct DisplaySelection {
  std::optional<std::uint8_t> index;
};
struct ViewerDisplayChange {
  std::optional<ViewerDisplay> values;
};
struct ViewportChange {
  std::optional<Viewport> values;
};
// A direct connection the promotion task found while this phase runs on the relay.
struct Promoted {
  promotion::Found found;
};
}  // namespace ev
using Event = std::variant<ev::Datagram, ev::ConnectionEnded, ev::Completion, ev::LaneClosed, ev::QueueItem, ev::Watch,
                           ev::Tick, ev::RunDeadline, ev::RecoveryDeadline, ev::DisplaySelection,
                           ev::ViewerDisplayChange, ev::ViewportChange, ev::Promoted>;
using EventTx = qz_base::Sender<Event>;

asio::awaitable<void> forward_datagrams(quic::Connection conn, EventTx tx) {
  for (;;) {
    std::shared_ptr<const qz_base::Error> failure;
    std::vector<std::uint8_t> bytes;
    try {
      bytes = co_await conn.read_datagram();
    } catch (const qz_base::Error& e) {
      failure = e.clone();
    }
    if (failure) {
      Event end = ev::ConnectionEnded{failure};
      co_await tx.send(std::move(end));
      co_return;
    }
    Event d = ev::Datagram{std::move(bytes)};
    if (!co_await tx.send(std::move(d))) co_return;
  }
}

asio::awaitable<void> forward_completions(std::shared_ptr<Lane> lane, EventTx tx) {
  for (;;) {
    auto c = co_await lane->completions().recv();
    if (!c) {
      Event closed = ev::LaneClosed{};
      co_await tx.send(std::move(closed));
      co_return;
    }
    Event e = ev::Completion{std::move(*c)};
    if (!co_await tx.send(std::move(e))) co_return;
  }
}

asio::awaitable<void> forward_queue(qz_base::Receiver<pc::ControlMsg> rx, EventTx tx) {
  for (;;) {
    auto item = co_await rx.recv();
    const bool closed = !item;
    Event e = ev::QueueItem{std::move(item)};
    if (!co_await tx.send(std::move(e)) || closed) co_return;
  }
}

asio::awaitable<void> forward_watch(qz_base::WatchReceiver<std::uint64_t> rx, EventTx tx) {
  for (;;) {
    const bool alive = co_await rx.changed();
    Event e = ev::Watch{alive};
    if (!co_await tx.send(std::move(e)) || !alive) co_return;
  }
}

asio::awaitable<void> forward_ticks(EventTx tx) {
  qz_base::Ticker ticker(qz_base::default_clock(), std::chrono::milliseconds(750));
  for (;;) {
    co_await ticker.tick();
    Event e = ev::Tick{};
    if (!co_await tx.send(std::move(e))) co_return;
  }
}

template <class E>
asio::awaitable<void> forward_deadline(qz_base::Instant deadline, EventTx tx) {
  co_await qz_base::sleep_until(qz_base::default_clock(), deadline);
  Event e = E{};
  co_await tx.send(std::move(e));
}

template <class T, class E>
asio::awaitable<void> forward_window(std::shared_ptr<qz_base::Receiver<T>> rx, EventTx tx) {
  for (;;) {
    auto v = co_await rx->recv();
    const bool closed = !v;
    Event e = E{std::move(v)};
    if (!co_await tx.send(std::move(e)) || closed) co_return;
  }
}

// The promotion task's one result. The receiver stays shared with the session, which closes
// whatever is left in it once the phase has ended another way.
asio::awaitable<void> forward_promotion(std::shared_ptr<qz_base::Receiver<promotion::Found>> rx, EventTx tx) {
  // Waits without taking: an abort during the wait then leaves the value for the session.
  co_await rx->readable();
  auto found = rx->try_recv();
  if (found.status != qz_base::RecvStatus::Value) co_return;
  auto connection = found.value->second;
  Event e = ev::Promoted{std::move(*found.value)};
  if (!co_await tx.send(std::move(e))) connection.close(0, "promotion cancelled");
}

// ---------------------------------------------------------------------------------------------
// The host's records on the control stream.

// The host's link statistics as the window's figures read them: its frame count is its rate,
// its slow mark the producer stall.
hud::HostStats host_stats_event(Clock::time_point at, hud::Scope scope, const qz_proto::control::HostLinkStats& s) {
  hud::HostFigures f;
  f.encode_us = s.encode_us;
  f.stall_us = s.frame_age_us;
  f.out_kbps = s.sent_kbps;
  f.target_kbps = s.target_kbps;
  f.rfi = s.rfi_resyncs;
  f.idr = s.idr_frames;
  f.congestion = s.bwe_backoffs;
  f.lossless_wait_ms = s.lossless_age_ms;
  f.lossless_bytes = s.lossless_bytes;
  f.fps = s.frames;
  f.flags = s.slow != 0 ? 1 : 0;
  f.codec = s.codec;
  f.chroma = s.chroma;
  f.lossless_state = s.lossless_state;
  return hud::HostStats{at, scope, f};
}

asio::awaitable<void> host_record_task(quic::RecvStream recv, SharedCaptureEpoch epoch,
                                       std::shared_ptr<qz_stream::input_dispatch::InputDispatcher> input,
                                       std::shared_ptr<qz_base::WatchSender<std::uint64_t>> watch,
                                       quic::Connection conn, std::uint64_t gen,
                                       qz_base::UnboundedSender<GeometryItem> geometry,
                                       HudSender hud) {
  HostRecordReader reader;
  bool run = true;
  bool exit_path = true;
  auto bump = [&] { watch->modify([](std::uint64_t& v) { ++v; }); };
  while (run) {
    std::optional<std::vector<std::uint8_t>> bytes;
    try {
      bytes = co_await recv.read_some(512);
    } catch (const qz_base::Error&) {
      bytes.reset();
    }
    if (!bytes || bytes->empty()) break;
    for (auto& record : reader.feed(*bytes)) {
      if (auto* e = std::get_if<host_record::Epoch>(&record)) {
        qz_base::log::warn(fmt::format("capture epoch: generation={} epoch={} phase={} floor={}", gen, e->record.epoch,
                             pc::to_string(e->record.phase), e->record.frame_floor));
        std::lock_guard lock(epoch->mutex);
        auto& r = epoch->record;
        if (r.generation != gen) {
          run = false;
          break;
        }
        if (const auto refused = r.apply(e->record, *input, gen)) {
          qz_base::log::warn(fmt::format("invalid capture epoch: {}", to_string(*refused)));
          run = false;
          break;
        }
        bump();
      } else if (auto* g = std::get_if<host_record::Geometry>(&record)) {
        const auto& geo = g->geometry;
        qz_base::log::info(fmt::format("remote display: {}x{} pixels, {}x{} points (display {}/{})", geo.width_px, geo.height_px,
                             geo.width_pt, geo.height_pt, unsigned{geo.display_index} + 1, unsigned{geo.display_count}));
        std::uint64_t current = 0;
        {
          std::lock_guard lock(epoch->mutex);
          auto& r = epoch->record;
          if (r.generation != gen) {
            run = false;
            break;
          }
          if (r.mode == CaptureMode::None) {
            r.mode = CaptureMode::Plain;
            bump();
          }
          current = r.epoch;
        }
        if (!geometry.send(GeometryItem{gen, current, geo})) {
          run = false;
          exit_path = false;
          break;
        }
      } else if (std::holds_alternative<host_record::Identity>(record)) {
        // The host's name is not used by the viewer.
      } else if (auto* s = std::get_if<host_record::LinkStats>(&record)) {
        std::uint64_t current = 0;
        {
          std::lock_guard lock(epoch->mutex);
          current = epoch->record.epoch;
        }
        (void)hud.try_send(host_stats_event(Clock::now(), {gen, current}, s->stats));
      } else {
        run = false;
        break;
      }
    }
  }
  if (!exit_path) co_return;
  {
    std::lock_guard lock(epoch->mutex);
    epoch->record.revoke(gen);
  }
  input->suspend(gen);
  bump();
  if (!conn.close_reason()) conn.close(3, "capture control reader stopped");
}

// ---------------------------------------------------------------------------------------------
// Writers of the viewer's half of the control stream.

struct ControlWriter {
  quic::SendStream* send = nullptr;
  quic::Connection conn;
  SharedCaptureEpoch epoch;
  std::shared_ptr<qz_stream::input_dispatch::InputDispatcher> input;
  std::uint64_t gen = 0;

  void fail_connection(std::string_view reason) {
    {
      std::lock_guard lock(epoch->mutex);
      epoch->record.revoke(gen);
    }
    input->suspend(gen);
    conn.close(3, reason);
  }

  // Frames the items and writes them within 500 ms.
  asio::awaitable<void> capture(const std::vector<pc::ControlMsg>& items) {
    std::vector<qz_stream::client_control::ControlFrame> frames;
    try {
      frames = qz_stream::client_control::encode_frames(items);
    } catch (const qz_base::Error& e) {
      fail_connection("invalid capture control frame");
      throw qz_base::Error(e.message());
    }
    std::vector<std::uint8_t> bytes;
    for (const auto& f : frames) bytes.insert(bytes.end(), f.begin(), f.end());
    std::shared_ptr<const qz_base::Error> failure;
    try {
      auto op = send->write_all(std::move(bytes));
      co_await qz_base::timeout(qz_base::default_clock(), std::chrono::milliseconds(500), std::move(op));
    } catch (const qz_base::Error& e) {
      failure = e.clone();
    }
    if (failure) {
      fail_connection("capture control writer failed");
      // The cause stays typed: a host that closed for a desktop handoff is found in it.
      throw qz_base::Error("capture control writer failed", failure);
    }
  }

  // One batch the caller encoded, with its length in front.
  asio::awaitable<void> user(const std::vector<pc::ControlMsg>& items) {
    auto frame = qz_stream::client_control::encode_chunk(items);
    co_await send->write_all(std::move(frame));
  }
};

// ---------------------------------------------------------------------------------------------
// The waits before a connection: a window that closes meanwhile ends them at once.

template <class T>
using Kept = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Runs `op` until it ends or the viewer window closes. On the close `op` is cancelled and has
// ended by the time none comes back, so a lookup or a dial does not keep the process after its
// window has gone. A result `op` already had is kept: a connection that came that way is closed
// when it is registered, as any that completes after the close is.
template <class T>
asio::awaitable<std::optional<Kept<T>>> unless_window_closed(const std::shared_ptr<ConnectionSlot>& slot,
                                                             asio::awaitable<T> op) {
  std::optional<Kept<T>> result;
  auto ex = co_await asio::this_coro::executor;
  auto [order, op_error, closed_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, qz_base::detail::store_result(std::move(op), result), asio::deferred),
          asio::co_spawn(ex, until_window_closed(slot), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (result) co_return result;
  if (order[0] == 0 && op_error) std::rethrow_exception(op_error);
  // The wait for the close fails only when the caller itself is cancelled.
  if (order[0] == 1 && closed_error) std::rethrow_exception(closed_error);
  co_return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The dial: a direct pinned connection to each candidate in turn.

std::optional<std::string> public_stun_server();

// Dials through the viewer's shared endpoints: the race over the start list, then the relay
// fallback and bounded rediscovery that the endpoints carry.
// A support viewer reaches its host through the support broker instead: the start list (the
// support ID) and the fingerprint (64 zeros) are no address and no pin there.
struct Dialer {
  std::shared_ptr<qz_net::reach::ViewerEndpoints> endpoints;
  qz_net::Fingerprint fingerprint{};
  bool support = false;

  asio::awaitable<std::pair<std::string, quic::Connection>> connect(const std::vector<std::string>& candidates,
                                                                    std::chrono::milliseconds limit) {
    if (support) {
      qz_stream::support_runtime::ViewerConnectContext context;
      context.stun_server = public_stun_server();
      auto admitting = qz_stream::support_runtime::connect_viewer_inner(std::move(context));
      co_return co_await std::move(admitting);
    }
    auto racing = endpoints->connect_with_retry(candidates, fingerprint, limit);
    co_return co_await std::move(racing);
  }
};

// ---------------------------------------------------------------------------------------------
// One media phase.

// Promoted: a direct connection replaces the relayed one, and the next pass continues on it.
enum class PhaseEnd { Done, Reconnect, Promoted };

struct SessionState {
  NetworkInputs* in = nullptr;
  // The host keys of the saved quality and video format, published at each session's start.
  std::string quality_key;
  std::string video_format_key;
  std::uint64_t generation = 0;
  bool picture_delivered = false;
  // The promotion result channel of the current pass (none when this pass does not promote).
  std::shared_ptr<qz_base::Receiver<promotion::Found>> promotion;
  // The direct connection a promotion handed over, for the next pass instead of a dial.
  std::optional<promotion::Found> promoted;
  // The relayed connection a promotion replaces: kept open until the first datagram arrives on
  // the promoted connection, then closed with "promote".
  std::optional<quic::Connection> replaced;
  // What the disconnect decision asks: the kind of session and how often it reconnected.
  bool support = false;
  bool support_dialed = false;
  bool can_rediscover = false;
  std::uint32_t reconnects = 0;
  // A Team target: its admission attempts, with the desktop-recovery window and grace clocks.
  bool team = false;
  ManagedAttempts* managed = nullptr;
  // How long the next pass waits before it dials (a handoff inside a running window).
  std::chrono::nanoseconds pause_before_dial{0};
  // The formats this viewer decodes and shows, probed before a dial for the connection it makes
  // (and its retries); a reconnect after a media phase probes again, a promotion keeps them.
  std::optional<std::vector<SessionFormat>> formats;
};

struct ShardTiming {
  Clock::time_point first;
  Clock::time_point last;
  std::uint64_t bytes = 0;
};

std::uint32_t saturate_u32(std::uint64_t v) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 0xFFFFFFFFu)); }

// The control stream of a phase, or how the phase ends instead.
struct ControlSetup {
  std::optional<quic::BiStream> stream;
  PhaseEnd end = PhaseEnd::Done;
};

// Opens the phase's control stream, bounded by what is left of a desktop-recovery window. A
// desktop handed over or not back yet, a Team host restarting its desktop and a support
// connection lost within its resume window come back for another pass; a host that had already
// closed the connection in order ends the session; a refusal or failure code, or any other setup
// failure, throws.
asio::awaitable<ControlSetup> setup_phase_control(SessionState& st, quic::Connection& conn,
                                                  const std::vector<SessionFormat>& formats) {
  NetworkInputs& in = *st.in;
  auto& recovery = st.managed->recovery;
  const bool recovering_at_start = recovery.started();
  std::shared_ptr<const qz_base::Error> failure;
  std::exception_ptr thrown;
  try {
    auto op = open_control_stream(conn, formats, in.viewer_name, in.options.audio_codec == AudioCodec::Pcm);
    auto bounded = qz_client::recovery::within_desktop_recovery(recovery, qz_base::default_clock(), "control setup",
                                                                std::move(op));
    quic::BiStream stream = co_await std::move(bounded);
    ControlSetup out;
    out.stream = std::move(stream);
    co_return out;
  } catch (const qz_base::Error& e) {
    failure = e.clone();
    thrown = std::current_exception();
  }
  if (qz_base::has<qz_client::recovery::DesktopRecoveryExpired>(*failure)) std::rethrow_exception(thrown);
  if (const auto retry =
          control_setup_retry(*st.managed, st.team, *failure, qz_base::default_clock().now(), recovering_at_start)) {
    conn.close(0, retry->reason);
    st.pause_before_dial = retry->pause;
    co_return ControlSetup{std::nullopt, PhaseEnd::Reconnect};
  }
  // A support connection lost while its control stream was set up comes back within its resume
  // window after a second.
  if (st.support && qz_client::reconnect::retryable_close(*failure) &&
      qz_stream::support_runtime::viewer_resume_available()) {
    co_await qz_base::sleep_for(qz_base::default_clock(), std::chrono::seconds(1));
    co_return ControlSetup{std::nullopt, PhaseEnd::Reconnect};
  }
  // The host may have refused this viewer already (busy, or its picture unavailable).
  const auto closed = conn.close_reason();
  if (closed && closed->kind() == quic::CloseKind::ApplicationClosed) {
    end_by_host_close(*closed, qz_base::Error("control stream setup", *failure), st.picture_delivered);
    co_return ControlSetup{std::nullopt, PhaseEnd::Done};
  }
  throw qz_base::Error("control stream setup", *failure);
}

// The host's audio player, or none when audio is off or the output cannot start (said once,
// and told to the session controls).
std::unique_ptr<qz_stream::audio_out::AudioPlayer> start_phase_audio(NetworkInputs& in,
                                                                     const SessionControlsLease& lease) {
  if (in.options.no_audio) return nullptr;
  try {
    auto controls = in.controls;
    const std::uint64_t lease_gen = lease.generation();
    return qz_stream::audio_out::AudioPlayer::start_with_status(
        3, in.controls.audio_enabled,
        [controls, lease_gen](const qz_stream::audio_out::Status& s) { controls.audio_status(lease_gen, s); });
  } catch (const qz_base::Error& e) {
    qz_base::log::warn(fmt::format("audio disabled: {}", e.chain()));
    in.controls.audio_status(lease.generation(), e.chain());
  }
  return nullptr;
}

// The media loop of one phase: its state, and one handler per kind of event. A handler that
// ends the phase returns how; nullopt keeps the loop going.
class MediaLoop {
 public:
  MediaLoop(SessionState& st, quic::Connection& conn, quic::SendStream& send, std::uint64_t gen,
            std::unique_ptr<qz_proto::assembler::Assembler>& assembler, std::shared_ptr<Lane>& lane,
            Clock::time_point phase_start, std::unique_ptr<qz_stream::audio_out::AudioPlayer> audio,
            std::vector<std::function<void()>> capture_aborts)
      : st_(st),
        in_(*st.in),
        o_(in_.options),
        conn_(conn),
        gen_(gen),
        assembler_(assembler),
        lane_(lane),
        phase_start_(phase_start),
        drop_{o_.drop, o_.burst},
        writer_{&send, conn, in_.shared.epoch, in_.shared.input, gen},
        audio_(std::move(audio)),
        capture_aborts_(std::move(capture_aborts)) {}

  asio::awaitable<PhaseEnd> run(qz_base::Receiver<Event>& events) {
    std::exception_ptr failure;
    std::shared_ptr<const qz_base::Error> error;
    try {
      for (;;) {
        refresh();
        if (o_.seconds != 0 && Clock::now() - phase_start_ >= std::chrono::seconds(o_.seconds)) co_return run_time_end();
        // A recovery window that has run out ends the phase with its expiry.
        (void)st_.managed->recovery.remaining(qz_base::default_clock().now());
        std::optional<Event> event = co_await events.recv();
        if (!event) qz_base::fail("media loop lost its event sources");
        if (auto end = co_await handle(*event)) co_return *end;
      }
    } catch (const qz_base::Error& e) {
      failure = std::current_exception();
      error = e.clone();
    }
    if (qz_base::has<qz_client::recovery::DesktopRecoveryExpired>(*error)) std::rethrow_exception(failure);
    // A control write that failed because the host handed its desktop over, or while it is not
    // back yet, reconnects within the recovery window.
    if (write_failed_ && !close_handled_) {
      auto retrying = retry_desktop_media_error(gen_, *error, st_.managed->recovery,
                                                st_.team && st_.managed->picture_delivered, in_.shared.epoch,
                                                in_.shared.input, capture_aborts_, qz_base::default_clock());
      if (co_await std::move(retrying) == MediaRetry::Retry) {
        close_handled_ = true;
        co_return PhaseEnd::Reconnect;
      }
    }
    // A write or read that failed because the connection was closed (by the host, or here in
    // order when the window went) ends the phase the way that close says, not with the failed
    // step's error.
    if (!close_handled_) {
      if (auto reason = conn_.close_reason();
          reason && (reason->kind() == quic::CloseKind::ApplicationClosed ||
                     (reason->kind() == quic::CloseKind::LocallyClosed && reason->code() == 0))) {
        co_return connection_end(*reason);
      }
    }
    std::rethrow_exception(failure);
  }

 private:
  using Ended = std::optional<PhaseEnd>;

  asio::awaitable<Ended> handle(Event& event) {
    if (auto* d = std::get_if<ev::Datagram>(&event)) {
      co_await on_datagram(d->bytes);
    } else if (auto* c = std::get_if<ev::Completion>(&event)) {
      co_return co_await on_completion(std::move(c->completion));
    } else if (std::holds_alternative<ev::LaneClosed>(event)) {
      throw linux_decode::Terminal::completion_closed();
    } else if (auto* q = std::get_if<ev::QueueItem>(&event)) {
      co_return co_await on_queue_item(q->item);
    } else if (auto* w = std::get_if<ev::Watch>(&event)) {
      co_return on_watch(w->alive);
    } else if (std::holds_alternative<ev::Tick>(event)) {
      co_await on_tick();
    } else if (std::holds_alternative<ev::RunDeadline>(event)) {
      co_return run_time_end();
    } else if (std::holds_alternative<ev::RecoveryDeadline>(event)) {
      recovery_deadline();
    } else if (auto* ended = std::get_if<ev::ConnectionEnded>(&event)) {
      qz_base::log::info(fmt::format("stream ended: {}", ended->error->chain()));
      co_return connection_end(*ended->error);
    } else if (auto* sel = std::get_if<ev::DisplaySelection>(&event)) {
      if (sel->index) {
        std::vector<pc::ControlMsg> one{pc::DisplayChoice{*sel->index}};
        co_await write_user(one, "display selection");
      }
    } else if (auto* vd = std::get_if<ev::ViewerDisplayChange>(&event)) {
      if (vd->values) {
        std::vector<pc::ControlMsg> one{pc::Kind11{*vd->values}};
        co_await write_user(one, "viewer display");
      }
    } else if (auto* vp = std::get_if<ev::ViewportChange>(&event)) {
      co_return co_await on_viewport(vp->values);
    } else if (auto* p = std::get_if<ev::Promoted>(&event)) {
      co_return on_promoted(std::move(p->found));
    }
    co_return std::nullopt;
  }

  // A direct path answered: the session continues on it. The relayed connection stays open
  // until the host sends media on the direct one.
  PhaseEnd on_promoted(promotion::Found found) {
    qz_base::log::info(fmt::format("direct reachable at {}; promoting off relay", found.first));
    close_handled_ = true;
    st_.promoted = std::move(found);
    st_.replaced = conn_;
    return PhaseEnd::Promoted;
  }

  // Every control write of the phase runs bounded by what is left of a desktop-recovery window,
  // named by its label in the window's expiry; a failed write is remembered for the retry rule
  // of run().
  asio::awaitable<void> bounded_write(std::string_view label, asio::awaitable<void> write) {
    try {
      auto bounded = qz_client::recovery::within_desktop_recovery(st_.managed->recovery, qz_base::default_clock(),
                                                                  label, std::move(write));
      co_await std::move(bounded);
    } catch (const qz_base::Error&) {
      write_failed_ = true;
      throw;
    }
  }
  asio::awaitable<void> write_capture(const std::vector<pc::ControlMsg>& items) {
    auto write = writer_.capture(items);
    co_await bounded_write("capture control", std::move(write));
  }
  asio::awaitable<void> write_user(const std::vector<pc::ControlMsg>& items, std::string_view label) {
    auto write = writer_.user(items);
    co_await bounded_write(label, std::move(write));
  }

  // The recovery window this phase began in ran out before a picture came back.
  void recovery_deadline() {
    const auto& recovery = st_.managed->recovery;
    if (!recovery.started()) return;  // a picture arrived first
    const auto deadline = recovery.deadline();
    if (deadline && qz_base::default_clock().now() < *deadline) return;
    close_handled_ = true;
    summary();
    throw qz_base::Error("authenticated desktop recovery expired before media resumed",
                         qz_client::recovery::DesktopRecoveryExpired(
                             "authenticated desktop recovery expired",
                             std::make_shared<qz_net::reach::HostDesktopUnavailable>()));
  }

  void summary() {
    print_client_summary(*assembler_, phase_start_, decoded_total_, longest_freeze_, drop_.considered, drop_.dropped);
  }

  EpochView record_view() {
    std::lock_guard lock(in_.shared.epoch->mutex);
    return in_.shared.epoch->record.view();
  }

  // Reads the record; a changed view restarts the assembler (new epoch) and the lane.
  bool refresh() {
    const EpochView view = record_view();
    if (cached_ && *cached_ == view) return false;
    const bool replaced = reset_assembler_for_epoch(assembler_, current_epoch_, view.epoch);
    cached_ = view;
    current_epoch_ = view.epoch;
    lane_->epoch_changed();
    resync_last_.reset();
    // The host's pictures can overtake its first records: those that came before the viewer knew
    // how to take them are gone, and a still desktop sends no more by itself. The resync tick
    // asks for a key frame until one decodes.
    if (view.mode != CaptureMode::None && std::exchange(frames_before_mode_, false) && view.mode == CaptureMode::Plain) {
      lane_->want_keyframe();
    }
    return replaced;
  }

  linux_decode::Identity identity_now() {
    std::lock_guard lock(in_.shared.epoch->mutex);
    return in_.shared.epoch->record.identity();
  }

  void resync(std::uint64_t frame) { request_resync(pending_, resync_last_, frame); }

  // The pending items go out when the record still belongs to the loop's epoch.
  asio::awaitable<bool> flush_pending() {
    bool ok = false;
    {
      std::lock_guard lock(in_.shared.epoch->mutex);
      const auto& r = in_.shared.epoch->record;
      ok = r.mode != CaptureMode::None && r.epoch == current_epoch_;
    }
    if (!ok) {
      pending_.clear();
      co_return false;
    }
    if (!pending_.empty()) {
      auto items = std::exchange(pending_, {});
      co_await write_capture(items);
    }
    co_return true;
  }

  void restart_window(std::uint64_t epoch) {
    window_start_ = Clock::now();
    window_pictures_ = window_bytes_ = 0;
    window_decode_ = {};
    window_epoch_ = epoch;
  }

  // Once a second: the receive and decode figures on standard output and to the overlay.
  void statistics() {
    if (current_epoch_ != window_epoch_) restart_window(current_epoch_);
    const auto now = Clock::now();
    if (now - window_start_ < std::chrono::seconds(1)) return;
    const double s = std::chrono::duration<double>(now - window_start_).count();
    const float fps = static_cast<float>(static_cast<double>(window_pictures_) / s);
    const float mbps = static_cast<float>(static_cast<double>(window_bytes_) * 8.0 / 1e6 / s);
    const double decode_ms = static_cast<double>(window_decode_.count()) /
                             static_cast<double>(std::max<std::uint64_t>(window_pictures_, 1)) / 1e6;
    const double link_drop =
        drop_.considered ? static_cast<double>(drop_.dropped) * 100.0 / static_cast<double>(drop_.considered) : 0.0;
    qz_base::log::info(fmt::format("recv fps {:5.1f} | {:5.1f} Mbps | decode {:.2f} ms | fec-recovered {} | abandoned {} | "
                                   "link-drop {:.1f}% | longest-freeze {}",
                                   fps, mbps, decode_ms, assembler_->repaired(), assembler_->abandoned(), link_drop,
                                   longest_freeze_));
    const auto& c = lane_->counters();
    qz_base::log::info(fmt::format("decode queue pending-high {} | encoded-high {} bytes | overflow {} | oversized {} | "
                                   "pending-discard {}",
                                   c.max_pending, c.max_queued_bytes, c.overflows, c.oversize, c.dropped));
    (void)in_.queues.hud.try_send(hud::ClientStats{
        now, {gen_, current_epoch_}, assembler_->repaired(), static_cast<float>(decode_ms), mbps, fps,
        static_cast<float>(std::chrono::duration<double, std::milli>(conn_.rtt()).count())});
    window_start_ = now;
    window_pictures_ = window_bytes_ = 0;
    window_decode_ = {};
  }

  // How a closed connection ends the phase: an orderly close by the host ends the session, a
  // close with the host's failure codes and every lost path are failures (no reconnect rule
  // applies to a direct session). A close that the host-record reader saw first takes the same
  // reconnect rules quietly, without starting the host-recovery grace clock on a desktop
  // handoff. Where no rule reconnects it ends as any close does: an orderly close by the host
  // stays an orderly end whichever task saw it first.
  PhaseEnd connection_end(const qz_base::Error& error, bool from_capture_control = false) {
    close_handled_ = true;
    if (st_.team && st_.managed) {
      const auto now = qz_base::default_clock().now();
      if (auto pause = desktop_handoff_on_close(*st_.managed, qz_base::find<quic::ConnectionError>(error), now,
                                                from_capture_control)) {
        revoke_session_before_reconnect(gen_, in_.shared.epoch, *in_.shared.input, capture_aborts_);
        st_.pause_before_dial = *pause;
        return PhaseEnd::Reconnect;
      }
    }
    const bool resumable = st_.support && qz_stream::support_runtime::viewer_resume_available();
    const auto decision =
        qz_client::reconnect::decide(error, {st_.support, resumable, st_.can_rediscover, st_.team, st_.reconnects});
    if (decision.reconnect) {
      revoke_session_before_reconnect(gen_, in_.shared.epoch, *in_.shared.input, capture_aborts_);
      st_.reconnects = decision.reconnects;
      if (st_.team && st_.managed) note_team_reconnect(*st_.managed, qz_base::default_clock().now());
      if (!from_capture_control) {
        std::fputs((decision.line + "\n").c_str(), stdout);
        std::fflush(stdout);
      }
      return PhaseEnd::Reconnect;
    }
    summary();
    if (decision.support_end) throw qz_base::Error(*decision.support_end, error);
    const auto* c = qz_base::find<quic::ConnectionError>(error);
    // This side closed it: in order (the window went) or for a failure of its own (code 3).
    if (c != nullptr && c->kind() == quic::CloseKind::LocallyClosed) {
      if (c->code() == 0) return PhaseEnd::Done;
      throw qz_base::Error(fmt::format("viewer closed the connection: {}", c->reason()), error);
    }
    if (c != nullptr && c->kind() == quic::CloseKind::ApplicationClosed) {
      end_by_host_close(*c, error, st_.picture_delivered);
      return PhaseEnd::Done;
    }
    throw qz_base::Error("connection lost", error);
  }

  // The run time is over: a run that never showed a picture failed.
  PhaseEnd run_time_end() {
    close_handled_ = true;
    summary();
    conn_.close(0, "seconds");
    if (!st_.picture_delivered) qz_base::fail("no picture arrived within {}s", o_.seconds);
    return PhaseEnd::Done;
  }

  // When a video frame's shards came, for the host's estimate.
  void time_shard(std::span<const std::uint8_t> bytes) {
    auto h = qz_proto::packet::ShardHeader::parse(bytes);
    if (!h) return;
    const auto now = Clock::now();
    auto [it, fresh] = timings_.try_emplace(h->frame_id, ShardTiming{now, now, 0});
    it->second.last = now;
    it->second.bytes += bytes.size();
    while (timings_.size() > 64) timings_.erase(timings_.begin());
  }

  // One frame the assembler completed: its timing report, then into the decode lane when it
  // belongs to the loop's epoch.
  void admit_frame(qz_proto::assembler::Frame& f) {
    // The host can raise its estimate only on these reports, so every completed frame gets one.
    if (auto t = timings_.find(f.id); t != timings_.end()) {
      const auto span = std::chrono::duration_cast<std::chrono::microseconds>(t->second.last - t->second.first);
      pending_.emplace_back(pc::Kind7{f.id, saturate_u32(static_cast<std::uint64_t>(span.count())),
                                      saturate_u32(t->second.bytes)});
      timings_.erase(timings_.begin(), std::next(t));
    }
    ViewerCaptureEpoch::Unwrapped un;
    EpochView view;
    linux_decode::Identity identity;
    {
      std::lock_guard lock(in_.shared.epoch->mutex);
      auto& r = in_.shared.epoch->record;
      un = r.unwrap_frame(gen_, f.data, f.id);
      view = r.view();
      identity = r.identity();
    }
    if (!cached_ || view != *cached_) {
      if (refresh()) return;
    }
    if (!un.accepted && view.mode == CaptureMode::None && view.generation == gen_) frames_before_mode_ = true;
    if (!un.accepted || un.epoch != current_epoch_) return;
    window_bytes_ += f.data.size();
    const std::uint64_t id = f.id;
    switch (lane_->admit(std::move(f), identity)) {
      case linux_decode::Verdict::Queued:
        lane_->dispatch();
        break;
      case linux_decode::Verdict::QueuedAfterFlush:
        resync(id);
        lane_->dispatch();
        break;
      default:
        resync(id);
        break;
    }
  }

  asio::awaitable<void> on_datagram(const std::vector<std::uint8_t>& bytes) {
    // Media on the promoted connection: the host has taken it as a viewer, so the relayed
    // connection it replaces can go without leaving the host viewerless in between.
    if (auto replaced = std::exchange(st_.replaced, std::nullopt)) replaced->close(0, "promote");
    if (drop_.probability > 0 && drop_.drop()) co_return;
    if (qz_audio::is_audio_datagram(bytes)) {
      if (auto packet = qz_audio::parse_packet(bytes); packet && audio_) {
        audio_->push(packet->sequence, packet->kind, packet->payload);
      }
      co_return;
    }
    time_shard(bytes);
    auto result = assembler_->ingest(bytes);
    if (auto* frames = std::get_if<std::vector<qz_proto::assembler::Frame>>(&result)) {
      for (auto& f : *frames) admit_frame(f);
    }
    for (const auto& r : assembler_->take_reports()) {
      const auto [received, total] = r.wire_counts();
      pending_.emplace_back(pc::FrameReport{r.id, received, total, r.completed});
    }
    for (std::uint64_t lost : assembler_->take_lost()) {
      if (trace_recovery_) qz_base::log::warn(fmt::format("recovery: frame {} could not be reassembled", lost));
      pending_.emplace_back(pc::RecoveryRequest{lost, lost});
      // The host repairs a frame reported lost (a key frame, or a reference it knows we hold):
      // the frames after it that cannot be decoded until then ask for nothing more, or each
      // loss would cost a second key frame 200 ms after the first.
      if (!resync_last_ || *resync_last_ < lost) resync_last_ = lost;
    }
    if (co_await flush_pending()) statistics();
  }

  // Whether a retired decode still belongs to this phase's capture record.
  bool retired_passes(const linux_decode::Retired& r) {
    const auto& echo = r.completion.echo;
    std::lock_guard lock(in_.shared.epoch->mutex);
    const auto& rec = in_.shared.epoch->record;
    if (!r.current || rec.generation != gen_) return false;
    if (rec.mode == CaptureMode::Epoch) {
      return rec.frame_floor != 0 && echo.frame_id >= rec.frame_floor && echo.identity.epoch == current_epoch_;
    }
    if (rec.mode == CaptureMode::Plain) return echo.identity.epoch == 0;
    return false;
  }

  // A decoded picture goes to the window; true when the window has gone.
  bool deliver_picture(linux_decode::Retired& r, linux_decode::outcome::Picture& pic) {
    const auto& echo = r.completion.echo;
    if (echo.identity.epoch != window_epoch_) restart_window(echo.identity.epoch);
    const std::array<std::uint8_t, 5> format = {
        static_cast<std::uint8_t>(pic.frame.width >> 8), static_cast<std::uint8_t>(pic.frame.height >> 8),
        pic.frame.format, r.completion.codec, r.completion.chroma};
    if (!last_format_ || *last_format_ != format) {
      last_format_ = format;
      const std::uint32_t word = std::uint32_t{r.completion.hardware} | std::uint32_t{r.completion.codec} << 8 |
                                 std::uint32_t{r.completion.chroma} << 16;
      (void)in_.queues.hud.try_send(
          hud::VideoFormat{r.completion.at, {gen_, echo.identity.epoch}, pic.frame.width, pic.frame.height, word});
    }
    window_decode_ += r.completion.decode_time;
    ++window_pictures_;
    if (last_decoded_ && echo.frame_id > *last_decoded_ + 1) {
      longest_freeze_ = std::max(longest_freeze_, echo.frame_id - *last_decoded_ - 1);
    }
    last_decoded_ = echo.frame_id;
    pending_.emplace_back(pc::FrameAck{echo.frame_id});
    ++decoded_total_;
    FrameMsg msg{std::move(pic.frame), gen_, echo.identity.epoch, echo.frame_id, r.completion.at,
                 r.completion.decode_time};
    if (in_.mailbox.send(std::move(msg))) return true;
    st_.picture_delivered = true;
    if (st_.managed) {
      // The desktop is back: a recovery window that ran is over.
      st_.managed->picture_delivered = true;
      st_.managed->recovery.clear();
    }
    return false;
  }

  asio::awaitable<Ended> on_completion(linux_decode::Completion completion) {
    const linux_decode::Identity identity = identity_now();
    linux_decode::Retired r = lane_->retire(std::move(completion), identity);
    const auto& echo = r.completion.echo;
    if (retired_passes(r)) {
      for (const auto& note : r.completion.notes) qz_base::log::warn(note);
      auto& outcome = r.completion.outcome;
      if (auto* pic = std::get_if<linux_decode::outcome::Picture>(&outcome); pic && r.presentable) {
        if (deliver_picture(r, *pic)) {
          summary();
          co_return PhaseEnd::Done;
        }
      } else if (auto* failed = std::get_if<linux_decode::outcome::Failed>(&outcome)) {
        qz_base::log::warn(fmt::format("decode failed: {}", failed->error));
        pending_.emplace_back(pc::KeyframeRequest{});
        resync_last_ = echo.frame_id;
      } else if (std::holds_alternative<linux_decode::outcome::Skipped>(outcome)) {
        if (trace_recovery_) {
          qz_base::log::warn(fmt::format("recovery: frame {} skipped by the decoder's lane (its reference is missing)",
                                         echo.frame_id));
        }
        resync(echo.frame_id);
      }
      if (r.resync) {
        if (trace_recovery_) qz_base::log::warn(fmt::format("recovery: key frame {} did not decode", echo.frame_id));
        resync(echo.frame_id);
      }
    }
    lane_->dispatch();
    const EpochView view = record_view();
    if (cached_ && view == *cached_) {
      co_await flush_pending();
    } else {
      pending_.clear();
    }
    co_return std::nullopt;
  }

  // An item the capture record queued for the host; a written capture ACK moves the record on.
  asio::awaitable<Ended> on_queue_item(const std::optional<pc::ControlMsg>& item) {
    if (!item) {
      if (auto reason = conn_.close_reason()) co_return connection_end(*reason);
      qz_base::fail("capture control queue closed");
    }
    std::optional<pc::CaptureEpochAck> remembered;
    if (auto* ack = std::get_if<pc::CaptureEpochAck>(&*item)) remembered = *ack;
    std::vector<pc::ControlMsg> one{*item};
    co_await write_capture(one);
    if (remembered) {
      std::lock_guard lock(in_.shared.epoch->mutex);
      auto& r = in_.shared.epoch->record;
      if (r.generation == gen_ && r.ack_queued && r.frame_floor == remembered->frame_floor &&
          r.epoch_floor == remembered->frame_floor && r.state == EpochState::Ready && r.epoch == remembered->epoch &&
          r.last_presented >= remembered->frame_floor) {
        r.state = EpochState::Acknowledged;
        r.ack_queued = false;
        qz_base::log::warn(fmt::format("capture ACK written: generation={} epoch={} floor={}", gen_, r.epoch,
                                       remembered->frame_floor));
      }
    }
    co_return std::nullopt;
  }

  // The host-record reader's watch: its end ends the phase.
  Ended on_watch(bool alive) {
    if (alive) return std::nullopt;
    if (auto reason = conn_.close_reason()) return connection_end(*reason, true);
    in_.shared.input->suspend(gen_);
    conn_.close(3, "capture control reader stopped");
    summary();
    qz_base::fail("capture control reader stopped");
  }

  // The resync tick: a key frame is asked for while the lane waits for one.
  asio::awaitable<void> on_tick() {
    bool enabled = false;
    if (cached_) {
      std::lock_guard lock(in_.shared.epoch->mutex);
      const bool outstanding = in_.shared.epoch->record.ack_outstanding();
      if (cached_->mode == CaptureMode::Plain) enabled = lane_->waiting_for_keyframe();
      if (cached_->mode == CaptureMode::Epoch && cached_->frame_floor != 0) {
        enabled = lane_->waiting_for_keyframe() || lane_->fresh() || outstanding;
      }
    }
    if (enabled) {
      if (trace_recovery_) qz_base::log::warn("recovery: still waiting for a key frame; asking again");
      std::vector<pc::ControlMsg> one{pc::KeyframeRequest{}};
      co_await write_capture(one);
    }
  }

  // The window's viewport; its end (the window went) ends the phase in order.
  asio::awaitable<Ended> on_viewport(const std::optional<Viewport>& values) {
    if (!values) {
      summary();
      conn_.close(0, "window closed");
      co_return PhaseEnd::Done;
    }
    Viewport newest = *values;
    for (;;) {
      auto more = in_.queues.viewport->try_recv();
      if (more.status != qz_base::RecvStatus::Value) break;
      newest = *more.value;
    }
    pending_.emplace_back(pc::Kind8{newest.first, newest.second});
    auto items = std::exchange(pending_, {});
    co_await write_user(items, "viewer viewport");
    co_return std::nullopt;
  }

  SessionState& st_;
  NetworkInputs& in_;
  const ClientOptions& o_;
  quic::Connection& conn_;
  const std::uint64_t gen_;
  std::unique_ptr<qz_proto::assembler::Assembler>& assembler_;
  std::shared_ptr<Lane>& lane_;
  const Clock::time_point phase_start_;

  std::optional<EpochView> cached_;
  std::uint64_t current_epoch_ = 0;
  std::optional<std::uint64_t> resync_last_;
  // Frames of this phase came before the host's first record said how to take them.
  bool frames_before_mode_ = false;
  std::vector<pc::ControlMsg> pending_;
  // QZ_TRACE_RECOVERY=1: each loss and key-frame request, to follow a freeze back to its cause.
  const bool trace_recovery_ = qz_base::log::trace_on("QZ_TRACE_RECOVERY");
  DropSimulation drop_;
  std::map<std::uint64_t, ShardTiming> timings_;
  std::uint64_t decoded_total_ = 0;
  std::uint64_t longest_freeze_ = 0;
  std::optional<std::uint64_t> last_decoded_;
  Clock::time_point window_start_ = Clock::now();
  std::uint64_t window_pictures_ = 0;
  std::uint64_t window_bytes_ = 0;
  std::chrono::nanoseconds window_decode_{0};
  std::uint64_t window_epoch_ = 0;
  std::optional<std::array<std::uint8_t, 5>> last_format_;
  ControlWriter writer_;
  std::unique_ptr<qz_stream::audio_out::AudioPlayer> audio_;
  // Set once connection_end or run_time_end has decided how the phase ends.
  bool close_handled_ = false;
  // A control write failed: run() asks the desktop-recovery rule before anything else.
  bool write_failed_ = false;
  // Aborts the connection's input and host-record tasks when the session is revoked for a retry.
  std::vector<std::function<void()>> capture_aborts_;
};

asio::awaitable<PhaseEnd> media_phase(SessionState& st, quic::Connection conn) {
  NetworkInputs& in = *st.in;
  const ClientOptions& o = in.options;
  if (!st.formats) qz_base::fail("decode formats were not probed before the connection");
  const std::vector<SessionFormat> formats = *st.formats;
  qz_base::log::info(fmt::format("decode formats announced: {}", formats_debug(formats)));

  ControlSetup setup = co_await setup_phase_control(st, conn, formats);
  if (!setup.stream) co_return setup.end;
  auto& control = setup.stream;
  quic::SendStream send = std::move(control->first);
  quic::RecvStream recv = std::move(control->second);

  SessionControlsLease lease =
      in.controls.begin(reinterpret_cast<std::uintptr_t>(&st), st.quality_key, st.video_format_key, st.support);
  const std::uint64_t gen = ++st.generation;

  auto [queue_tx, queue_rx] = qz_base::bounded_channel<pc::ControlMsg>(32);
  auto [watch_tx, watch_rx] = qz_base::watch_channel<std::uint64_t>(0);
  {
    std::lock_guard lock(in.shared.epoch->mutex);
    auto& r = in.shared.epoch->record;
    r = ViewerCaptureEpoch{};
    r.generation = gen;
    r.writer = std::move(queue_tx);
    r.connection = conn;
  }
  CaptureSessionGuard capture_guard(in.shared.epoch, in.shared.input, gen);
  qz_stream::input_dispatch::InputSession input_session = in.shared.input->begin_session(gen);

  auto runtime = co_await qz_base::current_runtime();
  auto [events_tx, events_rx] = qz_base::bounded_channel<Event>(1024);
  std::vector<qz_base::JoinHandle<void>> tasks;
  // The connection's input and host-record tasks, which a revocation for a retry aborts.
  std::vector<std::size_t> capture_tasks;
  if (!o.no_input) {
    InputStreamInputs input{std::move(input_session), *in.shared.input, in.shared.epoch, watch_rx, conn,
                            in.shared.cursor, gen, in.shared.rumble};
    auto input_task = input_stream_task(std::move(input));
    capture_tasks.push_back(tasks.size());
    tasks.push_back(runtime.spawn("input-stream", std::move(input_task)));
    auto timer = gamepad_capability_timer(*in.shared.input, gen, qz_base::default_clock());
    tasks.push_back(runtime.spawn("gamepad-timer", std::move(timer)));
  }
  in.shared.clipboard_generation->store(gen);
  if (!o.no_clipboard) {
    ClipboardStreamInputs clip{conn, gen, in.shared.clipboard_generation, in.shared.clipboard_enabled,
                               in.shared.clipboard_sync, in.shared.clipboard_link};
    auto clip_task = clipboard_receive_task(std::move(clip));
    tasks.push_back(runtime.spawn("clipboard", std::move(clip_task)));
  }
  auto watch_cell = std::make_shared<qz_base::WatchSender<std::uint64_t>>(std::move(watch_tx));
  capture_tasks.push_back(tasks.size());
  tasks.push_back(runtime.spawn("host-records", host_record_task(std::move(recv), in.shared.epoch, in.shared.input,
                                                                 watch_cell, conn, gen, in.queues.geometry, in.queues.hud)));
  watch_cell.reset();

  auto assembler = std::make_unique<qz_proto::assembler::Assembler>(8);
  std::shared_ptr<Lane> lane;
  {
    std::unique_ptr<Lane> started = Lane::start(o.decoder, o.no_hevc);
    lane = std::shared_ptr<Lane>(std::move(started));
  }
  std::vector<DecodeTeardownGuard::Abort> aborts;
  // Built below once every task runs; dropped first of the guards.
  std::optional<DecodeTeardownGuard> decode_guard;

  tasks.push_back(runtime.spawn("datagrams", forward_datagrams(conn, events_tx)));
  tasks.push_back(runtime.spawn("decode-done", forward_completions(lane, events_tx)));
  tasks.push_back(runtime.spawn("capture-queue", forward_queue(std::move(queue_rx), events_tx)));
  tasks.push_back(runtime.spawn("capture-watch", forward_watch(std::move(watch_rx), events_tx)));
  tasks.push_back(runtime.spawn("resync-tick", forward_ticks(events_tx)));
  const auto phase_start = Clock::now();
  if (o.seconds != 0) {
    tasks.push_back(runtime.spawn("run-time", forward_deadline<ev::RunDeadline>(phase_start + std::chrono::seconds(o.seconds), events_tx)));
  }
  if (in.queues.display_selection) {
    tasks.push_back(runtime.spawn(
        "display-selection", forward_window<std::uint8_t, ev::DisplaySelection>(in.queues.display_selection, events_tx)));
  }
  if (in.queues.viewer_display) {
    tasks.push_back(runtime.spawn(
        "viewer-display", forward_window<ViewerDisplay, ev::ViewerDisplayChange>(in.queues.viewer_display, events_tx)));
  }
  if (in.queues.viewport) {
    tasks.push_back(
        runtime.spawn("viewport", forward_window<Viewport, ev::ViewportChange>(in.queues.viewport, events_tx)));
  }
  if (st.promotion) tasks.push_back(runtime.spawn("promotion", forward_promotion(st.promotion, events_tx)));
  // A phase that starts inside a desktop-recovery window ends when the window does, unless a
  // picture comes back first.
  if (const auto deadline = st.managed->recovery.deadline()) {
    tasks.push_back(runtime.spawn("recovery-deadline", forward_deadline<ev::RecoveryDeadline>(*deadline, events_tx)));
  }
  if (o.mic_passthrough) {
    in.mic_status->set("Microphone connecting…");
    tasks.push_back(runtime.spawn("microphone", qz_stream::mic::transmit_with_status(conn, in.mic_status)));
  }
  events_tx = EventTx{};  // only the forwarders send
  for (auto& t : tasks) {
    auto* handle = &t;
    aborts.push_back([handle] { handle->abort(); });
  }
  decode_guard.emplace(in.shared.epoch, in.shared.input, conn, gen, std::move(aborts));
  std::vector<std::function<void()>> capture_aborts;
  for (const std::size_t i : capture_tasks) {
    auto* handle = &tasks[i];
    capture_aborts.push_back([handle] { handle->abort(); });
  }

  MediaLoop loop(st, conn, send, gen, assembler, lane, phase_start, start_phase_audio(in, lease),
                 std::move(capture_aborts));
  const PhaseEnd end = co_await loop.run(events_rx);
  if (end == PhaseEnd::Promoted) decode_guard->keep_connection();
  co_return end;
}

// The promotion of one pass: the task that races the direct candidates, and the channel its
// result comes back on. Ending the pass cancels the task; a connection it already handed over
// that the media loop never took is closed, so the host is told.
struct PassPromotion {
  qz_base::JoinHandle<void> task;
  std::shared_ptr<qz_base::Receiver<promotion::Found>> results;

  PassPromotion() = default;
  PassPromotion(const PassPromotion&) = delete;
  PassPromotion& operator=(const PassPromotion&) = delete;
  ~PassPromotion() {
    task.abort();
    if (!results) return;
    for (;;) {
      auto left = results->try_recv();
      if (left.status != qz_base::RecvStatus::Value) break;
      left.value->second.close(0, "promotion cancelled");
    }
    results->close();
  }
};

// The previous pass's connection, capture generation and input end before this one dials.
void revoke_previous_pass(NetworkInputs& in, const SessionState& st) {
  std::optional<quic::Connection> previous;
  {
    std::lock_guard lock(in.shared.epoch->mutex);
    previous = std::exchange(in.shared.epoch->record.connection, std::nullopt);
    if (st.generation != 0) in.shared.epoch->record.revoke(st.generation);
  }
  if (previous) previous->close(0, "viewer reconnecting");
  if (st.generation != 0) in.shared.input->suspend(st.generation);
}

// The dial of one pass, under what is left of a desktop-recovery window. None when a retry rule
// took the failure (its pause already waited); a failure no rule retries ends the session.
asio::awaitable<std::optional<std::pair<std::string, quic::Connection>>> dial_pass(
    SessionState& st, Dialer& dialer, const std::vector<std::string>& start_list, bool start_on_relay) {
  ManagedAttempts& managed = *st.managed;
  std::shared_ptr<const qz_base::Error> failure;
  std::exception_ptr raised;
  const auto dial_start = qz_base::default_clock().now();
  const bool recovering_at_dial = managed.recovery.started();
  try {
    st.support_dialed = st.support_dialed || st.support;
    const auto limit = st.team ? team_dial_limit(managed, dial_start) : std::chrono::nanoseconds(std::chrono::seconds(5));
    auto op = dialer.connect(start_list, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    auto bounded = qz_client::recovery::within_desktop_recovery(managed.recovery, qz_base::default_clock(), "dial",
                                                               std::move(op));
    auto won = co_await std::move(bounded);
    co_return std::move(won);
  } catch (const qz_base::Error& e) {
    failure = e.clone();
    raised = std::current_exception();
  }
  if (failure && st.team && !qz_base::has<qz_client::recovery::DesktopRecoveryExpired>(*failure)) {
    if (const auto pause = team_dial_retry(managed, *failure, qz_base::default_clock().now(), recovering_at_dial)) {
      co_await qz_base::sleep_for(qz_base::default_clock(), std::chrono::duration_cast<std::chrono::milliseconds>(*pause));
      co_return std::nullopt;
    }
  }
  if (failure && st.support) {
    // The launcher hears of every failed support dial; a resume that found no path while
    // the window is still open is tried again after a pause. So is one the host refused
    // because it has not yet seen the old connection drop: a viewer that notices the loss
    // first would otherwise give up a session the host holds for it.
    qz_stream::support_runtime::emit(qz_stream::support_runtime::EventFailed{});
    if ((qz_client::recovery::retryable_recovery_connect_error(*failure) ||
         qz_client::recovery::support_session_still_served(*failure)) &&
        qz_stream::support_runtime::viewer_resume_available()) {
      co_await qz_base::sleep_for(qz_base::default_clock(), std::chrono::seconds(2));
      co_return std::nullopt;
    }
  }
  if (failure && qz_base::has<qz_net::reach::HostRefused>(*failure)) {
    throw qz_base::Error("host refused the connection", *failure);
  }
  if (failure) {
    const auto context = qz_client::reconnect::final_dial_context(*failure, st.support, start_on_relay);
    if (!context) std::rethrow_exception(raised);
    throw qz_base::Error(*context, *failure);
  }
  co_return std::nullopt;  // not reached: every failure above returns or throws
}

asio::awaitable<void> session(NetworkInputs& in, Dialer& dialer, std::vector<std::string> start_list,
                              std::vector<std::string> promotion_list, const std::string& fingerprint_hex,
                              const std::vector<std::string>& identity, bool start_on_relay,
                              ms::ViewerPolicyRef policy) {
  if (fingerprint_hex.size() != 64) qz_base::fail("fingerprint must be 64 hex chars, got {}", fingerprint_hex.size());
  qz_net::Fingerprint fp{};
  try {
    qz_base::parse_hex_into(fingerprint_hex, fp);
  } catch (const qz_base::Error& e) {
    throw qz_base::Error("fingerprint is not hex", e);
  }
  dialer.fingerprint = fp;
  // A Team or support session stays on the path it was admitted on: it never promotes off the
  // relay, whatever the target's direct candidates.
  if (policy || dialer.support) promotion_list.clear();
  SessionState st;
  st.in = &in;
  st.support = dialer.support;
  st.can_rediscover = dialer.endpoints && dialer.endpoints->can_rediscover();
  st.quality_key = qz_stream::quality_preferences::HostKey::authenticated(identity, fp).text;
  st.video_format_key = qz_stream::video_format_preferences::HostKey::authenticated(identity, fp).text;
  // However the session ends, a relayed connection still held for a promotion is let go.
  struct CloseReplaced {
    SessionState& st;
    ~CloseReplaced() {
      if (st.replaced) st.replaced->close(0, "promote");
    }
  } close_replaced{st};
  ManagedAttempts managed;
  st.team = policy != nullptr;
  st.managed = &managed;
  for (;;) {
    revoke_previous_pass(in, st);
    if (in.shared.slot->window_closed.load()) {
      if (st.promoted) st.promoted->second.close(0, "viewer window closed");
      co_return;
    }
    if (st.team) {
      (void)managed.recovery.remaining(qz_base::default_clock().now());  // a spent window ends here
      check_initial_authorization(managed, qz_base::default_clock().now());
    }
    if (const auto pause = std::exchange(st.pause_before_dial, std::chrono::nanoseconds(0)); pause.count() > 0) {
      auto pausing = unless_window_closed(
          in.shared.slot,
          qz_base::sleep_for(qz_base::default_clock(), std::chrono::duration_cast<std::chrono::milliseconds>(pause)));
      if (!co_await std::move(pausing)) co_return;
    }
    // A new pass starts without the last connection's microphone line and approval state.
    if (in.options.mic_passthrough) in.mic_status->clear();
    in.shared.approval_status->store(0);
    // A support session comes back only to the session it proved; a new window needs a new
    // password from the host.
    if (st.support && st.support_dialed && !qz_stream::support_runtime::viewer_resume_available()) {
      qz_base::fail("support session ended; ask the host for a new support window");
    }

    std::optional<std::pair<std::string, quic::Connection>> dialed;
    if (st.promoted) {
      dialed = std::exchange(st.promoted, std::nullopt);
      const auto& c = dialed->second;
      qz_base::log::info(fmt::format("connected to {} (promoted, rtt {:.3f}ms)", qz_net::stun::to_text(c.remote_address()),
                                     std::chrono::duration<double, std::milli>(c.rtt()).count()));
    } else {
      // The probe may wait up to 2 s for the window's renderer and opens devices, on a blocking
      // worker; it runs before the dial, as the host gives a viewer only 2 s from its connection
      // to its first stream.
      if (!st.formats) {
        auto probe = [&o = in.options] { return probe_decode_formats(o.decoder, !o.no_hevc); };
        st.formats = co_await qz_base::spawn_blocking(std::move(probe));
      }
      auto dialing = unless_window_closed(in.shared.slot, dial_pass(st, dialer, start_list, start_on_relay));
      auto got = co_await std::move(dialing);
      if (!got) co_return;  // the window closed during the dial
      if (!*got) continue;
      dialed = std::move(*got);
    }
    quic::Connection conn = dialed->second;
    if (!register_viewer_connection(*in.shared.slot, conn)) co_return;
    if (policy) {
      auto admitting = admit_managed(conn, policy, managed, in.shared.approval_status, qz_base::default_clock());
      const AdmissionStep step = co_await std::move(admitting);
      if (step.outcome == Admission::Retry) {
        auto pausing = unless_window_closed(
            in.shared.slot, qz_base::sleep_for(qz_base::default_clock(),
                                               std::chrono::duration_cast<std::chrono::milliseconds>(step.pause)));
        if (!co_await std::move(pausing)) co_return;
        continue;
      }
      // The media begins: the window goes back to its ordinary progress text.
      in.shared.approval_status->store(0);
    }

    // A session on the relay keeps looking for the host's direct path while it runs.
    PassPromotion promoting;
    st.promotion.reset();
    if (!promotion_list.empty()) {
      auto [tx, rx] = qz_base::unbounded_channel<promotion::Found>();
      promoting.results = std::make_shared<qz_base::Receiver<promotion::Found>>(std::move(rx));
      st.promotion = promoting.results;
      auto runtime = co_await qz_base::current_runtime();
      // The relayed addresses (those dialed, and the one this connection runs on) are no direct path.
      std::vector<udp::endpoint> relayed{conn.remote_address()};
      for (const auto& text : start_list) {
        if (auto ep = qz_net::hostport::endpoint(text)) relayed.push_back(*ep);
      }
      promoting.task = runtime.spawn(
          "qz-promote", promotion::promote(promotion_list, std::move(relayed), dialer.endpoints, fp, std::move(tx)));
      qz_base::log::info(fmt::format("on relay {}; probing direct for promotion", dialed->first));
    }
    const PhaseEnd end = co_await media_phase(st, conn);
    st.promotion.reset();
    if (end == PhaseEnd::Done) co_return;
    // A reconnect asks the devices and the renderer again; a promoted connection is already open.
    if (end != PhaseEnd::Promoted) st.formats.reset();
    if (end == PhaseEnd::Promoted && st.promoted) {
      // Any later dial goes to the direct address that answered, and no second promotion runs.
      start_list = {st.promoted->first};
      promotion_list.clear();
    }
  }
}

// The public STUN server the viewer asks when it goes through a directory; QUENZEL_STUN_SERVER
// replaces it, as it does for the host.
std::optional<std::string> public_stun_server() {
  return qz_net::stun::server_setting(qz_stream::signal_client::kViewerStunServer);
}

std::string joined(const std::vector<std::string>& items) { return fmt::format("{}", fmt::join(items, ", ")); }

// Where the first dial goes and what is kept for later.
struct Target {
  std::string fingerprint_hex;
  // The identity parts the host keys of saved preferences are derived from.
  std::vector<std::string> identity;
  std::vector<std::string> direct;
  std::vector<std::string> relay;
  // Set when every connection of the session goes through managed admission: the profile's
  // pinned Team registration names this host, or the host was chosen in the Team directory.
  ms::ViewerPolicyRef policy;
};

// The host chosen by workspace and host id in the Team directory of this profile's registration:
// the lookup, the direct introduction over the viewer's media sockets, and the providers that
// let the endpoints find the host again (relay permission, rediscovery).
asio::awaitable<Target> resolve_team(const ClientOptions& o,
                                     const std::shared_ptr<qz_net::reach::ViewerEndpoints>& endpoints) {
  std::optional<qz_stream::team_directory::TeamDirectory> directory = qz_stream::team_directory::TeamDirectory::load();
  if (!directory) qz_base::fail("Team viewer registration is required");
  std::optional<qz_stream::team_directory::ResolvedTarget> resolved;
  try {
    auto resolving =
        directory->resolve_initial_with_endpoints(o.team_workspace, o.team_host, endpoints, qz_base::default_clock());
    resolved.emplace(co_await std::move(resolving));
  } catch (const qz_base::Error& e) {
    throw qz_base::Error("resolve selected Team host", e);
  }
  Target t;
  t.fingerprint_hex = resolved->fingerprint_hex();
  for (const auto& a : resolved->addresses) t.direct.push_back(qz_net::stun::to_text(a));
  for (const auto& a : resolved->relay_addrs) t.relay.push_back(qz_net::stun::to_text(a));
  qz_base::log::info(fmt::format("resolved Team host {}/{} \u2014 candidates: {}{}", o.team_workspace, o.team_host,
                                 joined(t.direct), t.relay.empty() ? std::string() : "; relay " + joined(t.relay)));
  t.identity = {"team", o.team_workspace, o.team_host};
  t.policy = directory->policy_for(*resolved);
  directory->enable_rediscovery(endpoints, resolved->workspace_id, resolved->host_id);
  co_return t;
}

// The host found by name: the lookup (plain when the session starts on the relay, with punch data
// and rendezvous otherwise), the candidates split, and the hooks that let the endpoints find the
// host again by themselves.
asio::awaitable<Target> resolve_by_name(const ClientOptions& o,
                                        const std::shared_ptr<qz_net::reach::ViewerEndpoints>& endpoints) {
  namespace sc = qz_stream::signal_client;
  const bool relay_start = o.relay_only || o.from_relay;
  std::optional<std::string> directory_fp;
  if (!o.signal_fp.empty()) directory_fp = o.signal_fp;
  qz_signal::HostInfo host;
  if (relay_start) {
    auto looking = sc::lookup(o.signal, o.host, directory_fp);
    host = co_await std::move(looking);
  } else {
    auto looking = sc::lookup_with_endpoints(o.signal, o.host, endpoints, directory_fp);
    host = co_await std::move(looking);
  }
  Target t;
  std::tie(t.direct, t.relay) = sc::split_candidates(host);
  qz_base::log::info(fmt::format("resolved '{}' ({}x{}) \u2014 candidates: {}{}", host.name, host.width, host.height,
                       joined(t.direct), t.relay.empty() ? std::string() : "; relay " + joined(t.relay)));
  // A fingerprint of another length is carried on as it is: the session refuses it by length.
  qz_net::Fingerprint fp{};
  if (host.fingerprint.size() == 64) qz_base::parse_hex_into(host.fingerprint, fp);
  t.policy = ms::load_viewer_policy(fp);
  t.fingerprint_hex = host.fingerprint;
  t.identity = {"directory", o.signal, o.signal_fp, o.host};
  if (!relay_start) sc::enable_rediscovery(endpoints, o.signal, directory_fp, o.host);
  co_return t;
}

// Closes the endpoints' QUIC endpoints and waits (briefly) until their connections have ended on
// their strands, so that nothing of them outlives the runtime.
asio::awaitable<void> close_endpoints(const std::shared_ptr<qz_net::reach::ViewerEndpoints>& endpoints) {
  if (!endpoints) co_return;
  for (const auto& e : endpoints->endpoints()) {
    e.endpoint.close(0, "viewer session ended");
    try {
      auto idle = e.endpoint.wait_idle();
      co_await qz_base::timeout(qz_base::default_clock(), std::chrono::seconds(1), std::move(idle));
    } catch (const qz_base::Error&) {
    }
  }
}

// Where the session goes: the support ID, the Team directory's answer, the named host's lookup or
// the address alone. None when the window closed during a lookup (which is then given up).
asio::awaitable<std::optional<Target>> find_target(NetworkInputs& in, Dialer& dialer) {
  const ClientOptions& o = in.options;
  Target target;
  if (dialer.support) {
    // The support host is found through the broker by its ID; its certificate is pinned from
    // the descriptor it seals for this viewer.
    target.fingerprint_hex = o.fp;
    target.direct = {o.connect};
    target.identity = {"support", o.connect};
  } else if (in.team) {
    auto resolving = unless_window_closed(in.shared.slot, resolve_team(o, dialer.endpoints));
    auto found = co_await std::move(resolving);
    if (!found) co_return std::nullopt;
    target = std::move(*found);
  } else if (!o.host.empty()) {
    auto resolving = unless_window_closed(in.shared.slot, resolve_by_name(o, dialer.endpoints));
    auto found = co_await std::move(resolving);
    if (!found) co_return std::nullopt;
    target = std::move(*found);
  } else {
    // Direct path: the address alone, no relay, no rediscovery.
    qz_net::Fingerprint fp{};
    try {
      qz_base::parse_hex_into(o.fp, fp);
    } catch (const qz_base::Error& e) {
      throw qz_base::Error("fingerprint is not hex", e);
    }
    target.fingerprint_hex = o.fp;
    target.direct = {o.connect};
    target.identity = {"direct", o.connect};
    target.policy = ms::load_viewer_policy(fp);
  }
  co_return target;
}

// The session with the target found: its start list, the relay's permission pause, the passes.
asio::awaitable<void> run_target(NetworkInputs& in, Dialer& dialer, Target target) {
  const ClientOptions& o = in.options;
  const bool relay_start = o.relay_only || o.from_relay;
  std::vector<std::string> start_list;
  std::vector<std::string> promotion_list;
  if (relay_start) {
    if (target.relay.empty()) qz_base::fail("host has no relay_addrs \u2014 the host did not Allocate");
    if (o.relay_only) {
      qz_base::log::info("--relay-only: skipping direct, trying " + joined(target.relay));
    } else if (target.policy) {
      qz_base::log::info("--from-relay: starting on " + joined(target.relay) + "; a Team host is not promoted");
    } else {
      qz_base::log::info("--from-relay: starting on " + joined(target.relay) + ", then promoting if direct answers");
      promotion_list = target.direct;
    }
    start_list = target.relay;
  } else {
    if (target.direct.empty() && target.relay.empty()) qz_base::fail("host has no reachable candidates");
    start_list = target.direct;
  }
  if (relay_start) {
    // Gives the host time to open a relay permission for this viewer.
    qz_base::log::info("waiting for TURN CreatePermission");
    co_await qz_base::sleep_for(qz_base::default_clock(), std::chrono::milliseconds(400));
  }
  try {
    auto op = session(in, dialer, start_list, std::move(promotion_list), target.fingerprint_hex, target.identity,
                      relay_start, target.policy);
    co_await std::move(op);
  } catch (const qz_base::Error& e) {
    throw qz_base::Error("session ended", e);
  }
}

asio::awaitable<void> run_network(NetworkInputs& in) {
  const ClientOptions& o = in.options;
  const bool relay_start = o.relay_only || o.from_relay;
  const bool by_name = !o.host.empty();
  const std::optional<std::string> stun = public_stun_server();
  qz_stream::signal_client::set_viewer_stun_server(stun);

  Dialer dialer;
  dialer.support = qz_stream::support_runtime::viewer_enabled();
  try {
    auto runtime = co_await qz_base::current_runtime();
    dialer.endpoints = qz_net::reach::ViewerEndpoints::bind_port(
        runtime, (by_name || in.team) && !relay_start ? stun : std::nullopt, o.client_port);
  } catch (const qz_base::Error& e) {
    throw qz_base::Error("could not prepare direct connection", e);
  }

  std::shared_ptr<const qz_base::Error> failure;
  try {
    auto finding = find_target(in, dialer);
    std::optional<Target> target = co_await std::move(finding);
    if (target) {
      auto running = run_target(in, dialer, std::move(*target));
      co_await std::move(running);
    } else {
      qz_base::log::info("viewer window closed during the host lookup; not connecting");
    }
  } catch (const qz_base::Error& e) {
    failure = e.clone();
  }
  // Connection handles must not outlive the runtime whose strands own them: take them out of the
  // cells the window side shares before the runtime stops.
  std::optional<quic::Connection> slot_conn, epoch_conn;
  {
    std::lock_guard lock(in.shared.slot->mutex);
    slot_conn = std::exchange(in.shared.slot->connection, std::nullopt);
  }
  {
    std::lock_guard lock(in.shared.epoch->mutex);
    epoch_conn = std::exchange(in.shared.epoch->record.connection, std::nullopt);
    in.shared.epoch->record.writer.reset();
  }
  slot_conn.reset();
  epoch_conn.reset();
  // Every connection ends on the endpoint's strand; the runtime may stop only after that, or
  // the endpoint's state would be abandoned with it.
  auto closing = close_endpoints(dialer.endpoints);
  co_await std::move(closing);
  dialer.endpoints.reset();
  // The support route kept for a resume, likewise.
  if (auto resume = qz_stream::support_runtime::viewer_resume().get()) {
    {
      std::lock_guard lock(resume->state->mutex);
      resume->state->connection = quic::Connection();
    }
    auto closing_support = close_endpoints(resume->endpoints);
    co_await std::move(closing_support);
  }
  if (failure) throw *failure;
}

}  // namespace

bool DropSimulation::drop() {
  ++considered;
  if (burst_left > 0) {
    --burst_left;
    ++dropped;
    return true;
  }
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  const double u = static_cast<double>(state >> 11) / 9007199254740992.0;
  if (probability > u) {
    burst_left = burst > 0 ? burst - 1 : 0;
    ++dropped;
    return true;
  }
  return false;
}

udp::endpoint parse_socket_address(std::string_view text) {
  if (auto ep = qz_net::hostport::endpoint(text)) return *ep;
  // Not an address the one host:port reader takes: say why in the words this option has always
  // used (a bad port with the number reader's own text).
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) qz_base::fail("invalid socket address {}", text);
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || text.find(':') != colon) qz_base::fail("invalid socket address {}", text);
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  boost::system::error_code ec;
  (void)asio::ip::make_address(std::string(host), ec);
  if (ec) qz_base::fail("invalid socket address {}", text);
  (void)qz_base::parse_int<std::uint16_t>(port);
  // What is left (a bracketed IPv4 address, port 0, a zone) is no address to connect to either.
  qz_base::fail("invalid socket address {}", text);
}

std::string formats_debug(const std::vector<SessionFormat>& formats) {
  std::string out = "[";
  for (std::size_t i = 0; i < formats.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("({}, {})", codec_name(formats[i].codec), chroma_name(formats[i].chroma));
  }
  return out + "]";
}

std::vector<SessionFormat> probe_decode_formats(const std::string& decoder, bool hevc_allowed) {
  std::vector<SessionFormat> list;
  if (decoder == "software") {
    list.push_back({Codec::H264, Chroma::Yuv420_8});
  } else {
    try {
      const auto caps = qz_codec_nvenc::caps::decode_caps();
      for (SessionFormat f : {SessionFormat{Codec::H264, Chroma::Yuv420_8}, SessionFormat{Codec::Hevc, Chroma::Yuv420_8}}) {
        if (std::find(caps.begin(), caps.end(), f) != caps.end()) list.push_back(f);
      }
    } catch (const qz_base::Error& e) {
      if (decoder == "hardware") {
        qz_base::log::warn(fmt::format("NVDEC unavailable ({}); checking verified VAAPI 4:2:2 hardware support", e.chain()));
      } else {
        qz_base::log::warn(fmt::format("no NVDEC ({}); retaining software 4:2:0 and checking HEVC support", e.chain()));
        list.push_back({Codec::H264, Chroma::Yuv420_8});
      }
    }
  }
  const bool software_hevc = hevc_allowed && decoder != "hardware" && qz_codec_ffmpeg::native::Decoder::available();
  bool p210 = false;
  if (hevc_allowed && !(decoder == "software" && !software_hevc)) {
    // The window thread sets the renderer's answer once; a window that has not answered within
    // 2 seconds counts as one without 10-bit 4:2:2 display for this connection.
    p210 = viewer_decode_support::readiness::wait_for(std::chrono::seconds(2)).value_or(false);
  }
  bool vaapi = false;
  if (hevc_allowed && decoder != "software" && p210) {
    try {
      vaapi = qz_codec_ffmpeg::vaapi::discover_hardware_422().has_value();
    } catch (const qz_base::Error& e) {
      qz_base::log::warn(fmt::format("VAAPI 4:2:2 verification failed: {}", e.chain()));
    }
  }
  const std::uint8_t reason =
      viewer_decode_support::append_linux_formats(list, decoder, hevc_allowed, software_hevc, vaapi, p210);
  viewer_decode_support::linux_422_support::record(reason);
  if (!hevc_allowed) {
    std::erase_if(list, [](const SessionFormat& f) { return f.codec == Codec::Hevc; });
  }
  if (list.empty()) {
    qz_base::fail("no supported formats for selected decoder (Hardware requires available NVDEC or verified VAAPI "
                  "4:2:2 with P210 display support)");
  }
  return list;
}

asio::awaitable<quic::BiStream> open_control_stream(const quic::Connection& conn,
                                                    const std::vector<SessionFormat>& formats,
                                                    const std::string& viewer_name, bool pcm_audio) {
  quic::BiStream stream;
  try {
    stream = co_await conn.open_bi();
  } catch (const qz_base::Error& e) {
    throw qz_base::Error("open control stream", e);
  }
  pc::VideoFormats vf;
  for (const auto& f : formats) vf.formats.emplace_back(qz_codec_core::code(f.codec), qz_codec_core::code(f.chroma));
  std::vector<pc::ControlMsg> items{vf, pc::ViewerName{viewer_name}, pc::Capabilities{132}};
  if (pcm_audio) items.emplace_back(pc::Kind15{1});
  auto frame = qz_stream::client_control::encode_chunk(items);
  std::vector<std::uint8_t> bytes(1 + frame.size());
  bytes[0] = 0x01;
  std::copy(frame.begin(), frame.end(), bytes.begin() + 1);
  co_await stream.first.write_all(std::move(bytes));
  co_return stream;
}

void network_thread_body(NetworkInputs inputs) {
  std::optional<qz_base::Error> failure;
  {
    std::optional<qz_base::Runtime> runtime;
    try {
      runtime.emplace(qz_base::Runtime::multi_thread({.name = "qz-net-rt", .blocking_thread_name = "qz-net-block"}));
    } catch (const qz_base::Error& e) {
      throw qz_base::Error("create network runtime", e);
    }
    try {
      runtime->block_on(run_network(inputs));
    } catch (const qz_base::Error& e) {
      failure = e;
    } catch (const std::exception& e) {
      failure = qz_base::Error(e.what());
    }
    runtime->shutdown(std::chrono::seconds(2));
  }
  if (failure) {
    qz_base::log::warn(fmt::format("network loop ended: {}", failure->chain()));
    const std::string label = qz_stream::clientconf::connection_failure_label(*failure);
    {
      std::lock_guard lock(inputs.shared.failure_label->first);
      inputs.shared.failure_label->second = label;
    }
    throw *failure;
  }
}

}  // namespace qz_client::linux
