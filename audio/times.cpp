/*
 * Appends stage lines to a file named by the environment, one at a time under a mutex. from_env
 * gives either a recorder with an open file or a null pointer, which means that nothing is
 * recorded.
 */
#include "audio/times.hpp"

#include <cstdlib>

namespace qz_audio {

std::shared_ptr<AudioTimes> AudioTimes::from_env() {
  const char* path = std::getenv("QUENZEL_AUDIO_TIMES");
  // A variable set to nothing counts as unset.
  if (path == nullptr || *path == '\0') return nullptr;
  std::FILE* f = std::fopen(path, "a");
  if (f == nullptr) return nullptr;
  // std::make_shared could not call the private constructor.
  return std::shared_ptr<AudioTimes>(new AudioTimes(f));
}

AudioTimes::~AudioTimes() { std::fclose(file_); }

long long AudioTimes::now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void AudioTimes::line(char stage, long long a, long long b, long long c) {
  std::lock_guard lock(mutex_);
  std::fprintf(file_, "%c %lld %lld %lld\n", stage, a, b, c);
}

}  // namespace qz_audio
