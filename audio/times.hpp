// The desktop-audio path's stage instants, for the whole-program benchmark: QUENZEL_AUDIO_TIMES
// names a file that each program appends its lines to, on the machine's monotonic clock (shared
// by every process of the machine), so that the benchmark can say where the delay goes. Off (and
// free) when the variable is unset.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

namespace qz_audio {

class AudioTimes {
 public:
  // The file QUENZEL_AUDIO_TIMES names, opened for appending; none when it is unset or cannot be
  // opened.
  static std::shared_ptr<AudioTimes> from_env();
  ~AudioTimes();
  AudioTimes(const AudioTimes&) = delete;
  AudioTimes& operator=(const AudioTimes&) = delete;

  static long long now_ns();
  // One line: a letter naming the stage, then the numbers.
  void line(char stage, long long a, long long b = 0, long long c = 0);

 private:
  explicit AudioTimes(std::FILE* f) : file_(f) {}
  std::mutex mutex_;
  std::FILE* file_;
};

}  // namespace qz_audio
