#include "client/input/dispatch.hpp"

#include "base/error.hpp"

namespace qz_stream::input_dispatch {

void InputDispatcher::set_requested_gamepad_kind(std::uint8_t kind) {
  std::lock_guard lock(mutex_);
  gamepad_kind_ = kind;
}

InputSession InputDispatcher::begin_session(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  generation_ = generation;
  fenced_ = 0;
  suspended_ = false;
  return InputSession(generation);
}

bool InputDispatcher::suspend(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (generation != generation_ || suspended_) return false;
  suspended_ = true;
  return true;
}

void InputDispatcher::fence_capture_epoch(std::uint64_t generation, std::uint64_t epoch) {
  std::lock_guard lock(mutex_);
  if (generation != generation_) return;
  if (epoch == 0 || epoch <= fenced_) qz_base::fail("invalid capture epoch");
  if (suspended_) qz_base::fail("input session suspended");
  fenced_ = epoch;
}

bool InputDispatcher::suspended() const {
  std::lock_guard lock(mutex_);
  return suspended_;
}

std::uint64_t InputDispatcher::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

std::uint64_t InputDispatcher::fenced_epoch() const {
  std::lock_guard lock(mutex_);
  return fenced_;
}

}  // namespace qz_stream::input_dispatch
