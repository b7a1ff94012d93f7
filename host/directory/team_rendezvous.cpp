/*
 * Keeps one outgoing WebSocket to a Team controller while the host is ready, and turns the notices
 * received on it into relay permissions and armed rendezvous. start() checks the URL and spawns
 * run(), which waits for readiness, connects, hands the link to serve() and backs off before the
 * next round. serve() races four event sources in a loop; a separate reader task feeds it messages
 * through a channel, and handle_incoming() acts on the notices. These stages share the readiness
 * watch: false holds back or drops a connection attempt but leaves a served channel alone, while a
 * lost sender ends the task.
 */
#include "host/directory/team_rendezvous.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <random>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "base/log.hpp"
#include "host/directory/first_of.hpp"
#include "host/directory/punch.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qz_stream::team_rendezvous {

namespace asio = boost::asio;
using qz_signal::wss::WssRx;
using qz_signal::wss::WssTx;
using signal_client::ArmedRendezvous;
using signal_client::MediaSockets;
using signal_client::RelaySlot;

std::string rendezvous_url(std::string_view controller) {
  const auto colon = controller.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(controller[0]))) {
    qz_base::fail("relative URL without a base");
  }
  std::string scheme;
  for (char c : controller.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      qz_base::fail("relative URL without a base");
    }
    scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  std::string_view rest = controller.substr(colon + 1);
  std::string ws_scheme;
  if (scheme == "https") ws_scheme = "wss";
  else if (scheme == "http") ws_scheme = "ws";
  else qz_base::fail("invalid Team controller scheme");
  if (!rest.starts_with("//")) qz_base::fail("invalid Team rendezvous URL");
  rest.remove_prefix(2);
  // Without a delimiter find_first_of() gives npos, and substr() then takes the whole rest as the
  // authority.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Used only to test that a host is present: "user@" leaves nothing and "user@:9000" leaves a
  // leading colon, and both are refused.
  const std::string_view hostport = authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
  if (hostport.empty() || hostport.front() == ':') qz_base::fail("invalid Team rendezvous URL");
  // Refuses control characters, spaces, non-ASCII bytes and backslashes, so no line break can
  // reach the URL; an international host name has to come in its ASCII form.
  for (char c : authority) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '\\') qz_base::fail("invalid Team rendezvous URL");
  }
  return fmt::format("{}://{}/v2/host/rendezvous", ws_scheme, authority);
}

namespace {

// The clock is borrowed: one given in Hooks must outlive the task, which keeps only the pointer.
qz_base::Clock& clock_of(const Hooks& hooks) { return hooks.clock ? *hooks.clock : qz_base::default_clock(); }

void say(const Hooks& hooks, const std::string& line) {
  if (hooks.err) {
    hooks.err(line);
  } else {
    qz_base::log::warn(line);
  }
}

// Waits until the watch loses its sender.
asio::awaitable<void> until_closed(qz_base::WatchReceiver<bool>* ready) {
  // A changed value only starts the wait again; changed() giving false is the one normal way out.
  for (;;) {
    auto waiting = ready->changed();
    const bool open = co_await std::move(waiting);
    if (!open) co_return;
  }
}

// Last event of a reader, sent for an orderly end and for a read error alike, so serve() treats
// both the same.
struct ReadEnd {};
using ReadEvent = std::variant<qz_signal::Response, ReadEnd>;

// Runs as a task of its own, so a receive in progress is not one of the sources raced in serve().
// The channel is unbounded: messages queue up while serve() is busy with a ping.
asio::awaitable<void> read_messages(WssRx rx, qz_base::UnboundedSender<ReadEvent> tx) {
  for (;;) {
    std::optional<qz_signal::Response> msg;
    try {
      auto receiving = rx.recv();
      msg = co_await std::move(receiving);
    } catch (const boost::system::system_error& e) {
      // operation_aborted means that this coroutine is being cancelled. It must go on unwinding;
      // turned into ReadEnd, it would look like a lost connection.
      if (e.code() == asio::error::operation_aborted) throw;
      msg.reset();
    } catch (const std::exception&) {
      msg.reset();
    }
    if (!msg) {
      (void)tx.send(ReadEvent(ReadEnd{}));
      co_return;
    }
    (void)tx.send(ReadEvent(std::move(*msg)));
  }
}

// Owns a session for as long as its grant lasts; erasing the entry destroys the session.
struct Armed {
  qz_base::Instant deadline;
  std::unique_ptr<ArmedRendezvous> session;
};

// Names the source that won a round in serve(). `ready_open` has a meaning for source 0 only.
struct Event {
  int source = 0;  // 0 readiness, 1 ping, 2 sweep, 3 message
  bool ready_open = true;
};

// Tells run() what to do next: Ended leads to a back-off and a new connection, ReadinessGone ends
// the task.
enum class ChannelEnd { Ended, ReadinessGone };

// State that outlasts single connections. It has to stay an aggregate, since start() fills it with
// braces in the order of the fields.
struct Task {
  std::string url;
  std::string credential;
  MediaSockets sockets;
  std::shared_ptr<RelaySlot> relay;
  qz_base::WatchReceiver<bool> ready;
  Hooks hooks;
  // Limits the "unavailable" line to one per run of failed attempts; a successful connection
  // clears it.
  bool notice_printed = false;

  // OPENSSL_cleanse() is used because a plain memset() just before the memory is freed may be
  // optimised away.
  ~Task() { OPENSSL_cleanse(credential.data(), credential.size()); }

  // Does two independent things. A permission burst needs just a readable IP and a current relay,
  // while arming needs an address, a token and the guard's consent. A notice that fails a
  // condition is dropped without a reply.
  void handle_incoming(const qz_signal::Incoming& in, signal_client::PunchGuard& guard, std::vector<Armed>& armed,
                       std::vector<qz_base::JoinHandle<void>>& permits, const qz_base::RuntimeHandle& rt) {
    qz_base::Clock& clock = clock_of(hooks);
    boost::system::error_code bad;
    const auto ip = asio::ip::make_address(in.viewer_ip, bad);
    // Finished tasks keep their place until the next sweep. With 16 handles held, a further notice
    // gets no permission burst, but its punch grant is still considered.
    if (!bad && relay && relay->current() && permits.size() < kMaxPermissionTasks) {
      permits.push_back(rt.spawn("qz-team-permit", signal_client::permission_burst(relay, ip, clock)));
    }
    if (!in.viewer_addr || !in.punch_token) return;
    // Admission comes before the socket lookup, so the guard already remembers a grant for which
    // no socket of the family is then found.
    auto admission = guard.admit(in.viewer_ip, *in.viewer_addr, *in.punch_token, in.punch_expires_at_ms, in.punch_ttl_ms);
    if (!admission) return;
    auto socket = signal_client::socket_for_family(sockets, admission->viewer_addr);
    if (!socket) return;
    const auto now = clock.now();
    // rendezvous() takes a duration, so the time left must be positive: a grant of 3000 ms reached
    // 2 ms after admission is armed for 2998 ms.
    if (admission->deadline <= now) return;
    try {
      auto session = socket->rendezvous(admission->token, {admission->viewer_addr.address()}, {admission->viewer_addr},
                                        admission->deadline - now);
      armed.push_back(Armed{admission->deadline, std::move(session)});
    } catch (const std::exception&) {
      // Dropped without a message.
    }
  }

  // Serves one connection to its end and takes over both halves of it. The guard, the armed
  // sessions and the permission tasks are locals, so none of them carries over to the next
  // connection.
  asio::awaitable<ChannelEnd> serve(WssTx tx, WssRx rx) {
    qz_base::Clock& clock = clock_of(hooks);
    auto rt = co_await qz_base::current_runtime();
    signal_client::PunchGuard guard(clock);
    std::vector<Armed> armed;
    std::vector<qz_base::JoinHandle<void>> permits;
    // The ping ticker's first tick is taken at once: the first ping goes 20 s after connecting.
    qz_base::Instant next_ping = clock.now() + kPingPeriod;
    qz_base::Instant next_sweep = clock.now();
    auto events = qz_base::unbounded_channel<ReadEvent>();
    auto& events_rx = events.second;
    qz_base::JoinHandle<void> reader = rt.spawn("qz-team-read", read_messages(std::move(rx), std::move(events.first)));
    // However serving ends (an abort of the whole task included), the reader and the permission
    // tasks go with it.
    struct AbortAll {
      qz_base::JoinHandle<void>& reader;
      std::vector<qz_base::JoinHandle<void>>& permits;
      // Declared after the reader and the permits, this object is destroyed before them, so its
      // references are still valid here. Aborting again after the explicit clean-up below is
      // expected on the normal way out.
      ~AbortAll() {
        reader.abort();
        for (auto& p : permits) p.abort();
      }
    } abort_all{reader, permits};
    std::mt19937 random(std::random_device{}());

    ChannelEnd end = ChannelEnd::Ended;
    bool running = true;
    while (running) {
      // Rebuilt for every round. The lambdas capture by reference, so they see the current due
      // times, and `all` has to live until the race has been awaited.
      std::vector<detail::Source<Event>> all;
      all.push_back([&]() -> asio::awaitable<Event> {
        auto waiting = ready.changed();
        const bool open = co_await std::move(waiting);
        co_return Event{0, open};
      });
      all.push_back([&]() -> asio::awaitable<Event> {
        co_await qz_base::sleep_until(clock, next_ping);
        co_return Event{1};
      });
      all.push_back([&]() -> asio::awaitable<Event> {
        co_await qz_base::sleep_until(clock, next_sweep);
        co_return Event{2};
      });
      // Waits for a message without taking it: the message is taken below, once this source
      // has won, so a message can never go with a branch that lost the race.
      all.push_back([&]() -> asio::awaitable<Event> {
        auto waiting = events_rx.readable();
        co_await std::move(waiting);
        co_return Event{3};
      });
      // Varies the order in which the sources are handed to first_of(). With a rotation of 6,
      // start is 6 % 4 = 2 and the order is sweep, message, readiness, ping. Position no longer
      // tells the sources apart, which is why Event carries a number.
      const unsigned start = (hooks.rotation ? hooks.rotation() : static_cast<unsigned>(random())) % all.size();
      std::rotate(all.begin(), all.begin() + start, all.end());
      auto waiting = detail::first_of(all);
      Event ev = co_await std::move(waiting);
      switch (ev.source) {
        case 0:
          // A change to false does not end an established channel.
          if (!ev.ready_open) {
            end = ChannelEnd::ReadinessGone;
            running = false;
          }
          break;
        case 1: {
          // Counted from now and not from the missed due time, so a late loop sends no burst of
          // pings: one due at 20 s but handled at 23 s puts the next at 43 s.
          next_ping = clock.now() + kPingPeriod;
          try {
            auto pinging = tx.ping();
            // Other events wait while the ping is under way, for which kPingLimit sets the bound.
            // Apart from cancellation, an exception here ends the channel and leads to a
            // reconnect.
            co_await qz_base::timeout(clock, kPingLimit, std::move(pinging));
          } catch (const boost::system::system_error& e) {
            if (e.code() == asio::error::operation_aborted) throw;
            running = false;
          } catch (const std::exception&) {
            running = false;
          }
          break;
        }
        case 2: {
          const auto now = clock.now();
          next_sweep = now + kSweepPeriod;
          // An entry can outlive its deadline until the next sweep, normally within 250 ms.
          // Removing finished permits is what frees places under kMaxPermissionTasks.
          std::erase_if(armed, [&](const Armed& a) { return a.deadline <= now; });
          std::erase_if(permits, [](const qz_base::JoinHandle<void>& h) { return h.is_finished(); });
          break;
        }
        case 3: {
          auto taken = events_rx.try_recv();
          if (taken.status == qz_base::RecvStatus::Empty) break;
          // The status is tested first because `taken.value` may be read only when a value was
          // received. A closed channel counts as the end, like ReadEnd.
          if (taken.status != qz_base::RecvStatus::Value || std::holds_alternative<ReadEnd>(*taken.value)) {
            running = false;
            break;
          }
          // Other kinds of response are taken from the channel and ignored.
          if (const auto* in = std::get_if<qz_signal::Incoming>(&std::get<qz_signal::Response>(*taken.value))) {
            handle_incoming(*in, guard, armed, permits, rt);
          }
          break;
        }
      }
    }
    // Done before the closing handshake, which may take up to kCloseLimit; left to the
    // destructors, sessions and tasks would live on through that wait.
    armed.clear();
    for (auto& p : permits) p.abort();
    permits.clear();
    reader.abort();
    if (end == ChannelEnd::ReadinessGone) co_return end;  // the channel is dropped as it stands
    try {
      auto closing = tx.close();
      // A failed or overdue handshake changes nothing, as the channel is finished either way; only
      // cancellation is passed on.
      co_await qz_base::timeout(clock, kCloseLimit, std::move(closing));
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
    } catch (const std::exception&) {
    }
    co_return end;
  }

  // Each pass waits for readiness, connects, serves and backs off. Losing readiness before serving
  // skips the back-off, because the next pass waits for readiness anyway.
  asio::awaitable<void> run() {
    qz_base::Clock& clock = clock_of(hooks);
    auto rt = co_await qz_base::current_runtime();
    for (;;) {
      // Wait until ready.
      for (;;) {
        // The current value is looked at before waiting for a change, so a host that is already
        // ready connects at once.
        if (ready.is_closed()) co_return;
        if (ready.get_and_update()) break;
        auto waiting = ready.changed();
        const bool open = co_await std::move(waiting);
        if (!open) co_return;
      }
      // Time base for the milestones of this whole round: the line for an ended channel also
      // counts the time it was served.
      const qz_base::Instant attempt = clock.now();
      milestone(1, 0, attempt, hooks);

      Connect connect = hooks.connect ? hooks.connect : Connect([](std::string url, std::string cred) {
        return qz_signal::wss::connect_family_from(std::move(url), std::move(cred), std::nullopt, std::nullopt);
      });
      // A task of its own, so the attempt survives several rounds of the race below; each round
      // joins the same task again.
      auto attempt_task = rt.spawn("qz-team-connect", connect(url, credential));
      // Fixed once outside the loop, so readiness changes during the attempt do not extend the 5
      // s.
      const qz_base::Instant limit = attempt + kConnectLimit;
      enum class Outcome { Connected, TimedOut, Failed, NotReady, Gone } outcome = Outcome::Failed;
      std::optional<std::pair<WssTx, WssRx>> link;
      for (;;) {
        using Result = std::variant<std::monostate, bool, std::optional<std::pair<WssTx, WssRx>>>;
        std::vector<detail::Source<Result>> all;
        all.push_back([&]() -> asio::awaitable<Result> {
          try {
            auto joining = attempt_task.join();
            auto got = co_await std::move(joining);
            co_return Result(std::optional<std::pair<WssTx, WssRx>>(std::move(got)));
          } catch (const boost::system::system_error& e) {
            // Only cancellation of this task passes through; other failures become an empty
            // optional, which is read below as Outcome::Failed.
            if (e.code() == asio::error::operation_aborted) throw;
            co_return Result(std::optional<std::pair<WssTx, WssRx>>());
          } catch (const qz_base::Cancelled&) {
            co_return Result(std::optional<std::pair<WssTx, WssRx>>());
          } catch (const std::exception&) {
            co_return Result(std::optional<std::pair<WssTx, WssRx>>());
          }
        });
        all.push_back([&]() -> asio::awaitable<Result> {
          co_await qz_base::sleep_until(clock, limit);
          co_return Result(std::monostate{});
        });
        all.push_back([&]() -> asio::awaitable<Result> {
          auto waiting = ready.changed();
          const bool open = co_await std::move(waiting);
          co_return Result(open);
        });
        auto waiting = detail::first_of(all);
        Result r = co_await std::move(waiting);
        if (std::holds_alternative<std::monostate>(r)) {
          outcome = Outcome::TimedOut;
          break;
        }
        if (const bool* open = std::get_if<bool>(&r)) {
          if (!*open) {
            outcome = Outcome::Gone;
            break;
          }
          if (!ready.get()) {
            outcome = Outcome::NotReady;
            break;
          }
          continue;  // still ready: keep waiting for the connection
        }
        link = std::move(std::get<2>(r));
        outcome = link ? Outcome::Connected : Outcome::Failed;
        break;
      }
      // After a time-out or a readiness change the attempt is still running and has to be stopped.
      // A link that was won has already been moved out.
      attempt_task.abort();

      if (outcome == Outcome::Gone) co_return;
      if (outcome == Outcome::NotReady) {
        milestone(4, 0, attempt, hooks);
        continue;
      }
      if (outcome == Outcome::Connected) {
        if (ready.is_closed()) co_return;
        // Checked again because readiness may have changed at the moment the connection won the
        // race. Such a link is dropped before anything is served on it.
        if (!ready.get()) {
          link.reset();
          milestone(4, 0, attempt, hooks);
          continue;
        }
        milestone(2, 0, attempt, hooks);
        notice_printed = false;
        auto serving = serve(std::move(link->first), std::move(link->second));
        // Clears the moved-from halves, so run() holds nothing of the connection while it is being
        // served.
        link.reset();
        const ChannelEnd end = co_await std::move(serving);
        if (end == ChannelEnd::ReadinessGone) co_return;
        milestone(3, 3, attempt, hooks);
      } else {
        milestone(3, outcome == Outcome::TimedOut ? 1 : 2, attempt, hooks);
        if (!notice_printed) say(hooks, "managed rendezvous channel unavailable; retrying");
        notice_printed = true;
      }

      // Back off 5 s; a readiness change does not shorten it, a lost sender ends the task.
      std::vector<detail::Source<bool>> wait;
      const qz_base::Instant until = clock.now() + kBackOff;
      wait.push_back([&]() -> asio::awaitable<bool> {
        co_await qz_base::sleep_until(clock, until);
        co_return true;
      });
      wait.push_back([&]() -> asio::awaitable<bool> {
        auto watching = until_closed(&ready);
        co_await std::move(watching);
        co_return false;
      });
      auto backing_off = detail::first_of(wait);
      const bool go_on = co_await std::move(backing_off);
      if (!go_on) co_return;
    }
  }
};

// The coroutine's own shared_ptr keeps the Task alive while run() is suspended, since a member
// coroutine holds no more than `this`.
asio::awaitable<void> run_task(std::shared_ptr<Task> task) {
  auto running = task->run();
  co_await std::move(running);
}

}  // namespace

// Events as sent by run(): 1 attempt begun, 2 connected, 3 ended, 4 readiness withdrawn before
// serving. Event 3 carries code 1 for a time-out, 2 for a failed attempt and 3 for the end of a
// served channel; the others carry 0.
void milestone(int event, int code, qz_base::Instant attempt_start, const Hooks& hooks) {
  qz_base::Clock& clock = clock_of(hooks);
  // A wall clock set before 1970 is reported as 0, not as a negative time.
  const std::int64_t utc = std::max<std::int64_t>(0, clock.unix_ms());
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - attempt_start).count();
  say(hooks, fmt::format("managed rendezvous event={} code={} utc_ms={} elapsed_ms={}", event, code, utc, elapsed));
}

// A bad controller address is reported once and not retried: the caller still gets a Guard, on a
// task that finishes immediately. The credential is wiped here on that path because no Task exists
// yet to do it.
Guard start(const qz_base::RuntimeHandle& runtime, std::string controller, std::string host_credential,
            MediaSockets sockets, std::shared_ptr<RelaySlot> relay, qz_base::WatchReceiver<bool> ready, Hooks hooks) {
  std::string url;
  try {
    url = rendezvous_url(controller);
  } catch (const std::exception&) {
    say(hooks, "managed rendezvous URL is invalid");
    OPENSSL_cleanse(host_credential.data(), host_credential.size());
    auto nothing = []() -> asio::awaitable<void> { co_return; };
    return Guard(runtime.spawn("qz-team-rdv", nothing()));
  }
  // Braces: the task is an aggregate, which clang 14 cannot build from parentheses.
  std::shared_ptr<Task> task(new Task{std::move(url), std::move(host_credential), std::move(sockets),
                                      std::move(relay), std::move(ready), std::move(hooks)});
  return Guard(runtime.spawn("qz-team-rdv", run_task(std::move(task))));
}

}  // namespace qz_stream::team_rendezvous

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
