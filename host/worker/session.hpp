// One capture session of the desktop-session worker: after the first command was accepted, the
// loop applies the broker's commands (permits, input, feedback, participants, clipboard, stop),
// forwards the media threads' output to the media socket and events to the control socket, and
// chooses the stop reason that the one Stopped event reports.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "host/encode/control_writer.hpp"
#include "host/overlay/handle.hpp"
#include "host/session/tool_records.hpp"
#include "host/tools/whiteboard.hpp"
#include "host/worker/input.hpp"
#include "host/worker/media.hpp"

namespace qz_host::linux::linux_session_worker {

// What the worker opens on the desktop; tests replace it.
struct WorkerEnv {
  media::MediaEnv media;
  std::function<std::unique_ptr<InjectSink>(const Bounds&)> injector;
  // A participant's tool host (whiteboard, File box) bound to its authority; its whiteboard
  // places itself over the rectangle the area source yields.
  std::function<std::shared_ptr<qz_stream::session_tools_linux::ToolHost>(
      const ParticipantKey&, std::uint64_t epoch, qz_stream::session_tools_linux::Authority,
      std::shared_ptr<const qz_stream::whiteboard_x11::AreaSource>)>
      make_tool_host;
  // The host-controls panel beside the shared screen (none: no panel): what it shows, what the
  // user's stop hands back, whether a File box is shared.
  std::function<std::optional<qz_stream::linux_host_wing::HostWing>(
      qz_stream::linux_host_wing::SnapshotSource, qz_stream::linux_host_wing::DisconnectAction, bool tools)>
      wing;
  // The boot clock, in milliseconds, that a session tool request's deadline is read on (none: the
  // machine's). A test hands in one that stands still, so that a deadline it sets is as far ahead
  // when the worker reads it as when it was written, however slow the machine.
  std::function<std::uint64_t()> tool_boot_ms;
  // Told on the worker's loop as it checks that a stop the local user confirmed is still what
  // the panel shows, with the gate's mutex: before the check takes any lock, when a lock it needs
  // is held elsewhere (the check then waits for it), and once the check and its event are done.
  // None in the product; a test holds the gate's lock across the check with it.
  enum class StopCheck { Begin, Waiting, End };
  std::function<void(StopCheck, std::mutex& gate)> stop_check;
  // Told the capture session's gate as the session begins; none in the product. A test holds the
  // gate's lock from a thread of its own, as the capture and input threads hold it for a moment.
  std::function<void(std::shared_ptr<SharedGate>)> gate_begun;

  static WorkerEnv production();
};

struct CaptureStart {
  int control_fd = -1;
  int media_fd = -1;
  int signal_fd = -1;  // SIGUSR1 and SIGTERM
  std::shared_ptr<qz_stream::linux_encode_stats::ControlWriter> writer;
  std::shared_ptr<SharedGate> gate;
  std::uint64_t epoch = 0;
  WorkerConfig config;
  WorkerAssignment assignment;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> group_scope;
  std::shared_ptr<SharedParticipantGate> participant_gate;
  std::optional<permits::ParticipantPermitRevoker> revoker;
};

// What a stop the desktop's user confirmed on `confirmed` asks of the broker, checked against what
// the panel shows now: LocalStopParticipants with the confirmed keys in a group, LocalStop for a
// single viewer. None when nothing is shown now, the confirmed picture is no longer current, or
// its form does not fit the session (a list for a single viewer, none for a group).
std::optional<WorkerEvent> local_stop_event(const qz_stream::linux_host_wing::Snapshot& confirmed,
                                            const std::optional<qz_stream::linux_host_wing::Snapshot>& current,
                                            bool group);

// Runs the capture session and its end: returns the stop reason written in Stopped, or throws
// the error that ended the session (Stopped with reason 4 is then already written).
void serve_with_capture(CaptureStart start, const WorkerEnv& env);

// One event through the control writer (2 s for clipboard text, else 100 ms); failures get the
// context "Linux worker event pipe stalled".
void write_event(qz_stream::linux_encode_stats::ControlWriter& writer, const WorkerEvent& event);
// One media packet, bounded by the smaller of 100 ms and the permit's time left.
void write_media(SharedGate& gate, int media_fd, const MediaPacket& packet);

}  // namespace qz_host::linux::linux_session_worker
