// Datagrams per second over loopback: QUIC datagrams on our endpoint layer beside raw UDP
// sendmmsg, measured in the same run. Each round sends 20,000 datagrams of 1200 bytes and stops
// the clock when the receiver has all of them; datagrams that never arrive are reported.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "net/identity.hpp"
#include "base/thread.hpp"
#include "net/quic/endpoint.hpp"
#include "net/tests/quic_harness.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

// Sent per round on both paths and also the receivers' stop condition, so a change here alters the
// two measurements alike.
constexpr std::size_t kCount = 20'000;
constexpr std::size_t kSize = 1200;

// One round's result. The time runs from just before the first send until the receiver stops,
// whether it stopped on a full count or gave up, so a round with losses also contains the
// receiver's wait for the missing datagrams.
struct Round {
  double seconds = 0;
  std::size_t delivered = 0;
};

// Raw UDP: batches of 64 through sendmmsg to a receiver thread using recvmmsg.
Round raw_udp_round() {
  // Only the two native sockets are used from here on: nothing runs this context, and both
  // directions are plain blocking system calls.
  asio::io_context ctx;
  udp::socket rx(ctx, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  udp::socket tx(ctx, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  // 64 MiB for each socket, so that a burst can queue while the other side is not scheduled. The
  // FORCE options go past the system's limit but need CAP_NET_ADMIN; their results are ignored,
  // and without the privilege the sockets keep their default buffers.
  const int big = 64 << 20;
  ::setsockopt(rx.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  ::setsockopt(tx.native_handle(), SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
  // 200 ms. Without a receive timeout the receiver would block for good once a datagram was lost,
  // and the join below would never return.
  timeval tv{0, 200'000};
  ::setsockopt(rx.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Port 0 let the kernel choose, so the real port is read back here. The send headers point into
  // this object, which therefore has to stay alive and unchanged while sending.
  const udp::endpoint to = rx.local_endpoint();

  std::atomic<std::size_t> got{0};
  std::promise<Clock::time_point> done;
  qz_base::Thread receiver("qz-bench-recv", [&] {
    // Each message gets its own 2048-byte buffer, more than the 1200 bytes sent. The contents are
    // never read, only the message count matters, so the buffers are reused for every call.
    std::vector<std::array<std::uint8_t, 2048>> bufs(64);
    std::array<mmsghdr, 64> msgs{};
    std::array<iovec, 64> iov{};
    for (std::size_t i = 0; i < 64; ++i) {
      iov[i] = {bufs[i].data(), bufs[i].size()};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int idle = 0;
    // Ends on the full count or after five empty waits in a row, about one second at 200 ms each.
    // Any arrival resets the idle count, so a slow but moving stream is not cut off.
    while (got < kCount && idle < 5) {
      // MSG_WAITFORONE blocks for the first datagram only and then takes whatever else is already
      // queued, so a batch smaller than 64 returns at once.
      const int n = ::recvmmsg(rx.native_handle(), msgs.data(), 64, MSG_WAITFORONE, nullptr);
      if (n <= 0) {
        ++idle;
        continue;
      }
      idle = 0;
      got += static_cast<std::size_t>(n);
    }
    // The end time is taken on the receiving thread and passed through the promise, so waking the
    // sending thread is not part of the measurement.
    done.set_value(Clock::now());
  });

  std::vector<std::uint8_t> payload(kSize, 0x5A);
  std::array<mmsghdr, 64> msgs{};
  std::array<iovec, 64> iov{};
  // All 64 messages share one payload, which sendmmsg only reads. The headers are filled once,
  // before the clock starts, and serve every batch.
  for (std::size_t i = 0; i < 64; ++i) {
    iov[i] = {payload.data(), payload.size()};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
    msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
  }
  const auto start = Clock::now();
  std::size_t sent = 0;
  while (sent < kCount) {
    // The last batch is cut to fit: 20,000 is 312 batches of 64 and a rest of 32, so exactly
    // kCount datagrams are sent.
    const unsigned want = static_cast<unsigned>(std::min<std::size_t>(64, kCount - sent));
    const int n = ::sendmmsg(tx.native_handle(), msgs.data(), want, 0);
    // The kernel may accept fewer than asked. Only the accepted ones are counted, and a failed
    // call is simply tried again by the loop.
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  const auto end = done.get_future().get();
  receiver.join();
  return {std::chrono::duration<double>(end - start).count(), got.load()};
}

// A connected client and server on loopback, each endpoint on its own context and thread so that
// the two sides can run in parallel. The constructor blocks on futures served by those threads, so
// it must be called from neither of them.
struct QuicPair {
  asio::io_context server_ctx;
  asio::io_context client_ctx;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> server_work, client_work;
  qz_base::Thread server_thread, client_thread;
  qz_net::quic::Endpoint server_ep, client_ep;
  qz_net::quic::Connection server, client;

  explicit QuicPair(const qz_net::quic::TransportConfig& transport) {
    // The guards come before the threads: run() returns as soon as a context has no work, and
    // nothing has been posted yet.
    server_work.emplace(server_ctx.get_executor());
    client_work.emplace(client_ctx.get_executor());
    server_thread = qz_base::Thread("qz-bench-server", [this] { server_ctx.run(); });
    client_thread = qz_base::Thread("qz-bench-client", [this] { client_ctx.run(); });
    // Generated once and shared by all pairs. The server presents it and the client is configured
    // with its fingerprint, so both must come from the same identity.
    static const qz_net::Identity id = qz_net::Identity::generate();
    server_ep = qz_net::quic::Endpoint::bind(server_ctx.get_executor(), udp::endpoint(asio::ip::address_v4::loopback(), 0),
                                             id.server_config(transport));
    client_ep = qz_net::quic::Endpoint::bind(client_ctx.get_executor(), udp::endpoint(asio::ip::address_v4::loopback(), 0));
    client_ep.set_default_client_config(qz_net::client_config(id.fingerprint(), transport));
    // Accepting is started before connecting, because the connect below blocks this thread until
    // it has finished.
    auto accepted = asio::co_spawn(server_ctx, server_ep.accept(), asio::use_future);
    client = asio::co_spawn(client_ctx, client_ep.connect(server_ep.local_address()), asio::use_future).get();
    server = *accepted.get();
    asio::co_spawn(server_ctx, server.handshake(), asio::use_future).get();
  }
  // Order matters: connections go before their endpoints, while the contexts still run, and the
  // guards are released before the joins, which would otherwise wait for ever on a run() that
  // cannot return.
  ~QuicPair() {
    client = {};
    server = {};
    client_ep = {};
    server_ep = {};
    server_work.reset();
    client_work.reset();
    server_thread.join();
    client_thread.join();
  }
};

Round quic_round(QuicPair& p) {
  // The captures live in the closure, not in the coroutine's frame, so this lambda and the sender
  // below must outlive the coroutines started from them.
  auto receive = [&]() -> asio::awaitable<std::pair<std::size_t, Clock::time_point>> {
    std::size_t got = 0;
    asio::steady_timer quiet(co_await asio::this_coro::executor);
    while (got < kCount) {
      // Takes queued datagrams without suspending; the timer is armed only when the queue is
      // empty, which keeps its cost off the fast path.
      if (auto d = p.server.try_read_datagram()) {
        ++got;
        continue;
      }
      // Give up when nothing arrives for half a second: the rest was lost.
      using namespace std::chrono_literals;
      quiet.expires_after(500ms);
      bool timed_out = false;
      // A cancelled wait arrives with an error and does nothing. On a real expiry the close makes
      // the pending read fail, and that brings the loop to its timed_out check.
      quiet.async_wait([&](boost::system::error_code ec) {
        if (!ec) {
          timed_out = true;
          p.server.close(1, "bench receiver gave up");
        }
      });
      try {
        (void)co_await p.server.read_datagram();
        ++got;
      } catch (...) {
      }
      quiet.cancel();
      if (timed_out) break;
    }
    co_return std::pair(got, Clock::now());
  };
  auto send = [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> payload(kSize, 0x5A);
    for (std::size_t i = 0; i < kCount; ++i) {
      // The non-waiting send is tried first; when it is refused, the coroutine waits in
      // send_datagram, so the sender slows to the connection's pace instead of dropping.
      if (!p.client.try_send_datagram(payload)) co_await p.client.send_datagram(payload);
    }
  };
  auto receiving = asio::co_spawn(p.server_ctx, receive(), asio::use_future);
  const auto start = Clock::now();
  asio::co_spawn(p.client_ctx, send(), asio::use_future).get();
  const auto [got, end] = receiving.get();
  return {std::chrono::duration<double>(end - start).count(), got};
}

void run_datagrams(benchmark::State& state, qz_net::quic::TransportConfig transport) {
  QuicPair pair(transport);
  // Datagrams of 1200 bytes need a path larger than the 1200-byte QUIC minimum: give path MTU
  // discovery a moment (it starts once the handshake is confirmed, and needs traffic).
  const std::vector<std::uint8_t> ping(8, 0);
  // At most 200 tries 10 ms apart, about two seconds. A missing size counts as 0, that is, as
  // still too small.
  for (int i = 0; i < 200 && pair.client.max_datagram_size().value_or(0) < kSize; ++i) {
    (void)pair.client.try_send_datagram(ping);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Throws away the pings that have arrived, so that the first round does not count them as its
  // own.
  while (pair.server.try_read_datagram()) {
  }
  if (pair.client.max_datagram_size().value_or(0) < kSize) {
    state.SkipWithError("the path does not take 1200-byte datagrams");
    return;
  }
  double raw_seconds = 0, quic_seconds = 0;
  std::size_t raw_lost = 0, quic_lost = 0, rounds = 0;
  for (auto _ : state) {
    const Round raw = raw_udp_round();
    const Round quic = quic_round(pair);
    raw_seconds += raw.seconds;
    quic_seconds += quic.seconds;
    raw_lost += kCount - raw.delivered;
    quic_lost += kCount - quic.delivered;
    ++rounds;
    // Only the QUIC time becomes the benchmark's reported time; the raw UDP figures appear in the
    // counters alone.
    state.SetIterationTime(quic.seconds);
  }
  // Rates are based on datagrams sent, not delivered: 5 rounds are 100,000 datagrams, and 0.5 s in
  // total would give 200,000 per second.
  const double raw_rate = static_cast<double>(rounds * kCount) / raw_seconds;
  const double quic_rate = static_cast<double>(rounds * kCount) / quic_seconds;
  state.counters["raw_udp_dgram_per_s"] = raw_rate;
  state.counters["quic_dgram_per_s"] = quic_rate;
  state.counters["quic_over_raw"] = quic_rate / raw_rate;
  state.counters["raw_lost"] = static_cast<double>(raw_lost);
  state.counters["quic_lost"] = static_cast<double>(quic_lost);
  const auto stats = pair.client.stats();
  state.counters["quic_cwnd"] = static_cast<double>(stats.congestion_window);
}

void BM_Datagrams_MediaSettings(benchmark::State& state) { run_datagrams(state, qz_net::transport_config()); }

void BM_Datagrams_NoPacing(benchmark::State& state) {
  auto t = qz_net::transport_config();
  t.pacing = false;
  run_datagrams(state, t);
}

void BM_Datagrams_Controller(benchmark::State& state) {
  auto t = qz_net::transport_config();
  t.congestion = static_cast<qz_net::quic::Congestion>(state.range(0));
  t.pacing = state.range(1) != 0;
  // The same argument selects the enum value and the label, so this list must keep the order of
  // the Congestion values.
  state.SetLabel(std::string(std::array{"reno", "cubic", "bbr", "bbr2"}[state.range(0)]) +
                 (t.pacing ? "+pacing" : ""));
  run_datagrams(state, t);
}

BENCHMARK(BM_Datagrams_MediaSettings)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Datagrams_NoPacing)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Datagrams_Controller)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// Media load across the lossy namespace path of tests/netns/quic_loss.sh (skipped elsewhere):
// the host side sends 1045-byte datagrams at a fixed bit rate for 3 seconds, the way the media
// sender offers them, and we count how many the connection refused (its queue full: the
// controller throttled) and how many arrived.
void BM_MediaThroughLossyPath(benchmark::State& state) {
  const auto setup = qz_net::testing::netns_setup();
  if (!setup) {
    state.SkipWithError("needs the namespaces of tests/netns/quic_loss.sh");
    return;
  }
  auto transport = qz_net::transport_config();
  transport.congestion = static_cast<qz_net::quic::Congestion>(state.range(0));
  transport.pacing = state.range(1) != 0;
  const double mbit = static_cast<double>(state.range(2));
  state.SetLabel(std::string(std::array{"reno", "cubic", "bbr", "bbr2"}[state.range(0)]) +
                 (transport.pacing ? "+pacing" : "") + " " + std::to_string(state.range(2)) + "Mbit/s");

  asio::io_context server_ctx, client_ctx;
  auto sw = asio::make_work_guard(server_ctx);
  auto cw = asio::make_work_guard(client_ctx);
  qz_base::Thread st("qz-bench-server", [&] { server_ctx.run(); });
  qz_base::Thread ct("qz-bench-client", [&] { client_ctx.run(); });
  static const qz_net::Identity id = qz_net::Identity::generate();
  std::uint64_t offered = 0, refused = 0, delivered = 0, lost = 0;
  double seconds = 0;
  {
    auto host_ep = qz_net::quic::Endpoint::open(
        qz_net::testing::socket_in_netns(setup->server_ns, asio::make_strand(server_ctx), setup->server),
        id.server_config(transport));
    auto viewer_ep = qz_net::quic::Endpoint::open(qz_net::testing::socket_in_netns(
        setup->client_ns, asio::make_strand(client_ctx), udp::endpoint(asio::ip::address_v4::any(), 0)));
    viewer_ep.set_default_client_config(qz_net::client_config(id.fingerprint(), transport));
    auto accepted = asio::co_spawn(server_ctx, host_ep.accept(), asio::use_future);
    auto viewer = asio::co_spawn(client_ctx, viewer_ep.connect(host_ep.local_address()), asio::use_future).get();
    auto host = *accepted.get();
    asio::co_spawn(server_ctx, host.handshake(), asio::use_future).get();

    for (auto _ : state) {
      const std::vector<std::uint8_t> d(1045, 0x33);
      // The time one datagram takes at the wanted rate: 8360 bits at 12 Mbit/s is about 697 µs, at
      // 40 Mbit/s 209 µs.
      const auto gap = std::chrono::duration<double>(1045.0 * 8.0 / (mbit * 1e6));
      const auto start = Clock::now();
      const auto stop = start + std::chrono::seconds(3);
      auto next = start;
      while (Clock::now() < stop) {
        // Sends everything that has fallen due. The schedule advances from its own last slot, not
        // from the current time, so a late wake-up is caught up: 2 ms late at 12 Mbit/s sends
        // three datagrams at once and the average rate holds.
        while (next <= Clock::now()) {
          ++offered;
          try {
            if (!host.try_send_datagram(d)) ++refused;
          } catch (const qz_base::Error&) {
            ++refused;
          }
          next += std::chrono::duration_cast<Clock::duration>(gap);
        }
        std::this_thread::sleep_until(next);
      }
      // Let the last ones land (well over one round trip), then count.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      while (viewer.try_read_datagram()) ++delivered;
      seconds += std::chrono::duration<double>(Clock::now() - start).count();
      state.SetIterationTime(3.0);
    }
    // Read inside the block, since the host connection ends with it. The contexts outlive the
    // block and are stopped only afterwards.
    lost = host.stats().datagrams_lost;
  }
  sw.reset();
  cw.reset();
  st.join();
  ct.join();
  state.counters["offered"] = static_cast<double>(offered);
  state.counters["refused_by_quic"] = static_cast<double>(refused);
  // A share of everything offered, so refused datagrams lower it just as lost ones do.
  state.counters["delivered_pct"] = 100.0 * static_cast<double>(delivered) / static_cast<double>(offered);
  // Averaged over the 3 s of sending, without the 300 ms of waiting: 4306 datagrams in one
  // iteration give about 12 Mbit/s.
  state.counters["delivered_mbit"] = static_cast<double>(delivered) * 1045 * 8 / 1e6 / (3.0 * state.iterations());
  state.counters["declared_lost"] = static_cast<double>(lost);
}

BENCHMARK(BM_MediaThroughLossyPath)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}, {12, 40}})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
