// The viewer's input dispatcher: the one queue between everything that produces input (the
// window thread, later the gamepad and pen readers) and the input stream of the current
// connection.
//
// A record is queued only while the current input session is active, and the window's records
// only under the activation they were made for, so no input crosses a reconnect or a capture
// epoch. The queue holds 256 records; when it is full, neighbouring motions merge, and when
// nothing merges the session faults rather than silently dropping a key or a button. What is
// held down is remembered so that pause_and_release can let go of all of it on the host.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "proto/input.hpp"

namespace qz_stream::input_dispatch {

using qz_proto::input::GamepadKind;
using qz_proto::input::InputMsg;
using Token = unsigned __int128;

// Why an input session or its writer stopped; the message is the error's text.
class InputError : public qz_base::ErrorType<InputError> {
 public:
  enum class Kind {
    Faulted,
    Suspended,
    Replaced,
    TimedOut,
    HostStopped,
    Io,
    FrameTooLong,
    BatchSize,
    ModeMismatch,
    InvalidEpoch,
  };
  InputError(Kind kind, std::string message) : ErrorType(std::move(message)), kind_(kind) {}
  static InputError of(Kind kind);
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

enum class SendOutcome : std::uint8_t { Queued = 0, Coalesced = 1, Dropped = 2 };
enum class Phase : std::uint8_t { Pending = 0, Active = 1, Paused = 2, Suspended = 3, Faulted = 4 };

struct QueuedInput {
  InputMsg msg;
  std::uint64_t epoch = 0;     // the capture epoch it was queued under, 0 without
  std::uint64_t sequence = 0;  // from 1 within a capture epoch
};

inline constexpr std::size_t kQueueCapacity = 256;

// What the user holds down, as seen in the records queued since the session, fence or pause
// began.
struct HeldState {
  std::array<std::optional<std::uint64_t>, 4> pads;
  std::optional<qz_proto::input::Pen> pen;
  std::map<std::uint16_t, std::uint64_t> keys;
  std::map<std::uint8_t, std::tuple<std::uint16_t, std::uint16_t, std::uint64_t>> buttons;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> pointer;

  void observe(const InputMsg& msg);
  // The records that let go of everything held, in order: keys, buttons, the pen, the pads.
  std::vector<InputMsg> releases() const;
};

// Merges `later` into `earlier` when they may be merged (same epoch; motions, wheels, pen and
// pad reports of the same state); true when merged.
bool compact_adjacent(QueuedInput& earlier, const QueuedInput& later);
// Makes room for `need` records by merging neighbours from the oldest pair on.
bool compact_for_room(std::deque<QueuedInput>& queue, std::size_t capacity, std::size_t need);

namespace detail {
struct Core;
}

class InputDispatcher;

// One connection's handle on its input session; it belongs to that connection's input stream
// writer. Releasing it suspends the session.
class InputSession {
 public:
  InputSession(InputSession&& other) noexcept;
  InputSession& operator=(InputSession&&) = delete;
  InputSession(const InputSession&) = delete;
  ~InputSession();

  std::uint64_t generation() const { return generation_; }
  // The session's capture epoch (none for a plain session); Replaced once the handle no longer
  // matches.
  std::optional<std::uint64_t> capture_epoch() const;
  bool suspend() const;
  // Up to min(max, 255) queued records, oldest first, waiting while there are none.
  boost::asio::awaitable<std::vector<QueuedInput>> next_queued_batch(std::size_t max, bool epoch_mode) const;
  // Completes (with the reason) when the session stops being usable.
  boost::asio::awaitable<InputError> wait_stopped() const;

 private:
  friend class InputDispatcher;
  InputSession(std::shared_ptr<detail::Core> core, Token token, std::uint64_t generation)
      : core_(std::move(core)), token_(token), generation_(generation) {}
  std::shared_ptr<detail::Core> core_;
  Token token_ = 0;
  std::uint64_t generation_ = 0;
};

// A shared handle: copies share one dispatcher.
class InputDispatcher {
 public:
  InputDispatcher();

  void set_requested_gamepad_kind(GamepadKind kind);
  // Starts a new session for a new input stream and replaces any previous one.
  [[nodiscard]] InputSession begin_session(std::uint64_t generation);

  std::variant<SendOutcome, InputError> send(const InputMsg& msg) const;
  std::variant<SendOutcome, InputError> send_for_active_epoch(Token activation, const InputMsg& msg) const;
  std::variant<SendOutcome, InputError> send_checked(bool check, Token activation, const InputMsg& msg) const;
  std::optional<Token> active_epoch() const;

  bool activate(std::uint64_t generation) const;
  // Throws InputError (invalid capture epoch, suspended, faulted).
  bool fence_capture_epoch(std::uint64_t generation, std::uint64_t epoch) const;
  bool activate_capture_epoch(std::uint64_t generation, std::uint64_t epoch) const;
  // Throws InputError (suspended, faulted).
  bool pause_and_release(std::uint64_t generation) const;
  bool suspend(std::uint64_t generation) const;
  void set_gamepad_types(std::uint64_t generation, std::uint8_t mask) const;
  void gamepad_capability_timeout(std::uint64_t generation) const;
  std::optional<std::string> gamepad_status() const;

  // What tests and the window look at.
  std::optional<Phase> phase() const;
  bool suspended() const;
  std::uint64_t generation() const;
  std::uint64_t fenced_epoch() const;
  std::size_t queued() const;

 private:
  std::shared_ptr<detail::Core> core_;
};

}  // namespace qz_stream::input_dispatch
