/*
 * A single thread drains a bounded queue of frames into a descriptor and, when the queue is empty,
 * writes the newest published sample. Senders, the publisher and the thread meet in one
 * WriterState, guarded by its mutex and signalled through one condition variable. send() queues a
 * frame with a promise and blocks on its future, which the thread fulfils after the write or when
 * it shuts down. Samples have no reply and may be skipped.
 */
#include "host/encode/control_writer.hpp"

#include <future>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "host/worker/fdio.hpp"

namespace qz_stream::linux_encode_stats {

namespace detail {

struct Essential {
  std::vector<std::uint8_t> frame;
  std::chrono::milliseconds limit{};
  std::shared_ptr<std::promise<std::shared_ptr<const qz_base::Error>>> reply;
};

struct WriterState {
  std::mutex mutex;
  std::condition_variable changed;  // queue, statistics, stop
  std::deque<Essential> queue;
  std::optional<Sample> latest;
  std::uint64_t version = 0;
  // The version last taken by the writer. Publishes in between collapse into one: with seen 4 and
  // version 7, the writer wakes once, takes the latest sample and sets seen to 7.
  std::uint64_t seen = 0;
  bool closed = false;   // the writer ended or was dropped: sends fail
  bool stopped = false;  // the writer ended on its own
  std::function<void()> wake;
};

}  // namespace detail

namespace {

qz_base::IoError broken_pipe() { return qz_base::IoError(qz_base::IoKind::Other, "broken pipe"); }

void writer_loop(int fd, const std::shared_ptr<detail::WriterState>& s,
                 const std::function<std::vector<std::uint8_t>(const Sample&)>& frame_sample,
                 const std::function<std::uint64_t()>& boot_now) {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> last_written;
  for (;;) {
    std::optional<detail::Essential> essential;
    std::optional<Sample> sample;
    {
      std::unique_lock lock(s->mutex);
      // Closing does not discard queued frames: the queue is tested before closed below, so the
      // loop returns only once it is empty.
      s->changed.wait(lock, [&] { return s->closed || !s->queue.empty() || s->version != s->seen; });
      if (!s->queue.empty()) {
        essential = std::move(s->queue.front());
        s->queue.pop_front();
        s->changed.notify_all();  // room for a waiting sender
      } else if (s->closed) {
        return;
      } else {
        s->seen = s->version;
        sample = s->latest;
      }
    }
    if (essential) {
      std::shared_ptr<const qz_base::Error> outcome;
      try {
        qz_host::worker::fdio::write_all(fd, essential->frame, qz_base::default_clock().now() + essential->limit);
      } catch (const qz_base::Error& e) {
        outcome = e.clone();
      } catch (const std::exception& e) {
        outcome = std::make_shared<qz_base::Error>(e.what());
      }
      essential->reply->set_value(outcome);
      // A failed write may have left part of a frame on the stream, so nothing more is written and
      // the writer ends.
      if (outcome) return;
      continue;
    }
    if (!sample) continue;
    const auto key = std::make_pair(sample->epoch, sample->sequence);
    if (last_written == key) continue;
    // Recorded before the freshness check and the write, so a stale or dropped sample is not tried
    // again if republished.
    last_written = key;
    std::uint64_t now = 0;
    try {
      now = boot_now();
    } catch (...) {
      continue;  // no clock: the sample counts as stale
    }
    // The first test keeps the unsigned subtraction from wrapping when the sample ends after now.
    // An age of 2499 ms passes, 2500 does not.
    if (now < sample->source_end_ms || now - sample->source_end_ms >= 2500) continue;
    const auto frame = frame_sample(*sample);
    const std::size_t took = qz_host::worker::fdio::write_now(fd, frame);
    if (took == 0) continue;  // not writable now: dropped
    if (took < frame.size()) {
      // A frame is never left half written: the rest gets 100 ms.
      qz_host::worker::fdio::write_all(fd, std::span(frame).subspan(took),
                                       qz_base::default_clock().now() + std::chrono::milliseconds(100));
    }
  }
}

}  // namespace

void StatsPublisher::publish(std::optional<Sample> sample) const {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->latest = sample;
  ++state_->version;
  state_->changed.notify_all();
}

std::shared_ptr<ControlWriter> ControlWriter::spawn(int fd,
                                                    std::function<std::vector<std::uint8_t>(const Sample&)> frame_sample,
                                                    std::function<std::uint64_t()> boot_now) {
  std::shared_ptr<ControlWriter> w(new ControlWriter());
  w->state_ = std::make_shared<detail::WriterState>();
  // The thread captures the state, not w: it can outlive the ControlWriter, and holding w would
  // keep the destructor from running.
  w->thread_ = qz_base::Thread("qz-worker-ctlwr", [s = w->state_, fd, frame_sample, boot_now] {
    try {
      writer_loop(fd, s, frame_sample, boot_now);
    } catch (...) {
    }
    std::function<void()> wake;
    {
      std::lock_guard lock(s->mutex);
      // Read before closed is set below, to tell a dropped writer from one that ended by itself.
      const bool dropped = s->closed;
      s->closed = true;
      s->stopped = !dropped;
      for (auto& e : s->queue) e.reply->set_value(broken_pipe().clone());
      s->queue.clear();
      s->changed.notify_all();
      wake = s->wake;
    }
    // Called without the mutex, so the callback may itself call stopped().
    if (wake) wake();
  });
  return w;
}

ControlWriter::~ControlWriter() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->wake = nullptr;
    state_->changed.notify_all();
  }
  // Detached, not joined: the thread may still be writing queued frames to fd after this returns.
  if (thread_.joinable()) thread_.detach();
}

void ControlWriter::send(std::vector<std::uint8_t> frame, std::chrono::milliseconds limit) {
  // One deadline covers both the wait for room and the wait for the outcome.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto reply = std::make_shared<std::promise<std::shared_ptr<const qz_base::Error>>>();
  auto future = reply->get_future();
  {
    std::unique_lock lock(state_->mutex);
    if (!state_->changed.wait_until(lock, deadline,
                                    [&] { return state_->closed || state_->queue.size() < kQueue; })) {
      throw qz_base::TimedOut();
    }
    if (state_->closed) throw broken_pipe();
    state_->queue.push_back(detail::Essential{std::move(frame), limit, reply});
    state_->changed.notify_all();
  }
  // After a timeout here the frame stays queued and may still be written; the shared promise
  // outlives this call.
  if (future.wait_until(deadline) != std::future_status::ready) throw qz_base::TimedOut();
  if (auto e = future.get()) throw qz_base::Error(e->message(), e->source_ptr());
}

bool ControlWriter::stopped() const {
  std::lock_guard lock(state_->mutex);
  return state_->stopped;
}

void ControlWriter::on_stopped(std::function<void()> wake) {
  bool now = false;
  {
    std::lock_guard lock(state_->mutex);
    // Storing wake and reading stopped under one lock means a stop is not missed: an earlier one
    // is reported below, a later one by the thread.
    state_->wake = wake;
    now = state_->stopped;
  }
  if (now && wake) wake();
}

}  // namespace qz_stream::linux_encode_stats
