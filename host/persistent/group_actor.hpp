// The state of one capture group as its actor sees it: several viewers of one desktop share one
// backend capture, and everything that changes who is in the group, what the backend is asked
// and which frames reach whom goes through this one object, one call at a time. It never waits:
// the task around it waits on its sources and hands each arrival here. Offers to participants
// never block, so one slow viewer costs the group at most the bounded time until it is dropped.
// A thrown error fails the whole group; the caller then runs fail_closed().
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "host/persistent/capture.hpp"
#include "host/persistent/capture_ipc.hpp"
#include "host/persistent/lease_set.hpp"

namespace qz_stream::persistent_group {

using persistent_authorization::OwnerLeaseSetView;
using persistent_authorization::ParticipantKey;
using persistent_authorization::ParticipantLeaseView;
using windows_media_ipc::CaptureProfile;
using windows_media_ipc::HostCommand;
using windows_media_ipc::MediaPacket;
using windows_media_ipc::SessionEvent;

using windows_media_ipc::SharedMedia;

inline constexpr std::size_t kMaxParticipants = 20;
inline constexpr std::size_t kParticipantMediaQueue = 2;
inline constexpr std::size_t kParticipantClipboardQueue = 2;
inline constexpr std::size_t kPrereadyBound = 2;
inline constexpr std::size_t kRetirementHorizon = 3;
inline constexpr std::size_t kDeferralFreeSlots = 23;  // fewer free backend slots than this defer
inline constexpr auto kRetirementDeadline = std::chrono::milliseconds(500);
inline constexpr auto kBackpressureLimit = std::chrono::milliseconds(500);
inline constexpr auto kDeferredDeadline = std::chrono::seconds(2);
inline constexpr auto kStartLimit = std::chrono::seconds(5);
// The largest legal cursor record (a 256x256 shape with its header).
inline constexpr std::size_t kMaxGroupCursor = 262'168;
inline constexpr std::uint32_t kMaxGroupFrame = 8'388'608;
inline constexpr std::uint32_t kCloseCode = 3;
// The input stream the broker's task opens when it enables a participant's input. The actor
// never changes streams, so every input it maps belongs to that one; a lower stream would be
// dropped there as stale.
inline constexpr std::uint64_t kGroupInputStream = 1;

using persistent_capture::kCompatSealed;
using persistent_capture::kHevcAccepted;

// The viewer's connection as far as the group needs it.
class ParticipantConnection {
 public:
  virtual ~ParticipantConnection() = default;
  virtual bool has_close_reason() const = 0;
  virtual void close(std::uint32_t code, std::string_view reason) = 0;
  // The channel binding the connection's own handshake exports.
  virtual std::array<std::uint8_t, 32> exported_binding() const = 0;
};

struct GroupRegistration {
  std::string session_id;
  ParticipantLeaseView lease;
  std::shared_ptr<ParticipantConnection> connection;
  std::array<std::uint8_t, 32> binding{};
};

// What a participant's virtual capture holds: the group's end of it is inside the actor.
struct ParticipantHandle {
  ParticipantKey key;
  qz_base::Receiver<SessionEvent> events;
  qz_base::Receiver<SharedMedia> media;
  qz_base::WatchReceiver<bool> revoked;
  std::shared_ptr<std::atomic<std::uint8_t>> decoder_compat;
  // With the group's clipboard bridge only: the desktop's clipboard for this viewer, and the
  // epoch in which its exchange is open (0: closed).
  std::optional<qz_base::Receiver<persistent_capture::ClipboardPacket>> clipboard_packets;
  std::optional<qz_base::WatchReceiver<std::uint64_t>> clipboard_epoch;
};

class GroupActorCore {
 public:
  struct Setup {
    OwnerLeaseSetView owners;
    qz_base::Sender<HostCommand> backend;  // the backend capture's command queue
    const qz_base::Clock* clock = nullptr;  // the machine's when null
    // The backend's clipboard bridge (its command queue and its epoch), when it has one.
    std::optional<qz_base::Sender<persistent_capture::ClipboardCommand>> clipboard_commands;
    std::optional<qz_base::WatchReceiver<std::uint64_t>> clipboard_epoch;
  };

  // Throws the owner lease set's error when its generations cannot be read.
  explicit GroupActorCore(Setup setup);

  // Admits one viewer, or throws "capture group stopping", "capture group full",
  // "registration connection binding mismatch", "capture group scope changed" or the owner
  // lease set's join error; the group is not affected by a refusal.
  ParticipantHandle attach(GroupRegistration registration);

  void command(const ParticipantKey& key, HostCommand command);
  void event(const SessionEvent& event);
  void media(MediaPacket packet) { media(std::make_shared<const MediaPacket>(std::move(packet))); }
  // The backend's packet as it arrived, shared with every participant it reaches.
  void media(SharedMedia packet);
  // The participant's connection has handed (or dropped) every frame up to `sequence` of `epoch`.
  void retired(const ParticipantKey& key, std::uint64_t epoch, std::uint64_t sequence);
  // The periodic checks (every 20 ms); `backend_media_waiting` when the backend's media queue
  // holds a packet the group has not pulled.
  void tick(bool backend_media_waiting = false);
  void leave(const ParticipantKey& key, bool notify);
  // The group's handle asked the group to stop.
  void request_stop();
  // The desktop's clipboard of the group's epoch, offered to every admitted viewer that may use
  // the clipboard; a full queue gives up its oldest text for it.
  void clipboard_packet(const persistent_capture::ClipboardPacket& packet);
  // A viewer's clipboard text, passed to the backend only from a live viewer that may use the
  // clipboard, in the group's epoch (a full backend queue gives up its oldest text for it);
  // anything else is dropped.
  void clipboard_command(const ParticipantKey& key, persistent_capture::ClipboardCommand command);
  // The backend's clipboard bridge is gone: every viewer's exchange closes.
  void drop_clipboard();
  bool has_clipboard() const { return setup_.clipboard_commands.has_value(); }
  // Media may be pulled from the backend only while this holds.
  bool media_credit_ready() const;
  bool preready_room() const { return preready_.size() < kPrereadyBound; }
  // The stop barrier: stopped, acknowledged and every remaining participant released.
  bool stop_barrier() const;
  // The normal end after the barrier: remaining participants get Stopped.
  void finish();
  // The group failed: every remaining participant gets Failed, its revoked flag and a close.
  void fail_closed();

  // The participant's last command waits for backend room: its task's answer waits with it.
  bool holds_deferred(const ParticipantKey& key) const {
    auto it = participants_.find(key);
    return it != participants_.end() && it->second.deferred.has_value();
  }
  std::uint64_t epoch() const { return epoch_; }
  bool stopping() const { return stopping_; }
  bool ready() const { return ready_codec_.has_value(); }
  std::size_t participant_count() const { return participants_.size(); }
  std::size_t outstanding_retirements() const { return retirements_.size(); }

 private:
  struct Deferred {
    HostCommand command;
    qz_base::Instant deadline;
  };
  struct Entry {
    std::optional<CaptureProfile> profile;
    std::optional<Deferred> deferred;
    std::string session_id;
    qz_base::Instant attached_at;
    std::optional<qz_base::Instant> backpressure_since;
    std::shared_ptr<ParticipantConnection> connection;
    qz_base::Sender<SessionEvent> events;
    qz_base::Sender<SharedMedia> media;
    qz_base::WatchSender<bool> revoked;
    std::shared_ptr<std::atomic<std::uint8_t>> decoder_compat;
    std::optional<qz_base::Sender<persistent_capture::ClipboardPacket>> clipboard_packets;
    std::optional<qz_base::WatchSender<std::uint64_t>> clipboard_epoch;
    std::array<std::uint8_t, 32> binding{};
    std::uint64_t last_input_sequence = 0, offer_anchor = 0, offered_sequence = 0;
    std::uint64_t completion_observed = 0, completion_accepted = 0;
    bool joined = false, admitted = false, leaving = false, released = false;
    bool awaiting_key_frame = true, input_enabled = false;
  };
  // At most kMaxParticipants keys, kept in key order inside the set itself: a frame's pending
  // set costs no allocation however many viewers share it.
  struct KeySet {
    std::array<ParticipantKey, kMaxParticipants> keys{};
    std::size_t count = 0;
    const ParticipantKey* begin() const { return keys.data(); }
    const ParticipantKey* end() const { return keys.data() + count; }
    void insert(const ParticipantKey& k) {
      auto* first = keys.data();
      auto* at = std::lower_bound(first, first + count, k);
      if (at != first + count && *at == k) return;
      if (count == keys.size()) qz_base::fail("capture group full");
      std::move_backward(at, first + count, first + count + 1);
      *at = k;
      ++count;
    }
    void erase(const ParticipantKey& k) {
      auto* first = keys.data();
      auto* at = std::lower_bound(first, first + count, k);
      if (at == first + count || *at != k) return;
      std::move(at + 1, first + count, at);
      --count;
    }
    bool contains(const ParticipantKey& k) const { return std::binary_search(begin(), end(), k); }
    bool empty() const { return count == 0; }
  };
  struct Retirement {
    KeySet pending;
    std::uint64_t epoch = 0, sequence = 0;
    qz_base::Instant created;
  };

  qz_base::Instant now() const { return clock_.now(); }
  bool live(const ParticipantKey& key) const;
  bool live(const ParticipantKey& key, const Entry& e) const;
  void send_backend(HostCommand command);
  void emit(const ParticipantKey& key, const SessionEvent& event);
  void broadcast(const SessionEvent& event);
  void fail_with_diagnostics(const ParticipantKey& key, std::uint32_t reason, bool observed, std::uint64_t value,
                             std::uint32_t start_rejection = 0);
  void send_stop_group();
  void flush_joins();
  void reset_participants_for_epoch(bool clear_input_progress);

  void participant_joined(const ParticipantKey& key);
  void participant_left(const ParticipantKey& key);
  void epoch_event(std::uint64_t e);
  void ready_event(const windows_media_ipc::session_event::Ready& ready);

  void start(const ParticipantKey& key, Entry& e, const CaptureProfile& profile);
  std::uint32_t start_rejection(const ParticipantKey& key, const Entry& e, const CaptureProfile& profile,
                                std::uint8_t compat_before, std::uint8_t& codec) const;
  void send_mapped(const ParticipantKey& key, HostCommand mapped);
  void enqueue_mapped(const ParticipantKey& key, HostCommand mapped);
  bool mapped_current(const ParticipantKey& key, const HostCommand& mapped) const;
  void flush_deferred();

  bool clipboard_allowed(const ParticipantKey& key, const Entry& e) const;
  void refresh_clipboard_epochs();

  void distribute(const SharedMedia& packet);
  void flush_preready();
  void check_media_backpressure(bool backend_media_waiting);
  void advance_retirements();
  void check_retirement_timeouts();

  Setup setup_;
  const qz_base::Clock& clock_;
  std::uint64_t machine_generation_ = 0, group_generation_ = 0;
  std::map<ParticipantKey, Entry> participants_;  // ordered: joins go in key order
  std::optional<CaptureProfile> profile_;
  std::deque<Retirement> retirements_;
  std::deque<SharedMedia> preready_;
  std::uint64_t epoch_ = 0, last_sequence_ = 0;
  windows_media_ipc::CaptureGeometry ready_format_;
  std::optional<std::uint8_t> ready_codec_;
  bool group_started_ = false, stopping_ = false, stop_acknowledged_ = false;
};

// Zero when the two profiles agree on everything a group shares, else the first difference:
// codec 7, chroma 8, frame rate 9, encoder preference 10, selection 11, exclusions 12.
std::uint32_t profile_mismatch(const windows_media_ipc::WorkerConfig& group, const windows_media_ipc::WorkerConfig& start);

}  // namespace qz_stream::persistent_group
