// Input from the viewers' stream tasks to the session's input thread.
//
// Each input stream gets an InputOwner; its records and its feedback queue travel as
// InputCommands on one unbounded queue to the input thread, which alone decides (through
// InputOwnership) what reaches the desktop. Senders never wait.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/channel.hpp"
#include "proto/cursor.hpp"
#include "proto/input.hpp"

namespace qz_stream::host_input {

using qz_proto::input::InputMsg;
// The sending end of a viewer's bounded queue of cursor messages (its feedback queue).
using FeedbackSender = qz_base::Sender<qz_proto::cursor::CursorMsg>;

struct RegisterFeedback {
  std::uint64_t owner = 0;
  FeedbackSender sender;
};
struct Input {
  std::uint64_t owner = 0;
  InputMsg msg;
};
struct OwnerClosed {
  std::uint64_t owner = 0;
};

// A Team participant as the input thread knows it: its id and its shared closed flag, which tells
// one participant from a later one with the same id.
struct ManagedInputIdentity {
  std::shared_ptr<const std::string> id;
  std::shared_ptr<std::atomic<bool>> closed;
};
struct StreamOpened {
  ManagedInputIdentity participant;
  std::uint64_t stream = 0;
};
struct ManagedInput {
  InputMsg msg;
  ManagedInputIdentity participant;
  std::uint64_t stream = 0;
};
struct StreamClosed {
  ManagedInputIdentity participant;
  std::uint64_t stream = 0;
};
struct ParticipantClosed {
  ManagedInputIdentity participant;
};

using InputCommand =
    std::variant<RegisterFeedback, Input, OwnerClosed, StreamOpened, ManagedInput, StreamClosed, ParticipantClosed>;

namespace detail {
struct CommandQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<InputCommand> items;
  std::size_t senders = 1;
  bool receiver = true;
};
}  // namespace detail

// A sending end of the command queue; copies are further senders.
class CommandSender {
 public:
  CommandSender() = default;
  explicit CommandSender(std::shared_ptr<detail::CommandQueue> q) : q_(std::move(q)) {}
  CommandSender(const CommandSender& other);
  CommandSender(CommandSender&& other) noexcept = default;
  CommandSender& operator=(CommandSender other) noexcept;
  ~CommandSender();

  // False when the input thread has gone (the command is dropped).
  bool send(InputCommand command) const;

 private:
  std::shared_ptr<detail::CommandQueue> q_;
};

// The input thread's end.
class CommandReceiver {
 public:
  explicit CommandReceiver(std::shared_ptr<detail::CommandQueue> q) : q_(std::move(q)) {}
  CommandReceiver(CommandReceiver&&) noexcept = default;
  CommandReceiver(const CommandReceiver&) = delete;
  // Senders find the queue closed from then on.
  ~CommandReceiver();

  enum class Status { Command, Timeout, Closed };
  // The next command, waiting at most `wait`; Closed once every sender has gone and the queue
  // is empty.
  Status recv_for(std::chrono::nanoseconds wait, std::optional<InputCommand>& out);

 private:
  std::shared_ptr<detail::CommandQueue> q_;
};

std::pair<CommandSender, CommandReceiver> command_channel();

// One input stream's handle on the input thread (a Team participant's stream carries the
// participant too). Releasing it tells the input thread that the stream has ended, so whatever it
// held is let go.
class InputOwner {
 public:
  // A fresh owner id from the process-wide counter; fails with "input owner identifiers
  // exhausted" once the counter has reached its end.
  static InputOwner create(CommandSender sender);
  static std::uint64_t next_id();

  InputOwner(InputOwner&& other) noexcept;
  InputOwner& operator=(InputOwner&&) = delete;
  InputOwner(const InputOwner&) = delete;
  ~InputOwner();

  std::uint64_t id() const { return id_; }
  // False when the input thread has gone.
  bool send(InputMsg msg) const;
  bool register_feedback(FeedbackSender sender) const;

 private:
  friend class ManagedInputParticipant;
  InputOwner(CommandSender sender, std::uint64_t id, std::optional<ManagedInputIdentity> managed = std::nullopt)
      : sender_(std::move(sender)), id_(id), managed_(std::move(managed)) {}
  CommandSender sender_;
  std::uint64_t id_ = 0;
  std::optional<ManagedInputIdentity> managed_;  // a participant's stream: the id is the stream id
  bool live_ = true;
};

// A Team participant's source of input owners, one per input stream. Shared; the release of its
// last holder closes it.
class ManagedInputParticipant {
 public:
  static std::shared_ptr<ManagedInputParticipant> create(CommandSender sender, std::string participant_id);
  ~ManagedInputParticipant();
  ManagedInputParticipant(const ManagedInputParticipant&) = delete;
  ManagedInputParticipant& operator=(const ManagedInputParticipant&) = delete;

  // Throws qz_base::Error "input participant closed", "input injector stopped" or "input owner
  // identifiers exhausted".
  InputOwner new_stream();
  void close();
  const ManagedInputIdentity& identity() const { return identity_; }

 private:
  ManagedInputParticipant(CommandSender sender, ManagedInputIdentity identity)
      : sender_(std::move(sender)), identity_(std::move(identity)) {}
  CommandSender sender_;
  ManagedInputIdentity identity_;
};

namespace detail {
// Moves the process-wide id counter, so that a test can reach its end.
void set_next_owner_id(std::uint64_t next);
}  // namespace detail

}  // namespace qz_stream::host_input
