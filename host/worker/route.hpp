// The persistent host's end of the root supervisor's link. The supervisor, a privileged program
// outside this system, starts one desktop-session worker per desktop session and tells the
// persistent host over an inherited Unix datagram socket which route (desktop session) is
// current, which worker serves it (passing the worker's two stream sockets), until when the route
// is leased and when a worker was reaped. Everything here fails closed: any doubt about a
// sender, its descriptors or a lease ends the link or makes the route unavailable.
//
// Also here: the two clocks of permit windows (boot_ms, unix_ms) and the taking of inherited
// descriptors that the session worker shares.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/thread.hpp"

namespace qz_base {
class RuntimeHandle;
}
namespace qz_stream::persistent_capture {
class PersistentCapture;
}
namespace qz_stream::persistent_authorization {
class OwnerLeaseSetView;
}

namespace qz_stream::linux_session_ipc {

// Milliseconds of the sleep-inclusive boot clock. Errors: "continuous clock unavailable",
// "invalid continuous clock", "continuous clock overflow".
std::uint64_t boot_ms();
// Wall-clock Unix milliseconds. Errors: "wall clock unavailable", "wall clock overflow".
std::uint64_t unix_ms();

// The descriptor named by environment variable `name`, checked to be a Unix socket of
// `socket_type`, marked close-on-exec and recorded as taken.
int inherited_fd(const char* name, int socket_type);
int take_inherited_stream(const char* name);
// The value of one SOL_SOCKET option; "invalid inherited socket" when the query fails.
int socket_option(int fd, int option);
// Forgets every taken descriptor number (tests that take the same numbers again).
void forget_taken_descriptors_for_tests();

enum class SessionClass : std::uint8_t { User = 0, Greeter = 1 };

// One root datagram's JSON, every field required, nothing else allowed.
struct RootMessage {
  std::uint8_t v = 0;
  std::string op;
  std::uint64_t route = 0;
  std::uint64_t issued_ms = 0;
  std::uint64_t deadline_ms = 0;
  std::uint32_t pid = 0;
  std::uint32_t uid = 0;
  std::string kind;
};
// The strict reading of a datagram's bytes: one object, no duplicate or unknown key, integers in
// their widths. Throws qz_base::Error.
RootMessage parse_root_message(std::string_view text);

// A descriptor owned by whoever holds it; closed when dropped.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept;
  ~OwnedFd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct LiveRoute {
  std::uint64_t route = 0;
  std::uint64_t deadline_ms = 0;
  std::uint32_t pid = 0;
  std::uint32_t uid = 0;
  SessionClass kind = SessionClass::User;
  bool operator==(const LiveRoute&) const = default;
};

// Set once, when the supervisor reports its worker reaped.
class RetirementWitness {
 public:
  bool retired() const { return retired_.load(); }
  void retire() { retired_.store(true); }

 private:
  std::atomic<bool> retired_{false};
};

struct WorkerIdentity {
  std::uint32_t pid = 0;
  std::uint32_t uid = 0;
  SessionClass kind = SessionClass::User;
  bool operator==(const WorkerIdentity&) const = default;
};

struct RouteState {
  std::optional<std::pair<std::uint64_t, std::uint32_t>> reaped;
  std::optional<LiveRoute> lease;
  std::uint64_t route = 0;
  std::shared_ptr<RetirementWitness> worker_witness;
  std::shared_ptr<RetirementWitness> previous_witness;
  std::uint64_t last_issued_ms = 0;
  std::uint64_t last_deadline_ms = 0;
  std::optional<std::pair<OwnedFd, OwnedFd>> worker_streams;  // control, media
  std::uint64_t serial = 0;
  std::optional<WorkerIdentity> worker;
  std::optional<WorkerIdentity> previous_worker;
  bool closed = false;
  bool expired = false;
  // Why the link ended (empty while it runs): for diagnostics and the link's tests, never acted on.
  std::string end_reason;

  // Applies one datagram; the descriptors are closed on every failure. Throws qz_base::Error.
  void apply(const RootMessage& message, std::vector<OwnedFd> descriptors, std::uint64_t now, std::uint32_t host_uid);
  LiveRoute live(std::uint64_t now);
  std::optional<LiveRoute> available(std::uint64_t now);
  // The end of the link: closed for good, streams closed, no lease.
  void close_link(std::string reason = {});
};

struct WorkerPermit {
  std::uint64_t from_ms = 0;
  std::uint64_t until_ms = 0;
  std::uint64_t deadline_unix_ms = 0;
  bool operator==(const WorkerPermit&) const = default;
};
WorkerPermit permit_deadline(std::uint64_t now, std::uint64_t cap_ms, std::chrono::nanoseconds remaining,
                             std::uint64_t authorization_deadline_ms);

// One read of the root socket.
struct RootRead {
  enum class Kind { Message, Idle, Ended } kind = Kind::Idle;
  std::string data;
  std::vector<OwnedFd> descriptors;
};
RootRead receive_root(int fd, int root_pid, std::uint32_t expected_uid);

class Broker {
 public:
  // Attaches to QZ_LINUX_BROKER_FD and starts the reader thread "linux-root-route".
  static std::shared_ptr<Broker> from_environment();
  ~Broker();

  // A broker over a route state its caller feeds: the root reader of from_environment, or a test
  // that plays the root supervisor.
  static std::shared_ptr<Broker> over_routes(std::shared_ptr<std::mutex> mutex, std::shared_ptr<RouteState> routes,
                                             qz_base::WatchReceiver<std::uint64_t> serial, int root_pid,
                                             std::uint32_t host_uid);

  // A check callable from any thread; false for good once it has been false.
  std::function<bool()> attended_desktop_guard();

  // The native capture of a new capture group: the group task on `runtime` between the group
  // and the route's worker. One at a time ("persistent capture already active"); the flag is
  // free again the moment the task ends. With `clipboard`, the capture carries the group's
  // clipboard bridge; it always carries the statistics of the group's live worker.
  persistent_capture::PersistentCapture capture_group(const persistent_authorization::OwnerLeaseSetView& owners,
                                                      bool clipboard, const qz_base::RuntimeHandle& runtime,
                                                      qz_base::Clock* clock = nullptr);

  std::shared_ptr<std::mutex> routes_mutex;
  std::shared_ptr<RouteState> routes;
  qz_base::WatchReceiver<std::uint64_t> route_serial;
  std::shared_ptr<std::atomic<bool>> capture_active = std::make_shared<std::atomic<bool>>(false);
  int root_pid = 0;
  std::uint32_t host_uid = 0;

 private:
  Broker() = default;
  qz_base::Thread reader_;
};

// The reader thread's body, also run by tests over a socket pair: reads, applies and publishes
// until the link ends, then closes the route state and the socket.
void run_root_reader(OwnedFd socket, std::shared_ptr<std::mutex> mutex, std::shared_ptr<RouteState> routes,
                     qz_base::WatchSender<std::uint64_t> serial, int root_pid, std::uint32_t host_uid,
                     std::uint32_t expected_credential_uid = 0,
                     std::function<void(const std::string&)> on_end = nullptr);

}  // namespace qz_stream::linux_session_ipc
