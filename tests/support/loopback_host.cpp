/*
 * Runs a QUIC host for a single viewer on a runtime of its own, while the test's thread polls or
 * waits for a report. The constructor binds the endpoint and spawns serve(), which accepts one
 * connection, takes its first stream as the control stream, then runs a control reader and a
 * stream dispatcher beside the frame loop. The reader updates the report and the bandwidth
 * estimator under the mutex and hands key frame and display requests to the frame loop through
 * atomics, so that one coroutine does all writing on the control stream. wait() joins the session;
 * the destructor closes the endpoint before it stops the runtime.
 */
#include "tests/support/loopback_host.hpp"

#include <thread>
#include <chrono>
#include <map>
#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "codec/openh264.hpp"
#include "net/identity.hpp"
#include "proto/abr.hpp"
#include "proto/control.hpp"
#include "proto/desktop_epoch.hpp"
#include "proto/fec.hpp"
#include "proto/frame_payload.hpp"
#include "proto/input.hpp"
#include "host/capture/synthetic.hpp"
#include "host/files/server.hpp"
#include "host/session/serve.hpp"
#include "host/send/pipeline.hpp"
#include "stream/session_tools/exchange.hpp"

// g++ 12 warns about the coroutine frame's own allocation pair in large coroutines (a false
// positive of -Wmismatched-new-delete with Asio's awaitable frames).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qz_test {

namespace asio = boost::asio;
namespace pc = qz_proto::control;
namespace quic = qz_net::quic;
using Clock = std::chrono::steady_clock;

// The session's coroutines use a plain this pointer, so an Impl must stay at one address and
// outlive them; the destructor shuts the runtime down before the Impl is freed.
struct LoopbackHost::Impl {
  LoopbackHostOptions options;
  qz_net::Identity identity = qz_net::Identity::generate();
  qz_base::Runtime runtime = qz_base::Runtime::multi_thread({.name = "test-host", .workers = 2});
  quic::Endpoint endpoint;
  // Guards report, estimator, send_spans and after_first_backoff, which the control reader and the
  // frame loop touch from two worker threads and the test reads from its own.
  std::mutex mutex;
  LoopbackHostReport report;
  // Set by on_batch and taken by the frame loop with an exchange, so several requests between two
  // pictures yield one key frame.
  std::atomic<bool> keyframe_wanted{false};
  // A display choice waiting for its geometry record (-1: none).
  std::atomic<int> geometry_wanted{-1};

  // The geometry record for display `index` (0: the union of all) of a host with several.
  pc::HostGeometry display_geometry(std::uint8_t index) const {
    const auto& d = options.displays;
    pc::HostGeometry g;
    g.display_index = index;
    g.display_count = static_cast<std::uint8_t>(d.size() + 1);
    g.display_sizes.push_back({0, 0, static_cast<std::uint16_t>(options.width), static_cast<std::uint16_t>(options.height)});
    g.display_sizes.insert(g.display_sizes.end(), d.begin(), d.end());
    // Entry 0 is the union and the displays follow from 1, so with two displays index 2 shows the
    // second one and the count is 3. An index past the end is clamped to the last display.
    const auto& shown = g.display_sizes[std::min<std::size_t>(index, d.size())];
    g.width_px = g.width_pt = shown[2];
    g.height_px = g.height_pt = shown[3];
    return g;
  }
  std::optional<qz_base::JoinHandle<void>> served;
  std::optional<qz_proto::abr::BandwidthEstimator> estimator;
  // Send time in microseconds by frame number. The map is ordered, so trimming it to 256 entries
  // from the front drops the oldest: after frame 300 it holds 45 to 300.
  std::map<std::uint64_t, std::uint32_t> send_spans;
  std::optional<double> after_first_backoff;
  // Shared rather than a plain member because the guard of each file stream keeps its own
  // reference and may read the flag whenever a transfer takes a step.
  std::shared_ptr<std::atomic<bool>> file_sharing = std::make_shared<std::atomic<bool>>(true);
  qz_stream::file_transfer::SharedRoot file_root;

  asio::awaitable<void> answer_tools(quic::BiStream s) {
    try {
      std::array<std::uint8_t, 1> version{};
      co_await s.second.read_exact(version);
      // The version byte is read only to get past it. The reply goes out exactly as the test's
      // callback built it, so the callback supplies its own version byte and framing.
      const std::string request = co_await qz_stream::session_tools::read_frame(s.second);
      co_await s.first.write_all(options.tools(request));
      co_await s.first.finish();
    } catch (const qz_base::Error&) {
    }
  }

  // The viewer's input stream: its keys go into the report.
  asio::awaitable<void> read_input(quic::BiStream s) {
    try {
      for (;;) {
        auto batch = co_await read_batch(s.second);
        if (!batch) co_return;
        auto msgs = qz_proto::input::decode_batch(*batch);
        if (!msgs) co_return;
        // The lock lasts to the end of this pass and is released before the next read suspends the
        // coroutine.
        std::lock_guard lock(mutex);
        for (const auto& m : *msgs) {
          if (const auto* k = std::get_if<qz_proto::input::Key>(&m)) report.keys.emplace_back(k->hid_usage, k->pressed);
        }
      }
    } catch (const qz_base::Error&) {
    }
  }

  // Every further stream the viewer opens: tag 10 goes to the file-transfer server, tag 0x0B to
  // the test's tools answer when it has one, tag 2 (input) to the report, any other is dropped.
  asio::awaitable<void> serve_streams(quic::Connection conn) {
    auto rt = co_await qz_base::current_runtime();
    for (;;) {
      quic::BiStream s;
      std::array<std::uint8_t, 1> tag{};
      try {
        s = co_await conn.accept_bi();
        co_await s.second.read_exact(tag);
      } catch (const qz_base::Error&) {
        // An error with the connection still open concerns one stream only, so the loop goes on
        // accepting; once the connection has a close reason no more streams can come.
        if (conn.close_reason()) co_return;
        continue;
      }
      if (tag[0] == qz_stream::session_tools::kStreamTag && options.tools) {
        asio::co_spawn(rt.executor(), answer_tools(std::move(s)), asio::detached);
        continue;
      }
      if (tag[0] == qz_host::linux::kTagInput) {
        asio::co_spawn(rt.executor(), read_input(std::move(s)), asio::detached);
        continue;
      }
      // A tools request also ends up here when the test gave no answer function; the stream is
      // dropped as the next pass begins.
      if (tag[0] != qz_stream::file_transfer::kStreamTag) continue;
      qz_stream::file_transfer::spawn_server_guarded(rt, file_root, conn, std::move(s.first), std::move(s.second),
                                                     [flag = file_sharing] { return flag->load(); });
    }
  }

  std::uint64_t now_us() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
  }

  // Call with the mutex held. It runs once a batch, so a dip and rise inside one batch goes
  // unseen. A lowest_bps of 0 means not set yet. If the first back-off leaves the estimate at
  // 1,700,000, that value is kept, and a later 1,750,000 marks the recovery; the noting call
  // itself cannot, as it compares the value with itself.
  void note_estimate() {
    const double e = estimator->estimate();
    report.final_bps = e;
    if (report.lowest_bps == 0 || e < report.lowest_bps) report.lowest_bps = e;
    report.backoffs = estimator->backoffs();
    if (report.backoffs > 0 && !after_first_backoff) after_first_backoff = e;
    if (after_first_backoff && e > *after_first_backoff) report.recovered_after_backoff = true;
  }

  void on_batch(const std::vector<pc::ControlMsg>& items) {
    std::lock_guard lock(mutex);
    ++report.batches;
    for (const auto& item : items) {
      if (const auto* t = std::get_if<pc::Kind7>(&item)) {
        ++report.timing_reports;
        auto span = send_spans.find(t->a);
        // The span may be missing, because the frame loop stores it only after queueing the
        // datagrams and later trims it; 1000 µs, the floor used when storing, then stands in.
        estimator->on_frame_timing(span != send_spans.end() ? span->second : 1000, t->b, t->c);
      } else if (std::holds_alternative<pc::FrameAck>(item)) {
        ++report.frame_acks;
      } else if (const auto* r = std::get_if<pc::FrameReport>(&item)) {
        ++report.frame_reports;
        // An incomplete frame only lowers the estimate here; it takes a recovery or key frame
        // request to get a key frame.
        if (!r->completed) estimator->back_off_for_loss(now_us());
      } else if (std::holds_alternative<pc::RecoveryRequest>(item)) {
        ++report.lost_reports;
        estimator->back_off_for_loss(now_us());
        keyframe_wanted.store(true);  // a host repairs a lost frame with a key frame
      } else if (std::holds_alternative<pc::KeyframeRequest>(item)) {
        ++report.keyframe_requests;
        keyframe_wanted.store(true);
      } else if (std::holds_alternative<pc::CaptureEpochAck>(item)) {
        ++report.epoch_acks;
      } else if (const auto* f = std::get_if<pc::VideoFormats>(&item)) {
        report.formats = f->formats;
      } else if (const auto* n = std::get_if<pc::ViewerName>(&item)) {
        report.viewer_name = n->name;
      } else if (const auto* c = std::get_if<pc::Capabilities>(&item)) {
        report.capabilities = c->flags;
      } else if (const auto* d = std::get_if<pc::DisplayChoice>(&item)) {
        report.display_choices.push_back(d->index);
        // Only the latest choice is kept: 2 and then 0 before the next tick gives one geometry
        // record, for 0, while the report lists both.
        geometry_wanted = d->index;
      } else if (const auto* v = std::get_if<pc::Kind8>(&item)) {
        report.viewports.emplace_back(v->a, v->b);
      }
    }
    note_estimate();
  }

  // Reads one batch behind a big-endian two-byte length: 0x01 0x2C announces 300 bytes. A stream
  // that ends or fails at the length gives nullopt, the normal end; one that breaks off inside the
  // body throws to the caller.
  static asio::awaitable<std::optional<std::vector<std::uint8_t>>> read_batch(quic::RecvStream& recv) {
    std::array<std::uint8_t, 2> len{};
    try {
      co_await recv.read_exact(len);
    } catch (const qz_base::Error&) {
      co_return std::nullopt;
    }
    std::vector<std::uint8_t> batch(std::size_t{len[0]} << 8 | len[1]);
    co_await recv.read_exact(batch);
    co_return batch;
  }

  asio::awaitable<void> read_control(quic::RecvStream recv) {
    for (;;) {
      auto batch = co_await read_batch(recv);
      if (!batch) co_return;
      auto items = pc::decode_batch(*batch);
      if (!items) co_return;
      on_batch(*items);
    }
  }

  // How the session ended, also when it ended before the control stream opened.
  asio::awaitable<void> serve() {
    try {
      co_await serve_session();
    } catch (const qz_base::Error& e) {
      std::lock_guard lock(mutex);
      // An ending already recorded from the connection itself is kept; the error fills in only
      // when there is none.
      if (report.close_seen.empty()) report.close_seen = e.chain();
    }
  }

  asio::awaitable<void> serve_session() {
    auto accepted = co_await endpoint.accept();
    if (!accepted) co_return;
    quic::Connection conn = *accepted;
    co_await conn.handshake();
    // The control stream must be accepted before serve_streams starts, or that loop could take it
    // and drop it for its tag.
    auto [send, recv] = co_await conn.accept_bi();
    std::array<std::uint8_t, 1> tag{};
    co_await recv.read_exact(tag);
    if (tag[0] != 0x01) qz_base::fail("test host: first stream tag {}", tag[0]);
    auto first = co_await read_batch(recv);
    if (!first) qz_base::fail("test host: no first control batch");
    auto items = pc::decode_batch(*first);
    if (!items) qz_base::fail("test host: first control batch does not decode");
    // Handled before any record is written, so a display choice in the first batch is already
    // waiting when the frame loop starts.
    on_batch(*items);
    auto rt = co_await qz_base::current_runtime();
    auto reader = rt.spawn("test-host-control", read_control(std::move(recv)));
    auto streams = rt.spawn("test-host-streams", serve_streams(conn));

    const std::uint64_t epoch = 1;
    auto write_records = [&]() -> asio::awaitable<void> {
      if (options.epoch_mode) {
        qz_proto::desktop_epoch::HostCaptureEpoch pending{epoch, pc::CaptureEpochPhase::Pending, 0};
        co_await send.write_all(*pending.encode());
      } else {
        const auto w = static_cast<std::uint16_t>(options.width);
        const auto h = static_cast<std::uint16_t>(options.height);
        pc::HostGeometry geometry{options.width, options.height, options.width, options.height, 0, 1, {{w, h, w, h}}};
        if (options.displays.size() >= 2) geometry = display_geometry(1);
        co_await send.write_all(geometry.encode());
        pc::HostIdentity name{"loopback"};
        co_await send.write_all(name.encode());
      }
    };
    if (!options.records_late) co_await write_records();

    auto encoder = qz_codec_openh264::Encoder::new_with_chroma(qz_codec_core::Codec::H264, qz_codec_core::Chroma::Yuv420_8,
                                                               options.width, options.height, options.fps, 2'000'000);
    qz_host::linux::capture::SyntheticBgra picture(options.width, options.height);
    qz_proto::fec::FecEncoder fec(1024);
    // The last parameter sets seen, kept across frames so that a key frame for which the encoder
    // reports no new ones still carries them.
    std::optional<qz_proto::frame_payload::ConfigBytes> config;
    // Whole milliseconds: 30 fps ticks every 33 ms, and 0 fps counts as 1, which avoids a division
    // by zero.
    qz_base::Ticker ticker(qz_base::default_clock(), std::chrono::milliseconds(1000 / std::max<std::uint32_t>(options.fps, 1)));
    std::uint64_t id = 0;
    std::shared_ptr<const qz_base::Error> failure;
    try {
      while (options.frames == 0 || id < options.frames) {
        co_await ticker.tick();
        if (conn.close_reason()) break;
        // The exchange clears the choice even when it is refused, so index 3 of two displays is
        // consumed without an answer. This comes before the picture checks so that a host sending
        // no pictures still answers.
        if (const int index = geometry_wanted.exchange(-1); index >= 0 && options.displays.size() >= 2 &&
                                                               std::size_t(index) <= options.displays.size()) {
          co_await send.write_all(display_geometry(static_cast<std::uint8_t>(index)).encode());
        }
        if (!options.pictures) continue;
        // While id is 0 the exchange is not evaluated, so a request that arrived before the first
        // picture stays set and makes the second one a key frame too.
        const bool key = id == 0 || keyframe_wanted.exchange(false);
        if (options.still && !key) continue;
        auto frames = encoder.encode_bgra(picture.next(), key);
        for (const auto& f : frames) {
          if (f.config) {
            qz_proto::frame_payload::ConfigBytes c;
            c.sps = f.config->sps;
            c.pps = f.config->pps;
            config = c;
          }
          // Numbered before anything is written: a link-statistics entry for frame 3 goes out once
          // frame 3 is encoded, ahead of its datagrams, as does the Ready record for frame 1.
          ++id;
          for (const auto& [after, stats] : options.link_stats) {
            if (after == id) co_await send.write_all(stats.encode());
          }
          if (options.epoch_mode && id == 1) {
            qz_proto::desktop_epoch::HostCaptureEpoch ready{epoch, pc::CaptureEpochPhase::Ready, 1};
            co_await send.write_all(*ready.encode());
          }
          auto payload = qz_proto::frame_payload::encode(f.keyframe ? 1 : 0, f.keyframe ? config : std::nullopt, f.data);
          if (options.epoch_mode) {
            auto wrapped = qz_proto::desktop_epoch::EpochMediaFrame::encode(epoch, payload);
            payload = std::get<std::vector<std::uint8_t>>(std::move(wrapped));
          }
          auto shards = fec.encode_frame(id, payload, options.parity_pct, f.keyframe ? qz_proto::packet::kFlagRecoveryPoint : 0);
          const auto start = Clock::now();
          for (std::size_t i = 0; i < shards.size(); ++i) {
            auto d = shards[i];
            std::vector<std::uint8_t> datagram(d.begin(), d.end());
            co_await conn.send_datagram(std::move(datagram));
          }
          if (options.records_late && id == 1) {
            // Sleeping in the frame loop itself holds back frame 2 until the records are written.
            co_await qz_base::sleep_for(qz_base::default_clock(), *options.records_late);
            co_await write_records();
          }
          // Taken after the last co_await of the pass, since a mutex must not be held while the
          // coroutine is suspended and may resume on another thread.
          std::lock_guard lock(mutex);
          // The span the estimator compares with the viewer's receive span: at least the 1 ms
          // budget a paced sender spreads a small frame over (the datagrams here are only queued).
          send_spans[id] = static_cast<std::uint32_t>(std::max<std::int64_t>(
              std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count(), 1000));
          while (send_spans.size() > 256) send_spans.erase(send_spans.begin());
          estimator->on_frame_sent(static_cast<std::uint32_t>(payload.size()), now_us());
          report.frames_sent = id;
        }
      }
    } catch (const qz_base::Error& e) {
      // C++ forbids co_await in a catch handler, so the error is only noted here and the wait for
      // the connection's end follows below.
      failure = e.clone();
    }
    // After a failure, or when the viewer closed first, the host sends no close of its own, so
    // close_seen shows how the connection really ended.
    if (!failure && !conn.close_reason()) conn.close(options.close_code, options.close_reason);
    auto end = co_await conn.closed();
    {
      std::lock_guard lock(mutex);
      report.close_seen = end.chain();
    }
    reader.abort();
    streams.abort();
  }
};

LoopbackHost::LoopbackHost(LoopbackHostOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->estimator.emplace(qz_stream::viewer_send::estimator_config(4, std::nullopt, qz_stream::linkpolicy::Congestion::Balanced),
                           2'000'000);
  impl_->report.start_bps = impl_->estimator->estimate();
  if (impl_->options.file_root) {
    impl_->file_root =
        std::make_shared<const qz_stream::file_transfer_fs::FileRoot>(qz_stream::file_transfer_fs::FileRoot::open(*impl_->options.file_root));
  }
  // Port 0 lets the system pick a free port, so hosts of tests running at once do not collide. The
  // socket is bound when the constructor returns, so port() is valid at once.
  impl_->endpoint = quic::Endpoint::bind(
      impl_->runtime.executor(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
      impl_->identity.server_config(qz_net::transport_config()));
  // Spawned last, because serve() reads the options, estimator, file root and endpoint set above
  // from another thread.
  impl_->served.emplace(impl_->runtime.spawn("test-host", impl_->serve()));
}

namespace {
asio::awaitable<void> close_endpoint(quic::Endpoint& endpoint) {
  endpoint.close(0, "test host stopped");
  try {
    auto idle = endpoint.wait_idle();
    // Gives the close at most a second to reach the viewer; a timeout is ignored, and the endpoint
    // is released while its executor still runs.
    co_await qz_base::timeout(qz_base::default_clock(), std::chrono::seconds(1), std::move(idle));
  } catch (const qz_base::Error&) {
  }
  endpoint = quic::Endpoint{};
}
}  // namespace

// After wait() there is no handle left to abort. Exceptions are swallowed because one leaving a
// destructor would end the test program.
LoopbackHost::~LoopbackHost() {
  if (impl_->served) impl_->served->abort();
  try {
    impl_->runtime.block_on(close_endpoint(impl_->endpoint));
  } catch (const std::exception&) {
  }
  impl_->runtime.shutdown(std::chrono::seconds(2));
}

void LoopbackHost::set_file_sharing(bool on) { impl_->file_sharing->store(on); }

std::uint16_t LoopbackHost::port() const { return impl_->endpoint.local_address().port(); }

std::string LoopbackHost::fingerprint_hex() const { return impl_->identity.fingerprint_hex(); }

// Call at most once: the handle is moved out and served left empty. With frames at 0 it blocks
// until the viewer closes or the session fails.
LoopbackHostReport LoopbackHost::wait() {
  try {
    auto handle = std::move(*impl_->served);
    impl_->served.reset();
    impl_->runtime.block_on(handle.join());
  } catch (const qz_base::Error& e) {
    std::fprintf(stderr, "test host: %s\n", e.what());
  }
  std::lock_guard lock(impl_->mutex);
  return impl_->report;
}

// Copies under the lock that on_batch holds for a whole batch, so the copy never shows half of
// one.
LoopbackHostReport LoopbackHost::snapshot() {
  std::lock_guard lock(impl_->mutex);
  return impl_->report;
}

bool wait_report(LoopbackHost& host, const std::function<bool(const LoopbackHostReport&)>& done,
                 std::chrono::milliseconds timeout) {
  const auto give_up = Clock::now() + timeout;
  for (;;) {
    // Tested before the deadline, so even a zero timeout checks once. The predicate gets a copy
    // and runs without the host's lock.
    if (done(host.snapshot())) return true;
    if (Clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace qz_test
