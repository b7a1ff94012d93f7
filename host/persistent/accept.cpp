#include "host/persistent/accept.hpp"

#include <unistd.h>

#include <map>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "host/persistent/exit.hpp"

namespace qz_host::linux_persistent {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

struct Shared {
  AcceptLoop loop;
  qz_base::Clock& clock;
  void say(const std::string& text) const {
    if (loop.line) {
      loop.line(text);
    } else {
      qz_base::log::warn(text);
    }
  }
};

// Tells the loop that a task ended, however it ended (finished, failed or aborted).
class EndNotice {
 public:
  EndNotice(qz_base::UnboundedSender<std::uint64_t> ended, std::uint64_t id) : ended_(std::move(ended)), id_(id) {}
  EndNotice(EndNotice&& other) noexcept : ended_(std::move(other.ended_)), id_(std::exchange(other.id_, 0)) {}
  EndNotice& operator=(EndNotice&&) = delete;
  ~EndNotice() {
    if (id_ != 0) (void)ended_.send(id_);
  }

 private:
  qz_base::UnboundedSender<std::uint64_t> ended_;
  std::uint64_t id_ = 0;
};

bool is_true(bool v) { return v; }

// The handshake within its limit: false for a failed or late one. It never throws, since `||`
// waits for the first success and would let a failure wait for the other branch.
asio::awaitable<bool> handshake_in_time(const Shared& shared, qz_net::quic::Connection connection) {
  try {
    co_await qz_base::timeout(shared.clock, kHandshakeLimit, connection.handshake());
    co_return true;
  } catch (const std::exception&) {
    co_return false;
  }
}

// Handshake within the limit unless the host stops first; false ends the task quietly (a
// handshake that failed or ran late is dropped). A host that stops first says so itself: its
// handshake may be done already, and a connection merely dropped would tell the viewer nothing
// (code 0, no reason) should that reach it before the endpoints' own close.
asio::awaitable<bool> establish(const Shared& shared, const qz_net::quic::Connection& connection,
                                qz_base::WatchReceiver<bool>& shutdown) {
  auto stop = shutdown.wait_for(is_true);
  auto handshake = handshake_in_time(shared, connection);
  auto first = co_await (std::move(stop) || std::move(handshake));
  if (first.index() == 0) {
    connection.close(0, kStoppingReason);
    co_return false;
  }
  co_return std::get<1>(first);
}

// How serving ended: nothing for success, the error, or what escaped it otherwise. Like the
// handshake it never throws inside `||`.
struct Served {
  std::shared_ptr<const qz_base::Error> error;  // keeps its type: the exit kind is found in it
  std::exception_ptr escaped;
};

asio::awaitable<Served> serve_caught(const Shared& shared, qz_net::quic::Connection connection, bool relay) {
  Served out;
  try {
    co_await shared.loop.serve(connection, relay);
  } catch (const qz_base::Error& e) {
    out.error = e.clone();
  } catch (...) {
    out.escaped = std::current_exception();
  }
  co_return out;
}

asio::awaitable<void> connection_task(std::shared_ptr<const Shared> shared, Incoming incoming,
                                      qz_base::WatchReceiver<bool> shutdown, EndNotice notice) {
  (void)notice;
  const qz_net::quic::Connection& connection = incoming.connection;
  if (!co_await establish(*shared, connection, shutdown)) co_return;
  auto stop = shutdown.wait_for(is_true);
  auto serving = serve_caught(*shared, connection, incoming.relay);
  auto first = co_await (std::move(stop) || std::move(serving));
  if (first.index() == 0) {
    connection.close(0, kStoppingReason);
    co_return;
  }
  Served& served = std::get<1>(first);
  if (served.escaped) std::rethrow_exception(served.escaped);
  if (!served.error) {
    if (!connection.close_reason()) connection.close(0, "session ended");
    co_return;
  }
  shared->say(fmt::format("persistent Linux viewer ended: {}", served.error->chain()));
  if (!connection.close_reason()) connection.close(3, persistent::close_reason(*served.error));
}

// Hands the endpoints' connections to the loop one at a time; the channel closes with them.
asio::awaitable<void> accept_pump(std::shared_ptr<const Shared> shared, qz_base::Sender<Incoming> out) {
  for (;;) {
    std::optional<Incoming> next = co_await shared->loop.accept();
    if (!next) co_return;
    if (!co_await out.send(std::move(*next))) co_return;
  }
}

class Tasks {
 public:
  explicit Tasks(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {
    std::tie(ended_tx_, ended_rx_) = qz_base::unbounded_channel<std::uint64_t>();
  }

  std::size_t size() const { return tasks_.size(); }
  bool empty() const { return tasks_.empty(); }
  const qz_base::Receiver<std::uint64_t>& ended() const { return ended_rx_; }

  void start(Incoming incoming, const qz_base::WatchReceiver<bool>& shutdown) {
    const std::uint64_t id = ++next_id_;
    auto task = connection_task(shared_, std::move(incoming), shutdown, EndNotice{ended_tx_, id});
    tasks_.emplace(id, shared_->loop.runtime->spawn("qz-persist-conn", std::move(task)));
    changed();
  }

  // Collects one ended task, reporting a failure that escaped it unless `quiet`.
  asio::awaitable<void> collect(std::uint64_t id, bool quiet) {
    auto it = tasks_.find(id);
    if (it == tasks_.end()) co_return;
    qz_base::JoinHandle<void> handle = std::move(it->second);
    tasks_.erase(it);
    try {
      co_await handle.join();
    } catch (const qz_base::Error& e) {
      if (!quiet) shared_->say(fmt::format("persistent Linux connection task failed: {}", e.chain()));
    } catch (const std::exception& e) {
      if (!quiet) shared_->say(fmt::format("persistent Linux connection task failed: {}", e.what()));
    }
    changed();
  }

  // Collects the tasks as they end until none is left or `deadline` passes; true when none is.
  asio::awaitable<bool> drain_until(qz_base::Instant deadline, bool quiet) {
    while (!tasks_.empty()) {
      auto next = ended_rx_.try_recv();
      if (next.value) {
        co_await collect(*next.value, quiet);
        continue;
      }
      if (shared_->clock.now() >= deadline) co_return false;
      auto sleep = shared_->clock.sleep_until(deadline);
      co_await (ended_rx_.readable() || std::move(sleep));
    }
    co_return true;
  }

  void abort_all() {
    for (auto& [id, handle] : tasks_) handle.abort();
  }

 private:
  void changed() const {
    if (shared_->loop.on_tasks) shared_->loop.on_tasks(tasks_.size());
  }

  std::shared_ptr<const Shared> shared_;
  std::map<std::uint64_t, qz_base::JoinHandle<void>> tasks_;
  qz_base::UnboundedSender<std::uint64_t> ended_tx_;
  qz_base::Receiver<std::uint64_t> ended_rx_;
  std::uint64_t next_id_ = 0;
};

// What woke the loop, in the order the loop honours them.
enum class Wake { Stop, Ended, Terminal, Accepted, Closed, Nothing };

struct Sources {
  qz_base::WatchReceiver<bool>& stop;
  qz_base::WatchReceiver<std::uint8_t>& terminal;
  bool terminal_open = true;
  qz_base::Receiver<Incoming>& incoming;
  std::optional<Incoming> accepted;  // taken from the pump, not yet handled
  bool closed = false;               // the endpoints accept no more
};

Wake ready(Sources& s, Tasks& tasks) {
  if (!s.accepted && !s.closed) {
    auto next = s.incoming.try_recv();
    if (next.value) s.accepted = std::move(next.value);
    s.closed = next.status == qz_base::RecvStatus::Closed;
  }
  if (s.stop.is_closed() || s.stop.get()) return Wake::Stop;
  if (tasks.ended().size() > 0) return Wake::Ended;
  if (s.terminal.get() != 0) return Wake::Terminal;
  if (s.accepted) return Wake::Accepted;
  if (s.closed) return Wake::Closed;
  return Wake::Nothing;
}

asio::awaitable<void> wait_any(Sources& s, Tasks& tasks) {
  auto stop = s.stop.wait_for(is_true);
  auto ended = tasks.ended().readable();
  auto incoming = s.incoming.readable();
  if (s.terminal_open) {
    auto terminal = s.terminal.wait_for([](std::uint8_t c) { return c != 0; });
    auto woke = co_await (std::move(stop) || std::move(ended) || std::move(terminal) || std::move(incoming));
    if (woke.index() == 2 && !std::get<2>(woke)) s.terminal_open = false;  // no failure can come any more
  } else {
    co_await (std::move(stop) || std::move(ended) || std::move(incoming));
  }
}

asio::awaitable<void> finish(const Shared& shared, Tasks& tasks, qz_base::WatchSender<bool>& shutdown,
                             qz_base::JoinHandle<void>& pump, std::uint8_t category) {
  if (shared.loop.begin_shutdown) shared.loop.begin_shutdown();
  shutdown.send(true);
  if (shared.loop.close_endpoints) shared.loop.close_endpoints(0, kStoppingReason);
  // Only now: a connection the pump still holds is closed with the endpoints' reason, not
  // dropped without one.
  pump.abort();
  bool drained = co_await tasks.drain_until(shared.clock.now() + kDrainLimit, false);
  if (!drained) {
    tasks.abort_all();
    co_await tasks.drain_until(shared.clock.now() + kCancelLimit, true);
  }
  std::optional<qz_base::Error> groups;
  try {
    if (shared.loop.shutdown_groups) co_await shared.loop.shutdown_groups();
  } catch (const qz_base::Error& e) {
    groups = e;
  }
  if (!drained) throw qz_base::Error("persistent Linux connection drain timed out");
  if (category == 0) {
    if (groups) throw *groups;
    co_return;
  }
  if (groups) throw groups->context("terminal Linux capture retirement failed");
  qz_base::fail("persistent Linux terminal failure category {}", category);
}

}  // namespace

asio::awaitable<void> run_group_validation(AcceptLoop loop) {
  if (!loop.runtime) qz_base::fail("the accept loop needs a runtime for its connection tasks");
  qz_base::Clock& clock = loop.clock ? *loop.clock : qz_base::default_clock();
  auto shared = std::make_shared<Shared>(Shared{std::move(loop), clock});
  auto [shutdown_tx, shutdown_rx] = qz_base::watch_channel<bool>(false);
  auto [incoming_tx, incoming_rx] = qz_base::bounded_channel<Incoming>(1);
  auto pump = shared->loop.runtime->spawn("qz-persist-accept", accept_pump(shared, std::move(incoming_tx)));
  Tasks tasks(shared);
  auto stop = shared->loop.stop;
  auto terminal = shared->loop.terminal;
  Sources sources{stop, terminal, true, incoming_rx, std::nullopt, false};
  std::uint8_t category = 0;
  for (bool running = true; running;) {
    switch (ready(sources, tasks)) {
      case Wake::Stop:
      case Wake::Closed:
        running = false;
        break;
      case Wake::Ended:
        co_await tasks.collect(*tasks.ended().try_recv().value, false);
        break;
      case Wake::Terminal:
        category = terminal.get();
        shared->say(fmt::format("persistent_linux_terminal pid={} category={}", ::getpid(), category));
        running = false;
        break;
      case Wake::Accepted: {
        Incoming next = std::move(*sources.accepted);
        sources.accepted.reset();
        if (tasks.size() >= kMaxConnectionTasks) {
          next.connection.close(kRefusedCode, kRefusedReason);
        } else {
          tasks.start(std::move(next), shutdown_rx);
        }
        break;
      }
      case Wake::Nothing:
        co_await wait_any(sources, tasks);
        break;
    }
  }
  co_await finish(*shared, tasks, shutdown_tx, pump, category);
}

}  // namespace qz_host::linux_persistent
