/*
 * Turns datagrams from the parent process into a guarded picture of the current route and hands
 * out time-limited permissions drawn from it. A reader thread receives each datagram with its
 * sender's credentials, parses it, applies it to the RouteState under the shared mutex and then
 * publishes the state's serial number, so waiters know to look again. A route moves through
 * pending, worker and repeated lease messages, and a replaced worker must be reported reaped
 * before the next one can attach. An exception on the reader thread closes the state for good.
 * Times compared with leases come from boot_ms.
 */
#include "host/worker/route.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>

#include "base/error.hpp"
#include "base/json.hpp"

namespace qz_stream::linux_session_ipc {

QZ_JSON_RECORD_DENY_UNKNOWN(RootMessage, v, op, route, issued_ms, deadline_ms, pid, uid, kind)

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// A function-local static is built on first use, so callers do not depend on the initialization
// order of other translation units.
std::mutex& taken_mutex() {
  static std::mutex m;
  return m;
}
// Descriptor numbers already handed out, guarded by taken_mutex. A number stays here after its
// descriptor is closed, so taking it again is refused.
std::set<int>& taken_set() {
  static std::set<int> s;
  return s;
}

void close_all(std::vector<OwnedFd>& fds) { fds.clear(); }

// Everything except "user" becomes Greeter, so apply checks the text against both names before it
// calls this.
SessionClass class_of(const std::string& kind) { return kind == "user" ? SessionClass::User : SessionClass::Greeter; }

// The type and domain of `fd` are a Unix stream socket; throws "invalid inherited socket" for a
// failed query and `wrong` for a wrong value.
void require_stream(int fd, const char* wrong) {
  if (socket_option(fd, SO_TYPE) != SOCK_STREAM) qz_base::fail("{}", wrong);
  if (socket_option(fd, SO_DOMAIN) != AF_UNIX) qz_base::fail("{}", wrong);
}

}  // namespace

OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
  // Without this test a self-move would close the descriptor and leave the object empty.
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void OwnedFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::uint64_t boot_ms() {
  timespec ts{};
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) qz_base::fail("continuous clock unavailable");
  if (ts.tv_sec < 0 || ts.tv_nsec < 0 || ts.tv_nsec > 999'999'999) qz_base::fail("invalid continuous clock");
  const auto sec = static_cast<std::uint64_t>(ts.tv_sec);
  // The bound leaves room for the largest millisecond part, 999, so the sum below cannot wrap. For
  // example, 12 s and 345,678,901 ns give 12,000 + 345 = 12,345.
  if (sec > (kU64Max - 999) / 1000) qz_base::fail("continuous clock overflow");
  return sec * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
}

std::uint64_t unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A negative count must be caught before the cast, which would turn it into a huge time.
  if (ms < 0) throw qz_base::Error("wall clock unavailable", qz_base::Error("time is before the Unix epoch"));
  return static_cast<std::uint64_t>(ms);
}

int socket_option(int fd, int option) {
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, option, &value, &len) != 0 || len != sizeof value) {
    qz_base::fail("invalid inherited socket");
  }
  return value;
}

// Returns a bare number, so the caller must take ownership of it. The number is recorded as taken
// last, so a descriptor that fails an earlier check is not used up.
int inherited_fd(const char* name, int socket_type) {
  const char* raw = std::getenv(name);
  if (!raw) throw qz_base::Error("inherited descriptor missing", qz_base::Error(fmt::format("{} is not set", name)));
  const std::string_view text(raw);
  // Digits only, which rules out signs and spaces, and at most ten of them, which std::stoll can
  // always hold. Ten digits can still exceed the 32-bit maximum, hence the range test below, which
  // also refuses the standard streams 0 to 2.
  if (text.empty() || text.size() > 10 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    qz_base::fail("invalid inherited descriptor");
  }
  const long long value = std::stoll(std::string(text));
  if (value < 3 || value > std::numeric_limits<std::int32_t>::max()) qz_base::fail("invalid inherited descriptor");
  const int fd = static_cast<int>(value);
  if (socket_option(fd, SO_TYPE) != socket_type || socket_option(fd, SO_DOMAIN) != AF_UNIX) {
    qz_base::fail("invalid inherited socket kind");
  }
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) qz_base::fail("could not protect inherited descriptor");
  std::lock_guard lock(taken_mutex());
  if (!taken_set().insert(fd).second) qz_base::fail("inherited descriptor already consumed");
  return fd;
}

int take_inherited_stream(const char* name) { return inherited_fd(name, SOCK_STREAM); }

// Clears the record only; no descriptor is closed.
void forget_taken_descriptors_for_tests() {
  std::lock_guard lock(taken_mutex());
  taken_set().clear();
}

RootMessage parse_root_message(std::string_view text) {
  // The record layer also reads a record from an array of its fields; the link takes objects only.
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '{') qz_base::fail("a root message must be a JSON object");
  // The byte limit equals the size of the receive buffer in receive_root.
  return qz_base::json::decode<RootMessage>(text, {.max_bytes = 1024, .max_depth = 2});
}

// Can be called more than once: the first reason is kept. The witnesses are left untouched,
// because the end of the link does not show that a worker was reaped.
void RouteState::close_link(std::string reason) {
  if (!closed) end_reason = std::move(reason);
  closed = true;
  worker_streams.reset();
  lease.reset();
  // Stops at the maximum instead of wrapping to 0, so the serial never goes backwards.
  if (serial != kU64Max) ++serial;
}

// The caller holds the mutex that guards this state. Each branch makes its checks before it
// changes anything, and the serial rises once per accepted message. The one change that can
// outlast a refused message is the expiry noted before the operation is examined.
void RouteState::apply(const RootMessage& m, std::vector<OwnedFd> fds, std::uint64_t now, std::uint32_t host_uid) {
  try {
    if (m.v != 1 || m.uid != host_uid || m.route == 0) qz_base::fail("invalid root route identity");
    // Testing the order first keeps the subtraction from wrapping. The deadline may already have
    // passed: with now 6000, a message issued at 5000 for 5800 gets through here, and the worker
    // and lease branches then mark the route expired.
    if (m.issued_ms > now || m.issued_ms >= m.deadline_ms || m.deadline_ms - m.issued_ms > 1000) {
      qz_base::fail("invalid root route timestamp");
    }
    if (m.kind != "user" && m.kind != "greeter") qz_base::fail("invalid root session class");
    if (closed) qz_base::fail("root selector closed");
    // Runs before the message takes effect, so a renewal that arrives after the old lease ran out
    // cannot revive the route. Only a new pending route clears the expired flag.
    if (lease && now >= lease->deadline_ms) {
      expired = true;
      worker_streams.reset();
    }
    if (m.op != "pending" && m.op != "worker" && m.op != "lease" && m.op != "reaped") {
      qz_base::fail("invalid root operation");
    }
    if (serial == kU64Max) qz_base::fail("root serial exhausted");
    const SessionClass kind = class_of(m.kind);
    if (m.op == "pending") {
      // Routes strictly rise: after route 4, route 5 is accepted but a second 5 is not. A switch
      // is also refused while the worker before the current one is still waiting to be reported
      // reaped.
      if (!fds.empty() || m.pid != 0 || previous_worker || m.route <= route) qz_base::fail("invalid pending route");
      route = m.route;
      // The outgoing worker and its witness are kept so that a later reaped message can be matched
      // to them. If no worker was attached, this stays empty and the new route can take a worker
      // at once.
      previous_worker = worker;
      worker.reset();
      previous_witness = std::move(worker_witness);
      worker_witness.reset();
      reaped.reset();
      lease.reset();
      // Starts the lease order afresh, so the new route's first lease is not measured against the
      // old route's times.
      last_issued_ms = last_deadline_ms = 0;
      worker_streams.reset();
      expired = false;
    } else if (m.op == "worker") {
      // Both worker and worker_streams are tested because the streams can be gone while the worker
      // is still recorded, for instance after an expiry.
      if (m.route != route || m.pid < 2 || expired || previous_worker || worker || worker_streams || fds.size() != 2) {
        qz_base::fail("invalid worker attachment");
      }
      require_stream(fds[0].get(), "invalid worker streams");
      require_stream(fds[1].get(), "invalid worker streams");
      worker = WorkerIdentity{m.pid, host_uid, kind};
      worker_witness = std::make_shared<RetirementWitness>();
      // A worker announced too late is still recorded with its witness, since it must be reaped
      // like any other, but its streams are not kept. The clear below closes them in that case;
      // after a move it only drops empty holders.
      if (m.deadline_ms > now) {
        worker_streams.emplace(std::move(fds[0]), std::move(fds[1]));
      } else {
        expired = true;
      }
      fds.clear();
    } else if (m.op == "lease") {
      if (!fds.empty() || m.route != route || !worker || worker->uid != host_uid || worker->pid != m.pid ||
          worker->kind != kind) {
        qz_base::fail("invalid worker lease identity");
      }
      // A late lease is not an error: it expires the route, and the link goes on.
      if (m.deadline_ms <= now) {
        expired = true;
        worker_streams.reset();
      }
      if (!expired) {
        // The issue time must rise and the deadline may not move back. After a lease issued at
        // 5000 until 5900, one issued at 5300 until 6200 is accepted, while 5300 until 5800 is
        // refused.
        if (m.issued_ms <= last_issued_ms || m.deadline_ms < last_deadline_ms) qz_base::fail("invalid worker lease");
        lease = LiveRoute{m.route, m.deadline_ms, m.pid, host_uid, kind};
        last_issued_ms = m.issued_ms;
        last_deadline_ms = m.deadline_ms;
      }
    } else {
      // The message names the current route but the previous worker. If worker 400 served route 7
      // and route 8 is now pending, the reaped message carries route 8 and pid 400.
      if (!fds.empty() || m.pid < 2 || m.route != route || !previous_worker || previous_worker->uid != host_uid ||
          previous_worker->pid != m.pid || previous_worker->kind != kind) {
        qz_base::fail("invalid reaped worker");
      }
      // Holders of the witness see the retirement through their shared pointer, even after the
      // state lets go of it here.
      if (previous_witness) previous_witness->retire();
      previous_witness.reset();
      previous_worker.reset();
      reaped = std::make_pair(m.route, m.pid);
    }
    ++serial;
  } catch (...) {
    close_all(fds);
    throw;
  }
}

// Not a pure read: it marks the route expired and closes its streams once the deadline is reached,
// so the caller must hold the mutex. The deadline itself already counts as too late.
LiveRoute RouteState::live(std::uint64_t now) {
  if (closed) qz_base::fail("root selector unavailable");
  if (expired) qz_base::fail("root route expired");
  if (!lease) qz_base::fail("root route not leased");
  if (now >= lease->deadline_ms) {
    expired = true;
    worker_streams.reset();
    qz_base::fail("root route lease expired");
  }
  if (lease->route != route) qz_base::fail("root route changed");
  return *lease;
}

std::optional<LiveRoute> RouteState::available(std::uint64_t now) {
  // Tested outside the try so that a closed link still throws, whereas an expired or not yet
  // leased route gives an empty result.
  if (closed) qz_base::fail("root selector unavailable");
  try {
    return live(now);
  } catch (const qz_base::Error&) {
    return std::nullopt;
  }
}

// The permit ends at the earliest of now plus the remaining authorization, now plus 1000 ms, and
// the cap, so now and cap must share a clock. With now 10,000, 2.5 s remaining and a cap of 10,800
// it ends at 10,800; with 300 ms remaining, at 10,300. Less than one whole millisecond remaining
// rounds down to zero and throws. The authorization deadline is Unix time, so it is passed through
// and not compared with now.
WorkerPermit permit_deadline(std::uint64_t now, std::uint64_t cap_ms, std::chrono::nanoseconds remaining,
                             std::uint64_t authorization_deadline_ms) {
  if (remaining.count() < 0) remaining = std::chrono::nanoseconds(0);
  const auto secs = static_cast<std::uint64_t>(remaining.count() / 1'000'000'000);
  const auto nanos = static_cast<std::uint64_t>(remaining.count() % 1'000'000'000);
  if (secs > (kU64Max - nanos / 1'000'000) / 1000) qz_base::fail("lease duration overflow");
  const std::uint64_t remaining_ms = secs * 1000 + nanos / 1'000'000;
  auto sat_add = [](std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; };
  const std::uint64_t until = std::min({sat_add(now, remaining_ms), sat_add(now, 1000), cap_ms});
  if (until <= now) qz_base::fail("worker permit expired");
  if (authorization_deadline_ms == 0 || until - now > 1500) qz_base::fail("invalid worker permit");
  return WorkerPermit{now, until, authorization_deadline_ms};
}

RootRead receive_root(int fd, int root_pid, std::uint32_t expected_uid) {
  RootRead out;
  char data[1024];
  alignas(cmsghdr) char control[4096];
  iovec iov{data, sizeof data};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
  if (n < 0) {
    const int err = errno;
    if (err == EINTR) return out;
    // A receive time-out lands here, which makes it the regular moment to notice a vanished parent
    // or a hung-up socket. poll reports errors and hang-ups even though no events are requested.
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (::getppid() != root_pid) qz_base::fail("root supervisor exited");
      pollfd p{fd, 0, 0};
      const int r = ::poll(&p, 1, 0);
      if (r < 0 || (r > 0 && (p.revents & (POLLERR | POLLHUP)))) qz_base::fail("root control closed");
      return out;
    }
    throw qz_base::IoError::from_errno(err);
  }
  // Every descriptor that came along is owned here from the start, so any failure closes it.
  bool bad = false;
  bool have_creds = false;
  ucred creds{};
  // Noted now but judged only after the walk below, so that descriptors delivered with a truncated
  // message are owned, and therefore closed, first.
  const bool truncated = (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
  if (msg.msg_controllen > 0) {
    const auto* base = reinterpret_cast<const unsigned char*>(control);
    std::size_t off = 0;
    // Malformed lengths stop the walk, since the next header could not be found. Other bad records
    // only set the flag, and the walk goes on to collect descriptors from later records.
    while (off < msg.msg_controllen) {
      if (msg.msg_controllen - off < sizeof(cmsghdr)) {
        bad = true;
        break;
      }
      cmsghdr h{};
      std::memcpy(&h, base + off, sizeof h);
      if (h.cmsg_len < sizeof(cmsghdr) || h.cmsg_len > msg.msg_controllen - off) {
        bad = true;
        break;
      }
      const std::size_t data_len = h.cmsg_len - CMSG_LEN(0);
      const unsigned char* body = base + off + CMSG_LEN(0);
      if (h.cmsg_level != SOL_SOCKET) {
        bad = true;
      } else if (h.cmsg_type == SCM_CREDENTIALS) {
        if (data_len != sizeof(ucred) || have_creds) {
          bad = true;
        } else {
          std::memcpy(&creds, body, sizeof creds);
          have_creds = true;
        }
      } else if (h.cmsg_type == SCM_RIGHTS) {
        if (data_len % sizeof(int) != 0 || data_len == 0) bad = true;
        for (std::size_t i = 0; i + sizeof(int) <= data_len; i += sizeof(int)) {
          int d = -1;
          std::memcpy(&d, body + i, sizeof d);
          if (d >= 0) out.descriptors.emplace_back(d);
          if (d < 3) bad = true;
        }
      } else {
        bad = true;
      }
      // Records start on aligned offsets: on 64-bit Linux a credentials record is 28 bytes long
      // and the next one begins 32 bytes on.
      off += CMSG_ALIGN(h.cmsg_len);
    }
  }
  if (n == 0 && msg.msg_controllen == 0) {
    out.kind = RootRead::Kind::Ended;
    return out;
  }
  if (msg.msg_controllen == 0) {
    if (truncated) qz_base::fail("invalid root ancillary data");
    qz_base::fail("root credentials missing");
  }
  if (bad || out.descriptors.size() > 2 || truncated) qz_base::fail("invalid root ancillary data");
  if (!have_creds) qz_base::fail("root credentials missing");
  if (creds.pid != root_pid || creds.uid != expected_uid) qz_base::fail("root sender changed");
  // An empty datagram ends the link too, but only after its sender has been checked.
  if (n == 0) {
    out.kind = RootRead::Kind::Ended;
    return out;
  }
  out.kind = RootRead::Kind::Message;
  out.data.assign(data, static_cast<std::size_t>(n));
  return out;
}

void run_root_reader(OwnedFd socket, std::shared_ptr<std::mutex> mutex, std::shared_ptr<RouteState> routes,
                     qz_base::WatchSender<std::uint64_t> serial, int root_pid, std::uint32_t host_uid,
                     std::uint32_t expected_credential_uid, std::function<void(const std::string&)> on_end) {
  std::string why;
  try {
    for (;;) {
      RootRead read = receive_root(socket.get(), root_pid, expected_credential_uid);
      // Idle covers both time-outs and interrupted calls; the route state is not touched.
      if (read.kind == RootRead::Kind::Idle) continue;
      if (read.kind == RootRead::Kind::Ended) {
        why = "root link ended";
        break;
      }
      const std::uint64_t now = boot_ms();
      RootMessage message;
      try {
        message = parse_root_message(read.data);
      } catch (const qz_base::Error& e) {
        throw qz_base::Error("invalid root control JSON", e);
      }
      std::uint64_t published = 0;
      {
        std::lock_guard lock(*mutex);
        // The serial is copied under the same lock as the change and sent after the unlock, so a
        // woken waiter does not find this thread still holding the mutex.
        routes->apply(message, std::move(read.descriptors), now, host_uid);
        published = routes->serial;
      }
      serial.send(published);
      if (::getppid() != root_pid) {
        why = "root supervisor exited";
        break;
      }
    }
  } catch (const std::exception& e) {
    why = e.what();
  }
  std::uint64_t published = 0;
  {
    std::lock_guard lock(*mutex);
    // Every way out of the loop arrives here, and the state is closed before the serial is sent,
    // so a waiter woken by it finds the link closed.
    routes->close_link(why);
    published = routes->serial;
  }
  serial.send(published);
  // The socket goes before the watch's sender, so a waiter that sees the watch closed finds it
  // closed too.
  socket.reset();
  { auto gone = std::move(serial); }
  if (on_end) on_end(why);
}

std::shared_ptr<Broker> Broker::from_environment() {
  const int fd = inherited_fd("QZ_LINUX_BROKER_FD", SOCK_DGRAM);
  // Owned at once, so each later failure closes the descriptor.
  OwnedFd owned(fd);
  const int parent = ::getppid();
  if (parent < 2) qz_base::fail("root supervisor absent");
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len != sizeof peer) {
    qz_base::fail("root peer unavailable");
  }
  if (peer.pid != parent || peer.uid != 0) qz_base::fail("root supervisor peer mismatch");
  int passcred = 0;
  len = sizeof passcred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PASSCRED, &passcred, &len) != 0 || len != sizeof passcred) {
    qz_base::fail("invalid inherited socket");
  }
  // Must already be on, because receive_root refuses a message that comes without credentials.
  if (passcred != 1) qz_base::fail("root credential passing unavailable");
  // Wakes a quiet reader about every 100 ms so that receive_root can check the parent again.
  timeval tv{0, 100'000};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) qz_base::fail("root control timeout unavailable");
  const std::uint32_t uid = ::geteuid();
  if (uid < 1000 || uid == 65534) qz_base::fail("invalid enrolled host UID");
  auto [tx, rx] = qz_base::watch_channel<std::uint64_t>(0);
  std::shared_ptr<Broker> b =
      over_routes(std::make_shared<std::mutex>(), std::make_shared<RouteState>(), std::move(rx), parent, uid);
  try {
    // The closure holds shared pointers and plain values but not the Broker, so the thread can
    // outlive it. Holding the move-only socket through a shared pointer also keeps the closure
    // copyable.
    b->reader_ = qz_base::Thread("linux-root-route", [s = std::make_shared<OwnedFd>(std::move(owned)),
                                                      m = b->routes_mutex, r = b->routes,
                                                      t = std::make_shared<qz_base::WatchSender<std::uint64_t>>(std::move(tx)),
                                                      parent, uid]() mutable {
      run_root_reader(std::move(*s), m, r, std::move(*t), parent, uid);
    });
  } catch (const qz_base::Error& e) {
    throw qz_base::Error("root receiver unavailable", e);
  }
  return b;
}

Broker::~Broker() {
  // Does not stop the reader, which runs on with its own shared state until the link ends.
  if (reader_.joinable()) reader_.detach();
}

std::function<bool()> Broker::attended_desktop_guard() {
  if (::getppid() != root_pid) qz_base::fail("root selector exited");
  struct Remembered {
    std::uint64_t route;
    WorkerIdentity worker;
  };
  // Compares the lease deadline with the clock itself, so a lapsed lease counts even before apply
  // or live has marked it. The state is only read here.
  auto check = [mutex = routes_mutex, routes = routes, uid = host_uid](const Remembered* want) -> std::optional<Remembered> {
    std::lock_guard lock(*mutex);
    const std::uint64_t now = boot_ms();
    const RouteState& s = *routes;
    if (s.closed || s.expired || !s.lease || s.lease->kind != SessionClass::User || s.lease->uid != uid ||
        s.lease->route != s.route || s.lease->deadline_ms <= now || !s.worker || s.worker->kind != SessionClass::User ||
        s.worker->pid != s.lease->pid || s.worker->uid != uid) {
      return std::nullopt;
    }
    if (want && (want->route != s.route || !(want->worker == *s.worker))) return std::nullopt;
    return Remembered{s.route, *s.worker};
  };
  auto first = check(nullptr);
  if (!first) qz_base::fail("enrolled desktop unavailable");
  // Shared by all copies of the returned function, so one failure in any copy ends them all. A
  // check that fails while route 8 replaces route 7 stays failed after route 8 is leased.
  auto failed = std::make_shared<std::atomic<bool>>(false);
  return [check, remembered = *first, failed, root = root_pid]() -> bool {
    if (failed->load()) return false;
    bool ok = false;
    try {
      ok = ::getppid() == root && check(&remembered).has_value();
    } catch (...) {
      ok = false;
    }
    if (!ok) failed->store(true);
    return ok;
  };
}

}  // namespace qz_stream::linux_session_ipc
