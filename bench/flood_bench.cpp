// The whole host under unauthenticated traffic on loopback.
//
// InitialFlood: an idle qz-host (synthetic picture) gets rounds of QUIC Initials from one socket,
// a pause after each; its resident memory is read idle and after each round's pause, and what it
// sent back is counted. Garbage Initials (a valid long header over random bytes, 1,200 bytes
// each): the target is within 64 MB of idle after four rounds of 20,000, with no reply. Forged
// Initials (real ones of handshakes that never go on): the first ones are answered and hold a
// handshake slot each until they time out; once more than 16 are in progress, each new one gets a
// Retry and holds nothing.
//
// RetryFlood: real Initials of handshakes that never go on, each with ids of its own, from 1,000
// source ports at 10,000 a second for 20 s, then 5 s more during which a real viewer connects.
// Every reply is matched to the Initial it answers: past the threshold each must be answered by a
// Retry (the few taken in below it are answered by a handshake instead). The host's resident
// memory over the first 20 s against idle (target: within 5 MB; the viewer's session, which takes
// memory of its own, comes after them), and the viewer's time from its first Initial to its first
// picture (target: within 1 s; it follows a Retry on the way).
//
// ForgedHandshakes: real Initials of handshakes that never go on (fresh connection ids each, sent
// by a socket that never answers) are sent to the host, then a viewer connects at once and decodes
// the first picture: the time to connect and the time from connected to the first picture, while
// the forged handshakes are still waiting for their time-out.
//
// ClipboardFlood: one admitted viewer sends 1.2 GiB of valid clipboard records (1 MiB of text
// each, back to back) on one clipboard stream, with and without an X display for the host's
// selection thread; the host's resident memory is read after every 100 MiB. The target is the
// end within 16 MB of the level after the first 100 MiB.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/runtime.hpp"

#include "bench/host_program.hpp"
#include "tests/harness/hostile.hpp"
#include "tests/harness/xvfb.hpp"
#include "tests/host/first_picture.hpp"

namespace {

using namespace std::chrono_literals;

double mib(std::uint64_t kib) { return static_cast<double>(kib) / 1024.0; }

// The banner of a starting qz-host; none when it did not start, which skips the benchmark.
std::optional<qz_test::Banner> banner_of(qz_test::HostProcess& host, benchmark::State& state) {
  auto started = qz_test::read_banner(host);
  if (!started) state.SkipWithError(("qz-host did not start: " + host.all()).c_str());
  return started;
}

void InitialFlood(benchmark::State& state) {
  const auto per_round = static_cast<std::size_t>(state.range(0));
  const auto pause = std::chrono::seconds(state.range(1));
  const bool forged = state.range(2) != 0;
  const char* kind = forged ? "forged" : "garbage";
  constexpr int kRounds = 4;
  for (auto _ : state) {
    qz_test::HostProcess host({"--width", "640", "--height", "360", "--encoder", "sw", "--port", "0"});
    const auto started = banner_of(host, state);
    if (!started) return;
    const auto banner = *started;
    std::this_thread::sleep_for(2s);
    const std::uint64_t idle = qz_test::rss_kib(host.pid());
    std::printf("qz-host idle: RSS %.1f MB\n", mib(idle));
    std::fflush(stdout);
    std::mt19937_64 rng(22);
    qz_test::RawSender sender;
    std::uint64_t last = idle, peak = idle;
    std::size_t replies = 0;
    for (int round = 1; round <= kRounds; ++round) {
      std::vector<qz_test::Datagram> initials;
      if (forged) initials = qz_test::real_initials(banner.fingerprint, per_round);
      for (std::size_t i = 0; i < per_round; ++i) {
        sender.send(banner.port, forged ? initials[i] : qz_test::garbage_initial(rng));
        // The kernel queue of the host's socket holds a few thousand: a short breath now and
        // then lets the host read them instead of the kernel dropping them.
        if (i % 256 == 255) {
          std::this_thread::sleep_for(1ms);
          replies += sender.drain();
        }
      }
      const auto until = std::chrono::steady_clock::now() + pause;
      while (std::chrono::steady_clock::now() < until) {
        peak = std::max(peak, qz_test::rss_kib(host.pid()));
        replies += sender.drain();
        std::this_thread::sleep_for(100ms);
      }
      last = qz_test::rss_kib(host.pid());
      std::printf("after round %d of %zu %s Initials (+%llds): RSS %.1f MB (%+.1f MB from idle), peak so far "
                  "%.1f MB, %zu datagrams came back\n",
                  round, per_round, kind, static_cast<long long>(pause.count()), mib(last), mib(last) - mib(idle),
                  mib(peak), replies);
      std::fflush(stdout);
    }
    if (::kill(host.pid(), 0) != 0) state.SkipWithError("qz-host ended during the flood");
    state.counters["rss_idle_mb"] = mib(idle);
    state.counters["rss_after_mb"] = mib(last);
    state.counters["rss_growth_mb"] = mib(last) - mib(idle);
    state.counters["rss_peak_mb"] = mib(peak);
    state.counters["replies"] = static_cast<double>(replies);
    host.signal(SIGTERM);
    host.wait();
  }
}
BENCHMARK(InitialFlood)
    ->ArgNames({"per_round", "pause_s", "forged"})
    ->Args({20000, 25, 0})
    ->Args({5000, 10, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// The Initials of the flood, made on several threads in small batches: each batch's client
// connections stay in memory until it ends.
std::vector<qz_test::Datagram> flood_initials(const qz_net::Fingerprint& fingerprint, std::size_t count) {
  constexpr std::size_t kThreads = 4, kBatch = 500;
  std::vector<qz_test::Datagram> out(count);
  std::vector<std::thread> makers;
  for (std::size_t t = 0; t < kThreads; ++t) {
    makers.emplace_back([&, t] {
      const std::size_t begin = count * t / kThreads, end = count * (t + 1) / kThreads;
      for (std::size_t at = begin; at < end; at += kBatch) {
        auto batch = qz_test::real_initials(fingerprint, std::min(kBatch, end - at));
        std::move(batch.begin(), batch.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
      }
    });
  }
  for (auto& m : makers) m.join();
  return out;
}

std::string id_key(const qz_test::Datagram& id) { return std::string(id.begin(), id.end()); }

void RetryFlood(benchmark::State& state) {
  const auto ports = static_cast<std::size_t>(state.range(0));
  const auto rate = static_cast<std::size_t>(state.range(1));
  const auto seconds = static_cast<std::size_t>(state.range(2));
  const auto viewer_seconds = static_cast<std::size_t>(state.range(3));
  const std::size_t measured = rate * seconds;
  const std::size_t total = rate * (seconds + viewer_seconds);
  using ms = std::chrono::duration<double, std::milli>;
  for (auto _ : state) {
    qz_test::HostProcess host({"--width", "640", "--height", "360", "--encoder", "sw", "--port", "0"});
    const auto started = banner_of(host, state);
    if (!started) return;
    const auto banner = *started;
    const auto made_at = std::chrono::steady_clock::now();
    const auto initials = flood_initials(banner.fingerprint, total);
    std::printf("%zu forged Initials made in %.1f s\n", total,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - made_at).count());
    // Which Initial a reply answers: the server writes to the client's source id.
    std::unordered_map<std::string, std::size_t> by_id;
    by_id.reserve(total);
    for (std::size_t i = 0; i < total; ++i) by_id.emplace(id_key(qz_test::long_header_scid(initials[i])), i);
    enum : std::uint8_t { kNone, kRetry, kHandshake };
    std::vector<std::uint8_t> answer(total, kNone);
    std::size_t stray = 0;
    auto seen = [&](std::span<const std::uint8_t> reply) {
      const auto it = by_id.find(id_key(qz_test::long_header_dcid(reply)));
      if (it == by_id.end()) {
        ++stray;
        return;
      }
      answer[it->second] = qz_test::is_retry(reply) ? kRetry : kHandshake;
    };
    std::vector<std::unique_ptr<qz_test::RawSender>> senders;
    for (std::size_t i = 0; i < ports; ++i) senders.push_back(std::make_unique<qz_test::RawSender>());

    std::this_thread::sleep_for(2s);
    const std::uint64_t idle = qz_test::rss_kib(host.pid());
    std::printf("qz-host idle: RSS %.1f MB\n", mib(idle));
    std::fflush(stdout);

    // A second into the last part, a real viewer connects in the middle of the flood.
    std::optional<qz_test::FirstPicture> viewer;
    std::string viewer_error;
    std::thread viewer_thread;
    std::uint64_t peak = idle, before_viewer = 0;
    std::chrono::steady_clock::duration flood_time{};
    const auto start = std::chrono::steady_clock::now();
    constexpr auto kTick = 1ms;
    const std::size_t per_tick = std::max<std::size_t>(1, rate / 1000);
    std::size_t next = 0, tick = 0, drain_at = 0;
    while (next < total) {
      for (std::size_t k = 0; k < per_tick && next < total; ++k, ++next) {
        senders[next % ports]->send(banner.port, initials[next]);
      }
      // Each tick drains a share of the ports, so that each is read every 50 ms.
      for (std::size_t k = 0; k < std::max<std::size_t>(1, ports / 50); ++k) {
        senders[drain_at]->drain(seen);
        drain_at = (drain_at + 1) % ports;
      }
      ++tick;
      if (next <= measured && tick % 100 == 0) peak = std::max(peak, qz_test::rss_kib(host.pid()));
      if (next == measured && before_viewer == 0) {
        flood_time = std::chrono::steady_clock::now() - start;
        before_viewer = qz_test::rss_kib(host.pid());
        peak = std::max(peak, before_viewer);
      }
      if (next >= measured + rate && !viewer_thread.joinable()) {
        viewer_thread = std::thread([&] {
          try {
            auto rt = qz_base::Runtime::multi_thread({.name = "qz-bench", .workers = 2});
            viewer = rt.block_on(qz_test::first_picture(banner));
            rt.shutdown(std::chrono::seconds(5));
          } catch (const std::exception& e) {
            viewer_error = e.what();
          }
        });
      }
      std::this_thread::sleep_until(start + tick * kTick);
    }
    const auto all_time = std::chrono::steady_clock::now() - start;
    const std::uint64_t at_end = qz_test::rss_kib(host.pid());
    // The last replies: a second for the host to catch up, then everything is read.
    std::this_thread::sleep_for(1s);
    for (auto& s : senders) s->drain(seen);
    if (viewer_thread.joinable()) viewer_thread.join();

    const auto retried = static_cast<std::size_t>(std::count(answer.begin(), answer.end(), kRetry));
    const auto handshaken = static_cast<std::size_t>(std::count(answer.begin(), answer.end(), kHandshake));
    const std::size_t unanswered = total - retried - handshaken;
    std::printf("%zu forged Initials from %zu ports in %.1f s: %zu answered by a Retry, %zu taken in below the "
                "threshold (answered by a handshake), %zu unanswered, %zu replies to no Initial of ours\n",
                total, ports, std::chrono::duration<double>(all_time).count(), retried, handshaken, unanswered,
                stray);
    std::printf("qz-host RSS: idle %.1f MB; over the first %zu Initials (%.1f s, no viewer yet) peak %.1f MB "
                "(%+.1f MB), at their end %.1f MB (%+.1f MB); after the viewer's session %.1f MB\n",
                mib(idle), measured, std::chrono::duration<double>(flood_time).count(), mib(peak),
                mib(peak) - mib(idle), mib(before_viewer), mib(before_viewer) - mib(idle), mib(at_end));
    if (viewer) {
      std::printf("viewer during the flood: connected in %.1f ms, first %ux%u picture %.1f ms after its first "
                  "Initial\n",
                  ms(viewer->connect).count(), viewer->width, viewer->height,
                  ms(viewer->connect + viewer->picture).count());
      state.counters["viewer_connect_ms"] = ms(viewer->connect).count();
      state.counters["viewer_first_picture_ms"] = ms(viewer->connect + viewer->picture).count();
    } else {
      std::printf("viewer during the flood failed: %s\n", viewer_error.c_str());
      state.SkipWithError(("the viewer got no picture: " + viewer_error).c_str());
    }
    std::fflush(stdout);
    if (::kill(host.pid(), 0) != 0) state.SkipWithError("qz-host ended during the flood");
    state.counters["retried"] = static_cast<double>(retried);
    state.counters["handshaken"] = static_cast<double>(handshaken);
    state.counters["unanswered"] = static_cast<double>(unanswered);
    state.counters["rss_idle_mb"] = mib(idle);
    state.counters["rss_peak_growth_mb"] = mib(peak) - mib(idle);
    state.counters["rss_flood_end_growth_mb"] = mib(before_viewer) - mib(idle);
    host.signal(SIGTERM);
    host.wait();
  }
}
BENCHMARK(RetryFlood)
    ->ArgNames({"ports", "per_s", "s", "viewer_s"})
    ->Args({1000, 10000, 20, 5})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

void ForgedHandshakes(benchmark::State& state) {
  const auto forged = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    qz_test::HostProcess host({"--width", "640", "--height", "360", "--encoder", "sw", "--port", "0"});
    const auto started = banner_of(host, state);
    if (!started) return;
    const auto banner = *started;
    const auto initials = qz_test::real_initials(banner.fingerprint, forged);
    qz_test::RawSender sender;
    const auto sent_at = std::chrono::steady_clock::now();
    for (const auto& d : initials) sender.send(banner.port, d);
    auto rt = qz_base::Runtime::multi_thread({.name = "qz-bench", .workers = 2});
    const qz_test::FirstPicture got = rt.block_on(qz_test::first_picture(banner));
    const auto after_forged = std::chrono::steady_clock::now() - sent_at;
    rt.shutdown(std::chrono::seconds(5));
    using ms = std::chrono::duration<double, std::milli>;
    std::printf("%zu forged handshakes pending: viewer connected in %.1f ms, first %ux%u picture %.1f ms after "
                "connecting (%.1f ms after the forged Initials were sent)\n",
                forged, ms(got.connect).count(), got.width, got.height, ms(got.picture).count(),
                ms(after_forged).count());
    state.counters["connect_ms"] = ms(got.connect).count();
    state.counters["first_picture_ms"] = ms(got.picture).count();
    host.signal(SIGTERM);
    host.wait();
  }
}
BENCHMARK(ForgedHandshakes)->Arg(0)->Arg(70)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

namespace asio = boost::asio;

// One clipboard record of 1 MiB of text: kind 1, the length as a u32 big-endian, the body.
std::vector<std::uint8_t> clipboard_record(char fill) {
  constexpr std::size_t kText = 1 << 20;
  std::vector<std::uint8_t> r(5 + kText, static_cast<std::uint8_t>(fill));
  r[0] = 1;
  r[1] = static_cast<std::uint8_t>(kText >> 24);
  r[2] = static_cast<std::uint8_t>(kText >> 16);
  r[3] = static_cast<std::uint8_t>(kText >> 8);
  r[4] = static_cast<std::uint8_t>(kText);
  return r;
}

void ClipboardFlood(benchmark::State& state) {
  const bool display = state.range(0) != 0;
  constexpr std::size_t kRecords = 1229;  // 1.2 GiB of 1 MiB records
  constexpr std::size_t kReport = 100;    // MiB between readings
  for (auto _ : state) {
    std::optional<qz_test::Xvfb> x;
    std::map<std::string, std::string> env{{"DISPLAY", "\x01unset"}, {"WAYLAND_DISPLAY", "\x01unset"}};
    if (display) {
      if (auto why = qz_test::Xvfb::missing()) {
        state.SkipWithError(why->c_str());
        return;
      }
      x.emplace("640x480x24");
      env["DISPLAY"] = x->display();
    }
    qz_test::HostProcess host({"--width", "640", "--height", "360", "--encoder", "sw", "--port", "0"}, env);
    const auto started = banner_of(host, state);
    if (!started) return;
    const auto banner = *started;
    auto rt = qz_base::Runtime::multi_thread({.name = "qz-bench", .workers = 2});
    auto v = rt.block_on(qz_test::connect_viewer(banner));
    auto control = rt.block_on(qz_test::open_control(v));
    auto clip = rt.block_on([](qz_net::quic::Connection c) -> asio::awaitable<qz_net::quic::BiStream> {
      auto stream = co_await c.open_bi();
      const std::vector<std::uint8_t> tag(1, 3);
      co_await stream.first.write_all(tag);
      co_return stream;
    }(v.connection));
    const std::uint64_t before = qz_test::rss_kib(host.pid());
    std::uint64_t at_100 = 0, last = 0, peak = 0;
    const std::vector<std::vector<std::uint8_t>> records = {clipboard_record('a'), clipboard_record('b')};
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t sent = 0; sent < kRecords;) {
      const std::size_t upto = std::min(kRecords, sent + kReport);
      rt.block_on([](qz_net::quic::SendStream& send, const std::vector<std::vector<std::uint8_t>>& records,
                     std::size_t from, std::size_t to) -> asio::awaitable<void> {
        for (std::size_t i = from; i < to; ++i) co_await send.write_all(std::span<const std::uint8_t>(records[i % 2]));
      }(clip.first, records, sent, upto));
      sent = upto;
      last = qz_test::rss_kib(host.pid());
      peak = std::max(peak, last);
      if (at_100 == 0) at_100 = last;
      std::printf("clipboard%s: %4zu MiB sent, host RSS %.1f MB (%+.1f MB from the level after 100 MiB)\n",
                  display ? " (X display)" : "", sent, mib(last), mib(last) - mib(at_100));
      std::fflush(stdout);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("clipboard%s: before %.1f MB, after 100 MiB %.1f MB, after %zu MiB %.1f MB (%+.1f MB), peak %.1f MB, "
                "%.0f MiB/s\n",
                display ? " (X display)" : "", mib(before), mib(at_100), kRecords, mib(last), mib(last) - mib(at_100),
                mib(peak), static_cast<double>(kRecords) / seconds);
    if (::kill(host.pid(), 0) != 0) state.SkipWithError("qz-host ended during the flood");
    state.counters["rss_before_mb"] = mib(before);
    state.counters["rss_100mib_mb"] = mib(at_100);
    state.counters["rss_end_mb"] = mib(last);
    state.counters["rss_growth_mb"] = mib(last) - mib(at_100);
    state.counters["rss_peak_mb"] = mib(peak);
    state.counters["mib_per_s"] = static_cast<double>(kRecords) / seconds;
    v.connection.close(0, "done");
    v.endpoint.close(0, "done");
    rt.shutdown(std::chrono::seconds(5));
    host.signal(SIGTERM);
    host.wait();
  }
}
BENCHMARK(ClipboardFlood)->ArgName("display")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
