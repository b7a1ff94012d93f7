/*
 * Holds the guards around a hosted session: keeping the machine awake, closing an idle viewer,
 * closing the remaining viewers once the last owner has gone, and locking the desktop. The first
 * three leave detached work behind, a thread or a coroutine, that nothing joins. That work
 * therefore reaches its state through shared or weak pointers and ends by itself on a stop flag or
 * a closed peer. Desktop locking is different: it runs a command and blocks until it has finished.
 */
#include "host/session/guards.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <xcb/xcb.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "stream/child.hpp"

namespace qz_stream::stayawake {

using namespace std::chrono_literals;

// The screen keeper: its own X connection, reset every minute until it is told to stop.
struct StayAwake::Screen {
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
};

std::unique_ptr<StayAwake> StayAwake::hold(std::string_view reason) {
  return hold_with(kInhibitor, reason);
}

// The inhibitor and the screen keeper are independent: either may fail and the other still runs.
// The result is non-null even when both fail, so callers must ask it what is actually held.
std::unique_ptr<StayAwake> StayAwake::hold_with(const std::string& program, std::string_view reason) {
  std::unique_ptr<StayAwake> s(new StayAwake());
  try {
    child::Options o;
    // `cat` reads this pipe and ends at end-of-file, so the inhibiting command lasts while the
    // write end is open. Should the host die, the kernel closes that end and the command finishes.
    o.in = child::Stream::pipe;
    o.out = child::Stream::null;
    o.err = child::Stream::null;
    auto c = child::spawn({program, "--what=sleep:idle", "--who=Quenzel", fmt::format("--why={}", reason),
                           "--mode=block", "cat"},
                          o);
    s->child_ = c.pid;
    s->pipe_ = c.in;
  } catch (const std::exception& e) {
    const auto* chained = dynamic_cast<const qz_base::Error*>(&e);
    s->failure_ = chained ? chained->chain() : std::string(e.what());
    if (s->failure_.empty()) s->failure_ = "the inhibitor did not start";
    qz_base::log::warn(
        "stay-awake: could not take a logind inhibitor, so nothing is stopping a suspend; the screen is still kept "
        "from blanking");
  }
  // xcb_connect normally reports failure through the error state of a connection object that must
  // still be released, hence the disconnect on the error path.
  xcb_connection_t* x = xcb_connect(nullptr, nullptr);
  if (x == nullptr || xcb_connection_has_error(x) != 0) {
    if (x != nullptr) xcb_disconnect(x);
    return s;
  }
  auto screen = std::make_shared<Screen>();
  try {
    // Once started, the thread owns the connection and is the one to disconnect it; the catch
    // below does so only when the thread could not be started. It holds its own reference to the
    // Screen, so the StayAwake may be destroyed first.
    qz_base::Thread keeper("qz-stay-awake", [x, screen] {
      for (;;) {
        auto cookie = xcb_force_screen_saver_checked(x, XCB_SCREEN_SAVER_RESET);
        if (xcb_generic_error_t* e = xcb_request_check(x, cookie)) {
          std::free(e);
          break;
        }
        xcb_flush(x);
        std::unique_lock lock(screen->mutex);
        // The predicate catches a stop set before the wait began and ignores spurious wake-ups.
        // True means stop; false after 60 seconds goes round for another reset.
        if (screen->wake.wait_for(lock, 60s, [&] { return screen->stop; })) break;
      }
      xcb_disconnect(x);
    });
    keeper.detach();
    s->screen_ = std::move(screen);
  } catch (const std::exception&) {
    xcb_disconnect(x);
  }
  return s;
}

std::unique_ptr<StayAwake> hold_while_hosting(bool stay_awake, bool capture, const std::string& program) {
  // Null means nothing was asked for, not that holding failed, so the caller must accept a null
  // guard.
  if (!stay_awake || !capture) return nullptr;
  auto held = StayAwake::hold_with(program, "Quenzel is hosting this screen");
  if (held->inhibiting()) {
    qz_base::log::info("stay-awake: holding this machine awake while hosting");
  } else {
    qz_base::log::warn(fmt::format("stay-awake: could not hold this machine awake ({}); hosting anyway", held->failure()));
  }
  return held;
}

StayAwake::~StayAwake() {
  // The kill reaches only child_, so closing the pipe is what lets `cat` end. The wait then reaps
  // the killed process, which would otherwise stay a zombie.
  if (pipe_ >= 0) ::close(pipe_);
  if (child_ > 0) {
    ::kill(child_, SIGKILL);
    try {
      (void)child::wait(child_);
    } catch (const std::exception&) {
    }
  }
  if (screen_) {
    {
      // Changing the flag under the mutex keeps the keeper from missing the notice between its
      // test and its sleep, which would leave it running for up to another minute.
      std::lock_guard lock(screen_->mutex);
      screen_->stop = true;
    }
    screen_->wake.notify_all();
  }
}

}  // namespace qz_stream::stayawake

namespace qz_stream::idlekick {

using namespace boost::asio::experimental::awaitable_operators;

// Shared by the watch task and the input path. The clock and arming time are set before the task
// is spawned and only read afterwards; the last input is atomic, so touch needs no lock.
struct IdleKick::State {
  qz_base::Clock* clock = nullptr;
  qz_base::Instant armed_at;
  std::atomic<std::uint64_t> last_input_ms{0};

  // A negative difference is raised to 0, because as an unsigned number it would look like an
  // enormous idle time.
  std::uint64_t since_arming_ms() const {
    const auto d = clock->now() - armed_at;
    return static_cast<std::uint64_t>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
  }
};

std::string kick_reason(std::uint32_t minutes) { return fmt::format("{}분간 입력이 없어 연결을 끊었습니다", minutes); }

namespace {

// Sleeps for what is left of the limit instead of polling. With 5 minutes (300000 ms) and input at
// 200000, the check at 300000 finds 100000 idle, sleeps 200000 more and closes at 500000 if
// nothing else arrives.
boost::asio::awaitable<void> watch(std::shared_ptr<IdleKick::State> state, std::shared_ptr<session_peer::Peer> peer,
                                   std::uint32_t minutes) {
  // Widened first: in 32 bits the product would wrap from 71583 minutes on.
  const std::uint64_t limit = std::uint64_t{minutes} * 60'000;
  for (;;) {
    const std::uint64_t since = state->since_arming_ms();
    const std::uint64_t last = state->last_input_ms.load();
    // Input may be recorded between the two reads, making last the larger; that counts as no idle
    // time instead of wrapping.
    const std::uint64_t idle = since > last ? since - last : 0;
    if (idle >= limit) {
      qz_base::log::info(fmt::format("idle-kick-timer: no input for {} minutes, disconnecting", minutes));
      peer->close(4, kick_reason(minutes));
      co_return;
    }
    // At least one second, so a remainder of a few milliseconds does not cause a burst of
    // wake-ups; the disconnect may come up to about a second late.
    const auto wait = std::chrono::milliseconds(std::max<std::uint64_t>(limit - idle, 1000));
    // The first to finish cancels the other; index 1 means the peer closed, leaving nothing to
    // watch.
    auto r = co_await (qz_base::sleep_for(*state->clock, wait) || peer->wait_closed());
    if (r.index() == 1) co_return;
  }
}

}  // namespace

IdleKick IdleKick::arm(std::shared_ptr<session_peer::Peer> peer, std::uint32_t minutes, bool accepts_input,
                       const qz_base::RuntimeHandle& runtime, qz_base::Clock& clock) {
  IdleKick kick;
  // A kick without state is inert: touch on it does nothing.
  if (minutes == 0) return kick;
  if (!accepts_input) {
    qz_base::log::warn(
        "idle-kick-timer: ignored, because this host does not accept input — with nothing able to arrive, every "
        "viewer would be idle by definition");
    return kick;
  }
  qz_base::log::info(fmt::format("idle-kick-timer: armed at {} minutes without input", minutes));
  kick.state_ = std::make_shared<State>();
  // Only the address is kept, so the clock must outlive the detached watch task.
  kick.state_->clock = &clock;
  kick.state_->armed_at = clock.now();
  runtime.spawn("qz-idle-kick", watch(kick.state_, std::move(peer), minutes)).detach();
  return kick;
}

void IdleKick::touch() const {
  if (state_) state_->last_input_ms.store(state_->since_arming_ms());
}

}  // namespace qz_stream::idlekick

namespace qz_stream::owner_disconnect {

// Returns who must be closed because of this departure. With owner 1 and viewers 2 and 3, leave(1)
// gives 2 and 3; with a second owner present it gives nothing. An unknown generation or a
// departing viewer also gives nothing, so the closures that follow do not set off more.
std::vector<std::uint64_t> Membership::leave(std::uint64_t generation) {
  auto it = members_.find(generation);
  if (it == members_.end()) return {};
  const bool was_owner = it->second;
  members_.erase(it);
  if (!was_owner) return {};
  std::vector<std::uint64_t> out;
  for (const auto& [g, owner] : members_) {
    if (owner) return {};
    out.push_back(g);
  }
  return out;
}

std::shared_ptr<OwnerDisconnect> OwnerDisconnect::make(bool on) {
  if (!on) return nullptr;
  return std::make_shared<OwnerDisconnect>();
}

void OwnerDisconnect::admit(const std::shared_ptr<OwnerDisconnect>& state, std::shared_ptr<session_peer::Peer> peer,
                            bool team_owner, const qz_base::RuntimeHandle& runtime) {
  if (!state) return;
  std::uint64_t generation = 0;
  {
    // Number, membership and peer change under one lock, so a departure handled at the same time
    // never finds a member without its peer.
    std::lock_guard lock(state->mutex_);
    if (state->generation_ == std::numeric_limits<std::uint64_t>::max()) {
      throw qz_base::Error("participant generation exhausted");
    }
    generation = ++state->generation_;
    state->membership_.join(generation, team_owner);
    state->peers_[generation] = peer;
  }
  // Weak, so that a waiting watch does not keep the state alive; once the state is gone, the watch
  // ends without closing anyone.
  std::weak_ptr<OwnerDisconnect> weak = state;
  auto watch = [](std::weak_ptr<OwnerDisconnect> weak, std::shared_ptr<session_peer::Peer> peer,
                  std::uint64_t generation) -> boost::asio::awaitable<void> {
    co_await peer->wait_closed();
    auto s = weak.lock();
    if (!s) co_return;
    // Peers are collected under the lock and closed after it is released, so closing never runs
    // with mutex_ held.
    std::vector<std::shared_ptr<session_peer::Peer>> to_close;
    {
      std::lock_guard lock(s->mutex_);
      s->peers_.erase(generation);
      for (auto g : s->membership_.leave(generation)) {
        if (auto it = s->peers_.find(g); it != s->peers_.end()) to_close.push_back(it->second);
      }
    }
    for (auto& p : to_close) p->close(0, "last Team owner disconnected");
  };
  runtime.spawn("qz-owner-watch", watch(std::move(weak), std::move(peer), generation)).detach();
}

}  // namespace qz_stream::owner_disconnect

namespace qz_stream::lock_desktop {

void lock_with(const std::vector<std::string>& argv) {
  child::Options o;
  o.in = child::Stream::null;
  const auto c = child::spawn(argv, o);
  const int status = child::wait(c.pid);
  // Death by a signal counts as failure too; only a normal exit with status 0 passes.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw qz_base::Error(fmt::format("the desktop session could not be locked ({})", child::describe_status(status)));
  }
}

// `timeout` ends loginctl after 5 seconds and exits with a non-zero status, so a hanging call
// becomes an error instead of blocking the caller indefinitely.
void lock_now() { lock_with({"/usr/bin/timeout", "5", "/usr/bin/loginctl", "lock-session"}); }

}  // namespace qz_stream::lock_desktop
