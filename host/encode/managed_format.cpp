/*
 * Passes one format request at a time to the encode loop and its answer back. A request stays in
 * `requested` until an answer or a withdrawal clears it; whichever comes first sets the outcome.
 */
#include "host/encode/managed_format.hpp"

#include <algorithm>

namespace qz_host::managed_format {

std::optional<std::uint64_t> ManagedFormat::request(SessionFormat format) {
  std::lock_guard lock(mutex);
  if (requested) return std::nullopt;
  const std::uint64_t generation = ++generations;
  requested = Request{generation, format};
  outcome = Outcome::Pending;
  return generation;
}

// Only the latest answer is kept: storing request 2 sets the outcome to Pending, so request 1 no
// longer counts as answered.
bool ManagedFormat::answered(std::uint64_t generation) {
  std::lock_guard lock(mutex);
  return applied == generation && outcome != Outcome::Pending;
}

bool ManagedFormat::succeeded(std::uint64_t generation, SessionFormat format) {
  std::lock_guard lock(mutex);
  return applied == generation && outcome == Outcome::Succeeded && current == format;
}

void ManagedFormat::withdraw(std::uint64_t generation) {
  std::lock_guard lock(mutex);
  if (!requested || requested->generation != generation) return;
  requested.reset();
  applied = generation;
  outcome = Outcome::Failed;
}

std::optional<Request> ManagedFormat::pending() {
  std::lock_guard lock(mutex);
  return requested;
}

bool ManagedFormat::complete(const Request& request, bool success) {
  std::lock_guard lock(mutex);
  return complete_locked(request, success);
}

// An empty `requested` equals no request, so an answer after a withdrawal changes nothing.
bool ManagedFormat::complete_locked(const Request& request, bool success) {
  if (requested != request) return false;
  requested.reset();
  applied = request.generation;
  outcome = success ? Outcome::Succeeded : Outcome::Failed;
  return true;
}

// A stale request returns before its format is marked, and a format already listed is not added
// twice.
bool ManagedFormat::fail_locked(const Request& request) {
  if (!complete_locked(request, false)) return false;
  if (std::find(failed.begin(), failed.end(), request.format) == failed.end()) failed.push_back(request.format);
  return true;
}

}  // namespace qz_host::managed_format
