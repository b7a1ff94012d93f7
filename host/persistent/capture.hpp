// The handle every viewer connection of the persistent host talks to the desktop through: host
// commands go out on a bounded queue that never blocks the caller, session events and media come
// back, a watch says when the capture behind it is gone. Two forms: the native capture that a
// capture group owns (its task is the broker's group task, whose result is the group's completion
// outcome), and a participant's virtual capture inside a group, which also tells the group when
// the participant lets go.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "host/persistent/capture_ipc.hpp"
#include "host/persistent/command_queue.hpp"
#include "host/tools/bridge.hpp"
#include "stream/file_transfer/root.hpp"
#include "proto/control.hpp"

namespace qz_stream::persistent_capture {

using windows_media_ipc::HostCommand;
using windows_media_ipc::ParticipantKey;
using windows_media_ipc::SessionEvent;
using windows_media_ipc::SharedMedia;

// Bits of the decoder compatibility cell. Once sealed (by "start"), the flags never change.
inline constexpr std::uint8_t kHevcAccepted = 1, kCompatSealed = 2, kHevc422Accepted = 4;

// The link statistics of one capture epoch, as the control writer sends them.
struct CaptureStatistics {
  qz_base::Instant sampled_at{};
  std::uint64_t epoch = 0;
  qz_proto::control::HostLinkStats link;

  // Same non-zero epoch, not sampled in the future, and younger than 2.5 seconds.
  bool current(std::uint64_t epoch, qz_base::Instant now) const;
};

struct ClipboardCommand {
  std::uint64_t epoch = 0;
  std::string text;
};
struct ClipboardPacket {
  std::uint64_t epoch = 0;
  std::string text;
};
// The clipboard ends a viewer connection holds: commands towards the desktop, packets from it,
// and the epoch in which the exchange is open for this viewer (0: closed).
struct MacClipboardBridge {
  qz_base::Sender<ClipboardCommand> commands;
  qz_base::Receiver<ClipboardPacket> packets;
  qz_base::WatchReceiver<std::uint64_t> epoch;
};

// A frame of `epoch` was taken for the viewer; `anchor` is the epoch's first frame sequence.
struct FrameOffered {
  std::uint64_t epoch = 0, sequence = 0, anchor = 0;
  bool operator==(const FrameOffered&) const = default;
};
// Every frame packet up to `sequence` of `epoch` was handed to the viewer's sender or dropped.
struct FrameRetired {
  std::uint64_t epoch = 0, sequence = 0;
  bool operator==(const FrameRetired&) const = default;
};

using DecoderCompat = std::shared_ptr<std::atomic<std::uint8_t>>;

// How `op` ended, as a value (none: success), so that a time limit around it is the only source
// of TimedOut; a cancellation of the wait itself still throws.
boost::asio::awaitable<std::exception_ptr> outcome_of(boost::asio::awaitable<void> op);
// Rethrows a task's failure: its own Error as it stands, a cancellation or any other exception
// beneath `context`.
[[noreturn]] void rethrow_task_failure(std::exception_ptr failure, std::string_view context);

class PersistentCapture {
 public:
  using Events = qz_base::Receiver<SessionEvent>;
  using Media = qz_base::Receiver<SharedMedia>;
  using Revoked = qz_base::WatchReceiver<bool>;
  using Task = qz_base::JoinHandle<void>;

  // A handle over a task whose result nobody needs.
  static PersistentCapture from_parts(CommandSender commands, Events events, Media media, Revoked revoked, Task task,
                                      std::optional<MacClipboardBridge> clipboard = std::nullopt);
  // A group's native capture: the task's result is the group's completion outcome.
  static PersistentCapture from_group_parts(CommandSender commands, Events events, Media media, Revoked revoked,
                                            Task task, std::optional<MacClipboardBridge> clipboard = std::nullopt);
  // A participant's capture inside a group: closing it sends `key` on `leaves` once.
  static PersistentCapture from_virtual_parts(CommandSender commands, Events events, Media media, Revoked revoked,
                                              Task participant_task, ParticipantKey key,
                                              qz_base::UnboundedSender<ParticipantKey> leaves,
                                              std::optional<MacClipboardBridge> clipboard = std::nullopt);

  PersistentCapture(PersistentCapture&& other) noexcept;
  PersistentCapture& operator=(PersistentCapture&& other) noexcept;
  PersistentCapture(const PersistentCapture&) = delete;
  ~PersistentCapture() { close(); }

  // Queues `command` without waiting. Errors (with the queue's diagnostic fields): "persistent
  // broker unavailable" once revoked, "persistent command queue full", "persistent command queue
  // closed". A "start" seals the decoder compatibility cell.
  void command(HostCommand command);
  // The viewer acknowledged `epoch` as presented from `floor_sequence` on.
  void enable_input(std::uint64_t epoch, std::uint64_t floor_sequence);
  // Before "start" only: "HEVC 4:2:2 requires HEVC 4:2:0 fallback", "decoder compatibility
  // already sealed", "decoder compatibility changed concurrently".
  void set_video_caps(bool hevc, bool hevc_422);
  // "persistent frame-offered transport unavailable" when revoked or nobody listens.
  void note_frame_offered(std::uint64_t epoch, std::uint64_t offered, std::uint64_t anchor);
  // Called in order for every frame packet taken from `media` once it was handed to the viewer's
  // sender or dropped: the group retires a frame only when every participant has reported it.
  // "persistent frame-retired transport unavailable" when revoked or nobody listens; nothing on
  // a handle without retirement reports.
  void note_frame_retired(std::uint64_t epoch, std::uint64_t sequence);
  std::optional<CaptureStatistics> statistics_for_epoch(std::uint64_t epoch, qz_base::Instant now) const;
  bool is_live() const;
  bool is_group() const { return group_form_; }
  // Lets go: a virtual capture tells its group once; the task is aborted.
  void close();

  // Takes the group task and waits for its result, at most 10 s (then aborts it, waits 3 s more
  // and fails with "group adapter completion timed out"). "capture has no group completion
  // outcome" on a native handle or once the task was taken.
  boost::asio::awaitable<void> wait_group_completion(qz_base::Clock& clock = qz_base::default_clock());
  // Takes the task, aborts it and waits at most 3 s: "group capture cancellation did not finish"
  // or "capture cancellation did not finish" when it does not end in time.
  boost::asio::awaitable<void> abort_and_join(qz_base::Clock& clock = qz_base::default_clock());

  CommandSender commands;
  Events events;
  Media media;
  Revoked revoked;
  std::optional<linux_session_tools::LinuxToolBridge> tools;
  std::optional<qz_base::WatchReceiver<std::optional<CaptureStatistics>>> statistics;
  std::optional<MacClipboardBridge> clipboard;
  std::optional<qz_base::WatchSender<FrameOffered>> frame_offered;
  std::optional<qz_base::WatchSender<FrameRetired>> frame_retired;
  DecoderCompat decoder_compat;
  // A live Team owner's file sharing: the opened shared folder, and what each file stream asks
  // whether it may use it now (none: no file sharing).
  std::shared_ptr<const file_transfer_fs::FileRoot> service_root;
  std::optional<linux_session_tools::FileTransferProvider> access_provider;

 private:
  struct Cancellation {
    qz_base::UnboundedSender<ParticipantKey> leaves;
    ParticipantKey key;
    std::shared_ptr<std::atomic<bool>> left;
  };

  PersistentCapture(CommandSender c, Events e, Media m, Revoked r, Task task, bool group,
                    std::optional<MacClipboardBridge> clipboard);
  bool revoked_now() const;

  std::shared_ptr<Task> task_;   // absent once a wait took it
  std::shared_ptr<Task> abort_;  // the same task; stays for close()
  bool group_form_ = false;
  std::optional<Cancellation> cancellation_;
};

}  // namespace qz_stream::persistent_capture
