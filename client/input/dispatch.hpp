// The viewer's input dispatcher, reduced to what the session driver needs before the input
// paths exist: which session generation input belongs to, whether it is suspended, and the
// capture epoch it is fenced at. Nothing queues or sends input yet; the keyboard, mouse, pen and
// gamepad paths join this class with their own work.
#pragma once

#include <cstdint>
#include <mutex>

namespace qz_stream::input_dispatch {

class InputSession {
 public:
  explicit InputSession(std::uint64_t generation) : generation_(generation) {}
  std::uint64_t generation() const { return generation_; }

 private:
  std::uint64_t generation_;
};

class InputDispatcher {
 public:
  // 0 xbox, 1 ds4.
  void set_requested_gamepad_kind(std::uint8_t kind);
  // Begins input for `generation`: not suspended, no fenced epoch.
  InputSession begin_session(std::uint64_t generation);
  // For the current generation, when not suspended yet: marks input suspended and returns true.
  bool suspend(std::uint64_t generation);
  // For the current generation: records `epoch` as fenced when it is newer. Throws
  // qz_base::Error "invalid capture epoch" for 0 or an epoch that is not newer, and
  // "input session suspended" while suspended. Another generation: no effect.
  void fence_capture_epoch(std::uint64_t generation, std::uint64_t epoch);

  bool suspended() const;
  std::uint64_t generation() const;
  std::uint64_t fenced_epoch() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::uint64_t fenced_ = 0;
  bool suspended_ = true;
  std::uint8_t gamepad_kind_ = 0;
};

}  // namespace qz_stream::input_dispatch
