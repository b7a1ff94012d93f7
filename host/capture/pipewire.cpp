/*
 * Captures the desktop from a portal screen cast on a thread of its own. The thread sets up the
 * portal session, runs a PipeWire loop on its stream and copies usable buffers into packed frames,
 * which go to a bounded queue and to the `latest` slot. The starting call blocks until the first
 * format is known, a failure text arrives, the thread ends or 120 s pass. Both sides hold Shared
 * by shared_ptr, so a thread abandoned at start can outlive the handle. Stopping sets the flag
 * first and then signals the loop.
 */
#include "host/capture/pipewire.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <sdbus-c++/Error.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <variant>

#include <fmt/core.h>

#include "base/log.hpp"
#include "host/capture/libpipewire.hpp"

namespace qz_stream::capture_pipewire {

namespace pw = qz_stream::pipewire;
using Clock = std::chrono::steady_clock;
using qz_host::linux::capture::Sizes;

// Copies a mapped picture of 4 bytes per pixel into a block without row padding, cutting an odd
// last column and row. A 1367x769 picture with a stride of 5468 becomes 1366x768 with rows of 5464
// bytes, 4196352 bytes in all. Anything that does not fit the mapping gives nullopt, and the
// caller skips that buffer.
std::optional<PixelBuffer> repack(const BufferView& b, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || b.data == nullptr || b.size == 0) return std::nullopt;
  // A missing stride is taken as rows packed at the full, uncut width.
  const std::uint64_t stride = b.stride > 0 ? static_cast<std::uint64_t>(b.stride) : std::uint64_t{width} * 4;
  // Counts whole strides for the uncut height, so padding after the last row must be mapped as
  // well.
  if (stride * height + b.offset > b.mapped_len) return std::nullopt;
  const std::uint32_t w = width & ~1u, h = height & ~1u;
  const std::size_t row_bytes = static_cast<std::size_t>(w) * 4;
  if (w == 0 || h == 0) return std::nullopt;
  if (row_bytes > stride) return std::nullopt;  // rows would overlap: not a picture of this size
  // The block starts uninitialised, which is fine because the loop writes each byte of it before
  // it is handed out.
  auto block = std::make_shared_for_overwrite<std::uint8_t[]>(row_bytes * h);
  std::uint8_t* out = block.get();
  for (std::uint32_t row = 0; row < h; ++row) {
    const std::uint64_t at = b.offset + row * stride;
    if (at + row_bytes > b.mapped_len) return std::nullopt;
    std::memcpy(out + row * row_bytes, b.data + at, row_bytes);
  }
  // The aliasing constructor points at the first byte while sharing ownership of the whole array.
  return PixelBuffer(std::shared_ptr<const std::uint8_t>(std::move(block), out), row_bytes * h);
}

// ---- state shared by the handle and the capture thread ----------------------------------------

struct ScreenCapture::Shared {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> dropped{0};
  pw::QuitSignal quit;

  mutable std::mutex latest_mutex;
  std::optional<CapturedFrame> latest;

  mutable std::mutex mutex;  // the fields below
  mutable std::condition_variable cv;
  std::optional<std::variant<Sizes, std::string>> setup;
  Sizes sizes;
  std::uint64_t published = 0;
  bool ended = false;
};

namespace {

// Lives on run_pipewire()'s stack and is used by the callbacks on the loop's thread, so only what
// is reached through `shared` and `queue` needs locking.
struct PwData {
  std::shared_ptr<ScreenCapture::Shared> shared;
  std::shared_ptr<capture_x11::FrameQueue> queue;
  pw_stream* stream = nullptr;
  std::uint32_t format = SPA_VIDEO_FORMAT_UNKNOWN;
  std::uint32_t width = 0, height = 0;
  bool announced = false;
  std::uint32_t portal_width = 0, portal_height = 0;
  Clock::time_point last_report = Clock::now();
  std::uint32_t buffers = 0;
  std::uint64_t copy_ns = 0;
  int buffer_lines = 0;
};

void on_param_changed(void* user, std::uint32_t id, const spa_pod* param) {
  auto* d = static_cast<PwData*>(user);
  // A null param means the format was cleared; the last known size is then kept.
  if (param == nullptr || id != SPA_PARAM_Format) return;
  std::uint32_t media_type = 0, media_subtype = 0;
  if (spa_format_parse(param, &media_type, &media_subtype) < 0) return;
  if (media_type != SPA_MEDIA_TYPE_video || media_subtype != SPA_MEDIA_SUBTYPE_raw) return;
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) < 0) return;
  d->format = info.format;
  d->width = info.size.width;
  d->height = info.size.height;
  qz_base::log::info("[capture-pw] format VideoFormat::{} {}x{}", pw::video_format_name(info.format), d->width,
                     d->height);
  // The portal's size is optional. A 2880x1801 stream with a portal size of 1440x900 gives 2880,
  // 1800, 1440, 900; without a portal size the last two would be 2880 and 1801, uncut.
  const bool from_portal = d->portal_width != 0;
  Sizes sizes{d->width & ~1u, d->height & ~1u, from_portal ? d->portal_width : d->width,
              from_portal ? d->portal_height : d->height};
  {
    std::lock_guard lock(d->shared->mutex);
    // A later change keeps the capture running with frames of the new size; `sizes` follows so
    // that the reader sees the change rather than frames that no longer match what it was told.
    d->shared->sizes = sizes;
    // Only the first format answers the waiting start; after that `setup` keeps its value.
    if (!d->announced) d->shared->setup = sizes;
  }
  d->announced = true;
  d->shared->cv.notify_all();
}

void on_process(void* user) {
  auto* d = static_cast<PwData*>(user);
  // Drains what is queued. Each path through the body gives its buffer back, as the stream has
  // only a limited number of them.
  while (pw_buffer* b = pw_stream_dequeue_buffer(d->stream)) {
    spa_buffer* buf = b->buffer;
    if (buf->n_datas == 0) {
      pw_stream_queue_buffer(d->stream, b);
      continue;
    }
    const spa_data& data = buf->datas[0];
    BufferView view;
    view.data = static_cast<const std::uint8_t*>(data.data);
    // Memory that is not mapped gets length 0 and a null pointer, which repack() refuses.
    view.mapped_len = view.data != nullptr ? data.maxsize : 0;
    if (data.chunk != nullptr) {
      view.offset = data.chunk->offset;
      view.size = data.chunk->size;
      // A stride below 1 is passed on as 0, for which repack() uses width * 4.
      view.stride = data.chunk->stride < 1 ? 0 : data.chunk->stride;
    }
    if (d->buffer_lines < 3) {
      ++d->buffer_lines;
      qz_base::log::info("[capture-pw] buffer DataType::{} mapped={} chunk_size={} stride={} offset={}",
                         pw::data_type_name(data.type), view.data != nullptr, view.size, view.stride, view.offset);
    }
    // Also counts buffers that repack() then refuses. The buffer that triggers the report is in
    // its count, but its copying time falls into the next period.
    ++d->buffers;
    const Clock::time_point now = Clock::now();
    if (now - d->last_report >= std::chrono::seconds(1)) {
      qz_base::log::info("\r[capture-pw] {} buffers/s, {:.1f} ms/s spent repacking", d->buffers,
                         static_cast<double>(d->copy_ns) / 1e6);
      d->buffers = 0;
      d->copy_ns = 0;
      d->last_report = now;
    }
    const Clock::time_point copy_start = Clock::now();
    std::optional<PixelBuffer> pixels = repack(view, d->width, d->height);
    if (pixels) {
      const Clock::time_point copied = Clock::now();
      d->copy_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(copied - copy_start).count();
      // The time stamp is the end of the copy, and the size is cut to even numbers just as
      // repack() cuts it.
      CapturedFrame frame{copied, std::move(*pixels), d->width & ~1u, d->height & ~1u};
      {
        std::lock_guard lock(d->shared->latest_mutex);
        // Stored before the queue is offered the frame, so a reader woken by the queue finds this
        // frame or a newer one in `latest`.
        d->shared->latest = frame;
      }
      if (d->queue->offer(std::move(frame)) == capture_x11::FrameQueue::Offer::DroppedOldest) {
        // Counts only frames pushed out of a full queue, not those that next_frame() skips.
        d->shared->dropped.fetch_add(1);
      }
      {
        std::lock_guard lock(d->shared->mutex);
        // Changed under the mutex so that wait_for_published() cannot miss the wake-up between its
        // test and its wait.
        ++d->shared->published;
      }
      d->shared->cv.notify_all();
    }
    // Given back only now because repack() reads straight from the buffer's mapped memory.
    pw_stream_queue_buffer(d->stream, b);
  }
}

// Failures to close are logged at most, so a capture error already recorded by the caller is kept.
void close_session(PortalSession& session) {
  try {
    session.close(std::chrono::seconds(2));
  } catch (const sdbus::Error& e) {
    const std::string& name = e.getName();
    // A close that takes too long is abandoned without a word.
    if (name.find("Timeout") != std::string::npos || name.find("NoReply") != std::string::npos) return;
    qz_base::log::warn("[capture-pw] portal session close failed: {}", e.what());
  } catch (const std::exception& e) {
    qz_base::log::warn("[capture-pw] portal session close failed: {}", e.what());
  }
}

void run_pipewire(PortalStream& portal, std::uint32_t fps, const std::shared_ptr<ScreenCapture::Shared>& shared,
                  const std::shared_ptr<capture_x11::FrameQueue>& queue) {
  pw::init_once();
  // `data`, `events` and `listener` are declared before the PipeWire objects and so are destroyed
  // after the stream that refers to them.
  PwData data;
  data.shared = shared;
  data.queue = queue;
  data.portal_width = portal.width;
  data.portal_height = portal.height;
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.param_changed = on_param_changed;
  events.process = on_process;
  spa_hook listener{};

  pw::MainLoopPtr loop(pw_main_loop_new(nullptr));
  if (!loop) throw qz_base::Error("pipewire mainloop", pw::errno_error(errno));
  pw::ContextPtr context(pw_context_new(pw_main_loop_get_loop(loop.get()), nullptr, 0));
  if (!context) throw qz_base::Error("pipewire context", pw::errno_error(errno));
  // pw_context_connect_fd() takes over the descriptor it is given and closes it, so it gets a
  // duplicate and `portal.remote` keeps its own. The minimum of 3 keeps clear of the standard
  // streams.
  int fd = ::fcntl(portal.remote.get(), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) throw qz_base::Error("dup portal fd", qz_base::IoError::last());
  pw::CorePtr core(pw_context_connect_fd(context.get(), fd, nullptr, 0));
  if (!core) throw qz_base::Error("connect to portal's pipewire remote", pw::errno_error(errno));
  pw_properties* props =
      pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr);
  pw::StreamPtr stream(pw_stream_new(core.get(), "qz-capture", props));
  if (!stream) throw qz_base::Error("create pipewire stream", pw::errno_error(errno));
  data.stream = stream.get();
  pw_stream_add_listener(stream.get(), &listener, &events, &data);

  std::uint8_t pod_buffer[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(pod_buffer, sizeof pod_buffer);
  spa_rectangle size_default{1920, 1080}, size_min{1, 1}, size_max{16384, 16384};
  // An fps of 0 is raised to 1 for the preferred rate. The minimum of 0/1 also admits streams of
  // variable rate.
  spa_fraction rate_default{std::max<std::uint32_t>(fps, 1), 1}, rate_min{0, 1}, rate_max{1000, 1};
  const auto* param = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size_default, &size_min, &size_max),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate_default, &rate_min, &rate_max)));
  if (param == nullptr) throw qz_base::Error("serialize format pod", qz_base::Error("format pod"));
  const spa_pod* params[1] = {param};
  int rc = pw_stream_connect(stream.get(), PW_DIRECTION_INPUT, portal.node_id,
                             static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                             params, 1);
  if (rc < 0) throw qz_base::Error("connect pipewire stream", pw::errno_error(rc));

  // Attaching comes before the flag test, so a stop() at this moment is caught either by the test
  // or by the quit signal.
  shared->quit.attach(loop.get());
  if (!shared->stop.load()) pw_main_loop_run(loop.get());
  shared->quit.detach();
}

void pw_thread(std::uint32_t fps, bool show_cursor, bool virtual_capture, const std::shared_ptr<ScreenCapture::Shared>& shared,
               const std::shared_ptr<capture_x11::FrameQueue>& queue) {
  std::optional<std::string> failure;
  try {
    PortalStream portal = portal_setup(virtual_capture, show_cursor, &shared->stop);
    // A stop that came during the portal setup closes the session without ever opening the stream.
    if (shared->stop.load()) {
      close_session(portal.session);
    } else {
      try {
        run_pipewire(portal, fps, shared, queue);
      } catch (...) {
        // Kept as text rather than thrown on, so that the session is closed after a failure too.
        failure = qz_base::to_error(std::current_exception())->chain(": ");
      }
      close_session(portal.session);
    }
  } catch (...) {
    failure = qz_base::to_error(std::current_exception())->chain(": ");
  }
  {
    std::lock_guard lock(shared->mutex);
    // Reaches the starting call only if no format was announced before. After that, a failure
    // shows only as `ended` and a closed queue.
    if (failure && !shared->setup) shared->setup = *failure;
    shared->ended = true;
  }
  shared->cv.notify_all();
  queue->close();
}

}  // namespace

std::unique_ptr<ScreenCapture> ScreenCapture::start_with_cursor(std::uint32_t fps, std::size_t queue_depth,
                                                                bool show_cursor) {
  return start_with_source(fps, queue_depth, show_cursor, false);
}

std::unique_ptr<ScreenCapture> ScreenCapture::start_virtual(std::uint32_t fps, std::size_t queue_depth, bool show_cursor) {
  return start_with_source(fps, queue_depth, show_cursor, true);
}

std::unique_ptr<ScreenCapture> ScreenCapture::start_with_source(std::uint32_t fps, std::size_t queue_depth,
                                                                bool show_cursor, bool virtual_capture) {
  std::unique_ptr<ScreenCapture> capture(new ScreenCapture());
  auto shared = std::make_shared<Shared>();
  auto queue = std::make_shared<capture_x11::FrameQueue>(std::max<std::size_t>(queue_depth, 1));
  capture->shared_ = shared;
  capture->queue_ = queue;
  try {
    // The thread gets copies of the shared pointers and no pointer to the handle, which may be
    // destroyed first.
    capture->thread_ = qz_base::Thread("qz-capture-pw", [fps, show_cursor, virtual_capture, shared, queue] {
      pw_thread(fps, show_cursor, virtual_capture, shared, queue);
    });
  } catch (...) {
    qz_base::rethrow_with_context("spawn pipewire capture thread");
  }

  std::optional<std::variant<Sizes, std::string>> setup;
  {
    std::unique_lock lock(shared->mutex);
    // `ended` is part of the test so that a thread that finishes without any result does not keep
    // the caller for the full 120 s.
    shared->cv.wait_for(lock, std::chrono::seconds(120), [&] { return shared->setup.has_value() || shared->ended; });
    setup = shared->setup;
  }
  if (setup && std::holds_alternative<Sizes>(*setup)) return capture;

  // The thread is left to finish on its own: it notices the stop flag once the portal answers.
  shared->stop.store(true);
  shared->quit.signal();
  // Detached before the throw: otherwise the destructor of `capture` would join a thread that may
  // still be waiting for the consent dialog.
  capture->thread_.detach();
  if (setup) throw qz_base::Error(fmt::format("portal/pipewire setup failed: {}", std::get<std::string>(*setup)));
  throw qz_base::Error(
      "no screen cast after 120s \u2014 was the consent dialog on the remote desktop approved? (it appears inside the "
      "Wayland session being captured)");
}

ScreenCapture::~ScreenCapture() { stop(); }

void ScreenCapture::stop() {
  if (shared_) {
    shared_->stop.store(true);
    shared_->quit.signal();
  }
  if (thread_.joinable()) {
    try {
      thread_.join();
    } catch (...) {
      // A thread that ended abnormally is not reported.
    }
  }
}

// Skips any backlog: with frames 7, 8 and 9 queued it takes 7, clears the rest and returns 9 from
// `latest`. The queue thus serves mainly as the wake-up.
std::optional<CapturedFrame> ScreenCapture::next_frame(std::chrono::nanoseconds timeout) {
  std::optional<CapturedFrame> frame = queue_->pop_for(timeout);
  if (!frame) return std::nullopt;
  queue_->clear();
  std::lock_guard lock(shared_->latest_mutex);
  if (shared_->latest) return shared_->latest;
  return frame;
}

// Does not consume the frame, so repeated calls can return the same one; nullopt until the first
// frame has been copied.
std::optional<CapturedFrame> ScreenCapture::last_frame() const {
  std::lock_guard lock(shared_->latest_mutex);
  return shared_->latest;
}

std::uint64_t ScreenCapture::dropped_frames() const { return shared_->dropped.load(); }

Sizes ScreenCapture::sizes() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->sizes;
}

// `published` counts from the start of the capture and is not reset, so 1 waits for the first
// frame and 0 returns true at once.
bool ScreenCapture::wait_for_published(std::uint64_t at_least, std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->cv.wait_for(lock, timeout, [&] { return shared_->published >= at_least || shared_->ended; }) &&
         shared_->published >= at_least;
}

}  // namespace qz_stream::capture_pipewire
