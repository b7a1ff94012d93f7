// The launcher's live directory synchronisation: one background worker follows the personal
// directory's inventory stream, another the company (Team) directory's, and each tells the
// window thread through a small mailbox that its list changed; the window thread then fetches
// the list again. The personal list itself is fetched by a one-shot worker that answers through
// the snapshot mailbox.
//
// Workers run on threads of their own, each with a single-threaded runtime, and share nothing
// with the window thread but their mailbox and the wake function. A worker is stopped by
// dropping it from its slot; it then ends at once, whatever it waits for.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "launcher/account/account_effects.hpp"
#include "signal/message.hpp"
#include "stream/team/directory.hpp"
#include "stream/team/lists.hpp"

namespace qz_launcher::directory_sync {

using Wake = std::function<void()>;

inline constexpr auto kFirstEventLimit = std::chrono::seconds(15);
inline constexpr auto kPingEvery = std::chrono::seconds(25);
inline constexpr auto kSilenceLimit = std::chrono::seconds(75);
inline constexpr auto kLiveResetsBackOff = std::chrono::seconds(30);
// How long a stopped worker waits for its tasks to end.
inline constexpr auto kWorkerShutdown = std::chrono::seconds(1);

// What a worker publishes: the failure classes 0 (passing: it reconnects), 1 (the source does
// not serve a stream: it ends), 2 (the credential was refused: it ends); 3 live; 4 changed.
enum Event : std::uint8_t { kTransient = 0, kUnsupported = 1, kRejected = 2, kLive = 3, kChanged = 4 };

// Statuses the window thread reads: 0 no news, 1 live, 2 reconnecting, 3 stopped (the source
// serves no stream), 4 stopped (not authorised).
class StreamMailbox {
 public:
  // Records `event` and wakes the window thread once until it takes the mailbox.
  void publish(std::uint8_t event, const Wake& wake);
  struct Taken {
    std::uint8_t status = 0;
    bool changed = false;
  };
  // The window thread's side: the news since the last take.
  Taken take();

 private:
  std::atomic<std::uint8_t> status_{0};
  std::atomic<bool> changed_{false};
  std::atomic<bool> woken_{false};
};

// The personal list's answer: the hosts, or whether the failure is worth retrying.
struct SnapshotFailure {
  bool retryable = true;
  std::string text;
};
using SnapshotOutcome = std::variant<std::vector<qz_signal::HostInfo>, SnapshotFailure>;
struct Snapshot {
  std::uint64_t generation = 0;
  SnapshotOutcome outcome;
};

class SnapshotMailbox {
 public:
  // Keeps the newest generation: an answer older than the one waiting is dropped.
  void publish(Snapshot snapshot);
  // Marks the mailbox woken: true when it was not (the caller then sends the one wake).
  bool mark_woken();
  // The window thread's side: clears woken and takes the waiting answer.
  std::optional<Snapshot> take();

 private:
  std::mutex mutex_;
  std::optional<Snapshot> entry_;
  std::atomic<bool> woken_{false};
};

// What tells one source from another, so that an unchanged one keeps its worker. Credentials
// enter only as digests.
struct Key {
  std::string source;  // the directory address, or the Team registration's authority
  std::optional<std::string> fingerprint;
  std::optional<std::string> workspace;
  std::optional<account_effects::AccountKey> account;
  std::array<std::uint8_t, 32> digest{};
  bool operator==(const Key&) const = default;
};

// The personal directory: the hosted one with the viewer credential (wiped when this goes), or a
// self-hosted one pinned to its certificate fingerprint.
struct PersonalSource {
  std::string address;
  std::optional<std::string> fingerprint;
  std::optional<std::string> credential;
  PersonalSource() = default;
  PersonalSource(const PersonalSource&) = delete;
  PersonalSource& operator=(const PersonalSource&) = delete;
  PersonalSource(PersonalSource&&) = default;
  PersonalSource& operator=(PersonalSource&&) = default;
  ~PersonalSource();
};
using Source = std::variant<PersonalSource, qz_stream::team_directory::TeamDirectory>;

// The SHA-256 of a credential's text.
std::array<std::uint8_t, 32> credential_digest(std::string_view credential);

// Follows one source until it ends (classes 1 and 2) or the caller stops awaiting it: connect,
// the first event "ready" within 15 s, then keep-alive every 25 s (over a WebSocket; nothing is
// sent over QUIC) and an end after 75 s without a sign of life; a passing failure reconnects
// after 1, 2, 4, 8, 16, then 32 s, from 1 s again after a connection that was live for 30 s.
boost::asio::awaitable<void> run(const Source& source, std::shared_ptr<StreamMailbox> mailbox, Wake wake,
                                 qz_base::Clock& clock);

// The two worker slots: 0 the personal stream, 1 the company stream.
class State {
 public:
  State(Wake wake, qz_base::Clock* clock);
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Makes `slot` run `wanted` (none: nothing). An equal key keeps the running worker (even an
  // ended one) and drops the new source. True when the slot changed.
  bool replace(std::size_t slot, std::optional<std::pair<Key, Source>> wanted);
  // Stops both workers.
  void stop();

  const Key* key(std::size_t slot) const { return slots_[slot] ? &slots_[slot]->key : nullptr; }
  // The running worker's mailbox; null for an empty slot.
  std::shared_ptr<StreamMailbox> mailbox(std::size_t slot) const {
    return slots_[slot] ? slots_[slot]->mailbox : nullptr;
  }
  std::uint64_t workers_started() const { return workers_started_; }

  // Where the personal list's worker answers.
  const std::shared_ptr<SnapshotMailbox> snapshot = std::make_shared<SnapshotMailbox>();
  const Wake wake;

 private:
  struct Worker {
    Key key;
    qz_base::OneshotSender<bool> stop;  // dropped: the worker ends
    std::shared_ptr<StreamMailbox> mailbox;
    std::uint64_t number = 0;
  };
  qz_base::Clock* clock_;
  std::array<std::optional<Worker>, 2> slots_;
  std::uint64_t workers_started_ = 0;
  // Joined when this goes, after stop() has let every worker go.
  account_effects::ProfileFetches threads_;
};

}  // namespace qz_launcher::directory_sync
