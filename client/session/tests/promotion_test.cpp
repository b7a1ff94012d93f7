#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "base/bounded_wait.hpp"
#include "base/runtime.hpp"
#include "net/identity.hpp"
#include "net/quic/config.hpp"
#include "client/session/promotion.hpp"

namespace {

using namespace std::chrono_literals;
namespace pr = qz_client::linux::promotion;

// Races on a manual clock: the first after 2 s, the next 5 s after a failed one, and exactly one
// hand-over. The winning "connection" is a default one: only its hand-over is looked at here.
TEST(Promotion, RacesOnScheduleAndHandsOverOnce) {
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-promo-test", .workers = 1});
  qz_base::ManualClock clock;
  std::atomic<int> races{0};
  std::vector<qz_base::Instant> started;
  std::mutex m;
  const int wins_at = 3;
  pr::Race race = [&]() -> boost::asio::awaitable<pr::Found> {
    {
      std::lock_guard lock(m);
      started.push_back(clock.now());
    }
    if (++races < wins_at) throw qz_base::Error("no answer");
    co_return pr::Found{"127.0.0.1:7000", qz_net::quic::Connection()};
  };
  auto [tx, rx] = qz_base::unbounded_channel<pr::Found>();
  const auto t0 = clock.now();
  auto task = rt.spawn("qz-promote", pr::run(race, std::move(tx), clock));
  for (int i = 0; i < 3 && !task.is_finished(); ++i) {
    clock.wait_for_sleepers(1);
    clock.advance(i == 0 ? 2s : 5s);
    qz_base::poll_bounded(fmt::format("race {}", i + 1), [&] { return races.load() >= i + 1; },
                          [&] { return fmt::format("{} races", races.load()); });
  }
  rt.block_on(task.join());
  EXPECT_EQ(races.load(), 3);
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[0] - t0, 2s);
  EXPECT_EQ(started[1] - started[0], 5s);
  EXPECT_EQ(started[2] - started[1], 5s);
  auto got = rx.try_recv();
  ASSERT_TRUE(got.value.has_value());
  EXPECT_EQ(got.value->first, "127.0.0.1:7000");
  EXPECT_FALSE(rx.try_recv().value.has_value()) << "exactly one pair";
}

// A race that wins after the session stopped listening: the new connection is closed with
// code 0 "promotion cancelled", which the host sees.
TEST(Promotion, AWinAfterTheSessionLeftIsClosed) {
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-promo-test", .workers = 2});
  qz_base::ManualClock clock;
  auto seen = rt.block_on([](qz_base::ManualClock& clock) -> boost::asio::awaitable<std::string> {
    auto ex = co_await boost::asio::this_coro::executor;
    const auto identity = qz_net::Identity::generate();
    auto server_ep = qz_net::quic::Endpoint::bind(ex, {boost::asio::ip::address_v4::loopback(), 0},
                                                  identity.server_config({}));
    auto client_ep = qz_net::quic::Endpoint::bind(ex, {boost::asio::ip::address_v4::loopback(), 0});
    client_ep.set_default_client_config(qz_net::client_config(identity.fingerprint(), {}));
    auto incoming = server_ep.accept();
    auto client = co_await client_ep.connect(server_ep.local_address());
    auto server = co_await std::move(incoming);
    co_await server->handshake();
    auto [tx, rx] = qz_base::unbounded_channel<pr::Found>();
    rx.close();  // the session no longer listens
    pr::Race race = [client]() -> boost::asio::awaitable<pr::Found> { co_return pr::Found{"127.0.0.1:1", client}; };
    auto advance = [](qz_base::ManualClock& c) -> boost::asio::awaitable<void> {
      while (c.sleepers() == 0) co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      c.advance(std::chrono::seconds(2));
    };
    using namespace boost::asio::experimental::awaitable_operators;
    co_await (pr::run(race, std::move(tx), clock) && advance(clock));
    const auto why = co_await server->closed();
    client_ep.close(0, "done");
    server_ep.close(0, "done");
    co_return fmt::format("{} {}", why.code(), why.reason());
  }(clock));
  EXPECT_EQ(seen, "0 promotion cancelled");
}

}  // namespace
