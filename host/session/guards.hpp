// The session's guards: keeping the machine awake while the host serves, disconnecting a viewer
// that sends no input for a while, ending the other participants when the last Team owner
// leaves, and locking the desktop after a session.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "host/session/peer.hpp"

namespace qz_stream::stayawake {

// A logind inhibitor against sleep and idle (systemd-inhibit running `cat` on a pipe this holder
// keeps) and a thread that resets the X screen saver every minute. Failures are printed, never
// returned; releasing it removes the inhibitor at once.
class StayAwake {
 public:
  static std::unique_ptr<StayAwake> hold(std::string_view reason);
  // The same with another inhibitor program (tests: a missing one).
  static std::unique_ptr<StayAwake> hold_with(const std::string& program, std::string_view reason);
  ~StayAwake();
  StayAwake(const StayAwake&) = delete;
  StayAwake& operator=(const StayAwake&) = delete;

  bool inhibiting() const { return child_ > 0; }
  bool keeping_screen() const { return screen_ != nullptr; }
  // Why no inhibitor is held; empty while one is.
  const std::string& failure() const { return failure_; }

  struct Screen;

 private:
  StayAwake() = default;
  pid_t child_ = -1;
  int pipe_ = -1;
  std::shared_ptr<Screen> screen_;
  std::string failure_;
};

inline constexpr const char* kInhibitor = "/usr/bin/systemd-inhibit";

// The interactive host's stay-awake: asked for and sharing the real screen, or nothing. The
// host says on its own line whether the machine is held awake; without an inhibitor it hosts
// anyway, the screen still kept from blanking.
std::unique_ptr<StayAwake> hold_while_hosting(bool stay_awake, bool capture, const std::string& program = kInhibitor);

}  // namespace qz_stream::stayawake

namespace qz_stream::idlekick {

// Closes a viewer's connection with code 4 once it has sent no input for the given minutes.
class IdleKick {
 public:
  // Minutes 0, or a host that takes no input: a disarmed kick (the second says so on standard
  // error). Otherwise the watch runs as a task on `runtime`, measured on `clock`.
  static IdleKick arm(std::shared_ptr<session_peer::Peer> peer, std::uint32_t minutes, bool accepts_input,
                      const qz_base::RuntimeHandle& runtime, qz_base::Clock& clock);
  IdleKick() = default;

  bool armed() const { return state_ != nullptr; }
  // Input arrived now.
  void touch() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

std::string kick_reason(std::uint32_t minutes);

}  // namespace qz_stream::idlekick

namespace qz_stream::owner_disconnect {

// The participants by generation, and whether each is a Team owner.
class Membership {
 public:
  void join(std::uint64_t generation, bool team_owner) { members_[generation] = team_owner; }
  // The generations whose connections must close now that `generation` left: every remaining
  // one when it was the last Team owner, else none.
  std::vector<std::uint64_t> leave(std::uint64_t generation);
  std::size_t size() const { return members_.size(); }

 private:
  std::map<std::uint64_t, bool> members_;
};

class OwnerDisconnect {
 public:
  // None when the option is off.
  static std::shared_ptr<OwnerDisconnect> make(bool on);
  // Registers a participant; when its connection closes and it was the last Team owner, the
  // others are closed with code 0 "last Team owner disconnected".
  static void admit(const std::shared_ptr<OwnerDisconnect>& state, std::shared_ptr<session_peer::Peer> peer,
                    bool team_owner, const qz_base::RuntimeHandle& runtime);

 private:
  std::mutex mutex_;
  std::uint64_t generation_ = 0;
  Membership membership_;
  std::map<std::uint64_t, std::shared_ptr<session_peer::Peer>> peers_;
};

}  // namespace qz_stream::owner_disconnect

namespace qz_stream::lock_desktop {

// `/usr/bin/timeout 5 /usr/bin/loginctl lock-session`; "the desktop session could not be locked
// ({})" with the exit status when it fails.
void lock_now();
// The same with another command line (tests).
void lock_with(const std::vector<std::string>& argv);

}  // namespace qz_stream::lock_desktop
