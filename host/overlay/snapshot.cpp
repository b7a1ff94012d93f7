/*
 * Checks and rounds the captured area, decides whether a snapshot is well formed and still matches
 * a newer one, and builds the text keys of File boxes. The comparison relies on the validity
 * check, which it runs on both sides first.
 */
#include "host/overlay/snapshot.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace qz_stream::linux_host_wing {

std::optional<Bounds> Bounds::from_capture(double x, double y, double width, double height) {
  // Must come first: NaN compares false with everything and would pass the range tests below.
  for (double v : {x, y, width, height}) {
    if (!std::isfinite(v)) return std::nullopt;
  }
  constexpr double kMinI = -2147483648.0, kMaxI = 2147483647.0, kMaxU = 4294967295.0;
  if (x > kMaxI || x < kMinI || y > kMaxI || y < kMinI) return std::nullopt;
  // The test is on the unrounded size: 0.6 pixels is no area, though it would round to one.
  if (width > kMaxU || width < 1 || height > kMaxU || height < 1) return std::nullopt;
  // Rounding precedes the cast, which would otherwise truncate: -10.5 becomes -11.
  auto signed_of = [&](double v) { return static_cast<std::int32_t>(std::clamp(std::round(v), kMinI, kMaxI)); };
  auto size_of = [&](double v) { return static_cast<std::uint32_t>(std::clamp(std::round(v), 0.0, kMaxU)); };
  return Bounds{signed_of(x), signed_of(y), size_of(width), size_of(height)};
}

bool Snapshot::valid() const {
  if (generation == 0) return false;
  // No list means the whole session and is valid; an empty list is not.
  if (!participants) return true;
  const auto& p = *participants;
  if (p.empty() || p.size() > kMaxParticipants) return false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i].scope != p[0].scope || p[i].generation != p[0].generation) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (p[j] == p[i]) return false;
    }
  }
  return true;
}

bool Snapshot::still_current(const Snapshot& shown, const Snapshot& current) {
  if (!shown.valid() || !current.valid()) return false;
  // A moved or resized area also voids the action.
  if (shown.generation != current.generation || shown.bounds != current.bounds) return false;
  if (!shown.participants || !current.participants) return !shown.participants && !current.participants;
  const auto& now = *current.participants;
  // Newcomers do not matter: shown {1, 2} still holds against {1, 2, 3}, but not against {1, 3}.
  return std::all_of(shown.participants->begin(), shown.participants->end(),
                     [&](const ParticipantKey& k) { return std::find(now.begin(), now.end(), k) != now.end(); });
}

std::string participant_session_key(const ParticipantKey& key, std::uint64_t generation) {
  return fmt::format("{}:{}:{}:{}", key.scope, key.generation, key.id, generation);
}

// The word in front keeps these apart from participant keys, which begin with a number.
std::string ordinary_session_key(std::uint64_t connection) { return fmt::format("ordinary:{}", connection); }

}  // namespace qz_stream::linux_host_wing
