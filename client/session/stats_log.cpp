#include "client/session/stats_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include <fmt/format.h>

#include "stream/managed/policy.hpp"

namespace qz_stream::session_log {

namespace {

constexpr auto kWait = std::chrono::milliseconds(100);
constexpr auto kFlushEvery = std::chrono::seconds(1);

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

struct SessionLog::Shared {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> lines;
  bool stop = false;
  bool writer_gone = false;
  std::optional<std::string> failure;
  int fd = -1;
};

namespace {

// Writes all of `data`; the failure text on an error.
std::optional<std::string> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return qz_base::IoError::last().message();
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

void writer(std::shared_ptr<SessionLog::Shared> shared) {
  std::string buffer;
  buffer.reserve(kWriteBuffer);
  auto last_flush = std::chrono::steady_clock::now();
  std::optional<std::string> failure;
  for (;;) {
    std::optional<std::string> line;
    bool stop = false;
    {
      std::unique_lock lock(shared->mutex);
      shared->cv.wait_for(lock, kWait, [&] { return shared->stop || !shared->lines.empty(); });
      if (!shared->lines.empty()) {
        line = std::move(shared->lines.front());
        shared->lines.pop_front();
      } else if (shared->stop) {
        stop = true;
      }
    }
    if (line) {
      if (buffer.size() + line->size() > kWriteBuffer) {
        if (auto e = write_all(shared->fd, buffer)) {
          failure = fmt::format("write stats log: {}", *e);
          break;
        }
        buffer.clear();
      }
      buffer += *line;
    }
    if (stop) break;
    if (std::chrono::steady_clock::now() - last_flush >= kFlushEvery) {
      if (auto e = write_all(shared->fd, buffer)) {
        failure = fmt::format("flush stats log: {}", *e);
        break;
      }
      buffer.clear();
      last_flush = std::chrono::steady_clock::now();
    }
  }
  if (!failure) (void)write_all(shared->fd, buffer);  // the final flush of a stop
  ::close(shared->fd);
  std::lock_guard lock(shared->mutex);
  if (failure) shared->failure = std::move(failure);
  shared->writer_gone = true;
  shared->lines.clear();
}

}  // namespace

std::string json_float(double value) {
  if (!std::isfinite(value)) return "null";
  return fmt::format("{}", value);
}

std::unique_ptr<SessionLog> SessionLog::create(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) throw qz_base::Error(fmt::format("create stats log {}", path.string()), qz_base::IoError::last());
  return over(fd);
}

std::unique_ptr<SessionLog> SessionLog::over(int fd) {
  const auto start = std::chrono::steady_clock::now();
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  if (wall.count() < 0) {
    ::close(fd);
    qz_base::fail("system clock is before the Unix epoch");
  }
  const auto wall_ns = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count());
  return std::unique_ptr<SessionLog>(new SessionLog(fd, start, wall_ns));
}

SessionLog::SessionLog(int fd, std::chrono::steady_clock::time_point start, std::uint64_t wall_start_ns)
    : start_(start), wall_start_ns_(wall_start_ns), shared_(std::make_shared<Shared>()) {
  shared_->fd = fd;
  try {
    writer_ = qz_base::Thread("qz-session-log", [shared = shared_] { writer(shared); });
  } catch (const std::system_error& e) {
    ::close(fd);
    throw qz_base::Error("spawn session stats writer", qz_base::IoError(e.code()));
  }
}

SessionLog::~SessionLog() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stop = true;
  }
  shared_->cv.notify_all();
  if (writer_.joinable()) {
    try {
      writer_.join();
    } catch (const std::exception&) {
      // A failure of the writer was already stored for the records; the drop swallows it.
    }
  }
}

std::string SessionLog::line_head(std::string_view event, std::chrono::steady_clock::time_point at) const {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(at - start_).count();
  const std::uint64_t mono = since < 0 ? 0 : static_cast<std::uint64_t>(since);
  return fmt::format(R"({{"schema_version":1,"source":"quenzel_viewer","event":"{}","monotonic_ns":{},)"
                     R"("wall_time_unix_ns":{})",
                     event, mono, saturating_add(wall_start_ns_, mono));
}

void SessionLog::offer(std::string line) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->writer_gone) {
      if (shared_->failure) qz_base::fail("session stats writer stopped: {}", *shared_->failure);
      qz_base::fail("session stats writer stopped");
    }
    if (shared_->lines.size() >= kQueueLines) qz_base::fail("session stats writer queue exceeded {} events", kQueueLines);
    shared_->lines.push_back(std::move(line));
  }
  shared_->cv.notify_one();
}

void SessionLog::throw_if_failed() const {
  std::lock_guard lock(shared_->mutex);
  if (shared_->failure) qz_base::fail("session stats writer stopped: {}", *shared_->failure);
}

void SessionLog::record(const qz_client::session_hud::Snapshot& snapshot) {
  const auto at = std::chrono::steady_clock::now();
  throw_if_failed();
  std::string line;
  line.reserve(384);
  line = line_head("session_snapshot", at);
  line += ',';
  line += qz_client::session_hud::json_members(snapshot);
  line += "}\n";
  offer(std::move(line));
}

void SessionLog::record_frame_presented(const FramePresented& f) {
  const auto at = std::chrono::steady_clock::now();
  throw_if_failed();
  std::string line;
  line.reserve(384);
  line = line_head("viewer_frame_presented", at);
  line += fmt::format(
      R"(,"frame_id":{},"decode_ms":{},"decoded_to_present_ms":{},"superseded_decoded_frames":{},)"
      R"("drawable_acquire_ms":{},"texture_import_ms":{},"render_submit_ms":{},"pacer_wait_ms":{},)"
      R"("present_submit_ms":{},"present_path_ms":{},"vblank_before":{},"vblank_after":{},"target_vblank":{},)"
      R"("target_already_passed":{}}})",
      f.frame_id, json_float(f.decode_ms), json_float(f.decoded_to_present_ms), f.superseded_decoded_frames,
      json_float(f.drawable_acquire_ms), json_float(f.texture_import_ms), json_float(f.render_submit_ms),
      json_float(f.pacer_wait_ms), json_float(f.present_submit_ms), json_float(f.present_path_ms), f.vblank_before,
      f.vblank_after, f.target_vblank, f.target_already_passed);
  line += '\n';
  offer(std::move(line));
}

template <class Record>
void StatsLogHold::keep_or_drop(Record&& record) {
  if (!log_) return;
  try {
    record();
  } catch (const qz_base::Error& e) {
    qz_stream::diagnostic_output::stderr_line(fmt::format("disabling session stats log after write failure: {}", e.chain()));
    log_.reset();
  }
}

void StatsLogHold::frame_presented(const FramePresented& frame) {
  keep_or_drop([&] { log_->record_frame_presented(frame); });
}

void StatsLogHold::snapshot(const qz_client::session_hud::Snapshot& snapshot) {
  keep_or_drop([&] { log_->record(snapshot); });
}

}  // namespace qz_stream::session_log
