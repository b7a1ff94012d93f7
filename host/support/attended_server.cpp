#include "host/support/attended_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <limits>
#include <optional>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "stream/private_files.hpp"
#include "stream/support/attended_frames.hpp"

namespace qz_stream::linux_service_attended {

namespace {

namespace asio = boost::asio;
namespace rt = support_runtime;
using Socket = asio::local::stream_protocol::socket;
using namespace asio::experimental::awaitable_operators;

struct Shared {
  trust::Checks checks;
  trust::TrustConfig config;
  trust::ControlDirectory directory;
  std::shared_ptr<AttendedWindows> windows;
  qz_base::Receiver<ProtectedAttendedEvent> events;
  qz_base::Clock* clock;
  qz_base::RuntimeHandle runtime;
};

std::uint64_t wall_ms(const qz_base::Clock& clock) {
  const std::int64_t ms = clock.unix_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The control directory is still the one opened, the peer is a process of the enrolled user,
// and that user's unlocked local session is the active one of seat0.
void peer_check(const Shared& s, Socket& socket) {
  s.directory.validate();
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof credentials) {
    qz_base::fail("peer credentials unavailable");
  }
  if (credentials.pid < 2 || credentials.uid != s.config.uid) qz_base::fail("attended peer user mismatch");
  s.checks.validate_local(s.config);
}

asio::awaitable<void> write_frame(Socket& socket, const std::string& json, qz_base::Clock& clock) {
  const qz_base::SecretBytes frame = rt::attended_frame(json);
  auto writing = asio::async_write(socket, asio::buffer(frame.data(), frame.size()), asio::use_awaitable);
  try {
    (void)co_await qz_base::timeout(clock, kAttendedWrite, std::move(writing));
  } catch (const qz_base::TimedOut&) {
    qz_base::fail("attended write timed out");
  }
}

// The body is allocated only after its length passed, and wiped whatever happens (an Activate
// carries a one-time password).
template <class T>
asio::awaitable<T> read_frame(Socket& socket) {
  std::array<std::uint8_t, 4> head{};
  (void)co_await asio::async_read(socket, asio::buffer(head), asio::use_awaitable);
  const std::size_t length = rt::attended_frame_length(head);
  qz_base::SecretBytes body(length);
  (void)co_await asio::async_read(socket, asio::buffer(body.data(), length), asio::use_awaitable);
  co_return rt::read_attended_message<T>(body.span());
}

// Ends the generation's window when the connection's serving ends, however it ends.
struct WindowGuard {
  std::shared_ptr<AttendedWindows> windows;
  std::uint64_t generation;
  ~WindowGuard() { windows->cancel(generation, false, false); }
};

class Connection {
 public:
  Connection(Shared& s, Socket socket, std::uint64_t generation)
      : s_(s), socket_(std::move(socket)), generation_(generation) {}

  asio::awaitable<void> serve() {
    peer_check(s_, socket_);
    hello_ = rt::AttendedHello{host_actions::random_id(), wall_ms(*s_.clock)};
    // Named locals, never temporaries, in a co_await (g++ 12 may destroy those twice).
    const std::string hello_json = qz_base::json::encode(hello_);
    co_await write_frame(socket_, hello_json, *s_.clock);
    rt::AttendedActivate activate;
    try {
      auto reading = read_frame<rt::AttendedActivate>(socket_);
      activate = co_await qz_base::timeout(*s_.clock, kAttendedActivation, std::move(reading));
    } catch (const qz_base::TimedOut&) {
      qz_base::fail("attended activation timed out");
    }
    peer_check(s_, socket_);
    rt::valid_activation(hello_, activate, wall_ms(*s_.clock));
    const WindowGuard guard{s_.windows, generation_};
    const rt::AttendedAccepted accepted{hello_.challenge, generation_};
    const std::string accepted_json = qz_base::json::encode(accepted);
    co_await write_frame(socket_, accepted_json, *s_.clock);

    // The activation runs beside this loop: a tick or a Stop must not cancel it. It tells its
    // outcome on a channel this loop polls without taking anything it might lose.
    auto [done_tx, done_rx] = qz_base::unbounded_channel<bool>();
    auto activating = [](std::shared_ptr<AttendedWindows> windows, rt::LaunchConfig config, std::uint64_t generation,
                         qz_base::UnboundedSender<bool> done) -> asio::awaitable<void> {
      bool ok = true;
      try {
        auto activating = windows->activate(std::move(config), generation);
        co_await std::move(activating);
      } catch (const std::exception&) {
        ok = false;  // its own error is not the launcher's to see
      }
      (void)done.send(ok);  // false: the connection has ended meanwhile
    };
    qz_base::JoinHandle<void> activation = s_.runtime.spawn(
        "qz-attended-activate", activating(s_.windows, std::move(activate.config), generation_, std::move(done_tx)));
    struct Abort {
      qz_base::JoinHandle<void>& handle;
      ~Abort() { handle.abort(); }
    } abort{activation};
    next_tick_ = s_.clock->now();

    std::optional<bool> activated;
    for (;;) {
      // Looked at on every turn, not only when its wait won: a wake that lost the race to a
      // tick must not leave the outcome unread.
      if (auto r = done_rx.try_recv(); r.status == qz_base::RecvStatus::Value) {
        activated = *r.value;
        break;
      } else if (r.status == qz_base::RecvStatus::Closed) {
        activated = false;
        break;
      }
      auto woke = co_await (tick() || readable() || done_rx.readable());
      if (woke.index() == 0) {
        peer_check(s_, socket_);
      } else if (woke.index() == 1) {
        co_await read_stop();
        co_return;
      }
    }
    if (*activated) {
      co_await live();
    } else {
      co_await drain();
    }
  }

 private:
  asio::awaitable<void> tick() {
    co_await s_.clock->sleep_until(next_tick_);
    next_tick_ += kAttendedTick;
  }

  asio::awaitable<void> readable() { co_await socket_.async_wait(Socket::wait_read, asio::use_awaitable); }

  // A Stop of this connection ends serving; any other is stale. A partial frame may not hold
  // the loop (and so the peer checks) for longer than a write may.
  asio::awaitable<void> read_stop() {
    rt::AttendedStop stop;
    try {
      auto reading = read_frame<rt::AttendedStop>(socket_);
      stop = co_await qz_base::timeout(*s_.clock, kAttendedWrite, std::move(reading));
    } catch (const qz_base::TimedOut&) {
      qz_base::fail("attended read timed out");
    }
    if (stop.challenge != hello_.challenge || stop.generation != generation_) qz_base::fail("stale attended stop");
  }

  // Writes an event of this connection's generation; true when it ended the window.
  asio::awaitable<bool> deliver(const ProtectedAttendedEvent& event) {
    if (event.generation != generation_) co_return false;  // an earlier connection's
    peer_check(s_, socket_);
    const std::string json = rt::attended_event_json(generation_, rt::event_json(event.event));
    co_await write_frame(socket_, json, *s_.clock);
    co_return rt::ends_window(event.event);
  }

  asio::awaitable<void> live() {
    for (;;) {
      // Queued events first, on every turn (see the activation's loop).
      auto r = s_.events.try_recv();
      if (r.status == qz_base::RecvStatus::Closed) qz_base::fail("attended runtime ended");
      if (r.status == qz_base::RecvStatus::Value) {
        // Named before the test: this compiler mishandles an await inside a condition.
        const bool ended = co_await deliver(*r.value);
        if (ended) co_return;
        continue;
      }
      auto woke = co_await (tick() || readable() || s_.events.readable());
      if (woke.index() == 0) {
        peer_check(s_, socket_);
      } else if (woke.index() == 1) {
        co_await read_stop();
        co_return;
      }
    }
  }

  // The activation failed: what it queued is told, or else a plain "failed".
  asio::awaitable<void> drain() {
    for (;;) {
      auto r = s_.events.try_recv();
      if (r.status != qz_base::RecvStatus::Value) break;
      const bool ended = co_await deliver(*r.value);
      if (ended) co_return;
    }
    peer_check(s_, socket_);
    const std::string json = rt::attended_event_json(generation_, rt::event_json(rt::EventFailed{}));
    co_await write_frame(socket_, json, *s_.clock);
  }

  Shared& s_;
  Socket socket_;
  std::uint64_t generation_;
  rt::AttendedHello hello_;
  qz_base::Instant next_tick_{};
};

asio::awaitable<void> serve_all(std::shared_ptr<Shared> s, asio::local::stream_protocol::acceptor acceptor) {
  std::uint64_t generation = 0;
  for (;;) {
    Socket socket(acceptor.get_executor());
    boost::system::error_code ec;
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) co_return;
    // Every connection takes a number before any check, so refused ones use one up too.
    if (generation == std::numeric_limits<std::uint64_t>::max()) co_return;
    ++generation;
    try {
      Connection connection(*s, std::move(socket), generation);
      co_await connection.serve();
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      // Nothing is told to the peer and nothing is logged: the stream closes.
    } catch (const std::exception&) {
    }
  }
}

}  // namespace

Server Server::start(qz_base::RuntimeHandle runtime, std::shared_ptr<AttendedWindows> windows,
                     qz_base::Receiver<ProtectedAttendedEvent> events, ServerOptions options) {
  trust::TrustConfig config = options.checks.load_config();
  options.checks.validate_service(options.self_pid ? options.self_pid() : ::getpid(), config.uid);
  trust::ControlDirectory directory = trust::ControlDirectory::open(config, true);
  const int lock_fd = directory.lock();
  try {
    directory.prepare_socket();
    asio::local::stream_protocol::acceptor acceptor(runtime.executor());
    const std::string path = (directory.path() / "attended.sock").string();
    acceptor.open();
    acceptor.bind(asio::local::stream_protocol::endpoint(path));
    acceptor.listen();
    directory.restrict_socket();
    auto shared = std::make_shared<Shared>(Shared{std::move(options.checks), std::move(config), std::move(directory),
                                                  std::move(windows), std::move(events), options.clock, runtime});
    auto task = runtime.spawn("qz-attended", serve_all(std::move(shared), std::move(acceptor)));
    return Server(std::move(task), lock_fd);
  } catch (const boost::system::system_error& e) {
    ::close(lock_fd);
    qz_base::fail("bind attended.sock: {}", e.code().message());
  } catch (...) {
    ::close(lock_fd);
    throw;
  }
}

Server::Server(Server&& other) noexcept
    : task_(std::move(other.task_)), lock_fd_(std::exchange(other.lock_fd_, -1)) {}

Server::~Server() {
  task_.abort();
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace qz_stream::linux_service_attended
