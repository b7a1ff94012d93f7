// What the host's control panel shows and acts on: the captured area, the participants by key
// and the session generation, with the rules that decide whether a snapshot may be shown at all
// and whether an action the user confirmed on an older one still applies to the current one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qz_stream::linux_host_wing {

// The captured screen area in root-window pixels.
struct Bounds {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 1, height = 1;
  bool operator==(const Bounds&) const = default;

  // None for a value that is not finite or lies outside the i32 range (x, y) or 1..2^32-1
  // (width, height) before rounding; else each value rounded half away from zero.
  static std::optional<Bounds> from_capture(double x, double y, double width, double height);
};

// One participant across snapshots.
struct ParticipantKey {
  std::uint64_t scope = 0, generation = 0, id = 0;
  bool operator==(const ParticipantKey&) const = default;
};

inline constexpr std::size_t kMaxParticipants = 20;
// The scope of the keys the ordinary host's sessions make for their viewers.
inline constexpr std::uint64_t kOwnedScope = ~std::uint64_t{0};

struct Snapshot {
  // None: the session as a whole, one unnamed target.
  std::optional<std::vector<ParticipantKey>> participants;
  std::uint64_t generation = 0;
  Bounds bounds;
  bool operator==(const Snapshot&) const = default;

  // Generation not 0; a list of 1 to 20 distinct keys sharing the first key's scope and
  // generation (or no list).
  bool valid() const;
  // Whether an action on `shown` may still be carried out against `current`: both valid, the
  // same generation and bounds, and every shown participant still present.
  static bool still_current(const Snapshot& shown, const Snapshot& current);
  // The participants' count as the panel draws it: 1 for a session without a list.
  std::size_t count() const { return participants ? participants->size() : 1; }
};

// A session's answer to the panel's question of what to show. The session's state is only tried,
// never waited for, so besides a snapshot and nothing (nobody to show) there is a third answer:
// busy, a lock it needs was held by a session thread at that moment. Busy says nothing about who
// is there; the panel keeps what it showed rather than read it as everyone gone.
struct SnapshotAnswer {
  std::optional<Snapshot> snapshot;
  bool busy = false;

  SnapshotAnswer() = default;
  SnapshotAnswer(std::nullopt_t) {}
  SnapshotAnswer(Snapshot s) : snapshot(std::move(s)) {}
  SnapshotAnswer(std::optional<Snapshot> s) : snapshot(std::move(s)) {}
  static SnapshotAnswer held() {
    SnapshotAnswer a;
    a.busy = true;
    return a;
  }
};

// The File box key of a participant's session: "{scope}:{generation}:{id}:{snapshot generation}".
std::string participant_session_key(const ParticipantKey& key, std::uint64_t generation);

// The File box key of one viewer of the ordinary host's session: "ordinary:" and the number of
// its connection. The session names the viewer's File box so, and the panel finds it through
// the connection its participant number stands for.
std::string ordinary_session_key(std::uint64_t connection);

// The File box key of a shown participant, given the snapshot's generation; none when it is not
// known (this turn).
using BoxKeyOf = std::function<std::optional<std::string>(const ParticipantKey&, std::uint64_t generation)>;

}  // namespace qz_stream::linux_host_wing
