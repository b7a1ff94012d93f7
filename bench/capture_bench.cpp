// X11 capture of a 1920x1080 screen in ms per frame, beside a bare xcb_shm_get_image of the same
// root in the same run. The benchmark starts its own Xvfb (and skips when there is none).
//
//   BareShmGetImage   one MIT-SHM GetImage into one segment and its reply: the floor
//   CaptureGrab       what the capture thread does per picture: a pooled segment, the read, the
//                     frame record, `latest` and the queue offer (the consumer takes it at once)
//   CaptureNextFrame  the whole path through the capture thread: capture_once, then next_frame
//                     (includes the thread hand-off and the wait for the next tick)
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>

#include "host/capture/x11.hpp"
#include "tests/harness/xvfb.hpp"

namespace {

namespace cx = qz_stream::capture_x11;
using namespace std::chrono_literals;

constexpr std::uint16_t kWidth = 1920, kHeight = 1080;

// One server for the whole run, painted once so that every read moves real pixels.
qz_test::Xvfb* server() {
  static std::unique_ptr<qz_test::Xvfb> xvfb = []() -> std::unique_ptr<qz_test::Xvfb> {
    if (qz_test::Xvfb::missing()) return nullptr;
    auto x = std::make_unique<qz_test::Xvfb>("1920x1080x24");
    qz_test::XClient painter;
    painter.paint([](int px, int py) { return static_cast<std::uint32_t>((px * 7) ^ (py * 13)) & 0xFFFFFF; });
    return x;
  }();
  return xvfb.get();
}

// The Time column is the wall time per frame in ms; the byte rate is that of 1080p BGRA frames.
void report(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kWidth * kHeight * 4);
}

void BareShmGetImage(benchmark::State& state) {
  if (!server()) return state.SkipWithError("Xvfb is not installed");
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const std::size_t bytes = std::size_t{kWidth} * kHeight * 4;
  int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  void* addr = shmat(id, nullptr, 0);
  xcb_shm_seg_t seg = xcb_generate_id(c);
  std::free(xcb_request_check(c, xcb_shm_attach_checked(c, seg, id, 0)));
  shmctl(id, IPC_RMID, nullptr);
  for (auto _ : state) {
    auto* r = xcb_shm_get_image_reply(
        c, xcb_shm_get_image(c, root, 0, 0, kWidth, kHeight, 0xFFFFFFFFu, XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0), nullptr);
    if (r == nullptr) return state.SkipWithError("shm GetImage failed");
    benchmark::DoNotOptimize(static_cast<volatile std::uint8_t*>(addr)[bytes - 1]);
    std::free(r);
  }
  report(state);
  xcb_shm_detach(c, seg);
  shmdt(addr);
  xcb_disconnect(c);
}

void CaptureGrab(benchmark::State& state) {
  if (!server()) return state.SkipWithError("Xvfb is not installed");
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  {
    cx::Grabber grabber(c, root, cx::Region{0, 0, kWidth, kHeight}, true, 7);
    if (grabber.method() != cx::Grabber::Method::SharedMemory) return state.SkipWithError("no MIT-SHM");
    cx::FrameQueue queue(3);
    std::optional<cx::CapturedFrame> latest;
    for (auto _ : state) {
      cx::Grabber::Picture p = grabber.grab();
      cx::CapturedFrame frame;
      frame.captured_at = std::chrono::steady_clock::now();
      frame.pixels = std::move(p.buffer);
      frame.width = kWidth;
      frame.height = kHeight;
      latest = frame;
      queue.offer(std::move(frame));
      benchmark::DoNotOptimize(queue.take_newest());
    }
    report(state);
  }
  xcb_disconnect(c);
}

void CaptureNextFrame(benchmark::State& state) {
  if (!server()) return state.SkipWithError("Xvfb is not installed");
  auto cap = cx::ScreenCapture::start_with_cursor(std::nullopt, 1000, 3, false);
  if (!cap->next_frame(5s)) return state.SkipWithError("no first frame");
  for (auto _ : state) {
    cap->capture_once();
    auto f = cap->next_frame(1s);
    if (!f) return state.SkipWithError("capture stalled");
    benchmark::DoNotOptimize(f->pixels.data());
  }
  report(state);
}

BENCHMARK(BareShmGetImage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CaptureGrab)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CaptureNextFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
