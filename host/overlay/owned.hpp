// The two providers an ordinary host's session hands its control panel: the snapshot of who is
// connected (each viewer connection numbered once, in the order it joined) and the disconnect
// action for the participants the user confirmed. Both run on the panel's thread beside the
// session's own threads, so they only try-lock: the snapshot answers busy when a lock is held,
// the disconnect action false (the panel tries it again).
//
// A template over the connection type, so the numbering and the all-or-nobody disconnect are
// tested with plain fakes; a connection needs ==, close(code, reason) and close_reason().
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/overlay/snapshot.hpp"

namespace qz_stream::linux_host_wing {

// A monitor's top-left corner in root pixels.
struct MonitorOrigin {
  double x = 0, y = 0;
};

// What the session is showing: the monitor choice (with two or more monitors 0 is all of them and
// n monitor n - 1; with fewer, n is monitor n) and the captured size in pixels.
struct CaptureSelection {
  std::uint8_t selected = 0;
  std::uint32_t width = 0, height = 0;
};

// Tries the session's capture selection without blocking; none while it is busy.
using SelectionProbe = std::function<std::optional<CaptureSelection>()>;

struct CaptureGeometry {
  std::vector<MonitorOrigin> monitors;
  SelectionProbe selection;
};

// The captured area's origin for a selection.
inline MonitorOrigin selection_origin(const std::vector<MonitorOrigin>& monitors, std::uint8_t selected) {
  if (monitors.empty()) return {};
  auto smallest = [&] {
    MonitorOrigin o = monitors.front();
    for (const auto& m : monitors) {
      o.x = std::min(o.x, m.x);
      o.y = std::min(o.y, m.y);
    }
    return o;
  };
  std::size_t index = selected;
  if (monitors.size() >= 2) {
    if (selected == 0) return smallest();
    index = std::size_t{selected} - 1;
  }
  return index < monitors.size() ? monitors[index] : smallest();
}

inline constexpr std::uint64_t kStopCode = 0;
inline constexpr const char* kStopReason = "stopped by local host";

template <class Connection>
class OwnedSession {
 public:
  // The viewers' connections in list order, or none while the list is busy.
  using Viewers = std::function<std::optional<std::vector<Connection>>()>;

  // The number the session gives a viewer's connection in its File box key
  // (ordinary_session_key); without it no participant has a File box.
  using Number = std::function<std::uint64_t(const Connection&)>;

  OwnedSession(Viewers viewers, CaptureGeometry capture, std::uint64_t generation, Number number = {})
      : viewers_(std::move(viewers)), capture_(std::move(capture)), generation_(generation), number_(std::move(number)) {}

  // The File box key of a participant this session numbered, or none while the records are busy
  // or the participant is not one of them.
  std::optional<std::string> box_key(const ParticipantKey& key) {
    if (!number_ || key.scope != kOwnedScope || key.generation != generation_) return std::nullopt;
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    auto it = std::find_if(records_.begin(), records_.end(), [&](const auto& r) { return r.first == key.id; });
    if (it == records_.end()) return std::nullopt;
    return ordinary_session_key(number_(it->second));
  }

  // Busy while the viewer list, the records or the capture selection is held elsewhere.
  SnapshotAnswer snapshot() {
    auto viewers = viewers_();
    if (!viewers) return SnapshotAnswer::held();
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return SnapshotAnswer::held();
    if (viewers->size() > kMaxParticipants) return std::nullopt;
    std::erase_if(records_, [&](const auto& r) {
      return std::find(viewers->begin(), viewers->end(), r.second) == viewers->end();
    });
    std::vector<ParticipantKey> keys;
    for (const auto& c : *viewers) {
      auto it = std::find_if(records_.begin(), records_.end(), [&](const auto& r) { return r.second == c; });
      std::uint64_t id = 0;
      if (it != records_.end()) {
        id = it->first;
      } else {
        if (next_id_ == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
        id = ++next_id_;
        records_.emplace_back(id, c);
      }
      keys.push_back({kOwnedScope, generation_, id});
    }
    lock.unlock();
    if (!capture_.selection) return std::nullopt;
    auto selection = capture_.selection();
    if (!selection) return SnapshotAnswer::held();
    const MonitorOrigin o = selection_origin(capture_.monitors, selection->selected);
    auto bounds = Bounds::from_capture(o.x, o.y, selection->width, selection->height);
    if (!bounds) return std::nullopt;
    return Snapshot{std::move(keys), generation_, *bounds};
  }

  // Closes every named participant's connection, or nobody when one of them is gone.
  bool disconnect(const Snapshot& requested) {
    auto current = snapshot().snapshot;
    if (!current || !Snapshot::still_current(requested, *current)) return false;
    auto viewers = viewers_();
    if (!viewers) return false;
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || !requested.participants) return false;
    std::vector<Connection> found;
    for (const auto& key : *requested.participants) {
      auto it = std::find_if(records_.begin(), records_.end(), [&](const auto& r) { return r.first == key.id; });
      if (it == records_.end()) return false;
      if (std::find(viewers->begin(), viewers->end(), it->second) == viewers->end()) return false;
      if (it->second.close_reason()) return false;
      found.push_back(it->second);
    }
    for (const auto& c : found) c.close(kStopCode, kStopReason);
    return true;
  }

 private:
  Viewers viewers_;
  CaptureGeometry capture_;
  std::uint64_t generation_;
  Number number_;
  std::mutex mutex_;
  std::vector<std::pair<std::uint64_t, Connection>> records_;
  std::uint64_t next_id_ = 0;
};

}  // namespace qz_stream::linux_host_wing
