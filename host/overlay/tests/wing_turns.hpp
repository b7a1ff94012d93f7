// The panel's loop as its tests drive it: a window that records what the loop showed and hands it
// one batch of events a turn, an overlay that hands the host's board the pointer events a test
// scripts, a thread that holds one of the session's locks as a session thread does for a moment,
// and the turns of a stop asked and confirmed while the session is busy.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/bounded_wait.hpp"
#include "base/clock.hpp"
#include "host/overlay/loop.hpp"

namespace qz_wing_test {

using namespace qz_stream::linux_host_wing;
using qz_stream::whiteboard_x11::SurfaceEvent;
inline constexpr float k = qz_stream::wing::kUnit;

struct Record {
  int presents = 0, hides = 0, publishes = 0;
  std::optional<WingRect> rect;
  std::optional<WingView> view;
  std::optional<LinuxFilesWing> files;
  std::optional<LinuxBoardWing> board;
  bool mapped = false;
  std::deque<std::vector<WingEvent>> events;  // one batch a turn
  std::function<void()> on_drain;              // runs as the loop reads its events
};

class FakeWindow final : public WingWindow {
 public:
  explicit FakeWindow(std::shared_ptr<Record> r) : r_(std::move(r)) {}
  void present(const WingView& view, const LinuxFilesWing& files, const LinuxBoardWing& board,
               const WingRect& rect) override {
    ++r_->presents;
    r_->rect = rect;
    r_->view = view;
    r_->files = files;
    r_->board = board;
    r_->mapped = true;
  }
  void publish(const Bounds&) override { ++r_->publishes; }
  void hide() override {
    ++r_->hides;
    r_->mapped = false;
  }
  void unpublish() override {}
  void raise() override {}
  bool mapped() const override { return r_->mapped; }
  std::pair<std::uint32_t, std::uint32_t> screen() const override { return {1280, 720}; }
  std::vector<WingEvent> drain() override {
    if (r_->on_drain) r_->on_drain();
    if (r_->events.empty()) return {};
    auto batch = std::move(r_->events.front());
    r_->events.pop_front();
    return batch;
  }
  void set_focus(bool) override {}
  void request_clipboard() override {}
  std::optional<std::string> take_paste() override { return std::nullopt; }

 private:
  std::shared_ptr<Record> r_;
};

// An overlay that takes any area, draws nothing and hands over the pointer events queued in
// `pointer`, as the X11 one reads them from its window.
class ScriptedSurface final : public qz_stream::host_whiteboard_linux::BoardSurface {
 public:
  explicit ScriptedSurface(std::shared_ptr<std::deque<SurfaceEvent>> pointer) : pointer_(std::move(pointer)) {}
  const qz_stream::whiteboard_x11::PixelLayout& layout() const override { return layout_; }
  bool supports(const Bounds&) override { return true; }
  void show(const Bounds&, qz_stream::whiteboard_x11::BoardImage) override { shown_ = true; }
  void hide() override { shown_ = false; }
  bool shown() const override { return shown_; }
  void set_drawing_input(bool) override {}
  std::vector<SurfaceEvent> read_events(std::size_t limit) override {
    std::vector<SurfaceEvent> out;
    while (!pointer_->empty() && out.size() < limit) {
      out.push_back(pointer_->front());
      pointer_->pop_front();
    }
    return out;
  }
  void upload_all() override {}

 private:
  std::shared_ptr<std::deque<SurfaceEvent>> pointer_;
  qz_stream::whiteboard_x11::PixelLayout layout_;
  bool shown_ = false;
};

// Holds a mutex from a thread of its own while asked to, as a session thread holds one of the
// session's locks while it works.
class LockHolder {
 public:
  explicit LockHolder(std::mutex& lock) : lock_(lock) {}
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  ~LockHolder() { release(); }

  // Returns once the lock is held; false when it was not within the wait bound.
  bool hold() {
    release();
    std::unique_lock lock(m_);
    held_ = give_back_ = false;
    holder_ = std::thread([this] {
      std::unique_lock held(lock_);
      std::unique_lock lock(m_);
      held_ = true;
      cv_.notify_all();
      // Bounded: a test that fails half-way must not keep the lock for ever.
      (void)cv_.wait_for(lock, qz_base::kWaitBound, [&] { return give_back_; });
    });
    return cv_.wait_for(lock, qz_base::kWaitBound, [&] { return held_; });
  }
  void release() {
    {
      std::lock_guard lock(m_);
      give_back_ = true;
      cv_.notify_all();
    }
    if (holder_.joinable()) holder_.join();
  }

 private:
  std::mutex& lock_;
  std::mutex m_;
  std::condition_variable cv_;
  std::thread holder_;
  bool held_ = false, give_back_ = false;
};

struct BusyCase {
  const char* name;
  bool board = false;         // the whiteboard section open with a pen stroke on the board
  int busy_between = 0;       // whole turns the session is busy between the question and the click
  bool busy_confirm = false;  // the session busy for the whole turn of the confirming click
  bool all_leave = false;     // instead: every viewer leaves for a turn (the board must reset)
  bool past_hold = false;     // the busy turns outlast the hold: the panel shows nothing then
};

// What a case's turns need of the session behind the loop's providers.
struct BusySession {
  std::function<bool(bool)> busy;  // holds (true) or frees (false) the lock; false when it could not
  std::function<void(bool)> leave;  // every viewer gone (true) or back (false); none: not offered
  std::function<bool()> stopped;    // whether the confirmed stop was carried out (may wait, bounded)
};

// Runs one case on a loop made over the session's providers with a FakeWindow over `rec` and a
// ScriptedSurface over `pointer`; returns what went wrong, empty when nothing did.
inline std::string run_busy_case(const BusyCase& c, WingLoop& loop, Record& rec, qz_base::ManualClock& clock,
                                 std::deque<SurfaceEvent>& pointer, std::atomic<bool>& stop, const BusySession& s) {
  std::string out;
  auto turn_with = [&](std::vector<WingEvent> events) {
    rec.events.push_back(std::move(events));
    if (!loop.turn(stop)) out += "the loop ended; ";
    clock.advance(loop.period());
  };
  auto press = [](float ux, float uy) { return WingEvent{WingEvent::Button, 1, ux * k, uy * k}; };
  turn_with({});
  if (!rec.view || !rec.mapped) return out + "the panel did not show the session; ";
  const float rows = 24.0f * float(std::min(rec.view->participant_count, 5u));
  const int hides = rec.hides;
  if (c.board) {
    // The whiteboard's header band lies below the closed file section's, its body 28 units lower.
    turn_with({press(90, 91 + rows + 14)});
    turn_with({press(72, 119 + rows + 20)});  // the pen
    pointer.push_back({SurfaceEvent::Press, 1, 100, 100});
    pointer.push_back({SurfaceEvent::Motion, 0, 300, 200});
    pointer.push_back({SurfaceEvent::Release, 1, 300, 200});
    turn_with({});
    if (loop.board().strokes().size() != 1 || !rec.board || !rec.board->expanded) {
      return out + fmt::format("no stroke on the open board ({} strokes); ", loop.board().strokes().size());
    }
  }
  const std::uint64_t generation = loop.board().generation;
  auto kept = [&](const char* when) {
    if (rec.hides != hides || !rec.mapped) out += fmt::format("the panel was hidden {}; ", when);
    if (loop.board().generation != generation) out += fmt::format("the board was reset {}; ", when);
    if (c.board && loop.board().strokes().size() != 1) out += fmt::format("the stroke was lost {}; ", when);
    if (c.board && !(rec.board && rec.board->expanded)) out += fmt::format("the whiteboard closed {}; ", when);
  };

  if (c.all_leave) {
    s.leave(true);
    turn_with({});
    s.leave(false);
    if (!loop.board().strokes().empty() || loop.board().generation == generation) {
      out += "the board kept its drawing for a session everyone left; ";
    }
    if (rec.mapped) out += "the panel stayed on screen with nobody to show; ";
    return out;
  }

  // The footer's stop at 120 units, its confirmation at 50, below the open sections.
  const float footer = 152 + rows + (c.board ? 244.0f : 0.0f) - 16;
  turn_with({press(120, footer)});
  if (!loop.confirmation().pending || !rec.view->confirming) return out + "the question is not on screen; ";
  if (c.busy_between > 0) {
    if (!s.busy(true)) return out + "the session's lock could not be held; ";
    for (int i = 0; i < c.busy_between; ++i) turn_with({});
    (void)s.busy(false);
    if (c.past_hold) {
      if (loop.confirmation().pending) out += "the question outlasted a session busy past the hold; ";
      if (rec.mapped) out += "the panel stayed on screen for a session busy past the hold; ";
      return out;
    }
    if (!loop.confirmation().pending) out += "the question was dropped while the session was busy; ";
    kept("while the session was busy between the question and the click");
  }
  if (c.busy_confirm && !s.busy(true)) return out + "the session's lock could not be held; ";
  turn_with({press(50, footer)});
  if (c.busy_confirm) (void)s.busy(false);
  if (loop.confirmation().pending) out += "the confirmation was not taken; ";
  kept("by the confirming turn");
  bool stopped = s.stopped();
  for (int i = 0; i < 3 && !stopped; ++i) {
    turn_with({});
    stopped = s.stopped();
  }
  if (!stopped) out += "the confirmed stop was not carried out within 3 turns of the lock's release; ";
  if (loop.stopping()) out += "a stop is still waiting to be carried out; ";
  return out;
}

}  // namespace qz_wing_test
