// X11 screen capture: one area of an X screen (the whole screen or one RandR monitor), read on a
// connection of its own by the thread "qz-capture-x11", paced to the requested frame rate.
//
// Pictures are read through MIT-SHM into a small pool of shared-memory segments that become the
// frames' pixel buffers, so a published frame costs no copy beyond the server's own; when the
// server offers no MIT-SHM (a remote display) the capture reads with core GetImage instead.
// DAMAGE tells the thread when the screen changed, so an unchanged screen costs no read unless
// the cursor is drawn into the frames (the cursor can move without damage).
#pragma once

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/thread.hpp"
#include "host/capture/source.hpp"
#include "host/capture/frame.hpp"

namespace qz_stream::capture_x11 {

// The state the owner and the capture thread share.
struct Shared {
  mutable std::mutex terminal_mutex;
  std::optional<std::string> terminal;

  mutable std::mutex latest_mutex;
  std::optional<CapturedFrame> latest;

  std::atomic<bool> damaged{true};  // set at start: the first tick reads a picture
  std::atomic<bool> paused{false};
  std::atomic<bool> once{false};
  std::atomic<bool> stop{false};

  // Progress of the thread, for observers that wait for it, and the wake-up of its pacing sleep.
  mutable std::mutex progress_mutex;
  mutable std::condition_variable progress;
  std::uint64_t ticks = 0;
  std::uint64_t published = 0;
  bool ended = false;
};

// Prints "[capture] {message}", stores the message as the terminal error and clears `latest`.
void mark_terminal(Shared& shared, std::string message);

// True when the error or one of its causes is a failure of the X connection (not an X error
// reply).
bool lost_connection(const qz_base::Error& error);
bool lost_connection(const std::exception& error);

// Monitors of the DISPLAY server's default screen, primary ones first.
std::vector<DisplayInfo> list_displays();
std::vector<DisplayInfo> list_displays_on(xcb_connection_t* connection, xcb_window_t root);
// A stable sort that puts primary monitors first and keeps the server's order otherwise.
void sort_displays(std::vector<DisplayInfo>& displays);

// The capture region on the X screen. Frames are `width` and `height` rounded down to even.
struct Region {
  std::int16_t x = 0;
  std::int16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;

  std::uint32_t even_width() const { return width & ~1u; }
  std::uint32_t even_height() const { return height & ~1u; }
};

// The region of a monitor: its position clamped to 16 bits and its pixel size.
Region region_of(const DisplayInfo& display);

// A cursor image as XFixes gives it: the pointer position, the hot spot and premultiplied ARGB.
struct CursorImage {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t xhot = 0;
  std::uint32_t yhot = 0;
  std::span<const std::uint32_t> argb;
};

// Blends the cursor over a BGRA picture of `width` x `height` whose top-left corner lies at
// (origin_x, origin_y) on the screen. Images outside 1-256 in either side, or whose pixel count
// does not match, are not drawn; pixels outside the picture are skipped; the fourth byte stays.
void draw_cursor(std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, const CursorImage& cursor,
                 std::int32_t origin_x, std::int32_t origin_y);

// Reads pictures of one region. Used by the capture thread alone (and by the benchmark).
class Grabber {
 public:
  enum class Method { SharedMemory, GetImage };

  // Tries MIT-SHM when `try_shm`; a server without it, or a segment it cannot attach, leaves the
  // grabber on GetImage with `shm_problem` telling why.
  Grabber(xcb_connection_t* connection, xcb_window_t root, Region region, bool try_shm, std::size_t pool_limit);
  ~Grabber();
  Grabber(const Grabber&) = delete;
  Grabber& operator=(const Grabber&) = delete;

  Method method() const noexcept { return method_; }
  const std::optional<std::string>& shm_problem() const noexcept { return shm_problem_; }

  // A picture whose bytes the caller may still write (`data`) until it publishes `buffer`.
  struct Picture {
    std::uint8_t* data = nullptr;
    PixelBuffer buffer;
  };
  // Reads one picture of the rounded region. Errors: "GetImage request", "GetImage reply",
  // "unsupported root depth {} (want 24/32-bit ZPixmap)", "GetImage returned {} bytes, expected {}".
  Picture grab();

  // Shared-memory segments and the pool they return to (defined in the source).
  struct Segment;
  struct Pool;

 private:
  Picture grab_shm(Segment* segment);
  Picture grab_core();
  Segment* acquire_segment();

  xcb_connection_t* connection_;
  xcb_window_t root_;
  Region region_;
  std::size_t frame_bytes_;
  std::size_t pool_limit_;
  Method method_ = Method::GetImage;
  std::optional<std::string> shm_problem_;
  std::shared_ptr<Pool> pool_;
};

class ScreenCapture final : public qz_host::linux::capture::Capture {
 public:
  // Starts the capture of one monitor (an index into list_displays' order) or of the whole
  // screen, at `fps` (0 counts as 1), with a frame queue of max(queue_capacity, 1).
  static std::unique_ptr<ScreenCapture> start_with_cursor(std::optional<std::size_t> display, std::uint32_t fps,
                                                          std::size_t queue_capacity, bool with_cursor);

  ~ScreenCapture() override;
  ScreenCapture(const ScreenCapture&) = delete;
  ScreenCapture& operator=(const ScreenCapture&) = delete;

  std::optional<CapturedFrame> next_frame(std::chrono::nanoseconds timeout) override;
  std::optional<std::string> terminal_error() const override;
  void capture_once() override;
  std::optional<CapturedFrame> last_frame() const override;
  std::uint64_t dropped_frames() const override;
  qz_host::linux::capture::Sizes sizes() const override;
  bool can_park() const override { return true; }
  void set_paused(bool paused) override;

  // The capture region on the X screen and how the thread reads it.
  Region region() const noexcept { return region_; }
  Grabber::Method read_method() const noexcept { return method_; }

  // Progress of the capture thread, for tests and benchmarks that must wait for it without
  // sleeping: ticks run, pictures published. The waits answer false on time-out or when the
  // thread has ended before reaching the count.
  std::uint64_t ticks() const;
  std::uint64_t published() const;
  bool wait_for_ticks(std::uint64_t at_least, std::chrono::nanoseconds timeout) const;
  bool wait_for_published(std::uint64_t at_least, std::chrono::nanoseconds timeout) const;

 private:
  ScreenCapture() = default;

  std::shared_ptr<FrameQueue> queue_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_;
  qz_base::Thread thread_;
  Region region_;
  Grabber::Method method_ = Grabber::Method::GetImage;
  qz_host::linux::capture::Sizes sizes_;
};

}  // namespace qz_stream::capture_x11
