// A running capture group: one task (the actor) owns the group's state and waits, in a fixed
// order, on the participants' departures, the stop request, the backend's end, its events, a
// 20 ms tick, the mailbox and the backend's media, handing each arrival to the group's state.
// Every viewer in the group gets a virtual capture handle whose commands and progress reports a
// small task of its own forwards into the actor's mailbox, one command at a time.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "host/persistent/capture.hpp"
#include "host/persistent/group_actor.hpp"

namespace qz_stream::persistent_group {

using persistent_capture::PersistentCapture;

inline constexpr std::size_t kMailbox = 32;
inline constexpr auto kActorTick = std::chrono::milliseconds(20);
inline constexpr auto kShutdownLimit = std::chrono::seconds(15);

namespace message {
struct Attach {
  GroupRegistration registration;
  // The viewer's handle, or the admission's error.
  qz_base::OneshotSender<std::variant<PersistentCapture, std::exception_ptr>> reply;
};
struct Command {
  ParticipantKey key;
  HostCommand command;
  qz_base::OneshotSender<std::monostate> ack;
};
struct Retired {
  ParticipantKey key;
  std::uint64_t epoch = 0, sequence = 0;
};
struct FrameOffered {
  ParticipantKey key;
  std::uint64_t epoch = 0, offered = 0, anchor = 0;
};
struct ClipboardCommand {
  ParticipantKey key;
  persistent_capture::ClipboardCommand command;
};
}  // namespace message
using Message =
    std::variant<message::Attach, message::Command, message::Retired, message::FrameOffered, message::ClipboardCommand>;

class PersistentGroup {
 public:
  // Starts the actor over `capture`, which must be a group's native capture ("group backend must
  // expose its completion outcome"); the owner lease set's error when its generations cannot be
  // read. The capture is dropped on every error.
  static PersistentGroup create(PersistentCapture capture, OwnerLeaseSetView owners, qz_base::RuntimeHandle runtime,
                                qz_base::Clock* clock = nullptr);

  PersistentGroup(PersistentGroup&& other) noexcept;
  PersistentGroup& operator=(PersistentGroup&&) = delete;
  // Asks the actor to stop; it winds down on its own.
  ~PersistentGroup();

  // The viewer's virtual capture, or the admission's refusal; "capture group ended" when the
  // actor is gone, "capture group admission ended" when it dropped the request.
  boost::asio::awaitable<PersistentCapture> attach(GroupRegistration registration) const;
  // Stops the group and waits for the actor's own result, at most 15 s ("capture group stop
  // barrier timed out", the actor aborted); "capture group task failed" when it was cancelled.
  static boost::asio::awaitable<void> shutdown(PersistentGroup group);
  bool is_closed() const;
  const OwnerLeaseSetView& owners() const { return owners_; }

 private:
  PersistentGroup(qz_base::Sender<Message> mailbox, qz_base::WatchSender<bool> stop, OwnerLeaseSetView owners,
                  qz_base::JoinHandle<void> task, qz_base::Clock& clock);

  std::optional<qz_base::Sender<Message>> mailbox_;
  std::optional<qz_base::WatchSender<bool>> stop_;
  OwnerLeaseSetView owners_;
  std::optional<qz_base::JoinHandle<void>> task_;
  qz_base::Clock* clock_;
};

}  // namespace qz_stream::persistent_group
