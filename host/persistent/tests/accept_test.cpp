// The persistent host's accept loop against real QUIC viewers on loopback, with its waits on a
// manual clock: the ninth connection, the handshake limit, the shutdown's drain and the close
// codes viewers see.
#include "host/persistent/accept.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "base/runtime.hpp"
#include "host/persistent/exit.hpp"
#include "net/identity.hpp"
#include "net/quic/error.hpp"
#include "tests/harness/quic_pair.hpp"

namespace {

namespace asio = boost::asio;
namespace pl = qz_host::linux_persistent;
namespace pp = qz_host::linux_persistent::persistent;
using asio::ip::udp;
using namespace std::chrono_literals;

using Serve = std::function<asio::awaitable<void>(qz_net::quic::Connection, bool)>;

// Waits for the viewer to hang up. `served`, when given, hears of each connection the loop
// serves: its handshake is then done on the host's side too.
Serve until_viewer_closes(std::shared_ptr<qz_base::UnboundedSender<int>> served = nullptr) {
  return [served](qz_net::quic::Connection c, bool) -> asio::awaitable<void> {
    if (served) (void)served->send(1);
    (void)co_await c.closed();
  };
}

struct Rig {
  qz_base::Runtime rt;
  qz_base::ManualClock clock;
  qz_net::quic::Endpoint server, client;
  qz_base::WatchSender<bool> stop;
  qz_base::WatchSender<std::uint8_t> terminal;
  std::mutex mutex;
  std::vector<std::string> lines;
  int group_shutdowns = 0;
  qz_base::UnboundedSender<std::size_t> counts_tx;
  qz_base::Receiver<std::size_t> counts;
  std::optional<qz_base::JoinHandle<void>> loop;

  // `adjust`, when given, changes the loop's hooks before it starts.
  explicit Rig(Serve serve, std::size_t workers = 3, std::function<void(pl::AcceptLoop&, Rig&)> adjust = nullptr)
      : rt(qz_base::Runtime::multi_thread({.name = "qz-accept-test", .workers = workers})) {
    std::tie(counts_tx, counts) = qz_base::unbounded_channel<std::size_t>();
    rt.block_on(bind());
    auto [stop_tx, stop_rx] = qz_base::watch_channel<bool>(false);
    auto [terminal_tx, terminal_rx] = qz_base::watch_channel<std::uint8_t>(0);
    stop = std::move(stop_tx);
    terminal = std::move(terminal_tx);
    pl::AcceptLoop setup;
    setup.runtime = rt.handle();
    setup.clock = &clock;
    setup.accept = [ep = server]() -> asio::awaitable<std::optional<pl::Incoming>> {
      auto next = co_await ep.accept();
      if (!next) co_return std::nullopt;
      co_return pl::Incoming{*next, false};
    };
    setup.stop = stop_rx;
    setup.terminal = terminal_rx;
    setup.serve = std::move(serve);
    setup.close_endpoints = [ep = server](std::uint64_t code, std::string_view reason) { ep.close(code, reason); };
    setup.shutdown_groups = [this]() -> asio::awaitable<void> {
      ++group_shutdowns;
      co_return;
    };
    setup.line = [this](const std::string& l) {
      std::lock_guard lock(mutex);
      lines.push_back(l);
    };
    setup.on_tasks = [tx = counts_tx](std::size_t n) { (void)tx.send(n); };
    if (adjust) adjust(setup, *this);
    loop = rt.spawn("loop", pl::run_group_validation(std::move(setup)));
  }
  ~Rig() {
    client.close(0, "done");
    server.close(0, "done");
    rt.shutdown(2s);
  }

  asio::awaitable<void> bind() {
    auto ex = co_await asio::this_coro::executor;
    const auto& id = qz_test::QuicPair::identity();
    server = qz_net::quic::Endpoint::bind(ex, {asio::ip::address_v4::loopback(), 0}, id.server_config(qz_net::transport_config()));
    client = qz_net::quic::Endpoint::bind(ex, {asio::ip::address_v4::loopback(), 0});
    client.set_default_client_config(qz_net::client_config(id.fingerprint(), qz_net::transport_config()));
  }

  // Blocks until the loop reports `n` connection tasks.
  void wait_tasks(std::size_t n) {
    for (;;) {
      auto got = counts.recv_blocking();
      ASSERT_TRUE(got) << "the loop ended";
      if (*got == n) return;
    }
  }

  qz_net::quic::Connection connect() { return rt.block_on(client.connect(server.local_address())); }

  // How a refused connection ends: its connect fails, or (when the QUIC layer finished the
  // handshake before the loop looked at it) the connection is closed right after.
  std::string refused_connect() {
    try {
      auto c = connect();
      return rt.block_on(c.closed()).what();
    } catch (const qz_base::Error& e) {
      return e.what();
    }
  }

  std::string result() {
    try {
      rt.block_on(loop->join());
    } catch (const qz_base::Error& e) {
      return e.what();
    }
    return "ok";
  }

  std::vector<std::string> seen_lines() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

std::string close_of(qz_base::Runtime& rt, const qz_net::quic::Connection& c) {
  auto reason = rt.block_on(c.closed());
  return reason.what();
}

TEST(PersistentAcceptLoop, ANinthConnectionIsRefusedUntilATaskHasEnded) {
  auto [served_tx, served] = qz_base::unbounded_channel<int>();
  Rig rig(until_viewer_closes(std::make_shared<qz_base::UnboundedSender<int>>(std::move(served_tx))));
  std::vector<qz_net::quic::Connection> viewers;
  for (std::size_t i = 1; i <= pl::kMaxConnectionTasks; ++i) {
    viewers.push_back(rig.connect());
    rig.wait_tasks(i);
  }
  const std::string refused = rig.refused_connect();
  // Closed before its handshake finished, QUIC carries only the application-error code (0xc);
  // after it, the code and the reason.
  const bool with_reason = refused.find(std::string(pl::kRefusedReason)) != std::string::npos;
  const bool during_handshake = refused.find("transport error 0xc") != std::string::npos;
  EXPECT_TRUE(with_reason || during_handshake) << refused;

  viewers.front().close(0, "bye");
  rig.wait_tasks(pl::kMaxConnectionTasks - 1);
  viewers.push_back(rig.connect());
  rig.wait_tasks(pl::kMaxConnectionTasks);
  // The stop is to find the last viewer served: a connection whose handshake the host has not
  // finished yet when it stops is dropped without a reason. Every viewer but the refused one was.
  for (std::size_t i = 0; i < pl::kMaxConnectionTasks + 1; ++i) {
    ASSERT_TRUE(served.recv_blocking()) << "the loop ended before serving viewer " << i + 1;
  }

  rig.stop.send(true);
  EXPECT_EQ(rig.result(), "ok");
  const std::string stopping = close_of(rig.rt, viewers.back());
  EXPECT_NE(stopping.find("host stopping"), std::string::npos) << stopping;
  EXPECT_EQ(rig.group_shutdowns, 1);
  EXPECT_TRUE(rig.seen_lines().empty());
}

// Forwards only the viewer's datagrams to the host, so the host's handshake never completes.
struct OneWayRelay {
  asio::io_context io;
  udp::socket socket{io, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  udp::endpoint host;
  std::thread thread;
  explicit OneWayRelay(udp::endpoint to) : host(to) {
    thread = std::thread([this] {
      std::array<std::uint8_t, 2048> buf{};
      std::optional<udp::endpoint> viewer;
      for (;;) {
        udp::endpoint from;
        boost::system::error_code ec;
        const std::size_t n = socket.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec) return;
        if (!viewer && from != host) viewer = from;
        if (viewer && from == *viewer) socket.send_to(asio::buffer(buf.data(), n), host, 0, ec);
      }
    });
  }
  ~OneWayRelay() {
    boost::system::error_code ec;
    socket.shutdown(udp::socket::shutdown_both, ec);
    socket.close(ec);
    thread.join();
  }
};

TEST(PersistentAcceptLoop, AHandshakeNotDoneIn5SecondsIsDroppedWithoutALine) {
  bool served = false;
  Rig rig([&served](qz_net::quic::Connection, bool) -> asio::awaitable<void> {
    served = true;
    co_return;
  });
  OneWayRelay relay(rig.server.local_address());
  auto stuck = rig.rt.spawn("stuck", [](qz_net::quic::Endpoint client, udp::endpoint to) -> asio::awaitable<void> {
    (void)co_await client.connect(to);
  }(rig.client, relay.socket.local_endpoint()));
  rig.wait_tasks(1);
  rig.clock.wait_for_sleepers(1);
  rig.clock.advance(pl::kHandshakeLimit - 1ms);
  rig.clock.advance(1ms);
  rig.wait_tasks(0);
  stuck.abort();
  rig.stop.send(true);
  EXPECT_EQ(rig.result(), "ok");
  EXPECT_FALSE(served);
  EXPECT_TRUE(rig.seen_lines().empty());
}

TEST(PersistentAcceptLoop, ServingErrorsCloseWithTheirExitReason) {
  struct Row {
    const char* what;
    std::function<void()> fail;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"encoder recovery exhausted", [] { throw pp::PersistentExit(pp::ExitKind::EncoderRecoveryExhausted); },
       "persistent encoder recovery exhausted"},
      {"no exit kind", [] { throw qz_base::Error("persistent viewer must negotiate control first"); },
       "persistent capture unavailable"},
  };
  for (const auto& r : rows) {
    Rig rig([fail = r.fail](qz_net::quic::Connection, bool) -> asio::awaitable<void> {
      fail();
      co_return;
    });
    auto viewer = rig.connect();
    const std::string closed = close_of(rig.rt, viewer);
    EXPECT_NE(closed.find(r.reason), std::string::npos) << r.what << ": " << closed;
    EXPECT_NE(closed.find("3"), std::string::npos) << r.what << ": " << closed;
    rig.wait_tasks(0);
    rig.stop.send(true);
    EXPECT_EQ(rig.result(), "ok");
    const auto lines = rig.seen_lines();
    ASSERT_EQ(lines.size(), 1u) << r.what;
    EXPECT_EQ(lines[0].rfind("persistent Linux viewer ended: ", 0), 0u) << lines[0];
  }
}

TEST(PersistentAcceptLoop, ATerminalFailureStopsEveryViewerAndNamesItsCategory) {
  Rig rig(until_viewer_closes());
  auto first = rig.connect();
  auto second = rig.connect();
  rig.wait_tasks(1);
  rig.wait_tasks(2);
  rig.terminal.send(4);
  EXPECT_EQ(rig.result(), "persistent Linux terminal failure category 4");
  for (const auto* v : {&first, &second}) {
    const std::string closed = close_of(rig.rt, *v);
    EXPECT_NE(closed.find("host stopping"), std::string::npos) << closed;
  }
  EXPECT_EQ(rig.seen_lines(), std::vector<std::string>{fmt::format("persistent_linux_terminal pid={} category=4", ::getpid())});
}

// A viewer whose handshake the host has finished, but whose task has not yet looked at it when
// the host stops, is told why as every other viewer is. The order that hid a dropped connection's
// silence is set here: the task runs only once the host has stopped, and the endpoints close only
// once the viewer has heard how its connection ended.
TEST(PersistentAcceptLoop, AViewerTheHostStopsBeforeItsTaskLookedIsToldTheHostIsStopping) {
  std::atomic<const qz_net::quic::Connection*> viewer_seen{nullptr};
  std::promise<void> release_worker;
  std::shared_future<void> worker_released = release_worker.get_future().share();
  std::string closed_in_time;
  auto adjust = [&](pl::AcceptLoop& setup, Rig& r) {
    // Handed to the loop only once the host's side of the handshake is done.
    setup.accept = [inner = setup.accept]() -> asio::awaitable<std::optional<pl::Incoming>> {
      auto next = co_await inner();
      if (next) co_await next->connection.handshake();
      co_return next;
    };
    // The first task, just started and not yet run, meets a terminal failure.
    setup.on_tasks = [terminal = &r.terminal, sent = false](std::size_t n) mutable {
      if (n == 1 && !sent) terminal->send(4);
      sent = sent || n == 1;
    };
    setup.close_endpoints = [&, inner = setup.close_endpoints](std::uint64_t code, std::string_view reason) {
      release_worker.set_value();
      const auto give_up = std::chrono::steady_clock::now() + 20s;
      for (;;) {
        const auto* viewer = viewer_seen.load();
        if (viewer && viewer->close_reason()) break;
        if (std::chrono::steady_clock::now() > give_up) {
          closed_in_time = viewer ? "the viewer heard nothing of its connection's end within 20 s"
                                   : "the viewer's connect did not return within 20 s";
          break;
        }
        std::this_thread::yield();
      }
      inner(code, reason);
    };
  };
  Rig rig(until_viewer_closes(), 2, adjust);
  // One of the two workers is held until the endpoints close, so the task can run only then.
  std::promise<void> holding;
  auto held = rig.rt.spawn("held", [](std::promise<void>* holding, std::shared_future<void> released) -> asio::awaitable<void> {
    holding->set_value();
    released.wait();
    co_return;
  }(&holding, worker_released));
  ASSERT_EQ(holding.get_future().wait_for(30s), std::future_status::ready) << "no worker took the holding task in 30 s";
  auto viewer = rig.connect();
  viewer_seen.store(&viewer);
  EXPECT_EQ(rig.result(), "persistent Linux terminal failure category 4");
  EXPECT_EQ(closed_in_time, "");
  const std::string closed = close_of(rig.rt, viewer);
  EXPECT_NE(closed.find("host stopping"), std::string::npos) << closed;
  rig.rt.block_on(held.join());
}

TEST(PersistentAcceptLoop, ATaskThatOutlastsTheDrainEndsTheHostWithTheDrainError) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto [serving_tx, serving] = qz_base::unbounded_channel<int>();
  Rig rig([released, serving_tx](qz_net::quic::Connection, bool) -> asio::awaitable<void> {
    (void)serving_tx.send(1);
    // Blocking work cannot be cancelled: the task outlives the host's stop.
    auto wait = [&released] { released.wait(); };
    co_await qz_base::spawn_blocking(std::move(wait));
  });
  auto viewer = rig.connect();
  ASSERT_TRUE(serving.recv_blocking());  // past the handshake, whose limit also sleeps on the clock
  rig.stop.send(true);
  rig.clock.wait_for_sleepers(1);
  rig.clock.advance(pl::kDrainLimit);
  rig.clock.wait_for_sleepers(1);
  rig.clock.advance(pl::kCancelLimit);
  EXPECT_EQ(rig.result(), "persistent Linux connection drain timed out");
  EXPECT_EQ(rig.group_shutdowns, 1) << "the groups are retired all the same";
  release.set_value();
}

}  // namespace
