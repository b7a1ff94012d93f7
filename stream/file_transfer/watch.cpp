#include "stream/file_transfer/watch.hpp"

#include <climits>
#include <mutex>

#include "base/error.hpp"

namespace qz_stream::file_transfer {

namespace {
constexpr std::int64_t kNoStep = INT64_MIN;
enum Fired : int { none, idle, cancel };
}  // namespace

struct ContentWatch::State {
  qz_base::Clock* clock = nullptr;
  CancelFlag cancel;
  std::atomic<std::int64_t> step_start{kNoStep};
  std::atomic<int> fired{none};
  // Guards `abort` against the watch going away while the watcher uses it.
  std::mutex mutex;
  std::function<void()> abort;

  void fire(Fired why) {
    fired.store(why);
    std::lock_guard lock(mutex);
    if (abort) std::exchange(abort, nullptr)();
  }
};

namespace {

boost::asio::awaitable<void> watch(std::shared_ptr<ContentWatch::State> s) {
  for (;;) {
    if (s->cancel && s->cancel->load()) co_return s->fire(cancel);
    const qz_base::Instant now = s->clock->now();
    const std::int64_t start = s->step_start.load();
    // Between steps nobody waits on the host: look again no later than a whole limit from now,
    // which is never after the deadline of a step begun meanwhile.
    qz_base::Instant wake = now + kStepTimeout;
    if (start != kNoStep) {
      wake = qz_base::Instant(qz_base::Duration(start)) + kStepTimeout;
      if (now >= wake) co_return s->fire(idle);
    }
    if (s->cancel) wake = std::min(wake, now + kCancelPoll);
    co_await s->clock->sleep_until(wake);
  }
}

}  // namespace

ContentWatch::ContentWatch(qz_base::RuntimeHandle runtime, qz_base::Clock& clock, CancelFlag cancel,
                           std::function<void()> abort)
    : runtime_(std::move(runtime)), clock_(clock), state_(std::make_shared<State>()) {
  state_->clock = &clock;
  state_->cancel = std::move(cancel);
  state_->abort = std::move(abort);
  watcher_ = runtime_.spawn("qz-file-watch", watch(state_));
}

ContentWatch::~ContentWatch() {
  try {
    stop();
  } catch (const std::exception&) {
  }
  // Whatever became of the watcher, it no longer reaches the stream.
  std::lock_guard lock(state_->mutex);
  state_->abort = nullptr;
}

void ContentWatch::begin() { state_->step_start.store(clock_.now().time_since_epoch().count()); }

void ContentWatch::end() { state_->step_start.store(kNoStep); }

void ContentWatch::throw_if_fired() const {
  switch (state_->fired.load()) {
    case idle: throw step_timed_out(qz_base::TimedOut());
    case cancel: throw qz_base::Error("file transfer cancelled");
    default: break;
  }
}

void ContentWatch::stop() {
  if (!stopped_) {
    stopped_ = true;
    watcher_.abort();
    try {
      drive(runtime_, watcher_.join());
    } catch (const std::exception&) {
      // Aborted, as asked.
    }
  }
  throw_if_fired();
}

}  // namespace qz_stream::file_transfer
