// The state machine of a capture group's broker task: the group's commands, the 75 ms tick,
// route changes and the attached worker's events and media, each handled to the end before the
// next. It owns no sockets and waits for nothing: the task around it waits on its sources, hands
// each arrival here, and gives it the means to attach a worker (wrapping the route's sockets and
// starting their readers). Every error ends the task; the task sends Failed for it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/clock.hpp"
#include "host/encode/stats.hpp"
#include "host/persistent/capture.hpp"
#include "host/worker/participants.hpp"

namespace qz_stream::linux_session_ipc::group {

using windows_media_ipc::CaptureProfile;
using windows_media_ipc::HostCommand;
using windows_media_ipc::MediaPacket;
using windows_media_ipc::WorkerEvent;

inline constexpr auto kGroupTick = std::chrono::milliseconds(75);
inline constexpr auto kStopLimit = std::chrono::seconds(7);

// The worker being stopped, as the route state knew it when the stop began.
struct StopWorkerTarget {
  std::shared_ptr<RetirementWitness> witness;
  std::uint64_t route = 0;
  std::uint32_t pid = 0;

  // Present only while `routes` records that very worker on `route`.
  static std::optional<StopWorkerTarget> capture(const RouteState& routes, std::uint64_t route, std::uint32_t pid,
                                                 std::uint32_t uid, SessionClass kind);
  bool proves_coalesced_reap(std::uint64_t old_route, std::uint64_t new_route, std::uint64_t reap_route,
                             std::uint32_t reap_pid) const;
};

class CaptureGroupCore {
 public:
  // Attaches the worker behind the route's two sockets (control, media) for `epoch`: the task
  // wraps them and starts the readers tagged (route, pid, epoch). Returns the worker's writer.
  using Attach = std::function<GroupParticipants::Write(std::pair<OwnedFd, OwnedFd> streams, const LiveRoute& lease,
                                                        std::uint64_t epoch)>;
  struct Setup {
    OwnerLeaseSetView owners;
    GenerationPair group;
    Routes routes;
    int root_pid = 0;
    std::uint32_t host_uid = 0;
    GroupParticipants::Emit emit;
    Attach attach;
    std::function<void()> detach;  // drops the worker's readers and writer
    const qz_base::Clock* clock = nullptr;  // the machine's when null
    // Publishes the newest capture statistics, or none once they no longer describe the
    // group's live worker; empty: the group carries none.
    std::function<void(std::optional<persistent_capture::CaptureStatistics>)> statistics;
    // The clipboard bridge's desktop side, when the group asked for one: packets of the desktop's
    // clipboard, offered without waiting, and the epoch in which the exchange is open (0: none).
    std::function<void(persistent_capture::ClipboardPacket)> clipboard_packet;
    std::function<void(std::uint64_t)> clipboard_epoch;
  };

  // "invalid owner group input scope", or the route state's errors.
  explicit CaptureGroupCore(Setup setup);

  void command(HostCommand command);
  void tick();
  void route_changed();
  // One worker event (or the reader's error) tagged with the attachment it came from.
  void worker_event(std::uint64_t route, std::uint32_t pid, std::uint64_t epoch,
                    const std::optional<WorkerEvent>& event);
  // One media packet (none: the reader's error). A packet the group should get is kept pending.
  void worker_media(std::uint64_t route, std::uint64_t epoch, std::optional<MediaPacket> packet);
  // A participant's session-tool call: answered here, or written to the worker, which holds at
  // most one whose caller still waits ("session tool worker busy" for another).
  void tool_call(linux_session_tools::ToolCall call);
  // Room appeared in the group's media queue: the packet to hand over now, if still valid.
  std::optional<MediaPacket> take_pending_media();
  // Before each wait of the task: published statistics that no longer describe the live,
  // ready worker of the group's route and epoch are withdrawn.
  void check_statistics();
  // A viewer's clipboard text for the desktop: written to the worker only in the group's epoch,
  // with a ready user-session worker of the live route; anything else is dropped.
  void clipboard_command(const persistent_capture::ClipboardCommand& command);

  bool has_pending_media() const { return pending_media_.has_value(); }
  bool worker_attached() const { return worker_.has_value(); }
  // The attached worker's Ready was accepted: only then is its media read, so that a key frame
  // whose reader overtook the Ready waits in its queue instead of being dropped.
  bool worker_ready() const { return worker_ && worker_->worker.ready; }
  bool stopping() const { return stopping_since_.has_value(); }
  // The stop barrier was reported: the group may let go of the task now.
  bool group_stopped() const { return group_stopped_; }
  std::uint64_t epoch() const { return epoch_; }
  std::uint64_t route() const { return route_; }
  GroupParticipants& participants() { return *participants_; }

 private:
  struct Attached {
    GroupWorker worker;
    WorkerStream stream;
    GroupParticipants::Write write;
    std::optional<linux_session_tools::Pending> pending_tool;  // goes with the worker
  };

  GroupNow now() const;
  void write(windows_media_ipc::WorkerCommand command);
  void start_group(const windows_media_ipc::host_command::StartGroup& start);
  void stop_group(const windows_media_ipc::host_command::StopGroup& stop);
  void try_attach();
  // Drops the worker and opens the next epoch; `why` goes to the log, the one place a group that
  // moved on without its viewers asking says what made it.
  void fence(std::string_view why);
  void drop_worker();
  void next_epoch();
  void maybe_group_stopped();
  void accept_ready(const windows_media_ipc::Ready& ready);
  void revoke_receipt(const windows_media_ipc::RevokeReceipt& receipt);
  void tool_reply(const windows_media_ipc::ToolReply& reply);
  void encode_stats(const windows_media_ipc::EncodeStats& sample);
  // The attached worker is ready, current and the live route's: statistics may describe it.
  bool statistics_source_live();
  void clear_statistics();
  void clipboard_changed(const windows_media_ipc::ClipboardChanged& changed);
  // A ready user-session worker of the group's epoch on the live route: clipboard may flow.
  bool clipboard_live();
  bool clipboard_enabled() const { return setup_.clipboard_packet && setup_.clipboard_epoch; }
  // The live route (the worker's when `check_worker`) or fence and false.
  bool live_or_fence(bool check_worker);

  Setup setup_;
  const qz_base::Clock& clock_;
  std::optional<GroupParticipants> participants_;
  std::optional<CaptureProfile> profile_;
  std::uint64_t epoch_ = 0;
  std::uint64_t route_ = 0;
  std::optional<Attached> worker_;
  std::optional<MediaPacket> pending_media_;
  std::optional<qz_base::Instant> stopping_since_;
  std::optional<std::uint32_t> stop_target_pid_;
  std::optional<StopWorkerTarget> stop_target_;
  bool stop_complete_ = false;
  bool group_stopped_ = false;
  Superseded superseded_;
  std::uint64_t tool_sequence_ = 0;  // the request id of the last ToolRequest written
  linux_encode_stats::Receiver stats_receiver_;
  bool statistics_published_ = false;
};

}  // namespace qz_stream::linux_session_ipc::group
