/*
 * Lists X11 monitors and turns an area of the screen into a stream of frames. start_with_cursor
 * connects, settles the region and the usable extensions, then hands one Loop to a thread. There
 * run_loop drains X events, reads a picture through Grabber, blends in the cursor if wanted, and
 * publishes the frame to the queue and to `latest`. After that the ScreenCapture methods work on
 * Shared and the queue and leave the X connection to the thread. When the thread finishes, the
 * grabber must go before the connection, because its destructor still sends requests.
 */
#include "host/capture/x11.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/core.h>

#include "base/log.hpp"
#include "host/capture/xcb.hpp"

namespace qz_stream::capture_x11 {

namespace {

using Clock = std::chrono::steady_clock;

// The chain of whatever is being handled in the current catch block.
std::shared_ptr<const qz_base::Error> current_error() { return qz_base::to_error(std::current_exception()); }

}  // namespace

// The two mutexes are taken one after the other, never nested, so a reader holding one of them
// cannot deadlock with this. Once the message is stored, next_frame and last_frame answer with
// nothing.
void mark_terminal(Shared& shared, std::string message) {
  qz_base::log::warn("[capture] " + message);
  {
    std::lock_guard lock(shared.terminal_mutex);
    shared.terminal = std::move(message);
  }
  std::lock_guard lock(shared.latest_mutex);
  shared.latest.reset();
}

bool lost_connection(const qz_base::Error& error) { return qz_base::has<x11::ConnectionLost>(error); }

bool lost_connection(const std::exception& error) {
  if (auto* e = dynamic_cast<const qz_base::Error*>(&error)) return lost_connection(*e);
  return false;
}

// With A, B (primary), C the result is B, A, C. Display indexes passed to start_with_cursor refer
// to this order.
void sort_displays(std::vector<DisplayInfo>& displays) {
  std::stable_sort(displays.begin(), displays.end(),
                   [](const DisplayInfo& a, const DisplayInfo& b) { return a.primary && !b.primary; });
}

std::vector<DisplayInfo> list_displays_on(xcb_connection_t* c, xcb_window_t root) {
  // GetMonitors belongs to RandR 1.5; announcing our version first is what the protocol asks.
  std::free(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
  // The final 1 asks for active monitors only.
  xcb_randr_get_monitors_cookie_t cookie = xcb_randr_get_monitors(c, root, 1);
  // A zero sequence means xcb could not send the request, so there is no reply to wait for.
  // check_connection runs first so that a broken connection can be reported as such, before the
  // general error.
  if (cookie.sequence == 0) {
    x11::check_connection(c);
    throw qz_base::Error("RandR GetMonitors request");
  }
  auto reply = qz_base::with_context("RandR GetMonitors reply", [&] {
    xcb_generic_error_t* error = nullptr;
    auto* r = xcb_randr_get_monitors_reply(c, cookie, &error);
    return x11::take_reply(c, r, error);
  });
  std::vector<DisplayInfo> out;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
       xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t* m = it.data;
    DisplayInfo d;
    d.x = m->x;
    d.y = m->y;
    d.width = d.pixel_width = m->width;
    d.height = d.pixel_height = m->height;
    d.name = m->name;
    d.primary = m->primary != 0;
    out.push_back(d);
  }
  if (out.empty()) throw qz_base::Error("RandR reported no monitors");
  sort_displays(out);
  return out;
}

// Opens a connection just for this call. start_with_cursor lists the monitors again on its own
// connection, so an index taken from here can mean another monitor if the layout changed in
// between.
std::vector<DisplayInfo> list_displays() {
  x11::Display display = x11::connect_display();
  return list_displays_on(display.get(), display.root);
}

Region region_of(const DisplayInfo& display) {
  // X requests carry 16-bit positions and sizes. A position of -40000 becomes -32768 and a width
  // of 70000 becomes 65535, where a bare cast would wrap around.
  auto clamp16 = [](double v) {
    return static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
  };
  auto size16 = [](std::uint32_t v) { return static_cast<std::uint16_t>(std::min<std::uint32_t>(v, 65535)); };
  return Region{clamp16(display.x), clamp16(display.y), size16(display.pixel_width), size16(display.pixel_height)};
}

void draw_cursor(std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, const CursorImage& cursor,
                 std::int32_t origin_x, std::int32_t origin_y) {
  if (cursor.width < 1 || cursor.width > 256 || cursor.height < 1 || cursor.height > 256) return;
  if (cursor.argb.size() != static_cast<std::size_t>(cursor.width) * cursor.height) return;
  // Top-left corner of the cursor image inside the picture. A pointer at x 1930 with hot spot 4,
  // on a monitor starting at 1920, gives 6. It may be negative at the edges, hence the signed
  // 64-bit arithmetic.
  const std::int64_t left = std::int64_t{cursor.x} - cursor.xhot - origin_x;
  const std::int64_t top = std::int64_t{cursor.y} - cursor.yhot - origin_y;
  for (std::uint32_t cy = 0; cy < cursor.height; ++cy) {
    const std::int64_t fy = top + cy;
    if (fy < 0 || fy >= height) continue;
    for (std::uint32_t cx = 0; cx < cursor.width; ++cx) {
      const std::int64_t fx = left + cx;
      if (fx < 0 || fx >= width) continue;
      const std::uint32_t s = cursor.argb[static_cast<std::size_t>(cy) * cursor.width + cx];
      const std::uint32_t a = s >> 24;
      std::uint8_t* d = pixels + (static_cast<std::size_t>(fy) * width + static_cast<std::size_t>(fx)) * 4;
      for (int channel = 0; channel < 3; ++channel) {
        const std::uint32_t sc = (s >> (8 * channel)) & 0xFF;  // blue, green, red
        // The colour is already multiplied by its alpha, so only the background is scaled; 127
        // rounds to nearest. With sc 64, alpha 128 and background 200: (200 * 127 + 127) / 255 =
        // 100, and the result is 164. The cap below matters when a colour value is larger than its
        // alpha allows.
        const std::uint32_t v = sc + (d[channel] * (255 - a) + 127) / 255;
        d[channel] = static_cast<std::uint8_t>(std::min<std::uint32_t>(v, 255));
      }
    }
  }
}

// ---- Grabber ----------------------------------------------------------------------------------

struct Grabber::Segment {
  int shmid = -1;
  std::uint8_t* addr = nullptr;
  xcb_shm_seg_t seg = 0;
};

// Segments not held by any frame. A frame gives its segment back when its last reference goes;
// once the grabber is gone the segment is detached instead.
struct Grabber::Pool {
  std::mutex mutex;
  // Owned by the pool while listed here; a segment in use by a frame is absent from the list.
  std::vector<Segment*> free;
  // Segments created so far, whether free or in use. It is not lowered again, since segments are
  // reused for as long as the grabber lives.
  std::size_t total = 0;
  // Cleared by the grabber's destructor; from then on a returning segment is unmapped, not listed.
  bool open = true;
};

namespace {

void destroy_segment(Grabber::Segment* s);

}  // namespace

// frame_bytes_ counts four bytes per pixel of the rounded region: 1921 x 1081 gives 1920 * 1080 *
// 4 = 8294400. A failure while trying MIT-SHM does not leave the constructor; it ends up in
// shm_problem_.
Grabber::Grabber(xcb_connection_t* connection, xcb_window_t root, Region region, bool try_shm,
                 std::size_t pool_limit)
    : connection_(connection),
      root_(root),
      region_(region),
      frame_bytes_(static_cast<std::size_t>(region.even_width()) * region.even_height() * 4),
      pool_limit_(std::max<std::size_t>(pool_limit, 1)),
      pool_(std::make_shared<Pool>()) {
  if (!try_shm) return;
  try {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(connection_, &xcb_shm_id);
    if (ext == nullptr || !ext->present) throw qz_base::Error("the X server has no MIT-SHM");
    xcb_generic_error_t* error = nullptr;
    auto* r = xcb_shm_query_version_reply(connection_, xcb_shm_query_version(connection_), &error);
    x11::take_reply(connection_, r, error);
    // One segment up front proves the server can attach ours (it cannot on a remote display).
    Segment* first = acquire_segment();
    std::lock_guard lock(pool_->mutex);
    pool_->free.push_back(first);
    // Set last, so that a failure at an earlier step leaves the grabber on GetImage.
    method_ = Method::SharedMemory;
  } catch (...) {
    shm_problem_ = current_error()->chain(": ");
  }
}

namespace {

// The segment was already marked for removal when it was created, so the kernel frees the memory
// once the server has detached too.
void destroy_segment(Grabber::Segment* s) {
  if (s->addr != nullptr) shmdt(s->addr);
  delete s;
}

}  // namespace

// Frames may outlive the grabber. Closing the pool and taking the free list under one lock means a
// segment returned at the same moment is either in the list taken here or sees the closed pool and
// destroys itself.
Grabber::~Grabber() {
  std::vector<Segment*> free;
  {
    std::lock_guard lock(pool_->mutex);
    pool_->open = false;
    free.swap(pool_->free);
  }
  for (Segment* s : free) {
    // Requests make sense only on a working connection. When a connection closes, the server drops
    // that client's attachments by itself.
    if (xcb_connection_has_error(connection_) == 0) xcb_shm_detach(connection_, s->seg);
    destroy_segment(s);
  }
  if (xcb_connection_has_error(connection_) == 0) xcb_flush(connection_);
}

// Returns a free segment, else creates one, else null when the limit is reached; system and X
// failures throw. The lock is not held while creating, so the limit holds only if a single thread
// calls this.
Grabber::Segment* Grabber::acquire_segment() {
  {
    std::lock_guard lock(pool_->mutex);
    if (!pool_->free.empty()) {
      Segment* s = pool_->free.back();
      pool_->free.pop_back();
      return s;
    }
    if (pool_->total >= pool_limit_) return nullptr;
  }
  auto segment = std::make_unique<Segment>();
  // shmget rejects a size of zero, hence the minimum of 4 bytes.
  segment->shmid = shmget(IPC_PRIVATE, std::max<std::size_t>(frame_bytes_, 4), IPC_CREAT | 0600);
  if (segment->shmid < 0) throw qz_base::Error("create shared-memory segment", qz_base::IoError::last());
  void* addr = shmat(segment->shmid, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    // Read the error before shmctl, which may overwrite errno.
    auto err = qz_base::IoError::last();
    shmctl(segment->shmid, IPC_RMID, nullptr);
    throw qz_base::Error("map shared-memory segment", err);
  }
  segment->addr = static_cast<std::uint8_t*>(addr);
  segment->seg = xcb_generate_id(connection_);
  try {
    // The last argument is the read-only flag; it is 0 because the server has to write pixels into
    // the segment. The checked form waits for the server's answer, so a refusal shows up here and
    // not at the first read.
    x11::check_request(connection_, xcb_shm_attach_checked(connection_, segment->seg, segment->shmid, 0));
  } catch (...) {
    shmctl(segment->shmid, IPC_RMID, nullptr);
    shmdt(segment->addr);
    qz_base::rethrow_with_context("MIT-SHM attach");
  }
  // Both sides hold it now; it disappears once both have let go.
  shmctl(segment->shmid, IPC_RMID, nullptr);
  // Counted only after a successful attach, so a failed attempt does not use up the limit.
  std::lock_guard lock(pool_->mutex);
  ++pool_->total;
  return segment.release();
}

// Only an exhausted pool falls back to GetImage here. An exception from acquire_segment goes on to
// the caller, and run_loop then tries again on the next tick.
Grabber::Picture Grabber::grab() {
  if (method_ == Method::SharedMemory) {
    if (Segment* s = acquire_segment()) return grab_shm(s);
    // Every segment is still held by frames somebody keeps: read this one the plain way.
  }
  return grab_core();
}

namespace {

// Frames are handled as four bytes per pixel, which is why other depths are refused. Too few bytes
// would let readers run past the data; extra bytes are accepted, as the buffer is given the
// expected length.
void check_depth_and_size(std::uint8_t depth, std::size_t received, std::size_t expected) {
  if (depth != 24 && depth != 32) qz_base::fail("unsupported root depth {} (want 24/32-bit ZPixmap)", depth);
  if (received < expected) qz_base::fail("GetImage returned {} bytes, expected {}", received, expected);
}

}  // namespace

Grabber::Picture Grabber::grab_shm(Segment* segment) {
  // Until it is wrapped, a failure hands the segment back to the free list.
  std::shared_ptr<Pool> pool = pool_;
  // Runs on whichever thread drops the last reference. It holds the pool itself, not the grabber,
  // and sends no X request, since grabber and connection may both be gone by then.
  auto give_back = [pool](Segment* s) {
    std::unique_lock lock(pool->mutex);
    if (pool->open) {
      pool->free.push_back(s);
      return;
    }
    lock.unlock();
    destroy_segment(s);
  };
  std::shared_ptr<Segment> holder(segment, give_back);
  xcb_shm_get_image_cookie_t cookie =
      xcb_shm_get_image(connection_, root_, region_.x, region_.y, static_cast<std::uint16_t>(region_.even_width()),
                        static_cast<std::uint16_t>(region_.even_height()), 0xFFFFFFFFu, XCB_IMAGE_FORMAT_Z_PIXMAP,
                        segment->seg, 0);
  if (cookie.sequence == 0) {
    x11::check_connection(connection_);
    throw qz_base::Error("GetImage request");
  }
  // The server has finished writing the segment once this reply arrives; before that the pixels
  // must not be used.
  auto reply = qz_base::with_context("GetImage reply", [&] {
    xcb_generic_error_t* error = nullptr;
    auto* r = xcb_shm_get_image_reply(connection_, cookie, &error);
    return x11::take_reply(connection_, r, error);
  });
  check_depth_and_size(reply->depth, reply->size, frame_bytes_);
  Picture p;
  p.data = segment->addr;
  // This pointer shares ownership with `holder` but points at the pixels, so the segment stays out
  // of the free list until the last reference to the buffer is gone.
  p.buffer = PixelBuffer(std::shared_ptr<const std::uint8_t>(holder, segment->addr), frame_bytes_);
  return p;
}

Grabber::Picture Grabber::grab_core() {
  xcb_get_image_cookie_t cookie =
      xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, region_.x, region_.y,
                    static_cast<std::uint16_t>(region_.even_width()), static_cast<std::uint16_t>(region_.even_height()),
                    0xFFFFFFFFu);
  if (cookie.sequence == 0) {
    x11::check_connection(connection_);
    throw qz_base::Error("GetImage request");
  }
  auto reply = qz_base::with_context("GetImage reply", [&] {
    xcb_generic_error_t* error = nullptr;
    auto* r = xcb_get_image_reply(connection_, cookie, &error);
    return x11::take_reply(connection_, r, error);
  });
  const int length = xcb_get_image_data_length(reply.get());
  check_depth_and_size(reply->depth, static_cast<std::size_t>(std::max(length, 0)), frame_bytes_);
  // The reply is one heap block: its pixel bytes become the frame (longer data is cut).
  std::uint8_t* data = xcb_get_image_data(reply.get());
  // xcb allocates replies with malloc, so the block must be released with free. Ownership moves
  // here only after the checks; before that `reply` cleans up on an exception.
  std::shared_ptr<xcb_get_image_reply_t> owner(reply.release(), [](xcb_get_image_reply_t* r) { std::free(r); });
  Picture p;
  p.data = data;
  p.buffer = PixelBuffer(std::shared_ptr<const std::uint8_t>(owner, data), frame_bytes_);
  return p;
}

// ---- capture thread ---------------------------------------------------------------------------

namespace {

struct Loop {
  x11::Display display;  // declared first: the grabber uses its connection
  std::unique_ptr<Grabber> grabber;
  Region region;
  bool damage = false;
  xcb_damage_damage_t damage_id = 0;
  std::uint8_t damage_event = 0;
  bool cursor = false;
  std::chrono::nanoseconds interval{};
  std::shared_ptr<Shared> shared;
  std::shared_ptr<FrameQueue> queue;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped;
};

// A failed cursor request is not an error: the frame simply goes out without a pointer.
void draw_current_cursor(Loop& loop, std::uint8_t* pixels) {
  xcb_connection_t* c = loop.display.get();
  xcb_generic_error_t* error = nullptr;
  auto* reply = xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), &error);
  std::free(error);
  if (reply == nullptr) return;
  CursorImage image;
  image.x = reply->x;
  image.y = reply->y;
  image.width = reply->width;
  image.height = reply->height;
  image.xhot = reply->xhot;
  image.yhot = reply->yhot;
  // This span points into the reply, so the reply may be freed only after draw_cursor has
  // returned.
  image.argb = {xcb_xfixes_get_cursor_image_cursor_image(reply),
                static_cast<std::size_t>(std::max(xcb_xfixes_get_cursor_image_cursor_image_length(reply), 0))};
  draw_cursor(pixels, loop.region.even_width(), loop.region.even_height(), image, loop.region.x, loop.region.y);
  std::free(reply);
}

// False when the thread must end (the reader is gone).
bool publish(Loop& loop, CapturedFrame frame) {
  {
    std::lock_guard lock(loop.shared->latest_mutex);
    loop.shared->latest = frame;
  }
  FrameQueue::Offer offer = loop.queue->offer(std::move(frame));
  if (offer == FrameQueue::Offer::DroppedOldest) loop.dropped->fetch_add(1);
  {
    // Counted after both hand-overs, so whoever sees the new count in wait_for_published can rely
    // on the frame having reached `latest` and the queue.
    std::lock_guard lock(loop.shared->progress_mutex);
    ++loop.shared->published;
  }
  loop.shared->progress.notify_all();
  return offer != FrameQueue::Offer::Closed;
}

// Runs one tick per interval until stop is set, the reader closes the queue or the connection is
// lost. Events are drained on paused ticks too.
void run_loop(Loop& loop) {
  Shared& shared = *loop.shared;
  xcb_connection_t* c = loop.display.get();
  Clock::time_point deadline = Clock::now();
  if (shared.stop.load()) return;
  for (;;) {
    bool damage_arrived = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      // The mask removes the bit that marks events sent by another client. Event numbers are
      // assigned by the server, hence the base taken from the extension data.
      if (loop.damage && (event->response_type & 0x7F) == loop.damage_event + XCB_DAMAGE_NOTIFY) {
        shared.damaged.store(true);
        damage_arrived = true;
      }
      std::free(event);
    }
    // xcb_poll_for_event returns null both for an empty queue and for a broken connection; this
    // tells them apart.
    if (int code = xcb_connection_has_error(c); code != 0) {
      mark_terminal(shared, "X11 event connection lost: " + x11::connection_error_text(code));
      return;
    }
    if (damage_arrived && loop.damage) {
      // Re-arms the NonEmpty report; an error it causes arrives as an event and is ignored.
      xcb_damage_subtract(c, loop.damage_id, XCB_NONE, XCB_NONE);
      xcb_flush(c);
    }

    // Both flags are taken before the read, so a request that comes in meanwhile is kept for the
    // next tick. They are also used up while paused, which is why set_paused asks for a fresh
    // picture on resume.
    const bool once = shared.once.exchange(false);
    const bool damaged = shared.damaged.exchange(false);
    const bool every_tick = !loop.damage || loop.cursor;
    if (!shared.paused.load() && (once || damaged || every_tick)) {
      std::optional<Grabber::Picture> picture;
      try {
        picture = loop.grabber->grab();
      } catch (...) {
        auto error = current_error();
        if (lost_connection(*error)) {
          mark_terminal(shared, "X11 GetImage connection lost: " + error->chain(": "));
          return;
        }
        // Puts the damage back, so that the next tick reads again even if the screen does not
        // change.
        shared.damaged.store(true);
        qz_base::log::warn("[capture] GetImage failed: " + error->chain(": "));
      }
      if (picture) {
        CapturedFrame frame;
        frame.captured_at = Clock::now();
        // The pixels may be changed only up to publish; afterwards other threads can read them.
        if (loop.cursor) draw_current_cursor(loop, picture->data);
        frame.pixels = std::move(picture->buffer);
        frame.width = loop.region.even_width();
        frame.height = loop.region.even_height();
        if (!publish(loop, std::move(frame))) return;
      }
    }

    std::unique_lock lock(shared.progress_mutex);
    ++shared.ticks;
    shared.progress.notify_all();
    // Deadlines advance by whole intervals, so the time a tick takes does not add to the period.
    // With a 10 ms interval, a first tick that ends at 40 ms finds its deadline of 10 passed and
    // moves it to 40; the next tick starts at once, and the one after it at 50.
    deadline += loop.interval;
    const Clock::time_point now = Clock::now();
    if (deadline > now) {
      // The lock is released while waiting. Only stop ends the sleep early, so capture_once is
      // served on the next tick, not immediately.
      shared.progress.wait_until(lock, deadline, [&] { return shared.stop.load(); });
    } else {
      deadline = now;  // a slow tick does not cause a burst of catch-up reads
    }
    if (shared.stop.load()) return;
  }
}

}  // namespace

std::unique_ptr<ScreenCapture> ScreenCapture::start_with_cursor(std::optional<std::size_t> display_index,
                                                                std::uint32_t fps, std::size_t queue_capacity,
                                                                bool with_cursor) {
  auto loop = std::make_shared<Loop>();
  loop->display = x11::connect_display();
  xcb_connection_t* c = loop->display.get();

  // XFixes is mandatory once a cursor is wanted, whereas DAMAGE and MIT-SHM are optional. The
  // version has to be announced on this same connection before the cursor image can be requested.
  if (with_cursor) {
    qz_base::with_context("cursor capture requires XFixes", [&] {
      xcb_generic_error_t* error = nullptr;
      auto* r = xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), &error);
      x11::take_reply(c, r, error);
    });
  }

  Region region;
  if (display_index) {
    std::vector<DisplayInfo> displays = list_displays_on(c, loop->display.root);
    if (*display_index >= displays.size()) {
      qz_base::fail("display {} out of range ({} displays)", *display_index, displays.size());
    }
    region = region_of(displays[*display_index]);
  } else {
    region = Region{0, 0, loop->display.screen->width_in_pixels, loop->display.screen->height_in_pixels};
  }
  // A side of 1 would round down to an even size of 0.
  if (region.width < 2 || region.height < 2) qz_base::fail("degenerate capture region {}x{}", region.width, region.height);
  loop->region = region;

  try {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_damage_id);
    if (ext == nullptr || !ext->present) throw qz_base::Error("no DAMAGE extension");
    xcb_generic_error_t* error = nullptr;
    auto* r = xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), &error);
    x11::take_reply(c, r, error);
    loop->damage_event = ext->first_event;
    loop->damage = true;
  } catch (...) {
    qz_base::log::warn("[capture] DAMAGE extension unavailable; treating every frame as changed");
  }
  // From here a failure ends the start: with `damage` set and no damage object, the loop would
  // wait for events that never come.
  if (loop->damage) {
    loop->damage_id = xcb_generate_id(c);
    if (loop->damage_id == static_cast<std::uint32_t>(-1)) {
      throw qz_base::Error("allocate damage id", x11::ConnectionLost(x11::connection_error_text(xcb_connection_has_error(c))));
    }
    xcb_void_cookie_t cookie =
        xcb_damage_create_checked(c, loop->damage_id, loop->display.root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    if (cookie.sequence == 0) throw qz_base::Error("DamageCreate");
    qz_base::with_context("DamageCreate check", [&] { x11::check_request(c, cookie); });
  }

  const std::size_t capacity = std::max<std::size_t>(queue_capacity, 1);
  // Segments held at once: the queued frames, `latest`, the frame the reader works on and the
  // one it keeps as reference, and the one being read.
  loop->grabber = std::make_unique<Grabber>(c, loop->display.root, region, true, capacity + 4);
  if (loop->grabber->shm_problem()) {
    qz_base::log::warn("[capture] MIT-SHM unavailable (" + *loop->grabber->shm_problem() + "); reading with GetImage");
  }
  loop->cursor = with_cursor;
  // 60 fps gives 16666666 ns; 0 counts as 1 fps and gives one second.
  loop->interval = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(1.0 / std::max<std::uint32_t>(fps, 1)));
  loop->shared = std::make_shared<Shared>();
  loop->queue = std::make_shared<FrameQueue>(capacity);
  loop->dropped = std::make_shared<std::atomic<std::uint64_t>>(0);

  std::unique_ptr<ScreenCapture> capture(new ScreenCapture());
  capture->queue_ = loop->queue;
  capture->shared_ = loop->shared;
  capture->dropped_ = loop->dropped;
  capture->region_ = region;
  capture->method_ = loop->grabber->method();
  capture->sizes_ = {region.even_width(), region.even_height(), region.even_width(), region.even_height()};
  try {
    capture->thread_ = qz_base::Thread("qz-capture-x11", [loop]() mutable {
      // Its destructor runs on return and on an exception alike, after the resets below. Without
      // it, waiters on the progress and readers of the queue would not learn that the thread has
      // ended.
      struct End {
        Loop& loop;
        ~End() {
          {
            std::lock_guard lock(loop.shared->progress_mutex);
            loop.shared->ended = true;
          }
          loop.shared->progress.notify_all();
          loop.queue->close();
        }
      } end{*loop};
      run_loop(*loop);
      // The grabber and the connection go with the thread, which owns them.
      loop->grabber.reset();
      loop->display.connection.reset();
    });
  } catch (...) {
    qz_base::rethrow_with_context("spawn capture thread");
  }
  return capture;
}

ScreenCapture::~ScreenCapture() {
  if (shared_) {
    {
      std::lock_guard lock(shared_->progress_mutex);
      // Although stop is atomic, it is set under the mutex: otherwise the notify could fall
      // between the thread's check and its sleep, and join would have to wait out the rest of the
      // interval.
      shared_->stop.store(true);
    }
    shared_->progress.notify_all();
  }
  if (thread_.joinable()) {
    try {
      thread_.join();
    } catch (...) {
      // A failure of the thread itself is not the owner's concern at this point.
    }
  }
}

// Nothing is returned on a time-out as well as after a terminal error; terminal_error tells which.
// It is checked again at the end because the connection may fail during the wait.
std::optional<CapturedFrame> ScreenCapture::next_frame(std::chrono::nanoseconds timeout) {
  if (terminal_error()) return std::nullopt;
  std::optional<CapturedFrame> frame = queue_->pop_for(timeout);
  if (!frame) return std::nullopt;
  // A reader that has fallen behind skips ahead to the newer frame. Frames passed over here are
  // not added to dropped_frames.
  if (auto newer = queue_->take_newest()) frame = std::move(newer);
  if (terminal_error()) return std::nullopt;
  return frame;
}

std::optional<std::string> ScreenCapture::terminal_error() const {
  std::lock_guard lock(shared_->terminal_mutex);
  return shared_->terminal;
}

void ScreenCapture::capture_once() { shared_->once.store(true); }

std::optional<CapturedFrame> ScreenCapture::last_frame() const {
  if (terminal_error()) return std::nullopt;
  std::lock_guard lock(shared_->latest_mutex);
  return shared_->latest;
}

std::uint64_t ScreenCapture::dropped_frames() const { return dropped_->load(); }

qz_host::linux::capture::Sizes ScreenCapture::sizes() const { return sizes_; }

// Clearing the queue keeps frames from before the switch away from the reader, while last_frame
// still offers the latest one. On resume, `once` is set after the clear, so a picture is read even
// if the screen is unchanged.
void ScreenCapture::set_paused(bool paused) {
  shared_->paused.store(paused);
  queue_->clear();
  if (!paused) shared_->once.store(true);
}

// Ticks go on counting while paused, unlike published pictures.
std::uint64_t ScreenCapture::ticks() const {
  std::lock_guard lock(shared_->progress_mutex);
  return shared_->ticks;
}

std::uint64_t ScreenCapture::published() const {
  std::lock_guard lock(shared_->progress_mutex);
  return shared_->published;
}

// The count runs from the start of the capture: to wait for two more ticks, pass ticks() + 2. The
// second comparison separates reaching the count from being woken by the end of the thread.
bool ScreenCapture::wait_for_ticks(std::uint64_t at_least, std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(shared_->progress_mutex);
  return shared_->progress.wait_for(lock, timeout, [&] { return shared_->ticks >= at_least || shared_->ended; }) &&
         shared_->ticks >= at_least;
}

// Without a cursor in the frames, an unchanged screen publishes nothing, so this can time out on a
// healthy capture; the same holds while paused.
bool ScreenCapture::wait_for_published(std::uint64_t at_least, std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(shared_->progress_mutex);
  return shared_->progress.wait_for(lock, timeout,
                                    [&] { return shared_->published >= at_least || shared_->ended; }) &&
         shared_->published >= at_least;
}

}  // namespace qz_stream::capture_x11
