/*
 * Serves one viewer from one desktop capture: negotiates the format, starts the capture, forwards
 * its frames and feeds the viewer's input, reports and clipboard back. Helper tasks own the
 * streams and pass what they read through channels to a single loop, which owns the session state
 * and handles one event a turn. Each capture epoch goes from pending, through its first key frame
 * and the announced floor, to input enabled once the viewer confirms that floor. Frames the
 * connection drops or hands to the sender are reported back to the capture as retired. When the
 * session ends, for whatever error or hang-up, the capture is stopped before the session's own
 * error is passed on.
 */
#include "host/persistent/serve.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <atomic>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/select.hpp"
#include "host/persistent/command_queue.hpp"
#include "host/persistent/control.hpp"
#include "host/persistent/epoch_input.hpp"
#include "host/persistent/exit.hpp"
#include "host/persistent/send_start.hpp"
#include "host/persistent/stream_acceptor.hpp"
#include "host/persistent/streams.hpp"
#include "host/session/serve.hpp"
#include "proto/clipboard.hpp"
#include "proto/cursor.hpp"
#include "proto/desktop_epoch.hpp"
#include "proto/frame_payload.hpp"

namespace qz_host::linux_persistent::persistent {

namespace asio = boost::asio;
namespace pc = qz_stream::persistent_capture;
namespace ipc = qz_stream::windows_media_ipc;
namespace se = ipc::session_event;
namespace hc = ipc::host_command;
namespace vs = qz_stream::viewer_send;
namespace ctl = qz_proto::control;
namespace de = qz_proto::desktop_epoch;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

namespace {

// The offer tick is short because a frame waiting for room is retried by polling, not by a wake-up
// from the sender.
constexpr auto kOfferTick = 1ms, kRecoveryTick = 20ms, kStatsTick = 200ms;

void say(const ServeSetup& setup, const std::string& text) {
  if (setup.line) {
    setup.line(text);
  } else {
    qz_base::log::warn(text);
  }
}

// A periodic tick whose missed ticks are skipped, not made up.
struct Ticker {
  // The next tick stays on the period's grid: with a 20 ms period, a tick due at 100 and handled
  // at 145 moves to 160, leaving out those at 120 and 140.
  std::chrono::nanoseconds period;
  qz_base::Instant next;
  void fired(qz_base::Instant now) {
    while (next <= now) next += period;
  }
};

// The frame fields the connection reads of a media packet; none for a cursor.
struct FrameFields {
  // The payload pointer looks into the packet it was read from, so these fields must not outlive
  // that packet.
  std::uint64_t epoch = 0, frame_id = 0;
  const Bytes* payload = nullptr;
};
std::optional<FrameFields> frame_of(const ipc::MediaPacket& packet) {
  if (const auto* f = std::get_if<ipc::VideoFrame>(&packet)) return FrameFields{f->epoch, f->frame_id, &f->payload};
  if (const auto* k = std::get_if<ipc::ConfiguredKeyframe>(&packet)) {
    return FrameFields{k->epoch, k->frame_id, &k->payload};
  }
  return std::nullopt;
}

// The capture's statistics as the control writer sends them.
CaptureStatistics writer_statistics(const pc::CaptureStatistics& s) {
  CaptureStatistics out;
  out.end = s.sampled_at;
  out.epoch = s.epoch;
  out.encode_us = s.link.encode_us;
  out.frames = s.link.frames;
  // The writer's field is one byte, so a count of 300 is sent as 255 instead of wrapping to 44.
  out.slow = static_cast<std::uint8_t>(std::min<std::uint16_t>(s.link.slow, 255));
  out.codec = s.link.codec;
  out.chroma = s.link.chroma;
  out.lossless_state = s.link.lossless_state;
  return out;
}

struct Format {
  ipc::CaptureGeometry geometry;
  std::uint8_t codec = 0, chroma = 0;
};

// A frame waiting for room in the viewer's sender, with what its retirement and the offer step
// need once it is taken.
struct FrameInFlight {
  // The sequence is the connection's own number, which the viewer sees; epoch and frame_id are the
  // worker's, which the capture needs to retire the frame.
  vs::ReferenceFrameOffer offer;
  bool key_with_config = false;
  std::uint64_t sequence = 0, epoch = 0, frame_id = 0;
};

// A latest-value cell as a wait source: wins when it changed or its sender went. A change its
// wait took is kept in `woke`, since the wait marks it seen.
struct WatchWake {
  bool woke = false;
};
template <class T>
qz_base::WaitSource watch_source(qz_base::WatchReceiver<T>& rx, WatchWake& state) {
  // The receiver and the state are captured by reference and must outlive the wait. The first
  // function is the poll that decides the win and uses up the kept change; the second merely
  // sleeps until a poll is worthwhile.
  return qz_base::WaitSource{
      true,
      [&rx, &state] {
        if (state.woke || rx.has_changed() || rx.is_closed()) {
          state.woke = false;
          return true;
        }
        return false;
      },
      [&rx, &state]() -> asio::awaitable<void> { state.woke = co_await rx.changed(); },
  };
}

class Body {
 public:
  // The capture, the setup and the clock are held by reference, so they must outlive this object;
  // the connection is held as a handle of its own.
  Body(pc::PersistentCapture& capture, ServeSetup& setup)
      : capture_(capture),
        setup_(setup),
        clock_(setup.clock ? *setup.clock : qz_base::default_clock()),
        connection_(setup.connection) {}

  // Runs before the members are destroyed, so the helper tasks are told to stop while the channels
  // they talk to still exist.
  ~Body() {
    for (auto& task : tasks_) task.abort();
  }

  asio::awaitable<void> run() {
    co_await start();
    co_await loop();
  }

 private:
  // The values are the positions of the sources in turn(), since the wait answers with the
  // winner's index. A source added, removed or moved there needs the same change here, and a
  // source that is off still keeps its place.
  enum Branch : std::size_t {
    kClosed, kRevoked, kEvent, kStall, kOfferTickB, kRecoveryTickB, kStatsTickB, kSlot, kNetwork, kInput,
    kNever, kBacklog, kMedia
  };

  asio::awaitable<void> start() {
    // Nothing below works without the control stream: its receiving half brings the format list
    // and its sending half carries the announcements.
    if (!setup_.control_negotiated || !setup_.control) {
      throw qz_base::Error("persistent viewer must negotiate control first");
    }
    auto& control = *setup_.control;
    // This read must come before start_tasks, which moves the same receiving half into the reader
    // task.
    auto first = read_first_batch(control.second, clock_);
    const FormatList formats = co_await std::move(first);
    const VideoChoice choice =
        negotiate_persistent_format(setup_.settings.codec, setup_.settings.chroma_422, formats,
                                    setup_.settings.codec_chosen);
    capture_.set_video_caps(protected_hevc_opt_in(formats), false);
    // Refused here rather than by the worker, so the viewer hears it before anything started.
    const ipc::WorkerConfig config = worker_config(setup_.settings, choice);
    // Leftovers go before Start is sent, so that an event or frame queued earlier is not taken for
    // an answer to this Start.
    drain_queued();
    try {
      capture_.command(hc::Start{ipc::CaptureProfile{config, setup_.controller}});
    } catch (const qz_base::Error& e) {
      throw PersistentExit(ExitKind::BrokerCommand, e);
    }
    start_tasks(control);
    feedback_ = std::make_shared<vs::Feedback>();
    send_ = start_viewer_send(connection_, feedback_, setup_.settings.fec, setup_.settings.congestion,
                              setup_.settings.mbps, setup_.settings.fps, *setup_.runtime);
    // The first ticks fall one period from now. Until this point their deadlines are unset, and
    // catching up from there would take a very long loop.
    const auto now = clock_.now();
    offer_tick_ = {kOfferTick, now + kOfferTick};
    recovery_tick_ = {kRecoveryTick, now + kRecoveryTick};
    stats_tick_ = {kStatsTick, now + kStatsTick};
    session_start_ = now;
  }

  void drain_queued() {
    // Old events are simply discarded, whereas old frames below must also be retired. Both loops
    // stop at an empty queue as well as at a closed one; a closed one is reported later by the
    // main loop.
    while (capture_.events.try_recv().status == qz_base::RecvStatus::Value) {
    }
    for (;;) {
      auto m = capture_.media.try_recv();
      if (m.status != qz_base::RecvStatus::Value) break;
      retire(**m.value);
    }
  }

  void start_tasks(qz_net::quic::BiStream& control) {
    const auto& rt = *setup_.runtime;
    // The announcements go through this queue and so keep their order on the control stream.
    // Statistics use a latest-value cell instead, where a newer sample replaces one not yet
    // written.
    auto [packets_tx, packets_rx] = qz_base::bounded_channel<EssentialControlPacket>(4);
    essential_ = std::move(packets_tx);
    auto [stats_tx, stats_rx] = qz_base::watch_channel<OptionalControlStats>({});
    stats_ = std::move(stats_tx);
    tasks_.push_back(rt.spawn("qz-ctl-writer", run_control_writer(std::move(control.first), std::move(packets_rx),
                                                                  std::move(stats_rx), clock_)));
    // The control reader gets a copy of the sending end and the stream acceptor gets the original,
    // so viewer messages and stream failures reach the loop through one queue.
    auto [net_tx, net_rx] = qz_base::bounded_channel<NetworkEvent>(32);
    network_ = std::move(net_rx);
    // Room for one batch: while the loop still has input pending it takes no further batch, and
    // the backpressure reaches the stream instead of growing a queue here.
    auto [in_tx, in_rx] = qz_base::bounded_channel<Bytes>(1);
    epoch_input_ = std::move(in_rx);

    std::optional<ClipboardStreams> clipboard;
    // Set up before the acceptor because the clipboard's stream channel is handed to it below.
    if (capture_.clipboard) start_clipboard(clipboard);

    tasks_.push_back(rt.spawn("qz-ctl-reader", run_control_reader(std::move(control.second), net_tx)));
    auto [cursor_tx, cursor_rx] = qz_base::watch_channel<CursorNote>({});
    cursor_ = std::move(cursor_tx);

    StreamSetup streams;
    streams.runtime = rt;
    streams.connection = connection_;
    streams.tools = capture_.tools;
    if (streams.tools) streams.tools->file_transfer = capture_.access_provider;
    streams.file_root = capture_.service_root;
    streams.file_access = capture_.access_provider;
    streams.revoked = capture_.revoked;
    streams.clipboard = std::move(clipboard);
    streams.epoch_input = std::move(in_tx);
    streams.events = std::move(net_tx);
    streams.cursor = std::move(cursor_rx);
    streams.clock = &clock_;
    tasks_.push_back(rt.spawn("qz-streams", run_stream_acceptor(std::move(streams))));
    auto [closed_tx, closed_rx] = qz_base::watch_channel<bool>(false);
    closed_ = std::move(closed_rx);
    tasks_.push_back(rt.spawn("qz-conn-end", watch_closed(connection_, std::move(closed_tx))));
  }

  // The viewer's clipboard streams go to the capture's bridge, one at a time; the desktop's side
  // of the bridge is always read, so that the group never sees this viewer's queue stuck.
  void start_clipboard(std::optional<ClipboardStreams>& out) {
    const auto& rt = *setup_.runtime;
    pc::MacClipboardBridge bridge = std::move(*capture_.clipboard);
    capture_.clipboard.reset();
    auto [streams_tx, streams_rx] = qz_base::bounded_channel<qz_net::quic::BiStream>(1);
    // The acceptor's side and the clipboard task share this flag; the task clears it when it has
    // finished with a stream.
    auto busy = std::make_shared<std::atomic<bool>>(false);
    out = ClipboardStreams{std::move(streams_tx), busy};
    auto [text_tx, text_rx] = qz_base::bounded_channel<ClipboardCommand>(1);
    // Shared because two coroutines read this queue by turns: run_clipboard drops packets while no
    // stream is open, and write_desktop_clipboard takes them while one is.
    auto packets = std::make_shared<qz_base::Receiver<pc::ClipboardPacket>>(std::move(bridge.packets));
    tasks_.push_back(rt.spawn("qz-clip", run_clipboard(std::move(streams_rx), busy, bridge.epoch, text_tx, packets)));
    tasks_.push_back(rt.spawn("qz-clip-fwd", forward_clipboard(std::move(text_rx), std::move(bridge.commands))));
  }

  // Serves the clipboard streams one at a time: the viewer's text goes to the desktop while the
  // desktop's text of the current clipboard epoch is written back on the same stream. Between
  // streams the desktop's text is dropped: a stream that opens later starts from the next change.
  static asio::awaitable<void> run_clipboard(qz_base::Receiver<qz_net::quic::BiStream> streams,
                                             std::shared_ptr<std::atomic<bool>> busy,
                                             qz_base::WatchReceiver<std::uint64_t> epoch,
                                             qz_base::Sender<ClipboardCommand> commands,
                                             std::shared_ptr<qz_base::Receiver<pc::ClipboardPacket>> packets) {
    using namespace asio::experimental::awaitable_operators;
    // Turns false once the bridge closes. A closed queue is ready at once on every wait, so
    // leaving its source on would make the loop spin.
    bool bridge_open = true;
    for (;;) {
      qz_base::RecvResult<qz_net::quic::BiStream> next;
      qz_base::RecvResult<pc::ClipboardPacket> dropped;
      std::vector<qz_base::WaitSource> sources{qz_base::receive_source(streams, next),
                                               qz_base::receive_source(*packets, dropped, bridge_open)};
      // Index 0 is a new stream and index 1 a desktop text to drop. The stream comes first, so a
      // text that is ready at the same moment is kept for it.
      if (co_await qz_base::biased_wait(sources) == 1) {
        bridge_open = dropped.status == qz_base::RecvStatus::Value;
        continue;
      }
      if (!next.value) co_return;
      auto reading = serve_clip_stream(std::move(next.value->second), epoch, commands);
      auto writing = write_desktop_clipboard(std::move(next.value->first), epoch, packets);
      // Whichever side ends first cancels the other. The writer parks after its last write, so in
      // the ordinary case it is the end of reading that finishes the stream.
      co_await (std::move(reading) || std::move(writing));
      busy->store(false);
    }
  }

  // The desktop's clipboard text of the current epoch, in the viewer's framing; ends at a write
  // error or when the bridge closes.
  static asio::awaitable<void> write_desktop_clipboard(qz_net::quic::SendStream send,
                                                       qz_base::WatchReceiver<std::uint64_t> epoch,
                                                       std::shared_ptr<qz_base::Receiver<pc::ClipboardPacket>> packets) {
    try {
      while (auto packet = co_await packets->recv()) {
        // Epoch 0 marks no usable clipboard epoch here. A text from an older epoch is dropped at
        // the moment of writing, so a change of epoch while it was queued is still noticed.
        if (packet->epoch == 0 || packet->epoch != epoch.get()) continue;
        Bytes record;
        // A text the encoding refuses is skipped and the stream goes on with the next one.
        if (qz_proto::clipboard::ClipboardMsg{std::move(packet->text)}.encode(record)) continue;
        co_await send.write_all(std::move(record));
      }
    } catch (const qz_base::Error&) {
    }
    // Reading goes on until the viewer ends the stream.
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer forever(ex, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
  }

  static asio::awaitable<void> forward_clipboard(qz_base::Receiver<ClipboardCommand> from,
                                                 qz_base::Sender<pc::ClipboardCommand> to) {
    // Waiting for room on the bridge holds up this task alone, not the main loop. It ends when
    // either side's channel closes.
    while (auto next = co_await from.recv()) {
      pc::ClipboardCommand command{next->epoch, std::move(next->text)};
      if (!co_await to.send(std::move(command))) co_return;
    }
  }

  // ---- the loop ----

  asio::awaitable<void> loop() {
    for (;;) {
      // A viewer that hung up ended its session, also when its group noticed first and let go
      // of it, and whichever of its ends this turn saw first. The connection's close is visible
      // before any of its streams fails and before its group lets go, but it can land between
      // the closed source's poll and the poll of a source it ended, which then wins the turn:
      // so an end is asked again before it is taken for the viewer's or the capture's fault.
      if (hung_up()) co_return;
      try {
        if (!co_await turn()) co_return;
      } catch (const qz_base::Error&) {
        if (hung_up()) co_return;
        throw;
      }
    }
  }

  // Asks the connection itself, not the closed_ cell, which lags until the task that sets it has
  // run.
  bool hung_up() const { return connection_.close_reason().has_value(); }

  // One wait of the loop and what its winner asks; false once the connection closed.
  asio::awaitable<bool> turn() {
    // Checked at the start of each turn, so that a capture that is no longer live stops the
    // session even when another source would win the wait.
    if (!capture_.is_live()) throw PersistentExit(ExitKind::AuthorityRevoked);
    const auto stall = input_.stall_deadline();
    qz_base::RecvResult<ipc::SessionEvent> event;
    qz_base::RecvResult<NetworkEvent> network;
    qz_base::RecvResult<Bytes> batch;
    qz_base::RecvResult<pc::SharedMedia> media;
    // Nothing waits for a slot any more: the one kept goes back to the queue, and a reservation
    // that failed meanwhile (an epoch change can clear what it was for) no longer counts.
    if (!stall) {
      reserved_.reset();
      reservation_failed_ = nullptr;
    }
    // Earlier sources win when several are ready, so an ended connection or a revocation comes
    // before input, and input before media. The backlog stands ahead of new media, which keeps
    // frames in worker order once the format is known. New media is not taken while a frame is in
    // flight, so one frame at a time waits for the sender.
    std::vector<qz_base::WaitSource> sources{
        closed_source(),
        watch_source(capture_.revoked, revoked_wake_),
        qz_base::receive_source(capture_.events, event),
        qz_base::deadline_source(clock_, stall.value_or(qz_base::Instant::max()), stall.has_value()),
        qz_base::deadline_source(clock_, offer_tick_.next, in_flight_.has_value()),
        qz_base::deadline_source(clock_, recovery_tick_.next),
        qz_base::deadline_source(clock_, stats_tick_.next),
        slot_source(stall),
        qz_base::receive_source(network_, network),
        qz_base::receive_source(epoch_input_, batch, !input_.pending()),
        qz_base::WaitSource{false, [] { return false; }, [] { return never(); }},
        qz_base::WaitSource{!in_flight_ && format_ && !backlog_.empty(), [] { return true; },
                            [] { return never(); }},
        qz_base::receive_source(capture_.media, media, !in_flight_),
    };
    // The winner's value lies in one of the locals above; the switch must read the one that
    // belongs to its branch.
    const std::size_t won = co_await qz_base::biased_wait(sources);
    const auto now = clock_.now();
    switch (won) {
      case kClosed: co_return false;
      case kRevoked:
        // A change to false keeps the session going. A closed cell counts as revoked, since nobody
        // is left to report a revocation.
        if (capture_.revoked.is_closed() || capture_.revoked.get_and_update()) {
          throw PersistentExit(ExitKind::AuthorityRevoked);
        }
        break;
      case kEvent:
        // A win without a value means that the channel has closed, here and in the network, input
        // and media branches.
        if (!event.value) throw PersistentExit(ExitKind::BrokerEvents);
        co_await on_event(*event.value);
        break;
      case kStall:
        // The stall source stands before the slot source, so when the deadline and a slot arrive
        // together the deadline wins and ends the session.
        throw PersistentExit(ExitKind::BrokerCommand, qz_base::Error("persistent input command queue stalled"));
      case kOfferTickB:
        offer_tick_.fired(now);
        co_await poll_in_flight();
        break;
      case kRecoveryTickB:
        recovery_tick_.fired(now);
        // The worker rate is read afresh on each tick, so a changed link estimate is passed along
        // with the recovery work.
        input_.recovery_tick(live_, send_->worker_rate(), now);
        break;
      case kStatsTickB:
        stats_tick_.fired(now);
        publish_statistics(now);
        // The first argument says that a key frame is still needed and none is on its way; a frame
        // in flight during that wait can itself be the key frame.
        input_.periodic_tick(awaiting_key_frame_ && !in_flight_, send_->worker_rate(), now);
        break;
      case kSlot:
        input_.dispatch(take_reserved_slot(), capture_.is_live(), connection_.close_reason().has_value(), now);
        break;
      case kNetwork:
        if (!network.value || network.value->failed()) throw PersistentExit(ExitKind::InputControl);
        co_await on_controls(*network.value->control);
        break;
      case kInput:
        if (!batch.value) throw PersistentExit(ExitKind::InputControl);
        input_.accept_batch(*batch.value, now);
        break;
      case kBacklog: {
        // Taken off the queue before the step, which can suspend and takes ownership of the
        // packet.
        pc::SharedMedia next = std::move(backlog_.front());
        backlog_.pop_front();
        co_await media_step(std::move(next));
        break;
      }
      case kMedia:
        if (!media.value) throw PersistentExit(ExitKind::BrokerMedia);
        co_await media_step(std::move(*media.value));
        break;
      default: break;
    }
    co_return true;
  }

  static asio::awaitable<void> never() {
    // A timer set to the latest time point stands in for a wait without end; cancelling the wait
    // ends it. It suits sources whose poll alone decides whether they win.
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer forever(ex, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
  }

  // The connection's end as a latest-value cell, set by a task of its own: the loop's wait on
  // it must end at once whenever another source wins.
  qz_base::WaitSource closed_source() {
    // The poll reads the connection directly, so a close counts at once; the cell's purpose is to
    // wake a sleeping wait.
    return qz_base::WaitSource{
        true, [this] { return connection_.close_reason().has_value(); },
        [this]() -> asio::awaitable<void> { (void)co_await closed_.wait_for([](bool c) { return c; }); }};
  }
  static asio::awaitable<void> watch_closed(qz_net::quic::Connection connection, qz_base::WatchSender<bool> out) {
    (void)co_await connection.closed();
    out.send(true);
  }

  // One slot of the capture's command queue for input or feedback, reserved until `deadline`;
  // input never takes the last free slots, which stop and leave commands keep. The slot (or the
  // reservation's error) is kept across turns, so a turn that another branch wins loses neither.
  qz_base::WaitSource slot_source(std::optional<qz_base::Instant> deadline) {
    // Enabled while input has a stall deadline, which is also the limit for the reservation. A
    // slot or an error already kept wins at the poll, without a second reservation.
    return qz_base::WaitSource{
        deadline.has_value(), [this] { return reserved_.has_value() || reservation_failed_ != nullptr; },
        [this, at = deadline.value_or(qz_base::Instant::max())]() -> asio::awaitable<void> {
          try {
            reserved_.emplace(co_await pc::reserve_input_command(capture_.commands, clock_, at));
          } catch (const qz_base::Error&) {
            // Kept instead of thrown, so that the error surfaces in take_reserved_slot, where it
            // is turned into the session's exit.
            reservation_failed_ = std::current_exception();
          }
        }};
  }

  // The kept reservation's outcome: its slot, or the end of the session with its error.
  pc::CommandSlot take_reserved_slot() {
    // Call this after the slot source has won, when either the slot or the error is present; the
    // dereference below relies on it.
    if (reservation_failed_) {
      const auto failed = std::exchange(reservation_failed_, nullptr);
      try {
        std::rethrow_exception(failed);
      } catch (const qz_base::Error& e) {
        throw PersistentExit(ExitKind::BrokerCommand, e);
      }
    }
    // Emptied after the move, because a moved-from optional still counts as holding a value and
    // would win the next turn.
    pc::CommandSlot slot = std::move(*reserved_);
    reserved_.reset();
    return slot;
  }

  void publish_statistics(qz_base::Instant now) {
    // The tick comes more often than the capture need sample, so a sample already sent is
    // recognised by its time and not sent again.
    if (!live_) return;
    auto sample = capture_.statistics_for_epoch(epoch_, now);
    if (!sample || sample->sampled_at == last_stats_at_) return;
    last_stats_at_ = sample->sampled_at;
    stats_->send(OptionalControlStats{epoch_, writer_statistics(*sample)});
  }

  // ---- control items ----

  bool in_range(std::uint64_t sequence) const { return sequence >= first_sequence_ && sequence <= frame_sequence_; }

  // Applies a batch of viewer messages in order. Reports count while the epoch is live and for
  // frames numbered in it: with first_sequence_ 501 and frame_sequence_ 520, a late report for
  // frame 500 belongs to the previous epoch and is ignored.
  asio::awaitable<void> on_controls(const std::vector<ctl::ControlMsg>& items) {
    for (const auto& item : items) {
      if (const auto* r = std::get_if<ctl::FrameReport>(&item)) {
        if (!live_ || !in_range(r->frame)) continue;
        feedback_->push_loss(vs::LossReport{r->frame, r->received, r->total});
        // Every report in range feeds the loss estimate, but one for an incomplete frame also asks
        // for recovery from that frame.
        if (!r->completed) {
          input_.request_recovery_for(r->frame);
          feedback_->add_recovery_request();
        }
      } else if (const auto* l = std::get_if<ctl::RecoveryRequest>(&item)) {
        // A request for a frame below the floor concerns an earlier epoch, whose references the
        // worker no longer builds on.
        if (!live_ || l->frame < floor_) continue;
        input_.request_recovery_for(l->frame);
        feedback_->add_recovery_request();
      } else if (std::holds_alternative<ctl::KeyframeRequest>(item)) {
        if (!live_) continue;
        input_.request_key_frame();
        feedback_->add_recovery_request();
      } else if (const auto* t = std::get_if<ctl::Kind7>(&item)) {
        if (live_ && in_range(t->a)) feedback_->push_timing(vs::TimingReport{t->a, t->b, t->c});
      } else if (const auto* p = std::get_if<ctl::CaptureEpochAck>(&item)) {
        presented(p->epoch, p->frame_floor);
      }
    }
    co_return;
  }

  void presented(std::uint64_t e, std::uint64_t f) {
    // An acknowledgement counts when it names the current epoch and floor and the floor frame has
    // gone to the sender. With floor 501 and highest_offered_ 500 it is too early and is ignored.
    if (input_.phase() != Phase::FloorAnnounced || e != epoch_ || f != floor_ || highest_offered_ < floor_) return;
    // Leaving FloorAnnounced first makes a repeated acknowledgement fail the check above, so input
    // is enabled once per announced floor.
    input_.set_phase(Phase::InputEnabled);
    try {
      capture_.enable_input(e, f);
    } catch (const qz_base::Error& err) {
      throw PersistentExit(ExitKind::BrokerCommand, err);
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - session_start_);
    say(setup_, fmt::format("persistent capture presented epoch={} elapsed_ms={}", e, elapsed.count()));
  }

  // ---- capture events ----

  void new_epoch_reset(std::uint64_t e) {
    // Clears what belongs to one epoch: format, backlog, frame in flight, feedback, cursor and
    // statistics. The viewer's frame numbering and highest_offered_ are kept on purpose, since
    // sequence numbers go on rising across epochs.
    input_.begin_epoch(e);
    backlog_drop();
    format_.reset();
    input_.set_format_known(false);
    live_ = false;
    first_frame_logged_ = false;
    // The new epoch's pictures do not build on the old one's, so forwarding waits for a key frame
    // that carries its configuration.
    awaiting_key_frame_ = true;
    if (in_flight_) {
      // This frame will not be polled again, so its retirement has to be reported here or the
      // capture would go on counting it as held.
      retire_fields(in_flight_->epoch, in_flight_->frame_id);
      in_flight_.reset();
    }
    (void)feedback_->take();
    // Empty values replace the last cursor and sample, which would otherwise stay in the
    // latest-value cells under the old epoch.
    cursor_->send(CursorNote{e, std::nullopt});
    stats_->send(OptionalControlStats{e, std::nullopt});
  }

  asio::awaitable<void> announce_pending(std::uint64_t e) {
    // The epoch is pending with floor 0 until go_live gives it a real one; no report or
    // acknowledgement from the viewer can match before then.
    epoch_ = e;
    floor_ = 0;
    input_.set_phase(Phase::Pending);
    try {
      co_await announce(e, 0, 0);
    } catch (const qz_base::Error& err) {
      throw PersistentExit(ExitKind::AnnounceFailure, err);
    }
  }

  asio::awaitable<void> on_event(const ipc::SessionEvent& event) {
    if (const auto* n = std::get_if<se::Notice>(&event)) {
      // A notice about an epoch already replaced is ignored: with epoch_ at 5, one for 4 does
      // nothing and one for 5 ends the session.
      if (n->epoch >= epoch_) throw PersistentExit(ExitKind::EncoderRecoveryExhausted);
    } else if (const auto* e = std::get_if<se::Epoch>(&event)) {
      // Epochs must rise strictly: with epoch_ at 5, a second 5 or a late 4 ends the session,
      // while 6 or 8 is accepted.
      if (e->epoch <= epoch_) throw PersistentExit(ExitKind::NonmonotonicEpoch);
      // The worker may number its frames afresh in a new epoch, so the strict rise is checked anew
      // from here.
      last_worker_frame_ = 0;
      new_epoch_reset(e->epoch);
      co_await announce_pending(e->epoch);
      // Restarted for each epoch, so the elapsed time logged at presentation measures this epoch
      // and not the whole session.
      session_start_ = clock_.now();
      say(setup_, fmt::format("persistent capture pending epoch={}", e->epoch));
    } else if (const auto* r = std::get_if<se::Ready>(&event)) {
      // Frames may arrive before this event and wait in the backlog; setting the format is what
      // lets the loop start on them. A Ready for another epoch changes nothing.
      if (r->epoch == epoch_) {
        format_ = Format{r->geometry, r->codec, r->chroma};
        input_.set_format_known(true);
      }
    } else if (const auto* end = std::get_if<se::EpochEnded>(&event)) {
      // The end of an older epoch is stale news. If the current epoch ends before its first frame,
      // the state is cleared and the viewer keeps waiting; if it ends while live, the session
      // ends.
      if (end->epoch < epoch_) co_return;
      if (end->epoch == epoch_) {
        if (live_) throw PersistentExit(ExitKind::UnavailableLiveEpoch);
        new_epoch_reset(epoch_);
      } else {
        last_worker_frame_ = 0;
        co_await announce_pending(end->epoch);
        new_epoch_reset(end->epoch);
      }
    } else if (std::holds_alternative<se::Failed>(event)) {
      throw PersistentExit(ExitKind::AuthorityRevoked);
    }
  }

  asio::awaitable<void> announce(std::uint64_t e, std::uint8_t phase, std::uint64_t floor) {
    // Phase 0 stands for pending and any other value for ready; the floor has a meaning to the
    // viewer in the ready record.
    de::HostCaptureEpoch record{e, phase == 0 ? ctl::CaptureEpochPhase::Pending : ctl::CaptureEpochPhase::Ready,
                                floor};
    auto bytes = record.encode();
    if (!bytes) throw qz_base::Error("invalid capture epoch");
    co_await send_essential(std::move(*bytes));
  }

  asio::awaitable<void> send_essential(Bytes bytes) {
    auto sent = send_essential_control(std::move(bytes), *essential_, clock_);
    co_await std::move(sent);
  }

  // ---- media ----

  void retire_fields(std::uint64_t epoch, std::uint64_t frame_id) {
    try {
      capture_.note_frame_retired(epoch, frame_id);
    } catch (const qz_base::Error& e) {
      throw PersistentExit(ExitKind::BrokerCommand, e);
    }
  }
  void retire(const ipc::MediaPacket& packet) {
    // A cursor packet has no frame fields and so nothing to retire.
    if (auto f = frame_of(packet)) retire_fields(f->epoch, f->frame_id);
  }
  void backlog_drop() {
    while (!backlog_.empty()) {
      // Taken out before it is retired, so a failure in the report does not leave the same frame
      // queued to be retired again.
      pc::SharedMedia held = std::move(backlog_.front());
      backlog_.pop_front();
      retire(*held);
    }
  }

  // Takes one packet from the backlog or the media queue: a cursor goes straight to its cell,
  // while a frame is checked, numbered, wrapped with its epoch and offered to the sender. The
  // caller makes sure that no frame is in flight, since this one takes that place.
  asio::awaitable<void> media_step(pc::SharedMedia packet) {
    if (const auto* cursor = std::get_if<ipc::CursorPacket>(packet.get())) {
      if (cursor->epoch != epoch_ || !live_) co_return;
      if (auto msg = qz_proto::cursor::decode(cursor->record)) cursor_->send(CursorNote{epoch_, std::move(*msg)});
      co_return;
    }
    const auto fields = frame_of(*packet);
    if (!fields) co_return;
    // A frame queued before the epoch changed is of no use to the viewer now, but the capture must
    // still learn that it is done with.
    if (fields->epoch != epoch_) {
      retire(*packet);
      co_return;
    }
    if (!format_) {
      // When the backlog is full, all of it goes, and the new frame too. Keeping part would leave
      // a gap in the chain of references, so forwarding resumes at the next key frame with
      // configuration.
      if (backlog_.size() >= kMaxBacklog) {
        backlog_drop();
        retire(*packet);
        awaiting_key_frame_ = true;
      } else {
        backlog_.push_back(std::move(packet));
      }
      co_return;
    }
    // The worker's ids must rise but may skip: after 7, a 10 is fine, while a 7 or a 6 ends the
    // session. Frames dropped below still count, because the id is noted before the key frame
    // check.
    if (fields->frame_id <= last_worker_frame_) throw qz_base::Error("nonmonotonic worker frame");
    last_worker_frame_ = fields->frame_id;
    const auto parsed = qz_proto::frame_payload::parse(*fields->payload);
    if (!parsed) throw qz_base::Error("invalid encoded media");
    const bool key_with_config = parsed->keyframe && parsed->config.has_value();
    // A frame that builds on pictures the viewer never received cannot be decoded, and a key frame
    // without its configuration does not start the decoder either.
    if (awaiting_key_frame_ && !key_with_config) {
      retire(*packet);
      co_return;
    }
    // The configuration in the stream must agree with the Ready event's codec and chroma. A frame
    // without configuration has nothing to compare.
    if (parsed->config && (parsed->config->codec != format_->codec || parsed->config->chroma != format_->chroma)) {
      throw qz_base::Error("worker format mismatch");
    }
    if (frame_sequence_ == std::numeric_limits<std::uint64_t>::max()) throw qz_base::Error("frame sequence exhausted");
    // Numbered after the checks, so dropped worker frames leave no gap: if worker frames 1 to 3
    // are dropped while waiting for a key frame and 4 is the key frame, the viewer sees it as 1.
    const std::uint64_t s = ++frame_sequence_;
    // The announcements go out before the frame is offered. The loop handles no other event while
    // this waits, so the epoch cannot change in between.
    if (!live_) co_await go_live(s);
    auto wrapped = de::EpochMediaFrame::encode(epoch_, *fields->payload);
    auto* bytes = std::get_if<Bytes>(&wrapped);
    if (!bytes) throw qz_base::Error("invalid media epoch");
    vs::FrameToSend frame;
    frame.payload = std::make_shared<const Bytes>(std::move(*bytes));
    frame.frame_id = s;
    frame.keyframe = parsed->keyframe;
    frame.flags = parsed->keyframe ? 1 : 0;
    // The limit for finding room in the sender runs from here, after any announcements, so time
    // spent on those does not count against the frame.
    in_flight_.emplace(FrameInFlight{vs::ReferenceFrameOffer(std::move(frame), clock_.now(), kOfferLimit),
                                     key_with_config, s, fields->epoch, fields->frame_id});
    // The tick may have stood still while nothing was in flight; setting it anew puts the first
    // retry 1 ms ahead, after the attempt made right below.
    offer_tick_.next = clock_.now() + kOfferTick;
    co_await poll_in_flight();
  }

  // The epoch's first forwarded frame fixes its floor; the viewer learns the floor, the picture's
  // size and this machine's name before the frame itself.
  asio::awaitable<void> go_live(std::uint64_t s) {
    first_sequence_ = s;
    // The floor must lie above whatever was offered before. After frame 500 went out, the next
    // epoch's first frame is 501 and passes; if 501 was numbered but dropped at the epoch change,
    // the first is 502 and passes too.
    if (epoch_ == 0 || input_.phase() != Phase::Pending || s - 1 < highest_offered_) {
      throw qz_base::Error("invalid capture floor");
    }
    floor_ = s;
    input_.set_phase(Phase::FloorAnnounced);
    const auto& g = format_->geometry;
    ctl::HostGeometry geometry;
    geometry.width_px = g.encoded_width;
    geometry.height_px = g.encoded_height;
    geometry.width_pt = g.output_width;
    geometry.height_pt = g.output_height;
    geometry.display_index = 0;
    geometry.display_count = 1;
    geometry.display_sizes.push_back({0, 0, static_cast<std::uint16_t>(g.output_width),
                                      static_cast<std::uint16_t>(g.output_height)});
    // The setup can supply the name; without such a function the machine's own model is read.
    ctl::HostIdentity identity{setup_.machine_model ? setup_.machine_model() : qz_host::linux::machine_model()};
    try {
      co_await announce(epoch_, 1, s);
      co_await send_essential(geometry.encode());
      co_await send_essential(identity.encode());
    } catch (const qz_base::Error& err) {
      throw PersistentExit(ExitKind::AnnounceFailure, err);
    }
    // Set once the announcements have been handed over, so a failure there leaves the epoch not
    // live. From here on cursor packets, viewer reports and statistics are let through.
    live_ = true;
    stats_->send(OptionalControlStats{epoch_, std::nullopt});
  }

  asio::awaitable<void> poll_in_flight() {
    if (!in_flight_) co_return;
    // Tries once to hand the frame over without waiting; a full sender leaves it in place for the
    // next offer tick.
    const auto [status, id] = in_flight_->offer.poll(send_->frames, send_->in_flight, clock_.now());
    (void)id;
    switch (status) {
      case vs::OfferPoll::Pending: co_return;
      // A frame that found no room within the limit ends the session instead of being skipped,
      // since later frames may build on it.
      case vs::OfferPoll::Expired: throw PersistentExit(ExitKind::QueueTimeout);
      case vs::OfferPoll::Closed: throw PersistentExit(ExitKind::SenderClosed);
      case vs::OfferPoll::Sent: break;
    }
    // The place is emptied before the bookkeeping, so a failure there cannot lead to the same
    // frame being offered again.
    FrameInFlight taken = std::move(*in_flight_);
    in_flight_.reset();
    offered(taken);
  }

  void offered(const FrameInFlight& taken) {
    const std::uint64_t s = taken.sequence;
    if (taken.key_with_config) input_.note_key_frame_offered(s);
    // Cleared for whatever frame was taken: while the flag is set, media_step lets through no
    // frame but a key frame with configuration.
    awaiting_key_frame_ = false;
    // Moving highest_offered_ up to the floor is what allows presented() to accept the viewer's
    // acknowledgement.
    if (input_.phase() != Phase::Pending && s >= floor_ && s > highest_offered_) {
      highest_offered_ = s;
      try {
        capture_.note_frame_offered(epoch_, s, first_sequence_);
      } catch (const qz_base::Error& e) {
        throw PersistentExit(ExitKind::BrokerCommand, e);
      }
      if (!first_frame_logged_) {
        first_frame_logged_ = true;
        say(setup_, fmt::format("persistent first frame offered epoch={} frame={}", epoch_, s));
      }
    }
    // Retired under the worker's own epoch and id, not the viewer's sequence. The sender has its
    // own wrapped copy of the payload, so the capture's frame is no longer needed here.
    retire_fields(taken.epoch, taken.frame_id);
  }

  pc::PersistentCapture& capture_;
  ServeSetup& setup_;
  qz_base::Clock& clock_;
  qz_net::quic::Connection connection_;
  std::vector<qz_base::JoinHandle<void>> tasks_;

  std::optional<qz_base::Sender<EssentialControlPacket>> essential_;
  std::optional<qz_base::WatchSender<OptionalControlStats>> stats_;
  std::optional<qz_base::WatchSender<CursorNote>> cursor_;
  qz_base::Receiver<NetworkEvent> network_;
  qz_base::Receiver<Bytes> epoch_input_;
  std::shared_ptr<vs::Feedback> feedback_;
  // Empty until start() has run; the loop reads it without a check and so must not run before
  // that.
  std::optional<ViewerSend> send_;
  WatchWake revoked_wake_;
  qz_base::WatchReceiver<bool> closed_;

  EpochInput input_;
  // At most one of the slot and the error below is pending at a time, and both are cleared when no
  // input is waiting.
  std::optional<pc::CommandSlot> reserved_;
  std::exception_ptr reservation_failed_;
  Ticker offer_tick_{kOfferTick, {}}, recovery_tick_{kRecoveryTick, {}}, stats_tick_{kStatsTick, {}};
  qz_base::Instant session_start_{}, last_stats_at_{};
  // All but epoch_ are viewer sequence numbers. go_live sets floor_ and first_sequence_ to the
  // same frame, but a pending epoch puts floor_ back to 0 while first_sequence_ keeps its old
  // value until the next go_live.
  std::uint64_t epoch_ = 0, floor_ = 0, first_sequence_ = 0, highest_offered_ = 0, frame_sequence_ = 0;
  // In the worker's numbering, unlike the sequence numbers above; the two must not be compared.
  std::uint64_t last_worker_frame_ = 0;
  // Empty from the start of an epoch until its Ready event; frames arriving in that time go to the
  // backlog.
  std::optional<Format> format_;
  bool live_ = false, first_frame_logged_ = false, awaiting_key_frame_ = true;
  std::optional<FrameInFlight> in_flight_;
  std::deque<pc::SharedMedia> backlog_;
};

// Sends Stop and reads on until the broker confirms it. Other events and remaining media are
// discarded on the way, and a queue that closes before the confirmation is an error. There is no
// time limit here; the caller sets one.
asio::awaitable<void> stop_and_wait(pc::PersistentCapture& capture) {
  capture.command(hc::Stop{});
  for (;;) {
    qz_base::RecvResult<ipc::SessionEvent> event;
    qz_base::RecvResult<pc::SharedMedia> media;
    std::vector<qz_base::WaitSource> sources{qz_base::receive_source(capture.events, event),
                                             qz_base::receive_source(capture.media, media)};
    if (co_await qz_base::biased_wait(sources) == 0) {
      if (!event.value) throw qz_base::Error("broker stopped before completion");
      if (std::holds_alternative<se::Stopped>(*event.value)) co_return;
      if (std::holds_alternative<se::Failed>(*event.value)) throw qz_base::Error("broker authority revoked");
    } else if (!media.value) {
      throw qz_base::Error("broker media stopped");
    }
  }
}

asio::awaitable<void> serve_inner(pc::PersistentCapture& capture, ServeSetup& setup) {
  // The body lives in this coroutine alone, so its helper tasks have been told to stop before
  // serve() goes on to retire the capture.
  Body body(capture, setup);
  co_await body.run();
}

}  // namespace

asio::awaitable<void> retire_capture(pc::PersistentCapture& capture, qz_base::Clock& clock) {
  // A capture its group already let go (the viewer's ordinary leave) has nothing left to stop:
  // asking would only be refused.
  if (capture.revoked.get()) {
    capture.close();
    co_return;
  }
  try {
    auto wait = stop_and_wait(capture);
    // Without the limit, a broker that does not answer would keep the viewer's session from
    // ending.
    co_await qz_base::timeout(clock, kRetireLimit, std::move(wait));
  } catch (...) {
    // After a failed or late stop the capture is closed outright, and the error still reaches the
    // caller.
    capture.close();
    throw;
  }
}

asio::awaitable<void> serve(pc::PersistentCapture& capture, ServeSetup setup) {
  qz_base::Clock& clock = setup.clock ? *setup.clock : qz_base::default_clock();
  // Held in a variable because C++ does not allow co_await inside a catch block, and the
  // retirement has to be awaited before the error goes on.
  std::exception_ptr failure;
  try {
    co_await serve_inner(capture, setup);
  } catch (const qz_base::Error&) {
    failure = std::current_exception();
  }
  try {
    co_await retire_capture(capture, clock);
  } catch (const qz_base::Error& e) {
    // Logged and not thrown, so that a failed retirement does not replace the session's own error,
    // and a session that ended well still returns normally.
    say(setup, fmt::format("persistent capture retirement failed: {}", e.chain()));
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace qz_host::linux_persistent::persistent
