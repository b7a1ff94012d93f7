/*
 * Merges pen samples, mouse buttons and other input records into one ordered stream for the host.
 * Entries wait in journal_, each with the epoch it was queued under, and flush sends them from the
 * front. Copies of one press are matched by window, button and state, among queued entries or
 * through the two marker lists, which remember what was already sent. No timer runs here: a held
 * button leaves only on a later call, so the window has to keep calling flush.
 */
#include "client/window/pen.hpp"

namespace qz_client::linux {

namespace in = qz_proto::input;
namespace px = qz_stream::pen_x11;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMaxMarkers = 32;
constexpr double kBorder = 12;

}  // namespace

// Only the front is checked for age, which relies on markers being added in time order. A marker
// exactly 100 ms old still counts. Taking one erases it, so it answers for a single copy.
bool take_pen_mouse_marker(std::deque<Marker>& markers, std::uint64_t window, std::uint8_t button, bool pressed,
                           Instant now) {
  while (!markers.empty() && now > markers.front().at && now - markers.front().at > 100ms) markers.pop_front();
  for (auto it = markers.begin(); it != markers.end(); ++it) {
    if (it->window == window && it->button == button && it->pressed == pressed) {
      markers.erase(it);
      return true;
    }
  }
  return false;
}

PenPath::PenPath(Send send, std::function<std::optional<Token>()> active_epoch)
    : send_(std::move(send)), active_epoch_(std::move(active_epoch)) {}

void PenPath::push_marker(std::deque<Marker>& q, Marker m) {
  q.push_back(m);
  while (q.size() > kMaxMarkers) q.pop_front();
}

bool PenPath::queued_pen_represents_mouse(std::uint64_t window, std::uint8_t button, bool pressed) {
  for (auto& e : journal_) {
    auto* p = std::get_if<PenEntry>(&e);
    if (p && p->marker && p->window == window && p->button == button && *p->marker == pressed) {
      // The entry itself stays queued and is still sent; without its marker it cannot swallow a
      // second mouse event.
      p->marker.reset();
      return true;
    }
  }
  return false;
}

// Queues an out-of-range record at `at`. The marker stays empty, because leaving stands for no
// button; beyond position, eraser and time the record keeps its defaults.
void PenPath::leave_entry(const px::PenSample& s, Point at, std::uint64_t t_us, Token epoch) {
  PenEntry e;
  e.in_range = false;
  e.at = at;
  e.window = s.window_id;
  e.epoch = epoch;
  e.msg.x = at.first;
  e.msg.y = at.second;
  e.msg.eraser = s.eraser;
  e.msg.t_us = t_us;
  journal_.push_back(std::move(e));
}

void PenPath::sample(const px::PenSample& s, const PenView& view, std::uint64_t t_us, Instant now) {
  if (!view.known || !s.dispatcher_epoch) return;
  const Token epoch = *s.dispatcher_epoch;
  // In relative mode the whole window counts as chrome. The border is exclusive: in a view 1280
  // wide, x from 12 to 1268 is picture. With a bar 30 high, y = 20 is chrome in the main window
  // but picture in a split window.
  const bool over_chrome = view.relative || (view.main && s.y >= 0 && s.y < view.bar_height) ||
                           (view.main && view.over_overlay && view.over_overlay(s.x, s.y)) || s.x < kBorder ||
                           s.x > view.width - kBorder || s.y < kBorder || s.y > view.height - kBorder;
  const PenEntry* newest = nullptr;
  for (auto it = journal_.rbegin(); it != journal_.rend(); ++it) {
    const auto* p = std::get_if<PenEntry>(&*it);
    if (p && p->in_range) {
      newest = p;
      break;
    }
  }
  const bool was_in_range = newest || pen_in_range_;
  if (s.in_range && over_chrome) {
    // Onto the chrome: the host's pen leaves once where it was.
    if (!was_in_range) return;
    std::optional<Point> at = pen_last_;
    if (!at && newest) at = newest->at;
    if (at) {
      leave_entry(s, *at, t_us, epoch);
      flush(now, false);
    }
    return;
  }
  if (!s.in_range && !was_in_range) return;
  // Off the video the sample takes the last sent position, then the newest queued one, so a pen
  // that leaves range there can still be reported. With no position at all it is dropped.
  std::optional<Point> at = view.normalize ? view.normalize(s.x, s.y) : std::nullopt;
  if (!at) at = pen_last_;
  if (!at && newest) at = newest->at;
  if (!at) return;
  std::optional<bool> marker;
  std::uint8_t button = 0;
  if (s.in_range && s.change) {
    marker = s.change->pressed;
    // Tip, barrel and the remaining button become 0, 1 and 2, the wire's left, right and middle,
    // so they compare equal to the desktop's mouse copies.
    button = s.change->button == px::Button::Tip ? 0 : s.change->button == px::Button::Barrel ? 1 : 2;
  }
  PenEntry e;
  e.in_range = s.in_range;
  e.at = *at;
  e.button = button;
  e.marker = marker;
  e.window = s.window_id;
  e.epoch = epoch;
  e.msg = in::Pen{at->first, at->second, s.pressure, s.tilt_x, s.tilt_y, s.rotation, s.tip,
                  s.in_range, s.barrel,  s.barrel2,  s.eraser, t_us};
  if (marker) {
    for (auto& j : journal_) {
      auto* d = std::get_if<DeferredButton>(&j);
      if (d && d->window == s.window_id && d->button == button && d->pressed == *marker) {
        // The desktop's copy of this press is still held back: the pen sample takes its place.
        e.marker.reset();
        // Overwriting in place keeps the press's turn in the order. The marker is dropped first
        // because the mouse copy is used up here, and no other will come to claim it.
        j = std::move(e);
        flush(now, false);
        return;
      }
    }
  }
  journal_.push_back(std::move(e));
  flush(now, false);
}

bool PenPath::pen_made(std::uint64_t window, std::uint8_t button, bool pressed, Instant now) {
  return take_pen_mouse_marker(pen_markers_, window, button, pressed, now) ||
         queued_pen_represents_mouse(window, button, pressed);
}

void PenPath::mouse_button(std::uint64_t window, std::uint8_t button, bool pressed, Point at, std::uint64_t t_us,
                           bool pen_available, Instant now) {
  if (pen_made(window, button, pressed, now)) return;  // the pen already gave the host this one
  auto epoch = active_epoch_();
  if (!epoch) return;
  const in::MouseButton msg{button, pressed, at.first, at.second, t_us};
  // Even without a pen, a button queues behind a non-empty journal, or it would overtake older
  // input.
  if (!pen_available && journal_.empty()) {
    send_(*epoch, msg);
    return;
  }
  journal_.push_back(DeferredButton{button, pressed, at, window, t_us, *epoch, now});
  flush(now, false);
}

void PenPath::message(const in::InputMsg& msg) {
  auto epoch = active_epoch_();
  if (journal_.empty()) {
    if (epoch) send_(*epoch, msg);
    return;
  }
  if (!epoch) return;
  journal_.push_back(QueuedMessage{msg, *epoch});
  // The 256th entry forces everything out, even a button still inside its wait, which bounds the
  // queue when nobody flushes.
  if (journal_.size() > 255) flush(std::chrono::steady_clock::now(), true);
}

void PenPath::flush(Instant now, bool force) {
  while (!journal_.empty()) {
    if (!force) {
      // A young button at the front holds back all that follows, which keeps the order. Queued at
      // 100 ms, it stays at 107 and goes at 108.
      if (const auto* d = std::get_if<DeferredButton>(&journal_.front()); d && now - d->instant < 8ms) return;
    }
    JournalEntry e = std::move(journal_.front());
    journal_.pop_front();
    if (auto* d = std::get_if<DeferredButton>(&e)) {
      if (send_(d->epoch, in::MouseButton{d->button, d->pressed, d->at.first, d->at.second, d->t_us})) {
        push_marker(mouse_markers_, Marker{d->window, d->pressed, d->button, now});
      }
    } else if (auto* p = std::get_if<PenEntry>(&e)) {
      // The host did not get this record, so the pen counts as out of range and the old markers no
      // longer vouch for anything.
      if (!send_(p->epoch, p->msg)) {
        pen_in_range_ = false;
        pen_window_.reset();
        pen_last_.reset();
        pen_markers_.clear();
        continue;
      }
      pen_in_range_ = p->in_range;
      if (p->in_range) {
        pen_window_ = p->window;
        pen_last_ = p->at;
      } else {
        pen_window_.reset();
        pen_last_.reset();
      }
      // If the mouse copy was sent first, its marker is used up here and none is left for the pen;
      // otherwise a marker waits for the copy still to come.
      if (p->marker && !take_pen_mouse_marker(mouse_markers_, p->window, p->button, *p->marker, now)) {
        push_marker(pen_markers_, Marker{p->window, *p->marker, p->button, now});
      }
    } else {
      auto& q = std::get<QueuedMessage>(e);
      send_(q.epoch, q.msg);
    }
  }
}

bool PenPath::leave_range(const std::function<bool(std::uint64_t)>& going, std::uint64_t t_us) {
  if (!pen_in_range_ || !pen_window_ || !pen_last_ || !going(*pen_window_)) return false;
  const auto epoch = active_epoch_();
  if (!epoch) return false;
  // Goes out under the epoch active now, not the one of the pen's last sample. The pen's state is
  // forgotten even when the send is refused.
  const bool sent = send_(*epoch, in::Pen{pen_last_->first, pen_last_->second, 0, 0, 0, 0, false, false, false,
                                          false, false, t_us});
  pen_in_range_ = false;
  pen_window_.reset();
  pen_last_.reset();
  pen_markers_.clear();
  return sent;
}

void PenPath::clear() {
  journal_.clear();
  pen_markers_.clear();
  mouse_markers_.clear();
  pen_in_range_ = false;
  pen_window_.reset();
  pen_last_.reset();
}

}  // namespace qz_client::linux
