// The first steps of a persistent viewer's admission against a real QUIC viewer on loopback,
// with the limits on a manual clock.
#include "host/persistent/admission.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/bounded_wait.hpp"
#include "base/runtime.hpp"
#include "tests/harness/quic_pair.hpp"

namespace {

namespace asio = boost::asio;
namespace pp = qz_host::linux_persistent::persistent;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

struct Rig {
  qz_base::Runtime rt = qz_base::Runtime::multi_thread({.name = "qz-admit-test", .workers = 2});
  qz_base::ManualClock clock;
  qz_test::QuicPair pair;
  std::atomic<int> team{0}, support{0};
  pp::Authenticators auth;
  Rig() {
    pair.open(rt);
    // Each authenticator reads its one-byte "frame" and ends on the same stream, so the control
    // byte comes after it there.
    auto reading = [](std::atomic<int>& count) {
      return [&count](qz_net::quic::BiStream& s) -> asio::awaitable<qz_net::quic::BiStream> {
        std::array<std::uint8_t, 1> frame{};
        co_await s.second.read_exact(std::span<std::uint8_t>(frame));
        ++count;
        co_return std::move(s);
      };
    };
    auth.team = reading(team);
    auth.support = reading(support);
  }
  ~Rig() {
    pair.close();
    rt.shutdown(2s);
  }

  // The viewer opens its first stream with `bytes`, and ends it when `finish`; otherwise it
  // stays open as long as the rig.
  void viewer_sends(const Bytes& bytes, bool finish = false) {
    first = rt.block_on([](qz_net::quic::Connection c, Bytes b, bool finish) -> asio::awaitable<qz_net::quic::BiStream> {
      auto s = co_await c.open_bi();
      co_await s.first.write_all(std::span<const std::uint8_t>(b));
      if (finish) co_await s.first.finish();
      co_return s;
    }(pair.viewer, bytes, finish));
  }
  qz_net::quic::BiStream first;

  // Moves time on by `limit` once the step whose limit it is waits: the earliest deadline is
  // then `limit` after the start (manual time stands still until then).
  void expire(qz_base::Duration limit) {
    const auto due = start + limit;
    qz_base::poll_bounded(
        fmt::format("a sleeper due {} ns after the start", limit.count()), [&] { return clock.next_deadline() == due; },
        [&] { return fmt::format("{} sleepers", clock.sleepers()); });
    clock.advance(limit);
  }
  const qz_base::Instant start = clock.now();

  // "ok" after authentication and the control byte, or the error.
  qz_base::JoinHandle<std::string> admit(bool relay) {
    auto run = [](Rig& rig, bool relay) -> asio::awaitable<std::string> {
      try {
        auto stream = co_await pp::authenticate_first_stream(rig.pair.host, relay, rig.auth, rig.clock);
        co_await pp::read_control_byte(stream.second, rig.clock);
        co_return "ok";
      } catch (const qz_base::Error& e) {
        co_return e.what();
      }
    };
    return rt.spawn("admit", run(*this, relay));
  }
};

TEST(PersistentAdmission, TheFirstStreamsTagDecidesTheAuthenticationAndByte1TheControlStream) {
  struct Row {
    const char* what;
    Bytes bytes;
    bool relay;
    std::string result;
    int team, support;
    bool finish = false;
  };
  const std::vector<Row> rows = {
      {"Team viewer", {6, 0, 1}, false, "ok", 1, 0},
      {"support viewer through the relay", {8, 0, 1}, true, "ok", 0, 1},
      {"Team viewer through the relay", {6, 0, 1}, true, "attended relay accepts support authentication only", 0, 0},
      {"unknown tag", {9, 0, 1}, false, "authenticated stream required", 0, 0},
      {"ordinary input tag", {2, 0, 1}, false, "authenticated stream required", 0, 0},
      {"control byte 2", {6, 0, 2}, false, "persistent control stream required", 1, 0},
      {"stream ends before the control byte", {8, 0}, false, "", 0, 1, true},
  };
  for (const auto& r : rows) {
    Rig rig;
    auto admitted = rig.admit(r.relay);
    rig.viewer_sends(r.bytes, r.finish);
    const std::string got = rig.rt.block_on(admitted.join());
    if (r.result.empty()) {
      EXPECT_NE(got, "ok") << r.what;
    } else {
      EXPECT_EQ(got, r.result) << r.what;
    }
    EXPECT_EQ(rig.team.load(), r.team) << r.what;
    EXPECT_EQ(rig.support.load(), r.support) << r.what;
  }
}

// The real authentications end on the viewer's next stream: the control byte is read there, and
// a byte left on the authentication stream does not count.
TEST(PersistentAdmission, TheControlByteIsReadOnTheStreamTheAuthenticationEndedOn) {
  for (const std::uint8_t byte : {1, 2}) {
    Rig rig;
    rig.auth.team = [&rig](qz_net::quic::BiStream& first) -> asio::awaitable<qz_net::quic::BiStream> {
      (void)first;
      co_return co_await rig.pair.host.accept_bi();
    };
    auto admitted = rig.admit(false);
    rig.viewer_sends({6, 1});
    rig.rt.block_on([](qz_net::quic::Connection c, std::uint8_t b) -> asio::awaitable<void> {
      auto next = co_await c.open_bi();
      const Bytes control = {b};
      co_await next.first.write_all(std::span<const std::uint8_t>(control));
      co_await next.first.finish();
    }(rig.pair.viewer, byte));
    EXPECT_EQ(rig.rt.block_on(admitted.join()), byte == 1 ? "ok" : "persistent control stream required");
  }
}

TEST(PersistentAdmission, EachStepKeepsToItsLimit) {
  {
    Rig rig;  // no stream at all: the first-stream limit, well inside the whole budget
    auto admitted = rig.admit(false);
    rig.expire(pp::kFirstStreamLimit);
    EXPECT_EQ(rig.rt.block_on(admitted.join()), "persistent first stream not opened within 3 s");
  }
  {
    Rig rig;  // an authenticator that never finishes: the 15 s budget
    rig.auth.team = [](qz_net::quic::BiStream& s) -> asio::awaitable<qz_net::quic::BiStream> {
      (void)co_await s.second.read_to_end(16);
      co_return std::move(s);
    };
    auto admitted = rig.admit(false);
    rig.viewer_sends({6});
    rig.expire(pp::kAuthenticationLimit);
    EXPECT_EQ(rig.rt.block_on(admitted.join()), "persistent authentication timed out");
  }
  {
    Rig rig;  // authenticated, but no control byte within 2 s
    auto admitted = rig.admit(false);
    rig.viewer_sends({8, 0});
    rig.expire(pp::kControlByteLimit);
    EXPECT_EQ(rig.rt.block_on(admitted.join()), "persistent control byte not read within 2 s");
  }
  EXPECT_NO_THROW(pp::require_control_permission("control"));
  for (const char* other : {"view", "Control", ""}) {
    try {
      pp::require_control_permission(other);
      ADD_FAILURE() << other;
    } catch (const qz_base::Error& e) {
      EXPECT_STREQ(e.what(), "control required");
    }
  }
}

}  // namespace
