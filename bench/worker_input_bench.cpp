// The desktop-session worker's input path: one pointer move put on the input thread's queue until
// the X server reports the motion to a window under the pointer, through the worker's own XTEST
// injector on an Xvfb of 1920x1080 that the benchmark starts. Target: p99 under 16.7 ms (one
// frame at 60 Hz). Without Xvfb the benchmark says why.
//
//   qz-bench-worker-input    median_ms and p99_ms of a move
#include <poll.h>
#include <xcb/xcb.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "bench/frame_times.hpp"
#include "host/worker/gate.hpp"
#include "host/worker/input.hpp"
#include "tests/harness/xvfb.hpp"

namespace {

namespace ws = qz_host::linux::linux_session_worker;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kWidth = 1920, kHeight = 1080;

// A window over the whole screen that hears pointer motion: where the injected moves land.
class MotionWatch {
 public:
  MotionWatch() : c_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(c_) != 0) return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    const std::uint32_t values[] = {screen->white_pixel, 1, XCB_EVENT_MASK_POINTER_MOTION};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, kWidth, kHeight, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c_, window_);
    // Mapped and known to the server before the first move.
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  ~MotionWatch() { xcb_disconnect(c_); }
  MotionWatch(const MotionWatch&) = delete;
  MotionWatch& operator=(const MotionWatch&) = delete;

  bool ok() const { return xcb_connection_has_error(c_) == 0; }
  // Forgets whatever came before the move to be timed.
  void drain() {
    while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) std::free(e);
  }
  // Waits for the next motion event, at most `limit`; false when none came.
  bool wait_motion(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    for (;;) {
      while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
        const bool motion = (e->response_type & 0x7f) == XCB_MOTION_NOTIFY;
        std::free(e);
        if (motion) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0 || xcb_connection_has_error(c_) != 0) return false;
      pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(left));
    }
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t window_ = 0;
};

// A fresh permit window of 1.5 s for epoch 1, with control: what the broker's renewals keep live.
bool renew(ws::SharedGate& shared) {
  const auto clocks = ws::read_clocks();
  if (!clocks) return false;
  const auto [boot, unix_ms] = *clocks;
  std::lock_guard lock(shared.mutex);
  shared.gate.active = true;
  return shared.gate.permit(1, ws::PermitWindowWire{boot, boot + 1500, unix_ms + 60'000}, true, boot, unix_ms);
}

void PointerMoveToX11(benchmark::State& state) {
  if (auto missing = qz_test::Xvfb::missing()) return state.SkipWithError(missing->c_str());
  qz_test::Xvfb xvfb("1920x1080x24");
  MotionWatch watch;
  if (!watch.ok()) return state.SkipWithError("cannot connect to the benchmark's Xvfb");
  auto shared = std::make_shared<ws::SharedGate>();
  shared->gate = ws::Gate::with_capture_deadline(1, 5s);
  if (!renew(*shared)) return state.SkipWithError("the boot or wall clock cannot be read");
  std::optional<ws::InputHandle> input = ws::start_input(shared, [] {
    return ws::open_x11_injector(ws::Bounds{0, 0, double(kWidth), double(kHeight)});
  });

  std::vector<double> ms;
  std::uint64_t sequence = 0;
  auto renewed = Clock::now();
  std::int16_t x = 100;
  for (auto _ : state) {
    if (Clock::now() - renewed > 500ms) {
      if (!renew(*shared)) return state.SkipWithError("the permit could not be renewed");
      renewed = Clock::now();
    }
    x = x == 100 ? 1700 : 100;  // far apart, so every move is one motion event
    watch.drain();
    ws::InputEnvelope move = ws::LegacyInput{++sequence, ws::InputEvent::pointer(x, 500)};
    const auto start = Clock::now();
    if (input->sender->try_send(move) != ws::Offer::Sent) return state.SkipWithError("the input thread ended");
    if (!watch.wait_motion(2s)) return state.SkipWithError("no motion reached the window within 2 s");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  ws::stop_input(input);
  state.counters["median_ms"] = qz_bench::percentile(ms, 0.5);
  state.counters["p99_ms"] = qz_bench::percentile(ms, 0.99);
}
BENCHMARK(PointerMoveToX11)->Iterations(2000)->Unit(benchmark::kMillisecond);

}  // namespace
