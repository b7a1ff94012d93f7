// The launcher's own host shortcuts (Accept All, Kick All) and its view of the running host's
// waiting approval requests for every frame: read from the approval directory at most twice a
// second however often the frame loop asks.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/clock.hpp"
#include "launcher/shell/results.hpp"
#include "stream/settings.hpp"

namespace qz_launcher::settings_view {

// The requests the launcher shows: the host run (pid, nonce) and the waiting ids.
using Snapshot = qz_launcher::host_approval::Snapshot;

class PendingCache {
 public:
  // `read` gives the live snapshot or throws why it cannot; a failure is cached as none.
  PendingCache(qz_base::Clock& clock, std::function<Snapshot()> read) : clock_(clock), read_(std::move(read)) {}

  // The snapshot of the last read, read anew when none happened yet or 500 ms have passed.
  std::optional<Snapshot> get();

 private:
  qz_base::Clock& clock_;
  std::function<Snapshot()> read_;
  std::mutex mutex_;
  std::optional<qz_base::Instant> last_;
  std::optional<Snapshot> value_;
};

// Whether the chord stored under `key` (a launcher hot-key setting) in the viewer settings
// `config` was pressed in this frame, while no text field takes the keyboard; the press is then
// consumed. Only letters, digits, F1 to F12, Backspace, Enter, Space, Tab, Delete and Escape can
// fire: a chord on any other key never does.
bool launcher_host_hotkey(const qz_stream::settings::Conf& config, std::string_view key);

// The running host's waiting requests as the launcher shows them, read now; throws when there is
// no live host or its status cannot be trusted.
Snapshot live_pending();

// The process's one cache, over the running host's approval directory on the machine's clock.
std::optional<Snapshot> cached_host_pending();

}  // namespace qz_launcher::settings_view
