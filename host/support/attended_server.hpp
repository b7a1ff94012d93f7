// The persistent host's end of the attended control socket: `attended.sock` in the enrolled
// user's control directory. One launcher at a time proves it runs in that user's unlocked local
// session, hands over the launch settings of one support window, is told the window's
// generation and then hears that window's events until the window ends or it says stop. Whenever
// its connection ends, the window of that connection ends with it; every peer check is repeated
// each second, so a desktop locked mid-window ends it within about a second.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "stream/trust.hpp"
#include "stream/support/events.hpp"
#include "stream/support/launch.hpp"

namespace qz_stream::linux_service_attended {

inline constexpr qz_base::Duration kAttendedWrite = std::chrono::seconds(1);
inline constexpr qz_base::Duration kAttendedActivation = std::chrono::seconds(2);
inline constexpr qz_base::Duration kAttendedTick = std::chrono::seconds(1);

// One event of an attended window and the generation it belongs to.
struct ProtectedAttendedEvent {
  support_runtime::SupportEvent event;
  std::uint64_t generation = 0;
};

// What the server drives: the persistent host's holder of attended windows. The persistent
// host's runtime implements it; `activate` runs one accepted connection's window up to its
// publication (dropping the operation cancels it), `cancel` ends a generation's window.
class AttendedWindows {
 public:
  virtual ~AttendedWindows() = default;
  virtual boost::asio::awaitable<void> activate(support_runtime::LaunchConfig config, std::uint64_t generation) = 0;
  virtual void cancel(std::uint64_t generation, bool stop, bool retire) = 0;
};

struct ServerOptions {
  trust::Checks checks = trust::Checks::system();
  // This process's id (the service check's subject); getpid() by default.
  std::function<pid_t()> self_pid;
  qz_base::Clock* clock = &qz_base::default_clock();
};

class Server {
 public:
  // Loads the enrollment, checks that this process is the installed service of the enrolled
  // user, opens (creating) the control directory, takes the lock on "attended.lock" ("attended
  // service already running"), replaces a stale socket, binds "attended.sock" with mode 0600
  // and starts serving on `runtime`. Each step's error is returned.
  static Server start(qz_base::RuntimeHandle runtime, std::shared_ptr<AttendedWindows> windows,
                      qz_base::Receiver<ProtectedAttendedEvent> events, ServerOptions options = {});
  Server(Server&& other) noexcept;
  Server& operator=(Server&&) = delete;
  Server(const Server&) = delete;
  // Aborts the serving task (ending a current connection) and releases the lock.
  ~Server();

 private:
  Server(qz_base::JoinHandle<void> task, int lock_fd) : task_(std::move(task)), lock_fd_(lock_fd) {}
  qz_base::JoinHandle<void> task_;
  int lock_fd_ = -1;
};

}  // namespace qz_stream::linux_service_attended
