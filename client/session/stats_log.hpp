// The session statistics log (--stats-log FILE): one JSON object a line for each status snapshot
// and each presented frame, with monotonic and wall-clock stamps so that a run can be analysed
// afterwards.
//
// The window thread only serialises and offers the line to a bounded queue (1024 lines, never
// waiting); the writer thread qz-session-log owns the file, buffers 256 KiB and flushes at most
// once a second. The first write failure stops the writer for good: every later record fails
// with it, and the caller drops the log.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/thread.hpp"
#include "client/overlay/hud.hpp"

namespace qz_stream::session_log {

inline constexpr std::size_t kQueueLines = 1024;
inline constexpr std::size_t kWriteBuffer = 256 * 1024;

// What the window knows of one presented frame; timings it does not measure are NaN (written
// as null).
struct FramePresented {
  std::uint64_t frame_id = 0;
  double decode_ms = 0;
  double decoded_to_present_ms = 0;
  std::uint32_t superseded_decoded_frames = 0;
  double drawable_acquire_ms = 0;
  double texture_import_ms = 0;
  double render_submit_ms = 0;
  double pacer_wait_ms = 0;
  double present_submit_ms = 0;
  double present_path_ms = 0;
  std::uint64_t vblank_before = 0;
  std::uint64_t vblank_after = 0;
  std::uint64_t target_vblank = 0;
  bool target_already_passed = false;
};

class SessionLog {
 public:
  // Creates `path` new (an existing file is refused and left as it is: "create stats log {}")
  // and starts the writer.
  static std::unique_ptr<SessionLog> create(const std::filesystem::path& path);
  // The log over a file already open for writing (taken over: closed by the writer).
  static std::unique_ptr<SessionLog> over(int fd);
  ~SessionLog();
  SessionLog(const SessionLog&) = delete;
  SessionLog& operator=(const SessionLog&) = delete;

  // Each throws the log's failure ("session stats writer stopped: {}", "... queue exceeded
  // 1024 events") instead of waiting.
  void record(const qz_client::session_hud::Snapshot& snapshot);
  void record_frame_presented(const FramePresented& frame);

  // The common keys of a line at `at` (tests pin the instant).
  std::string line_head(std::string_view event, std::chrono::steady_clock::time_point at) const;

  struct Shared;

 private:
  SessionLog(int fd, std::chrono::steady_clock::time_point start, std::uint64_t wall_start_ns);
  void offer(std::string line);
  void throw_if_failed() const;

  std::chrono::steady_clock::time_point start_;
  std::uint64_t wall_start_ns_ = 0;
  std::shared_ptr<Shared> shared_;
  qz_base::Thread writer_;
};

// A float as the log writes it: the shortest text that reads back the same, null when not finite.
std::string json_float(double value);

// The window's hold on the log: a record that fails prints "disabling session stats log after
// write failure: {}" on standard error and drops the log; the session goes on.
class StatsLogHold {
 public:
  explicit StatsLogHold(std::unique_ptr<SessionLog> log) : log_(std::move(log)) {}
  void frame_presented(const FramePresented& frame);
  void snapshot(const qz_client::session_hud::Snapshot& snapshot);
  bool active() const { return log_ != nullptr; }

 private:
  template <class Record>
  void keep_or_drop(Record&& record);
  std::unique_ptr<SessionLog> log_;
};

}  // namespace qz_stream::session_log
