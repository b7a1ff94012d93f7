// The support children: qz-client in support mode for the person who helps, qz-host in support
// mode for the person who is helped. The launcher proves the program, starts it with its launch
// line on standard input, reads its event lines on a thread of its own, records a support
// viewer's lifecycle in the support audit log, and stops and reaps it; a child it lets run on
// is reaped in the background. No child is left unreaped, and nothing is signalled but the
// child this handle started.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "base/fd.hpp"
#include "stream/support/events.hpp"
#include "stream/support/launch.hpp"

namespace qz_launcher::support {

namespace rt = qz_stream::support_runtime;

// A started child's process, shared by its handle, the host registry and a background reaper;
// every user takes the mutex for a short poll, kill or wait.
struct SharedProcess {
  std::mutex mutex;
  pid_t pid = -1;
  std::optional<int> status;  // its wait status once it was waited for (exactly once)
};

// What the launcher knows of one support viewer, for its exit line.
struct ViewerLifecycle {
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::optional<int> raw_status;
  std::optional<rt::ViewerTerminal> terminal;
  bool connected_seen = false;
  bool stop_requested = false;
  bool events_ended = false;
  bool exit_audited = false;
  std::optional<rt::ViewerStopReason> stop_reason;
};
struct SharedLifecycle {
  std::mutex mutex;
  ViewerLifecycle record;
};

class SupportChild {
 public:
  SupportChild(const SupportChild&) = delete;
  SupportChild& operator=(const SupportChild&) = delete;
  SupportChild(SupportChild&& other) noexcept;
  SupportChild& operator=(SupportChild&&) = delete;
  // Stops the child with owner_dropped, unless it was released or its retain flag is present
  // and true: then the child runs on and a background thread reaps it.
  ~SupportChild();

  // The events in the order the child printed them; Closed once its output has ended.
  qz_base::RecvResult<rt::SupportEvent> try_next() const { return events_.try_recv(); }

  // The wait status once the child has exited (recorded, not counted as a stop), else none.
  std::optional<int> try_wait();
  // Closes its input, kills it (SIGKILL) unless it had already exited, and waits for it. A
  // viewer records `reason` as its stop reason unless one is recorded already.
  void stop_for(rt::ViewerStopReason reason);

  // Lets a host child go for enrollment: marked released (its drop leaves it running and reaps
  // it in the background) and its input closed, which tells it to give the capture up. Works on
  // a child that has exited already; "not an owned support host" for a viewer; a failed poll
  // of the process is thrown.
  void release_for_enrollment();

  pid_t id() const noexcept { return process_->pid; }
  bool host() const noexcept { return host_; }
  const std::shared_ptr<SharedProcess>& process() const noexcept { return process_; }

  // Set by an attended window while it hands its host over: true keeps the child running when
  // the handle goes.
  std::shared_ptr<std::atomic<bool>> retain;
  bool released = false;

 private:
  friend SupportChild spawn(const rt::LaunchConfig& config, bool host);
  SupportChild(std::shared_ptr<SharedProcess> process, std::shared_ptr<SharedLifecycle> lifecycle,
               qz_base::Receiver<rt::SupportEvent> events, int input, bool host, std::thread reader,
               std::shared_ptr<qz_base::Fd> reader_stop);
  void close_input() noexcept;
  void leave_running() noexcept;
  // Tells the output's reader to finish with what the pipe holds and joins it; a child that
  // runs on (`keep`) keeps its reader.
  void finish_reader(bool keep) noexcept;

  std::shared_ptr<SharedProcess> process_;
  std::shared_ptr<SharedLifecycle> lifecycle_;  // viewers only
  qz_base::Receiver<rt::SupportEvent> events_;
  int input_ = -1;
  bool host_ = false;
  std::thread reader_;
  std::shared_ptr<qz_base::Fd> reader_stop_;  // an event counter the reader polls
};

// Starts a support child of the given role: the launch settings checked, the program proven
// (a viewer's qz-client beside the launcher carrying the support marker; a host's qz-host by
// the host program check, then the marker, no company policy and no live capture owner), then
// started with the launch line written and wiped.
SupportChild spawn(const rt::LaunchConfig& config, bool host);
SupportChild spawn_viewer(const rt::LaunchConfig& config);

// The support host children started by this launcher, for the attended windows that look for
// one by process id; entries whose process handle is gone are pruned by the next user.
struct HostChildren {
  std::mutex mutex;
  std::vector<std::weak_ptr<SharedProcess>> children;
};
HostChildren& password_host_children();

// The account host's stop that never takes a support host child of this launcher for it: true
// when `pid` is such a child still running (left alone), else what `stop_expected` (the live
// host's proved stop) says for it; false when a lock was poisoned or a poll failed.
bool stop_account_host(pid_t pid, std::chrono::milliseconds limit,
                       const std::function<bool(pid_t, std::chrono::milliseconds)>& stop_expected = {});

// ---- the pieces, each with its own rule ----------------------------------------------------------

// "support executable too large" above 1 GiB; the 47 marker bytes searched in one streamed pass
// ("Quenzel 업데이트가 필요합니다. ..." without them); open and read errors as they are.
void check_support_marker(const std::filesystem::path& program);

// The event of one output line: "QUENZEL_SUPPORT_EVENT " and one event's JSON, only white space
// after it; none for every other line.
std::optional<rt::SupportEvent> event_from_line(std::string_view line);

// A viewer's lifecycle after one event: connected is remembered; stopped fills an empty outcome,
// failed replaces nothing but stopped or failed, the two failures with codes always win.
void note_event(ViewerLifecycle& record, const rt::SupportEvent& event);

// The exit line's record from what is known now.
rt::AuditViewerExit exit_record(const ViewerLifecycle& record, std::uint64_t now_ms,
                                std::chrono::steady_clock::time_point now);

// Whether start-up phase lines are written: QZ_STARTUP_TRACE is exactly "1".
bool startup_trace_enabled();

// Where the lifecycle lines go; the support audit log unless a test gives another sink.
using LifecycleSink = std::function<void(const rt::LifecycleRecord&)>;
void set_lifecycle_sink_for_tests(LifecycleSink sink);

}  // namespace qz_launcher::support
